#pragma once

// The 190-byte header of a stored netmail message (*.msg): the FTS-0001
// stored-message layout with the packed date stamps of the Opus variant in
// place of its fill bytes. Zones and points are not in the header; they
// travel in the INTL, FMPT and TOPT kludges.
//
// Pure codec: bytes in, record out. DecodeFrom reads from the start of a
// byte span (which may go on into the message text), checks the length
// first, and on failure returns false, leaves the record unchanged and,
// when `error` is given, stores a text naming the record and the bad
// field. Numbers are little-endian; text fields are written cut to their
// width minus one with the rest zero, and read up to the first NUL.
//
// Errors: a record that does not decode is a false result naming the bad
// field.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kv {

struct MsgFileHeader {
  static constexpr size_t kEncodedSize = 190;
  static constexpr size_t kNameWidth = 36;
  static constexpr size_t kSubjectWidth = 72;
  static constexpr size_t kDateWidth = 20;

  static constexpr size_t kFromOffset = 0;           // char[36]
  static constexpr size_t kToOffset = 36;            // char[36]
  static constexpr size_t kSubjectOffset = 72;       // char[72]
  static constexpr size_t kDateOffset = 144;         // char[20], FTS date string
  static constexpr size_t kTimesReadOffset = 164;    // u16
  static constexpr size_t kDestNodeOffset = 166;     // u16
  static constexpr size_t kOrigNodeOffset = 168;     // u16
  static constexpr size_t kCostOffset = 170;         // u16
  static constexpr size_t kOrigNetOffset = 172;      // u16
  static constexpr size_t kDestNetOffset = 174;      // u16
  static constexpr size_t kDateWrittenOffset = 176;  // u32 DOS stamp
  static constexpr size_t kDateArrivedOffset = 180;  // u32 DOS stamp
  static constexpr size_t kReplyToOffset = 184;      // u16
  static constexpr size_t kAttributeOffset = 186;    // u16
  static constexpr size_t kNextReplyOffset = 188;    // u16

  std::string from;     // at most 35 characters are written
  std::string to;       // at most 35
  std::string subject;  // at most 71
  std::string date;     // at most 19
  uint16_t times_read = 0;
  uint16_t dest_node = 0;
  uint16_t orig_node = 0;
  uint16_t cost = 0;
  uint16_t orig_net = 0;
  uint16_t dest_net = 0;
  // Packed DOS stamps: date in the low 16 bits (day 0-4, month 5-8,
  // year - 1980 9-15), time in the high 16 bits (seconds / 2 0-4,
  // minutes 5-10, hours 11-15).
  uint32_t date_written = 0;
  uint32_t date_arrived = 0;
  uint16_t reply_to = 0;
  uint16_t attribute = 0;
  uint16_t next_reply = 0;

  // Appends exactly kEncodedSize bytes.
  void EncodeTo(std::vector<uint8_t>& out) const;
  std::vector<uint8_t> Encode() const;
  // Only the length is checked.
  bool DecodeFrom(std::span<const uint8_t> in, std::string* error = nullptr);
};

}  // namespace kv
