// SERV, HAND and RELINK through the binary. Disabled while the run driver
// refuses these commands ("... is not available in this build"): enable
// them (drop the  prefix) once the driver calls RunServ, RunHand
// and RunRelink and packs afterwards.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "ftn/msg_format.h"
#include "manager/manager_node.h"
#include "support/node.h"
#include "support/temp_dir.h"

namespace kv::test {
namespace {

// A node with link 2:5020/1 ("secret", groups A) and two areas; the
// netmail area "net" holds the requests and receives the replies.
void MakeNode(const Node& node) {
  for (const char* d : {"net", "echo", "out"}) ::mkdir((node / d).c_str(), 0777);
  node.Write("compress.cfg", "");
  node.Write("kelvane.cfg",
             "Address 2:5020/100\r\nLogFile kelvane.log\r\nLogLevel 10\r\n"
             "Outbound " +
                 (node / "out") + "\r\nEchoPath " + (node / "echo/") +
                 "\r\nManagerName EchoManager\r\nNetArea NETMAIL " + (node / "net/") +
                 "\r\nBadArea BAD " + (node / "echo/bad") + "\r\nDupeArea DUPES " +
                 (node / "echo/dupes") +
                 "\r\nLink 2:5020/1 #secret $A\r\n"
                 "EchoArea ONE " +
                 (node / "echo/one") +
                 " -$ -$gA 2:5020/1\r\n"
                 "EchoArea TWO " +
                 (node / "echo/two") + " -$ -$gA\r\n");
}

void WriteRequest(const Node& node, const std::string& text) {
  MsgFileHeader h;
  h.from = "Link Sysop";
  h.to = "EchoManager";
  h.subject = "secret";
  h.orig_net = 5020;
  h.orig_node = 1;
  h.dest_net = 5020;
  h.dest_node = 100;
  h.attribute = kAttrPrivate;
  std::vector<uint8_t> b = h.Encode();
  b.insert(b.end(), text.begin(), text.end());
  b.push_back(0);
  WriteBytes(node / "net/1.msg", b);
}

TEST(ServBinary, SubscriptionByNetmailRewritesTheConfiguration) {
  Node node;
  MakeNode(node);
  WriteRequest(node, "+TWO\r%Query\r");
  const RunOutput out = node.Run({"SERV"});
  EXPECT_EQ(out.status, 0) << out.screen;
  EXPECT_NE(node.Read("kelvane.cfg").find("two -$ -$gA 1\r\n"), std::string::npos);
  EXPECT_TRUE(node.Exists("kelvane.bak"));
  EXPECT_EQ(ManagerNode::ReadMsg(node / "net/1.msg").h.attribute, kAttrPrivate | kAttrReceived);
  // The query (at once) and the report of the subscription (at the end).
  EXPECT_TRUE(node.Exists("net/2.msg"));
  EXPECT_EQ(ManagerNode::ReadMsg(node / "net/3.msg").text,
            "Report of areas add/remove\r\n\r\nArea TWO added\r\n" + ManagerNode::Tear());
  EXPECT_NE(node.Log().find("Real message from 2:5020/1.0"), std::string::npos);
}

TEST(ServBinary, HandMasksThePasswordInTheLog) {
  Node node;
  MakeNode(node);
  const RunOutput out = node.Run({"HAND", "2:5020/1", "#password", "n3w", "#list"});
  EXPECT_EQ(out.status, 0) << out.screen;
  EXPECT_NE(node.Read("kelvane.cfg").find("#n3w"), std::string::npos);
  EXPECT_EQ(node.Log().find("n3w"), std::string::npos) << "neither the request line nor Executed:";
}

}  // namespace
}  // namespace kv::test
