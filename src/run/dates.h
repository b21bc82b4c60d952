#pragma once

// Dates as FTN software exchanges them: message date texts, the FTS date
// string "DD Mon YY  HH:MM:SS", packed MS-DOS date and time words, and whole
// days between two DOS date stamps.
//
// DOS date word: bits 15-9 year - 1980, bits 8-5 month (1-12), bits 4-0 day.
// DOS time word: bits 15-11 hour, bits 10-5 minute, bits 4-0 seconds / 2.
// DOS date stamp (Squish headers): the date word low, the time word high.
//
// Errors: nothing here fails: a date that does not parse gives `valid` false
// or a clamped stamp.

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace kv {

// Length of an FTS date string (without the NUL of the stored field).
inline constexpr size_t kFtsDateLength = 19;

// A date in DOS units. Fields that the text did not give are 0.
struct ParsedDate {
  uint16_t sec2 = 0;  // seconds / 2
  uint16_t minute = 0;
  uint16_t hour = 0;
  uint16_t day = 0;
  uint16_t month = 0;  // 1-12
  uint16_t year = 0;   // years since 1980

  friend bool operator==(const ParsedDate&, const ParsedDate&) = default;
};

// Reads a date text word by word: a word starting with a non-digit whose
// first three characters are "Jan" ... "Dec" (letter case counts) sets the
// month; a number followed directly by another character is a time
// hh:mm[:ss]; of the other numbers the first below 32 is the day and the
// rest set the year (1980 and above as is, 00-79 as 2000-2079, 80-1979 as
// years since 1900).
ParsedDate ParseDate(std::string_view text);

// True when month 1-12, day 1-31, hour 0-23, minute 0-59, sec2 0-30.
bool IsValidDate(const ParsedDate& d);

uint16_t PackDateWord(const ParsedDate& d);
uint16_t PackTimeWord(const ParsedDate& d);
// Fills the date or the time fields of d from a word; the others stay.
void UnpackDateWord(uint16_t word, ParsedDate& d);
void UnpackTimeWord(uint16_t word, ParsedDate& d);

// The DOS date stamp: date word in the low 16 bits, time word in the high.
uint32_t PackStamp(const ParsedDate& d);
ParsedDate UnpackStamp(uint32_t stamp);

// ParseDate, then PackStamp.
uint32_t ToStamp(std::string_view text);

// "DD Mon YY  HH:MM:SS", always 19 characters: the year as years since 1900
// reduced by 100 until below 100, seconds as 2 * sec2. A month outside
// 1-12 is shown as "???" and other numbers keep their last two digits, so
// the text never outgrows its field.
std::string FormatFtsDate(const ParsedDate& d);

struct NormalisedDate {
  std::string text;  // FormatFtsDate of the parsed text
  bool valid;        // IsValidDate of the parsed text
};
NormalisedDate NormaliseDate(std::string_view text);

// The calendar fields of a broken-down time (tm_year since 1900, tm_mon
// from 0); the seconds are halved. Years before 1980 are cut to 1980-01-01
// 00:00:00 and years after 2107 to 2107-12-31 23:59:58, the range of the
// DOS words.
ParsedDate ParsedFromTm(const std::tm& tm);

// FTS date string of a moment in local time (daylight saving included, as
// the clock on the wall shows it); the seconds are rounded down to even.
std::string FtsDateOf(time_t t);

// DOS words and stamp of a moment in local standard time: the zone's
// standard offset is applied, daylight saving never is.
ParsedDate LocalStandardDate(time_t t);
uint16_t DosDateWord(time_t t);
uint16_t DosTimeWord(time_t t);
uint32_t StampOf(time_t t);

// Whole days from the earlier stamp to the later one, counted by stepping
// the earlier date one calendar day at a time (at most 32767 steps); one
// less when at least one day was counted and the later time of day is
// earlier. A later stamp that is not after the earlier one gives 0.
uint32_t DaysBetween(uint32_t earlier, uint32_t later);

}  // namespace kv
