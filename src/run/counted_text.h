#pragma once

// Texts kept behind their length, as the run's journals keep names, paths
// and message texts: a 16- or 32-bit length, then the bytes. A length
// read back above the caller's limit, or past the end of the record, fails
// the reader (it is damage, and nothing is allocated for it).

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "run/bytes.h"

namespace kv {

namespace counted_text_detail {
inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string Take(ByteReader& r, size_t n, size_t max) {
  if (n > max || n > r.remaining()) {
    r.Skip(r.remaining() + 1);  // fails the reader
    return {};
  }
  const std::span<const uint8_t> b = r.Bytes(n);
  return std::string(b.begin(), b.end());
}
}  // namespace counted_text_detail

// The text cut to `max` bytes (at most 65 535) behind a 16-bit length.
inline void PutText16(ByteWriter& w, std::string_view s, size_t max = 0xFFFF) {
  s = s.substr(0, std::min<size_t>(max, 0xFFFF));
  w.U16(static_cast<uint16_t>(s.size()));
  w.Bytes(counted_text_detail::AsBytes(s));
}
inline std::string GetText16(ByteReader& r, size_t max) {
  return counted_text_detail::Take(r, r.U16(), max);
}

// The whole text behind a 32-bit length.
inline void PutText32(ByteWriter& w, std::string_view s) {
  w.U32(static_cast<uint32_t>(s.size()));
  w.Bytes(counted_text_detail::AsBytes(s));
}
inline std::string GetText32(ByteReader& r, size_t max) {
  return counted_text_detail::Take(r, r.U32(), max);
}

// A count of items read as 32 bits; one above `max` fails the reader.
inline uint32_t GetCount32(ByteReader& r, uint32_t max) {
  const uint32_t n = r.U32();
  if (n > max) r.Skip(r.remaining() + 1);
  return r.ok() ? n : 0;
}

}  // namespace kv
