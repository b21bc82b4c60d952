#pragma once

// The on-disk records of a Squish area: the base header at the start of
// the .sqd file, the frame header in front of every frame, the stored
// message header of a message frame, the .sqi index record, the name hash
// kept in the index, and the dupe ring file (.sqp, and the netmail
// "dupcheck" file, which has the same layout).
//
// Every record has its encoded size and field offsets as constants, an
// EncodeTo that appends exactly the on-disk bytes, and a DecodeFrom that
// reads the record from the start of a byte span. DecodeFrom checks the
// length first; on failure it returns false, leaves the record unchanged
// and, when `error` is given, stores a text naming the record and the bad
// field. All numbers are little-endian. Text fields are written cut to
// their width minus one with the rest of the field zero, and read up to
// the first NUL (the whole field when it holds none).
//
// Dates in these records are packed DOS stamps: the low 16 bits hold the
// date (day bits 0-4, month bits 5-8, year - 1980 bits 9-15), the high 16
// bits the time (seconds / 2 bits 0-4, minutes 5-10, hours 11-15).
//
// Errors: a record that does not decode is a false result naming the bad
// field.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "run/address.h"

namespace kv {

// The base header at offset 0 of the .sqd file. A default-constructed
// header is the header of a new, empty base (apart from its base name).
// The reserved fields are kept as read so that rewriting the header of a
// base made by another program changes only the fields this system owns.
struct SquishBaseHeader {
  static constexpr size_t kEncodedSize = 256;
  static constexpr size_t kBaseNameWidth = 80;
  static constexpr size_t kReservedTailSize = 124;
  static constexpr uint16_t kHeaderLength = 256;
  static constexpr uint16_t kFrameHeaderSize = 28;

  static constexpr size_t kHeaderLengthOffset = 0;       // u16
  static constexpr size_t kReservedWordOffset = 2;       // u16
  static constexpr size_t kMessageCountOffset = 4;       // u32
  static constexpr size_t kHighestMessageOffset = 8;     // u32
  static constexpr size_t kSkipCountOffset = 12;         // u32
  static constexpr size_t kHighWaterMarkOffset = 16;     // u32
  static constexpr size_t kNextUniqueIdOffset = 20;      // u32
  static constexpr size_t kBaseNameOffset = 24;          // char[80]
  static constexpr size_t kFirstFrameOffset = 104;       // u32
  static constexpr size_t kLastFrameOffset = 108;        // u32
  static constexpr size_t kFirstFreeFrameOffset = 112;   // u32
  static constexpr size_t kLastFreeFrameOffset = 116;    // u32
  static constexpr size_t kEndOfFileOffset = 120;        // u32
  static constexpr size_t kMaxMessagesOffset = 124;      // u32
  static constexpr size_t kKeepDaysOffset = 128;         // u16
  static constexpr size_t kFrameHeaderSizeOffset = 130;  // u16
  static constexpr size_t kReservedTailOffset = 132;     // 124 bytes

  uint16_t header_length = kHeaderLength;
  uint16_t reserved_word = 0;
  uint32_t message_count = 0;
  uint32_t highest_message = 0;
  uint32_t skip_count = 0;
  uint32_t high_water_mark = 0;
  uint32_t next_unique_id = 1;
  std::string base_name;  // at most 79 characters are written
  uint32_t first_frame = 0;
  uint32_t last_frame = 0;
  uint32_t first_free_frame = 0;
  uint32_t last_free_frame = 0;
  uint32_t end_of_file = kEncodedSize;
  uint32_t max_messages = 0;
  uint16_t keep_days = 0;
  uint16_t frame_header_size = kFrameHeaderSize;
  std::array<uint8_t, kReservedTailSize> reserved_tail{};

  void EncodeTo(std::vector<uint8_t>& out) const;
  std::vector<uint8_t> Encode() const;
  // Only the length is checked: the values are the base's own, and the
  // callers decide what to do with unusual ones.
  bool DecodeFrom(std::span<const uint8_t> in, std::string* error = nullptr);
};

// The header in front of every frame of the .sqd file.
struct SquishFrameHeader {
  static constexpr size_t kEncodedSize = 28;
  static constexpr uint32_t kSignature = 0xAFAE4453;  // bytes 53 44 AE AF
  static constexpr uint16_t kTypeMessage = 0;
  static constexpr uint16_t kTypeFree = 1;

  static constexpr size_t kSignatureOffset = 0;       // u32
  static constexpr size_t kNextFrameOffset = 4;       // u32
  static constexpr size_t kPrevFrameOffset = 8;       // u32
  static constexpr size_t kFrameLengthOffset = 12;    // u32
  static constexpr size_t kMessageLengthOffset = 16;  // u32
  static constexpr size_t kControlLengthOffset = 20;  // u32
  static constexpr size_t kFrameTypeOffset = 24;      // u16
  static constexpr size_t kReservedOffset = 26;       // u16

  uint32_t next_frame = 0;
  uint32_t prev_frame = 0;
  uint32_t frame_length = 0;    // bytes available after the frame header
  uint32_t message_length = 0;  // bytes used: 238 + control + text + 1
  uint32_t control_length = 0;  // control bytes including their NUL
  uint16_t frame_type = kTypeMessage;
  uint16_t reserved = 0;

  // Writes the signature, then the fields.
  void EncodeTo(std::vector<uint8_t>& out) const;
  std::vector<uint8_t> Encode() const;
  // Refuses a short span and a wrong signature (a damaged base). The frame
  // type is not checked: the chain a frame is found in says what it is.
  bool DecodeFrom(std::span<const uint8_t> in, std::string* error = nullptr);
};

// The stored message header, directly after the frame header of a message
// frame.
struct SquishMessageHeader {
  static constexpr size_t kEncodedSize = 238;
  static constexpr size_t kNameWidth = 36;
  static constexpr size_t kSubjectWidth = 72;
  static constexpr size_t kFtsDateWidth = 20;
  static constexpr size_t kReplyCount = 9;
  // Bit 16 of the attributes: the message has been exported.
  static constexpr uint32_t kScannedFlag = 0x00010000;

  static constexpr size_t kAttributesOffset = 0;     // u32
  static constexpr size_t kFromOffset = 4;           // char[36]
  static constexpr size_t kToOffset = 40;            // char[36]
  static constexpr size_t kSubjectOffset = 76;       // char[72]
  static constexpr size_t kOriginOffset = 148;       // 4 x u16 zone, net, node, point
  static constexpr size_t kDestinationOffset = 156;  // 4 x u16
  static constexpr size_t kDateWrittenOffset = 164;  // u32 DOS stamp
  static constexpr size_t kDateArrivedOffset = 168;  // u32 DOS stamp, 0 = not set
  static constexpr size_t kUtcOffsetOffset = 172;    // i16
  static constexpr size_t kReplyToOffset = 174;      // u32
  static constexpr size_t kRepliesOffset = 178;      // 9 x u32
  static constexpr size_t kUniqueIdOffset = 214;     // u32
  static constexpr size_t kFtsDateOffset = 218;      // char[20]

  uint32_t attributes = 0;
  std::string from;     // at most 35 characters are written
  std::string to;       // at most 35
  std::string subject;  // at most 71
  FtnAddress origin;
  FtnAddress destination;
  uint32_t date_written = 0;
  uint32_t date_arrived = 0;
  int16_t utc_offset = 0;
  uint32_t reply_to = 0;
  std::array<uint32_t, kReplyCount> replies{};
  uint32_t unique_id = 0;
  std::string fts_date;  // at most 19

  void EncodeTo(std::vector<uint8_t>& out) const;
  std::vector<uint8_t> Encode() const;
  bool DecodeFrom(std::span<const uint8_t> in, std::string* error = nullptr);
};

// The frame header and the stored message header, read and written as
// one block.
inline constexpr size_t kSquishMessageHeadersSize =
    SquishFrameHeader::kEncodedSize + SquishMessageHeader::kEncodedSize;

// One record of the .sqi file; record i describes message i + 1.
struct SquishIndexRecord {
  static constexpr size_t kEncodedSize = 12;

  static constexpr size_t kFrameOffsetOffset = 0;  // u32
  static constexpr size_t kUniqueIdOffset = 4;     // u32
  static constexpr size_t kNameHashOffset = 8;     // u32

  uint32_t frame_offset = 0;  // 0 = empty slot
  uint32_t unique_id = 0;
  uint32_t name_hash = 0;

  void EncodeTo(std::vector<uint8_t>& out) const;
  std::vector<uint8_t> Encode() const;
  bool DecodeFrom(std::span<const uint8_t> in, std::string* error = nullptr);

  friend bool operator==(const SquishIndexRecord&, const SquishIndexRecord&) = default;
};

// The hash of a recipient name kept in the index. Each byte is taken as
// 0-255 and lower-cased in ASCII only: h = (h << 4) + c; g = h & 0xF0000000;
// if g != 0, h |= g >> 24 and h |= g (OR, not XOR, in both steps, as the
// published Squish hash has it). The result is h & 0x7FFFFFFF; an empty
// name gives 0.
uint32_t SquishNameHash(std::string_view name);

// The dupe ring file (.sqp of an echo area, "dupcheck" of a netmail
// directory) for a ring of N records.
struct DupeRing {
  static constexpr size_t kCountersSize = 4;
  static constexpr size_t kRecordSize = 4;

  static constexpr size_t kRecordsInUseOffset = 0;  // u16, 0 to N
  static constexpr size_t kPositionOffset = 2;      // u16, 1 to N; 0 when new
  static constexpr size_t kRecordsOffset = 4;       // N x u32

  // The file size for a ring of n records.
  static constexpr size_t EncodedSize(size_t n) { return kCountersSize + n * kRecordSize; }

  // How DecodeFrom treats a file that holds fewer than N records.
  enum class ShortFile {
    kRefuse,    // the whole ring must be present
    kZeroFill,  // the counters must be present; missing records are 0
  };

  uint16_t records_in_use = 0;
  uint16_t position = 0;
  std::vector<uint32_t> records;  // N records; a new ring holds N zeros

  // An empty ring of n records.
  static DupeRing Empty(size_t n);

  // True when records in use is at most N and the position at most records
  // in use. A ring that fails this is reported by its owner and still used.
  bool CountersConsistent() const;

  // Appends the counters and all records: EncodedSize(records.size()) bytes.
  void EncodeTo(std::vector<uint8_t>& out) const;
  std::vector<uint8_t> Encode() const;
  // Reads the counters and n records. Bytes after the n records are
  // ignored. With ShortFile::kZeroFill a file cut short (for example one
  // written while the area's ring was smaller) gives the records it holds
  // and zeros for the rest; only missing counters are refused then.
  bool DecodeFrom(std::span<const uint8_t> in, size_t n, std::string* error = nullptr,
                  ShortFile short_file = ShortFile::kRefuse);
};

}  // namespace kv
