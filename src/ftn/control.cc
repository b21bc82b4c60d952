#include "ftn/control.h"

#include <algorithm>
#include <array>
#include <vector>

#include "build_info.h"
#include "run/text.h"

namespace kv {

namespace {

// The recognised line prefixes, tested in this order, case-sensitive.
enum PrefixId { kArea, kMsgid, kReply, kIntl, kFmpt, kTopt, kFlags, kKludgeArea, kAttacn, kNone };

constexpr std::array<std::string_view, kNone> kPrefixes = {
    "AREA:",
    "\x01MSGID: ",
    "\x01REPLY: ",
    "\x01INTL ",
    "\x01"
    "FMPT ",
    "\x01TOPT ",
    "\x01"
    "FLAGS ",
    "\x01"
    "AREA:",
    "\x01"
    "ATTACN:",
};

struct FlagWord {
  std::string_view word;
  uint32_t bits;
};
constexpr FlagWord kFlagWords[] = {
    {" DIR", 0x0400}, {" CRA", 0x0002}, {" FPU", 0x0402},
    {" HLD", 0x0200}, {" SNT", 0x0008}, {" RCV", 0x0004},
    {" FRQ", 0x0800}, {" FIL", 0x0010}, {" IMM", kFlagImmediate},
};

// The AREA line, from its first byte to the end of the tag, is at most
// this long.
constexpr size_t kAreaLineLimit = 64;

PrefixId MatchPrefix(std::string_view line) {
  for (size_t i = 0; i < kPrefixes.size(); ++i)
    if (StartsWith(line, kPrefixes[i])) return static_cast<PrefixId>(i);
  return kNone;
}

bool IsSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

// The part of a path after its last "/" (a file name is compared by it).
std::string_view LastPathPart(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The area tag of an AREA line whose prefix is `prefix_len` bytes long.
std::string TagOf(std::string_view line, size_t prefix_len) {
  size_t start = prefix_len;
  while (start < line.size() && IsSpaceOrTab(line[start])) ++start;
  size_t end = start;
  while (end < line.size() && !IsBlank(line[end]) && (static_cast<uint8_t>(line[end]) & 0x80) == 0)
    ++end;
  if (end > kAreaLineLimit) end = std::max(start, kAreaLineLimit);
  return std::string(line.substr(start, end - start).substr(0, kTagLimit));
}

// The first blank-separated word at or after `pos`; `pos` moves past it.
std::string_view NextWord(std::string_view s, size_t& pos) {
  while (pos < s.size() && IsBlank(s[pos])) ++pos;
  size_t start = pos;
  while (pos < s.size() && !IsBlank(s[pos])) ++pos;
  return s.substr(start, pos - start);
}

// The last word of a line (trailing white space is not a word).
std::string_view LastWord(std::string_view line) {
  size_t end = line.size();
  while (end > 0 && IsBlank(line[end - 1])) --end;
  size_t start = end;
  while (start > 0 && !IsBlank(line[start - 1])) --start;
  return line.substr(start, end - start);
}

uint16_t NumberAfter(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size() && IsSpaceOrTab(s[pos])) ++pos;
  uint16_t v = 0;
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
    v = static_cast<uint16_t>(v * 10u + static_cast<unsigned>(s[pos] - '0'));
    ++pos;
  }
  return v;
}

// An address from a kludge. Short forms are not completed from anything
// (the run's running default belongs to the configuration), so an address
// without a zone has zone 0; wildcards are no address either.
FtnAddress KludgeAddress(std::string_view word) {
  AddressParser parser;
  FtnAddress a = parser.Parse(word);
  if (a.zone == kAnyPart || a.net == kAnyPart || a.node == kAnyPart || a.point == kAnyPart)
    return FtnAddress{};
  return a;
}

// Files of our own that may sit in the work directory (which is the
// program directory when WorkDir is not set): an ATTACN kludge from a
// remote system must not move them away.
bool IsRunFile(std::string_view name, const ControlOptions& opt) {
  const Config& cfg = opt.cfg;
  auto ends_with = [&](std::string_view ext) {
    return name.size() >= ext.size() && EqualsNoCase(name.substr(name.size() - ext.size()), ext);
  };
  // Work files, and packets still waiting to be tossed.
  for (std::string_view ext : {".$$$", ".pkt", ".tkp"})
    if (ends_with(ext)) return true;
  std::vector<std::string> own = {cfg.config_path, cfg.log_file,  cfg.badlog_file,
                                  cfg.compress,    cfg.routing,   cfg.posting_file,
                                  cfg.area_file,   cfg.areas_bbs, opt.program_name};
  own.insert(own.end(), cfg.includes.begin(), cfg.includes.end());
  std::string cfg_base(LastPathPart(cfg.config_path));
  cfg_base = cfg_base.substr(0, cfg_base.rfind('.'));
  for (const char* ext : {".cfa", ".cfi", ".cfd", ".cfp", ".cfc"}) own.push_back(cfg_base + ext);
  for (const std::string& f : own)
    if (!f.empty() && EqualsNoCase(LastPathPart(f), name)) return true;
  return false;
}

// The file name of an ATTACN kludge as it may be used here: the last
// component of the word only, so that the file can neither come from nor
// go to anywhere but the work directory and the area's file directory.
// Empty when the word gives no usable name.
std::string SafeAttachName(std::string_view word, const ControlOptions& opt) {
  std::string name(LastPathPart(word));
  if (name.empty() || name == "." || name == "..") return {};
  for (char c : name) {
    auto u = static_cast<uint8_t>(c);
    if (u < 0x20 || u == 0x7F) return {};
  }
  if (IsRunFile(name, opt)) return {};
  return name;
}

// A word from a remote system as it may go into the log: control bytes
// become "?".
std::string Printable(std::string_view s) {
  std::string r(s.substr(0, 200));
  for (char& c : r)
    if (static_cast<uint8_t>(c) < 0x20 || c == 0x7F) c = '?';
  return r;
}

// ATTACN: the file travelling with the message. Returns the line to keep.
std::string TakeAttachment(Message& m, std::string_view line, const ControlOptions& opt,
                           ControlResult& result) {
  size_t pos = kPrefixes[kAttacn].size();
  std::string_view word = NextWord(line, pos);
  std::string second(NextWord(line, pos));
  std::string name = SafeAttachName(word, opt);
  if (name.empty()) {
    result.refused_attachments.push_back(Printable(word));
    return std::string(line);
  }
  m.attachments.push_back(Attachment{{}, name, second});
  return "\x01"
         "ATTACH: " +
         name + " " + second;
}

}  // namespace

std::string TidLine() { return Format("\x01TID: Kelvane %s", kVersion); }

ControlResult ParseControlLines(Message& m, std::string_view text, ControlKind kind,
                                const ControlOptions& opt) {
  const Config& cfg = opt.cfg;
  ControlResult result;

  m.kludges.clear();
  m.unknown_count = 0;
  m.unknown_size = 0;
  m.msgid_serial.clear();
  m.reply_serial.clear();
  m.reply_addr = FtnAddress{};
  m.msgid_no_zone = false;
  m.dropped_lf = 0;
  m.area.clear();
  if (kind == ControlKind::kPacket) m.netmail = false;

  size_t pos = 0;
  if (kind == ControlKind::kPacket) {
    while (pos < text.size() && text[pos] == '\n') {
      ++pos;
      ++m.dropped_lf;
    }
  }

  if (kind == ControlKind::kStored && opt.area_line_first) {
    m.area = CutTo(opt.reading_area, kTagLimit);
    m.kludges.push_back(Kludge{"AREA:" + m.area, false});
    if (m.hdr.attribute & kAttrLocal) m.kludges.push_back(Kludge{TidLine(), false});
  }

  const char separator = kind == ControlKind::kStored ? '\x01' : '\r';
  bool area_seen = false;
  while (pos < text.size()) {
    std::string_view rest = text.substr(pos);
    PrefixId id = MatchPrefix(rest);
    if (id == kNone && rest[0] != '\x01') break;  // the text begins here
    if (id == kArea && area_seen) break;          // a second AREA line is text

    size_t end = text.find(separator, pos + 1);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    size_t next = end;
    if (kind == ControlKind::kStored) {
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    } else if (end < text.size()) {
      next = end + 1;
      if (next < text.size() && text[next] == '\n') {
        ++next;
        ++m.dropped_lf;
      }
    }
    pos = next;

    Kludge k{std::string(line), false};
    switch (id) {
      case kArea: {
        area_seen = true;
        std::string tag = TagOf(line, kPrefixes[kArea].size());
        m.area = CutTo(cfg.IncomingTag(tag, opt.packet_origin), kTagLimit);
        k.text = "AREA:" + m.area;
        if (StartsWith(m.area, "NETMAIL")) m.netmail = true;
        break;
      }
      case kMsgid: {
        size_t p = kPrefixes[kMsgid].size();
        FtnAddress a = KludgeAddress(NextWord(line, p));
        if (a.zone != 0)
          m.hdr.set_orig(a);
        else
          m.msgid_no_zone = true;
        if (cfg.duplicates_keyword != 0 && kind != ControlKind::kNetmail)
          m.msgid_serial = CutTo(LastWord(line), kSerialLimit);
        break;
      }
      case kReply: {
        if (kind == ControlKind::kNetmail) break;
        size_t p = kPrefixes[kReply].size();
        m.reply_addr = KludgeAddress(NextWord(line, p));
        if (m.hdr.dest_net == 0 && m.hdr.dest_node == 0 && m.reply_addr.zone != 0)
          m.hdr.set_dest(m.reply_addr);
        if (cfg.duplicates_keyword != 0) m.reply_serial = CutTo(LastWord(line), kSerialLimit);
        break;
      }
      case kIntl: {
        size_t p = kPrefixes[kIntl].size();
        FtnAddress dest = KludgeAddress(NextWord(line, p));
        FtnAddress orig = KludgeAddress(NextWord(line, p));
        if (dest.zone != 0) {
          m.hdr.dest_zone = dest.zone;
          m.hdr.dest_net = dest.net;
          m.hdr.dest_node = dest.node;
        }
        if (orig.zone != 0) {
          m.hdr.orig_zone = orig.zone;
          m.hdr.orig_net = orig.net;
          m.hdr.orig_node = orig.node;
        }
        break;
      }
      case kFmpt: m.hdr.orig_point = NumberAfter(line.substr(kPrefixes[kFmpt].size())); break;
      case kTopt: m.hdr.dest_point = NumberAfter(line.substr(kPrefixes[kTopt].size())); break;
      case kFlags:
        if (kind != ControlKind::kNetmail) break;
        for (const FlagWord& f : kFlagWords)
          if (line.find(f.word) != std::string_view::npos) m.flags |= f.bits;
        break;
      case kKludgeArea:
        // BadArea keeps the AREA line of a message as a kludge; a BAD run
        // tosses the message by it.
        if (!opt.kludge_area || area_seen || result.kludge_area) break;
        result.kludge_area = true;
        m.area = TagOf(line, kPrefixes[kKludgeArea].size());
        break;
      case kAttacn: k.text = TakeAttachment(m, line, opt, result); break;
      case kNone:
        k.unknown = true;
        ++m.unknown_count;
        m.unknown_size += static_cast<uint32_t>(line.size());
        break;
    }
    m.kludges.push_back(std::move(k));
  }

  if (kind == ControlKind::kPacket && !area_seen) m.netmail = true;
  result.area_line = area_seen;
  result.text_start = pos;
  return result;
}

void ResolveAttachmentPaths(Message& m, const std::string& file_dir, const std::string& work_dir) {
  for (Attachment& a : m.attachments) a.path = (file_dir.empty() ? work_dir : file_dir) + a.name;
}

std::string RefusedAttachmentLine(std::string_view word, std::string_view area) {
  return Format("??? Attached file name %s refused (area %.*s)", std::string(word).c_str(),
                static_cast<int>(area.size()), area.data());
}

}  // namespace kv
