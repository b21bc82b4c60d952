// SERV end to end inside one process: request *.msg files in the netmail
// directory of a node, the replies read back byte by byte, the
// configuration files read back after the rewrite.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "manager/manager_node.h"
#include "support/fault_io.h"
#include "support/temp_dir.h"

namespace kv {
namespace {

using test::kLinkA;
using test::kLinkB;
using test::kNode;
using test::ManagerNode;
using test::RequestSpec;
using test::StoredMsg;

// Builds one area line without its line end; the caller appends the \r\n. With links "-z2:5020/1
// 2" and tag LOCKED it gives "EchoArea LOCKED <dir>x -$ -$gA -z2:5020/1 2". Empty links leave no
// trailing blank. Since the tests compare whole lines with the rewritten file, the spacing here
// must match what they expect there byte for byte.
std::string Line(const std::string& tag, const std::string& links, const std::string& dir,
                 const std::string& group = "A") {
  return "EchoArea " + tag + " " + dir + "x -$ -$g" + group + (links.empty() ? "" : " " + links);
}

// Gives each test a node of its own. A test calls node.Config() first, stores its requests, then
// runs node.Serv(), which loads the configuration from disk again, so a second Serv() in a test
// works on what the first one wrote.
class ServTest : public ::testing::Test {
 protected:
  // One request of link A (password "secret") with `text`.
  std::string Ask(const std::string& text, RequestSpec r = {}) {
    // The fixture's Ask only stores the request and returns its path; nothing is answered until
    // node.Serv(). ManagerNode::Ask, called on local nodes below, also runs SERV and returns the
    // replies. Text set in the spec is overwritten here.
    r.text = text;
    return node.Request(r);
  }
  // Tear() begins with a \r of its own, so a text that already ends its last line is followed by
  // an empty line before the tear line.
  std::string ReplyText(const std::string& text) const { return text + ManagerNode::Tear(); }
  std::string Cfg() const { return node.Read("kelvane.cfg"); }
  bool CfgHas(const std::string& s) const { return Cfg().find(s) != std::string::npos; }

  ManagerNode node;
};

TEST_F(ServTest, SubscribeByTagRewritesTheAreaLineAndReports) {
  node.Config();
  // Taken before the run, because kelvane.bak must afterwards hold exactly this text.
  const std::string before = Cfg();
  const std::string request = Ask("+ECHO.TWO\r");
  const ManagerOutcome out = node.Serv();
  EXPECT_EQ(out.requests, 1u);
  EXPECT_TRUE(out.config_changed);

  const std::vector<StoredMsg> replies = node.Replies();
  ASSERT_EQ(replies.size(), 1u);
  const StoredMsg& r = replies[0];
  EXPECT_EQ(r.text, ReplyText("Report of areas add/remove\r\n\r\nArea ECHO.TWO added\r\n"));
  EXPECT_EQ(r.h.to, "Link Sysop");
  EXPECT_EQ(r.h.subject, "Reply from Velmora Tosser Echo Manager");
  EXPECT_EQ(r.h.attribute, 0x0181);
  EXPECT_EQ(r.h.dest_node, 1);
  EXPECT_EQ(r.h.orig_node, 100);
  EXPECT_NE(r.kludges.find("\x01MSGID: 2:5020/100.0 "), std::string::npos);

  // The area was configured with "2:5020/2" alone. The rewritten line lists link A before it and
  // shortens both addresses to the node number, as they share zone and net with the node's
  // 2:5020/100. ECHO.ONE below keeps its long "2:5020/1 2", which shows that it was copied and not
  // written anew.
  EXPECT_TRUE(CfgHas("EchoArea ECHO.TWO " + node.dir("echo") + "two -$ -$gA 1 2\r\n"));
  EXPECT_TRUE(CfgHas("EchoArea ECHO.ONE " + node.dir("echo") + "one -$ -$gA 2:5020/1 2\r\n"))
      << "lines the request does not change are copied as they are";
  EXPECT_EQ(node.Read("kelvane.bak"), before);
  EXPECT_FALSE(node.Exists("kelvane.cf_"));
  // Without ManagerKill the request file stays in the netmail directory, and the Received bit
  // keeps the next run from answering it again.
  EXPECT_EQ(node.AttributeOf(request), kAttrPrivate | kAttrReceived);
  EXPECT_FALSE(node.Exists("tempsqd.$$$"));
}

// A link's second request of the same run sees what its first one did:
// the areas the run holds carry the new links, not those it read.
TEST_F(ServTest, ALaterRequestOfTheRunSeesTheLinksAnEarlierAnswerGave) {
  node.Config();
  Ask("+ECHO.TWO\r");
  Ask("%Query\r");
  node.Serv();
  const std::vector<StoredMsg> replies = node.Replies();
  ASSERT_EQ(replies.size(), 2u);
  // replies[1] answers the second request. Link A had only ECHO.ONE when the configuration was
  // loaded, so ECHO.TWO can appear here only through the first request of the same run.
  EXPECT_NE(replies[1].text.find("ECHO.TWO"), std::string::npos) << replies[1].text;
  EXPECT_NE(replies[1].text.find("ECHO.ONE"), std::string::npos) << replies[1].text;
}

// The rules of an area are sent with the one CR of FTN message text for
// every line end of the file, and, with Charset, their 8-bit text names
// its character set; the 7-bit report beside them names none.
TEST_F(ServTest, RulesFileGetsFtnLineEndsAndItsCharset) {
  node.Config("ManagerSendRules\r\nCharset CP866\r\n");
  // The rules file has the area's base path, echo/two, with the extension sqr. Its three lines end
  // in \n, \r\n and \r, so every kind of line end has to come out as a single \r.
  node.Write("echo/two.sqr", "Rule one\nRule \x84\xa2\xa0\r\nRule three\r");
  Ask("+ECHO.TWO\r");
  node.Serv();
  const std::vector<StoredMsg> replies = node.Replies();
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].text,
            ReplyText("Report of areas add/remove\r\n\r\nArea ECHO.TWO added\r\n"));
  EXPECT_EQ(replies[0].kludges.find("CHRS"), std::string::npos) << replies[0].kludges;
  EXPECT_EQ(replies[1].text, ReplyText("Rule one\rRule \x84\xa2\xa0\rRule three\r"));
  // The literal is split after \x01 because C is a hexadecimal digit: written in one piece, the
  // escape would swallow the C of CHRS.
  EXPECT_NE(replies[1].kludges.find("\x01"
                                    "CHRS: CP866 2\r"),
            std::string::npos)
      << replies[1].kludges;
}

TEST_F(ServTest, RepliesForEachOutcomeOfASubscription) {
  // `changed` tells whether the bytes of kelvane.cfg may differ after the run, which is checked
  // apart from the wording of the reply.
  struct Case {
    const char* name;
    std::string request;
    std::string reply;  // after "Report of areas add/remove\r\n\r\n"; "-": no reply at all
    bool changed;
  };
  // An exact tag always earns a line, even a refusal, while a mask without a match earns no reply.
  // A misspelt command is taken for a tag and reported in upper case. Repeated lines for one area
  // leave a single record with the last result: ECHO.TWO, added twice and then removed, ends as it
  // began, so the file is unchanged. Of the 200 letters of the overlong tag the report shows 59.
  const std::vector<Case> cases = {
      {"already connected", "+ECHO.ONE\r", "Area ECHO.ONE already connected for You\r\n", false},
      {"unsubscribe", "-ECHO.ONE\r", "Area ECHO.ONE deleted\r\n", true},
      {"not connected", "-ECHO.TWO\r", "Area ECHO.TWO is not connected for You\r\n", false},
      {"outside the link's groups", "+ECHO.C\r", "Area ECHO.C is not available for You\r\n", false},
      {"unknown area", "+NO.SUCH\r", "Area NO.SUCH not found\r\n", false},
      {"misspelt command", "%Lsit\r", "Area %LSIT not found\r\n", false},
      {"bare tag, lower case", "echo.two\r", "Area ECHO.TWO added\r\n", true},
      {"plus and a blank", "+ echo.two\r", "Area ECHO.TWO added\r\n", true},
      {"twice, then off: one record", "+ECHO.TWO\r+ECHO.TWO\r-ECHO.TWO\r",
       "Area ECHO.TWO is not connected for You\r\n", false},
      {"a lone plus adds nothing", "+\r", "-", false},
      {"overlong tag", "+" + std::string(200, 'Q') + "\r",
       "Area " + std::string(59, 'Q') + " not found\r\n", false},
      {"mask that matches nothing", "+NOPE.*\r", "-", false},
  };
  for (const Case& c : cases) {
    // A fresh node for each case keeps one case's rewritten configuration and replies out of the
    // next.
    ManagerNode n;
    n.Config();
    const std::string before = n.Read("kelvane.cfg");
    const std::vector<StoredMsg> replies = n.Ask(c.request);
    // This has to be an ASSERT: replies[0] is read below and must exist.
    ASSERT_EQ(replies.size(), c.reply == "-" ? 0u : 1u) << c.name;
    if (c.reply != "-") {
      EXPECT_EQ(replies[0].text, ReplyText("Report of areas add/remove\r\n\r\n" + c.reply))
          << c.name;
    }
    EXPECT_EQ(n.Read("kelvane.cfg") != before, c.changed) << c.name;
  }
}

TEST_F(ServTest, MasksAndGroupsSelectAvailableAreasWithoutRefusals) {
  node.Config();
  Ask("+*\r");
  node.Serv();
  std::vector<StoredMsg> replies = node.Replies();
  ASSERT_EQ(replies.size(), 1u);
  // ECHO.ONE is connected already and ECHO.C is outside the groups: no
  // line for either.
  EXPECT_EQ(replies[0].text,
            ReplyText("Report of areas add/remove\r\n\r\nArea ECHO.TWO added\r\n"));

  // A second node is needed because link A now has ECHO.TWO on the first, where removing group A
  // would report two areas. Here it has only ECHO.ONE, and ECHO.TWO, though in the group, gets no
  // "not connected" line.
  ManagerNode n2;
  n2.Config();
  replies = n2.Ask("-%Group A\r");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].text,
            ReplyText("Report of areas add/remove\r\n\r\nArea ECHO.ONE deleted\r\n"));
}

TEST_F(ServTest, PassiveAndActive) {
  node.Config();
  Ask("%Passive ECHO.ONE\r");
  node.Serv();
  // The passive mark is the -y before the node number; link B's entry on the same line stays bare.
  EXPECT_TRUE(CfgHas("one -$ -$gA -y1 2\r\n"));
  // %Pause acts as %Passive and finds the area passive already, from the file the first run wrote.
  // %Resume for an unknown area adds no line to the report.
  Ask("%Pause ECHO.ONE\r%Resume NO.SUCH\r");
  node.Serv();
  // Without a tag, %Active covers the link's passive areas; ECHO.TWO, to which link A is not
  // connected, is not mentioned.
  Ask("%Active\r");
  node.Serv();
  EXPECT_TRUE(CfgHas("one -$ -$gA 1 2\r\n"));
  const std::vector<StoredMsg> replies = node.Replies();
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0].text,
            ReplyText("Report of areas add/remove\r\n\r\nArea ECHO.ONE passivated\r\n"));
  EXPECT_EQ(replies[1].text, ReplyText("Report of areas add/remove\r\n\r\nArea ECHO.ONE is "
                                       "already passive for You\r\n"));
  EXPECT_EQ(replies[2].text,
            ReplyText("Report of areas add/remove\r\n\r\nArea ECHO.ONE activated\r\n"));
}

TEST_F(ServTest, ARequestNeverChangesAnotherLink) {
  // The second argument replaces the default areas. Link A is locked (-z) in LOCKED and absent
  // from SHARED, whose other entries carry marks that the rewrite has to keep.
  node.Config({}, Line("LOCKED", "-z2:5020/1 2", node.dir("echo")) + "\r\n" +
                      Line("SHARED", "2:5020/2 -x3 -y4", node.dir("echo")) + "\r\n");
  Ask("-LOCKED\r+SHARED\r%Passive LOCKED\r");
  node.Serv();
  EXPECT_TRUE(CfgHas(Line("LOCKED", "-z2:5020/1 2", node.dir("echo")) + "\r\n"))
      << "a locked link is never changed";
  EXPECT_TRUE(CfgHas(Line("SHARED", "1 2 -x3 -y4", node.dir("echo")) + "\r\n"))
      << "the other links keep their marks";
}

TEST_F(ServTest, BadSendersGetTheirReplyOnly) {
  struct Case {
    const char* name;
    RequestSpec r;
    std::string subject;
  };
  RequestSpec unknown;
  unknown.orig = test::kStrangerAddr;
  RequestSpec wrong;
  wrong.subject = "guess";
  RequestSpec nopass;  // a link without an Echo Manager password
  nopass.orig = {2, 5020, 3, 0};
  nopass.subject = "";
  const std::vector<Case> cases = {
      {"unknown link", unknown, "Unknown link!"},
      {"wrong password", wrong, "Wrong password!"},
      {"link without password", nopass, "Wrong password!"},
  };
  for (const Case& c : cases) {
    ManagerNode n;
    n.Config("Link 2:5020/3 $AB\r\n");
    const std::string before = n.Read("kelvane.cfg");
    RequestSpec r = c.r;
    // Each command would leave a trace if it were carried out: a changed area line, a changed
    // password or a list in the reply. The refusal stands in the subject, and the text is the tear
    // line alone.
    r.text = "+ECHO.TWO\r%Password hacked\r%List\r";
    const std::string path = n.Request(r);
    n.Serv();
    const std::vector<StoredMsg> replies = n.Replies();
    ASSERT_EQ(replies.size(), 1u) << c.name;
    EXPECT_EQ(replies[0].h.subject, c.subject) << c.name;
    EXPECT_EQ(replies[0].text, ManagerNode::Tear()) << c.name;
    EXPECT_EQ(n.Read("kelvane.cfg"), before) << c.name;
    // Refused requests are marked too, so a later run does not send the refusal again.
    EXPECT_EQ(n.AttributeOf(path) & kAttrReceived, kAttrReceived) << c.name;
  }
}

TEST_F(ServTest, SubjectSwitchesStandForAnEmptyBody) {
  struct Case {
    const char* name;
    std::string subject;
    std::string text;
    size_t replies;
  };
  // Switches are read in either case and each gives a reply of its own, so "-l -Q" makes two. With
  // "%Help" in the body the count is 1, not 2, because only the body is obeyed.
  const std::vector<Case> cases = {
      {"password alone", "secret", "", 0},
      {"list and query", "secret -l -Q", "", 2},
      {"password glued to text is accepted", "secretXYZ   -h", "", 1},
      {"a body makes the switches count for nothing", "secret -l -q", "%Help\r", 1},
      {"a blank body counts as empty", "secret -n", "\r\r  \r", 1},
  };
  for (const Case& c : cases) {
    ManagerNode n;
    n.Config();
    RequestSpec r;
    r.subject = c.subject;
    r.text = c.text;
    n.Request(r);
    n.Serv();
    EXPECT_EQ(n.Replies().size(), c.replies) << c.name;
  }
}

TEST_F(ServTest, WhichNetmailIsARequest) {
  node.Config("ManagerIgnoreFrom \"Bad Guy\"\r\n");
  RequestSpec received;
  received.attribute = kAttrPrivate | kAttrReceived;
  RequestSpec to_someone;
  to_someone.to = "Sysop";
  RequestSpec ignored;
  ignored.from = "bad guy";
  RequestSpec not_ours;
  not_ours.dest = {2, 5020, 200, 0};
  // Each of these four differs from a valid request in one field, so each rule is tested alone.
  // ManagerIgnoreFrom matches "bad guy" whatever its case, and the `lower` request shows the same
  // for the addressee.
  for (RequestSpec r : {received, to_someone, ignored, not_ours}) {
    r.text = "%Help\r";
    node.Request(r);
  }
  RequestSpec lower;
  lower.to = "echomanager";
  lower.text = "%Help\r";
  node.Request(lower);
  const ManagerOutcome out = node.Serv();
  EXPECT_EQ(out.requests, 1u);
  EXPECT_EQ(node.Replies().size(), 1u);
}

TEST_F(ServTest, ManagerKillDeletesTheRequest) {
  node.Config("ManagerKill\r\n");
  RequestSpec r;
  // Without ManagerKill this bit would make SERV pass the request over; with it, deletion is what
  // marks a request as done.
  r.attribute = kAttrPrivate | kAttrReceived;  // processed again with ManagerKill
  r.text = "%Help\r";
  const std::string path = node.Request(r);
  node.Serv();
  EXPECT_FALSE(test::FileExists(path));
  EXPECT_EQ(node.Replies().size(), 1u);
}

TEST_F(ServTest, TheRequestEndsAtTearKludgeOrOrigin) {
  struct Case {
    const char* name;
    std::string text;
  };
  // %List stands behind the stopping line in each text, so a second reply would mean that the
  // request was read too far.
  const std::vector<Case> cases = {
      {"tear line", "%Help\r--- GoldED\r%List\r"},
      {"tear line with text", "%Help\r---more\r%List\r"},
      {"origin", "%Help\r * Origin: far away (2:5020/1)\r%List\r"},
      {"kludge", "%Help\r\x01Via 2:5020/1\r%List\r"},
  };
  for (const Case& c : cases) {
    ManagerNode n;
    n.Config();
    RequestSpec r;
    r.text = c.text;
    n.Request(r);
    n.Serv();
    EXPECT_EQ(n.Replies().size(), 1u) << c.name;
  }
}

TEST_F(ServTest, RequestLinesAreLoggedWithPasswordsMasked) {
  node.Config();
  Ask("%Password n3wpass\r%PKTPass pkt8word\r%Status\r");
  node.Serv();
  const std::string log = node.Read("kelvane.log");
  // The mask has eight asterisks for the seven letters of n3wpass as well as the eight of
  // pkt8word, so it does not show the length. The searches below cover the whole log, not just the
  // request lines.
  EXPECT_NE(log.find("%Password ********"), std::string::npos);
  EXPECT_NE(log.find("%PKTPass ********"), std::string::npos);
  EXPECT_NE(log.find("%Status"), std::string::npos);
  EXPECT_EQ(log.find("n3wpass"), std::string::npos);
  EXPECT_EQ(log.find("pkt8word"), std::string::npos);
  EXPECT_NE(log.find("Real message from 2:5020/1.0"), std::string::npos);
}

TEST(ServIntake, ARequestThatCannotBeMarkedIsLeftForLater) {
  // Declared before the node, which keeps a reference to it and must not outlive it.
  test::FaultIo io;
  ManagerNode node(io);
  node.Config();
  RequestSpec r;
  r.text = "+ECHO.TWO\r";
  const std::string path = node.Request(r);
  const std::string before = node.Read("kelvane.cfg");
  // Opened for reading it is; for writing (the Received mark) it is not.
  io.Fail({test::Op::kOpen, EACCES, 0, -1, "/net/1.msg", test::FaultIo::OpenFor::kWrite});
  node.Serv();
  // Marking comes before any effect: an answer sent without the mark would be given again by the
  // next run. The attribute is still plain Private, so that run can take the request.
  EXPECT_TRUE(node.Replies().empty());
  EXPECT_EQ(node.Read("kelvane.cfg"), before);
  EXPECT_EQ(node.AttributeOf(path), kAttrPrivate);
  EXPECT_NE(node.Read("kelvane.log").find("can't be marked as received"), std::string::npos);
}

}  // namespace
}  // namespace kv
