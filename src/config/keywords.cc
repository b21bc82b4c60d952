/*
 * Turns the text of a configuration file into fields of Config. ReadConfigFile takes the first
 * word of each line, looks it up in a constant table and passes the entry, with the line reader
 * standing just after that word, to the entry's handler, or to StoreKeywordValue where it has
 * none. Both take their values by advancing the same reader, so the order of the reading calls is
 * the order of the words on the line. Settings take effect as lines are read, so a later line
 * usually replaces an earlier one, while list settings grow. An Include line runs the same loop on
 * another file before the current one goes on.
 */
#include "config/keywords.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "run/text.h"

namespace kv {
namespace {

using Form = ValueForm;

// ---- comparing choice words ----

// strncmp-style: the first n characters of word and choice agree (a word
// that ends early agrees only where the choice ends too).
bool FirstChars(std::string_view word, std::string_view choice, size_t n, bool ignore_case) {
  // A position past the end of either text counts as '\0', so a short word is neither read out of
  // bounds nor taken as a match: "Su" against "Subj" with n = 4 fails at index 2, '\0' against
  // 'b'. With n = 0 the loop does not run and the answer is true, which callers that pass a word's
  // own length have to allow for.
  for (size_t i = 0; i < n; ++i) {
    char a = i < word.size() ? word[i] : '\0';
    char b = i < choice.size() ? choice[i] : '\0';
    if (ignore_case) {
      a = AsciiLower(a);
      b = AsciiLower(b);
    }
    if (a != b) return false;
    // Both texts ended at the same place, so they are equal although fewer than n characters were
    // compared.
    if (a == '\0') return true;
  }
  return true;
}

// Compared on the word's own length: "S" and "Med" are Small and Medium,
// and so is the empty word (it matches the first choice tried).
bool OnWordLength(std::string_view word, std::string_view choice, bool ignore_case) {
  // A word longer than the choice fails, because the choice runs out first: "Larger" against
  // "Large" compares 'r' with '\0' at index 5.
  return FirstChars(word, choice, word.size(), ignore_case);
}

// ---- reading values ----

// Loops over the remaining words of the line (a quoted empty word in the
// middle of the line does not end it).
template <typename F>
void ForEachWord(LineReader& lr, F&& f) {
  // An empty word alone does not mean the end of the line, so at_eol is asked after each read. The
  // callback gets no empty word, which is why callers may use w.front() and w.substr(1) without a
  // test. The callback may also take further words from the same reader, and the loop then goes on
  // after them.
  for (;;) {
    std::string_view w = lr.NextWord();
    if (w.empty() && lr.at_eol()) return;
    if (!w.empty()) f(w);
  }
}

// An empty name stays empty instead of turning into "/", so a directory that was not given can
// still be told from the root.
std::string WithSlash(std::string_view dir) {
  std::string s(dir);
  if (!s.empty() && s.back() != '/') s += '/';
  return s;
}

// A width of 0 means that the word is kept whole, which is what a table entry without a limit
// gives.
std::string ReadWord(LineReader& lr, size_t width) {
  std::string_view w = lr.NextWord();
  return width ? CutTo(w, width) : std::string(w);
}

// A file name resolved against the program directory; an absent name
// stays empty rather than becoming the program directory itself.
std::string ReadFile(ConfigReader& r, LineReader& lr) {
  std::string_view w = lr.NextWord();
  return w.empty() ? std::string() : r.io.files.Resolve(w);
}

// A quoted word, or else the rest of the line as it stands.
std::string ReadText(LineReader& lr, size_t width) {
  std::string_view rest = lr.Rest();
  std::string_view text;
  if (!rest.empty() && rest.front() == '"') {
    text = lr.NextWord();
  } else {
    text = rest;
    // The unquoted branch takes the text without advancing the reader, so the position is moved to
    // the end by hand; otherwise the next NextWord would return part of the text just stored.
    lr.set_pos(lr.line().size());
  }
  return width ? CutTo(text, width) : std::string(text);
}

FtnAddress ReadAddress(ConfigReader& r, LineReader& lr) { return r.addresses.Parse(lr.NextWord()); }

// The keyword's number in `word`, within the keyword's range; a word that
// is not a number within it is reported. The range's rule never ignores a
// keyword's value.
CheckedNumber KeywordNumber(ConfigReader& r, const LineReader& lr, const Keyword& kw,
                            std::string_view word, NumberUnit unit = NumberUnit::kPlain) {
  // KeywordValue dereferences the result without a test and relies on this rule. In a build with
  // NDEBUG nothing checks it here, so a table entry must not be given a range with kIgnore.
  assert(kw.range.rule != OutOfRange::kIgnore);
  return LineNumbers(r, lr, std::string(kw.name)).Check(word, word, kw.range, unit);
}

uint32_t KeywordValue(ConfigReader& r, const LineReader& lr, const Keyword& kw,
                      std::string_view word, NumberUnit unit = NumberUnit::kPlain) {
  return *KeywordNumber(r, lr, kw, word, unit).value;
}

// Saturates instead of wrapping: 65536 becomes 65535, where a plain cast would give 0.
uint16_t Cap16(uint32_t v) { return static_cast<uint16_t>(std::min<uint32_t>(v, 0xFFFF)); }

// ---- handlers ----

void AddressKeyword(ConfigReader& r, LineReader& lr, const Keyword&) { ReadAddressLine(r, lr); }

void AddToSeen(ConfigReader& r, LineReader& lr, const Keyword&) {
  // A line may carry several addresses. A word that parses to an empty address is passed over and
  // the words after it still count.
  ForEachWord(lr, [&](std::string_view w) {
    FtnAddress a = r.addresses.Parse(w);
    if (!a.empty()) r.cfg.add_to_seen.Add(a);
  });
}

void OutboundStyle(ConfigReader& r, LineReader& lr, const Keyword& kw) {
  // The entry's own value is stored first: for FileBoxes that is the directory, while
  // ArcMailAttach and BinkMode have no target and store nothing. All three then write
  // outbound_style, so the last of them in the configuration decides.
  StoreKeywordValue(r, lr, kw);
  // kw.name is the spelling in the table, not the word from the line, so this exact comparison
  // holds for any letter case the user typed. Renaming the table entry without changing it here
  // would send the keyword to the last branch.
  if (kw.name == "FileBoxes")
    r.cfg.outbound_style = 1;
  else if (kw.name == "ArcMailAttach")
    r.cfg.outbound_style = 2;
  else
    r.cfg.outbound_style = 4;  // BinkMode
}

// Buffers: Small, Medium or Large, compared with letter case on the
// word's own length; any other word is a size.
void Buffers(ConfigReader& r, LineReader& lr, const Keyword& kw) {
  static constexpr struct {
    std::string_view word;
    uint32_t bytes;
  } kChoices[] = {{"Small", 16384}, {"Medium", 24576}, {"Large", 32768}};
  std::string_view w = lr.NextWord();
  for (const auto& c : kChoices) {
    // With no word on the line the comparison covers zero characters and succeeds at the first
    // entry, so a bare Buffers gives 16384. The order of kChoices decides that.
    if (OnWordLength(w, c.word, false)) {
      r.cfg.buffers = c.bytes;
      return;
    }
  }
  // Brought up to the least size after reading (the loader).
  const CheckedNumber n = KeywordNumber(r, lr, kw, w, NumberUnit::kSize);
  // Uses the number as read instead of the one fitted to the range, and applies only the upper
  // bound here, so a value below the minimum is still visible to the step that raises it later.
  r.cfg.buffers = std::min(n.read, kw.range.max);
}

// AreaBuffer is brought into its range after reading (the loader).
void AreaBuffer(ConfigReader& r, LineReader& lr, const Keyword& kw) {
  // Capped before narrowing so that a large number stays large: 70000 becomes 65535, where a cast
  // would turn it into 4464 and make it look like an ordinary size.
  r.cfg.area_buffer = Cap16(KeywordNumber(r, lr, kw, lr.NextWord()).read);
}

// The keyword's own value is kept apart; the global ring size only grows,
// so that the in-memory ring always has room for the largest area ring.
void Duplicates(ConfigReader& r, LineReader& lr, const Keyword& kw) {
  // With the lines "Duplicates 500" and then "Duplicates 200", duplicates_keyword and the default
  // area's ring end at 200, while duplicates stays at 500 or more.
  uint32_t n = KeywordValue(r, lr, kw, lr.NextWord());
  r.cfg.duplicates_keyword = n;
  r.cfg.default_area.dupe_ring = n;
  r.cfg.duplicates = std::max(r.cfg.duplicates, n);
}

// Inbound, SecureInbound, NetFile: a directory, optionally followed by the
// word Secure.
void InboundKeyword(ConfigReader& r, LineReader& lr, const Keyword& kw) {
  InboundDir dir;
  dir.path = WithSlash(lr.NextWord());
  // Without a directory the whole line is dropped, so no entry with an empty path reaches the
  // list.
  if (dir.path.empty()) return;
  // The table's limit serves as a mark here, not as a width: 1 stands for SecureInbound. For that
  // keyword the second word is not read at all. The kind follows the keyword alone, so "Inbound
  // dir Secure" gives an entry that is secure but still of kind kInbound.
  dir.secure = kw.limit == 1 || EqualsNoCase(lr.NextWord(), "Secure");
  dir.kind = kw.limit == 1 ? InboundDir::kSecure : InboundDir::kInbound;
  r.cfg.inbounds.push_back(std::move(dir));
}

// The outbound base: a trailing "/" goes, and a "." within the last four
// characters of the last component (a zone extension such as ".002") cuts
// the name there; the zone extensions are added again when used.
void Outbound(ConfigReader& r, LineReader& lr, const Keyword&) {
  std::string s = ReadWord(lr, 255);
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  // "/out/fido.002" has 13 characters, so the search starts at index 9, finds the dot there and
  // leaves "/out/fido". In "/out/my.outbound" the search starts at 12, past the dot at 7, and the
  // name stays whole.
  size_t from = s.size() > 4 ? s.size() - 4 : 0;
  size_t slash = s.rfind('/');
  size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  // Starting one past the beginning of the last component keeps a leading dot: ".out" is left as
  // it is, since cutting there would leave no name. The lower bound also keeps dots in parent
  // directories out of the search.
  size_t dot = s.find('.', std::max(from, name_start + 1));
  if (dot != std::string::npos) s.resize(dot);
  r.cfg.outbound = s;
}

// SysOpName, CarbonCopy, CarbonMove and their Exact forms. The limit bits
// say which: 1 moves the message, 2 compares names exactly.
constexpr uint32_t kCarbonMove = 1;
constexpr uint32_t kCarbonExact = 2;

void CarbonRuleLine(ConfigReader& r, LineReader& lr, const Keyword& kw) {
  // Here n counts the characters that must agree, so a word may be longer than the choice but not
  // shorter: "Subject" counts as Subj and "Total" as To, while "Fr" matches nothing and leaves the
  // default.
  static constexpr struct {
    std::string_view word;
    size_t n;
    unsigned kind;
  } kModes[] = {{"From", 4, kCarbonFrom},
                {"To", 2, kCarbonTo},
                {"Both", 4, kCarbonTo | kCarbonFrom},
                {"Subj", 4, kCarbonSubject},
                {"All", 3, kCarbonTo | kCarbonFrom | kCarbonSubject}};
  // The words are positional: name or %address, area, mode, reply file. The first one is required,
  // and without it the line adds no rule.
  CarbonRule rule;
  std::string_view first = lr.NextWord();
  if (first.empty()) return;
  if (first.front() == '%') {
    rule.by_address = true;
    rule.addr = r.addresses.Parse(first.substr(1));
  } else {
    rule.name = CutTo(first, 35);
  }
  rule.area = ReadWord(lr, 59);
  std::string_view mode = lr.NextWord();
  // This stands when the mode word is missing or matches none of the choices.
  rule.kind = kCarbonTo;
  for (const auto& m : kModes) {
    if (!mode.empty() && FirstChars(mode, m.word, m.n, true)) {
      rule.kind = m.kind;
      break;
    }
  }
  // A reply goes only with the rules that read no subject.
  if ((rule.kind & kCarbonSubject) == 0) rule.reply_file = ReadFile(r, lr);
  // One handler serves six keywords, told apart by these two bits: CarbonMoveExact has limit 3 and
  // sets both fields, CarbonCopy and SysOpName have 0 and set neither.
  rule.move = (kw.limit & kCarbonMove) != 0;
  rule.exact = (kw.limit & kCarbonExact) != 0;
  r.cfg.carbon_rules.push_back(std::move(rule));
}

// ZoneGate: the gate's address, then net/node or node words. A node word
// without a net takes the net of the word before it; the first such word
// of a line takes the gate's own net.
void ZoneGateLine(ConfigReader& r, LineReader& lr, const Keyword&) {
  ZoneGate gate;
  gate.gate = ReadAddress(r, lr);
  if (gate.gate.empty()) return;
  // Kept outside the callback so that it carries over from word to word. For a gate in net 5020,
  // the words "100 5030/7 8" give 5020/100, 5030/7 and 5030/8.
  uint16_t net = gate.gate.net;
  ForEachWord(lr, [&](std::string_view w) {
    size_t slash = w.find('/');
    std::string_view node_text = w;
    if (slash != std::string_view::npos) {
      std::string_view net_text = w.substr(0, slash);
      // The return leaves only the callback, so a word with a bad net is skipped, the current net
      // stays as it was and the next word is still read.
      if (net_text.empty() || net_text.front() < '0' || net_text.front() > '9') return;
      net = Cap16(ParseNumber(net_text));
      node_text = w.substr(slash + 1);
    }
    // By now the net may already have changed: "5030/" adds no node, but the plain numbers after
    // it belong to net 5030.
    if (node_text.empty() || node_text.front() < '0' || node_text.front() > '9') return;
    gate.seenby.emplace_back(net, Cap16(ParseNumber(node_text)));
  });
  // std::unique removes only neighbouring equal pairs, so the list has to be sorted first. The
  // result is ordered by net and then by node, not as written. A gate without any nodes is still
  // stored.
  std::sort(gate.seenby.begin(), gate.seenby.end());
  gate.seenby.erase(std::unique(gate.seenby.begin(), gate.seenby.end()), gate.seenby.end());
  r.cfg.zone_gates.push_back(std::move(gate));
}

void AreaKeyword(ConfigReader& r, LineReader& lr, const Keyword& kw) {
  // One handler serves every area keyword, and the type comes from the table entry. AreaTypesNamed
  // proves this condition for the whole table when the code is compiled.
  assert(kw.area_type != kNoAreaType);
  ReadAreaLine(r, lr, kw.area_type);
}

void LinkKeyword(ConfigReader& r, LineReader& lr, const Keyword& kw) {
  // Link and LinkManager share one reader, and the flag tells it which keyword began the line.
  ReadLinkLine(r, lr, kw.name == "LinkManager");
}

void SafeWrites(ConfigReader& r, LineReader&, const Keyword&) {
  r.cfg.safe_writes = true;
  // Undoes a Kamikadze line read earlier; it has no effect on lines that are still to come.
  r.cfg.kamikadze = false;
}

void SaveControlInfo(ConfigReader& r, LineReader& lr, const Keyword&) {
  std::string_view w = lr.NextWord();
  // Letter case counts and only the first characters are compared: "None" gives 1 because it
  // begins with "No", while "no", another word or no word at all gives 0.
  r.cfg.save_control_info = FirstChars(w, "No", 2, false)     ? 1
                            : FirstChars(w, "Path", 4, false) ? 2
                                                              : 0;
}

void SaveLeftKludges(ConfigReader& r, LineReader& lr, const Keyword&) {
  r.cfg.save_left_kludges = FirstChars(lr.NextWord(), "No", 2, false) ? 1 : 0;
}

// LinkType: Subj, Flat, TimEd or None, any case; the word and the choice
// agree on the shorter of the two ("S", "Subj" and "Subject" all count).
void LinkType(ConfigReader& r, LineReader& lr, const Keyword&) {
  // The stored value is the position plus one, so Subj is 1, Flat 2, TimEd 3 and None 4, with 0
  // for no match. Reordering this list would change the stored values.
  static constexpr std::string_view kChoices[] = {"Subj", "Flat", "TimEd", "None"};
  std::string_view w = lr.NextWord();
  r.cfg.link_type = 0;
  // The comparison length is the shorter of the two words, so an empty word would compare zero
  // characters and be taken as Subj.
  if (w.empty()) return;
  for (size_t i = 0; i < std::size(kChoices); ++i) {
    if (FirstChars(w, kChoices[i], std::min(w.size(), kChoices[i].size()), true)) {
      r.cfg.link_type = static_cast<uint16_t>(i + 1);
      return;
    }
  }
}

// LinkLength: above 72 gives 0 (the range's fallback).
void LinkLength(ConfigReader& r, LineReader& lr, const Keyword& kw) {
  // The cast loses nothing, since the table entry's range keeps the value between 0 and 72.
  r.cfg.link_length = static_cast<uint16_t>(KeywordValue(r, lr, kw, lr.NextWord()));
}

void TinySeenBys(ConfigReader& r, LineReader& lr, const Keyword&) {
  // Takes one address per line, unlike AddToSeen. Further addresses need lines of their own, and
  // each line adds to the list.
  FtnAddress a = ReadAddress(r, lr);
  if (!a.empty()) r.cfg.tiny_seenbys.Add(a);
}

void Semaphore(ConfigReader& r, LineReader& lr, const Keyword&) {
  // ReadFile leaves a missing name empty instead of resolving it, and the test below depends on
  // that to keep a bare keyword from adding an entry.
  std::string f = ReadFile(r, lr);
  if (!f.empty()) r.cfg.semaphores.push_back(std::move(f));
}

void ManagerName(ConfigReader& r, LineReader& lr, const Keyword&) {
  std::string n = ReadWord(lr, 35);
  if (!n.empty()) r.cfg.manager_names.push_back(std::move(n));
}

void ManagerIgnoreFrom(ConfigReader& r, LineReader& lr, const Keyword&) {
  std::string n = ReadWord(lr, 35);
  if (!n.empty()) r.cfg.manager_ignore_from.push_back(std::move(n));
}

void ManagerGroup(ConfigReader& r, LineReader& lr, const Keyword&) {
  std::string_view w = lr.NextWord();
  // Only the first character counts. A line without a word leaves the group set by an earlier
  // line.
  if (!w.empty()) r.cfg.default_area.group = w.front();
}

void ManagerSize(ConfigReader& r, LineReader& lr, const Keyword& kw) {
  r.cfg.manager_size = KeywordValue(r, lr, kw, lr.NextWord(), NumberUnit::kSize);
}

void SwapLib(ConfigReader& r, LineReader&, const Keyword&) {
  // The keyword stays in the table so that old configurations get this message instead of being
  // told that the word is unknown. Nothing is stored and the rest of the line is not read.
  r.io.Print("Keyword \"SwapLib\" no longer supported\r\n");
}

void PackFrequency(ConfigReader& r, LineReader& lr, const Keyword&) {
  // "Packets" counts as well, since six characters are compared; "Pack" ends too early and gives
  // 0, as does a line without a word.
  r.cfg.pack_frequency = FirstChars(lr.NextWord(), "Packet", 6, true) ? 1 : 0;
}

void DefaultDays(ConfigReader& r, LineReader& lr, const Keyword& kw) {
  r.cfg.default_area.days = Cap16(KeywordValue(r, lr, kw, lr.NextWord()));
}

void DefaultMessages(ConfigReader& r, LineReader& lr, const Keyword& kw) {
  r.cfg.default_area.max_msgs = Cap16(KeywordValue(r, lr, kw, lr.NextWord()));
}

void DefaultSkip(ConfigReader& r, LineReader& lr, const Keyword& kw) {
  r.cfg.default_area.skip = Cap16(KeywordValue(r, lr, kw, lr.NextWord()));
}

void DefaultPassThrough(ConfigReader& r, LineReader&, const Keyword&) {
  r.cfg.default_area.passthrough = true;
}

// The words are positional: address, robot, list file, password. To leave one out in the middle,
// write a quoted empty word in its place; otherwise the words after it move up one field. Only the
// address is required.
void ManagerUpLinkLine(ConfigReader& r, LineReader& lr, const Keyword&) {
  ManagerUplink up;
  up.addr = ReadAddress(r, lr);
  if (up.addr.empty()) return;
  up.robot = ReadWord(lr, 35);
  up.list_file = ReadFile(r, lr);
  up.password = ReadWord(lr, 71);
  r.cfg.manager_uplinks.push_back(std::move(up));
}

// ManagerSortEnable alone keeps the index order (1); Name (2) and Group
// (4) choose the default sort of the lists.
void ManagerSortEnable(ConfigReader& r, LineReader& lr, const Keyword&) {
  std::string_view w = lr.NextWord();
  r.cfg.manager_sort_enable = FirstChars(w, "Name", 4, true)    ? 2
                              : FirstChars(w, "Group", 5, true) ? 4
                                                                : 1;
}

void ManagerString(ConfigReader& r, LineReader& lr, const Keyword& kw) {
  r.cfg.manager_string = Cap16(KeywordValue(r, lr, kw, lr.NextWord()));
}

void ExportStyle(ConfigReader& r, LineReader& lr, const Keyword& kw) {
  std::string_view w = lr.NextWord();
  // Safe is tested before the number is read, because KeywordValue would report it as a word that
  // is not a number. It stores the same value as "ExportStyle 1".
  r.cfg.export_style = EqualsNoCase(w, "Safe") ? 1 : Cap16(KeywordValue(r, lr, kw, w));
}

void Include(ConfigReader& r, LineReader& lr, const Keyword&) {
  // Included files are read at level 1, so this test limits the depth to one and keeps a file that
  // names itself from being read without end.
  if (r.level > 0) {
    ReportConfigLine(r, Format("Include in included file (%s, line %u) isn't allowed",
                               lr.name().c_str(), static_cast<unsigned>(lr.line_number())));
    return;
  }
  std::string_view w = lr.NextWord();
  if (w.empty()) return;
  std::string path = r.io.files.Resolve(w);
  // With r.check set, a file that cannot be opened becomes a warning and reading goes on with the
  // next line. Without it this trial is skipped and ReadConfigFile opens the file itself with
  // kMustExist.
  if (r.check != nullptr && !r.io.files.TryOpenRead(path).is_open()) {
    WarnConfigLine(
        r, lr, Format("included file %s cannot be read (%s)", path.c_str(), std::strerror(errno)));
    return;
  }
  r.cfg.includes.push_back(path);
  // The file is read here and now, so its lines take effect at the place of the Include line, and
  // the lines after that one can still replace what it set.
  ReadConfigFile(r, path, 1);
}

void MakeAreaList(ConfigReader& r, LineReader& lr, const Keyword&) { ReadMakeAreaListLine(r, lr); }

// Charset: a name is needed; a line without one leaves the setting as it
// was and says so.
constexpr uint32_t kCharsetWidth = 16;

// The handler exists for the empty case: StoreKeywordValue would store an empty word over the
// current setting. The width still comes from the table entry's limit.
void CharsetKeyword(ConfigReader& r, LineReader& lr, const Keyword& kw) {
  const std::string_view name = lr.NextWord();
  if (name.empty()) {
    WarnConfigLine(r, lr, std::string(kw.name) + " without a value, it is ignored");
    return;
  }
  r.cfg.charset = CutTo(name, kw.limit);
}

// DomainGate: words in any order, each setting one field of the entry.
void DomainGateLine(ConfigReader& r, LineReader& lr, const Keyword&) {
  DomainGate gate;
  ForEachWord(lr, [&](std::string_view w) {
    // The first character chooses the field and the rest is its value. Taking it off needs no
    // length test, because ForEachWord passes on no empty word. When a sign is repeated, the later
    // word replaces the field, except for the flags of '%', which add up.
    std::string_view rest = w.substr(1);
    switch (w.front()) {
      case '<': gate.origin_pattern = r.addresses.Parse(rest); break;
      case '>': gate.link_pattern = r.addresses.Parse(rest); break;
      case '=': gate.use_address = r.addresses.Parse(rest); break;
      case '%':
        // Letters are taken in any case and in any order, and unknown ones are skipped, so "%hm"
        // sets the address and message id flags just as the two words "%H" and "%M" do.
        for (char c : rest) {
          switch (AsciiUpper(c)) {
            case 'H': gate.flags |= kGateAddress; break;
            case 'M': gate.flags |= kGateMsgid; break;
            case 'O': gate.flags |= kGateOrigin; break;
            case 'S': gate.flags |= kGateSeenBy; break;
            default: break;
          }
        }
        break;
      case '$':
        // $"text": the line reader has dropped the closing quote.
        if (!rest.empty() && rest.front() == '"') rest.remove_prefix(1);
        gate.origin_text = CutTo(rest, 70);
        break;
      case '&':
        // The two special words have to be tested before the general case, which would otherwise
        // store "%Group" or "%All" as an area mask.
        if (EqualsNoCase(w, "&%Group")) {
          gate.group_mode = true;
          // Takes the next word of the line for itself. The loop goes on behind it, so in "&%Group
          // ABC" the word ABC becomes the groups and is not looked at as a setting.
          gate.groups = ReadWord(lr, 52);
        } else if (EqualsNoCase(w, "&%All")) {
          gate.area_mask = "*";
        } else {
          gate.area_mask = CutTo(rest, 59);
        }
        break;
      default: break;
    }
  });
  // The entry is added even if no word was recognised, so each DomainGate line adds exactly one.
  r.cfg.domain_gates.push_back(std::move(gate));
}

void DupeLookPath(ConfigReader& r, LineReader& lr, const Keyword&) {
  // Only a word beginning with "No", in this letter case, turns the setting off; a bare keyword
  // turns it on.
  r.cfg.dupe_look_path = !FirstChars(lr.NextWord(), "No", 2, false);
}

// PurgeAnalyse alone is 1, with Improved 2; a PurgeProcents above 0 makes
// it 3 whichever of the two lines comes first.
void PurgeAnalyse(ConfigReader& r, LineReader& lr, const Keyword&) {
  r.cfg.purge_analyse = FirstChars(lr.NextWord(), "Improved", 8, false) ? 2 : 1;
  // Each of the two handlers checks for the other's line, so the order does not matter:
  // "PurgeProcents 20" and then "PurgeAnalyse Improved" sets 2 and at once 3, and the reverse
  // order also ends at 3.
  if (r.cfg.purge_procents > 0) r.cfg.purge_analyse = 3;
}

void PurgeProcents(ConfigReader& r, LineReader& lr, const Keyword& kw) {
  r.cfg.purge_procents = Cap16(KeywordValue(r, lr, kw, lr.NextWord()));
  // A value of 0 leaves purge_analyse as it stands.
  if (r.cfg.purge_procents > 0) r.cfg.purge_analyse = 3;
}

void LockedBehaviorFlag(ConfigReader& r, LineReader&, const Keyword& kw) {
  // The limit of these entries is the value to store, not a width: LockedAsBad carries 2 and
  // MultiTaskNoLock 1, the same numbers that LockedAreaBehavior gives for ToBad and NoLock. All
  // three keywords write this field, so the last line read wins.
  r.cfg.locked_area_behavior = static_cast<uint16_t>(kw.limit);
}

// LockedAreaBehavior: several choice words, each replacing the value.
void LockedAreaBehavior(ConfigReader& r, LineReader& lr, const Keyword&) {
  static constexpr struct {
    std::string_view word;
    size_t n;
    uint16_t value;
  } kChoices[] = {{"NoLock", 4, 1}, {"ToBad", 5, 2}, {"BackUp", 6, 4}};
  ForEachWord(lr, [&](std::string_view w) {
    for (const auto& c : kChoices) {
      // The break below leaves only the search through the choices, and the next word of the line
      // is still read: "NoLock BackUp" ends at 4. A word that matches nothing changes nothing.
      if (FirstChars(w, c.word, c.n, false)) {
        r.cfg.locked_area_behavior = c.value;
        break;
      }
    }
  });
}

void BinkSentBehavior(ConfigReader& r, LineReader& lr, const Keyword&) {
  r.cfg.bink_sent_behavior = FirstChars(lr.NextWord(), "Truncate", 8, false) ? 1 : 0;
}

// LinkNetMail: a missing or zero number asks for the standard size (the
// range's fallback); anything else that is no number gives it too.
void LinkNetMail(ConfigReader& r, LineReader& lr, const Keyword& kw) {
  std::string_view w = lr.NextWord();
  // A bare keyword and a zero are settled here because the table's range starts at 1, so
  // KeywordValue would report them as wrong. "LinkNetMail 0" quietly gives 1024, while a word that
  // is no number gives 1024 with a report.
  const bool standard = w.empty() || (w.front() >= '0' && w.front() <= '9' && ParseNumber(w) == 0);
  r.cfg.link_netmail = true;
  r.cfg.link_netmail_size = standard ? kw.range.fallback : KeywordValue(r, lr, kw, w);
}

// LinkAdvanced: the link's address, then $directory, #template area and
// =address words.
void LinkAdvancedLine(ConfigReader& r, LineReader& lr, const Keyword&) {
  LinkAdvanced adv;
  adv.link = ReadAddress(r, lr);
  // The address is the only word with a fixed place. Without it the line adds nothing, and the
  // words after it may come in any order.
  if (adv.link.empty()) return;
  ForEachWord(lr, [&](std::string_view w) {
    std::string_view rest = w.substr(1);
    switch (w.front()) {
      case '$': adv.directory = WithSlash(rest); break;
      case '#': adv.template_area = CutTo(rest, 59); break;
      case '=': adv.address = r.addresses.Parse(rest); break;
      default: break;
    }
  });
  r.cfg.link_advanced.push_back(std::move(adv));
}

void BadLog(ConfigReader& r, LineReader& lr, const Keyword&) {
  // Both fields are written whatever the line holds, so a second BadLog line replaces the pair,
  // and a bare one empties it.
  r.cfg.badlog_file = ReadFile(r, lr);
  r.cfg.badlog_template = ReadWord(lr, 256);
}

void UnTossDir(ConfigReader& r, LineReader& lr, const Keyword&) {
  r.cfg.untoss_dir = WithSlash(lr.NextWord());
  // Read after the directory, since the reader only moves forward. A line without Kill sets the
  // flag to false, even if an earlier line had turned it on.
  r.cfg.untoss_kill = FirstChars(lr.NextWord(), "Kill", 4, true);
}

void AreaAliasKeyword(ConfigReader& r, LineReader& lr, const Keyword&) { ReadAreaAliasLine(r, lr); }
void GroupNameKeyword(ConfigReader& r, LineReader& lr, const Keyword&) { ReadGroupNameLine(r, lr); }

void DelFromSeen(ConfigReader& r, LineReader& lr, const Keyword&) {
  std::string_view w = lr.NextWord();
  if (w.empty()) return;
  FtnAddress a = r.addresses.Parse(w);
  // Each line replaces the net and node of the one before instead of adding to them, and only
  // these two parts of the address are kept. The flag records that they were given.
  r.cfg.has_del_from_seen = true;
  r.cfg.del_from_seen_net = a.net;
  r.cfg.del_from_seen_node = a.node;
}

// BoxStyle: a number; for style 2 the rest of the word is the box suffix.
void BoxStyle(ConfigReader& r, LineReader& lr, const Keyword& kw) {
  std::string_view w = lr.NextWord();
  r.cfg.box_style = Cap16(KeywordValue(r, lr, kw, w));
  // Cleared for every style, so the suffix of an earlier "BoxStyle 2" line does not outlive a
  // later line with another number.
  r.cfg.box_suffix.clear();
  if (r.cfg.box_style == 2) {
    size_t digits = 0;
    while (digits < w.size() && w[digits] >= '0' && w[digits] <= '9') ++digits;
    // In "2.box" one leading digit is counted and ".box" remains, which is then cut to
    // kBoxSuffixWidth. For a plain "2" the suffix is empty.
    r.cfg.box_suffix = CutTo(w.substr(digits), kBoxSuffixWidth);
  }
}

void DoNotCheckBSY(ConfigReader& r, LineReader&, const Keyword&) {
  // Implies the CSY setting too, while the keyword DoNotCheckCSY sets only its own flag.
  r.cfg.do_not_check_bsy = true;
  r.cfg.do_not_check_csy = true;
}

void MapPath(ConfigReader& r, LineReader& lr, const Keyword&) {
  std::string from(lr.NextWord());
  std::string to(lr.NextWord());
  // Only the first path is required; a pair whose second path is empty is still added. MapPath and
  // SoftMapPath both come here and are treated alike.
  if (!from.empty()) r.cfg.path_map.AddPair(from, to);
}

// Umask: a word of at most 32 characters read as an octal number.
void Umask(ConfigReader& r, LineReader& lr, const Keyword&) {
  std::string w = ReadWord(lr, 32);
  uint32_t mask = 0;
  for (char c : w) {
    if (c < '0' || c > '7') break;
    // Each digit moves the number up by three bits: "022" goes 0, 2, 18, which is octal 022. The
    // mask keeps the last four octal digits, so a word of 32 digits cannot overflow. Reading stops
    // at the first character that is not an octal digit, and an empty word gives 0.
    mask = ((mask << 3) | static_cast<uint32_t>(c - '0')) & 07777;
  }
  r.cfg.umask = mask & 0777;
}

// ---- the table ----

constexpr uint32_t kWorkOutboundWidth = 255;

// The columns are name, form, target field, limit, handler, range and area type. An entry with {}
// as target stores nothing by itself, so its handler has to. A target whose type does not suit the
// form compiles, but StoreKeywordValue then stores nothing. The limit is a width for words and
// text, with 0 for no cut, but some handlers read it as a mark, as bits or as the value to store.
// New entries go at the end, since FindKeyword returns positions.
constexpr Keyword kKeywords[] = {
    {"Address", Form::kLine, {}, 0, AddressKeyword},
    {"AddToSeen", Form::kAddress, {}, 0, AddToSeen},
    {"ArcMailAttach", Form::kFlag, {}, 0, OutboundStyle},
    {"AreasBBS", Form::kFile, &Config::areas_bbs},
    {"BatchUnArc", Form::kFlag, &Config::batch_unarc},
    {"Buffers", Form::kChoice, {}, 0, Buffers, kBuffersRange},
    {"Compress", Form::kFile, &Config::compress},
    {"DefaultPacker", Form::kWord, &Config::default_packer, 9},
    {"Duplicates", Form::kNumber, {}, 0, Duplicates, k32BitRange},
    {"LogFile", Form::kFile, &Config::log_file},
    {"LogLevel", Form::kNumber, &Config::log_level, 0, nullptr, k16BitRange},
    {"NetFile", Form::kDirectory, {}, 0, InboundKeyword},
    {"Origin", Form::kText, &Config::origin, 80},
    {"Outbound", Form::kWord, {}, 255, Outbound},
    {"SysOpName", Form::kLine, {}, 0, CarbonRuleLine},
    {"ZoneGate", Form::kLine, {}, 0, ZoneGateLine},
    {"NetArea", Form::kLine, {}, 0, AreaKeyword, {}, kNetArea},
    {"EchoArea", Form::kLine, {}, 0, AreaKeyword, {}, kEchoArea},
    {"BadArea", Form::kLine, {}, 0, AreaKeyword, {}, kBadArea},
    {"DupeArea", Form::kLine, {}, 0, AreaKeyword, {}, kDupeArea},
    {"LocalArea", Form::kLine, {}, 0, AreaKeyword, {}, kLocalArea},
    {"EchoPath", Form::kDirectory, &Config::echo_path},
    {"Secure", Form::kFlag, &Config::secure},
    {"AutoCreate", Form::kFlag, &Config::auto_create},
    {"Routing", Form::kFile, &Config::routing},
    {"Swap", Form::kNone, {}},
    {"Swaptype", Form::kNone, {}},
    {"Killdupes", Form::kFlag, &Config::kill_dupes},
    {"RenameBad", Form::kFlag, &Config::rename_bad},
    {"FileBoxes", Form::kDirectory, &Config::file_boxes, 0, OutboundStyle},
    {"WorkDir", Form::kDirectory, &Config::work_dir},
    {"Link", Form::kLine, {}, 0, LinkKeyword},
    {"SaveControlInfo", Form::kChoice, {}, 0, SaveControlInfo},
    {"AddToArc", Form::kFlag, &Config::add_to_arc},
    {"QuietArc", Form::kFlag, &Config::quiet_arc},
    {"MaxPktSize", Form::kSize, &Config::max_pkt_size, 0, nullptr, k32BitRange},
    {"AutoSend", Form::kFlag, &Config::auto_send},
    {"PackNetmail", Form::kFlag, &Config::pack_netmail},
    {"BinkMode", Form::kFlag, {}, 0, OutboundStyle},
    {"LinkType", Form::kChoice, {}, 0, LinkType},
    {"LinkLength", Form::kNumber, {}, 0, LinkLength, {0, 72, OutOfRange::kFallback, 0}},
    {"SecureInbound", Form::kDirectory, {}, 1, InboundKeyword},
    {"KillInTransit", Form::kFlag, &Config::kill_in_transit},
    {"StripAttributes", Form::kFlag, &Config::strip_attributes},
    {"TinySeenBys", Form::kAddress, {}, 0, TinySeenBys},
    {"PostingFile", Form::kFile, &Config::posting_file},
    {"Inbound", Form::kDirectory, {}, 0, InboundKeyword},
    {"Semaphore", Form::kFile, {}, 0, Semaphore},
    {"ManagerName", Form::kWord, {}, 35, ManagerName},
    {"ManagerHelp", Form::kFile, &Config::manager_help},
    {"ManagerDesc", Form::kWord, &Config::manager_desc},
    {"ManagerKill", Form::kFlag, &Config::manager_kill},
    {"ManagerGroup", Form::kCharacter, {}, 0, ManagerGroup},
    {"ManagerSubj", Form::kWord, &Config::manager_subj, 71},
    {"ManagerSize", Form::kSize, {}, 0, ManagerSize, {2048, UINT32_MAX}},
    {"ManagerReScan", Form::kFlag, &Config::manager_rescan},
    {"ManagerTemplate", Form::kFile, &Config::manager_template},
    {"CreateList", Form::kFile, &Config::create_list},
    {"SwapLib", Form::kNone, {}, 0, SwapLib},
    {"PackFrequency", Form::kChoice, {}, 0, PackFrequency},
    {"DefaultDays", Form::kNumber, {}, 0, DefaultDays, k16BitRange},
    {"DefaultMessages", Form::kNumber, {}, 0, DefaultMessages, k16BitRange},
    {"DefaultSkip", Form::kNumber, {}, 0, DefaultSkip, k16BitRange},
    {"ManagerHide", Form::kWord, &Config::manager_hide, 26},
    {"ManagerUnVisible", Form::kWord, &Config::manager_hide, 26},
    {"AreaBuffer", Form::kNumber, {}, 0, AreaBuffer, kAreaBufferRange},
    {"KillTemplate", Form::kWord, &Config::kill_template, 256},
    {"CarbonCopy", Form::kLine, {}, 0, CarbonRuleLine},
    {"DefaultPassThrough", Form::kFlag, {}, 0, DefaultPassThrough},
    {"ManagerGuardCharacter", Form::kCharacter, &Config::manager_guard_char},
    {"NetMailInbound", Form::kWord, &Config::netmail_inbound, 59},
    {"NetMailOutbound", Form::kWord, &Config::netmail_outbound, 59},
    {"SaveLeftKludges", Form::kChoice, {}, 0, SaveLeftKludges},
    {"ScreenOutput", Form::kNone, {}},
    {"ManagerUpLink", Form::kLine, {}, 0, ManagerUpLinkLine},
    {"ManagerKillOrphan", Form::kFlag, &Config::manager_kill_orphan},
    {"ManagerHideRestricted", Form::kFlag, &Config::manager_hide_restricted},
    {"ManagerSortEnable", Form::kChoice, {}, 0, ManagerSortEnable},
    {"ManagerString", Form::kNumber, {}, 0, ManagerString, {60, 78}},
    {"ExportStyle", Form::kChoice, {}, 0, ExportStyle, k16BitRange},
    {"Include", Form::kFile, {}, 0, Include},
    {"AreaFile", Form::kFile, &Config::area_file},
    {"DefaultArea", Form::kLine, {}, 0, AreaKeyword, {}, kDefaultAreaTemplate},
    {"ExternalLimits", Form::kFlag, &Config::external_limits},
    {"FlagDirectory", Form::kDirectory, &Config::flag_directory},
    {"ScanPassThrough", Form::kFlag, &Config::scan_passthrough},
    {"ForwardString", Form::kText, &Config::forward_string, 512},
    {"MaxArchiveSize", Form::kSize, &Config::max_archive_size, 0, nullptr, k32BitRange},
    {"MakeAreaList", Form::kLine, {}, 0, MakeAreaList},
    {"DomainGate", Form::kLine, {}, 0, DomainGateLine},
    {"DupeLookPath", Form::kChoice, {}, 0, DupeLookPath},
    {"CarbonMove", Form::kLine, {}, kCarbonMove, CarbonRuleLine},
    {"PurgeAnalyse", Form::kChoice, {}, 0, PurgeAnalyse},
    {"PurgeKillTrash", Form::kFlag, &Config::purge_kill_trash},
    {"NetMailDupes", Form::kFlag, &Config::netmail_dupes},
    {"VisualSleep", Form::kFlag, &Config::visual_sleep},
    {"PurgePassThrough", Form::kFlag, &Config::purge_passthrough},
    {"LockedAsBad", Form::kFlag, {}, 2, LockedBehaviorFlag},
    {"DelKilledPassThru", Form::kFlag, &Config::del_killed_passthru},
    {"MultiTaskNoLock", Form::kFlag, {}, 1, LockedBehaviorFlag},
    {"ManagerFromName", Form::kWord, &Config::manager_from_name, 35},
    {"ManagerBadTemplate", Form::kFile, &Config::manager_bad_template},
    {"LockedAreaBehavior", Form::kChoice, {}, 0, LockedAreaBehavior},
    {"SaveTempEchoLog", Form::kFlag, &Config::save_temp_echolog},
    {"BinkSentBehavior", Form::kChoice, {}, 0, BinkSentBehavior},
    {"NetMailManager", Form::kWord, &Config::netmail_manager, 59},
    {"ManagerForwardName", Form::kWord, &Config::manager_forward_name, 35},
    {"ForceINTL", Form::kFlag, &Config::force_intl},
    {"Kamikadze", Form::kFlag, &Config::kamikadze},
    {"SortArcMailBundles", Form::kFlag, &Config::sort_arcmail_bundles},
    {"LinkNetMail",
     Form::kNumber,
     {},
     0,
     LinkNetMail,
     {1, UINT32_MAX, OutOfRange::kFallback, 1024}},
    {"LinkAdvanced", Form::kLine, {}, 0, LinkAdvancedLine},
    {"AddKillSent", Form::kFlag, &Config::add_kill_sent},
    {"FixedOutAddress", Form::kFlag, &Config::fixed_out_address},
    {"BinkGenerateDLO", Form::kFlag, &Config::bink_generate_dlo},
    {"UnPackMinSpace", Form::kSize, &Config::unpack_min_space, 0, nullptr, k32BitRange},
    {"TossMinSpace", Form::kSize, &Config::toss_min_space, 0, nullptr, k32BitRange},
    {"BadLog", Form::kFile, {}, 0, BadLog},
    {"UnTossDir", Form::kDirectory, {}, 0, UnTossDir},
    {"PurgeProcents", Form::kNumber, {}, 0, PurgeProcents, {0, 100}},
    {"GroupsIgnoreCase", Form::kFlag, &Config::groups_ignore_case},
    {"TossStatistic", Form::kFlag, &Config::toss_statistic},
    {"SendStatistic", Form::kFlag, &Config::send_statistic},
    {"LinkManager", Form::kLine, {}, 0, LinkKeyword},
    {"GroupName", Form::kLine, {}, 0, GroupNameKeyword},
    {"AreaListShowAll", Form::kFlag, &Config::area_list_show_all},
    {"AutoCreateFromBad", Form::kFlag, &Config::auto_create_from_bad},
    {"PreservePath", Form::kFlag, &Config::preserve_path},
    {"SysOpNameExact", Form::kLine, {}, kCarbonExact, CarbonRuleLine},
    {"CarbonCopyExact", Form::kLine, {}, kCarbonExact, CarbonRuleLine},
    {"CarbonMoveExact", Form::kLine, {}, kCarbonMove | kCarbonExact, CarbonRuleLine},
    {"WorkOutbound", Form::kDirectory, &Config::work_outbound, kWorkOutboundWidth},
    {"DelFromSeen", Form::kAddress, {}, 0, DelFromSeen},
    {"ManagerIgnoreFrom", Form::kWord, {}, 35, ManagerIgnoreFrom},
    {"EnableSelfAKAs", Form::kFlag, &Config::enable_self_akas},
    {"ListAsAvail", Form::kFlag, &Config::list_as_avail},
    {"CarbonFromNetMail", Form::kFlag, &Config::carbon_from_netmail},
    {"StripExtended", Form::kFlag, &Config::strip_extended},
    {"NetMailSemaphore", Form::kWord, &Config::netmail_semaphore, 255},
    {"SafeWrites", Form::kFlag, {}, 0, SafeWrites},
    {"EchoOnlyAreaList", Form::kFlag, &Config::echo_only_area_list},
    {"SinglePass", Form::kFlag, &Config::single_pass},
    {"LinkFVerbStep", Form::kNumber, &Config::link_fverb_step, 0, nullptr, k16BitRange},
    {"TranslateRusHp", Form::kFlag, &Config::translate_rus_hp},
    {"ExtensionShift", Form::kNumber, &Config::extension_shift, 0, nullptr, k16BitRange},
    {"ManagerReScanDays", Form::kNumber, &Config::manager_rescan_days, 0, nullptr, k16BitRange},
    {"LongAreaPath", Form::kFlag, &Config::long_area_path},
    {"EchoMailSemaphore", Form::kWord, &Config::echomail_semaphore, 255},
    {"CarbonSetLocal", Form::kFlag, &Config::carbon_set_local},
    {"ListAsFull", Form::kFlag, &Config::list_as_full},
    {"DoNotCheckCSY", Form::kFlag, &Config::do_not_check_csy},
    {"BeforeUnPack", Form::kWord, &Config::before_unpack, 256},
    {"BeforePack", Form::kWord, &Config::before_pack, 256},
    {"AfterUnPackAll", Form::kWord, &Config::after_unpack_all, 256},
    {"AfterUnPack", Form::kWord, &Config::after_unpack, 256},
    {"AfterPack", Form::kWord, &Config::after_pack, 256},
    {"LogLevelShow", Form::kFlag, &Config::log_level_show},
    {"BoxStyle", Form::kNumber, {}, 0, BoxStyle, k16BitRange},
    {"TestForMustDie", Form::kNone, {}},
    {"DoNotCheckBSY", Form::kFlag, {}, 0, DoNotCheckBSY},
    {"DoNotTossIfDamaged", Form::kFlag, &Config::do_not_toss_if_damaged},
    {"ManagerReplyDirect", Form::kFlag, &Config::manager_reply_direct},
    {"PasswordIgnoreCase", Form::kFlag, &Config::password_ignore_case},
    {"ManagerSendRules", Form::kFlag, &Config::manager_send_rules},
    {"DoNotCarbonFromPassThru", Form::kFlag, &Config::do_not_carbon_from_passthru},
    {"DeletedArea", Form::kLine, {}, 0, AreaKeyword, {}, kDeletedArea},
    {"DeletedAreaDays", Form::kNumber, &Config::deleted_area_days, 0, nullptr, k16BitRange},
    {"MapPath", Form::kLine, {}, 0, MapPath},
    {"SoftMapPath", Form::kLine, {}, 0, MapPath},
    {"AreaAlias", Form::kLine, {}, 0, AreaAliasKeyword},
    {"FirstGoodName", Form::kFlag, &Config::first_good_name},
    {"Umask", Form::kWord, {}, 32, Umask},
    {"DoNotSearchInboundPKT", Form::kFlag, &Config::do_not_search_inbound_pkt},
    {"KeepLogFileOpened", Form::kFlag, &Config::keep_log_open},
    {"StripToFTS", Form::kFlag, &Config::strip_to_fts},
    {"PurgeLastRead", Form::kFlag, &Config::purge_last_read},
    {"LogAlwaysOpen", Form::kFlag, &Config::keep_log_open},
    {"DoNotCheckFD", Form::kFlag, &Config::do_not_check_fd},
    // Added after the historical table, so no position above changes.
    {"BusyFlagMaxAge", Form::kNumber, &Config::busy_flag_max_age, 0, nullptr, k32BitRange},
    {"Charset", Form::kWord, &Config::charset, kCharsetWidth, CharsetKeyword},
};
// Adding or removing an entry means changing kKeywordCount to match, or the build stops here.
static_assert(std::size(kKeywords) == kKeywordCount);

// FindKeyword takes the first keyword of a name: a second one of the same
// name (in any letter case) could never be read.
constexpr bool NamesUnique() {
  // Compares each pair once. It runs only while compiling, so the quadratic work costs nothing
  // when the program runs.
  for (size_t later = 0; later < std::size(kKeywords); ++later)
    for (size_t earlier = 0; earlier < later; ++earlier)
      if (EqualsNoCase(kKeywords[later].name, kKeywords[earlier].name)) return false;
  return true;
}
static_assert(NamesUnique(), "two keywords of one name");

// An area keyword names the type of the areas it defines, and no other
// keyword names one; no two name the same type.
constexpr bool AreaTypesNamed() {
  for (size_t i = 0; i < std::size(kKeywords); ++i) {
    const Keyword& kw = kKeywords[i];
    // Compares two yes-or-no answers, so it catches both mistakes: an entry with this handler but
    // no type, and a type given to an entry with another handler.
    if ((kw.handler == AreaKeyword) != (kw.area_type != kNoAreaType)) return false;
    // Entries without a type share kNoAreaType and must not count as two of the same type.
    if (kw.area_type == kNoAreaType) continue;
    // AreaKeywordName returns the first entry of a type, so a second one with that type would be
    // written out under the wrong name.
    for (size_t j = 0; j < i; ++j)
      if (kKeywords[j].area_type == kw.area_type) return false;
  }
  return true;
}
static_assert(AreaTypesNamed(), "an area keyword without its own type");

}  // namespace

// The span refers to a constant array that lives as long as the program. Its indexes are the
// numbers that FindKeyword returns.
std::span<const Keyword> KeywordTable() { return kKeywords; }

// Compares whole words in any letter case, so "link" finds Link and not LinkType. An empty or
// unknown word gives -1, which has to be tested before it is used as an index.
int FindKeyword(std::string_view word) {
  for (size_t i = 0; i < std::size(kKeywords); ++i)
    if (EqualsNoCase(kKeywords[i].name, word)) return static_cast<int>(i);
  return -1;
}

std::string_view AreaKeywordName(int16_t type) {
  // kNoAreaType is ruled out because ordinary keywords carry it, and the first of them would be
  // returned. An unknown type ends in the assert, or in an empty name where asserts are turned
  // off. The view points into the table and stays valid.
  for (const Keyword& kw : kKeywords)
    if (kw.area_type == type && type != kNoAreaType) return kw.name;
  assert(false && "no area keyword of this type");
  return {};
}

// The form says how to read the value and the target says where it goes. The variant is asked for
// the expected member type each time, so an entry without a target reads its value and drops it,
// or reads nothing in the flag and text cases.
void StoreKeywordValue(ConfigReader& r, LineReader& lr, const Keyword& kw) {
  Config& cfg = r.cfg;
  switch (kw.form) {
    case Form::kFlag:
      // The keyword's presence is the value. The rest of the line is not read, so a flag can be
      // set here but not cleared.
      if (auto* t = std::get_if<bool Config::*>(&kw.target)) cfg.*(*t) = true;
      return;
    case Form::kNumber:
    case Form::kSize: {
      const uint32_t v =
          KeywordValue(r, lr, kw, lr.NextWord(),
                       kw.form == Form::kSize ? NumberUnit::kSize : NumberUnit::kPlain);
      if (auto* t16 = std::get_if<uint16_t Config::*>(&kw.target)) {
        // The cast below would drop the high bits of a larger number, so an entry that targets a
        // 16-bit field needs a range ending at 65535 or less, such as k16BitRange.
        assert(kw.range.max <= 0xFFFF);
        cfg.*(*t16) = static_cast<uint16_t>(v);
      } else if (auto* t32 = std::get_if<uint32_t Config::*>(&kw.target)) {
        cfg.*(*t32) = v;
      }
      return;
    }
    case Form::kWord:
    case Form::kFile:
    case Form::kDirectory: {
      // The limit applies to words and directories; a file name is resolved and not cut.
      std::string value = kw.form == Form::kFile ? ReadFile(r, lr) : ReadWord(lr, kw.limit);
      // The slash is added after the cut, so the limit counts the directory as written, without
      // the added slash.
      if (kw.form == Form::kDirectory) value = WithSlash(value);
      // Stored even when it is empty, so a bare keyword clears what an earlier line had set.
      if (auto* t = std::get_if<std::string Config::*>(&kw.target)) cfg.*(*t) = std::move(value);
      return;
    }
    case Form::kCharacter: {
      std::string_view w = lr.NextWord();
      // Unlike the word forms, a missing value keeps the earlier character, since there is no
      // first character to take.
      if (auto* t = std::get_if<char Config::*>(&kw.target); t && !w.empty()) cfg.*(*t) = w.front();
      return;
    }
    case Form::kText:
      if (auto* t = std::get_if<std::string Config::*>(&kw.target))
        cfg.*(*t) = ReadText(lr, kw.limit);
      return;
    // Keywords of the first three forms need a handler, because nothing is stored for them here.
    // Those of form kNone are accepted and ignored, so an old line such as ScreenOutput is not
    // reported as unknown.
    case Form::kAddress:
    case Form::kChoice:
    case Form::kLine:
    case Form::kNone: return;
  }
}

void ReadConfigFile(ConfigReader& r, const std::string& name, int level) {
  std::string path = r.io.files.Resolve(name);
  File file = r.io.files.OpenExisting(path, Files::kMustExist);
  LineReader lr(file, kMainChunk, path);
  // Saved and put back at the end so that the outer file is at its own level again after an
  // Include line and may include another file.
  int saved_level = r.level;
  r.level = level;
  while (lr.NextLine()) {
    std::string_view word = lr.NextWord();
    // Both conditions are needed: a quoted empty word with more text after it is not a blank line,
    // and it goes on to be reported as an unknown keyword.
    if (word.empty() && lr.at_eol()) continue;  // a line of blanks
    // Only a semicolon at the start of the first word makes the line a comment; after a keyword it
    // is part of the value.
    if (!word.empty() && word.front() == ';') continue;
    int pos = FindKeyword(word);
    if (pos < 0) {
      // An unknown keyword costs only its own line, and reading goes on with the next one.
      ReportUnknownKeyword(r.io, r.cfg, lr, word, r.check != nullptr);
      continue;
    }
    const Keyword& kw = kKeywords[pos];
    // A handler replaces the general storing completely. An entry that has both a handler and a
    // target gets its target filled only if the handler does so, as OutboundStyle does by calling
    // StoreKeywordValue.
    if (kw.handler)
      kw.handler(r, lr, kw);
    else
      StoreKeywordValue(r, lr, kw);
  }
  r.level = saved_level;
}

}  // namespace kv
