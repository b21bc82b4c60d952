#include "outbound/busy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "config/line_reader.h"
#include "outbound/flow.h"
#include "run/crc32.h"
#include "run/text.h"

namespace kv {

// Flags already held are deleted before the new ones are taken over. The source's list is emptied,
// so that its own Release cannot delete files that now belong here.
BusyFlags& BusyFlags::operator=(BusyFlags&& o) noexcept {
  if (this != &o) {
    Release();
    files_ = o.files_;
    held_ = std::move(o.held_);
    busy_ = o.busy_;
    o.held_.clear();
  }
  return *this;
}

// Removes in the reverse order of creation. The cleared list makes a second call harmless.
void BusyFlags::Release() noexcept {
  if (files_ != nullptr)
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) files_->Remove(*it);
  held_.clear();
}

// The CRC starts from all ones, and the address is in its short form unless the link is a point.
// Upper-case digits are part of the file name.
std::string FrontDoorFlagName(const FtnAddress& link) {
  std::string text = link.is_point() ? ToString(link) : ToShortString(link);
  return ToUpper(Format("%08lx", static_cast<unsigned long>(Crc32Update(0xFFFFFFFFu, text))));
}

std::string FlagHostName() {
  // One byte is kept back so that the name stays terminated even when it is cut.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == 0) return "localhost";
  std::string host(buf);
  // Judge splits the flag's second line at white space and compares one word with this name, so
  // the name may not contain any.
  for (char& c : host)
    if (IsBlank(c) || c == '\r' || c == '\n') c = '_';
  return host;
}

FlagCreate CreateFlagFile(Files& files, const std::string& path) {
  // Written whole under a name of this process first, then given the
  // flag's name only if no flag has it: a run killed at any moment leaves
  // either no flag or one that says whose it is.
  SysIo& io = files.io();
  const long pid = static_cast<long>(io.ProcessId());
  std::string temp = path + Format(".%ld", pid);
  std::string text =
      std::string(kBusyFlagText) + "\r\n" + Format("%ld %s\r\n", pid, FlagHostName().c_str());
  int fd = io.Open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return FlagCreate::kFailed;
  bool written = io.Write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  bool closed = io.Close(fd) == 0;
  if (!written || !closed) {
    io.Unlink(temp.c_str());
    return FlagCreate::kFailed;
  }
  if (io.RenameNoReplace(temp.c_str(), path.c_str()) != 0) {
    int saved = errno;
    io.Unlink(temp.c_str());
    return saved == EEXIST ? FlagCreate::kExists : FlagCreate::kFailed;
  }
  return FlagCreate::kCreated;
}

namespace {

// Besides the verdict, this keeps the file's status for the SameFile check and the owner for the
// log.
struct Judged {
  FlagVerdict verdict = FlagVerdict::kGone;
  struct stat st {};
  long pid = 0;
  std::string host;
};

Judged Judge(Files& files, const std::string& path, uint32_t max_age_minutes, time_t now) {
  Judged j;
  if (files.io().LStat(path.c_str(), &j.st) != 0) {
    j.verdict = errno == ENOENT ? FlagVerdict::kGone : FlagVerdict::kLive;
    return j;
  }
  j.verdict = FlagVerdict::kLive;
  // Ours: our text, then "<pid> <host>" on the next line.
  if (S_ISREG(j.st.st_mode)) {
    File f = files.TryOpenRead(path);
    char buf[256];
    size_t n = f.is_open() ? f.PRead(0, buf, sizeof buf) : 0;
    std::string text(buf, n);
    if (StartsWith(text, kBusyFlagText)) {
      size_t line = text.find('\n', kBusyFlagText.size());
      std::vector<std::string> words = line == std::string::npos
                                           ? std::vector<std::string>{}
                                           : SplitWords(text.substr(line + 1));
      if (words.size() >= 2 && !words[0].empty() &&
          words[0].find_first_not_of("0123456789") == std::string::npos && words[0].size() < 10) {
        j.pid = std::stol(words[0]);
        j.host = words[1];
      }
    }
  }
  if (j.pid > 0 && j.host == FlagHostName() && files.io().Kill(static_cast<pid_t>(j.pid), 0) != 0 &&
      errno == ESRCH) {
    j.verdict = FlagVerdict::kDeadOwner;
    return j;
  }
  if (max_age_minutes != 0 && now - j.st.st_mtime >= static_cast<time_t>(max_age_minutes) * 60)
    j.verdict = FlagVerdict::kTooOld;
  return j;
}

// Inode numbers can be reused after a deletion, so size and time are compared as well.
bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtime == b.st_mtime;
}

}  // namespace

FlagVerdict JudgeFlag(Files& files, const std::string& path, uint32_t max_age_minutes, time_t now) {
  return Judge(files, path, max_age_minutes, now).verdict;
}

bool TakeOverStaleFlag(RunIo run, const Config& cfg, const std::string& path, time_t now) {
  Judged j = Judge(run.files, path, cfg.busy_flag_max_age, now);
  if (j.verdict == FlagVerdict::kGone) return true;
  if (j.verdict == FlagVerdict::kLive) return false;
  // Renamed aside first: of two runs that found the flag stale, only one
  // can move it, and the file moved is checked to be the one judged (not
  // a fresh flag that the other run made after removing the stale one).
  SysIo& io = run.files.io();
  std::string aside = path + Format(".%ld", static_cast<long>(io.ProcessId()));
  if (io.Rename(path.c_str(), aside.c_str()) != 0) return false;
  struct stat moved {};
  if (io.LStat(aside.c_str(), &moved) != 0 || !SameFile(moved, j.st)) {
    // Someone's live flag: it goes back where it was.
    if (io.RenameNoReplace(aside.c_str(), path.c_str()) != 0)
      run.Log(1, Format("??? Busy flag %s left as %s", path.c_str(), aside.c_str()));
    return false;
  }
  run.files.Remove(aside);
  std::string why = j.verdict == FlagVerdict::kDeadOwner
                        ? Format("its process %ld on %s is gone", j.pid, j.host.c_str())
                        : Format("%ld minutes old", static_cast<long>((now - j.st.st_mtime) / 60));
  run.Log(2, Format("Stale busy flag %s taken over: %s", path.c_str(), why.c_str()));
  return true;
}

void ClearDeadFlags(RunIo run, const Config& cfg, time_t now) {
  if (cfg.outbound.empty()) return;
  for (const DirEntry& e : FindAll(run.files, cfg.outbound + "/*.bsy")) {
    if (JudgeFlag(run.files, e.path, 0, now) != FlagVerdict::kDeadOwner) continue;
    TakeOverStaleFlag(run, cfg, e.path, now);
  }
}

BusyFlags BusyFlags::Acquire(RunIo run, const Config& cfg, const FtnAddress& link) {
  BusyFlags g;
  g.files_ = &run.files;
  bool verbose = cfg.log_level > 10;
  std::string addr = ToString(link);
  auto busy = [&](unsigned level, const std::string& msg) {
    if (verbose) run.Log(level, msg);
    g.Release();
    g.busy_ = true;
    return std::move(g);
  };

  if (!cfg.do_not_check_bsy) {
    std::string dir = LinkOutboundDir(cfg, link);
    run.files.MakeDirPath(dir);
    std::string bsy = dir + NodeName(link) + ".bsy";
    // Ours is made first and the others are looked at while we hold it.
    FlagCreate made = CreateFlagFile(run.files, bsy);
    if (made == FlagCreate::kExists && TakeOverStaleFlag(run, cfg, bsy, run.files.Now()))
      made = CreateFlagFile(run.files, bsy);
    switch (made) {
      case FlagCreate::kCreated: g.held_.push_back(bsy); break;
      case FlagCreate::kExists:
        return busy(3, Format("Bink busy flag %s for %s detected", bsy.c_str(), addr.c_str()));
      case FlagCreate::kFailed:
        return busy(11,
                    Format("Bink busy flag %s for %s create failed", bsy.c_str(), addr.c_str()));
    }
    // Flags of ours that a killed run was still writing (under the name of
    // its process) are of no use to anyone.
    for (const DirEntry& e : FindAll(run.files, bsy + ".*")) {
      std::string pid = e.name.substr(e.name.rfind('.') + 1);
      if (pid.empty() || pid.size() > 9 || pid.find_first_not_of("0123456789") != std::string::npos)
        continue;
      if (run.files.io().Kill(static_cast<pid_t>(std::stol(pid)), 0) != 0 && errno == ESRCH)
        run.files.Remove(e.path);
    }
    std::string csy = dir + NodeName(link) + ".csy";
    if (!cfg.do_not_check_csy && run.files.Exists(csy) &&
        !TakeOverStaleFlag(run, cfg, csy, run.files.Now()))
      return busy(3, Format("Bink busy flag %s for %s detected", csy.c_str(), addr.c_str()));
  }

  if (!cfg.do_not_check_fd && !cfg.flag_directory.empty()) {
    std::string name = FrontDoorFlagName(link);
    std::string ours = cfg.flag_directory + name + ".`ff";
    FlagCreate made = CreateFlagFile(run.files, ours);
    if (made == FlagCreate::kExists && TakeOverStaleFlag(run, cfg, ours, run.files.Now()))
      made = CreateFlagFile(run.files, ours);
    switch (made) {
      case FlagCreate::kCreated: g.held_.push_back(ours); break;
      case FlagCreate::kExists:
        return busy(3, Format("FD busy flag %s\\%s for %s detected", cfg.flag_directory.c_str(),
                              BaseName(ours).c_str(), addr.c_str()));
      case FlagCreate::kFailed:
        return busy(11, Format("FD busy flag %s for %s create failed", ours.c_str(), addr.c_str()));
    }
    for (const DirEntry& e : FindAll(run.files, cfg.flag_directory + name + ".`*")) {
      if (e.path == ours || TakeOverStaleFlag(run, cfg, e.path, run.files.Now())) continue;
      return busy(3, Format("FD busy flag %s\\%s for %s detected", cfg.flag_directory.c_str(),
                            e.name.c_str(), addr.c_str()));
    }
  }
  return g;
}

}  // namespace kv
