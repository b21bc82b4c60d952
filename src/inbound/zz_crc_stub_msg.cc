// Private CRC-32 for the inbound modules until the shared one is in place.

#include <array>

#include "inbound/crc32_fwd.h"

namespace kv {

namespace {

// Each byte value goes through eight shift steps of the reflected polynomial. For 128, seven plain
// shifts leave 1 and the eighth gives 0xEDB88320.
std::array<uint32_t, 256> MakeTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    t[i] = c;
  }
  return t;
}

const std::array<uint32_t, 256>& Table() {
  static const std::array<uint32_t, 256> table = MakeTable();
  return table;
}

}  // namespace

// Does no inversion before or after. The result can be passed back as `crc` for the next piece of
// the same data; empty input returns it unchanged.
uint32_t Crc32Update(uint32_t crc, std::span<const uint8_t> bytes) {
  const auto& t = Table();
  for (uint8_t b : bytes) crc = (crc >> 8) ^ t[(crc ^ b) & 0xFFu];
  return crc;
}

uint32_t Crc32Update(uint32_t crc, std::string_view bytes) {
  const auto& t = Table();
  for (char c : bytes) crc = (crc >> 8) ^ t[(crc ^ static_cast<uint8_t>(c)) & 0xFFu];
  return crc;
}

}  // namespace kv
