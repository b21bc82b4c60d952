#pragma once

// The KILL command: for every link with a kill setting of D days, deletes
// the link's bundles that are D or more days old from every place its
// bundles can be (its LinkAdvanced directory, its file boxes in every box
// style, its BinkleyTerm directory, the outbound work directory), removes
// the flow-file lines and file-attach netmails that name them, and
// prepares a report for the link's sysop.
//
// A link's KILL is planned first (the bundles, each with its size and
// time, and the report's text), the plan is written as "kvkill.jnl" in the
// work directory, then carried out: each bundle's flow-file lines and
// attach netmails go before the bundle itself, the report is written once
// all are gone, and the journal goes last. A run that stops midway is
// finished by the next KILL from the journal: nothing is announced that is
// gone, and the report is written once (a report already in the netmail
// directory is not written again).
//
// Errors: the report work file ("$$temp$$.$$$" in the work directory)
// or a flow-file copy that cannot be created is fatal error 2; write
// errors are fatal (File::Write). Empty files are never deleted (they
// mark bundle names used today). A link whose BinkleyTerm outbound is
// busy keeps its bundles there until a later run.

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "config/config.h"
#include "msgbase/netmail_writer.h"
#include "run/address.h"
#include "run/run.h"

namespace kv {

// The netmail that tells a link's sysop which bundles were killed.
struct KillReport {
  FtnAddress origin;  // our address nearest to the link
  FtnAddress link;
  std::string from;  // ManagerFromName
  std::string to;    // the link's name ("SysOp" when the link line gives none)
  std::string subject = "Killed ArcMail report";
  uint16_t attribute = 0x0181;  // private, kill/sent, local
  std::string text;             // the KillTemplate merged with the list of killed bundles
};

struct KillOutcome {
  unsigned killed = 0;              // bundles deleted
  std::vector<KillReport> reports;  // in link order
};

// Kills the old bundles of every link with a kill setting, in
// configuration order. The reports are returned; the form with `netmail`
// also writes each one as a *.msg through it (into the netmail directory
// for the link) as soon as the link is done. A KillTemplate named without
// a directory is in `program_dir`, and so is its work file.
KillOutcome KillOldBundles(RunIo io, const std::string& program_dir, const Config& cfg, time_t now);
KillOutcome KillOldBundles(RunIo io, const std::string& program_dir, const Config& cfg,
                           NetmailWriter& netmail, time_t now);

// Whole calendar days from the date of `then` to the date of `now` (local
// standard time); 0 when `then` is not earlier.
uint32_t AgeInDays(time_t then, time_t now);

// Blanks out `path` (letter case ignored) in a file-attach subject, up to
// the next white space. False when the subject does not name it.
bool BlankOutPath(std::string& subject, const std::string& path);

}  // namespace kv
