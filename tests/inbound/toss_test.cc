// The echomail toss through RunIn on a real node: where every message of
// a packet goes (its area, BadArea with its reason, DupeArea, the backup
// packet, carbon-copy areas, *.msg files) and that none is lost.

#include "inbound/toss.h"

#include <gtest/gtest.h>

#include "inbound/toss_node.h"
#include "run/text.h"

namespace kv::test {
namespace {

// The backup packet of messages from kLink1, waiting and made ready.
const std::string kBackupTkp = "work/kvbackup-2-5020-1-0.tkp";
const std::string kBackupPkt = "work/kvbackup-2-5020-1-0.pkt";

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
  EXPECT_TRUE(
      bad[0].Has("\x01"
                 "AREA:UNKNOWN.AREA"))
      << bad[0].control;
  EXPECT_TRUE(bad[0].Has("\x01Reason: Unknown area")) << bad[0].control;
  for (int i : {1, 2}) {
    EXPECT_EQ(bad[i].subject, "readonly") << i;
    EXPECT_TRUE(bad[i].Has("\x01Reason: Read-Only area")) << i << bad[i].control;
  }

  std::vector<Stored> dupes = node.Area("dupes");
  ASSERT_EQ(dupes.size(), 2u);
  EXPECT_EQ(dupes[0].subject, "first");
  EXPECT_TRUE(
      dupes[0].Has("\x01"
                   "AREA:A"))
      << dupes[0].control;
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
  // The areas that received mail, each once, in the temporary echo list.
  std::string echolog = ReadFile(node.dir / "work/echolog.$$$");
  for (const char* tag : {"A\r\n", "NORING\r\n", "B\r\n", "BAD\r\n", "DUPES\r\n"}) {
    size_t at = echolog.find(tag);
    EXPECT_TRUE(at == 0 || (at != std::string::npos && echolog[at - 1] == '\n')) << tag << echolog;
    EXPECT_EQ(echolog.find(std::string("\n") + tag, at + 1), std::string::npos) << tag << echolog;
  }
  EXPECT_EQ(echolog.find("OLD"), std::string::npos);
  EXPECT_EQ(echolog.find("RO\r\n"), std::string::npos);
}

TEST(Toss, SecureRefusesUnlinkedSendersButNotTheBackupPacketOrTheAreaAddress) {
  TossNode node;
  node.Start("Secure\r\n");
  node.Packet("in", "p1.pkt", {Echo("B", "unlinked", "00000001"), Echo("A", "linked", "00000002")},
              kLink1, "", 300);
  // From our own point AKA, the address of area OWN.
  node.Packet(
      "in", "p2.pkt",
      {Echo("OWN", "own address", "00000003"), Echo("B", "own point, unlinked", "00000004")},
      kUsPoint, "", 200);
  // The backup packet of an earlier run is not checked; a packet that a
  // remote system gave that name in an inbound directory is.
  node.Packet("work", "kvbackup.pkt", {Echo("B", "from backup", "00000005")}, kLink1, "", 100);
  node.Packet("in", "KVBACKUP.PKT", {Echo("B", "forged backup", "00000006")}, kLink1, "", 50);
  node.In();

  EXPECT_EQ(node.Subjects("a"), (std::vector<std::string>{"linked"}));
  EXPECT_EQ(node.Subjects("own"), (std::vector<std::string>{"own address"}));
  EXPECT_EQ(node.Subjects("b"), (std::vector<std::string>{"from backup"}));
  std::vector<Stored> bad = node.Area("bad");
  ASSERT_EQ(bad.size(), 3u);
  EXPECT_EQ(bad[0].subject, "unlinked");
  EXPECT_EQ(bad[1].subject, "own point, unlinked");
  EXPECT_EQ(bad[2].subject, "forged backup");
  for (const Stored& s : bad) EXPECT_TRUE(s.Has("\x01Reason: Security violation")) << s.subject;
  for (const char* line :
       {"*** Packet was from 2:5020/1.0", "*** Packet address was not found in links of area B:",
        "**** 2:5020/2.0", "** Reason: Security violation (packet from 2:5020/1.0)",
        "** Reason: Security violation (packet from 2:5020/100.5)", "***** Debug info 2: [B] ["})
    EXPECT_TRUE(node.Logged(line)) << line;
  EXPECT_EQ(node.totals().bad, 3u);
  EXPECT_FALSE(node.Exists("work/kvbackup.pkt"));
}

TEST(Toss, LockedAreaUnderEachLockedAreaBehavior) {
  struct Case {
    const char* name;
    const char* setting;
    size_t in_area, in_bad;
    bool backup_left;
    int sleeps;
  } cases[] = {
      {"NoLock waits and stores", "LockedAreaBehavior NoLock\r\n", 2, 0, false, 1},
      {"ToBad stores in BadArea, reason 5", "LockedAreaBehavior ToBad\r\n", 0, 2, false, 0},
      {"LockedAsBad is ToBad", "LockedAsBad\r\n", 0, 2, false, 0},
      {"BackUp writes the backup packet", "LockedAreaBehavior BackUp\r\n", 0, 0, true, 0},
  };
  for (const Case& c : cases) {
    TossNode node;
    node.Start(c.setting);
    node.io.Lock(node.dir / "msg/a.sqd");
    node.Packet("in", "p.pkt", {Echo("A", "one", "00000001"), Echo("A", "two", "00000002")});
    node.In();
    EXPECT_EQ(node.Count("a"), c.in_area) << c.name;
    std::vector<Stored> bad = node.Area("bad");
    EXPECT_EQ(bad.size(), c.in_bad) << c.name;
    for (const Stored& s : bad) EXPECT_TRUE(s.Has("\x01Reason: Locked area")) << c.name;
    EXPECT_EQ(node.totals().bad, c.in_bad) << c.name << ": a backed-up message is not bad";
    EXPECT_EQ(node.Exists(kBackupTkp), c.backup_left) << c.name;
    EXPECT_EQ(node.io.sleeps, c.sleeps) << c.name;
    EXPECT_FALSE(node.Exists("in/p.pkt")) << c.name;
    if (!c.backup_left) continue;
    EXPECT_TRUE(node.Logged("BackUp: Area A is locked")) << c.name;
    EXPECT_TRUE(node.Logged("??? Create temporary packet")) << c.name;
    // The lock holds for the whole run: the backup packet, tossed again in
    // the second pass, is backed up again and waits for the next run.
    EXPECT_EQ(Placed(node.counts()), 4u) << c.name;
    node.io.Release(node.dir / "msg/a.sqd");
    node.NewRun();
    node.In();
    EXPECT_EQ(node.Subjects("a"), (std::vector<std::string>{"one", "two"})) << c.name;
    EXPECT_FALSE(node.Exists(kBackupTkp)) << c.name;
    EXPECT_FALSE(node.Exists(kBackupPkt)) << c.name;
    EXPECT_EQ(node.Count("dupes"), 0u) << c.name << ": the backed-up copies are no dupes";
  }
}

TEST(Toss, BackupPacketIsTossedAgainInTheNextPassUnlessSinglePass) {
  for (bool single : {false, true}) {
    TossNode node;
    node.Start(std::string("LockedAreaBehavior BackUp\r\n") + (single ? "SinglePass\r\n" : ""));
    node.io.Lock(node.dir / "msg/a.sqd", 1);  // locked for the first open only
    node.Packet("in", "p.pkt", {Echo("A", "one", "00000001"), Echo("A", "two", "00000002")});
    node.In();
    const char* name = single ? "SinglePass" : "passes";
    if (single) {
      EXPECT_EQ(node.Count("a"), 0u) << name;
      EXPECT_TRUE(node.Exists(kBackupTkp)) << name;
    } else {
      EXPECT_EQ(node.Subjects("a"), (std::vector<std::string>{"one", "two"})) << name;
      EXPECT_FALSE(node.Exists(kBackupTkp)) << name;
      EXPECT_FALSE(node.Exists(kBackupPkt)) << name;
      // Tossed once; a backup packet that tossed cleanly starts no pass.
      std::string log = node.Log();
      size_t first = log.find("[WorkDir] kvbackup-2-5020-1-0.pkt");
      EXPECT_NE(first, std::string::npos) << name;
      EXPECT_EQ(log.find("[WorkDir] kvbackup-2-5020-1-0.pkt", first + 1), std::string::npos)
          << name;
      const std::string scan = "Processing inbound directory " + node.dir / "in/*.pkt";
      size_t passes = 0;
      for (size_t at = log.find(scan); at != std::string::npos; at = log.find(scan, at + 1))
        ++passes;
      EXPECT_EQ(passes, 2u) << name;
      EXPECT_EQ(node.Count("dupes"), 0u) << name;
    }
  }
}

// Messages of packets from three senders (one of them a point) backed up
// in one run keep their own origin through the backup packets: each is
// stored from its own sender when the area can be written again.
TEST(Toss, BackedUpMessagesKeepTheirSenders) {
  TossNode node;
  node.Start("LockedAreaBehavior BackUp\r\n");
  node.io.Lock(node.dir / "msg/a.sqd");
  const FtnAddress point{2, 5020, 1, 5};
  const struct {
    const char* packet;
    FtnAddress from;
    const char* subject;
  } kSenders[] = {{"p1.pkt", kLink1, "from one"},
                  {"p2.pkt", kLink2, "from two"},
                  {"p3.pkt", point, "from the point"}};
  int age = 300;
  for (const auto& s : kSenders) {
    TestMessage m = Echo("A", s.subject, "0000000" + std::to_string(age / 100));
    m.orig = {s.from.zone, s.from.net, s.from.node, 0};
    node.Packet("in", s.packet, {m}, s.from, "", age);
    age -= 100;
  }
  node.In();
  ASSERT_EQ(node.Count("a"), 0u);
  node.io.Release(node.dir / "msg/a.sqd");
  node.NewRun();
  node.In();
  const std::vector<Stored> a = node.Area("a");
  ASSERT_EQ(a.size(), 3u);
  for (const auto& s : kSenders) {
    bool found = false;
    for (const Stored& m : a) {
      if (m.subject != s.subject) continue;
      found = true;
      EXPECT_EQ(m.origin, s.from) << s.subject;
    }
    EXPECT_TRUE(found) << s.subject;
  }
  EXPECT_EQ(node.Count("dupes"), 0u);
  for (const std::string& name : ListDir(node.dir / "work"))
    EXPECT_NE(name.rfind("kvbackup", 0), 0u) << name << ": every backup packet was tossed";
}

TEST(Toss, LockedBadAreaAndDupeAreaDivertToTheBackupPacket) {
  TossNode node;
  node.Start("LockedAreaBehavior ToBad\r\n");
  node.io.Lock(node.dir / "msg/bad.sqd");
  node.io.Lock(node.dir / "msg/dupes.sqd");
  node.NewRun();  // BadArea and DupeArea are opened at the start of the run
  node.Packet("in", "p.pkt",
              {Echo("UNKNOWN", "unknown", "00000001"), Echo("A", "new", "00000002"),
               Echo("A", "new", "00000002")});
  node.In();
  EXPECT_TRUE(node.Logged("BackUp: BadArea is locked"));
  EXPECT_TRUE(node.Logged("BackUp: DupeArea is locked"));
  EXPECT_EQ(node.Subjects("a"), (std::vector<std::string>{"new"}));
  EXPECT_TRUE(node.Exists(kBackupTkp));
  EXPECT_EQ(node.totals().bad, 2u) << "counted in each pass";
  EXPECT_EQ(node.totals().dupes, 2u);

  node.io.Release(node.dir / "msg/bad.sqd");
  node.io.Release(node.dir / "msg/dupes.sqd");
  node.NewRun();
  node.In();
  EXPECT_EQ(node.Subjects("bad"), (std::vector<std::string>{"unknown"}));
  EXPECT_EQ(node.Subjects("dupes"), (std::vector<std::string>{"new"}));
  EXPECT_EQ(node.Subjects("a"), (std::vector<std::string>{"new"}));
}

// A message diverted to the backup packet must never take another
// message's key out of a dupe ring. Here area A is also the target of the
// first carbon rule, so the run keeps it open in the second slot, and its
// ring stays loaded while the next message (read-only, BadArea locked) is
// backed up.
TEST(Toss, BackupOfAReadOnlyMessageKeepsThePreviousMessagesDupeKey) {
  TossNode node;
  node.Start(
      "LockedAreaBehavior ToBad\r\n"
      "CarbonCopy Nobody A\r\n");
  node.io.Lock(node.dir / "msg/bad.sqd");
  node.NewRun();
  node.Packet("in", "p1.pkt", {Echo("A", "first", "00000001"), Echo("RO", "ro", "00000009")},
              kLink1, "", 300);
  node.Packet("in", "p2.pkt", {Echo("A", "first", "00000001")}, kLink2, "", 200);
  node.In();
  EXPECT_TRUE(node.Logged("BackUp: BadArea is locked"));
  EXPECT_EQ(node.Subjects("a"), (std::vector<std::string>{"first"}));
  EXPECT_EQ(node.Subjects("dupes"), (std::vector<std::string>{"first"}))
      << "the second copy of \"first\" is a dupe";
}

// A path loop is logged at level 11, and only when LogLevel is above 10.
TEST(Toss, PathLoopIsLoggedOnlyAboveLogLevel10) {
  const std::string line = "Path loop detected. Our AKA - 2:5020/100.0, found in path - 5020/100";
  for (int level : {11, 10}) {
    TossNode node;
    node.Start("LogLevel " + std::to_string(level) + "\r\n");
    TestMessage loop = Echo("A", "loop", "00000001");
    loop.path = "5020/100 1";
    node.Packet("in", "p.pkt", {loop});
    node.In();
    EXPECT_EQ(node.Subjects("dupes"), (std::vector<std::string>{"loop"})) << level;
    EXPECT_EQ(node.Logged(line), level > 10) << level << "\n" << node.Log();
  }
}

// Killdupes copies itself into the areas defined after it; an area
// defined before it must not send its dupes round the backup packet for
// want of an open DupeArea.
TEST(Toss, KilldupesCountsAndDropsDuplicatesWhereverTheLineStands) {
  for (bool before : {true, false}) {
    const char* name = before ? "before the areas" : "after the areas";
    TossNode node;
    node.Start(before ? "" : "Killdupes\r\n", "", before ? "Killdupes\r\n" : "");
    node.Packet(
        "in", "p.pkt",
        {Echo("A", "x", "00000001"), Echo("A", "x", "00000001"), Echo("A", "x", "00000001")});
    node.In();
    EXPECT_EQ(node.Count("a"), 1u) << name;
    EXPECT_FALSE(node.Exists("msg/dupes.sqd")) << name << ": DupeArea is not even opened";
    EXPECT_FALSE(node.Exists(kBackupTkp)) << name;
    EXPECT_EQ(node.counts().dupes_killed, 2u) << name;
    EXPECT_EQ(node.totals().dupes, 2u) << name;
    EXPECT_EQ(node.Entry("A").dupes, 2u) << name;
    EXPECT_EQ(Placed(node.counts()), 3u) << name;
  }
}

// One message in area A and the rules; which areas get it.
TEST(Toss, CarbonRules) {
  struct Case {
    const char* name;
    std::string rules;
    std::string to, from, subject;
    std::vector<std::string> kludges;
    size_t in_a, in_personal;
  } cases[] = {
      {"to name, anywhere, any case",
       "CarbonCopy bob PERSONAL\r\n",
       "Big Bob Smith",
       "Al",
       "s",
       {},
       1,
       1},
      {"to name does not match", "CarbonCopy bob PERSONAL\r\n", "Alice", "Bob", "bob", {}, 1, 0},
      {"exact: same case and length",
       "CarbonCopyExact Bob PERSONAL\r\n",
       "Bob",
       "Al",
       "s",
       {},
       1,
       1},
      {"exact: other case", "CarbonCopyExact Bob PERSONAL\r\n", "bob", "Al", "s", {}, 1, 0},
      {"exact: longer field", "SysOpNameExact Bob PERSONAL\r\n", "Bobby", "Al", "s", {}, 1, 0},
      {"SysOpName is CarbonCopy", "SysOpName bob PERSONAL\r\n", "BOB", "Al", "s", {}, 1, 1},
      {"from name", "CarbonCopy alice PERSONAL From\r\n", "x", "Alice Sender", "s", {}, 1, 1},
      {"from rule ignores to", "CarbonCopy alice PERSONAL From\r\n", "Alice", "x", "s", {}, 1, 0},
      {"subject", "CarbonCopy urgent PERSONAL Subj\r\n", "x", "y", "Very URGENT", {}, 1, 1},
      {"both: from", "CarbonCopy bob PERSONAL Both\r\n", "x", "Bob", "s", {}, 1, 1},
      {"both: not subject", "CarbonCopy bob PERSONAL Both\r\n", "x", "y", "bob", {}, 1, 0},
      {"all: subject", "CarbonCopy bob PERSONAL All\r\n", "x", "y", "bob", {}, 1, 1},
      {"address to: REPLY address",
       "CarbonCopy %2:5020/* PERSONAL\r\n",
       "x",
       "y",
       "s",
       {"REPLY: 2:5020/9 abcdef01"},
       1,
       1},
      {"address to: other REPLY net",
       "CarbonCopy %2:5020/* PERSONAL\r\n",
       "x",
       "y",
       "s",
       {"REPLY: 2:5030/9 abcdef01"},
       1,
       0},
      {"address from: MSGID with zone",
       "CarbonCopy %2:5020/1 PERSONAL From\r\n",
       "x",
       "y",
       "s",
       {"MSGID: 2:5020/1 12345678"},
       1,
       1},
      {"address from: MSGID without zone",
       "CarbonCopy %2:5020/1 PERSONAL From\r\n",
       "x",
       "y",
       "s",
       {"MSGID: 5020/1 12345678"},
       1,
       0},
      {"two rules, one target, one copy",
       "CarbonCopy bob PERSONAL\r\nCarbonCopy smith personal\r\n",
       "Bob Smith",
       "y",
       "s",
       {},
       1,
       1},
      {"a rule for the message's own area makes no copy",
       "CarbonCopy bob A\r\n",
       "bob",
       "y",
       "s",
       {},
       1,
       0},
      {"CarbonMove keeps it out of its area",
       "CarbonMove bob PERSONAL\r\n",
       "bob",
       "y",
       "s",
       {},
       0,
       1},
      {"CarbonMoveExact copies", "CarbonMoveExact bob PERSONAL\r\n", "bob", "y", "s", {}, 1, 1},
      {"CarbonMove into the message's own area keeps it there",
       "CarbonMove bob A\r\n",
       "bob",
       "y",
       "s",
       {},
       1,
       0},
      {"CarbonMove into its own area, a copy elsewhere",
       "CarbonMove bob A\r\nCarbonCopy bob PERSONAL\r\n",
       "bob",
       "y",
       "s",
       {},
       1,
       1},
      {"CarbonMove after a copy into the same target",
       "CarbonCopy bob PERSONAL\r\nCarbonMove bob PERSONAL\r\n",
       "bob",
       "y",
       "s",
       {},
       0,
       1},
  };
  for (const Case& c : cases) {
    TossNode node;
    node.Start("EchoArea PERSONAL " + node.dir / "msg/personal" + "\r\n" + c.rules);
    TestMessage m = Echo("A", c.subject, "00000001", c.to);
    m.from = c.from;
    if (!c.kludges.empty()) m.kludges = c.kludges;
    node.Packet("in", "p.pkt", {m});
    node.In();
    EXPECT_EQ(node.Count("a"), c.in_a) << c.name;
    std::vector<Stored> personal = node.Area("personal");
    EXPECT_EQ(personal.size(), c.in_personal) << c.name;
    EXPECT_EQ(node.totals().personal, c.in_personal) << c.name;
    if (!personal.empty()) {
      EXPECT_TRUE(
          personal[0].Has("\x01"
                          "AREA:A"))
          << c.name << personal[0].control;
      EXPECT_EQ(personal[0].subject, c.subject) << c.name;
    }
    EXPECT_EQ(node.counts().stored + node.counts().carbon_moved, 1u) << c.name;
    EXPECT_FALSE(node.Exists("in/p.pkt")) << c.name;
  }
}

// A move rule whose target cannot take the message must not lose it.
TEST(Toss, CarbonMoveIntoALockedAreaKeepsTheMessage) {
  TossNode node;
  node.Start("LockedAreaBehavior ToBad\r\nEchoArea PERSONAL " + node.dir / "msg/personal" +
             "\r\nCarbonMove bob PERSONAL\r\n");
  node.io.Lock(node.dir / "msg/personal.sqd");
  node.NewRun();
  node.Packet("in", "p.pkt", {Echo("A", "s", "00000001", "bob")});
  node.In();
  EXPECT_EQ(node.Count("a"), 1u);
  EXPECT_EQ(node.Count("personal"), 0u);
  EXPECT_EQ(node.totals().personal, 0u);
}

TEST(Toss, CarbonReplyIsWrittenAsNetmailThroughTheTemplate) {
  TossNode node;
  WriteFile(node.dir / "reply.txt", "Hello @tname,\r\nseen in @area: @subj\r\n");
  node.Start("EchoArea PERSONAL " + node.dir / "msg/personal" +
             "\r\nCarbonCopy bob PERSONAL To reply.txt\r\n");
  node.Packet("in", "p.pkt", {Echo("A", "Question", "00000001", "Bob")});
  node.In();
  EXPECT_EQ(node.Count("personal"), 1u);
  std::vector<MsgFile> net = node.Netmail();
  ASSERT_EQ(net.size(), 1u);
  const MsgFile& r = net[0];
  EXPECT_EQ(r.from, "Velmora Tosser");
  EXPECT_EQ(r.to, "Alice Sender");
  EXPECT_EQ(r.subject, "Question");
  EXPECT_EQ(r.attribute, 0x0181);
  EXPECT_EQ(r.orig_net, 5020);
  EXPECT_EQ(r.orig_node, 100);
  EXPECT_EQ(r.dest_node, 1);
  EXPECT_NE(r.rest.find("\x01MSGID: 2:5020/100.0 "), std::string::npos) << r.rest;
  EXPECT_NE(r.rest.find("Hello Alice Sender,\rseen in A: Question\r"), std::string::npos) << r.rest;
  EXPECT_FALSE(node.Exists("kelvtmpl.$$$"));
}

TEST(Toss, AutoCreateFollowsTheSendingLinksSwitch) {
  struct Case {
    const char* name;
    const char* config;
    FtnAddress from;
    bool created;
  } cases[] = {
      {"AutoCreate on", "AutoCreate\r\n", kLink2, true},
      {"AutoCreate on, link -A", "AutoCreate\r\nLink 2:5020/1 -A\r\n", kLink1, false},
      {"AutoCreate off", "", kLink2, false},
      {"AutoCreate off, link +A", "Link 2:5020/1 +A\r\n", kLink1, true},
      {"AutoCreate on, not a link", "AutoCreate\r\n", kStranger, true},
  };
  for (const Case& c : cases) {
    TossNode node;
    node.Start(std::string(c.config) + "LongAreaPath\r\nEchoPath " + node.dir / "msg/" +
               "\r\nAreaFile " + node.dir / "areas.cfg" + "\r\n");
    node.Packet("in", "p.pkt", {Echo("NEWAREA", "x", "00000001"), Echo("NEWAREA", "y", "00000002")},
                c.from);
    node.In();
    EXPECT_EQ(node.Count("NEWAREA"), c.created ? 2u : 0u) << c.name;
    EXPECT_EQ(node.Count("bad"), c.created ? 0u : 2u) << c.name;
    std::string areas = FileExists(node.dir / "areas.cfg") ? ReadFile(node.dir / "areas.cfg") : "";
    EXPECT_EQ(areas.find("EchoArea   NEWAREA ") != std::string::npos, c.created) << c.name << areas;
    if (c.created) {
      AreaRecord created =
          node.store().Read(static_cast<size_t>(node.store().index().Find("NEWAREA")));
      EXPECT_NE(created.links.Find(c.from), nullptr) << c.name << ": the creating node is linked";
      EXPECT_EQ(Placed(node.counts()), 2u) << c.name;
    }
  }
}

TEST(Toss, NetmailToUsAndInTransit) {
  TossNode node;
  node.Start();
  TestMessage to_us = Net(kUs, "to us", "00000001");
  to_us.attribute = kAttrInTransit | kAttrPrivate;
  TestMessage to_point = Net(kUsPoint, "to our point", "00000002");
  TestMessage transit = Net({2, 5020, 9, 0}, "transit", "00000003");
  TestMessage area_netmail = Net({2, 5020, 9, 0}, "AREA:NETMAIL tagged", "00000004");
  area_netmail.area = "NETMAIL";
  node.Packet("in", "p.pkt",
              {to_us, Echo("A", "echo", "00000009"), to_point, transit, area_netmail});
  node.In();
  std::vector<MsgFile> net = node.Netmail();
  ASSERT_EQ(net.size(), 4u);
  EXPECT_EQ(net[0].name, "1.msg");
  EXPECT_EQ(net[0].subject, "to us");
  EXPECT_EQ(net[0].attribute, kAttrPrivate) << "the in-transit bit goes for mail to us";
  EXPECT_EQ(net[1].subject, "to our point");
  EXPECT_EQ(net[1].attribute & kAttrInTransit, 0);
  EXPECT_EQ(net[2].subject, "transit");
  EXPECT_EQ(net[2].attribute & kAttrInTransit, kAttrInTransit);
  EXPECT_EQ(net[2].dest_node, 9);
  EXPECT_NE(net[2].rest.find("\x01MSGID: 2:5020/1 00000003\r"), std::string::npos);
  EXPECT_NE(net[2].rest.find("Netmail transit\r"), std::string::npos);
  EXPECT_EQ(net[3].subject, "AREA:NETMAIL tagged");
  EXPECT_EQ(node.Count("a"), 1u);
  EXPECT_EQ(node.counts().netmail, 4u);
  EXPECT_EQ(node.totals().tossed, 5u);
  EXPECT_EQ(node.Entry("NETMAIL").tossed, 4u);
  // A message without INTL is stored in the sender's zone, and the line
  // that reports it names that zone, not 0.
  EXPECT_TRUE(
      node.Logged("Netmail message from Alice Sender, 2:5020/1.0 to Sysop, "
                  "2:5020/9.0 about \"transit\""))
      << node.Log();
}

TEST(Toss, NetmailDupesGoToDupeAreaOnce) {
  TossNode node;
  node.Start("NetMailDupes\r\n");
  TestMessage n = Net(kUs, "hello", "00000001");
  node.Packet("in", "p1.pkt", {n}, kLink1, "", 300);
  node.Packet("in", "p2.pkt", {n, Net(kUs, "other", "00000002")}, kLink2, "", 200);
  node.In();
  std::vector<MsgFile> net = node.Netmail();
  ASSERT_EQ(net.size(), 2u);
  EXPECT_EQ(net[0].subject, "hello");
  EXPECT_EQ(net[1].subject, "other");
  EXPECT_TRUE(node.Exists("net/dupcheck"));
  EXPECT_EQ(node.Subjects("dupes"), (std::vector<std::string>{"hello"}));
  EXPECT_EQ(node.totals().tossed, 2u) << "a netmail dupe counts as a dupe, not as tossed";
  EXPECT_EQ(node.totals().dupes, 1u);
  EXPECT_EQ(node.Entry("NETMAIL").dupes, 1u);
  EXPECT_EQ(Placed(node.counts()), 3u);
}

// A netmail dupe that waits in the backup packet keeps its own addresses.
TEST(Toss, BackedUpNetmailKeepsItsAddresses) {
  TossNode node;
  node.Start("NetMailDupes\r\nLockedAreaBehavior ToBad\r\n");
  node.io.Lock(node.dir / "msg/dupes.sqd");
  node.NewRun();
  TestMessage n = Net({2, 5020, 9, 0}, "transit", "00000001");
  n.orig = kLink2;
  node.Packet("in", "p.pkt", {n, n});
  node.In();
  EXPECT_TRUE(node.Logged("BackUp: DupeArea is locked"));
  ASSERT_TRUE(node.Exists(kBackupTkp));
  node.io.Release(node.dir / "msg/dupes.sqd");
  node.NewRun();
  node.In();
  std::vector<Stored> dupes = node.Area("dupes");
  ASSERT_EQ(dupes.size(), 1u);
  EXPECT_EQ(dupes[0].destination, (FtnAddress{2, 5020, 9, 0}));
  EXPECT_EQ(node.Netmail().size(), 1u);
}

TEST(Toss, PacketsAreTossedOldestFirstAcrossDirectories) {
  TossNode node;
  // Accepted, and no limit on anything.
  node.Start("UnPackMinSpace 999999999\r\nTossMinSpace 999999999\r\n");
  node.Packet("in", "1.pkt", {Echo("A", "in, newest", "00000001")}, kLink1, "", 100);
  node.Packet("sec", "2.pkt", {Echo("A", "secure, oldest", "00000002")}, kLink1, "", 300);
  node.Packet("work", "3.pkt", {Echo("A", "work, middle", "00000003")}, kLink1, "", 200);
  node.Packet("in", "4.pkt", {Echo("A", "in, older", "00000004")}, kLink1, "", 250);
  node.In();
  EXPECT_EQ(node.Subjects("a"), (std::vector<std::string>{"secure, oldest", "in, older",
                                                          "work, middle", "in, newest"}));
  for (const char* line : {"[Secure ] 2.pkt (", "[WorkDir] 3.pkt (", "[Inbound] 1.pkt ("})
    EXPECT_TRUE(node.Logged(line)) << line;
  EXPECT_TRUE(node.Logged("bytes) from 2:5020/1.0 to 2:5020/100.0"));
  EXPECT_TRUE(node.List("in").empty());
  EXPECT_TRUE(node.List("sec").empty());
}

TEST(Toss, BadPacketsAreRenamedAndReported) {
  TossNode node;
  node.Start("Secure\r\nLink 2:5020/2 ?SECRET @2\r\n");
  // Damaged: three bytes of garbage between two messages.
  std::vector<uint8_t> damaged = BuildPacket(kLink1, kUs, "", {Echo("A", "before", "00000001")});
  damaged.resize(damaged.size() - 2);  // no terminator
  for (uint8_t b : {'x', 'y', 'z'}) damaged.push_back(b);
  std::vector<uint8_t> second = PackedMessage(Echo("A", "after", "00000002"));
  damaged.insert(damaged.end(), second.begin(), second.end());
  damaged.push_back(0);
  damaged.push_back(0);
  WriteBytes(node.dir / "in/dmg.pkt", damaged);
  TossNode::Age(node.dir / "in/dmg.pkt", 400);
  node.Packet("in", "pw.pkt", {Echo("A", "wrong password", "00000003")}, kLink2, "WRONG", 300);
  node.Packet("in", "ok.pkt", {Echo("A", "right password", "00000004")}, kLink2, "SECRET", 250);
  node.Packet("in", "foreign.pkt", {Echo("A", "not for us", "00000005")}, kLink1, "", 200,
              {2, 5020, 999, 0});
  WriteFile(node.dir / "in/short.pkt", "too short");
  node.io.Lock(node.dir / "in/locked.pkt");
  node.Packet("in", "locked.pkt", {Echo("A", "locked", "00000006")}, kLink1, "", 100);
  node.In();

  EXPECT_EQ(node.Subjects("a"), (std::vector<std::string>{"before", "after", "right password"}));
  EXPECT_EQ(node.List("in"), (std::vector<std::string>{"dmg.bkt", "foreign.bkt", "locked.pkt",
                                                       "pw.bkt", "short.bkt"}));
  const std::string in = node.dir / "in/";
  for (const std::string& line :
       {"??? Inbound packet " + in + "dmg.pkt is damaged, look near offset ",
        "??? Renamed to " + in + "dmg.bkt for Your intervence",
        "??? Inbound packet " + in + "pw.pkt - wrong password",
        "??? Renamed to " + in + "pw.bkt for Your intervence",
        "??? Inbound packet " + in + "foreign.pkt - not for us",
        "??? Inbound packet " + in + "short.pkt is damaged: shorter than a packet header",
        "??? Can't open inbound packet " + in + "locked.pkt"})
    EXPECT_TRUE(node.Logged(line)) << line;
  // The damage offset is where the read that met the garbage started.
  size_t first_len = PackedMessage(Echo("A", "before", "00000001")).size();
  EXPECT_TRUE(node.Logged(
      Format("damaged, look near offset %lx\n", static_cast<unsigned long>(58 + first_len))))
      << node.Log();
}

// A new bad packet used to be renamed over an older .bkt of the same name,
// which lost the older one.
TEST(Toss, NewBadPacketNeverReplacesAnOlderOne) {
  TossNode node;
  node.Start("Secure\r\nLink 2:5020/2 ?SECRET @2\r\n");
  WriteFile(node.dir / "in/pw.bkt", "older bad packet");
  node.Packet("in", "pw.pkt", {Echo("A", "wrong password", "00000003")}, kLink2, "WRONG", 300);
  node.In();
  EXPECT_EQ(ReadFile(node.dir / "in/pw.bkt"), "older bad packet");
  EXPECT_EQ(node.List("in"), (std::vector<std::string>{"pw.bkt", "pw_1.bkt"}));
  EXPECT_TRUE(node.Logged("??? Renamed to " + node.dir / "in/pw_1.bkt for Your intervence"))
      << node.Log();
}

// A packet stays on disk until all its messages are stored: a run that
// ends midway leaves it for the next run, which stores everything.
TEST(Toss, PacketSurvivesARunThatEndsMidway) {
  TossNode node;
  node.Start();
  std::vector<TestMessage> msgs;
  for (int i = 0; i < 6; ++i)
    msgs.push_back(Echo("A", "m" + std::to_string(i), Format("%08x", i + 1)));
  std::string pkt = node.Packet("in", "p.pkt", msgs);
  // The data file takes its base header, then the disk fails at the commit.
  node.io.FailWrites(node.dir / "msg/a.sqd", 2);
  EXPECT_THROW(RunIn(node.toss()), Fatal);
  EXPECT_TRUE(FileExists(pkt)) << "the packet is kept";
  node.io.StopFailing();
  node.NewRun();
  node.In();
  EXPECT_FALSE(FileExists(pkt));
  std::vector<std::string> subjects = node.Subjects("a");
  for (const TestMessage& m : msgs)
    EXPECT_EQ(std::count(subjects.begin(), subjects.end(), m.subject), 1) << m.subject;
  EXPECT_EQ(node.Count("dupes"), 0u);
}

// Every message of a mixed packet is in exactly one place, and the
// counters say which.
TEST(Toss, NothingIsLost) {
  TossNode node;
  node.Start(
      "LockedAreaBehavior BackUp\r\nSinglePass\r\nNetMailDupes\r\n"
      "EchoArea KILL " +
      node.dir / "msg/kill" +
      " -$BK100 2:5020/1\r\n"
      "EchoArea PERSONAL " +
      node.dir / "msg/personal" +
      "\r\n"
      "CarbonMove mover PERSONAL\r\n");
  node.io.Lock(node.dir / "msg/b.sqd");
  std::string big(10000, 'x');
  for (size_t i = 80; i < big.size(); i += 80) big[i] = '\r';
  TestMessage big_echo = Echo("A", "big", "0000000b");
  big_echo.body = big + "\r";
  TestMessage big_locked = Echo("B", "big locked", "0000000c");
  big_locked.body = big + "\r";
  TestMessage big_net = Net(kUs, "big netmail", "0000000d");
  big_net.body = big + "\r";
  std::vector<TestMessage> msgs = {
      Echo("A", "stored", "00000001"),
      big_echo,
      Echo("A", "stored", "00000001"),     // dupe: DupeArea
      Echo("UNKNOWN", "bad", "00000002"),  // BadArea
      Echo("OLD", "deleted", "00000003"),  // dropped, deleted area
      Echo("KILL", "kill", "00000004"),
      Echo("KILL", "kill", "00000004"),  // killed dupe
      Echo("B", "locked", "00000005"),
      big_locked,                           // backup
      Echo("A", "s", "00000006", "Mover"),  // moved to PERSONAL
      Net(kUs, "netmail", "00000007"),
      Net(kUs, "netmail", "00000007"),  // netmail dupe
      big_net,
  };
  std::string pkt = node.Packet("in", "p.pkt", msgs, kLink2);
  node.In();
  EXPECT_FALSE(FileExists(pkt));

  const TossState::Counts& c = node.counts();
  EXPECT_EQ(Placed(c), msgs.size());
  EXPECT_EQ(c.stored, 3u);  // stored, big, kill
  EXPECT_EQ(node.Count("a") + node.Count("kill"), c.stored);
  EXPECT_EQ(node.Count("bad"), c.bad);
  EXPECT_EQ(c.bad, 1u);
  EXPECT_EQ(node.Count("dupes"), c.dupes_stored + c.netmail_dupes);
  EXPECT_EQ(c.dupes_stored, 1u);
  EXPECT_EQ(c.netmail_dupes, 1u);
  EXPECT_EQ(c.dupes_killed, 1u);
  EXPECT_EQ(c.deleted_area, 1u);
  EXPECT_EQ(c.carbon_moved, 1u);
  EXPECT_EQ(node.Count("personal"), 1u);
  EXPECT_EQ(c.netmail, 2u);
  EXPECT_EQ(node.Netmail().size(), c.netmail);
  std::vector<Message> backup = ReadPacketFile(node.dir / "work/kvbackup-2-5020-2-0.tkp");
  EXPECT_EQ(backup.size(), c.backed_up);
  EXPECT_EQ(c.backed_up, 2u);

  // Long texts arrive whole wherever they went.
  std::vector<Stored> a = node.Area("a");
  ASSERT_EQ(a.size(), 2u);
  EXPECT_NE(a[1].text.find(big + "\r"), std::string::npos);
  ASSERT_EQ(backup.size(), 2u);
  EXPECT_NE(backup[1].text.find(big + "\r"), std::string::npos);
  EXPECT_EQ(backup[1].subject, "big locked");
  EXPECT_NE(node.Netmail()[1].rest.find(big + "\r"), std::string::npos);
}

// A message that its damaged area cannot take goes into the backup packet
// without leaving its key in the area's ring: tossed again after the
// sysop has mended the area, it is stored, not taken for a dupe.
TEST(Toss, DamagedAreaBacksTheMessageUpAndTakesItsKeyBack) {
  TossNode node;
  node.Start();
  node.Packet("in", "p1.pkt", {Echo("A", "first", "00000001")});
  node.In();
  ASSERT_EQ(node.Count("a"), 1u);
  // The last frame's signature is gone: neither the header's chain nor
  // the frames can be trusted.
  std::vector<uint8_t> sqd = ReadBytes(node.dir / "msg/a.sqd");
  SquishBaseHeader h = DecodeBase(sqd);
  sqd[h.last_frame] ^= 0xFF;
  WriteBytes(node.dir / "msg/a.sqd", sqd);

  node.NewRun();
  node.Packet("in", "p2.pkt", {Echo("A", "second", "00000002"), Echo("A", "third", "00000003")});
  node.In();
  EXPECT_TRUE(node.Logged("BackUp: Area A is corrupted"));
  EXPECT_TRUE(node.Exists(kBackupTkp)) << "not tossed again in the same run";
  // Each message the area refused is in the backup packet, once.
  std::vector<Message> backup = ReadPacketFile(node.dir / kBackupTkp);
  ASSERT_EQ(backup.size(), 2u);
  EXPECT_EQ(backup[0].subject, "second");
  EXPECT_EQ(backup[1].subject, "third");
  EXPECT_EQ(node.counts().backed_up, 2u);
  EXPECT_EQ(Placed(node.counts()), 2u);

  // The sysop rebuilds the area; its dupe ring stays.
  std::remove((node.dir / "msg/a.sqd").c_str());
  std::remove((node.dir / "msg/a.sqi").c_str());
  node.NewRun();
  node.In();
  EXPECT_EQ(node.Subjects("a"), (std::vector<std::string>{"second", "third"}));
  EXPECT_EQ(node.Count("dupes"), 0u);
  EXPECT_FALSE(node.Exists(kBackupTkp));
}

// Damage that ends near the end of the read buffer does not hide the
// message behind it.
TEST(Toss, MessageBehindLongDamageIsTossed) {
  for (size_t garbage : {3u, 2000u, 2030u, 2047u, 5000u}) {
    TossNode node;
    node.Start();
    std::vector<uint8_t> bytes = BuildPacket(kLink1, kUs, "", {Echo("A", "before", "00000001")});
    bytes.resize(bytes.size() - 2);
    bytes.insert(bytes.end(), garbage, 'x');
    std::vector<uint8_t> second = PackedMessage(Echo("A", "after", "00000002"));
    bytes.insert(bytes.end(), second.begin(), second.end());
    bytes.push_back(0);
    bytes.push_back(0);
    WriteBytes(node.dir / "in/d.pkt", bytes);
    node.In();
    EXPECT_EQ(node.Subjects("a"), (std::vector<std::string>{"before", "after"})) << garbage;
    EXPECT_TRUE(node.Exists("in/d.bkt")) << garbage;
  }
}

// A backup packet left by a run that ended before tossing it is not
// overwritten by the next backup packet.
TEST(Toss, LeftOverBackupPacketIsNotOverwritten) {
  TossNode node;
  node.Start();
  node.Packet("work", "kvbackup.pkt", {Echo("A", "left over", "00000001")}, kLink1, "", 300);
  node.Packet("work", "kvbackup.tkp", {Echo("A", "newer backup", "00000002")}, kLink1, "", 200);
  node.In();
  EXPECT_EQ(node.Subjects("a"), (std::vector<std::string>{"left over"}));
  EXPECT_TRUE(node.Exists("work/kvbackup.tkp"));
  node.NewRun();
  node.In();
  EXPECT_EQ(node.Subjects("a"), (std::vector<std::string>{"left over", "newer backup"}));
  EXPECT_FALSE(node.Exists("work/kvbackup.tkp"));
  EXPECT_FALSE(node.Exists("work/kvbackup.pkt"));
}

// Saving a dupe ring that fails midway leaves the ring saved before, not
// an empty file that would let every old message in again.
TEST(Toss, FailedRingSaveKeepsTheOldRing) {
  TossNode node;
  node.Start();
  node.Packet("in", "p1.pkt", {Echo("A", "first", "00000001")});
  node.In();
  node.NewRun();
  node.Packet("in", "p2.pkt", {Echo("A", "second", "00000002")});
  node.io.FailWrites(node.dir / "msg/a.sqp", 0);
  EXPECT_THROW(RunIn(node.toss()), Fatal);
  node.io.StopFailing();
  EXPECT_TRUE(node.Exists("in/p2.pkt"));
  node.NewRun();
  node.Packet("in", "p3.pkt", {Echo("A", "first", "00000001")}, kLink2, "", 10);
  node.In();
  EXPECT_EQ(node.Subjects("dupes"), (std::vector<std::string>{"first"}));
}

// The areas that received mail are in the echo list once each, however
// often a run opens them, beside the tags the list held already.
TEST(Toss, EchoListNamesEachAreaThatReceivedMailOnce) {
  TossNode node;
  node.Start();
  WriteFile(node.dir / "echo.lst", "B\r\n");
  node.run->echo_list.Attach(node.run->files.OpenExisting(node.dir / "echo.lst", Files::kReadWrite),
                             EchoList::State::kNamed);
  node.Packet(
      "in", "p1.pkt",
      {Echo("A", "one", "00000001"), Echo("B", "b", "00000002"), Echo("a", "two", "00000003")},
      kLink2, "", 300);
  node.Packet("in", "p2.pkt", {Echo("A", "three", "00000004")}, kLink2, "", 200);
  node.In();
  EXPECT_EQ(node.Subjects("a"), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(ReadFile(node.dir / "echo.lst"), "B\r\nA\r\n");
  EXPECT_FALSE(node.Exists("work/echolog.$$$"))
      << "a named list takes the place of the temporary one";
}

// With CarbonFromNetMail the carbon rules see inbound netmail first: a
// move rule keeps it out of the netmail directory; then, with
// NetMailDupes, a duplicate is not written either.
TEST(Toss, NetmailCarbonRulesAndDupesComeBeforeTheWrite) {
  struct Case {
    const char* name;
    std::string config;
    size_t written, personal;
    uint16_t netarea_tossed;
  } cases[] = {
      {"CarbonFromNetMail off", "CarbonMove sysop PERSONAL\r\nNetMailDupes\r\n", 1, 0, 1},
      {"carbon move", "CarbonFromNetMail\r\nCarbonMove sysop PERSONAL\r\nNetMailDupes\r\n", 0, 2,
       0},
      {"carbon copy, then the dupe check",
       "CarbonFromNetMail\r\nCarbonCopy sysop PERSONAL\r\nNetMailDupes\r\n", 1, 2, 1},
      {"no dupe check", "CarbonFromNetMail\r\nCarbonCopy nobody PERSONAL\r\n", 2, 0, 2},
  };
  for (const Case& c : cases) {
    TossNode node;
    node.Start("EchoArea PERSONAL " + node.dir / "msg/personal" + "\r\n" + c.config);
    TestMessage n = Net(kUs, "hello", "00000001");
    node.Packet("in", "p.pkt", {n, n});
    node.In();
    EXPECT_EQ(node.Netmail().size(), c.written) << c.name;
    EXPECT_EQ(node.Count("personal"), c.personal) << c.name;
    EXPECT_EQ(node.Entry("NETMAIL").tossed, c.netarea_tossed) << c.name;
    EXPECT_EQ(node.counts().netmail, c.written) << c.name;
    EXPECT_EQ(Placed(node.counts()), 2u) << c.name;
  }
}

// Files that travel with a message wait in the work directory; once the
// message's AREA line has selected its area, the toss moves them into the
// area's file directory. Only the last component of the name counts, and
// names of the run's own files are refused, so that nothing else is ever
// moved.
TEST(Toss, AttachedFilesMoveIntoTheFileDirectoryOfTheArea) {
  TossNode node;
  node.Start("EchoArea FILES " + node.dir / "msg/files" + " -$F" + node.dir / "files" +
             " 2:5020/1 2:5020/2\r\n");
  const std::string work = node.run->work_dir;
  struct Case {
    std::string word;
    std::string name_used;  // "" when the word is refused
    bool in_work;           // the file waits in the work directory
  } cases[] = {
      {"file.zip", "file.zip", true},
      {"../../etc/passwd", "passwd", true},
      {"/abs/path/x", "x", true},
      {"../victim.txt", "victim.txt", false},
      {"..", "", false},
      {"temppkt.$$$", "", true},
  };
  WriteFile(node.dir / "victim.txt", "keep me");
  std::vector<TestMessage> msgs;
  int serial = 0;
  for (const Case& c : cases) {
    if (c.in_work && !c.name_used.empty()) WriteFile(work + c.name_used, c.word);
    TestMessage m = Echo("FILES", c.word, Format("%08x", ++serial));
    m.kludges.push_back("ATTACN: " + c.word + " 123");
    msgs.push_back(m);
  }
  // An area without a file directory keeps the file where it is.
  WriteFile(work + "keep.zip", "data");
  TestMessage keep = Echo("A", "keep", Format("%08x", ++serial));
  keep.kludges.push_back("ATTACN: keep.zip 1");
  msgs.push_back(keep);
  node.Packet("in", "p.pkt", msgs);
  node.In();

  ASSERT_EQ(node.Count("files"), std::size(cases));
  for (const Case& c : cases) {
    if (c.name_used.empty()) {
      EXPECT_TRUE(node.Logged("??? Attached file name " + c.word + " refused (area FILES)"))
          << c.word;
      continue;
    }
    if (c.in_work) {
      EXPECT_FALSE(FileExists(work + c.name_used)) << c.word;
      EXPECT_EQ(ReadFile(node.dir / ("files/" + c.name_used)), c.word) << c.word;
    }
  }
  EXPECT_TRUE(FileExists(work + "temppkt.$$$")) << "the run's own file stays";
  EXPECT_FALSE(node.Exists("files/temppkt.$$$"));
  EXPECT_EQ(ReadFile(node.dir / "victim.txt"), "keep me");
  EXPECT_FALSE(node.Exists("files/victim.txt"));
  EXPECT_TRUE(node.Logged("??? Attached file victim.txt not found in " + work));
  EXPECT_EQ(ReadFile(work + "keep.zip"), "data");
  EXPECT_TRUE(
      node.Logged("??? Area A has no file directory, attached file keep.zip left in " + work));
  std::vector<Stored> files = node.Area("files");
  EXPECT_TRUE(
      files[0].Has("\x01"
                   "ATTACH: file.zip 123"))
      << files[0].control;
}

}  // namespace
}  // namespace kv::test
