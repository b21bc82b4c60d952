/*
 * Feeds word lists to the command line parser and checks the commands, keys, node address and
 * notices it gathers in a CommandLine. The usage text is tested against the parser too: its
 * command words are cut out and looked up one by one, so the help and the accepted words cannot
 * drift apart unnoticed. Where the order of words has a meaning, as with IN, PURGE, SERV and HAND,
 * the tests vary it or mix in other words.
 */
#include "run/cmdline.h"

#include <gtest/gtest.h>

#include <cctype>

#include "run/fatal.h"

namespace kv {
namespace {

// The first word is the program's name, as in argv, so it is put in front. The default address
// lets short node arguments such as "5020/1" be completed.
CommandLine Examine(std::vector<std::string> words) {
  words.insert(words.begin(), "kelvane");
  AddressParser parser;
  parser.set_default_address({2, 5020, 100, 0});
  return ExamineCommandLine(words, parser);
}

// The words of the usage's command list.
void UsageCommandWords(std::vector<std::string>& words) {
  // Returns its words through a parameter because ASSERT_ macros need a void function. They leave
  // only this function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE.
  const std::string usage = kUsageText;
  const size_t from = usage.find("Commands:");
  const size_t to = usage.find("Node");
  ASSERT_NE(from, std::string::npos);
  ASSERT_NE(to, std::string::npos);
  std::string word;
  // The 9 skips "Commands:" itself. A word is stored when a character that is no letter follows
  // it, so the last one needs a separator before "Node".
  for (char c : usage.substr(from + 9, to - from - 9)) {
    if (std::isalpha(static_cast<unsigned char>(c))) {
      word += c;
    } else if (!word.empty()) {
      words.push_back(word);
      word.clear();
    }
  }
}

// The usage names every command word the program accepts, each one a
// word that it accepts, and all eight keys.
TEST(CommandLine, UsageNamesEveryCommandWord) {
  const std::string usage = kUsageText;
  std::vector<std::string> words;
  ASSERT_NO_FATAL_FAILURE(UsageCommandWords(words));
  // A command word added to the usage or taken out of it changes this number.
  EXPECT_EQ(words.size(), 22u);
  for (const std::string& w : words) EXPECT_NE(Examine({w}).commands, 0) << w;

  const std::string keys =
      usage.substr(usage.find("Keys:"), usage.find("Commands:") - usage.find("Keys:"));
  for (const char* key : {"-c", "-f", "-k", "-q", "-t", "-s", "-w", "-8"})
    EXPECT_NE(keys.find(key), std::string::npos) << key;
}

// Between them the words of the usage request every command there is,
// each word exactly one.
TEST(CommandLine, UsageWordsReachEveryCommandBit) {
  std::vector<std::string> words;
  ASSERT_NO_FATAL_FAILURE(UsageCommandWords(words));
  uint32_t reached = 0;
  for (const std::string& w : words) {
    const uint16_t bit = CommandWord(w);
    // bit & (bit - 1) clears the lowest set bit, so 0 is left when there was just one: 4 & 3 is 0,
    // but 6 & 5 is 4.
    EXPECT_TRUE(bit != 0 && (bit & (bit - 1)) == 0) << w;
    reached |= bit;
  }
  // All the low bits set, with no gap and none above them; three commands would give 7.
  EXPECT_EQ(reached, (1u << kCommandBitCount) - 1);
}

// Case does not matter and several words may share a bit, but a word has to match as a whole:
// "INN" is not IN, and "PUR" is too short for PURGE.
TEST(CommandLine, CommandWords) {
  struct Case {
    const char* word;
    uint16_t bits;
  } cases[] = {
      {"IN", kCmdIn},
      {"in", kCmdIn},
      {"Out", kCmdOut},
      {"rescan", kCmdRescan},
      {"SEND", kCmdPack},
      {"squash", kCmdPack},
      {"Pack", kCmdPack},
      {"LINK", kCmdLink},
      {"LINKF", kCmdLink},
      {"POSTD", kCmdPost},
      {"serv", kCmdServ},
      {"PURGE", kCmdPurge},
      {"REBUILD", kCmdRebuild},
      {"FIX", kCmdRebuild},
      {"KILL", kCmdKill},
      {"BADLY", kCmdBad},
      {"bad", kCmdBad},
      {"UNTOSSED", kCmdUntoss},
      {"RELINKS", kCmdRelink},
      {"INN", 0},
      {"OUTS", 0},
      {"PUR", 0},
      {"BA", 0},
      {"SERVE", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(CommandWord(c.word), c.bits) << c.word;
}

// The ending of POST selects the mode: none gives 0, F gives 1 and D gives 2.
TEST(CommandLine, ExtrasOfLinkPostAndHand) {
  CommandLine a = Examine({"LINKF"});
  EXPECT_EQ(a.commands, kCmdLink);
  EXPECT_TRUE(a.full_relink);
  CommandLine b = Examine({"posTD"});
  EXPECT_EQ(b.commands, kCmdPost);
  EXPECT_EQ(b.post_mode, 2);
  EXPECT_EQ(Examine({"POSTF"}).post_mode, 1);
  EXPECT_EQ(Examine({"POST"}).post_mode, 0);
}

// Values are attached to their key, and key letters may be in either case. -k and -f both name the
// echo list, but only -k asks for its deletion. -v and -z pass without a notice.
TEST(CommandLine, Keys) {
  CommandLine cl = Examine({"-q", "-S", "-w", "-8", "-t", "-cmy.cfg", "-ka.lst", "-v", "-z", "IN"});
  EXPECT_TRUE(cl.quiet);
  EXPECT_TRUE(cl.scan_from_start);
  EXPECT_FALSE(cl.stop_when_busy);
  EXPECT_TRUE(cl.eight_char_names);
  EXPECT_TRUE(cl.invert_secure);
  EXPECT_EQ(cl.config_name, "my.cfg");
  EXPECT_EQ(cl.echo_list_name, "a.lst");
  EXPECT_TRUE(cl.echo_list_delete);
  EXPECT_EQ(cl.commands, kCmdIn);
  EXPECT_TRUE(cl.notices.empty());

  CommandLine f = Examine({"-fb.lst", "OUT"});
  EXPECT_EQ(f.echo_list_name, "b.lst");
  EXPECT_FALSE(f.echo_list_delete);
  EXPECT_TRUE(Examine({"OUT"}).stop_when_busy) << "stopping is the default";
}

// Each such key adds one notice, and the command after them is still taken.
TEST(CommandLine, BinkleyTermKeysAreReportedAndIgnored) {
  CommandLine cl = Examine({"-lsomething", "-o", "IN"});
  ASSERT_EQ(cl.notices.size(), 2u);
  EXPECT_EQ(cl.notices[0], "BinkleyTerm mode keys are not supported (-lsomething)\r\n");
  EXPECT_EQ(cl.commands, kCmdIn);
}

// 400 characters are cut to 255 without stopping the command.
TEST(CommandLine, OverlongKeyValuesAreCut) {
  CommandLine cl = Examine({"-c" + std::string(400, 'x'), "IN"});
  EXPECT_EQ(cl.config_name.size(), 255u);
}

TEST(CommandLine, NodeArgument) {
  EXPECT_EQ(Examine({"RESCAN", "5020/1"}).node, (FtnAddress{2, 5020, 1, 0}));
  EXPECT_EQ(Examine({"RESCAN", "0:0/0"}).node, (FtnAddress{}));
  EXPECT_EQ(Examine({"RESCAN", "nonsense"}).node, (FtnAddress{}))
      << "an argument that is no address leaves the node at 0:0/0.0";
  EXPECT_EQ(Examine({"1:2/3", "RESCAN", "4:5/6.7"}).node, (FtnAddress{4, 5, 6, 7}))
      << "the last node argument wins";
}

// A flag is set when an IN follows the word, so PURGE alone sets nothing, and in IN, SERV, IN the
// second IN is what counts for SERV.
TEST(CommandLine, OrderOfInPurgeAndServ) {
  struct Case {
    std::vector<std::string> words;
    bool purge_first, serv_first;
  } cases[] = {
      {{"IN", "PURGE"}, false, false},        {{"PURGE", "IN"}, true, false},
      {{"SERV", "IN", "PURGE"}, false, true}, {{"PURGE"}, false, false},
      {{"IN", "SERV", "IN"}, false, true},
  };
  for (const Case& c : cases) {
    CommandLine cl = Examine(c.words);
    std::string name = ::testing::PrintToString(c.words);
    EXPECT_EQ(cl.purge_before_in, c.purge_first) << name;
    EXPECT_EQ(cl.serv_before_in, c.serv_first) << name;
  }
}

// hand_args holds the program's name and everything from the HAND word on, so the "-q" before it
// is left out. The N at the end of HANDN turns the reply off.
TEST(CommandLine, HandKeepsItsWords) {
  CommandLine cl = Examine({"-q", "HANDN", "2:5020/1", "-list", "%help", "OUT"});
  EXPECT_EQ(cl.commands, kCmdHand | kCmdOut) << "a command word after HAND still counts";
  EXPECT_TRUE(cl.hand_no_reply);
  EXPECT_TRUE(cl.quiet);
  EXPECT_EQ(cl.hand_args,
            (std::vector<std::string>{"kelvane", "HANDN", "2:5020/1", "-list", "%help", "OUT"}));
  EXPECT_FALSE(Examine({"HAND", "2:5020/1"}).hand_no_reply);
}

}  // namespace
}  // namespace kv
