/*
 * Detects repeated messages by looking up each message's 32-bit key in a fixed-size ring. An
 * area's ring stays in memory with its slot: a new key goes in at once and marks the ring changed,
 * and Withdraw can take it out again while it is still the latest addition. Netmail keeps no ring
 * between calls: each one reads the file in the netmail directory and rewrites it only after an
 * addition. Both ways share TestKey and CheckAndAddKey.
 */
#include "msgbase/dupes.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "msgbase/message_base.h"
#include "run/fatal.h"
#include "run/text.h"

namespace kv {

namespace {

constexpr char kNetmailRingName[] = "dupcheck";

// Truncating first leaves no tail of a longer ring behind the new bytes.
void SaveRing(File& f, const DupeRing& ring) {
  std::vector<uint8_t> bytes = ring.Encode();
  f.Truncate(0);
  f.WriteAt(0, bytes.data(), bytes.size());
  f.Flush();
}

}  // namespace

namespace {

enum class KeyTest { kIgnored, kFound, kNew };

// Whether the first `n` records hold `key`. Eight records are compared at
// a time without a branch between them, which the compiler turns into
// vector compares: a ring of thousands of keys is searched for every
// message.
bool RingHolds(const uint32_t* records, size_t n, uint32_t key) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint32_t hit = 0;
    for (size_t j = 0; j < 8; ++j) hit |= static_cast<uint32_t>(records[i + j] == key);
    if (hit != 0) return true;
  }
  // The remainder: with n = 19 the blocks cover records 0 to 15 and this loop 16 to 18.
  for (; i < n; ++i)
    if (records[i] == key) return true;
  return false;
}

// Whether the ring holds the key; an empty key and a ring whose records in
// use exceed `limit` are ignored.
KeyTest TestKey(const DupeRing& ring, uint32_t key, uint32_t limit, const RunIo& run) {
  if (key == 0) {
    run.Log(10, "Empty magic number!");
    return KeyTest::kIgnored;
  }
  const size_t n = ring.records.size();
  if (n == 0 || ring.records_in_use > limit) return KeyTest::kIgnored;
  // Counters spoilt on disk are used as they are, but never past the ring.
  const size_t in_use = std::min<size_t>(ring.records_in_use, n);
  if (!RingHolds(ring.records.data(), in_use, key)) return KeyTest::kNew;
  if (run.log.Enabled(10))
    run.Log(10, Format("Duped magic number - %lx", static_cast<unsigned long>(key)));
  return KeyTest::kFound;
}

}  // namespace

DupeAddition CheckAndAddKey(DupeRing& ring, uint32_t key, uint32_t limit, const RunIo& run,
                            int* reason) {
  DupeAddition a;
  *reason = 0;
  const KeyTest test = TestKey(ring, key, limit, run);
  if (test == KeyTest::kFound) *reason = 1;
  if (test != KeyTest::kNew) return a;
  const size_t n = ring.records.size();

  if (run.log.Enabled(12))
    run.Log(12, Format("Magic number - %lx", static_cast<unsigned long>(key)));
  // The counters and the overwritten record are saved before they change, since Withdraw restores
  // from them.
  a.previous_position = ring.position;
  a.previous_in_use = ring.records_in_use;
  if (ring.records_in_use < n) ++ring.records_in_use;
  // The position counts from 1 and names the record written last. With n = 4, position 3 leads to
  // 4 and writes records[3]; position 4 gives 5, wraps to 1 and overwrites records[0]. A stored
  // position beyond the ring also restarts at 1.
  uint32_t pos = uint32_t{ring.position} + 1;
  if (pos > n) pos = 1;
  ring.position = static_cast<uint16_t>(pos);
  a.previous_record = ring.records[pos - 1];
  ring.records[pos - 1] = key;
  a.added = true;
  a.key = key;
  a.position = ring.position;
  return a;
}

DupeAddition CheckAndAdd(MessageBase& base, Message& m) {
  AreaRing& f = base.slot(SlotId::kMain).files().dupes;
  if (!f.loaded) {
    m.dupe_reason = 0;
    if (m.magic == 0) base.io().Log(10, "Empty magic number!");
    return {};
  }
  DupeAddition a =
      CheckAndAddKey(f.ring, m.magic, base.cfg().duplicates, base.io(), &m.dupe_reason);
  if (a.added) {
    // Ties the addition to this ring, so that Withdraw passes over a ring with another generation.
    a.ring_generation = f.generation;
    f.changed = true;
  }
  return a;
}

// Undoes one addition and returns whether it did. Several additions can be withdrawn only newest
// first, because each undo brings back the state the one before it left.
bool Withdraw(MessageBase& base, const DupeAddition& addition) {
  if (!addition.added) return false;
  for (SlotId id : {SlotId::kMain, SlotId::kSecond}) {
    AreaSlot& s = base.slot(id);
    if (!s.usable()) continue;
    AreaRing& f = s.files().dupes;
    if (!f.loaded || f.generation != addition.ring_generation) continue;
    DupeRing& ring = f.ring;
    // Only while the ring still stands as that check left it.
    if (ring.position != addition.position || addition.position == 0 ||
        addition.position > ring.records.size() ||
        ring.records[addition.position - 1] != addition.key) {
      return false;
    }
    ring.records[addition.position - 1] = addition.previous_record;
    ring.position = addition.previous_position;
    ring.records_in_use = addition.previous_in_use;
    f.changed = true;
    return true;
  }
  return false;
}

namespace {

// The netmail ring of a directory, opened (created with an empty ring
// when missing) and read.
struct NetmailRing {
  File file;
  DupeRing ring;
};

// The name is appended directly, so `netmail_dir` must end with its separator.
NetmailRing OpenNetmailRing(const RunIo& run, size_t n, const std::string& netmail_dir) {
  const std::string path = netmail_dir + kNetmailRingName;
  DupeRing ring = DupeRing::Empty(n);
  int fd = run.files.io().Open(path.c_str(), O_RDWR, 0666);
  File f;
  if (fd >= 0) {
    f = File(run.files, fd, path);
    std::vector<uint8_t> bytes(DupeRing::EncodedSize(n));
    bytes.resize(f.ReadAt(0, bytes.data(), bytes.size()));
    // Decoded into a separate ring, so that a failed decode leaves the empty ring of n records in
    // use.
    DupeRing read;
    if (read.DecodeFrom(bytes, n, nullptr, DupeRing::ShortFile::kZeroFill)) ring = std::move(read);
  } else {
    // Reached only when the plain open failed, so a ring file that opens is never reset here.
    fd = run.files.io().Open(path.c_str(), O_RDWR | O_CREAT, 0666);
    if (fd < 0) RaiseFatal(FatalCode::kOpenCreate, path, errno);
    f = File(run.files, fd, path);
    SaveRing(f, ring);
  }

  return NetmailRing{std::move(f), std::move(ring)};
}

// Zero turns the netmail check off. Taking the smaller value keeps a full ring within the limit
// TestKey applies: 1000 and 500 give 500 records.
size_t NetmailRingSize(const Config& cfg) {
  return cfg.netmail_dupes ? std::min(cfg.duplicates_keyword, cfg.duplicates) : 0;
}

}  // namespace

bool CheckNetmailDupe(const RunIo& run, const Config& cfg, Message& m,
                      const std::string& netmail_dir) {
  if (IsNetmailDupe(run, cfg, m, netmail_dir)) return true;
  RecordNetmailKey(run, cfg, m, netmail_dir);
  return false;
}

// Leaves the key unrecorded, though a missing ring file is created.
bool IsNetmailDupe(const RunIo& run, const Config& cfg, Message& m,
                   const std::string& netmail_dir) {
  const size_t n = NetmailRingSize(cfg);
  m.dupe_reason = 0;
  if (n == 0) return false;
  NetmailRing r = OpenNetmailRing(run, n, netmail_dir);
  r.file.Close();
  if (TestKey(r.ring, m.magic, cfg.duplicates, run) == KeyTest::kFound) m.dupe_reason = 1;
  return m.dupe_reason == 1;
}

void RecordNetmailKey(const RunIo& run, const Config& cfg, const Message& m,
                      const std::string& netmail_dir) {
  const size_t n = NetmailRingSize(cfg);
  if (n == 0 || m.magic == 0) return;
  NetmailRing r = OpenNetmailRing(run, n, netmail_dir);
  int reason = 0;
  // Tests again before adding, so a key already in the ring is not stored twice and the file is
  // not rewritten.
  DupeAddition a = CheckAndAddKey(r.ring, m.magic, cfg.duplicates, run, &reason);
  if (a.added) SaveRing(r.file, r.ring);
  r.file.Close();
}

}  // namespace kv
