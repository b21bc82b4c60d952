/*
 * Keeps the open areas of a run in one list that owns them, while four slots view them through
 * plain pointers. Open and Select give a slot its area through Attach, which reuses the entry
 * already open for the tag or has OpenArea make one, first closing the least recently used areas
 * when room is short. Release ends a view and leaves the area open; CloseEntry ends the area
 * itself and clears the pointers that by_key_ and by_pos_ keep to it. Writes go through commits_,
 * and the count and id queries commit what is staged before they read the base.
 */
#include "msgbase/message_base.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "msgbase/jam_area.h"
#include "msgbase/squish_area.h"
#include "run/fatal.h"
#include "run/text.h"

namespace kv {

namespace {

constexpr std::string_view kSpillName = "tempsqd.$$$";
// Descriptors kept free for packets, bundles, logs and work files; each
// open area holds up to three.
constexpr long kReservedDescriptors = 64;
constexpr size_t kMinOpenAreas = 4;
constexpr size_t kMaxOpenAreas = 4096;

// The ring size an area gets: its own setting, kept within the room the
// run allocates for rings (the largest ring of any area, Duplicates).
size_t RingSize(const Config& cfg, const AreaRecord& a) {
  // An area set to 5000 with Duplicates at 2000 gets 2000. One set to 0 gets 0, and Attach then
  // loads no ring for it.
  return std::min<size_t>(a.dupe_ring, cfg.duplicates);
}

bool DeletesWhenEmpty(const AreaRecord& a) { return a.passthrough || !a.is_echo(); }

// 1024 descriptors give (1024 - 64) / 3 = 320 areas. 70 would give 2 and is raised to 4; 20000
// would give 6645 and is cut to 4096. A limit of zero or less also ends at the minimum.
size_t OpenLimitFor(long descriptors) {
  if (descriptors <= 0) return kMinOpenAreas;
  long n = (descriptors - kReservedDescriptors) / 3;
  return static_cast<size_t>(
      std::clamp<long>(n, static_cast<long>(kMinOpenAreas), static_cast<long>(kMaxOpenAreas)));
}

}  // namespace

bool AreaBaseExists(Files& files, const AreaRecord& area) {
  if (area.format == AreaFormat::kJam) return files.Exists(area.path + std::string(kJamHeaderExt));
  return files.Exists(area.path + ".sqd") || files.Exists(area.path + std::string(kAsideDataExt));
}

void RemoveAreaFiles(Files& files, const std::string& path) {
  // Both formats' files: the area may have been kept in the other one
  // before.
  for (const char* ext : {".sqd", ".sqi", ".sql", ".sqp", "._qp"}) files.Remove(path + ext);
  for (std::string_view ext : kJamExtensions) files.Remove(path + std::string(ext));
  files.Remove(path + std::string(kJamCountingExt));
}

MessageBase::Settings MessageBase::SettingsFor(uint16_t commands, std::string work_dir,
                                               std::string program_name) {
  Settings s;
  s.work_dir = std::move(work_dir);
  s.program_name = std::move(program_name);
  s.forward_pass_through = (commands & kCmdIn) != 0 && (commands & kCmdOut) != 0;
  s.bad_run = (commands & kCmdBad) != 0;
  // One of the three bits is enough here, while forward_pass_through needs both of its bits.
  s.load_every_message = (commands & (kCmdPurge | kCmdBad | kCmdUntoss)) != 0;
  return s;
}

// The initializer of commits_ reads the member settings_, since the parameter has been moved from
// by then. Members are built in declaration order, so settings_ has to stay declared before
// commits_.
MessageBase::MessageBase(RunIo io, BadLog& badlog, const Config& cfg, AreaStore& store,
                         Settings settings)
    : io_(io),
      badlog_(badlog),
      cfg_(cfg),
      store_(store),
      settings_(std::move(settings)),
      commits_(io, settings_.staged_limit) {
  open_limit_ = OpenLimitFor(io_.files.io().RaiseOpenFileLimit());
}

MessageBase::~MessageBase() {
  for (const std::unique_ptr<MessageArea>& a : areas_) {
    uint32_t count = 0;
    const bool known = a->CloseFilesQuietly(&count);
    // Nothing staged is committed and the ring is not saved: a run that
    // ends early keeps what its last commit left.
    a->dupes.file.CloseQuietly();
    // The base is removed only when its count could be read: a count left at 0 because reading
    // failed must not delete messages.
    if (known && count == 0 && DeletesWhenEmpty(a->area)) a->RemoveBaseFiles();
  }
  if (spill_.is_open()) {
    std::string path = spill_.path();
    spill_.CloseQuietly();
    io_.files.Remove(path);
  }
}

File& MessageBase::Spill() {
  if (!spill_.is_open())
    spill_ = io_.files.OpenOrCreate(settings_.work_dir + std::string(kSpillName));
  return spill_;
}

void MessageBase::CloseSpill() {
  // A pass that never spilled has no file to close or remove. After a close, the next Spill opens
  // the file again.
  if (!spill_.is_open()) return;
  std::string path = spill_.path();
  spill_.Close();
  io_.files.Remove(path);
}

MessageArea* MessageBase::Find(std::string_view tag) {
  auto it = by_key_.find(tag);
  return it == by_key_.end() ? nullptr : it->second;
}

// ---- opening and closing

void MessageBase::MakeRoom(unsigned descriptors) {
  // The room is that of open_limit_ areas of three descriptors each; an
  // area of a format that holds more takes more of it.
  const size_t room = open_limit_ * size_t{3};
  // Either limit forces a close. With a limit of 320 areas the room is 960 descriptors, so areas
  // that hold more than three each can use it up before there are 320 of them.
  while (areas_.size() >= open_limit_ || descriptors_ + descriptors > room) {
    MessageArea* oldest = nullptr;
    // Only areas without a view may go, the one with the smallest last_use first. Closing a viewed
    // area would take it from a slot that is still working with it.
    for (const std::unique_ptr<MessageArea>& a : areas_)
      if (a->views == 0 && (oldest == nullptr || a->last_use < oldest->last_use)) oldest = a.get();
    // The limit gives way here: the caller opens its area all the same.
    if (oldest == nullptr) return;  // every open area is in a slot
    CloseEntry(*oldest, true);
  }
}

std::unique_ptr<MessageArea> MessageBase::NewArea(const AreaRecord& area) {
  if (area.format == AreaFormat::kJam) return std::make_unique<JamArea>(*this, area);
  return std::make_unique<SquishArea>(*this, area);
}

MessageArea* MessageBase::OpenArea(const AreaRecord& area, bool forwarding, bool quiet) {
  // The object is made before any file is opened because its format decides how many descriptors
  // MakeRoom has to find.
  std::unique_ptr<MessageArea> fresh = NewArea(area);
  MakeRoom(fresh->descriptors());
  MessageArea& a = *areas_.emplace_back(std::move(fresh));
  a.key = ToUpper(a.area.tag);
  by_key_[a.key] = &a;
  descriptors_ += a.descriptors();
  if (!a.OpenBase(forwarding, quiet)) {
    // Undoes the registration above. The key is erased while the entry still lives, since pop_back
    // destroys the area that `a` refers to.
    descriptors_ -= a.descriptors();
    by_key_.erase(a.key);
    areas_.pop_back();
    return nullptr;
  }
  return &a;
}

OpenResult MessageBase::Open(SlotId id, AreaRecord area, bool with_ring, bool quiet) {
  // A NetArea is never looked up by tag. Attach returns kOpen for it with no files behind the
  // slot, so kOpen alone does not mean that the slot is usable().
  MessageArea* a = area.type == kNetArea ? nullptr : Find(area.tag);
  return OpenFound(id, std::move(area), with_ring, quiet, a);
}

OpenResult MessageBase::OpenFound(SlotId id, AreaRecord area, bool with_ring, bool quiet,
                                  MessageArea* a) {
  AreaSlot& s = slot(id);
  // Release has to come before the new record is installed: it clears s.area.links, and would
  // otherwise wipe the links of the area being opened.
  Release(s);
  s.area = std::move(area);
  return Attach(id, with_ring, quiet, a);
}

OpenResult MessageBase::Attach(SlotId id, bool with_ring, bool quiet, MessageArea* a) {
  AreaSlot& s = slot(id);
  if (s.area.type == kNetArea) return OpenResult::kOpen;

  // This matters only when the area is opened anew; an area that is already open keeps the mode it
  // was opened in.
  const bool forwarding = settings_.forward_pass_through && id == SlotId::kMain;
  if (a != nullptr && a->area.path != s.area.path) {
    // The area was defined anew with other files: those go, these come.
    CloseEntry(*a, true);
    a = nullptr;
  }
  if (a == nullptr) {
    a = OpenArea(s.area, forwarding, quiet);
    // The slot keeps the record of the locked area but has no files, so its tag and path can still
    // be reported.
    if (a == nullptr) return OpenResult::kLocked;
  }
  // The first slot to view an area without an owner becomes its owner. If the second slot holds an
  // area and the main slot attaches to it, views is 2, the owner stays the second slot, and the
  // main slot has open false and counts as borrowing.
  if (a->owner == nullptr) a->owner = &s;
  s.open = a->owner == &s;
  s.files_ = a;
  ++a->views;
  a->last_use = ++use_clock_;
  // What the open found in the base (external limits) holds for the slot
  // as well.
  s.area.max_msgs = a->area.max_msgs;
  s.area.skip = a->area.skip;
  s.area.days = a->area.days;

  if (s.area.is_echo()) {
    size_t n = RingSize(cfg_, s.area);
    // An area first opened without its ring gets it at the first attach that asks for one; a
    // loaded ring is not read again.
    if (with_ring && n != 0 && !a->dupes.loaded) a->LoadRing(n, commits_.NextRingGeneration());
  }
  return OpenResult::kOpen;
}

void MessageBase::Release(AreaSlot& s) {
  MessageArea* a = s.files_;
  // Cleared before the search for a new owner below, so that the loop cannot hand the area back to
  // the slot that is letting go.
  s.files_ = nullptr;
  s.open = false;
  s.index_pos = kNoIndexPos;
  s.area.links.Clear();
  if (a == nullptr) return;
  --a->views;
  if (a->owner != &s) return;
  // Another slot that views the area takes it over.
  a->owner = nullptr;
  for (AreaSlot& other : slots_) {
    if (other.files_ == a) {
      a->owner = &other;
      other.open = true;
      break;
    }
  }
}

void MessageBase::CloseEntry(MessageArea& a, bool save_ring) {
  a.closing = true;
  // Staged messages need the base files, so the commit comes before CloseFiles.
  commits_.Commit(a);
  // No slot may keep a pointer to the area once it is erased. Release may pass ownership on to
  // another viewing slot, which this loop then reaches in turn.
  for (AreaSlot& s : slots_)
    if (s.files_ == &a) Release(s);
  uint32_t count = 0;
  const bool count_known = a.CloseFiles(&count);
  if (count_known && count == 0 && DeletesWhenEmpty(a.area)) a.RemoveBaseFiles();
  if (a.dupes.file.is_open()) {
    if (save_ring) a.SaveRing();
    a.dupes.file.Close();
  }
  commits_.Unstage(a);
  // The lookups are cleared while `a` is still alive, because the erase at the end destroys it. A
  // pointer left in by_key_ or by_pos_ would be found by a later Select. Callers must not use
  // their reference after this call.
  by_key_.erase(a.key);
  descriptors_ -= a.descriptors();
  RememberPosition(a, kNoIndexPos);
  // The walk stops at the area: closing every area from the front at the
  // end of a run must not walk the whole list for each of them.
  const auto it =
      std::find_if(areas_.begin(), areas_.end(),
                   [&a](const std::unique_ptr<MessageArea>& e) { return e.get() == &a; });
  if (it != areas_.end()) areas_.erase(it);
}

void MessageBase::Close(SlotId id, bool save_ring) {
  AreaSlot& s = slot(id);
  MessageArea* a = s.files_;
  if (a == nullptr) return;
  if (!s.open) {
    // A borrower only lets go: the slot that opened the area keeps it.
    Release(s);
    return;
  }
  if (a->views > 1) {
    // The other slot views the area too: it keeps it open.
    commits_.Commit(*a);
    // The area stays open, yet its ring is saved now; Release then makes the other slot the owner.
    if (save_ring) a->SaveRing();
    Release(s);
    return;
  }
  CloseEntry(*a, save_ring);
}

void MessageBase::OpenBadAndDupeAreas() {
  const AreaIndex& index = store_.index();
  auto find = [&](int16_t type) -> long {
    for (size_t i = 0; i < index.size(); ++i) {
      if (index[i].type == type) return static_cast<long>(i);
    }
    return -1;
  };

  long bad = find(kBadArea);
  // RaiseFatal must not return here: the -1 would become a huge position in the cast below.
  if (bad < 0) RaiseFatal(FatalCode::kNoBadArea, "BadArea");
  bad_locked_ =
      Open(SlotId::kBad, store_.Read(static_cast<size_t>(bad)), false) == OpenResult::kLocked;

  if (!cfg_.kill_dupes) {
    long dupe = find(kDupeArea);
    if (dupe < 0) RaiseFatal(FatalCode::kNoDupeArea, "DupeArea");
    dupe_locked_ =
        Open(SlotId::kDupe, store_.Read(static_cast<size_t>(dupe)), false) == OpenResult::kLocked;
  }
}

void MessageBase::CloseAll() {
  // BadArea and DupeArea are closed by slot first, since the final sweep closes with save_ring
  // true.
  Close(SlotId::kBad, false);
  if (!cfg_.kill_dupes) Close(SlotId::kDupe, false);
  // If the main slot borrows from this one, the area is committed and its ring saved here,
  // ownership passes to the main slot, and the next call closes it.
  Close(SlotId::kSecond, true);
  Close(SlotId::kMain, true);
  while (!areas_.empty()) CloseEntry(*areas_.front(), true);
}

// An open area is found at one index position at most.
void MessageBase::RememberPosition(MessageArea& a, size_t pos) {
  // The cell is cleared only if it still names this area, as another may have taken the position
  // since. Moving from position 3 to 7 empties cell 3 and grows the table to at least 8 cells.
  if (a.index_pos < by_pos_.size() && by_pos_[a.index_pos] == &a) by_pos_[a.index_pos] = nullptr;
  a.index_pos = pos;
  if (pos == kNoIndexPos) return;
  if (by_pos_.size() <= pos) by_pos_.resize(pos + 1, nullptr);
  by_pos_[pos] = &a;
}

SelectResult MessageBase::Select(SlotId id, size_t pos, bool quiet) {
  AreaSlot& s = slot(id);
  Release(s);
  const AreaIndexEntry& entry = store_.index()[pos];
  MessageArea* open = nullptr;
  OpenResult opened = OpenResult::kOpen;
  if (entry.type != kDeletedArea) {
    open = pos < by_pos_.size() ? by_pos_[pos] : nullptr;
    // The position is only a shortcut: the tag is compared as well, and a mismatch falls back to
    // the search by tag.
    if (open == nullptr || !EqualsNoCase(open->key, entry.tag)) open = Find(entry.tag);
  }
  // An equal record_pos means that the open area came from this very record. Otherwise the record
  // is read again, and Attach compares the paths.
  if (open != nullptr && open->record_pos == entry.record_pos) {
    // The record the area was opened with, copied into the slot's own:
    // selecting among open areas reads nothing and reuses the slot's room.
    s.area = open->area;
    opened = Attach(id, true, quiet, open);
  } else {
    AreaRecord area = store_.Read(pos);
    if (area.type == kDeletedArea) {
      if (id == SlotId::kMain) current_area_name_.clear();
      s.area = std::move(area);
      return SelectResult::kDeleted;
    }
    opened = OpenFound(id, std::move(area), true, quiet, open);
  }
  // A NetArea or a locked area has no files, so there is nothing to remember for it.
  if (s.files_ != nullptr) {
    s.files_->record_pos = entry.record_pos;
    RememberPosition(*s.files_, pos);
  }
  // Set for a locked area too, so the slot and the current area name tell which area was refused.
  s.index_pos = pos;
  if (id == SlotId::kMain) current_area_name_ = s.area.tag;
  return opened == OpenResult::kLocked ? SelectResult::kLocked : SelectResult::kOpen;
}

// ---- commit points

CommitResult MessageBase::Commit(SlotId id) {
  AreaSlot& s = slot(id);
  return s.files_ == nullptr ? CommitResult::kNothing : commits_.Commit(*s.files_);
}

CommitResult MessageBase::Stage(SlotId id, StagedMessage message) {
  // The slot must be usable(): files() dereferences its pointer unchecked, here and in
  // WriteDirect. Staging counts as a use and so puts off eviction by MakeRoom.
  MessageArea& a = slot(id).files();
  a.last_use = ++use_clock_;
  return commits_.Stage(a, std::move(message));
}

CommitResult MessageBase::WriteDirect(SlotId id, const StagedMessage& meta, uint32_t length,
                                      const std::function<void(FrameSink&)>& emit) {
  return commits_.WriteDirect(slot(id).files(), meta, length, emit);
}

bool MessageBase::HoldsMessage(const AreaRecord& area, uint32_t id, uint32_t locator) {
  MessageArea* a = Find(area.tag);
  if (a == nullptr) {
    // The area stays open afterwards without a view, so MakeRoom may close it at a later open.
    a = OpenArea(area, false, true);
    if (a == nullptr) return false;
  }
  if (!a->HasBase() || a->damaged) return false;
  return a->Holds(id, locator);
}

// ---- reports

void MessageBase::ReportCorrupted(MessageArea& a) {
  badlog_.Record(io_.files, a.area.tag, a.area.path, a.area.address.address);
  io_.Log(3, Format("BackUp: Area %s is corrupted", a.area.tag.c_str()));
  area_corrupted_ = true;
  a.damaged = true;
}

void MessageBase::ReportDamagedBase(SlotId id) {
  AreaSlot& s = slot(id);
  if (s.files_ != nullptr) ReportCorrupted(*s.files_);
}

// Only reports: the area is not marked damaged and area_corrupted_ stays as it is. It works from
// the slot's record, so the slot needs no open files.
void MessageBase::ReportDamagedMessage(SlotId id, uint32_t pos) {
  const AreaSlot& s = slot(id);
  io_.LogShow(1, Format("??? Area %s is damaged or index file is corrupted (# %u)",
                        s.area.tag.c_str(), pos));
  badlog_.Record(io_.files, s.area.tag, s.area.path, s.area.address.address);
}

void MessageBase::ReportDamagedAtOpen(MessageArea& a, const std::string& what) {
  // Set before the check for a repeat: an area opened again is a new entry whose flag has to be
  // set even though the report is not repeated. Unlike ReportCorrupted, this leaves
  // area_corrupted_ alone.
  a.damaged = true;
  if (!damage_reported_.insert(ToUpper(a.area.tag)).second) return;
  io_.LogShow(1, Format("??? Area %s is damaged: %s", a.area.tag.c_str(), what.c_str()));
  badlog_.Record(io_.files, a.area.tag, a.area.path, a.area.address.address);
}

// ---- what every area keeps

MessageArea* MessageBase::Committed(SlotId id) {
  AreaSlot& s = slot(id);
  if (s.files_ == nullptr || !s.files_->HasBase()) return nullptr;
  // The result is not passed on, so callers read what the base holds even when the commit did not
  // succeed.
  commits_.Commit(*s.files_);
  return s.files_;
}

uint32_t MessageBase::MessageCount(SlotId id) {
  MessageArea* a = Committed(id);
  return a != nullptr ? a->MessageCount() : 0;
}

uint32_t MessageBase::Positions(SlotId id) {
  MessageArea* a = Committed(id);
  return a != nullptr ? a->Positions() : 0;
}

uint32_t MessageBase::NextId(SlotId id) {
  MessageArea* a = Committed(id);
  return a != nullptr ? a->NextId() : 0;
}

uint32_t MessageBase::IdAt(SlotId id, uint32_t pos) {
  MessageArea* a = Committed(id);
  return a != nullptr ? a->IdAt(pos) : 0;
}

uint32_t MessageBase::HighWaterMark(SlotId id) {
  MessageArea* a = Committed(id);
  return a != nullptr ? a->HighWaterMark() : 0;
}

void MessageBase::SetHighWaterMark(SlotId id, uint32_t mark) {
  if (MessageArea* a = Committed(id)) a->SetHighWaterMark(mark);
}

void MessageBase::ForgetMessages(SlotId id) {
  if (MessageArea* a = Committed(id)) a->ForgetMessages();
}

void MessageBase::EmptyArea(SlotId id) {
  if (MessageArea* a = Committed(id)) a->Empty();
}

// Answers from the open area as it stands and, unlike the calls above, commits nothing.
bool MessageBase::HasBase(SlotId id) const {
  const AreaSlot& s = slot(id);
  return s.files_ != nullptr && s.files_->HasBase();
}

bool MessageBase::Damaged(SlotId id) const {
  const AreaSlot& s = slot(id);
  return s.files_ != nullptr && s.files_->damaged;
}

void MessageBase::LiftMessageLimit(SlotId id) {
  AreaSlot& s = slot(id);
  s.area.max_msgs = 0;
  // Both copies are changed because Attach copies the limit from the area into the slot; changing
  // the slot's alone would be undone by the next selection.
  if (s.files_ != nullptr) s.files_->area.max_msgs = 0;
}

}  // namespace kv
