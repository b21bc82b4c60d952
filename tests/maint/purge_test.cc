// PURGE on real areas of every format written through the message base:
// which messages stay in each analysis mode, the message limit, the squash
// (a JAM area's pack) read back field by field and compared with a rewrite
// through the write path, damaged messages, and a purge killed at every
// write.

#include "maint/purge.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "maint/fault_points.h"
#include "maint/maint_node.h"
#include "maint/maintain.h"
#include "msgbase/jam_area.h"
#include "run/bytes.h"
#include "run/text.h"
#include "support/fault_io.h"

namespace kv::test {
namespace {

constexpr time_t kNow = 1718000000;  // a fixed "now" for the ages

// The writing date lies 400 days back whatever the arrival, so a purge that judged age by the
// writing date would drop messages the tests expect to stay. The subject is part of the MSGID,
// which keeps the ids of differently named messages apart.
Msg Aged(const std::string& subject, uint32_t arrived) {
  Msg m;
  m.subject = subject;
  m.arrived = arrived;
  m.written = StampBefore(kNow, 400);
  m.kludges = {"\x01MSGID: 2:5020/1 " + subject};
  m.text = "Text of " + subject + "\rSEEN-BY: 5020/1 100\r\x01PATH: 5020/1\r";
  return m;
}

// m0, m1, ... arrived at `arrived`.
std::vector<Msg> Numbered(int n, uint32_t arrived) {
  std::vector<Msg> msgs;
  for (int i = 0; i < n; ++i) msgs.push_back(Aged("m" + std::to_string(i), arrived));
  return msgs;
}

// Purges every area of the list as the walker's purge mode does.
MaintainPass PurgeAll(NodeRun& r, const std::vector<std::string>& tags) {
  r.clock.SetNow(kNow);
  MaintainPass pass;
  for (const std::string& t : tags) MaintainArea(*r.base, r.Pos(t), MaintainMode::kPurge, pass);
  return pass;
}

std::vector<uint8_t> Bytes(const MaintNode& n, const std::string& name) {
  return ReadBytes(n.dir / ("msg/" + name));
}

class PurgeOnFormat : public ::testing::TestWithParam<AreaFormat> {
 protected:
  bool jam() const { return GetParam() == AreaFormat::kJam; }
};
INSTANTIATE_TEST_SUITE_P(Formats, PurgeOnFormat, kEveryFormat, FormatParamName);

TEST_P(PurgeOnFormat, WhichMessagesStayInEachAnalysisMode) {
  const struct {
    const char* keywords;
    std::vector<std::string> kept;
  } kCases[] = {
      // Modes 0 and 1 take a message without arrival date for older than
      // any keep-days value; modes 2 and 3 take it for arriving now.
      {"", {"young", "new"}},
      {"PurgeAnalyse\r\n", {"young", "new"}},
      {"PurgeAnalyse Improved\r\n", {"young", "new", "zero"}},
      {"PurgeProcents 1\r\n", {"young", "new", "zero"}},
  };
  for (const auto& c : kCases) {
    MaintNode node(GetParam());
    node.Configure(std::string(c.keywords) + "EchoArea AGED " + node.dir.path() +
                   "msg/aged -$d30 2:5020/1\r\n");
    {
      auto r = node.Run(kCmdPurge);
      r->Store("AGED", Aged("old31", StampBefore(kNow, 31)));
      r->Store("AGED", Aged("old30", StampBefore(kNow, 30)));
      r->Store("AGED", Aged("young", StampBefore(kNow, 29, 23 * 3600)));
      r->Store("AGED", Aged("new", StampOf(kNow)));
      r->Store("AGED", Aged("zero", 0));
      r->CloseMain();
    }
    const std::vector<StoredMessage> before = node.Area("aged");
    {
      auto r = node.Run(kCmdPurge);
      PurgeAll(*r, {"AGED"});
    }
    EXPECT_EQ(node.Subjects("aged"), c.kept) << c.keywords;
    EXPECT_TRUE(node.Logged("Purge AGED: 5 -> " + std::to_string(c.kept.size()) + " ("))
        << c.keywords << node.Log();

    // What stays is the message as it was: unique id, addresses, dates,
    // kludges and text.
    for (const StoredMessage& m : node.Area("aged")) {
      const StoredMessage* old = nullptr;
      for (const StoredMessage& b : before)
        if (b.header.subject == m.header.subject) old = &b;
      ASSERT_NE(old, nullptr);
      EXPECT_EQ(m.unique_id, old->unique_id) << m.header.subject;
      EXPECT_EQ(m.header.origin, old->header.origin);
      EXPECT_EQ(m.header.destination, old->header.destination);
      EXPECT_EQ(m.header.date_written, old->header.date_written);
      EXPECT_EQ(m.header.fts_date, old->header.fts_date);
      EXPECT_EQ(m.control, old->control);
      EXPECT_EQ(m.text, old->text);
      if (old->header.date_arrived != 0) {
        EXPECT_EQ(m.header.date_arrived, old->header.date_arrived);
      } else {
        EXPECT_EQ(m.header.date_arrived, StampOf(kNow)) << "a missing arrival date is made";
      }
    }
    if (jam()) {
      // The first kept message was the third: the two records before it
      // went, and BaseMsgNum names it.
      const JamBaseHeader h = node.JamHeader("aged");
      EXPECT_EQ(h.active_msgs, c.kept.size()) << c.keywords;
      EXPECT_EQ(h.base_msg_num, 3u) << c.keywords;
      EXPECT_EQ(h.base_msg_num + Bytes(node, "aged.jdx").size() / 8, 6u)
          << "no number is given twice";
      EXPECT_EQ(BaseProblem(node.dir / "msg/aged"), "") << c.keywords;
    } else {
      const SquishBaseHeader h = node.Header("aged");
      EXPECT_EQ(h.message_count, c.kept.size());
      EXPECT_EQ(h.highest_message, c.kept.size());
      EXPECT_EQ(h.first_free_frame, 0u);
      EXPECT_EQ(h.end_of_file, Bytes(node, "aged.sqd").size());
      EXPECT_EQ(h.next_unique_id, 6u) << "no unique id is given twice";
      EXPECT_EQ(Bytes(node, "aged.sqi").size(), c.kept.size() * 12);
    }
    EXPECT_FALSE(node.LeftAside("aged"));
  }
}

TEST_P(PurgeOnFormat, ModeThreeSquashesOnlyFromItsThreshold) {
  for (const int expired : {9, 10}) {
    MaintNode node(GetParam());
    node.Configure("PurgeProcents 10\r\nEchoArea P " + node.dir.path() +
                   "msg/p -$d30 2:5020/1\r\n");
    {
      auto r = node.Run(kCmdPurge);
      for (int i = 0; i < 100; ++i) {
        const bool old = i < expired;
        r->Store("P", Aged("m" + std::to_string(i), StampBefore(kNow, old ? 40 : 1)));
      }
      r->CloseMain();
    }
    const std::vector<uint8_t> files = node.BaseBytes("p");
    {
      auto r = node.Run(kCmdPurge);
      PurgeAll(*r, {"P"});
    }
    if (expired == 9) {
      EXPECT_EQ(node.BaseBytes("p"), files) << "9 of 100 is below 10 percent: left alone";
    } else {
      EXPECT_EQ(node.Area("p").size(), 90u);
    }
  }
}

TEST_P(PurgeOnFormat, AreaWithoutKeepDaysOrFreeFramesIsNotRewritten) {
  MaintNode node(GetParam());
  node.Configure("EchoArea L " + node.dir.path() + "msg/l 2:5020/1\r\n");
  node.Store("L", Numbered(5, StampOf(kNow)));
  const std::vector<uint8_t> files = node.BaseBytes("l");
  const std::vector<uint8_t> sqd = jam() ? files : Bytes(node, "l.sqd");
  const std::vector<uint8_t> sqi = jam() ? files : Bytes(node, "l.sqi");
  // A limit set afterwards changes nothing by itself.
  node.Configure("EchoArea L " + node.dir.path() + "msg/l -$m3 2:5020/1\r\n");
  {
    auto r = node.Run(kCmdPurge);
    PurgeAll(*r, {"L"});
  }
  if (jam()) {
    EXPECT_EQ(node.BaseBytes("l"), files) << "a JAM base keeps no limits";
  } else {
    std::vector<uint8_t> now_sqd = Bytes(node, "l.sqd");
    // Opening writes the area's limits into the base header; the rest stays.
    now_sqd[SquishBaseHeader::kMaxMessagesOffset] = sqd[SquishBaseHeader::kMaxMessagesOffset];
    EXPECT_EQ(now_sqd, sqd);
    EXPECT_EQ(Bytes(node, "l.sqi"), sqi);
  }
  EXPECT_FALSE(node.Logged("Purge L"));
}

// The message limit on the copies leaves what storing the same messages
// one by one under that limit leaves.
TEST_P(PurgeOnFormat, MessageLimitAsTheWritePathAppliesIt) {
  const struct { int max, skip; } kLimits[] = {{3, 1}, {3, 0}, {2, 5}, {4, 4}, {6, 2}, {10, 1}};
  for (const auto& l : kLimits) {
    const std::string name = Format("max %d skip %d", l.max, l.skip);
    MaintNode node(GetParam());
    const std::string limit = Format("-$m%d -$s%d", l.max, l.skip);
    node.Configure("EchoArea X " + node.dir.path() + "msg/x -$d9000 2:5020/1\r\n" + "EchoArea Y " +
                   node.dir.path() + "msg/y " + limit + " 2:5020/1\r\n");
    {
      auto r = node.Run(kCmdPurge);
      for (int i = 1; i <= 8; ++i) {
        const Msg m = Aged("m" + std::to_string(i), StampBefore(kNow, 1));
        r->Store("X", m);
        r->Store("Y", m);
      }
      r->CloseMain();
    }
    node.Configure("EchoArea X " + node.dir.path() + "msg/x -$d9000 " + limit +
                   " 2:5020/1\r\nEchoArea Y " + node.dir.path() + "msg/y " + limit +
                   " 2:5020/1\r\n");
    {
      auto r = node.Run(kCmdPurge);
      PurgeAll(*r, {"X"});
    }
    EXPECT_EQ(node.Subjects("x"), node.Subjects("y")) << name;
    if (jam()) {
      EXPECT_EQ(node.JamHeader("x").active_msgs, node.Subjects("x").size()) << name;
      EXPECT_EQ(ReadJam(node.dir / "msg/x").size(), node.Subjects("x").size())
          << name << ": no deleted message is left";
    } else {
      EXPECT_EQ(node.Header("x").first_free_frame, 0u) << name;
    }
  }
}

TEST_P(PurgeOnFormat, FreeFramesAreGivenBack) {
  MaintNode node(GetParam());
  node.Configure("EchoArea F " + node.dir.path() + "msg/f -$m3 2:5020/1\r\n");
  {
    auto r = node.Run(kCmdPurge);
    // Each message longer than the one before: no freed frame can be reused.
    for (int i = 0; i < 6; ++i) {
      Msg m = Aged("m" + std::to_string(i), StampOf(kNow));
      m.text = std::string(100 * (i + 1), 'x') + "\r";
      r->Store("F", m);
    }
    r->CloseMain();
  }
  // A JAM area keeps the messages its limit removed, deleted.
  if (jam()) {
    ASSERT_EQ(ReadJam(node.dir / "msg/f").size(), 6u);
  } else {
    ASSERT_NE(node.Header("f").first_free_frame, 0u);
  }
  const std::vector<StoredMessage> before = node.Area("f");
  const size_t size_before = node.BaseBytes("f").size();
  {
    auto r = node.Run(kCmdPurge);
    const MaintainPass pass = PurgeAll(*r, {"F"});
    EXPECT_GT(pass.totals.before, pass.totals.after);
  }
  const std::vector<StoredMessage> after = node.Area("f");
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].header.subject, before[i].header.subject) << i;
    EXPECT_EQ(after[i].unique_id, before[i].unique_id) << i;
    EXPECT_EQ(after[i].text, before[i].text) << i;
  }
  if (jam()) {
    EXPECT_EQ(ReadJam(node.dir / "msg/f").size(), 3u) << "the deleted messages are gone";
    EXPECT_EQ(node.JamHeader("f").active_msgs, 3u);
  } else {
    EXPECT_EQ(node.Header("f").first_free_frame, 0u);
    EXPECT_EQ(node.Header("f").last_free_frame, 0u);
  }
  EXPECT_LT(node.BaseBytes("f").size(), size_before);
  EXPECT_TRUE(node.Logged("Purge F: 3 -> 3 ("));
}

TEST_P(PurgeOnFormat, AreaWhoseMessagesAllExpiredLosesItsFiles) {
  MaintNode node(GetParam());
  node.Configure("EchoArea E " + node.dir.path() + "msg/e -$d10 2:5020/1\r\n");
  node.Store("E", Numbered(3, StampBefore(kNow, 20)));
  WriteFile(node.dir / (jam() ? "msg/e.jlr" : "msg/e.sql"), std::string(jam() ? 16 : 8, '\0'));
  {
    auto r = node.Run(kCmdPurge);
    PurgeAll(*r, {"E"});
  }
  const std::vector<const char*> gone =
      jam() ? std::vector<const char*>{"msg/e.jhr", "msg/e.jdt", "msg/e.jdx", "msg/e.jlr",
                                       "msg/e._jh", "msg/e._jt", "msg/e._jx", "msg/e._jm"}
            : std::vector<const char*>{"msg/e.sqd", "msg/e.sqi", "msg/e.sql", "msg/e._qd",
                                       "msg/e._qi"};
  for (const char* f : gone) EXPECT_FALSE(node.Exists(f)) << f;
  EXPECT_TRUE(node.Logged("Purge E: 3 -> 0 ("));
}

TEST_P(PurgeOnFormat, LastReadAboveTheMessageCountIsLowered) {
  MaintNode node(GetParam());
  node.Configure("PurgeLastRead\r\nEchoArea R " + node.dir.path() + "msg/r 2:5020/1\r\n");
  node.Store("R", Numbered(4, StampOf(kNow)));
  if (jam()) {
    // Numbers 1 to 4: LastReadMsg and HighReadMsg above 4 are lowered to
    // it, this system's high-water mark among them; a record given up
    // stays as it is.
    const uint32_t mark = JamCrc32(kJamHighWaterName);
    const struct {
      uint32_t crc, id, last, high;
      uint32_t want_last, want_high;
    } kRecords[] = {{1, 1, 120, 130, 4, 4},
                    {2, 2, 3, 7, 3, 4},
                    {3, 3, 4, 4, 4, 4},
                    {JamLastRead::kDeleted, JamLastRead::kDeleted, 500, 500, 500, 500},
                    {mark, mark, 9, 9, 4, 4}};
    std::vector<uint8_t> jlr;
    for (const auto& k : kRecords) JamLastRead{k.crc, k.id, k.last, k.high}.EncodeTo(jlr);
    WriteBytes(node.dir / "msg/r.jlr", jlr);
    {
      auto r = node.Run(kCmdPurge);
      PurgeAll(*r, {"R"});
    }
    const std::vector<uint8_t> now = ReadBytes(node.dir / "msg/r.jlr");
    ASSERT_EQ(now.size(), jlr.size());
    for (size_t i = 0; i < std::size(kRecords); ++i) {
      JamLastRead got;
      got.DecodeFrom(std::span<const uint8_t>(now).subspan(i * 16));
      EXPECT_EQ(got.user_crc, kRecords[i].crc) << i;
      EXPECT_EQ(got.last_read_msg, kRecords[i].want_last) << i;
      EXPECT_EQ(got.high_read_msg, kRecords[i].want_high) << i;
    }
    return;
  }
  std::vector<uint8_t> sql(12);
  EncodeU32(&sql[0], 120);
  EncodeU32(&sql[4], 3);
  EncodeU32(&sql[8], 5);
  WriteBytes(node.dir / "msg/r.sql", sql);
  {
    auto r = node.Run(kCmdPurge);
    PurgeAll(*r, {"R"});
  }
  const std::vector<uint8_t> now = ReadBytes(node.dir / "msg/r.sql");
  ASSERT_EQ(now.size(), 12u);
  EXPECT_EQ(DecodeU32(&now[0]), 4u);
  EXPECT_EQ(DecodeU32(&now[4]), 3u);
  EXPECT_EQ(DecodeU32(&now[8]), 4u);
}

TEST(Purge, TotalCompressingLine) {
  // Sizes below 1024 are shown in bytes and larger ones in whole K, rounded down: 5000 gives 4K
  // and 2600 gives 2K. The percentage comes from the bytes and is cut too: 2600 of 5000 is 52,
  // where 2K of 4K would give 50, and 500 of 900 is 55. A zero on either side gives an empty line,
  // which also avoids a division by zero.
  const struct {
    uint64_t before, after;
    const char* line;
  } kCases[] = {
      {900, 500, "Total compressing: 900b -> 500b, 55%"},
      {1023, 1023, "Total compressing: 1023b -> 1023b, 100%"},
      {1024 * 100, 1024 * 40, "Total compressing: 100K -> 40K, 40%"},
      {5000, 2600, "Total compressing: 4K -> 2K, 52%"},
      {0, 10, ""},
      {10, 0, ""},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(TotalCompressingLine(PurgeTotals{c.before, c.after}), c.line) << c.before;
}

// A frame with a wrong signature is reported and left out; the other
// messages are copied and the area takes messages again.
TEST_P(PurgeOnFormat, DamagedFrameIsReportedAndTheRestKept) {
  MaintNode node(GetParam());
  node.Configure("EchoArea D " + node.dir.path() + "msg/d -$d30 2:5020/1\r\n");
  node.Store("D", Numbered(4, StampOf(kNow)));
  node.Damage("d", 1);
  {
    auto r = node.Run(kCmdPurge);
    PurgeAll(*r, {"D"});
  }
  EXPECT_TRUE(node.Logged("??? Area D is damaged or index file is corrupted (# 1)")) << node.Log();
  EXPECT_EQ(node.Subjects("d"), (std::vector<std::string>{"m0", "m2", "m3"}));
  {
    auto r = node.Run(kCmdIn);
    r->Store("D", Aged("later", StampOf(kNow)));
    r->CloseMain();
  }
  EXPECT_EQ(node.Subjects("d"), (std::vector<std::string>{"m0", "m2", "m3", "later"}));
}

// The squash stores every message as a rewrite through the write path
// would: read for purging, written with the keep-addresses flag. The
// message base makes the same copy in a second area for comparison.
TEST_P(PurgeOnFormat, CopyEqualsARewriteThroughTheWritePath) {
  const char* kConfigs[] = {
      "",
      "PurgeKillTrash\r\nSaveControlInfo No\r\n",
      "PurgeKillTrash\r\nSaveControlInfo Path\r\nSaveLeftKludges No\r\n",
  };
  for (const char* keywords : kConfigs) {
    MaintNode node(GetParam());
    const std::string areas = "Buffers 2048\r\nEchoArea S " + node.dir.path() +
                              "msg/s -$d9000 2:5020/1\r\nEchoArea O " + node.dir.path() +
                              "msg/o -$d9000 2:5020/1\r\n";
    // Stored whole first; the keywords under test apply to the rewrite.
    node.Configure(areas);
    {
      auto r = node.Run(kCmdPurge);
      Msg plain = Aged("plain", StampBefore(kNow, 2));
      Msg scanned = Aged("scanned", StampBefore(kNow, 2));
      scanned.scanned = true;
      scanned.kludges.push_back("\x01X-UNKNOWN: kept or not");
      Msg odd = Aged("odd control", StampBefore(kNow, 2));
      odd.kludges = {"\x01MSGID: 2:5020/1 0000abcd\r",
                     "\x01"
                     "ATTACN: file.txt",
                     "\x01X-Y: z"};
      odd.scanned = true;
      Msg area_kludge = Aged("area kludge", StampBefore(kNow, 2));
      area_kludge.kludges = {
          "\x01"
          "AREA:ELSEWHERE",
          "\x01MSGID: 2:5020/1 00000001"};
      Msg long_text = Aged("long", StampBefore(kNow, 2));
      long_text.scanned = true;
      long_text.text = std::string(6000, 'x') + "\rSEEN-BY: 5020/1\r\x01PATH: 5020/1\r";
      Msg nul = Aged("nul", StampBefore(kNow, 2));
      nul.text = std::string("before", 6) + std::string(1, '\0') + "after\r";
      Msg long_names = Aged(std::string(71, 's'), StampBefore(kNow, 2));
      long_names.from = std::string(35, 'f');
      long_names.to = std::string(35, 't');
      for (const Msg& m : {plain, scanned, odd, area_kludge, long_text, nul, long_names})
        r->Store("S", m);
      r->CloseMain();
    }
    node.Configure(keywords + areas);
    {
      auto r = node.Run(kCmdPurge);

      // The comparison copy, through the message base.
      ASSERT_EQ(r->base->Select(SlotId::kMain, r->Pos("S")), SelectResult::kOpen);
      r->base->Open(SlotId::kSecond, r->store.Read(r->Pos("O")), false);
      Message m(BufferKind::kExport);
      ReadOptions ropt;
      ropt.purging = true;
      ropt.raw_control = true;
      WriteOptions wopt;
      wopt.purging = true;
      wopt.keep_addresses = true;
      for (uint32_t pos = 0; pos < 7; ++pos) {
        ASSERT_TRUE(ReadMessage(*r->base, SlotId::kMain, pos, m, ropt).loaded) << pos;
        ASSERT_EQ(WriteMessage(*r->base, SlotId::kSecond, m, wopt), WriteResult::kStored) << pos;
      }
      r->base->Close(SlotId::kSecond, false);
      r->CloseMain();
    }
    {
      auto r = node.Run(kCmdPurge);
      PurgeAll(*r, {"S"});
    }
    const std::vector<StoredMessage> got = node.Area("s");
    const std::vector<StoredMessage> want = node.Area("o");
    ASSERT_EQ(got.size(), want.size()) << keywords;
    for (size_t i = 0; i < got.size(); ++i) {
      const std::string at = std::string(keywords) + " message " + want[i].header.subject;
      EXPECT_EQ(got[i].header.Encode(), want[i].header.Encode()) << at;
      EXPECT_EQ(got[i].control, want[i].control) << at;
      EXPECT_EQ(got[i].text, want[i].text) << at;
      EXPECT_EQ(got[i].unique_id, want[i].unique_id) << at;
    }
    // The index records keep the name hash as well.
    const char* index = jam() ? ".jdx" : ".sqi";
    const size_t record = jam() ? 8 : 12, hash = jam() ? 0 : 8;
    std::vector<uint8_t> sqi_s = Bytes(node, std::string("s") + index),
                         sqi_o = Bytes(node, std::string("o") + index);
    ASSERT_EQ(sqi_s.size(), sqi_o.size());
    for (size_t i = 0; i < sqi_s.size(); i += record)
      EXPECT_EQ(DecodeU32(&sqi_s[i + hash]), DecodeU32(&sqi_o[i + hash])) << i / record;
  }
}

TEST(Purge, LeftoversOfAnEarlierRunAreRemovedExceptBadAreas) {
  MaintNode node;
  node.Configure("EchoArea A2 " + node.dir.path() + "msg/a2 -$d30 2:5020/1\r\n");
  {
    auto r = node.Run(kCmdIn);
    r->Store("A2", Aged("a", StampOf(kNow)));
    r->Store("BAD", Aged("b", StampOf(kNow)));
    r->CloseMain();
  }
  for (const char* f : {"msg/a2._qd", "msg/a2._qi", "msg/bad._qd", "msg/bad._qi"})
    WriteFile(node.dir / f, "left by a run that ended early");
  {
    auto r = node.Run(kCmdPurge);
    // The leftovers hold plain text and not a squash. They must not be taken for the finished copy
    // of A2, whose message "a" has to survive.
    PurgeAll(*r, {"A2", "BAD"});
  }
  EXPECT_FALSE(node.Exists("msg/a2._qd") || node.Exists("msg/a2._qi"));
  EXPECT_EQ(node.Subjects("a2"), (std::vector<std::string>{"a"}));
  // BadArea's may hold messages that a BAD run had not placed yet.
  EXPECT_EQ(ReadFile(node.dir / "msg/bad.kept.sqd"), "left by a run that ended early");
  EXPECT_TRUE(node.Exists("msg/bad.kept.sqi"));
  EXPECT_TRUE(node.Logged("??? Files of Bad Area BAD left by an earlier run are kept as"));
  EXPECT_EQ(node.Subjects("bad"), (std::vector<std::string>{"b"}));
}

TEST_P(PurgeOnFormat, AreasLeftOut) {
  MaintNode node(GetParam());
  FaultIo io;
  node.Configure("LockedAsBad\r\nEchoArea PT " + node.dir.path() + "msg/pt -0 -$d1 2:5020/1\r\n" +
                 "EchoArea LOCK " + node.dir.path() + "msg/lock -$d1 2:5020/1\r\n" +
                 "EchoArea NONE " + node.dir.path() + "msg/none -$d1 2:5020/1\r\n");
  {
    auto r = node.Run(kCmdIn);
    for (const char* tag : {"PT", "LOCK"}) r->Store(tag, Aged("old", StampBefore(kNow, 5)));
    r->CloseMain();
  }
  {
    auto r = node.Run(kCmdPurge, io);
    r->clock.SetNow(kNow);
    io.FailAlways(Op::kOpen, EACCES, node.BaseFile("lock"));
    MaintainPass pass;
    const struct {
      const char* tag;
      MaintainOutcome outcome;
    } kCases[] = {{"PT", MaintainOutcome::kLeftOut},
                  {"NETMAIL", MaintainOutcome::kLeftOut},
                  {"NONE", MaintainOutcome::kLeftOut},
                  {"LOCK", MaintainOutcome::kLocked}};
    for (const auto& c : kCases)
      EXPECT_EQ(MaintainArea(*r->base, r->Pos(c.tag), MaintainMode::kPurge, pass), c.outcome)
          << c.tag;
    io.ClearFaults();
  }
  EXPECT_EQ(node.Area("pt").size(), 1u);
  EXPECT_EQ(node.Area("lock").size(), 1u);
  EXPECT_FALSE(node.Exists(node.BaseFile("none"))) << "no empty base is made";
  // With PurgePassThrough the pass-through area is purged too.
  node.Configure("PurgePassThrough\r\nEchoArea PT " + node.dir.path() +
                 "msg/pt -0 -$d1 2:5020/1\r\n");
  {
    auto r = node.Run(kCmdPurge);
    PurgeAll(*r, {"PT"});
  }
  EXPECT_FALSE(node.Exists(node.BaseFile("pt")));
}

TEST_P(PurgeOnFormat, RewrittenAreasGoIntoTheEchoList) {
  MaintNode node(GetParam());
  node.Configure("EchoArea K " + node.dir.path() + "msg/k -$d30 2:5020/1\r\n");
  {
    auto r = node.Run(kCmdIn);
    r->Store("K", Aged("old", StampBefore(kNow, 40)));
    r->Store("K", Aged("new", StampOf(kNow)));
    r->CloseMain();
  }
  {
    auto r = node.Run(kCmdPurge);
    r->run.echo_list.Attach(r->run.files.OpenOrCreate(node.dir / "work/echolog.$$$", true),
                            EchoList::State::kTemporary);
    r->clock.SetNow(kNow);
    MaintainPass pass;
    pass.echo_list = &r->run.echo_list;
    MaintainArea(*r->base, r->Pos("K"), MaintainMode::kPurge, pass);
    MaintainArea(*r->base, r->Pos("A"), MaintainMode::kPurge, pass);
  }
  EXPECT_EQ(ReadFile(node.dir / "work/echolog.$$$"), "K\r\n");
}

// ---- a purge killed midway

// System calls that end the process (without a signal) at the nth call
// that changes a file (a write, a truncation, a rename or a removal).
class DyingIo : public ChangePoints {
 public:
  DyingIo() : ChangePoints(Counted::kChanges, Death::kExit) {}
};

// Ids are compared along with subjects, so an area with the right messages under new ids does not
// pass for the old or the finished state.
struct Seen {
  std::vector<std::string> subjects;
  std::vector<uint32_t> ids;
  friend bool operator==(const Seen&, const Seen&) = default;
};

// The area as the next run sees it: opened through the message base (which
// finishes a squash that stopped between its renames), then read through
// its index; every index record must lead to a message.
Seen SeenByNextRun(const MaintNode& node, const std::string& tag, const std::string& name) {
  {
    auto r = node.Run(kCmdIn);
    r->base->Open(SlotId::kMain, r->store.Read(r->Pos(tag)), false);
    r->CloseMain();
  }
  Seen s;
  const std::vector<StoredMessage> msgs = node.Area(name);
  for (const StoredMessage& m : msgs) {
    s.subjects.push_back(m.header.subject);
    s.ids.push_back(m.unique_id);
  }
  const uint32_t counted = node.format == AreaFormat::kJam ? node.JamHeader(name).active_msgs
                                                           : node.Header(name).message_count;
  EXPECT_EQ(counted, msgs.size()) << "every record leads to a message";
  return s;
}

// The files of an area as they are now, and the way back to them: each is
// written back, and files of the area that came since are removed.
class AreaFilesNow {
 public:
  AreaFilesNow(const MaintNode& node, const std::string& name)
      : dir_(node.dir / "msg/"), prefix_(name + ".") {
    for (const std::string& f : ListDir(dir_))
      if (f.rfind(prefix_, 0) == 0) files_.emplace_back(f, ReadBytes(dir_ + f));
  }
  void Restore() const {
    for (const std::string& f : ListDir(dir_))
      if (f.rfind(prefix_, 0) == 0) ::unlink((dir_ + f).c_str());
    for (const auto& [f, bytes] : files_) WriteBytes(dir_ + f, bytes);
  }

 private:
  std::string dir_;
  std::string prefix_;
  std::vector<std::pair<std::string, std::vector<uint8_t>>> files_;
};

TEST_P(PurgeOnFormat, KilledAtAnyWriteLeavesTheAreaAsBeforeOrAsAfter) {
  MaintNode node(GetParam());
  node.Configure("EchoArea K " + node.dir.path() + "msg/k -$d30 -$m6 2:5020/1\r\n");
  {
    auto r = node.Run(kCmdIn);
    for (int i = 0; i < 9; ++i)
      r->Store("K", Aged("m" + std::to_string(i), StampBefore(kNow, i % 3 == 0 ? 40 : 1)));
    r->CloseMain();
  }
  const AreaFilesNow stored(node, "k");
  auto restore = [&] { stored.Restore(); };
  // Runs the purge in a child that dies at the nth change of a file; true
  // when the purge finished before that.
  auto purge_in_child = [&](int n) {
    const pid_t pid = fork();
    if (pid == 0) {
      DyingIo io;
      auto r = node.Run(kCmdPurge, io);
      r->clock.SetNow(kNow);
      MaintainPass pass;
      io.KillAt(n + 1);
      MaintainArea(*r->base, r->Pos("K"), MaintainMode::kPurge, pass);
      _exit(7);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 7;
  };

  const Seen before = SeenByNextRun(node, "K", "k");
  restore();
  ASSERT_TRUE(purge_in_child(1 << 20));
  const Seen after = SeenByNextRun(node, "K", "k");
  ASSERT_NE(after, before);
  // The limit left m3 to m8 when they were stored; m3 and m6 expired.
  ASSERT_EQ(after.subjects, (std::vector<std::string>{"m4", "m5", "m7", "m8"}));

  int kills = 0;
  int between_renames = 0;
  for (int n = 0;; ++n) {
    restore();
    if (purge_in_child(n)) break;
    ++kills;
    // A JAM pack's install runs from its marker on.
    between_renames +=
        jam() ? node.Exists("msg/k._jm") : node.Exists("msg/k._qd") && !node.Exists("msg/k._qi");
    const Seen seen = SeenByNextRun(node, "K", "k");
    EXPECT_TRUE(seen == before || seen == after) << "killed at change " << n;
  }
  EXPECT_GE(kills, 5) << "the purge changes files in several steps";
  if (jam()) {
    // The old count and index, three renames, the new count, the marker.
    EXPECT_GE(between_renames, 7) << "kills fell between the marker and its removal";
  } else {
    EXPECT_EQ(between_renames, 1) << "one kill fell between the index and the data rename";
  }
}

// The fault of the squash that renamed its new index into place before its
// new data file: a kill between the two renames left the new index with
// the old data file, a damaged base for every reader until the next run.
// Now, killed at any change or out of space from any write on, the base
// holds at that moment, and the next run leaves it as a purge that was
// never interrupted does.
TEST_P(PurgeOnFormat, InterruptedAnywhereTheBaseHoldsForOtherReaders) {
  MaintNode node(GetParam());
  node.Configure("EchoArea K " + node.dir.path() + "msg/k -$d30 -$m6 2:5020/1\r\n");
  {
    auto r = node.Run(kCmdIn);
    for (int i = 0; i < 9; ++i)
      r->Store("K", Aged("m" + std::to_string(i), StampBefore(kNow, i % 3 == 0 ? 40 : 1)));
    r->CloseMain();
  }
  const AreaFilesNow stored(node, "k");
  auto restore = [&] { stored.Restore(); };
  auto purge = [&](WritePoints& io, const std::function<void()>& arm) {
    auto r = node.Run(kCmdPurge, io);
    r->clock.SetNow(kNow);
    MaintainPass pass;
    arm();
    MaintainArea(*r->base, r->Pos("K"), MaintainMode::kPurge, pass);
  };
  const std::vector<std::string> after = {"m4", "m5", "m7", "m8"};
  WritePoints counting;
  long start = 0;
  purge(counting, [&] { start = counting.changes; });
  const long changes = counting.changes - start;
  ASSERT_EQ(node.Subjects("k"), after);
  ASSERT_GT(changes, 5);

  for (long k = 1; k <= changes; ++k) {
    for (const bool kill : {true, false}) {
      const std::string what = (kill ? "killed at change " : "disk full from change ") +
                               std::to_string(k) + " of " + std::to_string(changes);
      restore();
      WritePoints io;
      if (kill) {
        ASSERT_TRUE(KilledInChild([&] { purge(io, [&] { io.KillAt(k); }); })) << what;
      } else {
        try {
          purge(io, [&] { io.FullFrom(k); });
        } catch (const Fatal&) {
        }
      }
      EXPECT_EQ(BaseProblem(node.dir / "msg/k"), "") << what;
      WritePoints again;
      purge(again, [] {});
      EXPECT_EQ(node.Subjects("k"), after) << what;
      EXPECT_EQ(BaseProblem(node.dir / "msg/k"), "") << what;
      EXPECT_FALSE(node.LeftAside("k")) << what;
    }
  }
}

}  // namespace
}  // namespace kv::test
