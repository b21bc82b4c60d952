#include "manager/commands.h"

#include <array>

#include "run/text.h"

namespace kv {
namespace {

constexpr std::array<std::string_view, kManagerCommandCount> kTable = {
    "---",     "%Help",   "%List",     "%Query",   "%Notify", "%Links",   "%Rescan",  "%Passive",
    "%Active", "%Status", "%Password", "%PktSize", "%Packer", "%All",     "+%All",    "-%All",
    "%Group",  "+%Group", "-%Group",   "+",        "-",       "\x01",     "* Origin", "%EList",
    "%EFList", "%Pause",  "%Avail",    "%FAvail",  "%Resume", "%Address", "%PKTPass",
};

constexpr char kMask[] = "********";

bool SetsPassword(ManagerCommand c) {
  return c == ManagerCommand::kPassword || c == ManagerCommand::kPktPass;
}

}  // namespace

std::string_view CommandText(ManagerCommand c) {
  const size_t i = static_cast<size_t>(c);
  return i < kTable.size() ? kTable[i] : std::string_view();
}

ManagerCommand FindCommand(std::string_view word, std::string_view line_from_word) {
  for (size_t i = 0; i < kTable.size(); ++i) {
    const auto c = static_cast<ManagerCommand>(i);
    const std::string_view subject = c == ManagerCommand::kOrigin ? line_from_word : word;
    if (StartsWithNoCase(subject, kTable[i])) return c;
  }
  return ManagerCommand::kAreaTag;
}

std::string LoggedRequestLine(std::string_view line_from_word, ManagerCommand command,
                              size_t width) {
  if (!SetsPassword(command)) return CutTo(line_from_word, width);
  const std::string_view word = CommandText(command);
  std::string shown(line_from_word.substr(0, word.size()));
  if (line_from_word.size() > word.size()) shown += std::string(" ") + kMask;
  return CutTo(shown, width);
}

std::vector<std::string> MaskedArguments(const std::vector<std::string>& args, char guard) {
  std::vector<std::string> out = args;
  bool after_hand = false;
  for (size_t i = 0; i < out.size(); ++i) {
    if (!after_hand) {
      after_hand = i > 0 && StartsWithNoCase(out[i], "HAND");
      continue;
    }
    std::string word = out[i];
    if (!word.empty() && word.front() == guard) word.front() = '%';
    const ManagerCommand c = FindCommand(word, word);
    if (!SetsPassword(c)) continue;
    // The value may be glued to the command word or follow it.
    const size_t command_length = CommandText(c).size();
    if (out[i].size() > command_length) out[i] = out[i].substr(0, command_length) + kMask;
    if (i + 1 < out.size()) out[++i] = kMask;
  }
  return out;
}

}  // namespace kv
