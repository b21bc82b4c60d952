/*
 * Checks how configuration words become numbers. CheckNumber() reads a word, compares it with a
 * range and returns the verdict, the number as read and the value to use; NumberProblem() then
 * turns that result and the same range into the warning text, which is empty for a good word.
 * SizeEnd() finds where a size ends within a longer word.
 */
#include "config/numbers.h"

#include <gtest/gtest.h>

namespace kv {
namespace {

// With no policy given, a value outside takes the nearest limit: 101 becomes 100 and -5 becomes 0.
constexpr NumberRange kPercent{0, 100};
// Here a bad word yields no value at all, so the caller keeps what it had.
constexpr NumberRange kLevel{0, 3, OutOfRange::kIgnore};
// The last number replaces every bad value, so 0 does not become 1, the nearer limit, but 8.
constexpr NumberRange kBlock{1, 8, OutOfRange::kFallback, 8};

// How a word reads under a range, and the warning it gives ("-" for
// none). "V" in the warning stands for the shown item.
TEST(CheckNumber, WordsUnderRanges) {
  struct Case {
    const char* word;
    NumberRange range;
    NumberUnit unit;
    NumberCheck check;
    // The number before the range is applied. A negative one reads as 0 yet counts as out of
    // range, one too long reads as UINT32_MAX, and text after the digits is dropped, so 12abc
    // reads as 12.
    uint32_t read;
    int64_t value;  // -1: ignored
    const char* problem;
  } cases[] = {
      {"12", kPercent, NumberUnit::kPlain, NumberCheck::kGood, 12, 12, ""},
      {"12abc", kPercent, NumberUnit::kPlain, NumberCheck::kGood, 12, 12, ""},
      {"100", kPercent, NumberUnit::kPlain, NumberCheck::kGood, 100, 100, ""},
      {"101", kPercent, NumberUnit::kPlain, NumberCheck::kOutOfRange, 101, 100,
       "V is out of range 0-100, 100 is used"},
      {"-5", kPercent, NumberUnit::kPlain, NumberCheck::kOutOfRange, 0, 0,
       "V is out of range 0-100, 0 is used"},
      {"x5", kPercent, NumberUnit::kPlain, NumberCheck::kNotANumber, 0, 0,
       "V is not a number, 0 is used"},
      {"-", kPercent, NumberUnit::kPlain, NumberCheck::kNotANumber, 0, 0,
       "V is not a number, 0 is used"},
      {"", kPercent, NumberUnit::kPlain, NumberCheck::kMissing, 0, 0,
       "V without a value, 0 is used"},
      // Sizes: the K counts before the range; long digit rows stay too large.
      {"1K", k16BitRange, NumberUnit::kSize, NumberCheck::kGood, 1024, 1024, ""},
      {"64K", k16BitRange, NumberUnit::kSize, NumberCheck::kOutOfRange, 65536, 65535,
       "V is out of range 0-65535, 65535 is used"},
      {"1K", k16BitRange, NumberUnit::kPlain, NumberCheck::kGood, 1, 1, ""},
      {"99999999999999999999K", k32BitRange, NumberUnit::kSize, NumberCheck::kOutOfRange,
       UINT32_MAX, UINT32_MAX, "V is out of range 0-4294967295, 4294967295 is used"},
      // A fallback for everything outside, a no number included.
      {"0", kBlock, NumberUnit::kPlain, NumberCheck::kOutOfRange, 0, 8,
       "V is out of range 1-8, 8 is used"},
      {"9", kBlock, NumberUnit::kPlain, NumberCheck::kOutOfRange, 9, 8,
       "V is out of range 1-8, 8 is used"},
      {"", kBlock, NumberUnit::kPlain, NumberCheck::kMissing, 0, 8, "V without a value, 8 is used"},
      // An ignoring range uses no bad word at all, also none that reads as 0.
      {"3", kLevel, NumberUnit::kPlain, NumberCheck::kGood, 3, 3, ""},
      {"7", kLevel, NumberUnit::kPlain, NumberCheck::kOutOfRange, 7, -1,
       "V is out of range 0-3, it is ignored"},
      {"-1", kLevel, NumberUnit::kPlain, NumberCheck::kOutOfRange, 0, -1,
       "V is out of range 0-3, it is ignored"},
      {"x", kLevel, NumberUnit::kPlain, NumberCheck::kNotANumber, 0, -1,
       "V is not a number, it is ignored"},
      {"", kLevel, NumberUnit::kPlain, NumberCheck::kMissing, 0, -1,
       "V without a value, it is ignored"},
  };
  for (const Case& c : cases) {
    const CheckedNumber n = CheckNumber(c.word, c.range, c.unit);
    EXPECT_EQ(n.check, c.check) << "\"" << c.word << "\"";
    EXPECT_EQ(n.read, c.read) << "\"" << c.word << "\"";
    // The wider signed type keeps -1 apart from UINT32_MAX, which is a valid value in this table.
    EXPECT_EQ(n.value ? int64_t{*n.value} : -1, c.value) << "\"" << c.word << "\"";
    // Takes the same range as the check, because the text quotes its limits.
    EXPECT_EQ(NumberProblem("V", n, c.range), c.problem) << "\"" << c.word << "\"";
  }
}

TEST(SizeEnd, StopsAfterDigitsAndK) {
  EXPECT_EQ(SizeEnd("100K,20", 0), 4u);
  EXPECT_EQ(SizeEnd("100,20", 0), 3u);
  // The result is a position in the whole string, not a length: from 5 the digits 20 and a small k
  // end at 8.
  EXPECT_EQ(SizeEnd("100K,20k", 5), 8u);
  // With no digit at the start position, that position itself comes back.
  EXPECT_EQ(SizeEnd(",20", 0), 0u);
}

}  // namespace
}  // namespace kv
