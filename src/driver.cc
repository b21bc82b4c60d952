#include "driver.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <new>

#include "build_info.h"
#include "run/fatal.h"
#include "run/run.h"
#include "run/text.h"

namespace kv {
namespace {

// The directory of the running executable, with a trailing "/".
std::string ProgramDirectory(const std::string& argv0) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string path;
  if (n > 0) {
    path.assign(buf, static_cast<size_t>(n));
  } else {
    char* real = ::realpath(argv0.c_str(), nullptr);
    if (real) {
      path = real;
      std::free(real);
    }
  }
  std::string dir = DirName(path);
  return dir.empty() ? "./" : dir;
}

// A command whose subsystem is not part of this build ends the run
// plainly instead of pretending to have worked.
[[noreturn]] void NotAvailable(Run& run, const char* what) {
  run.Print(Format("!!! %s is not available in this build\r\n", what));
  RaiseFatal(kFatalEmergency);
}

void StartUp(Run& run, const std::vector<std::string>& argv) {
  run.program_name = argv.empty() ? "kelvane" : argv[0];
  run.args = argv;
  run.program_dir = ProgramDirectory(run.program_name);
  run.files.set_program_dir(run.program_dir);
  run.work_dir = run.program_dir;
  run.Print(Format("The Velmora Tosser version %s\r\n", kVersion));
  run.Print(Format("Compiled on %s %s with %s\r\n", kBuildDate, kBuildTime, kBuildDescription));
  run.dev_null = run.files.TryOpenOrCreate("/dev/null");
  if (!run.dev_null.is_open()) {
    std::perror("open/create error");
    RaiseFatal(kFatalOpenCreate, "/dev/null", errno);
  }
  if (argv.size() < 2) RaiseFatal(kFatalUsage);
  run.cl = ExamineCommandLine(argv, run.addresses);
  for (const std::string& n : run.cl.notices) run.Print(n);
  run.commands = run.cl.commands;
  if (run.commands == 0) RaiseFatal(kFatalUsage);
}

}  // namespace

int RunKelvane(const std::vector<std::string>& argv, SysIo& io) {
  Run run(io);
  int status = 0;
  try {
    try {
      StartUp(run, argv);
      NotAvailable(run, "Configuration loading");
    } catch (const std::bad_alloc&) {
      RaiseFatal(kFatalMemory);
    }
    status = ExitRoutine(run, nullptr);
  } catch (const Fatal& f) {
    status = ExitRoutine(run, &f);
  }
  return status;
}

}  // namespace kv
