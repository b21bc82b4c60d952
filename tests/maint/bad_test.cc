// BAD on BadAreas filled by IN, with the areas in every format: every
// message goes where the configuration now sends it, read back field by
// field, and nothing is lost when a message of BadArea cannot be read.

#include "maint/bad.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include "inbound/inbound.h"
#include "inbound/toss.h"
#include "maint/bad_journal.h"
#include "maint/fault_points.h"
#include "maint/maint_node.h"
#include "run_parts.h"
#include "support/fault_io.h"
#include "support/packet_builder.h"

namespace kv::test {
namespace {

TestMessage ForArea(const std::string& area, const std::string& subject,
                    const std::string& serial) {
  TestMessage m;
  m.area = area;
  m.subject = subject;
  m.from = "Alice Sender";
  m.to = "Bob";
  m.kludges = {"MSGID: 2:5020/1 " + serial};
  m.body = "Text of " + subject + "\r";
  m.seenby = "5020/1 100";
  m.path = "5020/1";
  return m;
}

// IN of one packet from 2:5020/1 on the node.
void TossIn(const MaintNode& node, const std::vector<TestMessage>& msgs, SysIo& io = RealSysIo()) {
  WriteBytes(node.dir / "in/00000001.pkt", BuildPacket(kSender, kNodeAddress, "", msgs));
  auto r = node.Run(kCmdIn, io);
  Toss toss(InboundRunOf(r->run, r->run.commands), r->cfg, r->store, *r->base, *r->netmail,
            r->msgid);
  r->base->OpenBadAndDupeAreas();
  RunIn(toss);
  r->base->CloseAll();
}

BadResult Bad(const MaintNode& node, SysIo& io = RealSysIo()) {
  auto r = node.Run(kCmdBad, io);
  r->run.echo_list.Attach(r->run.files.OpenOrCreate(node.dir / "work/echolog.$$$", true),
                          EchoList::State::kTemporary);
  return RunBad(InboundRunOf(r->run, r->run.commands), r->cfg, *r->base, r->msgid);
}

int Count(const std::string& s, const std::string& part) {
  int n = 0;
  for (size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + 1)) ++n;
  return n;
}

std::string AreaX(const MaintNode& node, const std::string& options = "") {
  return "EchoArea X " + node.dir.path() + "msg/x " + options + " 2:5020/1\r\n";
}

class BadOnFormat : public ::testing::TestWithParam<AreaFormat> {};
INSTANTIATE_TEST_SUITE_P(Formats, BadOnFormat, kEveryFormat, FormatParamName);

TEST_P(BadOnFormat, MessagesGoToTheAreaAddedSince) {
  MaintNode node(GetParam());
  node.Configure();
  TossIn(node, {ForArea("X", "one", "00000001"), ForArea("A", "in a", "00000002"),
                ForArea("X", "two", "00000003")});
  const std::vector<StoredMessage> bad = node.Area("bad");
  ASSERT_EQ(bad.size(), 2u);
  ASSERT_NE(bad[0].control.find("\x01Reason: Unknown area"), std::string::npos);

  node.Configure(AreaX(node));
  const BadResult r = Bad(node);
  EXPECT_TRUE(r.tossed);
  EXPECT_EQ(r.stored, 2u);
  EXPECT_EQ(r.unread, 0u);
  EXPECT_TRUE(r.kept.empty());

  const std::vector<StoredMessage> x = node.Area("x");
  ASSERT_EQ(x.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(x[i].header.subject, bad[i].header.subject) << i;
    EXPECT_EQ(x[i].header.from, "Alice Sender") << i;
    EXPECT_EQ(x[i].header.to, "Bob") << i;
    EXPECT_EQ(x[i].header.origin, bad[i].header.origin) << i;
    EXPECT_EQ(x[i].header.destination, bad[i].header.destination) << i;
    EXPECT_EQ(x[i].header.date_written, bad[i].header.date_written) << i;
    EXPECT_EQ(x[i].header.fts_date, bad[i].header.fts_date) << i;
    EXPECT_EQ(x[i].text, bad[i].text) << i;
    EXPECT_EQ(x[i].control.find("AREA:"), std::string::npos) << x[i].control;
    EXPECT_EQ(x[i].control.find("Reason"), std::string::npos) << x[i].control;
    EXPECT_NE(x[i].control.find("\x01MSGID: 2:5020/1 0000000"), std::string::npos);
  }
  EXPECT_EQ(x[0].header.origin, kSender) << "the origin it was stored with";
  EXPECT_TRUE(node.Area("bad").empty());
  EXPECT_FALSE(node.LeftAside("bad"));
  EXPECT_EQ(ReadFile(node.dir / "work/echolog.$$$"), "X\r\n");
  EXPECT_TRUE(node.Logged("Toss from Bad Area"));
}

TEST_P(BadOnFormat, EmptyBadAreaIsSaidSo) {
  MaintNode node(GetParam());
  node.Configure();
  const BadResult r = Bad(node);
  EXPECT_FALSE(r.tossed);
  EXPECT_TRUE(node.Logged("Bad Area is empty"));
  EXPECT_FALSE(node.LeftAside("bad"));
}

TEST_P(BadOnFormat, StillUnknownGoesBackWithItsNewReasonOnly) {
  MaintNode node(GetParam());
  node.Configure();
  TossIn(node, {ForArea("X", "one", "00000001"), ForArea("X", "two", "00000002")});
  const BadResult r = Bad(node);
  EXPECT_EQ(r.bad, 2u);
  const std::vector<StoredMessage> bad = node.Area("bad");
  ASSERT_EQ(bad.size(), 2u);
  for (const StoredMessage& m : bad) {
    EXPECT_EQ(Count(m.control, "\x01Reason: "), 1) << m.control;
    EXPECT_EQ(Count(m.control,
                    "\x01"
                    "AREA:X"),
              1)
        << m.control;
  }
  EXPECT_EQ(bad[0].header.origin, kSender);
}

TEST_P(BadOnFormat, DuplicatesGoToDupeAreaOrAreDropped) {
  for (const bool kill : {false, true}) {
    MaintNode node(GetParam());
    node.Configure();
    // BadArea takes every copy: unknown areas keep no ring.
    TossIn(node, {ForArea("X", "one", "00000001"), ForArea("X", "one", "00000001")});
    ASSERT_EQ(node.Area("bad").size(), 2u);
    node.Configure(std::string(kill ? "Killdupes\r\n" : "") + AreaX(node));
    const BadResult r = Bad(node);
    EXPECT_EQ(r.stored, 1u) << kill;
    EXPECT_EQ(node.Subjects("x"), (std::vector<std::string>{"one"})) << kill;
    if (kill) {
      EXPECT_EQ(r.dropped, 1u);
      EXPECT_TRUE(node.Area("dupes").empty());
    } else {
      EXPECT_EQ(r.dupes, 1u);
      const std::vector<StoredMessage> dupes = node.Area("dupes");
      ASSERT_EQ(dupes.size(), 1u);
      EXPECT_NE(dupes[0].control.find("\x01"
                                      "AREA:X"),
                std::string::npos)
          << dupes[0].control;
    }
    EXPECT_TRUE(node.Area("bad").empty()) << kill;
  }
}

TEST_P(BadOnFormat, AutoCreateFromBadCreatesTheArea) {
  MaintNode node(GetParam());
  node.Configure("EchoPath " + node.dir.path() + "msg/\r\nLongAreaPath\r\n");
  TossIn(node, {ForArea("NEW.AREA", "one", "00000001")});
  ASSERT_EQ(node.Area("bad").size(), 1u);
  node.Configure("EchoPath " + node.dir.path() + "msg/\r\nLongAreaPath\r\nAutoCreateFromBad\r\n");
  const BadResult r = Bad(node);
  EXPECT_EQ(r.stored, 1u);
  EXPECT_TRUE(node.Logged("Echo Area NEW.AREA created from BadArea")) << node.Log();
  EXPECT_EQ(node.Subjects("NEW.AREA"), (std::vector<std::string>{"one"}));
}

// A locked area with LockedAreaBehavior BackUp: the message waits in the
// backup packet, AREA line in front, and the next IN stores it.
TEST_P(BadOnFormat, LockedAreaSendsTheMessageToTheBackupPacket) {
  MaintNode node(GetParam());
  node.Configure();
  TossIn(node, {ForArea("X", "one", "00000001")});
  node.Configure("LockedAreaBehavior BackUp\r\n" + AreaX(node));
  FaultIo io;
  io.FailAlways(Op::kOpen, EACCES, node.BaseFile("x"));
  const BadResult r = Bad(node, io);
  EXPECT_EQ(r.backed_up, 1u);
  EXPECT_TRUE(node.Logged("BackUp: Area X is locked"));
  EXPECT_TRUE(node.Exists("work/kvbackup.tkp"));
  EXPECT_TRUE(node.Area("bad").empty());

  TossIn(node, {});  // IN tosses the backup packet first
  const std::vector<StoredMessage> x = node.Area("x");
  ASSERT_EQ(x.size(), 1u);
  EXPECT_EQ(x[0].header.subject, "one");
  EXPECT_EQ(x[0].text.substr(0, 12), "Text of one\r");
}

// A message that cannot be read keeps the old files of BadArea, under a
// name that says so; the others are placed.
TEST_P(BadOnFormat, UnreadableMessageKeepsTheOldFiles) {
  MaintNode node(GetParam());
  node.Configure();
  TossIn(node, {ForArea("X", "one", "00000001"), ForArea("X", "two", "00000002")});
  const bool jam = GetParam() == AreaFormat::kJam;
  // The data file with the first message damaged, the index, and where
  // that message lies (index record 0).
  const std::vector<uint8_t> data = node.Damage("bad", 0);
  const std::vector<uint8_t> index = ReadBytes(node.dir / (jam ? "msg/bad.jdx" : "msg/bad.sqi"));
  const uint32_t first = DecodeU32(&index[jam ? 4 : 0]);
  const std::vector<uint8_t> jdt = jam ? ReadBytes(node.dir / "msg/bad.jdt") : data;

  node.Configure(AreaX(node));
  const BadResult r = Bad(node);
  EXPECT_EQ(r.unread, 1u);
  EXPECT_EQ(r.stored, 1u);
  EXPECT_EQ(node.Subjects("x"), (std::vector<std::string>{"two"}));
  EXPECT_EQ(r.kept, node.dir / "msg/bad.kept");
  EXPECT_TRUE(node.Logged("??? Area BAD is damaged or index file is corrupted (# 0)"));
  const std::string names = jam ? r.kept + ".jhr, " + r.kept + ".jdt and " + r.kept + ".jdx"
                                : r.kept + ".sqd and " + r.kept + ".sqi";
  EXPECT_TRUE(
      node.Logged("??? 1 message(s) of Bad Area BAD could not be read, its old files are "
                  "kept as " +
                  names))
      << node.Log();
  const std::vector<uint8_t> kept =
      ReadBytes(node.dir / (jam ? "msg/bad.kept.jhr" : "msg/bad.kept.sqd"));
  ASSERT_EQ(kept.size(), data.size());
  const size_t head = jam ? JamMessageHeader::kFixedSize : 28;
  EXPECT_TRUE(std::equal(kept.begin() + first, kept.begin() + first + head, data.begin() + first))
      << "the unread message is still there";
  EXPECT_EQ(ReadBytes(node.dir / (jam ? "msg/bad.kept.jdx" : "msg/bad.kept.sqi")), index);
  if (jam) {
    EXPECT_EQ(ReadBytes(node.dir / "msg/bad.kept.jdt"), jdt);
  }
}

TEST(Bad, FilesLeftAsideByAnInterruptedRunAreKept) {
  MaintNode node;
  node.Configure();
  TossIn(node, {ForArea("X", "one", "00000001")});
  WriteFile(node.dir / "msg/bad._qd", "earlier data");
  WriteFile(node.dir / "msg/bad._qi", "earlier index");
  node.Configure(AreaX(node));
  const BadResult r = Bad(node);
  EXPECT_EQ(r.stored, 1u);
  EXPECT_EQ(ReadFile(node.dir / "msg/bad.kept.sqd"), "earlier data");
  EXPECT_EQ(ReadFile(node.dir / "msg/bad.kept.sqi"), "earlier index");
  EXPECT_TRUE(node.Logged("??? Files of Bad Area BAD left by an earlier run are kept as"));
  EXPECT_FALSE(node.Exists("msg/bad._qd") || node.Exists("msg/bad._qi"));
}

// A run of an earlier version that ended between moving BadArea's data
// file and its index: the next opening of BadArea takes the move back.
TEST(Bad, MoveThatStoppedHalfwayIsTakenBack) {
  MaintNode node;
  node.Configure();
  TossIn(node, {ForArea("X", "one", "00000001")});
  ASSERT_EQ(std::rename((node.dir / "msg/bad.sqd").c_str(), (node.dir / "msg/bad._qd").c_str()), 0);
  {
    auto r = node.Run(kCmdIn);
    r->base->OpenBadAndDupeAreas();
    r->base->CloseAll();
  }
  EXPECT_FALSE(node.Exists("msg/bad._qd"));
  EXPECT_EQ(node.Subjects("bad"), (std::vector<std::string>{"one"}));
}

TEST_P(BadOnFormat, LockedBadAreaCannotBeTossed) {
  MaintNode node(GetParam());
  node.Configure();
  TossIn(node, {ForArea("X", "one", "00000001")});
  node.Configure("LockedAsBad\r\n" + AreaX(node));
  FaultIo io;
  io.FailAlways(Op::kOpen, EACCES, node.BaseFile("bad"));
  const BadResult r = Bad(node, io);
  io.ClearFaults();
  EXPECT_FALSE(r.tossed);
  EXPECT_TRUE(node.Logged("??? Tossing from Bad Area is impossible"));
  EXPECT_EQ(node.Subjects("bad"), (std::vector<std::string>{"one"}));
}

// ---- BAD interrupted at any moment

// BadArea of six messages: three for X, one for the still unknown Y, a
// duplicate of X's first, one for Z; X and Z are defined afterwards.
void ArrangeBad(MaintNode& node) {
  node.Configure();
  TossIn(node, {ForArea("X", "one", "00000001"), ForArea("X", "two", "00000002"),
                ForArea("Y", "lost", "00000003"), ForArea("X", "one", "00000001"),
                ForArea("Z", "zed", "00000004"), ForArea("X", "three", "00000005")});
  node.Configure(AreaX(node) + "EchoArea Z " + node.dir.path() + "msg/z 2:5020/1\r\n");
}

// Where every message is: subjects per area, each list sorted.
using Places = std::map<std::string, std::vector<std::string>>;

Places Where(const MaintNode& node) {
  Places out;
  for (const char* area : {"x", "z", "bad", "dupes"}) {
    std::vector<std::string> s = node.Subjects(area);
    std::sort(s.begin(), s.end());
    out[area] = s;
  }
  return out;
}

std::string Describe(const Places& p) {
  std::string s;
  for (const auto& [area, subjects] : p) {
    s += area + ":";
    for (const std::string& subject : subjects) s += " " + subject;
    s += "\n";
  }
  return s;
}

// BAD on the node with the calls of `io`; `arm` sets the interruption once
// the run is built, so that only BAD's own calls count.
void BadWith(const MaintNode& node, WritePoints& io, const std::function<void()>& arm) {
  auto r = node.Run(kCmdBad, io);
  r->run.echo_list.Attach(r->run.files.OpenOrCreate(node.dir / "work/echolog.$$$", true),
                          EchoList::State::kTemporary);
  arm();
  RunBad(InboundRunOf(r->run, r->run.commands), r->cfg, *r->base, r->msgid);
}

std::string Unreadable(const MaintNode& node) {
  std::string out;
  for (const char* area : {"x", "z", "bad", "dupes"}) {
    const std::string p = BaseProblem(node.dir / (std::string("msg/") + area));
    if (!p.empty()) out += std::string(area) + ": " + p + "; ";
  }
  return out;
}

// What is left beside the areas after a finished BAD: nothing.
std::string Leftovers(const MaintNode& node) {
  std::string out;
  for (const std::string& f : ListDir(node.dir / "msg"))
    if (f.find("._q") != std::string::npos || f.find("._j") != std::string::npos ||
        f.find(".kept") != std::string::npos)
      out += f + " ";
  if (node.Exists("work/" + std::string(kBadJournalName))) out += "journal";
  return out;
}

class BadInterrupted : public ::testing::TestWithParam<AreaFormat> {
 protected:
  void SetUp() override {
    MaintNode node(GetParam());
    ArrangeBad(node);
    WritePoints io;
    long start = 0;
    BadWith(node, io, [&] { start = io.changes; });
    changes_ = io.changes - start;
    expected_ = Where(node);
    ASSERT_EQ(expected_["x"], (std::vector<std::string>{"one", "three", "two"}));
    ASSERT_EQ(expected_["bad"], (std::vector<std::string>{"lost"}));
    ASSERT_EQ(expected_["dupes"], (std::vector<std::string>{"one"}));
    ASSERT_EQ(expected_["z"], (std::vector<std::string>{"zed"}));
    ASSERT_EQ(Leftovers(node), "");
  }

  // After the interruption every base holds; the next BAD finishes the
  // work: every message in exactly one place, nothing left beside.
  void RunAgainAndCompare(const MaintNode& node, const std::string& what) {
    EXPECT_EQ(Unreadable(node), "") << what;
    for (const std::string& f : ListDir(node.dir / "msg")) {
      if (f.size() > 4 && f.substr(f.size() - 4) == ".sqd") {
        EXPECT_GE(ReadBytes(node.dir / ("msg/" + f)).size(), 256u) << what << ": " << f;
      }
      if (f.size() > 4 && f.substr(f.size() - 4) == ".jhr") {
        EXPECT_GE(ReadBytes(node.dir / ("msg/" + f)).size(), 1024u) << what << ": " << f;
      }
    }
    WritePoints io;
    BadWith(node, io, [] {});
    const Places got = Where(node);
    EXPECT_EQ(got, expected_) << what << "\ngot:\n"
                              << Describe(got) << "want:\n"
                              << Describe(expected_) << node.Log();
    EXPECT_EQ(Leftovers(node), "") << what;
  }

  Places expected_;
  long changes_ = 0;
};

// The fault of the design that moved BadArea's files aside first: after a
// kill the next BAD found BadArea empty and left the messages aside,
// unreported; once a target was left as a data file of 0 bytes.
INSTANTIATE_TEST_SUITE_P(Formats, BadInterrupted, kEveryFormat, FormatParamName);

TEST_P(BadInterrupted, KilledAtAnyWriteLeavesNoMessageStrandedOrTwice) {
  ASSERT_GT(changes_, 10);
  for (long k = 1; k <= changes_; ++k) {
    MaintNode node(GetParam());
    ArrangeBad(node);
    WritePoints io;
    const bool killed = KilledInChild([&] { BadWith(node, io, [&] { io.KillAt(k); }); });
    ASSERT_TRUE(killed) << "change " << k;
    RunAgainAndCompare(node,
                       "killed at change " + std::to_string(k) + " of " + std::to_string(changes_));
  }
}

TEST_P(BadInterrupted, DiskFullAtAnyWriteAndRunAgainWithSpace) {
  for (long k = 1; k <= changes_; ++k) {
    MaintNode node(GetParam());
    ArrangeBad(node);
    WritePoints io;
    try {
      BadWith(node, io, [&] { io.FullFrom(k); });
    } catch (const Fatal&) {
    }
    RunAgainAndCompare(node, "disk full from change " + std::to_string(k));
  }
}

}  // namespace
}  // namespace kv::test
