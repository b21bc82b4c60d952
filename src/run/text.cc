/*
 * Formats printf-style text into a buffer of one log line and converts the case of ASCII letters,
 * leaving other bytes as they are.
 */
#include "run/text.h"

#include <cstdio>

namespace kv {

std::string FormatV(const char* fmt, va_list ap) {
  char buf[kLogLineWidth + 1];
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  if (n < 0) return {};
  // vsnprintf returns the length the full text needs: for 600, the 512 characters in buf are
  // returned.
  return std::string(
      buf, static_cast<size_t>(n) < kLogLineWidth ? static_cast<size_t>(n) : kLogLineWidth);
}

std::string Format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = FormatV(fmt, ap);
  va_end(ap);
  return s;
}

std::string ToUpper(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = AsciiUpper(c);
  return r;
}

std::string ToLower(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = AsciiLower(c);
  return r;
}

}  // namespace kv
