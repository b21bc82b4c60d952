#include "ftn/chains.h"

#include <algorithm>

#include "run/text.h"

namespace kv {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// True when `pos` starts a line: only LF bytes stand between it and the
// CR before it, or between it and the start of the text.
bool StartsLine(std::string_view text, size_t pos) {
  while (pos > 0 && text[pos - 1] == '\n') --pos;
  return pos == 0 || text[pos - 1] == '\r';
}

size_t FindAtLineStart(std::string_view text, std::string_view word) {
  for (size_t pos = text.find(word); pos != std::string_view::npos;
       pos = text.find(word, pos + 1)) {
    if (StartsLine(text, pos)) return pos;
  }
  return std::string_view::npos;
}

// A decimal number; the value keeps its low 16 bits like every address part.
uint16_t ReadNumber(std::string_view t, size_t& pos) {
  uint16_t v = 0;
  while (pos < t.size() && IsDigit(t[pos])) {
    v = static_cast<uint16_t>(v * 10u + static_cast<unsigned>(t[pos] - '0'));
    ++pos;
  }
  return v;
}

// Parses the words of one list from `pos` on: continuation lines start with
// `marker` ("SEEN-BY" or "\x01PATH"), whose word is skipped. Returns the
// position of the word that ended the list (or the end of the text).
size_t ParseList(std::string_view t, size_t pos, std::string_view marker, const Config& cfg,
                 std::vector<NetNode>& list) {
  uint16_t net = 0;
  for (;;) {
    while (pos < t.size() && IsBlank(t[pos])) ++pos;
    if (pos >= t.size()) return pos;
    if (StartsWith(t.substr(pos), marker)) {
      while (pos < t.size() && !IsBlank(t[pos])) ++pos;
      continue;
    }
    if (!IsDigit(t[pos])) return pos;
    uint16_t node = ReadNumber(t, pos);
    if (pos < t.size() && t[pos] == '/') {
      ++pos;
      net = node;
      node = ReadNumber(t, pos);
    }
    if (cfg.has_del_from_seen && net == cfg.del_from_seen_net && node == cfg.del_from_seen_node)
      continue;
    list.push_back(NetNode{net, node, false});
  }
}

bool Contains(const std::vector<NetNode>& list, uint16_t net, uint16_t node) {
  return std::find(list.begin(), list.end(), NetNode{net, node, false}) != list.end();
}

std::string ChainLines(std::string_view head, const std::vector<NetNode>& list) {
  std::string out;
  std::string line(head);
  bool line_has_entry = false;
  uint16_t last_net = 0;  // a fresh line counts as having written net 0
  for (const NetNode& e : list) {
    if (e.drop) continue;
    std::string word = " ";
    if (e.net != last_net) word += std::to_string(e.net) + "/";
    word += std::to_string(e.node);
    if (line.size() + word.size() > kChainLineWidth && line_has_entry) {
      out += line;
      out += '\r';
      line = head;
      word = " " + std::to_string(e.net) + "/" + std::to_string(e.node);
    }
    line += word;
    line_has_entry = true;
    last_net = e.net;
  }
  if (line_has_entry) {
    out += line;
    out += '\r';
  }
  return out;
}

}  // namespace

size_t FindSeenBy(std::string_view text) { return FindAtLineStart(text, kSeenByWord); }

size_t FindPath(std::string_view text) { return FindAtLineStart(text, kPathWord); }

void ParseSeenByAndPath(std::string_view text, const Config& cfg, std::vector<NetNode>& seenby,
                        std::vector<NetNode>& path) {
  // Only a SEEN-BY line starts the lists: a body line that happens to
  // begin with a number is no SEEN-BY entry.
  if (!StartsWith(text, "SEEN-BY")) return;
  size_t pos = ParseList(text, 0, "SEEN-BY", cfg, seenby);
  // Only a PATH line may follow the SEEN-BY lines; any other kludge there
  // is not read as one.
  if (StartsWith(text.substr(pos), "\x01PATH")) ParseList(text, pos, "\x01PATH", cfg, path);
}

void SortSeenBy(std::vector<NetNode>& list) {
  auto key = [](const NetNode& e) { return uint32_t{e.net} * 65536u + e.node; };
  std::sort(list.begin(), list.end(),
            [&](const NetNode& a, const NetNode& b) { return key(a) < key(b); });
  for (NetNode& e : list) e.drop = false;
}

bool BuildRoutingLists(Message& m, std::string_view text_from_seenby, const AreaRecord& area,
                       const Config& cfg, const FtnAddress& sender, bool inbound) {
  m.seenby.clear();
  m.path.clear();
  m.forward.Clear();
  if (!text_from_seenby.empty()) ParseSeenByAndPath(text_from_seenby, cfg, m.seenby, m.path);

  const FtnAddress& own = area.address.address;
  const NetNode own_nn{own.net, own.node, false};

  // Our own net/node anywhere in PATH but at its end: the message has
  // passed through here before.
  bool path_loop = false;
  if (inbound && own.point == 0 && cfg.dupe_look_path && m.path.size() > 1) {
    path_loop = std::find(m.path.begin(), m.path.end() - 1, own_nn) != m.path.end() - 1;
    if (path_loop) m.dupe_reason = kDupePathLoop;
  }

  for (const AddressEntry& link : area.links) {
    const FtnAddress& a = link.address;
    if (link.passive) continue;
    if (a.zone == own.zone) {
      // A node that has seen the message does not get it again. A point
      // shares its boss's net/node, so SEEN-BY says nothing about it, and
      // the last PATH entry is the boss it came through.
      if (a.point == 0 && Contains(m.seenby, a.net, a.node)) continue;
      bool in_path = false;
      for (size_t i = 0; i < m.path.size(); ++i) {
        if (m.path[i].net == a.net && m.path[i].node == a.node &&
            (a.point == 0 || i + 1 != m.path.size())) {
          in_path = true;
          break;
        }
      }
      if (in_path) continue;
    }
    if (a == sender) continue;
    if (!cfg.enable_self_akas && cfg.IsOwnAddress(a)) continue;
    m.forward.Add(link);
  }

  for (const AddressEntry& f : m.forward) {
    if (f.address.point == 0 && f.address.zone == own.zone)
      m.seenby.push_back(NetNode{f.address.net, f.address.node, false});
  }
  for (const AddressEntry& add : cfg.add_to_seen) {
    const FtnAddress& a = add.address;
    if (a.zone == own.zone && !Contains(m.seenby, a.net, a.node))
      m.seenby.push_back(NetNode{a.net, a.node, false});
  }
  if (own.point == 0) {
    if (!Contains(m.seenby, own.net, own.node)) m.seenby.push_back(own_nn);
    if (m.path.empty() || !(m.path.back() == own_nn)) m.path.push_back(own_nn);
  }
  SortSeenBy(m.seenby);
  return path_loop;
}

std::string PathLoopLine(const FtnAddress& own) {
  return Format("Path loop detected. Our AKA - %u:%u/%u.%u, found in path - %u/%u", own.zone,
                own.net, own.node, own.point, own.net, own.node);
}

std::string SeenByLines(const std::vector<NetNode>& list) { return ChainLines("SEEN-BY:", list); }

std::string PathLines(const std::vector<NetNode>& list) { return ChainLines("\x01PATH:", list); }

}  // namespace kv
