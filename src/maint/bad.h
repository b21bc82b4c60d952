#pragma once

// BAD: tosses the messages kept in BadArea again, now that the
// configuration may have changed (an area added, AutoCreate switched on).
//
// BadArea is read where it is and stays a whole base at every moment.
// Each message goes by the area its kept AREA line names: into that area
// (created with AutoCreate, or with AutoCreateFromBad, which switches
// AutoCreate on for the rest of the run), into DupeArea when its duplicate
// key is in the area's dupe ring (dropped with Killdupes), back into
// BadArea with the reason "Unknown area" or "Locked area", or, when its
// target is locked and cannot take it (BadArea or DupeArea locked, or its
// area locked with LockedAreaBehavior BackUp), into the backup packet
// kvbackup.tkp in the work directory. A message for an area deleted in the
// configuration is dropped, as the toss drops it. A message is written
// back with the addresses it was stored with; the reason it had is
// replaced by the new one.
//
// The decisions are those of the toss for a message whose area is known,
// without the tests that belong to the packet it arrived in (read-only
// and unlinked senders, Secure): that packet is gone.
//
// Exactly once: every placement is journaled (bad_journal.h) before and
// after its write, and the tossed messages leave BadArea only at the end,
// in one rewrite that keeps those written back (RewriteKeeping). A BAD
// that ended early is finished by the next BAD: what was placed is not
// placed again, the message being placed then is checked in its target,
// and the rewrite is made. When a message could not be read, BadArea's
// files are copied first under BadArea's path + ".kept" ("kept_1", ...
// when taken; msgbase/area_rewrite.h) and the run says so. Files that an
// earlier version of BAD left aside are kept the same way before anything
// else is done.
//
// Errors: renames that fail are fatal error 13, files that cannot be
// created fatal error 2; read and write errors are fatal (7, 11).

#include <cstdint>
#include <string>
#include <string_view>

#include "config/config.h"
#include "inbound/toss.h"
#include "msgbase/message_base.h"
#include "run/msgid.h"
#include "run/run.h"

namespace kv {

// The journal of BAD in the work directory.
inline constexpr std::string_view kBadJournalName = "kvbad.jnl";

struct BadResult {
  bool tossed = false;     // false: BadArea was locked or empty
  uint32_t stored = 0;     // into the areas their AREA lines name
  uint32_t dupes = 0;      // into DupeArea
  uint32_t dropped = 0;    // dupes with Killdupes, mail for deleted areas
  uint32_t bad = 0;        // back into BadArea
  uint32_t backed_up = 0;  // into the backup packet
  uint32_t unread = 0;     // could not be read
  std::string kept;        // base name of the copy of BadArea kept; empty when none
};

// Tosses BadArea again. `base` must be built for a run that holds BAD
// (MessageBase::SettingsFor), so that every message is read whole and by
// the area its kept AREA line names. Opens BadArea and (unless Killdupes) DupeArea
// itself and closes them again at the end, together with the main and
// second slots; the run opens them afterwards as usual. Raises run totals
// (tossed, dupes, bad), the areas' statistics, and adds every area it
// stores into to the run's echo list.
BadResult RunBad(const InboundRun& run, Config& cfg, MessageBase& base, MsgidCounter& msgid);

}  // namespace kv
