#pragma once

// The system calls that file and process services go through. The default
// implementation calls the operating system; tests substitute one that
// fails on purpose (disk full, short writes, permission denied, a child
// that cannot run), which a temporary directory cannot produce.
//
// Errors: each call returns like its system call (-1 or a short count, errno set); none throws.
// Spawn reports through its SpawnResult, errno as the failing call left it.

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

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

class SysIo {
 public:
  virtual ~SysIo() = default;

  // ---- descriptors
  virtual int Open(const char* path, int flags, mode_t mode);
  // Closing releases the descriptor even when it fails (EINTR included).
  virtual int Close(int fd);
  // Read and Write repeat a call interrupted by a signal before any data
  // moved; a short count is returned as the system gave it.
  virtual ssize_t Read(int fd, void* buf, size_t n);
  virtual ssize_t Write(int fd, const void* buf, size_t n);
  // Positional forms: the file position is left unchanged.
  virtual ssize_t PRead(int fd, void* buf, size_t n, off_t offset);
  virtual ssize_t PWrite(int fd, const void* buf, size_t n, off_t offset);
  // pwritev(2): the `count` buffers of `iov` one after another from
  // `offset`, in one call.
  virtual ssize_t PWriteV(int fd, const struct iovec* iov, int count, off_t offset);
  // The new file position, or -1.
  virtual off_t Seek(int fd, off_t offset, int whence);
  virtual int FStat(int fd, struct stat* st);
  virtual int FTruncate(int fd, off_t length);
  // Commits the file's data (and the metadata needed to read it back).
  virtual int FDataSync(int fd);
  // flock(2) with `operation` (LOCK_EX, LOCK_NB, ...); repeated on EINTR.
  virtual int Flock(int fd, int operation);
  // fcntl(2) F_SETLK: a record lock of `type` (F_WRLCK, F_RDLCK, F_UNLCK)
  // on `len` bytes from `start`, without waiting: -1 with EACCES or EAGAIN
  // when another process holds a conflicting lock. Message editors lock
  // byte 0 of a Squish data file this way while they update it.
  virtual int RecordLock(int fd, short type, off_t start, off_t len);
  virtual int Dup(int fd);
  virtual int Dup2(int fd, int target);

  // ---- names
  virtual int Stat(const char* path, struct stat* st);
  virtual int LStat(const char* path, struct stat* st);
  // rename(2): replaces a target that exists.
  virtual int Rename(const char* from, const char* to);
  // Renames only when `to` does not exist: -1 with EEXIST otherwise. Where
  // the filesystem cannot rename that way, the file gets the new name by a
  // hard link, then loses the old one.
  virtual int RenameNoReplace(const char* from, const char* to);
  virtual int Unlink(const char* path);
  virtual int MkDir(const char* path, mode_t mode);
  virtual int RmDir(const char* path);
  virtual int ChMod(const char* path, mode_t mode);
  // The names in a directory ("." and ".." left out), in directory order.
  virtual int ListDir(const char* path, std::vector<std::string>* names);
  // The target of a symbolic link.
  virtual int ReadLink(const char* path, std::string* target);
  // The absolute path without symbolic links, "." or "..".
  virtual int RealPath(const char* path, std::string* resolved);
  // The current working directory, and a change of it.
  virtual int CurrentDir(std::string* dir);
  virtual int ChDir(const char* path);
  // access(2): 0 when the calling user may use the file in `mode` (R_OK,
  // W_OK, X_OK, F_OK).
  virtual int Access(const char* path, int mode);

  // ---- limits
  // Raises the soft limit of open descriptors to the hard limit; the limit
  // in force afterwards, or -1 when it cannot be told.
  virtual long RaiseOpenFileLimit();

  // ---- processes
  // Runs argv[0] (searched along PATH) with argv and waits for it. A
  // program that cannot be started exits with status 127.
  virtual SpawnResult Spawn(const std::vector<std::string>& argv);
  virtual void Sleep(unsigned seconds);
};

// The process-wide default.
SysIo& RealSysIo();

// The way RenameNoReplace gives a file a new name where the filesystem
// cannot refuse a taken name while renaming: a hard link under the new
// name (which never replaces one), then the old name removed. -1 with
// errno when either step fails; the file then keeps its old name only.
int RenameByLink(const char* from, const char* to);

}  // namespace kv
