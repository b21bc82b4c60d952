#include "run/address.h"

#include "run/text.h"

namespace kv {

std::string ToString(const FtnAddress& a) {
  return Format("%u:%u/%u.%u", a.zone, a.net, a.node, a.point);
}

std::string ToShortString(const FtnAddress& a) { return Format("%u:%u/%u", a.zone, a.net, a.node); }

namespace {

int ComparePart(uint16_t a, uint16_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

// The number that starts at pos. "*" there stands for any value; otherwise
// the decimal digits up to the first non-digit are read (none gives 0).
// Like any 16-bit part, the value keeps only its low 16 bits.
struct Number {
  uint16_t value;
  bool any;
};

Number NumberAt(std::string_view s, size_t pos) {
  if (pos < s.size() && s[pos] == '*') return {kAnyPart, true};
  uint16_t v = 0;
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
    v = static_cast<uint16_t>(v * 10u + static_cast<unsigned>(s[pos] - '0'));
    ++pos;
  }
  return {v, false};
}

// The point comes from the first "." anywhere in the text; without one the
// address is not a point.
uint16_t PointOf(std::string_view s) {
  size_t dot = s.find('.');
  return dot == std::string_view::npos ? 0 : NumberAt(s, dot + 1).value;
}

// Node and point from the first "/" of the text. Without a "/", or with
// "*" after it, the node and the point are both wildcards.
void SetNodeAndPoint(std::string_view s, FtnAddress& a) {
  size_t slash = s.find('/');
  Number node = slash == std::string_view::npos ? Number{kAnyPart, true} : NumberAt(s, slash + 1);
  if (node.any) {
    a.node = a.point = kAnyPart;
    return;
  }
  a.node = node.value;
  a.point = PointOf(s);
}

// Net, node and point from the first ":" of the text; "*" as the net makes
// all three wildcards.
void SetNetNodeAndPoint(std::string_view s, FtnAddress& a) {
  Number net = NumberAt(s, s.find(':') + 1);
  if (net.any) {
    a.net = a.node = a.point = kAnyPart;
    return;
  }
  a.net = net.value;
  SetNodeAndPoint(s, a);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

int Compare(const FtnAddress& a, const FtnAddress& b) {
  if (int c = ComparePart(a.zone, b.zone)) return c;
  if (int c = ComparePart(a.net, b.net)) return c;
  if (int c = ComparePart(a.node, b.node)) return c;
  return ComparePart(a.point, b.point);
}

int CompareWild(const FtnAddress& a, const FtnAddress& b) {
  const uint16_t pa[] = {a.zone, a.net, a.node, a.point};
  const uint16_t pb[] = {b.zone, b.net, b.node, b.point};
  for (int i = 0; i < 4; ++i) {
    if (pa[i] == kAnyPart || pb[i] == kAnyPart) return 0;
    if (int c = ComparePart(pa[i], pb[i])) return c;
  }
  return 0;
}

bool MatchesPattern(const FtnAddress& pattern, const FtnAddress& address) {
  auto part = [](uint16_t p, uint16_t v) { return p == kAnyPart || p == v; };
  return part(pattern.zone, address.zone) && part(pattern.net, address.net) &&
         part(pattern.node, address.node) && part(pattern.point, address.point);
}

bool AddressList::Add(const AddressEntry& entry) {
  if (AddressEntry* old = Find(entry.address)) {
    old->read_only = old->read_only || entry.read_only;
    old->passive = old->passive || entry.passive;
    old->locked = old->locked || entry.locked;
    return false;
  }
  entries_.push_back(entry);
  return true;
}

const AddressEntry* AddressList::Find(const FtnAddress& address) const {
  for (const AddressEntry& e : entries_)
    if (Compare(e.address, address) == 0) return &e;
  return nullptr;
}

AddressEntry* AddressList::Find(const FtnAddress& address) {
  for (AddressEntry& e : entries_)
    if (Compare(e.address, address) == 0) return &e;
  return nullptr;
}

bool AddressList::MatchesAny(const FtnAddress& address) const {
  for (const AddressEntry& e : entries_)
    if (MatchesPattern(e.address, address)) return true;
  return false;
}

FtnAddress AddressParser::Parse(std::string_view text) {
  text = text.substr(0, text.find('\0'));
  if (text.empty()) return FtnAddress{};
  std::string_view s = text.substr(0, kAddressTextLimit);

  FtnAddress a;
  const char first = s[0];
  if (first == '*') {
    a.zone = a.net = a.node = a.point = kAnyPart;
  } else if (IsDigit(first)) {
    if (s.find(':') != std::string_view::npos) {
      a.zone = NumberAt(s, 0).value;
      SetNetNodeAndPoint(s, a);
    } else if (s.find('/') != std::string_view::npos) {
      a.zone = default_.zone;
      a.net = NumberAt(s, 0).value;
      SetNodeAndPoint(s, a);
    } else {
      a.zone = default_.zone;
      a.net = default_.net;
      a.node = NumberAt(s, 0).value;
      a.point = PointOf(s);
    }
  } else if (first == ':') {
    a.zone = default_.zone;
    SetNetNodeAndPoint(s, a);
  } else if (first == '/') {
    a.zone = default_.zone;
    a.net = default_.net;
    SetNodeAndPoint(s, a);
  } else if (first == '.') {
    a.zone = default_.zone;
    a.net = default_.net;
    a.node = default_.node;
    a.point = NumberAt(s, 1).value;
  }
  // Anything else is not an address: 0:0/0.0, which still becomes the
  // default, so a later short form on the same line is not completed from
  // an address that came before the bad word.
  default_ = a;
  return a;
}

FtnAddress CompleteFrom(const FtnAddress& parsed, const FtnAddress& main_address) {
  FtnAddress a = parsed;
  if (a.zone == 0) a.zone = main_address.zone;
  if (a.net == 0) a.net = main_address.net;
  if (a.node == 0) a.node = main_address.node;
  return a;
}

}  // namespace kv
