#pragma once

// The Squish format of an area: four files named by the area's path with
// an extension: .sqd (base header and message frames), .sqi (index), .sql
// (lastread, kept by message readers) and, for echo areas, .sqp (dupe
// ring). SquishArea is an open Squish area (msgbase/message_area.h):
// opening it (creating a new base when its files do not exist, finishing
// what a rewrite or a commit that stopped midway left), its base header
// and index window, reading and marking its messages, and its steps of
// the commit protocol. Only the 256-record window of the index and the
// dupe ring are held in memory, so memory does not grow with the size of
// an area.
//
// Errors: files that can be neither opened nor created are fatal error 2;
// read and write errors are fatal (7, 11). A damaged frame is reported
// (log, BadLog) and the area then takes no more writes; callers see it as
// a result (kDamaged), never as an exception.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "msgbase/message_area.h"
#include "msgbase/message_base.h"
#include "msgbase/squish_format.h"
#include "msgbase/toss_journal.h"
#include "run/address.h"
#include "run/files.h"
#include "run/run.h"

namespace kv {

struct Message;

inline constexpr size_t kIndexWindowCapacity = 256;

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
// Stands beside an area while messages are placed in it in place (the
// message limit frees frames, freed frames are taken again): the chains
// and the index are changed by several writes, and a run that ends
// between them leaves this file, so that the next opening of the area
// rebuilds its chains and index from the index and the frames.
inline constexpr std::string_view kPlacingExt = "._qp";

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

// An open Squish area.
class SquishArea final : public MessageArea {
 public:
  SquishArea(MessageBase& base, const AreaRecord& record) : MessageArea(base, record) {}

  File sqd;  // not open for a pass-through area opened without data file
  File sqi;
  // The base header as read or written last.
  SquishBaseHeader header;
  IndexWindow window;

  // Reads the frame header at `offset`. A wrong signature (or a frame
  // outside the file) is reported (MessageBase::ReportCorrupted) and
  // false is returned.
  bool ReadFrameHeader(uint32_t offset, SquishFrameHeader* out);
  // Reads the base header. False when the area has no data file or the
  // header is cut short (the header then holds what could be read, the
  // rest zero).
  bool ReadBaseHeader();
  // Writes the base header at offset 0 and flushes.
  void WriteBaseHeader();
  // One 32-bit word of the base header on disk; 0 when unreadable.
  uint32_t ReadHeaderWord(size_t offset);
  void WriteHeaderWord(size_t offset, uint32_t value);

  AreaFormat format() const override { return AreaFormat::kSquish; }
  // A pass-through area opened for forwarding without data file has no
  // base; its header is not written.
  bool OpenBase(bool forwarding, bool quiet) override;
  std::string RingPath() const override { return area.path + ".sqp"; }
  bool HasBase() const override { return sqd.is_open() && sqi.is_open(); }
  uint32_t MessageCount() override;
  uint32_t Positions() override;
  uint32_t NextId() override;
  uint32_t IdAt(uint32_t pos) override;
  uint32_t HighWaterMark() override;
  void SetHighWaterMark(uint32_t id) override;
  void ForgetMessages() override;
  void Empty() override;
  bool Holds(uint32_t id, uint32_t locator) override;
  ReadResult Read(SlotId slot, uint32_t pos, Message& m, const ReadOptions& opt) override;
  HeaderStatus ReadHeader(uint32_t pos, StoredHeader* out) override;
  void MarkScanned(const std::vector<uint32_t>& locators, const uint32_t* high_water) override;
  bool TakesWrites() override;
  WriteResult Store(SlotId slot, PreparedMessage& p) override;
  bool CloseFiles(uint32_t* count) override;
  bool CloseFilesQuietly(uint32_t* count) noexcept override;
  void RemoveBaseFiles() noexcept override;

  File::LockResult TryLock() override { return sqd.TryLockByteZero(); }
  void Unlock() noexcept override { sqd.UnlockByteZero(); }
  CommitResult Reload() override;
  bool Appends() const override;
  uint64_t PendingEnd() const override;
  size_t WriteAheadStaged() override;
  TossJournal::AreaCommit JournalPlan() const override;
  CommitResult AppendStaged(bool save_ring, bool journaled) override;
  CommitResult PlaceStaged(bool save_ring) override;
  CommitResult PlaceOne(const StagedMessage& meta, uint32_t length,
                        const std::function<void(FrameSink&)>& emit) override;
  void AfterCommit() override { last_frame_known_ = false; }
  // Where the frames written ahead end (while the area is held).
  uint64_t written_end() const { return written_end_; }

 private:
  File OpenRaw(const std::string& path, int flags);
  bool CreateBase();
  void LoadExistingBase();
  void RepairBase();
  // The message chain, the free chain and the index made anew from the
  // index (its messages, in its order, each once) and the frames laid end
  // to end in the data file (every other one free).
  void RebuildInPlace();
  // The placement marker (kPlacingExt) around in-place changes.
  std::string PlacingMarker() const { return area.path + std::string(kPlacingExt); }
  void BeginPlacing();
  void EndPlacing();
  CommitResult PlaceMessage(const StagedMessage& meta, uint32_t length,
                            const std::function<void(FrameSink&)>& emit);

  // The frame header at header.last_frame as read when the first message
  // was staged, valid while the base header on disk is unchanged.
  SquishFrameHeader last_frame_seen_;
  bool last_frame_known_ = false;
  // While the area is held, the frames written ahead lie in the data file
  // from the base's end on (where no reader looks until the header counts
  // them), up to written_end_; last_ahead_ is the header of the last one,
  // linked to written_end_.
  uint64_t written_end_ = 0;
  SquishFrameHeader last_ahead_;
  // The placement marker stands (BeginPlacing).
  bool placing_ = false;
};

// The Squish area a slot views (which must be one).
SquishArea& SquishOf(AreaSlot& slot);

}  // namespace kv
