#include "msgbase/jam_kludges.h"

#include <algorithm>
#include <array>
#include <cassert>

#include "ftn/chains.h"
#include "run/text.h"

namespace kv {

namespace {

constexpr char kKludgeMark = '\x01';

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// "[+|-]HHMM", the form TZUTCINFO holds.
bool IsUtcOffset(std::string_view s) {
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  return s.size() == 4 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A kludge that has a subfield of its own: its keyword, and the data the
// subfield can take.
struct KludgeRule {
  std::string_view keyword;
  JamSubfieldId id;
  size_t limit;                         // 0: any length
  bool (*form)(std::string_view data);  // nullptr: any data
};
constexpr std::array<KludgeRule, 5> kKludgeRules = {{
    {"MSGID:", JamSubfieldId::kMsgid, kJamMsgidLimit, nullptr},
    {"REPLY:", JamSubfieldId::kReplyId, kJamMsgidLimit, nullptr},
    {"PID:", JamSubfieldId::kPid, kJamPidLimit, nullptr},
    {"FLAGS", JamSubfieldId::kFlags, 0, nullptr},
    {"TZUTC:", JamSubfieldId::kTzUtcInfo, 0, IsUtcOffset},
}};

// What a kludge of the rule is written back as, in front of its data.
std::string Head(const KludgeRule& rule) { return std::string(rule.keyword) + ' '; }

bool Fits(const KludgeRule& rule, std::string_view data) {
  return (rule.limit == 0 || data.size() <= rule.limit) &&
         (rule.form == nullptr || rule.form(data));
}

// The keyword stands at the start of `line`, followed by a blank or the
// end of the line.
bool HasKeyword(std::string_view line, std::string_view keyword) {
  return line.starts_with(keyword) &&
         (line.size() == keyword.size() || IsBlank(line[keyword.size()]));
}

JamSubfield FtsKludge(std::string_view line) {
  return JamSubfield{JamSubfieldId::kFtsKludge, 0,
                     std::string(TrimBlanks(line.substr(0, kJamKludgeLimit)))};
}

// The subfield of one kludge line (its 01 byte taken off).
JamSubfield KludgeSubfield(std::string_view piece) {
  const std::string_view line = TrimBlanks(piece);
  for (const KludgeRule& rule : kKludgeRules) {
    if (!HasKeyword(line, rule.keyword)) continue;
    const std::string_view data = TrimBlanks(line.substr(rule.keyword.size()));
    if (Fits(rule, data)) return JamSubfield{rule.id, 0, std::string(data)};
    // Written with one blank after the keyword, so that the line cut to
    // 255 bytes still holds too much data for the subfield when it is read
    // back and written again.
    return FtsKludge(Head(rule) + std::string(data));
  }
  return FtsKludge(line);
}

struct ChainRule {
  std::string_view word;
  JamSubfieldId id;
};
constexpr std::array<ChainRule, 2> kChainRules = {{
    {kSeenByWord, JamSubfieldId::kSeenBy2D},
    {kPathWord, JamSubfieldId::kPath2D},
}};

// The rule of a SEEN-BY or PATH line (without its CR) that can be rebuilt
// exactly from its data; nullptr for any other line.
const ChainRule* ChainLine(std::string_view line) {
  for (const ChainRule& rule : kChainRules) {
    if (!line.starts_with(rule.word)) continue;
    const std::string_view data = line.substr(rule.word.size());
    if (data != TrimBlanks(data) || data.find('\0') != std::string_view::npos) return nullptr;
    return &rule;
  }
  return nullptr;
}

// Where the run of SEEN-BY and PATH lines that reaches the end of `text`
// begins; text.size() when there is none.
size_t ChainTailStart(std::string_view text) {
  size_t start = text.size();
  if (text.empty() || text.back() != '\r') return start;
  // Line by line from the end: each line ends with the CR at end - 1.
  size_t end = text.size();
  while (end > 0) {
    const size_t cr = end >= 2 ? text.rfind('\r', end - 2) : std::string_view::npos;
    const size_t begin = cr == std::string_view::npos ? 0 : cr + 1;
    if (ChainLine(text.substr(begin, end - 1 - begin)) == nullptr) break;
    start = begin;
    end = begin;
  }
  return start;
}

}  // namespace

JamControl ControlToJam(std::string_view control, std::string_view text) {
  JamControl out;
  control = control.substr(0, control.find('\0'));
  for (size_t pos = control.find(kKludgeMark); pos != std::string_view::npos;) {
    const size_t next = control.find(kKludgeMark, pos + 1);
    const size_t end = next == std::string_view::npos ? control.size() : next;
    out.subfields.push_back(KludgeSubfield(control.substr(pos + 1, end - pos - 1)));
    pos = next;
  }

  out.text_length = ChainTailStart(text);
  for (size_t pos = out.text_length; pos < text.size();) {
    const size_t cr = text.find('\r', pos);
    const std::string_view line = text.substr(pos, cr - pos);
    const ChainRule* rule = ChainLine(line);
    assert(rule != nullptr && cr != std::string_view::npos);
    out.subfields.push_back(JamSubfield{rule->id, 0, std::string(line.substr(rule->word.size()))});
    pos = cr + 1;
  }
  return out;
}

JamControlText ControlFromJam(std::span<const JamSubfield> subfields) {
  JamControlText out;
  auto kludge = [&out](std::string_view head, std::string_view data) {
    out.control.push_back(kKludgeMark);
    out.control.append(head);
    out.control.append(TrimBlanks(data.substr(0, data.find('\0'))));
  };
  auto chain_line = [&out](std::string_view word, std::string_view data) {
    out.chain_lines.append(word);
    out.chain_lines.append(
        TrimBlanks(data.substr(0, data.find_first_of(std::string_view("\r\0", 2)))));
    out.chain_lines.push_back('\r');
  };
  for (const JamSubfield& s : subfields) {
    const JamSubfieldId id = s.Known();
    if (id == JamSubfieldId::kFtsKludge) {
      kludge({}, s.data);
      continue;
    }
    const auto rule = std::find_if(kKludgeRules.begin(), kKludgeRules.end(),
                                   [id](const KludgeRule& r) { return r.id == id; });
    if (rule != kKludgeRules.end()) {
      kludge(Head(*rule), s.data);
      continue;
    }
    for (const ChainRule& c : kChainRules)
      if (c.id == id) chain_line(c.word, s.data);
  }
  return out;
}

}  // namespace kv
