#include "run/sysio.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace kv {

int SysIo::Open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }

ssize_t SysIo::Read(int fd, void* buf, size_t n) {
  ssize_t r;
  do r = ::read(fd, buf, n);
  while (r < 0 && errno == EINTR);
  return r;
}

ssize_t SysIo::Write(int fd, const void* buf, size_t n) {
  ssize_t r;
  do r = ::write(fd, buf, n);
  while (r < 0 && errno == EINTR);
  return r;
}

int SysIo::Rename(const char* from, const char* to) { return ::rename(from, to); }

int SysIo::Spawn(const std::vector<std::string>& argv) {
  if (argv.empty()) {
    errno = EINVAL;
    return -1;
  }
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::execvp(args[0], args.data());
    // The program could not be started: end the child at once, never let
    // it continue the run.
    _exit(127);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) < 0) return errno == EINTR ? -11 : -10;
  if (WIFSIGNALED(status)) return -1;
  return WEXITSTATUS(status);
}

void SysIo::Sleep(unsigned seconds) { ::sleep(seconds); }

SysIo& RealSysIo() {
  static SysIo io;
  return io;
}

}  // namespace kv
