// Stand-ins for the Squish area slots until they are merged: just enough
// of their behaviour for area creation and selection by name.

#include "context.h"
#include "msgbase/squish_area.h"

namespace kv {

MessageBase::~MessageBase() = default;

void OpenArea(Context& ctx, SlotId id, AreaRecord area, bool /*with_ring*/) {
  CloseArea(ctx, id, true);
  AreaSlot& s = ctx.base.slot(id);
  s.area = std::move(area);
  s.open = !ctx.base.area_locked;
}

void CloseArea(Context& ctx, SlotId id, bool /*save_ring*/) {
  AreaSlot& s = ctx.base.slot(id);
  s.open = false;
  s.area.links.Clear();
}

SelectResult SelectArea(Context& ctx, SlotId id, size_t pos) {
  MessageBase& base = ctx.base;
  CloseArea(ctx, id, true);
  AreaRecord area = ctx.store.Read(pos);
  if (area.type == kDeletedArea) {
    if (id == SlotId::kMain) base.current_area_name.clear();
    base.slot(id).area = std::move(area);
    return SelectResult::kDeleted;
  }
  std::string tag = area.tag;
  OpenArea(ctx, id, std::move(area), true);
  if (id == SlotId::kMain) base.current_area_name = tag;
  return base.area_locked ? SelectResult::kLocked : SelectResult::kOpen;
}

}  // namespace kv
