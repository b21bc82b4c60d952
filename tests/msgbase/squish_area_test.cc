#include "msgbase/squish_area.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "msgbase/message_io.h"
#include "msgbase/squish_fixture.h"
#include "run/fatal.h"
#include "run_parts.h"
#include "support/fault_io.h"

namespace kv {
namespace {

using test::Bytes;
using test::FaultIo;
using test::FileExists;
using test::Op;
using test::ReadBytes;
using test::SquishFixture;
using test::WriteBytes;
using test::WriteFile;

// The header of an empty base with the given name, field by field.
std::vector<uint8_t> EmptyBaseHeader(const std::string& name) {
  Bytes b;
  b.U16(256)           // header length
      .U16(0)          // reserved
      .U32(0)          // message count
      .U32(0)          // highest message
      .U32(0)          // skip count
      .U32(0)          // high-water mark
      .U32(1)          // next unique id
      .Text(name, 80)  // base name
      .U32(0)          // first frame
      .U32(0)          // last frame
      .U32(0)          // first free frame
      .U32(0)          // last free frame
      .U32(256)        // end of file
      .U32(0)          // maximum messages
      .U16(0)          // keep days
      .U16(28)         // frame header size
      .Zeros(124);     // reserved
  return b.bytes();
}

class SquishAreaTest : public SquishFixture {
 protected:
  std::vector<AreaRecord> Echoes(int count) const {
    std::vector<AreaRecord> v;
    for (int i = 0; i < count; ++i) v.push_back(Area("ECHO" + std::to_string(i)));
    return v;
  }
};

TEST_F(SquishAreaTest, OpeningAMissingAreaCreatesAnEmptyBaseAndItsDirectory) {
  AreaRecord a = Area("NEW.AREA");
  a.path = dir.path() + "deep/er/new";
  a.dupe_ring = 10;
  cfg.duplicates = 10;
  base->Open(SlotId::kMain, a, true);
  ASSERT_TRUE(base->slot(SlotId::kMain).open);
  base->Close(SlotId::kMain, true);
  EXPECT_EQ(ReadBytes(a.path + ".sqd"), EmptyBaseHeader(a.path));
  EXPECT_TRUE(FileExists(a.path + ".sqi"));
  EXPECT_TRUE(ReadBytes(a.path + ".sqi").empty());
  EXPECT_TRUE(FileExists(a.path + ".sqp")) << "an echo area opened with its ring";
  EXPECT_TRUE(ReadBytes(a.path + ".sqp").empty()) << "an unchanged ring is not written";
}

TEST_F(SquishAreaTest, BaseNameOfLongPaths) {
  struct Case {
    size_t length;
    size_t name_length;
  } cases[] = {{10, 10}, {79, 79}, {80, 78}, {200, 78}};
  for (const Case& c : cases) {
    std::string path = "/";
    while (path.size() < c.length) path += static_cast<char>('a' + path.size() % 26);
    std::string name = SquishBaseName(path);
    EXPECT_EQ(name.size(), c.name_length) << "path of " << c.length;
    if (c.length > 79) {
      EXPECT_EQ(name, path.substr(0, 3) + "..." + path.substr(path.size() - 72))
          << "path of " << c.length;
    } else {
      EXPECT_EQ(name, path) << "path of " << c.length;
    }
  }
  // And in a base created on disk.
  AreaRecord a = Area("LONG");
  a.path = dir.path() + std::string(100 - dir.path().size(), 'x');
  base->Open(SlotId::kMain, a, false);
  base->Close(SlotId::kMain, false);
  EXPECT_EQ(test::DecodeBase(ReadBytes(a.path + ".sqd")).base_name, SquishBaseName(a.path));
}

// A base of `count` messages by header whose index holds `records`.
void MakeBase(const AreaRecord& a, uint32_t count, uint32_t records, uint32_t hwm,
              uint32_t next_id) {
  SquishBaseHeader h;
  h.message_count = count;
  h.highest_message = count;
  h.high_water_mark = hwm;
  h.next_unique_id = next_id;
  h.base_name = a.path;
  ::mkdir(DirName(a.path).c_str(), 0777);
  WriteBytes(a.path + ".sqd", h.Encode());
  Bytes idx;
  for (uint32_t i = 0; i < records; ++i) idx.U32(0).U32(i + 1).U32(0);
  WriteBytes(a.path + ".sqi", idx.bytes());
}

TEST_F(SquishAreaTest, OpenRepairsCountsAndHighWaterMark) {
  struct Case {
    const char* name;
    uint32_t count, records, hwm, next_id;
    uint32_t want_count, want_hwm;
  } cases[] = {
      {"index shorter than count", 5, 2, 0, 6, 2, 0},
      {"index as long as count", 3, 3, 2, 4, 3, 2},
      {"hwm equal to next id", 3, 3, 4, 4, 3, 3},
      {"hwm above next id", 3, 3, 90, 4, 3, 3},
  };
  for (const Case& c : cases) {
    AreaRecord a = Area("REPAIR");
    MakeBase(a, c.count, c.records, c.hwm, c.next_id);
    base->Open(SlotId::kMain, a, false);
    EXPECT_EQ(SquishOf(base->slot(SlotId::kMain)).header.message_count, c.want_count) << c.name;
    base->Close(SlotId::kMain, false);
    SquishBaseHeader h = test::DecodeBase(ReadBytes(a.path + ".sqd"));
    EXPECT_EQ(h.message_count, c.want_count) << c.name << ": written back";
    EXPECT_EQ(h.highest_message, c.want_count) << c.name;
    EXPECT_EQ(h.high_water_mark, c.want_hwm) << c.name;
  }
}

TEST_F(SquishAreaTest, LimitsGoToTheHeaderOrComeFromItWithExternalLimits) {
  AreaRecord a = Area("LIMITS");
  a.max_msgs = 50;
  a.skip = 2;
  a.days = 30;
  base->Open(SlotId::kMain, a, false);
  base->Close(SlotId::kMain, false);
  SquishBaseHeader h = test::DecodeBase(ReadBytes(a.path + ".sqd"));
  EXPECT_EQ(h.max_messages, 50u);
  EXPECT_EQ(h.skip_count, 2u);
  EXPECT_EQ(h.keep_days, 30u);

  // With ExternalLimits a fresh base gives no limits.
  cfg.external_limits = true;
  AreaRecord b = Area("EXTERNAL");
  b.max_msgs = 50;
  base->Open(SlotId::kMain, b, false);
  EXPECT_EQ(base->slot(SlotId::kMain).area.max_msgs, 0u);
  base->Close(SlotId::kMain, false);
  // And an existing base's header limits win over the area line.
  base->Open(SlotId::kMain, a, false);
  EXPECT_EQ(base->slot(SlotId::kMain).area.max_msgs, 50u);
  EXPECT_EQ(base->slot(SlotId::kMain).area.days, 30u);
}

TEST_F(SquishAreaTest, LockedDataFile) {
  struct Case {
    const char* name;
    uint16_t behavior;
    bool locked;
    unsigned slept;
  } cases[] = {
      {"ToBad", kLockedToBad, true, 0},
      {"BackUp", kLockedBackUp, true, 0},
      {"NoLock waits and retries", kLockedNoLock, false, 10},
      {"unset waits and retries", 0, false, 10},
  };
  for (const Case& c : cases) {
    // The data file is in use for the first two opens.
    FaultIo io;
    io.Fail({Op::kOpen, EACCES, 0, 2, ".sqd"});
    kv::Run r(io);
    r.cl.quiet = true;
    Config locked_cfg;
    locked_cfg.locked_area_behavior = c.behavior;
    AreaStore locked_store;
    MessageBase b(r.io(), r.badlog, locked_cfg, locked_store, BaseSettingsOf(r));
    AreaRecord a = Area(std::string("LOCKED") + c.name[0]);
    EXPECT_EQ(b.Open(SlotId::kMain, a, true) == OpenResult::kLocked, c.locked) << c.name;
    EXPECT_EQ(b.slot(SlotId::kMain).open, !c.locked) << c.name;
    EXPECT_EQ(io.slept(), c.slept) << c.name;
    EXPECT_EQ(FileExists(a.path + ".sqd"), !c.locked) << c.name << ": nothing created when locked";
  }
}

TEST_F(SquishAreaTest, PassThroughAreaOfATossAndScanRunHasNoDataFile) {
  Commands(kCmdIn | kCmdOut);
  AreaRecord a = Area("PASS");
  a.passthrough = true;
  a.dupe_ring = 5;
  cfg.duplicates = 5;
  base->Open(SlotId::kMain, a, true);
  AreaSlot& s = base->slot(SlotId::kMain);
  EXPECT_TRUE(s.open);
  EXPECT_FALSE(SquishOf(s).sqd.is_open());
  EXPECT_TRUE(s.files().dupes.loaded) << "the ring is loaded all the same";
  EXPECT_FALSE(FileExists(a.path + ".sqd"));
  EXPECT_FALSE(FileExists(a.path + ".sqi"));
  EXPECT_EQ(WriteTo(SlotId::kMain, Fill(inbound, "a", "b", "c", "text\r")), WriteResult::kRefused);
  base->Close(SlotId::kMain, true);

  // In the second slot (or in a run that does not scan) the base is made.
  base->Open(SlotId::kSecond, a, true);
  EXPECT_TRUE(FileExists(a.path + ".sqd"));
}

TEST_F(SquishAreaTest, ClosingDeletesEmptyBasesThatKeepNothing) {
  struct Case {
    const char* name;
    int16_t type;
    bool passthrough;
    bool with_message;
    bool deleted;
  } cases[] = {
      {"empty echo area", kEchoArea, false, false, false},
      {"empty pass-through area", kEchoArea, true, false, true},
      {"empty BadArea", kBadArea, false, false, true},
      {"empty DupeArea", kDupeArea, false, false, true},
      {"empty local area", kLocalArea, false, false, true},
      {"BadArea with a message", kBadArea, false, true, false},
  };
  for (const Case& c : cases) {
    AreaRecord a = Area(std::string("CLOSE") + std::to_string(c.type) + (c.passthrough ? "P" : "") +
                            (c.with_message ? "M" : ""),
                        c.type);
    a.passthrough = c.passthrough;
    base->Open(SlotId::kMain, a, true);
    WriteFile(a.path + ".sql", "lastread");
    if (c.with_message) {
      ASSERT_EQ(WriteTo(SlotId::kMain, Fill(inbound, "a", "b", "c", "t\r")), WriteResult::kStored)
          << c.name;
    }
    base->Close(SlotId::kMain, true);
    for (const char* ext : {".sqd", ".sqi", ".sql"}) {
      EXPECT_EQ(FileExists(a.path + ext), !c.deleted) << c.name << " " << ext;
    }
  }
}

TEST_F(SquishAreaTest, DupeRingFile) {
  EnableLog(1);
  cfg.duplicates = 4;
  AreaRecord a = Area("RING");
  a.dupe_ring = 4;
  ::mkdir((dir.path() + "msg").c_str(), 0777);

  // Records in use 2, position 3: inconsistent, reported, still used.
  Bytes ring;
  ring.U16(2).U16(3).U32(0x11).U32(0x22).U32(0x33).U32(0);
  WriteBytes(a.path + ".sqp", ring.bytes());
  base->Open(SlotId::kMain, a, true);
  SquishArea& f = SquishOf(base->slot(SlotId::kMain));
  ASSERT_TRUE(f.dupes.loaded);
  EXPECT_EQ(f.dupes.ring.records, (std::vector<uint32_t>{0x11, 0x22, 0x33, 0}));
  EXPECT_NE(LogText().find("!!! File " + a.path + ".sqp possibly corrupted"), std::string::npos);

  // Saved on close only when changed and asked for.
  f.dupes.ring.records[3] = 0x44;
  base->Close(SlotId::kMain, true);
  EXPECT_EQ(ReadBytes(a.path + ".sqp"), ring.bytes()) << "unchanged: not written";
  base->Open(SlotId::kMain, a, true);
  base->slot(SlotId::kMain).files().dupes.ring.records[3] = 0x44;
  base->slot(SlotId::kMain).files().dupes.changed = true;
  base->Close(SlotId::kMain, false);
  EXPECT_EQ(ReadBytes(a.path + ".sqp"), ring.bytes()) << "changed, no save flag: not written";
  base->Open(SlotId::kMain, a, true);
  base->slot(SlotId::kMain).files().dupes.ring.records[3] = 0x44;
  base->slot(SlotId::kMain).files().dupes.changed = true;
  base->Close(SlotId::kMain, true);
  Bytes saved;
  saved.U16(2).U16(3).U32(0x11).U32(0x22).U32(0x33).U32(0x44);
  EXPECT_EQ(ReadBytes(a.path + ".sqp"), saved.bytes());
}

// A run with room for four open areas (the limit of open descriptors can
// be neither raised nor told), and areas in its store.
struct FourOpenAreas {
  FaultIo io;
  kv::Run r{io};
  AreaStore areas;
  std::vector<AreaRecord> defined;

  FourOpenAreas(const std::string& dir, std::vector<AreaRecord> records)
      : defined(std::move(records)) {
    io.FailAlways(Op::kRaiseOpenFileLimit, EPERM);
    r.cl.quiet = true;
    r.work_dir = dir;
    r.files.set_program_dir(dir);
    areas.Open(r.files, r.config_files, r.cl.stop_when_busy, dir + "kelvane.cfg");
    for (AreaRecord& a : defined) areas.Store(a, "", "");
    areas.LoadIndex(256);
  }
};

// With room for four open areas, selecting eight from the index in turn
// closes the least recently used each time, and an area selected again is
// found open or opened anew, never taken for a closed one: every area
// keeps exactly its own messages.
TEST_F(SquishAreaTest, SelectingMoreAreasThanStayOpenClosesTheLeastRecentlyUsed) {
  FourOpenAreas n(dir.path(), Echoes(8));
  const std::vector<AreaRecord>& defined = n.defined;
  {
    MessageBase b(n.r.io(), n.r.badlog, cfg, n.areas, BaseSettingsOf(n.r));
    ASSERT_EQ(b.open_limit(), 4u);
    Message m;
    // In order, then back to front, then in order again.
    for (int round = 0; round < 3; ++round) {
      for (size_t i = 0; i < defined.size(); ++i) {
        const size_t pos = round == 1 ? defined.size() - 1 - i : i;
        ASSERT_EQ(b.Select(SlotId::kMain, pos, true), SelectResult::kOpen);
        Fill(m, "Sender", "All", defined[pos].tag + " " + std::to_string(round), "text\r");
        ASSERT_EQ(WriteMessage(b, SlotId::kMain, m, wopt), WriteResult::kStored);
        EXPECT_LE(b.open_areas(), 4u);
      }
    }
  }
  for (const AreaRecord& a : defined) {
    std::vector<std::string> subjects;
    for (const test::StoredFrame& f : Chain(a)) subjects.push_back(f.header.subject);
    EXPECT_EQ(subjects, (std::vector<std::string>{a.tag + " 0", a.tag + " 1", a.tag + " 2"}));
  }
}

// When the staged room is full, the areas that hold most are written ahead
// until an eighth of it is free, and the others keep their messages in
// memory. An area closed to make room for another is no longer among those
// that can be written ahead.
TEST_F(SquishAreaTest, WritingAheadTakesTheAreasThatHoldMost) {
  FourOpenAreas n(dir.path(), Echoes(7));
  const std::vector<AreaRecord>& defined = n.defined;
  // What lies in an area's data file: 256 bytes while its messages wait in
  // memory.
  auto data_size = [&](size_t i) {
    std::error_code ec;
    const uintmax_t bytes = std::filesystem::file_size(defined[i].path + ".sqd", ec);
    return ec ? 0 : bytes;
  };
  std::vector<std::vector<std::string>> expected(defined.size());
  {
    MessageBase b(n.r.io(), n.r.badlog, cfg, n.areas, BaseSettingsOf(n.r));
    b.set_stage_writes(true);
    b.set_staged_limit(4000);
    Message m;
    auto write = [&](size_t pos, size_t text_length) {
      ASSERT_EQ(b.Select(SlotId::kMain, pos, true), SelectResult::kOpen);
      const std::string subject = defined[pos].tag + " " + std::to_string(expected[pos].size());
      Fill(m, "Sender", "All", subject, std::string(text_length, 'x') + "\r");
      ASSERT_EQ(WriteMessage(b, SlotId::kMain, m, wopt), WriteResult::kStored);
      expected[pos].push_back(subject);
      ASSERT_TRUE(b.CommitIfFull());
    };
    // ECHO1 holds most, ECHO0 next; the fourth message fills the room.
    write(0, 900);
    write(1, 1200);
    write(2, 100);
    write(1, 1200);
    EXPECT_GT(data_size(1), 256u);
    EXPECT_EQ(data_size(0), 256u);
    EXPECT_EQ(data_size(2), 256u);
    // ECHO0 holds most now, until ECHO3 to ECHO6 close it (and commit its
    // messages); then their own messages fill the room several times.
    write(0, 1200);
    for (size_t pos = 3; pos <= 6; ++pos) write(pos, 100);
    for (int i = 0; i < 3; ++i)
      for (size_t pos = 3; pos <= 6; ++pos) write(pos, 700);
    EXPECT_EQ(b.open_areas(), 4u);
    EXPECT_TRUE(b.CommitAll());
  }
  for (size_t i = 0; i < defined.size(); ++i) {
    std::vector<std::string> subjects;
    for (const test::StoredFrame& f : Chain(defined[i])) subjects.push_back(f.header.subject);
    EXPECT_EQ(subjects, expected[i]) << defined[i].tag;
  }
}

TEST_F(SquishAreaTest, RingSizeIsClampedToTheRunLimit) {
  cfg.duplicates = 3;
  AreaRecord a = Area("CLAMP");
  a.dupe_ring = 100;
  base->Open(SlotId::kMain, a, true);
  EXPECT_EQ(base->slot(SlotId::kMain).files().dupes.ring.records.size(), 3u);

  AreaRecord none = Area("NORING");
  none.dupe_ring = 0;
  base->Open(SlotId::kMain, none, true);
  EXPECT_FALSE(base->slot(SlotId::kMain).files().dupes.loaded);
  EXPECT_FALSE(FileExists(none.path + ".sqp"));
}

TEST_F(SquishAreaTest, MainSlotBorrowsTheSecondSlotsAreaAndKeepsItWhenTheSecondLetsGo) {
  AreaRecord personal = Area("PERSONAL");
  base->Open(SlotId::kSecond, personal, true);
  base->Open(SlotId::kMain, personal, true);
  AreaSlot& main = base->slot(SlotId::kMain);
  AreaSlot& second = base->slot(SlotId::kSecond);
  EXPECT_TRUE(main.borrowed());
  EXPECT_FALSE(main.open);
  EXPECT_EQ(SquishOf(main).sqd.fd(), SquishOf(second).sqd.fd()) << "one set of descriptors";
  ASSERT_EQ(WriteTo(SlotId::kMain, Fill(inbound, "a", "b", "one", "1\r")), WriteResult::kStored);

  // The second slot takes another area (a carbon copy): the main slot
  // keeps the files and writes on into the right base.
  base->Open(SlotId::kSecond, Area("OTHER"), true);
  EXPECT_TRUE(main.open);
  EXPECT_FALSE(main.borrowed());
  ASSERT_EQ(WriteTo(SlotId::kMain, Fill(inbound, "a", "b", "two", "2\r")), WriteResult::kStored);
  base->Close(SlotId::kMain, true);
  base->Close(SlotId::kSecond, true);
  EXPECT_EQ(Chain(personal).size(), 2u);
  EXPECT_EQ(test::DecodeBase(Sqd(Area("OTHER"))).message_count, 0u);
}

TEST_F(SquishAreaTest, DamagedFrameIsReportedOnce) {
  EnableLog(3);
  run.badlog.Configure(dir / "bad.log", "@T");
  AreaRecord a = Area("DAMAGED");
  base->Open(SlotId::kMain, a, false);
  EXPECT_FALSE(base->area_corrupted());
  SquishFrameHeader fh;
  EXPECT_FALSE(SquishOf(base->slot(SlotId::kMain)).ReadFrameHeader(256, &fh))
      << "past the end of the file";
  EXPECT_TRUE(base->area_corrupted());
  EXPECT_TRUE(base->slot(SlotId::kMain).files().damaged);
  const std::string log = LogText();
  const size_t line = log.find("BackUp: Area DAMAGED is corrupted");
  EXPECT_NE(line, std::string::npos);
  EXPECT_EQ(log.find("BackUp: Area DAMAGED is corrupted", line + 1), std::string::npos);
  EXPECT_EQ(test::ReadFile(dir / "bad.log"), "DAMAGED\r\n");
}

TEST_F(SquishAreaTest, DestroyingTheBaseClosesAreasWithoutSavingRings) {
  cfg.duplicates = 2;
  AreaRecord echo = Area("KEEP");
  echo.dupe_ring = 2;
  AreaRecord bad = Area("BAD", kBadArea);
  {
    kv::Run r;
    r.cl.quiet = true;
    Config c;
    c.duplicates = 2;
    AreaStore st;
    auto b = std::make_unique<MessageBase>(r.io(), r.badlog, c, st, BaseSettingsOf(r));
    b->Open(SlotId::kMain, echo, true);
    b->Open(SlotId::kBad, bad, false);
    SquishArea& f = SquishOf(b->slot(SlotId::kMain));
    f.dupes.ring.records[0] = 7;
    f.dupes.ring.records_in_use = 1;
    f.dupes.changed = true;
    b.reset();  // as when a fatal error unwinds
  }
  EXPECT_TRUE(ReadBytes(echo.path + ".sqp").empty()) << "the ring is not saved";
  EXPECT_TRUE(FileExists(echo.path + ".sqd")) << "an empty echo area stays";
  EXPECT_FALSE(FileExists(bad.path + ".sqd")) << "an empty BadArea goes as on a close";
}

TEST_F(SquishAreaTest, NetAreaIsOnlyInstalled) {
  AreaRecord net = Area("NETMAIL", kNetArea);
  net.path = dir.path() + "netmail/";
  base->Open(SlotId::kMain, net, true);
  EXPECT_FALSE(base->slot(SlotId::kMain).open);
  EXPECT_FALSE(FileExists(dir.path() + "netmail"));
  EXPECT_EQ(WriteTo(SlotId::kMain, Fill(inbound, "a", "b", "c", "t\r")), WriteResult::kRefused);
}

TEST_F(SquishAreaTest, MissingBadAreaIsFatal) {
  try {
    base->OpenBadAndDupeAreas();
    FAIL() << "no fatal error";
  } catch (const Fatal& e) {
    EXPECT_EQ(e.code(), FatalCode::kNoBadArea);
    EXPECT_EQ(e.arg(), "BadArea");
  }
}

// ---- what an interrupted rewrite leaves beside an area

class AsideTest : public SquishAreaTest {
 protected:
  // Stores messages with these subjects into the area.
  void Store(const AreaRecord& a, std::initializer_list<const char*> subjects) {
    base->Open(SlotId::kMain, a, false);
    Message m(BufferKind::kInbound);
    for (const char* subject : subjects) {
      Fill(m, "Joe Doe", "All", subject, "Text\r");
      ASSERT_EQ(WriteTo(SlotId::kMain, m), WriteResult::kStored) << subject;
    }
    base->Close(SlotId::kMain, false);
  }
  // Opens and closes the area in a new run, as any command that reaches it.
  void Reopen(const AreaRecord& a) {
    NewBase();
    base->Open(SlotId::kMain, a, false);
    base->Close(SlotId::kMain, false);
  }
  uint32_t Count(const AreaRecord& a) const {
    return test::DecodeBase(ReadBytes(a.path + ".sqd")).message_count;
  }
};

// The fault: "printf garbage > msgbase/a1._qd; kelvane LINK" left a1.sqd as
// 256 bytes of garbage, every message lost, and the run ended with status
// 0. A leftover that is not the finished new base of the area never goes
// over its data: it is kept under a name of its own and reported.
TEST_F(AsideTest, LoneAsideDataFileIsNotRenamedOverTheArea) {
  EnableLog(1);
  AreaRecord other = Area("OTHER");
  Store(other, {"elsewhere"});
  const struct {
    const char* name;
    std::vector<uint8_t> aside;
  } kCases[] = {
      {"garbage", {'g', 'a', 'r', 'b', 'a', 'g', 'e'}},
      {"an empty base", EmptyBaseHeader("x")},
      {"the base of another area", ReadBytes(other.path + ".sqd")},
  };
  int n = 0;
  for (const auto& c : kCases) {
    AreaRecord a = Area("A" + std::to_string(++n));
    Store(a, {"one", "two"});
    const std::vector<uint8_t> sqd = ReadBytes(a.path + ".sqd");
    const std::vector<uint8_t> sqi = ReadBytes(a.path + ".sqi");
    WriteBytes(a.path + "._qd", c.aside);
    Reopen(a);
    EXPECT_EQ(ReadBytes(a.path + ".sqd"), sqd) << c.name;
    EXPECT_EQ(ReadBytes(a.path + ".sqi"), sqi) << c.name;
    EXPECT_FALSE(FileExists(a.path + "._qd")) << c.name;
    EXPECT_EQ(ReadBytes(a.path + "._qd.kept"), c.aside) << c.name << ": kept, never deleted";
    EXPECT_NE(
        LogText().find("??? Area " + a.tag + ": " + a.path +
                       "._qd is no finished rewrite of the area, kept as " + a.path + "._qd.kept"),
        std::string::npos)
        << c.name << LogText();
  }
}

// A squash that ended between its steps: the finished new base (two
// messages) stands beside the old one (three). Opening the area finishes
// the squash; the base pairs its files at every step.
TEST_F(AsideTest, FinishedSquashLeftBetweenItsStepsIsCompleted) {
  const struct {
    const char* name;
    bool hidden;     // the old data file is hidden already
    bool new_index;  // the new index has its name already
  } kCases[] = {
      {"old base hidden, renames to do", true, false},
      {"index renamed, data rename to do", true, true},
      {"an earlier version renamed the index first", false, true},
  };
  int n = 0;
  for (const auto& c : kCases) {
    AreaRecord a = Area("SQ" + std::to_string(++n));
    Store(a, {"one", "two"});
    const std::vector<uint8_t> new_sqd = ReadBytes(a.path + ".sqd");
    const std::vector<uint8_t> new_sqi = ReadBytes(a.path + ".sqi");
    Store(a, {"three"});
    std::vector<uint8_t> old_sqd = ReadBytes(a.path + ".sqd");
    if (c.hidden) {
      const std::vector<uint8_t> hidden = HiddenHeader(test::DecodeBase(old_sqd)).Encode();
      std::copy(hidden.begin(), hidden.end(), old_sqd.begin());
    }
    WriteBytes(a.path + ".sqd", old_sqd);
    WriteBytes(a.path + "._qd", new_sqd);
    if (c.new_index)
      WriteBytes(a.path + ".sqi", new_sqi);
    else
      WriteBytes(a.path + "._qi", new_sqi);
    Reopen(a);
    EXPECT_EQ(ReadBytes(a.path + ".sqd"), new_sqd) << c.name;
    EXPECT_EQ(ReadBytes(a.path + ".sqi"), new_sqi) << c.name;
    EXPECT_FALSE(FileExists(a.path + "._qd") || FileExists(a.path + "._qi")) << c.name;
  }
  // An unfinished squash beside a base that holds its messages is left to
  // the purge, which removes it.
  AreaRecord a = Area("UNFINISHED");
  Store(a, {"one", "two"});
  WriteBytes(a.path + "._qi", {});
  WriteBytes(a.path + "._qd", std::vector<uint8_t>(100, 0));
  Reopen(a);
  EXPECT_EQ(Count(a), 2u);
  EXPECT_TRUE(FileExists(a.path + "._qd"));
}

// The fault: a data file whose header is garbage made IN put new mail into
// the backup packet with no word but "??? Create temporary packet". The
// open says which area and why, once a run; nothing is written into it.
TEST_F(SquishAreaTest, GarbageBaseHeaderIsReportedOnceAndNothingWritten) {
  EnableLog(1);
  run.badlog.Configure(dir / "bad.log", "@T");
  AreaRecord a = Area("GARBAGE");
  ::mkdir((dir / "msg").c_str(), 0777);
  const std::string garbage(300, 'g');
  WriteFile(a.path + ".sqd", garbage);
  for (int i = 0; i < 2; ++i) {
    base->Open(SlotId::kMain, a, false);
    ASSERT_TRUE(base->slot(SlotId::kMain).usable());
    Message m(BufferKind::kInbound);
    Fill(m, "Joe Doe", "All", "hello", "Text\r");
    EXPECT_EQ(WriteTo(SlotId::kMain, m), WriteResult::kDamaged) << i;
    base->Close(SlotId::kMain, false);
  }
  const std::string log = LogText();
  const std::string line = "??? Area GARBAGE is damaged: the base header of " + a.path +
                           ".sqd does not hold (header length 26471)";
  const size_t at = log.find(line);
  EXPECT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find("??? Area GARBAGE is damaged", at + 1), std::string::npos) << log;
  EXPECT_EQ(test::ReadFile(a.path + ".sqd"), garbage);
  EXPECT_EQ(test::ReadFile(dir / "bad.log"), "GARBAGE\r\n");
}

TEST_F(SquishAreaTest, HeadersThatDoNotHold) {
  const uint64_t kLength = 1000;
  auto with = [](auto change) {
    SquishBaseHeader h;
    h.end_of_file = 1000;
    change(h);
    return h;
  };
  const struct {
    const char* name;
    SquishBaseHeader h;
    uint64_t length;
    const char* problem;
  } kCases[] = {
      {"sound", with([](SquishBaseHeader&) {}), kLength, ""},
      {"short file", with([](SquishBaseHeader&) {}), 100,
       "the data file has 100 bytes, fewer than its header"},
      {"header length", with([](SquishBaseHeader& h) { h.header_length = 0; }), kLength,
       "header length 0"},
      {"frame header size", with([](SquishBaseHeader& h) { h.frame_header_size = 27; }), kLength,
       "frame header size 27"},
      {"end of file past the file", with([](SquishBaseHeader& h) { h.end_of_file = 1001; }),
       kLength, "end of file 1001 outside the data file of 1000 bytes"},
      {"end of file in the header", with([](SquishBaseHeader& h) { h.end_of_file = 0; }), kLength,
       "end of file 0 outside the data file of 1000 bytes"},
      {"frame in the header", with([](SquishBaseHeader& h) { h.first_frame = h.last_frame = 12; }),
       kLength, "frame position 12 outside the frames"},
      {"one end of the chain", with([](SquishBaseHeader& h) { h.first_frame = 256; }), kLength,
       "only one end of the message chain is set"},
  };
  for (const auto& c : kCases) EXPECT_EQ(BaseHeaderProblem(c.h, c.length), c.problem) << c.name;
}

// Creating a base that is cut short at any step leaves no data file
// without its header (once a target of BAD was left as a data file of 0
// bytes without index).
TEST_F(SquishAreaTest, NewBaseNeverLeavesADataFileWithoutItsHeader) {
  const struct {
    const char* name;
    Op op;
  } kCases[] = {{"header write", Op::kPWrite},
                {"rename into place", Op::kRenameNoReplace},
                {"index creation", Op::kOpen}};
  int n = 0;
  for (const auto& c : kCases) {
    FaultIo io;
    if (c.op == Op::kOpen)
      io.Fail({Op::kOpen, EIO, 0, -1, ".sqi"});
    else
      io.Fail({c.op, ENOSPC, 0, -1, {}});
    kv::Run r(io);
    r.cl.quiet = true;
    MessageBase b(r.io(), r.badlog, cfg, store, BaseSettingsOf(r));
    AreaRecord a = Area("NEW" + std::to_string(++n));
    EXPECT_THROW(b.Open(SlotId::kMain, a, false), Fatal) << c.name;
    if (FileExists(a.path + ".sqd")) {
      EXPECT_EQ(ReadBytes(a.path + ".sqd"), EmptyBaseHeader(a.path)) << c.name;
    }
    EXPECT_FALSE(FileExists(a.path + "._qn")) << c.name;
  }
}

}  // namespace
}  // namespace kv
