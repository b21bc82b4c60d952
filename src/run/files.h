#pragma once

// File and directory services shared by every subsystem: names resolved
// against the program directory, opens that wait while a file is in use,
// reads and writes whose failures end the run, DOS-style directory
// searches, directory creation, rename-or-move with retries that never
// replaces a file, and running external programs. Every system call goes
// through the SysIo seam of the Files object, so tests can make it fail;
// the time comes from its clock.
//
// Errors: File calls raise fatal 4 (closed), 7 (failed call) or 11; the rest as each one says.
//
// In detail: a File operation on a closed handle is fatal error 4, a
// failed system call under it fatal error 7, the first short write of the
// run fatal error 11; opens raise fatal error 2 or 6 or give a closed
// handle with errno as each says; searches, Move, FreeName, RunProgram
// and the queries return a result and never raise.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "run/fatal.h"
#include "run/sysio.h"

namespace kv {

class Files;

// An open file descriptor, closed when the handle goes away. A handle
// that holds a descriptor always knows the Files it came from and does
// every system call through it; a default-constructed handle holds none
// ("not open"), and using it is fatal error 4.
class File {
 public:
  File() = default;
  // Takes ownership of `fd` (a negative one gives a closed handle).
  File(Files& files, int fd, std::string path);
  File(File&& o) noexcept { *this = std::move(o); }
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { CloseQuietly(); }

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  // Reads up to n bytes; a short read is returned as it is (end of data).
  // A failed read is fatal error 7.
  size_t Read(void* buf, size_t n, SourceLocation where = SourceLocation::current());
  // Writes n bytes. A failed write is fatal error 7 (ENXIO is ignored and
  // gives 0); the first short write of the run is fatal error 11, later
  // ones are returned to the caller.
  size_t Write(const void* buf, size_t n, SourceLocation where = SourceLocation::current());
  size_t Write(std::string_view s, SourceLocation where = SourceLocation::current()) {
    return Write(s.data(), s.size(), where);
  }
  // Moves to `offset`, then reads (as Read) or writes (as Write): the file
  // position is left after the bytes moved, as callers expect.
  size_t ReadAt(uint64_t offset, void* buf, size_t n,
                SourceLocation where = SourceLocation::current());
  void WriteAt(uint64_t offset, const void* buf, size_t n,
               SourceLocation where = SourceLocation::current());
  // The same at an offset without moving the file position (pread and
  // pwrite), with the same fatal rules.
  size_t PRead(uint64_t offset, void* buf, size_t n,
               SourceLocation where = SourceLocation::current());
  size_t PWrite(uint64_t offset, const void* buf, size_t n,
                SourceLocation where = SourceLocation::current());
  // The buffers of `iov` one after another from `offset` (pwritev, as few
  // calls as the system allows buffers in one), with the same fatal rules.
  size_t PWriteV(uint64_t offset, std::span<const struct iovec> iov,
                 SourceLocation where = SourceLocation::current());
  // The new position; a failed seek is fatal error 7.
  uint64_t Seek(int64_t offset, int whence = SEEK_SET,
                SourceLocation where = SourceLocation::current());
  uint64_t Tell() { return Seek(0, SEEK_CUR); }
  uint64_t SeekEnd() { return Seek(0, SEEK_END); }
  // The file's length; the file position is left where it was.
  uint64_t Length() const;
  void Truncate(uint64_t length);
  // With SafeWrites, commits this file's data to disk (fdatasync; fatal
  // error 7 when that fails); nothing otherwise or on a closed handle.
  void Flush();
  // DOS date and time words of the file's modification time; false (and a
  // message on standard error) when it cannot be examined.
  bool Time(uint16_t* dos_date, uint16_t* dos_time) const;
  // A closed handle is fatal error 4. The descriptor is released in any
  // case; a failed close (the system may have lost written data) is then
  // fatal error 7.
  void Close(SourceLocation where = SourceLocation::current());
  // Closes without any fatal rule (exit paths, unwinding): false when
  // nothing was open or the close failed.
  bool CloseQuietly() noexcept;
  // Gives up ownership without closing (the caller takes the descriptor).
  int Release();

  enum class LockResult { kLocked, kHeldElsewhere, kFailed };
  // Takes an exclusive lock without waiting (flock): kHeldElsewhere when
  // another open file holds it, kFailed with errno for any other failure.
  // The lock lives with the descriptor.
  LockResult TryLock();
  // A write lock on byte 0, as message editors take it while they update a
  // Squish base; without waiting. kHeldElsewhere when another process
  // holds it. UnlockByteZero releases it (errors ignored: closing the file
  // releases it too).
  LockResult TryLockByteZero();
  void UnlockByteZero() noexcept;
  // True when `path` names the file this handle has open (same device and
  // inode); false when either cannot be examined.
  bool SameFileAs(const std::string& path) const;

 private:
  SysIo& io() const;
  size_t CheckWrite(ssize_t r, size_t n, SourceLocation where);

  Files* files_ = nullptr;
  int fd_ = -1;
  std::string path_;
};

// One entry returned by a directory search.
struct DirEntry {
  std::string name;  // name without directory
  std::string path;  // directory + name
  uint64_t size = 0;
  uint16_t dos_date = 0;
  uint16_t dos_time = 0;
  time_t mtime = 0;
  bool regular = true;  // false for a FIFO, device or socket
};

enum class FindResult {
  kFound,        // entry() holds the file found
  kBadPattern,   // the pattern has no "/"
  kNoDirectory,  // the directory cannot be read (a message on standard
                 // error unless it does not exist)
  kNone,         // nothing (more) found, or an entry cannot be examined
};

// A DOS-style directory search: the pattern "dir/name-pattern" matches
// names without regard to letter case; directories are never returned.
// The directory is read through the Files' seam.
class DirSearch {
 public:
  explicit DirSearch(Files& files) : files_(&files) {}
  FindResult First(std::string_view pattern);
  FindResult Next();
  const DirEntry& entry() const { return entry_; }

 private:
  FindResult Advance(bool first);

  Files* files_;
  std::string dir_;
  std::string pattern_;
  std::vector<std::string> names_;
  size_t next_ = 0;
  DirEntry entry_;
};

// Every file of `pattern` ("dir/mask") in directory order; a missing
// directory gives an empty list.
std::vector<DirEntry> FindAll(Files& files, std::string_view pattern);

// The case-insensitive wildcard pattern used by directory searches:
// every letter becomes "[xX]".
std::string CaseFoldPattern(std::string_view name_pattern);

// No cap on the length ReadRest and Files::ReadWhole read.
inline constexpr size_t kNoReadLimit = SIZE_MAX;

// Reads from the file's position to its end, at most `limit` bytes (the
// rest is left unread); `cut`, when given, tells whether anything was
// left. Read errors are fatal (File::Read).
std::string ReadRest(File& f, size_t limit = kNoReadLimit, bool* cut = nullptr);

// What Files::ReadWhole found.
enum class FileReadStatus {
  kRead,        // text holds the file (its first `limit` bytes when cut)
  kMissing,     // no file has the name
  kUnreadable,  // it cannot be opened for reading (errno), or is no
                // regular file
};
struct FileText {
  FileReadStatus status = FileReadStatus::kMissing;
  std::string text;
  bool cut = false;  // the file holds more than the limit
  bool ok() const { return status == FileReadStatus::kRead; }
};

// What Files::Move did.
enum class MoveResult {
  kMoved,             // the file now has the new name only
  kSourceUnreadable,  // the source is missing or cannot be opened
  kTargetNotCreated,  // renaming failed and the target cannot be created
  kTargetExists,      // a file has the target name: nothing was changed
  kCopyShort,         // the copy stored less than the source holds: the
                      // partial target was removed, the source kept
  kSourceKept,        // copied, but the source cannot be deleted: the
                      // contents are at both names
};

class Files {
 public:
  explicit Files(SysIo& io = RealSysIo()) : io_(&io) {}

  SysIo& io() const { return *io_; }
  // The current time, from the seam's clock.
  time_t Now() const { return io_->Now(); }
  void set_program_dir(std::string dir) { program_dir_ = std::move(dir); }
  const std::string& program_dir() const { return program_dir_; }
  void set_umask(mode_t mask) { umask_ = mask; }
  void set_safe_writes(bool on) { safe_writes_ = on; }
  bool safe_writes() const { return safe_writes_; }
  void set_visual_sleep(bool on) { visual_sleep_ = on; }

  // A name containing "/" unchanged; any other prefixed with the program
  // directory.
  std::string Resolve(std::string_view name) const;

  enum OpenMode { kMustExist = 0, kReadWrite = 1, kReadOnly = 2 };
  // Opens an existing regular file, waiting 5 seconds and trying again
  // without limit while it is in use (permission denied). A missing file
  // is fatal error 6 in mode kMustExist and gives a closed handle
  // otherwise; any other failure, and a FIFO or device, is fatal error 2
  // naming the file.
  File OpenExisting(const std::string& path, OpenMode mode,
                    SourceLocation where = SourceLocation::current());
  // Opens a file read-write, creating it (mode 0666) when missing; fatal
  // error 2 when neither works. With `truncate` it is emptied.
  File OpenOrCreate(const std::string& path, bool truncate = false,
                    SourceLocation where = SourceLocation::current());
  // Opens a file read-write, creating it when missing, without any fatal
  // rule: a closed handle and errno on failure.
  File TryOpenOrCreate(const std::string& path, bool truncate = false);
  // Opens a regular file read-only without any fatal rule; a FIFO or
  // device is refused at once (errno EINVAL).
  File TryOpenRead(const std::string& path);

  // Creates every missing directory of the path with mode 0777 less the
  // bits of the process umask and of Umask. Failures are not reported: the caller's next open in
  // the directory reports them.
  void MakeDirPath(std::string_view path);

  // Gives the file `from` the name `to`, never replacing a file that has
  // that name: a rename that refuses a taken name, tried 5 times a second
  // apart, then a copy into a target created exclusively and the deletion
  // of the source. Equal names change nothing (kMoved). The copy is
  // committed (Flush) before the source goes; a read or write failure
  // during it ends the run (fatal 7 or 11) with the source kept and the
  // partial target removed.
  MoveResult Move(const std::string& from, const std::string& to);
  // The whole of a regular file as text, at most `limit` bytes of it,
  // opened as TryOpenRead opens it; read errors are fatal (File::Read).
  FileText ReadWhole(const std::string& path, size_t limit = kNoReadLimit);
  // Replaces a file safely, the one way every file that is rewritten whole
  // is replaced: `data` is written into `aside` (created anew), committed
  // to disk, given the name `path` by a rename, and the directory is
  // committed so that the rename lasts. A run that ends at any moment
  // leaves `path` with the old or the new contents, never a mix, and a
  // leftover `aside` is only ever a copy. The replaced file keeps its
  // permission bits. Fatal error 2 when `aside` cannot be created, 11 when
  // it cannot be written whole, 7 when it cannot be committed, 13 when the
  // rename fails; `aside` is removed again in every such case.
  void ReplaceFile(const std::string& path, std::string_view data, const std::string& aside);
  // The steps of ReplaceFile, for a caller that checks something between
  // them. WriteSynced creates `path` (`create_flag` O_TRUNC or O_EXCL)
  // with `data` and commits it to disk, then gives it `mode` (without one
  // it keeps the mode it was created with);
  // RenameSynced renames and commits the directory of `to`.
  void WriteSynced(const std::string& path, std::string_view data, int create_flag,
                   std::optional<mode_t> mode = std::nullopt);
  void RenameSynced(const std::string& from, const std::string& to);
  // Commits the directory that holds `path` (a rename, create or removal
  // in it lasts); a directory that cannot be opened is left to the system.
  void SyncDirectoryOf(const std::string& path);
  // `path` when no file has that name, else the first free variant beside
  // it with "_1", "_2", ... added to its stem (a.bkt -> a_1.bkt), so the
  // extension stays. Nothing when no free name can be told (a name that
  // cannot be examined, or every variant taken).
  std::optional<std::string> FreeName(const std::string& path) const;

  // The program a command would start: a name with "/" as it is, any
  // other the first executable file of that name along PATH; empty when
  // there is none that may be executed.
  std::string FindProgram(std::string_view name) const;
  // Runs the program (searched along PATH) and waits for it.
  SpawnResult RunProgram(const std::vector<std::string>& argv) { return io_->Spawn(argv); }
  // Runs a command line through the system shell ($SHELL, else /bin/sh).
  SpawnResult RunShellCommand(const std::string& command);

  // Sleeps, showing one step of the spinner first with VisualSleep.
  void Wait(unsigned seconds);

  bool Exists(const std::string& path) const;
  // A regular file that is not a symbolic link.
  bool IsRegularFile(const std::string& path) const;
  bool Remove(const std::string& path) const;  // true when the file is gone
  // Size of a file, or -1 when it cannot be examined.
  int64_t SizeOf(const std::string& path) const;
  // The target of a symbolic link, "" when it cannot be read.
  std::string LinkTarget(const std::string& path) const;
  // The absolute path without links, "." or "..", "" when it cannot be
  // resolved.
  std::string CanonicalPath(const std::string& path) const;
  // `path` made absolute against the current directory (a leading "./"
  // dropped); unchanged when it is absolute or the directory is unknown.
  std::string AbsolutePath(const std::string& path) const;

  // Short-write state: the first short write of a run is fatal.
  bool short_write_seen() const { return short_write_seen_; }
  void note_short_write() { short_write_seen_ = true; }

 private:
  MoveResult CopyAndRemove(const std::string& from, const std::string& to);
  int OpenRegular(const std::string& path, int flags) const;

  SysIo* io_;
  std::string program_dir_;
  mode_t umask_ = 0;
  bool safe_writes_ = false;
  bool visual_sleep_ = false;
  bool short_write_seen_ = false;
  unsigned spinner_ = 0;
};

// Redirects standard output and standard error to /dev/null for the
// lifetime of the object (archivers run quietly this way). When that
// cannot be done the output simply stays where it is.
class SilenceOutput {
 public:
  explicit SilenceOutput(Files& files);
  ~SilenceOutput();
  SilenceOutput(const SilenceOutput&) = delete;
  SilenceOutput& operator=(const SilenceOutput&) = delete;

 private:
  void Start();

  Files* files_;
  int saved_out_ = -1;
  int saved_err_ = -1;
};

// A directory of the run's own, made with mode 0700 under $TMPDIR (else
// /tmp) with a name no other file has; it goes, with the files left in
// it, when the object does. Fatal error 2 when none can be made.
class PrivateDir {
 public:
  PrivateDir(Files& files, std::string_view prefix);
  ~PrivateDir();
  PrivateDir(const PrivateDir&) = delete;
  PrivateDir& operator=(const PrivateDir&) = delete;
  // With a trailing "/".
  const std::string& path() const { return path_; }

 private:
  Files& files_;
  std::string path_;
};

// Quotes a text for the system shell so that it arrives as one word.
std::string ShellQuote(std::string_view s);

// The directory part of a path, with its trailing "/" ("" when none).
std::string DirName(std::string_view path);
// The part after the last "/".
std::string BaseName(std::string_view path);

}  // namespace kv
