/*
 * Turns an AnswerCommit into the bytes of one sealed record and back, and computes the checksum by
 * which a request is recognised. The fields carry no names or tags, so Encode and Decode must walk
 * them in the same order and with the same widths; a field added to one belongs at the same place
 * in the other. Each list is stored as a 32-bit count followed by its items. Decode yields a
 * complete AnswerCommit or nothing, so a caller never acts on half a list.
 */
#include "manager/answer_journal.h"

#include <string_view>

#include "ftn/msg_format.h"
#include "run/bytes.h"
#include "run/counted_text.h"
#include "run/crc32.h"
#include "run/sealed_record.h"

namespace kv {
namespace {

constexpr uint32_t kMagic = 0x3153564B;  // "KVS1"
// No text or list in a journal comes near these; more is damage.
constexpr uint32_t kMaxText = 16u << 20;
constexpr uint32_t kMaxItems = 1u << 20;

}  // namespace

std::vector<uint8_t> AnswerCommit::Encode() const {
  std::vector<uint8_t> out;
  ByteWriter w = BeginSealed(out, kMagic);
  PutText32(w, request);
  w.U32(request_crc);
  w.U8(kill ? 1 : 0);
  w.U32(static_cast<uint32_t>(configs.size()));
  for (const auto& [fresh, target] : configs) {
    PutText32(w, fresh);
    PutText32(w, target);
  }
  // The 64-bit length goes as two 32-bit words, low half first: 0x100000002 is stored as 2, then
  // 1.
  w.U32(static_cast<uint32_t>(report_length));
  w.U32(static_cast<uint32_t>(report_length >> 32));
  PutText32(w, report_lines);
  w.U32(static_cast<uint32_t>(expired_bases.size()));
  for (const std::string& b : expired_bases) PutText32(w, b);
  w.U32(static_cast<uint32_t>(areas.size()));
  for (const OrderedArea& a : areas) {
    PutText32(w, a.tag);
    w.Address(a.uplink);
    w.Address(a.requester);
  }
  w.U32(static_cast<uint32_t>(replies.size()));
  for (const auto& [staged, dir] : replies) {
    PutText32(w, staged);
    PutText32(w, dir);
  }
  w.U32(static_cast<uint32_t>(list_files.size()));
  for (const StagedListFile& f : list_files) {
    PutText32(w, f.staged);
    PutText32(w, f.wanted);
    w.Address(f.link);
    w.Address(f.origin);
  }
  w.U32(static_cast<uint32_t>(rescans.size()));
  for (const RescanOrder& o : rescans) {
    w.Address(o.link);
    w.U32(o.max_age_days);
    w.U32(o.serial);
    w.U32(static_cast<uint32_t>(o.tags.size()));
    for (const std::string& tag : o.tags) PutText32(w, tag);
  }
  Seal(out);
  return out;
}

std::optional<AnswerCommit> AnswerCommit::Decode(std::span<const uint8_t> bytes) {
  const std::optional<std::span<const uint8_t>> fields = OpenSealed(bytes, kMagic);
  if (!fields) return std::nullopt;
  ByteReader r(*fields);
  AnswerCommit c;
  c.request = GetText32(r, kMaxText);
  c.request_crc = r.U32();
  c.kill = r.U8() != 0;
  // Testing r.ok() in each list loop ends it at the first failed read, so a count larger than the
  // bytes present does not fill the list with empty items.
  for (uint32_t i = 0, n = GetCount32(r, kMaxItems); i < n && r.ok(); ++i) {
    // Read into a local first: C++ does not fix the order in which two arguments are evaluated,
    // and the new file's name must be taken before its target.
    std::string fresh = GetText32(r, kMaxText);
    c.configs.emplace_back(std::move(fresh), GetText32(r, kMaxText));
  }
  c.report_length = r.U32();
  c.report_length |= static_cast<uint64_t>(r.U32()) << 32;
  c.report_lines = GetText32(r, kMaxText);
  for (uint32_t i = 0, n = GetCount32(r, kMaxItems); i < n && r.ok(); ++i)
    c.expired_bases.push_back(GetText32(r, kMaxText));
  for (uint32_t i = 0, n = GetCount32(r, kMaxItems); i < n && r.ok(); ++i) {
    OrderedArea a;
    a.tag = GetText32(r, kMaxText);
    a.uplink = r.Address();
    a.requester = r.Address();
    c.areas.push_back(std::move(a));
  }
  for (uint32_t i = 0, n = GetCount32(r, kMaxItems); i < n && r.ok(); ++i) {
    std::string staged = GetText32(r, kMaxText);
    c.replies.emplace_back(std::move(staged), GetText32(r, kMaxText));
  }
  for (uint32_t i = 0, n = GetCount32(r, kMaxItems); i < n && r.ok(); ++i) {
    StagedListFile f;
    f.staged = GetText32(r, kMaxText);
    f.wanted = GetText32(r, kMaxText);
    f.link = r.Address();
    f.origin = r.Address();
    c.list_files.push_back(std::move(f));
  }
  for (uint32_t i = 0, n = GetCount32(r, kMaxItems); i < n && r.ok(); ++i) {
    RescanOrder o;
    o.link = r.Address();
    o.max_age_days = r.U32();
    o.serial = r.U32();
    for (uint32_t t = 0, tags = GetCount32(r, kMaxItems); t < tags && r.ok(); ++t)
      o.tags.push_back(GetText32(r, kMaxText));
    c.rescans.push_back(std::move(o));
  }
  // Bytes left over mean the fields do not match this layout, so they are refused just like a read
  // past the end.
  if (!r.ok() || r.remaining() != 0) return std::nullopt;
  return c;
}

// Leaves out the two attribute bytes, so marking a request as received does not change its
// checksum. The second call continues from the first one's result, as if both parts were adjacent.
// A header that is too short is summed whole.
uint32_t RequestHeaderCrc(std::span<const uint8_t> header) {
  const size_t at = MsgFileHeader::kAttributeOffset;
  if (header.size() < MsgFileHeader::kEncodedSize) return Crc32Update(0xFFFFFFFFu, header);
  uint32_t crc = Crc32Update(0xFFFFFFFFu, header.first(at));
  return Crc32Update(crc, header.subspan(at + 2, MsgFileHeader::kEncodedSize - at - 2));
}

}  // namespace kv
