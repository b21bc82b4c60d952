/*
 * Computes CRC-32 by table lookup, with the table built at compile time; data split over several
 * calls gives the same value as one call.
 */
#include "run/crc32.h"

namespace kv {

namespace {

constexpr std::array<uint32_t, 256> MakeTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    // Eight shifts, low bit first: for i = 128, seven leave 1 and the eighth gives the polynomial
    // itself.
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? (c >> 1) ^ kCrc32Polynomial : c >> 1;
    table[i] = c;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kTable = MakeTable();

}  // namespace

const std::array<uint32_t, 256>& Crc32Table() { return kTable; }

uint32_t Crc32Update(uint32_t crc, std::span<const uint8_t> data) {
  for (uint8_t b : data) crc = (crc >> 8) ^ kTable[(crc ^ b) & 0xFF];
  return crc;
}

uint32_t Crc32Update(uint32_t crc, std::string_view data) {
  for (char c : data) crc = (crc >> 8) ^ kTable[(crc ^ static_cast<uint8_t>(c)) & 0xFF];
  return crc;
}

}  // namespace kv
