// The echomail toss through RunIn on a real node: where every message of
// a packet goes (its area, BadArea with its reason, DupeArea, the backup
// packet, carbon-copy areas, *.msg files) and that none is lost.

#include "inbound/toss.h"

#include <gtest/gtest.h>

#include "inbound/toss_node.h"

namespace kv::test {
namespace {

// Every message of the run lands in exactly one place.
uint32_t Placed(const TossState::Counts& c) {
  return c.stored + c.bad + c.dupes_stored + c.dupes_killed + c.backed_up + c.netmail +
         c.deleted_area + c.carbon_moved + c.netmail_dupes;
}

TEST(Toss, EchomailDecisionsOfOneMixedPacket) {
  TossNode node;
  node.Start();
  TestMessage loop = Echo("A", "loop", "0000000c");
  loop.path = "5020/100 1";  // our own address earlier in PATH
  std::vector<TestMessage> msgs = {
      Echo("A", "first", "00000001"),
      Echo("OLD", "deleted", "00000002"),
      Echo("UNKNOWN.AREA", "unknown", "00000003"),
      Echo("A", "first again", "00000001"),  // same serial, names differ in subject
      Echo("A", "first", "00000001"),        // a true duplicate
      loop,
      Echo("RO", "readonly", "00000005"),
      Echo("RO", "readonly", "00000005"),  // a duplicate, still read-only
      Echo("NORING", "noring", "00000006"),
      Echo("NORING", "noring", "00000006"),  // ring size 0: no dupe test
      Echo("B", "unlinked", "00000007"),     // Secure off: tossed
      Echo("a", "lower case tag", "00000008"),
  };
  std::string pkt = node.Packet("in", "mixed.pkt", msgs);
  node.In();

  EXPECT_FALSE(FileExists(pkt)) << "a processed packet is deleted";
  EXPECT_EQ(node.Subjects("a"),
            (std::vector<std::string>{"first", "first again", "lower case tag"}));
  EXPECT_EQ(node.Subjects("noring"), (std::vector<std::string>{"noring", "noring"}));
  EXPECT_EQ(node.Subjects("b"), (std::vector<std::string>{"unlinked"}));
  EXPECT_FALSE(node.Exists("msg/old.sqd")) << "nothing is stored for a deleted area";
  EXPECT_FALSE(node.Exists("msg/ro.sqd") && node.Count("ro") != 0);

  std::vector<Stored> bad = node.Area("bad");
  ASSERT_EQ(bad.size(), 3u);
  EXPECT_EQ(bad[0].subject, "unknown");
  EXPECT_TRUE(bad[0].Has("\x01" "AREA:UNKNOWN.AREA")) << bad[0].control;
  EXPECT_TRUE(bad[0].Has("\x01Reason: Unknown area")) << bad[0].control;
  for (int i : {1, 2}) {
    EXPECT_EQ(bad[i].subject, "readonly") << i;
    EXPECT_TRUE(bad[i].Has("\x01Reason: Read-Only area")) << i << bad[i].control;
  }

  std::vector<Stored> dupes = node.Area("dupes");
  ASSERT_EQ(dupes.size(), 2u);
  EXPECT_EQ(dupes[0].subject, "first");
  EXPECT_TRUE(dupes[0].Has("\x01" "AREA:A")) << dupes[0].control;
  EXPECT_EQ(dupes[1].subject, "loop");

  std::string log = node.Log();
  EXPECT_NE(log.find("Message in DeletedArea OLD!"), std::string::npos);
  EXPECT_NE(log.find("Moved to DupeArea, reason - CRC32 match"), std::string::npos);
  EXPECT_NE(log.find("Moved to DupeArea, reason - @PATH loop"), std::string::npos);
  EXPECT_NE(log.find("** Reason: Unknown area UNKNOWN.AREA"), std::string::npos);
  EXPECT_NE(log.find("** Reason: Read-Only area RO"), std::string::npos);

  const TossState::Counts& c = node.counts();
  EXPECT_EQ(c.stored, 6u);
  EXPECT_EQ(c.bad, 3u);
  EXPECT_EQ(c.dupes_stored, 2u);
  EXPECT_EQ(c.deleted_area, 1u);
  EXPECT_EQ(Placed(c), msgs.size()) << "every message is placed exactly once";
  EXPECT_EQ(node.totals().tossed, 6u);
  EXPECT_EQ(node.totals().bad, 3u);
  EXPECT_EQ(node.totals().dupes, 2u);
  EXPECT_EQ(node.Entry("A").tossed, 3u);
  EXPECT_EQ(node.Entry("A").dupes, 2u);
}

}  // namespace
}  // namespace kv::test
