/*
 * Persists placement progress as an append-only file and rebuilds it in memory after an
 * interrupted run. Load or Begin must come first, since only they open the file; when Load returns
 * false, Begin starts afresh. Each message then passes through Intend and Finish, which write
 * through Append at the shared end offset and mirror the record in memory.
 */
#include "maint/bad_journal.h"

#include <cerrno>
#include <vector>

#include "run/bytes.h"
#include "run/fatal.h"

namespace kv {
namespace {

constexpr uint32_t kMagic = 0x4A42564B;  // "KVBJ"
constexpr uint16_t kVersion = 1;
constexpr size_t kHeaderSize = 12;
constexpr size_t kRecordSize = 16;
constexpr uint8_t kIntent = 1;
constexpr uint8_t kDone = 2;
// Tags are cut to this length in the journal (area tags are far shorter).
constexpr size_t kTagLimit = 1024;

std::vector<uint8_t> Record(uint8_t type, const BadIntent& i) {
  const size_t tag = std::min(i.tag.size(), kTagLimit);
  // The vector starts zeroed, so bytes 3, 14 and 15 need no store. A five-character tag gives a
  // 21-byte record.
  std::vector<uint8_t> b(kRecordSize + tag);
  b[0] = type;
  b[1] = static_cast<uint8_t>(i.place);
  b[2] = i.reason;
  EncodeU32(&b[4], i.uid);
  EncodeU32(&b[8], i.mark);
  EncodeU16(&b[12], static_cast<uint16_t>(tag));
  std::copy_n(i.tag.begin(), tag, b.begin() + kRecordSize);
  return b;
}

}  // namespace

bool BadJournal::Load() {
  if (!files_.Exists(path_)) return false;
  file_ = files_.OpenExisting(path_, Files::kReadWrite);
  if (!file_.is_open()) return false;
  length_ = file_.Length();
  std::vector<uint8_t> bytes(length_);
  // Shrinks to the bytes really read, so that every bound below rests on data from the file.
  bytes.resize(file_.PRead(0, bytes.data(), bytes.size()));
  if (bytes.size() < kHeaderSize) {
    // Its header never reached the disk: nothing was placed under it.
    file_.Close();
    files_.Remove(path_);
    return false;
  }
  if (DecodeU32(&bytes[0]) != kMagic || DecodeU16(&bytes[4]) != kVersion) {
    // Not a journal of this program: kept under another name, never read.
    file_.Close();
    const std::string aside = path_ + ".bad";
    if (files_.io().Rename(path_.c_str(), aside.c_str()) != 0)
      RaiseFatal(FatalCode::kRenameMove, path_, errno);
    return false;
  }
  first_new_id_ = DecodeU32(&bytes[8]);
  size_t at = kHeaderSize;
  // With a 12-byte header and one 21-byte record, parsing stops at 33; in a 40-byte file the 7
  // bytes left over cannot hold a record, and the next append starts at 33.
  while (at + kRecordSize <= bytes.size()) {
    const uint16_t tag = DecodeU16(&bytes[at + 12]);
    if (at + kRecordSize + tag > bytes.size()) break;
    BadIntent i;
    i.place = static_cast<BadPlace>(bytes[at + 1]);
    i.reason = bytes[at + 2];
    i.uid = DecodeU32(&bytes[at + 4]);
    i.mark = DecodeU32(&bytes[at + 8]);
    i.tag.assign(reinterpret_cast<const char*>(&bytes[at + kRecordSize]), tag);
    if (bytes[at] == kIntent) {
      pending_ = std::move(i);
    } else if (bytes[at] == kDone) {
      done_.insert(i.uid);
      // An intent stays pending unless a done record for the same message follows it.
      if (pending_ && pending_->uid == i.uid) pending_.reset();
    }
    at += kRecordSize + tag;
  }
  // What follows the last whole record goes; records are appended after.
  length_ = at;
  return true;
}

void BadJournal::Begin(uint32_t first_new_id) {
  file_ = files_.OpenOrCreate(path_, true);
  first_new_id_ = first_new_id;
  done_.clear();
  pending_.reset();
  length_ = 0;
  std::vector<uint8_t> b(kHeaderSize);
  EncodeU32(&b[0], kMagic);
  EncodeU16(&b[4], kVersion);
  EncodeU32(&b[8], first_new_id);
  Append(b);
}

void BadJournal::Intend(const BadIntent& intent) {
  Append(Record(kIntent, intent));
  pending_ = intent;
}

void BadJournal::Finish(uint32_t uid) {
  BadIntent i;
  i.uid = uid;
  // The done record needs just the unique id; the other fields keep their defaults and the tag is
  // empty.
  Append(Record(kDone, i));
  done_.insert(uid);
  pending_.reset();
}

void BadJournal::Remove() {
  if (file_.is_open()) file_.Close();
  files_.Remove(path_);
}

void BadJournal::Append(const std::vector<uint8_t>& bytes) {
  file_.PWrite(length_, bytes.data(), bytes.size());
  // Flushed on every append, so that an intent is handed over before the caller stores the
  // message.
  file_.Flush();
  length_ += bytes.size();
}

}  // namespace kv
