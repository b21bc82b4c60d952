// HAND and HANDN, RELINK, %Rescan, and the parts of a request that meet
// the rest of the run: templates, hold and FLAGS DIR, a configuration
// file edited while the Echo Manager rewrites it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "manager/manager_node.h"
#include "support/fault_io.h"
#include "support/temp_dir.h"

namespace kv {
namespace {

using test::ManagerNode;
using test::RequestSpec;
using test::ServRun;
using test::StoredMsg;

// The size test must come first: with a longer tail the unsigned subtraction would wrap and
// compare would throw.
bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Loads the configuration from disk on each call, so a second Hand sees what the first one saved.
// The arguments go both to the run and to RunHand, as on a real command line.
ManagerOutcome Hand(ManagerNode& node, const std::vector<std::string>& args) {
  ManagerOutcome out;
  node.WithRun([&](ServRun& sr) { out = RunHand(sr.parts, args); }, args);
  return out;
}

TEST(Hand, WordsOfTheCommandLineAreOneRequestLine) {
  ManagerNode node;
  node.Config();
  const ManagerOutcome out =
      Hand(node, {"kelvane", "HAND", "2:5020/1", "#list", "#help", "+ECHO.TWO"});
  EXPECT_EQ(out.requests, 1u);
  // One line: %list takes the rest of it as its order word.
  const std::vector<StoredMsg> r = node.Replies();
  ASSERT_EQ(r.size(), 1u);
  // rfind with position 0 can match only at the start, so this tests a prefix.
  EXPECT_EQ(r[0].text.rfind("List of all areas on 2:5020/100.0\r\n", 0), 0u);
  // The name comes from the ~"Link Sysop" of the link's configuration line, as a command line has
  // no sender.
  EXPECT_EQ(r[0].h.to, "Link Sysop");
  const std::string log = node.Read("kelvane.log");
  EXPECT_NE(log.find("Fake message from 2:5020/1.0"), std::string::npos);
  // The words are joined by blanks and a leading "#" has become "%".
  EXPECT_NE(log.find("%list %help +ECHO.TWO"), std::string::npos);
}

TEST(Hand, SubscribesWithoutPasswordAndHandNWritesNoReply) {
  ManagerNode node;
  node.Config();
  Hand(node, {
                 "kelvane",
                 "HANDN",
                 "2:5020/2",
                 "+ECHO.ONE",
             });
  // The command word is accepted in lower case, and the address without a zone still finds
  // 2:5020/2.
  Hand(node, {"kelvane", "handn", "5020/2", "-ECHO.TWO"});
  EXPECT_TRUE(node.Replies().empty());
  // Link B already reads ECHO.ONE in the base configuration. The line end right after "2" shows
  // that it was not entered a second time.
  EXPECT_NE(node.Read("kelvane.cfg").find("one -$ -$gA 2:5020/1 2\r\n"), std::string::npos);
  // Removing the last link leaves the area line in place with no addresses.
  EXPECT_NE(node.Read("kelvane.cfg").find("two -$ -$gA\r\n"), std::string::npos);
  Hand(node, {"kelvane", "HAND", "2:5020/2", "#Query"});
  const std::vector<StoredMsg> r = node.Replies();
  ASSERT_EQ(r.size(), 1u);
  // Link 2:5020/2 has no name in its configuration line, so the reply goes to the general "SysOp".
  // HAND, unlike HANDN, does write it.
  EXPECT_EQ(r[0].h.to, "SysOp");
}

TEST(Hand, UnknownLinkAndNoAddressChangeNothing) {
  ManagerNode node;
  node.Config();
  // The whole text is kept, so any changed byte would show, not just a changed area line.
  const std::string before = node.Read("kelvane.cfg");
  EXPECT_EQ(Hand(node, {"kelvane", "HAND", "2:5020/77", "+ECHO.TWO"}).requests, 0u);
  EXPECT_EQ(Hand(node, {"kelvane", "HAND"}).requests, 0u);
  EXPECT_EQ(node.Read("kelvane.cfg"), before);
  EXPECT_TRUE(node.Replies().empty());
  EXPECT_NE(node.Read("kelvane.log").find("!!! Link 2:5020/77.0 not found !!!"), std::string::npos);
}

TEST(Hand, TheReplyComesFromOurAddressNearestToTheLink) {
  struct Case {
    const char* name;
    std::string addresses;
    std::string link;
    FtnAddress from;
  };
  // The base configuration lists 2:5020/100 first. In the first and third cases the nearer address
  // is the added one, so taking the first address would fail; in the second case taking the last
  // one would.
  const std::vector<Case> cases = {
      {"a point link: same node", "Address 2:5020/1.7\r\n", "2:5020/1.5", {2, 5020, 1, 7}},
      {"same zone", "Address 1:1/1\r\n", "2:5030/2", {2, 5020, 100, 0}},
      {"another zone", "Address 1:1/1\r\n", "1:2/3", {1, 1, 1, 0}},
  };
  for (const Case& c : cases) {
    ManagerNode node;
    node.Config(c.addresses + "Link " + c.link + " #x $A\r\n");
    Hand(node, {"kelvane", "HAND", c.link, "%Help"});
    const std::vector<StoredMsg> r = node.Replies();
    ASSERT_EQ(r.size(), 1u) << c.name;
    EXPECT_EQ(r[0].h.orig_net, c.from.net) << c.name;
    EXPECT_EQ(r[0].h.orig_node, c.from.node) << c.name;
    // The message header has no field for the point, so it travels in a FMPT kludge. The literal
    // is split because "\x01F" would be read as one hex escape.
    const std::string fmpt = c.from.point ? "\x01"
                                            "FMPT " +
                                                std::to_string(c.from.point)
                                          : "";
    // An address with point 0 gives an empty string here, and there is no point number to look
    // for.
    if (!fmpt.empty()) {
      EXPECT_NE(r[0].kludges.find(fmpt), std::string::npos) << c.name;
    }
  }
}

TEST(Relink, EveryUplinkIsAskedForTheAreasItFeeds) {
  ManagerNode node;
  node.Write("lists/up.lst", "");
  const std::string e = node.dir("echo");
  // FED names the uplink as an ordinary link and ALSO.FED names it with -y; both count as fed by
  // it. MINE has just our own downlink, so it must not be asked for.
  node.Config("ManagerUpLink 2:5030/1 AreaFix " + (node / "lists/up.lst") + " uppass\r\n" +
                  "ManagerUpLink 2:5030/1 AreaFix " + (node / "lists/up.lst") + " uppass\r\n" +
                  "ManagerUpLink 2:5040/1 Robot " + (node / "lists/up.lst") + " other\r\n" +
                  "Link 2:5040/1 #o\r\n",
              "EchoArea FED " + e + "f -$ -$gA 2:5030/1 2:5020/1\r\n" + "EchoArea MINE " + e +
                  "m -$ -$gA 2:5020/1\r\n" + "EchoArea ALSO.FED " + e + "a -$ -$gA -y2:5030/1\r\n");
  ManagerOutcome out;
  node.WithRun([&](ServRun& sr) {
    // The empty address sets no limit, so all uplinks are considered.
    out = RunRelink(sr.run.io(), sr.cfg, sr.store, sr.netmail, {}, sr.run.program_dir);
  });
  // The second entry of 2:5030/1 follows the first and is passed over; the
  // uplink 2:5040/1 feeds nothing and gets nothing.
  EXPECT_EQ(out.netmail, 1u);
  const std::vector<StoredMsg> r = node.Replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].h.to, "AreaFix");
  // The uplink's robot expects the password as the subject, just as our own Echo Manager does from
  // its links.
  EXPECT_EQ(r[0].h.subject, "uppass");
  EXPECT_EQ(r[0].h.dest_net, 5030);
  EXPECT_EQ(r[0].text, "+FED\r+ALSO.FED\r" + ManagerNode::Tear());

  // A node that matches no uplink: nothing.
  node.WithRun([&](ServRun& sr) {
    out = RunRelink(sr.run.io(), sr.cfg, sr.store, sr.netmail, {2, 5050, 0xFFFF, 0xFFFF},
                    sr.run.program_dir);
  });
  EXPECT_EQ(out.netmail, 0u);
  node.WithRun([&](ServRun& sr) {
    // 0xFFFF for node and point matches any value, which is how this address selects 2:5030/1.
    out = RunRelink(sr.run.io(), sr.cfg, sr.store, sr.netmail, {2, 5030, 0xFFFF, 0xFFFF},
                    sr.run.program_dir);
  });
  EXPECT_EQ(out.netmail, 1u);
}

TEST(Rescan, TheScanIsAskedForTheLinksOwnAreasOnly) {
  struct Case {
    const char* name;
    std::string extra;
    std::string line;
    std::vector<std::string> tags;  // empty: no rescan at all
    uint32_t days;
  };
  // Link A reads ECHO.ONE alone, so both %All and the mask ECHO.* shrink to that one tag. The
  // order carries the tag as configured, even when the request spells it echo.one.
  const std::vector<Case> cases = {
      {"without ManagerReScan", "", "%Rescan ECHO.ONE", {}, 0},
      {"alone", "ManagerReScan\r\n", "%Rescan", {}, 0},
      {"a tag and days", "ManagerReScan\r\n", "%Rescan echo.one 7", {"ECHO.ONE"}, 7},
      {"the default age",
       "ManagerReScan\r\nManagerReScanDays 14\r\n",
       "%Rescan ECHO.ONE",
       {"ECHO.ONE"},
       14},
      {"an area the link does not read", "ManagerReScan\r\n", "%Rescan ECHO.TWO", {}, 0},
      {"all", "ManagerReScan\r\n", "%Rescan %All 3", {"ECHO.ONE"}, 3},
      {"a mask", "ManagerReScan\r\n", "%Rescan ECHO.* 0", {"ECHO.ONE"}, 0},
      {"another command selects nothing", "ManagerReScan\r\n", "%Rescan %List", {}, 0},
  };
  for (const Case& c : cases) {
    ManagerNode node;
    node.Config(c.extra);
    RequestSpec r;
    r.text = c.line + "\r";
    node.Request(r);
    node.Serv();
    if (c.tags.empty()) {
      // Nothing selected means no order at all, rather than an order with an empty tag list.
      EXPECT_TRUE(node.last_rescans.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(node.last_rescans.size(), 1u) << c.name;
    EXPECT_EQ(node.last_rescans[0].tags, c.tags) << c.name;
    EXPECT_EQ(node.last_rescans[0].link, test::kLinkA) << c.name;
    EXPECT_EQ(node.last_rescans[0].max_age_days, c.days) << c.name;
  }
}

TEST(ReplyForm, TemplateHoldAndDirectFlag) {
  ManagerNode node;
  node.Write("reply.tpl", "Hello @tfname,@return@text-- @fname\r\n");
  // The second Link line for 2:5020/1 adds +H to the link of the base configuration. The password
  // given there still holds, or the request would be refused.
  node.Config("ManagerTemplate " + (node / "reply.tpl") +
              "\r\nManagerReplyDirect\r\nLink 2:5020/1 +H\r\n");
  const std::vector<StoredMsg> replies = node.Ask("+ECHO.TWO\r");
  ASSERT_EQ(replies.size(), 1u);
  // @tfname gives the first word of "Link Sysop", @return a CR, and the CR LF that ends the
  // template becomes a single CR.
  EXPECT_EQ(replies[0].text,
            "Hello Link,\rReport of areas add/remove\r\rArea ECHO.TWO "
            "added\r-- Velmora Tosser\r" +
                ManagerNode::Tear());
  // This is the 0x0181 of the refused request in the next test plus 0x0200, the hold bit.
  EXPECT_EQ(replies[0].h.attribute, 0x0381);
  // The attribute word has no bit for direct mail, so the flag is a kludge line of its own.
  EXPECT_NE(replies[0].kludges.find("\x01"
                                    "FLAGS DIR\r"),
            std::string::npos);
  // Both work files of the reply must be gone when the run ends.
  EXPECT_FALSE(node.Exists("kelvtmpl.$$$"));
  EXPECT_FALSE(node.Exists("out.sq/tempserv.$$$"));
}

TEST(ReplyForm, AMissingTemplateIsReportedAndTheReplyStillGoesOut) {
  ManagerNode node;
  node.Config("ManagerBadTemplate " + (node / "missing.tpl") + "\r\n");
  RequestSpec r;
  // The subject holds the password, so this request is refused and the reply would use
  // ManagerBadTemplate.
  r.subject = "wrong";
  r.text = "%List\r";
  node.Request(r);
  node.Serv();
  const std::vector<StoredMsg> replies = node.Replies();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].h.subject, "Wrong password!");
  EXPECT_EQ(replies[0].h.attribute, 0x0181) << "no hold for a request that was not accepted";
  EXPECT_NE(node.Read("kelvane.log").find("??? Can't open template"), std::string::npos);
}

// A node whose link A asks for ECHO.TWO; the sysop saves kelvane.cfg
// (adding a line) each time the new file is about to be written, `times`
// times in all.
class ConfigSafety : public ::testing::Test {
 protected:
  ConfigSafety() {
    node.Config();
    RequestSpec r;
    r.text = "+ECHO.TWO\r";
    request = node.Request(r);
  }
  void SysopEdits(int times) {
    // The hook outlives this call, so `times` is captured by value, while the running count lives
    // in the fixture.
    io.before_open = [this, times](const std::string& path, int) {
      if (!EndsWith(path, "/kelvane.cf_") || edits >= times) return;
      const std::string cfg = node / "kelvane.cfg";
      // Appends to what is on disk at that moment, so earlier edits stay and the numbers show how
      // many attempts were made.
      test::WriteFile(cfg, test::ReadFile(cfg) + "; edit " + std::to_string(++edits) + "\r\n");
    };
  }
  // Must be declared before the node, which keeps a reference to it and is destroyed first.
  test::FaultIo io;
  ManagerNode node{io};
  std::string request;
  int edits = 0;
};

TEST_F(ConfigSafety, AnEditOfTheSysopDuringTheRewriteIsKept) {
  SysopEdits(1);
  node.Serv();
  const std::string text = node.Read("kelvane.cfg");
  EXPECT_NE(text.find("; edit 1\r\n"), std::string::npos);
  // Both links are written short, as node numbers within our own 2:5020.
  EXPECT_NE(text.find("two -$ -$gA 1 2\r\n"), std::string::npos);
  ASSERT_EQ(node.Replies().size(), 1u);
  EXPECT_EQ(node.Replies()[0].text,
            "Report of areas add/remove\r\n\r\nArea ECHO.TWO added\r\n" + ManagerNode::Tear());
}

TEST_F(ConfigSafety, AFileThatKeepsChangingIsNotClobberedAndTheLinkIsTold) {
  // Far more than the number of attempts, so no attempt finds the file at rest.
  SysopEdits(100);
  node.Serv();
  io.before_open = nullptr;
  const std::string text = node.Read("kelvane.cfg");
  EXPECT_NE(text.find("; edit 3\r\n"), std::string::npos);
  EXPECT_EQ(text.find("two -$ -$gA 1 2"), std::string::npos);
  const std::vector<StoredMsg> replies = node.Replies();
  ASSERT_EQ(replies.size(), 1u);
  // The reply must not report a subscription that was never saved.
  EXPECT_EQ(replies[0].text.find("Area ECHO.TWO added"), std::string::npos);
  EXPECT_NE(replies[0].text.find("Please send it again later"), std::string::npos);
}

TEST_F(ConfigSafety, AFailedRewriteEndsTheRunWithTheOldFileIntact) {
  const std::string before = node.Read("kelvane.cfg");
  // The fault stays in force, so trying again could not hide it.
  io.FailAlways(test::Op::kFDataSync, EIO, "kelvane.cf_");
  // The request is marked after the configuration has been saved; the exception therefore leaves
  // it waiting.
  EXPECT_THROW(node.Serv(), Fatal);
  EXPECT_EQ(node.Read("kelvane.cfg"), before);
  EXPECT_FALSE(node.Exists("kelvane.cf_"));
  // The request was not marked: the next run answers it.
  EXPECT_EQ(node.AttributeOf(request), kAttrPrivate);
}

}  // namespace
}  // namespace kv
