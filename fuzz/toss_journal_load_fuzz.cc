// Feeds arbitrary bytes to the toss journal's reader (DecodeJournal is
// what Load runs over the file's bytes), framed or of the previous
// version's format. Checks that nothing reads out of bounds, that the
// whole records end within the bytes, and that a clean end means every
// byte was read.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "msgbase/toss_journal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  kv::JournalLoadEnd end;
  uint32_t next_id = 1;
  const std::vector<kv::JournalEntry> entries = kv::DecodeJournal(bytes, &end, &next_id);
  if (end.whole_bytes > size) std::abort();
  if (end.end == kv::journal_format::FrameEnd::kClean && !entries.empty() &&
      end.whole_bytes != size)
    std::abort();
  for (const kv::JournalEntry& e : entries)
    if (e.id >= next_id) std::abort();
  return 0;
}
