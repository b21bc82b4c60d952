#include "config/numbers.h"

#include <algorithm>

#include "run/text.h"

namespace kv {
namespace {

// Digits are read up to this and no further, so that a long row of digits
// stays recognisable as too large, also after the K of a size.
constexpr uint64_t kSaturated = uint64_t{1} << 48;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The leading digits from *pos on, saturated; *pos moves past them.
uint64_t Digits(std::string_view s, size_t* pos) {
  uint64_t v = 0;
  for (; *pos < s.size() && IsDigit(s[*pos]); ++*pos)
    v = std::min<uint64_t>(v * 10 + static_cast<uint64_t>(s[*pos] - '0'), kSaturated);
  return v;
}

// The digits and, for sizes, the K after them; *end is after what was read.
uint64_t ReadValue(std::string_view word, NumberUnit unit, size_t* end) {
  *end = 0;
  uint64_t v = Digits(word, end);
  if (unit == NumberUnit::kSize && *end < word.size() && (word[*end] == 'K' || word[*end] == 'k')) {
    v *= 1024;
    ++*end;
  }
  return v;
}

}  // namespace

uint32_t ParseNumber(std::string_view word, uint32_t max) {
  size_t end;
  return static_cast<uint32_t>(std::min<uint64_t>(ReadValue(word, NumberUnit::kPlain, &end), max));
}

uint32_t ParseSize(std::string_view word, uint32_t max) {
  size_t end;
  return static_cast<uint32_t>(std::min<uint64_t>(ReadValue(word, NumberUnit::kSize, &end), max));
}

size_t SizeEnd(std::string_view word, size_t pos) {
  Digits(word, &pos);
  if (pos < word.size() && (word[pos] == 'K' || word[pos] == 'k')) ++pos;
  return pos;
}

std::optional<uint32_t> ApplyRange(uint64_t v, const NumberRange& range) {
  if (v >= range.min && v <= range.max) return static_cast<uint32_t>(v);
  switch (range.rule) {
    case OutOfRange::kCap: return v < range.min ? range.min : range.max;
    case OutOfRange::kFallback: return range.fallback;
    case OutOfRange::kIgnore: return std::nullopt;
  }
  return std::nullopt;
}

CheckedNumber CheckNumber(std::string_view word, const NumberRange& range, NumberUnit unit) {
  CheckedNumber n;
  if (word.empty()) {
    n.check = NumberCheck::kMissing;
  } else if (word.front() == '-' && word.size() > 1 && IsDigit(word[1])) {
    // A negative number reads as 0, as any word without leading digits.
    n.check = NumberCheck::kOutOfRange;
  } else if (!IsDigit(word.front())) {
    n.check = NumberCheck::kNotANumber;
  } else {
    size_t end;
    const uint64_t v = ReadValue(word, unit, &end);
    n.read = static_cast<uint32_t>(std::min<uint64_t>(v, UINT32_MAX));
    n.value = ApplyRange(v, range);
    if (v < range.min || v > range.max) n.check = NumberCheck::kOutOfRange;
    return n;
  }
  // A word that gives no number is no value for a setting that ignores
  // bad values; elsewhere it reads as 0 like any other.
  if (range.rule != OutOfRange::kIgnore) n.value = ApplyRange(0, range);
  return n;
}

std::string NumberProblem(std::string_view shown, const CheckedNumber& n,
                          const NumberRange& range) {
  std::string text(shown);
  switch (n.check) {
    case NumberCheck::kGood: return {};
    case NumberCheck::kOutOfRange:
      text += Format(" is out of range %lu-%lu", static_cast<unsigned long>(range.min),
                     static_cast<unsigned long>(range.max));
      break;
    case NumberCheck::kNotANumber: text += " is not a number"; break;
    case NumberCheck::kMissing: text += " without a value"; break;
  }
  if (n.value)
    text += Format(", %lu is used", static_cast<unsigned long>(*n.value));
  else
    text += ", it is ignored";
  return text;
}

}  // namespace kv
