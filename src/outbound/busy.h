#pragma once

// Busy flags: the marks by which the mailer and other programs of the node
// say that a link's outbound is in use. BinkleyTerm flags lie in the link's
// outbound directory ("<node>.bsy", and "<node>.csy" set by a mailer that
// calls); FrontDoor flags lie in FlagDirectory, named by the CRC-32 of the
// link's address.
//
// Our own flags are created exclusively (O_CREAT | O_EXCL): a flag that
// exists already means the link is busy, so two programs can never both
// believe they hold it. They are held by a BusyFlags guard and removed
// when the guard goes away, also when the run ends early.
//
// A run that is killed cannot remove its flags. So that such a flag does
// not block the link for ever, ours hold the process id and the host name
// of the run that made them, and a flag that is found is judged before
// the link counts as busy: one of ours whose process no longer runs on
// this host, and any flag older than BusyFlagMaxAge minutes (when that is
// set), is stale and is taken over (removed, with a log line). Flags of
// other programs are judged by their age only: what they hold is theirs.
//
// Errors: none are raised. A flag that cannot be created makes the link
// count as busy.

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "config/config.h"
#include "run/address.h"
#include "run/files.h"
#include "run/run.h"

namespace kv {

// The text of our own flags.
inline constexpr std::string_view kBusyFlagText = "Kelvane busy flag";

class BusyFlags {
 public:
  BusyFlags() = default;
  BusyFlags(BusyFlags&& o) noexcept { *this = std::move(o); }
  BusyFlags& operator=(BusyFlags&& o) noexcept;
  BusyFlags(const BusyFlags&) = delete;
  BusyFlags& operator=(const BusyFlags&) = delete;
  ~BusyFlags() { Release(); }

  // The link is busy: a flag of another program was found, or ours could
  // not be made. A busy guard holds no flags.
  bool busy() const { return busy_; }
  // Our flags, in the order they were made.
  const std::vector<std::string>& held() const { return held_; }
  // Removes the flags we made (and only those).
  void Release() noexcept;

  // Checks the link's flags and makes ours, unless a flag shows it busy:
  // the BinkleyTerm flag (unless DoNotCheckBSY; the link directory is
  // created first), the csy flag (unless DoNotCheckCSY), then the
  // FrontDoor flag (unless DoNotCheckFD or without FlagDirectory).
  static BusyFlags Acquire(RunIo run, const Config& cfg, const FtnAddress& link);

 private:
  Files* files_ = nullptr;
  std::vector<std::string> held_;
  bool busy_ = false;
};

// The FrontDoor flag name of a link: the CRC-32 (started with 0xFFFFFFFF)
// of "%u:%u/%u" or, for a point, "%u:%u/%u.%u", as 8 upper-case
// hexadecimal digits.
std::string FrontDoorFlagName(const FtnAddress& link);

enum class FlagCreate { kCreated, kExists, kFailed };

// Creates `path` exclusively with mode 0600, holding our flag text and,
// on the next line, our process id and host name ("Kelvane busy flag",
// CR LF, "<pid> <host>", CR LF).
FlagCreate CreateFlagFile(Files& files, const std::string& path);

// What a flag that exists tells about its maker.
enum class FlagVerdict {
  kLive,       // held: the link is busy
  kDeadOwner,  // one of ours whose process is gone from this host
  kTooOld,     // older than BusyFlagMaxAge
  kGone,       // no longer there
};

// Judges the flag at `path` at `now` with a limit of `max_age_minutes`
// (0: no limit by age).
FlagVerdict JudgeFlag(Files& files, const std::string& path, uint32_t max_age_minutes, time_t now);

// Takes a stale flag away: it is first renamed aside (only one of two
// runs that both found it stale can do that), checked to be the very
// file that was judged, then removed, and the take-over is logged. True
// when `path` is free now; false (the link stays busy) when the flag is
// live or someone else's flag took its place meanwhile.
bool TakeOverStaleFlag(RunIo run, const Config& cfg, const std::string& path, time_t now);

// Takes away the busy flags of the main outbound directory that are ours
// and whose process is gone from this host (a run that was killed): no
// later run has to find them first.
void ClearDeadFlags(RunIo run, const Config& cfg, time_t now);

// This host's name as our flags record it (no blanks).
std::string FlagHostName();

}  // namespace kv
