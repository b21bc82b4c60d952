#pragma once

// One open area of the message base, whatever format keeps it on disk.
//
// What every area has is kept here: the area record it was opened with,
// its dupe ring, the messages staged for its next commit and the slots
// that view it. What a format does is the interface below, implemented by
// each format's class (SquishArea, msgbase/squish_area.h; JamArea,
// msgbase/jam_area.h): counting and
// naming its messages, reading and marking them, and the format's steps of
// the commit protocol (msgbase/area_commit.h), which takes staged messages
// into the base under the lock that message editors take.
//
// Ids and locators. Every stored message has an id, which grows with its
// position and is never given twice in a base, and a locator, which says
// where the format keeps it. The toss journal records both for the last
// message of a commit; the commit took effect when the base holds that
// message at that place.
//
// Errors: read and write errors are fatal (7, 11); a damaged base is a
// result (kDamaged), reported through the message base.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "msgbase/squish_format.h"
#include "msgbase/toss_journal.h"
#include "run/files.h"
#include "run/run.h"

namespace kv {

class AreaSlot;
class MessageBase;
struct Message;
struct PreparedMessage;
struct ReadOptions;
struct ReadResult;
enum class WriteResult;

// The slots of the message base (msgbase/message_base.h).
enum class SlotId : int { kMain = 0, kSecond = 1, kBad = 2, kDupe = 3 };

// The header fields of one stored message that every format keeps, with
// its id and where it is kept. The attributes hold the FTS-0001 bits in
// their low 16 bits and the scan word in their high 16 bits (bit 16: the
// message has been exported).
struct StoredHeader {
  static constexpr uint32_t kScannedFlag = 0x00010000;

  uint32_t attributes = 0;
  std::string from;
  std::string to;
  std::string subject;
  FtnAddress origin;
  FtnAddress destination;
  uint32_t date_written = 0;  // packed DOS stamps; 0 = not set
  uint32_t date_arrived = 0;
  std::string fts_date;
  // The date field as it is stored (what the message buffer keeps of it).
  std::array<uint8_t, 20> raw_date{};
  uint32_t id = 0;
  uint32_t locator = 0;
  uint32_t name_hash = 0;

  bool scanned() const { return (attributes & kScannedFlag) != 0; }
};

// A message waiting for the next commit of its area: its body as its
// format stores it (made by the format when the message is staged), and
// what the commit needs to place it.
struct StagedMessage {
  std::unique_ptr<char[]> body;
  uint32_t length = 0;  // of the body
  std::string_view text() const { return {body.get(), length}; }
  uint32_t name_hash = 0;
  // Purge rewrites keep the message's id.
  bool keep_unique_id = false;
  uint32_t unique_id = 0;
  // The toss forwarded it: the high-water mark moves past it.
  bool forwarded = false;
  // Which message of which packet it is (for the toss journal: the
  // packet by the number the journal gave it); kNoOrdinal for messages
  // that come from no packet.
  uint32_t ordinal = 0;
  uint32_t packet = 0;
  // What the format needs besides the body (Squish: where the control
  // information ends in it, after the stored header).
  uint32_t control_length = 0;
};
inline constexpr uint32_t kNoOrdinal = 0xFFFFFFFF;

// A staged message whose body is written ahead into the base, beyond what
// the base counts: what its commit still needs for the index and the toss
// journal. Its id follows from its place: the area is held from the first
// body written ahead on, so the ids run on from the base's next one.
struct WrittenAhead {
  uint32_t locator = 0;
  uint32_t name_hash = 0;
  uint32_t ordinal = 0;
  uint32_t packet = 0;
};

enum class HeaderStatus { kLoaded, kEmpty, kDamaged };

// What a commit did.
enum class CommitResult {
  kDone,     // every staged message is in the base
  kNothing,  // nothing was staged
  kLocked,   // another program held the base too long: nothing written
  kDamaged,  // the base cannot take them: nothing written
};

// Where the bytes of a message that is written straight into a base go.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  virtual void Put(std::string_view bytes) = 0;
};

// A FrameSink that gathers the bytes put to it and writes them to a file
// from an offset on, in pieces of about a MiB; Drain writes the rest.
class BufferedFrameOut : public FrameSink {
 public:
  BufferedFrameOut(File& file, uint64_t offset) : file_(file), pos_(offset) {}
  void Put(std::string_view bytes) override {
    buf_.append(bytes);
    written_ += bytes.size();
    if (buf_.size() >= kPiece) Drain();
  }
  void Drain() {
    if (buf_.empty()) return;
    file_.PWrite(pos_, buf_.data(), buf_.size());
    pos_ += buf_.size();
    buf_.clear();
  }
  // The bytes put so far.
  uint64_t written() const { return written_; }

 private:
  static constexpr size_t kPiece = 1u << 20;
  File& file_;
  uint64_t pos_;
  uint64_t written_ = 0;
  std::string buf_;
};

// No position in the area index.
inline constexpr size_t kNoIndexPos = static_cast<size_t>(-1);

// What the commit protocol keeps of an area: the messages waiting for its
// next commit, first those written ahead (`ahead`), then those in memory.
struct AreaStaging {
  std::vector<StagedMessage> staged;
  size_t staged_bytes = 0;  // bodies in memory
  // Where the queue's list of areas with messages in memory holds it.
  size_t list_pos = kNoIndexPos;
  // The area's lock is held from its first write ahead until its commit.
  bool held = false;
  std::vector<WrittenAhead> ahead;
  uint32_t ahead_forwarded = 0;  // of them forwarded by the toss
  size_t pending() const { return ahead.size() + staged.size(); }
};

// An area's dupe ring as the message base keeps it: the ring in memory
// (N records when loaded) and the file it is kept in.
struct AreaRing {
  DupeRing ring;
  File file;  // open only while the ring is loaded
  bool loaded = false;
  bool changed = false;     // saved with the next commit
  uint64_t length = 0;      // of the file as read or written last
  uint32_t generation = 0;  // which load of a ring this is
};

class MessageArea {
 public:
  MessageArea(MessageBase& base, AreaRecord area);
  virtual ~MessageArea();
  MessageArea(const MessageArea&) = delete;
  MessageArea& operator=(const MessageArea&) = delete;

  // ---- what the message base keeps of every open area

  // The area as it was opened (limits as its base gave them).
  AreaRecord area;
  std::string key;  // the tag in upper case
  // Where the area store holds the record it was opened from (the records
  // never change once stored), so that selecting it again needs no read.
  uint32_t record_pos = 0xFFFFFFFF;
  // Where the area index holds the area when it was selected from there.
  size_t index_pos = kNoIndexPos;
  AreaRing dupes;
  AreaStaging staging;
  // Damage was met (a record that does not hold): nothing more is written
  // into the area until it is opened again.
  bool damaged = false;
  uint64_t last_use = 0;
  // The slot that opened the area; other slots that view it borrow it.
  AreaSlot* owner = nullptr;
  int views = 0;
  bool closing = false;  // the base is closing it

  // Loads the dupe ring (n records) from its file, created when missing.
  void LoadRing(size_t n, uint32_t generation);
  // Writes a changed ring to its file.
  void SaveRing();
  // The ring as the last commit left it: keys of staged messages that were
  // not committed go.
  void ReloadRing(uint32_t generation);

  // ---- what the format does

  virtual AreaFormat format() const = 0;
  // The most descriptors the open area holds at once, its dupe ring's
  // included: the message base keeps their sum within the room the run
  // has for open areas.
  virtual unsigned descriptors() const { return 3; }
  // Opens the area's base (creating it when it does not exist, finishing
  // what a run that stopped midway left), exchanges the limits with it and
  // shows the progress line unless `quiet`. False, with nothing open, when
  // the base is in use and LockedAreaBehavior is ToBad or BackUp
  // (otherwise the open waits and tries again). `forwarding`: a
  // pass-through area the toss forwards through: a missing base is
  // neither created nor required.
  virtual bool OpenBase(bool forwarding, bool quiet) = 0;
  // Where the area's dupe ring is kept.
  virtual std::string RingPath() const = 0;
  // A base is open that can be read (a pass-through area forwarded by the
  // toss may have none).
  virtual bool HasBase() const = 0;

  // Counts and ids, as the base says now (the message base commits what
  // is staged first).
  virtual uint32_t MessageCount() = 0;
  virtual uint32_t Positions() = 0;
  virtual uint32_t NextId() = 0;
  virtual uint32_t IdAt(uint32_t pos) = 0;
  virtual uint32_t HighWaterMark() = 0;
  virtual void SetHighWaterMark(uint32_t id) = 0;
  virtual void ForgetMessages() = 0;
  virtual void Empty() = 0;
  // The base holds the message with this id at this place.
  virtual bool Holds(uint32_t id, uint32_t locator) = 0;

  // Reads the message at `pos` of the area, which `slot` views, into `m`
  // (see ReadMessage in msgbase/message_io.h, which calls this once the
  // area is committed).
  virtual ReadResult Read(SlotId slot, uint32_t pos, Message& m, const ReadOptions& opt) = 0;
  // Reads only the header of the message at `pos` (nothing is written).
  virtual HeaderStatus ReadHeader(uint32_t pos, StoredHeader* out) = 0;
  // Sets the scanned flag of the messages at `locators`, then, when given,
  // makes `high_water` the high-water mark; one flush for all.
  virtual void MarkScanned(const std::vector<uint32_t>& locators, const uint32_t* high_water) = 0;
  // Whether the base takes a message now: one that met damage, or whose
  // header does not hold, takes none (reported). What the next commit
  // links the message to is checked here, while the message can still
  // go elsewhere.
  virtual bool TakesWrites() = 0;
  // Stores a prepared message (msgbase/message_io.h): staged with the
  // area, or written straight into the base when it is too large to wait
  // in memory. The format may take the texts of `p.header` (they are not
  // used afterwards).
  virtual WriteResult Store(SlotId slot, PreparedMessage& p) = 0;

  // Closing: the message count as the base says it (false when it cannot
  // be told), and the base's files closed. CloseFilesQuietly never throws
  // (a run that ends early).
  virtual bool CloseFiles(uint32_t* count) = 0;
  virtual bool CloseFilesQuietly(uint32_t* count) noexcept = 0;
  // Removes the area's messages, index and lastread files (an empty base
  // that is not kept).
  virtual void RemoveBaseFiles() noexcept = 0;

  // ---- the format's steps of the commit protocol (msgbase/area_commit.h)

  // The base's lock, tried once.
  virtual File::LockResult TryLock() = 0;
  virtual void Unlock() noexcept = 0;
  // Under the lock: what the base says is read anew; kDamaged (reported)
  // when it does not hold.
  virtual CommitResult Reload() = 0;
  // Whether the staged messages go to the end of the base rather than by
  // the message limit or into freed room. Known once the area is held.
  virtual bool Appends() const = 0;
  // Where the base ends once what is staged for it is in.
  virtual uint64_t PendingEnd() const = 0;
  // Writes the bodies of the staged messages ahead (the area is held and
  // appends): each moves to `staging.ahead`. Returns the body bytes that
  // left memory.
  virtual size_t WriteAheadStaged() = 0;
  // The journal's begin record of an append commit (the commit's last
  // message, and which packets' messages it holds).
  virtual TossJournal::AreaCommit JournalPlan() const = 0;
  // The commit of a held area: every staged message, appended
  // (`journaled`: the caller brackets it in the journal) or placed one by
  // one; with `save_ring` the ring goes with it.
  virtual CommitResult AppendStaged(bool save_ring, bool journaled) = 0;
  virtual CommitResult PlaceStaged(bool save_ring) = 0;
  // Writes one message of `length` bytes straight into the held base.
  virtual CommitResult PlaceOne(const StagedMessage& meta, uint32_t length,
                                const std::function<void(FrameSink&)>& emit) = 0;
  // What the commit leaves behind that a later one must read anew.
  virtual void AfterCommit() = 0;

 protected:
  MessageBase& base_;
};

}  // namespace kv
