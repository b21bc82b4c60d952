#pragma once

// End-to-end harness: a temporary node directory holding a copy of the
// built kelvane binary (so that its program directory is the node
// directory), and a runner that captures the screen output and the exit
// status.

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace kv::test {

struct RunOutput {
  int status = -1;     // exit status, or -1 when killed by a signal
  std::string screen;  // standard output and standard error together
};

// A run of the node's kelvane that was started and not yet waited for.
struct StartedRun {
  pid_t pid = -1;
  int output = -1;  // the read end of its screen
};

class Node {
 public:
  Node();
  const std::string& dir() const { return tmp_.path(); }
  std::string operator/(const std::string& name) const { return tmp_.path() + name; }
  void Write(const std::string& name, const std::string& content) const {
    WriteFile(dir() + name, content);
  }
  std::string Read(const std::string& name) const { return ReadFile(dir() + name); }
  bool Exists(const std::string& name) const { return FileExists(dir() + name); }
  // Runs the node's kelvane with these arguments, in the node directory.
  RunOutput Run(const std::vector<std::string>& args) const { return Finish(Start(args)); }
  // Run in two steps, for a test that acts while the run goes on. The
  // screen is read only by Finish: a run that shows more than a pipe holds
  // waits for it.
  StartedRun Start(const std::vector<std::string>& args) const;
  static RunOutput Finish(StartedRun run);
  // The log file with CR LF turned into LF.
  std::string Log(const std::string& name = "kelvane.log") const;

 private:
  TempDir tmp_;
};

// The text of a file of the example node shipped in the repository.
std::string ExampleFile(const std::string& name);

// Text with every CR removed.
std::string StripCr(const std::string& s);

}  // namespace kv::test
