#include "run/cmdline.h"

#include <bit>

#include "run/text.h"

namespace kv {
namespace {

constexpr size_t kNameWidth = 255;

enum class Match : uint8_t {
  kWhole,    // the word is the rule's word
  kLeading,  // the word begins with the rule's word (LINKF, POSTD, HANDN, BADLY ...)
};

struct WordRule {
  std::string_view word;
  Match match;
  uint16_t bit;
};

// No word matches two rules (checked below), so the order carries no
// meaning: a word takes the bit of the one rule that matches it.
constexpr WordRule kWords[] = {
    {"IN", Match::kWhole, kCmdIn},           {"OUT", Match::kWhole, kCmdOut},
    {"RESCAN", Match::kWhole, kCmdRescan},   {"SEND", Match::kWhole, kCmdPack},
    {"SQUASH", Match::kWhole, kCmdPack},     {"PACK", Match::kWhole, kCmdPack},
    {"LINK", Match::kLeading, kCmdLink},     {"POST", Match::kLeading, kCmdPost},
    {"SERV", Match::kWhole, kCmdServ},       {"PURGE", Match::kWhole, kCmdPurge},
    {"REBUILD", Match::kWhole, kCmdRebuild}, {"FIX", Match::kWhole, kCmdRebuild},
    {"KILL", Match::kWhole, kCmdKill},       {"HAND", Match::kLeading, kCmdHand},
    {"BAD", Match::kLeading, kCmdBad},       {"UNTOSS", Match::kLeading, kCmdUntoss},
    {"RELINK", Match::kLeading, kCmdRelink}, {"CHECK", Match::kWhole, kCmdCheck},
};

constexpr bool Matches(const WordRule& r, std::string_view word) {
  return r.match == Match::kWhole ? EqualsNoCase(word, r.word) : StartsWithNoCase(word, r.word);
}

constexpr uint16_t WordBit(std::string_view word) {
  for (const WordRule& r : kWords)
    if (Matches(r, word)) return r.bit;
  return 0;
}

constexpr bool NoWordMatchesTwoRules() {
  for (const WordRule& a : kWords)
    for (const WordRule& b : kWords)
      if (&a != &b && Matches(a, b.word)) return false;
  return true;
}
static_assert(NoWordMatchesTwoRules(), "two command rules take the same word");

// Each rule sets one command bit, and the rules reach every bit there is.
constexpr bool EveryBitHasItsWords() {
  uint16_t reached = 0;
  for (const WordRule& r : kWords) {
    if (!std::has_single_bit(r.bit)) return false;
    reached |= r.bit;
  }
  return reached == (1u << kCommandBitCount) - 1;
}
static_assert(EveryBitHasItsWords(), "a command bit without a word, or a word without a bit");

}  // namespace

// The usage lists every word of the table, and the forms LINKF, POSTF,
// POSTD and HANDN that their rules take; every word it lists is a command
// word (both checked below).
constexpr char kUsageText[] =
    "\r\nUsage:\r\n  Kelvane [<key...>] <command...> [<node>],\r\n\r\n"
    "Keys:  -c<filename> | -f<filename> | -k<filename> | -q | -t | -s | -w | -8\r\n"
    "Commands:  In, Out, Pack, Send, Squash, Link, LinkF, Post, PostF, PostD, Purge,\r\n"
    "           Kill, Serv, Hand, HandN, ReScan, ReLink, Bad, UnToss, ReBuild, Fix, Check\r\n"
    "Node - full or short 4-D FTN address\r\n\r\n"
    "For further information about keys and commands read kelvane(1)\r\n";

namespace {

// The words of the usage's command list, from "Commands:" to "Node".
class UsageWords {
 public:
  constexpr UsageWords() {
    const std::string_view usage = kUsageText;
    constexpr std::string_view kHead = "Commands:";
    const size_t from = usage.find(kHead) + kHead.size();
    rest_ = usage.substr(from, usage.find("Node") - from);
  }
  // The next word of the list; empty at its end.
  constexpr std::string_view Next() {
    auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    size_t i = 0;
    while (i < rest_.size() && !letter(rest_[i])) ++i;
    size_t end = i;
    while (end < rest_.size() && letter(rest_[end])) ++end;
    const std::string_view word = rest_.substr(i, end - i);
    rest_.remove_prefix(end);
    return word;
  }

 private:
  std::string_view rest_;
};

constexpr bool UsageListsCommandWordsOnly() {
  UsageWords list;
  for (std::string_view w = list.Next(); !w.empty(); w = list.Next())
    if (WordBit(w) == 0) return false;
  return true;
}
static_assert(UsageListsCommandWordsOnly(), "the usage lists a word that is no command");

constexpr bool UsageListsEveryRule() {
  for (const WordRule& r : kWords) {
    bool listed = false;
    UsageWords list;
    for (std::string_view w = list.Next(); !w.empty(); w = list.Next())
      listed = listed || EqualsNoCase(w, r.word);
    if (!listed) return false;
  }
  return true;
}
static_assert(UsageListsEveryRule(), "a command word is missing from the usage");

}  // namespace

uint16_t CommandWord(const std::string& word) { return WordBit(word); }

CommandLine ExamineCommandLine(const std::vector<std::string>& argv, AddressParser& parser) {
  CommandLine cl;
  bool hand_seen = false;
  int last_in = -1, last_purge = -1, last_serv = -1;
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (!hand_seen && !arg.empty() && arg[0] == '-') {
      std::string value = arg.size() > 2 ? CutTo(std::string_view(arg).substr(2), kNameWidth) : "";
      switch (arg.size() > 1 ? AsciiLower(arg[1]) : '\0') {
        case 'c':
          if (!value.empty()) cl.config_name = value;
          break;
        case 'f':
          cl.echo_list_name = value;
          cl.echo_list_delete = false;
          break;
        case 'k':
          cl.echo_list_name = value;
          cl.echo_list_delete = true;
          break;
        case 'q': cl.quiet = true; break;
        case 't': cl.invert_secure = true; break;
        case 's': cl.scan_from_start = true; break;
        case 'w': cl.stop_when_busy = false; break;
        case '8': cl.eight_char_names = true; break;
        case 'l':
        case 'o':
          cl.notices.push_back(
              Format("BinkleyTerm mode keys are not supported (%s)\r\n", arg.c_str()));
          break;
        default:  // -a, -d, -v, -z and any other letter: accepted without effect
          break;
      }
      continue;
    }
    uint16_t bit = CommandWord(arg);
    if (bit != 0) {
      cl.commands |= bit;
      if (bit == kCmdIn) last_in = static_cast<int>(i);
      if (bit == kCmdPurge) last_purge = static_cast<int>(i);
      if (bit == kCmdServ) last_serv = static_cast<int>(i);
      char fifth = arg.size() > 4 ? AsciiUpper(arg[4]) : '\0';
      if (bit == kCmdLink && fifth == 'F') cl.full_relink = true;
      if (bit == kCmdPost && fifth == 'F') cl.post_mode = 1;
      if (bit == kCmdPost && fifth == 'D') cl.post_mode = 2;
      if (bit == kCmdHand && !hand_seen) {
        hand_seen = true;
        cl.hand_no_reply = fifth == 'N';
        cl.hand_args.push_back(argv[0]);
        for (size_t j = i; j < argv.size(); ++j) cl.hand_args.push_back(argv[j]);
      }
      continue;
    }
    cl.node = parser.Parse(arg);
  }
  cl.purge_before_in = last_in >= 0 && last_purge >= 0 && last_in > last_purge;
  cl.serv_before_in = last_in >= 0 && last_serv >= 0 && last_in > last_serv;
  return cl;
}

}  // namespace kv
