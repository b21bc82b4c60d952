#include "msgbase/jam_rewrite.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <span>
#include <utility>

#include "msgbase/jam_kludges.h"
#include "msgbase/message_io.h"
#include "run/bytes.h"
#include "run/dates.h"
#include "run/fatal.h"
#include "run/text.h"

namespace kv {
namespace {

constexpr size_t kFixedPart = JamMessageHeader::kFixedSize;
constexpr uint64_t kOffsetLimit = 0xFFFFFFFFu;  // every JAM offset is 32-bit
constexpr size_t kLastReadChunk = 4096;         // records read at once from .jlr
// The marker's text, for a sysop who finds it.
constexpr std::string_view kPackedNote =
    "The new files of a pack stand complete beside this area; opening it gives them their "
    "names.\r\n";

std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

uint32_t WordAt(std::string_view fixed, size_t offset) {
  return DecodeU32(AsBytes(fixed).data() + offset);
}

std::string PathOf(const std::string& path, std::string_view ext) {
  return path + std::string(ext);
}

void RenameOrFail(Files& files, const std::string& from, const std::string& to) {
  if (files.io().Rename(from.c_str(), to.c_str()) != 0)
    RaiseFatal(FatalCode::kRenameMove, from, errno);
}

// Writes ActiveMsgs (and ModCounter one up) into the fixed header of the
// .jhr at `jhr_path`, synced.
void WriteActiveMsgs(Files& files, const std::string& jhr_path, uint32_t active) {
  File jhr = files.OpenExisting(jhr_path, Files::kReadWrite);
  if (!jhr.is_open()) return;
  uint8_t words[8];
  if (jhr.PRead(JamBaseHeader::kModCounterOffset, words, sizeof words) != sizeof words) return;
  if (DecodeU32(words + 4) == active) return;
  EncodeU32(words, DecodeU32(words) + 1);
  EncodeU32(words + 4, active);
  jhr.PWrite(JamBaseHeader::kModCounterOffset, words, sizeof words);
  jhr.Flush();
}

// The records of the .jdx at `path` that name a message.
uint32_t NamedRecords(Files& files, const std::string& jdx_path) {
  File jdx = files.TryOpenRead(jdx_path);
  if (!jdx.is_open()) return 0;
  JamIndexReader index(jdx);
  const uint64_t records = jdx.Length() / JamIndexRecord::kEncodedSize;
  uint32_t named = 0;
  for (uint64_t pos = 0; pos < records && pos < UINT32_MAX; ++pos)
    named += !index.At(static_cast<uint32_t>(pos)).empty();
  return named;
}

// Steps 3 to 7 of the install (msgbase/jam_rewrite.h), from where a run
// that ended left them. `active`: the messages of the new base, or none
// when they are to be counted from its index.
void FinishInstall(Files& files, const std::string& path, std::optional<uint32_t> active) {
  const std::string jhr = PathOf(path, kJamHeaderExt);
  const std::string jdx = PathOf(path, kJamIndexExt);
  // The old base shows no messages while the new files take its names:
  // its count first (a count lower than its messages is what a commit
  // that stopped before its fixed header leaves), then its index.
  if (files.Exists(PathOf(path, kJamAsideFiles[0].aside))) WriteActiveMsgs(files, jhr, 0);
  if (files.Exists(PathOf(path, kJamAsideFiles[2].aside))) {
    if (File old = files.OpenExisting(jdx, Files::kReadWrite); old.is_open()) {
      old.Truncate(0);
      old.Flush();
    }
  }
  for (const AsideFile& f : kJamAsideFiles) {
    const std::string from = PathOf(path, f.aside);
    if (files.Exists(from)) RenameOrFail(files, from, PathOf(path, f.base));
  }
  files.SyncDirectoryOf(path);
  // The new fixed header counts no messages until its index has its name.
  WriteActiveMsgs(files, jhr, active ? *active : NamedRecords(files, jdx));
  files.Remove(PathOf(path, kJamPackedExt));
  files.SyncDirectoryOf(path);
}

// Gives the finished new base standing aside the area's names.
void Install(Files& files, const std::string& path, uint32_t active) {
  files.SyncDirectoryOf(path);
  files.WriteSynced(PathOf(path, kJamPackedExt), kPackedNote, O_TRUNC);
  files.SyncDirectoryOf(path);
  FinishInstall(files, path, active);
}

}  // namespace

void CompleteJamRewrite(Files& files, const std::string& path) {
  if (files.Exists(PathOf(path, kJamPackedExt))) {
    FinishInstall(files, path, std::nullopt);
    return;
  }
  if (AnyAside(files, path, kJamAsideFiles)) RemoveAsideFiles(files, path, kJamAsideFiles);
}

bool ReadJamFixedPart(FrameReader& reader, uint32_t offset, std::string_view* fixed) {
  if (offset < JamBaseHeader::kEncodedSize) return false;
  const std::string_view raw = reader.Read(offset, kFixedPart);
  uint32_t subfield_len = 0;
  if (!JamMessageHeader::PeekSubfieldLen(AsBytes(raw), &subfield_len)) return false;
  *fixed = raw;
  return true;
}

bool ReadJamHeader(FrameReader& reader, File& jhr, uint32_t offset, JamMessageHeader* out) {
  if (offset < JamBaseHeader::kEncodedSize) return false;
  uint32_t subfield_len = 0;
  if (!JamMessageHeader::PeekSubfieldLen(AsBytes(reader.Read(offset, kFixedPart)), &subfield_len))
    return false;
  const uint64_t whole = uint64_t{kFixedPart} + subfield_len;
  if (whole <= FrameReader::kBufferSize) {
    const std::string_view raw = reader.Read(offset, static_cast<size_t>(whole));
    return raw.size() == whole && out->DecodeFrom(AsBytes(raw));
  }
  // A header longer than the buffer: its length comes from the file and
  // is checked against it before it is read.
  if (offset + whole > jhr.Length()) return false;
  std::string raw(static_cast<size_t>(whole), '\0');
  if (jhr.PRead(offset, raw.data(), raw.size()) != raw.size()) return false;
  return out->DecodeFrom(AsBytes(raw));
}

bool JamRewritable(MessageBase& base, SlotId slot) {
  AreaSlot& s = base.slot(slot);
  return s.usable() && s.files().format() == AreaFormat::kJam && s.files().HasBase() &&
         !s.files().damaged;
}

JamRewriter::JamRewriter(MessageBase& base, SlotId slot)
    : base_(base),
      slot_id_(slot),
      cfg_(base.cfg()),
      jam_(JamOf(base.slot(slot))),
      area_(jam_.area),
      headers_(jam_.jhr),
      texts_(jam_.jdt),
      index_(jam_.jdx) {
  ReloadFixed();
  planned_ = records_;
  // Every record names a message that counts: nothing is deleted, unless
  // ActiveMsgs is too high (a damage that a pack would mend as well).
  if (records_ == fixed_.active_msgs) return;
  uint32_t named = 0;
  for (uint32_t pos = 0; pos < records_; ++pos) named += !index_.At(pos).empty();
  freed_room_ = named != fixed_.active_msgs;
  clean_ = !freed_room_;
}

bool JamRewriter::ReloadFixed() {
  uint8_t buf[JamBaseHeader::kEncodedSize];
  const bool read = jam_.jhr.PRead(0, buf, sizeof buf) == sizeof buf &&
                    fixed_.DecodeFrom(std::span<const uint8_t>(buf, sizeof buf));
  records_ = static_cast<uint32_t>(
      std::min<uint64_t>(jam_.jdx.Length() / JamIndexRecord::kEncodedSize, UINT32_MAX));
  jdt_length_ = jam_.jdt.Length();
  return read;
}

AreaSize JamRewriter::Size() {
  AreaSize s;
  s.bytes = jam_.jhr.Length() + jam_.jdt.Length() + jam_.jdx.Length();
  s.empty = s.bytes <= JamBaseHeader::kEncodedSize;
  return s;
}

uint32_t JamRewriter::CountFreedRoom() {
  if (!freed_room_) return 0;
  uint32_t deleted = 0;
  for (uint32_t pos = 0; pos < records_; ++pos) {
    const JamIndexRecord rec = index_.At(pos);
    std::string_view fixed;
    if (rec.empty() || !ReadJamFixedPart(headers_, rec.hdr_offset, &fixed)) continue;
    deleted += (WordAt(fixed, JamMessageHeader::kAttributeOffset) & kJamMsgDeleted) != 0;
  }
  return deleted;
}

void JamRewriter::LowerLastRead(uint32_t) {
  File jlr = base_.io().files.OpenExisting(PathOf(area_.path, kJamLastReadExt), Files::kReadWrite);
  if (!jlr.is_open()) return;
  // The highest number given; numbers below BaseMsgNum were all given
  // before.
  const uint32_t highest = fixed_.base_msg_num + records_ - 1;
  // Readers update .jlr under the base's lock too.
  const bool locked = base_.commits().LockForCommit(jam_);
  constexpr size_t kRec = JamLastRead::kEncodedSize;
  std::vector<uint8_t> buf(kLastReadChunk * kRec);
  for (uint64_t at = 0;;) {
    size_t got = jlr.PRead(at, buf.data(), buf.size());
    got -= got % kRec;
    if (got == 0) break;
    bool changed = false;
    for (size_t i = 0; i < got; i += kRec) {
      JamLastRead rec;
      rec.DecodeFrom(std::span<const uint8_t>(buf).subspan(i, kRec));
      if (rec.deleted() || (rec.last_read_msg <= highest && rec.high_read_msg <= highest)) continue;
      rec.last_read_msg = std::min(rec.last_read_msg, highest);
      rec.high_read_msg = std::min(rec.high_read_msg, highest);
      scratch_.clear();
      rec.EncodeTo(scratch_);
      std::copy(scratch_.begin(), scratch_.end(), buf.begin() + static_cast<long>(i));
      changed = true;
    }
    if (changed) jlr.PWrite(at, buf.data(), got);
    at += got;
  }
  jlr.Flush();
  if (locked) jam_.Unlock();
}

void JamRewriter::Pass(PassRead what, const std::function<bool(const StoredPosition&)>& fn) {
  for (uint32_t pos = 0; pos < records_; ++pos) {
    const JamIndexRecord rec = index_.At(pos);
    if (rec.empty()) continue;
    StoredPosition p{pos, fixed_.base_msg_num + pos, 0};
    if (what == PassRead::kIds && clean_) {
      if (!fn(p)) break;
      continue;
    }
    std::string_view fixed;
    if (!ReadJamFixedPart(headers_, rec.hdr_offset, &fixed)) {
      // A pass for ids leaves the header to the copy, which reports it.
      if (what == PassRead::kArrivals) {
        ReportDamaged(pos);
        continue;
      }
    } else {
      if (WordAt(fixed, JamMessageHeader::kAttributeOffset) & kJamMsgDeleted) continue;
      if (what == PassRead::kArrivals)
        p.arrival = StampFromJamDate(WordAt(fixed, JamMessageHeader::kDateProcessedOffset));
    }
    if (!fn(p)) break;
  }
}

void JamRewriter::ReportDamaged(uint32_t pos) {
  ++damaged_;
  base_.ReportDamagedMessage(slot_id_, pos);
}

RewriteResult JamRewriter::Rewrite(const KeepRule& rule, time_t now) {
  Files& files = base_.io().files;
  const std::string path = area_.path;
  now_ = now;
  RewriteResult r;
  // The base is held while it is copied, so that no other program adds to
  // it or changes it meanwhile; one that holds it longer than a commit
  // waits leaves it to the pack as it stands (as a Squish squash, which
  // takes no lock). Under the lock the base is read anew.
  const bool locked = base_.commits().LockForCommit(jam_);
  ReloadFixed();
  File jh = files.OpenOrCreate(PathOf(path, kJamAsideFiles[0].aside), true);
  File jt = files.OpenOrCreate(PathOf(path, kJamAsideFiles[1].aside), true);
  File jx = files.OpenOrCreate(PathOf(path, kJamAsideFiles[2].aside), true);
  r.copied = Copy(rule, jh, jt, jx);
  r.damaged = damaged_;
  r.bytes_after = jh.Length() + jt.Length() + jx.Length();
  for (File* f : {&jh, &jt, &jx}) {
    f->Flush();
    f->Close();
  }
  if (locked) jam_.Unlock();
  base_.Close(slot_id_, false);
  if (r.copied == 0) {
    // The lastread records first: a high-water mark must never stand
    // beside a base that gives its numbers anew. Then the header file,
    // which makes the area.
    for (std::string_view ext : {kJamLastReadExt, kJamHeaderExt, kJamTextExt, kJamIndexExt})
      files.Remove(PathOf(path, ext));
    RemoveAsideFiles(files, path, kJamAsideFiles);
    r.removed = true;
  } else {
    Install(files, path, r.copied);
  }
  return r;
}

uint32_t JamRewriter::Copy(const KeepRule& rule, File& jh, File& jt, File& jx) {
  BufferedOut headers(jh);
  BufferedOut text(jt);
  BufferedOut index(jx);
  JamBaseHeader nh = fixed_;
  nh.active_msgs = 0;
  ++nh.mod_counter;  // wraps from 0xFFFFFFFF to 0
  headers.Put(nh.Encode());

  uint32_t copied = 0;
  uint32_t first = 0;  // position of the first message copied
  uint32_t next = 0;   // position of the next index record put
  auto put_empty_until = [&](uint32_t pos) {
    for (; next < pos; ++next) {
      scratch_.clear();
      JamIndexRecord().EncodeTo(scratch_);
      index.Put(scratch_);
    }
  };
  for (uint32_t pos = 0; pos < records_; ++pos) {
    const JamIndexRecord rec = index_.At(pos);
    if (rec.empty()) continue;
    const uint32_t number = fixed_.base_msg_num + pos;
    const KeepMessage keep = pos < planned_ ? rule.ahead(pos, number) : KeepMessage::kCopy;
    if (keep == KeepMessage::kLeave) continue;
    JamMessageHeader h;
    if (!ReadJamHeader(headers_, jam_.jhr, rec.hdr_offset, &h) ||
        (h.txt_len != 0 && uint64_t{h.txt_offset} + h.txt_len > jdt_length_)) {
      ReportDamaged(pos);
      continue;
    }
    if (h.attribute & kJamMsgDeleted) continue;
    if (keep == KeepMessage::kByArrival && !rule.by_arrival(StampFromJamDate(h.date_processed)))
      continue;
    const uint64_t at = headers.offset();
    const uint32_t name_hash = CopyMessage(number, rec, h, headers, text);
    if (copied++ == 0) first = next = pos;
    put_empty_until(pos);
    scratch_.clear();
    JamIndexRecord{name_hash, static_cast<uint32_t>(at)}.EncodeTo(scratch_);
    index.Put(scratch_);
    ++next;
  }
  // Removed messages at the end keep their numbers given: the next number
  // stays where it was.
  if (copied != 0) put_empty_until(records_);
  // ActiveMsgs stays 0 until the new index has its name (Install).
  nh.base_msg_num = fixed_.base_msg_num + first;
  headers.Patch(0, nh.Encode());
  headers.Finish();
  text.Finish();
  index.Finish();
  return copied;
}

namespace {

// Whether the copy makes the subfield anew: the first of each of the
// header's own (names, subject, addresses) and every one the control
// information and the SEEN-BY and PATH lines are made of.
bool Rebuilt(const JamSubfield& f, bool (&seen)[5]) {
  switch (f.Known()) {
    case JamSubfieldId::kOAddress: return !std::exchange(seen[0], true);
    case JamSubfieldId::kDAddress: return !std::exchange(seen[1], true);
    case JamSubfieldId::kSenderName: return !std::exchange(seen[2], true);
    case JamSubfieldId::kReceiverName: return !std::exchange(seen[3], true);
    case JamSubfieldId::kSubject: return !std::exchange(seen[4], true);
    case JamSubfieldId::kMsgid:
    case JamSubfieldId::kReplyId:
    case JamSubfieldId::kPid:
    case JamSubfieldId::kFlags:
    case JamSubfieldId::kTzUtcInfo:
    case JamSubfieldId::kFtsKludge:
    case JamSubfieldId::kSeenBy2D:
    case JamSubfieldId::kPath2D: return true;
    default: return false;
  }
}

}  // namespace

// What the copy does not make anew stays as another program stored it:
// the subfields this system does not read (TRACE, enclosed files, a
// second address of a carbon copy, those of a later revision), the bits
// of Attribute2 besides the scanned one, and the reader's own fields.
void JamRewriter::KeepWhatIsNotRebuilt(const JamMessageHeader& h, JamMessageHeader* nh) {
  bool seen[5] = {};
  for (const JamSubfield& f : h.subfields)
    if (!Rebuilt(f, seen)) nh->subfields.push_back(f);
  nh->attribute2 |= h.attribute2 & ~uint32_t{kJamScannedBit};
  nh->times_read = h.times_read;
  nh->date_received = h.date_received;
  nh->password_crc = h.password_crc;
  nh->cost = h.cost;
}

uint32_t JamRewriter::CopyMessage(uint32_t number, const JamIndexRecord& rec,
                                  const JamMessageHeader& h, BufferedOut& headers,
                                  BufferedOut& text) {
  const StoredHeader sh = JamStoredHeader(h, number, rec);
  const JamControlText ct = ControlFromJam(h.subfields);
  Message probe(BufferKind::kExport);
  probe.saved_scanned = static_cast<uint16_t>(sh.attributes >> 16);
  WriteOptions opt;
  opt.purging = true;
  const bool strip = StripCondition(base_, probe, area_, opt);
  const std::string control =
      RewrittenControl(base_, area_, ct.control, probe.saved_scanned, strip);

  // The stored header as the write path stores a purge rewrite of what
  // the reader loads.
  StoredHeader out;
  out.attributes = (sh.attributes & kRewriteMask) | (sh.attributes & 0xFFFF0000u);
  out.from = CutTo(sh.from, kNameLimit);
  out.to = CutTo(sh.to, kNameLimit);
  out.subject = CutTo(sh.subject, kSubjectLimit);
  out.origin = sh.origin;
  out.destination = sh.destination;
  out.date_written = sh.date_written;
  out.date_arrived = sh.date_arrived != 0 ? sh.date_arrived : StampOf(now_);
  std::string date = sh.fts_date;
  if (std::all_of(date.begin(), date.end(), IsBlank)) date = FtsDateOf(now_);
  if (date.size() < kFtsDateLength) date.append(kFtsDateLength - date.size(), ' ');
  out.fts_date = CutTo(date, kFtsDateLength);

  // The text as the reader takes it (.jdt, then the SEEN-BY and PATH lines
  // of the subfields, up to the first NUL), through the SaveControlInfo
  // cut; its SEEN-BY and PATH lines at the end become subfields again, so
  // the bytes put for them are taken back.
  const uint64_t txt_at = text.offset();
  ControlInfoFilter filter(ChooseCut(cfg_, area_, strip));
  JamTextTail tail;
  std::string kept;
  auto feed = [&](std::string_view piece, bool last) {
    kept.clear();
    filter.Feed(piece, kept);
    if (last) filter.Finish(kept);
    text.Put(kept);
    tail.Put(kept);
  };
  bool ended = false;
  for (uint64_t at = 0; at < h.txt_len && !ended;) {
    std::string_view piece = texts_.Read(
        uint64_t{h.txt_offset} + at,
        static_cast<size_t>(std::min<uint64_t>(FrameReader::kBufferSize, h.txt_len - at)));
    if (piece.empty()) break;
    at += piece.size();
    if (const size_t nul = piece.find('\0'); nul != std::string_view::npos) {
      piece = piece.substr(0, nul);
      ended = true;
    }
    feed(piece, false);
  }
  std::string_view chain = ended ? std::string_view() : std::string_view(ct.chain_lines);
  feed(chain.substr(0, chain.find('\0')), true);
  uint64_t tail_at = 0;
  const std::string_view end = tail.FromLineStart(&tail_at);
  const JamControl jc = ControlToJam(control, end);
  const uint64_t text_length = tail_at + jc.text_length;
  text.Rewind(txt_at + text_length);

  JamMessageHeader nh = JamHeaderOf(out, area_, jc, text_length);
  nh.message_number = number;
  nh.txt_offset = static_cast<uint32_t>(txt_at);
  KeepWhatIsNotRebuilt(h, &nh);
  scratch_.clear();
  nh.EncodeTo(scratch_);
  // A copy is never larger than what it copies but for its rebuilt
  // control information; a base that would outgrow the 32-bit offsets
  // ends the run with the old base whole.
  if (txt_at + text_length > kOffsetLimit || headers.offset() + scratch_.size() > kOffsetLimit)
    RaiseFatal(FatalCode::kDiskFull, PathOf(area_.path, kJamAsideFiles[0].aside), EFBIG);
  headers.Put(scratch_);
  return JamCrc32(out.to);
}

}  // namespace kv
