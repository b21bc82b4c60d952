/*
 * Splits configuration text into lines, names new and backup files, and replaces files whole by
 * two routes. RewriteConfigFile goes all the way at once: read, edit, write the new file, compare,
 * back up, rename. ConfigStage spreads this over a request: Edit gathers the texts in pending_,
 * Prepare writes them out and compares, and the renames are the caller's. Both routes detect
 * foreign changes by comparing Snapshots, and both hold a RemoveUnlessKept on each new file until
 * it may stay.
 */
#include "manager/config_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "run/fatal.h"
#include "run/text.h"

namespace kv {
namespace {

constexpr int kAttempts = 3;
constexpr char kBackupExtension[] = ".bak";

bool IsLineEnd(char c) { return c == '\r' || c == '\n' || c == '\x1a'; }

// The usual backup name: the file name's first "." after its first
// character starts what is replaced.
std::string PlainBackupName(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t name = slash == std::string::npos ? 0 : slash + 1;
  // The search starts one past the name's first character, so ".kv.cfg" is cut at its second dot
  // and gives ".kv.bak", while "a.b.cfg" is cut at the first and gives "a.bak".
  const size_t dot = path.find('.', name + 1);
  if (dot == std::string::npos) return path + kBackupExtension;
  return path.substr(0, dot) + kBackupExtension;
}

// A file as read: its text and what tells whether it changed since.
struct Snapshot {
  std::string text;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime {};
  mode_t mode = 0644;

  // Comparing the text as well catches a change that kept size and time. Another inode counts as a
  // change even when the text is equal; the mode is not compared.
  bool SameFile(const Snapshot& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && text == o.text;
  }
};

Snapshot ReadSnapshot(Files& files, const std::string& path) {
  File f = files.OpenExisting(path, Files::kReadOnly);
  if (!f.is_open()) RaiseFatal(FatalCode::kOpenCreate, path, errno);
  Snapshot s;
  struct stat st;
  if (files.io().FStat(f.fd(), &st) != 0) RaiseFatal(FatalCode::kReadWrite, path, errno);
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtime = st.st_mtim;
  s.mode = st.st_mode & 07777;
  s.text = ReadRest(f);
  f.Close();
  return s;
}

// Removes a file that was being written when the run ended early, so that
// no half-written configuration is left beside the real one.
class RemoveUnlessKept {
 public:
  RemoveUnlessKept(Files& files, std::string path) : files_(files), path_(std::move(path)) {}
  RemoveUnlessKept(const RemoveUnlessKept&) = delete;
  RemoveUnlessKept& operator=(const RemoveUnlessKept&) = delete;
  ~RemoveUnlessKept() {
    if (!kept_) files_.Remove(path_);
  }
  void Keep() { kept_ = true; }

 private:
  Files& files_;
  std::string path_;
  bool kept_ = false;
};

}  // namespace

std::vector<ConfigLine> SplitConfigLines(std::string_view content) {
  std::vector<ConfigLine> lines;
  size_t pos = 0;
  while (pos < content.size()) {
    size_t end = pos;
    while (end < content.size() && !IsLineEnd(content[end])) ++end;
    size_t next = end;
    while (next < content.size() && IsLineEnd(content[next])) ++next;
    // Joining each text and end in order gives the content back: "a\n\nb" yields "a" with "\n\n",
    // then "b" with an empty end. The views point into the content and must not outlive it.
    lines.push_back({content.substr(pos, end - pos), content.substr(end, next - end)});
    pos = next;
  }
  return lines;
}

std::vector<std::string> ConfigFileSet(const Config& cfg) {
  std::vector<std::string> set;
  auto add = [&set](const std::string& p) {
    if (!p.empty() && std::find(set.begin(), set.end(), p) == set.end()) set.push_back(p);
  };
  add(cfg.config_path);
  for (const std::string& include : cfg.includes) add(include);
  return set;
}

std::string NewFileName(const std::string& path) {
  if (path.empty() || path.back() == '_') return path + "_";
  return path.substr(0, path.size() - 1) + "_";
}

std::string BackupName(const std::string& path, const std::vector<std::string>& set) {
  const std::string plain = PlainBackupName(path);
  bool clash = plain == path;
  // The test works both ways: kelvane.cfg and kelvane.areas each find the other's kelvane.bak, so
  // they become kelvane.cfg.bak and kelvane.areas.bak whichever is asked for first.
  for (const std::string& other : set)
    if (other != path && (other == plain || PlainBackupName(other) == plain)) clash = true;
  return clash ? path + kBackupExtension : plain;
}

RewriteResult RewriteConfigFile(Files& files, const std::string& path, const std::string& backup,
                                const ConfigEdit& edit) {
  // A name that is a symbolic link keeps being one: the file it points to
  // is what is rewritten.
  std::string target = files.CanonicalPath(path);
  if (target.empty()) target = path;
  const std::string fresh = NewFileName(target);

  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const Snapshot before = ReadSnapshot(files, target);
    const std::string text = edit(before.text);
    if (text == before.text) return RewriteResult::kUnchanged;

    // Set up before the write, so that a partly written file is removed too; the continue below
    // also runs its destructor before the next attempt.
    RemoveUnlessKept fresh_guard(files, fresh);
    files.WriteSynced(fresh, text, O_TRUNC, before.mode);
    // Another program may have written the file since it was read: its
    // change must not be lost under ours.
    if (!ReadSnapshot(files, target).SameFile(before)) continue;

    // A backup name equal to the target is skipped, since unlinking it would delete the
    // configuration itself. Otherwise the old backup goes first, because O_EXCL refuses an
    // existing name; a backup that was not there is no error.
    if (backup != target) {
      files.io().Unlink(backup.c_str());
      files.WriteSynced(backup, before.text, O_EXCL, before.mode);
    }
    files.RenameSynced(fresh, target);
    fresh_guard.Keep();
    return RewriteResult::kRewritten;
  }
  return RewriteResult::kChangedMeanwhile;
}

RewriteResult ConfigStage::Edit(const std::string& path, const std::string& backup,
                                const ConfigEdit& edit) {
  if (refuse_) return RewriteResult::kChangedMeanwhile;
  std::string target = files_.CanonicalPath(path);
  if (target.empty()) target = path;
  // Entries are matched by the resolved name, so a symbolic link and the file it names share one
  // pending text.
  auto it = std::find_if(pending_.begin(), pending_.end(),
                         [&target](const Pending& p) { return p.target == target; });
  if (it == pending_.end()) {
    // The first edit fixes the state that Prepare compares with the disk and the text it writes as
    // backup. An edit that changes nothing leaves no entry.
    const Snapshot s = ReadSnapshot(files_, target);
    const std::string text = edit(s.text);
    if (text == s.text) return RewriteResult::kUnchanged;
    Pending p;
    p.target = target;
    p.backup = backup;
    p.before = s.text;
    p.dev = s.dev;
    p.ino = s.ino;
    p.size = s.size;
    p.mtime = s.mtime;
    p.mode = s.mode;
    p.text = text;
    pending_.push_back(std::move(p));
    return RewriteResult::kRewritten;
  }
  std::string text = edit(it->text);
  if (text == it->text) return RewriteResult::kUnchanged;
  it->text = std::move(text);
  return RewriteResult::kRewritten;
}

bool ConfigStage::Prepare(std::vector<std::pair<std::string, std::string>>* renames,
                          std::string* changed) {
  renames->clear();
  // Held through pointers because a guard cannot be copied or moved. Leaving before Keep removes
  // every new file written so far.
  std::vector<std::unique_ptr<RemoveUnlessKept>> guards;
  for (const Pending& p : pending_) {
    const std::string fresh = NewFileName(p.target);
    guards.push_back(std::make_unique<RemoveUnlessKept>(files_, fresh));
    files_.WriteSynced(fresh, p.text, O_TRUNC, p.mode);
    if (p.backup != p.target) {
      files_.io().Unlink(p.backup.c_str());
      files_.WriteSynced(p.backup, p.before, O_EXCL, p.mode);
    }
    renames->emplace_back(fresh, p.target);
  }
  // Done in a second pass, after all the writes, so that little time lies between the comparison
  // and the caller's renames.
  for (const Pending& p : pending_) {
    Snapshot first;
    first.text = p.before;
    first.dev = p.dev;
    first.ino = p.ino;
    first.size = p.size;
    first.mtime = p.mtime;
    // Another program may have written the file since it was read: its
    // change must not be lost under ours.
    if (!ReadSnapshot(files_, p.target).SameFile(first)) {
      *changed = p.target;
      renames->clear();
      return false;
    }
  }
  // The new files must outlive this call, as the caller has yet to rename them.
  for (auto& g : guards) g->Keep();
  return true;
}

}  // namespace kv
