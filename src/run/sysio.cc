/*
 * Passes file, process and clock requests to the operating system and leaves errno for the caller
 * to read. Reads, writes, truncation, locks and dup2 are repeated when a signal interrupts them;
 * open, close, fdatasync and the wait for a child are tried once. Some methods add steps of their
 * own, such as the rename that refuses a taken name, the directory listing, and the spawn that
 * turns a wait status into a SpawnResult. PosixSysIo keeps no state, so one shared instance serves
 * the whole process.
 */
#include "run/sysio.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace kv {

// Folds outcome and status into one number. No child and a signalled child both give -1, so a
// caller that must tell them apart has to read `outcome`.
int SpawnResult::code() const {
  switch (outcome) {
    case SpawnOutcome::kExited: return status;
    case SpawnOutcome::kNoChild:
    case SpawnOutcome::kSignalled: return -1;
    case SpawnOutcome::kWaitFailed: return -10;
    case SpawnOutcome::kWaitInterrupted: return -11;
  }
  return -1;
}

namespace {

// Repeats a call that a signal interrupted before it did anything.
template <typename Call>
auto Retried(Call call) {
  // Takes the call's own type, so an ssize_t count is not narrowed to int.
  decltype(call()) r;
  do r = call();
  while (r < 0 && errno == EINTR);
  return r;
}

}  // namespace

int PosixSysIo::Open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }

// Not repeated on EINTR: the descriptor is already released, and a second close could hit a
// descriptor that another thread has just been given.
int PosixSysIo::Close(int fd) { return ::close(fd); }

ssize_t PosixSysIo::Read(int fd, void* buf, size_t n) {
  return Retried([&] { return ::read(fd, buf, n); });
}

ssize_t PosixSysIo::Write(int fd, const void* buf, size_t n) {
  return Retried([&] { return ::write(fd, buf, n); });
}

ssize_t PosixSysIo::PRead(int fd, void* buf, size_t n, off_t offset) {
  return Retried([&] { return ::pread(fd, buf, n, offset); });
}

ssize_t PosixSysIo::PWrite(int fd, const void* buf, size_t n, off_t offset) {
  return Retried([&] { return ::pwrite(fd, buf, n, offset); });
}

ssize_t PosixSysIo::PWriteV(int fd, const struct iovec* iov, int count, off_t offset) {
  return Retried([&] { return ::pwritev(fd, iov, count, offset); });
}

off_t PosixSysIo::Seek(int fd, off_t offset, int whence) { return ::lseek(fd, offset, whence); }

int PosixSysIo::FStat(int fd, struct stat* st) { return ::fstat(fd, st); }

int PosixSysIo::FTruncate(int fd, off_t length) {
  return Retried([&] { return ::ftruncate(fd, length); });
}

int PosixSysIo::FDataSync(int fd) { return ::fdatasync(fd); }

int PosixSysIo::Flock(int fd, int operation) {
  return Retried([&] { return ::flock(fd, operation); });
}

int PosixSysIo::Dup(int fd) { return ::dup(fd); }

int PosixSysIo::Dup2(int fd, int target) {
  return Retried([&] { return ::dup2(fd, target); });
}

int PosixSysIo::Stat(const char* path, struct stat* st) { return ::stat(path, st); }

int PosixSysIo::LStat(const char* path, struct stat* st) { return ::lstat(path, st); }

int PosixSysIo::Rename(const char* from, const char* to) { return ::rename(from, to); }

int RenameByLink(const char* from, const char* to) {
  // link fails with EEXIST when `to` is taken, so the check and the creation are one step.
  if (::link(from, to) != 0) return -1;
  if (::unlink(from) != 0) {
    // Undoing the link may change errno; the caller must see why the old name could not be
    // removed.
    int err = errno;
    ::unlink(to);
    errno = err;
    return -1;
  }
  return 0;
}

int PosixSysIo::RenameNoReplace(const char* from, const char* to) {
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  // Only these errors mean that the flag or the call is not supported. Others, EEXIST among them,
  // are the answer itself and must not lead to the fallback.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return -1;
  return RenameByLink(from, to);
}

int PosixSysIo::Unlink(const char* path) { return ::unlink(path); }

int PosixSysIo::MkDir(const char* path, mode_t mode) { return ::mkdir(path, mode); }

int PosixSysIo::ChMod(const char* path, mode_t mode) { return ::chmod(path, mode); }

int PosixSysIo::ListDir(const char* path, std::vector<std::string>* names) {
  DIR* d = ::opendir(path);
  if (d == nullptr) return -1;
  names->clear();
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared before the call
    // tells them apart.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) break;
    std::string name = e->d_name;
    if (name != "." && name != "..") names->push_back(std::move(name));
  }
  // Saved because closedir may overwrite it. After a failure, `names` holds the entries read so
  // far.
  int err = errno;
  ::closedir(d);
  errno = err;
  return err == 0 ? 0 : -1;
}

int PosixSysIo::ReadLink(const char* path, std::string* target) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(path, buf, sizeof buf);
  if (n < 0) return -1;
  // readlink cuts a long target without an error, so a completely filled buffer counts as too
  // long.
  if (static_cast<size_t>(n) >= sizeof buf) {
    errno = ENAMETOOLONG;
    return -1;
  }
  // readlink writes no NUL, so the length has to come from `n`.
  target->assign(buf, static_cast<size_t>(n));
  return 0;
}

int PosixSysIo::RealPath(const char* path, std::string* resolved) {
  char* real = ::realpath(path, nullptr);
  if (real == nullptr) return -1;
  *resolved = real;
  // realpath allocated this buffer because it was given null; it is ours to free.
  std::free(real);
  return 0;
}

int PosixSysIo::RecordLock(int fd, short type, off_t start, off_t len) {
  struct flock fl {};
  fl.l_type = type;
  // `start` counts from the beginning of the file, whatever the current position.
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = len;
  int r;
  do r = ::fcntl(fd, F_SETLK, &fl);
  while (r < 0 && errno == EINTR);
  return r;
}

long PosixSysIo::RaiseOpenFileLimit() {
  struct rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return -1;
  if (rl.rlim_cur < rl.rlim_max) {
    struct rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max;
    // If raising fails, `rl` keeps the old soft limit, which is then returned as the one in force.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  // RLIM_INFINITY does not fit the meaning of a count, so 1048576 is returned in its place.
  if (rl.rlim_cur == RLIM_INFINITY) return 1L << 20;
  return static_cast<long>(rl.rlim_cur);
}

int PosixSysIo::CurrentDir(std::string* dir) {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return -1;
  *dir = buf;
  return 0;
}

int PosixSysIo::ChDir(const char* path) { return ::chdir(path); }

int PosixSysIo::RmDir(const char* path) { return ::rmdir(path); }

int PosixSysIo::Access(const char* path, int mode) { return ::access(path, mode); }

SpawnResult PosixSysIo::Spawn(const std::vector<std::string>& argv) {
  if (argv.empty()) {
    errno = EINVAL;
    return {SpawnOutcome::kNoChild, 0};
  }
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // The pointers borrow the strings of `argv`, which stay alive through the call; execvp needs the
  // closing null.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Flushed before the fork so that text buffered here comes out ahead of the child's own output.
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = ::fork();
  if (pid < 0) return {SpawnOutcome::kNoChild, 0};
  if (pid == 0) {
    ::execvp(args[0], args.data());
    // The program could not be started: end the child at once, never let
    // it continue the run.
    _exit(127);
  }
  int status = 0;
  // An interrupted wait is not repeated but reported as an outcome of its own.
  if (::waitpid(pid, &status, 0) < 0)
    return {errno == EINTR ? SpawnOutcome::kWaitInterrupted : SpawnOutcome::kWaitFailed, 0};
  if (WIFSIGNALED(status)) return {SpawnOutcome::kSignalled, 0};
  // A program that could not be started also arrives here, as status 127.
  return {SpawnOutcome::kExited, WEXITSTATUS(status)};
}

mode_t PosixSysIo::UMask(mode_t mask) { return ::umask(mask); }

pid_t PosixSysIo::ProcessId() { return ::getpid(); }

int PosixSysIo::Kill(pid_t pid, int signal) { return ::kill(pid, signal); }

time_t PosixSysIo::Now() { return std::time(nullptr); }

void PosixSysIo::Sleep(unsigned seconds) { ::sleep(seconds); }

SysIo& RealSysIo() {
  static PosixSysIo io;
  return io;
}

}  // namespace kv
