#include "msgbase/autocreate.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "config/area_store.h"
#include "config/reader_state.h"
#include "run/fatal.h"
#include "run/files.h"
#include "run/text.h"

namespace kv {
namespace {

constexpr size_t kWorkNameWidth = 60;
constexpr size_t kMaxTag = 59;
constexpr size_t kMaxPath = 255;
constexpr char kCtrlZ = 0x1A;
constexpr const char* kReportFile = "crtreprt.$$$";
constexpr const char* kAutoPrefix = "auto";
constexpr size_t kAutoNameWidth = 8;  // "auto" + 4 hexadecimal digits
constexpr uint32_t kAutoNumbers = 0x10000;
// The files of a message base of either format: a name any of them
// takes is taken.
constexpr const char* kBaseExtensions[] = {".sqd", ".sqi", ".sqp", ".jhr",
                                           ".jdt", ".jdx", ".jlr", ".jdp"};
// The suffixes tried, in this order, when a LongAreaPath name is taken.
constexpr const char kSuffixDigits[] = "123456789abcdef0";

bool IsAsciiAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = AsciiLower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The number of an "auto" path: one that ends in "auto" and four
// hexadecimal digits.
std::optional<uint32_t> AutoNumber(std::string_view path) {
  if (path.size() < kAutoNameWidth) return std::nullopt;
  std::string_view tail = path.substr(path.size() - kAutoNameWidth);
  if (!StartsWithNoCase(tail, kAutoPrefix)) return std::nullopt;
  uint32_t n = 0;
  for (char c : tail.substr(4)) {
    int v = HexValue(c);
    if (v < 0) return std::nullopt;
    n = n * 16 + static_cast<uint32_t>(v);
  }
  return n;
}

// The group test of links and areas: the group character occurs in the
// string, both upper-cased with GroupsIgnoreCase.
bool HasGroup(const Config& cfg, std::string_view groups, char group) {
  if (!cfg.groups_ignore_case) return groups.find(group) != std::string_view::npos;
  const char g = AsciiUpper(group);
  return std::any_of(groups.begin(), groups.end(), [g](char c) { return AsciiUpper(c) == g; });
}

// T with every letter before the first blank in upper case.
std::string WorkName(std::string_view tag) {
  std::string name = CutTo(tag, kWorkNameWidth);
  for (char& c : name) {
    if (IsBlank(c)) break;
    c = AsciiUpper(c);
  }
  return name;
}

class PathChooser {
 public:
  explicit PathChooser(MessageBase& base) : base_(base) {}

  // The path of the new area's files in `dir`.
  std::string Choose(const std::string& dir, const std::string& work_name) {
    if (base_.cfg().long_area_path) {
      std::string long_name = LongName(dir, work_name);
      if (!long_name.empty()) return long_name;
      // The plain name and all sixteen suffixed forms are taken: rather
      // than search on forever, the area gets an "auto" name.
      base_.io().Log(14, Format("No free file name for %s, using an auto name", work_name.c_str()));
    }
    return AutoName(dir);
  }

 private:
  // The paths of every area of the index (read once).
  const std::vector<std::string>& AreaPaths() {
    if (!paths_loaded_) {
      const size_t n = base_.store().index().size();
      paths_.reserve(n);
      for (size_t i = 0; i < n; ++i) paths_.push_back(base_.store().Read(i).path);
      paths_loaded_ = true;
    }
    return paths_;
  }

  bool BaseFilesFree(const std::string& base) const {
    for (const char* ext : kBaseExtensions)
      if (base_.io().files.Exists(base + ext)) return false;
    return true;
  }

  // A name is taken when something exists under it, when a base file of
  // either format of that name exists, or when a defined area uses it: two
  // areas must never share one message base.
  bool LongNameTaken(const std::string& path) {
    if (base_.io().files.Exists(path) || !BaseFilesFree(path)) return true;
    const std::vector<std::string>& paths = AreaPaths();
    return std::find(paths.begin(), paths.end(), path) != paths.end();
  }

  // The work name with every character other than a letter, digit or "."
  // turned into "_"; when that is taken, "_1" ... "_f", "_0" appended.
  // Empty when all seventeen are taken.
  std::string LongName(const std::string& dir, const std::string& work_name) {
    std::string name = work_name;
    for (char& c : name)
      if (!IsAsciiAlnum(c) && c != '.') c = '_';
    const std::string plain = CutTo(dir + name, kMaxPath);
    if (!LongNameTaken(plain)) return plain;
    for (char digit : std::string_view(kSuffixDigits)) {
      const std::string candidate = CutTo(dir + name + "_" + digit, kMaxPath);
      if (!LongNameTaken(candidate)) return candidate;
    }
    return {};
  }

  std::string AutoPath(const std::string& dir, uint32_t n) const {
    return dir + Format("%s%04x", kAutoPrefix, static_cast<unsigned>(n));
  }

  // "auto" + four lower-case hexadecimal digits whose base files (Squish
  // or JAM) do not exist: with FirstGoodName the lowest number no area uses,
  // else counting on above the highest number in use.
  std::string AutoName(const std::string& dir) {
    std::vector<bool> used(kAutoNumbers, false);
    int64_t highest = -1;
    for (const std::string& path : AreaPaths()) {
      if (std::optional<uint32_t> n = AutoNumber(path)) {
        used[*n] = true;
        highest = std::max<int64_t>(highest, *n);
      }
    }
    if (base_.cfg().first_good_name) {
      for (uint32_t n = 0; n < kAutoNumbers; ++n)
        if (!used[n] && BaseFilesFree(AutoPath(dir, n))) return AutoPath(dir, n);
    } else {
      for (uint32_t n = static_cast<uint32_t>(highest + 1); n < kAutoNumbers; ++n)
        if (BaseFilesFree(AutoPath(dir, n))) return AutoPath(dir, n);
    }
    base_.io().Log(14, "AutoCreate overflow");
    RaiseFatal(FatalCode::kEmergency);
  }

  MessageBase& base_;
  bool paths_loaded_ = false;
  std::vector<std::string> paths_;
};

// Our own address that suits the node: same zone, net and node when
// either is a point, else the same zone; the main address when none does.
FtnAddress AreaAddressFor(const Config& cfg, const FtnAddress& node) {
  for (const AddressEntry& own : cfg.addresses) {
    const FtnAddress& a = own.address;
    const bool same_zone = a.zone == node.zone;
    if (node.is_point() || a.is_point()) {
      if (same_zone && a.net == node.net && a.node == node.node) return a;
    } else if (same_zone) {
      return a;
    }
  }
  return cfg.main_address();
}

// The node's own definition restricts it to its groups: an area it
// creates outside them takes the first of its groups.
void ApplyNodeGroup(const Config& cfg, const FtnAddress& node, AreaRecord& area) {
  const LinkRecord* link = cfg.FindLink(node);
  if (link == nullptr || link->groups.empty()) return;
  if (!HasGroup(cfg, link->groups, area.group)) area.group = link->groups.front();
}

void AddLinks(const Config& cfg, CreateKind kind, const FtnAddress& node,
              const FtnAddress& requester, AreaRecord& area) {
  if (kind == CreateKind::kByNode) {
    ApplyNodeGroup(cfg, node, area);
    if (!node.empty()) area.links.Add(node);
    for (const LinkRecord& link : cfg.links) {
      if (link.address.address == node || !link.auto_subscribe) continue;
      if (!WildcardMatch(link.autosub_mask, area.tag)) continue;
      if (!HasGroup(cfg, link.groups, area.group)) continue;
      area.links.Add(link.address.address);
    }
  } else if (kind == CreateKind::kByManager) {
    if (!node.empty()) area.links.Add(node);
    if (!requester.empty()) area.links.Add(requester);
  }
  for (size_t i = 0; i < area.links.size(); ++i) {
    const LinkRecord* link = cfg.FindLink(area.links[i].address);
    if (link != nullptr && HasGroup(cfg, link->ro_groups, area.group))
      area.links[i].read_only = true;
  }
}

// Step 3: the template record and the directory of the new area's files.
void ChooseTemplate(MessageBase& base, const FtnAddress& node, AreaRecord* templ,
                    std::string* dir) {
  const Config& cfg = base.cfg();
  *dir = cfg.echo_path;
  if (!dir->empty() && dir->back() != '/') *dir += '/';

  const LinkAdvanced* adv = nullptr;
  for (const LinkAdvanced& entry : cfg.link_advanced) {
    if (entry.link == node) {
      adv = &entry;
      break;
    }
  }
  if (adv == nullptr) {
    base.io().Log(14, "Creating area using default settings");
  } else {
    base.io().Log(14, Format("Creating area using settings for node %s", ToString(node).c_str()));
    const long pos =
        adv->template_area.empty() ? -1 : base.store().index().Find(adv->template_area);
    if (pos >= 0) {
      *templ = base.store().Read(static_cast<size_t>(pos));
      const std::string template_dir = DirName(templ->path);
      if (!template_dir.empty()) *dir = template_dir;
      base.io().Log(14, Format("Using area %s as template", templ->tag.c_str()));
      return;
    }
  }
  base.io().Log(14, "Using DefaultArea as template");
  *templ = cfg.default_area;
}

void AppendAreaListLine(MessageBase& base, const AreaRecord& area) {
  const Config& cfg = base.cfg();
  if (cfg.area_list_file.empty()) return;
  if (area.passthrough && !cfg.area_list_show_all) return;
  if (cfg.echo_only_area_list && area.type != kEchoArea) return;
  File list = base.io().files.TryOpenOrCreate(cfg.area_list_file);
  if (!list.is_open()) {
    base.io().Print(Format("\r\nWARNING! Can't open AreaList %s\r\n", cfg.area_list_file.c_str()));
    return;
  }
  list.SeekEnd();
  list.Write(AreaListLine(cfg, area, {}) + "\r\n");
}

std::string CreationLine(const MessageBase& base, CreateKind kind, const std::string& name,
                         const FtnAddress& node) {
  switch (kind) {
    case CreateKind::kPersonal:
      return Format("Echo Area %s created as personal area", name.c_str());
    case CreateKind::kByManager:
      return Format("Echo Area %s created by Echo Manager", name.c_str());
    case CreateKind::kByNode: break;
  }
  if (base.settings().bad_run) return Format("Echo Area %s created from BadArea", name.c_str());
  return Format("Echo Area %s created by node %s", name.c_str(), ToString(node).c_str());
}

// Distance of a link from the area address: same node, same net, same
// zone, other zone.
int Distance(const FtnAddress& from, const FtnAddress& a) {
  if (a.zone != from.zone) return 3;
  if (a.net != from.net) return 2;
  if (a.node != from.node) return 1;
  return 0;
}

// The shortest form of `a` relative to `prev`; a point 0 is left out
// except in the point-only form.
std::string RelativeForm(const FtnAddress& prev, const FtnAddress& a) {
  std::string point = a.point != 0 ? Format(".%u", a.point) : std::string();
  if (a.zone != prev.zone) return Format("%u:%u/%u", a.zone, a.net, a.node) + point;
  if (a.net != prev.net) return Format("%u/%u", a.net, a.node) + point;
  if (a.node != prev.node) return Format("%u", a.node) + point;
  return Format(".%u", a.point);
}

}  // namespace

SlotId SlotOfKind(CreateKind kind) {
  return kind == CreateKind::kPersonal ? SlotId::kSecond : SlotId::kMain;
}

std::string DefinitionSettings(const Config& cfg, const AreaRecord& area,
                               const std::string* description) {
  std::string out;
  if (area.days != 0) out += Format(" -$d%u", area.days);
  if (area.max_msgs != 0) out += Format(" -$m%u", area.max_msgs);
  if (area.skip != 0) out += Format(" -$s%u", area.skip);
  if (area.own_dupe_setting) {
    out += Format(" -$b%c%u", area.kill_dupes ? 'k' : 'n', area.dupe_ring);
  } else if (area.dupe_ring != cfg.duplicates_keyword && area.dupe_ring != 0) {
    out += Format(" -$b%u", area.dupe_ring);
  }
  if (area.passthrough) out += " -0";
  if (area.reply_link != 0 && area.reply_link != cfg.link_type + 1u)
    out += Format(" -$l%u", area.reply_link);
  if (area.keep_control) out += " -$@";
  if (area.format == AreaFormat::kJam) out += " -$J";
  out += " -$g";
  out += area.group;
  if (description != nullptr) out += " -$n\"" + *description + "\"";

  const FtnAddress& home = area.address.address;
  out += " -p" + ToShortString(home);
  if (home.point != 0) out += Format(".%u", home.point);

  out += DefinitionLinks(home, area.links, /*keep_locked=*/false);
  out += "\r\n";
  return out;
}

std::string DefinitionLinks(const FtnAddress& home, const AddressList& area_links,
                            bool keep_locked) {
  std::string out;
  std::vector<AddressEntry> links(area_links.begin(), area_links.end());
  std::stable_sort(links.begin(), links.end(),
                   [&home](const AddressEntry& a, const AddressEntry& b) {
                     const int da = Distance(home, a.address);
                     const int db = Distance(home, b.address);
                     if (da != db) return da < db;
                     return Compare(a.address, b.address) < 0;
                   });
  FtnAddress prev = home;
  for (const AddressEntry& link : links) {
    out += ' ';
    if (keep_locked && link.locked) {
      out += "-z";
    } else if (link.read_only || link.passive) {
      out += '-';
      if (link.read_only) out += 'x';
      if (link.passive) out += 'y';
    }
    out += RelativeForm(prev, link.address);
    prev = link.address;
  }
  return out;
}

std::string DefinitionLine(const Config& cfg, const AreaRecord& area,
                           const std::string* description) {
  return "EchoArea   " + ToUpper(area.tag) + " " + area.path + " -$" +
         DefinitionSettings(cfg, area, description);
}

void AppendDefinitionLine(Files& files, const std::string& path, std::string_view line) {
  File f = files.OpenExisting(path, Files::kReadWrite);
  if (!f.is_open()) f = files.OpenOrCreate(path);

  // Step back over the Ctrl-Z characters that end the file.
  uint64_t end = f.Length();
  char last = 0;
  while (end > 0) {
    f.ReadAt(end - 1, &last, 1);
    if (last != kCtrlZ) break;
    --end;
  }
  if (end < f.Length()) f.Truncate(end);
  f.Seek(static_cast<int64_t>(end));
  std::string text;
  if (end > 0 && last != '\n') text = "\r\n";
  text += line;
  f.Write(text);
  f.Flush();
}

size_t CreateArea(MessageBase& base, std::string_view tag, CreateKind kind, const FtnAddress& node,
                  const FtnAddress& requester) {
  const Config& cfg = base.cfg();
  const std::string work_name = WorkName(tag);

  const SlotId slot = SlotOfKind(kind);
  base.Close(slot, /*save_ring=*/true);
  // The main slot no longer holds the area of the current name.
  if (slot == SlotId::kMain) base.set_current_area_name({});

  AreaRecord templ;
  std::string dir;
  ChooseTemplate(base, node, &templ, &dir);

  AreaRecord area;
  area.tag = CutTo(tag, kMaxTag);
  area.path = PathChooser(base).Choose(dir, work_name);
  area.type = kEchoArea;
  area.days = templ.days;
  area.max_msgs = templ.max_msgs;
  area.skip = templ.skip;
  area.passthrough = kind == CreateKind::kPersonal    ? false
                     : kind == CreateKind::kByManager ? true
                                                      : templ.passthrough;
  area.dupe_ring = kind == CreateKind::kPersonal ? 0 : templ.dupe_ring;
  area.group = templ.group;
  area.reply_link = templ.reply_link;
  area.format = templ.format;
  // As the definition line reads back in the next run.
  area.kill_dupes = cfg.kill_dupes;
  area.address.address = AreaAddressFor(cfg, node);
  AddLinks(cfg, kind, node, requester, area);

  const size_t pos = base.store().Add(area, {}, {});

  // Without an AreaFile the area serves this run only; say so rather than
  // stopping the toss.
  if (cfg.area_file.empty())
    base.io().LogShow(1, Format("??? AreaFile is not set: area %s is not kept for the next run",
                                area.tag.c_str()));
  else
    AppendDefinitionLine(base.io().files, cfg.area_file, DefinitionLine(cfg, area, nullptr));
  AppendAreaListLine(base, area);

  const std::string line = CreationLine(base, kind, work_name, node);
  base.io().Log(1, line);
  if (kind != CreateKind::kPersonal) {
    Files& files = base.io().files;
    File report = files.OpenOrCreate(files.Resolve(kReportFile));
    report.SeekEnd();
    report.Write(line + "\r\n");
  }
  return pos;
}

AreaSelect SelectAreaByName(MessageBase& base, std::string_view tag, CreateKind kind,
                            const FtnAddress& node, bool autocreate_allowed,
                            const FtnAddress& requester, bool quiet) {
  const std::string& current = base.current_area_name();
  if (!current.empty() && EqualsNoCase(tag, current)) {
    if (kind != CreateKind::kByNode) return AreaSelect::kNotDefined;
    // The main slot's own state, not the shared locked flag, which a later
    // open in the second slot may have changed.
    return base.slot(SlotId::kMain).usable() ? AreaSelect::kOpen : AreaSelect::kLocked;
  }

  long found = base.store().index().Find(tag);
  if (found >= 0 && base.store().index()[static_cast<size_t>(found)].type >= kDeletedTypeMark) {
    base.set_current_area_name({});
    return AreaSelect::kRefused;
  }
  if (found < 0) {
    // An empty name is never created.
    if (tag.empty() || (!autocreate_allowed && kind == CreateKind::kByNode)) {
      base.set_current_area_name({});
      return AreaSelect::kNotDefined;
    }
    found = static_cast<long>(CreateArea(base, tag, kind, node, requester));
  }
  switch (base.Select(SlotOfKind(kind), static_cast<size_t>(found), quiet)) {
    case SelectResult::kOpen: return AreaSelect::kOpen;
    case SelectResult::kLocked: return AreaSelect::kLocked;
    case SelectResult::kDeleted: break;
  }
  base.set_current_area_name({});
  return AreaSelect::kRefused;
}

}  // namespace kv
