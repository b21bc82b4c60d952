/*
 * Replaces part of a path by the first table pair that matches. Map joins the text before the
 * match, the replacement and the rest, and only then turns the slashes, so a from text is compared
 * while the path still has its backslashes.
 */
#include "run/pathmap.h"

#include "run/text.h"

namespace kv {

char CountedString::At(int32_t pos) const {
  if (pos < 1 || pos > length()) return '\0';
  return text_[static_cast<size_t>(pos - 1)];
}

CountedString CountedString::Substring(int32_t start, int32_t count) const {
  if (start < 1 || start > length() || count <= 0) return CountedString();
  return CountedString(std::string_view(text_).substr(static_cast<size_t>(start - 1)), count);
}

int32_t CountedString::FindNoCase(const CountedString& needle) const {
  const int32_t n = needle.length();
  if (n == 0 || n >= length()) return 0;
  const char first = needle.text_[0];
  // With length 6 and a needle of 3, positions 1 to 3 are tried.
  for (int32_t pos = 1; pos <= length() - n; ++pos) {
    const size_t i = static_cast<size_t>(pos - 1);
    if (text_[i] != first) continue;
    if (EqualsNoCase(std::string_view(text_).substr(i, static_cast<size_t>(n)), needle.text_))
      return pos;
  }
  return 0;
}

void CountedString::Slashes() {
  for (char& c : text_)
    if (c == '\\') c = '/';
}

std::string PathMap::Map(std::string_view path) const {
  CountedString result(path);
  for (const auto& [from, to] : pairs_) {
    const int32_t p = result.FindNoCase(from);
    if (p == 0) continue;
    CountedString mapped(result.str(), p - 1);
    mapped.Append(to);
    // The count may exceed what is left: for "C:\ECHO\AB" and from "C:\ECHO", p is 1 and
    // Substring(8, 10) gives "\AB".
    mapped.Append(result.Substring(p + from.length(), result.length()));
    result = mapped;
    break;
  }
  result.Slashes();
  return CutTo(result.str(), kMaxMappedPath);
}

}  // namespace kv
