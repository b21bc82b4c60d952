/*
 * Checks how a line of a request is matched to a command and how passwords are kept out of the
 * log. FindCommand takes the first word and the whole line, and whatever matches no command counts
 * as an area tag. LoggedRequestLine relies on the command found for the line to decide what to
 * mask, while MaskedArguments does the same for command line words that follow HAND.
 */
#include "manager/commands.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace kv {
namespace {

using C = ManagerCommand;

TEST(ManagerCommand, FirstEntryInTableOrderWhoseTextBeginsTheWord) {
  struct Case {
    std::string word;
    std::string line;  // empty: the word alone
    C expected;
  };
  // Where one text begins another, the longer has to come first in the table: "---" and "-%All"
  // before "-", "+%Group" before "+". Extra characters after a command text are allowed, so
  // "%LISTING" is still %List. A lone "*" is decided by the line, which must go on with Origin.
  const std::vector<Case> cases = {
      {"---", "", C::kEnd},
      {"----------", "", C::kEnd},
      {"---end", "", C::kEnd},
      {"-%All", "", C::kMinusAll},  // not a tear line
      {"-%all", "", C::kMinusAll},
      {"-ECHO.ONE", "", C::kMinus},
      {"-", "- ECHO.ONE", C::kMinus},
      {"+%Group", "", C::kPlusGroup},
      {"+%ALL", "", C::kPlusAll},
      {"+ECHO", "", C::kPlus},
      {"%All", "", C::kAll},
      {"%list", "", C::kList},
      {"%LISTING", "", C::kList},
      {"%L", "", C::kAreaTag},  // a prefix of a command is no command
      {"%Lsit", "", C::kAreaTag},
      {"%Passive", "", C::kPassive},
      {"%Pause", "", C::kPause},
      {"%PASSWORD", "", C::kPassword},
      {"%PKTPass", "", C::kPktPass},
      {"%PktSize", "", C::kPktSize},
      {"%Packer", "", C::kPacker},
      {"%EList", "", C::kEList},
      {"%EFList", "", C::kEFList},
      {"%Avail", "", C::kAvail},
      {"%FAvail", "", C::kFAvail},
      {"%Active", "", C::kActive},
      {"%Resume", "", C::kResume},
      {"%Address", "", C::kAddress},
      {"%Links", "", C::kLinks},
      {"%Rescan", "", C::kRescan},
      {"%Status", "", C::kStatus},
      {"%Help", "", C::kHelp},
      {"%Query", "", C::kQuery},
      {"%Notify", "", C::kNotify},
      {"\x01MSGID:", "", C::kKludge},
      {"*", "* Origin: a node (2:5020/1)", C::kOrigin},
      {"*", "* Seen", C::kAreaTag},
      {"ECHO.ONE", "", C::kAreaTag},
  };
  // A case without a line passes the word as the line, as for a request line of one word.
  for (const Case& c : cases)
    EXPECT_EQ(FindCommand(c.word, c.line.empty() ? c.word : c.line), c.expected) << c.word;
}

// Every command is found by its own text, in any letter case: no entry
// of the table hides another.
TEST(ManagerCommand, EveryCommandIsFoundByItsText) {
  // The index is cast straight to the enumerator, so the enumerators must run from 0 in step with
  // the table. kAreaTag has no text and is checked separately below.
  for (size_t i = 0; i < kManagerCommandCount; ++i) {
    const auto c = static_cast<C>(i);
    const std::string text(CommandText(c));
    ASSERT_FALSE(text.empty()) << i;
    EXPECT_EQ(FindCommand(text, text), c) << text;
    std::string lower = text;
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char can hold.
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(FindCommand(lower, lower), c) << lower;
  }
  EXPECT_EQ(CommandText(C::kAreaTag), "");
}

TEST(ManagerCommand, PasswordLinesAreMaskedForTheLog) {
  struct Case {
    std::string line;
    C command;
    std::string logged;
  };
  // The mask is eight stars whatever the password's length, and it replaces the whole rest of the
  // line, "extra" included. "%PKTPassabc" has no blank, yet its tail is masked as well. Without an
  // argument there is nothing to mask.
  const std::vector<Case> cases = {
      {"%Password newsecret", C::kPassword, "%Password ********"},
      {"%password   newsecret extra", C::kPassword, "%password ********"},
      {"%PKTPass abc", C::kPktPass, "%PKTPass ********"},
      {"%PKTPassabc", C::kPktPass, "%PKTPass ********"},
      {"%Password", C::kPassword, "%Password"},
      {"%List name", C::kList, "%List name"},
      {"+ECHO.ONE", C::kPlus, "+ECHO.ONE"},
  };
  for (const Case& c : cases) {
    const std::string logged = LoggedRequestLine(c.line, c.command, 512);
    EXPECT_EQ(logged, c.logged) << c.line;
    EXPECT_EQ(logged.find("secret"), std::string::npos) << c.line;
    EXPECT_EQ(logged.find("abc"), std::string::npos) << c.line;
  }
  // The last argument limits the logged length: 600 characters come back as 512.
  EXPECT_EQ(LoggedRequestLine(std::string(600, 'A'), C::kAreaTag, 512).size(), 512u);
}

TEST(ManagerCommand, HandArgumentsMaskPasswordsForTheLog) {
  // Only the word right after a password command is replaced, so "#help" behind "pw8" stays
  // readable. The command character is passed in, here '#'.
  const std::vector<std::string> args = {"kelvane",   "-q",        "HAND",     "2:5020/1", "#list",
                                         "#password", "newsecret", "#PKTPass", "pw8",      "#help"};
  const std::vector<std::string> masked = MaskedArguments(args, '#');
  const std::vector<std::string> expected = {"kelvane",  "-q",        "HAND",     "2:5020/1",
                                             "#list",    "#password", "********", "#PKTPass",
                                             "********", "#help"};
  EXPECT_EQ(masked, expected);
  // Without HAND nothing is a request word.
  const std::vector<std::string> plain = {"kelvane", "IN", "%Password", "x"};
  EXPECT_EQ(MaskedArguments(plain, '#'), plain);
}

}  // namespace
}  // namespace kv
