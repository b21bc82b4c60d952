#pragma once

// The state of one run that every subsystem shares: the command line and
// the run command set, the program and work directories, the log, file
// services, screen output, the run totals and the work files that the
// exit routine removes. Higher layers keep their own state beside it.
//
// Errors: the echo list's read and write errors are fatal (7, 11); the exit
// routine never throws.

#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "run/address.h"
#include "run/cmdline.h"
#include "run/fatal.h"
#include "run/files.h"
#include "run/log.h"
#include "run/text.h"

namespace kv {

// What the run did, for the totals line of the exit routine. Counted in 32
// bits: a hub tosses more than 65 535 messages in one run.
struct RunTotals {
  uint32_t tossed = 0;
  uint32_t sent = 0;
  uint32_t personal = 0;
  uint32_t dupes = 0;
  uint32_t bad = 0;
};

// The echo list file: the areas that received mail in this run, one tag
// per line. Either the file named by -f/-k or the temporary echolog.$$$.
// The tags are read once when the file is attached and kept in memory;
// new tags are written through to the file.
class EchoList {
 public:
  enum class State { kNone, kNamed, kTemporary };

  State state() const { return state_; }
  bool is_open() const { return file_.is_open(); }
  File& file() { return file_; }
  const std::string& path() const { return path_; }
  // Takes the file and reads the tags it lists already.
  void Attach(File f, State state);
  // Opens echolog.$$$ in `dir` (created when missing; emptied when
  // `emptied`) as the temporary list. Failure is fatal error 2.
  void OpenTemporary(Files& files, const std::string& dir, bool emptied);
  // Appends the tag unless the list holds it already (letter case ignored).
  void Add(std::string_view tag);
  // Every tag in the file, in order.
  std::vector<std::string> Tags();
  void Close() {
    if (file_.is_open()) file_.Close();
  }

 private:
  State state_ = State::kNone;
  File file_;
  std::string path_;
  std::unordered_set<std::string, NoCaseHash, NoCaseEqual> listed_;
};

// What lower layers use of a run: its file services, its log and its
// screen. Copies refer to the run's own objects.
struct RunIo {
  Files& files;
  Logger& log;
  const bool& quiet;  // -q: Show prints nothing

  // Screen output; lines end with CR LF. Print always writes; Show stays
  // silent under -q.
  void Print(std::string_view s) const;
  void Show(std::string_view s) const {
    if (!quiet) Print(s);
  }
  // Logs at `level` (with the header) when the log is on.
  void Log(unsigned level, std::string_view msg) const {
    if (log.on()) log.Log(level, msg);
  }
  // Logs the message and shows it between blank lines ("\r\n%s\r\n").
  void LogShow(unsigned level, std::string_view msg) const {
    Log(level, msg);
    Show("\r\n" + std::string(msg) + "\r\n");
  }
};

class Run {
 public:
  explicit Run(SysIo& io = RealSysIo()) : files(io), log(files) {}
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  Files files;
  Logger log;
  BadLog badlog;
  CommandLine cl;
  // The run command set; some steps reduce it while they run.
  uint16_t commands = 0;
  bool Has(uint16_t mask) const { return (commands & mask) != 0; }
  bool quiet() const { return cl.quiet; }

  std::string program_name;       // argv[0]
  std::vector<std::string> args;  // the whole command line
  std::string program_dir;        // with trailing "/"
  std::string work_dir;           // WorkDir, else the program directory

  AddressParser addresses;  // the running default address
  RunTotals totals;
  EchoList echo_list;

  // The files, log and screen of the run, for the layers below.
  RunIo io() { return RunIo{files, log, cl.quiet}; }
  void Print(std::string_view s) { io().Print(s); }
  void Show(std::string_view s) { io().Show(s); }
  void Log(unsigned level, std::string_view msg) { io().Log(level, msg); }
  void LogShow(unsigned level, std::string_view msg) { io().LogShow(level, msg); }

  // A work file that the exit routine closes and deletes.
  struct ExitFile {
    File file;
    std::string path;
  };
  // keytempl.$$$ and temppkt.$$$: deleted first.
  std::list<ExitFile> temp_files;
  // The configuration work files, deleted after them (even when they were
  // never created, once their names are known).
  std::list<ExitFile> config_files;
  File* TempFile(std::string_view name);  // by file name without directory

  File dev_null;
};

// The run's work files that the exit routine removes first (Run::temp_files),
// for the layers that write into one of them. Copies refer to the run's list.
struct TempFiles {
  std::list<Run::ExitFile>& files;
  // By file name without directory; nullptr when the run has none of that name.
  File* Find(std::string_view name) const;
};

// Ends a run: reports the fatal condition (when there is one), prints and
// logs the totals, removes the work files, logs "End", prints the finished
// line. Returns the process exit status (the exit value's low 8 bits).
// Areas and busy flags are released before this by their owners.
int ExitRoutine(Run& run, const Fatal* fatal);

}  // namespace kv
