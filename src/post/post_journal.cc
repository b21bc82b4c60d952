#include "post/post_journal.h"

#include <algorithm>
#include <string_view>

#include "run/bytes.h"
#include "run/crc32.h"

namespace kv {
namespace {

constexpr uint32_t kMagic = 0x3150564B;  // "KVP1"
constexpr uint32_t kMaxText = 1u << 16;
constexpr uint32_t kMaxItems = 1u << 20;

void PutText(ByteWriter& w, std::string_view s) {
  w.U32(static_cast<uint32_t>(s.size()));
  w.Bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

std::string GetText(ByteReader& r) {
  const uint32_t n = r.U32();
  if (n > kMaxText || n > r.remaining()) {
    r.Seek(static_cast<size_t>(-1));  // marks the reader failed
    return {};
  }
  const std::span<const uint8_t> b = r.Bytes(n);
  return std::string(b.begin(), b.end());
}

uint32_t GetCount(ByteReader& r) {
  const uint32_t n = r.U32();
  if (n > kMaxItems) r.Seek(static_cast<size_t>(-1));
  return r.ok() ? n : 0;
}

}  // namespace

bool PostJournal::Done(uint32_t block) const {
  return std::find(done.begin(), done.end(), block) != done.end();
}

std::vector<uint8_t> PostJournal::Encode() const {
  std::vector<uint8_t> out;
  ByteWriter w(out);
  w.U32(kMagic);
  w.U8(report ? 1 : 0);
  PutText(w, posting_file);
  w.U16(day);
  w.U32(static_cast<uint32_t>(done.size()));
  for (uint32_t b : done) w.U32(b);
  w.U8(pending ? 1 : 0);
  if (pending) {
    const PostPending& p = *pending;
    w.U32(p.block);
    w.U8(p.netmail ? 1 : 0);
    PutText(w, p.area);
    w.U32(p.next_unique_id);
    PutText(w, p.from);
    PutText(w, p.subject);
    w.U32(p.date_written);
    w.U32(static_cast<uint32_t>(p.staged.size()));
    for (const auto& [file, dir] : p.staged) {
      PutText(w, file);
      PutText(w, dir);
    }
  }
  w.U32(Crc32Update(0xFFFFFFFFu, std::span<const uint8_t>(out)));
  return out;
}

std::optional<PostJournal> PostJournal::Decode(std::span<const uint8_t> bytes) {
  if (bytes.size() < 8) return std::nullopt;
  const std::span<const uint8_t> body = bytes.first(bytes.size() - 4);
  if (Crc32Update(0xFFFFFFFFu, body) != DecodeU32(bytes.data() + body.size())) return std::nullopt;
  ByteReader r(body);
  if (r.U32() != kMagic) return std::nullopt;
  PostJournal j;
  j.report = r.U8() != 0;
  j.posting_file = GetText(r);
  j.day = r.U16();
  for (uint32_t i = 0, n = GetCount(r); i < n && r.ok(); ++i) j.done.push_back(r.U32());
  if (r.U8() != 0) {
    PostPending p;
    p.block = r.U32();
    p.netmail = r.U8() != 0;
    p.area = GetText(r);
    p.next_unique_id = r.U32();
    p.from = GetText(r);
    p.subject = GetText(r);
    p.date_written = r.U32();
    for (uint32_t i = 0, n = GetCount(r); i < n && r.ok(); ++i) {
      std::string file = GetText(r);
      p.staged.emplace_back(std::move(file), GetText(r));
    }
    j.pending = std::move(p);
  }
  if (!r.ok() || r.remaining() != 0) return std::nullopt;
  return j;
}

}  // namespace kv
