// The reply links of a JAM area (msgbase/area_links.h). A JAM header keeps
// three link fields: ReplyTo (the message it answers), Reply1st (its first
// reply) and ReplyNext (the next reply to the message it answers). The
// neutral form of a message is its ReplyTo, then its replies: Reply1st and
// the replies that follow it along their ReplyNext fields, ten at most. A
// flat chain is the case of one reply each: Reply1st names the next
// message and every ReplyNext is 0.
//
// Written back, a message's replies r1..rk (its reply slots in order, the
// empty ones left out) become Reply1st = r1, ReplyNext(r1) = r2, ...,
// ReplyNext(rk) = 0. A reply that names no message of the area has no
// header to keep its ReplyNext: the list, read back, ends with it. A
// message listed under two parents keeps one ReplyNext: the one of the
// list of the parent its own ReplyTo names when that parent lists it,
// else the one of the first parent (in index order) that lists it; the
// other parent's list, read back, goes on from it into that list.

#include <algorithm>
#include <array>

#include "msgbase/jam_kludges.h"
#include "msgbase/jam_rewrite.h"
#include "msgbase/link_formats.h"
#include "msgbase/message_io.h"
#include "run/bytes.h"
#include "run/text.h"

namespace kv {
namespace {

// ReplyTo, Reply1st and ReplyNext lie one after another.
static_assert(JamMessageHeader::kReply1stOffset == JamMessageHeader::kReplyToOffset + 4 &&
                  JamMessageHeader::kReplyNextOffset == JamMessageHeader::kReplyToOffset + 8,
              "the link fields are written as one");
constexpr size_t kLinkWords = 12;

using LinkWords = std::array<uint32_t, 3>;  // ReplyTo, Reply1st, ReplyNext

// The position of the message with number `id`, or -1 when no message of
// the area has it.
int64_t PosOf(std::span<const ReplyRecord> records, uint32_t first_number, uint32_t id) {
  if (id < first_number || id - first_number >= records.size()) return -1;
  const ReplyRecord& r = records[id - first_number];
  return r.locator != 0 && r.id == id ? static_cast<int64_t>(id - first_number) : -1;
}

uint32_t FirstReply(const ReplyFields& f) {
  for (size_t s = kFirstReply; s < kFirstReply + kReplySlots; ++s)
    if (f[s] != 0) return f[s];
  return 0;
}

// Every message's ReplyNext as the reply lists of the records give it
// (their links, or with `stored` the links as read).
std::vector<uint32_t> NextReplies(std::span<const ReplyRecord> records, uint32_t first_number,
                                  bool stored) {
  auto fields = [stored](const ReplyRecord& r) -> const ReplyFields& {
    return stored ? r.stored : r.links;
  };
  std::vector<uint32_t> next(records.size(), 0);
  // 0: listed nowhere yet; 1: by a parent; 2: by the parent its ReplyTo
  // names.
  std::vector<uint8_t> rank(records.size(), 0);
  std::array<uint32_t, kReplySlots> list{};
  for (const ReplyRecord& parent : records) {
    if (parent.locator == 0) continue;
    size_t k = 0;
    for (size_t s = kFirstReply; s < kFirstReply + kReplySlots; ++s)
      if (fields(parent)[s] != 0) list[k++] = fields(parent)[s];
    for (size_t i = 0; i < k; ++i) {
      const int64_t x = PosOf(records, first_number, list[i]);
      if (x < 0) break;
      const uint8_t r = fields(records[x])[kReplyTo] == parent.id ? 2 : 1;
      if (r <= rank[x]) continue;
      rank[x] = r;
      next[x] = i + 1 < k ? list[i + 1] : 0;
    }
  }
  return next;
}

}  // namespace

bool JamReadReplyLinks(MessageBase& base, SlotId slot, const LinkReads& reads,
                       std::vector<ReplyRecord>* out,
                       const std::function<void(uint32_t pos, const LinkSource&)>& fn) {
  JamArea& a = JamOf(base.slot(slot));
  const uint32_t records = a.Positions();
  const uint32_t first_number = a.NextId() - records;
  const size_t control_limit = ReadBufferSize(base.cfg());
  out->assign(records, ReplyRecord{});
  std::vector<uint32_t> next(records, 0);
  JamIndexReader index(a.jdx);
  FrameReader headers(a.jhr);
  FrameReader texts(a.jdt);
  std::string head;
  for (uint32_t pos = 0; pos < records; ++pos) {
    const JamIndexRecord rec = index.At(pos);
    if (rec.empty()) continue;
    JamMessageHeader h;
    if (!ReadJamHeader(headers, a.jhr, rec.hdr_offset, &h)) {
      base.ReportDamagedMessage(slot, pos);
      return false;
    }
    // A deleted message is no message: its position is empty.
    if (h.attribute & kJamMsgDeleted) continue;
    ReplyRecord& r = (*out)[pos];
    r.id = first_number + pos;
    r.locator = rec.hdr_offset;
    r.stored[kReplyTo] = h.reply_to;
    r.stored[kFirstReply] = h.reply_1st;
    next[pos] = h.reply_next;

    LinkSource source;
    for (const JamSubfield& f : h.subfields) {
      if (f.Known() != JamSubfieldId::kSubject) continue;
      source.subject = std::string_view(f.data).substr(0, f.data.find('\0'));
      break;
    }
    JamControlText ct;
    if (reads.head != 0 || reads.control) ct = ControlFromJam(h.subfields);
    if (reads.head != 0) {
      // What follows a Squish frame's header: the control block with its
      // NUL, then the text with its SEEN-BY and PATH lines.
      head = ct.control;
      head.push_back('\0');
      if (head.size() < reads.head && h.txt_len != 0) {
        head.append(
            texts.Read(h.txt_offset, std::min<size_t>(h.txt_len, reads.head - head.size())));
      }
      if (head.size() < reads.head) head.append(ct.chain_lines);
      if (head.size() > reads.head) head.resize(reads.head);
      source.head = head;
    } else if (reads.control) {
      source.control = std::string_view(ct.control).substr(0, control_limit);
    }
    fn(pos, source);
  }
  // The replies of each message: Reply1st, then along ReplyNext.
  for (ReplyRecord& r : *out) {
    if (r.locator == 0) continue;
    uint32_t x = r.stored[kFirstReply];
    for (size_t s = kFirstReply + 1; x != 0 && s < kFirstReply + kReplySlots; ++s) {
      const int64_t at = PosOf(*out, first_number, x);
      if (at < 0) break;
      x = next[at];
      r.stored[s] = x;
    }
  }
  for (ReplyRecord& r : *out) r.links = r.stored;
  return true;
}

uint32_t JamWriteReplyLinks(MessageBase& base, SlotId slot, std::span<const ReplyRecord> records) {
  JamArea& a = JamOf(base.slot(slot));
  uint32_t first_number = 0;
  for (size_t pos = 0; pos < records.size(); ++pos) {
    if (records[pos].locator == 0) continue;
    first_number = records[pos].id - static_cast<uint32_t>(pos);
    break;
  }
  const std::vector<uint32_t> want_next = NextReplies(records, first_number, false);
  const std::vector<uint32_t> had_next = NextReplies(records, first_number, true);
  std::vector<uint32_t> changing;
  for (uint32_t pos = 0; pos < records.size(); ++pos) {
    const ReplyRecord& r = records[pos];
    if (r.locator == 0) continue;
    const LinkWords want{r.links[kReplyTo], FirstReply(r.links), want_next[pos]};
    const LinkWords had{r.stored[kReplyTo], FirstReply(r.stored), had_next[pos]};
    if (want != had) changing.push_back(pos);
  }
  if (changing.empty()) return 0;

  // Headers are changed only under the base's lock.
  if (!base.commits().LockForCommit(a)) {
    base.io().LogShow(1, Format("??? Area %s is locked by another program, its reply links are "
                                "not written",
                                a.area.tag.c_str()));
    return 0;
  }
  FrameReadAhead ahead;
  uint32_t changed = 0;
  for (const uint32_t pos : changing) {
    const ReplyRecord& r = records[pos];
    // The header must still be the message's: another program may have
    // changed the base since it was read.
    const std::string_view raw = ahead.Get(a.jhr, r.locator, JamMessageHeader::kFixedSize);
    const std::span<const uint8_t> fixed(reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
    uint32_t subfield_len = 0;
    if (!JamMessageHeader::PeekSubfieldLen(fixed, &subfield_len) ||
        DecodeU32(&fixed[JamMessageHeader::kMessageNumberOffset]) != r.id ||
        (DecodeU32(&fixed[JamMessageHeader::kAttributeOffset]) & kJamMsgDeleted) != 0)
      continue;
    const LinkWords want{r.links[kReplyTo], FirstReply(r.links), want_next[pos]};
    uint8_t bytes[kLinkWords];
    bool same = true;
    for (size_t i = 0; i < want.size(); ++i) {
      same &= DecodeU32(&fixed[JamMessageHeader::kReplyToOffset + 4 * i]) == want[i];
      EncodeU32(bytes + 4 * i, want[i]);
    }
    if (same) continue;
    a.jhr.PWrite(uint64_t{r.locator} + JamMessageHeader::kReplyToOffset, bytes, sizeof bytes);
    ++changed;
  }
  if (changed != 0) {
    a.jhr.Flush();
    a.NoteChanged();
  }
  a.Unlock();
  return changed;
}

}  // namespace kv
