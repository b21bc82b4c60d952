#include "run/dates.h"

#include <time.h>

#include <cstdlib>
#include <string>
#include <tuple>

#include "run/text.h"

namespace kv {

namespace {

constexpr const char* kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

constexpr uint32_t kMaxDaySteps = 32767;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads the digits at pos and moves past them. Values are held at 65535 at
// most, so a long run of digits cannot overflow.
uint32_t ReadNumber(std::string_view s, size_t& pos) {
  uint32_t v = 0;
  while (pos < s.size() && IsDigit(s[pos])) {
    v = v * 10 + static_cast<uint32_t>(s[pos] - '0');
    if (v > 0xFFFF) v = 0xFFFF;
    ++pos;
  }
  return v;
}

void SkipNonDigits(std::string_view s, size_t& pos) {
  while (pos < s.size() && !IsDigit(s[pos])) ++pos;
}

// hh[sep]mm[sep ss]: a word that starts with a number followed directly by
// another character.
void ParseTime(std::string_view word, ParsedDate& d) {
  size_t pos = 0;
  d.hour = static_cast<uint16_t>(ReadNumber(word, pos));
  SkipNonDigits(word, pos);
  d.minute = static_cast<uint16_t>(ReadNumber(word, pos));
  SkipNonDigits(word, pos);
  d.sec2 = static_cast<uint16_t>(ReadNumber(word, pos) / 2);
}

uint16_t YearFromNumber(uint32_t n) {
  if (n >= 1980) return static_cast<uint16_t>(n - 1980);
  if (n < 80) return static_cast<uint16_t>(n + 20);  // 00-79 are 2000-2079
  return static_cast<uint16_t>(n - 80);              // years since 1900
}

uint16_t DaysInMonth(uint16_t month, uint16_t year) {
  switch (month) {
    case 2: return year % 4 == 0 ? 29 : 28;
    case 4:
    case 6:
    case 9:
    case 11: return 30;
    default: return 31;
  }
}

// Steps a date one calendar day forward. Out-of-range months and days
// (from damaged stamps) still move forward, so the caller's step limit ends
// the walk.
void NextDay(ParsedDate& d) {
  if (++d.day > DaysInMonth(d.month, d.year)) {
    d.day = 1;
    if (++d.month > 12) {
      d.month = 1;
      ++d.year;
    }
  }
}

auto DateKey(const ParsedDate& d) { return std::tie(d.year, d.month, d.day); }
auto TimeKey(const ParsedDate& d) { return std::tie(d.hour, d.minute, d.sec2); }

}  // namespace

ParsedDate ParseDate(std::string_view text) {
  ParsedDate d;
  bool have_day = false;
  size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && IsBlank(text[pos])) ++pos;
    size_t end = pos;
    while (end < text.size() && !IsBlank(text[end])) ++end;
    std::string_view word = text.substr(pos, end - pos);
    pos = end;
    if (word.empty()) break;

    if (!IsDigit(word[0])) {
      const std::string_view name = word.substr(0, 3);
      for (int m = 0; m < 12; ++m) {
        if (name == std::string_view(kMonthNames[m], 3)) {
          d.month = static_cast<uint16_t>(m + 1);
          break;
        }
      }
      continue;
    }
    size_t after = 0;
    uint32_t n = ReadNumber(word, after);
    if (after < word.size()) {
      ParseTime(word, d);
    } else if (!have_day && n < 32) {
      d.day = static_cast<uint16_t>(n);
      have_day = true;
    } else {
      d.year = YearFromNumber(n);
    }
  }
  return d;
}

bool IsValidDate(const ParsedDate& d) {
  return d.month >= 1 && d.month <= 12 && d.day >= 1 && d.day <= 31 && d.hour <= 23 &&
         d.minute <= 59 && d.sec2 <= 30;
}

uint16_t PackDateWord(const ParsedDate& d) {
  return static_cast<uint16_t>((d.day & 0x1F) | ((d.month & 0x0F) << 5) | ((d.year & 0x7F) << 9));
}

uint16_t PackTimeWord(const ParsedDate& d) {
  return static_cast<uint16_t>((d.sec2 & 0x1F) | ((d.minute & 0x3F) << 5) |
                               ((d.hour & 0x1F) << 11));
}

void UnpackDateWord(uint16_t word, ParsedDate& d) {
  d.day = word & 0x1F;
  d.month = (word >> 5) & 0x0F;
  d.year = (word >> 9) & 0x7F;
}

void UnpackTimeWord(uint16_t word, ParsedDate& d) {
  d.sec2 = word & 0x1F;
  d.minute = (word >> 5) & 0x3F;
  d.hour = (word >> 11) & 0x1F;
}

uint32_t PackStamp(const ParsedDate& d) {
  return static_cast<uint32_t>(PackDateWord(d)) | (static_cast<uint32_t>(PackTimeWord(d)) << 16);
}

ParsedDate UnpackStamp(uint32_t stamp) {
  ParsedDate d;
  UnpackDateWord(static_cast<uint16_t>(stamp & 0xFFFF), d);
  UnpackTimeWord(static_cast<uint16_t>(stamp >> 16), d);
  return d;
}

uint32_t ToStamp(std::string_view text) { return PackStamp(ParseDate(text)); }

std::string FormatFtsDate(const ParsedDate& d) {
  const char* month = d.month >= 1 && d.month <= 12 ? kMonthNames[d.month - 1] : "???";
  // Years since 1900, reduced by 100 until two digits remain.
  const unsigned year = (static_cast<unsigned>(d.year) + 80) % 100;
  return Format("%02u %s %02u  %02u:%02u:%02u", d.day % 100u, month, year, d.hour % 100u,
                d.minute % 100u, (2u * d.sec2) % 100u);
}

NormalisedDate NormaliseDate(std::string_view text) {
  ParsedDate d = ParseDate(text);
  return NormalisedDate{FormatFtsDate(d), IsValidDate(d)};
}

ParsedDate ParsedFromTm(const std::tm& tm) {
  ParsedDate d;
  const long year = static_cast<long>(tm.tm_year) + 1900;
  if (year < 1980) {
    d.day = d.month = 1;
    return d;
  }
  if (year > 2107) {
    return ParsedDate{29, 59, 23, 31, 12, 127};
  }
  d.year = static_cast<uint16_t>(year - 1980);
  d.month = static_cast<uint16_t>(tm.tm_mon + 1);
  d.day = static_cast<uint16_t>(tm.tm_mday);
  d.hour = static_cast<uint16_t>(tm.tm_hour);
  d.minute = static_cast<uint16_t>(tm.tm_min);
  // A leap second (60) is shown as 58, the last even second of a minute.
  d.sec2 = static_cast<uint16_t>((tm.tm_sec > 59 ? 59 : tm.tm_sec) / 2);
  return d;
}

std::string FtsDateOf(time_t t) {
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return FormatFtsDate(ParsedFromTm(std::tm{}));
  return FormatFtsDate(ParsedFromTm(tm));
}

namespace {

// The zone's standard offset (seconds west of UTC). tzset() looks at the
// zone file every time it is called, which a toss would do for every
// message: it is called again only when TZ changes. Like tzset's own
// state, this belongs to the process.
long StandardOffset() {
  static bool known = false;
  static std::string zone;
  const char* tz = std::getenv("TZ");
  const std::string now = tz == nullptr ? std::string(1, '\0') : std::string(tz);
  if (!known || now != zone) {
    tzset();
    zone = now;
    known = true;
  }
  return timezone;
}

}  // namespace

ParsedDate LocalStandardDate(time_t t) {
  // Using the standard offset instead of localtime() keeps daylight saving
  // out of DOS stamps.
  const time_t standard = t - static_cast<time_t>(StandardOffset());
  std::tm tm{};
  if (gmtime_r(&standard, &tm) == nullptr) return ParsedFromTm(std::tm{});
  return ParsedFromTm(tm);
}

uint16_t DosDateWord(time_t t) { return PackDateWord(LocalStandardDate(t)); }
uint16_t DosTimeWord(time_t t) { return PackTimeWord(LocalStandardDate(t)); }
uint32_t StampOf(time_t t) { return PackStamp(LocalStandardDate(t)); }

uint32_t DaysBetween(uint32_t earlier, uint32_t later) {
  ParsedDate a = UnpackStamp(earlier);
  const ParsedDate b = UnpackStamp(later);
  if (std::tuple_cat(DateKey(b), TimeKey(b)) <= std::tuple_cat(DateKey(a), TimeKey(a))) return 0;
  uint32_t days = 0;
  while (days < kMaxDaySteps && DateKey(a) != DateKey(b)) {
    NextDay(a);
    ++days;
  }
  if (days > 0 && TimeKey(b) < TimeKey(a)) --days;
  return days;
}

}  // namespace kv
