// Link and LinkManager lines, and the normal form in which the Echo Manager
// writes a link line back.

#include <string>
#include <string_view>

#include "config/reader_state.h"
#include "run/text.h"

namespace kv {
namespace {

constexpr size_t kMaxPacker = 9;
constexpr size_t kMaxManagerPassword = 71;
constexpr size_t kMaxGroups = 52;
constexpr size_t kMaxName = 35;
constexpr size_t kMaxPacketPassword = 8;
constexpr size_t kMaxAutoSubMask = 60;
// The password level takes two adjacent bits of the option word, so it holds 0 to 3.
constexpr uint32_t kLevelMask = 3u << kLinkOptLevelShift;
// Level 2 is the upper bit of that field, so this bit is also set at level 3. Clearing it alone
// turns 2 into 0 and 3 into 1.
constexpr uint32_t kLevelRequired = 2u << kLinkOptLevelShift;
// Only these password levels and box styles exist; a word giving another
// is ignored.
constexpr NumberRange kLevelRange{0, 3, OutOfRange::kIgnore};
constexpr NumberRange kBoxStyleRange{0, 2, OutOfRange::kIgnore};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Replaces the level and leaves the other option bits as they were. The old field has to be
// cleared first, since or-ing 1 onto a stored 2 would give 3.
void SetLevel(LinkRecord& l, unsigned level) {
  l.options = (l.options & ~kLevelMask) | (static_cast<uint32_t>(level & 3u) << kLinkOptLevelShift);
}

// +letters / -letters: one switch after another until the word ends.
void Switches(LinkRecord& l, std::string_view word) {
  const bool plus = word.front() == '+';
  const int16_t sign = plus ? 1 : -1;
  for (char c : word.substr(1)) {
    switch (AsciiUpper(c)) {
      case 'A':
        l.autocreate = sign;
        l.options |= kLinkOptA;
        break;
      case 'B':
        l.outbound_style = 1;
        l.options |= kLinkOptStyle;
        break;
      case 'T':
        l.outbound_style = 2;
        l.options |= kLinkOptStyle;
        break;
      case 'I':
        l.outbound_style = 4;
        l.options |= kLinkOptStyle;
        break;
      case 'C':
        l.add_to_bundle = sign;
        l.options |= kLinkOptC;
        break;
      case 'D':
        l.send_rules = sign;  // no option bit: written back by its value
        break;
      case 'H':
        l.hold = sign;
        l.options |= kLinkOptH;
        break;
      case 'L':
        l.point_link = plus;
        l.options |= kLinkOptL;
        break;
      case 'N':
        l.no_kill_report = plus;
        l.options |= kLinkOptN;
        break;
      case 'R':
        l.restricted = sign;
        l.options |= kLinkOptR;
        break;
      case 'S':
        // S, X and Z share this one value: 1 or -1 for S, 2 or -2 for X, 10 for Z. "+SX" therefore
        // ends as 2, and S and X also share one option bit.
        l.bundle_naming = sign;
        l.options |= kLinkOptS;
        break;
      case 'X':
        l.bundle_naming = static_cast<int16_t>(2 * sign);
        l.options |= kLinkOptS;
        break;
      case 'U':
        l.uplink = plus;
        l.options |= kLinkOptU;
        break;
      case 'Z':
        l.bundle_naming = 10;
        l.options |= kLinkOptZ;
        break;
      default: break;
    }
  }
}

// A size limit of a link line, capped at 32 bits.
uint32_t SizeLimit(LineNumbers& numbers, std::string_view word, std::string_view value) {
  // The result is used without a test, so the range passed here must be one for which Read yields
  // a value. The ranges that ignore bad numbers are tested by their callers instead.
  return *numbers.Read(word, value, k32BitRange, NumberUnit::kSize);
}

// Applies one word to the link, choosing by its first character; words with an unknown first
// character change nothing. The word must not be empty. Most cases also set an option bit, which
// later tells LinkLineNormalForm to write the word back.
void LinkWord(LinkRecord& l, std::string_view word, LineNumbers& numbers) {
  const char first = word.front();
  std::string_view value = word.substr(1);
  if (IsDigit(first)) {
    // Each of the two numbers is reported by its own part of the word.
    const size_t end = SizeEnd(word, 0);
    l.pkt_size_limit = SizeLimit(numbers, word.substr(0, end), word);
    l.options |= kLinkOptSize;
    if (end < word.size() && word[end] == ',') {
      const std::string_view bundle = word.substr(end);
      l.bundle_size_limit = SizeLimit(numbers, bundle, bundle.substr(1));
      l.options |= kLinkOptBundleSize;
    } else {
      // A packet size given alone resets the bundle limit that an earlier word or line had set.
      l.bundle_size_limit = 0;
    }
    return;
  }
  switch (first) {
    case ',':
      l.bundle_size_limit = SizeLimit(numbers, word, value);
      l.options |= kLinkOptBundleSize;
      break;
    case '~':
      // ~"Name With Blanks": the reader leaves the opening quote in place.
      if (!value.empty() && value.front() == '"') value.remove_prefix(1);
      l.name = CutTo(value, kMaxName);
      l.options |= kLinkOptName;
      break;
    case '#':
      l.manager_password = CutTo(value, kMaxManagerPassword);
      l.options |= kLinkOptManagerPassword;
      break;
    case '$':
      // "$-AB" sets the read-only groups to AB, while "$AB" sets the ordinary groups; each leaves
      // the other list alone.
      if (!value.empty() && value.front() == '-') {
        l.ro_groups = CutTo(value.substr(1), kMaxGroups);
        l.options |= kLinkOptRoGroups;
      } else {
        l.groups = CutTo(value, kMaxGroups);
        l.options |= kLinkOptGroups;
      }
      break;
    case '&':
      l.packer = CutTo(value, kMaxPacker);
      l.options |= kLinkOptPacker;
      break;
    case '!':
      l.auto_subscribe = true;
      // A bare "!" stands for the mask "*", and is written back as "!*".
      l.autosub_mask = value.empty() ? "*" : CutTo(value, kMaxAutoSubMask);
      l.options |= kLinkOptAutoSub;
      break;
    case '%':
      l.kill_days = static_cast<uint16_t>(*numbers.Read(word, value, k16BitRange));
      l.options |= kLinkOptKill;
      break;
    case '?':
      l.packet_password = CutTo(value, kMaxPacketPassword);
      l.options |= kLinkOptPassword;
      break;
    case '@':
      if (const auto level = numbers.Read(word, value, kLevelRange)) SetLevel(l, *level);
      break;
    case '^': {
      // The style is the one character after "^"; a suffix may follow it.
      const auto style = numbers.Read(word, value.substr(0, 1), kBoxStyleRange);
      if (!style) break;
      l.box_style = static_cast<uint16_t>(*style);
      // "^2AB" gives style 2 with suffix AB. With another style, as in "^1AB", the suffix is
      // emptied, which also drops one taken from the configuration default.
      l.address.box_suffix = l.box_style == 2 ? CutTo(value.substr(1), kBoxSuffixWidth) : "";
      l.options |= kLinkOptBox;
      break;
    }
    case '+':
    case '-': Switches(l, word); break;
    default: break;
  }
}

}  // namespace

void ReadLinkLine(ConfigReader& r, LineReader& lr, bool manager) {
  Config& cfg = r.cfg;
  LinkRecord l;
  const std::string_view address = lr.NextWord();
  l.address.address = r.addresses.Parse(address);
  if (l.address.address.empty()) return;
  LineNumbers numbers(r, lr, (manager ? "LinkManager " : "Link ") + std::string(address));
  if (cfg.box_style != 0) {
    l.box_style = cfg.box_style;
    l.address.box_suffix = CutTo(cfg.box_suffix, kBoxSuffixWidth);
  }
  // A second line for the same address amends the first.
  LinkRecord* existing = cfg.FindLink(l.address.address);
  if (existing != nullptr) l = *existing;

  while (!lr.at_eol()) {
    const std::string_view word = lr.NextWord();
    if (!word.empty()) LinkWord(l, word, numbers);
  }

  if (manager) l.manager_level = 1;
  if (l.packet_password.empty()) {
    l.options &= ~kLevelRequired;
  } else if (l.password_level() == 0) {
    SetLevel(l, 1);
  }

  if (existing != nullptr) {
    *existing = std::move(l);
  } else {
    cfg.links.push_back(std::move(l));
  }
}

// Writes the words in a fixed order, whatever order the line had, and in a form LinkWord can read
// again.
std::string LinkLineNormalForm(const LinkRecord& l) {
  const uint32_t o = l.options;
  std::string s = l.manager_level != 0 ? "LinkManager " : "Link ";
  s += ToString(l.address.address);
  s += ' ';
  auto add = [&s](std::string_view item) {
    s += item;
    s += ' ';
  };
  // The quotes keep a name with blanks together as one word when the line is read again.
  if (o & kLinkOptName) add("~\"" + l.name + "\"");
  if (o & kLinkOptSize) {
    // Sizes are written out in full: "100K" was stored as 102400 and comes back as "102400".
    std::string size = Format("%lu", static_cast<unsigned long>(l.pkt_size_limit));
    if (o & kLinkOptBundleSize)
      size += Format(",%lu", static_cast<unsigned long>(l.bundle_size_limit));
    add(size);
  } else if (o & kLinkOptBundleSize) {
    // A bundle size given alone is kept too.
    add(Format(",%lu", static_cast<unsigned long>(l.bundle_size_limit)));
  }
  if (o & kLinkOptManagerPassword) add("#" + l.manager_password);
  if (o & kLinkOptGroups) add("$" + l.groups);
  // Read-only groups are kept even when the line gave no $ word.
  if (o & kLinkOptRoGroups) add("$-" + l.ro_groups);
  if (o & kLinkOptPacker) add("&" + l.packer);
  if (o & kLinkOptAutoSub) add("!" + l.autosub_mask);
  // The doubled percent sign prints one, so 30 days give "%30".
  if (o & kLinkOptKill) add(Format("%%%u", static_cast<unsigned>(l.kill_days)));
  if (o & kLinkOptPassword) add("?" + l.packet_password);
  if (o & kLinkOptA) add(l.autocreate > 0 ? "+A" : "-A");
  if (o & kLinkOptStyle) {
    if (l.outbound_style == 1)
      add("+B");
    else if (l.outbound_style == 2)
      add("+T");
    else if (l.outbound_style == 4)
      add("+I");
  }
  if (o & kLinkOptC) add(l.add_to_bundle > 0 ? "+C" : "-C");
  if (o & kLinkOptH) add(l.hold > 0 ? "+H" : "-H");
  // L, N and U are written only when on; a minus form leaves no word.
  if ((o & kLinkOptL) && l.point_link) add("+L");
  if ((o & kLinkOptN) && l.no_kill_report) add("+N");
  if (o & kLinkOptR) add(l.restricted > 0 ? "+R" : "-R");
  // The bundle naming value decides which of S, X and Z is written, so that
  // a line giving two of them reads back with the value that held.
  if (o & kLinkOptS) {
    switch (l.bundle_naming) {
      case 1: add("+S"); break;
      case -1: add("-S"); break;
      case 2: add("+X"); break;
      case -2: add("-X"); break;
      default: break;
    }
  }
  if ((o & kLinkOptU) && l.uplink) add("+U");
  // After "+ZS" the Z bit is still set but the value is 1, so only "+S" is written.
  if ((o & kLinkOptZ) && l.bundle_naming == 10) add("+Z");
  if (o & kLinkOptBox) {
    add(Format("^%u", static_cast<unsigned>(l.box_style)) +
        (l.box_style == 2 ? l.address.box_suffix : std::string()));
  }
  if (l.password_level() != 0) s += Format("@%u", l.password_level());
  // The leading blank separates this from "@n", which is added without a trailing one.
  if (l.send_rules != 0) s += l.send_rules > 0 ? " +D" : " -D";
  return s;
}

}  // namespace kv
