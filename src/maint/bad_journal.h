#pragma once

// The journal of a BAD run, "kvbad.jnl" in the work directory: what a BAD
// that ended early had placed already, so that the next BAD places every
// message of BadArea exactly once.
//
// BAD reads BadArea where it is and removes the messages it placed only
// at its end, by one rewrite of BadArea. The messages it tossed are those
// whose unique id lies below BadArea's next unique id when the run began
// (the journal's first new id); messages written back into BadArea get
// ids from there on and stay. For each message the journal holds, in this
// order, an intent (where it goes and a mark that tells afterwards whether
// the write took place: the target's next unique id, or the length of the
// backup packet) written before the message is stored, and a done record
// written after. The journal is removed when BadArea has been rewritten.
//
// Layout (little-endian): a 12-byte header {magic "KVBJ", u16 version 1,
// u16 0, u32 first new id}, then records of 16 bytes plus the tag:
// {u8 type (1 intent, 2 done), u8 place, u8 reason, u8 0, u32 source
// unique id, u32 mark, u16 tag length, u16 0, tag bytes}. A record cut
// short at the end (a run that ended while writing it) is ignored.
//
// Errors: a journal that cannot be created is fatal error 2; write errors
// are fatal (7, 11). A file too short for the header is a journal whose
// header never reached the disk and is removed; one whose header is not a
// journal's is renamed aside (its name with ".bad"), and the run starts a
// new one.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>

#include "run/files.h"

namespace kv {

// Where a message of BadArea went.
enum class BadPlace : uint8_t {
  kArea = 1,    // the area its AREA line names
  kDupe = 2,    // DupeArea
  kBad = 3,     // back into BadArea
  kBackup = 4,  // the backup packet
  kDrop = 5,    // dropped (a duplicate with Killdupes, a deleted area)
};

// The mark of a backup packet that did not exist.
inline constexpr uint32_t kNoPacket = 0xFFFFFFFF;

struct BadIntent {
  BadPlace place = BadPlace::kDrop;
  uint8_t reason = 0;  // BadReason for kBad
  uint32_t uid = 0;    // of the message in BadArea
  uint32_t mark = 0;
  std::string tag;  // the area (kArea)
};

class BadJournal {
 public:
  BadJournal(Files& files, std::string path) : files_(files), path_(std::move(path)) {}

  // Reads a journal left by an earlier run. False when there is none (or
  // it was not a journal).
  bool Load();
  // Starts a new journal.
  void Begin(uint32_t first_new_id);

  uint32_t first_new_id() const { return first_new_id_; }
  bool Done(uint32_t uid) const { return done_.count(uid) != 0; }
  // The intent of the message that was being placed when the earlier run
  // ended (no done record follows it).
  const std::optional<BadIntent>& pending() const { return pending_; }

  void Intend(const BadIntent& intent);
  void Finish(uint32_t uid);
  // Removes the journal (BadArea rewritten).
  void Remove();

 private:
  void Append(const std::vector<uint8_t>& bytes);

  Files& files_;
  std::string path_;
  File file_;
  uint64_t length_ = 0;
  uint32_t first_new_id_ = 0;
  std::unordered_set<uint32_t> done_;
  std::optional<BadIntent> pending_;
};

}  // namespace kv
