// The binary itself: banner, usage, exit statuses.

#include <gtest/gtest.h>

#include "support/node.h"

namespace kv::test {
namespace {

// Searched for as one piece, so a changed word, blank line or line end fails the tests. Lines end
// in CR LF, as on the screen.
const char kUsage[] =
    "\r\nUsage:\r\n  Kelvane [<key...>] <command...> [<node>],\r\n\r\n"
    "Keys:  -c<filename> | -f<filename> | -k<filename> | -q | -t | -s | -w | -8\r\n"
    "Commands:  In, Out, Pack, Send, Squash, Link, LinkF, Post, PostF, PostD, Purge,\r\n"
    "           Kill, Serv, Hand, HandN, ReScan, ReLink, Bad, UnToss, ReBuild, Fix, Check\r\n"
    "Node - full or short 4-D FTN address\r\n\r\n"
    "For further information about keys and commands read kelvane(1)\r\n";

TEST(Binary, UsageWithoutArgumentsOrCommands) {
  Node node;
  // No arguments, a key alone, a node alone, and a key with an unknown word: none of the four
  // contains a command, so all must end the same way.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"-q"}, {"2:5020/1"}, {"-cfoo.cfg", "nonsense"}}) {
    RunOutput out = node.Run(args);
    std::string name = ::testing::PrintToString(args);
    EXPECT_EQ(out.status, 9) << name;
    // Searching backwards from position 0 can match only at the start, so nothing may be printed
    // before the banner.
    EXPECT_EQ(out.screen.rfind("The Velmora Tosser version ", 0), 0u) << name;
    EXPECT_NE(out.screen.find("\r\nCompiled on "), std::string::npos) << name;
    EXPECT_NE(out.screen.find(kUsage), std::string::npos) << name;
    EXPECT_EQ(out.screen.find("!!!"), std::string::npos) << name;
    // The node has no configuration here, and a usage error must not leave a log behind.
    EXPECT_FALSE(node.Exists("kelvane.log")) << name;
  }
}

// The usual conventions of Linux programs: --help gives the usage and
// --version the version line on standard output, both ending with 0 and
// touching nothing.
TEST(Binary, HelpAndVersion) {
  Node node;
  RunOutput help = node.Run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.screen.find(kUsage), std::string::npos);
  RunOutput version = node.Run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.screen.rfind("The Velmora Tosser version ", 0), 0u) << version.screen;
  // The version line comes alone, unlike the banner above, which the usage follows.
  EXPECT_EQ(version.screen.find("Usage"), std::string::npos);
  EXPECT_FALSE(node.Exists("kelvane.log"));
}

TEST(Binary, BinkleyTermKeysAreReported) {
  Node node;
  RunOutput out = node.Run({"-lCOM1"});
  // The key is quoted as it was given. With no command beside it, the run still ends with 9.
  EXPECT_NE(out.screen.find("BinkleyTerm mode keys are not supported (-lCOM1)\r\n"),
            std::string::npos);
  EXPECT_EQ(out.status, 9);
}

}  // namespace
}  // namespace kv::test
