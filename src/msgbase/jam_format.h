#pragma once

// The on-disk records of a JAM area: the fixed header at the start of the
// .jhr file, the message header (a fixed part and its subfields) that
// follows it for every message, the .jdx index record and the .jlr
// lastread record; the CRC-32 that JAM takes of names and kludge data; and
// JAM dates.
//
// Every record has its encoded size and field offsets as constants, an
// EncodeTo that appends exactly the on-disk bytes, and a DecodeFrom that
// reads the record from the start of a byte span. DecodeFrom checks every
// length first; on failure it returns false, leaves the record unchanged
// and, when `error` is given, stores a text naming the record and the bad
// field. All numbers are little-endian.
//
// Values this system writes where nothing is set: a CRC field with nothing
// to take the CRC of (no password, no MSGID, no REPLY) holds the CRC of the
// empty text, kJamEmptyCrc; a new area has BaseMsgNum 1.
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

#include "run/dates.h"

namespace kv {

// "JAM" and a NUL: the bytes 4A 41 4D 00 at the start of the .jhr file
// and of every message header.
inline constexpr uint32_t kJamSignature = 0x004D414A;

// JAM's CRC-32 of a text (names, passwords, MSGID and REPLY data): the
// letters A-Z taken as a-z and no other byte changed, fed into the
// reflected CRC of polynomial 0xEDB88320 started at 0xFFFFFFFF, and not
// inverted at the end. The empty text gives the start value.
uint32_t JamCrc32(std::string_view text);
inline constexpr uint32_t kJamEmptyCrc = 0xFFFFFFFF;

// The fixed header at offset 0 of the .jhr file; the first message header
// follows at offset 1024. A default-constructed header is that of a new,
// empty area. The reserved bytes are kept as read so that rewriting the
// header of an area made by another program changes only the fields this
// system owns.
struct JamBaseHeader {
  static constexpr size_t kEncodedSize = 1024;
  static constexpr size_t kReservedSize = 1000;

  static constexpr size_t kSignatureOffset = 0;     // u32
  static constexpr size_t kDateCreatedOffset = 4;   // u32 JAM date
  static constexpr size_t kModCounterOffset = 8;    // u32
  static constexpr size_t kActiveMsgsOffset = 12;   // u32
  static constexpr size_t kPasswordCrcOffset = 16;  // u32
  static constexpr size_t kBaseMsgNumOffset = 20;   // u32
  static constexpr size_t kReservedOffset = 24;     // 1000 bytes

  uint32_t date_created = 0;
  // Raised by every change to the area; wraps from 0xFFFFFFFF to 0.
  uint32_t mod_counter = 0;
  uint32_t active_msgs = 0;  // messages without MSG_DELETED
  uint32_t password_crc = kJamEmptyCrc;
  // The number of the message of index record 0.
  uint32_t base_msg_num = 1;
  std::array<uint8_t, kReservedSize> reserved{};

  // Writes the signature, then the fields.
  void EncodeTo(std::vector<uint8_t>& out) const;
  std::vector<uint8_t> Encode() const;
  // Refuses a short span and a wrong signature; the values are the area's
  // own and not judged.
  bool DecodeFrom(std::span<const uint8_t> in, std::string* error = nullptr);
};

// The subfield ids (LoID). kUnknown is no id of the format: it stands for
// any id the format does not define and is never written.
enum class JamSubfieldId : uint16_t {
  kOAddress = 0,      // origin address, "zone:net/node[.point][@domain]", at most 100
  kDAddress = 1,      // destination address, as kOAddress
  kSenderName = 2,    // at most 100
  kReceiverName = 3,  // at most 100
  kMsgid = 4,         // MSGID data, at most 100
  kReplyId = 5,       // REPLY data, at most 100
  kSubject = 6,       // at most 100
  kPid = 7,           // PID data, at most 40
  kTrace = 8,         // a system the message passed: "YYYYMMDDHHMMSS" and its address
  kEnclosedFile = 9,
  kEnclosedFileWAlias = 10,  // file name, NUL, the name it is sent under
  kEnclosedFreq = 11,        // file mask, and optionally NUL and a password
  kEnclosedFileWCard = 12,
  kEnclosedIndirectFile = 13,
  kEmbinDat = 1000,
  kFtsKludge = 2000,  // any other kludge, without its 01 byte, at most 255
  kSeenBy2D = 2001,   // SEEN-BY data
  kPath2D = 2002,     // PATH data
  kFlags = 2003,      // FLAGS data
  kTzUtcInfo = 2004,  // "[+|-]HHMM"
  kUnknown = 0xFFFF,
};

// The most data bytes the format allows in a subfield of each id (0: no
// limit given).
inline constexpr size_t kJamAddressLimit = 100;
inline constexpr size_t kJamNameLimit = 100;
inline constexpr size_t kJamMsgidLimit = 100;
inline constexpr size_t kJamPidLimit = 40;
inline constexpr size_t kJamKludgeLimit = 255;

// One subfield: an 8-byte head (LoID u16, HiID u16, DatLen u32), then
// DatLen bytes of data.
struct JamSubfield {
  static constexpr size_t kHeadSize = 8;
  static constexpr size_t kLoIdOffset = 0;    // u16
  static constexpr size_t kHiIdOffset = 2;    // u16
  static constexpr size_t kDatLenOffset = 4;  // u32

  JamSubfieldId id = JamSubfieldId::kUnknown;  // any LoID, as read
  uint16_t hi_id = 0;
  std::string data;  // bytes, not NUL-terminated

  size_t EncodedSize() const { return kHeadSize + data.size(); }
  // The id when the format defines it and HiID is 0 (a HiID of another
  // value is a meaning of a later revision), else kUnknown.
  JamSubfieldId Known() const;

  friend bool operator==(const JamSubfield&, const JamSubfield&) = default;
};

// Message attribute bits (Attribute).
enum JamAttribute : uint32_t {
  kJamMsgLocal = 0x00000001,
  kJamMsgInTransit = 0x00000002,
  kJamMsgPrivate = 0x00000004,
  kJamMsgRead = 0x00000008,  // read by the addressee
  kJamMsgSent = 0x00000010,
  kJamMsgKillSent = 0x00000020,
  kJamMsgArchiveSent = 0x00000040,
  kJamMsgHold = 0x00000080,
  kJamMsgCrash = 0x00000100,
  kJamMsgImmediate = 0x00000200,
  kJamMsgDirect = 0x00000400,
  kJamMsgGate = 0x00000800,
  kJamMsgFileRequest = 0x00001000,
  kJamMsgFileAttach = 0x00002000,
  kJamMsgTruncFile = 0x00004000,
  kJamMsgKillFile = 0x00008000,
  kJamMsgReceiptReq = 0x00010000,
  kJamMsgConfirmReq = 0x00020000,
  kJamMsgOrphan = 0x00040000,
  kJamMsgEncrypt = 0x00080000,   // reserved: no encryption in this revision
  kJamMsgCompress = 0x00100000,  // reserved: no compression in this revision
  kJamMsgEscaped = 0x00200000,   // reserved: no escaping in this revision
  kJamMsgFpu = 0x00400000,       // force pickup
  kJamMsgTypeLocal = 0x00800000,
  kJamMsgTypeEcho = 0x01000000,
  kJamMsgTypeNet = 0x02000000,
  kJamMsgNoDisp = 0x20000000,
  kJamMsgLocked = 0x40000000,
  kJamMsgDeleted = 0x80000000,
};

// The FTS-0001 attribute bits of a message buffer as JAM message
// attributes, and back. Private, Crash, Received (MSG_READ), Sent,
// FileAttached, InTransit, Orphan, KillSent, Local, Hold, bit 10 (this
// system's Direct), FileRequest and ReturnReceiptRequest have a JAM bit
// each; IsReturnReceipt, AuditRequest and FileUpdateRequest have none and
// are not kept. Back, every JAM bit without an FTS-0001 bit (the message
// types, MSG_DELETED, ...) is left out.
uint32_t JamAttributesOfFts(uint16_t fts);
uint16_t FtsAttributesOfJam(uint32_t jam);

// A message header of the .jhr file: the 76-byte fixed part, then
// SubfieldLen bytes of subfields. Revision 1 is the only one there is.
// The subfields are kept in the order read and written in the order held;
// SubfieldLen is not kept but written as the sum of the subfields' sizes.
struct JamMessageHeader {
  static constexpr size_t kFixedSize = 76;
  static constexpr uint16_t kRevision = 1;

  static constexpr size_t kSignatureOffset = 0;       // u32
  static constexpr size_t kRevisionOffset = 4;        // u16
  static constexpr size_t kReservedWordOffset = 6;    // u16
  static constexpr size_t kSubfieldLenOffset = 8;     // u32
  static constexpr size_t kTimesReadOffset = 12;      // u32
  static constexpr size_t kMsgidCrcOffset = 16;       // u32
  static constexpr size_t kReplyCrcOffset = 20;       // u32
  static constexpr size_t kReplyToOffset = 24;        // u32
  static constexpr size_t kReply1stOffset = 28;       // u32
  static constexpr size_t kReplyNextOffset = 32;      // u32
  static constexpr size_t kDateWrittenOffset = 36;    // u32 JAM date
  static constexpr size_t kDateReceivedOffset = 40;   // u32 JAM date, 0 = not received
  static constexpr size_t kDateProcessedOffset = 44;  // u32 JAM date
  static constexpr size_t kMessageNumberOffset = 48;  // u32
  static constexpr size_t kAttributeOffset = 52;      // u32
  static constexpr size_t kAttribute2Offset = 56;     // u32
  static constexpr size_t kTxtOffsetOffset = 60;      // u32, offset of the text in .jdt
  static constexpr size_t kTxtLenOffset = 64;         // u32
  static constexpr size_t kPasswordCrcOffset = 68;    // u32
  static constexpr size_t kCostOffset = 72;           // u32

  uint16_t reserved_word = 0;
  uint32_t times_read = 0;
  uint32_t msgid_crc = kJamEmptyCrc;  // JamCrc32 of the MSGID data
  uint32_t reply_crc = kJamEmptyCrc;  // JamCrc32 of the REPLY data
  uint32_t reply_to = 0;
  uint32_t reply_1st = 0;
  uint32_t reply_next = 0;
  uint32_t date_written = 0;
  uint32_t date_received = 0;
  uint32_t date_processed = 0;
  uint32_t message_number = 0;
  uint32_t attribute = 0;
  uint32_t attribute2 = 0;
  uint32_t txt_offset = 0;
  uint32_t txt_len = 0;
  uint32_t password_crc = kJamEmptyCrc;
  uint32_t cost = 0;
  std::vector<JamSubfield> subfields;

  // The subfields' bytes (SubfieldLen as written) and the whole header's.
  size_t SubfieldLength() const;
  size_t EncodedSize() const { return kFixedSize + SubfieldLength(); }

  // Appends EncodedSize() bytes. The subfields together must fit the u32
  // of SubfieldLen (asserted).
  void EncodeTo(std::vector<uint8_t>& out) const;
  std::vector<uint8_t> Encode() const;

  // Checks the fixed part at the start of `in` (its length, the signature,
  // the revision) and gives its SubfieldLen: how many bytes follow it. A
  // reader that fetches the fixed part first learns from it what more to
  // read; SubfieldLen comes from the file and is not bounded here.
  static bool PeekSubfieldLen(std::span<const uint8_t> in, uint32_t* subfield_len,
                              std::string* error = nullptr);
  // Reads a whole header from the start of `in`; bytes after it are not
  // looked at. Refuses, naming the field: a span that ends inside the
  // fixed part, a wrong signature, a revision other than 1, a SubfieldLen
  // past the end of the span, a subfield head cut by SubfieldLen, a DatLen
  // past what is left of SubfieldLen.
  bool DecodeFrom(std::span<const uint8_t> in, std::string* error = nullptr);

  friend bool operator==(const JamMessageHeader&, const JamMessageHeader&) = default;
};

// One record of the .jdx file; record i describes message BaseMsgNum + i.
struct JamIndexRecord {
  static constexpr size_t kEncodedSize = 8;
  static constexpr uint32_t kNone = 0xFFFFFFFF;

  static constexpr size_t kToCrcOffset = 0;      // u32
  static constexpr size_t kHdrOffsetOffset = 4;  // u32

  uint32_t to_crc = kNone;      // JamCrc32 of the recipient's name
  uint32_t hdr_offset = kNone;  // where the message header starts in .jhr

  // Both fields kNone: no message header for this number.
  bool empty() const { return to_crc == kNone && hdr_offset == kNone; }

  void EncodeTo(std::vector<uint8_t>& out) const;
  std::vector<uint8_t> Encode() const;
  bool DecodeFrom(std::span<const uint8_t> in, std::string* error = nullptr);

  friend bool operator==(const JamIndexRecord&, const JamIndexRecord&) = default;
};

// One record of the .jlr file: one user's place in the area. Records stand
// in no order.
struct JamLastRead {
  static constexpr size_t kEncodedSize = 16;
  static constexpr uint32_t kDeleted = 0xFFFFFFFF;

  static constexpr size_t kUserCrcOffset = 0;       // u32
  static constexpr size_t kUserIdOffset = 4;        // u32
  static constexpr size_t kLastReadMsgOffset = 8;   // u32
  static constexpr size_t kHighReadMsgOffset = 12;  // u32

  uint32_t user_crc = 0;  // JamCrc32 of the user's name
  uint32_t user_id = 0;
  uint32_t last_read_msg = 0;
  uint32_t high_read_msg = 0;

  // A record given up: UserCRC and UserID both kDeleted.
  bool deleted() const { return user_crc == kDeleted && user_id == kDeleted; }

  void EncodeTo(std::vector<uint8_t>& out) const;
  std::vector<uint8_t> Encode() const;
  bool DecodeFrom(std::span<const uint8_t> in, std::string* error = nullptr);

  friend bool operator==(const JamLastRead&, const JamLastRead&) = default;
};

// JAM dates count the seconds since 1970-01-01 00:00:00 on the calendar of
// the clock they were taken from: local time for what is made here, as
// for the DOS stamps of the message buffer. The conversions are calendar
// arithmetic only, with no time zone applied; 0 means no date both ways.

// The JAM date of a DOS date stamp. A stamp that is no valid date
// (IsValidDate) gives 0; one past 2106-02-07 06:28:15, where the u32
// ends, gives 0xFFFFFFFF.
uint32_t JamDateFromStamp(uint32_t stamp);
// The calendar fields of a JAM date (seconds halved, rounded down); dates
// before 1980 are taken as 1980-01-01 00:00:00, the first DOS date.
ParsedDate ParsedFromJamDate(uint32_t date);
// The DOS date stamp of a JAM date: PackStamp(ParsedFromJamDate(date)),
// and 0 for 0.
uint32_t StampFromJamDate(uint32_t date);

}  // namespace kv
