#pragma once

// The message base of a run: Squish areas as files. Opening an area
// (creating a new base when its files do not exist), closing it, the four
// area slots a run works with, and per open area its base header, index
// window and dupe ring. Reading and writing messages: squish_io.h.
//
// An area lives in four files named by the area's path with an extension:
// .sqd (base header and message frames), .sqi (index), .sql (lastread,
// kept by message readers) and, for echo areas, .sqp (dupe ring). Only the
// 256-record window of the index and the dupe ring are held in memory, so
// memory does not grow with the size of an area.
//
// Slots. The main slot holds the area the toss or the scan works on, the
// second slot carbon-copy targets and the personal area; BadArea and
// DupeArea have slots of their own and stay open for the whole run. When
// the main slot is asked to open the area that the second slot has open
// (same tag), it borrows the second slot's files instead of opening them
// twice; the borrow ends when the main slot takes another area, and when
// the second slot lets go of the area first, the main slot takes the
// files over so that they stay valid.
//
// Each open area has its own base header and its own in-memory dupe ring
// (at most `Duplicates` records), so that opening a carbon-copy target
// never disturbs the ring of the area being tossed.
//
// Errors: files that can be neither opened nor created are fatal error 2;
// read and write errors are fatal (7, 11). A damaged frame is reported
// (log, BadLog) and the area then takes no more writes; callers see it as
// a result (kDamaged), never as an exception.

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
#include "msgbase/squish_format.h"
#include "msgbase/toss_journal.h"
#include "run/address.h"
#include "run/files.h"
#include "run/run.h"
#include "run/text.h"

namespace kv {

struct Message;

enum class SlotId : int { kMain = 0, kSecond = 1, kBad = 2, kDupe = 3 };

inline constexpr size_t kIndexWindowCapacity = 256;

// LockedAreaBehavior values.
inline constexpr uint16_t kLockedNoLock = 1;
inline constexpr uint16_t kLockedToBad = 2;
inline constexpr uint16_t kLockedBackUp = 4;

// The name written into the base header of a new base: the path when it
// has at most 79 characters, else its first 3 characters, "..." and its
// last 72 characters.
std::string SquishBaseName(std::string_view path);

// An area's data and index files while they stand aside: the new files of
// a squash, or BadArea's files while BAD tosses them again.
inline constexpr std::string_view kAsideDataExt = "._qd";
inline constexpr std::string_view kAsideIndexExt = "._qi";
// A new base's data file while its header is written, before it takes
// its name.
inline constexpr std::string_view kFreshDataExt = "._qn";

// Why a base header read from a data file of `sqd_length` bytes cannot be
// the header of a Squish base ("header length 12345", ...); empty when it
// can. A data file shorter than its header, a wrong header length or
// frame header size, an end of file outside the data file, and a frame
// position outside the frames are each a reason.
std::string BaseHeaderProblem(const SquishBaseHeader& h, uint64_t sqd_length);

// True when the data file `sqd_path` and the index `sqi_path` make one
// base: a sound header, at least as many index records as it counts
// messages, and a message chain that visits exactly the frames the first
// records name, in their order. A base without messages pairs with any
// index. `squash_shaped` is set when the frames are also laid out as a
// squash writes them: one after another from the header on, each as long
// as its message, no free frames, the end of file at the end of the file.
bool PairsWithIndex(Files& files, const std::string& sqd_path, const std::string& sqi_path,
                    bool* squash_shaped = nullptr);

// True when an area's base stands on disk: its data file, or the new data
// file of a rewrite that stopped before it took the area's name.
bool AreaBaseExists(Files& files, const AreaRecord& area);

// Removes every file of the base at `path` (an area that is gone): the
// messages, the index, the lastread and the dupe ring.
void RemoveAreaFiles(Files& files, const std::string& path);

// A squash writes the new base to path + "._qd" and path + "._qi", syncs
// both, then hides the old base (its header says it holds no messages, so
// that it pairs with any index), renames "._qi" into place and "._qd"
// last: at every moment ".sqd" and ".sqi" make one base. A run that
// ended between those steps leaves a hidden ".sqd" beside a finished new
// base, which this completes. A "._qd" found without "._qi" is renamed
// over ".sqd" only when it pairs with ".sqi" and the ".sqd" there is
// missing, hidden, or does not pair with ".sqi" itself (a squash of an
// earlier version that renamed its index first, or BadArea's data file
// that an earlier version moved aside before its index). Any other lone
// "._qd" is never renamed over data: it gets a free name of its own
// (path + "._qd.kept", ...) and a "??? " line at level 1 names the area
// and the file; so do both aside files when they stand beside a hidden
// ".sqd" without making a finished base. An aside pair beside a ".sqd"
// that holds its messages is an unfinished squash and stays (the purge
// removes it). A rename that fails is fatal error 13. Opening an area
// does this first; nothing happens when no aside data file exists.
void CompleteAsideRewrite(const RunIo& io, const std::string& tag, const std::string& path);

// The header a squash gives the old data file before it renames the new
// base into place: no messages, no frames, the end of file kept.
SquishBaseHeader HiddenHeader(const SquishBaseHeader& h);

// Up to 256 consecutive index records of an area, starting at a multiple
// of 256. The records take memory only while the window is valid: a toss
// that keeps a thousand areas open writes their indexes without reading
// them.
class IndexWindow {
 public:
  uint32_t start() const { return start_; }
  bool valid() const { return valid_; }
  bool Holds(uint32_t pos) const {
    return valid_ && pos >= start_ && pos - start_ < kIndexWindowCapacity;
  }
  // Reads the records from `first` on; records past the end of the file
  // (a short read) are empty slots.
  void Load(File& sqi, uint32_t first);
  // An empty window at record 0 (a new base).
  void Reset();
  void Invalidate() {
    valid_ = false;
    records_.reset();
  }
  // Loads the window that holds `pos` unless it is held already.
  void Bring(File& sqi, uint32_t pos) {
    if (!Holds(pos)) Load(sqi, pos / kIndexWindowCapacity * kIndexWindowCapacity);
  }
  // The record at `pos`, which must be held.
  const SquishIndexRecord& at(uint32_t pos) const { return (*records_)[pos - start_]; }
  void Set(uint32_t pos, const SquishIndexRecord& rec) { (*records_)[pos - start_] = rec; }

 private:
  using Records = std::array<SquishIndexRecord, kIndexWindowCapacity>;
  Records& Allocated();

  uint32_t start_ = 0;
  bool valid_ = false;
  std::unique_ptr<Records> records_;
};

// A message waiting for the next commit of its area: its stored header,
// control information and text (the frame's body), and what the commit
// needs to place it. The frame header is made when the base's end is
// known under its lock: at the commit, or earlier when the frame is
// written ahead (then what stays of it in memory is a WrittenAhead).
struct StagedMessage {
  std::unique_ptr<char[]> body;
  uint32_t length = 0;  // of the body
  std::string_view text() const { return {body.get(), length}; }
  uint32_t name_hash = 0;
  // Purge rewrites keep the message's unique id.
  bool keep_unique_id = false;
  uint32_t unique_id = 0;
  // The toss forwarded it: the high-water mark moves past it.
  bool forwarded = false;
  // Which message of which packet it is (for the toss journal: the
  // packet by the number the journal gave it); kNoOrdinal for messages
  // that come from no packet.
  uint32_t ordinal = 0;
  uint32_t packet = 0;
  // Where the control information ends in `body` (after the stored
  // header).
  uint32_t control_length = 0;
};
inline constexpr uint32_t kNoOrdinal = 0xFFFFFFFF;

// A staged message whose frame is written ahead: what its commit still
// needs for the index record and the toss journal. Its number follows from
// its place: the area is held from the first frame written ahead on, so
// the numbers run on from the base header's next one.
struct WrittenAhead {
  uint32_t offset = 0;  // of its frame
  uint32_t name_hash = 0;
  uint32_t ordinal = 0;
  uint32_t packet = 0;
};

class AreaSlot;

// No position in the area index.
inline constexpr size_t kNoIndexPos = static_cast<size_t>(-1);

// Where the bytes of a frame that is written straight into a base go.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  virtual void Put(std::string_view bytes) = 0;
};

// An open area of the message base: its files, its base header, its index
// window, its dupe ring and the messages staged for its next commit. The
// slots are views onto these; an area stays open after its slot lets go
// of it, until the base needs the room or the run ends.
struct AreaFiles {
  File sqd;  // not open for a pass-through area opened without data file
  File sqi;
  File sqp;  // open only while the area's ring is loaded
  // The base header as read or written last.
  SquishBaseHeader header;
  IndexWindow window;
  DupeRing ring;  // N records when loaded
  bool ring_loaded = false;
  bool ring_changed = false;     // saved with the next commit
  uint64_t sqp_length = 0;       // the length of .sqp as read or written last
  uint32_t ring_generation = 0;  // which load of a ring this is
  // A frame with a wrong signature was met while writing: nothing more is
  // written into the area until it is opened again.
  bool damaged = false;

  // The area as it was opened (limits as the base header gave them).
  AreaRecord area;
  std::string key;  // the tag in upper case
  // Where the area store holds the record it was opened from (the records
  // never change once stored), so that selecting it again needs no read.
  uint32_t record_pos = 0xFFFFFFFF;
  // Where the area index holds the area when it was selected from there.
  size_t index_pos = kNoIndexPos;
  // The messages waiting for the next commit: first those written ahead
  // (`ahead`), then those in memory.
  std::vector<StagedMessage> staged;
  size_t staged_bytes = 0;  // bodies in memory
  // Where the base's list of areas with messages in memory holds it.
  size_t staging_pos = kNoIndexPos;
  // The area's byte-0 lock is held from its first write ahead until its
  // commit: the frames of `ahead` lie in the data file from the base's
  // end on (where no reader looks until the header counts them), up to
  // written_end.
  bool held = false;
  std::vector<WrittenAhead> ahead;
  uint32_t ahead_forwarded = 0;  // of them forwarded by the toss
  uint64_t written_end = 0;
  // The header of the last frame written ahead, linked to written_end.
  SquishFrameHeader last_ahead;
  size_t pending() const { return ahead.size() + staged.size(); }
  // The frame header at header.last_frame as read when the first message
  // was staged, valid while the base header on disk is unchanged.
  SquishFrameHeader last_frame_seen;
  bool last_frame_known = false;
  uint64_t last_use = 0;
  // The slot that opened the area; other slots that view it borrow it.
  AreaSlot* owner = nullptr;
  int views = 0;
  // Files moved aside (OpenMoved): never found by the area's tag, never
  // deleted when empty.
  bool moved = false;
  bool closing = false;  // CloseEntry is under way
};

class AreaSlot {
 public:
  AreaRecord area;
  bool open = false;  // the slot opened its area (not set by borrowing)
  // Where the area index holds the area when it was selected from there.
  size_t index_pos = kNoIndexPos;

  // Open here or borrowing: reads and writes may use the slot.
  bool usable() const { return files_ != nullptr; }
  bool borrowed() const { return files_ != nullptr && !open; }
  AreaFiles& files() { return *files_; }
  const AreaFiles& files() const { return *files_; }

 private:
  friend class MessageBase;
  AreaFiles* files_ = nullptr;
};

// What a commit did.
enum class CommitResult {
  kDone,     // every staged message is in the base
  kNothing,  // nothing was staged
  kLocked,   // another program held the base too long: nothing written
  kDamaged,  // the base cannot take them: nothing written
};

enum class SelectResult { kOpen, kLocked, kDeleted };

// What opening an area found: it is open (or viewed through the slot that
// holds it), or its data file is in use and, by LockedAreaBehavior ToBad
// or BackUp, nothing was opened.
enum class OpenResult { kOpen, kLocked };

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
    // in the main slot only forwards, its data file is neither created nor
    // required.
    bool forward_pass_through = false;
    // The run tosses BadArea again (BAD).
    bool bad_run = false;
    // The run rewrites or dumps areas (PURGE, BAD, UNTOSS): every message
    // read is loaded, whatever its flags.
    bool load_every_message = false;
    // How many bytes staged messages may take in memory (their bodies,
    // and what is kept of those written ahead); beyond that frames are
    // written ahead, or areas commit early.
    size_t staged_limit = 5u << 20;
  };

  // The settings that belong to the run's commands and directories.
  static Settings SettingsFor(const Run& run);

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

  // Writes are staged and reach the bases at commit points (Commit,
  // CommitAll, Close): the toss commits once per packet. Otherwise (the
  // default) every write is committed at once.
  void set_stage_writes(bool on) { stage_writes_ = on; }

  // The journal that commits record themselves in (the toss's); none by
  // default.
  void set_journal(TossJournal* journal) { journal_ = journal; }
  TossJournal* journal() { return journal_; }

  AreaSlot& slot(SlotId id) { return slots_[static_cast<size_t>(id)]; }
  const AreaSlot& slot(SlotId id) const { return slots_[static_cast<size_t>(id)]; }

  // Opens `area` in the slot, letting go of what the slot held first (it
  // stays open for a later use). Afterwards the area is open, viewed
  // through the slot that holds it already (borrowed), or, when its data
  // file is in use and LockedAreaBehavior is ToBad or BackUp, nothing is
  // open (kLocked). With `with_ring` the area's dupe ring is loaded from
  // .sqp (created when missing). A NetArea is only installed. `quiet`
  // suppresses the progress line shown when an area is opened.
  OpenResult Open(SlotId slot, AreaRecord area, bool with_ring, bool quiet = false);

  // Opens the existing files `sqd_path` and `sqi_path` (a base moved
  // aside) in the slot as `area`, without dupe ring and without writing
  // anything at opening; fatal error 2 when either cannot be opened. No
  // other slot borrows them, and closing the slot only closes them.
  void OpenMoved(SlotId slot, AreaRecord area, const std::string& sqd_path,
                 const std::string& sqi_path);

  // Commits the slot's area and closes it: an empty base of a
  // pass-through, BadArea, DupeArea or local area is deleted (.sqd, .sqi,
  // .sql); with `save_ring` a changed dupe ring is written to .sqp. A slot
  // that borrows only lets go; the area stays open for the other slot.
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

  // Commit points. The staged messages of the slot's area (or of every
  // open area) go into their bases, with their index records, base header
  // and dupe ring, under the base's byte-0 lock; see the .cc for the order
  // of the writes. CommitAll is true when every area committed.
  CommitResult Commit(SlotId slot);
  bool CommitAll();
  // Forgets what is staged in every area (the packet it came from is kept
  // for a later toss) and reloads their rings from disk.
  void DiscardStaged();
  // Memory staged messages take in all areas, and how much they may take
  // (Settings).
  size_t staged_bytes() const { return staged_bytes_; }
  // Messages staged in all areas (their bodies in memory or written ahead).
  size_t staged_messages() const { return staged_count_; }
  void set_staged_limit(size_t bytes) { settings_.staged_limit = bytes; }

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
  // A damaged frame was met in this run: the backup packet is not tossed
  // again.
  bool area_corrupted() const { return area_corrupted_; }

  // Tag of the area selected last into the main slot; empty when none.
  const std::string& current_area_name() const { return current_area_name_; }
  void set_current_area_name(std::string tag) { current_area_name_ = std::move(tag); }

  // Reads the frame header at `offset`. A wrong signature (or a frame
  // outside the file) is reported: BadLog record, "BackUp: Area %s is
  // corrupted" at level 3, the area-corrupted flag; the area takes no more
  // writes; false is returned.
  bool ReadFrameHeader(SlotId slot, uint32_t offset, SquishFrameHeader* out);
  bool ReadFrameHeader(AreaFiles& f, uint32_t offset, SquishFrameHeader* out);

  // Reads the base header of the slot's area into its AreaFiles. False
  // when the area has no data file or the header is cut short (the header
  // then holds what could be read, the rest zero).
  bool ReadBaseHeader(SlotId slot);
  bool ReadBaseHeader(AreaFiles& f);
  // Writes the slot's base header at offset 0 and flushes.
  void WriteBaseHeader(SlotId slot);
  void WriteBaseHeader(AreaFiles& f);
  // One 32-bit word of the base header on disk (the scan's high-water
  // mark at offset 16, the message count at offset 4); 0 when unreadable.
  uint32_t ReadHeaderWord(SlotId slot, size_t offset);
  void WriteHeaderWord(SlotId slot, size_t offset, uint32_t value);

  // Stages a message for the area of `slot`; commits at once unless
  // writes are staged, and early when the staged bytes pass their limit.
  // squish_io.cc builds the body.
  CommitResult Stage(SlotId slot, StagedMessage message);
  // Keeps memory bounded when the staged bytes have passed their limit:
  // frames are written ahead (see AreaFiles), and the areas that cannot
  // take that are committed. The toss calls it between messages, when the
  // dupe rings hold the keys of staged messages only.
  bool CommitIfFull();
  // Where an area's data file ends once what is staged for it is in.
  uint64_t PendingEnd(const AreaFiles& f) const;
  // Writes one message of `length` bytes straight into the base of `slot`
  // (what is staged there is committed first): `emit` puts its body, as a
  // staged message would hold it. For messages too large to stage.
  CommitResult WriteDirect(SlotId slot, const StagedMessage& meta, uint32_t length,
                           const std::function<void(FrameSink&)>& emit);

  // The byte-0 lock of an area's data file, as message editors take it:
  // tried for a bounded time (false: another program holds it).
  bool LockForCommit(AreaFiles& f);
  void UnlockAfterCommit(AreaFiles& f) noexcept;
  // Writes a changed dupe ring to .sqp.
  void SaveRing(AreaFiles& f);
  // Marks the run's current commit unit as failed (CommitAll reports it).
  void NoteCommitFailed() { commit_failed_ = true; }

  // The spill file of the export buffer, opened (and emptied) on demand.
  File& Spill();
  // Closes and deletes the spill file (end of a pass).
  void CloseSpill();

  // Reporting a damaged base or message (log, screen, BadLog).
  void ReportDamagedBase(SlotId slot);
  void ReportDamagedBase(AreaFiles& f);
  void ReportDamagedMessage(SlotId slot, uint32_t pos);

  // How many areas stay open at most (from the descriptor limit).
  size_t open_limit() const { return open_limit_; }
  size_t open_areas() const { return areas_.size(); }

 private:
  // The open area of that tag, in any letter case.
  AreaFiles* Find(std::string_view tag);
  void RememberPosition(AreaFiles& f, size_t pos);
  // Open, with `found` the open area of that tag (nullptr: none is).
  OpenResult OpenFound(SlotId id, AreaRecord area, bool with_ring, bool quiet, AreaFiles* found);
  // The slot's open base, or nullptr; what is staged for it committed.
  AreaFiles* Committed(SlotId id);
  // Gives the slot, which holds its area's record already, the area's
  // files: those `found` open, or newly opened ones.
  OpenResult AttachFiles(SlotId id, bool with_ring, bool quiet, AreaFiles* found);
  // Opens the files of `area` as a new entry; nullptr when its data file
  // is in use. `forwarding`: the area is opened for the toss to forward
  // through (a pass-through area in the main slot of IN OUT), so that a
  // missing data file is neither created nor required.
  AreaFiles* OpenFiles(const AreaRecord& area, bool forwarding, bool quiet);
  bool CreateBase(AreaFiles& f);
  void LoadExistingBase(AreaFiles& f, const std::string& sqi_path);
  void RepairBase(AreaFiles& f);
  void LoadRing(AreaFiles& f, size_t n);
  void ReloadRing(AreaFiles& f);
  File OpenRaw(const std::string& path, int flags);
  // The slot stops viewing its area; the area stays open.
  void Release(AreaSlot& s);
  // Commits and closes an area no slot views; `save_ring` as for Close.
  void CloseEntry(AreaFiles& f, bool save_ring);
  // Makes room for one more open area.
  void MakeRoom();
  // `save_ring`: the dupe ring goes with the commit; not when the ring
  // already holds the key of a message still on its way (see WriteDirect).
  // `journaled`: the caller wrote the journal's begin records of an
  // append commit and writes its done records.
  CommitResult CommitEntry(AreaFiles& f, bool save_ring = true, bool journaled = false);
  // Takes the area's lock and reads its base header anew, once per commit.
  CommitResult Hold(AreaFiles& f);
  // Whether the staged messages go to the end of the data file
  // (AppendStaged) rather than by the message limit or into free frames
  // (PlaceStaged). Known once the area is held.
  bool Appends(const AreaFiles& f) const;
  TossJournal::AreaCommit JournalOf(const AreaFiles& f) const;
  void WriteAhead(AreaFiles& f);
  CommitResult Drop(AreaFiles& f, CommitResult r);
  // Empties the area's staged list, takes it off the run's totals and
  // lets the area's lock go.
  void Unstage(AreaFiles& f);
  void Unlist(AreaFiles& f);
  CommitResult AppendStaged(AreaFiles& f, bool save_ring, bool journaled);
  CommitResult PlaceStaged(AreaFiles& f, bool save_ring);
  // One message placed by the message limit and the free chain.
  CommitResult PlaceOne(AreaFiles& f, const StagedMessage& meta, uint32_t length,
                        const std::function<void(FrameSink&)>& emit);

  RunIo io_;
  BadLog& badlog_;
  const Config& cfg_;
  AreaStore& store_;
  Settings settings_;
  TossJournal* journal_ = nullptr;

  std::array<AreaSlot, 4> slots_;
  std::list<AreaFiles> areas_;  // stable addresses
  std::unordered_map<std::string, AreaFiles*, NoCaseHash, NoCaseEqual> by_key_;
  // The open areas by the index position they were selected at: a toss
  // selects an area for every message, and a thousand areas' tags make a
  // table that is slow to search.
  std::vector<AreaFiles*> by_pos_;
  // The areas with messages in memory and how much each holds: choosing
  // the ones to write ahead reads this short list, not a thousand areas'
  // records, each in a cache line of its own.
  struct Staging {
    size_t bytes;
    AreaFiles* files;
  };
  std::vector<Staging> staging_;
  size_t open_limit_ = 8;
  uint64_t use_clock_ = 0;
  size_t staged_bytes_ = 0;
  size_t staged_count_ = 0;
  bool stage_writes_ = false;
  bool commit_failed_ = false;
  uint32_t ring_generation_ = 0;
  bool bad_locked_ = false;
  bool dupe_locked_ = false;
  bool area_corrupted_ = false;
  // Areas whose base header was reported damaged in this run (upper case).
  std::unordered_set<std::string> damage_reported_;
  std::string current_area_name_;
  // tempsqd.$$$, the spill file of the export buffer.
  File spill_;
};

}  // namespace kv
