#pragma once

// External programs that a test starts and must never leave behind: a
// child process with its output in a file, waited for a bounded time and
// ended by its own process id when it overstays.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace kv::test {

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Ends the child (SIGTERM, then SIGKILL) when it still runs.
  ~ChildProcess() { Stop(); }

  // Starts argv[0] (searched along PATH) with standard output and
  // standard error appended to `output`. False when it cannot be started.
  bool Start(const std::vector<std::string>& argv, const std::string& output);
  // Waits at most `limit` for the child to end: its exit status, or -1
  // when it was ended by a signal or did not end in time (it is then
  // stopped).
  int Wait(std::chrono::milliseconds limit);
  // Ends the child and waits for it.
  void Stop();
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// The full path of a program found along PATH, or "" when there is none.
std::string FindProgram(const std::string& name);

// A TCP port on 127.0.0.1 that nothing listens on now.
int FreeLocalPort();

// Tries to connect to 127.0.0.1:port until it succeeds or `limit` passes.
bool WaitForListener(int port, std::chrono::milliseconds limit);

}  // namespace kv::test
