// The Echo Manager commands that only report: lists, links, status, help,
// the uplinks' lists and the lists sent as files.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "manager/manager_node.h"
#include "support/temp_dir.h"

namespace kv {
namespace {

using test::ManagerNode;
using test::RequestSpec;
using test::StoredMsg;

// Areas for the lists: tags of different lengths, groups A, B and C, a
// description on some, link A (2:5020/1, groups AB) active, passive,
// read-only, locked or absent.
std::string ListAreas(const ManagerNode& n) {
  const std::string e = n.dir("echo");
  // HIDDEN is linked with -z and appears in none of the lists expected below. SECRET is in group
  // C, which link A may not read.
  return "EchoArea ZED " + e + "z -$ -$gA -$N\"Last by name\" 2:5020/1\r\n" +
         "EchoArea ALPHA.LONGER " + e + "a -$ -$gB -y2:5020/1\r\n" + "EchoArea MID " + e +
         "m -$ -$gA -x2:5020/1\r\n" + "EchoArea SECRET " + e + "s -$ -$gC\r\n" +
         "EchoArea HIDDEN " + e + "h -$ -$gA -z2:5020/1\r\n" + "EchoArea FREE " + e +
         "f -$ -$gA -$N\"Free area\" 2:5020/2\r\n";
}

class ListsTest : public ::testing::Test {
 protected:
  // The node and its directory vanish on return, so whatever a test needs later is copied into the
  // members first. A second call starts from a fresh node and replaces the results of the first.
  std::vector<StoredMsg> Ask(const std::string& text, const std::string& extra = {}) {
    ManagerNode n;
    n.Config(extra + "ManagerDesc \"No description\"\r\n", ListAreas(n));
    RequestSpec r;
    r.text = text;
    n.Request(r);
    n.Serv();
    packets = n.last_packets;
    contents.clear();
    for (const std::string& p : packets) contents.push_back(test::ReadFile(p));
    outbound_work = n.dir("out.sq");
    return n.Replies();
  }
  // Exact comparisons need the tear line that ends every reply.
  static std::string T(const std::string& text) { return text + ManagerNode::Tear(); }

  std::vector<std::string> packets;
  std::vector<std::string> contents;  // of the packets, read while the node stood
  std::string outbound_work;
};

TEST_F(ListsTest, ListShowsTheStateOfEveryAreaInIndexOrder) {
  const std::vector<StoredMsg> r = Ask("%List\r");
  ASSERT_EQ(r.size(), 1u);
  // Tag column: the longest tag (12) and one more.
  EXPECT_EQ(r[0].text, T("List of all areas on 2:5020/100.0\r\n\r\n"
                         "ZED           Active     [A] Last by name\r"
                         "ALPHA.LONGER  Passive    [B] No description\r"
                         "MID           ReadOnly   [A] No description\r"
                         "SECRET        Restricted [C] No description\r"
                         "FREE          Unlinked   [A] Free area\r"
                         "\r\n"));
}

TEST_F(ListsTest, QueryNotifyAndExtendedList) {
  const std::vector<StoredMsg> r = Ask("%Query\r%Notify\r%EList\r");
  // One message with three commands is answered by three replies, in the order of the commands.
  ASSERT_EQ(r.size(), 3u);
  // A read-only area counts as connected and is marked by braces around its group.
  EXPECT_EQ(r[0].text, T("List of areas You are connected to\r\n\r\n"
                         "ZED           [A] Last by name\r"
                         "MID           {A} No description\r"
                         "\r\n"));
  // A passive area counts as not connected and is marked by parentheses. SECRET is in neither
  // list, since the link could not subscribe to it.
  EXPECT_EQ(r[1].text, T("List of available areas You aren't connected to\r\n\r\n"
                         "ALPHA.LONGER  (B) No description\r"
                         "FREE          [A] Free area\r"
                         "\r\n"));
  // The extended list never shows restricted areas.
  EXPECT_EQ(r[2].text, T("ZED           Last by name\r\n"
                         "ALPHA.LONGER  No description\r\n"
                         "MID           No description\r\n"
                         "FREE          Free area\r\n"
                         "\r\n"));
}

TEST_F(ListsTest, RestrictedAreasAndHiddenGroups) {
  struct Case {
    const char* name;
    std::string extra;
    bool secret_shown;
    bool free_shown;
  };
  // The link's own R switch wins over the global setting in both directions. ManagerHide takes
  // group letters, so "CA" also removes FREE, which is in group A.
  const std::vector<Case> cases = {
      {"shown by default", "", true, true},
      {"ManagerHideRestricted", "ManagerHideRestricted\r\n", false, true},
      {"the link's +R", "Link 2:5020/1 +R\r\n", false, true},
      {"the link's -R overrides", "ManagerHideRestricted\r\nLink 2:5020/1 -R\r\n", true, true},
      {"ManagerHide", "ManagerHide CA\r\n", false, false},
  };
  for (const Case& c : cases) {
    const std::vector<StoredMsg> r = Ask("%List\r", c.extra);
    ASSERT_EQ(r.size(), 1u) << c.name;
    // Comparing with the expected flag checks presence and absence by the same line.
    EXPECT_EQ(r[0].text.find("SECRET") != std::string::npos, c.secret_shown) << c.name;
    EXPECT_EQ(r[0].text.find("FREE") != std::string::npos, c.free_shown) << c.name;
  }
}

TEST_F(ListsTest, SortOrderWordAndGroupHeadings) {
  // Just group A is given a name, so B and C get no heading in the grouped list.
  const std::vector<StoredMsg> r =
      Ask("%List name\r%Query\r%List g\r", "GroupName A \"Group A areas\"\r\n");
  ASSERT_EQ(r.size(), 3u);
  // By name: the order stays for the lists that follow.
  EXPECT_EQ(r[0].text.find("ALPHA.LONGER"), r[0].text.find("\r\n\r\n") + 4);
  // In index order ZED would come first, so this shows that the sorting reached %Query.
  EXPECT_LT(r[1].text.find("MID"), r[1].text.find("ZED"));
  // Groups come in letter order, with the tags sorted by name inside each one.
  EXPECT_EQ(r[2].text, T("List of all areas on 2:5020/100.0\r\n\r\n"
                         "\r\nGroup A areas\r\n\r\n"
                         "FREE          Unlinked   [A] Free area\r"
                         "MID           ReadOnly   [A] No description\r"
                         "ZED           Active     [A] Last by name\r"
                         "ALPHA.LONGER  Passive    [B] No description\r"
                         "SECRET        Restricted [C] No description\r"
                         "\r\n"));
}

TEST_F(ListsTest, ManagerStringWrapsDescriptions) {
  ManagerNode n;
  // A tag column of 20 and ManagerString 60: room for 24 characters,
  // continuation lines 36 blanks in.
  n.Config("ManagerString 60\r\n",
           "EchoArea " + std::string(19, 'T') + " " + n.dir("echo") +
               "t -$ -$gA -$N\"A description that is far too long for one line\" 2:5020/1\r\n");
  const std::vector<StoredMsg> r = n.Ask("%List\r%Query\r");
  ASSERT_EQ(r.size(), 2u);
  const std::string tag = std::string(19, 'T') + " ";
  // "A description that is" has 21 characters and " far" would make 25, so the line breaks there.
  // "far too long for one" has 20, and " line" would again make 25.
  EXPECT_EQ(r[0].text, T("List of all areas on 2:5020/100.0\r\n\r\n" + tag +
                         " Active     [A] A description that is\r" + std::string(36, ' ') +
                         "far too long for one\r" + std::string(36, ' ') + "line\r\r\n"));
  // The short lists have 10 more characters of room.
  EXPECT_EQ(r[1].text, T("List of areas You are connected to\r\n\r\n" + tag +
                         " [A] A description that is far too long\r" + std::string(26, ' ') +
                         "for one line\r\r\n"));
}

TEST_F(ListsTest, LinksStatusHelpAndAvail) {
  ManagerNode n;
  n.Write("help.txt", "Send %List to see the areas.\r\n");
  n.Write("lists/up.lst", "UP.ONE Uplink area one\r\nUP.TWO\r\n");
  // The sizes of the added Link line show up in the status as 8192 and 102400. The first uplink
  // has a list file on disk and the second has none.
  n.Config("ManagerHelp " + (n / "help.txt") + "\r\nManagerUpLink 2:5030/1 AreaFix " +
           (n / "lists/up.lst") + " uppass\r\nManagerUpLink 2:5040/1 AreaFix " +
           (n / "lists/missing.lst") + " other\r\n" + "Link 2:5020/1 8K,100K\r\n");
  const std::vector<StoredMsg> r =
      n.Ask("%Links echo.one\r%Links NO.SUCH\r%Status\r%Help\r%Avail\r");
  ASSERT_EQ(r.size(), 5u);
  // The area is found in spite of its lower case, and the heading repeats the tag as the link
  // typed it.
  EXPECT_EQ(r[0].text, T("Area echo.one on 2:5020/100.0 is subscribed to:\r\n\r\n"
                         "2:5020/1.0\r\n2:5020/2.0\r\n\r\n"));
  // An unknown area still gets a reply, one without a heading or addresses.
  EXPECT_EQ(r[1].text, T("\r\n"));
  // Password, groups and archiver come from the base configuration, which shows that a second Link
  // line adds to the first.
  EXPECT_EQ(r[2].text, T("Status of Your station\r\n\r\n"
                         "Address - 2:5020/1.0\r"
                         "AutoCreate from Your station - disabled\r"
                         "Put on hold ArcMail to You - no\r"
                         "Max packet size - 8192\r"
                         "Max archive size - 102400\r"
                         "Archiver used - ZIP\r"
                         "Password for Echo Manager - secret\r"
                         "Echo groups available to You - AB\r"
                         "List of available archivers:\r"
                         "ZIP ARJ \r"
                         "\r\n"));
  EXPECT_EQ(r[3].text, T("Send %List to see the areas.\r")) << "the help file's CR LF is one CR";
  // A list file that is missing is left out.
  EXPECT_EQ(r[4].text, T("\r\nAvailable areas from all UpLinks:\r\n"
                         "\r\nUpLink 2:5030/1.0\r\nUP.ONE Uplink area one\r\nUP.TWO\r\n\r\n"));
}

TEST_F(ListsTest, HelpWithoutAFileAndAvailWithoutUplinks) {
  const std::vector<StoredMsg> r = Ask("%Help\r%Avail\r%FAvail\r");
  // A command that can't be served is still answered, and %FAvail falls back to a message instead
  // of a file.
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].text, T("\r\nHelp file is not available. Sorry.\r\n"));
  EXPECT_EQ(r[1].text, T("\r\nSubscribe forwards are not allowed\r\n"));
  EXPECT_EQ(r[2].text, T("\r\nSubscribe forwards are not allowed\r\n"));
}

// With no uplinks configured, the refusal text marks where the uplinks' list would be. ListAsFull
// sends it after the normal list, and ListAsAvail sends it in place of that list.
TEST_F(ListsTest, ListAsFullAndListAsAvail) {
  std::vector<StoredMsg> r = Ask("%List\r", "ListAsFull\r\n");
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1].text, T("\r\nSubscribe forwards are not allowed\r\n"));
  r = Ask("%List\r", "ListAsAvail\r\n");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].text, T("\r\nSubscribe forwards are not allowed\r\n"));
}

TEST_F(ListsTest, ExtendedListAsFileGoesOutUnbundled) {
  const std::vector<StoredMsg> r = Ask("%EFList\r%EFList\r");
  // The list travels as a file, so no message is written to the link.
  EXPECT_TRUE(r.empty());
  // Node 100 is 0x064; the second list of the run gets a name of its own.
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0], outbound_work + "echoList.064");
  EXPECT_EQ(packets[1], outbound_work + "echoList_1.064");
  // The same text as the %EList reply, but without the tear line, which belongs to messages.
  EXPECT_EQ(contents[0],
            "ZED           Last by name\r\n"
            "ALPHA.LONGER  No description\r\n"
            "MID           No description\r\n"
            "FREE          Free area\r\n"
            "\r\n");
}

TEST_F(ListsTest, TwoListsGiveTwoRepliesAndLongOnesAreSplit) {
  ManagerNode n;
  std::string areas;
  // Counting from 1000 keeps all tags 9 characters long, so every row has the same size and the
  // number of parts can be worked out.
  for (int i = 0; i < 200; ++i)
    areas += "EchoArea AREA." + std::to_string(1000 + i) + " " + n.dir("echo") + "a" +
             std::to_string(i) + " -$ -$gA\r\n";
  n.Config("ManagerSize 2048\r\n", areas);
  const std::vector<StoredMsg> r = n.Ask("%List\r%List\r");
  // 27 bytes a line: 200 lines and the heading need 3 parts of at most 1948.
  ASSERT_EQ(r.size(), 6u);
  for (size_t i = 0; i < r.size(); ++i) {
    // Numbering starts again with the second list: i = 3 is part 1 and i = 5 is part 3.
    const std::string part = Format("part %zu from 3", i % 3 + 1);
    EXPECT_EQ(r[i].h.subject, "Reply from Velmora Tosser Echo Manager, " + part) << i;
    // The part number is repeated at the top of the text, so a reader can order the parts without
    // the subject.
    EXPECT_EQ(r[i].text.rfind("Splitted by Velmora Tosser, " + part + "\r\r", 0), 0u) << i;
  }
}

}  // namespace
}  // namespace kv
