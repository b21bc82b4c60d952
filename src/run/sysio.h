#pragma once

// The system calls that file and process services go through, the clock
// among them. PosixSysIo calls the operating system; tests put a layer
// over it (a SysIoWrapper) that fails on purpose (disk full, short
// writes, permission denied, a child that cannot run), which a temporary
// directory cannot produce, or that stops the clock.
//
// Errors: each call returns like its system call (-1 or a short count, errno set); none throws.
// Spawn reports through its SpawnResult, errno as the failing call left it.

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <ctime>
#include <string>
#include <vector>

namespace kv {

// How a child process ended, beside its exit status.
enum class SpawnOutcome {
  kExited,           // the child ran and exited: `status` holds its exit status
  kNoChild,          // no child could be created (fork failed)
  kSignalled,        // the child was ended by a signal
  kWaitFailed,       // waiting for the child failed
  kWaitInterrupted,  // waiting for the child was interrupted by a signal
};

struct SpawnResult {
  SpawnOutcome outcome = SpawnOutcome::kExited;
  int status = 0;  // exit status 0-255 when the child exited, else 0

  bool exited() const { return outcome == SpawnOutcome::kExited; }
  bool succeeded() const { return exited() && status == 0; }
  // The single number that logs and older interfaces show: the exit
  // status, -1 for no child or a signalled child, -10 when waiting failed,
  // -11 when waiting was interrupted.
  int code() const;
};

// The seam itself: every operation is pure, so that an implementation
// says what each one does and nothing real is inherited by accident.
class SysIo {
 public:
  SysIo() = default;
  SysIo(const SysIo&) = delete;
  SysIo& operator=(const SysIo&) = delete;
  virtual ~SysIo() = default;

  // ---- descriptors
  virtual int Open(const char* path, int flags, mode_t mode) = 0;
  // Closing releases the descriptor even when it fails (EINTR included).
  virtual int Close(int fd) = 0;
  // Read and Write repeat a call interrupted by a signal before any data
  // moved; a short count is returned as the system gave it.
  virtual ssize_t Read(int fd, void* buf, size_t n) = 0;
  virtual ssize_t Write(int fd, const void* buf, size_t n) = 0;
  // Positional forms: the file position is left unchanged.
  virtual ssize_t PRead(int fd, void* buf, size_t n, off_t offset) = 0;
  virtual ssize_t PWrite(int fd, const void* buf, size_t n, off_t offset) = 0;
  // pwritev(2): the `count` buffers of `iov` one after another from
  // `offset`, in one call.
  virtual ssize_t PWriteV(int fd, const struct iovec* iov, int count, off_t offset) = 0;
  // The new file position, or -1.
  virtual off_t Seek(int fd, off_t offset, int whence) = 0;
  virtual int FStat(int fd, struct stat* st) = 0;
  virtual int FTruncate(int fd, off_t length) = 0;
  // Commits the file's data (and the metadata needed to read it back).
  virtual int FDataSync(int fd) = 0;
  // flock(2) with `operation` (LOCK_EX, LOCK_NB, ...); repeated on EINTR.
  virtual int Flock(int fd, int operation) = 0;
  // fcntl(2) F_SETLK: a record lock of `type` (F_WRLCK, F_RDLCK, F_UNLCK)
  // on `len` bytes from `start`, without waiting: -1 with EACCES or EAGAIN
  // when another process holds a conflicting lock. Message editors lock
  // byte 0 of a Squish data file this way while they update it.
  virtual int RecordLock(int fd, short type, off_t start, off_t len) = 0;
  virtual int Dup(int fd) = 0;
  virtual int Dup2(int fd, int target) = 0;

  // ---- names
  virtual int Stat(const char* path, struct stat* st) = 0;
  virtual int LStat(const char* path, struct stat* st) = 0;
  // rename(2): replaces a target that exists.
  virtual int Rename(const char* from, const char* to) = 0;
  // Renames only when `to` does not exist: -1 with EEXIST otherwise. Where
  // the filesystem cannot rename that way, the file gets the new name by a
  // hard link, then loses the old one.
  virtual int RenameNoReplace(const char* from, const char* to) = 0;
  virtual int Unlink(const char* path) = 0;
  virtual int MkDir(const char* path, mode_t mode) = 0;
  virtual int RmDir(const char* path) = 0;
  virtual int ChMod(const char* path, mode_t mode) = 0;
  // The names in a directory ("." and ".." left out), in directory order.
  virtual int ListDir(const char* path, std::vector<std::string>* names) = 0;
  // The target of a symbolic link.
  virtual int ReadLink(const char* path, std::string* target) = 0;
  // The absolute path without symbolic links, "." or "..".
  virtual int RealPath(const char* path, std::string* resolved) = 0;
  // The current working directory, and a change of it.
  virtual int CurrentDir(std::string* dir) = 0;
  virtual int ChDir(const char* path) = 0;
  // access(2): 0 when the calling user may use the file in `mode` (R_OK,
  // W_OK, X_OK, F_OK).
  virtual int Access(const char* path, int mode) = 0;

  // ---- limits
  // Raises the soft limit of open descriptors to the hard limit; the limit
  // in force afterwards, or -1 when it cannot be told.
  virtual long RaiseOpenFileLimit() = 0;
  // umask(2): sets the process's file-creation mask; the one before.
  virtual mode_t UMask(mode_t mask) = 0;

  // ---- processes
  // Runs argv[0] (searched along PATH) with argv and waits for it. A
  // program that cannot be started exits with status 127.
  virtual SpawnResult Spawn(const std::vector<std::string>& argv) = 0;
  // This process's id.
  virtual pid_t ProcessId() = 0;
  // kill(2): sends `signal` to `pid`; signal 0 only asks whether the
  // process exists (-1 with ESRCH when it does not).
  virtual int Kill(pid_t pid, int signal) = 0;

  // ---- time
  // The current time.
  virtual time_t Now() = 0;
  virtual void Sleep(unsigned seconds) = 0;
};

// The operating system's calls.
class PosixSysIo final : public SysIo {
 public:
  int Open(const char* path, int flags, mode_t mode) override;
  int Close(int fd) override;
  ssize_t Read(int fd, void* buf, size_t n) override;
  ssize_t Write(int fd, const void* buf, size_t n) override;
  ssize_t PRead(int fd, void* buf, size_t n, off_t offset) override;
  ssize_t PWrite(int fd, const void* buf, size_t n, off_t offset) override;
  ssize_t PWriteV(int fd, const struct iovec* iov, int count, off_t offset) override;
  off_t Seek(int fd, off_t offset, int whence) override;
  int FStat(int fd, struct stat* st) override;
  int FTruncate(int fd, off_t length) override;
  int FDataSync(int fd) override;
  int Flock(int fd, int operation) override;
  int RecordLock(int fd, short type, off_t start, off_t len) override;
  int Dup(int fd) override;
  int Dup2(int fd, int target) override;
  int Stat(const char* path, struct stat* st) override;
  int LStat(const char* path, struct stat* st) override;
  int Rename(const char* from, const char* to) override;
  int RenameNoReplace(const char* from, const char* to) override;
  int Unlink(const char* path) override;
  int MkDir(const char* path, mode_t mode) override;
  int RmDir(const char* path) override;
  int ChMod(const char* path, mode_t mode) override;
  int ListDir(const char* path, std::vector<std::string>* names) override;
  int ReadLink(const char* path, std::string* target) override;
  int RealPath(const char* path, std::string* resolved) override;
  int CurrentDir(std::string* dir) override;
  int ChDir(const char* path) override;
  int Access(const char* path, int mode) override;
  long RaiseOpenFileLimit() override;
  mode_t UMask(mode_t mask) override;
  SpawnResult Spawn(const std::vector<std::string>& argv) override;
  pid_t ProcessId() override;
  int Kill(pid_t pid, int signal) override;
  time_t Now() override;
  void Sleep(unsigned seconds) override;
};

// The process-wide PosixSysIo.
SysIo& RealSysIo();

// Hands every call to a target SysIo: the base of layers that change a
// few calls (a fault, a stopped clock) and leave the rest to the target,
// which must outlive the wrapper.
class SysIoWrapper : public SysIo {
 public:
  explicit SysIoWrapper(SysIo* target) : target_(target) {}

  SysIo& target() const { return *target_; }

  int Open(const char* path, int flags, mode_t mode) override {
    return target_->Open(path, flags, mode);
  }
  int Close(int fd) override { return target_->Close(fd); }
  ssize_t Read(int fd, void* buf, size_t n) override { return target_->Read(fd, buf, n); }
  ssize_t Write(int fd, const void* buf, size_t n) override { return target_->Write(fd, buf, n); }
  ssize_t PRead(int fd, void* buf, size_t n, off_t offset) override {
    return target_->PRead(fd, buf, n, offset);
  }
  ssize_t PWrite(int fd, const void* buf, size_t n, off_t offset) override {
    return target_->PWrite(fd, buf, n, offset);
  }
  ssize_t PWriteV(int fd, const struct iovec* iov, int count, off_t offset) override {
    return target_->PWriteV(fd, iov, count, offset);
  }
  off_t Seek(int fd, off_t offset, int whence) override {
    return target_->Seek(fd, offset, whence);
  }
  int FStat(int fd, struct stat* st) override { return target_->FStat(fd, st); }
  int FTruncate(int fd, off_t length) override { return target_->FTruncate(fd, length); }
  int FDataSync(int fd) override { return target_->FDataSync(fd); }
  int Flock(int fd, int operation) override { return target_->Flock(fd, operation); }
  int RecordLock(int fd, short type, off_t start, off_t len) override {
    return target_->RecordLock(fd, type, start, len);
  }
  int Dup(int fd) override { return target_->Dup(fd); }
  int Dup2(int fd, int to) override { return target_->Dup2(fd, to); }
  int Stat(const char* path, struct stat* st) override { return target_->Stat(path, st); }
  int LStat(const char* path, struct stat* st) override { return target_->LStat(path, st); }
  int Rename(const char* from, const char* to) override { return target_->Rename(from, to); }
  int RenameNoReplace(const char* from, const char* to) override {
    return target_->RenameNoReplace(from, to);
  }
  int Unlink(const char* path) override { return target_->Unlink(path); }
  int MkDir(const char* path, mode_t mode) override { return target_->MkDir(path, mode); }
  int RmDir(const char* path) override { return target_->RmDir(path); }
  int ChMod(const char* path, mode_t mode) override { return target_->ChMod(path, mode); }
  int ListDir(const char* path, std::vector<std::string>* names) override {
    return target_->ListDir(path, names);
  }
  int ReadLink(const char* path, std::string* link) override {
    return target_->ReadLink(path, link);
  }
  int RealPath(const char* path, std::string* resolved) override {
    return target_->RealPath(path, resolved);
  }
  int CurrentDir(std::string* dir) override { return target_->CurrentDir(dir); }
  int ChDir(const char* path) override { return target_->ChDir(path); }
  int Access(const char* path, int mode) override { return target_->Access(path, mode); }
  long RaiseOpenFileLimit() override { return target_->RaiseOpenFileLimit(); }
  mode_t UMask(mode_t mask) override { return target_->UMask(mask); }
  SpawnResult Spawn(const std::vector<std::string>& argv) override { return target_->Spawn(argv); }
  pid_t ProcessId() override { return target_->ProcessId(); }
  int Kill(pid_t pid, int signal) override { return target_->Kill(pid, signal); }
  time_t Now() override { return target_->Now(); }
  void Sleep(unsigned seconds) override { target_->Sleep(seconds); }

 private:
  SysIo* target_;
};

// The way RenameNoReplace gives a file a new name where the filesystem
// cannot refuse a taken name while renaming: a hard link under the new
// name (which never replaces one), then the old name removed. -1 with
// errno when either step fails; the file then keeps its old name only.
int RenameByLink(const char* from, const char* to);

}  // namespace kv
