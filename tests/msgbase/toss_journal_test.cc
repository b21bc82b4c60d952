#include "msgbase/toss_journal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace kv {
namespace {

using test::ReadBytes;
using test::TempDir;
using test::WriteBytes;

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

}  // namespace
}  // namespace kv
