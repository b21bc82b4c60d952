#pragma once

// The one fault-injecting system-call layer of the tests: the calls of a
// target (the real ones unless another layer is given), except that chosen
// ones fail (the 3rd write with ENOSPC, every open of a path containing
// ".sqd" with EACCES, ...), writes can be cut short, sleeps are only
// recorded, a spawn can return a set result and the clock can be stopped.
// Every call is counted by kind, so a test can assert how many were made.
//
// Errors: none of its own; a failed call gives -1 and the chosen errno
// (Spawn: kNoChild).

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "run/sysio.h"

namespace kv::test {

// One kind per SysIo call that can fail. UMask, ProcessId and Now have
// none: the system calls under them always work (Now is set with
// ClockIo::SetNow instead).
enum class Op {
  kOpen,
  kClose,
  kRead,
  kWrite,
  kPRead,
  kPWrite,
  kSeek,
  kFStat,
  kFTruncate,
  kFDataSync,
  kFlock,
  kRecordLock,
  kDup,
  kDup2,
  kStat,
  kLStat,
  kRename,
  kRenameNoReplace,
  kUnlink,
  kMkDir,
  kRmDir,
  kChMod,
  kListDir,
  kReadLink,
  kRealPath,
  kCurrentDir,
  kChDir,
  kAccess,
  kRaiseOpenFileLimit,
  kSpawn,
  kKill,
  kSleep,
  kCount,  // the number of kinds, not a call
};

const char* OpName(Op op);

// A gathered write (pwritev) made as one PWrite of `io` with the buffers
// joined, so that a test layer that shapes or counts writes sees it as the
// one write it is.
ssize_t GatheredPWrite(SysIo& io, int fd, const struct iovec* iov, int count, off_t offset);

// The calls of a target with a clock that can be stopped: once SetNow is
// called, Now() gives that moment (the ages, dates and names a test
// pins), until the next SetNow.
class ClockIo : public SysIoWrapper {
 public:
  explicit ClockIo(SysIo* target) : SysIoWrapper(target) {}
  ClockIo& SetNow(time_t now) {
    now_ = now;
    return *this;
  }
  time_t Now() override { return now_ ? *now_ : SysIoWrapper::Now(); }

 private:
  std::optional<time_t> now_;
};

class FaultIo : public ClockIo {
 public:
  FaultIo() : FaultIo(&RealSysIo()) {}
  // Over another layer (a test's own counting or killing one).
  explicit FaultIo(SysIo* target) : ClockIo(target) {}

  // Calls of `op` fail with `err`: after `skip` calls that work, the next
  // `times` calls fail (-1: every later one). With `path_part`, only calls
  // whose path contains it count; a descriptor call has the path its
  // descriptor was opened with. Counting starts when the fault is added.
  // Which opens a fault of kOpen matches: any, read-only ones, ones for
  // writing, or exclusive creates (O_EXCL).
  enum class OpenFor { kAny, kRead, kWrite, kExclusive };
  struct Fault {
    Op op;
    int err = EIO;
    int skip = 0;
    int times = 1;
    std::string path_part;
    OpenFor open_for = OpenFor::kAny;
  };
  FaultIo& Fail(Fault fault);
  // The nth call of `op` from now on (1 = the next one) fails.
  FaultIo& FailNth(Op op, int nth, int err) { return Fail({op, err, nth - 1, 1, {}}); }
  // Every call of `op` (on paths containing `path_part`) fails.
  FaultIo& FailAlways(Op op, int err, std::string path_part = {}) {
    return Fail({op, err, 0, -1, std::move(path_part)});
  }
  // Forgets every fault added so far (a file that another program held is
  // free again).
  FaultIo& ClearFaults();
  // The next `count` writes (Write and PWrite) of more than one byte
  // store only half of it.
  FaultIo& HalveWrites(int count);
  // Writes store `bytes` more bytes in all: the write that reaches the
  // limit is short, every later one fails with ENOSPC (a disk filling up).
  FaultIo& LimitWrites(uint64_t bytes);
  // Spawn starts nothing and gives `result` (it still records argv).
  FaultIo& SpawnReturns(SpawnResult result);

  // Called before every open (another program may act at that moment),
  // after every open that worked, and on every sleep (which never sleeps
  // here).
  std::function<void(const std::string& path, int flags)> before_open;
  std::function<void(const std::string& path)> after_open;
  std::function<void(unsigned seconds)> on_sleep;

  int calls(Op op) const { return calls_[static_cast<size_t>(op)]; }
  unsigned slept() const { return slept_; }  // seconds in all
  const std::vector<std::vector<std::string>>& spawned() const { return spawned_; }

  int Open(const char* path, int flags, mode_t mode) override;
  int Close(int fd) override;
  ssize_t Read(int fd, void* buf, size_t n) override;
  ssize_t Write(int fd, const void* buf, size_t n) override;
  ssize_t PRead(int fd, void* buf, size_t n, off_t offset) override;
  ssize_t PWrite(int fd, const void* buf, size_t n, off_t offset) override;
  ssize_t PWriteV(int fd, const struct iovec* iov, int count, off_t offset) override {
    return GatheredPWrite(*this, fd, iov, count, offset);
  }
  off_t Seek(int fd, off_t offset, int whence) override;
  int FStat(int fd, struct stat* st) override;
  int FTruncate(int fd, off_t length) override;
  int FDataSync(int fd) override;
  int Flock(int fd, int operation) override;
  int RecordLock(int fd, short type, off_t start, off_t len) override;
  int Dup(int fd) override;
  int Dup2(int fd, int to) override;
  int Stat(const char* path, struct stat* st) override;
  int LStat(const char* path, struct stat* st) override;
  int Rename(const char* from, const char* to) override;
  int RenameNoReplace(const char* from, const char* to) override;
  int Unlink(const char* path) override;
  int MkDir(const char* path, mode_t mode) override;
  int RmDir(const char* path) override;
  int ChMod(const char* path, mode_t mode) override;
  int ListDir(const char* path, std::vector<std::string>* names) override;
  int ReadLink(const char* path, std::string* link) override;
  int RealPath(const char* path, std::string* resolved) override;
  int CurrentDir(std::string* dir) override;
  int ChDir(const char* path) override;
  int Access(const char* path, int mode) override;
  // A failure gives -1 (the limit cannot be told).
  long RaiseOpenFileLimit() override;
  SpawnResult Spawn(const std::vector<std::string>& argv) override;
  int Kill(pid_t pid, int signal) override;
  void Sleep(unsigned seconds) override;

 private:
  // Counts the call; true (errno set) when a fault makes it fail.
  bool Trip(Op op, const std::string& path, int open_flags = 0);
  bool TripFd(Op op, int fd);
  // How much of an n-byte write to pass on; nullopt when it fails.
  std::optional<size_t> Shape(size_t n);
  void Stored(ssize_t r);

  std::vector<Fault> faults_;
  int calls_[static_cast<size_t>(Op::kCount)] = {};
  std::map<int, std::string> fd_paths_;
  int halve_writes_ = 0;
  std::optional<uint64_t> write_budget_;
  std::optional<SpawnResult> spawn_result_;
  std::vector<std::vector<std::string>> spawned_;
  unsigned slept_ = 0;
};

// FaultIo that ends the process, or fills the disk, at a chosen call that
// changes a file: what the kill and full-disk checks of every command
// run on. The calls counted are the data writes (Write, and PWrite with a
// gathered write as one) and, unless only writes count, the truncations,
// renames and removals too.
class ChangePoints : public FaultIo {
 public:
  enum class Counted { kChanges, kWrites };
  // How the process ends: killed (SIGKILL), or gone without a signal
  // (_exit(0), as a process that the system ends in the middle).
  enum class Death { kKill, kExit };
  explicit ChangePoints(Counted counted = Counted::kChanges, Death death = Death::kKill)
      : counted_(counted), death_(death) {}

  long changes = 0;  // counted calls so far

  // The nth counted call from now on ends the process.
  void KillAt(long nth) { kill_at_ = changes + nth; }
  // Data writes fail with ENOSPC from the nth counted call from now on
  // (FullAfter: after the next n).
  void FullFrom(long nth) { full_from_ = changes + nth; }
  void FullAfter(long n) { FullFrom(n + 1); }
  void Free() { full_from_ = 0; }

  ssize_t Write(int fd, const void* buf, size_t n) override;
  ssize_t PWrite(int fd, const void* buf, size_t n, off_t offset) override;
  int FTruncate(int fd, off_t length) override;
  int Rename(const char* from, const char* to) override;
  int RenameNoReplace(const char* from, const char* to) override;
  int Unlink(const char* path) override;

 protected:
  // Counts the call; true (errno ENOSPC) when a data write is to fail.
  bool Tick(bool write);

 private:
  Counted counted_;
  Death death_;
  long kill_at_ = 0;
  long full_from_ = 0;
};

}  // namespace kv::test
