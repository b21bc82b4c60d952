#include "msgbase/dupes.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "msgbase/squish_fixture.h"

namespace kv {
namespace {

using test::Bytes;
using test::FileExists;
using test::ReadBytes;
using test::SquishFixture;

constexpr uint32_t kA = 0xA1, kB = 0xB2, kC = 0xC3, kD = 0xD4;

class DupesTest : public SquishFixture {
 protected:
  DupesTest() { cfg.duplicates = 3; }

  // Opens an echo area with a ring of `n` in the main slot.
  AreaRecord OpenWithRing(const std::string& tag, uint32_t n) {
    AreaRecord a = Area(tag);
    a.dupe_ring = n;
    base->Open(SlotId::kMain, a, true);
    return a;
  }
  DupeRing& MainRing() { return base->slot(SlotId::kMain).files().dupes.ring; }
  DupeAddition Check(uint32_t key) {
    inbound.magic = key;
    return CheckAndAdd(*base, inbound);
  }

  Message netmail{BufferKind::kNetmail};
};

TEST_F(DupesTest, RingKeepsTheLatestKeysAndOverwritesTheOldest) {
  DupeRing ring = DupeRing::Empty(3);
  int reason = -1;
  for (uint32_t key : {kA, kB, kC, kD}) {
    EXPECT_TRUE(CheckAndAddKey(ring, key, 3, run.io(), &reason).added) << std::hex << key;
    EXPECT_EQ(reason, 0) << std::hex << key;
  }
  EXPECT_EQ(ring.records, (std::vector<uint32_t>{kD, kB, kC}));
  EXPECT_EQ(ring.position, 1u);
  EXPECT_EQ(ring.records_in_use, 3u);

  // A key found is reported and not moved.
  EXPECT_FALSE(CheckAndAddKey(ring, kB, 3, run.io(), &reason).added);
  EXPECT_EQ(reason, 1);
  EXPECT_EQ(ring.position, 1u);
  // The oldest key has gone.
  EXPECT_TRUE(CheckAndAddKey(ring, kA, 3, run.io(), &reason).added);
  EXPECT_EQ(reason, 0);
  EXPECT_EQ(ring.records, (std::vector<uint32_t>{kD, kA, kC}));
}

// Every key in use is found wherever it lies (the search takes eight at
// a time, then the rest); records beyond those in use are not searched.
TEST_F(DupesTest, EveryKeyInUseIsFoundAndNoOther) {
  constexpr uint32_t kRing = 21;
  for (uint32_t in_use : {1u, 7u, 8u, 9u, 16u, 20u, 21u}) {
    DupeRing ring = DupeRing::Empty(kRing);
    for (uint32_t i = 0; i < kRing; ++i) ring.records[i] = 0x1000 + i;
    ring.records_in_use = static_cast<uint16_t>(in_use);
    ring.position = static_cast<uint16_t>(in_use);
    for (uint32_t i = 0; i < kRing; ++i) {
      DupeRing copy = ring;
      int reason = -1;
      CheckAndAddKey(copy, 0x1000 + i, kRing, run.io(), &reason);
      EXPECT_EQ(reason, i < in_use ? 1 : 0) << in_use << " in use, key " << i;
    }
  }
}

TEST_F(DupesTest, AreaRingIsCheckedAndSavedOnClose) {
  AreaRecord a = OpenWithRing("ECHO", 3);
  for (uint32_t key : {kA, kB, kC, kD}) Check(key);
  EXPECT_EQ(Check(kC).added, false);
  EXPECT_EQ(inbound.dupe_reason, 1);
  EXPECT_TRUE(base->slot(SlotId::kMain).files().dupes.changed);
  base->Close(SlotId::kMain, true);
  Bytes want;
  want.U16(3).U16(1).U32(kD).U32(kB).U32(kC);  // in use, position, records
  EXPECT_EQ(ReadBytes(a.path + ".sqp"), want.bytes());

  // Loaded again with the area, it still knows the keys.
  OpenWithRing("ECHO", 3);
  Check(kB);
  EXPECT_EQ(inbound.dupe_reason, 1);
}

TEST_F(DupesTest, KeysThatCannotBeChecked) {
  EnableLog(10);
  struct Case {
    const char* name;
    uint32_t ring;
    uint32_t key;
    bool logged_empty;
  } cases[] = {
      {"empty key", 3, 0, true},
      {"area without ring", 0, kA, false},
      {"empty key, area without ring", 0, 0, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    OpenWithRing("NOCHECK" + std::to_string(n++), c.ring);
    size_t before = LogText().size();
    // The same key twice: never a duplicate.
    Check(c.key);
    DupeAddition second = Check(c.key);
    EXPECT_FALSE(second.added) << c.name;
    EXPECT_EQ(inbound.dupe_reason, 0) << c.name;
    EXPECT_EQ(LogText().find("Empty magic number!", before) != std::string::npos, c.logged_empty)
        << c.name;
    EXPECT_FALSE(base->slot(SlotId::kMain).files().dupes.changed) << c.name;
  }
}

TEST_F(DupesTest, WithdrawTakesBackOnlyWhatThisMessagesCheckAdded) {
  struct Case {
    const char* name;
    // Keys checked before the message, then the message's own check (0:
    // none), then what happens before the withdrawal.
    std::vector<uint32_t> earlier;
    uint32_t own;
    int between;  // 0 nothing, 1 another key added, 2 the area reopened
    bool withdrawn;
    std::vector<uint32_t> ring_after;
    uint16_t position_after;
  } cases[] = {
      {"added: the ring returns to its state before", {kA, kB, kC}, kD, 0, true, {kA, kB, kC}, 3},
      {"added into an empty ring", {}, kA, 0, true, {0, 0, 0}, 0},
      {"the key was there: nothing added, nothing taken", {kA, kB}, kA, 0, false, {kA, kB, 0}, 2},
      {"no check for this message", {kA, kB}, 0, 0, false, {kA, kB, 0}, 2},
      {"another key added since", {kA}, kB, 1, false, {kA, kB, kC}, 3},
  };
  int n = 0;
  for (const Case& c : cases) {
    OpenWithRing("WD" + std::to_string(n++), 3);
    for (uint32_t k : c.earlier) Check(k);
    DupeAddition own = c.own != 0 ? Check(c.own) : DupeAddition();
    if (c.between == 1) Check(kC);
    EXPECT_EQ(Withdraw(*base, own), c.withdrawn) << c.name;
    EXPECT_EQ(MainRing().records, c.ring_after) << c.name;
    EXPECT_EQ(MainRing().position, c.position_after) << c.name;
  }

  // A withdrawal after the area was closed and opened again changes
  // nothing, in the file or in memory.
  AreaRecord a = OpenWithRing("REOPENED", 3);
  DupeAddition own = Check(kA);
  base->Close(SlotId::kMain, true);
  OpenWithRing("REOPENED", 3);
  EXPECT_FALSE(Withdraw(*base, own));
  EXPECT_EQ(MainRing().records, (std::vector<uint32_t>{kA, 0, 0}));
  base->Close(SlotId::kMain, true);
  Bytes want;
  want.U16(1).U16(1).U32(kA).U32(0).U32(0);
  EXPECT_EQ(ReadBytes(a.path + ".sqp"), want.bytes());
}

TEST_F(DupesTest, NetmailRingLivesInItsOwnFile) {
  cfg.netmail_dupes = true;
  cfg.duplicates_keyword = 2;
  cfg.duplicates = 3;  // a larger area ring raised the run limit
  const std::string netdir = dir.path() + "netmail/";
  ::mkdir(netdir.c_str(), 0777);

  // The area in the main slot has a ring of its own, which stays as it is.
  OpenWithRing("ECHO", 3);
  Check(kA);
  base->slot(SlotId::kMain).files().dupes.changed = false;
  DupeRing area_ring = MainRing();

  Message& m = netmail;
  m.magic = kB;
  EXPECT_FALSE(CheckNetmailDupe(run.io(), cfg, m, netdir));
  Bytes first;
  first.U16(1).U16(1).U32(kB).U32(0);  // ring size: the Duplicates keyword's 2
  EXPECT_EQ(ReadBytes(netdir + "dupcheck"), first.bytes());
  EXPECT_TRUE(CheckNetmailDupe(run.io(), cfg, m, netdir));
  EXPECT_EQ(m.dupe_reason, 1);
  m.magic = kA;  // a key of the area ring is not a netmail duplicate
  EXPECT_FALSE(CheckNetmailDupe(run.io(), cfg, m, netdir));
  m.magic = kC;
  EXPECT_FALSE(CheckNetmailDupe(run.io(), cfg, m, netdir));
  Bytes wrapped;
  wrapped.U16(2).U16(1).U32(kC).U32(kA);
  EXPECT_EQ(ReadBytes(netdir + "dupcheck"), wrapped.bytes());

  EXPECT_EQ(MainRing().records, area_ring.records);
  EXPECT_EQ(MainRing().position, area_ring.position);
  EXPECT_FALSE(base->slot(SlotId::kMain).files().dupes.changed);
}

TEST_F(DupesTest, NetmailRingIsCreatedEmptyAtOnceAndCanBeSwitchedOff) {
  const std::string netdir = dir.path() + "net2/";
  ::mkdir(netdir.c_str(), 0777);
  cfg.duplicates_keyword = 2;
  netmail.magic = 0;

  cfg.netmail_dupes = false;
  EXPECT_FALSE(CheckNetmailDupe(run.io(), cfg, netmail, netdir));
  EXPECT_FALSE(FileExists(netdir + "dupcheck")) << "NetMailDupes off";

  cfg.netmail_dupes = true;
  cfg.duplicates_keyword = 0;
  EXPECT_FALSE(CheckNetmailDupe(run.io(), cfg, netmail, netdir));
  EXPECT_FALSE(FileExists(netdir + "dupcheck")) << "Duplicates 0";

  cfg.duplicates_keyword = 2;
  EXPECT_FALSE(CheckNetmailDupe(run.io(), cfg, netmail, netdir)) << "an empty key is never a dupe";
  EXPECT_EQ(ReadBytes(netdir + "dupcheck"), std::vector<uint8_t>(12, 0))
      << "the empty ring is written when the file is made";
}

}  // namespace
}  // namespace kv
