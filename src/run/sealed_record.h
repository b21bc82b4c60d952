#pragma once

// A record that makes up a whole file and is sealed by a CRC, as the
// answer journal and the post journal are kept:
//   magic   u32   what the file is (and its version)
//   fields  as the record's own codec writes them
//   crc     u32   CRC-32 (seeded 0xFFFFFFFF) of magic and fields
// A file cut short or damaged anywhere fails the CRC and is not read.
//
// Errors: none; OpenSealed gives nothing for a record that does not hold.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "run/bytes.h"
#include "run/crc32.h"

namespace kv {

constexpr uint32_t kSealedCrcSeed = 0xFFFFFFFFu;

// Starts a record in `out` (emptied) with its magic; the fields follow
// through the writer returned, then Seal.
inline ByteWriter BeginSealed(std::vector<uint8_t>& out, uint32_t magic) {
  out.clear();
  ByteWriter w(out);
  w.U32(magic);
  return w;
}

// Appends the CRC of everything the record holds.
inline void Seal(std::vector<uint8_t>& out) {
  const uint32_t crc = Crc32Update(kSealedCrcSeed, std::span<const uint8_t>(out));
  ByteWriter(out).U32(crc);
}

// The fields of a sealed record (after its magic, before its CRC); nothing
// when it is shorter than magic and CRC, its CRC does not match or its
// magic is not `magic`.
inline std::optional<std::span<const uint8_t>> OpenSealed(std::span<const uint8_t> bytes,
                                                          uint32_t magic) {
  if (bytes.size() < 8) return std::nullopt;
  const std::span<const uint8_t> body = bytes.first(bytes.size() - 4);
  if (Crc32Update(kSealedCrcSeed, body) != DecodeU32(bytes.data() + body.size()))
    return std::nullopt;
  if (DecodeU32(body.data()) != magic) return std::nullopt;
  return body.subspan(4);
}

}  // namespace kv
