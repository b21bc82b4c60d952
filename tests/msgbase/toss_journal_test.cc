#include "msgbase/toss_journal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "msgbase/journal_format.h"
#include "run/bytes.h"
#include "run/crc32.h"
#include "support/temp_dir.h"

namespace kv {
namespace {

using test::ReadBytes;
using test::ReadFile;
using test::TempDir;
using test::WriteBytes;
using test::WriteFile;

const PacketIdentity kOne{"00000001.pkt", 1000, 0x11111111};
const PacketIdentity kTwo{"00000002.pkt", 2000, 0x22222222};
const PacketIdentity kThree{"00000003.pkt", 3000, 0x33333333};

class TossJournalTest : public ::testing::Test {
 protected:
  std::string Path() const { return dir / "kvtoss.jnl"; }

  // What a journal of a stopped run tells the next: the entry of each
  // packet of an area commit, as Load gives them.
  static std::vector<std::string> Describe(const std::vector<JournalEntry>& entries) {
    std::vector<std::string> out;
    for (const JournalEntry& e : entries) {
      std::string s = e.packet.name + " " + e.name + (e.done ? " done" : " begun") + " [";
      for (uint32_t o : e.ordinals) s += " " + std::to_string(o);
      out.push_back(s + " ] last " + std::to_string(e.last_unique_id) + "@" +
                    std::to_string(e.last_frame));
    }
    return out;
  }

  // How often `text` stands in the journal file.
  size_t CountInFile(std::string_view text) const {
    const std::vector<uint8_t> bytes = ReadBytes(Path());
    const std::string_view all(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    size_t n = 0;
    for (size_t at = all.find(text); at != std::string_view::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }

  TempDir dir;
  Files files;
};

TEST_F(TossJournalTest, AnAreaCommitOverSeveralPacketsIsOneRecordAndLoadsPerPacket) {
  {
    TossJournal j(files, Path());
    j.Restart({});
    const uint32_t one = j.StartPacket(kOne);
    const uint32_t two = j.StartPacket(kTwo);
    const uint32_t a = j.QueueArea({"echo.a", {{one, {0, 2}}, {two, {1}}}, 7, 900});
    const uint32_t b = j.QueueArea({"ECHO.B", {{two, {0}}}, 3, 400});
    j.WriteQueued();
    j.Done(a);
    (void)b;  // stopped before its commit was done
  }
  TossJournal next(files, Path());
  EXPECT_EQ(Describe(next.Load()),
            (std::vector<std::string>{"00000001.pkt ECHO.A done [ 0 2 ] last 7@900",
                                      "00000002.pkt ECHO.A done [ 1 ] last 7@900",
                                      "00000002.pkt ECHO.B begun [ 0 ] last 3@400"}));
}

// Many area commits over the same packets name each packet once in the
// file, and by its number after that; a rewritten file names them anew.
TEST_F(TossJournalTest, APacketIsNamedOnceAFileAndByItsNumberAfterwards) {
  TossJournal j(files, Path());
  j.Restart({});
  const uint32_t one = j.StartPacket(kOne);
  const uint32_t two = j.StartPacket(kTwo);
  std::vector<uint32_t> done;
  for (uint32_t area = 0; area < 50; ++area)
    done.push_back(j.QueueArea({"AREA" + std::to_string(area),
                                {{one, {area}}, {two, {area}}},
                                area + 1,
                                256 * (area + 1)}));
  j.WriteQueued();
  j.Done(done);
  EXPECT_EQ(CountInFile(kOne.name), 1u);
  EXPECT_EQ(CountInFile(kTwo.name), 1u);
  std::vector<JournalEntry> loaded = TossJournal(files, Path()).Load();
  ASSERT_EQ(loaded.size(), 100u);
  EXPECT_EQ(Describe({loaded[98], loaded[99]}),
            (std::vector<std::string>{"00000001.pkt AREA49 done [ 49 ] last 50@12800",
                                      "00000002.pkt AREA49 done [ 49 ] last 50@12800"}));

  // Packet one is gone: the file is written anew, without numbers; a
  // later commit names packet two again before using its number.
  j.FinishPackets({kOne});
  const uint32_t three = j.StartPacket(kThree);
  j.Done(j.BeginArea({"LATE", {{two, {60}}, {three, {0}}}, 99, 9000}));
  EXPECT_EQ(CountInFile(kOne.name), 0u);
  EXPECT_EQ(CountInFile(kThree.name), 1u);
  loaded = TossJournal(files, Path()).Load();
  ASSERT_EQ(loaded.size(), 52u);
  EXPECT_EQ(Describe({loaded[50], loaded[51]}),
            (std::vector<std::string>{"00000002.pkt LATE done [ 60 ] last 99@9000",
                                      "00000003.pkt LATE done [ 0 ] last 99@9000"}));
}

// An area commit that names its packets in full, as a journal left by an
// earlier version holds it, is read as before.
TEST_F(TossJournalTest, AnAreaCommitWithPacketsNamedInFullStillLoads) {
  std::vector<uint8_t> bytes;
  auto seal = [&bytes](std::vector<uint8_t> r) {
    ByteWriter(r).U32(Crc32Update(0, std::span<const uint8_t>(r)));
    bytes.insert(bytes.end(), r.begin(), r.end());
  };
  auto text = [](ByteWriter& w, std::string_view s) {
    w.U16(static_cast<uint16_t>(s.size()));
    for (char c : s) w.U8(static_cast<uint8_t>(c));
  };
  std::vector<uint8_t> begin;
  ByteWriter w(begin);
  w.U32(0x314A564B);
  w.U8(3);
  w.U32(1);
  text(w, "ECHO.A");
  w.U32(7);
  w.U32(900);
  w.U32(2);
  for (const PacketIdentity* p : {&kOne, &kTwo}) {
    text(w, p->name);
    w.U32(static_cast<uint32_t>(p->size));
    w.U32(0);
    w.U32(p->header_crc);
    w.U32(1);
    w.U32(p == &kOne ? 4 : 5);
  }
  seal(begin);
  std::vector<uint8_t> done;
  ByteWriter d(done);
  d.U32(0x314A564B);
  d.U8(2);
  d.U32(1);
  seal(done);
  WriteBytes(Path(), bytes);
  EXPECT_EQ(Describe(TossJournal(files, Path()).Load()),
            (std::vector<std::string>{"00000001.pkt ECHO.A done [ 4 ] last 7@900",
                                      "00000002.pkt ECHO.A done [ 5 ] last 7@900"}));
}

TEST_F(TossJournalTest, ADamagedTailEndsTheJournalThere) {
  {
    TossJournal j(files, Path());
    j.Restart({});
    const uint32_t one = j.StartPacket(kOne);
    j.Done(j.BeginArea({"A", {{one, {0}}}, 1, 256}));
    j.Done(j.BeginArea({"B", {{one, {1}}}, 2, 512}));
  }
  std::vector<uint8_t> bytes = ReadBytes(Path());
  ASSERT_GT(bytes.size(), 10u);
  bytes[bytes.size() - 10] ^= 0xFF;  // inside the last record: B's done
  WriteBytes(Path(), bytes);
  TossJournal next(files, Path());
  EXPECT_EQ(Describe(next.Load()),
            (std::vector<std::string>{"00000001.pkt A done [ 0 ] last 1@256",
                                      "00000001.pkt B begun [ 1 ] last 2@512"}));
}

TEST_F(TossJournalTest, FinishedPacketsLeaveAndKeptOnesKeepWhatTheyStored) {
  TossJournal j(files, Path());
  j.Restart({});
  const uint32_t one = j.StartPacket(kOne);
  const uint32_t two = j.StartPacket(kTwo);
  j.Done(j.BeginArea({"A", {{one, {0}}, {two, {4}}}, 9, 700}));
  j.Done(j.BeginNetmail(5, dir / "1.msg.tmp"));  // of the current packet, two

  // Packet one is gone; two waits for a later run, which skips what it
  // stored already.
  j.FinishPackets({kOne});
  j.KeepOnly({kTwo});
  TossJournal next(files, Path());
  std::vector<JournalEntry> left = next.Load();
  ASSERT_EQ(left.size(), 2u);
  next.Restart(left);
  EXPECT_EQ(Describe(TossJournal(files, Path()).Load()), Describe(left));
  next.StartPacket(kThree);
  EXPECT_FALSE(next.StoredAnywhere(4));
  next.StartPacket(kTwo);
  EXPECT_TRUE(next.Stored(4, JournalTarget::kArea, "a"));
  EXPECT_TRUE(next.StoredAt(5, JournalTarget::kNetmail));
  EXPECT_FALSE(next.StoredAnywhere(0));

  // Once every packet is gone no journal is left.
  next.FinishPackets({kTwo});
  next.KeepOnly({});
  EXPECT_FALSE(files.Exists(Path()));
}

TEST_F(TossJournalTest, APacketTossedAgainInTheSameRunKnowsWhatItStored) {
  TossJournal j(files, Path());
  j.Restart({});
  const uint32_t one = j.StartPacket(kOne);
  j.Done(j.BeginArea({"A", {{one, {3}}}, 4, 300}));
  j.StartPacket(kTwo);
  j.StartPacket(kOne);
  EXPECT_TRUE(j.Stored(3, JournalTarget::kArea, "A"));
  EXPECT_FALSE(j.StoredAnywhere(2));
}

// Outbound batches: the packet lengths a batch recorded stay open until
// the batch closes; a forward batch closes with the inbound messages it
// holds (kept for the packet like a store), an export batch with its
// marks, which stay open until their done record.
TEST_F(TossJournalTest, OutboundBatchesStayOpenUntilTheyClose) {
  auto open_of = [](const std::vector<JournalEntry>& entries, JournalTarget target) {
    std::vector<std::string> out;
    for (const JournalEntry& e : entries)
      if (e.target == target && !e.done) out.push_back(e.name + "@" + std::to_string(e.offset));
    return out;
  };
  using Names = std::vector<std::string>;
  {
    TossJournal j(files, Path());
    j.Restart({});
    const uint32_t one = j.StartPacket(kOne);
    const uint32_t forward = j.NewBatch();
    j.RecordPacketLengths(forward, {{"/o/1.out", 0}, {"/o/2.out", 120}});
    j.RecordPacketLengths(forward, {{"/o/3.out", 58}});
    EXPECT_EQ(open_of(TossJournal(files, Path()).Load(), JournalTarget::kOutbound),
              (Names{"/o/1.out@0", "/o/2.out@120", "/o/3.out@58"}));
    j.ForwardDone(forward, {{one, {0, 2}}});
    const uint32_t exports = j.NewBatch();
    j.RecordPacketLengths(exports, {{"/o/2.out", 900}});
    EXPECT_EQ(open_of(TossJournal(files, Path()).Load(), JournalTarget::kOutbound),
              Names{"/o/2.out@900"});
    j.ExportSynced(exports, "A", 77, {256, 1024});
    std::vector<JournalEntry> entries = TossJournal(files, Path()).Load();
    EXPECT_TRUE(open_of(entries, JournalTarget::kOutbound).empty());
    EXPECT_EQ(open_of(entries, JournalTarget::kExport), Names{"A@0"});
    const auto exported = std::find_if(entries.begin(), entries.end(), [](const JournalEntry& e) {
      return e.target == JournalTarget::kExport;
    });
    ASSERT_NE(exported, entries.end());
    EXPECT_EQ(exported->last_unique_id, 77u);
    EXPECT_EQ(exported->ordinals, (std::vector<uint32_t>{256, 1024}));
    j.QueueDone(exports);
    j.WriteQueued();
    EXPECT_TRUE(open_of(TossJournal(files, Path()).Load(), JournalTarget::kExport).empty());
  }
  // The forwarded messages are known to the next toss of the packet, also
  // after the journal was written anew.
  TossJournal next(files, Path());
  std::vector<JournalEntry> effective;
  for (JournalEntry& e : next.Load())
    if (e.target == JournalTarget::kForward) effective.push_back(e);
  ASSERT_EQ(effective.size(), 1u);
  EXPECT_TRUE(effective[0].done);
  EXPECT_EQ(effective[0].packet, kOne);
  next.Restart(effective);
  next.StartPacket(kOne);
  EXPECT_TRUE(next.StoredAt(2, JournalTarget::kForward));
  EXPECT_FALSE(next.StoredAt(1, JournalTarget::kForward));
  EXPECT_TRUE(next.StoredAnywhere(0));
  next.FinishPackets({kOne});
  next.KeepOnly({});
  EXPECT_FALSE(files.Exists(Path()));
}

// A run without toss removes the journal once it holds closed batches
// only, and never one that holds what a toss must finish.
TEST_F(TossJournalTest, AJournalOfClosedBatchesOnlyIsRemoved) {
  {
    TossJournal j(files, Path());
    const uint32_t batch = j.NewBatch();
    j.RecordPacketLengths(batch, {{"/o/1.out", 0}});
    EXPECT_FALSE(j.RemoveIfSettled());
    j.ExportSynced(batch, "A", 3, {256});
    EXPECT_FALSE(j.RemoveIfSettled());
    j.QueueDone(batch);
    EXPECT_TRUE(j.RemoveIfSettled());
    EXPECT_FALSE(files.Exists(Path()));
  }
  TossJournal toss(files, Path());
  toss.Restart({});
  toss.BeginArea({"A", {{toss.StartPacket(kOne), {0}}}, 4, 300});
  TossJournal scan(files, Path());
  scan.Load();
  const uint32_t batch = scan.NewBatch();
  scan.RecordPacketLengths(batch, {{"/o/1.out", 0}});
  scan.ExportSynced(batch, "A", 3, {256});
  scan.QueueDone(batch);
  EXPECT_FALSE(scan.RemoveIfSettled());
  // The scan's numbers follow those in the file: its done record closes
  // its own batch, not the toss's commit.
  std::vector<JournalEntry> entries = TossJournal(files, Path()).Load();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0].target, JournalTarget::kArea);
  EXPECT_FALSE(entries[0].done);
}

// A journal cut anywhere (the run stopped in the middle of a write) loads
// every record before the cut and tells a torn tail from a clean end.
TEST_F(TossJournalTest, EveryTruncationLoadsTheWholeRecordsBeforeTheCut) {
  // Each step writes one record; what Load gives after it.
  std::vector<std::pair<size_t, std::vector<std::string>>> steps = {{0, {}}};
  {
    TossJournal j(files, Path());
    auto step = [&] { steps.emplace_back(ReadBytes(Path()).size(), Describe(j.Load())); };
    j.Restart({});
    j.StartPacket(kOne);
    const uint32_t netmail = j.BeginNetmail(0, "w/1.msg");
    step();
    j.Done(netmail);
    step();
    j.BeginBackup(1, "b/backup.pkt", 640);
    step();
    const uint32_t batch = j.NewBatch();
    j.RecordPacketLengths(batch, {{"/o/1.out", 58}});
    step();
    j.ExportSynced(batch, "ECHO", 9, {256});
    step();
  }
  EXPECT_EQ(
      steps.back().second,
      (std::vector<std::string>{"00000001.pkt w/1.msg done [ 0 ] last 0@0",
                                "00000001.pkt b/backup.pkt begun [ 1 ] last 0@0",
                                " /o/1.out done [ ] last 0@0", " ECHO begun [ 256 ] last 9@0"}));
  const std::vector<uint8_t> whole = ReadBytes(Path());
  ASSERT_EQ(whole.size(), steps.back().first);
  const std::string cut_path = dir / "cut.jnl";
  for (size_t cut = 0; cut <= whole.size(); ++cut) {
    WriteBytes(cut_path, std::vector<uint8_t>(whole.begin(), whole.begin() + cut));
    JournalLoadEnd end;
    const std::vector<std::string> loaded = Describe(TossJournal(files, cut_path).Load(&end));
    size_t last = 0;
    while (last + 1 < steps.size() && steps[last + 1].first <= cut) ++last;
    const bool boundary = cut == steps[last].first || cut == journal_format::kFileHeaderSize;
    EXPECT_EQ(loaded, steps[last].second) << "cut at " << cut;
    EXPECT_EQ(end.end,
              boundary ? journal_format::FrameEnd::kClean : journal_format::FrameEnd::kTorn)
        << "cut at " << cut;
    EXPECT_EQ(end.whole_bytes, cut < journal_format::kFileHeaderSize
                                   ? 0
                                   : std::max(steps[last].first, journal_format::kFileHeaderSize))
        << "cut at " << cut;
  }
}

// Frames pinned byte for byte: the header, a done record, and a record of
// a kind this version does not know, which is skipped whole.
TEST_F(TossJournalTest, FramesAreKindLengthPayloadAndCrc) {
  std::vector<uint8_t> bytes = journal_format::FileHeader();
  EXPECT_EQ(bytes, (std::vector<uint8_t>{'K', 'V', 'J', '2', 1, 0, 0, 0}));
  const std::vector<uint8_t> unknown = {1, 2, 3};
  journal_format::AppendFrame(bytes, static_cast<journal_format::JournalKind>(200), unknown);
  {
    TossJournal j(files, Path());
    j.Restart({});
    j.StartPacket(kOne);
    j.BeginNetmail(4, "w/2.msg");
  }
  const std::vector<uint8_t> written = ReadBytes(Path());
  bytes.insert(bytes.end(), written.begin() + journal_format::kFileHeaderSize, written.end());
  std::vector<uint8_t> done = {2, 4, 0, 0, 0, 1, 0, 0, 0};  // kind 2, length 4, id 1
  ByteWriter(done).U32(Crc32Update(0, std::span<const uint8_t>(done)));
  bytes.insert(bytes.end(), done.begin(), done.end());
  WriteBytes(Path(), bytes);
  JournalLoadEnd end;
  EXPECT_EQ(Describe(TossJournal(files, Path()).Load(&end)),
            std::vector<std::string>{"00000001.pkt w/2.msg done [ 4 ] last 0@0"});
  EXPECT_EQ(end.end, journal_format::FrameEnd::kClean);
  EXPECT_FALSE(end.legacy);
}

// Records appended after a torn tail would never be read: the journal is
// cut back to its whole records before the first append.
TEST_F(TossJournalTest, ATornTailIsCutOffBeforeTheNextAppend) {
  uint32_t netmail = 0;
  {
    TossJournal j(files, Path());
    j.Restart({});
    j.StartPacket(kOne);
    netmail = j.BeginNetmail(0, "w/1.msg");
  }
  std::vector<uint8_t> bytes = ReadBytes(Path());
  bytes.insert(bytes.end(), {2, 4, 0});  // a done record cut short
  WriteBytes(Path(), bytes);
  TossJournal scan(files, Path());
  scan.Load();
  scan.QueueDone(netmail);
  scan.WriteQueued();
  JournalLoadEnd end;
  EXPECT_EQ(Describe(TossJournal(files, Path()).Load(&end)),
            std::vector<std::string>{"00000001.pkt w/1.msg done [ 0 ] last 0@0"});
  EXPECT_EQ(end.end, journal_format::FrameEnd::kClean);
  EXPECT_FALSE(files.Exists(Path() + ".new"));
}

// A file under the journal's name that is no journal at all is kept
// under another name, and the run starts a journal of its own.
TEST_F(TossJournalTest, AFileThatIsNoJournalIsKeptAside) {
  WriteFile(Path(), "not a journal of ours\r\n");
  TossJournal j(files, Path());
  EXPECT_TRUE(j.Load().empty());
  j.StartPacket(kOne);
  const uint32_t netmail = j.BeginNetmail(0, "w/1.msg");
  j.QueueDone(netmail);
  j.WriteQueued();
  EXPECT_EQ(ReadFile(Path() + ".bad"), "not a journal of ours\r\n");
  JournalLoadEnd end;
  EXPECT_EQ(Describe(TossJournal(files, Path()).Load(&end)),
            std::vector<std::string>{"00000001.pkt w/1.msg done [ 0 ] last 0@0"});
  EXPECT_EQ(end.end, journal_format::FrameEnd::kClean);
}

// A journal the previous version left (unframed records) is read, and a
// run that finishes what it holds writes it anew in the framed format.
TEST_F(TossJournalTest, AJournalOfThePreviousFormatIsStillFinished) {
  std::vector<uint8_t> bytes;
  auto legacy = [&bytes](uint8_t kind, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> r;
    ByteWriter w(r);
    w.U32(0x314A564B);
    w.U8(kind);
    w.Bytes(payload);
    w.U32(Crc32Update(0, std::span<const uint8_t>(r)));
    bytes.insert(bytes.end(), r.begin(), r.end());
  };
  // An export batch synced, its marks not yet made: a later run makes
  // them and closes the batch.
  std::vector<uint8_t> lengths, synced;
  ByteWriter l(lengths);
  l.U32(5);
  l.U32(1);
  l.U16(8);
  for (char c : std::string_view("/o/1.out")) l.U8(static_cast<uint8_t>(c));
  l.U32(58);
  l.U32(0);
  ByteWriter x(synced);
  x.U32(5);
  x.U16(4);
  for (char c : std::string_view("ECHO")) x.U8(static_cast<uint8_t>(c));
  x.U32(9);
  x.U32(1);
  x.U32(256);
  legacy(6, lengths);
  legacy(8, synced);
  WriteBytes(Path(), bytes);

  TossJournal scan(files, Path());
  JournalLoadEnd end;
  std::vector<JournalEntry> entries = scan.Load(&end);
  EXPECT_TRUE(end.legacy);
  EXPECT_EQ(end.end, journal_format::FrameEnd::kClean);
  EXPECT_EQ(Describe(entries), (std::vector<std::string>{" /o/1.out done [ ] last 0@0",
                                                         " ECHO begun [ 256 ] last 9@0"}));
  EXPECT_FALSE(scan.RemoveIfSettled());
  // The marks are made: the done record goes into a file written anew.
  scan.QueueDone(entries[1].id);
  scan.WriteQueued();
  EXPECT_EQ(journal_format::ShapeOf(ReadBytes(Path())), journal_format::FileShape::kFramed);
  EXPECT_EQ(
      Describe(TossJournal(files, Path()).Load()),
      (std::vector<std::string>{" /o/1.out done [ ] last 0@0", " ECHO done [ 256 ] last 9@0"}));
  EXPECT_EQ(DecodeJournal(RepairedJournal(bytes)).size(), 2u);
  EXPECT_TRUE(scan.RemoveIfSettled());
  EXPECT_FALSE(files.Exists(Path()));
}

}  // namespace
}  // namespace kv
