#pragma once

// FTN addresses (zone:net/node.point): parsing in the full and the short
// forms relative to a running default, printing, exact and wildcard
// comparison, pattern matching, and lists of addresses with marks.
//
// Errors: nothing here fails: a text that is no address gives zero parts,
// lookups give nullptr or -1.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

// A part of 0xFFFF stands for any value ("*" in text); only patterns use it.
inline constexpr uint16_t kAnyPart = 0xFFFF;

// At most this many characters of a text are looked at by the parser.
inline constexpr size_t kAddressTextLimit = 24;

// Width of the box suffix field of an address entry (link records only).
inline constexpr size_t kBoxSuffixWidth = 8;

struct FtnAddress {
  uint16_t zone = 0;
  uint16_t net = 0;
  uint16_t node = 0;
  uint16_t point = 0;

  // A zone of 0 marks an empty or unparsable address.
  bool empty() const { return zone == 0; }
  bool is_point() const { return point != 0; }

  friend bool operator==(const FtnAddress&, const FtnAddress&) = default;
};

// "%u:%u/%u.%u"; the point is printed also when it is 0.
std::string ToString(const FtnAddress& a);
// "%u:%u/%u" (the point is left out).
std::string ToShortString(const FtnAddress& a);

// Exact order: zone, then net, node and point as unsigned numbers; the first
// difference decides. Returns -1, 0 or 1.
int Compare(const FtnAddress& a, const FtnAddress& b);

// Compares zone, net, node, point in turn; as soon as a part is kAnyPart on
// either side the rest is not compared and the result is 0 (a match).
// Otherwise -1, 0 or 1 as Compare.
int CompareWild(const FtnAddress& a, const FtnAddress& b);

// True when every part of the pattern equals the address's part or is
// kAnyPart. Each part is tested on its own (unlike CompareWild).
bool MatchesPattern(const FtnAddress& pattern, const FtnAddress& address);

// An address with the marks that area link lists use (read-only "x",
// passive "y", locked "z") and the box suffix that link records use.
struct AddressEntry {
  FtnAddress address;
  std::string box_suffix;  // at most kBoxSuffixWidth characters
  bool read_only = false;
  bool passive = false;
  bool locked = false;
};

// A list of addresses without duplicates, in insertion order.
class AddressList {
 public:
  using const_iterator = std::vector<AddressEntry>::const_iterator;

  // Appends the entry and returns true, unless an entry with the same
  // address (exact comparison) is already there: then that entry gains each
  // mark the new one carries, keeps its box suffix, and false is returned.
  bool Add(const AddressEntry& entry);
  bool Add(const FtnAddress& address) {
    return Add(AddressEntry{address, {}, false, false, false});
  }

  // The entry with exactly this address, or nullptr.
  const AddressEntry* Find(const FtnAddress& address) const;
  AddressEntry* Find(const FtnAddress& address);
  bool Contains(const FtnAddress& address) const { return Find(address) != nullptr; }

  // True when some entry, taken as a pattern, matches the address
  // (MatchesPattern).
  bool MatchesAny(const FtnAddress& address) const;

  void Clear() { entries_.clear(); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const AddressEntry& operator[](size_t i) const { return entries_[i]; }
  AddressEntry& operator[](size_t i) { return entries_[i]; }
  const AddressEntry& front() const { return entries_.front(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

 private:
  std::vector<AddressEntry> entries_;
};

// True when some pattern of the list matches the address (route.cfg).
inline bool MatchesPattern(const AddressList& patterns, const FtnAddress& address) {
  return patterns.MatchesAny(address);
}

// Parses addresses in their full and short forms. The parts a short form
// leaves out come from the running default, which is the last address the
// parser produced; the configuration reader resets it to the main address
// at the start of every area line and route.cfg line.
class AddressParser {
 public:
  AddressParser() = default;
  explicit AddressParser(const FtnAddress& initial_default) : default_(initial_default) {}

  // Parses at most the first kAddressTextLimit characters of text (up to a
  // NUL). Text after the number that ends the form (a domain, say) is
  // ignored. Text that starts with anything other than a digit, "*", ":",
  // "/" or "." gives 0:0/0.0. The result becomes the running default, except
  // for empty text, which gives 0:0/0.0 and leaves the default alone.
  FtnAddress Parse(std::string_view text);

  // Parses into entry.address only; the entry's marks and box suffix stay
  // as the caller set them.
  void ParseInto(std::string_view text, AddressEntry& entry) { entry.address = Parse(text); }

  const FtnAddress& default_address() const { return default_; }
  void set_default_address(const FtnAddress& a) { default_ = a; }

 private:
  FtnAddress default_;
};

// Completes an address typed by a user before any default is meaningful
// (the command-line node): each of zone, net and node that is 0 is taken
// from the main address; the point stays.
FtnAddress CompleteFrom(const FtnAddress& parsed, const FtnAddress& main_address);

}  // namespace kv
