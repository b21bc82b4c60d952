// The binary itself: banner, usage, exit statuses.

#include <gtest/gtest.h>

#include "support/node.h"

namespace kv::test {
namespace {

const char kUsage[] =
    "\r\nUsage:\r\n  Kelvane [<key...>] <command...> [<node>],\r\n\r\n"
    "Keys:  -c<filename> | -f<filename> | -q | -t\r\n"
    "Commands:  In, Out, Pack, Send, Squash, Link, Post, Purge,\r\n"
    "           Kill, Serv, Hand, ReScan, Bad\r\n"
    "Node - full or short 4-D FTN address\r\n\r\n"
    "For further information about keys and commands read Kelvane.Doc\r\n";

TEST(Binary, UsageWithoutArgumentsOrCommands) {
  Node node;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"-q"}, {"2:5020/1"}, {"-cfoo.cfg", "nonsense"}}) {
    RunOutput out = node.Run(args);
    std::string name = ::testing::PrintToString(args);
    EXPECT_EQ(out.status, 9) << name;
    EXPECT_EQ(out.screen.rfind("The Velmora Tosser version ", 0), 0u) << name;
    EXPECT_NE(out.screen.find("\r\nCompiled on "), std::string::npos) << name;
    EXPECT_NE(out.screen.find(kUsage), std::string::npos) << name;
    EXPECT_EQ(out.screen.find("!!!"), std::string::npos) << name;
    EXPECT_FALSE(node.Exists("kelvane.log")) << name;
  }
}

TEST(Binary, BinkleyTermKeysAreReported) {
  Node node;
  RunOutput out = node.Run({"-lCOM1"});
  EXPECT_NE(out.screen.find("BinkleyTerm mode keys are not supported (-lCOM1)\r\n"),
            std::string::npos);
  EXPECT_EQ(out.status, 9);
}

}  // namespace
}  // namespace kv::test
