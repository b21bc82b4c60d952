#pragma once

// End-to-end harness: a temporary node directory holding a copy of the
// built kelvane binary (so that its program directory is the node
// directory), and a runner that captures the screen output and the exit
// status.

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace kv::test {

struct RunOutput {
  int status = -1;     // exit status, or -1 when killed by a signal
  std::string screen;  // standard output and standard error together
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
  RunOutput Run(const std::vector<std::string>& args) const;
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
