#pragma once

// The toss journal's file format, shared by its writer and its reader.
//
// The file begins with a header of kFileHeaderSize bytes: kFileMagic
// ("KVJ2"), kVersion (u16) and two zero bytes. Records follow, each framed:
//   kind     u8        what the payload holds (JournalKind)
//   length   u32       the payload's length (at most kMaxPayload)
//   payload  length bytes, beginning with the record's id (u32)
//   crc      u32       CRC-32 of kind, length and payload
// All numbers are little-endian. A reader skips a whole record of a kind
// it does not know (its frame tells its length) and stops at a record cut
// short (a torn tail: the run stopped while writing it) or one whose CRC
// or length does not hold (damage).
//
// A journal left by the previous version of the program has no header:
// each record is kLegacyMagic ("KVJ1"), the kind byte, the same payload
// as a framed record of that kind (its length told only by its fields)
// and a CRC-32 of everything before it.
//
// Errors: none; the reader reports how the records ended (FrameEnd).

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kv::journal_format {

constexpr uint32_t kFileMagic = 0x324A564B;  // "KVJ2"
constexpr uint16_t kVersion = 1;
constexpr size_t kFileHeaderSize = 8;
constexpr size_t kFrameHeaderSize = 5;   // kind, length
constexpr size_t kFrameTrailerSize = 4;  // crc
constexpr uint32_t kMaxPayload = 64u << 20;
constexpr uint32_t kLegacyMagic = 0x314A564B;  // "KVJ1"

// The kinds of record. The values are on disk: never reuse one.
enum class JournalKind : uint8_t {
  kBegin = 1,  // a write to one target for the current packet
  kDone = 2,   // the write of a begin record took effect
  // The commit of an area that holds messages of several packets, each
  // named in full (as runs before numbered packets wrote it).
  kBeginArea = 3,
  kPacket = 4,  // a packet's number for the records after it in the file
  // The commit of an area, its packets named by their numbers: a thousand
  // areas that each hold a message of fifty packets would otherwise repeat
  // fifty names a thousand times.
  kBeginAreaNumbered = 5,
  // Outbound batches: the lengths of packets before a batch wrote into
  // them; a forward batch synced (the inbound messages it holds); an
  // export batch synced (the marks to make); a rescan's export batch
  // synced (the same, with the rescan's serial).
  kBatchPackets = 6,
  kForwardDone = 7,
  kExportSynced = 8,
  kRescanSynced = 9,
};
constexpr uint8_t kLastKind = static_cast<uint8_t>(JournalKind::kRescanSynced);

// What a file begins with.
enum class FileShape {
  kEmpty,    // no bytes
  kFramed,   // a whole header of this format
  kLegacy,   // a record of the previous version
  kTorn,     // a beginning of the header only (cut while it was written)
  kForeign,  // anything else: nothing in it is read
};
FileShape ShapeOf(std::span<const uint8_t> bytes);

// The header that begins a framed file.
std::vector<uint8_t> FileHeader();
// Appends the framed record (kind, length, payload, crc) to `out`.
void AppendFrame(std::vector<uint8_t>& out, JournalKind kind, std::span<const uint8_t> payload);
// The same in place, for a payload too large to build apart and copy:
// BeginFrame appends the kind and room for the length and returns where
// the frame starts; the payload is then appended to `out`; EndFrame sets
// the length and appends the CRC.
size_t BeginFrame(std::vector<uint8_t>& out, JournalKind kind);
void EndFrame(std::vector<uint8_t>& out, size_t start);

enum class FrameEnd {
  kClean,    // the records end where the bytes do
  kTorn,     // the last record is cut short
  kDamaged,  // a record's length or CRC does not hold
};

// Walks the framed records that follow the header.
class FrameReader {
 public:
  // `records`: the bytes after the file header.
  explicit FrameReader(std::span<const uint8_t> records) : bytes_(records) {}
  // The next whole record: true with its kind and payload; false at the
  // end of the records, with end() telling why.
  bool Next(uint8_t* kind, std::span<const uint8_t>* payload);
  FrameEnd end() const { return end_; }
  // Where the whole records read so far end.
  size_t pos() const { return pos_; }

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
  FrameEnd end_ = FrameEnd::kClean;
};

}  // namespace kv::journal_format
