#pragma once

// File and directory services shared by every subsystem: names resolved
// against the program directory, opens that wait while a file is in use,
// reads and writes whose failures end the run, DOS-style directory
// searches, directory creation, rename-or-move with retries, and running
// external programs.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "run/fatal.h"
#include "run/sysio.h"

namespace kv {

class Files;

// An open file descriptor, closed when the handle goes away. A handle
// that holds no file (-1) is "not open"; using it is fatal error 4.
class File {
 public:
  File() = default;
  File(Files* files, int fd, std::string path) : files_(files), fd_(fd), path_(std::move(path)) {}
  File(File&& o) noexcept { *this = std::move(o); }
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  // Reads up to n bytes; a short read is returned as it is (end of data).
  // A failed read is fatal error 7.
  size_t Read(void* buf, size_t n, SourceLocation where = SourceLocation::current());
  // Writes n bytes. A failed write is fatal error 7 (ENXIO is ignored);
  // the first short write of the run is fatal error 11, later ones are
  // returned to the caller.
  size_t Write(const void* buf, size_t n, SourceLocation where = SourceLocation::current());
  size_t Write(std::string_view s, SourceLocation where = SourceLocation::current()) {
    return Write(s.data(), s.size(), where);
  }
  // Reads exactly n bytes at offset, or fewer at the end of the file.
  size_t ReadAt(uint64_t offset, void* buf, size_t n,
                SourceLocation where = SourceLocation::current());
  void WriteAt(uint64_t offset, const void* buf, size_t n,
               SourceLocation where = SourceLocation::current());
  uint64_t Seek(int64_t offset, int whence = SEEK_SET);
  uint64_t Tell();
  uint64_t SeekEnd() { return Seek(0, SEEK_END); }
  // The file's length; the file position is left where it was.
  uint64_t Length() const;
  void Truncate(uint64_t length);
  // Commits the file to disk when SafeWrites is set; nothing otherwise.
  void Flush();
  // DOS date and time words of the file's modification time.
  bool Time(uint16_t* dos_date, uint16_t* dos_time) const;
  void Close();
  // Gives up ownership without closing (the caller takes the descriptor).
  int Release();

 private:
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
};

enum FindResult { kFindOk = 0, kFindBadPattern = 1, kFindNoDirectory = 2, kFindNone = 3 };

// A DOS-style directory search: the pattern "dir/name-pattern" matches
// names without regard to letter case; directories are never returned.
class DirSearch {
 public:
  // 0 found (entry() holds it), 1 pattern without "/", 2 the directory
  // cannot be opened (a message on standard error unless it does not
  // exist), 3 nothing found.
  int First(std::string_view pattern);
  int Next();
  const DirEntry& entry() const { return entry_; }

 private:
  int Advance(bool first);

  std::string dir_;
  std::string pattern_;
  std::vector<std::string> names_;
  size_t next_ = 0;
  DirEntry entry_;
};

// Every file of `pattern` ("dir/mask") in directory order; a missing
// directory gives an empty list.
std::vector<DirEntry> FindAll(std::string_view pattern);

// The case-insensitive wildcard pattern used by directory searches:
// every letter becomes "[xX]".
std::string CaseFoldPattern(std::string_view name_pattern);

class Files {
 public:
  explicit Files(SysIo& io = RealSysIo()) : io_(&io) {}

  SysIo& io() { return *io_; }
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
  // Opens an existing file, waiting 5 seconds and trying again without
  // limit while it is in use (permission denied). A missing file is fatal
  // error 6 in mode kMustExist and gives a closed handle otherwise; any
  // other failure is fatal error 2 naming the file.
  File OpenExisting(const std::string& path, OpenMode mode,
                    SourceLocation where = SourceLocation::current());
  // Opens a file read-write, creating it (mode 0666) when missing; fatal
  // error 2 when neither works. With `truncate` it is emptied.
  File OpenOrCreate(const std::string& path, bool truncate = false,
                    SourceLocation where = SourceLocation::current());
  // Opens a file read-write, creating it when missing, without any fatal
  // rule: a closed handle and errno on failure.
  File TryOpenOrCreate(const std::string& path, bool truncate = false);
  // Opens read-only without any fatal rule.
  File TryOpenRead(const std::string& path);

  // Creates every missing directory of the path with mode 0777 less the
  // Umask bits.
  void MakeDirPath(std::string_view path);
  // Renames, retrying 5 times a second apart, then copies and deletes the
  // source. 0 on success, -1 source cannot be opened, -2 target cannot be
  // created.
  int RenameOrMove(const std::string& from, const std::string& to);
  // Runs the program (searched along PATH) and returns its exit status,
  // or a negative error (see SysIo::Spawn).
  int Spawn(const std::vector<std::string>& argv) { return io_->Spawn(argv); }
  // Runs a command line through the system shell.
  int RunShell(const std::string& command);
  // Sleeps, showing one step of the spinner first with VisualSleep.
  void Wait(unsigned seconds);

  bool Exists(const std::string& path) const;
  bool Remove(const std::string& path) const;  // true when the file is gone
  // Size of a file, or -1 when it cannot be examined.
  int64_t SizeOf(const std::string& path) const;

  // Short-write state: the first short write of a run is fatal.
  bool short_write_seen() const { return short_write_seen_; }
  void note_short_write() { short_write_seen_ = true; }

 private:
  SysIo* io_;
  std::string program_dir_;
  mode_t umask_ = 0;
  bool safe_writes_ = false;
  bool visual_sleep_ = false;
  bool short_write_seen_ = false;
  unsigned spinner_ = 0;
};

// Redirects standard output and standard error to /dev/null for the
// lifetime of the object (archivers run quietly this way).
class SilenceOutput {
 public:
  SilenceOutput();
  ~SilenceOutput();
  SilenceOutput(const SilenceOutput&) = delete;
  SilenceOutput& operator=(const SilenceOutput&) = delete;

 private:
  int saved_out_ = -1;
  int saved_err_ = -1;
};

// Quotes a text for the system shell so that it arrives as one word.
std::string ShellQuote(std::string_view s);

// The directory part of a path, with its trailing "/" ("" when none).
std::string DirName(std::string_view path);
// The part after the last "/".
std::string BaseName(std::string_view path);

}  // namespace kv
