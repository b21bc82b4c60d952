// IN with OUT: the toss forwards echomail to the links of its area, sends
// the area's waiting mail out before its first message, keeps nothing of
// a pass-through area, and routes netmail in transit into packets by its
// class.

#include <gtest/gtest.h>

#include "inbound/toss.h"
#include "inbound/toss_node.h"
#include "msgbase/squish_format.h"
#include "outbound/netmail_fixture.h"
#include "outbound/scan_fixture.h"

namespace kv::test {
namespace {

using Subjects = std::vector<std::string>;

// Both command bits for one run. Tests that pass it expect mail in out.sq; the ones that start a
// node without it expect nothing to be sent.
constexpr uint16_t kInOut = kCmdIn | kCmdOut;

// Every message of the run lands in exactly one place.
uint32_t Placed(const TossState::Counts& c) {
  // Summing all the counters catches a lost message (0) as well as one counted twice (2). A
  // netmail that is packed and also kept as a *.msg must still add just 1.
  return c.stored + c.bad + c.dupes_stored + c.dupes_killed + c.backed_up + c.netmail +
         c.deleted_area + c.carbon_moved + c.netmail_dupes + c.passed_through + c.netmail_packed;
}

// Reads the packets from disk at each call, so what an earlier run of the same node left in
// out.sq/ is included.
std::vector<SentMessage> Sent(const TossNode& node) { return SentMessages(node.dir / "out.sq/"); }

Subjects SentTo(const TossNode& node, const FtnAddress& link) {
  Subjects s;
  // Keeps the order in which the messages were read, so comparing with a list checks the order of
  // sending too.
  for (const SentMessage& m : Sent(node))
    if (m.link == link) s.push_back(m.subject);
  return s;
}

TEST(Forward, TossedMessageGoesToTheLinksThatHaveNotSeenItAndIsStoredAsExported) {
  TossNode node;
  node.Start("", "", "", kInOut);
  // Seen by /1 (the sender) and us: /2 and the read-only /3 get it.
  node.Packet("in", "a.pkt", {Echo("A", "forwarded", "00000001")});
  node.In();
  EXPECT_EQ(SentTo(node, kLink1), Subjects{});
  EXPECT_EQ(SentTo(node, kLink2), Subjects{"forwarded"});
  EXPECT_EQ(SentTo(node, kLink3), Subjects{"forwarded"});
  std::vector<SentMessage> sent = Sent(node);
  ASSERT_FALSE(sent.empty());
  // SEEN-BY names both receiving links, 2 and 3, although this copy goes to only one of them, and
  // our own 100 closes the PATH.
  EXPECT_NE(sent[0].text.find("SEEN-BY: 5020/1 2 3 100\r"), std::string::npos) << sent[0].text;
  EXPECT_NE(sent[0].text.find("\x01PATH: 5020/1 100\r"), std::string::npos) << sent[0].text;

  std::vector<Stored> a = node.Area("a");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_NE(a[0].attributes & SquishMessageHeader::kScannedFlag, 0u) << "stored as exported";
  // Counts messages, not copies: one message that went to two links is 1.
  EXPECT_EQ(node.Entry("A").sent, 1u);
  EXPECT_EQ(node.totals().sent, 1u);
  EXPECT_EQ(node.counts().stored, 1u);

  // A later scan does not send it again.
  node.NewRun(kCmdOut);
  node.parts->scanner.Walk("", true, nullptr);
  // These are the two copies the toss made, one for /2 and one for /3; a second export would raise
  // the number.
  EXPECT_EQ(Sent(node).size(), 2u);
}

TEST(Forward, WithoutOutNothingIsForwarded) {
  TossNode node;
  node.Start();
  node.Packet("in", "a.pkt", {Echo("A", "kept", "00000001")});
  node.In();
  EXPECT_TRUE(Sent(node).empty());
  std::vector<Stored> a = node.Area("a");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].attributes & SquishMessageHeader::kScannedFlag, 0u) << "left for the scan";
}

TEST(Forward, WaitingMailOfAnAreaGoesOutBeforeItsFirstTossedMessage) {
  TossNode node;
  node.Start();
  // An earlier toss without OUT left a message from /1 in A, and the
  // sysop wrote one.
  node.Packet("in", "old.pkt", {Echo("A", "waiting", "00000001")});
  node.In();
  AreaMessage local;
  local.subject = "written here";
  local.serial = "000000aa";
  // Put straight into the base, not tossed, so nothing has exported it yet and it has no sender
  // among the links.
  PutMessage(node.base(), static_cast<size_t>(node.store().index().Find("A")), local);

  node.NewRun(kInOut);
  node.Packet("in", "new.pkt",
              {Echo("A", "new one", "00000002"), Echo("A", "new two", "00000003")});
  node.In();
  // The order matters here: first the two messages that were already in the base, in base order,
  // then the packet's own two.
  EXPECT_EQ(SentTo(node, kLink2), (Subjects{"waiting", "written here", "new one", "new two"}));
  EXPECT_EQ(SentTo(node, kLink1), Subjects{"written here"}) << "the others came from /1";
  EXPECT_NE(node.Entry("A").pre_export_done, 0u);
  // Two waiting and two tossed messages; the export before the toss stores no further copies.
  EXPECT_EQ(node.Count("a"), 4u);
}

TEST(Forward, OurOwnMessageThatComesBackIsADupe) {
  TossNode node;
  node.Start();
  AreaMessage local;
  local.subject = "round trip";
  local.serial = "000000bb";
  PutMessage(node.base(), static_cast<size_t>(node.store().index().Find("A")), local);

  // /2 sends it back before our scan ever sent it: the export before the
  // toss registers it, so the copy is known.
  node.NewRun(kInOut);
  TestMessage back;
  back.area = "A";
  back.orig = kLink2;
  back.from = "Node Sysop";
  back.to = "All";
  back.subject = "round trip";
  // Carries the serial of the message stored above, 000000bb, which makes this a copy of it and
  // not a new message.
  back.kludges = {"MSGID: 2:5020/100.0 000000bb"};
  back.body = "Some text.\r";
  // SEEN-BY and PATH describe the way back: it left us at 100 and was passed on by 2, which is
  // also the sender of the packet.
  back.seenby = "5020/2 100";
  back.path = "5020/100 2";
  node.Packet("in", "back.pkt", {back}, kLink2);
  node.In();
  EXPECT_EQ(node.Subjects("a"), Subjects{"round trip"});
  EXPECT_EQ(node.Subjects("dupes"), Subjects{"round trip"});
}

TEST(Forward, PassThroughAreaForwardsAndKeepsNothing) {
  TossNode node;
  // The area has a path although it is pass-through, so the test can check that no base appears
  // there. /1 sends the packet, which leaves /2 as the one link to serve.
  node.Start("EchoArea PT " + node.dir / "msg/pt" + " -0 2:5020/1 2:5020/2\r\n", "", "", kInOut);
  node.Packet("in", "pt.pkt", {Echo("PT", "through", "00000001"), Echo("PT", "again", "00000002")});
  node.In();
  EXPECT_EQ(SentTo(node, kLink2), (Subjects{"through", "again"}));
  EXPECT_FALSE(node.Exists("msg/pt.sqd"));
  EXPECT_EQ(node.counts().passed_through, 2u);
  EXPECT_EQ(Placed(node.counts()), 2u);
}

// Netmail in transit with PackNetmail: routed into a packet by its class.
TEST(Forward, TransitNetmailByClass) {
  const FtnAddress routed{2, 5030, 7, 0};
  const FtnAddress untouched{2, 5040, 1, 0};
  const FtnAddress unrouted{3, 1, 1, 0};
  struct Case {
    const char* name;
    FtnAddress dest;
    uint16_t attribute;
    bool kill_in_transit;
    bool packed;
    bool kept;
    uint16_t kept_bits;  // Sent and in-transit as they stand in the *.msg
  } cases[] = {
      {"plain: packed and kept as sent", routed, 0, false, true, true, 0x0028},
      {"plain with KillInTransit: packed only", routed, 0, true, true, false, 0},
      {"kill/sent: packed only", routed, kAttrKillSent, false, true, false, 0},
      {"crash: packed and kept unsent", routed, kAttrCrash, false, true, true, 0x0020},
      {"no route: kept unsent for later", unrouted, 0, false, false, true, 0x0020},
      {"NoTouch: left alone", untouched, 0, false, false, true, 0x0020},
  };
  for (const Case& c : cases) {
    // A new node for each case, so that counters, packets and kept netmail start empty.
    TossNode node;
    WriteFile(node.dir / "route.cfg",
              "Route 2:5020/2 5030/*\r\n"
              "NoTouch 2:5040/*\r\n");
    node.Start(std::string("PackNetmail\r\n") + (c.kill_in_transit ? "KillInTransit\r\n" : ""), "",
               "", kInOut);
    TestMessage n = Net(c.dest, "transit", "00000001");
    n.attribute = c.attribute;
    // The header of a packed message has no zone, so a destination outside zone 2 needs an INTL
    // line: destination first, then origin.
    if (c.dest.zone != 2) n.kludges.push_back("INTL 3:1/1 2:5020/1");
    node.Packet("in", "n.pkt", {n});
    node.In();
    // Packed netmail is looked for at /2, the link named by the Route line, not at its final
    // destination.
    EXPECT_EQ(SentTo(node, kLink2), c.packed ? Subjects{"transit"} : Subjects{}) << c.name;
    std::vector<MsgFile> kept = node.Netmail();
    ASSERT_EQ(kept.size(), c.kept ? 1u : 0u) << c.name;
    if (c.kept) {
      // The mask leaves the two bits of interest, 0x0008 for sent and 0x0020 for in transit, so
      // other bits, such as crash, do not disturb the comparison.
      EXPECT_EQ(kept[0].attribute & 0x0028, c.kept_bits) << c.name;
    }
    EXPECT_EQ(Placed(node.counts()), 1u) << c.name;
  }
}

TEST(Forward, TransitNetmailWithoutOutIsKeptForTheNetmailPacker) {
  TossNode node;
  WriteFile(node.dir / "route.cfg", "Route 2:5020/2 5030/*\r\n");
  node.Start("PackNetmail\r\n");
  node.Packet("in", "n.pkt", {Net({2, 5030, 7, 0}, "transit", "00000001")});
  node.In();
  EXPECT_TRUE(Sent(node).empty());
  std::vector<MsgFile> kept = node.Netmail();
  ASSERT_EQ(kept.size(), 1u);
  // In transit but not sent. The same netmail in a run with OUT ends as 0x0028, the first case of
  // TransitNetmailByClass.
  EXPECT_EQ(kept[0].attribute & 0x0028, 0x0020);
}

TEST(Forward, NetmailAreasArePackedAfterTheFirstNetmail) {
  TossNode node;
  WriteFile(node.dir / "route.cfg", "Route 2:5020/2 5030/*\r\n");
  // A netmail the sysop wrote waits in the netmail directory.
  NetmailFields waiting;
  waiting.subject = "written here";
  WriteMsg(node.dir / "net/1.msg", waiting);
  node.Start("PackNetmail\r\n", "", "", kInOut);
  // Two netmails for us, so that the test also shows the waiting one being sent once and not again
  // after the second.
  node.Packet("in", "n.pkt", {Net(kUs, "for us", "00000001"), Net(kUs, "for us too", "00000002")});
  node.In();
  EXPECT_EQ(SentTo(node, kLink2), Subjects{"written here"});
  std::vector<MsgFile> net = node.Netmail();
  ASSERT_EQ(net.size(), 3u);
  EXPECT_EQ(net[0].subject, "written here");
  EXPECT_NE(net[0].attribute & kAttrSent, 0u);
}

TEST(Forward, AutoSendBundlesWhatTheTossForwards) {
  TossNode node;
  // The archiver merely appends the packet to the bundle, so the message text can be searched for
  // without unpacking.
  WriteFile(node.dir / "add.sh", "cat \"$2\" >> \"$1\"\n");
  node.Start("AutoSend\r\nBinkMode\r\nDefaultPacker CAT\r\n",
             "Archiver CAT\r\nIdent 0,00\r\nAdd sh " + node.dir / "add.sh" + " %A %F\r\nEnd\r\n",
             "", kInOut);
  node.Packet("in", "a.pkt", {Echo("A", "sent on", "00000001")});
  node.In(true);
  EXPECT_TRUE(OutPackets(node.dir / "out.sq/").empty()) << "every packet is in a bundle";
  // The names are net and node in hexadecimal: 5020 is 139c, so 139c0002 is /2 and 139c0003 is /3.
  for (const char* flo : {"out/139c0002.flo", "out/139c0003.flo"}) {
    ASSERT_TRUE(node.Exists(flo)) << flo;
    std::string line = ReadFile(node.dir / flo);
    // Drops the leading flag character and the closing CR. In "^/o/a.mo0" followed by CR, the CR
    // is at index 9, so 8 characters from index 1 give the path.
    std::string bundle = line.substr(1, line.find('\r') - 1);
    EXPECT_NE(ReadFile(bundle).find("sent on"), std::string::npos) << bundle;
  }
}

}  // namespace
}  // namespace kv::test
