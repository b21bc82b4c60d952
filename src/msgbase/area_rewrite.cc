// The rewrite calls of msgbase/area_rewrite.h, told apart by the area's
// format: the Squish squash (msgbase/squish_rewrite.h) or the JAM pack
// (msgbase/jam_rewrite.h).

#include "msgbase/area_rewrite.h"

#include "msgbase/jam_rewrite.h"
#include "msgbase/squish_rewrite.h"

namespace kv {
namespace {

AsideFiles AsideSetOf(const AreaRecord& area) {
  // The format comes from the area's record, not from a slot, so the aside calls need no open
  // base.
  if (area.format == AreaFormat::kJam) return kJamAsideFiles;
  return kSquishAsideFiles;
}

}  // namespace

std::unique_ptr<AreaRewriter> RewriterFor(MessageBase& base, SlotId slot) {
  AreaSlot& s = base.slot(slot);
  // Tested before the format is read from files(); callers must expect a null rewriter.
  if (!s.usable()) return nullptr;
  switch (s.files().format()) {
    case AreaFormat::kSquish:
      if (!SquishRewritable(base, slot)) return nullptr;
      return std::make_unique<SquishRewriter>(base, slot);
    case AreaFormat::kJam:
      if (!JamRewritable(base, slot)) return nullptr;
      return std::make_unique<JamRewriter>(base, slot);
  }
  return nullptr;
}

bool HasAsideFiles(Files& files, const AreaRecord& area) {
  return AnyAside(files, area.path, AsideSetOf(area));
}

void RemoveAside(Files& files, const AreaRecord& area) {
  RemoveAsideFiles(files, area.path, AsideSetOf(area));
}

std::string KeepAside(Files& files, const AreaRecord& area) {
  return KeepAsideFiles(files, area.path, AsideSetOf(area));
}

std::string CopyAside(Files& files, const AreaRecord& area) {
  return CopyBaseFiles(files, area.path, AsideSetOf(area));
}

// `kept` is the base name KeepAside or CopyAside returned; the same record must come with it,
// since its format selects the names.
std::vector<std::string> KeptFileNames(const AreaRecord& area, const std::string& kept) {
  return KeptNames(kept, AsideSetOf(area));
}

uint32_t ForEachStoredMessage(MessageBase& base, SlotId slot, const ReadOptions& opt, Message& m,
                              const std::function<void(Message&)>& fn) {
  uint32_t unread = 0;
  // Counted once: positions added while `fn` runs are not visited.
  const uint32_t count = base.Positions(slot);
  for (uint32_t pos = 0; pos < count; ++pos) {
    const ReadResult r = ReadMessage(base, slot, pos, m, opt);
    if (r.status == ReadStatus::kEmpty) continue;
    // With five positions, one empty and one damaged, `fn` runs three times and the result is 1.
    if (r.status == ReadStatus::kDamaged || !r.loaded) {
      ++unread;
      continue;
    }
    // `m` is filled anew for each position and released after the last, so `fn` must copy what it
    // wants to keep.
    fn(m);
  }
  m.Release();
  return unread;
}

}  // namespace kv
