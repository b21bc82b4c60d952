#pragma once

// A system-call layer for tests of runs that are killed or run out of
// space: it counts the calls that change files (writes, truncations,
// renames, removals) and kills the process (SIGKILL, as kill -9) before
// the nth of them, or makes every data write after the nth fail with
// ENOSPC.

#include <signal.h>

#include <cerrno>

#include "run/sysio.h"
#include "support/fault_io.h"

namespace kv::test {

// Counts the calls that change files; kills the process before the nth of
// them, or makes every data write after the nth fail with ENOSPC.
class WriteFaultIo : public SysIoWrapper {
 public:
  WriteFaultIo() : SysIoWrapper(&RealSysIo()) {}
  ssize_t Write(int fd, const void* buf, size_t n) override {
    if (!Data()) return -1;
    return target().Write(fd, buf, n);
  }
  ssize_t PWrite(int fd, const void* buf, size_t n, off_t offset) override {
    if (!Data()) return -1;
    return target().PWrite(fd, buf, n, offset);
  }
  ssize_t PWriteV(int fd, const struct iovec* iov, int count, off_t offset) override {
    return GatheredPWrite(*this, fd, iov, count, offset);
  }
  int FTruncate(int fd, off_t length) override {
    Count();
    return target().FTruncate(fd, length);
  }
  int Rename(const char* from, const char* to) override {
    Count();
    return target().Rename(from, to);
  }
  int RenameNoReplace(const char* from, const char* to) override {
    Count();
    return target().RenameNoReplace(from, to);
  }
  int Unlink(const char* path) override {
    Count();
    return target().Unlink(path);
  }

  void KillAt(long nth) { kill_at_ = writes + nth; }
  void FullAfter(long n) { full_after_ = writes + n; }
  void Free() { full_after_ = -1; }
  long writes = 0;

 private:
  void Count() {
    ++writes;
    if (kill_at_ > 0 && writes == kill_at_) ::raise(SIGKILL);
  }
  bool Data() {
    Count();
    if (full_after_ >= 0 && writes > full_after_) {
      errno = ENOSPC;
      return false;
    }
    return true;
  }
  long kill_at_ = 0;
  long full_after_ = -1;
};

}  // namespace kv::test
