#include "run/cmdline.h"

#include "run/text.h"

namespace kv {
namespace {

constexpr size_t kNameWidth = 255;

struct WordRule {
  const char* word;
  size_t compare;  // 0: the whole word; otherwise so many leading characters
  uint16_t bit;
};

// Tried in this order; the first match wins.
constexpr WordRule kWords[] = {
    {"IN", 0, kCmdIn},         {"OUT", 0, kCmdOut},         {"RESCAN", 0, kCmdRescan},
    {"SEND", 0, kCmdPack},     {"SQUASH", 0, kCmdPack},     {"PACK", 0, kCmdPack},
    {"LINK", 4, kCmdLink},     {"POST", 4, kCmdPost},       {"SERV", 0, kCmdServ},
    {"PURGE", 0, kCmdPurge},   {"REBUILD", 0, kCmdRebuild}, {"FIX", 0, kCmdRebuild},
    {"KILL", 0, kCmdKill},     {"HAND", 4, kCmdHand},       {"BAD", 3, kCmdBad},
    {"UNTOSS", 6, kCmdUntoss}, {"RELINK", 6, kCmdRelink},   {"CHECK", 0, kCmdCheck},
};

}  // namespace

uint16_t CommandWord(const std::string& word) {
  for (const WordRule& r : kWords) {
    if (r.compare == 0 ? EqualsNoCase(word, r.word)
                       : StartsWithNoCase(word, std::string_view(r.word, r.compare)))
      return r.bit;
  }
  return 0;
}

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
