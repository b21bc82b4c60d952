/*
 * Takes an area definition line apart and builds the changed forms of it: with other links, as
 * deleted, or restored. ParseAreaLine collects the links and keeps all other text in
 * without_links, to which AreaLineWithLinks appends a new list, so options and their spacing
 * survive a change of links. The offsets keyword_end and tag_begin tell where the deleted and
 * restored forms cut the old line. DeletedAreaAge reads back the date that DeletedAreaLine writes,
 * and both use local time.
 */
#include "manager/area_line.h"

#include "config/line_reader.h"
#include "config/reader_state.h"
#include "msgbase/autocreate.h"
#include "run/text.h"

namespace kv {
namespace {

constexpr long kSecondsPerDay = 86400;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

AreaLine ParseAreaLine(std::string_view line, const FtnAddress& main_address, bool deleted) {
  AreaLine a;
  AddressParser parser(main_address);
  size_t pos = 0;
  size_t begin = 0;
  ScanWord(line, &pos);  // the keyword
  a.keyword_end = pos;
  // A deleted area's line has its date between keyword and tag; without this step the date would
  // be taken for the tag.
  if (deleted) a.date = std::string(ScanWord(line, &pos));
  a.tag = std::string(ScanWord(line, &pos, &begin));
  a.tag_begin = begin;
  a.path = std::string(ScanWord(line, &pos));

  // Everything up to here stays; words after it are copied unless they
  // are links.
  a.without_links = std::string(line.substr(0, pos));
  FtnAddress area_address;
  for (;;) {
    const size_t before = pos;
    const std::string_view word = ScanWord(line, &pos, &begin);
    // An empty word alone does not end the loop, the line must be used up too. Blanks at the end
    // are kept here.
    if (word.empty() && pos >= line.size()) {
      a.without_links.append(line.substr(before));
      break;
    }
    bool is_link = false;
    if (word.empty() || word.front() != '-') {
      AddressEntry link;
      link.address = parser.Parse(word);
      if (!link.address.empty()) {
        a.links.Add(link);
        is_link = true;
      }
    } else if (word.size() >= 2) {
      const char second = word[1];
      if (second == '0') {
        a.passthrough = true;
      } else if (second == '$') {
        // The group is the fourth character: "-$GA" gives 'A', while "-$G" is too short and leaves
        // the group unset.
        if (word.size() > 3 && AsciiUpper(word[2]) == 'G') a.group = word[3];
      } else if (AsciiUpper(second) == 'P') {
        const FtnAddress addr = parser.Parse(word.substr(2));
        // The last address that parses wins; one that does not leaves the earlier choice standing.
        if (!addr.empty()) area_address = addr;
      } else if (IsLinkMarkLetter(second)) {
        AddressEntry link;
        // ReadLinkMarks fills in the link's marks and returns where the address begins. If no
        // address follows, the word stays in without_links as ordinary text.
        link.address = parser.Parse(word.substr(ReadLinkMarks(word, link)));
        if (!link.address.empty()) {
          a.links.Add(link);
          is_link = true;
        }
      }
    }
    // A link word goes with the blanks in front of it.
    if (!is_link) a.without_links.append(line.substr(before, pos - before));
  }
  a.home = area_address.net == 0 && area_address.node == 0 ? main_address : area_address;
  return a;
}

std::string AreaLineWithLinks(const AreaLine& area, const AddressList& links) {
  std::string out = area.without_links;
  while (!out.empty() && IsBlank(out.back())) out.pop_back();
  return out + DefinitionLinks(area.home, links, /*keep_locked=*/true);
}

std::string DeletedAreaLine(std::string_view echo_line, size_t keyword_end, time_t now) {
  std::tm tm{};
  localtime_r(&now, &tm);
  const std::string date =
      Format(" %04u%02u%02u ", static_cast<unsigned>(tm.tm_year + 1900),
             static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday));
  // Skips the keyword and the one character after it. For "EchoArea TAG p" keyword_end is 8, so
  // the copy starts at 9 with "TAG p".
  const size_t from = keyword_end + 1;
  return "DeletedArea " + date +
         std::string(from < echo_line.size() ? echo_line.substr(from) : std::string_view());
}

// Cutting at the tag drops both the old keyword and the date.
std::string RestoredAreaLine(std::string_view deleted_line, size_t tag_begin) {
  return "EchoArea   " + std::string(tag_begin < deleted_line.size()
                                         ? deleted_line.substr(tag_begin)
                                         : std::string_view());
}

std::optional<long> DeletedAreaAge(std::string_view word, time_t now) {
  // Only the first 8 characters are examined, so a longer word passes if it begins with 8 digits.
  if (word.size() < 8) return std::nullopt;
  for (size_t i = 0; i < 8; ++i)
    if (!IsDigit(word[i])) return std::nullopt;
  auto number = [&](size_t from, size_t n) {
    int v = 0;
    for (size_t i = from; i < from + n; ++i) v = v * 10 + (word[i] - '0');
    return v;
  };
  std::tm tm{};
  tm.tm_year = number(0, 4) - 1900;
  tm.tm_mon = number(4, 2) - 1;
  tm.tm_mday = number(6, 2);
  // Lets mktime work out whether daylight saving time applied on that day.
  tm.tm_isdst = -1;
  if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31) return std::nullopt;
  const time_t midnight = std::mktime(&tm);
  if (midnight == static_cast<time_t>(-1)) return std::nullopt;
  const long long seconds = static_cast<long long>(now) - static_cast<long long>(midnight);
  // Rounded down, also for a date to come.
  long long days = seconds / kSecondsPerDay;
  // Division truncates toward zero: 6 hours before the date is -21600 seconds, which gives 0 and
  // is corrected to -1, while 36 hours after it gives 1.
  if (seconds < 0 && seconds % kSecondsPerDay != 0) --days;
  return static_cast<long>(days);
}

}  // namespace kv
