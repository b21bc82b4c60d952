#pragma once

// The commit protocol: messages staged for the areas of a run, and how
// they reach the bases.
//
// A write stages its message with its area; the toss commits once per
// packet, any other writer at once. A commit takes the area's lock (the
// one message editors take, tried for a bounded time), has the format read
// what its base says anew, and lets the format write the staged messages
// so that nothing of them is visible until the format's last write, which
// makes all of them visible at once. With the toss journal, a commit is
// bracketed by a begin record naming its last message (id and locator)
// and a done record: a run that stops between the two finds out from the
// base whether the commit took effect.
//
// Memory stays bounded: when the staged bodies pass their limit, the areas
// that hold most write their bodies ahead into their bases, beyond what
// the bases count (the area stays locked from then on until its commit);
// areas that cannot take that commit at once.
//
// A commit that cannot be made (the base locked too long, or damaged)
// forgets the area's staged messages and takes their keys out of its
// dupe ring; the packets they came from stay for a later toss.
//
// Errors: read and write errors are fatal (7, 11); the results say the
// rest.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <vector>

#include "msgbase/message_area.h"
#include "msgbase/toss_journal.h"
#include "run/run.h"

namespace kv {

class CommitQueue {
 public:
  using Areas = std::list<std::unique_ptr<MessageArea>>;

  CommitQueue(RunIo io, size_t staged_limit) : io_(io), staged_limit_(staged_limit) {}
  CommitQueue(const CommitQueue&) = delete;
  CommitQueue& operator=(const CommitQueue&) = delete;

  // Writes are staged and reach the bases at commit points; otherwise
  // (the default) every write is committed at once.
  void set_stage_writes(bool on) { stage_writes_ = on; }
  void set_journal(TossJournal* journal) { journal_ = journal; }
  TossJournal* journal() const { return journal_; }
  void set_staged_limit(size_t bytes) { staged_limit_ = bytes; }
  size_t staged_limit() const { return staged_limit_; }
  size_t staged_bytes() const { return staged_bytes_; }
  size_t staged_messages() const { return staged_count_; }
  // A number for each load of a dupe ring (DupeAddition tells by it
  // whether a ring is still the one it changed).
  uint32_t NextRingGeneration() { return ++ring_generation_; }

  // Stages a message for the area; commits at once unless writes are
  // staged.
  CommitResult Stage(MessageArea& area, StagedMessage message);
  // Commits what is staged for the area (nothing: kNothing). `save_ring`:
  // the dupe ring goes with the commit; not when the ring already holds the
  // key of a message still on its way (WriteDirect). `journaled`: the
  // caller wrote the journal's begin records and writes its done records.
  CommitResult Commit(MessageArea& area, bool save_ring = true, bool journaled = false);
  // Commits every area with staged messages; the areas whose messages go
  // to their ends share one write of the journal's begin records and one
  // of the done records. True when every commit since the last call to
  // CommitAll (or DiscardStaged) was made.
  bool CommitAll(Areas& areas);
  // Forgets what is staged in every area and reloads their rings.
  void DiscardStaged(Areas& areas);
  // Keeps memory bounded once the staged bodies have passed their limit
  // (see above). False when a commit it made could not be made.
  bool CommitIfFull(Areas& areas);
  // Writes one message straight into the area's base (what is staged for
  // it is committed first): for messages too large to stage.
  CommitResult WriteDirect(MessageArea& area, const StagedMessage& meta, uint32_t length,
                           const std::function<void(FrameSink&)>& emit);
  // The area's lock, tried for a bounded time: false when another program
  // holds it. A filesystem without locks counts as locked by us.
  bool LockForCommit(MessageArea& area);
  // Forgets the area's staged messages and lets its lock go (an area that
  // closes, or a commit that failed).
  void Unstage(MessageArea& area);
  // Marks the run's current commit unit as failed (CommitAll reports it).
  void NoteCommitFailed() { commit_failed_ = true; }

 private:
  // Takes the area's lock and has its format read the base anew, once per
  // commit (the lock is kept from a write ahead on).
  CommitResult Hold(MessageArea& area);
  void WriteAhead(MessageArea& area);
  CommitResult Drop(MessageArea& area, CommitResult r);
  // The area leaves the list of those with messages in memory.
  void Unlist(MessageArea& area);

  RunIo io_;
  size_t staged_limit_;
  TossJournal* journal_ = nullptr;
  bool stage_writes_ = false;
  bool commit_failed_ = false;
  size_t staged_bytes_ = 0;
  size_t staged_count_ = 0;
  uint32_t ring_generation_ = 0;
  // The areas with messages in memory and how much each holds: choosing
  // the ones to write ahead reads this short list, not a thousand areas'
  // records, each in a cache line of its own.
  struct Listed {
    size_t bytes;
    MessageArea* area;
  };
  std::vector<Listed> listed_;
};

}  // namespace kv
