#pragma once

// Squish areas as files: opening an area (creating a new base when its
// files do not exist), closing it, the four area slots a run works with,
// the index window of each slot and the dupe ring of an open area.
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
// Each open area has its own in-memory dupe ring (at most `Duplicates`
// records), so that opening a carbon-copy target never disturbs the ring
// of the area being tossed.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "msgbase/squish_format.h"
#include "run/address.h"
#include "run/files.h"

namespace kv {

struct Context;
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

// What an open area holds: its files, its index window and its dupe ring.
// This is the part a borrowing main slot shares with the second slot.
struct AreaFiles {
  File sqd;  // not open for a pass-through area opened without data file
  File sqi;
  File sqp;  // open only while the area's ring is loaded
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
  bool open = false;    // opened in this slot (not set by borrowing)
  bool listed = false;  // entered in the echo list file since it was opened

  // Open here or borrowing: reads and writes may use the slot.
  bool usable() const { return open || lender_ != nullptr; }
  bool borrowed() const { return lender_ != nullptr; }
  AreaFiles& files() { return lender_ ? lender_->own_ : own_; }
  const AreaFiles& files() const { return lender_ ? lender_->own_ : own_; }

 private:
  friend class MessageBase;
  friend void OpenArea(Context&, SlotId, AreaRecord, bool);
  friend void CloseArea(Context&, SlotId, bool);

  AreaFiles own_;
  AreaSlot* lender_ = nullptr;
};

// Run state that the callers of the message writer and reader set; every
// field keeps its value until a caller changes it.
struct MessageBaseInputs {
  // The BadArea reason (1 corrupted packet, 2 unknown area, 3 read-only
  // area, 4 security violation, 5 locked area). One value for the whole
  // run: 0 at the start, set by whoever sends a message to BadArea and
  // never cleared.
  int bad_reason = 0;
  // The toss forwarded the message before storing it.
  bool already_forwarded = false;
  // Leave out the first AREA line (always so for the export buffer).
  bool drop_first_area_line = false;
  // The message being written is a carbon copy.
  bool carbon_copy = false;
  // Text appended after the message text (tear and origin lines of
  // postings and Echo Manager messages); empty for none.
  std::string trailer;
  // Purge rewrites: store these addresses and this name hash instead.
  bool keep_addresses = false;
  FtnAddress saved_origin;
  FtnAddress saved_destination;
  uint32_t saved_name_hash = 0;
  // The message is a posting (attribute mask 0x050D, EchoMailSemaphore).
  bool posting = false;
  // The origin of the packet being tossed: the stored origin address.
  FtnAddress packet_origin;
  // The scan's rescan flag.
  bool rescan = false;
  // Set by the purge while it rewrites areas: messages keep their unique
  // ids, attributes and scanned words, and reading marks nothing.
  bool purging = false;
};

// The message base state of one run.
class MessageBase {
 public:
  MessageBase() = default;
  MessageBase(const MessageBase&) = delete;
  MessageBase& operator=(const MessageBase&) = delete;
  // Closes every open area (main, second, BadArea, DupeArea) without
  // saving its dupe ring, deleting empty bases as a close does, and
  // removes the spill work file. Never throws: errors are ignored.
  ~MessageBase();

  AreaSlot& slot(SlotId id) { return slots_[static_cast<size_t>(id)]; }
  const AreaSlot& slot(SlotId id) const { return slots_[static_cast<size_t>(id)]; }

  MessageBaseInputs in;

  // The base header of the area opened or written last.
  SquishBaseHeader header;

  // Set by an open that found the data file in use (with LockedAreaBehavior
  // ToBad or BackUp); the two others remember it for BadArea and DupeArea.
  bool area_locked = false;
  bool bad_locked = false;
  bool dupe_locked = false;
  // A damaged frame was met: the backup packet is not tossed again in
  // this run.
  bool area_corrupted = false;
  // Suppresses the progress line while set (as -q does).
  bool quiet_progress = false;
  // Tag of the area selected last into the main slot.
  std::string current_area_name;
  // Called when a write meets a damaged frame: the toss copies the
  // inbound message into the backup packet. May be empty.
  std::function<void()> backup_current_message;
  // Called by the reader's control-line parser for a 01 "AREA:" line in a
  // BAD run (toss from BadArea). May be empty.
  std::function<void(Message&)> select_area_on_read;

  // What the last read left: the scanned word (upper 16 attribute bits)
  // and the unique id (purge rewrites), the control block as stored (at
  // most one read buffer), and, after reading headers only, the frame
  // header, the stored header, its offset and index record.
  uint16_t last_scanned_word = 0;
  uint32_t last_unique_id = 0;
  std::string last_control;
  SquishFrameHeader read_frame;
  SquishMessageHeader read_header;
  uint32_t read_offset = 0;
  SquishIndexRecord read_index;

  // tempsqd.$$$, the spill file of the export buffer (opened on demand).
  File spill;
  // Closes and deletes the spill file (end of a pass).
  void CloseSpill();

  uint32_t NextRingGeneration() { return ++ring_generation_; }

 private:
  std::array<AreaSlot, 4> slots_;
  uint32_t ring_generation_ = 0;
};

// Opens `area` in the slot, closing (and saving the ring of) what the slot
// held first. Afterwards the area is open, borrowed from the second slot,
// or, when its data file is in use and LockedAreaBehavior is ToBad or
// BackUp, nothing is open and area_locked is set. With `with_ring` the
// area's dupe ring is loaded from .sqp (created when missing). A NetArea
// is only installed. Files that can be neither opened nor created are
// fatal error 2.
void OpenArea(Context& ctx, SlotId slot, AreaRecord area, bool with_ring);

// Closes the slot's area: an empty base of a pass-through, BadArea,
// DupeArea or local area is deleted (.sqd, .sqi, .sql); with `save_ring`
// a changed dupe ring is written to .sqp. A borrowing slot only ends the
// borrow; a lender hands its files over to the borrower.
void CloseArea(Context& ctx, SlotId slot, bool save_ring);

// Opens the first BadArea of the area index in its slot (fatal error 8
// when none is defined) and, unless Killdupes is set, the first DupeArea
// (fatal error 9), both without dupe ring. The personal area of the first
// carbon rule is selected by the caller (by name, with AutoCreate).
void OpenBadAndDupeAreas(Context& ctx);

enum class SelectResult { kOpen, kLocked, kDeleted };
// Closes what the slot holds, reads the area at `pos` of the area index
// and opens it with its dupe ring; a DeletedArea is refused (and nothing
// is opened). The main slot remembers the tag as the current area name.
SelectResult SelectArea(Context& ctx, SlotId slot, size_t pos);

// Reads the frame header at `offset`. A wrong signature (or a frame
// outside the file) is reported: BadLog record, "BackUp: Area %s is
// corrupted" at level 3, the backup hook, the area-corrupted flag; the
// area takes no more writes; false is returned.
bool ReadFrameHeader(Context& ctx, SlotId slot, uint32_t offset, SquishFrameHeader* out);

// Reads the base header of the slot's area into ctx.base.header. False
// when the area has no data file or the header is cut short (the header
// then holds what could be read, the rest zero).
bool ReadBaseHeader(Context& ctx, SlotId slot);
// Writes ctx.base.header at offset 0 and flushes.
void WriteBaseHeader(Context& ctx, SlotId slot);
// One 32-bit word of the base header on disk (the scan's high-water mark
// at offset 16, the message count at offset 4); 0 when unreadable.
uint32_t ReadHeaderWord(Context& ctx, SlotId slot, size_t offset);
void WriteHeaderWord(Context& ctx, SlotId slot, size_t offset, uint32_t value);

}  // namespace kv
