/*
 * Pins down how AreaStore names, locks, fills and reads back its work files, and the exact bytes
 * of the records in them. The codec tests work on plain byte vectors, the index tests on an
 * AreaIndex in memory, and the StoreTest cases on real files in a temporary directory. There the
 * order is Open, Store for each area, LoadIndex, then Read, Description, FileDir and Add. The lock
 * tests let several Run objects compete for one configuration path and use FaultIo to end a run,
 * or fail a call, at a chosen moment.
 */
#include "config/area_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run/fatal.h"
#include "run/text.h"
#include "support/fault_io.h"
#include "support/temp_dir.h"

namespace kv {
namespace {

using test::TempDir;

// Only the text from the last dot of the file name on is replaced, so a.b.cfg gives a.b.cfd. A
// name without a dot gets the extension appended, as fido gives fido.cfi.
TEST(AreaStore, WorkFileNames) {
  struct Case {
    const char* config;
    const char* ext;
    const char* expected;
  } cases[] = {
      {"/fido/fido.conf", ".cfa", "/fido/fido.cfa"},
      {"/fido/fido", ".cfi", "/fido/fido.cfi"},
      {"/fido/kelvane.cfg", ".cfc", "/fido/kelvane.cfc"},
      {"/fido/a.b.cfg", ".cfd", "/fido/a.b.cfd"},
      {"/fido.d/kelvane", ".cfp", "/fido.d/kelvane.cfp"},  // a "." in a directory is no extension
      {"kelvane.cfg", ".cfa", "kelvane.cfa"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(AreaStore::WorkFileName(c.config, c.ext), c.expected) << c.config;
}

// The multi-byte values have differing bytes, so a swapped byte order or two exchanged fields show
// up in the encoded form. The negative type checks that the sign survives.
AreaIndexEntry SampleEntry() {
  AreaIndexEntry e;
  e.tag = "FIDO.TEST";
  e.record_pos = 0x01020304;
  e.desc_pos = 0x0A0B0C0D;
  e.bytes_tossed = 0x11223344;
  e.pre_export_done = 0x5566;
  e.type = -2;
  e.tossed = 7;
  e.sent = 8;
  e.dupes = 9;
  e.desc_len = 0x0102;
  e.group = 'A';
  return e;
}

TEST(AreaIndexCodec, ExactBytes) {
  // The layout is fixed: 60 bytes of tag, three 4-byte fields, six 2-byte fields and the group
  // character, 85 in all. Numbers are stored low byte first, so record_pos 0x01020304 becomes 04
  // 03 02 01 and type -2 becomes FE FF.
  const std::vector<uint8_t> b = EncodeAreaIndexEntry(SampleEntry());
  ASSERT_EQ(b.size(), kAreaIndexRecordSize);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 9), "FIDO.TEST");
  for (size_t i = 9; i < 60; ++i) EXPECT_EQ(b[i], 0) << "tag padding at " << i;
  const std::vector<uint8_t> tail(b.begin() + 60, b.end());
  EXPECT_EQ(tail, (std::vector<uint8_t>{0x04, 0x03, 0x02, 0x01, 0x0D, 0x0C, 0x0B, 0x0A, 0x44,
                                        0x33, 0x22, 0x11, 0x66, 0x55, 0xFE, 0xFF, 7,    0,
                                        8,    0,    9,    0,    0x02, 0x01, 'A'}));

  AreaIndexEntry d;
  ASSERT_TRUE(DecodeAreaIndexEntry(b, &d));
  // Encoding the decoded entry again compares all stored fields at once, without a check for each
  // of them.
  EXPECT_EQ(EncodeAreaIndexEntry(d), b);
  EXPECT_EQ(d.type, -2);

  // 84 bytes are one short of a full record; only the group character is missing, and the decoder
  // must still refuse it.
  EXPECT_FALSE(DecodeAreaIndexEntry(std::span(b).first(84), &d)) << "truncated";
  std::vector<uint8_t> no_nul = b;
  // Fills the whole tag field, leaving no terminator inside its 60 bytes.
  std::fill(no_nul.begin(), no_nul.begin() + 60, 'T');
  EXPECT_FALSE(DecodeAreaIndexEntry(no_nul, &d)) << "tag without NUL";

  AreaIndexEntry long_tag = SampleEntry();
  // A 70-character tag is cut to 59, because the last byte of the field has to stay NUL for the
  // decoder to accept it.
  long_tag.tag = std::string(70, 'L');
  ASSERT_TRUE(DecodeAreaIndexEntry(EncodeAreaIndexEntry(long_tag), &d));
  EXPECT_EQ(d.tag, std::string(59, 'L')) << "cut to the field";
}

// Nearly every field gets a value of its own. The ring of 70000 does not fit in 16 bits, where it
// would come back as 4464, and the three links carry different combinations of marks.
AreaRecord SampleArea() {
  AreaRecord a;
  a.tag = "FIDO.TEST";
  a.path = "/fido/msg/test";
  a.group = 'G';
  a.type = kEchoArea;
  a.days = 30;
  a.max_msgs = 500;
  a.skip = 3;
  a.passthrough = true;
  a.reply_link = 2;
  a.kill_dupes = true;
  a.own_dupe_setting = true;
  a.keep_control = true;
  a.format = AreaFormat::kJam;
  a.dupe_ring = 70000;
  a.filedir_pos = 12;
  a.filedir_len = 7;
  a.deletion_date = -1234;
  a.address.address = {2, 5020, 100, 1};
  a.extra_pairs = {{1, 2}, {3, 4}};
  a.links.Add(AddressEntry{{2, 5020, 1, 0}, {}, true, false, false});
  a.links.Add(AddressEntry{{2, 5020, 2, 0}, {}, false, true, false});
  a.links.Add(AddressEntry{{3, 4, 5, 6}, {}, true, true, true});
  a.work_flag = 9;
  return a;
}

// Turns a record into one line, so that a single comparison covers it and a failure prints both
// sides. A field that is not formatted here is not compared by the tests using this, so a new
// stored field has to be added.
std::string Describe(const AreaRecord& a) {
  std::string s = Format("%s|%s|%c|%d|%u|%u|%u|%d|%u|%d|%d|%d|%d|%u|%u|%u|%d|%s|%u", a.tag.c_str(),
                         a.path.c_str(), a.group, a.type, a.days, a.max_msgs, a.skip, a.passthrough,
                         a.reply_link, a.kill_dupes, a.own_dupe_setting, a.keep_control,
                         static_cast<int>(a.format), a.dupe_ring, a.filedir_pos, a.filedir_len,
                         a.deletion_date, ToString(a.address.address).c_str(), a.work_flag);
  for (const auto& p : a.extra_pairs) s += Format("|+%u/%u", p.first, p.second);
  for (const AddressEntry& e : a.links)
    s += Format("|%s%s%s%s", ToString(e.address).c_str(), e.read_only ? "x" : "",
                e.passive ? "y" : "", e.locked ? "z" : "");
  return s;
}

TEST(AreaRecordCodec, RoundTripAndDamage) {
  const AreaRecord a = SampleArea();
  std::vector<uint8_t> b = EncodeAreaRecord(a);
  const size_t size = b.size();
  b.push_back(0xEE);  // the next record's first byte

  AreaRecord d;
  size_t consumed = 0;
  ASSERT_TRUE(DecodeAreaRecord(b, &d, &consumed));
  // The extra byte must not be counted: the decoder takes the end of a record from the record
  // itself, which lets records follow one another in a file.
  EXPECT_EQ(consumed, size);
  EXPECT_EQ(Describe(d), Describe(a));

  // Every shorter prefix has to be refused, down to the empty one, so a cut in a fixed field, a
  // pair or a link is noticed alike.
  for (size_t n = 0; n < size; ++n)
    EXPECT_FALSE(DecodeAreaRecord(std::span(b).first(n), &d, &consumed)) << "truncated to " << n;

  // Each damaged field on its own: the total length, the link count, the
  // pair count, a link's marks.
  const size_t last_mark = size - 1;
  // The sample has three links and two pairs, so a link count of 4 is one too many and a pair
  // count of 1 is one too few. The second matters as well: the bytes would suffice, but the counts
  // no longer agree with the record.
  struct Damage {
    const char* name;
    size_t offset;
    uint8_t value;
  } damages[] = {
      {"length too small", 0, 10}, {"length beyond data", 1, 0x10},
      {"link count", 331, 4},      {"pair count", 368, 1},
      {"format", 370, 7},          {"marks", last_mark, 0x80},
  };
  for (const Damage& dm : damages) {
    std::vector<uint8_t> bad = b;
    bad[dm.offset] = dm.value;
    EXPECT_FALSE(DecodeAreaRecord(bad, &d, &consumed)) << dm.name;
  }
}

TEST(AreaIndex, BlocksAndFind) {
  AreaIndex index;
  // Nine entries in blocks of four make 4 + 4 + 1, hence three blocks, while positions run on
  // across block borders.
  index.set_block_size(4);
  for (int i = 0; i < 9; ++i) {
    AreaIndexEntry e;
    e.tag = Format("AREA.%d", i);
    EXPECT_EQ(index.Append(e), static_cast<size_t>(i));
  }
  EXPECT_EQ(index.size(), 9u);
  EXPECT_EQ(index.blocks(), 3u) << "only the last block is partial";
  EXPECT_EQ(index[5].tag, "AREA.5");
  EXPECT_EQ(index.Find("area.8"), 8);
  EXPECT_EQ(index.Find("AREA.4"), 4);
  // A tag matches only as a whole: neither the prefix AREA nor the longer AREA.88 may find one of
  // the stored tags.
  EXPECT_EQ(index.Find("AREA"), -1);
  EXPECT_EQ(index.Find("AREA.88"), -1);
}

// Over thousands of tags (the table grows many times) every tag is found
// in any letter case at the first position that has it, and tags that
// differ only in a non-letter's 0x20 bit stay apart.
TEST(AreaIndex, FindsTheFirstPositionOfEveryTagAsTheIndexGrows) {
  AreaIndex index;
  auto append = [&index](const std::string& tag) {
    AreaIndexEntry e;
    e.tag = tag;
    return index.Append(e);
  };
  constexpr int kAreas = 3000;
  for (int i = 0; i < kAreas; ++i) {
    append(Format("Echo.%d", i));
    // Five duplicates go in, at 0, 700, 1400, 2100 and 2800, and shift the positions after them.
    // The loop below therefore compares the tag found, whose spelling tells the first entry from
    // the later ECHO one, and not the position with i.
    if (i % 700 == 0) append(Format("ECHO.%d", i));  // the same tag again
  }
  // '@' is 0x40 and '`' is 0x60. Folding case by setting the 0x20 bit on every character would
  // make these two tags one.
  const size_t at = append("A@B");
  const size_t other = append("A`B");
  for (int i = 0; i < kAreas; ++i) {
    const long pos = index.Find(Format("echo.%d", i));
    ASSERT_GE(pos, 0) << i;
    EXPECT_EQ(index[static_cast<size_t>(pos)].tag, Format("Echo.%d", i)) << "the first one";
  }
  EXPECT_EQ(index.Find("a@b"), static_cast<long>(at));
  EXPECT_EQ(index.Find("A`B"), static_cast<long>(other));
  EXPECT_EQ(index.Find("Echo.3000"), -1);
  // After clear() the lookup must forget the old tags too, and positions start again from 0.
  index.clear();
  EXPECT_EQ(index.Find("Echo.1"), -1);
  EXPECT_EQ(append("Echo.1"), 0u);
  EXPECT_EQ(index.Find("ECHO.1"), 0);
}

// Opens the work files of `store` for the run `r`, as the loader does.
void OpenStore(AreaStore& store, kv::Run& r, const std::string& config_path) {
  store.Open(r.files, r.config_files, r.cl.stop_when_busy, config_path);
}

// Members are destroyed in reverse order: the store goes first, then the run whose files it was
// opened with, and the temporary directory last.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    run.program_dir = dir.path();
    run.files.set_program_dir(dir.path());
  }
  TempDir dir;
  kv::Run run;
  AreaStore store;
};

TEST_F(StoreTest, OpenEmptiesAndRegistersTheFiveFiles) {
  // Files left behind without a lock do not block a run; their old contents must be gone after
  // Open.
  test::WriteFile(dir / "fido.cfa", "left over from an earlier run");
  test::WriteFile(dir / "fido.cfi", "left over");
  OpenStore(store, run, dir / "fido.conf");
  std::vector<std::string> names;
  for (const kv::Run::ExitFile& f : run.config_files) {
    names.push_back(BaseName(f.path));
    EXPECT_TRUE(f.file.is_open()) << f.path;
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"fido.cfa", "fido.cfi", "fido.cfd", "fido.cfp", "fido.cfc"}));
  EXPECT_EQ(test::ReadFile(dir / "fido.cfa"), "");
  EXPECT_EQ(test::ReadFile(dir / "fido.cfi"), "");
  EXPECT_TRUE(store.archivers().is_open());
}

TEST_F(StoreTest, AreasRoundTripThroughTheWorkFiles) {
  OpenStore(store, run, dir / "kelvane.cfg");
  std::vector<AreaRecord> areas;
  for (int i = 0; i < 7; ++i) {
    AreaRecord a = SampleArea();
    a.tag = Format("AREA.%d", i);
    a.type = static_cast<int16_t>(i % 5);
    for (int k = 0; k < i; ++k) a.links.Add(FtnAddress{2, 5030, static_cast<uint16_t>(k), 0});
    const std::string desc = i % 2 ? Format("Description %d", i) : "";
    const std::string fdir = i % 3 ? Format("/files/%d/", i) : "";
    // Store also writes to its argument: it sets the position and length of the file directory
    // text. The sample comes with filedir_pos 12, so an area without such text must have it reset
    // to 0.
    AreaIndexEntry e = store.Store(a, desc, fdir);
    EXPECT_EQ(e.tag, a.tag);
    EXPECT_EQ(e.type, a.type);
    EXPECT_EQ(e.desc_len, desc.size());
    // As 0 is reserved, even the first description written, that of area 1, must get a position
    // other than 0.
    EXPECT_EQ(e.desc_pos == 0, desc.empty()) << "position 0 means no description";
    EXPECT_EQ(a.filedir_pos == 0, fdir.empty());
    // Copied only after Store, because Describe prints the file directory fields that Store has
    // just set.
    areas.push_back(a);
  }
  EXPECT_EQ(store.index().size(), 0u) << "not in memory before LoadIndex";

  // Seven areas in blocks of two make 2 + 2 + 2 + 1, so four blocks with one free place in the
  // last. The area added below takes that place, and the count stays at four.
  store.LoadIndex(2);  // AreaBuffer 1
  ASSERT_EQ(store.index().size(), areas.size());
  EXPECT_EQ(store.index().blocks(), 4u);
  for (size_t i = 0; i < areas.size(); ++i) {
    const AreaRecord r = store.Read(i);
    EXPECT_EQ(Describe(r), Describe(areas[i])) << i;
    EXPECT_EQ(store.Description(i), i % 2 ? Format("Description %zu", i) : "") << i;
    EXPECT_EQ(store.FileDir(r), i % 3 ? Format("/files/%zu/", i) : "") << i;
  }

  // AutoCreate appends to the files and to the last block.
  AreaRecord created = SampleArea();
  created.tag = "NEW.AREA";
  const size_t pos = store.Add(created, "New", "");
  EXPECT_EQ(pos, areas.size());
  EXPECT_EQ(store.index().blocks(), 4u);
  EXPECT_EQ(store.index().Find("new.area"), static_cast<long>(pos));
  EXPECT_EQ(Describe(store.Read(pos)), Describe(created));
  EXPECT_EQ(store.Description(pos), "New");
  EXPECT_EQ(Describe(store.Read(0)), Describe(areas[0])) << "earlier records untouched";
}

TEST_F(StoreTest, SecondRunOnTheSameConfigurationStops) {
  OpenStore(store, run, dir / "kelvane.cfg");
  // Puts data in the files first, so that the size check at the end can tell whether the second
  // run emptied them.
  AreaRecord a = SampleArea();
  store.Store(a, "", "");

  kv::Run second;
  AreaStore second_store;
  try {
    // An flock lock belongs to the open file and not to the process, so two Run objects in one
    // test conflict just as two programs would. The lock has to come before emptying and
    // registering the files.
    OpenStore(second_store, second, dir / "kelvane.cfg");
    FAIL() << "no fatal error";
  } catch (const Fatal& f) {
    EXPECT_EQ(f.code(), FatalCode::kAlreadyRunning);
  }
  EXPECT_TRUE(second.config_files.empty())
      << "the stopped run must not remove the files of the running one";
  EXPECT_GT(test::ReadFile(dir / "kelvane.cfa").size(), 0u) << "not emptied by the second run";
}

TEST_F(StoreTest, SecondRunWaitsWithW) {
  OpenStore(store, run, dir / "kelvane.cfg");
  // The sleep of the waiting run lets the running one end.
  test::FaultIo io;
  io.on_sleep = [this](unsigned) {
    // The first run ends: its exit routine closes and removes the files.
    for (kv::Run::ExitFile& f : run.config_files) {
      f.file.Close();
      run.files.Remove(f.path);
    }
  };
  kv::Run second(io);
  second.cl.stop_when_busy = false;
  AreaStore second_store;
  OpenStore(second_store, second, dir / "kelvane.cfg");
  // One sleep is enough, as the hook frees the lock during it and the next attempt succeeds.
  EXPECT_EQ(io.calls(test::Op::kSleep), 1);
  EXPECT_EQ(second.config_files.size(), 5u);
  EXPECT_TRUE(test::FileExists(dir / "kelvane.cfa")) << "held on a file that exists";

  // A third run now meets the second one's lock.
  kv::Run third;
  AreaStore third_store;
  try {
    OpenStore(third_store, third, dir / "kelvane.cfg");
    FAIL() << "no fatal error";
  } catch (const Fatal& f) {
    EXPECT_EQ(f.code(), FatalCode::kAlreadyRunning);
  }
}

TEST_F(StoreTest, LockTakenOnARemovedFileIsTakenAgain) {
  OpenStore(store, run, dir / "kelvane.cfg");
  test::FaultIo io;
  // The first run ends between the second run's open and its lock: the
  // second run would hold a lock on a file that no longer has a name.
  int cfa_opens = 0;
  io.after_open = [&](const std::string& path) {
    // Only opens of the .cfa file are counted, and only the first triggers the removal; the
    // repeated open must find a quiet directory.
    if (!path.ends_with(".cfa") || ++cfa_opens != 1) return;
    for (kv::Run::ExitFile& f : run.config_files) {
      f.file.Close();
      run.files.Remove(f.path);
    }
  };
  kv::Run second(io);
  AreaStore second_store;
  OpenStore(second_store, second, dir / "kelvane.cfg");
  // The first open got the file that was then removed, the second created a new one under the same
  // name.
  EXPECT_EQ(cfa_opens, 2);

  kv::Run third;
  AreaStore third_store;
  try {
    OpenStore(third_store, third, dir / "kelvane.cfg");
    FAIL() << "a third run got in";
  } catch (const Fatal& f) {
    EXPECT_EQ(f.code(), FatalCode::kAlreadyRunning);
  }
}

TEST_F(StoreTest, LockEndsWithTheRun) {
  {
    // Leaving the block destroys the run and closes its files, which frees the lock, but nothing
    // removes them. A leftover file alone must not count as a running program.
    kv::Run first;
    AreaStore first_store;
    OpenStore(first_store, first, dir / "kelvane.cfg");
  }  // a run that dies without its exit routine leaves the files behind
  EXPECT_TRUE(test::FileExists(dir / "kelvane.cfa"));
  OpenStore(store, run, dir / "kelvane.cfg");
  EXPECT_EQ(run.config_files.size(), 5u);
}

TEST_F(StoreTest, LockThatCannotBeTakenIsFatal2) {
  test::FaultIo io;
  // ENOLCK does not mean that another run holds the lock, so it is reported as an open error with
  // its system code, and after a single attempt.
  io.FailAlways(test::Op::kFlock, ENOLCK);
  kv::Run failing(io);
  try {
    OpenStore(store, failing, dir / "kelvane.cfg");
    FAIL() << "no fatal error";
  } catch (const Fatal& f) {
    EXPECT_EQ(f.code(), FatalCode::kOpenCreate);
    EXPECT_EQ(f.arg(), dir / "kelvane.cfa");
    EXPECT_EQ(f.os_error(), ENOLCK);
  }
  EXPECT_TRUE(failing.config_files.empty()) << "nothing registered that this run does not hold";
  EXPECT_EQ(io.calls(test::Op::kFlock), 1);
}

TEST_F(StoreTest, UncreatableWorkFileIsFatal2) {
  try {
    OpenStore(store, run, dir / "missing/kelvane.cfg");
    FAIL() << "no fatal error";
  } catch (const Fatal& f) {
    EXPECT_EQ(f.code(), FatalCode::kOpenCreate);
    // The .cfa file is the first to be opened, so it is the one named in the error.
    EXPECT_EQ(f.arg(), dir / "missing/kelvane.cfa");
  }
}

}  // namespace
}  // namespace kv
