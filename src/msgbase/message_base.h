#pragma once

// The message base of a run: the areas it has open, whatever their
// format, the four area slots a run works with, and the commit protocol
// (msgbase/area_commit.h) that takes staged messages into the bases.
// Reading and writing messages: msgbase/message_io.h. One open area:
// msgbase/message_area.h; the Squish format: msgbase/squish_area.h, the
// JAM format: msgbase/jam_area.h.
//
// Slots. The main slot holds the area the toss or the scan works on, the
// second slot carbon-copy targets and the personal area; BadArea and
// DupeArea have slots of their own and stay open for the whole run. When
// the main slot is asked to open the area that the second slot has open
// (same tag), it borrows the second slot's area instead of opening it
// twice; the borrow ends when the main slot takes another area, and when
// the second slot lets go of the area first, the main slot takes it over
// so that it stays valid. An area stays open after its slot lets go of it
// (staged messages and all), until the base needs the room or the run
// ends.
//
// Each open area has its own dupe ring (at most `Duplicates` records), so
// that opening a carbon-copy target never disturbs the ring of the area
// being tossed.
//
// Errors: files that can be neither opened nor created are fatal error 2;
// read and write errors are fatal (7, 11). A damaged base is reported
// (log, BadLog) and then takes no more writes; callers see it as a result
// (kDamaged), never as an exception.

#include <array>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "config/area_store.h"
#include "config/config.h"
#include "msgbase/area_commit.h"
#include "msgbase/message_area.h"
#include "msgbase/toss_journal.h"
#include "run/address.h"
#include "run/files.h"
#include "run/run.h"
#include "run/text.h"

namespace kv {

// LockedAreaBehavior values.
inline constexpr uint16_t kLockedNoLock = 1;
inline constexpr uint16_t kLockedToBad = 2;
inline constexpr uint16_t kLockedBackUp = 4;

class AreaSlot {
 public:
  AreaRecord area;
  bool open = false;  // the slot opened its area (not set by borrowing)
  // Where the area index holds the area when it was selected from there.
  size_t index_pos = kNoIndexPos;

  // Open here or borrowing: reads and writes may use the slot.
  bool usable() const { return files_ != nullptr; }
  bool borrowed() const { return files_ != nullptr && !open; }
  MessageArea& files() { return *files_; }
  const MessageArea& files() const { return *files_; }

 private:
  friend class MessageBase;
  MessageArea* files_ = nullptr;
};

enum class SelectResult { kOpen, kLocked, kDeleted };

// What opening an area found: it is open (or viewed through the slot that
// holds it), or its base is in use and, by LockedAreaBehavior ToBad or
// BackUp, nothing was opened.
enum class OpenResult { kOpen, kLocked };

// True when an area's base stands on disk in the area's format (or, for
// Squish, the new files of a rewrite that stopped before they took the
// area's names; for JAM, its .jhr).
bool AreaBaseExists(Files& files, const AreaRecord& area);

// Removes every file of the base at `path` (an area that is gone), of
// either format: the messages, the index, the lastread and the dupe ring.
void RemoveAreaFiles(Files& files, const std::string& path);

// The message base state of one run, built from the run's files, log and
// screen, the BadLog, the configuration and the area store.
class MessageBase {
 public:
  // What the run that uses the base does, fixed for its lifetime.
  struct Settings {
    // Where the spill file of the export buffer (tempsqd.$$$) goes; also
    // where attached files lie when their area has no file directory.
    std::string work_dir;
    // The program's own file name (an attachment may not carry it).
    std::string program_name;
    // The run tosses and scans at once (IN with OUT): a pass-through area
    // in the main slot only forwards, its base is neither created nor
    // required.
    bool forward_pass_through = false;
    // The run tosses BadArea again (BAD).
    bool bad_run = false;
    // The run rewrites or dumps areas (PURGE, BAD, UNTOSS): every message
    // read is loaded, whatever its flags.
    bool load_every_message = false;
    // How many bytes staged messages may take in memory (their bodies,
    // and what is kept of those written ahead); beyond that bodies are
    // written ahead, or areas commit early.
    size_t staged_limit = 5u << 20;
  };

  // The settings that belong to the run's command set and directories.
  static Settings SettingsFor(uint16_t commands, std::string work_dir, std::string program_name);

  MessageBase(RunIo io, BadLog& badlog, const Config& cfg, AreaStore& store, Settings settings);
  MessageBase(const MessageBase&) = delete;
  MessageBase& operator=(const MessageBase&) = delete;
  // Closes every open area without committing what is staged and without
  // saving its dupe ring (a run that ends early keeps what its last commit
  // left), deleting empty bases as a close does, and removes the spill
  // work file. Never throws: errors are ignored.
  ~MessageBase();

  RunIo io() const { return io_; }
  const Config& cfg() const { return cfg_; }
  AreaStore& store() { return store_; }
  const Settings& settings() const { return settings_; }
  BadLog& badlog() { return badlog_; }
  CommitQueue& commits() { return commits_; }

  // Writes are staged and reach the bases at commit points (Commit,
  // CommitAll, Close): the toss commits once per packet. Otherwise (the
  // default) every write is committed at once.
  void set_stage_writes(bool on) { commits_.set_stage_writes(on); }

  // The journal that commits record themselves in (the toss's); none by
  // default.
  void set_journal(TossJournal* journal) { commits_.set_journal(journal); }
  TossJournal* journal() { return commits_.journal(); }

  AreaSlot& slot(SlotId id) { return slots_[static_cast<size_t>(id)]; }
  const AreaSlot& slot(SlotId id) const { return slots_[static_cast<size_t>(id)]; }

  // Opens `area` in the slot, letting go of what the slot held first (it
  // stays open for a later use). Afterwards the area is open, viewed
  // through the slot that holds it already (borrowed), or, when its base
  // is in use and LockedAreaBehavior is ToBad or BackUp, nothing is open
  // (kLocked). With `with_ring` the area's dupe ring is loaded (its file
  // created when missing). A NetArea is only installed. `quiet`
  // suppresses the progress line shown when an area is opened.
  OpenResult Open(SlotId slot, AreaRecord area, bool with_ring, bool quiet = false);

  // Commits the slot's area and closes it: an empty base of a
  // pass-through, BadArea, DupeArea or local area is deleted; with
  // `save_ring` a changed dupe ring is saved. A slot that borrows only
  // lets go; the area stays open for the other slot.
  void Close(SlotId slot, bool save_ring);

  // The slot stops viewing its area, which stays open (staged messages
  // and all) for a later use.
  void ReleaseSlot(SlotId slot) { Release(this->slot(slot)); }

  // Opens the first BadArea of the area index in its slot (fatal error 8
  // when none is defined) and, unless Killdupes is set, the first
  // DupeArea (fatal error 9), both without dupe ring. Whether either was
  // found locked stays known for the run (bad_locked, dupe_locked).
  void OpenBadAndDupeAreas();
  // Commits and closes every open area: BadArea and DupeArea without
  // saving their rings, the others with theirs.
  void CloseAll();

  // Lets go of what the slot holds, reads the area at `pos` of the area
  // index and opens it with its dupe ring; a DeletedArea is refused (and
  // nothing is opened). The main slot remembers the tag as the current
  // area name.
  SelectResult Select(SlotId slot, size_t pos, bool quiet = false);

  // Commit points (msgbase/area_commit.h). CommitAll is true when every
  // area committed.
  CommitResult Commit(SlotId slot);
  bool CommitAll() { return commits_.CommitAll(areas_); }
  // Forgets what is staged in every area (the packet it came from is kept
  // for a later toss) and reloads their rings from disk.
  void DiscardStaged() { commits_.DiscardStaged(areas_); }
  // Memory staged messages take in all areas, and how much they may take
  // (Settings).
  size_t staged_bytes() const { return commits_.staged_bytes(); }
  // Messages staged in all areas (their bodies in memory or written ahead).
  size_t staged_messages() const { return commits_.staged_messages(); }
  void set_staged_limit(size_t bytes) { commits_.set_staged_limit(bytes); }
  // Stages a message for the area of `slot` (the format made its body);
  // commits at once unless writes are staged.
  CommitResult Stage(SlotId slot, StagedMessage message);
  // Keeps memory bounded when the staged bytes have passed their limit.
  // The toss calls it between messages, when the dupe rings hold the keys
  // of staged messages only.
  bool CommitIfFull() { return commits_.CommitIfFull(areas_); }
  // Writes one message of `length` bytes straight into the base of `slot`
  // (what is staged there is committed first): `emit` puts its body, as a
  // staged message would hold it. For messages too large to stage.
  CommitResult WriteDirect(SlotId slot, const StagedMessage& meta, uint32_t length,
                           const std::function<void(FrameSink&)>& emit);

  // True when `area` holds the message with this id at this place (the
  // id and locator a commit recorded): the commit that wrote it took
  // effect. Opens the area (not in a slot) when it is not open; false
  // when it is locked.
  bool HoldsMessage(const AreaRecord& area, uint32_t id, uint32_t locator);

  // ---- what every area keeps, whatever its format. Each call on a slot
  // commits what is staged for its area first and reads what the base
  // says now; a slot without a readable base gives 0 (or does nothing).

  // The messages the area counts.
  uint32_t MessageCount(SlotId slot);
  // The positions a reader goes through (0 to Positions - 1); a position
  // can be empty.
  uint32_t Positions(SlotId slot);
  // The id the next message stored in the area gets.
  uint32_t NextId(SlotId slot);
  // The id of the message at `pos` (0-based), ids growing with the
  // positions; 0 for an empty position, past the end, or without an index.
  uint32_t IdAt(SlotId slot, uint32_t pos);
  // The id of the last message the scan examined.
  uint32_t HighWaterMark(SlotId slot);
  void SetHighWaterMark(SlotId slot, uint32_t id);
  // The scan sent everything a pass-through area held: the area counts
  // no messages from now on, and its files go when it is closed.
  void ForgetMessages(SlotId slot);
  // Empties the area: no messages, and the room they took given back.
  void EmptyArea(SlotId slot);
  // The slot's area has a base that can be read; one that met damage
  // takes no more writes (Damaged).
  bool HasBase(SlotId slot) const;
  bool Damaged(SlotId slot) const;
  // Lifts the area's message limit for the rest of its opening (BadArea
  // while BAD tosses it: the limit is applied by the rewrite at the end).
  void LiftMessageLimit(SlotId slot);

  // Whether BadArea and DupeArea were found locked when they were opened.
  bool bad_locked() const { return bad_locked_; }
  bool dupe_locked() const { return dupe_locked_; }
  // A damaged base was met in this run: the backup packet is not tossed
  // again.
  bool area_corrupted() const { return area_corrupted_; }

  // Tag of the area selected last into the main slot; empty when none.
  const std::string& current_area_name() const { return current_area_name_; }
  void set_current_area_name(std::string tag) { current_area_name_ = std::move(tag); }

  // The spill file of the export buffer, opened (and emptied) on demand.
  File& Spill();
  // Closes and deletes the spill file (end of a pass).
  void CloseSpill();

  // Reporting a damaged base or message (log, screen, BadLog).
  // ReportCorrupted: a record of the base that does not hold was met
  // while writing: BadLog record, "BackUp: Area %s is corrupted" at level
  // 3, the area-corrupted flag; the area takes no more writes.
  void ReportCorrupted(MessageArea& area);
  void ReportDamagedBase(SlotId slot);
  void ReportDamagedMessage(SlotId slot, uint32_t pos);
  // A base whose header does not hold, found when it is opened: said once
  // per area and run, with the reason, since every later write only says
  // "BackUp"; the area takes no writes.
  void ReportDamagedAtOpen(MessageArea& area, const std::string& what);

  // How many areas stay open at most (from the descriptor limit).
  size_t open_limit() const { return open_limit_; }
  size_t open_areas() const { return areas_.size(); }

 private:
  // The open area of that tag, in any letter case.
  MessageArea* Find(std::string_view tag);
  void RememberPosition(MessageArea& a, size_t pos);
  // Open, with `found` the open area of that tag (nullptr: none is).
  OpenResult OpenFound(SlotId id, AreaRecord area, bool with_ring, bool quiet, MessageArea* found);
  // Gives the slot, which holds its area's record already, the open area:
  // the one `found`, or a newly opened one.
  OpenResult Attach(SlotId id, bool with_ring, bool quiet, MessageArea* found);
  // Opens the base of `area` in its format as a new entry; nullptr when it
  // is in use. `forwarding`: the area is opened for the toss to forward
  // through (a pass-through area in the main slot of IN OUT), so that a
  // missing base is neither created nor required.
  MessageArea* OpenArea(const AreaRecord& area, bool forwarding, bool quiet);
  // A closed area of the format `area` is kept in.
  std::unique_ptr<MessageArea> NewArea(const AreaRecord& area);
  // The slot's open area with a base, or nullptr; what is staged for it
  // committed.
  MessageArea* Committed(SlotId id);
  // The slot stops viewing its area; the area stays open.
  void Release(AreaSlot& s);
  // Commits and closes an area no slot views; `save_ring` as for Close.
  void CloseEntry(MessageArea& a, bool save_ring);
  // Makes room for one more open area, one that holds `descriptors`.
  void MakeRoom(unsigned descriptors);

  RunIo io_;
  BadLog& badlog_;
  const Config& cfg_;
  AreaStore& store_;
  Settings settings_;
  CommitQueue commits_;

  std::array<AreaSlot, 4> slots_;
  CommitQueue::Areas areas_;
  std::unordered_map<std::string, MessageArea*, NoCaseHash, NoCaseEqual> by_key_;
  // The open areas by the index position they were selected at: a toss
  // selects an area for every message, and a thousand areas' tags make a
  // table that is slow to search.
  std::vector<MessageArea*> by_pos_;
  size_t open_limit_ = 8;
  // What the open areas hold at most (MessageArea::descriptors).
  size_t descriptors_ = 0;
  uint64_t use_clock_ = 0;
  bool bad_locked_ = false;
  bool dupe_locked_ = false;
  bool area_corrupted_ = false;
  // Areas whose base was reported damaged at opening in this run (upper
  // case).
  std::unordered_set<std::string> damage_reported_;
  std::string current_area_name_;
  // tempsqd.$$$, the spill file of the export buffer.
  File spill_;
};

}  // namespace kv
