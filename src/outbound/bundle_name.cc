/*
 * Builds bundle names and picks the counter character for a packet. A BundleSlots object is a
 * snapshot of one directory for one base name and day, and the three Choose functions work on such
 * snapshots without touching the disk. ChooseInOutboundWork comes first, as its result is the
 * starting point for ChooseInLinkDir and its counter for ChooseInFileBox. All three walk the
 * counters upwards and treat "z" as the end of the day's names.
 */
#include "outbound/bundle_name.h"

#include "run/crc32.h"
#include "run/files.h"
#include "run/text.h"

namespace kv {
namespace {

// "0" maps to 0, "a" to 10 and "z" to 35. Any other character falls back to slot 0, so callers
// must filter first, as the BundleSlots constructor does.
size_t CounterIndex(char c) {
  if (c >= '0' && c <= '9') return static_cast<size_t>(c - '0');
  if (c >= 'a' && c <= 'z') return static_cast<size_t>(c - 'a') + 10;
  return 0;
}

// node * 4096 + (point AND 0xFFF) in hexadecimal, first digit replaced.
std::string NodePointName(uint16_t node, uint16_t point, char first) {
  // Node 5, point 3 gives 00005003, then "p0005003". Even node 65535 with point 4095 only reaches
  // 0fffffff, so the digit replaced is always a zero.
  std::string s = Hex8(static_cast<uint32_t>(node) * 4096u + (point & 0xFFFu));
  s[0] = first;
  return s;
}

std::string CrcName(const FtnAddress& ours, const FtnAddress& link) {
  std::string text = ToString(ours) + "~" + ToString(link);
  return Hex8(Crc32Update(0, text));
}

std::string DifferenceName(const FtnAddress& ours, const FtnAddress& link) {
  // Each difference wraps within 16 bits, so a negative one cannot disturb the other half: nets
  // 5020 and 5030 give fff6.
  uint32_t net = static_cast<uint16_t>(ours.net - link.net);
  uint32_t node = static_cast<uint16_t>(ours.node - link.node);
  return Hex8(net << 16 | node);
}

// The limit is inclusive and looks at the bundle's present size, not at what it will be with the
// packet added.
bool Fits(const BundleSlots::Slot& s, const BundleRules& r) {
  return r.max_size == 0 || s.size <= r.max_size;
}

}  // namespace

std::string DayMark(time_t now) {
  std::tm tm{};
  // Sunday is 0 and maps to 6, "su"; Monday is 1 and maps to 0, "mo".
  localtime_r(&now, &tm);
  // tm_wday counts from Sunday.
  return std::string(kDayMarks[static_cast<size_t>((tm.tm_wday + 6) % 7)]);
}

std::string Hex8(uint32_t value) { return Format("%08lx", static_cast<unsigned long>(value)); }

std::string BundleBaseName(const FtnAddress& ours, const FtnAddress& link, int16_t naming) {
  if (naming == 10) return CrcName(ours, link);
  // Without a point on either side the node and point form is not used, whatever the option says.
  if (naming == 1 || (!ours.is_point() && !link.is_point())) return DifferenceName(ours, link);
  // When both sides are points, ours gives the name.
  const FtnAddress& side = ours.is_point() ? ours : link;
  char first = naming == 2 ? (ours.is_point() ? 'b' : 'a') : (ours.is_point() ? 'n' : 'p');
  return NodePointName(side.node, side.point, first);
}

// Must keep covering what BundleBaseName can return; a naming form added there belongs here too.
std::vector<std::string> KillCandidateNames(const FtnAddress& ours, const FtnAddress& link) {
  char ab = ours.is_point() ? 'b' : 'a';
  char pn = ours.is_point() ? 'n' : 'p';
  return {CrcName(ours, link),
          DifferenceName(ours, link),
          NodePointName(ours.node, ours.point, ab),
          NodePointName(ours.node, ours.point, pn),
          NodePointName(link.node, link.point, ab),
          NodePointName(link.node, link.point, pn)};
}

char NextCounter(char c) {
  // The digits and letters are not adjacent in ASCII, so this step is made by hand.
  if (c == '9') return 'a';
  if (c >= kLastCounter) return kLastCounter;
  return static_cast<char>(c + 1);
}

char PrevCounter(char c) {
  if (c == 'a') return '9';
  if (c <= kFirstCounter) return kFirstCounter;
  return static_cast<char>(c - 1);
}

std::string BundleFileName(std::string_view base, std::string_view day, char counter) {
  std::string s(base);
  s += '.';
  s += day;
  s += counter;
  return s;
}

BundleSlots::BundleSlots(Files& files, const std::string& dir, std::string_view base,
                         std::string_view day) {
  std::string prefix = BundleFileName(base, day, '?');
  prefix.pop_back();
  // `dir` is joined as it is and must end in a slash.
  for (const DirEntry& e : FindAll(files, dir + prefix + "?")) {
    // The search ignores letter case; the names we make are lower case.
    if (e.name.size() != prefix.size() + 1 || e.name.compare(0, prefix.size(), prefix) != 0)
      continue;
    char c = e.name.back();
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) continue;
    Slot& s = at(c);
    s.exists = true;
    s.size = e.size;
    s.dos_date = e.dos_date;
  }
}

const BundleSlots::Slot& BundleSlots::at(char counter) const {
  return slots_[CounterIndex(counter)];
}
BundleSlots::Slot& BundleSlots::at(char counter) { return slots_[CounterIndex(counter)]; }

// With a limit of 250 and "0" holding 300 bytes, "0" is passed over and an unused "1" is returned
// as new. An empty file is never added to, but its name still counts as met.
WorkChoice ChooseInOutboundWork(const BundleSlots& work, const BundleRules& rules) {
  WorkChoice w;
  for (;;) {
    const BundleSlots::Slot& s = work.at(w.counter);
    if (!s.exists) return w;
    w.name_met = true;
    if (s.size > 0 && rules.add_to_arc && Fits(s, rules)) {
      w.is_new = false;
      return w;
    }
    w.counter = NextCounter(w.counter);
    if (w.counter == kLastCounter) {
      const BundleSlots::Slot& z = work.at(kLastCounter);
      if (!z.exists) return w;
      if (z.size > 0) {
        // Every name of the day is used: the last bundle takes the packet,
        // whatever its size.
        w.is_new = false;
        return w;
      }
      // The last name holds only an empty file, so counting starts again at "0" with is_new still
      // true.
      w.counter = kFirstCounter;
      return w;
    }
  }
}

char ChooseInLinkDir(const BundleSlots& dir, const WorkChoice& start, const BundleRules& rules) {
  char c = start.counter;
  bool name_met = start.name_met;
  // The work directory's choice is the first unused name of the day; the
  // bundle made under the name before it may still wait in the link
  // directory to be added to.
  if (rules.add_to_arc && name_met && c > kFirstCounter) c = PrevCounter(c);
  for (;;) {
    const BundleSlots::Slot& s = dir.at(c);
    if (!s.exists) break;
    // A bundle found here clears the suspicion that the last name was sent, so the first gap after
    // it is taken as it is.
    name_met = false;
    if (rules.add_to_arc && s.size > 0 && Fits(s, rules) && s.dos_date == rules.today) return c;
    c = NextCounter(c);
    // "z" is returned without looking at its slot, which also ends the walk.
    if (c == kLastCounter) return c;
  }
  // The name was used today and its bundle is gone: the mailer sent it, so
  // the next name is taken rather than sending the same name twice.
  if (!rules.truncate_sent && rules.add_to_arc && name_met) c = NextCounter(c);
  return c;
}

// A new name must be unused in both the box and the work directory, while adding needs a bundle of
// today in the box that fits.
std::optional<char> ChooseInFileBox(const BundleSlots& box, const BundleSlots& work, char start,
                                    const BundleRules& rules) {
  char c = start;
  if (rules.add_to_arc && c != kFirstCounter) c = PrevCounter(c);
  for (;;) {
    const BundleSlots::Slot& in_box = box.at(c);
    if (!in_box.exists && !work.at(c).exists) return c;
    if (in_box.exists && rules.add_to_arc && Fits(in_box, rules) && in_box.dos_date == rules.today)
      return c;
    // Reached only when the walk started at "z"; a step up to "z" is settled further down.
    if (c == kLastCounter) {
      if (rules.busy) return std::nullopt;
      return c;
    }
    c = NextCounter(c);
    if (c == kLastCounter) {
      if (!rules.busy) return c;
      if (!box.at(c).exists) return c;
      return std::nullopt;
    }
  }
}

}  // namespace kv
