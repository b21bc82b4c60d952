/*
 * Runs CommitQueue against an area that writes no files but logs a word for the calls that matter,
 * so one joined string shows the order of the steps. A test stages messages through the queue,
 * which keeps them in the area's inherited staging state until a commit point. The queue then
 * locks the area, reloads it, has the messages appended or placed, and unlocks it. The fixture
 * supplies the Run, the MessageBase and the list of areas that CommitAll and CommitIfFull are
 * given; its I/O layer also counts what is slept between lock tries.
 */
#include "msgbase/area_commit.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/area_store.h"
#include "config/config.h"
#include "msgbase/message_base.h"
#include "msgbase/message_io.h"
#include "run/run.h"
#include "run_parts.h"
#include "support/fault_io.h"
#include "support/temp_dir.h"

// The commit protocol on an area whose format only records what it is
// asked to do: the order of the steps, the lock held and given back, and
// what happens to staged messages when a commit cannot be made.

namespace kv {
namespace {

using test::FaultIo;
using test::TempDir;

// Staged messages live in the inherited staging, which no method here clears. A pending count of
// zero after a commit is therefore the work of the queue.
class FakeArea final : public MessageArea {
 public:
  FakeArea(MessageBase& base, std::string tag) : MessageArea(base, Record(tag)) { key = tag; }

  // What the format was asked to do, one word a step.
  std::vector<std::string> steps;
  // How the next TryLock calls answer, then kLocked.
  std::vector<File::LockResult> locks;
  // True makes the queue commit through AppendStaged, false through PlaceStaged.
  bool appends = true;
  CommitResult reload = CommitResult::kDone;
  bool locked = false;
  uint32_t next_id = 1;
  uint32_t count = 0;

  AreaFormat format() const override { return AreaFormat::kSquish; }
  bool OpenBase(bool, bool) override { return true; }
  std::string RingPath() const override { return area.path + ".ring"; }
  bool HasBase() const override { return true; }
  uint32_t MessageCount() override { return count; }
  uint32_t Positions() override { return count; }
  uint32_t NextId() override { return next_id; }
  uint32_t IdAt(uint32_t pos) override { return pos + 1; }
  uint32_t HighWaterMark() override { return 0; }
  void SetHighWaterMark(uint32_t) override {}
  void ForgetMessages() override {}
  void Empty() override {}
  bool Holds(uint32_t, uint32_t) override { return false; }
  ReadResult Read(SlotId, uint32_t, Message&, const ReadOptions&) override { return {}; }
  HeaderStatus ReadHeader(uint32_t, StoredHeader*) override { return HeaderStatus::kEmpty; }
  void MarkScanned(const std::vector<uint32_t>&, const uint32_t*) override {}
  bool TakesWrites() override { return true; }
  WriteResult Store(SlotId, PreparedMessage&) override { return WriteResult::kStored; }
  bool CloseFiles(uint32_t*) override { return false; }
  bool CloseFilesQuietly(uint32_t*) noexcept override { return false; }
  void RemoveBaseFiles() noexcept override {}

  // Answers are taken from the front of the script, and an empty script means the lock is free.
  // kFailed still counts as locked and is logged, since a filesystem without locks must not stop a
  // commit; a try that finds the lock held elsewhere leaves no step behind.
  File::LockResult TryLock() override {
    File::LockResult r = File::LockResult::kLocked;
    if (!locks.empty()) {
      r = locks.front();
      locks.erase(locks.begin());
    }
    if (r != File::LockResult::kHeldElsewhere) {
      locked = true;
      steps.push_back("lock");
    }
    return r;
  }
  void Unlock() noexcept override {
    locked = false;
    steps.push_back("unlock");
  }
  CommitResult Reload() override {
    steps.push_back("reload");
    return reload;
  }
  bool Appends() const override { return appends; }
  uint64_t PendingEnd() const override { return 0; }
  // Turns each staged message into a small record in staging.ahead and returns the body bytes this
  // frees: lengths 400 and 300 give 700. The staged list is left to the caller, which must drop it
  // or the same messages would be counted twice at the commit.
  size_t WriteAheadStaged() override {
    steps.push_back("ahead " + std::to_string(staging.staged.size()));
    size_t freed = 0;
    for (const StagedMessage& m : staging.staged) {
      staging.ahead.push_back({m.length, m.name_hash, m.ordinal, m.packet});
      freed += m.length;
    }
    return freed;
  }
  // Messages written ahead come before those still staged, which keeps the order they were staged
  // in. The last id is the one the final message will get: next_id 1 with one pending message
  // gives 1.
  TossJournal::AreaCommit JournalPlan() const override {
    TossJournal::AreaCommit c;
    c.tag = key;
    for (const WrittenAhead& a : staging.ahead) Add(c, a.packet, a.ordinal);
    for (const StagedMessage& m : staging.staged) Add(c, m.packet, m.ordinal);
    c.last_unique_id = next_id + static_cast<uint32_t>(staging.pending()) - 1;
    c.last_frame = 256;
    return c;
  }
  CommitResult AppendStaged(bool save_ring, bool journaled) override {
    steps.push_back(std::string("append ") + std::to_string(staging.pending()) +
                    (save_ring ? " ring" : "") + (journaled ? " journaled" : ""));
    count += static_cast<uint32_t>(staging.pending());
    next_id += static_cast<uint32_t>(staging.pending());
    return CommitResult::kDone;
  }
  CommitResult PlaceStaged(bool) override {
    steps.push_back("place " + std::to_string(staging.pending()));
    count += static_cast<uint32_t>(staging.pending());
    return CommitResult::kDone;
  }
  // Logs the length argument, not the length inside the message, and does not call the function
  // that would produce the text.
  CommitResult PlaceOne(const StagedMessage&, uint32_t length,
                        const std::function<void(FrameSink&)>&) override {
    steps.push_back("direct " + std::to_string(length));
    ++count;
    return CommitResult::kDone;
  }
  void AfterCommit() override {}

 private:
  static AreaRecord Record(const std::string& tag) {
    AreaRecord a;
    a.tag = tag;
    a.type = kEchoArea;
    return a;
  }
  // Groups neighbouring ordinals of one packet: (1,1), (1,2), (2,1) become packet 1 with {1,2} and
  // packet 2 with {1}. Only the last group is looked at, so a packet that comes back after another
  // one opens a new group.
  static void Add(TossJournal::AreaCommit& c, uint32_t packet, uint32_t ordinal) {
    if (c.messages.empty() || c.messages.back().first != packet) c.messages.push_back({packet, {}});
    c.messages.back().second.push_back(ordinal);
  }
};

StagedMessage Message(uint32_t length, uint32_t ordinal = 1, uint32_t packet = 1) {
  StagedMessage m;
  m.body = std::make_unique<char[]>(length);
  m.length = length;
  m.ordinal = ordinal;
  m.packet = packet;
  return m;
}

std::string Steps(const FakeArea& a) {
  std::string s;
  for (const std::string& step : a.steps) s += (s.empty() ? "" : ", ") + step;
  return s;
}

class CommitQueueTest : public ::testing::Test {
 protected:
  CommitQueueTest() : run(io) {
    run.cl.quiet = true;
    base = std::make_unique<MessageBase>(run.io(), run.badlog, cfg, store, BaseSettingsOf(run));
  }

  // The list holds pointers, so the returned reference stays valid when more areas are added.
  FakeArea& Area(const std::string& tag) {
    areas.push_back(std::make_unique<FakeArea>(*base, tag));
    return static_cast<FakeArea&>(*areas.back());
  }

  TempDir dir;
  FaultIo io;
  kv::Run run;
  Config cfg;
  AreaStore store;
  std::unique_ptr<MessageBase> base;
  // Declared last so that it is destroyed first: the areas refer to the MessageBase, which must
  // outlive them.
  CommitQueue::Areas areas;
};

TEST_F(CommitQueueTest, AWriteCommitsAtOnceUnlessWritesAreStaged) {
  CommitQueue q(run.io(), 1 << 20);
  FakeArea& a = Area("A");
  EXPECT_EQ(q.Stage(a, Message(100)), CommitResult::kDone);
  EXPECT_EQ(Steps(a), "lock, reload, append 1 ring, unlock");
  EXPECT_EQ(q.staged_messages(), 0u);
  EXPECT_EQ(q.staged_bytes(), 0u);

  a.steps.clear();
  q.set_stage_writes(true);
  EXPECT_EQ(q.Stage(a, Message(100)), CommitResult::kNothing);
  EXPECT_EQ(q.Stage(a, Message(50)), CommitResult::kNothing);
  EXPECT_EQ(Steps(a), "") << "nothing reaches the base before the commit point";
  EXPECT_EQ(q.staged_messages(), 2u);
  EXPECT_EQ(q.staged_bytes(), 150u);
  EXPECT_TRUE(q.CommitAll(areas));
  EXPECT_EQ(Steps(a), "lock, reload, append 2 ring, unlock");
  EXPECT_EQ(q.staged_messages(), 0u);
  EXPECT_FALSE(a.locked);
}

TEST_F(CommitQueueTest, AnAreaThatCannotBeCommittedForgetsWhatWasStagedForIt) {
  struct Case {
    const char* name;
    std::vector<File::LockResult> locks;
    CommitResult reload;
    CommitResult want;
    const char* steps;
    unsigned slept;
  };
  // One refusal for each of the ten tries a commit makes. It sleeps between tries, not after the
  // last, hence nine; with nine refusals the tenth try finds the script empty and gets the lock.
  const std::vector<File::LockResult> held(10, File::LockResult::kHeldElsewhere);
  const Case cases[] = {
      {"held by another program at every try", held, CommitResult::kDone, CommitResult::kLocked, "",
       9},
      {"free at the last try", std::vector<File::LockResult>(9, File::LockResult::kHeldElsewhere),
       CommitResult::kDone, CommitResult::kDone, "lock, reload, append 1 ring, unlock", 9},
      {"a filesystem without locks",
       {File::LockResult::kFailed},
       CommitResult::kDone,
       CommitResult::kDone,
       "lock, reload, append 1 ring, unlock",
       0},
      {"damaged when read anew",
       {},
       CommitResult::kDamaged,
       CommitResult::kDamaged,
       "lock, reload, unlock",
       0},
  };
  for (const Case& c : cases) {
    CommitQueue q(run.io(), 1 << 20);
    q.set_stage_writes(true);
    FakeArea& a = Area(c.name);
    a.locks = c.locks;
    a.reload = c.reload;
    // The I/O layer is shared by all the cases, so only the difference belongs to this one.
    const unsigned slept_before = io.slept();
    q.Stage(a, Message(100));
    EXPECT_EQ(q.Commit(a), c.want) << c.name;
    EXPECT_EQ(Steps(a), c.steps) << c.name;
    EXPECT_EQ(io.slept() - slept_before, c.slept) << c.name;
    EXPECT_FALSE(a.locked) << c.name;
    EXPECT_EQ(a.staging.pending(), 0u) << c.name << ": staged or forgotten, never left";
    EXPECT_EQ(q.staged_bytes(), 0u) << c.name;
    // Nothing is pending any more, yet the result still tells of the commit that failed above. The
    // queue is new in each case while the list of areas grows, so a failure in an earlier case
    // does not show here.
    EXPECT_EQ(q.CommitAll(areas), c.want == CommitResult::kDone) << c.name;
  }
}

TEST_F(CommitQueueTest, PastTheLimitTheAreasHoldingMostWriteAheadAndStayLocked) {
  CommitQueue q(run.io(), 1000);
  q.set_stage_writes(true);
  FakeArea& small = Area("SMALL");
  FakeArea& large = Area("LARGE");
  FakeArea& limited = Area("LIMITED");
  limited.appends = false;  // a message limit places its messages one by one
  q.Stage(small, Message(100));
  q.Stage(limited, Message(300));
  q.Stage(large, Message(400));
  q.Stage(large, Message(300));
  EXPECT_TRUE(q.CommitIfFull(areas));
  // 1100 bytes: the largest area writes ahead (down to 400 and its two
  // records), which leaves the room under seven eighths of the limit.
  EXPECT_EQ(Steps(large), "lock, reload, ahead 2");
  EXPECT_TRUE(large.locked) << "held from the write ahead until its commit";
  EXPECT_EQ(Steps(limited), "");
  EXPECT_EQ(Steps(small), "");
  EXPECT_EQ(q.staged_bytes(), 400u + 2 * sizeof(WrittenAhead));
  EXPECT_EQ(q.staged_messages(), 4u);

  // More for the area that cannot write ahead: it commits instead.
  q.Stage(limited, Message(700));
  // The 400 bytes and two records left from before plus these 700 pass the limit of 1000 again.
  // LIMITED now holds the most, 300 + 700, and gives up its lock at once because its messages are
  // in place.
  EXPECT_TRUE(q.CommitIfFull(areas));
  EXPECT_EQ(Steps(limited), "lock, reload, place 2, unlock");

  // The commit of the held area takes no lock again.
  large.steps.clear();
  q.Stage(large, Message(10));
  EXPECT_TRUE(q.CommitAll(areas));
  // Three are the two written ahead and the one staged since. Neither "lock" nor "reload" appears,
  // as the area has been held since the write ahead and nobody else could change it.
  EXPECT_EQ(Steps(large), "append 3 ring, unlock");
  EXPECT_EQ(large.count, 3u);
  EXPECT_EQ(q.staged_bytes(), 0u);
}

TEST_F(CommitQueueTest, CommitAllBracketsTheAppendingAreasInOneJournalWrite) {
  TossJournal journal(run.files, dir / "kvtoss.jnl");
  CommitQueue q(run.io(), 1 << 20);
  q.set_stage_writes(true);
  q.set_journal(&journal);
  // The number returned ties the staged messages to this packet in the journal.
  const uint32_t packet = journal.StartPacket({"00000001.pkt", 100, 0x1234});
  FakeArea& a = Area("A");
  FakeArea& b = Area("B");
  FakeArea& c = Area("C");
  c.appends = false;
  FakeArea& d = Area("D");
  d.locks.assign(10, File::LockResult::kHeldElsewhere);
  q.Stage(a, Message(10, 1, packet));
  q.Stage(b, Message(10, 2, packet));
  q.Stage(c, Message(10, 3, packet));
  q.Stage(d, Message(10, 4, packet));
  EXPECT_FALSE(q.CommitAll(areas)) << "D was locked";
  EXPECT_EQ(Steps(a), "lock, reload, append 1 ring journaled, unlock");
  EXPECT_EQ(Steps(b), "lock, reload, append 1 ring journaled, unlock");
  EXPECT_EQ(Steps(c), "lock, reload, place 1, unlock") << "committed on its own";
  EXPECT_EQ(Steps(d), "");

  std::vector<JournalEntry> entries = journal.Load();
  std::vector<std::string> areas_done;
  // Only areas marked done count. C is absent because placed messages are committed outside the
  // journal bracket, and D because it never got its lock.
  for (const JournalEntry& e : entries)
    if (e.target == JournalTarget::kArea && e.done) areas_done.push_back(e.name);
  EXPECT_EQ(areas_done, (std::vector<std::string>{"A", "B"}));
}

TEST_F(CommitQueueTest, AMessageWrittenStraightInCommitsWhatWasStagedFirstWithoutTheRing) {
  CommitQueue q(run.io(), 1 << 20);
  q.set_stage_writes(true);
  FakeArea& a = Area("A");
  q.Stage(a, Message(10));
  EXPECT_EQ(q.WriteDirect(a, StagedMessage(), 300000, [](FrameSink&) {}), CommitResult::kDone);
  // Each of the two commits takes and gives back its own lock. The missing "ring" after "append 1"
  // shows that save_ring was false for the first.
  EXPECT_EQ(Steps(a), "lock, reload, append 1, unlock, lock, reload, direct 300000, unlock");
  EXPECT_EQ(a.count, 2u);
}

}  // namespace
}  // namespace kv
