#pragma once

// Rewriting whole areas, whatever their format: what a purge reads of an
// area (the room freed messages still take, each message's arrival), the
// rewrite that copies the messages a caller keeps into a new base beside
// the old one and puts it in the old one's place, the lastread values, and
// the files an area leaves aside when a rewrite stops early or its
// messages must be kept.
//
// Which messages stay is the caller's decision (the purge's analysis and
// age rules, BAD's placed messages, the message limit); the format decides
// how the messages are read and how the new base is written and installed.
// The old base stays whole until the new one is complete and synced, and
// at every moment the area's files make one base (a run that ends midway
// leaves what the next opening of the area finishes).
//
// Memory: a fixed set of buffers per rewrite, whatever the size of the
// area. Reads: the area is read in order through those buffers; a message
// the caller leaves out before reading it costs no read of its own.
//
// Errors: files that cannot be created are fatal error 2, renames that fail
// fatal error 13, read and write errors fatal (7, 11). A message that
// cannot be read is reported ("??? Area %s is damaged or index file is
// corrupted (# %u)", BadLog), counted and left out.

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ftn/message.h"
#include "msgbase/message_base.h"
#include "msgbase/message_io.h"
#include "run/files.h"

namespace kv {

// What the area's files take, and whether that is no more than a base
// without messages takes.
struct AreaSize {
  uint64_t bytes = 0;
  bool empty = false;
};

// The message limit and skip count the area keeps (as it was opened).
struct MessageLimit {
  uint32_t max = 0;  // 0: none
  uint32_t skip = 0;
};

// One position of a pass that holds a message.
struct StoredPosition {
  uint32_t pos = 0;
  uint32_t id = 0;
  uint32_t arrival = 0;  // packed DOS stamp, 0 when not stored; kArrivals only
};

// What a pass reads of each message.
enum class PassRead {
  kIds,       // its id only: nothing of the message itself is read
  kArrivals,  // its arrival too (a message that cannot be read is reported and passed over)
};

// How a rewrite treats one stored message.
enum class KeepMessage {
  kLeave,      // left out, nothing of it read
  kCopy,       // copied
  kByArrival,  // read, and its arrival decides (KeepRule::by_arrival)
};

struct KeepRule {
  // Asked for each position that holds a message, in order, before
  // anything of the message is read.
  std::function<KeepMessage(uint32_t pos, uint32_t id)> ahead;
  // Asked with the arrival stamp of a message that `ahead` left to it.
  std::function<bool(uint32_t arrival)> by_arrival;
};

// What a rewrite did.
struct RewriteResult {
  uint32_t copied = 0;
  uint32_t damaged = 0;  // messages of the whole rewrite that could not be read
  uint64_t bytes_after = 0;
  // No message was left: the area's files are gone until a message is
  // written to it again.
  bool removed = false;
};

// A rewrite of the area open in a slot. The area stays open in its slot
// until Rewrite, which closes it; after that (or after the caller closed
// the slot) only damaged() may be called.
class AreaRewriter {
 public:
  virtual ~AreaRewriter() = default;

  // The messages the area counts, and the positions a pass goes through.
  virtual uint32_t messages() const = 0;
  virtual uint32_t positions() const = 0;
  virtual MessageLimit limit() const = 0;
  // What the area's files take now.
  virtual AreaSize Size() = 0;

  // Room that messages removed from the area still take in its files,
  // which only a rewrite gives back: whether there is any, and how many
  // removed messages it holds (read when asked).
  virtual bool HasFreedRoom() const = 0;
  virtual uint32_t CountFreedRoom() = 0;

  // Lowers every lastread value of the area that names a message past the
  // area's last to that last one: in a Squish area the values above
  // `messages`; a JAM area, whose numbers a rewrite never changes, lowers
  // the values above the highest number it has given.
  virtual void LowerLastRead(uint32_t messages) = 0;

  // Calls `fn` for each position that holds a message, in order, until it
  // returns false.
  virtual void Pass(PassRead what, const std::function<bool(const StoredPosition&)>& fn) = 0;

  // Copies the messages `rule` keeps, in order, into a new base beside the
  // area, as the write path stores a purge rewrite of them (same id,
  // addresses, name hash, scanned state and text; attributes Private,
  // Received, Sent, Local and Direct; no reply links; a missing arrival
  // date or date string made from `now`), closes the slot and puts the new
  // base in the area's place, or removes the area's files when no message
  // is left.
  virtual RewriteResult Rewrite(const KeepRule& rule, time_t now) = 0;

  // Messages found damaged so far, by the passes and the rewrite.
  virtual uint32_t damaged() const = 0;
};

// A rewriter for the area open in the slot; none when the slot holds no
// base that can be rewritten (no files, or a base found damaged).
std::unique_ptr<AreaRewriter> RewriterFor(MessageBase& base, SlotId slot);

// ---- files an area leaves aside

// Whether a rewrite of `area` left files aside.
bool HasAsideFiles(Files& files, const AreaRecord& area);
// Removes what an unfinished rewrite of `area` left aside.
void RemoveAside(Files& files, const AreaRecord& area);
// Gives what stands aside of `area` names that say it holds messages that
// were not placed: the area's path + ".kept" (or ".kept_1", ...) with the
// format's own extensions. Returns that base name.
std::string KeepAside(Files& files, const AreaRecord& area);
// Copies the area's files under such a base name, each copy synced;
// returns the base name.
std::string CopyAside(Files& files, const AreaRecord& area);
// The files kept under the base name `kept` for `area`, in the words a
// sysop looks for; the first holds the messages.
std::vector<std::string> KeptFileNames(const AreaRecord& area, const std::string& kept);

// Reads every message of the slot's area in order into `m` and calls `fn`
// for each one loaded. Returns how many could not be read (a damaged
// message, reported by the reader); empty positions do not count.
uint32_t ForEachStoredMessage(MessageBase& base, SlotId slot, const ReadOptions& opt, Message& m,
                              const std::function<void(Message&)>& fn);

}  // namespace kv
