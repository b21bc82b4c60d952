/*
 * Lays out packets with 16-bit numbers low byte first. BuildPacket starts with the header from
 * PacketHeaderBytes and appends the output of PackedMessage for each message, in the order given.
 */
#include "support/packet_builder.h"

namespace kv::test {
namespace {

// Overwrites in place, so v must already reach at + 1. 5020 (0x139C) is stored as 9C 13.
void Put16(std::vector<uint8_t>& v, size_t at, uint16_t x) {
  v[at] = static_cast<uint8_t>(x);
  v[at + 1] = static_cast<uint8_t>(x >> 8);
}

void Add16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}

void AddString(std::vector<uint8_t>& v, const std::string& s) {
  v.insert(v.end(), s.begin(), s.end());
  v.push_back(0);
}

}  // namespace

std::vector<uint8_t> PacketHeaderBytes(const FtnAddress& orig, const FtnAddress& dest,
                                       const std::string& password, PacketType type) {
  std::vector<uint8_t> h(58, 0);
  Put16(h, 0, orig.node);
  Put16(h, 2, dest.node);
  Put16(h, 18, 2);
  Put16(h, 20, orig.net);
  Put16(h, 22, dest.net);
  // Copies at most eight bytes; a shorter password leaves the rest of the field zero.
  for (size_t i = 0; i < password.size() && i < 8; ++i)
    h[26 + i] = static_cast<uint8_t>(password[i]);
  Put16(h, 34, orig.zone);
  Put16(h, 36, dest.zone);
  // Offset 4 depends on the type: k22 keeps the origin point there, the others 2026. A k2 header
  // has no place for points, so they are dropped.
  switch (type) {
    case PacketType::k2: Put16(h, 4, 2026); break;
    case PacketType::k2Plus:
      Put16(h, 4, 2026);
      Put16(h, 38, orig.net);
      Put16(h, 40, 0x0100);  // capability word, byte-swapped copy
      Put16(h, 44, 0x0001);  // capability word
      Put16(h, 46, orig.zone);
      Put16(h, 48, dest.zone);
      Put16(h, 50, orig.point);
      Put16(h, 52, dest.point);
      break;
    case PacketType::k22:
      Put16(h, 4, orig.point);
      Put16(h, 6, dest.point);
      Put16(h, 16, 2);  // sub-version
      break;
  }
  return h;
}

std::vector<uint8_t> PackedMessage(const TestMessage& m) {
  std::vector<uint8_t> v;
  Add16(v, 2);
  Add16(v, m.orig.node);
  Add16(v, m.dest.node);
  Add16(v, m.orig.net);
  Add16(v, m.dest.net);
  Add16(v, m.attribute);
  Add16(v, 0);  // cost
  // Cutting at 19 leaves room for a NUL and keeps 20 - size from wrapping. The default date has 19
  // characters and gets one NUL.
  std::string date = m.date.substr(0, 19);
  v.insert(v.end(), date.begin(), date.end());
  v.insert(v.end(), 20 - date.size(), 0);
  AddString(v, m.to);
  AddString(v, m.from);
  AddString(v, m.subject);
  std::string text;
  if (!m.area.empty()) text += "AREA:" + m.area + "\r";
  for (const std::string& k : m.kludges) text += "\x01" + k + "\r";
  // Nothing is put between body and SEEN-BY, so a body without a final CR would run into that
  // line.
  text += m.body;
  if (!m.seenby.empty()) text += "SEEN-BY: " + m.seenby + "\r";
  if (!m.path.empty()) text += "\x01PATH: " + m.path + "\r";
  AddString(v, text);
  return v;
}

std::vector<uint8_t> BuildPacket(const FtnAddress& orig, const FtnAddress& dest,
                                 const std::string& password,
                                 const std::vector<TestMessage>& messages, PacketType type) {
  std::vector<uint8_t> p = PacketHeaderBytes(orig, dest, password, type);
  for (const TestMessage& m : messages) {
    std::vector<uint8_t> b = PackedMessage(m);
    p.insert(p.end(), b.begin(), b.end());
  }
  p.push_back(0);
  p.push_back(0);
  return p;
}

}  // namespace kv::test
