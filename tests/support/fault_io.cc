/*
 * Stands between the code under test and the real system calls, to count them, make chosen ones
 * fail and shorten writes. A call first goes through Trip, directly or by way of TripFd, which
 * looks up the path that Open stored for the descriptor. When no fault fires, the call passes on
 * to SysIo; writes are first cut by Shape and then charged to the byte budget by Stored. Spawn and
 * Sleep differ: a spawn can return a preset result, and a sleep is only recorded.
 */
#include "support/fault_io.h"

#include <fcntl.h>

#include <algorithm>

namespace kv::test {

// The names must stand in the order of the Op values. The assertion compares only the counts, so
// two swapped names would still compile.
const char* OpName(Op op) {
  static const char* const kNames[] = {
      "open",       "close", "read",      "write",     "pread",    "pwrite",
      "seek",       "fstat", "ftruncate", "fdatasync", "flock",    "recordlock",
      "dup",        "dup2",  "stat",      "lstat",     "rename",   "rename-noreplace",
      "unlink",     "mkdir", "chmod",     "listdir",   "readlink", "realpath",
      "currentdir", "spawn", "sleep"};
  static_assert(std::size(kNames) == static_cast<size_t>(Op::kCount));
  return kNames[static_cast<size_t>(op)];
}

FaultIo& FaultIo::Fail(Fault fault) {
  faults_.push_back(std::move(fault));
  return *this;
}

FaultIo& FaultIo::ClearFaults() {
  faults_.clear();
  return *this;
}

// Applies to the next `count` writes of more than one byte, not to all writes from here on.
FaultIo& FaultIo::HalveWrites(int count) {
  halve_writes_ = count;
  return *this;
}

// The budget is a total over all descriptors, not a limit for each write.
FaultIo& FaultIo::LimitWrites(uint64_t bytes) {
  write_budget_ = bytes;
  return *this;
}

FaultIo& FaultIo::SpawnReturns(SpawnResult result) {
  spawn_result_ = result;
  return *this;
}

namespace {

// The access mode is a field of two bits in which O_RDONLY is zero, so it has to be masked and
// compared, not tested as a flag. A file opened with O_RDWR counts as kWrite.
bool AccessMatches(FaultIo::Access access, int flags) {
  switch (access) {
    case FaultIo::Access::kAny: return true;
    case FaultIo::Access::kRead: return (flags & O_ACCMODE) == O_RDONLY;
    case FaultIo::Access::kWrite: return (flags & O_ACCMODE) != O_RDONLY;
    case FaultIo::Access::kExclusive: return (flags & O_EXCL) != 0;
  }
  return true;
}

}  // namespace

// Counts the call, then lets each matching fault advance its own counters, even when an earlier
// one has already supplied the error. The first error found becomes errno. With skip 2 and times
// 1, two matching calls pass, the third fails and later ones pass again; a negative times never
// runs out.
bool FaultIo::Trip(Op op, const std::string& path, int open_flags) {
  ++calls_[static_cast<size_t>(op)];
  int err = 0;
  for (Fault& f : faults_) {
    if (f.op != op || (!f.path_part.empty() && path.find(f.path_part) == std::string::npos))
      continue;
    if (op == Op::kOpen && !AccessMatches(f.access, open_flags)) continue;
    if (f.skip > 0) {
      --f.skip;
      continue;
    }
    if (f.times == 0) continue;
    if (f.times > 0) --f.times;
    if (err == 0) err = f.err;
  }
  if (err == 0) return false;
  errno = err;
  return true;
}

// A descriptor that Open did not record has an empty path, so only faults without a path part can
// hit it.
bool FaultIo::TripFd(Op op, int fd) {
  auto it = fd_paths_.find(fd);
  return Trip(op, it == fd_paths_.end() ? std::string() : it->second);
}

// Returns how many bytes may go through, or nothing when the budget is used up. Halving comes
// first: 10 bytes become 5, and a budget of 3 then leaves 3. A single byte is not halved, as that
// would make a write of nothing. An empty write passes even with no budget left.
std::optional<size_t> FaultIo::Shape(size_t n) {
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

// Charges what was really stored, which may be less than Shape allowed. Shape has already capped
// the write at the budget, so the subtraction cannot go below zero.
void FaultIo::Stored(ssize_t r) {
  if (write_budget_ && r > 0) *write_budget_ -= static_cast<uint64_t>(r);
}

int FaultIo::Open(const char* path, int flags, mode_t mode) {
  // The hook runs ahead of the fault check, so it also sees opens that are about to fail;
  // after_open sees only those that succeed.
  if (before_open) before_open(path, flags);
  if (Trip(Op::kOpen, path, flags)) return -1;
  int fd = SysIo::Open(path, flags, mode);
  if (fd >= 0) {
    fd_paths_[fd] = path;
    if (after_open) after_open(path);
  }
  return fd;
}

int FaultIo::Close(int fd) {
  // The check comes before the erase because it needs the stored path. Its errno is kept aside,
  // since the real close may overwrite it.
  bool failed = TripFd(Op::kClose, fd);
  int err = errno;
  fd_paths_.erase(fd);
  // The descriptor is released even when the close "fails", as with the
  // real call.
  SysIo::Close(fd);
  if (!failed) return 0;
  errno = err;
  return -1;
}

ssize_t FaultIo::Read(int fd, void* buf, size_t n) {
  if (TripFd(Op::kRead, fd)) return -1;
  return SysIo::Read(fd, buf, n);
}

ssize_t FaultIo::Write(int fd, const void* buf, size_t n) {
  // An injected failure returns before Shape, so it uses up neither a halving nor any of the
  // budget.
  if (TripFd(Op::kWrite, fd)) return -1;
  std::optional<size_t> pass = Shape(n);
  if (!pass) return -1;
  ssize_t r = SysIo::Write(fd, buf, *pass);
  Stored(r);
  return r;
}

ssize_t FaultIo::PRead(int fd, void* buf, size_t n, off_t offset) {
  if (TripFd(Op::kPRead, fd)) return -1;
  return SysIo::PRead(fd, buf, n, offset);
}

// Joins the pieces and sends them as one PWrite, so they count as a single call and share one
// halving and one budget check. A short result can therefore end inside any piece.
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
  ssize_t r = SysIo::PWrite(fd, buf, *pass, offset);
  Stored(r);
  return r;
}

off_t FaultIo::Seek(int fd, off_t offset, int whence) {
  if (TripFd(Op::kSeek, fd)) return -1;
  return SysIo::Seek(fd, offset, whence);
}

int FaultIo::FStat(int fd, struct stat* st) {
  if (TripFd(Op::kFStat, fd)) return -1;
  return SysIo::FStat(fd, st);
}

int FaultIo::FTruncate(int fd, off_t length) {
  if (TripFd(Op::kFTruncate, fd)) return -1;
  return SysIo::FTruncate(fd, length);
}

int FaultIo::FDataSync(int fd) {
  if (TripFd(Op::kFDataSync, fd)) return -1;
  return SysIo::FDataSync(fd);
}

int FaultIo::Flock(int fd, int operation) {
  if (TripFd(Op::kFlock, fd)) return -1;
  return SysIo::Flock(fd, operation);
}

int FaultIo::RecordLock(int fd, short type, off_t start, off_t len) {
  if (TripFd(Op::kRecordLock, fd)) return -1;
  return SysIo::RecordLock(fd, type, start, len);
}

// The new descriptor gets no entry in fd_paths_, so faults with a path part do not follow it.
int FaultIo::Dup(int fd) {
  if (TripFd(Op::kDup, fd)) return -1;
  return SysIo::Dup(fd);
}

int FaultIo::Dup2(int fd, int target) {
  if (TripFd(Op::kDup2, fd)) return -1;
  return SysIo::Dup2(fd, target);
}

int FaultIo::Stat(const char* path, struct stat* st) {
  if (Trip(Op::kStat, path)) return -1;
  return SysIo::Stat(path, st);
}

int FaultIo::LStat(const char* path, struct stat* st) {
  if (Trip(Op::kLStat, path)) return -1;
  return SysIo::LStat(path, st);
}

// Faults are matched against the old name only; one aimed at the new name does not fire here.
int FaultIo::Rename(const char* from, const char* to) {
  if (Trip(Op::kRename, from)) return -1;
  return SysIo::Rename(from, to);
}

int FaultIo::RenameNoReplace(const char* from, const char* to) {
  if (Trip(Op::kRenameNoReplace, from)) return -1;
  return SysIo::RenameNoReplace(from, to);
}

int FaultIo::Unlink(const char* path) {
  if (Trip(Op::kUnlink, path)) return -1;
  return SysIo::Unlink(path);
}

int FaultIo::MkDir(const char* path, mode_t mode) {
  if (Trip(Op::kMkDir, path)) return -1;
  return SysIo::MkDir(path, mode);
}

int FaultIo::ChMod(const char* path, mode_t mode) {
  if (Trip(Op::kChMod, path)) return -1;
  return SysIo::ChMod(path, mode);
}

int FaultIo::ListDir(const char* path, std::vector<std::string>* names) {
  if (Trip(Op::kListDir, path)) return -1;
  return SysIo::ListDir(path, names);
}

int FaultIo::ReadLink(const char* path, std::string* target) {
  if (Trip(Op::kReadLink, path)) return -1;
  return SysIo::ReadLink(path, target);
}

int FaultIo::RealPath(const char* path, std::string* resolved) {
  if (Trip(Op::kRealPath, path)) return -1;
  return SysIo::RealPath(path, resolved);
}

int FaultIo::CurrentDir(std::string* dir) {
  // There is no path to match, so only a fault without a path part can fire.
  if (Trip(Op::kCurrentDir, {})) return -1;
  return SysIo::CurrentDir(dir);
}

// The arguments are recorded even when the spawn then fails. A fault wins over the preset result,
// which in turn stays in force for later calls and keeps the real program from starting.
SpawnResult FaultIo::Spawn(const std::vector<std::string>& argv) {
  spawned_.push_back(argv);
  if (Trip(Op::kSpawn, argv.empty() ? std::string() : argv[0])) return {SpawnOutcome::kNoChild, 0};
  if (spawn_result_) return *spawn_result_;
  return SysIo::Spawn(argv);
}

// Returns at once and adds the time to slept_, so tests of waiting code take no real time. Faults
// are not consulted. The total is already updated when the hook runs.
void FaultIo::Sleep(unsigned seconds) {
  ++calls_[static_cast<size_t>(Op::kSleep)];
  slept_ += seconds;
  if (on_sleep) on_sleep(seconds);
}

}  // namespace kv::test
