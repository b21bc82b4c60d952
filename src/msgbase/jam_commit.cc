#include <sys/uio.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "msgbase/jam_area.h"
#include "msgbase/jam_kludges.h"
#include "msgbase/message_io.h"
#include "msgbase/toss_journal.h"
#include "run/address.h"
#include "run/bytes.h"

// The JAM steps of a write and of the commit protocol: how a stored
// message becomes a header and a text, the commit that appends staged
// messages to the ends of the files, one message placed under the message
// limit, and the limit itself.

namespace kv {

namespace {

constexpr uint64_t kOffsetLimit = 0xFFFFFFFFu;  // every JAM offset is 32-bit
// How large a message's header and text may be to wait staged in memory;
// larger ones are written straight into the base.
constexpr uint64_t kLargestStaged = 256u << 10;

// "zone:net/node", with ".point" when there is one.
std::string AddressText(const FtnAddress& a) {
  return a.point != 0 ? ToString(a) : ToShortString(a);
}

// Fills in a staged message's number and text offset: the fields of its
// header that only its commit knows.
void Patch(uint8_t* header, uint32_t number, uint32_t txt_offset) {
  EncodeU32(header + JamMessageHeader::kMessageNumberOffset, number);
  EncodeU32(header + JamMessageHeader::kTxtOffsetOffset, txt_offset);
}
uint8_t* HeaderBytes(const StagedMessage& m) { return reinterpret_cast<uint8_t*>(m.body.get()); }
struct iovec HeaderPart(const StagedMessage& m) {
  return {m.body.get(), m.control_length};
}
struct iovec TextPart(const StagedMessage& m) {
  return {m.body.get() + m.control_length, m.length - m.control_length};
}

// Passes the first `limit` bytes put to it on to `out`.
class CutSink : public FrameSink {
 public:
  CutSink(FrameSink& out, uint64_t limit) : out_(out), left_(limit) {}
  void Put(std::string_view bytes) override {
    bytes = bytes.substr(0, static_cast<size_t>(std::min<uint64_t>(bytes.size(), left_)));
    left_ -= bytes.size();
    if (!bytes.empty()) out_.Put(bytes);
  }

 private:
  FrameSink& out_;
  uint64_t left_;
};

void AddToPlan(TossJournal::AreaCommit& c, uint32_t packet, uint32_t ordinal) {
  if (ordinal == kNoOrdinal) return;
  if (c.messages.empty() || c.messages.back().first != packet) c.messages.push_back({packet, {}});
  c.messages.back().second.push_back(ordinal);
}

}  // namespace

JamMessageHeader JamHeaderOf(const StoredHeader& s, const AreaRecord& area, const JamControl& jc,
                             uint64_t text_length) {
  JamMessageHeader h;
  h.date_written = JamWrittenDate(s);
  h.date_processed = JamDateFromStamp(s.date_arrived);
  h.attribute = JamAttributesOfFts(static_cast<uint16_t>(s.attributes)) |
                (area.type == kLocalArea ? kJamMsgTypeLocal : kJamMsgTypeEcho);
  h.attribute2 = s.scanned() ? kJamScannedBit : 0;
  h.txt_len = static_cast<uint32_t>(text_length);
  h.subfields.reserve(5 + jc.subfields.size());
  h.subfields.push_back({JamSubfieldId::kOAddress, 0, AddressText(s.origin)});
  h.subfields.push_back({JamSubfieldId::kDAddress, 0, AddressText(s.destination)});
  h.subfields.push_back({JamSubfieldId::kSenderName, 0, s.from});
  h.subfields.push_back({JamSubfieldId::kReceiverName, 0, s.to});
  h.subfields.push_back({JamSubfieldId::kSubject, 0, s.subject});
  for (const JamSubfield& f : jc.subfields) {
    if (f.id == JamSubfieldId::kMsgid) h.msgid_crc = JamCrc32(f.data);
    if (f.id == JamSubfieldId::kReplyId) h.reply_crc = JamCrc32(f.data);
    h.subfields.push_back(f);
  }
  return h;
}

bool JamArea::TakesWrites() {
  // A base that met damage, or whose fixed header does not hold, takes
  // nothing more: the message goes to the backup packet instead.
  if (damaged) {
    base_.ReportCorrupted(*this);
    return false;
  }
  return true;
}

WriteResult JamArea::Store(SlotId id, PreparedMessage& p) {
  StagedMessage staged;
  staged.name_hash = JamCrc32(p.header.to);
  staged.keep_unique_id = p.meta.keep_unique_id;
  staged.unique_id = p.meta.unique_id;
  staged.forwarded = p.meta.forwarded;
  staged.ordinal = p.meta.ordinal;
  staged.packet = p.meta.packet;
  // The text as stored: the carbon copy's header, the text, the trailer;
  // its SEEN-BY and PATH lines at the end become subfields.
  auto stream = [&](FrameSink& out) {
    out.Put(p.carbon_header);
    p.StreamText([&](std::string_view piece) { out.Put(piece); });
    out.Put(p.trailer);
  };
  const uint64_t text_total = p.carbon_header.size() + p.text_length + p.trailer.size();
  // Neither file may grow past its 32-bit offsets.
  auto outgrows = [&](size_t header, uint64_t text) {
    return PendingEnd() + std::max<uint64_t>(header, text) > kOffsetLimit;
  };

  CommitResult r;
  if (!p.spilled && text_total <= kLargestStaged) {
    std::string text;
    text.reserve(static_cast<size_t>(text_total));
    text.append(p.carbon_header).append(p.kept).append(p.trailer);
    const JamControl jc = ControlToJam(p.control, text);
    const std::vector<uint8_t> head = JamHeaderOf(p.header, area, jc, jc.text_length).Encode();
    if (outgrows(head.size(), jc.text_length)) return WriteResult::kRefused;
    staged.length = static_cast<uint32_t>(head.size() + jc.text_length);
    staged.control_length = static_cast<uint32_t>(head.size());
    staged.body = std::make_unique_for_overwrite<char[]>(staged.length);
    std::copy(head.begin(), head.end(), staged.body.get());
    std::copy_n(text.data(), jc.text_length, staged.body.get() + head.size());
    r = base_.Stage(id, std::move(staged));
  } else {
    // Too large to wait in memory: the end of the text is read first for
    // its SEEN-BY and PATH lines, then what is staged for the area goes,
    // then this message straight into the base.
    struct TailSink : FrameSink {
      JamTextTail tail;
      void Put(std::string_view bytes) override { tail.Put(bytes); }
    } tail;
    stream(tail);
    uint64_t at = 0;
    const std::string_view end = tail.tail.FromLineStart(&at);
    const JamControl jc = ControlToJam(p.control, end);
    const uint64_t text_length = at + jc.text_length;
    if (text_length > kOffsetLimit) return WriteResult::kRefused;
    const std::vector<uint8_t> head = JamHeaderOf(p.header, area, jc, text_length).Encode();
    if (outgrows(head.size(), text_length)) return WriteResult::kRefused;
    staged.length = staged.control_length = static_cast<uint32_t>(head.size());
    staged.body = std::make_unique_for_overwrite<char[]>(staged.length);
    std::copy(head.begin(), head.end(), staged.body.get());
    r = base_.WriteDirect(id, staged, static_cast<uint32_t>(text_length), [&](FrameSink& out) {
      CutSink cut(out, text_length);
      stream(cut);
    });
  }
  if (r == CommitResult::kDamaged || r == CommitResult::kLocked) return WriteResult::kDamaged;
  return WriteResult::kStored;
}

// ---- the commit protocol

CommitResult JamArea::Reload() {
  if (damaged || !HasBase() || !ReloadFixed()) {
    base_.ReportCorrupted(*this);
    return CommitResult::kDamaged;
  }
  // Another program changed the base: what the limit knew of it is gone.
  if (fixed_.mod_counter != written_mod_) limit_known_ = false;
  // Another program may have appended since: the files say where they
  // end now.
  ReadEnds();
  if (jhr_end_ < kJamFirstHeader) {
    base_.ReportCorrupted(*this);
    return CommitResult::kDamaged;
  }
  hdr_ahead_end_ = jhr_end_;
  txt_ahead_end_ = jdt_end_;
  return CommitResult::kDone;
}

bool JamArea::Appends() const {
  if (!staging.ahead.empty()) return true;
  return area.passthrough || area.max_msgs == 0;
}

uint64_t JamArea::PendingEnd() const {
  // The bodies still in memory are those not written ahead; each is its
  // header and its text, so the larger end grows by at most all of them.
  const uint64_t hdr = staging.held ? hdr_ahead_end_ : jhr_end_;
  const uint64_t txt = staging.held ? txt_ahead_end_ : jdt_end_;
  return std::max(hdr, txt) + staging.staged_bytes;
}

JamArea::AppendPlan JamArea::PlanAppend(
    const std::function<void(size_t, uint64_t, uint64_t, uint64_t)>& visit) const {
  AppendPlan e;
  e.hdr_end = hdr_ahead_end_;
  e.txt_end = txt_ahead_end_;
  e.records = uint64_t{records_} + staging.ahead.size();
  e.forwarded = staging.ahead_forwarded;
  if (!staging.ahead.empty()) {
    e.last_number = static_cast<uint32_t>(fixed_.base_msg_num + e.records - 1);
    e.last_locator = staging.ahead.back().locator;
  }
  for (size_t i = 0; i < staging.staged.size(); ++i) {
    const StagedMessage& m = staging.staged[i];
    uint64_t pos = e.records;
    // A message that keeps its number takes it when it is still to come.
    if (m.keep_unique_id && m.unique_id >= fixed_.base_msg_num &&
        m.unique_id - fixed_.base_msg_num > pos)
      pos = m.unique_id - fixed_.base_msg_num;
    visit(i, e.hdr_end, e.txt_end, pos);
    e.last_number = static_cast<uint32_t>(fixed_.base_msg_num + pos);
    e.last_locator = static_cast<uint32_t>(e.hdr_end);
    e.records = pos + 1;
    e.hdr_end += m.control_length;
    e.txt_end += m.length - m.control_length;
    if (m.forwarded) ++e.forwarded;
  }
  return e;
}

// The texts and headers of the staged messages go to the ends of the
// files, beyond what the index names: nothing of them is visible until
// their commit writes the index records.
size_t JamArea::WriteAheadStaged() {
  std::vector<struct iovec> headers, texts;
  headers.reserve(staging.staged.size());
  texts.reserve(staging.staged.size());
  uint64_t pos = uint64_t{records_} + staging.ahead.size();
  uint64_t hdr = hdr_ahead_end_, txt = txt_ahead_end_;
  size_t freed = 0;
  // What the list records is on disk once the bytes are written: a write
  // that fails ends the run.
  for (const StagedMessage& m : staging.staged) {
    Patch(HeaderBytes(m), static_cast<uint32_t>(fixed_.base_msg_num + pos),
          static_cast<uint32_t>(txt));
    headers.push_back(HeaderPart(m));
    texts.push_back(TextPart(m));
    staging.ahead.push_back({static_cast<uint32_t>(hdr), m.name_hash, m.ordinal, m.packet});
    if (m.forwarded) ++staging.ahead_forwarded;
    freed += m.length;
    hdr += m.control_length;
    txt += m.length - m.control_length;
    ++pos;
  }
  jdt.PWriteV(txt_ahead_end_, texts);
  jhr.PWriteV(hdr_ahead_end_, headers);
  hdr_ahead_end_ = hdr;
  txt_ahead_end_ = txt;
  return freed;
}

// The journal's begin records of an append commit: one per packet whose
// messages it holds, each naming the commit's last message (the commit is
// one, and took effect when the index names that one).
TossJournal::AreaCommit JamArea::JournalPlan() const {
  TossJournal::AreaCommit c;
  c.tag = key;
  for (const WrittenAhead& a : staging.ahead) AddToPlan(c, a.packet, a.ordinal);
  const AppendPlan e = PlanAppend([&](size_t i, uint64_t, uint64_t, uint64_t) {
    AddToPlan(c, staging.staged[i].packet, staging.staged[i].ordinal);
  });
  c.last_unique_id = e.last_number;
  c.last_frame = e.last_locator;
  return c;
}

// The usual commit: the texts not written ahead go to the end of .jdt in
// one write, their headers to the end of .jhr in another, both synced;
// then the index records of every message in one write, which makes them
// visible; then the fixed header. `journaled`: the caller brackets the
// commit in the journal (CommitAll, for many areas at once).
CommitResult JamArea::AppendStaged(bool save_ring, bool journaled) {
  TossJournal* journal = base_.journal();
  std::vector<uint8_t> index;
  index.reserve(staging.pending() * JamIndexRecord::kEncodedSize);
  for (const WrittenAhead& a : staging.ahead)
    JamIndexRecord{a.name_hash, a.locator}.EncodeTo(index);
  std::vector<struct iovec> headers, texts;
  headers.reserve(staging.staged.size());
  texts.reserve(staging.staged.size());
  uint64_t next = uint64_t{records_} + staging.ahead.size();
  const AppendPlan e = PlanAppend([&](size_t i, uint64_t hdr, uint64_t txt, uint64_t pos) {
    const StagedMessage& m = staging.staged[i];
    // The places a kept number skips stay empty.
    for (; next < pos; ++next) JamIndexRecord().EncodeTo(index);
    Patch(HeaderBytes(m), static_cast<uint32_t>(fixed_.base_msg_num + pos),
          static_cast<uint32_t>(txt));
    headers.push_back(HeaderPart(m));
    texts.push_back(TextPart(m));
    JamIndexRecord{m.name_hash, static_cast<uint32_t>(hdr)}.EncodeTo(index);
    next = pos + 1;
  });
  if (e.hdr_end > kOffsetLimit || e.txt_end > kOffsetLimit ||
      fixed_.base_msg_num + e.records > uint64_t{kOffsetLimit} + 1)
    return CommitResult::kDamaged;

  uint32_t commit = 0;
  if (journal != nullptr && !journaled) {
    const TossJournal::AreaCommit plan = JournalPlan();
    if (!plan.messages.empty()) commit = journal->BeginArea(plan);
  }
  if (!texts.empty()) jdt.PWriteV(txt_ahead_end_, texts);
  if (!headers.empty()) jhr.PWriteV(hdr_ahead_end_, headers);
  jdt.Flush();
  jhr.Flush();
  BeginCounting();
  jdx.PWrite(uint64_t{records_} * JamIndexRecord::kEncodedSize, index.data(), index.size());
  jdx.Flush();
  fixed_.active_msgs += static_cast<uint32_t>(staging.pending());
  ++fixed_.mod_counter;
  WriteFixedWords();
  EndCounting();
  if (e.forwarded != 0) UpdateMark(e.forwarded, true, true);
  records_ = static_cast<uint32_t>(e.records);
  jhr_end_ = hdr_ahead_end_ = e.hdr_end;
  jdt_end_ = txt_ahead_end_ = e.txt_end;
  limit_known_ = false;
  if (save_ring) SaveRing();
  window_.Invalidate();
  if (commit != 0) journal->Done(commit);
  return CommitResult::kDone;
}

// A commit under a message limit: each message in turn, as one write
// would place it.
CommitResult JamArea::PlaceStaged(bool save_ring) {
  for (const StagedMessage& m : staging.staged) {
    const CommitResult r = PlaceOne(m, m.length - m.control_length, [&m](FrameSink& out) {
      out.Put(m.text().substr(m.control_length));
    });
    if (r != CommitResult::kDone) return r;
  }
  if (save_ring) SaveRing();
  return CommitResult::kDone;
}

CommitResult JamArea::PlaceOne(const StagedMessage& meta, uint32_t length,
                               const std::function<void(FrameSink&)>& emit) {
  TossJournal* journal = base_.journal();
  if (!ApplyMessageLimit()) return CommitResult::kDamaged;
  const uint32_t base_number = fixed_.base_msg_num;
  uint64_t pos = records_;
  if (meta.keep_unique_id && meta.unique_id >= base_number && meta.unique_id - base_number > pos)
    pos = meta.unique_id - base_number;
  const uint64_t hdr = jhr_end_, txt = jdt_end_;
  if (hdr + meta.control_length > kOffsetLimit || txt + length > kOffsetLimit ||
      base_number + pos > kOffsetLimit)
    return CommitResult::kDamaged;
  const auto number = static_cast<uint32_t>(base_number + pos);
  const uint32_t commit =
      journal != nullptr && meta.ordinal != kNoOrdinal
          ? journal->BeginArea(
                {area.tag, {{meta.packet, {meta.ordinal}}}, number, static_cast<uint32_t>(hdr)})
          : 0;
  BufferedFrameOut out(jdt, txt);
  emit(out);
  out.Drain();
  std::vector<uint8_t> head(HeaderBytes(meta), HeaderBytes(meta) + meta.control_length);
  Patch(head.data(), number, static_cast<uint32_t>(txt));
  EncodeU32(head.data() + JamMessageHeader::kTxtLenOffset, static_cast<uint32_t>(out.written()));
  jhr.PWrite(hdr, head.data(), head.size());
  jdt.Flush();
  jhr.Flush();
  std::vector<uint8_t> index;
  for (uint64_t p = records_; p < pos; ++p) JamIndexRecord().EncodeTo(index);
  JamIndexRecord{meta.name_hash, static_cast<uint32_t>(hdr)}.EncodeTo(index);
  BeginCounting();
  jdx.PWrite(uint64_t{records_} * JamIndexRecord::kEncodedSize, index.data(), index.size());
  jdx.Flush();
  ++fixed_.active_msgs;
  ++fixed_.mod_counter;
  WriteFixedWords();
  EndCounting();
  if (meta.forwarded) UpdateMark(1, true, true);
  records_ = static_cast<uint32_t>(pos + 1);
  jhr_end_ = hdr_ahead_end_ = hdr + head.size();
  jdt_end_ = txt_ahead_end_ = txt + out.written();
  if (limit_known_) {
    // One of the messages the limit skips when there are not so many yet.
    if (limit_active_ < area.skip) limit_from_ = records_;
    ++limit_active_;
  }
  window_.Invalidate();
  if (commit != 0) journal->Done(commit);
  return CommitResult::kDone;
}

// ---- the message limit

bool JamArea::NextActive(uint32_t from, uint32_t* pos, FrameReadAhead& ahead) {
  for (uint32_t p = from; p < records_; ++p) {
    window_.Bring(jdx, p);
    const JamIndexRecord r = window_.at(p);
    if (r.empty() || r.hdr_offset < kJamFirstHeader) continue;
    const std::string_view got = ahead.Get(jhr, r.hdr_offset, JamMessageHeader::kFixedSize);
    const std::span<const uint8_t> fixed(reinterpret_cast<const uint8_t*>(got.data()), got.size());
    uint32_t subfield_len = 0;
    if (!JamMessageHeader::PeekSubfieldLen(fixed, &subfield_len)) continue;
    if (DecodeU32(fixed.data() + JamMessageHeader::kAttributeOffset) & kJamMsgDeleted) continue;
    *pos = p;
    return true;
  }
  return false;
}

// While the area is full, the oldest message after the skipped ones is
// marked deleted. The count of messages that are not deleted, and where
// the next one to go stands, come from one walk through the index when
// the area is first held under a limit (or another program changed it
// since): ActiveMsgs, which a commit that stopped midway can leave wrong,
// never decides what goes.
bool JamArea::ApplyMessageLimit() {
  if (area.passthrough || area.max_msgs == 0) return true;
  FrameReadAhead ahead;
  // The messages before limit_from_ that are not deleted are the skipped
  // ones (all of them while there are not more).
  if (!limit_known_) {
    limit_active_ = 0;
    limit_from_ = records_;
    for (uint32_t p = 0; NextActive(p, &p, ahead); ++p) {
      if (limit_active_ == area.skip) limit_from_ = p;
      ++limit_active_;
    }
    limit_known_ = true;
  }
  while (limit_active_ >= area.max_msgs && area.skip < limit_active_) {
    uint32_t pos = 0;
    if (!NextActive(limit_from_, &pos, ahead)) break;
    window_.Bring(jdx, pos);
    const uint32_t offset = window_.at(pos).hdr_offset;
    uint8_t word[4];
    if (jhr.PRead(uint64_t{offset} + JamMessageHeader::kAttributeOffset, word, sizeof word) !=
        sizeof word) {
      base_.ReportCorrupted(*this);
      return false;
    }
    EncodeU32(word, DecodeU32(word) | kJamMsgDeleted);
    jhr.PWrite(uint64_t{offset} + JamMessageHeader::kAttributeOffset, word, sizeof word);
    ahead.Clear();
    --limit_active_;
    limit_from_ = pos + 1;
  }
  fixed_.active_msgs = limit_active_;
  return true;
}

}  // namespace kv
