/*
 * Checks how date text becomes a ParsedDate, fixed-width text or a packed 32-bit DOS stamp, and
 * how a time_t becomes the same words. Expected dates are built with Date and compared through
 * Show or in packed form, so seconds count in steps of two. The tests that convert moments set TZ
 * through ScopedTimeZone, because their results depend on the local zone.
 */
#include "run/dates.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "run/text.h"

namespace kv {
namespace {

// Sets TZ for one test and puts the previous value back.
class ScopedTimeZone {
 public:
  // The old value is copied before setenv, which may invalidate the pointer from getenv. Without
  // tzset the C library may keep using the zone it read earlier.
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  // An empty optional means TZ was not set at all, so the variable is removed rather than set to
  // an empty text.
  ~ScopedTimeZone() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// POSIX offsets count westwards, so CET-1 is one hour ahead of UTC. Summer time runs from the last
// Sunday in March to the last Sunday in October.
constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";

// timegm reads the fields as UTC whatever TZ says, so a ScopedTimeZone does not shift these
// moments.
time_t Utc(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return timegm(&tm);
}

// {sec2, minute, hour, day, month, year since 1980}
ParsedDate Date(int day, int month, int year, int hour = 0, int minute = 0, int second = 0) {
  // Halving drops an odd second: 7 is stored as 3 and reads back as 6.
  return ParsedDate{static_cast<uint16_t>(second / 2), static_cast<uint16_t>(minute),
                    static_cast<uint16_t>(hour),       static_cast<uint16_t>(day),
                    static_cast<uint16_t>(month),      static_cast<uint16_t>(year - 1980)};
}

std::string Show(const ParsedDate& d) {
  return Format("sec2=%u min=%u hour=%u day=%u month=%u year=%u", d.sec2, d.minute, d.hour, d.day,
                d.month, d.year);
}

// Years 80 to 99 fall in the 1900s and 00 to 79 in the 2000s; 100 counts from 1900 and gives 2000.
// An unknown month stays 0 without stopping the parse of the year.
TEST(Dates, ParseDateWordByWord) {
  struct Case {
    const char* text;
    ParsedDate expected;
  } cases[] = {
      {"5 Jan 99 12:00:07", Date(5, 1, 1999, 12, 0, 7)},
      {"31 Dec 2004 23:59:59", Date(31, 12, 2004, 23, 59, 59)},
      {"Mon  5 Jan 99 12:00", Date(5, 1, 1999, 12, 0, 0)},
      {"01 Jan 100  12:00:00", Date(1, 1, 2000, 12, 0, 0)},
      {"01 Jan 03 12:00:00", Date(1, 1, 2003, 12, 0, 0)},
      {"2004 Jan 5", Date(5, 1, 2004)},
      {"5 Jan 12", Date(5, 1, 2012)},
      {"5 Jan 1980", Date(5, 1, 1980)},
      {"5 Jan 80", Date(5, 1, 1980)},
      {"5 Jan 79", Date(5, 1, 2079)},
      {"5 January 99", Date(5, 1, 1999)},
      {"12h30", Date(0, 0, 1980, 12, 30, 0)},
      {"\t7\tFeb\t04\t01:02:03", Date(7, 2, 2004, 1, 2, 3)},
      // Month names compare case-sensitively on three characters.
      {"5 jan 99", ParsedDate{0, 0, 0, 5, 0, 19}},
      {"5 Ja 99", ParsedDate{0, 0, 0, 5, 0, 19}},
      {"", ParsedDate{}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Show(ParseDate(c.text)), Show(c.expected)) << "text \"" << c.text << "\"";
}

// An invalid date still gives text of full width. Numbers too wide for their field keep the last
// two digits: in 123:456:789 the seconds halve to 394, double to 788 and show as 88.
TEST(Dates, NormaliseGivesNineteenCharacters) {
  struct Case {
    const char* text;
    const char* expected;
    bool valid;
  } cases[] = {
      {"5 Jan 99 12:00:07", "05 Jan 99  12:00:06", true},
      {"31 Dec 2004 23:59:59", "31 Dec 04  23:59:58", true},
      {"01 Jan 100  12:00:00", "01 Jan 00  12:00:00", true},  // three-digit year
      {"01 Jan 03 12:00:00", "01 Jan 03  12:00:00", true},    // one blank before the time
      {"5 Jan 2079", "05 Jan 79  00:00:00", true},
      {"5 Jan 2080", "05 Jan 80  00:00:00", true},
      {"5 99 12:00", "05 ??? 99  12:00:00", false},  // no month name
      {"0 Jan 99 12:00", "00 Jan 99  12:00:00", false},
      {"5 Jan 99 24:00", "05 Jan 99  24:00:00", false},
      {"5 Jan 99 23:60", "05 Jan 99  23:60:00", false},
      {"5 Jan 99 123:456:789", "05 Jan 99  23:56:88", false},
      {"", "00 ??? 80  00:00:00", false},
  };
  for (const Case& c : cases) {
    NormalisedDate n = NormaliseDate(c.text);
    EXPECT_EQ(n.text, c.expected) << "text \"" << c.text << "\"";
    EXPECT_EQ(n.text.size(), kFtsDateLength) << "text \"" << c.text << "\"";
    EXPECT_EQ(n.valid, c.valid) << "text \"" << c.text << "\"";
  }
}

// The date word is 24 x 512 + 12 x 32 + 31 = 0x319F, the time word 23 x 2048 + 59 x 32 + 29 =
// 0xBF7D. Raw stamps therefore do not sort by date.
TEST(Dates, StampPacksDateLowTimeHigh) {
  const ParsedDate d = Date(31, 12, 2004, 23, 59, 59);
  EXPECT_EQ(PackDateWord(d), 0x319F);
  EXPECT_EQ(PackTimeWord(d), 0xBF7D);
  EXPECT_EQ(PackStamp(d), 0xBF7D319Fu);
  EXPECT_EQ(ToStamp("31 Dec 2004 23:59:59"), 0xBF7D319Fu);
  EXPECT_EQ(Show(UnpackStamp(0xBF7D319Fu)), Show(d));
  EXPECT_EQ(ToStamp("garbage"), 0u);
}

// Completed days are counted: from 28 Feb 2004 10:00 one step reaches 29 Feb 10:00, and a second
// would pass 1 Mar 09:00, so the result is 1.
TEST(Dates, DaysBetweenStepsCalendarDays) {
  struct Case {
    const char* name;
    ParsedDate earlier, later;
    uint32_t days;
  } cases[] = {
      {"leap February, earlier time", Date(28, 2, 2004, 10), Date(1, 3, 2004, 9), 1},
      {"plain February, same time", Date(28, 2, 2003, 10), Date(1, 3, 2003, 10), 1},
      {"later is earlier", Date(1, 3, 2003, 10), Date(28, 2, 2003, 10), 0},
      {"same stamp", Date(1, 3, 2003, 10), Date(1, 3, 2003, 10), 0},
      {"same day, later time", Date(1, 3, 2003, 10), Date(1, 3, 2003, 23), 0},
      {"over midnight", Date(31, 12, 2003, 23), Date(1, 1, 2004, 0), 0},
      {"whole leap year", Date(1, 1, 2000), Date(1, 1, 2001), 366},
      {"2100 counts as leap", Date(1, 1, 2100), Date(1, 3, 2100), 60},
      {"seconds decide", Date(1, 1, 2004, 10, 0, 4), Date(3, 1, 2004, 10, 0, 2), 1},
      // A later date that stepping never reaches (day 0) ends at the limit.
      {"unreachable later date", Date(1, 1, 1980), Date(0, 1, 1990), 32767},
  };
  for (const Case& c : cases)
    EXPECT_EQ(DaysBetween(PackStamp(c.earlier), PackStamp(c.later)), c.days) << c.name;
}

// Stamps ignore summer time while the text follows the wall clock: 09:15 UTC in July packs as
// 10:15 but prints as 11:15.
TEST(Dates, DosWordsUseStandardTime) {
  ScopedTimeZone tz(kCentralEurope);
  struct Case {
    const char* name;
    time_t moment;
    ParsedDate standard;  // local standard time (CET, UTC+1, all year)
    const char* fts;      // local wall-clock time (CEST in summer)
  } cases[] = {
      {"winter", Utc(2004, 1, 15, 9, 15, 37), Date(15, 1, 2004, 10, 15, 36), "15 Jan 04  10:15:36"},
      {"summer", Utc(2004, 7, 1, 9, 15, 37), Date(1, 7, 2004, 10, 15, 36), "01 Jul 04  11:15:36"},
      {"new year", Utc(2004, 12, 31, 23, 30, 0), Date(1, 1, 2005, 0, 30, 0), "01 Jan 05  00:30:00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DosDateWord(c.moment), PackDateWord(c.standard)) << c.name;
    EXPECT_EQ(DosTimeWord(c.moment), PackTimeWord(c.standard)) << c.name;
    EXPECT_EQ(StampOf(c.moment), PackStamp(c.standard)) << c.name;
    EXPECT_EQ(FtsDateOf(c.moment), c.fts) << c.name;
  }
}

// The year field has 7 bits, so 1980 + 127 = 2107 is the last year a stamp can hold.
TEST(Dates, MomentsOutsideTheDosRangeAreClamped) {
  ScopedTimeZone tz("UTC0");
  EXPECT_EQ(StampOf(0), PackStamp(Date(1, 1, 1980))) << "1970";
  EXPECT_EQ(StampOf(Utc(2200, 6, 1, 12, 0, 0)), PackStamp(Date(31, 12, 2107, 23, 59, 58)))
      << "2200";
}

}  // namespace
}  // namespace kv
