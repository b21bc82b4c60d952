#pragma once

// Names of ArcMail bundles: an 8-character base name made from our address
// and the link's, a day mark (".mo" ... ".su") and a counter character
// ("0"-"9", then "a"-"z"). The choices below decide which counter a new
// packet goes into, in the outbound work directory, in a link's
// BinkleyTerm directory and in a file box, from what those directories
// hold under the base name and today's day mark.
//
// Errors: none; a directory that cannot be read counts as empty.

#include <array>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "run/address.h"
#include "run/files.h"

namespace kv {

// The weekday marks, Monday first.
inline constexpr std::array<std::string_view, 7> kDayMarks = {"mo", "tu", "we", "th",
                                                              "fr", "sa", "su"};

// The two lower-case letters of the local weekday of `now`.
std::string DayMark(time_t now);

// 8 lower-case hexadecimal digits.
std::string Hex8(uint32_t value);

// The base name for bundles from `ours` to `link` by the link's naming
// option (10: CRC-32 of both addresses; 1, or neither address a point:
// net and node differences; otherwise node and point of the point side
// with a first letter "a"/"b" for option 2, else "p"/"n").
std::string BundleBaseName(const FtnAddress& ours, const FtnAddress& link, int16_t naming);

// Every base name any naming option can give bundles from `ours` to
// `link`, in the order KILL searches them (duplicates kept).
std::vector<std::string> KillCandidateNames(const FtnAddress& ours, const FtnAddress& link);

// Counter characters: "0"-"9" then "a"-"z" (36 in all).
inline constexpr size_t kCounterCount = 36;
inline constexpr char kFirstCounter = '0';
inline constexpr char kLastCounter = 'z';
char NextCounter(char c);  // "9" -> "a"; "z" stays "z"
char PrevCounter(char c);  // "a" -> "9"; "0" stays "0"

// base + "." + day + counter.
std::string BundleFileName(std::string_view base, std::string_view day, char counter);

// What a directory holds under one base name and day mark, by counter
// (names compared exactly, as the bundles are named).
class BundleSlots {
 public:
  struct Slot {
    bool exists = false;
    uint64_t size = 0;
    uint16_t dos_date = 0;  // modification date
  };
  BundleSlots() = default;
  BundleSlots(Files& files, const std::string& dir, std::string_view base, std::string_view day);
  const Slot& at(char counter) const;
  Slot& at(char counter);

 private:
  std::array<Slot, kCounterCount> slots_{};
};

// What the choices depend on besides the directories.
struct BundleRules {
  bool add_to_arc = false;     // in effect for this packet (off for a busy link)
  uint32_t max_size = 0;       // MaxArchiveSize; 0: no limit
  uint16_t today = 0;          // DOS date word of today
  bool truncate_sent = false;  // BinkSentBehavior Truncate
  bool busy = false;           // the link is busy
};

struct WorkChoice {
  char counter = kFirstCounter;
  bool is_new = true;     // no existing bundle is added to
  bool name_met = false;  // some name of today was found in use
};

// The choice in the outbound work directory (for every bundled packet).
WorkChoice ChooseInOutboundWork(const BundleSlots& work, const BundleRules& rules);

// The choice in a link's BinkleyTerm directory, starting from the work
// directory's choice.
char ChooseInLinkDir(const BundleSlots& dir, const WorkChoice& start, const BundleRules& rules);

// The choice in a file box, starting from the work directory's counter;
// nullopt when a busy link has used up every counter (the packet waits).
std::optional<char> ChooseInFileBox(const BundleSlots& box, const BundleSlots& work, char start,
                                    const BundleRules& rules);

}  // namespace kv
