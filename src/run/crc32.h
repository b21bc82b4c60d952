#pragma once

// CRC-32 with the standard reflected table of polynomial 0xEDB88320
// (ISO-HDLC). Duplicate keys and a few names are built by feeding several
// fields in turn into one running value, so the caller chooses the start
// value (0 for duplicate keys, 0xFFFFFFFF where a name calls for it) and
// the value is never inverted at the end.
//
// Errors: nothing here fails.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace kv {

inline constexpr uint32_t kCrc32Polynomial = 0xEDB88320;

// The 256-entry table: entry i is the CRC of the single byte i.
const std::array<uint32_t, 256>& Crc32Table();

// Feeds the bytes into crc, one at a time:
// crc = (crc >> 8) ^ table[(crc ^ byte) & 0xFF]. No final inversion.
uint32_t Crc32Update(uint32_t crc, std::span<const uint8_t> data);
uint32_t Crc32Update(uint32_t crc, std::string_view data);

}  // namespace kv
