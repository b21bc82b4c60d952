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
#include <string>
#include <string_view>

#include "config/area_store.h"
#include "config/config.h"
#include "msgbase/squish_format.h"
#include "run/address.h"
#include "run/files.h"
#include "run/run.h"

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

// A squash creates path + "._qi" before path + "._qd" and renames "._qi"
// into place before "._qd"; BAD moves ".sqd" aside before ".sqi". So a
// "._qd" without its "._qi" is either a finished squash whose index is in
// place already or BadArea's data file whose index was not moved yet: in
// both cases it belongs at ".sqd". Renames it there (replacing what is
// there); fatal error 13 when that fails. Opening an area does this first,
// so that a run that ended between the two renames leaves no area half
// rewritten. Nothing happens when no such file exists.
void CompleteAsideRewrite(Files& files, const std::string& path);

// Up to 256 consecutive index records of an area, starting at a multiple
// of 256.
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
  void Invalidate() { valid_ = false; }
  // Loads the window that holds `pos` unless it is held already.
  void Bring(File& sqi, uint32_t pos) {
    if (!Holds(pos)) Load(sqi, pos / kIndexWindowCapacity * kIndexWindowCapacity);
  }
  // The record at `pos`, which must be held.
  const SquishIndexRecord& at(uint32_t pos) const { return records_[pos - start_]; }
  void Set(uint32_t pos, const SquishIndexRecord& rec) { records_[pos - start_] = rec; }

 private:
  uint32_t start_ = 0;
  bool valid_ = false;
  std::array<SquishIndexRecord, kIndexWindowCapacity> records_{};
};

// What an open area holds: its files, its base header, its index window
// and its dupe ring. This is the part a borrowing main slot shares with
// the second slot.
struct AreaFiles {
  File sqd;  // not open for a pass-through area opened without data file
  File sqi;
  File sqp;  // open only while the area's ring is loaded
  // The base header as read or written last.
  SquishBaseHeader header;
  IndexWindow window;
  DupeRing ring;  // N records when loaded
  bool ring_loaded = false;
  bool ring_changed = false;     // saved on close with the save flag
  uint32_t ring_generation = 0;  // which load of a ring this is
  // A frame with a wrong signature was met while writing: nothing more is
  // written into the area until it is opened again.
  bool damaged = false;
};

class AreaSlot {
 public:
  AreaRecord area;
  bool open = false;  // opened in this slot (not set by borrowing)

  // Open here or borrowing: reads and writes may use the slot.
  bool usable() const { return open || lender_ != nullptr; }
  bool borrowed() const { return lender_ != nullptr; }
  AreaFiles& files() { return lender_ ? lender_->own_ : own_; }
  const AreaFiles& files() const { return lender_ ? lender_->own_ : own_; }

 private:
  friend class MessageBase;

  AreaFiles own_;
  AreaSlot* lender_ = nullptr;
  bool moved_ = false;  // opened by OpenMoved
};

enum class SelectResult { kOpen, kLocked, kDeleted };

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
  };

  // The settings that belong to the run's commands and directories.
  static Settings SettingsFor(const Run& run);

  MessageBase(RunIo io, BadLog& badlog, const Config& cfg, AreaStore& store, Settings settings);
  MessageBase(const MessageBase&) = delete;
  MessageBase& operator=(const MessageBase&) = delete;
  // Closes every open area (main, second, BadArea, DupeArea) without
  // saving its dupe ring, deleting empty bases as a close does, and
  // removes the spill work file. Never throws: errors are ignored.
  ~MessageBase();

  RunIo io() const { return io_; }
  const Config& cfg() const { return cfg_; }
  AreaStore& store() { return store_; }
  const Settings& settings() const { return settings_; }

  AreaSlot& slot(SlotId id) { return slots_[static_cast<size_t>(id)]; }
  const AreaSlot& slot(SlotId id) const { return slots_[static_cast<size_t>(id)]; }

  // Opens `area` in the slot, closing (and saving the ring of) what the
  // slot held first. Afterwards the area is open, borrowed from the second
  // slot, or, when its data file is in use and LockedAreaBehavior is ToBad
  // or BackUp, nothing is open and area_locked() is set. With `with_ring`
  // the area's dupe ring is loaded from .sqp (created when missing). A
  // NetArea is only installed. `quiet` suppresses the progress line.
  void Open(SlotId slot, AreaRecord area, bool with_ring, bool quiet = false);

  // Opens the existing files `sqd_path` and `sqi_path` (a base moved
  // aside) in the slot as `area`, without dupe ring and without writing
  // anything at opening; fatal error 2 when either cannot be opened. No
  // other slot borrows them, and closing the slot only closes them.
  void OpenMoved(SlotId slot, AreaRecord area, const std::string& sqd_path,
                 const std::string& sqi_path);

  // Closes the slot's area: an empty base of a pass-through, BadArea,
  // DupeArea or local area is deleted (.sqd, .sqi, .sql); with `save_ring`
  // a changed dupe ring is written to .sqp. A borrowing slot only ends the
  // borrow; a lender hands its files over to the borrower.
  void Close(SlotId slot, bool save_ring);

  // Opens the first BadArea of the area index in its slot (fatal error 8
  // when none is defined) and, unless Killdupes is set, the first
  // DupeArea (fatal error 9), both without dupe ring.
  void OpenBadAndDupeAreas();
  // Closes BadArea, DupeArea, then the second and the main slot (the last
  // two saving their rings).
  void CloseAll();

  // Closes what the slot holds, reads the area at `pos` of the area index
  // and opens it with its dupe ring; a DeletedArea is refused (and nothing
  // is opened). The main slot remembers the tag as the current area name.
  SelectResult Select(SlotId slot, size_t pos, bool quiet = false);

  // Set by an open that found the data file in use (with
  // LockedAreaBehavior ToBad or BackUp).
  bool area_locked() const { return area_locked_; }
  // What that flag was when BadArea and DupeArea were opened.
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

  // Reads the base header of the slot's area into its AreaFiles. False
  // when the area has no data file or the header is cut short (the header
  // then holds what could be read, the rest zero).
  bool ReadBaseHeader(SlotId slot);
  // Writes the slot's base header at offset 0 and flushes.
  void WriteBaseHeader(SlotId slot);
  // One 32-bit word of the base header on disk (the scan's high-water
  // mark at offset 16, the message count at offset 4); 0 when unreadable.
  uint32_t ReadHeaderWord(SlotId slot, size_t offset);
  void WriteHeaderWord(SlotId slot, size_t offset, uint32_t value);

  // The spill file of the export buffer, opened (and emptied) on demand.
  File& Spill();
  // Closes and deletes the spill file (end of a pass).
  void CloseSpill();

  // Reporting a damaged base or message (log, screen, BadLog).
  void ReportDamagedBase(SlotId slot);
  void ReportDamagedMessage(SlotId slot, uint32_t pos);

 private:
  bool CreateBase(AreaSlot& s);
  void LoadExistingBase(AreaSlot& s, const std::string& sqi_path);
  void LoadRing(AreaSlot& s, size_t n);
  File OpenRaw(const std::string& path, int flags);

  RunIo io_;
  BadLog& badlog_;
  const Config& cfg_;
  AreaStore& store_;
  Settings settings_;

  std::array<AreaSlot, 4> slots_;
  uint32_t ring_generation_ = 0;
  bool area_locked_ = false;
  bool bad_locked_ = false;
  bool dupe_locked_ = false;
  bool area_corrupted_ = false;
  std::string current_area_name_;
  // tempsqd.$$$, the spill file of the export buffer.
  File spill_;
};

}  // namespace kv
