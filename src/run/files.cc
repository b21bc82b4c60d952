/*
 * Gives the run its file services on top of one system-call seam: handles whose failures are
 * fatal, opens, directory searches, moves, whole-file replacement and output silencing. A File
 * keeps a pointer to the Files object it came from, uses its SysIo and shares its short-write
 * flag, so that Files must outlive its handles. Bytes written through a File end in CheckWrite,
 * which sorts failures from short writes. The opens that fail softly return a closed handle and
 * leave the reason in errno, so a caller reads errno before making another call. Moving and
 * replacing depend on the order of their steps: data is written and closed first, and the old name
 * goes last.
 */
#include "run/files.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "run/dates.h"
#include "run/fatal.h"

namespace kv {

// ---- File ----

File::File(Files& files, int fd, std::string path)
    : files_(&files), fd_(fd < 0 ? -1 : fd), path_(std::move(path)) {}

// The move constructor also runs through here, and its target starts with fd_ at -1, so
// CloseQuietly finds nothing to close. The self-check keeps a handle assigned to itself from
// closing its own descriptor.
File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    CloseQuietly();
    files_ = o.files_;
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    // Two handles must not own one descriptor: without this the destructor of `o` would close the
    // file under its new owner.
    o.fd_ = -1;
  }
  return *this;
}

// files_ is null in a default-constructed handle, whose fd_ is -1. The methods therefore test fd_
// before they come here, and a new method must keep that order.
SysIo& File::io() const {
  assert(files_ != nullptr);
  return files_->io();
}

size_t File::Read(void* buf, size_t n, SourceLocation where) {
  if (fd_ < 0) RaiseFatal(FatalCode::kInternal, path_, EBADF, where);
  size_t total = 0;
  auto* p = static_cast<uint8_t*>(buf);
  // One read call may deliver less than asked, so the loop goes on until n bytes are in or a call
  // returns 0. With n = 100 and calls giving 60, 30 and 0, the result is 90, which tells the
  // caller that the data ended.
  while (total < n) {
    ssize_t r = io().Read(fd_, p + total, n - total);
    if (r < 0) RaiseFatal(FatalCode::kReadWrite, path_, errno, where);
    if (r == 0) break;
    total += static_cast<size_t>(r);
  }
  return total;
}

// The rules for the result of one write call: a failure is fatal error 7
// (ENXIO ignored), the first short write of the run fatal error 11.
size_t File::CheckWrite(ssize_t r, size_t n, SourceLocation where) {
  if (r < 0) {
    // The caller sees this 0 as a short count, so one that compares the result with n still
    // notices that nothing was stored.
    if (errno == ENXIO) return 0;
    RaiseFatal(FatalCode::kReadWrite, path_, errno, where);
  }
  // The flag lives in Files and not in the handle, so a short write on one file also uses up the
  // fatal error for the others. It is set before the raise because control does not come back from
  // there.
  if (static_cast<size_t>(r) < n && !files_->short_write_seen()) {
    files_->note_short_write();
    RaiseFatal(FatalCode::kDiskFull, path_, errno, where);
  }
  return static_cast<size_t>(r);
}

size_t File::Write(const void* buf, size_t n, SourceLocation where) {
  if (fd_ < 0) RaiseFatal(FatalCode::kInternal, path_, EBADF, where);
  if (n == 0) return 0;
  // Unlike Read, this makes a single call and does not go on after a partial result. A caller that
  // needs all n bytes stored compares the count, as WriteSynced and CopyAndRemove do.
  return CheckWrite(io().Write(fd_, buf, n), n, where);
}

size_t File::ReadAt(uint64_t offset, void* buf, size_t n, SourceLocation where) {
  Seek(static_cast<int64_t>(offset), SEEK_SET, where);
  return Read(buf, n, where);
}

void File::WriteAt(uint64_t offset, const void* buf, size_t n, SourceLocation where) {
  Seek(static_cast<int64_t>(offset), SEEK_SET, where);
  Write(buf, n, where);
}

size_t File::PRead(uint64_t offset, void* buf, size_t n, SourceLocation where) {
  if (fd_ < 0) RaiseFatal(FatalCode::kInternal, path_, EBADF, where);
  size_t total = 0;
  auto* p = static_cast<uint8_t*>(buf);
  while (total < n) {
    // pread leaves the file position alone, so each further call has to add the bytes already read
    // to the offset itself.
    ssize_t r = io().PRead(fd_, p + total, n - total, static_cast<off_t>(offset + total));
    if (r < 0) RaiseFatal(FatalCode::kReadWrite, path_, errno, where);
    if (r == 0) break;
    total += static_cast<size_t>(r);
  }
  return total;
}

size_t File::PWrite(uint64_t offset, const void* buf, size_t n, SourceLocation where) {
  if (fd_ < 0) RaiseFatal(FatalCode::kInternal, path_, EBADF, where);
  if (n == 0) return 0;
  return CheckWrite(io().PWrite(fd_, buf, n, static_cast<off_t>(offset)), n, where);
}

size_t File::PWriteV(uint64_t offset, std::span<const struct iovec> iov, SourceLocation where) {
  if (fd_ < 0) RaiseFatal(FatalCode::kInternal, path_, EBADF, where);
  size_t total = 0;
  while (!iov.empty()) {
    // The system refuses more than IOV_MAX buffers in one call, so the list goes out in parts.
    // With a limit of 1024, 2500 buffers take three calls of 1024, 1024 and 452.
    const std::span<const struct iovec> part = iov.first(std::min<size_t>(iov.size(), IOV_MAX));
    size_t n = 0;
    for (const struct iovec& v : part) n += v.iov_len;
    const size_t r = CheckWrite(
        io().PWriteV(fd_, part.data(), static_cast<int>(part.size()), static_cast<off_t>(offset)),
        n, where);
    total += r;
    // After a short part the next one must not be written: it would land at an offset that assumes
    // the missing bytes are there. The count returned covers what was stored up to that point.
    if (r < n) break;
    offset += n;
    iov = iov.subspan(part.size());
  }
  return total;
}

uint64_t File::Seek(int64_t offset, int whence, SourceLocation where) {
  if (fd_ < 0) RaiseFatal(FatalCode::kInternal, path_, EBADF, where);
  off_t r = io().Seek(fd_, static_cast<off_t>(offset), whence);
  if (r < 0) RaiseFatal(FatalCode::kReadWrite, path_, errno, where);
  return static_cast<uint64_t>(r);
}

uint64_t File::Length() const {
  if (fd_ < 0) RaiseFatal(FatalCode::kInternal, path_, EBADF);
  struct stat st;
  if (io().FStat(fd_, &st) != 0) RaiseFatal(FatalCode::kReadWrite, path_, errno);
  return static_cast<uint64_t>(st.st_size);
}

// ftruncate also lengthens a file, filling the new part with zeros, and it does not move the file
// position.
void File::Truncate(uint64_t length) {
  if (fd_ < 0) RaiseFatal(FatalCode::kInternal, path_, EBADF);
  if (io().FTruncate(fd_, static_cast<off_t>(length)) != 0)
    RaiseFatal(FatalCode::kReadWrite, path_, errno);
}

void File::Flush() {
  if (fd_ < 0 || !files_->safe_writes()) return;
  // Only this file is committed. A device or pipe (a log on /dev/null)
  // cannot be synchronised and needs nothing.
  if (io().FDataSync(fd_) != 0 && errno != EINVAL && errno != EROFS)
    RaiseFatal(FatalCode::kReadWrite, path_, errno);
}

bool File::Time(uint16_t* dos_date, uint16_t* dos_time) const {
  struct stat st;
  // Gives strerror a matching reason for a closed handle, for which no system call is made to set
  // errno.
  if (fd_ < 0) errno = EBADF;
  if (fd_ < 0 || io().FStat(fd_, &st) != 0) {
    std::fprintf(stderr, "fstat/_dos_getftime error: %s\n", std::strerror(errno));
    return false;
  }
  *dos_date = DosDateWord(st.st_mtime);
  *dos_time = DosTimeWord(st.st_mtime);
  return true;
}

void File::Close(SourceLocation where) {
  if (fd_ < 0) RaiseFatal(FatalCode::kInternal, path_, EBADF, where);
  int fd = fd_;
  // Cleared before the close, so that the destructor cannot close the number a second time if the
  // failure below is raised. By then the system may have given that number to another file.
  fd_ = -1;
  // After EINTR the descriptor is gone all the same and nothing was lost.
  if (io().Close(fd) != 0 && errno != EINTR) RaiseFatal(FatalCode::kReadWrite, path_, errno, where);
}

bool File::CloseQuietly() noexcept {
  if (fd_ < 0) return false;
  int fd = fd_;
  fd_ = -1;
  return io().Close(fd) == 0;
}

int File::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

File::LockResult File::TryLock() {
  if (fd_ < 0) RaiseFatal(FatalCode::kInternal, path_, EBADF);
  if (io().Flock(fd_, LOCK_EX | LOCK_NB) == 0) return LockResult::kLocked;
  // errno still holds the flock failure when kFailed is returned, so the caller can report it.
  return errno == EWOULDBLOCK ? LockResult::kHeldElsewhere : LockResult::kFailed;
}

File::LockResult File::TryLockByteZero() {
  if (fd_ < 0) RaiseFatal(FatalCode::kInternal, path_, EBADF);
  if (io().RecordLock(fd_, F_WRLCK, 0, 1) == 0) return LockResult::kLocked;
  // Systems differ in which of the two codes fcntl gives for a lock held by another process, so
  // both count as held.
  return errno == EACCES || errno == EAGAIN ? LockResult::kHeldElsewhere : LockResult::kFailed;
}

void File::UnlockByteZero() noexcept {
  if (fd_ >= 0) io().RecordLock(fd_, F_UNLCK, 0, 1);
}

bool File::SameFileAs(const std::string& path) const {
  if (fd_ < 0) return false;
  struct stat by_fd;
  struct stat by_name;
  // Stat follows symbolic links, so a link that leads to the open file counts as the same file.
  if (io().FStat(fd_, &by_fd) != 0 || io().Stat(path.c_str(), &by_name) != 0) return false;
  return by_fd.st_dev == by_name.st_dev && by_fd.st_ino == by_name.st_ino;
}

// ---- directory search ----

std::string CaseFoldPattern(std::string_view name_pattern) {
  std::string out;
  for (char c : name_pattern) {
    char lo = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    char up = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    // Letters differ in their two forms, while digits, wildcards and bytes outside ASCII do not
    // and pass unchanged. "A*.1b" becomes "[aA]*.1[bB]".
    if (lo != up) {
      out += '[';
      out += lo;
      out += up;
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

FindResult DirSearch::First(std::string_view pattern) {
  size_t slash = pattern.rfind('/');
  if (slash == std::string_view::npos) return FindResult::kBadPattern;
  dir_ = std::string(pattern.substr(0, slash + 1));
  pattern_ = CaseFoldPattern(pattern.substr(slash + 1));
  // An object can be used for a second search, so the names and the position of the last one are
  // dropped first.
  names_.clear();
  next_ = 0;
  std::vector<std::string> all;
  if (files_->io().ListDir(dir_.c_str(), &all) != 0) {
    if (errno != ENOENT)
      std::fprintf(stderr, "opendir/_dos_findfirst error: %s\n", std::strerror(errno));
    return FindResult::kNoDirectory;
  }
  // The matching names are fixed here, so files created after First do not turn up in Next. With
  // no flags given to fnmatch, "*" also matches names that begin with a dot.
  for (std::string& name : all)
    if (::fnmatch(pattern_.c_str(), name.c_str(), 0) == 0) names_.push_back(std::move(name));
  return Advance(true);
}

FindResult DirSearch::Next() { return Advance(false); }

FindResult DirSearch::Advance(bool first) {
  while (next_ < names_.size()) {
    // The position moves on before the entry is examined, so neither a skipped name nor one that
    // cannot be examined is tried again.
    const std::string& name = names_[next_++];
    std::string path = dir_ + name;
    struct stat st;
    if (files_->io().Stat(path.c_str(), &st) != 0) {
      // Removed since the directory was listed: go on with the next.
      if (errno == ENOENT) continue;
      std::fprintf(stderr,
                   first ? "fstat error/_dos_findfirst: %s\n" : "fstat error/_dos_findnext: %s\n",
                   std::strerror(errno));
      return FindResult::kNone;
    }
    if (S_ISDIR(st.st_mode)) continue;
    entry_.name = name;
    // FIFOs, devices and sockets are returned as well, and a caller that wants to read the file
    // checks this flag.
    entry_.regular = S_ISREG(st.st_mode);
    entry_.path = path;
    entry_.size = static_cast<uint64_t>(st.st_size);
    entry_.mtime = st.st_mtime;
    entry_.dos_date = DosDateWord(st.st_mtime);
    entry_.dos_time = DosTimeWord(st.st_mtime);
    return FindResult::kFound;
  }
  return FindResult::kNone;
}

std::vector<DirEntry> FindAll(Files& files, std::string_view pattern) {
  std::vector<DirEntry> out;
  DirSearch s(files);
  // A bad pattern or an unreadable directory ends the loop at once, as does an entry that cannot
  // be examined. What was gathered before that is returned.
  for (FindResult r = s.First(pattern); r == FindResult::kFound; r = s.Next())
    out.push_back(s.entry());
  return out;
}

// ---- Files ----

std::string Files::Resolve(std::string_view name) const {
  if (name.find('/') != std::string_view::npos) return std::string(name);
  // No separator is inserted, so the program directory has to be set with its trailing slash:
  // "/opt/kv/" and "a.cfg" give "/opt/kv/a.cfg".
  return program_dir_ + std::string(name);
}

// Opens without blocking on a FIFO or device, then refuses anything but
// a regular file (errno EINVAL): a FIFO or /dev/zero named where a file
// of data is expected would otherwise hold the run forever. O_NONBLOCK
// changes nothing for a regular file.
int Files::OpenRegular(const std::string& path, int flags) const {
  int fd = io_->Open(path.c_str(), flags | O_NONBLOCK, 0);
  if (fd < 0) return fd;
  struct stat st;
  const bool stated = io_->FStat(fd, &st) == 0;
  if (stated && S_ISREG(st.st_mode)) return fd;
  // The reason is saved before the close, which may overwrite errno. OpenExisting and ReadWhole
  // choose their result by it.
  const int err = stated ? EINVAL : errno;
  io_->Close(fd);
  errno = err;
  return -1;
}

File Files::OpenExisting(const std::string& path, OpenMode mode, SourceLocation where) {
  int flags = mode == kReadWrite ? O_RDWR : O_RDONLY;
  for (;;) {
    int fd = OpenRegular(path, flags);
    if (fd >= 0) return File(*this, fd, path);
    // Permission denied is taken as a file in use, and the wait has no limit: a file whose mode
    // forbids the access holds the caller here until that changes.
    if (errno == EACCES) {
      Wait(5);
      continue;
    }
    if (errno == ENOENT) {
      if (mode == kMustExist) RaiseFatal(FatalCode::kMissingFile, path, ENOENT, where);
      return File();
    }
    RaiseFatal(FatalCode::kOpenCreate, path, errno, where);
  }
}

File Files::TryOpenOrCreate(const std::string& path, bool truncate) {
  int flags = O_RDWR | O_CREAT | (truncate ? O_TRUNC : 0);
  // Opened directly and not through OpenRegular, so a device such as /dev/null is accepted here.
  int fd = io_->Open(path.c_str(), flags, 0666);
  if (fd < 0) return File();
  return File(*this, fd, path);
}

File Files::OpenOrCreate(const std::string& path, bool truncate, SourceLocation where) {
  File f = TryOpenOrCreate(path, truncate);
  if (!f.is_open()) RaiseFatal(FatalCode::kOpenCreate, path, errno, where);
  return f;
}

File Files::TryOpenRead(const std::string& path) {
  int fd = OpenRegular(path, O_RDONLY);
  if (fd < 0) return File();
  return File(*this, fd, path);
}

void Files::MakeDirPath(std::string_view path) {
  std::string p(path);
  if (p.empty()) return;
  // With a closing slash every component ends in one, so the find in the loop below always
  // succeeds. "a/b" becomes "a/b/" and yields "a", then "a/b".
  if (p.back() != '/') p += '/';
  // The process umask is read by setting it, and set back at once.
  const mode_t process_mask = io_->UMask(0);
  io_->UMask(process_mask);
  // Both masks take bits away: an umask_ of 027 with a process umask of 022 leaves 0750.
  const mode_t mode = 0777 & ~umask_ & ~process_mask;
  // Starting behind the leading slash of an absolute path keeps the root from showing up as an
  // empty component.
  size_t pos = p[0] == '/' ? 1 : 0;
  while (pos < p.size()) {
    size_t slash = p.find('/', pos);
    std::string sub = p.substr(0, slash);
    pos = slash + 1;
    if (sub.empty() || sub.back() == '/') continue;  // doubled slashes
    struct stat st;
    if (io_->Stat(sub.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    // The result is ignored on purpose, as the Stat below decides. A directory that another
    // process made in the meantime is as good as one made here.
    io_->MkDir(sub.c_str(), mode);
    if (io_->Stat(sub.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      // Neither enterable nor creatable: stop, so that the remaining
      // components are not created anywhere else. The caller's next open
      // reports the problem.
      return;
    }
  }
}

namespace {

// True when both names lead to one file (a name that differs only in
// letter case on a filesystem that ignores case, or two hard links).
bool SameFile(SysIo& io, const std::string& a, const std::string& b) {
  struct stat sa;
  struct stat sb;
  return io.Stat(a.c_str(), &sa) == 0 && io.Stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// Removes a copy that did not finish, so that a partial file never stands
// where the whole one belongs; the source is still there.
class PartialTarget {
 public:
  PartialTarget(SysIo& io, const std::string& path) : io_(io), path_(path) {}
  PartialTarget(const PartialTarget&) = delete;
  PartialTarget& operator=(const PartialTarget&) = delete;
  // Runs on early returns and during unwinding alike, so the copy loop needs no clean-up of its
  // own. The path is held by reference and must outlive the object.
  ~PartialTarget() {
    if (!complete_) io_.Unlink(path_.c_str());
  }
  void Complete() { complete_ = true; }

 private:
  SysIo& io_;
  const std::string& path_;
  bool complete_ = false;
};

}  // namespace

void Files::WriteSynced(const std::string& path, std::string_view data, int create_flag,
                        std::optional<mode_t> mode) {
  // O_NOFOLLOW makes the open fail when the name is a symbolic link, so the data never goes to a
  // file somewhere else.
  const int fd = io_->Open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | create_flag, 0666);
  if (fd < 0) RaiseFatal(FatalCode::kOpenCreate, path, errno);
  File f(*this, fd, path);
  // CheckWrite raises for the first short write of the run and lets later ones through, as it does
  // ENXIO. This comparison catches those, so an incomplete file is never renamed into place.
  if (f.Write(data) != data.size()) RaiseFatal(FatalCode::kDiskFull, path, errno);
  if (io_->FDataSync(fd) != 0) RaiseFatal(FatalCode::kReadWrite, path, errno);
  // A failure is harmless: the file's data is what counts.
  if (mode) io_->ChMod(path.c_str(), *mode);
  // An explicit close reports a failure as fatal, where the destructor would swallow it, and does
  // so before any rename.
  f.Close();
}

void Files::SyncDirectoryOf(const std::string& path) {
  std::string dir = DirName(path);
  // A path without a slash lies in the current directory, which needs a name that can be opened.
  if (dir.empty()) dir = "./";
  const int fd = io_->Open(dir.c_str(), O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) return;
  io_->FDataSync(fd);
  io_->Close(fd);
}

void Files::RenameSynced(const std::string& from, const std::string& to) {
  // A rename cannot cross filesystems, so both names have to be on the same one. The directory is
  // committed afterwards, because before the rename there would be nothing to make last.
  if (io_->Rename(from.c_str(), to.c_str()) != 0) RaiseFatal(FatalCode::kRenameMove, to, errno);
  SyncDirectoryOf(to);
}

std::string ReadRest(File& f, size_t limit, bool* cut) {
  std::string out;
  char buf[8192];
  while (out.size() < limit) {
    // The request shrinks near the limit: with a limit of 10000 the calls ask for 8192 and then
    // 1808 bytes. The test for a cut reads one byte more, so asking for `cut` can leave the
    // position one past the text.
    const size_t n = f.Read(buf, std::min(sizeof buf, limit - out.size()));
    if (n == 0) break;
    out.append(buf, n);
  }
  // Only a text that reached the limit can have been cut: one more byte
  // tells.
  if (cut != nullptr) *cut = out.size() == limit && f.Read(buf, 1) > 0;
  return out;
}

FileText Files::ReadWhole(const std::string& path, size_t limit) {
  FileText t;
  File f = TryOpenRead(path);
  if (!f.is_open()) {
    t.status = errno == ENOENT ? FileReadStatus::kMissing : FileReadStatus::kUnreadable;
    return t;
  }
  t.status = FileReadStatus::kRead;
  t.text = ReadRest(f, limit, &t.cut);
  return t;
}

void Files::ReplaceFile(const std::string& path, std::string_view data, const std::string& aside) {
  struct stat st;
  std::optional<mode_t> mode;
  // Keeps the permission bits and drops the file type. When the path does not exist yet, mode
  // stays empty and the new file has the mode it was created with.
  if (io_->Stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  // The aside file is only ever a copy: whatever stops the replace, it goes.
  struct RemoveAside {
    Files& files;
    const std::string& aside;
    bool keep = false;
    ~RemoveAside() {
      if (!keep) files.Remove(aside);
    }
  } guard{*this, aside};
  WriteSynced(aside, data, O_TRUNC, mode);
  RenameSynced(aside, path);
  // After the rename the aside name no longer belongs to this call, so the guard must not delete
  // what may appear there.
  guard.keep = true;
}

MoveResult Files::Move(const std::string& from, const std::string& to) {
  if (from == to) return MoveResult::kMoved;
  struct stat st;
  // Without a source there is nothing to wait for.
  if (io_->LStat(from.c_str(), &st) != 0 && errno == ENOENT) return MoveResult::kSourceUnreadable;
  // Each failed try is followed by a wait, the last included, so the copy starts after about five
  // seconds. A move between filesystems, where a rename cannot work, takes this way too.
  for (int i = 0; i < 5; ++i) {
    if (io_->RenameNoReplace(from.c_str(), to.c_str()) == 0) return MoveResult::kMoved;
    if (errno == EEXIST) {
      // A name taken by a different file ends the attempts at once, since waiting is meant for
      // failures that may pass.
      if (!SameFile(*io_, from, to)) return MoveResult::kTargetExists;
      if (io_->Rename(from.c_str(), to.c_str()) == 0) return MoveResult::kMoved;
    }
    Wait(1);
  }
  return CopyAndRemove(from, to);
}

MoveResult Files::CopyAndRemove(const std::string& from, const std::string& to) {
  File src = TryOpenRead(from);
  if (!src.is_open()) return MoveResult::kSourceUnreadable;
  // O_EXCL carries the promise never to replace a file over to the copy, even if the name was
  // taken during the waits.
  int fd = io_->Open(to.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
  if (fd < 0) return errno == EEXIST ? MoveResult::kTargetExists : MoveResult::kTargetNotCreated;
  File dst(*this, fd, to);
  // Set up only after the exclusive create has succeeded. Any earlier, a failed open would delete
  // a file that belongs to someone else.
  PartialTarget partial(*io_, to);
  char buf[4096];
  for (;;) {
    size_t n = src.Read(buf, sizeof buf);
    if (n == 0) break;
    if (dst.Write(buf, n) != n) return MoveResult::kCopyShort;
  }
  // The source goes only once its contents are safely at the target.
  dst.Flush();
  dst.Close();
  // Comes after the close, so that a failure reported by Flush or Close still removes the target
  // while the source is there.
  partial.Complete();
  src.Close();
  if (io_->Unlink(from.c_str()) != 0) return MoveResult::kSourceKept;
  return MoveResult::kMoved;
}

std::optional<std::string> Files::FreeName(const std::string& path) const {
  // Taken when the name exists in any form (a dangling link included);
  // a name that cannot be examined cannot be promised free.
  auto is_free_name = [this](const std::string& name) -> std::optional<bool> {
    struct stat st;
    if (io_->LStat(name.c_str(), &st) == 0) return false;
    if (errno == ENOENT) return true;
    return std::nullopt;
  };
  std::optional<bool> is_free = is_free_name(path);
  if (!is_free) return std::nullopt;
  if (*is_free) return path;
  // The extension starts at the last "." of the file name itself.
  const size_t slash = path.rfind('/');
  const size_t base = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = path.rfind('.');
  // A dot in a directory name is no extension: "in.d/file" gives "in.d/file_1". For "in.d/a.bkt"
  // the first variant is "in.d/a_1.bkt".
  if (dot == std::string::npos || dot < base) dot = path.size();
  const std::string stem = path.substr(0, dot);
  const std::string extension = path.substr(dot);
  for (unsigned n = 1; n <= 9999; ++n) {
    std::string candidate = stem + "_" + std::to_string(n) + extension;
    is_free = is_free_name(candidate);
    if (!is_free) return std::nullopt;
    // The name was free at the moment of the check and is not reserved. Move still refuses it if
    // another process has taken it since.
    if (*is_free) return candidate;
  }
  return std::nullopt;
}

SpawnResult Files::RunShellCommand(const std::string& command) {
  const char* shell = std::getenv("SHELL");
  // The command reaches the shell as it is, so file names put into it need ShellQuote first. A
  // SHELL that is set but empty counts as unset.
  return io_->Spawn({shell && *shell ? shell : "/bin/sh", "-c", command});
}

void Files::Wait(unsigned seconds) {
  if (visual_sleep_) {
    static const char kSpinner[] = "|/-\\";
    // The backspace returns the cursor, so the next step overwrites this one. Without a newline
    // the text would stay in the buffer during the sleep, hence the flush.
    std::printf("%c\b", kSpinner[spinner_++ % 4]);
    std::fflush(stdout);
  }
  io_->Sleep(seconds);
}

bool Files::Exists(const std::string& path) const {
  struct stat st;
  // Stat follows links, so a dangling link does not exist here, although FreeName counts its name
  // as taken.
  return io_->Stat(path.c_str(), &st) == 0;
}

std::string Files::FindProgram(std::string_view name) const {
  if (name.empty()) return {};
  auto runnable = [this](const std::string& path) {
    struct stat st;
    return io_->Stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           io_->Access(path.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    return runnable(path) ? path : std::string();
  }
  const char* env = std::getenv("PATH");
  std::string_view dirs = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
  for (;;) {
    const size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    // An empty entry in PATH stands for the current directory: "/a::/b" searches "/a", "." and
    // "/b". A PATH that is set but empty therefore searches the current directory alone.
    if (dir.empty()) dir = ".";
    std::string path = dir + "/" + std::string(name);
    if (runnable(path)) return path;
    if (colon == std::string_view::npos) return {};
    dirs.remove_prefix(colon + 1);
  }
}

PrivateDir::PrivateDir(Files& files, std::string_view prefix) : files_(files) {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  if (base.back() != '/') base += '/';
  base += std::string(prefix) + "-" + std::to_string(files_.io().ProcessId()) + "-";
  for (unsigned n = 0;; ++n) {
    std::string dir = base + std::to_string(n);
    // mkdir fails when the name exists in any form, so success proves that the directory is new
    // and belongs to this object. With TMPDIR unset, prefix "kv" and process 1234 the first try is
    // "/tmp/kv-1234-0".
    if (files_.io().MkDir(dir.c_str(), 0700) == 0) {
      path_ = dir + "/";
      return;
    }
    // Only a taken name is worth another number; other failures would repeat. The numbers 0 to
    // 9999 are tried before giving up.
    if (errno != EEXIST || n == 9999) RaiseFatal(FatalCode::kOpenCreate, dir, errno);
  }
}

PrivateDir::~PrivateDir() {
  std::vector<std::string> names;
  // rmdir takes only an empty directory, so the files go first. Unlink does not remove
  // subdirectories, so users of the object keep their files directly in it.
  if (files_.io().ListDir(path_.c_str(), &names) == 0)
    for (const std::string& name : names) files_.io().Unlink((path_ + name).c_str());
  files_.io().RmDir(path_.c_str());
}

bool Files::IsRegularFile(const std::string& path) const {
  struct stat st;
  return io_->LStat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool Files::Remove(const std::string& path) const {
  return io_->Unlink(path.c_str()) == 0 || errno == ENOENT;
}

int64_t Files::SizeOf(const std::string& path) const {
  struct stat st;
  if (io_->Stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

std::string Files::LinkTarget(const std::string& path) const {
  std::string target;
  if (io_->ReadLink(path.c_str(), &target) != 0) return {};
  return target;
}

std::string Files::AbsolutePath(const std::string& path) const {
  if (!path.empty() && path[0] == '/') return path;
  std::string dir;
  if (io_->CurrentDir(&dir) != 0) return path;
  // The root directory already ends in a slash. From "/home/x" the path "././a" gives "/home/x/a",
  // while a ".." stays in the result as it is.
  if (dir.empty() || dir.back() != '/') dir += '/';
  std::string rest = path;
  while (rest.size() >= 2 && rest[0] == '.' && rest[1] == '/') rest.erase(0, 2);
  return dir + rest;
}

std::string Files::CanonicalPath(const std::string& path) const {
  std::string resolved;
  if (io_->RealPath(path.c_str(), &resolved) != 0) return {};
  return resolved;
}

// ---- output redirection ----

SilenceOutput::SilenceOutput(Files& files) : files_(&files) { Start(); }

void SilenceOutput::Start() {
  // Text still in the buffers was written before the silence began and has to reach the real
  // output before the descriptors change.
  std::fflush(stdout);
  std::fflush(stderr);
  SysIo& io = files_->io();
  int null_fd = io.Open("/dev/null", O_WRONLY, 0);
  if (null_fd < 0) return;
  saved_out_ = io.Dup(1);
  saved_err_ = io.Dup(2);
  // A stream is redirected only when its original was saved, since it could not be restored
  // otherwise. The -1 left in the field tells the destructor to leave that stream alone.
  if (saved_out_ >= 0) io.Dup2(null_fd, 1);
  if (saved_err_ >= 0) io.Dup2(null_fd, 2);
  io.Close(null_fd);
}

SilenceOutput::~SilenceOutput() {
  // Text buffered during the silence must go to /dev/null; flushed after the restore, it would
  // appear on the real output.
  std::fflush(stdout);
  std::fflush(stderr);
  SysIo& io = files_->io();
  if (saved_out_ >= 0) {
    io.Dup2(saved_out_, 1);
    io.Close(saved_out_);
  }
  if (saved_err_ >= 0) {
    io.Dup2(saved_err_, 2);
    io.Close(saved_err_);
  }
}

std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    // Nothing can be escaped inside single quotes, so the quoting is closed, an escaped quote
    // added and the quoting opened again: it's becomes 'it'\''s'. An empty text gives '', which
    // the shell still counts as a word.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

std::string DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  // DirName and BaseName split at the same slash, so joining their results gives the path back:
  // "a/b.c" is "a/" and "b.c", and "a/" is "a/" and "".
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash + 1));
}

std::string BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace kv
