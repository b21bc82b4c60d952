/*
 * Turns the posting journal into bytes and back, so that a later run can tell which blocks are
 * already posted and which one was under way. Encoding and decoding walk the same fields in the
 * same order with no tags between them, so a change to one needs the same change in the other.
 * Decoding yields a whole journal or nothing.
 */
#include "post/post_journal.h"

#include <algorithm>
#include <string_view>

#include "run/bytes.h"
#include "run/counted_text.h"
#include "run/sealed_record.h"

namespace kv {
namespace {

constexpr uint32_t kMagic = 0x3150564B;  // "KVP1"
constexpr uint32_t kMaxText = 1u << 16;
constexpr uint32_t kMaxItems = 1u << 20;

}  // namespace

bool PostJournal::Done(uint32_t block) const {
  return std::find(done.begin(), done.end(), block) != done.end();
}

std::vector<uint8_t> PostJournal::Encode() const {
  std::vector<uint8_t> out;
  ByteWriter w = BeginSealed(out, kMagic);
  w.U8(report ? 1 : 0);
  PutText32(w, posting_file);
  w.U16(day);
  // The count goes before the items: blocks 2 and 5 become the words 2, 2, 5, twelve bytes.
  w.U32(static_cast<uint32_t>(done.size()));
  for (uint32_t b : done) w.U32(b);
  w.U8(pending ? 1 : 0);
  if (pending) {
    const PostPending& p = *pending;
    w.U32(p.block);
    w.U8(p.netmail ? 1 : 0);
    PutText32(w, p.area);
    w.U32(p.next_unique_id);
    PutText32(w, p.from);
    PutText32(w, p.subject);
    w.U32(p.date_written);
    // Written for an echo area too, as a count of 0 when nothing is staged, so both kinds share
    // one layout.
    w.U32(static_cast<uint32_t>(p.staged.size()));
    for (const auto& [file, dir] : p.staged) {
      PutText32(w, file);
      PutText32(w, dir);
    }
  }
  Seal(out);
  return out;
}

std::optional<PostJournal> PostJournal::Decode(std::span<const uint8_t> bytes) {
  const std::optional<std::span<const uint8_t>> fields = OpenSealed(bytes, kMagic);
  if (!fields) return std::nullopt;
  ByteReader r(*fields);
  PostJournal j;
  j.report = r.U8() != 0;
  j.posting_file = GetText32(r, kMaxText);
  j.day = r.U16();
  // A failed read returns zeros, so testing ok() here stops a short record from filling the list
  // with false block 0 entries.
  for (uint32_t i = 0, n = GetCount32(r, kMaxItems); i < n && r.ok(); ++i)
    j.done.push_back(r.U32());
  if (r.U8() != 0) {
    PostPending p;
    p.block = r.U32();
    p.netmail = r.U8() != 0;
    p.area = GetText32(r, kMaxText);
    p.next_unique_id = r.U32();
    p.from = GetText32(r, kMaxText);
    p.subject = GetText32(r, kMaxText);
    p.date_written = r.U32();
    for (uint32_t i = 0, n = GetCount32(r, kMaxItems); i < n && r.ok(); ++i) {
      // Read into a local first, because C++ leaves the order of two reads within one argument
      // list open and the names could swap.
      std::string file = GetText32(r, kMaxText);
      p.staged.emplace_back(std::move(file), GetText32(r, kMaxText));
    }
    j.pending = std::move(p);
  }
  // Both tests are needed: remaining() is also 0 after a failed read, and bytes left over mean the
  // layout differs.
  if (!r.ok() || r.remaining() != 0) return std::nullopt;
  return j;
}

}  // namespace kv
