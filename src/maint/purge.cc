#include "maint/purge.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include "ftn/control.h"
#include "ftn/message.h"
#include "maint/area_files.h"
#include "msgbase/message_io.h"
#include "run/bytes.h"
#include "run/dates.h"
#include "run/fatal.h"
#include "run/text.h"

namespace kv {
namespace {

// A purge rewrite keeps these attribute bits: Private, Received, Sent,
// Local, Direct.
constexpr uint32_t kRewriteMask = 0x050D;
constexpr uint64_t kEmptyBase = SquishBaseHeader::kEncodedSize;

// "%ldb -> %ldb, %d%%", or with the sizes in K from 1024 bytes on.
std::string Compression(uint64_t before, uint64_t after) {
  if (before < 1024) {
    return Format("%ldb -> %ldb, %d%%", static_cast<long>(before), static_cast<long>(after),
                  static_cast<int>(before == 0 ? 0 : after * 100 / before));
  }
  return Format("%ldK -> %ldK, %d%%", static_cast<long>(before / 1024),
                static_cast<long>(after / 1024), static_cast<int>(after / (before / 100)));
}

// PurgeLastRead: a lastread value above the message count is lowered to it.
void LowerLastRead(Files& files, const std::string& path, uint32_t count) {
  File sql = files.OpenExisting(path, Files::kReadWrite);
  if (!sql.is_open()) return;
  std::vector<uint8_t> buf(4096);
  for (uint64_t at = 0;;) {
    size_t got = sql.PRead(at, buf.data(), buf.size());
    got -= got % 4;
    if (got == 0) break;
    bool changed = false;
    for (size_t i = 0; i < got; i += 4) {
      if (DecodeU32(&buf[i]) > count) {
        EncodeU32(&buf[i], count);
        changed = true;
      }
    }
    if (changed) sql.PWrite(at, buf.data(), got);
    at += got;
  }
  sql.Flush();
}

// Ages and the copy rules of the analysis modes.
class AgeRules {
 public:
  AgeRules(unsigned mode, uint16_t days, time_t now)
      : mode_(mode), days_(days), now_stamp_(StampOf(now)) {}

  uint16_t days() const { return days_; }
  // The analysis counts a message without arrival date as arriving now.
  bool Expired(uint32_t arrived) const {
    return days_ != 0 && arrived != 0 && DaysBetween(arrived, now_stamp_) >= days_;
  }
  // Modes 0 and 1 copy only messages whose arrival date shows them
  // younger than keep days; modes 2 and 3 copy what the analysis marked
  // young. Without keep days everything is copied.
  bool Copies(uint32_t arrived) const {
    if (days_ == 0) return true;
    if (mode_ >= 2) return !Expired(arrived);
    return arrived != 0 && DaysBetween(arrived, now_stamp_) < days_;
  }

 private:
  unsigned mode_;
  uint16_t days_;
  uint32_t now_stamp_;
};

// What the analysis decided.
struct Plan {
  bool squash = false;
  // Which positions are copied, decided ahead (modes 2 and 3, or a message
  // limit, which needs the number of messages copied in advance); empty
  // when the copy decides message by message.
  std::vector<bool> copy;
  uint32_t to_copy = 0;  // set bits of `copy`
};

// The free frames of the base, counted along their chain (mode 3).
uint32_t CountFreeFrames(FrameReader& reader, const SquishBaseHeader& h) {
  uint32_t n = 0;
  const uint64_t most = h.end_of_file / SquishFrameHeader::kEncodedSize + 1;
  for (uint32_t off = h.first_free_frame; off >= kEmptyBase && n < most;) {
    std::string_view raw = reader.Read(off, SquishFrameHeader::kEncodedSize);
    SquishFrameHeader fh;
    if (!fh.DecodeFrom(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(raw.data()), raw.size())))
      break;
    ++n;
    off = fh.next_frame;
  }
  return n;
}

class Squash {
 public:
  Squash(MessageBase& base, time_t now)
      : base_(base),
        cfg_(base.cfg()),
        slot_(base.slot(SlotId::kMain)),
        area_(slot_.area),
        h_(SquishOf(slot_).header),
        reader_(SquishOf(slot_).sqd),
        index_(SquishOf(slot_).sqi),
        rules_(cfg_.purge_analyse, area_.days, now),
        now_(now) {}

  // The analysis: whether to squash, and which messages stay when that is
  // known only after reading every header.
  Plan Analyse() {
    Plan plan;
    const unsigned mode = cfg_.purge_analyse;
    const bool has_free = h_.first_free_frame != 0;
    const uint32_t free_frames = has_free && mode == 3 ? CountFreeFrames(reader_, h_) : 0;
    const bool limited = !area_.passthrough && h_.max_messages != 0;
    const bool analyse = rules_.days() != 0 && (mode >= 2 || (mode == 1 && !has_free));
    bool squash = has_free || (mode == 0 && rules_.days() != 0);

    // One pass over the headers: the copy bit of every message and the
    // expired ones. Mode 1 needs no more than the first expired message
    // unless the limit needs the count of what is copied.
    uint32_t expired = 0;
    if (analyse || (squash && limited)) {
      plan.copy.assign(h_.message_count, false);
      for (uint32_t pos = 0; pos < h_.message_count; ++pos) {
        const SquishIndexRecord rec = index_.At(pos);
        if (rec.frame_offset == 0) continue;
        SquishFrameHeader fh;
        std::string_view header;
        if (!ReadMessageFrame(reader_, rec.frame_offset, &fh, &header)) {
          ReportDamaged(pos);
          continue;
        }
        const uint32_t arrived = StoredArrival(header);
        if (rules_.Expired(arrived)) {
          ++expired;
          if (mode == 1 && !limited) break;
        }
        if (rules_.Copies(arrived)) {
          plan.copy[pos] = true;
          ++plan.to_copy;
        }
      }
    }
    if (analyse) squash = has_free || expired != 0;
    if (mode == 3 &&
        (uint64_t{free_frames} + expired) * 100 < uint64_t{cfg_.purge_procents} * h_.message_count)
      squash = false;
    plan.squash = squash;
    // Modes 0 and 1 without a limit decide message by message.
    if (!limited && mode < 2) plan.copy.clear();
    return plan;
  }

  // Writes the messages that stay into the aside files `qd` and `qi`.
  void Copy(const Plan& plan, File& qd, File& qi) {
    BufferedOut data(qd);
    BufferedOut index(qi);
    SquishBaseHeader nh = h_;
    nh.message_count = 0;
    nh.highest_message = 0;
    nh.first_frame = nh.last_frame = nh.first_free_frame = nh.last_free_frame = 0;
    nh.end_of_file = SquishBaseHeader::kEncodedSize;
    data.Put(nh.Encode());

    // The message limit, applied as storing the copies one by one would
    // apply it: the first `skip` copies stay, and of the rest the last
    // ones, as many as the limit leaves room for.
    const bool limited = !area_.passthrough && h_.max_messages != 0 && !plan.copy.empty();
    const uint64_t skip = h_.skip_count;
    const uint64_t room = std::max<uint64_t>(h_.max_messages, skip + 1);
    const uint64_t tail = room - skip;
    const bool trims = limited && plan.to_copy > room;

    uint64_t candidate = 0;
    SquishFrameHeader last;
    uint32_t last_offset = 0;
    for (uint32_t pos = 0; pos < h_.message_count; ++pos) {
      const SquishIndexRecord rec = index_.At(pos);
      if (rec.frame_offset == 0) continue;
      if (!plan.copy.empty()) {
        if (!plan.copy[pos]) continue;
        const uint64_t k = candidate++;
        if (trims && k >= skip && k < plan.to_copy - tail) continue;
      }
      SquishFrameHeader fh;
      std::string_view header;
      if (!ReadMessageFrame(reader_, rec.frame_offset, &fh, &header)) {
        ReportDamaged(pos);
        continue;
      }
      if (plan.copy.empty() && !rules_.Copies(StoredArrival(header))) continue;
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
    copied_ = nh.message_count;
  }

  uint32_t copied() const { return copied_; }
  uint32_t damaged() const { return damaged_; }

 private:
  void ReportDamaged(uint32_t pos) {
    ++damaged_;
    base_.ReportDamagedMessage(SlotId::kMain, pos);
  }

  // The stored header of the copy, as the write path writes a purge
  // rewrite of what the reader loaded.
  SquishMessageHeader RewrittenHeader(const SquishMessageHeader& mh) const {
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

  // The control block of the copy. A block of plain kludge lines is kept
  // byte for byte; anything else goes through the parser and the write
  // path's rules, as a rewrite through the write path would.
  std::string RewrittenControl(std::string_view control, const Message& probe, bool strip) const {
    const bool drop_unknown = strip && cfg_.save_left_kludges == 1;
    const bool bad_run_area =
        base_.settings().bad_run && area_.type != kBadArea && area_.type != kDupeArea;
    const bool plain = (control.empty() || control[0] == '\x01') &&
                       control.find_first_of("\r") == std::string_view::npos &&
                       control.find(
                           "\x01"
                           "ATTACN:") == std::string_view::npos &&
                       !(bad_run_area && control.find("\x01"
                                                      "AREA:") != std::string_view::npos);
    if (plain && !drop_unknown) {
      std::string block(control);
      block.push_back('\0');
      return block;
    }
    Message m(BufferKind::kExport);
    m.saved_scanned = probe.saved_scanned;
    const ControlOptions copt{
        cfg_, {}, area_.tag, false, base_.settings().bad_run, base_.settings().program_name};
    ParseControlLines(m, control, ControlKind::kStored, copt);
    WriteOptions opt;
    opt.purging = true;
    opt.keep_addresses = true;
    return BuildControlBlock(base_, m, area_, opt, strip);
  }

  // Copies one message frame; fills the lengths of `nf`.
  void CopyMessage(BufferedOut& data, uint32_t offset, const SquishFrameHeader& fh,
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
    const std::string control = RewrittenControl(control_raw, probe, strip);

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

  MessageBase& base_;
  const Config& cfg_;
  AreaSlot& slot_;
  const AreaRecord& area_;
  const SquishBaseHeader& h_;
  FrameReader reader_;
  IndexReader index_;
  AgeRules rules_;
  time_t now_;
  uint32_t copied_ = 0;
  uint32_t damaged_ = 0;
  std::vector<uint8_t> scratch_;  // one encoded record at a time
};

}  // namespace

uint32_t RewriteKeeping(MessageBase& base, const std::function<bool(uint32_t)>& keep, time_t now) {
  Files& files = base.io().files;
  AreaSlot& slot = base.slot(SlotId::kMain);
  if (!slot.usable() || !SquishOf(slot).sqd.is_open() || !SquishOf(slot).sqi.is_open() ||
      SquishOf(slot).damaged) {
    base.Close(SlotId::kMain, false);
    return 0;
  }
  const std::string path = slot.area.path;
  const SquishArea& f = SquishOf(slot);
  Plan plan;
  plan.squash = true;
  plan.copy.assign(f.header.message_count, false);
  IndexReader index(SquishOf(slot).sqi);
  for (uint32_t pos = 0; pos < f.header.message_count; ++pos) {
    const SquishIndexRecord rec = index.At(pos);
    if (rec.frame_offset != 0 && keep(rec.unique_id)) {
      plan.copy[pos] = true;
      ++plan.to_copy;
    }
  }
  Squash squash(base, now);
  File qi = files.OpenOrCreate(AsideIndex(path), true);
  File qd = files.OpenOrCreate(AsideData(path), true);
  squash.Copy(plan, qd, qi);
  base.Close(SlotId::kMain, false);
  const uint64_t after = qd.Length() + qi.Length();
  qd.Flush();
  qi.Flush();
  qd.Close();
  qi.Close();
  if (after == kEmptyBase) {
    for (const char* ext : {".sqd", ".sqi", ".sql"}) files.Remove(path + ext);
    RemoveAside(files, path);
  } else {
    InstallAside(files, path);
  }
  return squash.copied();
}

std::string TotalCompressingLine(const PurgeTotals& totals) {
  if (totals.before == 0 || totals.after == 0) return {};
  return "Total compressing: " + Compression(totals.before, totals.after);
}

PurgeResult PurgeArea(MessageBase& base, PurgeTotals& totals, EchoList* echo_list, time_t now) {
  const RunIo io = base.io();
  Files& files = io.files;
  AreaSlot& slot = base.slot(SlotId::kMain);
  PurgeResult r;
  // A base whose header does not hold was reported when it was opened;
  // it is left as it is.
  if (!slot.usable() || !SquishOf(slot).sqd.is_open() || !SquishOf(slot).sqi.is_open() ||
      SquishOf(slot).damaged) {
    base.Close(SlotId::kMain, false);
    return r;
  }
  const std::string tag = slot.area.tag;
  const std::string path = slot.area.path;
  const bool bad_area = slot.area.type == kBadArea;

  // Files left aside by a run that ended early: an unfinished squash, or,
  // for BadArea, messages that a BAD run had not placed yet; those stay.
  if (bad_area)
    KeepLeftovers(io, tag, path);
  else
    RemoveAside(files, path);

  SquishArea& f = SquishOf(slot);
  r.messages_before = f.header.message_count;
  r.bytes_before = f.sqd.Length() + f.sqi.Length();
  if (base.cfg().purge_last_read) LowerLastRead(files, path + ".sql", r.messages_before);
  if (r.bytes_before <= kEmptyBase) {
    base.Close(SlotId::kMain, false);
    return r;
  }

  Squash squash(base, now);
  const Plan plan = squash.Analyse();
  if (!plan.squash) {
    r.damaged = squash.damaged();
    base.Close(SlotId::kMain, false);
    return r;
  }

  // The index is made first: a data file found aside without its index is
  // never taken for an unfinished squash's.
  File qi = files.OpenOrCreate(AsideIndex(path), true);
  File qd = files.OpenOrCreate(AsideData(path), true);
  squash.Copy(plan, qd, qi);
  r.squashed = true;
  r.copied = squash.copied();
  r.damaged = squash.damaged();
  base.Close(SlotId::kMain, false);
  r.bytes_after = qd.Length() + qi.Length();
  qd.Flush();
  qi.Flush();
  qd.Close();
  qi.Close();

  if (r.bytes_after == kEmptyBase) {
    // The data file first: an index without it is no area.
    for (const char* ext : {".sqd", ".sqi", ".sql"}) files.Remove(path + ext);
    RemoveAside(files, path);
  } else {
    InstallAside(files, path);
    if (echo_list != nullptr && r.copied != 0) echo_list->Add(tag);
  }

  if (r.copied == r.messages_before && r.bytes_after >= r.bytes_before) return r;
  totals.before += r.bytes_before;
  totals.after += r.bytes_after;
  const std::string line =
      Format("Purge %s: %ld -> %ld (", tag.c_str(), static_cast<long>(r.messages_before),
             static_cast<long>(r.copied)) +
      Compression(r.bytes_before, r.bytes_after) + ")";
  io.Log(1, line);
  io.Print(line + "\r\n");
  return r;
}

}  // namespace kv
