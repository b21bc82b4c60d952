#pragma once

// The in-memory form of one message, through which every message the
// system moves passes. A run has three: the inbound buffer (packet reader,
// toss), the export buffer (Squish reader, scan) and the netmail buffer
// (netmail files, generated messages). Readers fill one; writers empty it.
//
// The text stays in memory while it fits the read buffer (Buffers bytes);
// a longer text is spilled into a work file (temppkt.$$$ for the inbound
// buffer, tempsqd.$$$ for the export buffer) which then holds the to, from
// and subject names, each followed by a NUL, and the text after the
// control lines. Memory therefore stays bounded whatever a message's size.
// Nothing here reads a file: the spill file is read through the caller's
// reader (msgbase/message_text.h reads it through the file services).
//
// Errors: nothing here fails; a spill reader reports its own failures.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "run/address.h"

namespace kv {

// FTS-0001 attribute bits.
enum MessageAttribute : uint16_t {
  kAttrPrivate = 0x0001,
  kAttrCrash = 0x0002,
  kAttrReceived = 0x0004,
  kAttrSent = 0x0008,
  kAttrFileAttached = 0x0010,
  kAttrInTransit = 0x0020,
  kAttrOrphan = 0x0040,
  kAttrKillSent = 0x0080,
  kAttrLocal = 0x0100,
  kAttrHold = 0x0200,
  kAttrDirect = 0x0400,
  kAttrFileRequest = 0x0800,
  kAttrReturnReceiptRequest = 0x1000,
  kAttrIsReturnReceipt = 0x2000,
  kAttrAuditRequest = 0x4000,
  kAttrFileUpdateRequest = 0x8000,
};
inline constexpr uint32_t kFlagImmediate = 0x10000;  // FLAGS IMM

// Why a message counts as a duplicate (Message::dupe_reason).
inline constexpr int kNoDupe = 0;
inline constexpr int kDupeKeyInRing = 1;  // its key is in the area's dupe ring ("CRC32 match")
inline constexpr int kDupePathLoop = 2;   // our address is in its PATH ("@PATH loop")

inline constexpr size_t kNameLimit = 35;  // to and from
inline constexpr size_t kSubjectLimit = 71;
inline constexpr size_t kTagLimit = 59;
inline constexpr size_t kSerialLimit = 8;

enum class BufferKind { kInbound, kExport, kNetmail };

struct MessageHeader {
  uint16_t type = 2;
  uint16_t orig_node = 0;
  uint16_t dest_node = 0;
  uint16_t orig_net = 0;
  uint16_t dest_net = 0;
  uint16_t attribute = 0;
  uint16_t cost = 0;
  // The 20 bytes of the date field exactly as they stood in the packet,
  // before any repair (the duplicate key is computed from them).
  std::array<uint8_t, 20> raw_date{};
  std::string date;  // FTS date string, at most 19 characters
  uint16_t orig_zone = 0;
  uint16_t orig_point = 0;
  uint16_t dest_zone = 0;
  uint16_t dest_point = 0;
  uint32_t written = 0;  // packed date and time of `date`
  uint32_t arrived = 0;  // packed date and time the message was read

  FtnAddress orig() const { return {orig_zone, orig_net, orig_node, orig_point}; }
  FtnAddress dest() const { return {dest_zone, dest_net, dest_node, dest_point}; }
  void set_orig(const FtnAddress& a) {
    orig_zone = a.zone, orig_net = a.net, orig_node = a.node, orig_point = a.point;
  }
  void set_dest(const FtnAddress& a) {
    dest_zone = a.zone, dest_net = a.net, dest_node = a.node, dest_point = a.point;
  }
};

// One control line: its text without line end, with the leading byte 01
// of a kludge ("AREA:" lines are stored as "AREA:" + tag).
struct Kludge {
  std::string text;
  bool unknown = false;  // a kludge the system does not interpret
};

// One SEEN-BY or PATH entry: net and node only.
struct NetNode {
  uint16_t net = 0;
  uint16_t node = 0;
  bool drop = false;  // skipped when the lines are written again
  friend bool operator==(const NetNode& a, const NetNode& b) {
    return a.net == b.net && a.node == b.node;
  }
};

// A file that travels with the message (ATTACN kludge).
struct Attachment {
  std::string path;  // full path
  std::string name;
  std::string rest;  // the rest of the kludge line
};

struct Message {
  explicit Message(BufferKind k = BufferKind::kInbound) : kind(k) {}

  BufferKind kind;
  MessageHeader hdr;
  // The attribute after the inbound filter in the low 16 bits; FLAGS
  // kludge bits (FLAGS IMM = 0x10000) above.
  uint32_t flags = 0;
  std::string to;       // at most 35 characters
  std::string from;     // at most 35
  std::string subject;  // at most 71
  // The names at the full length they had where they were read (a packet
  // may carry longer names than the limits above). The duplicate key is
  // computed from these; a reader that only has the cut names leaves them
  // empty, and the cut names count instead.
  std::string full_to;
  std::string full_from;
  std::string full_subject;

  // Control lines.
  std::vector<Kludge> kludges;
  uint32_t unknown_count = 0;
  uint32_t unknown_size = 0;
  std::string area;          // tag of the AREA line, at most 59
  bool netmail = false;      // no AREA line, or a tag that begins with NETMAIL
  std::string msgid_serial;  // at most 8
  std::string reply_serial;  // at most 8
  FtnAddress reply_addr;
  bool msgid_no_zone = false;

  // The duplicate key (CRC-32), 0 when the message has none, and why the
  // message counts as a duplicate (kNoDupe, kDupeKeyInRing, kDupePathLoop).
  uint32_t magic = 0;
  int dupe_reason = kNoDupe;

  // SEEN-BY and PATH in parsed form, the links to forward to, and files
  // travelling with the message.
  std::vector<NetNode> seenby;
  std::vector<NetNode> path;
  AddressList forward;
  std::vector<Attachment> attachments;

  // Text after the control lines (without the terminating NUL). In memory
  // unless `spilled`; then the work file `spill_path` holds it from
  // `spill_offset` on (after the three names).
  std::string text;
  bool spilled = false;
  std::string spill_path;
  uint64_t spill_offset = 0;
  uint64_t text_length = 0;  // the whole text
  uint64_t body_length = 0;  // up to the first "SEEN-BY: " line
  uint32_t dropped_lf = 0;   // LF bytes after CR that were dropped

  // Set by the Squish reader: the upper 16 attribute bits as stored (the
  // scanned word), the unique id and name hash of the index record, the
  // stored addresses (purge rewrites keep them).
  uint16_t saved_scanned = 0;
  uint32_t unique_id = 0;
  uint32_t name_hash = 0;
  FtnAddress stored_orig;
  FtnAddress stored_dest;

  // Frees the lists (kludges, SEEN-BY, PATH, forward list) and forgets
  // the text, leaving the buffer ready for the next message. The
  // attachment list is left alone: the packet writer empties it once the
  // files have been listed beside the first packet written.
  void Release();
  // Clears everything (header included).
  void Clear();

  // The size of the control information as it is written again: every
  // kludge line plus one separator each.
  uint64_t ControlSize() const;
  // The first kludge line that begins with `prefix`, or nullptr.
  const Kludge* FindKludge(std::string_view prefix) const;
};

// Reads up to `n` bytes of a spill file from byte `offset` on into `buf`
// and returns how many it read: fewer only where the file ends.
using SpillReader = std::function<size_t(uint64_t offset, char* buf, size_t n)>;
// Takes one piece of a message text.
using TextPieceFn = std::function<void(std::string_view)>;

// Streams the message text in pieces of at most `chunk` bytes (at least
// 1), from the memory copy or, for a spilled text, through `spill`
// (`text_length` bytes from `spill_offset`, fewer when the file ends
// first; `spill` is called only for a spilled text). Every piece is cut
// back to its last CR or LF so that no line is split (a line longer than
// `chunk` is passed in pieces). Joined again, the pieces are the text byte
// for byte. A memory text is passed without a copy; a spilled one through
// one buffer of `chunk` bytes.
void ForEachTextChunk(const Message& m, size_t chunk, const SpillReader& spill,
                      const TextPieceFn& fn);

// Copies the header, flag word, names, kludges (with their counters), area
// name, reply data, duplicate key and text state of `src` into `dst` (the
// netmail buffer takes the inbound message this way while one *.msg is
// written). SEEN-BY, PATH, the forward list and the attachments stay with
// `src`; `dst` keeps its own kind.
void CopyForNetmail(const Message& src, Message& dst);

}  // namespace kv
