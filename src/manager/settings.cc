// Link settings by request: %Password, %PKTPass, %Packer, %PktSize change
// a working copy of the link's record; after the last line the changes are
// reported in one "Status change" reply, hold for the rest of the run and
// are written back as the link's Link line in normal form. %Address lets a
// LinkManager link act for another address.

#include <algorithm>

#include "config/numbers.h"
#include "config/reader_state.h"
#include "manager/session.h"
#include "run/text.h"

namespace kv {
namespace {

constexpr size_t kMaxManagerPassword = 71;
constexpr size_t kMaxPacketPassword = 8;
constexpr size_t kMaxPacker = 9;
constexpr uint32_t kLevelMask = 3u << kLinkOptLevelShift;

// A value written into a Link line must read back as the one word it is:
// a blank, a double quote or a control character would let a request put
// options of its own choosing (groups, the uplink mark) into the line.
bool IsSafeValue(std::string_view v) {
  if (v.empty()) return false;
  return std::none_of(v.begin(), v.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7F || c == '"';
  });
}

}  // namespace

void EchoManager::Setting(Session& s, LineReader& lr, ManagerCommand c) {
  run_.io.Log(9, "Status change Request detected");
  s.status_change = true;
  const std::string_view word = lr.NextWord();
  LinkRecord& w = s.working;
  switch (c) {
    case ManagerCommand::kPassword: {
      const std::string value = CutTo(word, kMaxManagerPassword);
      if (!IsSafeValue(value)) {
        s.settings_notes +=
            "Password not changed: the new one is empty or holds blanks or quotes\r\n";
        break;
      }
      w.manager_password = value;
      w.options |= kLinkOptManagerPassword;
      break;
    }
    case ManagerCommand::kPktPass: {
      std::string value = CutTo(word, kMaxPacketPassword);
      if (cfg_.password_ignore_case) value = ToUpper(value);
      if (!IsSafeValue(value)) {
        s.settings_notes +=
            "Packet password not changed: the new one is empty or holds blanks or quotes\r\n";
        break;
      }
      w.packet_password = value;
      w.options |= kLinkOptPassword;
      // As the Link line reads back: a packet password without a level
      // goes into our packets.
      if (w.password_level() == 0)
        w.options = (w.options & ~kLevelMask) | (1u << kLinkOptLevelShift);
      break;
    }
    case ManagerCommand::kPacker: {
      const std::string name = CutTo(word, kMaxPacker);
      auto it = std::find_if(archivers_.begin(), archivers_.end(),
                             [&name](const std::string& a) { return EqualsNoCase(a, name); });
      if (it != archivers_.end()) {
        w.packer = *it;
        w.options |= kLinkOptPacker;
      } else if (s.link >= 0) {
        w.packer = cfg_.links[static_cast<size_t>(s.link)].packer;
      }
      break;
    }
    case ManagerCommand::kPktSize: {
      w.pkt_size_limit = ParseSize(word);
      w.options |= kLinkOptSize;
      const size_t end = SizeEnd(word, 0);
      if (end < word.size() && word[end] == ',')
        w.bundle_size_limit = ParseSize(word.substr(end + 1));
      break;
    }
    default: break;
  }
}

void EchoManager::SwitchAddress(Session& s, LineReader& lr) {
  const std::string_view word = lr.NextWord();
  if (s.switch_level == 0) return;
  AddressParser parser(cfg_.main_address());
  const FtnAddress addr = parser.Parse(word);
  if (addr.empty()) return;
  s.acting = addr;
  run_.io.Log(9, Format("Switch to address %s detected", ToString(addr).c_str()));
  const LinkRecord* target = cfg_.FindLink(addr);
  s.switch_level = target != nullptr ? target->manager_level : 0;
  // The groups of the link acted for govern its subscriptions; an address
  // without a Link line keeps those of the requesting link. Settings
  // commands still change the requesting link only.
  if (target != nullptr) s.acting_link = *target;
}

void EchoManager::ApplyStatusChange(Session& s) {
  if (s.link < 0) return;
  const LinkRecord& rec = cfg_.links[static_cast<size_t>(s.link)];
  const LinkRecord& w = s.working;
  std::string& r = s.reply;
  r = Format("Status change for %s\r\n\r\n", ToString(rec.address.address).c_str());
  if (w.manager_password != rec.manager_password)
    r += "Password changed to " + w.manager_password + "\r\n";
  if (w.packer != rec.packer) r += "Archiver changed to " + w.packer + "\r\n";
  if (w.pkt_size_limit != rec.pkt_size_limit)
    r += Format("Max packet size changed to %lu\r\n", static_cast<unsigned long>(w.pkt_size_limit));
  if (w.bundle_size_limit != rec.bundle_size_limit)
    r += Format("Max archive size changed to %lu\r\n",
                static_cast<unsigned long>(w.bundle_size_limit));
  r += s.settings_notes;

  // The run's own record takes the settings once the answer is committed.
  LinkRecord updated = w;
  updated.bytes_sent = rec.bytes_sent;  // counted by the run meanwhile
  link_update_.emplace(static_cast<size_t>(s.link), updated);
  if (!RewriteLinkLines(updated))
    r += "\r\nThe configuration is being edited by the sysop: the new settings hold only until "
         "the next run. Please send the request again later.\r\n";
  SendReply(s, "Status change");
}

bool EchoManager::RewriteLinkLines(const LinkRecord& link) {
  const std::vector<std::string> set = ConfigFileSet(cfg_);
  bool written = false;
  for (const std::string& path : set) {
    bool written_here = false;
    const ConfigEdit edit = [&](std::string_view old_text) {
      written_here = written;
      std::string out;
      out.reserve(old_text.size() + 128);
      AddressParser parser(cfg_.main_address());
      for (const ConfigLine& line : SplitConfigLines(old_text)) {
        size_t pos = 0;
        const std::string_view keyword = ScanWord(line.text, &pos);
        if (!written_here &&
            (EqualsNoCase(keyword, "Link") || EqualsNoCase(keyword, "LinkManager")) &&
            parser.Parse(ScanWord(line.text, &pos)) == link.address.address) {
          out += LinkLineNormalForm(link);
          out += line.end;
          written_here = true;
          continue;
        }
        out += line.text;
        out += line.end;
      }
      return out;
    };
    const RewriteResult result = config_stage_.Edit(path, BackupName(path, set), edit);
    if (result == RewriteResult::kChangedMeanwhile) {
      run_.io.LogShow(1, Format("??? Configuration file %s kept changing while it was rewritten, "
                                "left as it is",
                                path.c_str()));
      return false;
    }
    if (result == RewriteResult::kRewritten) outcome_.config_changed = true;
    written = written_here;
  }
  if (!written)
    run_.io.LogShow(1,
                    Format("??? No Link line of %s found: its new settings hold for this run only",
                           ToString(link.address.address).c_str()));
  return true;
}

}  // namespace kv
