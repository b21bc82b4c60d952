/*
 * Turns the records of a Squish area into their on-disk bytes and back, and hashes names for the
 * index. Encoders append to the caller's vector, so several records can be built up in one buffer.
 * Most encoders and decoders go through the fields in sequence, so the order of the calls is
 * itself the layout, while the index decoder and the dupe ring address bytes by offset. Decoders
 * make every check that can fail before they assign to the object, which keeps a refused record
 * from being half changed.
 */
#include "msgbase/squish_format.h"

#include <algorithm>
#include <cassert>
#include <utility>

#include "run/bytes.h"
#include "run/text.h"

namespace kv {

// ---- base header

void SquishBaseHeader::EncodeTo(std::vector<uint8_t>& out) const {
  // Only the assert reads this, and a build with NDEBUG drops the assert, hence the attribute.
  [[maybe_unused]] const size_t start = out.size();
  ByteWriter w(out);
  w.U16(header_length);
  w.U16(reserved_word);
  w.U32(message_count);
  w.U32(highest_message);
  w.U32(skip_count);
  w.U32(high_water_mark);
  w.U32(next_unique_id);
  w.FixedString(base_name, kBaseNameWidth);
  w.U32(first_frame);
  w.U32(last_frame);
  w.U32(first_free_frame);
  w.U32(last_free_frame);
  w.U32(end_of_file);
  w.U32(max_messages);
  w.U16(keep_days);
  w.U16(frame_header_size);
  // The fields before this take 132 bytes, and the 124 of the tail bring the record to 256.
  w.Bytes(reserved_tail);
  assert(out.size() - start == kEncodedSize);
}

std::vector<uint8_t> SquishBaseHeader::Encode() const { return EncodeRecord(*this); }

bool SquishBaseHeader::DecodeFrom(std::span<const uint8_t> in, std::string* error) {
  if (!HaveBytes(in, kEncodedSize, "Squish base header", error)) return false;
  // Cutting the span to 256 bytes lets a caller pass a longer buffer; what follows the header is
  // ignored.
  ByteReader r(in.first(kEncodedSize));
  SquishBaseHeader h;
  h.header_length = r.U16();
  h.reserved_word = r.U16();
  h.message_count = r.U32();
  h.highest_message = r.U32();
  h.skip_count = r.U32();
  h.high_water_mark = r.U32();
  h.next_unique_id = r.U32();
  h.base_name = r.FixedString(kBaseNameWidth);
  h.first_frame = r.U32();
  h.last_frame = r.U32();
  h.first_free_frame = r.U32();
  h.last_free_frame = r.U32();
  h.end_of_file = r.U32();
  h.max_messages = r.U32();
  h.keep_days = r.U16();
  h.frame_header_size = r.U16();
  auto tail = r.Bytes(kReservedTailSize);
  std::copy(tail.begin(), tail.end(), h.reserved_tail.begin());
  assert(r.ok());
  *this = std::move(h);
  return true;
}

// ---- frame header

void SquishFrameHeader::EncodeTo(std::vector<uint8_t>& out) const {
  const size_t start = out.size();
  out.resize(start + kEncodedSize);
  // The pointer is taken after the resize, which may move the vector's storage; start is kept as
  // an index for the same reason.
  FieldWriter w(out.data() + start);
  w.U32(kSignature);
  w.U32(next_frame);
  w.U32(prev_frame);
  w.U32(frame_length);
  w.U32(message_length);
  w.U32(control_length);
  w.U16(frame_type);
  w.U16(reserved);
  assert(w.end() == out.data() + out.size());
}

std::vector<uint8_t> SquishFrameHeader::Encode() const { return EncodeRecord(*this); }

bool SquishFrameHeader::DecodeFrom(std::span<const uint8_t> in, std::string* error) {
  if (!HaveBytes(in, kEncodedSize, "Squish frame header", error)) return false;
  ByteReader r(in.first(kEncodedSize));
  uint32_t signature = r.U32();
  // The signature is compared before any field is read, so bytes that are not a frame header never
  // reach *this. It is not stored in the struct, as EncodeTo writes the constant.
  if (signature != kSignature) {
    if (error) {
      *error = Format("Squish frame header: signature 0x%08X, need 0x%08X", signature, kSignature);
    }
    return false;
  }
  SquishFrameHeader h;
  h.next_frame = r.U32();
  h.prev_frame = r.U32();
  h.frame_length = r.U32();
  h.message_length = r.U32();
  h.control_length = r.U32();
  h.frame_type = r.U16();
  h.reserved = r.U16();
  assert(r.ok());
  *this = h;
  return true;
}

// ---- stored message header

void SquishMessageHeader::EncodeTo(std::vector<uint8_t>& out) const {
  const size_t start = out.size();
  out.resize(start + kEncodedSize);
  FieldWriter w(out.data() + start);
  w.U32(attributes);
  w.FixedString(from, kNameWidth);
  w.FixedString(to, kNameWidth);
  w.FixedString(subject, kSubjectWidth);
  w.Address(origin);
  w.Address(destination);
  w.U32(date_written);
  w.U32(date_arrived);
  // The sign survives as two's complement: -300 is written as 0xFED4, and the cast to int16_t in
  // DecodeFrom gives -300 again.
  w.U16(static_cast<uint16_t>(utc_offset));
  w.U32(reply_to);
  // All nine slots are written, used or not, because unique_id must land at byte 214 (178 + 9 *
  // 4).
  for (uint32_t id : replies) w.U32(id);
  w.U32(unique_id);
  w.FixedString(fts_date, kFtsDateWidth);
  assert(w.end() == out.data() + out.size());
}

std::vector<uint8_t> SquishMessageHeader::Encode() const { return EncodeRecord(*this); }

bool SquishMessageHeader::DecodeFrom(std::span<const uint8_t> in, std::string* error) {
  if (!HaveBytes(in, kEncodedSize, "Squish message header", error)) return false;
  ByteReader r(in.first(kEncodedSize));
  SquishMessageHeader h;
  h.attributes = r.U32();
  h.from = r.FixedString(kNameWidth);
  h.to = r.FixedString(kNameWidth);
  h.subject = r.FixedString(kSubjectWidth);
  h.origin = r.Address();
  h.destination = r.Address();
  h.date_written = r.U32();
  h.date_arrived = r.U32();
  h.utc_offset = static_cast<int16_t>(r.U16());
  h.reply_to = r.U32();
  for (uint32_t& id : h.replies) id = r.U32();
  h.unique_id = r.U32();
  h.fts_date = r.FixedString(kFtsDateWidth);
  assert(r.ok());
  *this = std::move(h);
  return true;
}

// ---- index record

void SquishIndexRecord::EncodeTo(std::vector<uint8_t>& out) const {
  const size_t start = out.size();
  out.resize(start + kEncodedSize);
  FieldWriter w(out.data() + start);
  w.U32(frame_offset);
  w.U32(unique_id);
  w.U32(name_hash);
  assert(w.end() == out.data() + out.size());
}

std::vector<uint8_t> SquishIndexRecord::Encode() const { return EncodeRecord(*this); }

bool SquishIndexRecord::DecodeFrom(std::span<const uint8_t> in, std::string* error) {
  if (!HaveBytes(in, kEncodedSize, "Squish index record", error)) return false;
  // No local copy is needed here: the length check above is the only way to fail, and it comes
  // before the first assignment.
  frame_offset = DecodeU32(in.data() + kFrameOffsetOffset);
  unique_id = DecodeU32(in.data() + kUniqueIdOffset);
  name_hash = DecodeU32(in.data() + kNameHashOffset);
  return true;
}

// ---- name hash

uint32_t SquishNameHash(std::string_view name) {
  // Unsigned arithmetic matters: the shift drops bits above 32 without overflow. Names that differ
  // only in ASCII case give the same hash.
  uint32_t h = 0;
  for (char c : name) {
    // Bytes count as 0-255 whatever the signedness of char.
    h = (h << 4) + static_cast<uint8_t>(AsciiLower(c));
    // Once the top four bits are in use they are also folded into bits 4-7, before the next shift
    // pushes them out. For "1111111" the seventh step gives 0x34444441, g is 0x30000000, and
    // OR-ing in 0x30 makes 0x34444471.
    uint32_t g = h & 0xF0000000u;
    if (g != 0) {
      h |= g >> 24;
      h |= g;
    }
  }
  return h & 0x7FFFFFFFu;
}

// ---- dupe ring

DupeRing DupeRing::Empty(size_t n) {
  DupeRing ring;
  ring.records.assign(n, 0);
  return ring;
}

bool DupeRing::CountersConsistent() const {
  // N is records.size(). A new ring with both counters 0 passes, and 3 records in use with
  // position 4 fails.
  return records_in_use <= records.size() && position <= records_in_use;
}

void DupeRing::EncodeTo(std::vector<uint8_t>& out) const {
  // Sized once and filled in place: a ring may hold thousands of records.
  const size_t start = out.size();
  // The size follows the number of slots and not records_in_use, so unused slots are written as
  // well: 1000 slots take 4004 bytes.
  out.resize(start + EncodedSize(records.size()));
  uint8_t* p = out.data() + start;
  EncodeU16(p + kRecordsInUseOffset, records_in_use);
  EncodeU16(p + kPositionOffset, position);
  for (size_t i = 0; i < records.size(); ++i) {
    EncodeU32(p + kRecordsOffset + i * kRecordSize, records[i]);
  }
}

std::vector<uint8_t> DupeRing::Encode() const {
  std::vector<uint8_t> out;
  EncodeTo(out);
  return out;
}

bool DupeRing::DecodeFrom(std::span<const uint8_t> in, size_t n, std::string* error,
                          ShortFile short_file) {
  // This check also keeps the subtraction of kCountersSize further down from wrapping below zero.
  if (!HaveBytes(in, kCountersSize, "dupe ring counters", error)) return false;
  if (short_file == ShortFile::kRefuse &&
      !HaveBytes(in, EncodedSize(n), "dupe ring records", error)) {
    return false;
  }
  // Starting from n zeros fixes the ring at n slots, whatever the length of the input. The
  // counters are taken as stored, even when they exceed n; CountersConsistent tells.
  DupeRing ring = Empty(n);
  ring.records_in_use = DecodeU16(in.data() + kRecordsInUseOffset);
  ring.position = DecodeU16(in.data() + kPositionOffset);
  // Whole records only; with kZeroFill the missing ones stay 0.
  size_t present = (in.size() - kCountersSize) / kRecordSize;
  // A file with more than n records is cut to the first n, which keeps the loop inside
  // ring.records. In the other direction, 23 bytes read with n = 10 and kZeroFill give (23 - 4) /
  // 4 = 4 records, 3 ignored bytes and 6 zeros.
  if (present > n) present = n;
  for (size_t i = 0; i < present; ++i) {
    ring.records[i] = DecodeU32(in.data() + kRecordsOffset + i * kRecordSize);
  }
  *this = std::move(ring);
  return true;
}

}  // namespace kv
