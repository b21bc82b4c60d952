// Runs the repair the toss journal makes before it appends to a file it
// did not write (RepairedJournal) over arbitrary bytes. Checks that the
// repaired journal is framed and ends cleanly, decodes to the same
// entries as the bytes it came from, and needs no second repair.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "msgbase/toss_journal.h"

namespace {

bool SameEntries(const std::vector<kv::JournalEntry>& a, const std::vector<kv::JournalEntry>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const kv::JournalEntry& x = a[i];
    const kv::JournalEntry& y = b[i];
    if (x.id != y.id || x.packet != y.packet || x.target != y.target || x.name != y.name ||
        x.last_unique_id != y.last_unique_id || x.last_frame != y.last_frame ||
        x.offset != y.offset || x.ordinals != y.ordinals || x.done != y.done)
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  const std::vector<uint8_t> repaired = kv::RepairedJournal(bytes);
  kv::JournalLoadEnd end;
  const std::vector<kv::JournalEntry> after = kv::DecodeJournal(repaired, &end);
  if (end.legacy || end.end != kv::journal_format::FrameEnd::kClean ||
      end.whole_bytes != repaired.size())
    std::abort();
  if (!SameEntries(kv::DecodeJournal(bytes), after)) std::abort();
  if (kv::RepairedJournal(repaired) != repaired) std::abort();
  return 0;
}
