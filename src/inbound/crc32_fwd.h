#pragma once

// The CRC-32 used for duplicate keys: the reflected table of polynomial
// 0xEDB88320, updated byte by byte, never inverted at the end. The caller
// chooses the start value (0 for duplicate keys).

#include <cstdint>
#include <span>
#include <string_view>

namespace kv {

uint32_t Crc32Update(uint32_t crc, std::span<const uint8_t> bytes);
uint32_t Crc32Update(uint32_t crc, std::string_view bytes);

}  // namespace kv
