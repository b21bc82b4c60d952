#include "run/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "run/dates.h"
#include "run/fatal.h"

namespace kv {

// ---- File ----

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    files_ = o.files_;
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

size_t File::Read(void* buf, size_t n, SourceLocation where) {
  if (fd_ < 0) RaiseFatal(FatalCode::kInternal, path_, EBADF, where);
  SysIo& io = files_ ? files_->io() : RealSysIo();
  size_t total = 0;
  auto* p = static_cast<uint8_t*>(buf);
  while (total < n) {
    ssize_t r = io.Read(fd_, p + total, n - total);
    if (r < 0) RaiseFatal(FatalCode::kReadWrite, path_, errno, where);
    if (r == 0) break;
    total += static_cast<size_t>(r);
  }
  return total;
}

size_t File::Write(const void* buf, size_t n, SourceLocation where) {
  if (fd_ < 0) RaiseFatal(FatalCode::kInternal, path_, EBADF, where);
  if (n == 0) return 0;
  SysIo& io = files_ ? files_->io() : RealSysIo();
  ssize_t r = io.Write(fd_, buf, n);
  if (r < 0) {
    if (errno == ENXIO) return 0;
    RaiseFatal(FatalCode::kReadWrite, path_, errno, where);
  }
  if (static_cast<size_t>(r) < n && files_ && !files_->short_write_seen()) {
    files_->note_short_write();
    RaiseFatal(FatalCode::kDiskFull, path_, errno, where);
  }
  return static_cast<size_t>(r);
}

size_t File::ReadAt(uint64_t offset, void* buf, size_t n, SourceLocation where) {
  Seek(static_cast<int64_t>(offset));
  return Read(buf, n, where);
}

void File::WriteAt(uint64_t offset, const void* buf, size_t n, SourceLocation where) {
  Seek(static_cast<int64_t>(offset));
  Write(buf, n, where);
}

uint64_t File::Seek(int64_t offset, int whence) {
  if (fd_ < 0) RaiseFatal(FatalCode::kInternal, path_, EBADF);
  off_t r = ::lseek(fd_, offset, whence);
  if (r < 0) RaiseFatal(FatalCode::kReadWrite, path_, errno);
  return static_cast<uint64_t>(r);
}

uint64_t File::Tell() { return Seek(0, SEEK_CUR); }

uint64_t File::Length() const {
  if (fd_ < 0) RaiseFatal(FatalCode::kInternal, path_, EBADF);
  struct stat st;
  if (::fstat(fd_, &st) != 0) RaiseFatal(FatalCode::kReadWrite, path_, errno);
  return static_cast<uint64_t>(st.st_size);
}

void File::Truncate(uint64_t length) {
  if (fd_ < 0) RaiseFatal(FatalCode::kInternal, path_, EBADF);
  if (::ftruncate(fd_, static_cast<off_t>(length)) != 0)
    RaiseFatal(FatalCode::kReadWrite, path_, errno);
}

void File::Flush() {
  if (fd_ >= 0 && files_ && files_->safe_writes()) ::sync();
}

bool File::Time(uint16_t* dos_date, uint16_t* dos_time) const {
  struct stat st;
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) {
    std::fprintf(stderr, "fstat/_dos_getftime error: %s\n", std::strerror(errno));
    return false;
  }
  *dos_date = DosDateWord(st.st_mtime);
  *dos_time = DosTimeWord(st.st_mtime);
  return true;
}

void File::Close() {
  if (fd_ < 0) RaiseFatal(FatalCode::kInternal, path_, EBADF);
  ::close(fd_);
  fd_ = -1;
}

int File::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

// ---- directory search ----

std::string CaseFoldPattern(std::string_view name_pattern) {
  std::string out;
  for (char c : name_pattern) {
    char lo = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    char up = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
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

int DirSearch::First(std::string_view pattern) {
  size_t slash = pattern.rfind('/');
  if (slash == std::string_view::npos) return kFindBadPattern;
  dir_ = std::string(pattern.substr(0, slash + 1));
  pattern_ = CaseFoldPattern(pattern.substr(slash + 1));
  names_.clear();
  next_ = 0;
  DIR* d = ::opendir(dir_.c_str());
  if (d == nullptr) {
    if (errno != ENOENT)
      std::fprintf(stderr, "opendir/_dos_findfirst error: %s\n", std::strerror(errno));
    return kFindNoDirectory;
  }
  while (struct dirent* e = ::readdir(d)) {
    if (::fnmatch(pattern_.c_str(), e->d_name, 0) == 0) names_.emplace_back(e->d_name);
  }
  ::closedir(d);
  return Advance(true);
}

int DirSearch::Next() { return Advance(false); }

int DirSearch::Advance(bool first) {
  while (next_ < names_.size()) {
    const std::string& name = names_[next_++];
    std::string path = dir_ + name;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      // Removed since the directory was listed: go on with the next.
      if (errno == ENOENT) continue;
      std::fprintf(stderr,
                   first ? "fstat error/_dos_findfirst: %s\n" : "fstat error/_dos_findnext: %s\n",
                   std::strerror(errno));
      return kFindNone;
    }
    if (S_ISDIR(st.st_mode)) continue;
    entry_.name = name;
    entry_.path = path;
    entry_.size = static_cast<uint64_t>(st.st_size);
    entry_.mtime = st.st_mtime;
    entry_.dos_date = DosDateWord(st.st_mtime);
    entry_.dos_time = DosTimeWord(st.st_mtime);
    return kFindOk;
  }
  return kFindNone;
}

std::vector<DirEntry> FindAll(std::string_view pattern) {
  std::vector<DirEntry> out;
  DirSearch s;
  for (int r = s.First(pattern); r == kFindOk; r = s.Next()) out.push_back(s.entry());
  return out;
}

// ---- Files ----

std::string Files::Resolve(std::string_view name) const {
  if (name.find('/') != std::string_view::npos) return std::string(name);
  return program_dir_ + std::string(name);
}

File Files::OpenExisting(const std::string& path, OpenMode mode, SourceLocation where) {
  int flags = mode == kReadWrite ? O_RDWR : O_RDONLY;
  for (;;) {
    int fd = io_->Open(path.c_str(), flags, 0);
    if (fd >= 0) return File(this, fd, path);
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
  int fd = io_->Open(path.c_str(), flags, 0666);
  if (fd < 0) return File();
  return File(this, fd, path);
}

File Files::OpenOrCreate(const std::string& path, bool truncate, SourceLocation where) {
  File f = TryOpenOrCreate(path, truncate);
  if (!f.is_open()) RaiseFatal(FatalCode::kOpenCreate, path, errno, where);
  return f;
}

File Files::TryOpenRead(const std::string& path) {
  int fd = io_->Open(path.c_str(), O_RDONLY, 0);
  if (fd < 0) return File();
  return File(this, fd, path);
}

void Files::MakeDirPath(std::string_view path) {
  std::string p(path);
  if (p.empty()) return;
  if (p.back() != '/') p += '/';
  mode_t mode = 0777 & ~umask_;
  size_t pos = p[0] == '/' ? 1 : 0;
  while (pos < p.size()) {
    size_t slash = p.find('/', pos);
    std::string sub = p.substr(0, slash);
    pos = slash + 1;
    if (sub.empty() || sub.back() == '/') continue;  // doubled slashes
    struct stat st;
    if (::stat(sub.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    // Create with exactly the configured mode, whatever the process umask.
    ::mkdir(sub.c_str(), mode);
    ::chmod(sub.c_str(), mode);
    if (::stat(sub.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      // Neither enterable nor creatable: stop, so that the remaining
      // components are not created anywhere else. The caller's next open
      // reports the problem.
      return;
    }
  }
}

int Files::RenameOrMove(const std::string& from, const std::string& to) {
  if (from == to) return 0;
  ::unlink(to.c_str());
  for (int i = 0; i < 5; ++i) {
    if (io_->Rename(from.c_str(), to.c_str()) == 0) return 0;
    Wait(1);
  }
  File src = TryOpenRead(from);
  if (!src.is_open()) return -1;
  int fd = io_->Open(to.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) return -2;
  File dst(this, fd, to);
  char buf[4096];
  for (;;) {
    size_t n = src.Read(buf, sizeof buf);
    if (n == 0) break;
    dst.Write(buf, n);
  }
  src.Close();
  dst.Close();
  ::unlink(from.c_str());
  return 0;
}

int Files::RunShell(const std::string& command) {
  const char* shell = std::getenv("SHELL");
  return io_->Spawn({shell && *shell ? shell : "/bin/sh", "-c", command});
}

void Files::Wait(unsigned seconds) {
  if (visual_sleep_) {
    static const char kSpinner[] = "|/-\\";
    std::printf("%c\b", kSpinner[spinner_++ % 4]);
    std::fflush(stdout);
  }
  io_->Sleep(seconds);
}

bool Files::Exists(const std::string& path) const {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool Files::Remove(const std::string& path) const {
  return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

int64_t Files::SizeOf(const std::string& path) const {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

// ---- output redirection ----

SilenceOutput::SilenceOutput() {
  std::fflush(stdout);
  std::fflush(stderr);
  int null_fd = ::open("/dev/null", O_WRONLY);
  if (null_fd < 0) return;
  saved_out_ = ::dup(1);
  saved_err_ = ::dup(2);
  ::dup2(null_fd, 1);
  ::dup2(null_fd, 2);
  ::close(null_fd);
}

SilenceOutput::~SilenceOutput() {
  std::fflush(stdout);
  std::fflush(stderr);
  if (saved_out_ >= 0) {
    ::dup2(saved_out_, 1);
    ::close(saved_out_);
  }
  if (saved_err_ >= 0) {
    ::dup2(saved_err_, 2);
    ::close(saved_err_);
  }
}

std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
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
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash + 1));
}

std::string BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace kv
