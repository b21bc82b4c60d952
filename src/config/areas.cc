// Area lines, Address, AreaAlias, GroupName and MakeAreaList lines, and the
// area list file.

#include <string>
#include <string_view>

#include "config/keywords.h"
#include "config/reader_state.h"
#include "run/text.h"

namespace kv {
namespace {

// A tag of 59 characters fits the 60-byte tag field of an index entry with one byte to spare, so
// this limit is tied to the index record. Longer words are cut, and the line is still used.
constexpr size_t kMaxTag = 59;
constexpr size_t kMaxPath = 255;
constexpr size_t kMaxAliasTag = 60;
constexpr size_t kMaxGroupDescription = 256;
constexpr size_t kMaxAreaListTemplate = 256;
constexpr size_t kEightCharName = 8;

// The value part of an option that may be given in double quotes
// (-$N"text with blanks"): the line reader keeps the opening quote when it
// is not the first character of the word.
std::string_view Unquote(std::string_view s) {
  if (!s.empty() && s.front() == '"') s.remove_prefix(1);
  return s;
}

// An empty directory stays empty, since a slash added to it would name the root directory.
std::string WithSlash(std::string_view dir) {
  std::string d(dir);
  if (!d.empty() && d.back() != '/') d += '/';
  return d;
}

// DeletedArea date yyyymmdd as ((year * 16 + month) * 32 + day), cut to 16
// bits.
int16_t DeletionDate(std::string_view word) {
  // The parts are taken by position, and a word too short to hold a month or day gives 0 for it.
  // The cut to 16 bits leaves seven bits of the year: 20240315 makes (2024 * 16 + 3) * 32 + 15 =
  // 1036399, which is cut to 53359 and stored as -12177.
  uint32_t year = ParseNumber(word.substr(0, 4));
  uint32_t month = word.size() > 4 ? ParseNumber(word.substr(4, 2)) : 0;
  uint32_t day = word.size() > 6 ? ParseNumber(word.substr(6, 2)) : 0;
  return static_cast<int16_t>(static_cast<uint16_t>((year * 16 + month) * 32 + day));
}

// With -8, the last component of a path is cut to eight characters.
void CutLastComponent(std::string& path) {
  // Directories keep their full names: /msg/longechoname becomes /msg/longecho. A path without a
  // slash is cut as a whole.
  size_t slash = path.rfind('/');
  size_t start = slash == std::string::npos ? 0 : slash + 1;
  if (path.size() - start > kEightCharName) path.resize(start + kEightCharName);
}

// A 16-bit number of an area line option.
uint16_t Field16(LineNumbers& numbers, std::string_view word, std::string_view value) {
  return static_cast<uint16_t>(*numbers.Read(word, value, k16BitRange));
}

// A -$ option of an area line. `value` is what follows the letter.
struct AreaText {
  std::string description;
  // The flags tell a text that was given empty from one that was not given. DefaultArea needs the
  // difference, or a line without -$N would wipe the default description.
  bool has_description = false;
  std::string file_dir;
  bool has_file_dir = false;
};

// Numbers of the options are kept in their fields' ranges; one outside is
// reported and capped.
void DollarOption(const Config& cfg, AreaRecord& a, std::string_view word, AreaText& text,
                  LineNumbers& numbers) {
  // A bare -$ has no letter, and word[2] would lie past its end.
  if (word.size() < 3) return;
  const char letter = word[2];
  std::string_view value = word.substr(3);
  if (letter == '@') {
    a.keep_control = true;
    return;
  }
  switch (AsciiUpper(letter)) {
    case 'B': {
      // The ring size may follow a K or N: -$BK500 turns dupe killing on for this area with a ring
      // of 500. Plain -$B500 goes back to the global setting, which also cancels a K or N given
      // earlier on the same line.
      const char mode = value.empty() ? '\0' : AsciiUpper(value.front());
      if (mode == 'K' || mode == 'N') {
        a.kill_dupes = mode == 'K';
        a.own_dupe_setting = true;
        value.remove_prefix(1);
      } else {
        a.kill_dupes = cfg.kill_dupes;
        a.own_dupe_setting = false;
      }
      a.dupe_ring = *numbers.Read(word, value, k32BitRange);
      break;
    }
    case 'D': a.days = Field16(numbers, word, value); break;
    case 'F':
      text.file_dir = WithSlash(Unquote(value));
      text.has_file_dir = true;
      break;
    case 'J': a.format = AreaFormat::kJam; break;
    case 'G':
      // A -$G without its character leaves the group as it is.
      if (!value.empty()) a.group = value.front();
      break;
    case 'L': a.reply_link = Field16(numbers, word, value); break;
    case 'M': a.max_msgs = Field16(numbers, word, value); break;
    case 'N':
      text.description = std::string(Unquote(value));
      text.has_description = true;
      break;
    case 'S': a.skip = Field16(numbers, word, value); break;
    default: break;
  }
}

void WriteAreaListLine(ConfigReader& r, const AreaRecord& a, std::string_view description) {
  const Config& cfg = r.cfg;
  // The file is opened by a MakeAreaList line, so areas read before that line do not get into the
  // list.
  if (!r.area_list.is_open()) return;
  if (a.passthrough && !cfg.area_list_show_all) return;
  if (cfg.echo_only_area_list && a.type != kEchoArea) return;
  r.area_list.Write(AreaListLine(cfg, a, description) + "\r\n");
}

// A tag defined a second time is stored all the same; lookups by name find
// the first definition, which is what the sysop is told.
void NoteAreaTag(ConfigReader& r, const LineReader& lr, const std::string& tag) {
  if (tag.empty()) return;
  // try_emplace leaves an existing entry alone, so a third definition is also reported against the
  // first one. The key is in lower case because lookups ignore letter case.
  const auto [it, first] =
      r.area_tags.try_emplace(ToLower(tag), TagPlace{lr.name(), lr.line_number()});
  if (first) return;
  WarnConfigLine(r, lr,
                 Format("area %s is already defined in %s line %d, that definition is used",
                        tag.c_str(), it->second.file.c_str(), it->second.line));
}

}  // namespace

// The date of a DeletedArea, the tag and the path are taken in that order; options and links may
// then be mixed. Defaults are copied from the configuration before the options are read, so that
// an option on the line wins. They are taken as they stand at this moment: nothing here goes back
// to a stored area when a later line changes them.
void ReadAreaLine(ConfigReader& r, LineReader& lr, int16_t type) {
  Config& cfg = r.cfg;
  AddressParser& parser = r.addresses;
  const bool is_template = type == kDefaultAreaTemplate;
  const bool takes_marks = type >= kNetArea && type <= kLocalArea;
  const bool takes_links = takes_marks || type == kDeletedArea;

  // The DefaultArea line amends the template itself.
  AreaRecord fresh;
  // Options set by an earlier DefaultArea line stay in force unless this line gives them again.
  AreaRecord& a = is_template ? cfg.default_area : fresh;
  parser.set_default_address(cfg.main_address());
  a.type = type;
  if (!is_template) a.kill_dupes = cfg.kill_dupes;
  // Areas of other types start with a ring of 0, which -$B can change.
  if (type == kNetArea || type == kEchoArea) a.dupe_ring = cfg.default_area.dupe_ring;

  if (type == kDeletedArea) a.deletion_date = DeletionDate(lr.NextWord());

  a.tag = CutTo(lr.NextWord(), kMaxTag);
  if (a.tag.size() > cfg.longest_tag) cfg.longest_tag = a.tag.size();
  const std::string_view keyword = AreaKeywordName(type);
  if (a.tag.empty())
    WarnConfigLine(r, lr, std::string(keyword) + " without an area tag, an empty tag is used");
  LineNumbers numbers(r, lr,
                      a.tag.empty() ? std::string(keyword) : std::string(keyword) + " " + a.tag);

  a.path = cfg.path_map.Map(CutTo(lr.NextWord(), kMaxPath));
  // A NetArea path is a directory, so it gets a closing slash and is exempt from the -8 cut. Other
  // paths are base names to which a file extension is added later.
  if (type == kNetArea) {
    // An empty path stays empty rather than becoming the root directory.
    if (!a.path.empty() && a.path.back() != '/') a.path += '/';
  } else if (r.eight_char_names) {
    CutLastComponent(a.path);
  }

  a.group = cfg.default_area.group;

  AreaText text;
  while (!lr.at_eol()) {
    const std::string_view word = lr.NextWord();
    if (word.empty()) continue;
    // A word without a dash is a link address. DeletedArea takes these plain links, but neither
    // the marked ones nor the -+ pairs.
    if (word.front() != '-') {
      if (!takes_links) continue;
      AddressEntry link;
      link.address = parser.Parse(word);
      if (!link.address.empty()) a.links.Add(link);
      continue;
    }
    if (word.size() < 2) continue;
    const char second = word[1];
    if (second == '$') {
      DollarOption(cfg, a, word, text, numbers);
    } else if (second == '+') {
      if (!takes_marks) continue;
      std::string_view pair = word.substr(2);
      size_t slash = pair.find('/');
      if (slash == std::string_view::npos) continue;
      // -+5020/50 is kept as the pair (5020, 50). A word without the slash was passed over above.
      const uint16_t first = Field16(numbers, word, pair);
      a.extra_pairs.emplace_back(first, Field16(numbers, word, pair.substr(slash + 1)));
    } else if (second == '0') {
      a.passthrough = true;
    } else if (AsciiUpper(second) == 'P') {
      FtnAddress addr = parser.Parse(word.substr(2));
      if (!addr.empty()) a.address.address = addr;
    } else if (IsLinkMarkLetter(second)) {
      if (!takes_marks) continue;
      AddressEntry link;
      // ReadLinkMarks sets the marks in link and returns where the address begins: for -XY2:5020/1
      // it sets read_only and passive and returns 3, leaving 2:5020/1 to parse.
      link.address = parser.Parse(word.substr(ReadLinkMarks(word, link)));
      if (!link.address.empty()) a.links.Add(link);
    }
    // Any other "-" word is ignored.
  }

  // Net and node both 0 mean that no address has been set, so this has to wait until a -P could
  // have been read.
  if (a.address.address.net == 0 && a.address.address.node == 0)
    a.address.address = cfg.main_address();
  // The limit grows to the largest ring met so far, the template's included, and so must follow
  // the options.
  if (a.dupe_ring > cfg.duplicates) cfg.duplicates = a.dupe_ring;

  // The template is neither stored as an area nor listed. AreaRecord has no member for the two
  // texts, so they are kept in the configuration itself.
  if (is_template) {
    if (text.has_description) cfg.default_description = text.description;
    if (text.has_file_dir) cfg.default_filedir = text.file_dir;
    return;
  }
  NoteAreaTag(r, lr, a.tag);
  if (r.check != nullptr)
    r.check->areas.push_back(
        {{lr.name(), lr.line_number()}, a.tag, a.path, a.type, a.passthrough, a.format, a.links});
  r.store.Store(a, text.description, text.file_dir);
  WriteAreaListLine(r, a, text.description);
}

bool IsLinkMarkLetter(char c) {
  c = AsciiUpper(c);
  return c == 'X' || c == 'Y' || c == 'Z';
}

// Expects a word whose first character is the dash and reads at most three letters after it. The
// result is at most the word's length, so a caller can pass it to substr even when no address
// follows.
size_t ReadLinkMarks(std::string_view word, AddressEntry& link) {
  size_t i = 1;
  for (; i < word.size() && i <= 3 && IsLinkMarkLetter(word[i]); ++i) {
    switch (AsciiUpper(word[i])) {
      case 'X': link.read_only = true; break;
      case 'Y': link.passive = true; break;
      // The loop lets through just X, Y and Z, so this case is Z, which sets all three marks.
      default: link.read_only = link.passive = link.locked = true; break;
    }
  }
  return i;
}

// Copies the template and replaces each @ with its letter by a field. With "@K@T @D", an EchoArea
// tagged TALK without a description and the built-in default text give: EchoArea TALK "Description
// not available".
std::string AreaListLine(const Config& cfg, const AreaRecord& a, std::string_view description) {
  const std::string& tmpl = cfg.area_list_template;
  std::string out;
  for (size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] != '@') {
      out += tmpl[i];
      continue;
    }
    // An @ that ends the template is dropped. An unknown letter stands for itself, so @@ gives one
    // @.
    if (++i >= tmpl.size()) break;
    const char c = tmpl[i];
    switch (AsciiUpper(c)) {
      case 'K':
        // The names are padded to nine characters to keep columns aligned; types other than
        // NetArea and EchoArea show as LocalArea.
        out += a.type == kNetArea ? "NetArea  " : a.type == kEchoArea ? "EchoArea " : "LocalArea";
        break;
      case 'T': out += a.tag; break;
      case 'P': out += a.path; break;
      case 'F': {
        size_t slash = a.path.rfind('/');
        out += slash == std::string::npos ? a.path : a.path.substr(slash + 1);
        break;
      }
      case 'Y':
        if (a.type != kNetArea) out += "-$";
        break;
      case 'G': out += a.group; break;
      case 'D':
        out += '"';
        out += description.empty() ? std::string_view(cfg.default_description) : description;
        out += '"';
        break;
      // Differs from D in its fallback: the area's tag instead of the default description.
      case 'O':
        out += '"';
        out += description.empty() ? std::string_view(a.tag) : description;
        out += '"';
        break;
      case 'A': out += ToString(a.address.address); break;
      default: out += c; break;
    }
  }
  return out;
}

void ReadAddressLine(ConfigReader& r, LineReader& lr) {
  AddressParser& parser = r.addresses;
  const FtnAddress addr = parser.Parse(lr.NextWord());
  if (addr.empty()) return;
  if (r.check != nullptr) r.check->addresses.push_back({{lr.name(), lr.line_number()}, addr});
  // Must be asked before Add, after which the list is no longer empty. The first address is the
  // main one and becomes the parser's default; later ones leave that default alone.
  const bool first = r.cfg.addresses.empty();
  r.cfg.addresses.Add(addr);
  if (first) parser.set_default_address(addr);
}

void ReadAreaAliasLine(ConfigReader& r, LineReader& lr) {
  AreaAlias alias;
  alias.link = r.addresses.Parse(lr.NextWord());
  alias.link_tag = CutTo(lr.NextWord(), kMaxAliasTag);
  alias.local_tag = CutTo(lr.NextWord(), kMaxAliasTag);
  if (alias.link.empty() || alias.link_tag.empty() || alias.local_tag.empty()) return;
  std::vector<AreaAlias>& list = r.cfg.area_aliases;
  const std::string key = ToLower(alias.link_tag);
  // Skips past equal tags too, so aliases for one tag stay in the order of their lines, and
  // IncomingTag, which takes the first match, prefers the earlier line.
  auto it = list.begin();
  while (it != list.end() && ToLower(it->link_tag) <= key) ++it;
  list.insert(it, std::move(alias));
}

void ReadGroupNameLine(ConfigReader& r, LineReader& lr) {
  const std::string_view group = lr.NextWord();
  if (group.empty()) return;
  GroupName g;
  // A group is a single character, so the rest of the word is ignored.
  g.group = group.front();
  g.description = CutTo(lr.NextWord(), kMaxGroupDescription);
  r.cfg.group_names.push_back(std::move(g));
}

void ReadMakeAreaListLine(ConfigReader& r, LineReader& lr) {
  const std::string path = r.io.files.Resolve(lr.NextWord());
  const std::string tmpl = CutTo(lr.NextWord(), kMaxAreaListTemplate);
  // A further MakeAreaList line replaces the earlier one. The old file is closed first, as the new
  // line may name the same path.
  if (r.area_list.is_open()) r.area_list.Close();
  // The name stays empty when CHECK runs or the file cannot be created, so a name here means that
  // the list was opened. A failure costs the list but does not stop the reading.
  r.cfg.area_list_file.clear();
  if (r.check != nullptr) return;  // CHECK writes nothing
  File f = r.io.files.TryOpenOrCreate(path, /*truncate=*/true);
  if (!f.is_open()) {
    r.io.Print(Format("\r\nWARNING! Can't create AreaList %s\r\n", path.c_str()));
    return;
  }
  r.area_list = std::move(f);
  r.cfg.area_list_file = path;
  r.cfg.area_list_template = tmpl;
}

}  // namespace kv
