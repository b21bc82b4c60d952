// The outbound commands end to end with the real binary: OUT, IN OUT,
// PACK with the real zip and BinkleyTerm flow files, RESCAN, KILL, and
// netmail packing at the end of a run.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "outbound/netmail_fixture.h"
#include "outbound/scan_fixture.h"
#include "support/child_process.h"
#include "support/hex.h"
#include "support/node.h"
#include "support/packet_builder.h"
#include "support/squish_reader.h"

namespace kv::test {
namespace {

using Subjects = std::vector<std::string>;

// Node 2:5020/100 with links /1 and /2 in BinkleyTerm style, bundles by
// the real zip.
std::string NodeConfig(const std::string& extra = "") {
  // The text of extra follows the last Link line, so it must be made of whole lines with their own
  // line ends. The KILL test adds a third link this way, and the transit test its PackNetmail
  // keyword.
  return "Address 2:5020/100\n"
         "LogFile kelvane.log\n"
         "LogLevel 10\n"
         "SendStatistic\n"
         "Outbound out\n"
         "WorkDir work/\n"
         "Inbound in/\n"
         "Duplicates 100\n"
         "BinkMode\n"
         "DefaultPacker ZIP\n"
         "NetArea NETMAIL netmail/\n"
         "BadArea BAD msgbase/bad\n"
         "DupeArea DUPES msgbase/dupes\n"
         "EchoArea FIDO.TEST msgbase/fidotest 2:5020/1 2:5020/2\n"
         "Link 2:5020/1\n"
         "Link 2:5020/2\n" +
         extra;
}

// Tests call this before their first run. The empty in/.keep puts the inbound directory in place
// even where a test drops no packet into it.
void SetUpNode(Node& node, const std::string& extra = "") {
  node.Write("kelvane.cfg", NodeConfig(extra));
  node.Write("compress.cfg", ExampleFile("compress.cfg"));
  node.Write("in/.keep", "");
}

// Writes straight into the message base and not through IN, so the message is a local one that a
// later OUT has to find by scanning. The path and the area name must match the EchoArea line of
// NodeConfig.
void PutLocal(const Node& node, const std::string& subject, const std::string& serial) {
  AreaMessage s;
  s.subject = subject;
  s.serial = serial;
  PutMessageInto(node / "msgbase/fidotest", "FIDO.TEST", s);
}

// Nothing is merged here: a message sent to the link twice is listed twice, which is how the tests
// tell a second sending from none. A link without packets gives an empty list.
Subjects SentTo(const Node& node, const FtnAddress& link) {
  Subjects out;
  for (const SentMessage& m : SentMessages(node / "out.sq/"))
    if (m.link == link) out.push_back(m.subject);
  return out;
}

bool Contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

// The packets inside a zip bundle, by the real unzip, read back strictly.
std::vector<SentMessage> Unzipped(const Node& node, const std::string& bundle) {
  // The directory has a fixed name and mkdir may find it there already. Whatever an earlier call
  // left in it would be listed again, so a caller with several bundles has to empty it between
  // calls.
  const std::string dir = node / "unzipped/";
  ::mkdir(dir.c_str(), 0777);
  ChildProcess unzip;
  // With -o unzip overwrites without asking, as a question would leave the test waiting for the
  // timeout. Its output goes to unzip.screen, which is quoted if it fails.
  EXPECT_TRUE(unzip.Start({"unzip", "-o", "-qq", bundle, "-d", dir}, node / "unzip.screen"));
  EXPECT_EQ(unzip.Wait(std::chrono::seconds(30)), 0) << ReadFile(node / "unzip.screen");
  std::vector<SentMessage> out;
  for (const std::string& name : ListDir(dir)) {
    // The addresses are those of the packet header, so all messages of one packet get the same
    // pair, the link being the header's destination.
    WrittenPacket p = ParseWrittenPacket(ReadBytes(dir + name));
    EXPECT_TRUE(p.ok) << name;
    for (const WrittenMessage& w : p.messages)
      out.push_back({name, p.header.origin, p.header.destination, w.subject, w.text});
  }
  return out;
}

TEST(Out, LocalMessagesGoToEveryLinkOnce) {
  Node node;
  SetUpNode(node);
  PutLocal(node, "hello links", "00000001");
  RunOutput out = node.Run({"OUT"});
  ASSERT_EQ(out.status, 0) << out.screen;
  EXPECT_EQ(SentTo(node, kL1), Subjects{"hello links"});
  EXPECT_EQ(SentTo(node, kL2), Subjects{"hello links"});
  std::vector<SentMessage> sent = SentMessages(node / "out.sq/");
  ASSERT_EQ(sent.size(), 2u);
  // The net is written once and the nodes after it share it: links 1 and 2 and our own 100 become
  // "5020/1 2 100".
  EXPECT_TRUE(Contains(sent[0].text, "SEEN-BY: 5020/1 2 100\r")) << sent[0].text;
  EXPECT_TRUE(Contains(sent[0].text, "\x01PATH: 5020/100\r")) << sent[0].text;
  EXPECT_TRUE(Contains(node.Log(), "Scanning areas")) << node.Log();
  // The figure counts messages and not copies: one message went to two links, and both the total
  // and the area line say 1.
  EXPECT_TRUE(Contains(node.Log(), "Total: sent - 1")) << node.Log();
  EXPECT_TRUE(Contains(node.Log(), "FIDO.TEST: sent - 1")) << node.Log();

  // Nothing new: nothing more goes out.
  ASSERT_EQ(node.Run({"OUT"}).status, 0);
  // The packets of the first run are still there, so the count stays at 2; a repeated sending
  // would raise it.
  EXPECT_EQ(SentMessages(node / "out.sq/").size(), 2u);
}

TEST(Out, OutPackMakesBundlesAndFlowFiles) {
  if (FindProgram("zip").empty() || FindProgram("unzip").empty())
    GTEST_SKIP() << "zip and unzip are needed (scripts/setup.sh installs them)";
  Node node;
  SetUpNode(node);
  PutLocal(node, "bundled", "00000001");
  RunOutput out = node.Run({"OUT", "PACK"});
  ASSERT_EQ(out.status, 0) << out.screen;
  EXPECT_TRUE(OutPackets(node / "out.sq/").empty()) << "every packet went into a bundle";
  // The flow file is named by net and node in hexadecimal, four digits each: 5020 is 139c and node
  // 1 is 0001, hence 139c0001.flo.
  for (const auto& [link, flo] : {std::pair{kL1, "139c0001.flo"}, std::pair{kL2, "139c0002.flo"}}) {
    ASSERT_TRUE(node.Exists("out/" + std::string(flo))) << flo;
    std::string line = node.Read("out/" + std::string(flo));
    ASSERT_EQ(line.substr(0, 1), "^") << line;
    ASSERT_GE(line.size(), 3u);
    // Drops the leading ^ and the closing CR LF, three characters in all. The size check above
    // keeps the subtraction from wrapping round. As line is the whole file, a second entry would
    // end up in the bundle's name and fail the unzip.
    std::string bundle = line.substr(1, line.size() - 3);
    ASSERT_EQ(line.substr(line.size() - 2), "\r\n");
    std::vector<SentMessage> inside = Unzipped(node, bundle);
    ASSERT_EQ(inside.size(), 1u) << bundle;
    EXPECT_EQ(inside[0].subject, "bundled");
    EXPECT_EQ(inside[0].link, link);
    EXPECT_TRUE(Contains(node.Log(), "Sent to " + ToString(link) + " - ")) << node.Log();
    ::system(("rm -rf " + node / "unzipped").c_str());
  }
}

TEST(Out, InOutForwardsWhatItTosses) {
  Node node;
  SetUpNode(node);
  TestMessage m;
  m.area = "FIDO.TEST";
  m.subject = "passing by";
  m.kludges = {"MSGID: 2:5020/1 0000abcd"};
  // Link 2 is absent here, so it still has to get the message; link 1 is both named here and the
  // sender, so nothing may go back to it.
  m.seenby = "5020/1 100";
  m.path = "5020/1";
  WriteBytes(node / "in/00000001.pkt", BuildPacket(kL1, kNode, "", {m}));
  RunOutput out = node.Run({"IN", "OUT"});
  ASSERT_EQ(out.status, 0) << out.screen;
  EXPECT_EQ(SentTo(node, kL1), Subjects{});
  EXPECT_EQ(SentTo(node, kL2), Subjects{"passing by"});
  std::vector<StoredMessage> area = ReadSquish(node / "msgbase/fidotest");
  ASSERT_EQ(area.size(), 1u);
  // Forwarding during the toss has to set this flag on the stored message, or the plain OUT below
  // would take it for a new one and send it again.
  EXPECT_NE(area[0].header.attributes & SquishMessageHeader::kScannedFlag, 0u);
  ASSERT_EQ(node.Run({"OUT"}).status, 0);
  EXPECT_EQ(SentTo(node, kL2), Subjects{"passing by"}) << "not sent twice";
}

// The bytes a downlink gets for forwarded echomail, pinned whole: the
// packet header, both packed messages with their control lines, SEEN-BY
// (the links and us merged in) and PATH (us added), one terminator at the
// end. Only the header's date and time (bytes 4 to 15) vary by run.
TEST(Out, InOutForwardedPacketBytes) {
  Node node;
  SetUpNode(node);
  std::vector<TestMessage> in(2);
  in[0].subject = "first";
  in[0].kludges = {"MSGID: 2:5020/1 0000abcd"};
  in[0].body = "One\r--- \r * Origin: Node A (2:5020/1)\r";
  in[0].seenby = "5020/1 100";
  in[0].path = "5020/1";
  in[1].subject = "second";
  in[1].attribute = 0x0001;  // Private stays, the rest of the mask is tested elsewhere
  in[1].body = "Two\r";
  // Node 7 lies between the nodes that are merged in, which shows that the result is sorted and
  // not just appended to.
  in[1].seenby = "5020/1 7 100";
  in[1].path = "5020/1";
  for (TestMessage& m : in) m.area = "FIDO.TEST";
  WriteBytes(node / "in/00000001.pkt", BuildPacket(kL1, kNode, "", in));
  RunOutput out = node.Run({"IN", "OUT"});
  ASSERT_EQ(out.status, 0) << out.screen;
  const std::vector<std::string> packets = OutPackets(node / "out.sq/");
  ASSERT_EQ(packets.size(), 1u);
  std::vector<uint8_t> got = ReadBytes(node / "out.sq/" + packets[0]);
  // Must come before the fill, which writes up to byte 15 and would run past the end of a shorter
  // packet.
  ASSERT_GE(got.size(), 16u);
  std::fill(got.begin() + 4, got.begin() + 16, uint8_t{0});

  auto text = [](std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  // Numbers are stored low byte first: 64 00 is 0x0064, node 100, and 9c 13 is 0x139c, net 5020.
  std::vector<uint8_t> want = Hex(
      // From 2:5020/100 to 2:5020/2, type 2+ (product FE, revision 0.95,
      // the net again as aux net), no password.
      "64 00 02 00  00 00 00 00 00 00 00 00 00 00 00 00  00 00 02 00  9c 13 9c 13"
      "fe 00  00 00 00 00 00 00 00 00  02 00 02 00  9c 13  00 01  00 5f  01 00"
      "02 00 02 00  00 00 00 00  00 00 00 00"
      // Packed message: type 2, from /100 to /2 on net 5020, no attribute.
      "02 00  64 00 02 00  9c 13 9c 13  00 00  00 00");
  auto add = [&](const std::vector<uint8_t>& b) { want.insert(want.end(), b.begin(), b.end()); };
  using namespace std::string_literals;
  // The s suffix keeps the NULs inside the literal; without it the text would end at the first
  // one, after the date. The date takes 19 characters and its NUL, the other fields vary in length
  // and end at theirs.
  add(text("01 Jan 26  12:00:00\0All\0Alice Sender\0first\0"s));
  add(
      text("AREA:FIDO.TEST\r\x01MSGID: 2:5020/1 0000abcd\rOne\r--- \r * Origin: Node A "
           "(2:5020/1)\rSEEN-BY: 5020/1 2 100\r\x01PATH: 5020/1 100\r"));
  // The first 00 closes the text of the first message. The header of the second follows at once,
  // with 01 00 as its attribute.
  add(Hex("00  02 00  64 00 02 00  9c 13 9c 13  01 00  00 00"));
  add(text("01 Jan 26  12:00:00\0All\0Alice Sender\0second\0"s));
  // SEEN-BY 1, 7 and 100 with link 2 merged in gives 1 2 7 100. This message came without a MSGID
  // and none is added.
  add(text("AREA:FIDO.TEST\rTwo\rSEEN-BY: 5020/1 2 7 100\r\x01PATH: 5020/1 100\r"));
  // One NUL ends the last text, and the two after it end the packet.
  add(Hex("00  00 00"));
  EXPECT_EQ(HexDump(got), HexDump(want));
}

TEST(Out, RescanSendsAnAreaAgainToTheNodeNamed) {
  Node node;
  SetUpNode(node);
  PutLocal(node, "old news", "00000001");
  ASSERT_EQ(node.Run({"OUT"}).status, 0);
  node.Write("areas.lst", "FIDO.TEST\r\n");
  // The name is joined to -f in one argument, and the node is given in short form, without its
  // zone.
  RunOutput out = node.Run({"-fareas.lst", "RESCAN", "5020/2"});
  ASSERT_EQ(out.status, 0) << out.screen;
  EXPECT_EQ(SentTo(node, kL1), Subjects{"old news"});
  // One copy is from the OUT above and one from RESCAN. Link 1 keeps its single copy, as the
  // rescan is for the named node alone.
  EXPECT_EQ(SentTo(node, kL2), (Subjects{"old news", "old news"}));
  EXPECT_TRUE(node.Exists("areas.lst")) << "a -f file with areas stays";
}

TEST(Out, KillRemovesOldBundlesAndReportsThenTheDeferredScanRuns) {
  Node node;
  SetUpNode(node, "KillTemplate kill.tpl\nLink 2:5020/3 %7 ~\"Third Sysop\"\n");
  node.Write("kill.tpl", "Dear @tfname,@return@text");
  // The name holds the differences of net and node in hexadecimal: 5020 - 5020 is 0000 and 100 - 3
  // is 97, or 0061.
  const std::string bundle = node / "out/00000061.mo0";  // from /100 to /3
  node.Write("out/00000061.mo0", "old bundle bytes");
  // Ten days back in seconds, for access and modification time alike. It has to be set after the
  // write, which dates the file now.
  struct timeval tv[2] = {{std::time(nullptr) - 10 * 86400, 0},
                          {std::time(nullptr) - 10 * 86400, 0}};
  ::utimes(bundle.c_str(), tv);
  node.Write("out/139c0003.flo", "^" + bundle + "\r\n");
  PutLocal(node, "after the kill", "00000001");

  RunOutput out = node.Run({"OUT", "KILL"});
  ASSERT_EQ(out.status, 0) << out.screen;
  EXPECT_FALSE(node.Exists("out/00000061.mo0"));
  EXPECT_FALSE(node.Exists("out/139c0003.flo")) << "its only line named the bundle";
  EXPECT_TRUE(Contains(out.screen, "00000061.mo0 for 2:5020/3.0")) << out.screen;

  std::vector<std::string> msgs = ListDir(node / "netmail");
  ASSERT_EQ(msgs.size(), 1u);
  std::vector<uint8_t> report = ReadBytes(node / ("netmail/" + msgs[0]));
  MsgFileHeader h;
  ASSERT_TRUE(h.DecodeFrom(report));
  EXPECT_EQ(h.subject, "Killed ArcMail report");
  EXPECT_EQ(h.to, "Third Sysop");
  std::string body(report.begin() + MsgFileHeader::kEncodedSize, report.end());
  // @tfname gives the first word of "Third Sysop", @return a CR and @text the list of killed
  // bundles, so the list starts on the second line.
  EXPECT_TRUE(Contains(body, "Dear Third,\r00000061.mo0 (")) << body;

  // OUT with KILL: the scan comes after the kill.
  EXPECT_EQ(SentTo(node, kL1), Subjects{"after the kill"});
}

TEST(Out, TransitNetmailIsPackedAtTheEndOfTheRun) {
  Node node;
  SetUpNode(node, "PackNetmail\n");
  node.Write("route.cfg", "Route 2:5020/1 5030/*\n");
  TestMessage n;
  n.dest = {2, 5030, 7, 0};
  n.to = "Far Away";
  n.subject = "in transit";
  n.kludges = {"INTL 2:5030/7 2:5020/1", "MSGID: 2:5020/1 00001234"};
  WriteBytes(node / "in/00000001.pkt", BuildPacket(kL1, kNode, "", {n}));
  // Neither OUT nor PACK is given: IN alone must be enough for the netmail to be packed.
  RunOutput out = node.Run({"IN"});
  ASSERT_EQ(out.status, 0) << out.screen;
  EXPECT_EQ(SentTo(node, kL1), Subjects{"in transit"});
  std::vector<std::string> msgs = ListDir(node / "netmail");
  ASSERT_EQ(msgs.size(), 1u);
  MsgFileHeader h;
  ASSERT_TRUE(h.DecodeFrom(ReadBytes(node / ("netmail/" + msgs[0]))));
  // The mask is 0x0008 for sent and 0x0020 for in transit. Comparing with the whole mask demands
  // both bits; a test for nonzero would pass with one.
  EXPECT_EQ(h.attribute & 0x0028, 0x0028) << "kept, in transit, marked sent";
}

}  // namespace
}  // namespace kv::test
