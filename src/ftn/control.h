#pragma once

// The control-line parser: reads the AREA line and the kludges at the top
// of a message into its kludge list, and takes from them the area name,
// the MSGID and REPLY serials, the address completions (MSGID, REPLY,
// INTL, FMPT, TOPT), the FLAGS bits of a netmail and the files that
// travel with the message (ATTACN).
//
// Errors: nothing here fails: lines the parser does not know are kept as
// unknown kludges, unusable attachment names are listed as refused.

#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "ftn/message.h"
#include "run/address.h"

namespace kv {

// Where the control lines come from.
enum class ControlKind {
  kPacket,   // text of a packed message; lines end with CR (a LF after it is dropped)
  kStored,   // control information of a Squish message; each line starts with 01
  kNetmail,  // text of a *.msg file; lines end with CR
};

// What the parser needs to know of the run. The parser has no side
// effects: selecting the area it names and moving attached files belong
// to the toss and the message base, which act on what it returns.
struct ControlOptions {
  const Config& cfg;
  // Origin of the packet being read (AreaAlias entries are per link).
  FtnAddress packet_origin;
  // Stored kind: the area being read; its name starts the kludge list.
  std::string reading_area;
  // Stored kind: put the AREA line of `reading_area` (and the TID line of
  // a local message) in front of the kludges. Off where areas are
  // rewritten or tossed again (PURGE, REBUILD, BAD).
  bool area_line_first = true;
  // A BAD run: a 01 "AREA:" kludge names the area of a message that has
  // no AREA line (BadArea keeps the line so).
  bool kludge_area = false;
  // The program's own name: an attachment may not carry it.
  std::string program_name;
};

// What the parse found besides the message fields.
struct ControlResult {
  // Where in the text the text after the control lines begins.
  size_t text_start = 0;
  // An AREA line was read (packet kind; without one a packet message is
  // netmail).
  bool area_line = false;
  // Stored kind in a BAD run: the 01 "AREA:" kludge named the area.
  bool kludge_area = false;
  // ATTACN words that give no usable file name, printable for the log.
  std::vector<std::string> refused_attachments;
};

// The TID line put in front of the kludges of a local message read from
// an area: 01 "TID: Kelvane " and the version.
std::string TidLine();

// Parses the control lines at the start of `text` into `m` (kludge list,
// unknown-kludge counters, area name, netmail flag, reply data, address
// completions, flag word, attachment list, dropped LF count). Attachments
// get their safe file name and the rest of the line; their path is left
// empty for the caller, which knows the area's file directory
// (ResolveAttachmentPaths).
ControlResult ParseControlLines(Message& m, std::string_view text, ControlKind kind,
                                const ControlOptions& opt);

// Sets the path of every attachment of `m`: `file_dir` + name, or
// `work_dir` + name when the area has no file directory ("").
void ResolveAttachmentPaths(Message& m, const std::string& file_dir, const std::string& work_dir);

// The log line of an ATTACN word that was refused.
std::string RefusedAttachmentLine(std::string_view word, std::string_view area);

}  // namespace kv
