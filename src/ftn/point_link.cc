#include "ftn/point_link.h"

#include "run/text.h"

namespace kv {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Replaces the digits after the point of the address in s[begin, end) by
// one "0"; false when the address has no point with digits.
bool ZeroPointIn(std::string& s, size_t begin, size_t end) {
  size_t slash = s.find('/', begin);
  if (slash == std::string::npos || slash >= end) return false;
  size_t dot = s.find('.', slash);
  if (dot == std::string::npos || dot >= end) return false;
  size_t digits = dot + 1;
  size_t stop = digits;
  while (stop < end && IsDigit(s[stop])) ++stop;
  if (stop == digits) return false;
  s.replace(digits, stop - digits, "0");
  return true;
}

}  // namespace

std::string ZeroMsgidPoint(std::string_view line) {
  std::string s(line);
  if (!StartsWith(line, kMsgidPrefix)) return s;
  size_t begin = kMsgidPrefix.size();
  while (begin < s.size() && s[begin] == ' ') ++begin;
  size_t end = begin;
  while (end < s.size() && !IsBlank(s[end])) ++end;
  ZeroPointIn(s, begin, end);
  return s;
}

std::string ZeroOriginPoint(std::string_view line) {
  std::string s(line);
  size_t open = s.rfind('(');
  if (open == std::string::npos) return s;
  size_t close = s.find(')', open);
  if (close == std::string::npos) close = s.size();
  if (ZeroPointIn(s, open + 1, close) && s.size() < line.size())
    s.append(line.size() - s.size(), ' ');
  return s;
}

}  // namespace kv
