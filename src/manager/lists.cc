// The commands that only report: help, the area lists, the links of an
// area, the link's status, the uplinks' lists, and the two lists sent as
// files.

#include <cerrno>

#include "ftn/line_ends.h"
#include "manager/session.h"
#include "outbound/packets.h"
#include "run/text.h"

namespace kv {
namespace {

constexpr char kNoHelp[] = "\r\nHelp file is not available. Sorry.\r\n";
// "Restricted" is the longest state name and fills the ten exactly, so the whole list's prefix
// after the tag column is 1 + 10 + 1 + 3 + 1 = 16 characters, the value of kAllExtra.
constexpr size_t kStateWidth = 10;
// What a wrapped line holds besides the tag column and the description:
// " %-10s [%c] " for the whole list, " [%c] " for the others.
constexpr size_t kAllExtra = 16;
constexpr size_t kShortExtra = 6;
constexpr uint16_t kFileNodeMask = 0xFFF;

enum class ListKind { kAll, kConnected, kUnconnected, kExtended };

ListKind KindOf(ManagerCommand c) {
  switch (c) {
    case ManagerCommand::kQuery: return ListKind::kConnected;
    case ManagerCommand::kNotify: return ListKind::kUnconnected;
    case ManagerCommand::kEList:
    case ManagerCommand::kEFList: return ListKind::kExtended;
    default: return ListKind::kAll;
  }
}

// The text of a file as it stands.
std::string ReadFileText(Files& files, const std::string& path, bool* ok) {
  FileText t = files.ReadWhole(path);
  *ok = t.ok();
  return std::move(t.text);
}

std::string Padded(std::string_view s, size_t width) {
  std::string out(s);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

// The description cut into pieces of at most `room` characters, each at
// its last blank when it has one there; the pieces after the first lose
// their leading blanks.
std::vector<std::string> Wrap(std::string_view text, size_t room) {
  std::vector<std::string> pieces;
  // A room of 0 would cut nothing off and the loop would never end.
  room = std::max<size_t>(room, 1);
  for (;;) {
    if (text.size() <= room) {
      pieces.emplace_back(text);
      return pieces;
    }
    // One character beyond the room is searched, so a word that ends exactly at the limit stays
    // whole: "ab cde" with room 2 finds the blank at 2 and gives "ab". The rest, "cde", has no
    // blank and is cut hard into "cd" and "e". A blank at 0 also takes the hard cut, since cutting
    // there would give an empty piece.
    const size_t blank = text.substr(0, room + 1).find_last_of(' ');
    const size_t cut = blank == std::string_view::npos || blank == 0 ? room : blank;
    pieces.emplace_back(text.substr(0, cut));
    text.remove_prefix(cut);
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  }
}

ListOrder DefaultOrder(const Config& cfg) {
  switch (cfg.manager_sort_enable) {
    case 2: return ListOrder::kByTag;
    case 4: return ListOrder::kByGroup;
    // kIndex asks for no sort, so such a list shows the areas in whatever order an earlier sort of
    // the run left them.
    default: return ListOrder::kIndex;
  }
}

}  // namespace

void EchoManager::Help(Session& s) {
  run_.io.Log(9, "Help Request detected");
  bool ok = false;
  if (!cfg_.manager_help.empty()) {
    // The help file becomes message text: its lines end in CR alone.
    s.reply = FtnLineEnds(ReadFileText(run_.io.files, cfg_.manager_help, &ok));
    if (!ok) run_.io.LogShow(1, Format("??? Can't open help file %s", cfg_.manager_help.c_str()));
  }
  if (!ok) s.reply = kNoHelp;
  SendReply(s, "%Help");
}

void EchoManager::List(Session& s, LineReader& lr, ManagerCommand c) {
  static const char* const kLogs[] = {"List Request detected", "Query Request detected",
                                      "Notify Request detected", "Extended List Request detected"};
  static const char* const kKinds[] = {"%List", "%Query", "%Notify", "%ExtList"};
  const ListKind kind = KindOf(c);
  run_.io.Log(9, kLogs[static_cast<int>(kind)]);
  ListOrder order = DefaultOrder(cfg_);
  const std::string_view word = lr.NextWord();
  if (!word.empty() && AsciiUpper(word.front()) == 'N') order = ListOrder::kByTag;
  if (!word.empty() && AsciiUpper(word.front()) == 'G') order = ListOrder::kByGroup;
  s.reply = ListText(s, c, order);
  SendReply(s, kKinds[static_cast<int>(kind)]);
  if (c == ManagerCommand::kList && cfg_.list_as_full) Avail(s, false);
}

std::string EchoManager::ListText(Session& s, ManagerCommand c, ListOrder order) {
  const ListKind kind = KindOf(c);
  const LinkRecord& link = s.acting_link;
  // The link's own setting wins when it is not 0: positive hides restricted areas, negative shows
  // them, and 0 follows the configuration. The extended list hides them whatever the settings.
  const bool hide_restricted = kind == ListKind::kExtended ? true
                               : link.restricted != 0      ? link.restricted > 0
                                                           : cfg_.manager_hide_restricted;
  std::string out;
  switch (kind) {
    case ListKind::kAll:
      out = Format("List of all areas on %s\r\n\r\n", ToString(s.req.destination).c_str());
      break;
    case ListKind::kConnected: out = "List of areas You are connected to\r\n\r\n"; break;
    case ListKind::kUnconnected:
      out = "List of available areas You aren't connected to\r\n\r\n";
      break;
    case ListKind::kExtended: break;
  }

  const size_t column = cfg_.longest_tag + 1;
  const size_t wrap = cfg_.manager_string;
  bool have_group = false;
  char last_group = 0;
  for (size_t pos : catalog_.Ordered(order)) {
    if (!catalog_.IsEcho(pos)) continue;
    const AreaIndexEntry& e = catalog_.entry(pos);
    if (!cfg_.manager_hide.empty() && HasGroup(cfg_, cfg_.manager_hide, e.group)) continue;
    const AreaRecord area = catalog_.Record(pos);
    const AddressEntry* me = area.links.Find(s.acting);
    // An area where the link is locked appears in none of the lists, not even as connected.
    if (me != nullptr && me->locked) continue;
    AreaState state = AreaState::kActive;
    // Passive is tested before read-only, so a link with both marks counts as passive: %Query
    // leaves the area out and %Notify lists it.
    if (me == nullptr)
      state = Available(s, pos) ? AreaState::kUnlinked : AreaState::kRestricted;
    else if (me->passive)
      state = AreaState::kPassive;
    else if (me->read_only)
      state = AreaState::kReadOnly;
    if (state == AreaState::kRestricted && hide_restricted) continue;
    if (kind == ListKind::kConnected && state != AreaState::kActive &&
        state != AreaState::kReadOnly)
      continue;
    if (kind == ListKind::kUnconnected && state != AreaState::kUnlinked &&
        state != AreaState::kPassive)
      continue;

    // Tested after all the filters, so a group whose areas are all left out gets no heading.
    // have_group forces the test for the first area, whose group could equal the initial 0. A
    // group without a configured name gets no heading either.
    if (order == ListOrder::kByGroup && (!have_group || e.group != last_group)) {
      for (const GroupName& g : cfg_.group_names) {
        if (g.group != e.group) continue;
        out += "\r\n" + g.description + "\r\n\r\n";
        break;
      }
    }
    have_group = true;
    last_group = e.group;

    std::string desc = catalog_.Description(pos);
    if (desc.empty()) desc = cfg_.manager_desc;
    const std::string tag = Padded(e.tag, column);
    if (kind == ListKind::kExtended) {
      out += tag + " " + desc + "\r\n";
      continue;
    }
    const std::string group(1, e.group);
    std::string prefix;
    size_t extra = kShortExtra;
    if (kind == ListKind::kAll) {
      prefix = tag + " " + Padded(AreaStateName(state), kStateWidth) + " [" + group + "] ";
      extra = kAllExtra;
    } else if (wrap != 0 || state == AreaState::kActive || state == AreaState::kUnlinked) {
      prefix = tag + " [" + group + "] ";
    } else if (state == AreaState::kReadOnly) {
      prefix = tag + " {" + group + "} ";
    } else {
      prefix = tag + " (" + group + ") ";
    }
    if (wrap == 0) {
      out += prefix + desc + "\r";
      continue;
    }
    // With a longest tag of 20 and a line width of 79, the whole list leaves 79 - 21 - 16 = 42
    // characters for the description. The comparison comes first because the unsigned subtraction
    // would wrap to a huge room when the tags are too wide.
    const size_t room = wrap > column + extra ? wrap - column - extra : 1;
    const std::vector<std::string> pieces = Wrap(desc, room);
    for (size_t i = 0; i < pieces.size(); ++i)
      out += (i == 0 ? prefix : std::string(column + extra, ' ')) + pieces[i] + "\r";
  }
  return out + "\r\n";
}

void EchoManager::Links(Session& s, LineReader& lr) {
  run_.io.Log(9, "Links Request detected");
  const std::string_view word = lr.NextWord();
  const long pos = word.empty() ? -1 : catalog_.Find(word);
  if (pos >= 0) {
    const AreaRecord area = catalog_.Record(static_cast<size_t>(pos));
    s.reply += Format("Area %s on %s is subscribed to:\r\n\r\n", CutTo(word, 59).c_str(),
                      ToString(area.address.address).c_str());
    for (const AddressEntry& l : area.links) {
      if (l.locked) continue;
      s.reply += ToString(l.address) + (l.read_only ? " (Read-only)" : "") +
                 (l.passive ? " (Passive)" : "") + "\r\n";
    }
  }
  s.reply += "\r\n";
  SendReply(s, "%Links");
}

void EchoManager::Status(Session& s) {
  run_.io.Log(9, "Status Request detected");
  const LinkRecord& l = s.acting_link;
  const bool autocreate = cfg_.auto_create ? l.autocreate >= 0 : l.autocreate > 0;
  std::string& r = s.reply;
  r += "Status of Your station\r\n\r\n";
  r += "Address - " + ToString(s.acting) + "\r";
  r +=
      std::string("AutoCreate from Your station - ") + (autocreate ? "enabled" : "disabled") + "\r";
  r += std::string("Put on hold ArcMail to You - ") + (l.hold > 0 ? "yes" : "no") + "\r";
  if (l.auto_subscribe) r += "Auto subscribing on echoes with mask " + l.autosub_mask + "\r";
  if (l.pkt_size_limit != 0)
    r += Format("Max packet size - %lu\r", static_cast<unsigned long>(l.pkt_size_limit));
  if (l.bundle_size_limit != 0)
    r += Format("Max archive size - %lu\r", static_cast<unsigned long>(l.bundle_size_limit));
  r += "Archiver used - " + l.packer + "\r";
  r += "Password for Echo Manager - " + l.manager_password + "\r";
  r += "Echo groups available to You - " + l.groups + "\r";
  r += "List of available archivers:\r";
  for (const std::string& name : archivers_) r += name + " ";
  r += "\r\r\n";
  SendReply(s, "%Status");
}

std::string EchoManager::AvailText() {
  if (cfg_.manager_uplinks.empty()) return "\r\nSubscribe forwards are not allowed\r\n";
  std::string out = "\r\nAvailable areas from all UpLinks:\r\n";
  for (const ManagerUplink& u : cfg_.manager_uplinks) {
    bool ok = false;
    const std::string list = ReadFileText(run_.io.files, u.list_file, &ok);
    if (!ok) continue;
    out += "\r\nUpLink " + ToString(u.addr) + "\r\n" + list + "\r\n";
  }
  return out;
}

void EchoManager::Avail(Session& s, bool as_file) {
  run_.io.Log(
      9, as_file ? "UpLink's Lists as file Request detected" : "UpLink's Lists Request detected");
  const std::string text = AvailText();
  if (as_file && !cfg_.manager_uplinks.empty()) {
    SendAsFile(s, text, "uplinks.");
    return;
  }
  s.reply = text;
  SendReply(s, "%Avail", /*with_template=*/false);
}

void EchoManager::ExtendedListAsFile(Session& s) {
  run_.io.Log(9, "Extended List as file Request detected");
  SendAsFile(s, ListText(s, ManagerCommand::kEFList, DefaultOrder(cfg_)), "echoList.");
}

void EchoManager::SendAsFile(Session& s, const std::string& text, const char* prefix) {
  Files& files = run_.io.files;
  const std::string wanted =
      cfg_.outbound_work + prefix +
      Format("%03x", static_cast<unsigned>(cfg_.main_address().node & kFileNodeMask));
  // Prepared under a work name; it takes its name and goes into the
  // packet list once the answer is committed.
  const std::string path = cfg_.outbound_work + StagedName(staged_.next++);
  {
    File f = files.OpenOrCreate(path, /*truncate=*/true);
    if (f.Write(text) != text.size()) RaiseFatal(FatalCode::kDiskFull, path, errno);
    f.Flush();
    f.Close();
  }
  answer_.list_files.push_back({path, wanted, s.req.origin, s.req.destination});
}

void EchoManager::SendListFile(const StagedListFile& list) {
  Files& files = run_.io.files;
  // A list sent earlier in the run may still wait under that name.
  const std::optional<std::string> path = files.FreeName(list.wanted);
  if (!path) {
    run_.io.LogShow(1,
                    Format("??? No free name for the list file %s, not sent", list.wanted.c_str()));
    files.Remove(list.staged);
    return;
  }
  if (files.io().RenameNoReplace(list.staged.c_str(), path->c_str()) != 0)
    RaiseFatal(FatalCode::kRenameMove, list.staged, errno);
  Packet p;
  p.path = *path;
  p.link = list.link;
  p.origin = list.origin;
  p.header_written = true;  // nothing is added to it: it goes out as it is
  p.unbundled = true;
  parts_.packets.Append(std::move(p));
}

}  // namespace kv
