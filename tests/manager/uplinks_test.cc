// Areas the node does not carry: requests forwarded to the uplinks that
// offer them, pass-through areas left to the uplink alone (orphaned) turned
// into DeletedArea lines, and DeletedArea lines brought back or expired.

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

// Fixture for one node with a single uplink. A test calls Node() first, because the configuration
// has to be on disk before the run, then Ask(), which stores one request, runs the node and
// returns the messages left behind. In these tests message 0 is the answer to the requester and
// message 1, where there is one, goes to the uplink, so the size of the result also shows whether
// the uplink was contacted.
class UplinksTest : public ::testing::Test {
 protected:
  // The uplink 2:5030/1 offers what `offered` lists.
  void Node(const std::string& extra, const std::string& areas, const std::string& offered) {
    // An empty `offered` still creates the list file. That differs from a list that is missing,
    // which has its own case below.
    node.Write("lists/up.lst", offered);
    node.Config("ManagerUpLink 2:5030/1 AreaFix " + (node / "lists/up.lst") + " uppass\r\n" + extra,
                areas);
  }
  // The request is taken by value: `text` overwrites its text field while the sender and password
  // set by the caller stay as they were.
  std::vector<StoredMsg> Ask(const std::string& text, RequestSpec r = {}) {
    r.text = text;
    node.Request(r);
    node.Serv();
    return node.Replies();
  }
  std::string Cfg() const { return node.Read("kelvane.cfg"); }
  bool CfgHas(const std::string& s) const { return Cfg().find(s) != std::string::npos; }
  std::string Dir() const { return node.dir("echo"); }
  static std::string T(const std::string& text) { return text + ManagerNode::Tear(); }
  static std::string Report(const std::string& lines) {
    return T("Report of areas add/remove\r\n\r\n" + lines);
  }

  ManagerNode node;
};

// The request says new.area and the list says NEW.AREA: they match without regard to case, and
// both the answer and the order use upper case. MISSING is on no list, so it is reported to the
// requester and left out of the order.
TEST_F(UplinksTest, AnAreaTheNodeDoesNotCarryIsOrderedFromTheUplinkThatOffersIt) {
  Node({}, {}, "OTHER Some area\r\nNEW.AREA A new area\r\n");
  const std::vector<StoredMsg> r = Ask("+new.area\r+MISSING\r");
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].text, Report("Area NEW.AREA added\r\nArea MISSING not found\r\n"));
  EXPECT_EQ(r[1].h.to, "AreaFix");
  EXPECT_EQ(r[1].h.subject, "uppass");
  EXPECT_EQ(r[1].h.dest_net, 5030);
  EXPECT_EQ(r[1].h.orig_node, 100);
  EXPECT_EQ(r[1].h.attribute, 0x0181);
  EXPECT_EQ(r[1].text, T("+NEW.AREA\r"));
  // Created for the next run: pass-through, the uplink and the requester.
  const std::string created = node.Read("areas.auto");
  // rfind(..., 0) == 0 is a starts-with test, so the definition must be the first thing in the
  // file. The options after -$g are left open here, and the address and links are checked on their
  // own.
  EXPECT_EQ(created.rfind("EchoArea   NEW.AREA " + Dir() + "auto0000 -$ -0 -$g", 0), 0u) << created;
  // Links are shortened against the -p address 2:5020/100: the requester 2:5020/1 shares zone and
  // net and becomes 1, while the uplink 2:5030/1 shares the zone alone and becomes 5030/1.
  EXPECT_NE(created.find(" -p2:5020/100 1 5030/1\r\n"), std::string::npos) << created;
  EXPECT_NE(node.Read("crtreprt.$$$").find("Echo Area NEW.AREA created by Echo Manager"),
            std::string::npos);
}

TEST_F(UplinksTest, NothingIsForwardedWhenItCannotBe) {
  struct Case {
    const char* name;
    std::string extra;
    RequestSpec r;
  };
  RequestSpec from_uplink;
  from_uplink.orig = test::kUplink;
  from_uplink.subject = "uppass";
  const std::vector<Case> cases = {
      {"the requester is an uplink itself", "", from_uplink},
      {"the uplink's list is missing", "", RequestSpec{}},
  };
  for (const Case& c : cases) {
    // A new node for each case, so that an areas.auto made in one case cannot be found in the
    // next.
    ManagerNode n;
    // The case name steers the setup: a name containing "missing" leaves the list file unwritten.
    // Rewording the names can therefore change what is tested.
    if (std::string(c.name).find("missing") == std::string::npos)
      n.Write("lists/up.lst", "NEW.AREA\r\n");
    n.Config("ManagerUpLink 2:5030/1 AreaFix " + (n / "lists/up.lst") + " uppass\r\n");
    RequestSpec r = c.r;
    r.text = "+NEW.AREA\r";
    n.Request(r);
    n.Serv();
    const std::vector<StoredMsg> replies = n.Replies();
    ASSERT_EQ(replies.size(), 1u) << c.name;
    EXPECT_EQ(replies[0].text, Report("Area NEW.AREA not found\r\n")) << c.name;
    EXPECT_FALSE(n.Exists("areas.auto")) << c.name;
  }
}

// Three areas tell the conditions apart. ECHO.PT is pass-through (-0) and loses its last link
// besides the uplink, LONELY is pass-through and has had the uplink alone from the start, and KEPT
// has the uplink alone but no -0.
TEST_F(UplinksTest, APassThroughAreaLeftToItsUplinkBecomesADeletedArea) {
  const std::string pt = "EchoArea ECHO.PT " + Dir() + "pt -$ -$gA -0 2:5030/1 2:5020/1\r\n";
  const std::string lonely = "EchoArea LONELY " + Dir() + "lonely -$ -$gA -0 2:5030/1\r\n";
  const std::string kept = "EchoArea KEPT " + Dir() + "kept -$ -$gA 2:5030/1\r\n";
  Node("ManagerKillOrphan\r\n", pt + lonely + kept, "");
  const std::vector<StoredMsg> r = Ask("-ECHO.PT\r");
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].text, Report("Area ECHO.PT deleted\r\n"));
  // Every orphaned area of the file goes, the one the request left and
  // one that was left before.
  EXPECT_TRUE(CfgHas("DeletedArea  20260310 ECHO.PT " + Dir() + "pt -$ -$gA -0 5030/1\r\n"));
  // LONELY keeps 2:5030/1 as it was typed, because no link left it. The link list of ECHO.PT was
  // written anew when 2:5020/1 left, which is why its uplink appears there as 5030/1.
  EXPECT_TRUE(CfgHas("DeletedArea  20260310 LONELY " + Dir() + "lonely -$ -$gA -0 2:5030/1\r\n"));
  EXPECT_TRUE(CfgHas(kept)) << "an area that keeps messages is never orphaned";
  EXPECT_EQ(r[1].h.to, "AreaFix");
  // One message carries both cancellations, in the order the areas have in the file.
  EXPECT_EQ(r[1].text, T("-ECHO.PT\r-LONELY\r"));
  EXPECT_EQ(node.Read("crtreprt.$$$"),
            "Echo Area ECHO.PT (orphaned) marked as DeletedArea by Echo Manager\r\n"
            "Echo Area LONELY (orphaned) marked as DeletedArea by Echo Manager\r\n");
  EXPECT_NE(node.Read("kelvane.log").find("Echo Area LONELY (orphaned) marked as DeletedArea"),
            std::string::npos);
}

// Same area and request as above without the keyword: the line stays an EchoArea with the uplink
// as its one link, and the single message shows that the uplink was not told.
TEST_F(UplinksTest, WithoutManagerKillOrphanNothingIsOrphaned) {
  const std::string pt = "EchoArea ECHO.PT " + Dir() + "pt -$ -$gA -0 2:5030/1 2:5020/1\r\n";
  Node({}, pt, "");
  const std::vector<StoredMsg> r = Ask("-ECHO.PT\r");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_TRUE(CfgHas("EchoArea ECHO.PT " + Dir() + "pt -$ -$gA -0 5030/1\r\n"));
}

// The line is dated nine days before the run's date of 20260310. Without DeletedAreaDays 30 it
// would already count as expired, see the expiry cases below.
TEST_F(UplinksTest, ADeletedAreaComesBackWhenItsUplinkStillOffersIt) {
  const std::string deleted =
      "DeletedArea  20260301 OLD.ECHO " + Dir() + "old -$ -$gA -0 5030/1\r\n";
  Node("DeletedAreaDays 30\r\n", deleted, "OLD.ECHO\r\n");
  const std::vector<StoredMsg> r = Ask("+OLD.ECHO\r");
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].text, Report("Area OLD.ECHO added\r\n"));
  EXPECT_TRUE(CfgHas("EchoArea   OLD.ECHO " + Dir() + "old -$ -$gA -0 1 5030/1\r\n")) << Cfg();
  EXPECT_EQ(r[1].text, T("+OLD.ECHO\r"));
  EXPECT_EQ(node.Read("crtreprt.$$$"),
            "Deleted Area OLD.ECHO restored to EchoArea by Echo Manager\r\n");
  // The line is restored where it stood, with its old path and options and the requester added as
  // link 1, so nothing is created in areas.auto.
  EXPECT_FALSE(node.Exists("areas.auto"));
}

// The old line is linked to 5040/1, but the list that offers the area belongs to 2:5030/1. The
// line cannot simply be revived with its old link, so it is dropped and a new area is created in
// areas.auto.
TEST_F(UplinksTest, ADeletedAreaAnotherUplinkOffersIsOrderedAnew) {
  const std::string deleted =
      "DeletedArea  20260301 OLD.ECHO " + Dir() + "old -$ -$gA -0 5040/1\r\n";
  Node("DeletedAreaDays 30\r\n", deleted, "OLD.ECHO\r\n");
  const std::vector<StoredMsg> r = Ask("+OLD.ECHO\r");
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].text, Report("Area OLD.ECHO added\r\n"));
  EXPECT_FALSE(CfgHas("OLD.ECHO")) << "the DeletedArea line is gone";
  EXPECT_NE(node.Read("areas.auto").find("EchoArea   OLD.ECHO "), std::string::npos);
  EXPECT_EQ(r[1].text, T("+OLD.ECHO\r"));
}

TEST_F(UplinksTest, ADeletedAreaNobodyOffersIsNotFound) {
  const std::string deleted =
      "DeletedArea  20260301 OLD.ECHO " + Dir() + "old -$ -$gA -0 5030/1\r\n";
  Node("DeletedAreaDays 30\r\n", deleted, "SOMETHING.ELSE\r\n");
  const std::vector<StoredMsg> r = Ask("+OLD.ECHO\r");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].text, Report("Area OLD.ECHO not found\r\n"));
  EXPECT_TRUE(CfgHas(deleted));
}

// A line stays while its age in days is not above DeletedAreaDays, which counts as 0 when absent.
// From 20260310, 20260208 is 30 days back and stays, and 20260207 is 31 days back and goes. A date
// that cannot be read never expires.
TEST_F(UplinksTest, DeletedAreasExpireAfterDeletedAreaDays) {
  struct Case {
    const char* name;
    std::string days;  // DeletedAreaDays line, may be empty
    std::string date;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"no DeletedAreaDays: today stays", "", "20260310", true},
      {"no DeletedAreaDays: yesterday goes", "", "20260309", false},
      {"30 days: 30 days ago stays", "DeletedAreaDays 30\r\n", "20260208", true},
      {"30 days: 31 days ago goes", "DeletedAreaDays 30\r\n", "20260207", false},
      {"a date that does not read stays", "", "2026-3-1", true},
  };
  for (const Case& c : cases) {
    ManagerNode n;
    const std::string line =
        "DeletedArea  " + c.date + " GONE " + n.dir("echo") + "gone -$ -$gA -0 5030/1\r\n";
    n.Config("DelKilledPassThru\r\n" + c.days,
             "EchoArea ECHO.TWO " + n.dir("echo") + "two -$ -$gA 2:5020/2\r\n" + line);
    // DelKilledPassThru is set in every case, so the message base files must share the fate of the
    // line: the checks below expect the same `kept` for both.
    for (const char* ext : {".sqd", ".sqi", ".sql", ".sqp"})
      n.Write("echo/gone" + std::string(ext), "x");
    RequestSpec r;
    r.text = "+ECHO.TWO\r";
    n.Request(r);
    n.Serv();
    EXPECT_EQ(n.Read("kelvane.cfg").find(line) != std::string::npos, c.kept) << c.name;
    EXPECT_EQ(n.Exists("echo/gone.sqd"), c.kept) << c.name;
    EXPECT_EQ(n.Exists("echo/gone.sqp"), c.kept) << c.name;
    if (!c.kept) {
      EXPECT_NE(n.Read("kelvane.log").find("Expired DeletedArea GONE keyword"), std::string::npos)
          << c.name;
    }
  }
}

// GONE and LIVE have the same path. The line of 2020 is long expired and goes, but removing its
// files would destroy the messages of LIVE.
TEST_F(UplinksTest, AnExpiredAreaKeepsFilesThatALiveAreaUses) {
  const std::string line = "DeletedArea  20200101 GONE " + Dir() + "shared -$ -$gA -0 5030/1\r\n";
  Node("DelKilledPassThru\r\n", "EchoArea LIVE " + Dir() + "shared -$ -$gA 2:5020/1\r\n" + line,
       "");
  node.Write("echo/shared.sqd", "x");
  // The request names LIVE, not GONE: expiry does not wait for a request about the deleted area.
  Ask("%Passive LIVE\r");
  EXPECT_FALSE(CfgHas(line));
  EXPECT_TRUE(node.Exists("echo/shared.sqd"));
}

}  // namespace
}  // namespace kv
