/*
 * Runs the node's binary in a child process with its output on a pipe. Start hands the pid and the
 * read end to Finish, which must be called once per run, as it closes the pipe and reaps the
 * child.
 */
#include "support/node.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

namespace kv::test {

Node::Node() { std::filesystem::copy_file(KELVANE_BINARY, dir() + "kelvane"); }

StartedRun Node::Start(const std::vector<std::string>& args) const {
  int pipefd[2];
  if (::pipe(pipefd) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(pipefd[1], 1);
    ::dup2(pipefd[1], 2);
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    // Leaves with _exit so that the forked copy does not flush the test's stdio buffers or run its
    // exit handlers. A test sees 126 here, or 127 when the exec fails, as an exit status.
    if (::chdir(dir().c_str()) != 0) _exit(126);
    std::string exe = dir() + "kelvane";
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(exe.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(exe.c_str(), argv.data());
    _exit(127);
  }
  ::close(pipefd[1]);
  return {pid, pipefd[0]};
}

RunOutput Node::Finish(StartedRun run) {
  RunOutput out;
  char buf[4096];
  // Reads to the end before waiting: a child blocked on a full pipe would never exit.
  for (ssize_t n; (n = ::read(run.output, buf, sizeof buf)) > 0;)
    out.screen.append(buf, static_cast<size_t>(n));
  ::close(run.output);
  int status = 0;
  ::waitpid(run.pid, &status, 0);
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

std::string Node::Log(const std::string& name) const { return StripCr(Read(name)); }

std::string ExampleFile(const std::string& name) {
  return ReadFile(std::string(KELVANE_SOURCE_DIR) + "/example/node/" + name);
}

std::string StripCr(const std::string& s) {
  std::string out;
  for (char c : s)
    if (c != '\r') out += c;
  return out;
}

}  // namespace kv::test
