// The reply links of a Squish area (msgbase/area_links.h): read through
// the buffered readers of the index and the data file, written back as the
// 44 bytes of reply fields of each stored header that changed.

#include <algorithm>

#include "msgbase/link_formats.h"
#include "msgbase/message_io.h"
#include "msgbase/squish_area.h"
#include "msgbase/squish_files.h"
#include "run/bytes.h"

namespace kv {

bool SquishReadReplyLinks(MessageBase& base, SlotId slot, const LinkReads& reads,
                          std::vector<ReplyRecord>* out,
                          const std::function<void(uint32_t pos, const LinkSource&)>& fn) {
  SquishArea& f = SquishOf(base.slot(slot));
  const uint32_t count = f.header.message_count;
  FrameReader reader(f.sqd);
  IndexReader index(f.sqi);
  out->assign(count, ReplyRecord{});
  for (uint32_t pos = 0; pos < count; ++pos) {
    ReplyRecord& r = (*out)[pos];
    const SquishIndexRecord rec = index.At(pos);
    if (rec.frame_offset == 0) continue;
    SquishFrameHeader fh;
    SquishMessageHeader mh;
    if (!ReadStoredHeaders(reader, rec.frame_offset, &fh, &mh)) {
      base.ReportDamagedMessage(slot, pos);
      return false;
    }
    r.id = rec.unique_id;
    r.locator = rec.frame_offset;
    r.stored[kReplyTo] = mh.reply_to;
    std::copy(mh.replies.begin(), mh.replies.end(), r.stored.begin() + kFirstReply);
    r.stored[kReplySlots] = mh.unique_id;
    r.links = r.stored;

    LinkSource source;
    source.subject = mh.subject;
    const uint32_t length = std::min(fh.message_length, fh.frame_length);
    const uint64_t data =
        length > SquishMessageHeader::kEncodedSize ? length - SquishMessageHeader::kEncodedSize : 0;
    const uint64_t from = uint64_t{rec.frame_offset} + kSquishMessageHeadersSize;
    if (reads.head != 0) {
      source.head = reader.Read(from, static_cast<size_t>(std::min<uint64_t>(data, reads.head)));
    } else if (reads.control) {
      const size_t first =
          static_cast<size_t>(std::min<uint64_t>(data, ReadBufferSize(base.cfg())));
      size_t text_start = 0;
      SplitControl(reader.Read(from, first), fh.control_length, &source.control, &text_start);
    }
    fn(pos, source);
  }
  return true;
}

uint32_t SquishWriteReplyLinks(MessageBase& base, SlotId slot,
                               std::span<const ReplyRecord> records) {
  SquishArea& f = SquishOf(base.slot(slot));
  uint32_t changed = 0;
  for (const ReplyRecord& r : records) {
    if (r.locator == 0 || r.links == r.stored) continue;
    uint8_t bytes[sizeof(ReplyFields)];
    for (size_t i = 0; i < r.links.size(); ++i) EncodeU32(bytes + 4 * i, r.links[i]);
    f.sqd.PWrite(
        uint64_t{r.locator} + SquishFrameHeader::kEncodedSize + SquishMessageHeader::kReplyToOffset,
        bytes, sizeof bytes);
    ++changed;
  }
  if (changed != 0) f.sqd.Flush();
  return changed;
}

}  // namespace kv
