#pragma once

// The per-area entry of the area walker's purge and untoss modes
// ("Purging areas", "UnToss areas"): reads the area's record, leaves out
// what is not to be maintained, opens the area in the main slot and purges
// (maint/purge.h) or untosses (maint/untoss.h) it.
//
// Left out: netmail areas (directories of *.msg files), pass-through areas
// unless PurgePassThrough is set, areas whose files do not exist (nothing
// to maintain; no empty base is made for them), areas whose data file is
// in use (locked), and an area that the second slot holds open (the run
// closes that slot before its purge, so this does not happen there).
//
// Errors: as PurgeArea and UntossArea; opening the area as MessageBase::Open.

#include <cstddef>
#include <ctime>

#include "maint/purge.h"
#include "maint/untoss.h"
#include "msgbase/message_base.h"
#include "run/run.h"

namespace kv {

enum class MaintainMode { kPurge, kUntoss };

// What the walker keeps across the areas of one maintenance pass.
struct MaintainPass {
  // The compression totals; reset when the walker starts in purge mode.
  PurgeTotals totals;
  // The walker's echo list, which collects the areas that the purge
  // rewrites (null when none is kept).
  EchoList* echo_list = nullptr;
};

enum class MaintainOutcome { kDone, kLeftOut, kLocked };

// Maintains the area at `pos` of the area index.
MaintainOutcome MaintainArea(MessageBase& base, size_t pos, MaintainMode mode, MaintainPass& pass);

}  // namespace kv
