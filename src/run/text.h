#pragma once

// Small text helpers shared by every subsystem: printf-style formatting
// into the log-line width, comparisons without regard to letter case, and
// cutting values to the widths of their fields.
//
// Errors: nothing here fails.

#include <cstdarg>
#include <string>
#include <string_view>

namespace kv {

// The log-line buffer holds 512 characters and a NUL; messages are
// formatted to at most that many characters.
inline constexpr size_t kLogLineWidth = 512;

std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string FormatV(const char* fmt, va_list ap);

char AsciiUpper(char c);
char AsciiLower(char c);
std::string ToUpper(std::string_view s);
std::string ToLower(std::string_view s);

bool EqualsNoCase(std::string_view a, std::string_view b);
inline bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.starts_with(prefix);
}
bool StartsWithNoCase(std::string_view s, std::string_view prefix);

// The first `width` characters of s.
inline std::string CutTo(std::string_view s, size_t width) {
  return std::string(s.substr(0, width));
}

// Space, tab and the other white-space characters.
inline bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n';
}

}  // namespace kv
