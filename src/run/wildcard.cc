#include "run/wildcard.h"

#include "run/text.h"

namespace kv {

bool WildcardMatch(std::string_view pattern, std::string_view name) {
  size_t i = 0;
  size_t j = 0;
  while (i < pattern.size()) {
    if (j == name.size()) {
      while (i < pattern.size() && (pattern[i] == '*' || pattern[i] == '?')) ++i;
      break;
    }
    char c = pattern[i];
    if (c == '?') {
      ++i;
      ++j;
    } else if (c == '*') {
      ++i;
      if (i == pattern.size()) {
        j = name.size();
      } else if (pattern[i] != '*' && pattern[i] != '?') {
        // Skip to the first occurrence of the next character, which is
        // then compared as usual.
        char next = AsciiUpper(pattern[i]);
        while (j < name.size() && AsciiUpper(name[j]) != next) ++j;
      }
    } else {
      if (AsciiUpper(c) != AsciiUpper(name[j])) return false;
      ++i;
      ++j;
    }
  }
  return i == pattern.size() && j == name.size();
}

}  // namespace kv
