/*
 * Turns the header of a stored netmail message into bytes and back, field by field in file order.
 * Both directions walk the same sequence without consulting the offset constants, so a field
 * added, moved or resized in one must change in the other too. Encode only wraps EncodeTo, which
 * appends to whatever the buffer already holds.
 */
#include "ftn/msg_format.h"

#include <cassert>
#include <utility>

#include "run/bytes.h"
#include "run/text.h"

namespace kv {

void MsgFileHeader::EncodeTo(std::vector<uint8_t>& out) const {
  [[maybe_unused]] const size_t start = out.size();
  ByteWriter w(out);
  w.FixedString(from, kNameWidth);
  w.FixedString(to, kNameWidth);
  w.FixedString(subject, kSubjectWidth);
  w.FixedString(date, kDateWidth);
  w.U16(times_read);
  w.U16(dest_node);
  w.U16(orig_node);
  w.U16(cost);
  w.U16(orig_net);
  w.U16(dest_net);
  w.U32(date_written);
  w.U32(date_arrived);
  w.U16(reply_to);
  w.U16(attribute);
  w.U16(next_reply);
  // Text takes 36 + 36 + 72 + 20 = 164 bytes, the nine words 18 and the two stamps 8, together
  // 190.
  assert(out.size() - start == kEncodedSize);
}

std::vector<uint8_t> MsgFileHeader::Encode() const {
  std::vector<uint8_t> out;
  out.reserve(kEncodedSize);
  EncodeTo(out);
  return out;
}

bool MsgFileHeader::DecodeFrom(std::span<const uint8_t> in, std::string* error) {
  if (in.size() < kEncodedSize) {
    if (error) *error = Format("*.msg header: length %zu, need %zu", in.size(), kEncodedSize);
    return false;
  }
  ByteReader r(in.first(kEncodedSize));
  MsgFileHeader h;
  h.from = r.FixedString(kNameWidth);
  h.to = r.FixedString(kNameWidth);
  h.subject = r.FixedString(kSubjectWidth);
  h.date = r.FixedString(kDateWidth);
  h.times_read = r.U16();
  h.dest_node = r.U16();
  h.orig_node = r.U16();
  h.cost = r.U16();
  h.orig_net = r.U16();
  h.dest_net = r.U16();
  h.date_written = r.U32();
  h.date_arrived = r.U32();
  h.reply_to = r.U16();
  h.attribute = r.U16();
  h.next_reply = r.U16();
  assert(r.ok());
  *this = std::move(h);
  return true;
}

}  // namespace kv
