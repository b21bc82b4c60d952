/*
 * Puts a thin layer over another SysIo: a call is first counted and held against the list of
 * faults, and only a call that no fault claims reaches the target. Descriptor calls are matched by
 * path through a map that Open fills and Close empties. Data writes also pass through Shape, which
 * may shorten or refuse them, and Stored, which charges what was written to the budget.
 * ChangePoints sits on top and runs its own count before handing the call down, so a call it stops
 * never shows in the FaultIo counters.
 */
#include "support/fault_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>

namespace kv::test {

// The names stand in the order of the Op enumerators, since the value is the index. The assertion
// catches a missing or extra name but not two swapped ones, and kCount has no name.
const char* OpName(Op op) {
  static const char* const kNames[] = {
      "open",     "close",      "read",      "write",     "pread",       "pwrite",
      "seek",     "fstat",      "ftruncate", "fdatasync", "flock",       "recordlock",
      "dup",      "dup2",       "stat",      "lstat",     "rename",      "rename-noreplace",
      "unlink",   "mkdir",      "rmdir",     "chmod",     "listdir",     "readlink",
      "realpath", "currentdir", "chdir",     "access",    "raise-limit", "spawn",
      "kill",     "sleep"};
  static_assert(std::size(kNames) == static_cast<size_t>(Op::kCount));
  return kNames[static_cast<size_t>(op)];
}

FaultIo& FaultIo::Fail(Fault fault) {
  faults_.push_back(std::move(fault));
  return *this;
}

// Only the faults go: the write budget, the pending halvings, a set spawn result and the call
// counts stay as they are.
FaultIo& FaultIo::ClearFaults() {
  faults_.clear();
  return *this;
}

FaultIo& FaultIo::HalveWrites(int count) {
  halve_writes_ = count;
  return *this;
}

FaultIo& FaultIo::LimitWrites(uint64_t bytes) {
  write_budget_ = bytes;
  return *this;
}

FaultIo& FaultIo::SpawnReturns(SpawnResult result) {
  spawn_result_ = result;
  return *this;
}

namespace {

// O_RDONLY is no bit of its own that could be tested, so the access mode is masked out and
// compared. O_RDWR thus counts as an open for writing.
bool OpenMatches(FaultIo::OpenFor open_for, int flags) {
  switch (open_for) {
    case FaultIo::OpenFor::kAny: return true;
    case FaultIo::OpenFor::kRead: return (flags & O_ACCMODE) == O_RDONLY;
    case FaultIo::OpenFor::kWrite: return (flags & O_ACCMODE) != O_RDONLY;
    case FaultIo::OpenFor::kExclusive: return (flags & O_EXCL) != 0;
  }
  return true;
}

}  // namespace

// Every fault that matches sees every call, even when an earlier one already made it fail. So a
// fault for the 1st write and one for the 3rd, added together, hit the 1st and the 3rd: the second
// fault's skip goes 2, 1, 0 and then it fires.
bool FaultIo::Trip(Op op, const std::string& path, int open_flags) {
  ++calls_[static_cast<size_t>(op)];
  int err = 0;
  for (Fault& f : faults_) {
    if (f.op != op || (!f.path_part.empty() && path.find(f.path_part) == std::string::npos))
      continue;
    // Tested before skip is touched, so opens of another kind do not use up the count.
    if (op == Op::kOpen && !OpenMatches(f.open_for, open_flags)) continue;
    if (f.skip > 0) {
      --f.skip;
      continue;
    }
    // A spent fault stays in the list at 0 and does nothing. A negative number is never counted
    // down and so fails for good.
    if (f.times == 0) continue;
    if (f.times > 0) --f.times;
    // When several faults fire on one call, the one added first gives the errno, though the others
    // are used up too.
    if (err == 0) err = f.err;
  }
  if (err == 0) return false;
  errno = err;
  return true;
}

// A descriptor without a recorded path gets an empty one: it still trips faults without a
// path_part, but none that name a path.
bool FaultIo::TripFd(Op op, int fd) {
  auto it = fd_paths_.find(fd);
  return Trip(op, it == fd_paths_.end() ? std::string() : it->second);
}

// Halving comes before the budget. With one halving pending and 10 bytes left, a write of 16
// becomes 8 and passes whole; without the halving it is cut to 10, and the next write of at least
// one byte gets ENOSPC.
std::optional<size_t> FaultIo::Shape(size_t n) {
  // A one-byte write is left alone, as half of it would be no bytes at all and a caller's retry
  // loop would make no progress.
  if (halve_writes_ > 0 && n > 1) {
    --halve_writes_;
    n /= 2;
  }
  if (write_budget_) {
    if (*write_budget_ == 0 && n > 0) {
      errno = ENOSPC;
      return std::nullopt;
    }
    n = static_cast<size_t>(std::min<uint64_t>(n, *write_budget_));
  }
  return n;
}

// Charges what the target really stored, not what was asked, so a short or failed write does not
// eat up the budget. Shape has already capped the size, which keeps the subtraction from going
// below zero.
void FaultIo::Stored(ssize_t r) {
  if (write_budget_ && r > 0) *write_budget_ -= static_cast<uint64_t>(r);
}

int FaultIo::Open(const char* path, int flags, mode_t mode) {
  // Runs even when the open is then made to fail, and before the target is asked, so a file that
  // the hook creates or removes is seen by this open.
  if (before_open) before_open(path, flags);
  if (Trip(Op::kOpen, path, flags)) return -1;
  int fd = target().Open(path, flags, mode);
  if (fd >= 0) {
    fd_paths_[fd] = path;
    if (after_open) after_open(path);
  }
  return fd;
}

int FaultIo::Close(int fd) {
  bool failed = TripFd(Op::kClose, fd);
  // Kept aside because the target's own close below may change errno.
  int err = errno;
  // The system hands out descriptor numbers again, so a path left here could be taken for that of
  // a later file.
  fd_paths_.erase(fd);
  // The descriptor is released even when the close "fails", as with the
  // real call.
  target().Close(fd);
  if (!failed) return 0;
  errno = err;
  return -1;
}

ssize_t FaultIo::Read(int fd, void* buf, size_t n) {
  if (TripFd(Op::kRead, fd)) return -1;
  return target().Read(fd, buf, n);
}

ssize_t FaultIo::Write(int fd, const void* buf, size_t n) {
  if (TripFd(Op::kWrite, fd)) return -1;
  std::optional<size_t> pass = Shape(n);
  if (!pass) return -1;
  ssize_t r = target().Write(fd, buf, *pass);
  Stored(r);
  return r;
}

ssize_t FaultIo::PRead(int fd, void* buf, size_t n, off_t offset) {
  if (TripFd(Op::kPRead, fd)) return -1;
  return target().PRead(fd, buf, n, offset);
}

// Goes through the virtual PWrite of the layer it is given, so an override there sees one call
// with the total size, and a short result counts bytes over the joined buffers.
ssize_t GatheredPWrite(SysIo& io, int fd, const struct iovec* iov, int count, off_t offset) {
  std::string joined;
  for (int i = 0; i < count; ++i)
    joined.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
  return io.PWrite(fd, joined.data(), joined.size(), offset);
}

ssize_t FaultIo::PWrite(int fd, const void* buf, size_t n, off_t offset) {
  if (TripFd(Op::kPWrite, fd)) return -1;
  std::optional<size_t> pass = Shape(n);
  if (!pass) return -1;
  ssize_t r = target().PWrite(fd, buf, *pass, offset);
  Stored(r);
  return r;
}

off_t FaultIo::Seek(int fd, off_t offset, int whence) {
  if (TripFd(Op::kSeek, fd)) return -1;
  return target().Seek(fd, offset, whence);
}

int FaultIo::FStat(int fd, struct stat* st) {
  if (TripFd(Op::kFStat, fd)) return -1;
  return target().FStat(fd, st);
}

int FaultIo::FTruncate(int fd, off_t length) {
  if (TripFd(Op::kFTruncate, fd)) return -1;
  return target().FTruncate(fd, length);
}

int FaultIo::FDataSync(int fd) {
  if (TripFd(Op::kFDataSync, fd)) return -1;
  return target().FDataSync(fd);
}

int FaultIo::Flock(int fd, int operation) {
  if (TripFd(Op::kFlock, fd)) return -1;
  return target().Flock(fd, operation);
}

int FaultIo::RecordLock(int fd, short type, off_t start, off_t len) {
  if (TripFd(Op::kRecordLock, fd)) return -1;
  return target().RecordLock(fd, type, start, len);
}

int FaultIo::Dup(int fd) {
  if (TripFd(Op::kDup, fd)) return -1;
  return target().Dup(fd);
}

int FaultIo::Dup2(int fd, int to) {
  if (TripFd(Op::kDup2, fd)) return -1;
  return target().Dup2(fd, to);
}

int FaultIo::Stat(const char* path, struct stat* st) {
  if (Trip(Op::kStat, path)) return -1;
  return target().Stat(path, st);
}

int FaultIo::LStat(const char* path, struct stat* st) {
  if (Trip(Op::kLStat, path)) return -1;
  return target().LStat(path, st);
}

// Faults are matched against the old name only; a path_part found just in the new name does not
// trip.
int FaultIo::Rename(const char* from, const char* to) {
  if (Trip(Op::kRename, from)) return -1;
  return target().Rename(from, to);
}

int FaultIo::RenameNoReplace(const char* from, const char* to) {
  if (Trip(Op::kRenameNoReplace, from)) return -1;
  return target().RenameNoReplace(from, to);
}

int FaultIo::Unlink(const char* path) {
  if (Trip(Op::kUnlink, path)) return -1;
  return target().Unlink(path);
}

int FaultIo::MkDir(const char* path, mode_t mode) {
  if (Trip(Op::kMkDir, path)) return -1;
  return target().MkDir(path, mode);
}

int FaultIo::RmDir(const char* path) {
  if (Trip(Op::kRmDir, path)) return -1;
  return target().RmDir(path);
}

int FaultIo::ChMod(const char* path, mode_t mode) {
  if (Trip(Op::kChMod, path)) return -1;
  return target().ChMod(path, mode);
}

int FaultIo::ListDir(const char* path, std::vector<std::string>* names) {
  if (Trip(Op::kListDir, path)) return -1;
  return target().ListDir(path, names);
}

int FaultIo::ReadLink(const char* path, std::string* link) {
  if (Trip(Op::kReadLink, path)) return -1;
  return target().ReadLink(path, link);
}

int FaultIo::RealPath(const char* path, std::string* resolved) {
  if (Trip(Op::kRealPath, path)) return -1;
  return target().RealPath(path, resolved);
}

int FaultIo::CurrentDir(std::string* dir) {
  if (Trip(Op::kCurrentDir, {})) return -1;
  return target().CurrentDir(dir);
}

int FaultIo::ChDir(const char* path) {
  if (Trip(Op::kChDir, path)) return -1;
  return target().ChDir(path);
}

int FaultIo::Access(const char* path, int mode) {
  if (Trip(Op::kAccess, path)) return -1;
  return target().Access(path, mode);
}

long FaultIo::RaiseOpenFileLimit() {
  if (Trip(Op::kRaiseOpenFileLimit, {})) return -1;
  return target().RaiseOpenFileLimit();
}

SpawnResult FaultIo::Spawn(const std::vector<std::string>& argv) {
  // Recorded before the fault check, so spawned() also lists the attempts that failed. A fault
  // wins over a set result.
  spawned_.push_back(argv);
  if (Trip(Op::kSpawn, argv.empty() ? std::string() : argv[0])) return {SpawnOutcome::kNoChild, 0};
  if (spawn_result_) return *spawn_result_;
  return target().Spawn(argv);
}

int FaultIo::Kill(pid_t pid, int signal) {
  // The pid in decimal serves as the path, so a path_part is matched as a part of it: "12" also
  // fits 4123.
  if (Trip(Op::kKill, std::to_string(pid))) return -1;
  return target().Kill(pid, signal);
}

// Counts the call itself instead of using Trip, so a fault of kSleep has no effect.
void FaultIo::Sleep(unsigned seconds) {
  ++calls_[static_cast<size_t>(Op::kSleep)];
  slept_ += seconds;
  if (on_sleep) on_sleep(seconds);
}

// Runs before the call is passed on, so the change at which the process ends is not made. After 4
// counted calls, KillAt(2) sets the mark to 6: the 5th goes through and the process ends on
// entering the 6th.
bool ChangePoints::Tick(bool write) {
  if (!write && counted_ == Counted::kWrites) return false;
  ++changes;
  if (kill_at_ != 0 && changes == kill_at_) {
    // _exit runs no destructors or exit handlers and flushes no stdio buffers, so nothing tidies
    // up after the interrupted change.
    if (death_ == Death::kExit) ::_exit(0);
    ::raise(SIGKILL);
  }
  // A full disk stops data writes only. Truncations, renames and removals still work, but they
  // move the count towards the mark unless only writes count.
  if (write && full_from_ != 0 && changes >= full_from_) {
    errno = ENOSPC;
    return true;
  }
  return false;
}

ssize_t ChangePoints::Write(int fd, const void* buf, size_t n) {
  if (Tick(true)) return -1;
  return FaultIo::Write(fd, buf, n);
}

ssize_t ChangePoints::PWrite(int fd, const void* buf, size_t n, off_t offset) {
  if (Tick(true)) return -1;
  return FaultIo::PWrite(fd, buf, n, offset);
}

int ChangePoints::FTruncate(int fd, off_t length) {
  // The result can be dropped: Tick returns true for data writes alone.
  Tick(false);
  return FaultIo::FTruncate(fd, length);
}

int ChangePoints::Rename(const char* from, const char* to) {
  Tick(false);
  return FaultIo::Rename(from, to);
}

int ChangePoints::RenameNoReplace(const char* from, const char* to) {
  Tick(false);
  return FaultIo::RenameNoReplace(from, to);
}

int ChangePoints::Unlink(const char* path) {
  Tick(false);
  return FaultIo::Unlink(path);
}

}  // namespace kv::test
