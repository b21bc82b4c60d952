#pragma once

// The BinkleyTerm outbound that the mailer shares with us: the link's
// outbound directory (zone extension, point directory), its node name, and
// the flow files ("<node>.?lo") whose lines name the files to send.
//
// Errors: AddFlowLine raises fatal error 2 with the flow file's path when
// the file of the link's flavour can be neither opened nor created.
// Flow files that stay in use (permission denied) are waited for a
// bounded time (kFlowOpenTries waits of 5 seconds), then counted as
// unusable. RemoveFlowLines raises fatal error 2 when its copy cannot be
// created; write errors are fatal (File::Write).

#include <string>
#include <vector>

#include "config/config.h"
#include "run/address.h"
#include "run/files.h"
#include "run/run.h"

namespace kv {

// How often a flow file that is in use is waited for (5 seconds each).
inline constexpr unsigned kFlowOpenTries = 12;

// Outbound, "." and the zone in 3 hexadecimal digits when the link is in
// another zone than our main address, "/", and for a point
// "<net><node>.pnt/"; always with a trailing "/".
std::string LinkOutboundDir(const Config& cfg, const FtnAddress& link);

// Net and node in 4 + 4 hexadecimal digits; for a point "0000" and the
// point in 4 digits.
std::string NodeName(const FtnAddress& link);

// The flavour letter of the link's flow file: "h" for a hold link, else
// "d" with BinkGenerateDLO, else "f".
char FlowFlavour(const Config& cfg, bool hold);

enum class FlowResult { kAdded, kAlreadyListed };

// Announces `path` to the mailer: the line is "^" (or "#" with
// BinkSentBehavior Truncate) and the full path. A flow file of the link in
// any flavour that already has the line (letter case ignored) is only
// touched; otherwise the line is appended, with CR LF, to the flow file of
// the link's flavour, which is created when missing, and committed to
// disk. A line the disk cannot take whole is cut off again and the run
// ends (fatal error 11, or 7): no half line is left behind.
FlowResult AddFlowLine(Files& files, const Config& cfg, const FtnAddress& link, bool hold,
                       const std::string& path);

// The flow files of the link ("<node>.?lo" in its directory), in
// directory order.
std::vector<std::string> FlowFilesOf(Files& files, const Config& cfg, const FtnAddress& link);

// Leaves out of the flow file every line that contains `bundle` (letter
// case ignored). The rest replaces the flow file safely
// (Files::ReplaceFile, aside "_" as the last character of the name); a
// flow file left without lines is deleted. False when the flow file could
// not be read (it stays as it is).
bool RemoveFlowLines(Files& files, const std::string& flow, const std::string& bundle);

// The whole file from its start, as text (flow files and reports are
// small): the position goes back to the start, then ReadRest.
inline std::string ReadFromStart(File& f) {
  f.Seek(0);
  return ReadRest(f);
}

// Opens with `flags` (and `mode` when creating), waiting while the file is
// in use, at most kFlowOpenTries times. A closed handle with errno set
// when it cannot be opened.
File OpenWaitingBounded(Files& files, const std::string& path, int flags, mode_t mode = 0666);

}  // namespace kv
