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
constexpr uint32_t kLevelMask = 3u << kLinkOptLevelShift;
constexpr uint32_t kLevelRequired = 2u << kLinkOptLevelShift;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Leading decimal digits from *pos on; *pos moves past them.
uint32_t Digits(std::string_view s, size_t* pos) {
  uint32_t n = 0;
  while (*pos < s.size() && IsDigit(s[*pos])) n = n * 10 + static_cast<uint32_t>(s[(*pos)++] - '0');
  return n;
}

// A size: digits, times 1024 when a K follows them.
uint32_t Size(std::string_view s, size_t* pos) {
  uint32_t n = Digits(s, pos);
  if (*pos < s.size() && AsciiUpper(s[*pos]) == 'K') {
    n *= 1024;
    ++*pos;
  }
  return n;
}

uint32_t Number(std::string_view s) {
  size_t pos = 0;
  return Digits(s, &pos);
}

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

void LinkWord(LinkRecord& l, std::string_view word) {
  const char first = word.front();
  std::string_view value = word.substr(1);
  if (IsDigit(first)) {
    size_t pos = 0;
    l.pkt_size_limit = Size(word, &pos);
    l.options |= kLinkOptSize;
    if (pos < word.size() && word[pos] == ',') {
      ++pos;
      l.bundle_size_limit = Size(word, &pos);
      l.options |= kLinkOptBundleSize;
    } else {
      l.bundle_size_limit = 0;
    }
    return;
  }
  switch (first) {
    case ',': {
      size_t pos = 1;
      l.bundle_size_limit = Size(word, &pos);
      l.options |= kLinkOptBundleSize;
      break;
    }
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
      l.autosub_mask = value.empty() ? "*" : CutTo(value, kMaxAutoSubMask);
      l.options |= kLinkOptAutoSub;
      break;
    case '%':
      l.kill_days = static_cast<uint16_t>(Number(value));
      l.options |= kLinkOptKill;
      break;
    case '?':
      l.packet_password = CutTo(value, kMaxPacketPassword);
      l.options |= kLinkOptPassword;
      break;
    case '@': {
      // Only the levels 0 to 3 exist; any other word is ignored.
      if (value.empty() || !IsDigit(value.front())) break;
      uint32_t level = Number(value);
      if (level <= 3) SetLevel(l, level);
      break;
    }
    case '^': {
      if (value.empty() || value.front() < '0' || value.front() > '2') break;
      l.box_style = static_cast<uint16_t>(value.front() - '0');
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
  l.address.address = r.run.addresses.Parse(lr.NextWord());
  if (l.address.address.empty()) return;
  if (cfg.box_style != 0) {
    l.box_style = cfg.box_style;
    l.address.box_suffix = CutTo(cfg.box_suffix, kBoxSuffixWidth);
  }
  // A second line for the same address amends the first.
  LinkRecord* existing = cfg.FindLink(l.address.address);
  if (existing != nullptr) l = *existing;

  while (!lr.at_eol()) {
    const std::string_view word = lr.NextWord();
    if (!word.empty()) LinkWord(l, word);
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

std::string LinkLineNormalForm(const LinkRecord& l) {
  const uint32_t o = l.options;
  std::string s = l.manager_level != 0 ? "LinkManager " : "Link ";
  s += ToString(l.address.address);
  s += ' ';
  auto add = [&s](std::string_view item) {
    s += item;
    s += ' ';
  };
  if (o & kLinkOptName) add("~\"" + l.name + "\"");
  if (o & kLinkOptSize) {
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
  if ((o & kLinkOptZ) && l.bundle_naming == 10) add("+Z");
  if (o & kLinkOptBox) {
    add(Format("^%u", static_cast<unsigned>(l.box_style)) +
        (l.box_style == 2 ? l.address.box_suffix : std::string()));
  }
  if (l.password_level() != 0) s += Format("@%u", l.password_level());
  if (l.send_rules != 0) s += l.send_rules > 0 ? " +D" : " -D";
  return s;
}

}  // namespace kv
