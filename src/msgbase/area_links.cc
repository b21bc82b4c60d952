// The reply-link calls of msgbase/area_links.h, told apart by the area's
// format.

#include "msgbase/area_links.h"

#include "msgbase/link_formats.h"

namespace kv {

// The format comes from the slot's files, so the slot must hold an open area before this call.
bool ReadReplyLinks(MessageBase& base, SlotId slot, const LinkReads& reads,
                    std::vector<ReplyRecord>* out,
                    const std::function<void(uint32_t pos, const LinkSource&)>& fn) {
  if (base.slot(slot).files().format() == AreaFormat::kJam)
    return JamReadReplyLinks(base, slot, reads, out, fn);
  // Whatever is not JAM is taken as Squish: a third format needs its own test here and in
  // WriteReplyLinks.
  return SquishReadReplyLinks(base, slot, reads, out, fn);
}

uint32_t WriteReplyLinks(MessageBase& base, SlotId slot, std::span<const ReplyRecord> records) {
  if (base.slot(slot).files().format() == AreaFormat::kJam)
    return JamWriteReplyLinks(base, slot, records);
  return SquishWriteReplyLinks(base, slot, records);
}

}  // namespace kv
