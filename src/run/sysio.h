#pragma once

// The system calls that file and process services go through. The default
// implementation calls the operating system; tests substitute one that
// fails on purpose (disk full, short writes, permission denied, a child
// that cannot run), which a temporary directory cannot produce.

#include <sys/types.h>

#include <string>
#include <vector>

namespace kv {

class SysIo {
 public:
  virtual ~SysIo() = default;
  virtual int Open(const char* path, int flags, mode_t mode);
  virtual ssize_t Read(int fd, void* buf, size_t n);
  virtual ssize_t Write(int fd, const void* buf, size_t n);
  virtual int Rename(const char* from, const char* to);
  // Runs argv[0] (searched along PATH) with argv and waits for it:
  // the exit status 0-255; -1 when no child could be created or the child
  // was ended by a signal; -10 when waiting failed, -11 when waiting was
  // interrupted. errno is left as the failing call set it.
  virtual int Spawn(const std::vector<std::string>& argv);
  virtual void Sleep(unsigned seconds);
};

// The process-wide default.
SysIo& RealSysIo();

}  // namespace kv
