#pragma once

// Small text helpers shared by every subsystem: printf-style formatting
// into the log-line width, comparisons without regard to letter case, and
// cutting values to the widths of their fields.
//
// Errors: nothing here fails.

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace kv {

// The log-line buffer holds 512 characters and a NUL; messages are
// formatted to at most that many characters.
inline constexpr size_t kLogLineWidth = 512;

std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string FormatV(const char* fmt, va_list ap);

// The case helpers are constexpr so that tables of words can be checked
// when they are compiled.
constexpr char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
constexpr char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
std::string ToUpper(std::string_view s);
std::string ToLower(std::string_view s);

constexpr bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a == b) return true;  // the usual case, without a look at each letter
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

// Hash and equality of names whose letter case does not count (area tags),
// for hash tables searched by any spelling without making an upper-case
// copy first.
struct NoCaseHash {
  using is_transparent = void;
  // Eight bytes at a time, each with its 0x20 bit cleared: two spellings
  // that differ in letter case only give the same words.
  size_t operator()(std::string_view s) const noexcept {
    constexpr uint64_t kCase = 0xDFDFDFDFDFDFDFDFull;
    uint64_t h = s.size() * 0x9E3779B97F4A7C15ull;
    auto mix = [&h](uint64_t w) {
      h = (h ^ w) * 0xFF51AFD7ED558CCDull;
      h ^= h >> 32;
    };
    size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      mix(w & kCase);
    }
    if (i < s.size()) {
      uint64_t w = 0;
      std::memcpy(&w, s.data() + i, s.size() - i);
      mix(w & kCase);
    }
    return static_cast<size_t>(h);
  }
};
struct NoCaseEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept {
    return EqualsNoCase(a, b);
  }
};
inline bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.starts_with(prefix);
}
constexpr bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualsNoCase(s.substr(0, prefix.size()), prefix);
}

// The first `width` characters of s.
inline std::string CutTo(std::string_view s, size_t width) {
  return std::string(s.substr(0, width));
}

// Space, tab and the other white-space characters.
inline bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n';
}

}  // namespace kv
