#pragma once

// The JAM format of an area: files named by the area's path with an
// extension: .jhr (a fixed header of 1024 bytes, then one header per
// message with its subfields), .jdt (the message texts), .jdx (one index
// record per message number), .jlr (lastread records, kept by message
// readers; this system keeps its high-water mark there in a record of its
// own) and, for echo areas, .jdp (the dupe ring, laid out as .sqp). JamArea
// is an open JAM area (msgbase/message_area.h): opening it (creating a new
// base, cutting off what a commit of another program left unfinished,
// refusing a base whose fixed header does not hold), reading and marking
// its messages, and its steps of the commit protocol.
//
// How this system's messages are kept:
// - A message's id is its JAM message number (BaseMsgNum + its place in
//   .jdx); its locator is the offset of its header in .jhr. Numbers are
//   never given twice and never change.
// - The header carries the origin and destination (OADDRESS, DADDRESS),
//   the names and subject (SENDERNAME, RECEIVERNAME, SUBJECT), then the
//   control information as msgbase/jam_kludges.h maps it: the kludges, and
//   the SEEN-BY and PATH lines that end the text. The .jdt holds the rest
//   of the text, without a closing NUL.
// - The FTS-0001 attributes map to JAM's (JamAttributesOfFts); messages of
//   echo areas, BadArea and DupeArea are MSG_TYPEECHO, of local areas
//   MSG_TYPELOCAL. The scanned flag is bit 0 of Attribute2. The written
//   date is DateWritten (from the FTS date string where it parses, else
//   from the DOS stamp), the arrival date DateProcessed, both local time.
// - A message removed by the message limit keeps its header and index
//   record with MSG_DELETED until a purge packs the base; every reader
//   skips it as an empty position. New messages always go to the ends of
//   the files.
// - The base's lock is a write lock on byte 0 of .jhr, as JAM readers take
//   it.
//
// A commit writes the texts (one gathered write), then the headers (one
// more), syncs both, then appends the index records: that write makes the
// messages visible. Then the fixed header (ActiveMsgs, ModCounter + 1),
// the high-water mark and the dupe ring. A run that stops before the index
// write leaves bytes beyond what any index record names, which nothing
// reads; one that stops after it leaves ActiveMsgs low, which a purge, the
// message limit and the toss's check of an unfinished commit recount.
//
// Memory stays bounded: an open area holds the words of its fixed header,
// where its files end and, while it is read, a window of 256 index
// records.
//
// Errors: files that can be neither opened nor created are fatal error 2;
// read and write errors are fatal (7, 11). A base whose fixed header does
// not hold is reported once at opening and takes no writes; a damaged
// message header is reported when it is read. Callers see both as
// results, never as exceptions.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "msgbase/jam_format.h"
#include "msgbase/message_area.h"
#include "msgbase/message_base.h"
#include "run/files.h"

namespace kv {

class FrameReadAhead;

inline constexpr std::string_view kJamHeaderExt = ".jhr";
inline constexpr std::string_view kJamTextExt = ".jdt";
inline constexpr std::string_view kJamIndexExt = ".jdx";
inline constexpr std::string_view kJamLastReadExt = ".jlr";
inline constexpr std::string_view kJamRingExt = ".jdp";
// Every file of a JAM area.
inline constexpr std::array<std::string_view, 5> kJamExtensions = {
    kJamHeaderExt, kJamTextExt, kJamIndexExt, kJamLastReadExt, kJamRingExt};
// A new base's .jhr while its fixed header is written, before it takes its
// name.
inline constexpr std::string_view kJamFreshHeaderExt = "._jn";
// Stands beside a base while a commit no toss journal brackets is between
// its index write and its fixed header (JamArea::BeginCounting).
inline constexpr std::string_view kJamCountingExt = "._jc";

// The lastread record that holds this system's high-water mark: UserCRC
// and UserID are both JamCrc32 of this name; LastReadMsg and HighReadMsg
// both hold the mark, a message number. No record: mark 0.
inline constexpr std::string_view kJamHighWaterName = "kelvane high-water mark";

// Where the first message header of a .jhr file starts.
inline constexpr uint32_t kJamFirstHeader = JamBaseHeader::kEncodedSize;

// This system's scanned flag: bit 0 of a message header's Attribute2.
inline constexpr uint32_t kJamScannedBit = 0x00000001;

// The JAM date of a stored message's written date: its FTS date string
// where that parses as a valid date, else its DOS stamp.
uint32_t JamWrittenDate(const StoredHeader& h);

struct JamControl;

// The last bytes of a text given piece by piece: at least kTail of them,
// all of a shorter text. The SEEN-BY and PATH lines that become subfields
// are looked for there when a text is streamed rather than held whole.
class JamTextTail {
 public:
  static constexpr size_t kTail = 64u << 10;

  void Put(std::string_view piece) {
    bytes_.append(piece);
    total_ += piece.size();
    if (bytes_.size() > 2 * kTail) {
      const size_t drop = bytes_.size() - kTail;
      bytes_.erase(0, drop);
      start_ += drop;
    }
  }
  uint64_t total() const { return total_; }
  // From its first line start on (the whole text when it holds all of
  // it); `*at` is where that lies in the text.
  std::string_view FromLineStart(uint64_t* at) const {
    size_t from = 0;
    if (start_ != 0) {
      const size_t cr = bytes_.find('\r');
      from = cr == std::string::npos ? bytes_.size() : cr + 1;
    }
    *at = start_ + from;
    return std::string_view(bytes_).substr(from);
  }

 private:
  std::string bytes_;
  uint64_t start_ = 0;
  uint64_t total_ = 0;
};

// The stored header of the message numbered `number` whose header is `h`
// and index record `rec`, as every format gives it (the names, subject
// and addresses from the subfields, the dates as DOS stamps, the FTS date
// string made from DateWritten).
StoredHeader JamStoredHeader(const JamMessageHeader& h, uint32_t number, const JamIndexRecord& rec);
// The header the write path stores for the stored header `s` in `area`,
// with the subfields of `jc` after the addresses, names and subject, and
// TxtLen `text_length`; its number and TxtOffset are left to the caller.
JamMessageHeader JamHeaderOf(const StoredHeader& s, const AreaRecord& area, const JamControl& jc,
                             uint64_t text_length);

// Up to 256 consecutive index records of an area, starting at a multiple
// of 256; records past the end of the file are empty. They take memory
// only while the window is valid.
class JamIndexWindow {
 public:
  static constexpr uint32_t kCapacity = 256;

  bool Holds(uint32_t pos) const { return records_ && pos >= start_ && pos - start_ < kCapacity; }
  void Bring(File& jdx, uint32_t pos) {
    if (!Holds(pos)) Load(jdx, pos / kCapacity * kCapacity);
  }
  void Invalidate() { records_.reset(); }
  // The record at `pos`, which must be held.
  const JamIndexRecord& at(uint32_t pos) const { return (*records_)[pos - start_]; }

 private:
  void Load(File& jdx, uint32_t first);

  uint32_t start_ = 0;
  std::unique_ptr<std::array<JamIndexRecord, kCapacity>> records_;
};

// An open JAM area.
class JamArea final : public MessageArea {
 public:
  JamArea(MessageBase& base, const AreaRecord& record) : MessageArea(base, record) {}

  // Not open for a pass-through area opened without a base.
  File jhr;
  File jdt;
  File jdx;

  // The words of the fixed header as read or written last; its reserved
  // bytes stay on disk, untouched.
  struct Fixed {
    uint32_t date_created = 0;
    uint32_t mod_counter = 0;
    uint32_t active_msgs = 0;
    uint32_t password_crc = kJamEmptyCrc;
    uint32_t base_msg_num = 1;
  };
  const Fixed& fixed() const { return fixed_; }

  AreaFormat format() const override { return AreaFormat::kJam; }
  // .jhr, .jdt, .jdx and the dupe ring (.jlr is opened only while it is
  // read or written).
  unsigned descriptors() const override { return 4; }
  bool OpenBase(bool forwarding, bool quiet) override;
  std::string RingPath() const override { return area.path + std::string(kJamRingExt); }
  bool HasBase() const override { return jhr.is_open() && jdt.is_open() && jdx.is_open(); }
  // ActiveMsgs.
  uint32_t MessageCount() override;
  // The records of .jdx.
  uint32_t Positions() override;
  uint32_t NextId() override;
  uint32_t IdAt(uint32_t pos) override;
  // The mark of the .jlr record, never past the last number given.
  uint32_t HighWaterMark() override;
  void SetHighWaterMark(uint32_t id) override;
  void ForgetMessages() override;
  // ActiveMsgs goes to 0 first, then every index record is made empty,
  // then BaseMsgNum moves past the numbers given (so that none is given
  // again), then the files are cut: at every moment the base names no
  // message or names its messages by their own numbers, and never counts
  // more messages than it names.
  void Empty() override;
  // The index record of number `id` names the header at `locator`. A
  // commit found to have taken effect may have stopped before its fixed
  // header: ActiveMsgs is recounted then.
  bool Holds(uint32_t id, uint32_t locator) override;
  ReadResult Read(SlotId slot, uint32_t pos, Message& m, const ReadOptions& opt) override;
  HeaderStatus ReadHeader(uint32_t pos, StoredHeader* out) override;
  void MarkScanned(const std::vector<uint32_t>& locators, const uint32_t* high_water) override;
  bool TakesWrites() override;
  WriteResult Store(SlotId slot, PreparedMessage& p) override;
  bool CloseFiles(uint32_t* count) override;
  bool CloseFilesQuietly(uint32_t* count) noexcept override;
  void RemoveBaseFiles() noexcept override;

  File::LockResult TryLock() override { return jhr.TryLockByteZero(); }
  void Unlock() noexcept override { jhr.UnlockByteZero(); }
  CommitResult Reload() override;
  // Only a message limit keeps the staged messages from going to the
  // ends of the files in one commit: then they are placed one by one.
  bool Appends() const override;
  // The larger of where .jhr and .jdt end once what is staged is in.
  uint64_t PendingEnd() const override;
  size_t WriteAheadStaged() override;
  TossJournal::AreaCommit JournalPlan() const override;
  CommitResult AppendStaged(bool save_ring, bool journaled) override;
  CommitResult PlaceStaged(bool save_ring) override;
  // `meta.body` holds the message's header (meta.control_length bytes),
  // `emit` puts its text of `length` bytes.
  CommitResult PlaceOne(const StagedMessage& meta, uint32_t length,
                        const std::function<void(FrameSink&)>& emit) override;
  void AfterCommit() override { window_.Invalidate(); }

  // The base was changed in place under its lock (reply links written):
  // ModCounter goes up by one.
  void NoteChanged();

 private:
  File OpenRaw(const std::string& path, int flags);
  std::string PathOf(std::string_view ext) const { return area.path + std::string(ext); }
  bool CreateBase();
  void LoadExistingBase();
  void RepairBase();
  // The whole fixed header; false (with the reason) when it does not hold.
  bool ReadFixed(std::string* problem);
  // The words of the fixed header, under the lock; false when they do not
  // hold (reported).
  bool ReloadFixed();
  // Writes ModCounter and ActiveMsgs (with `base_too`, PasswordCRC and
  // BaseMsgNum as well) from fixed_, and flushes.
  void WriteFixedWords(bool base_too = false);
  // The file ends as the files say now.
  void ReadEnds();

  // Whether a header lies at `offset` whose fixed part holds, within the
  // given file lengths, its text within .jdt.
  bool HeaderHolds(uint32_t offset, uint64_t jhr_length, uint64_t jdt_length);
  // The messages the index names that are not deleted; with `stop_at_one`
  // the walk ends at the first.
  uint32_t CountActive(bool stop_at_one = false);
  // Recounts ActiveMsgs under the lock and writes it when it was wrong.
  void Recount();
  // A commit that no toss journal brackets stands between its index write
  // and its fixed header behind this marker (path + kJamCountingExt): a
  // run that ends between them leaves it, and the next opening recounts
  // ActiveMsgs. (The toss's journal tells the same through Holds.)
  std::string CountingMarker() const;
  void BeginCounting();
  void EndCounting();
  bool counting_ = false;
  // Reads the message header at `offset` whole (through `ahead` when
  // given); false when it does not hold.
  bool ReadMessageHeader(uint32_t offset, JamMessageHeader* out, FrameReadAhead* ahead);

  // The high-water mark's record in .jlr (0 without one). A missing record
  // is appended only with `may_append` (under the lock).
  uint32_t ReadMark();
  bool FindMark(File& jlr, JamLastRead* rec, uint64_t* pos);

  // The message limit, applied before one more message goes in: the
  // oldest messages after the skipped ones are marked deleted. False when
  // a damaged header was met.
  bool ApplyMessageLimit();
  // The position of the first message from `from` on that is not
  // deleted; false when there is none.
  bool NextActive(uint32_t from, uint32_t* pos, FrameReadAhead& ahead);

  // Where the staged messages go after those written ahead: `visit(i,
  // header offset, text offset, index position)` for each in memory in
  // turn (the places a message that keeps its number skips stay empty);
  // the result is how the base ends after them.
  struct AppendPlan {
    uint64_t hdr_end = 0;
    uint64_t txt_end = 0;
    uint64_t records = 0;
    uint32_t forwarded = 0;
    uint32_t last_number = 0;
    uint32_t last_locator = 0;
  };
  AppendPlan PlanAppend(
      const std::function<void(size_t, uint64_t, uint64_t, uint64_t)>& visit) const;
  // Raises the high-water mark by `by` (with `add`) or sets it to `by`.
  void UpdateMark(uint32_t by, bool add, bool may_append);
  // The base's lock for a moment unless the area holds it already: true
  // when the area may update the base freely now; `*taken` when the lock
  // was taken here (and is to be let go).
  bool LockForMoment(bool* taken);

  Fixed fixed_;
  JamIndexWindow window_;
  // Where the files end (the next header and text go there) and how many
  // index records there are, as read when the base was opened or held.
  uint64_t jhr_end_ = JamBaseHeader::kEncodedSize;
  uint64_t jdt_end_ = 0;
  uint32_t records_ = 0;
  // While the area is held: where what was written ahead ends.
  uint64_t hdr_ahead_end_ = 0;
  uint64_t txt_ahead_end_ = 0;
  // The scan sent everything: a count of 0 needs no check at closing.
  bool forgotten_ = false;
  // The message limit's walk: the true count of messages that are not
  // deleted and the position from which the next one to go is looked
  // for, valid while ModCounter is the one this area wrote last.
  bool limit_known_ = false;
  uint32_t limit_active_ = 0;
  uint32_t limit_from_ = 0;
  uint32_t written_mod_ = 0;
  // Where the high-water mark's record was found in .jlr.
  uint64_t mark_pos_ = UINT64_MAX;
};

// The JAM area a slot views (which must be one).
JamArea& JamOf(AreaSlot& slot);

}  // namespace kv
