/*
 * Runs a test's external programs and finds the programs and loopback ports they need. Start forks
 * and records the process id; Wait and Stop poll for its end and set the id back to -1 once the
 * child is reaped, so a reused id is never signalled. A server test would take a free port, start
 * the program and then wait for its listener.
 */
#include "support/child_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <thread>

#include "run/files.h"

namespace kv::test {
namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

// True means that the fork worked. A program that cannot be executed shows up later, as exit
// status 127 from Wait.
bool ChildProcess::Start(const std::vector<std::string>& argv, const std::string& output) {
  if (argv.empty()) return false;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::close(fd);
    }
    ::execvp(args[0], args.data());
    // Leaves without running exit handlers or flushing stdio buffers, which are copies of the
    // parent's.
    _exit(127);
  }
  pid_ = pid;
  return true;
}

// The child is polled before the time is checked, so a limit of zero still collects one that has
// already ended.
int ChildProcess::Wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  Clock::time_point end = Clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (r < 0 || Clock::now() >= end) {
      Stop();
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void ChildProcess::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // Forty polls of 50 ms give the child about two seconds to end before SIGKILL.
  for (int i = 0; i < 40; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string FindProgram(const std::string& name) {
  kv::Files files;
  std::string found = files.FindProgram(name);
  // Daemons often live in the sbin directories, which a user's PATH may lack.
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/local/sbin/"})
    if (found.empty()) found = files.FindProgram(dir + name);
  return found;
}

int FreeLocalPort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return -1;
  // Port 0 lets the kernel choose; getsockname then tells which port it was. The socket is closed
  // on return, so the port is not held for the caller.
  sockaddr_in a = Loopback(0);
  int port = -1;
  socklen_t len = sizeof a;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(s);
  return port;
}

bool WaitForListener(int port, std::chrono::milliseconds limit) {
  Clock::time_point end = Clock::now() + limit;
  while (Clock::now() < end) {
    // Each attempt takes a new socket, since one whose connect failed cannot portably be reused.
    // The listener sees the successful probe as a connection that closes at once.
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return false;
    sockaddr_in a = Loopback(port);
    bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace kv::test
