#pragma once

// Each format's reply links (msgbase/area_links.h, which tells the formats
// apart): a Squish area keeps the neutral form as it is, in the 44 bytes
// of reply fields of its stored headers; a JAM area keeps ReplyTo,
// Reply1st and ReplyNext (msgbase/jam_links.cc). The contracts are those
// of ReadReplyLinks and WriteReplyLinks.

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "msgbase/area_links.h"

namespace kv {

bool SquishReadReplyLinks(MessageBase& base, SlotId slot, const LinkReads& reads,
                          std::vector<ReplyRecord>* out,
                          const std::function<void(uint32_t pos, const LinkSource&)>& fn);
uint32_t SquishWriteReplyLinks(MessageBase& base, SlotId slot,
                               std::span<const ReplyRecord> records);

bool JamReadReplyLinks(MessageBase& base, SlotId slot, const LinkReads& reads,
                       std::vector<ReplyRecord>* out,
                       const std::function<void(uint32_t pos, const LinkSource&)>& fn);
uint32_t JamWriteReplyLinks(MessageBase& base, SlotId slot, std::span<const ReplyRecord> records);

}  // namespace kv
