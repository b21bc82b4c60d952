#include "maint/maintain.h"

namespace kv {

MaintainOutcome MaintainArea(MessageBase& base, size_t pos, MaintainMode mode, MaintainPass& pass) {
  AreaRecord area = base.store().Read(pos);
  if (area.type == kNetArea) return MaintainOutcome::kLeftOut;
  if (area.passthrough && !base.cfg().purge_passthrough) return MaintainOutcome::kLeftOut;
  if (!AreaBaseExists(base.io().files, area)) return MaintainOutcome::kLeftOut;

  if (base.Open(SlotId::kMain, std::move(area), /*with_ring=*/false) == OpenResult::kLocked)
    return MaintainOutcome::kLocked;
  if (base.slot(SlotId::kMain).borrowed()) {
    // The second slot holds the area: its files are not to be replaced
    // under it.
    base.Close(SlotId::kMain, false);
    return MaintainOutcome::kLeftOut;
  }
  if (mode == MaintainMode::kPurge) {
    PurgeArea(base, pass.totals, pass.echo_list, base.io().files.Now());
  } else {
    UntossArea(base);
  }
  return MaintainOutcome::kDone;
}

}  // namespace kv
