#include "msgbase/squish_rewrite.h"

#include <algorithm>
#include <vector>

#include "msgbase/message_io.h"
#include "msgbase/squish_area.h"
#include "run/bytes.h"
#include "run/dates.h"
#include "run/text.h"

namespace kv {
namespace {

constexpr uint64_t kEmptyBase = SquishBaseHeader::kEncodedSize;

}  // namespace

bool SquishRewritable(MessageBase& base, SlotId slot) {
  AreaSlot& s = base.slot(slot);
  return s.usable() && SquishOf(s).sqd.is_open() && SquishOf(s).sqi.is_open() && !s.files().damaged;
}

SquishRewriter::SquishRewriter(MessageBase& base, SlotId slot)
    : base_(base),
      slot_id_(slot),
      cfg_(base.cfg()),
      slot_(base.slot(slot)),
      area_(slot_.area),
      h_(SquishOf(slot_).header),
      reader_(SquishOf(slot_).sqd),
      index_(SquishOf(slot_).sqi) {}

AreaSize SquishRewriter::Size() {
  AreaSize s;
  s.bytes = SquishOf(slot_).sqd.Length() + SquishOf(slot_).sqi.Length();
  s.empty = s.bytes <= kEmptyBase;
  return s;
}

// The free frames of the base, counted along their chain.
uint32_t SquishRewriter::CountFreedRoom() {
  uint32_t n = 0;
  const uint64_t most = h_.end_of_file / SquishFrameHeader::kEncodedSize + 1;
  for (uint32_t off = h_.first_free_frame; off >= kEmptyBase && n < most;) {
    std::string_view raw = reader_.Read(off, SquishFrameHeader::kEncodedSize);
    SquishFrameHeader fh;
    if (!fh.DecodeFrom(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(raw.data()), raw.size())))
      break;
    ++n;
    off = fh.next_frame;
  }
  return n;
}

void SquishRewriter::LowerLastRead(uint32_t messages) {
  File sql = base_.io().files.OpenExisting(area_.path + ".sql", Files::kReadWrite);
  if (!sql.is_open()) return;
  std::vector<uint8_t> buf(4096);
  for (uint64_t at = 0;;) {
    size_t got = sql.PRead(at, buf.data(), buf.size());
    got -= got % 4;
    if (got == 0) break;
    bool changed = false;
    for (size_t i = 0; i < got; i += 4) {
      if (DecodeU32(&buf[i]) > messages) {
        EncodeU32(&buf[i], messages);
        changed = true;
      }
    }
    if (changed) sql.PWrite(at, buf.data(), got);
    at += got;
  }
  sql.Flush();
}

void SquishRewriter::Pass(PassRead what, const std::function<bool(const StoredPosition&)>& fn) {
  for (uint32_t pos = 0; pos < h_.message_count; ++pos) {
    const SquishIndexRecord rec = index_.At(pos);
    if (rec.frame_offset == 0) continue;
    StoredPosition p{pos, rec.unique_id, 0};
    if (what == PassRead::kArrivals) {
      SquishFrameHeader fh;
      std::string_view header;
      if (!ReadMessageFrame(reader_, rec.frame_offset, &fh, &header)) {
        ReportDamaged(pos);
        continue;
      }
      p.arrival = StoredArrival(header);
    }
    if (!fn(p)) break;
  }
}

void SquishRewriter::ReportDamaged(uint32_t pos) {
  ++damaged_;
  base_.ReportDamagedMessage(slot_id_, pos);
}

RewriteResult SquishRewriter::Rewrite(const KeepRule& rule, time_t now) {
  Files& files = base_.io().files;
  const std::string path = area_.path;
  now_ = now;
  RewriteResult r;
  // The index is made first: a data file found aside without its index is
  // never taken for an unfinished squash's.
  File qi = files.OpenOrCreate(AsideIndex(path), true);
  File qd = files.OpenOrCreate(AsideData(path), true);
  r.copied = Copy(rule, qd, qi);
  r.damaged = damaged_;
  base_.Close(slot_id_, false);
  r.bytes_after = qd.Length() + qi.Length();
  qd.Flush();
  qi.Flush();
  qd.Close();
  qi.Close();
  if (r.bytes_after == kEmptyBase) {
    // The data file first: an index without it is no area.
    for (const char* ext : {".sqd", ".sqi", ".sql"}) files.Remove(path + ext);
    RemoveAside(files, path);
    r.removed = true;
  } else {
    InstallAside(files, path);
  }
  return r;
}

uint32_t SquishRewriter::Copy(const KeepRule& rule, File& qd, File& qi) {
  BufferedOut data(qd);
  BufferedOut index(qi);
  SquishBaseHeader nh = h_;
  nh.message_count = 0;
  nh.highest_message = 0;
  nh.first_frame = nh.last_frame = nh.first_free_frame = nh.last_free_frame = 0;
  nh.end_of_file = SquishBaseHeader::kEncodedSize;
  data.Put(nh.Encode());

  SquishFrameHeader last;
  uint32_t last_offset = 0;
  for (uint32_t pos = 0; pos < h_.message_count; ++pos) {
    const SquishIndexRecord rec = index_.At(pos);
    if (rec.frame_offset == 0) continue;
    const KeepMessage keep = rule.ahead(pos, rec.unique_id);
    if (keep == KeepMessage::kLeave) continue;
    SquishFrameHeader fh;
    std::string_view header;
    if (!ReadMessageFrame(reader_, rec.frame_offset, &fh, &header)) {
      ReportDamaged(pos);
      continue;
    }
    if (keep == KeepMessage::kByArrival && !rule.by_arrival(StoredArrival(header))) continue;
    SquishMessageHeader mh;
    mh.DecodeFrom(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(header.data()), header.size()));

    SquishFrameHeader nf;
    const uint32_t at = static_cast<uint32_t>(data.offset());
    nf.prev_frame = last_offset;
    CopyMessage(data, rec.frame_offset, fh, mh, &nf);
    nf.next_frame = static_cast<uint32_t>(data.offset());
    scratch_.clear();
    nf.EncodeTo(scratch_);
    data.Patch(at, scratch_);
    scratch_.clear();
    SquishIndexRecord{at, rec.unique_id, rec.name_hash}.EncodeTo(scratch_);
    index.Put(scratch_);

    if (nh.first_frame == 0) nh.first_frame = at;
    nh.last_frame = at;
    last = nf;
    last_offset = at;
    ++nh.message_count;
    // A copy keeps its unique id; the next one given stays above every
    // id the area ever gave.
    nh.next_unique_id = std::max(nh.next_unique_id, rec.unique_id + 1);
  }
  if (last_offset != 0) {
    last.next_frame = 0;
    data.Patch(last_offset, last.Encode());
  }
  nh.highest_message = nh.message_count;
  nh.end_of_file = static_cast<uint32_t>(data.offset());
  data.Patch(0, nh.Encode());
  data.Drain();
  index.Drain();
  return nh.message_count;
}

// The stored header of the copy, as the write path writes a purge
// rewrite of what the reader loaded.
SquishMessageHeader SquishRewriter::RewrittenHeader(const SquishMessageHeader& mh) const {
  SquishMessageHeader out = mh;
  out.attributes = (mh.attributes & kRewriteMask) | (mh.attributes & 0xFFFF0000u);
  out.from = CutTo(mh.from, kNameLimit);
  out.to = CutTo(mh.to, kNameLimit);
  out.subject = CutTo(mh.subject, kSubjectLimit);
  if (out.date_arrived == 0) out.date_arrived = StampOf(now_);
  std::string date = mh.fts_date;
  if (std::all_of(date.begin(), date.end(), IsBlank)) date = FtsDateOf(now_);
  if (date.size() < kFtsDateLength) date.append(kFtsDateLength - date.size(), ' ');
  out.fts_date = CutTo(date, kFtsDateLength);
  out.utc_offset = 0;
  out.reply_to = 0;
  out.replies.fill(0);
  out.unique_id = 0;
  return out;
}

void SquishRewriter::CopyMessage(BufferedOut& data, uint32_t offset, const SquishFrameHeader& fh,
                                 const SquishMessageHeader& mh, SquishFrameHeader* nf) {
  const uint32_t length = std::min(fh.message_length, fh.frame_length);
  const uint64_t total = length > SquishMessageHeader::kEncodedSize + 1
                             ? length - SquishMessageHeader::kEncodedSize - 1
                             : 0;
  const uint64_t from = uint64_t{offset} + kSquishMessageHeadersSize;

  // The control block lies within the first read buffer of the frame,
  // as the reader takes it.
  const size_t first = static_cast<size_t>(std::min<uint64_t>(total, ReadBufferSize(cfg_)));
  std::string_view head = reader_.Read(from, first);
  std::string_view control_view;
  size_t text_start = 0;
  SplitControl(head, fh.control_length, &control_view, &text_start);
  const std::string control_raw(control_view);

  Message probe(BufferKind::kExport);
  probe.saved_scanned = static_cast<uint16_t>(mh.attributes >> 16);
  WriteOptions opt;
  opt.purging = true;
  const bool strip = StripCondition(base_, probe, area_, opt);
  const std::string control =
      RewrittenControl(base_, area_, control_raw, probe.saved_scanned, strip);

  static constexpr char kFrameSpace[SquishFrameHeader::kEncodedSize] = {};
  data.Put(std::string_view(kFrameSpace, sizeof kFrameSpace));
  scratch_.clear();
  RewrittenHeader(mh).EncodeTo(scratch_);
  data.Put(scratch_);
  data.Put(control);

  // The text up to its first NUL, through the SaveControlInfo cut.
  const TextCut cut = ChooseCut(cfg_, area_, strip);
  ControlInfoFilter filter(cut);
  std::string kept;
  uint64_t text_length = 0;
  for (uint64_t at = text_start; at < total;) {
    std::string_view piece = reader_.Read(
        from + at, static_cast<size_t>(std::min<uint64_t>(FrameReader::kBufferSize, total - at)));
    if (piece.empty()) break;
    const size_t nul = piece.find('\0');
    const bool ends = nul != std::string_view::npos;
    if (ends) piece = piece.substr(0, nul);
    if (cut == TextCut::kWhole) {
      data.Put(piece);
      text_length += piece.size();
    } else {
      kept.clear();
      filter.Feed(piece, kept);
      data.Put(kept);
      text_length += kept.size();
    }
    if (ends) break;
    at += piece.size();
  }
  kept.clear();
  filter.Finish(kept);
  data.Put(kept);
  text_length += kept.size();
  data.Put(std::string_view("\0", 1));

  const uint64_t message_length =
      SquishMessageHeader::kEncodedSize + control.size() + text_length + 1;
  nf->frame_length = static_cast<uint32_t>(message_length);
  nf->message_length = static_cast<uint32_t>(message_length);
  nf->control_length = static_cast<uint32_t>(control.size());
  nf->frame_type = SquishFrameHeader::kTypeMessage;
}

}  // namespace kv
