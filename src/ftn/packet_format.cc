#include "ftn/packet_format.h"

#include <algorithm>
#include <cassert>

#include "run/bytes.h"
#include "run/text.h"

namespace kv {

namespace {

using L = PacketHeaderLayout;

// Does no bounds check of its own: offset + 2 must lie within the span, which the HaveBytes call
// in DecodeFrom ensures for every header offset.
uint16_t Word(std::span<const uint8_t> in, size_t offset) { return DecodeU16(in.data() + offset); }

PacketVariant DetectVariant(std::span<const uint8_t> h) {
  // Type 2.2 is tested first: its sub-version sits where type 2 has the
  // baud rate.
  if (Word(h, L::kBaudOffset) == L::kSubVersion22) return PacketVariant::kType22;
  uint16_t capability = Word(h, L::kCapabilityWordOffset);
  uint16_t copy = Word(h, L::kCapabilityCopyOffset);
  uint16_t swapped = static_cast<uint16_t>((copy << 8) | (copy >> 8));
  // The test for 0 matters because two zero words also match when swapped, and a plain type 2
  // header with zeros there would pass as 2+. With word 0x0001 and copy 0x0100, the swap gives
  // 0x0001 and the header is 2+.
  if (capability != 0 && capability == swapped) return PacketVariant::kType2Plus;
  return PacketVariant::kType2;
}

}  // namespace

const char* PacketVariantName(PacketVariant v) {
  switch (v) {
    case PacketVariant::kType2: return "2";
    case PacketVariant::kType2Plus: return "2+";
    case PacketVariant::kType22: return "2.2";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "?";
}

// ---- packet header, read side

bool PacketHeader::DecodeFrom(std::span<const uint8_t> in, std::string* error) {
  if (!HaveBytes(in, kEncodedSize, "packet header", error)) return false;
  std::span<const uint8_t> h = in.first(kEncodedSize);
  PacketHeader p;
  p.variant = DetectVariant(h);

  p.origin.zone = Word(h, L::kOrigZoneOffset);
  p.origin.net = Word(h, L::kOrigNetOffset);
  p.origin.node = Word(h, L::kOrigNodeOffset);
  p.destination.zone = Word(h, L::kDestZoneOffset);
  p.destination.net = Word(h, L::kDestNetOffset);
  p.destination.node = Word(h, L::kDestNodeOffset);

  switch (p.variant) {
    case PacketVariant::kType22:
      // The date words of type 2 carry the points in 2.2.
      p.origin.point = Word(h, L::kYearOffset);
      p.destination.point = Word(h, L::kMonthOffset);
      break;
    case PacketVariant::kType2Plus:
      // Each zone falls back on its own, so one may come from the first pair and the other from
      // the second.
      if (p.origin.zone == 0) p.origin.zone = Word(h, L::kOrigZone2Offset);
      if (p.destination.zone == 0) p.destination.zone = Word(h, L::kDestZone2Offset);
      // A point sender puts 0xFFFF in the orig net and its boss's net in
      // the aux net.
      if (p.origin.net == L::kAuxNetMarker) p.origin.net = Word(h, L::kAuxNetOffset);
      p.origin.point = Word(h, L::kOrigPoint2PlusOffset);
      p.destination.point = Word(h, L::kDestPoint2PlusOffset);
      break;
    case PacketVariant::kType2: break;
  }

  // Not necessarily NUL-terminated: all 8 bytes may be used.
  const uint8_t* pw = h.data() + L::kPasswordOffset;
  // The width is tested before the byte is read, so a password of 8 characters stops at n = 8 and
  // does not run on into the origin zone.
  size_t n = 0;
  while (n < L::kPasswordWidth && pw[n] != 0) ++n;
  p.password.assign(pw, pw + n);

  *this = std::move(p);
  return true;
}

// ---- packet header, write side

void PacketHeader2Plus::EncodeTo(std::vector<uint8_t>& out) const {
  [[maybe_unused]] const size_t start = out.size();
  ByteWriter w(out);
  w.U16(origin.node);
  w.U16(destination.node);
  w.U16(year);
  w.U16(month);
  w.U16(day);
  w.U16(hour);
  w.U16(minute);
  w.U16(second);
  // Must not become 2: DetectVariant tests this word first and would take the header for type 2.2,
  // reading year and month as points.
  w.U16(0);  // baud
  w.U16(L::kPacketType);
  w.U16(origin.net);
  w.U16(destination.net);
  w.U8(kProductCodeLow);
  w.U8(kRevisionMajor);
  w.FixedString(password, L::kPasswordWidth, /*terminate=*/false);
  w.U16(origin.zone);
  w.U16(destination.zone);
  // The origin net field above holds the real net even for a point, so DecodeFrom needs this copy
  // only if that net is 0xFFFF.
  w.U16(origin.net);  // aux net
  w.U16(kCapabilityCopy);
  w.U8(kProductCodeHigh);
  w.U8(kRevisionMinor);
  w.U16(kCapabilityWord);
  w.U16(origin.zone);
  w.U16(destination.zone);
  w.U16(origin.point);
  w.U16(destination.point);
  w.Zeros(4);  // product data
  assert(out.size() - start == kEncodedSize);
}

std::vector<uint8_t> PacketHeader2Plus::Encode() const {
  std::vector<uint8_t> out;
  out.reserve(kEncodedSize);
  EncodeTo(out);
  return out;
}

// ---- packed message fixed part

std::string PackedMessageHeader::DateText() const {
  auto end = std::find(date.begin(), date.end(), uint8_t{0});
  return std::string(date.begin(), end);
}

void PackedMessageHeader::SetDateText(std::string_view text) {
  // Clearing first keeps the tail of a longer earlier date from surviving behind a shorter one. A
  // text of 25 characters is cut to 19, leaving byte 19 as the NUL.
  date.fill(0);
  size_t n = std::min(text.size(), kDateWidth - 1);
  std::copy_n(text.begin(), n, date.begin());
}

void PackedMessageHeader::EncodeTo(std::vector<uint8_t>& out) const {
  [[maybe_unused]] const size_t start = out.size();
  ByteWriter w(out);
  w.U16(kMessageType);
  w.U16(orig_node);
  w.U16(dest_node);
  w.U16(orig_net);
  w.U16(dest_net);
  w.U16(attribute);
  w.U16(cost);
  // All 20 bytes go out as held, including any after the first NUL, so a decoded header encodes
  // back to the same bytes.
  w.Bytes(date);
  assert(out.size() - start == kEncodedSize);
}

std::vector<uint8_t> PackedMessageHeader::Encode() const {
  std::vector<uint8_t> out;
  out.reserve(kEncodedSize);
  EncodeTo(out);
  return out;
}

bool PackedMessageHeader::DecodeFrom(std::span<const uint8_t> in, std::string* error) {
  if (!HaveBytes(in, kEncodedSize, "packed message header", error)) return false;
  ByteReader r(in.first(kEncodedSize));
  // Reading the type also moves the reader on to offset 2, where the address words begin.
  uint16_t type = r.U16();
  if (type != kMessageType) {
    if (error)
      *error = Format("packed message header: message type %u, need %u",
                      static_cast<unsigned>(type), static_cast<unsigned>(kMessageType));
    return false;
  }
  PackedMessageHeader m;
  m.orig_node = r.U16();
  m.dest_node = r.U16();
  m.orig_net = r.U16();
  m.dest_net = r.U16();
  m.attribute = r.U16();
  m.cost = r.U16();
  auto d = r.Bytes(kDateWidth);
  std::copy(d.begin(), d.end(), m.date.begin());
  assert(r.ok());
  *this = m;
  return true;
}

}  // namespace kv
