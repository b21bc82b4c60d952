#pragma once

// Rewriting the configuration files. The Echo Manager changes a
// configuration file only as a whole: the new text goes to the file's
// name with its last character replaced by "_", is written completely and
// committed to disk, the text it replaces is kept as the backup (the name
// with everything from the first "." of the file name on replaced by
// ".bak"), and only then does the new file take the name, in one rename
// that replaces the old file. At every moment the name holds either the
// whole old text or the whole new one.
//
// A file that a sysop (or anything else) changes while it is rewritten is
// not overwritten: the file is compared with what was read just before
// the rename, and on a difference the new text is thrown away and the edit
// is made again on the file as it is now; after three such attempts the
// file is left alone and the caller is told.
//
// Errors: a file that cannot be read, or whose new file or backup cannot
// be created, is fatal error 2; a failed write, sync or close is fatal 7
// (or 11 for a short write), a failed rename fatal 13. In each of these
// cases the old file is left as it was and the new file is removed.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>
#include <ctime>

#include "config/config.h"
#include "run/files.h"

namespace kv {

// One line of a configuration text: its text without line end, and the
// line end that follows it (all CR, LF and Ctrl-Z characters up to the
// next line, so blank lines travel with the line before them).
struct ConfigLine {
  std::string_view text;
  std::string_view end;
};
// The lines of a text in order; a text that begins with line ends has a
// first line of empty text.
std::vector<ConfigLine> SplitConfigLines(std::string_view content);

// The files the Echo Manager edits: the main configuration file, then
// every included file in the order they were read, each once.
std::vector<std::string> ConfigFileSet(const Config& cfg);

// The new file of `path`: its last character replaced by "_" (a name that
// already ends in "_" gets one more).
std::string NewFileName(const std::string& path);
// The backup of `path` among the files of `set`: everything from the
// first "." of the file name (not of a directory, not a leading ".")
// replaced by ".bak", ".bak" appended when there is none. When that name
// is the file itself or the backup name of another file of the set
// (kelvane.cfg and kelvane.areas), ".bak" is appended to the whole name
// instead, so that no backup replaces another.
std::string BackupName(const std::string& path, const std::vector<std::string>& set);

enum class RewriteResult {
  kRewritten,         // the new text has the name, the old one is the backup
  kUnchanged,         // the edit changed nothing: the file was not touched
  kChangedMeanwhile,  // the file kept changing while it was rewritten: left alone
};

// The edit of one attempt: the file's text in, the new text out. It may be
// called more than once (each attempt reads the file anew), so it must
// start afresh every time.
using ConfigEdit = std::function<std::string(std::string_view old_text)>;

// Rewrites `path` through `edit`, keeping the old text as `backup`.
RewriteResult RewriteConfigFile(Files& files, const std::string& path, const std::string& backup,
                                const ConfigEdit& edit);

// The configuration edits of one Echo Manager request, kept in memory until
// the request's answer is committed: an edit of a file sees the file as the
// request's earlier edits left it. The files on disk change only through
// Prepare (new files and backups written beside them) and the renames the
// caller makes afterwards (see answer_journal.h).
class ConfigStage {
 public:
  explicit ConfigStage(Files& files) : files_(files) {}

  // Edits `path` (the file a symbolic link names, when it is one): the edit
  // gets the text as the request left it. kRewritten when the text changed,
  // kUnchanged when not; kChangedMeanwhile while edits are refused.
  RewriteResult Edit(const std::string& path, const std::string& backup, const ConfigEdit& edit);
  bool empty() const { return pending_.empty(); }
  // While set, every edit is refused (kChangedMeanwhile) and nothing is
  // read: the request is answered without changing the configuration.
  void set_refuse(bool on) { refuse_ = on; }
  // Forgets every edit.
  void Clear() { pending_.clear(); }

  // Writes the new text of every edited file under its new-file name and
  // the text it replaces as its backup, each committed to disk, and gives
  // the (new file, file) pairs to rename. False, with `changed` naming the
  // file, when a file has changed on disk since the request first read it
  // (looked at once the new files are written, just before the caller
  // commits): then the new files are removed and the answer must be made
  // again on the file as it is now.
  bool Prepare(std::vector<std::pair<std::string, std::string>>* renames, std::string* changed);

 private:
  struct Pending {
    std::string target;  // the file itself (symbolic links followed)
    std::string backup;
    std::string before;  // the text read first
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtime {};
    mode_t mode = 0644;
    std::string text;  // the text after the request's edits
  };

  Files& files_;
  std::vector<Pending> pending_;
  bool refuse_ = false;
};

}  // namespace kv
