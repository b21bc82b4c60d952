#pragma once

// The command words of Echo Manager requests. Each line of a request is
// one command, chosen by its first word: the first entry of the table, in
// table order, whose text begins the word (letter case ignored). The order
// matters: "---" is tried before "-", "+%All" and "+%Group" before "+".
// A word that begins no entry is an area tag (subscribe). The table in
// commands.cc is checked when it is compiled: one entry per command, in
// the order of this enum, none empty, none hidden behind an earlier one.
//
// Errors: nothing here fails; an unknown word is kAreaTag.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

// The entries of the table, in their order, and the area tag last.
enum class ManagerCommand : int {
  kEnd = 0,     // "---"
  kHelp,        // "%Help"
  kList,        // "%List"
  kQuery,       // "%Query"
  kNotify,      // "%Notify"
  kLinks,       // "%Links"
  kRescan,      // "%Rescan"
  kPassive,     // "%Passive"
  kActive,      // "%Active"
  kStatus,      // "%Status"
  kPassword,    // "%Password"
  kPktSize,     // "%PktSize"
  kPacker,      // "%Packer"
  kAll,         // "%All"
  kPlusAll,     // "+%All"
  kMinusAll,    // "-%All"
  kGroup,       // "%Group"
  kPlusGroup,   // "+%Group"
  kMinusGroup,  // "-%Group"
  kPlus,        // "+"
  kMinus,       // "-"
  kKludge,      // the kludge character 01
  kOrigin,      // "* Origin"
  kEList,       // "%EList"
  kEFList,      // "%EFList"
  kPause,       // "%Pause"
  kAvail,       // "%Avail"
  kFAvail,      // "%FAvail"
  kResume,      // "%Resume"
  kAddress,     // "%Address"
  kPktPass,     // "%PKTPass"
  kAreaTag,     // no entry matched
};

// Every command before kAreaTag has an entry.
inline constexpr size_t kManagerCommandCount = static_cast<size_t>(ManagerCommand::kAreaTag);

// The text of a table entry ("" for kAreaTag).
std::string_view CommandText(ManagerCommand c);

// The command of a request line. `word` is the line's first word,
// `line_from_word` the line from that word on: the origin line "* Origin"
// holds a blank, so it is recognised on the line rather than on the word.
ManagerCommand FindCommand(std::string_view word, std::string_view line_from_word);

// A request line as the log may show it: a line whose command sets a
// password (%Password, %PKTPass) keeps its command word and has the rest
// replaced by "********", so that no password reaches the log in clear.
// Other lines are returned whole. At most `width` characters.
std::string LoggedRequestLine(std::string_view line_from_word, ManagerCommand command,
                              size_t width);

// The command line of a run as the log may show it: after a HAND word,
// the word that follows a %Password or %PKTPass word (written with the
// guard character in place of "%", or with "%") is masked as above.
std::vector<std::string> MaskedArguments(const std::vector<std::string>& args, char guard);

}  // namespace kv
