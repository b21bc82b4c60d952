#pragma once

// Numbers in configuration lines: how a word reads as a number, and the
// range in which a keyword or an area or link option keeps its value.
//
// A word reads as its leading decimal digits (for sizes with a K or k right
// after them, times 1024); an empty or non-numeric word reads as 0. A value
// outside its range is capped, replaced by a fallback or ignored, as the
// range says.
//
// Errors: nothing fails; a word that is no number within its range comes back marked.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kv {

// Leading decimal digits; an empty or non-numeric word gives 0. Values
// above `max` are capped at it.
uint32_t ParseNumber(std::string_view word, uint32_t max = UINT32_MAX);
// A number with an optional K or k right after the digits (x 1024).
uint32_t ParseSize(std::string_view word, uint32_t max = UINT32_MAX);
// The position after the digits from `pos` on and the K or k that may
// follow them.
size_t SizeEnd(std::string_view word, size_t pos);

// What becomes of a value outside its range.
enum class OutOfRange : uint8_t {
  kCap,       // the nearer bound is used
  kFallback,  // the range's fallback value is used
  kIgnore,    // the value is not used: the setting stays as it was
};

struct NumberRange {
  uint32_t min = 0;
  uint32_t max = UINT32_MAX;
  OutOfRange rule = OutOfRange::kCap;
  uint32_t fallback = 0;
};

// The ranges of plain 16-bit and 32-bit fields.
inline constexpr NumberRange k16BitRange{0, 0xFFFF};
inline constexpr NumberRange k32BitRange{0, UINT32_MAX};

enum class NumberUnit : uint8_t {
  kPlain,
  kSize,  // a K or k right after the digits multiplies by 1024
};

enum class NumberCheck : uint8_t {
  kGood,
  kOutOfRange,  // digits outside the range, or a negative number
  kNotANumber,  // a word without leading digits
  kMissing,     // no word at all
};

struct CheckedNumber {
  NumberCheck check = NumberCheck::kGood;
  // What the word reads as, capped at UINT32_MAX; 0 when it is no number.
  uint32_t read = 0;
  // The value to use under the range's rule; empty when it is ignored.
  std::optional<uint32_t> value;
};

// Reads `word` as a number and checks it against `range`.
CheckedNumber CheckNumber(std::string_view word, const NumberRange& range,
                          NumberUnit unit = NumberUnit::kPlain);

// The value to use for `v` under the range's rule; empty when ignored.
std::optional<uint32_t> ApplyRange(uint64_t v, const NumberRange& range);

// The warning for a number that is not good, `shown` naming the item as
// the line gives it: "LogLevel 999999 is out of range 0-65535, 65535 is
// used", "LogLevel high is not a number, 0 is used", "ManagerString without
// a value, 60 is used", "Link 2:5020/1 @7 is out of range 0-3, it is
// ignored". Empty for a good number.
std::string NumberProblem(std::string_view shown, const CheckedNumber& n, const NumberRange& range);

}  // namespace kv
