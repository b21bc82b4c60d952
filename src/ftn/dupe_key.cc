/*
 * Runs one CRC-32 through the names, then the serials or the raw date; each step continues the
 * last, so their order is part of the key.
 */
#include "ftn/dupe_key.h"

#include <array>
#include <span>

#include "run/crc32.h"
#include "run/text.h"

namespace kv {

namespace {

// A serial as the key sees it: lower case, in a field of 8 bytes padded
// with NUL bytes.
uint32_t FeedSerial(uint32_t crc, const std::string& serial) {
  std::array<uint8_t, kSerialLimit> field{};
  // Stops at 8 bytes; "1A2B" becomes "1a2b" and four NULs, so letter case does not change the key.
  for (size_t i = 0; i < serial.size() && i < field.size(); ++i)
    field[i] = static_cast<uint8_t>(AsciiLower(serial[i]));
  return Crc32Update(crc, std::span<const uint8_t>(field));
}

const std::string& FullOr(const std::string& full, const std::string& cut) {
  return full.empty() ? cut : full;
}

}  // namespace

uint32_t ComputeMagic(const Message& m) {
  uint32_t crc = 0;
  crc = Crc32Update(crc, std::string_view(FullOr(m.full_from, m.from)));
  crc = Crc32Update(crc, std::string_view(FullOr(m.full_to, m.to)));
  crc = Crc32Update(crc, std::string_view(FullOr(m.full_subject, m.subject)));
  // A missing serial adds nothing, not eight NULs; either serial alone keeps the date out.
  if (!m.msgid_serial.empty()) crc = FeedSerial(crc, m.msgid_serial);
  if (!m.reply_serial.empty()) crc = FeedSerial(crc, m.reply_serial);
  if (m.msgid_serial.empty() && m.reply_serial.empty())
    crc = Crc32Update(crc, std::span<const uint8_t>(m.hdr.raw_date));
  return crc;
}

}  // namespace kv
