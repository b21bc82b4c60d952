#pragma once

// PURGE: removes expired messages from an area and squashes it, that is,
// writes its messages anew without the room of deleted ones.
//
// Whether an area is squashed, and which messages stay, depends on the
// analysis mode (PurgeAnalyse, PurgeProcents): mode 0 squashes every area
// with a keep-days value or with room of freed messages; mode 1 also reads
// the arrivals until the first expired message; modes 2 and 3 mark every
// young message first, and mode 3 squashes only when freed messages and
// expired ones reach PurgeProcents percent of the messages. The area's
// message limit and skip count are applied to what is copied, as storing
// the messages one by one would apply them.
//
// The squash itself belongs to the area's format (msgbase/area_rewrite.h):
// the old files stay complete until the new ones are finished and synced,
// and the area's files make one base at every moment. A run that ends
// before that leaves the area as it was (the leftovers are removed by the
// next purge); one that ends during it leaves what the next opening of
// the area finishes. A copied message keeps its unique id, addresses,
// name hash, scanned state and text; it is stored as the write path
// stores a purge rewrite (attributes Private, Received, Sent, Local and
// Direct with the scanned word, reply links 0, a missing arrival date or
// date string made from now).
//
// Memory: the rewrite's buffers, and one bit per message for the
// analysis, whatever the size of the area.
//
// Errors: new files that cannot be created are fatal error 2, renames that
// fail fatal error 13, read and write errors fatal (7, 11). A damaged
// message is reported ("??? Area %s is damaged or index file is corrupted
// (# %u)", BadLog) and left out; the other messages are copied.

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

#include "msgbase/message_base.h"
#include "run/run.h"

namespace kv {

// Bytes before and after, summed over the areas whose purge line was
// printed in one pass of the area walker.
struct PurgeTotals {
  uint64_t before = 0;
  uint64_t after = 0;
};

// What one purge did.
struct PurgeResult {
  bool squashed = false;
  uint32_t messages_before = 0;
  uint32_t copied = 0;
  uint32_t damaged = 0;  // messages left out because they could not be read
  uint64_t bytes_before = 0;
  uint64_t bytes_after = 0;
};

// Purges the area open in the main slot (opened without dupe ring) and
// closes it. `now` is the moment ages are counted to. A squashed area with
// messages left is added to `echo_list` when that is open. Prints (and,
// with a log, logs at level 1) "Purge %s: ..." for an area that shrank or
// lost messages, and adds its sizes to `totals`.
PurgeResult PurgeArea(MessageBase& base, PurgeTotals& totals, EchoList* echo_list, time_t now);

// Rewrites the area open in the main slot (opened without dupe ring) with
// only the messages whose unique id `keep` accepts (and, of them, what its
// message limit leaves), as a squash writes it, and closes it; an area
// left without messages loses its files. Returns how many messages were
// copied. Prints nothing.
uint32_t RewriteKeeping(MessageBase& base, const std::function<bool(uint32_t)>& keep, time_t now);

// The totals line the walker prints after its last area in purge mode
// ("Total compressing: ..."); empty when either total is 0.
std::string TotalCompressingLine(const PurgeTotals& totals);

}  // namespace kv
