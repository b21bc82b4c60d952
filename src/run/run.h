#pragma once

// The state of one run that every subsystem shares: the command line and
// the run command set, the program and work directories, the log, file
// services, screen output, the run totals and the work files that the
// exit routine removes. Higher layers keep their own state beside it.

#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <vector>

#include "run/address.h"
#include "run/cmdline.h"
#include "run/fatal.h"
#include "run/files.h"
#include "run/log.h"

namespace kv {

struct RunTotals {
  uint16_t tossed = 0;
  uint16_t sent = 0;
  uint16_t personal = 0;
  uint16_t dupes = 0;
  uint16_t bad = 0;
};

// The echo list file: the areas that received mail in this run, one tag
// per line. Either the file named by -f/-k or the temporary echolog.$$$.
class EchoList {
 public:
  enum State { kNone = 0, kNamed = 1, kTemporary = -1 };

  State state() const { return state_; }
  bool is_open() const { return file_.is_open(); }
  File& file() { return file_; }
  const std::string& path() const { return path_; }
  void Attach(File f, State state) {
    path_ = f.path();
    file_ = std::move(f);
    state_ = state;
  }
  void set_state(State s) { state_ = s; }
  // Appends the tag unless the file already lists it (letter case ignored).
  void Add(std::string_view tag);
  // Every tag in the file, in order.
  std::vector<std::string> Tags();
  void Close() {
    if (file_.is_open()) file_.Close();
  }

 private:
  State state_ = kNone;
  File file_;
  std::string path_;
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

  // Screen output; lines end with CR LF. Print always writes; Show stays
  // silent under -q.
  void Print(std::string_view s);
  void Show(std::string_view s) {
    if (!quiet()) Print(s);
  }
  // Logs at `level` (with the header) when the log is on.
  void Log(unsigned level, std::string_view msg) {
    if (log.on()) log.Log(level, msg);
  }
  // Logs the message and shows it between blank lines ("\r\n%s\r\n").
  void LogShow(unsigned level, std::string_view msg) {
    Log(level, msg);
    Show("\r\n" + std::string(msg) + "\r\n");
  }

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

// Ends a run: reports the fatal condition (when there is one), prints and
// logs the totals, removes the work files, logs "End", prints the finished
// line. Returns the process exit status (the exit value's low 8 bits).
// Areas and busy flags are released before this by their owners.
int ExitRoutine(Run& run, const Fatal* fatal);

}  // namespace kv
