// Link settings by request: the "Status change" reply and the Link line
// written back in its normal form, in whichever file holds it.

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

class SettingsTest : public ::testing::Test {
 protected:
  std::vector<StoredMsg> Ask(const std::string& text, RequestSpec r = {}) {
    r.text = text;
    node.Request(r);
    node.Serv();
    return node.Replies();
  }
  static std::string T(const std::string& text) { return text + ManagerNode::Tear(); }
  bool Has(const std::string& file, const std::string& s) const {
    return node.Read(file).find(s) != std::string::npos;
  }
  ManagerNode node;
};

TEST_F(SettingsTest, OneReplyForAllChangesAndTheLinkLineInNormalForm) {
  node.Config();
  const std::vector<StoredMsg> r =
      Ask("%Status\r%Password newpass\r%Packer arj\r%PktSize 200K,1000K\r%PKTPass pw\r");
  ASSERT_EQ(r.size(), 2u);
  // %Status before %Password shows the old values.
  EXPECT_NE(r[0].text.find("Password for Echo Manager - secret\r"), std::string::npos);
  EXPECT_EQ(r[1].text, T("Status change for 2:5020/1.0\r\n\r\n"
                         "Password changed to newpass\r\n"
                         "Archiver changed to ARJ\r\n"
                         "Max packet size changed to 204800\r\n"
                         "Max archive size changed to 1024000\r\n"));
  // The bundle size had no flag on the line, so it stays off it.
  EXPECT_TRUE(
      Has("kelvane.cfg", "Link 2:5020/1.0 ~\"Link Sysop\" 204800 #newpass $AB &ARJ ?pw @1\r\n"));
  EXPECT_TRUE(Has("kelvane.cfg", "Link 2:5020/2 #bpass $A\r\n"));

  // The next run reads the new password.
  RequestSpec next;
  next.subject = "newpass";
  const std::vector<StoredMsg> again = Ask("%Help\r", next);
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(again[2].h.subject, "Reply from Velmora Tosser Echo Manager");
}

TEST_F(SettingsTest, TheLinkLineIsRewrittenInTheIncludedFileThatHoldsIt) {
  node.Write("links.cfg", "; links\r\nLink 2:5020/1 #secret $AB +H\r\nLink 2:5020/1 &ZIP\r\n");
  node.Config("Include " + (node / "links.cfg") + "\r\n");
  // Link A is defined in the included file only, twice.
  std::string cfg = node.Read("kelvane.cfg");
  const size_t a = cfg.find("Link 2:5020/1 ");
  cfg.erase(a, cfg.find("\r\n", a) + 2 - a);
  node.Write("kelvane.cfg", cfg);
  const std::string main_before = node.Read("kelvane.cfg");
  Ask("%Password other\r");
  // Only the first line of the link is written, with everything the two said.
  EXPECT_EQ(node.Read("links.cfg"),
            "; links\r\nLink 2:5020/1.0 #other $AB &ZIP +H \r\nLink 2:5020/1 &ZIP\r\n");
  EXPECT_EQ(node.Read("links.bak"),
            "; links\r\nLink 2:5020/1 #secret $AB +H\r\nLink 2:5020/1 &ZIP\r\n");
  EXPECT_EQ(node.Read("kelvane.cfg"), main_before);
}

TEST_F(SettingsTest, ValuesThatWouldChangeOtherOptionsAreRefused) {
  node.Config();
  const std::vector<StoredMsg> r =
      Ask("%Password \"x +U $ABCDEFG\"\r%PKTPass \"a $Z\"\r%Password\r%Packer NOSUCH\r");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].text,
            T("Status change for 2:5020/1.0\r\n\r\n"
              "Password not changed: the new one is empty or holds blanks or quotes\r\n"
              "Packet password not changed: the new one is empty or holds blanks or quotes\r\n"
              "Password not changed: the new one is empty or holds blanks or quotes\r\n"));
  // The line is still written in normal form, with the old values.
  EXPECT_TRUE(Has("kelvane.cfg", "Link 2:5020/1.0 ~\"Link Sysop\" #secret $AB &ZIP \r\n"));
  EXPECT_EQ(node.Read("kelvane.cfg").find("ABCDEFG"), std::string::npos);
}

TEST_F(SettingsTest, PackerUnknownUndoesAnEarlierOneOfTheRequest) {
  node.Config();
  const std::vector<StoredMsg> r = Ask("%Packer ARJ\r%Packer RAR\r");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].text, T("Status change for 2:5020/1.0\r\n\r\n"));
}

TEST_F(SettingsTest, AddressSwitchActsForAnotherLinkOnlyForALinkManager) {
  node.Config("LinkManager 2:5020/1\r\n");
  const std::string two = "EchoArea ECHO.TWO " + node.dir("echo") + "two -$ -$gA";
  Ask("%Address 2:5020/2\r-ECHO.TWO\r%Password mine\r");
  EXPECT_TRUE(Has("kelvane.cfg", two + "\r\n")) << "2:5020/2 left ECHO.TWO";
  // Settings stay with the requesting link's own line.
  EXPECT_TRUE(Has("kelvane.cfg", "LinkManager 2:5020/1.0 ~\"Link Sysop\" #mine $AB &ZIP \r\n"));
  EXPECT_TRUE(Has("kelvane.cfg", "Link 2:5020/2 #bpass $A\r\n"));

  // 2:5020/2 is no LinkManager: its %Address is ignored.
  ManagerNode n;
  n.Config();
  RequestSpec b;
  b.orig = test::kLinkB;
  b.subject = "bpass";
  b.text = "%Address 2:5020/1\r-ECHO.ONE\r";
  n.Request(b);
  n.Serv();
  EXPECT_NE(n.Read("kelvane.cfg").find("one -$ -$gA 1\r\n"), std::string::npos);
}

}  // namespace
}  // namespace kv
