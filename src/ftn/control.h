#pragma once

// The control-line parser: reads the AREA line and the kludges at the top
// of a message into its kludge list, and takes from them the area name,
// the MSGID and REPLY serials, the address completions (MSGID, REPLY,
// INTL, FMPT, TOPT), the FLAGS bits of a netmail and the files that
// travel with the message (ATTACN).

#include <functional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "ftn/message.h"
#include "run/address.h"
#include "run/run.h"

namespace kv {

// Where the control lines come from.
enum class ControlKind {
  kPacket,   // text of a packed message; lines end with CR (a LF after it is dropped)
  kStored,   // control information of a Squish message; each line starts with 01
  kNetmail,  // text of a *.msg file; lines end with CR
};

// What the parser needs from the rest of the run. Selecting an area and
// knowing its file directory belong to the toss and the message base.
struct ControlContext {
  const Config& cfg;
  Run& run;
  // Origin of the packet being read (AreaAlias entries are per link).
  FtnAddress packet_origin;
  // Stored kind: the area being read; its name starts the kludge list.
  std::string reading_area;
  // Selects the area named by m.area (packet kind for an echo tag; a BAD
  // run for a 01 "AREA:" line). May be empty.
  std::function<void(Message&)> select_area;
  // The file directory (-$F) of the current area, with its trailing "/",
  // or "" when the area has none. May be empty (no directory).
  std::function<std::string()> file_dir;
  // The toss's name of the area it opened last; cleared when a packet
  // message turns out to be netmail for lack of an AREA line. May be null.
  std::string* last_opened_area = nullptr;
};

// The TID line put in front of the kludges of a local message read from
// an area: 01 "TID: Kelvane " and the version.
std::string TidLine();

// Parses the control lines at the start of `text` into `m` (kludge list,
// unknown-kludge counters, area name, netmail flag, reply data, address
// completions, flag word, attachment list, dropped LF count) and returns
// the position in `text` where the text after the control lines begins.
// In the packet kind the area of an echo tag is selected as soon as its
// AREA line is read, and attached files are moved from the work directory
// into the area's file directory.
size_t ParseControlLines(Message& m, std::string_view text, ControlKind kind, ControlContext& ctx);

}  // namespace kv
