#include "msgbase/area_commit.h"

#include <algorithm>

#include "run/text.h"

namespace kv {

CommitResult CommitQueue::Stage(MessageArea& a, StagedMessage message) {
  AreaStaging& st = a.staging;
  const size_t bytes = message.length;
  st.staged.push_back(std::move(message));
  st.staged_bytes += bytes;
  staged_bytes_ += bytes;
  if (st.list_pos == kNoIndexPos) {
    st.list_pos = listed_.size();
    listed_.push_back({0, &a});
  }
  listed_[st.list_pos].bytes = st.staged_bytes;
  ++staged_count_;
  if (!stage_writes_) return Commit(a);
  return CommitResult::kNothing;
}

bool CommitQueue::CommitIfFull(Areas& areas) {
  if (staged_bytes_ <= staged_limit_) return true;
  // The areas that hold most go first, until an eighth of the room is
  // free: an area is written when it is among the largest, so that with
  // mail for many areas each write carries about twice what the room
  // holds per area, not a few messages.
  // Each pass writes few of a thousand areas: they are taken from a heap
  // made of the list of areas with messages in memory and what each
  // holds, without reading every area's record.
  std::vector<Listed> order = listed_;
  auto smaller = [](const Listed& a, const Listed& b) { return a.bytes < b.bytes; };
  std::make_heap(order.begin(), order.end(), smaller);
  while (!order.empty() && staged_bytes_ > staged_limit_ - staged_limit_ / 8) {
    std::pop_heap(order.begin(), order.end(), smaller);
    WriteAhead(*order.back().area);
    order.pop_back();
  }
  if (staged_bytes_ > staged_limit_)
    for (const std::unique_ptr<MessageArea>& a : areas) Commit(*a);
  return !commit_failed_;
}

bool CommitQueue::LockForCommit(MessageArea& a) {
  // An editor holds the lock for the moment of one update; a program that
  // holds it longer has the base for itself.
  constexpr int kTries = 10;
  for (int i = 0;; ++i) {
    switch (a.TryLock()) {
      case File::LockResult::kLocked: return true;
      // A filesystem without record locks: nobody can lock it either.
      case File::LockResult::kFailed: return true;
      case File::LockResult::kHeldElsewhere: break;
    }
    if (i + 1 >= kTries) return false;
    io_.files.Wait(1);
  }
}

CommitResult CommitQueue::Hold(MessageArea& a) {
  if (a.staging.held) return CommitResult::kDone;
  if (!LockForCommit(a)) {
    io_.LogShow(1, Format("??? Area %s is locked by another program, %u messages wait for a "
                          "later run",
                          a.area.tag.c_str(), static_cast<unsigned>(a.staging.pending())));
    return CommitResult::kLocked;
  }
  if (CommitResult r = a.Reload(); r != CommitResult::kDone) {
    a.Unlock();
    return r;
  }
  a.staging.held = true;
  return CommitResult::kDone;
}

// Writes the bodies of an area's staged messages ahead and lets them go
// from memory. An area whose messages are placed by a limit or into freed
// room commits instead.
void CommitQueue::WriteAhead(MessageArea& a) {
  AreaStaging& st = a.staging;
  if (st.staged.empty()) return;
  if (CommitResult r = Hold(a); r != CommitResult::kDone) {
    Drop(a, r);
    return;
  }
  // A message that keeps its id is numbered by the commit.
  const bool keeps_number = std::any_of(st.staged.begin(), st.staged.end(),
                                        [](const StagedMessage& m) { return m.keep_unique_id; });
  if (!a.Appends() || keeps_number) {
    Commit(a);
    return;
  }
  if (a.PendingEnd() > 0xFFFFFFFFu) return;  // the commit reports it
  // A thousand areas each keep such a list until their commit: it grows
  // by half, not double, so that little of it stands empty.
  if (st.ahead.capacity() < st.pending())
    st.ahead.reserve(std::max<size_t>(16, st.pending() * 3 / 2));
  const size_t moved = st.staged.size();
  const size_t freed = a.WriteAheadStaged();
  staged_bytes_ = staged_bytes_ - freed + moved * sizeof(WrittenAhead);
  // The list's room is given back: a thousand areas would otherwise each
  // keep room for the messages they staged last while they stage none.
  std::vector<StagedMessage>().swap(st.staged);
  st.staged_bytes = 0;
  Unlist(a);
}

CommitResult CommitQueue::Commit(MessageArea& a, bool save_ring, bool journaled) {
  if (a.staging.pending() == 0) return CommitResult::kNothing;
  CommitResult r = Hold(a);
  if (r != CommitResult::kDone) return Drop(a, r);
  r = a.Appends() ? a.AppendStaged(save_ring, journaled) : a.PlaceStaged(save_ring);
  a.AfterCommit();
  if (r != CommitResult::kDone) return Drop(a, r);
  Unstage(a);
  return r;
}

// A commit that cannot be made: the staged messages are forgotten (their
// packets stay for a later run), and the ring forgets their keys.
CommitResult CommitQueue::Drop(MessageArea& a, CommitResult r) {
  Unstage(a);
  a.ReloadRing(NextRingGeneration());
  commit_failed_ = true;
  return r;
}

// An area whose messages in memory are all written or committed leaves
// the list of those that hold some; the last entry takes its place.
void CommitQueue::Unlist(MessageArea& a) {
  const size_t pos = a.staging.list_pos;
  if (pos == kNoIndexPos) return;
  listed_[pos] = listed_.back();
  listed_[pos].area->staging.list_pos = pos;
  listed_.pop_back();
  a.staging.list_pos = kNoIndexPos;
}

// A list that grew long (a packet full of one area's mail) gives its
// memory back: with a thousand areas open, the room each kept would add
// up. Bodies written ahead and not committed stay beyond the base's end,
// where the next commit writes over them.
void CommitQueue::Unstage(MessageArea& a) {
  AreaStaging& st = a.staging;
  staged_bytes_ -= st.staged_bytes + st.ahead.size() * sizeof(WrittenAhead);
  staged_count_ -= st.pending();
  if (st.staged.capacity() > 16)
    std::vector<StagedMessage>().swap(st.staged);
  else
    st.staged.clear();
  if (st.ahead.capacity() > 128)
    std::vector<WrittenAhead>().swap(st.ahead);
  else
    st.ahead.clear();
  st.ahead_forwarded = 0;
  st.staged_bytes = 0;
  Unlist(a);
  if (st.held) {
    st.held = false;
    a.Unlock();
  }
}

bool CommitQueue::CommitAll(Areas& areas) {
  // The areas whose messages go to their end share one write of the
  // journal's begin records before their commits and one of the done
  // records after them; the others commit one by one.
  std::vector<MessageArea*> appends;
  for (const std::unique_ptr<MessageArea>& p : areas) {
    MessageArea& a = *p;
    if (a.staging.pending() == 0) continue;
    if (journal_ == nullptr) {
      Commit(a);
      continue;
    }
    if (CommitResult r = Hold(a); r != CommitResult::kDone) {
      Drop(a, r);
      continue;
    }
    if (a.Appends())
      appends.push_back(&a);
    else
      Commit(a);
  }
  if (!appends.empty()) {
    std::vector<uint32_t> begun;
    begun.reserve(appends.size());
    for (MessageArea* a : appends) {
      const TossJournal::AreaCommit plan = a->JournalPlan();
      begun.push_back(plan.messages.empty() ? 0 : journal_->QueueArea(plan));
    }
    journal_->WriteQueued();
    std::vector<uint32_t> done;
    for (size_t i = 0; i < appends.size(); ++i) {
      if (Commit(*appends[i], true, true) == CommitResult::kDone && begun[i] != 0)
        done.push_back(begun[i]);
    }
    journal_->Done(done);
  }
  const bool all = !commit_failed_;
  commit_failed_ = false;
  return all;
}

void CommitQueue::DiscardStaged(Areas& areas) {
  commit_failed_ = false;
  for (const std::unique_ptr<MessageArea>& a : areas) {
    Unstage(*a);
    if (a->dupes.changed) a->ReloadRing(NextRingGeneration());
  }
}

CommitResult CommitQueue::WriteDirect(MessageArea& a, const StagedMessage& meta, uint32_t length,
                                      const std::function<void(FrameSink&)>& emit) {
  // The ring holds this message's key already: it is saved once the
  // message is in the base, not with what was staged before it.
  Commit(a, false);
  if (!LockForCommit(a)) {
    io_.LogShow(1, Format("??? Area %s is locked by another program", a.area.tag.c_str()));
    commit_failed_ = true;
    return CommitResult::kLocked;
  }
  CommitResult r = a.Reload();
  if (r == CommitResult::kDone) {
    r = a.PlaceOne(meta, length, emit);
    if (r == CommitResult::kDone) a.SaveRing();
  }
  a.Unlock();
  if (r != CommitResult::kDone) commit_failed_ = true;
  return r;
}

}  // namespace kv
