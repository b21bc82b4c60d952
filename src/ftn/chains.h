#pragma once

// SEEN-BY and PATH: finding the lines in a message text, parsing them into
// net/node lists, deciding which links of an area a message goes to (the
// forward list) while adding this system to the lists, and writing the
// lists back as lines of at most 76 characters.
//
// Errors: nothing here fails: a word that is no number ends a list. A
// path loop is returned, for the caller to log (PathLoopLine).

#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "ftn/message.h"
#include "run/address.h"

namespace kv {

inline constexpr std::string_view kSeenByWord = "SEEN-BY: ";
inline constexpr std::string_view kPathWord = "\x01PATH: ";
// The longest SEEN-BY or PATH line written, without its CR.
inline constexpr size_t kChainLineWidth = 76;

// The position of the first "SEEN-BY: " (FindSeenBy) or "\x01PATH: "
// (FindPath) that starts a line: preceded by a CR with any number of LF
// bytes between, or standing at the start of `text` (possibly after LF
// bytes); the caller passes text that begins at a line. npos when there is
// none.
size_t FindSeenBy(std::string_view text);
size_t FindPath(std::string_view text);

// Parses the SEEN-BY lines at the start of `text` (which begins with
// "SEEN-BY: ") into `seenby` and the PATH lines right after them into
// `path`, appending to both. Words are "net/node" or "node" (the net of
// the entry before; 0 for the first). The DelFromSeen net/node is left out
// of both lists. A word that is not a number ends the list. Text that
// does not begin with "SEEN-BY" gives no entries.
void ParseSeenByAndPath(std::string_view text, const Config& cfg, std::vector<NetNode>& seenby,
                        std::vector<NetNode>& path);

// Builds the routing lists of `m` for `area`: parses SEEN-BY and PATH from
// `text_from_seenby` (empty: none), marks a path loop on the inbound side
// (m.dupe_reason = kDupePathLoop), fills m.forward with the links of the area that
// have not seen the message, adds them, the AddToSeen addresses and the
// area address to SEEN-BY, the area address to PATH, and sorts SEEN-BY.
// `sender` is the packet origin (inbound) or the message's origin
// (export). m.dupe_reason is only ever set here, never cleared. Returns
// true when this call found a path loop (the message's own mark may
// stand from before).
bool BuildRoutingLists(Message& m, std::string_view text_from_seenby, const AreaRecord& area,
                       const Config& cfg, const FtnAddress& sender, bool inbound);

// The log line of a path loop (level 11, logged when LogLevel is above
// 10): `own` is the area address whose net/node stood in PATH.
std::string PathLoopLine(const FtnAddress& own);

// The list written as "SEEN-BY:" or "\x01PATH:" lines, each ended by CR:
// entries with the drop flag set are skipped, each word is " " [net "/"]
// node, the net written only when it differs from the last one on the
// line, a line never longer than 76 characters. An empty list gives "".
std::string SeenByLines(const std::vector<NetNode>& list);
std::string PathLines(const std::vector<NetNode>& list);

// Sorts SEEN-BY entries ascending by net, then node, clearing the drop
// flags.
void SortSeenBy(std::vector<NetNode>& list);

}  // namespace kv
