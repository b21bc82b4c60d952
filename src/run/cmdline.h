#pragma once

// Examination of the command line: keys, command words and the node.
//
// Errors: nothing here fails: unknown words are reported in `notices` and an
// empty command set is left to the caller (usage, fatal error 10).

#include <cstdint>
#include <string>
#include <vector>

#include "run/address.h"

namespace kv {

// The run command set: one bit per command. The word table in cmdline.cc
// reaches every bit and the usage text lists every word (both checked when
// it is compiled); a new command takes the next bit and kCommandBitCount.
enum CommandBit : uint16_t {
  kCmdIn = 0x0001,
  kCmdOut = 0x0002,
  kCmdRescan = 0x0004,
  kCmdPack = 0x0008,  // SEND, SQUASH, PACK
  kCmdLink = 0x0010,
  kCmdPost = 0x0020,
  kCmdServ = 0x0040,
  kCmdPurge = 0x0080,
  kCmdRebuild = 0x0100,  // REBUILD, FIX
  kCmdKill = 0x0200,
  kCmdHand = 0x0400,
  kCmdBad = 0x0800,
  kCmdUntoss = 0x1000,
  kCmdRelink = 0x2000,
  // CHECK reads the configuration and reports its problems; it runs alone
  // and writes nothing.
  kCmdCheck = 0x4000,
};
// The bits above are the lowest ones, in order; one of the 16 is left.
inline constexpr int kCommandBitCount = 15;
static_assert(kCommandBitCount <= 16, "the command set is 16 bits wide");

struct CommandLine {
  uint16_t commands = 0;
  bool quiet = false;             // -q
  bool scan_from_start = false;   // -s
  bool stop_when_busy = true;     // cleared by -w: wait for a running kelvane instead
  bool eight_char_names = false;  // -8
  bool invert_secure = false;     // -t
  std::string config_name;        // -c, empty for the default
  std::string echo_list_name;     // -f or -k
  bool echo_list_delete = false;  // -k
  bool full_relink = false;       // LINKF
  int post_mode = 0;              // POSTF 1, POSTD 2
  bool hand_no_reply = false;     // HANDN
  FtnAddress node;                // the last argument that was neither key nor command
  // The order of the words: PURGE and SERV run before the toss when IN
  // comes after them on the command line.
  bool purge_before_in = false;
  bool serv_before_in = false;
  // The program name, the HAND word and every argument after it.
  std::vector<std::string> hand_args;
  // Lines printed while the arguments were examined.
  std::vector<std::string> notices;
};

// Examines argv[1..]; argv[0] is the program name. The parser's running
// default is used (and changed) for the node argument.
CommandLine ExamineCommandLine(const std::vector<std::string>& argv, AddressParser& parser);

// The command bit (and extras) a word stands for; 0 when it is none.
uint16_t CommandWord(const std::string& word);

// The usage text printed with fatal error 10 and for --help, six lines
// exactly; its list of command words is checked against the word table.
extern const char kUsageText[];

}  // namespace kv
