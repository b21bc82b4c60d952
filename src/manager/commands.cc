#include "manager/commands.h"

#include <array>

#include "run/text.h"

namespace kv {
namespace {

struct CommandEntry {
  ManagerCommand command;
  std::string_view text;  // begins the first word of the line (any letter case)
};

using C = ManagerCommand;

// Tried in this order; the first entry whose text begins the word wins.
constexpr std::array<CommandEntry, kManagerCommandCount> kTable = {{
    {C::kEnd, "---"},
    {C::kHelp, "%Help"},
    {C::kList, "%List"},
    {C::kQuery, "%Query"},
    {C::kNotify, "%Notify"},
    {C::kLinks, "%Links"},
    {C::kRescan, "%Rescan"},
    {C::kPassive, "%Passive"},
    {C::kActive, "%Active"},
    {C::kStatus, "%Status"},
    {C::kPassword, "%Password"},
    {C::kPktSize, "%PktSize"},
    {C::kPacker, "%Packer"},
    {C::kAll, "%All"},
    {C::kPlusAll, "+%All"},
    {C::kMinusAll, "-%All"},
    {C::kGroup, "%Group"},
    {C::kPlusGroup, "+%Group"},
    {C::kMinusGroup, "-%Group"},
    {C::kPlus, "+"},
    {C::kMinus, "-"},
    {C::kKludge, "\x01"},
    {C::kOrigin, "* Origin"},
    {C::kEList, "%EList"},
    {C::kEFList, "%EFList"},
    {C::kPause, "%Pause"},
    {C::kAvail, "%Avail"},
    {C::kFAvail, "%FAvail"},
    {C::kResume, "%Resume"},
    {C::kAddress, "%Address"},
    {C::kPktPass, "%PKTPass"},
}};

// CommandText and FindCommand index the table by the command.
constexpr bool TableInCommandOrder() {
  for (size_t i = 0; i < kTable.size(); ++i)
    if (static_cast<size_t>(kTable[i].command) != i) return false;
  return true;
}
static_assert(TableInCommandOrder(), "the command table is indexed by command");

// An empty text would begin every word: no word would reach the entries
// after it, nor be an area tag. A missing entry is caught here too.
constexpr bool NoEmptyText() {
  for (const CommandEntry& e : kTable)
    if (e.text.empty()) return false;
  return true;
}
static_assert(NoEmptyText(), "every command has its text");

// An entry whose text an earlier entry's text begins could never be
// chosen ("-" before "-%All" would take every "-%All" line).
constexpr bool EveryEntryReachable() {
  for (size_t later = 0; later < kTable.size(); ++later)
    for (size_t earlier = 0; earlier < later; ++earlier)
      if (StartsWithNoCase(kTable[later].text, kTable[earlier].text)) return false;
  return true;
}
static_assert(EveryEntryReachable(), "an earlier command hides a later one");

constexpr char kMask[] = "********";

bool SetsPassword(ManagerCommand c) {
  return c == ManagerCommand::kPassword || c == ManagerCommand::kPktPass;
}

}  // namespace

std::string_view CommandText(ManagerCommand c) {
  const size_t i = static_cast<size_t>(c);
  return i < kTable.size() ? kTable[i].text : std::string_view();
}

ManagerCommand FindCommand(std::string_view word, std::string_view line_from_word) {
  for (const CommandEntry& e : kTable) {
    const std::string_view subject = e.command == ManagerCommand::kOrigin ? line_from_word : word;
    if (StartsWithNoCase(subject, e.text)) return e.command;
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
