// The area scan: the high-water mark, -s, rescans, the forward list,
// packet size limits, ExportStyle, pass-through areas, local messages in
// the dupe ring, running out of descriptors, and which areas a walk visits.

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "ftn/dupe_key.h"
#include "msgbase/message_io.h"
#include "msgbase/squish_format.h"
#include "outbound/scan_fixture.h"

namespace kv::test {
namespace {

using Subjects = std::vector<std::string>;

// The other fields keep their defaults: written at our own node, arrived now, without SEEN-BY or
// PATH lines. The serial goes into the MSGID line, so each message of a test gets its own.
AreaMessage Local(const std::string& subject, const std::string& serial) {
  AreaMessage s;
  s.subject = subject;
  s.serial = serial;
  return s;
}

// The PATH names just the sending link, as for mail that came straight from it: kL1 gives
// "5020/1". The caller supplies the SEEN-BY list, which decides who is still to be served.
AreaMessage FromLink(const std::string& subject, const std::string& serial, const FtnAddress& link,
                     const std::string& seenby) {
  AreaMessage s;
  s.subject = subject;
  s.serial = serial;
  s.local = false;
  s.origin = link;
  s.seenby = seenby;
  s.path = std::to_string(link.net) + "/" + std::to_string(link.node);
  return s;
}

// The node is a member rather than a base class, so tests that loop over cases can build a fresh
// ScanNode for each configuration.
class ScanTest : public ::testing::Test {
 protected:
  ScanNode node;
};

TEST_F(ScanTest, NewMessagesGoToEveryLinkOnceAndTheMarkFollows) {
  node.Start();
  node.Put("A", Local("one", "00000001"));
  node.Put("A", Local("two", "00000002"));
  ScanCounts c = node.Walk();
  // Messages are counted, not copies: two messages for three links make six copies but count as 2,
  // here and in the totals below.
  EXPECT_EQ(c.exported, 2u);
  for (const FtnAddress& l : {kL1, kL2, kL3})
    EXPECT_EQ(node.SentTo(l), (Subjects{"one", "two"})) << ToString(l);
  EXPECT_EQ(node.Entry("A").sent, 2u);
  EXPECT_EQ(node.run->totals.sent, 2u);
  EXPECT_EQ(node.HeaderWord("A", SquishBaseHeader::kHighWaterMarkOffset), 2u)
      << "the unique id of the last message examined";
  // The area name is padded to 60 columns, one letter and 59 spaces, and the range of message
  // numbers examined follows.
  EXPECT_TRUE(node.Logged("A" + std::string(59, ' ') + " (1 - 2)")) << node.Log();
  EXPECT_TRUE(node.Logged("Scanning areas"));
  EXPECT_EQ(node.packets().size(), 0u) << "the walk closes and forgets its packets";

  // A scan whose mark stands at the last message finds nothing and says
  // nothing about the area; a message added later is all that goes out.
  node.NewRun();
  // The packets of the first run are still in the outbound, so the check is that their number does
  // not grow.
  size_t before = node.Sent().size();
  EXPECT_EQ(node.Walk().exported, 0u);
  EXPECT_EQ(node.Sent().size(), before);
  // With the mark at 2 the scan would begin at 3 and end at 2; such an empty range must not be
  // logged.
  EXPECT_FALSE(node.Logged("(3 - 2)"));
  node.Put("A", Local("three", "00000003"));
  EXPECT_EQ(node.Walk().exported, 1u);
  EXPECT_TRUE(node.Logged(" (3 - 3)")) << node.Log();
  EXPECT_EQ(node.SentTo(kL2), (Subjects{"one", "two", "three"}));
}

TEST_F(ScanTest, MarkMovesPastEveryMessageExaminedAndAScanCutShortResumesBehindIt) {
  node.Start();
  for (int i = 1; i <= 3; ++i)
    node.Put("A", Local("m" + std::to_string(i), "0000000" + std::to_string(i)));
  // As if a scan had stopped after the first message: the mark is there
  // and the other two were never read.
  node.base().Select(SlotId::kMain, static_cast<size_t>(node.Pos("A")), true);
  // With the mark at 1 the scan begins at the second message, so m1 stays unsent although nothing
  // ever exported it.
  node.base().SetHighWaterMark(SlotId::kMain, 1);
  node.base().Close(SlotId::kMain, true);
  node.Walk();
  EXPECT_EQ(node.SentTo(kL1), (Subjects{"m2", "m3"}));
  EXPECT_EQ(node.HeaderWord("A", SquishBaseHeader::kHighWaterMarkOffset), 3u);
}

TEST_F(ScanTest, FromStartExaminesAllButSendsOnlyWhatWasNotExported) {
  node.Start();
  node.Put("A", Local("sent before", "00000001"));
  node.Walk();
  node.Put("A", Local("behind the mark", "00000002"));
  // The mark is put past the new message without reading it.
  node.base().Select(SlotId::kMain, static_cast<size_t>(node.Pos("A")), true);
  // The new message has unique id 2, so a mark of 2 hides it from an ordinary scan.
  node.base().SetHighWaterMark(SlotId::kMain, 2);
  node.base().Close(SlotId::kMain, true);
  EXPECT_EQ(node.Walk().exported, 0u) << "behind the mark";

  // From the start both messages are examined, but the first already counts as exported, so one
  // goes out.
  node.scanner().settings().from_start = true;
  EXPECT_EQ(node.Walk().exported, 1u);
  EXPECT_EQ(node.SentTo(kL1), (Subjects{"sent before", "behind the mark"}));
}

TEST_F(ScanTest, RescanSendsOldMailToTheAskingLinkWithinTheAgeLimit) {
  node.Start();
  AreaMessage old_one = Local("ten days old", "00000001");
  // Ages are set relative to the current time, well to either side of the 7 days used below.
  old_one.arrived = std::time(nullptr) - 10 * 86400;
  AreaMessage recent = Local("two days old", "00000002");
  recent.arrived = std::time(nullptr) - 2 * 86400;
  node.Put("A", old_one);
  node.Put("A", recent);
  node.Put("ONE", Local("other area", "00000003"));
  // This first walk exports the three messages to their links, which makes them old mail for the
  // rescan.
  node.Walk();
  node.Put("A", Local("not sent yet", "00000004"));
  const size_t before_l1 = node.SentTo(kL1).size();
  const size_t before_l3 = node.SentTo(kL3).size();

  // A new run builds a new scanner, so the rescan settings have to be set after it.
  node.NewRun(kCmdRescan);
  // Asks for a rescan for kL2 with a limit of 7 days: the message of 10 days is left out and the
  // one of 2 days is sent again.
  node.scanner().settings().rescan = RescanState{true, kL2, 7};
  node.scanner().settings().rescan_in_run = true;
  // The selector confines the walk to A, so "other area" in ONE is not touched.
  node.Walk("A", false);
  EXPECT_EQ(node.SentTo(kL2),
            (Subjects{"ten days old", "two days old", "two days old", "not sent yet"}))
      << "once more only what is at most 7 days old; the new one as in any scan";
  // A message that had not gone out yet still reaches every link.
  EXPECT_EQ(node.SentTo(kL1).size(), before_l1 + 1);
  EXPECT_EQ(node.SentTo(kL3).size(), before_l3 + 1);
  EXPECT_EQ(node.SentTo(kL1).back(), "not sent yet");
}

TEST_F(ScanTest, LinksThatHaveSeenTheMessageGetNothing) {
  node.Start();
  // From /1, seen by /1 and /2 already: only /3 is left.
  node.Put("A", FromLink("seen", "00000001", kL1, "5020/1 2 100"));
  node.Walk();
  EXPECT_EQ(node.SentTo(kL1), Subjects{});
  EXPECT_EQ(node.SentTo(kL2), Subjects{});
  ASSERT_EQ(node.SentTo(kL3), Subjects{"seen"});
  // Only /3 was served, so the first message found is the only one.
  const SentMessage m = node.Sent()[0];
  // The link served is added to SEEN-BY in node order, and our own node is appended to PATH, so
  // the next system can tell who has the message.
  EXPECT_NE(m.text.find("SEEN-BY: 5020/1 2 3 100\r"), std::string::npos) << m.text;
  EXPECT_NE(m.text.find("\x01PATH: 5020/1 100\r"), std::string::npos) << m.text;
  EXPECT_EQ(m.origin, kNode);
}

// The sender is the area's only link, so once it is left out nobody remains to send to. The mark
// still passes the message, or each later scan would meet it again.
TEST_F(ScanTest, MessageFromALinkInAnAreaWithOneLinkIsNotLoadedAndReachesNobody) {
  node.Start();
  node.Put("ONE", FromLink("from the only link", "00000001", kL1, "5020/1"));
  node.Put("ONE", Local("local", "00000002"));
  node.Walk();
  EXPECT_EQ(node.SentTo(kL1), Subjects{"local"});
  EXPECT_EQ(node.HeaderWord("ONE", SquishBaseHeader::kHighWaterMarkOffset), 2u);
}

TEST_F(ScanTest, PacketSizeLimitClosesThePacketAfterTheMessageThatFillsIt) {
  // 2K messages into packets of at most 5K: two fit, the third fills the
  // packet and still goes into it; the fourth starts a new packet.
  node.Start("MaxPktSize 5K\r\n");
  // ONE has a single link, so every packet here is for /1 and a change of file can only come from
  // the limit.
  for (int i = 1; i <= 4; ++i) {
    AreaMessage s = Local("m" + std::to_string(i), "0000000" + std::to_string(i));
    s.body = std::string(2000, 'x') + "\r";
    node.Put("ONE", s);
  }
  node.Walk();
  std::vector<SentMessage> sent = node.Sent();
  ASSERT_EQ(sent.size(), 4u);
  // The limit is tested after a message is written: two bodies make about 4000 bytes, below 5120,
  // and the third brings the packet to over 6000.
  EXPECT_EQ(sent[0].file, sent[2].file);
  EXPECT_NE(sent[2].file, sent[3].file);
  const uint64_t first = ReadBytes(node.dir / ("out.sq/" + sent[0].file)).size();
  EXPECT_GE(first, 5u * 1024) << "the message that reached the limit is in it";
}

TEST_F(ScanTest, LinkPacketSizeLimitComesBeforeTheGlobalOne) {
  // The link's own limit on its Link line.
  node.links = "Link 2:5020/1 3K\r\nLink 2:5020/2\r\nLink 2:5020/3\r\n";
  node.Start("MaxPktSize 500K\r\n");
  for (int i = 1; i <= 3; ++i) {
    AreaMessage s = Local("m" + std::to_string(i), "0000000" + std::to_string(i));
    s.body = std::string(2000, 'y') + "\r";
    node.Put("A", s);
  }
  node.Walk();
  std::set<std::string> to_l1, to_l2;
  for (const SentMessage& m : node.Sent()) (m.link == kL1 ? to_l1 : to_l2).insert(m.file);
  EXPECT_EQ(to_l1.size(), 2u) << "3K for /1";
  EXPECT_EQ(node.SentTo(kL1).size(), 3u);
}

TEST_F(ScanTest, ExportStyleBoundsThePacketFilesOpenAtOnce) {
  struct Case {
    const char* name;
    const char* line;
    // The greatest number of ".out" files that may be open at the same moment; area A has three
    // links, so 3 means no limit was felt.
    size_t max_open;
  } cases[] = {{"no limit", "", 3}, {"Safe", "ExportStyle Safe\r\n", 1}};
  for (const Case& c : cases) {
    ScanNode n;
    n.Start(c.line);
    n.Put("A", Local("one", "00000001"));
    n.Put("A", Local("two", "00000002"));
    // The peak is cleared just before the walk, so it measures the scan alone.
    n.io.max_open = 0;
    n.Walk();
    EXPECT_EQ(n.io.max_open, c.max_open) << c.name;
    for (const FtnAddress& l : {kL1, kL2, kL3})
      EXPECT_EQ(n.SentTo(l), (Subjects{"one", "two"})) << c.name;
    // Under Safe a packet is closed between messages and opened again for the next, so the number
    // of packets must not rise with the number of openings.
    EXPECT_EQ(n.PacketFiles().size(), 3u) << c.name << ": one packet per link all the same";
  }
}

TEST_F(ScanTest, RunningOutOfDescriptorsServesThePendingLinksAndGoesOn) {
  node.Start();
  node.Put("A", Local("one", "00000001"));
  node.Put("A", Local("two", "00000002"));
  // The third packet file cannot be opened once: no descriptor left.
  node.io.Fail({Op::kOpen, EMFILE, 2, 1, ".out"});
  node.Walk();
  for (const FtnAddress& l : {kL1, kL2, kL3})
    EXPECT_EQ(node.SentTo(l), (Subjects{"one", "two"})) << ToString(l);
  EXPECT_EQ(node.PacketFiles().size(), 3u) << "the record that got no file is not used again";
  // Every packet descriptor must be given back, on the failure path as well.
  EXPECT_EQ(node.io.open_now(), 0u);
}

TEST_F(ScanTest, PassThroughAreaIsEmptiedAfterItsScan) {
  struct Case {
    const char* name;
    const char* extra;
    // Whether the walk sends the message on to the links.
    bool scanned;
    // Whether the area's .sqd file is still there after the walk.
    bool kept;
  } cases[] = {
      {"not scanned without ScanPassThrough", "", false, true},
      {"scanned and deleted", "ScanPassThrough\r\n", true, false},
      {"scanned, left for the purge", "ScanPassThrough\r\nPurgePassThrough\r\n", true, true},
  };
  for (const Case& c : cases) {
    ScanNode n;
    n.Start(c.extra);
    n.Put("PASS", Local("through", "00000001"));
    n.Walk();
    EXPECT_EQ(n.SentTo(kL2), c.scanned ? Subjects{"through"} : Subjects{}) << c.name;
    EXPECT_EQ(n.AreaExists("PASS"), c.kept) << c.name;
  }
}

TEST_F(ScanTest, LocalMessageIsRegisteredInTheDupeRingBeforeItGoesOut) {
  node.Start();
  node.Put("A", FromLink("from a link", "00000001", kL1, "5020/1"));
  node.Put("A", Local("local", "00000002"));
  node.Walk();
  // The run is ended before the ring is read from disk, so the test sees what the run left behind.
  node.EndRun();
  std::vector<uint8_t> sqp = ReadBytes(node.dir / "msg/a.sqp");
  DupeRing ring;
  // A ring file shorter than asked for is accepted and filled up with zeros.
  ASSERT_TRUE(ring.DecodeFrom(sqp, 100, nullptr, DupeRing::ShortFile::kZeroFill));
  ASSERT_EQ(ring.records_in_use, 1u) << "only the local message";

  // The key is the local message's own.
  node.NewRun();
  node.base().Select(SlotId::kMain, static_cast<size_t>(node.Pos("A")), true);
  Message m(BufferKind::kExport);
  ReadOptions all;
  // The message has been exported by now; the rescan option has it loaded all the same.
  all.rescan = true;
  // Messages are numbered from 0 here, so 1 is the second one put in, the local message.
  ASSERT_TRUE(ReadMessage(node.base(), SlotId::kMain, 1, m, all).loaded);
  EXPECT_EQ(ring.records[0], ComputeMagic(m));
}

TEST_F(ScanTest, WalkChoosesAreasByEchoListWildcardOrAll) {
  struct Case {
    const char* name;
    std::string selector;
    bool echo_list;  // an open echo list naming ONE
    // ONE and A are both linked to /1, so the subjects it receives show which areas were visited.
    Subjects to_l1;
  } cases[] = {
      {"every area", "", false, {"in A", "in ONE"}},
      {"echo list", "list.txt", true, {"in ONE"}},
      {"wildcard", "O*", false, {"in ONE"}},
      {"wildcard matching nothing", "Z*", false, {}},
  };
  for (const Case& c : cases) {
    ScanNode n;
    n.Start();
    n.Put("A", Local("in A", "00000001"));
    n.Put("ONE", Local("in ONE", "00000002"));
    if (c.echo_list) {
      WriteFile(n.dir / "list.txt", "ONE\r\n");
      // The list is attached after Start(), because the run that holds it does not exist earlier.
      n.run->echo_list.Attach(n.run->files.OpenOrCreate(n.dir / "list.txt"),
                              EchoList::State::kNamed);
    }
    // The echo list is allowed in each case, but only one case attaches one; the others are
    // decided by the selector, where an empty string means every area.
    n.Walk(c.selector, true);
    EXPECT_EQ(n.SentTo(kL1), c.to_l1) << c.name;
  }
}

TEST_F(ScanTest, LockedAreaIsPassedOver) {
  node.Start("LockedAreaBehavior ToBad\r\n");
  node.Put("A", Local("waits", "00000001"));
  // The failure is set up after Put(), which has to open the same file to store the message.
  node.io.FailAlways(Op::kOpen, EACCES, "msg/a.sqd");
  node.Walk();
  EXPECT_TRUE(node.Sent().empty());
}

TEST_F(ScanTest, DamagedMessageIsSkippedAndTheMarkMovesPastIt) {
  node.Start();
  node.Put("A", Local("one", "00000001"));
  node.Put("A", Local("two", "00000002"));
  // Spoil the first frame's signature.
  std::vector<uint8_t> sqd = ReadBytes(node.dir / "msg/a.sqd");
  // The index starts with the first message's frame offset, stored low byte first in four bytes.
  std::vector<uint8_t> sqi = ReadBytes(node.dir / "msg/a.sqi");
  uint32_t first = sqi[0] | (sqi[1] << 8) | (sqi[2] << 16) | (static_cast<uint32_t>(sqi[3]) << 24);
  // Flipping the bits of one byte is enough to break the signature at the start of the frame.
  sqd[first] ^= 0xFF;
  WriteBytes(node.dir / "msg/a.sqd", sqd);
  // The new run opens the area afresh and so meets the damaged file.
  node.NewRun();
  node.Walk();
  EXPECT_EQ(node.SentTo(kL1), Subjects{"two"});
  // The mark ends at the last message, so the damaged one does not hold up later scans.
  EXPECT_EQ(node.HeaderWord("A", SquishBaseHeader::kHighWaterMarkOffset), 2u);
  EXPECT_TRUE(node.Logged("??? Area A is damaged or index file is corrupted (# 0)"));
}

TEST_F(ScanTest, FixedOutAddressChoosesOurAddressNearestTheLink) {
  // The node now has an address in zone 1 beside 2:5020/100, and area Z has one link in each zone.
  // In the expression `/` binds tighter than `+`, so the path is joined before the strings are.
  node.Start("Address 1:1/100\r\nFixedOutAddress\r\nLink 1:1/1\r\nEchoArea Z " +
             node.dir / "msg/z" + " 1:1/1 2:5020/1\r\n");
  node.Put("Z", Local("zones", "00000001"));
  node.Walk();
  std::vector<SentMessage> sent = node.Sent();
  ASSERT_EQ(sent.size(), 2u);
  // Comparing zones is enough, as our two addresses differ in zone: 1:1/1 must be served from
  // 1:1/100 and 2:5020/1 from 2:5020/100.
  for (const SentMessage& m : sent)
    EXPECT_EQ(m.origin.zone, m.link.zone) << ToString(m.link) << " from " << ToString(m.origin);
}

}  // namespace
}  // namespace kv::test
