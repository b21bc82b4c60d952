#pragma once

// The log file and the BadLog.
//
// A log line starts with its line break: CR LF, the time stamp (the clock
// of the Files' seam, seconds rounded down to an even number), a blank,
// optionally the level as "[%2u] ", and the message. The file is opened
// lazily and, unless told to stay open, closed again after every write, so
// that other programs may append to the same file between our lines.
//
// Errors: a log that can be neither opened nor created is fatal error 2
// (logging is off then); write errors are fatal (7, 11); a BadLog that
// cannot be written is reported on the screen and skipped.

#include <string>
#include <string_view>

#include "run/address.h"
#include "run/files.h"

namespace kv {

class Logger {
 public:
  explicit Logger(Files& files) : files_(&files) {}

  void Configure(std::string path, unsigned level, bool show_level, bool keep_open) {
    path_ = std::move(path);
    level_ = level;
    show_level_ = show_level;
    keep_open_ = keep_open;
  }
  unsigned level() const { return level_; }
  const std::string& path() const { return path_; }
  // Set once the log has been opened in this run; Parts log only then.
  bool on() const { return on_; }
  bool Enabled(unsigned level) const { return on_ && level <= level_; }

  // Opens the log at the start of the run (fatal error 2 when it can be
  // neither opened nor created; the logging-on flag is cleared first so
  // that the message goes to the screen only).
  void Open();
  // Writes the message at `level` when level <= LogLevel. With `header`
  // the line break, time stamp and optional level column come first;
  // without it the message continues the current line.
  void Log(unsigned level, std::string_view message, bool header = true);
  // Closes the file and clears the logging-on flag (end of the run).
  void Close();

 private:
  Files* files_;
  File file_;
  std::string path_;
  unsigned level_ = 0;
  bool show_level_ = false;
  bool keep_open_ = false;
  bool on_ = false;
};

// The BadLog: one line per area that could not be used, each line kept
// once (letter case ignored). The template's placeholders: @P path,
// @T tag, @A area address; "@" before any other character gives that
// character.
class BadLog {
 public:
  void Configure(std::string path, std::string templ) {
    path_ = std::move(path);
    template_ = std::move(templ);
  }
  bool configured() const { return !path_.empty(); }
  // The line for an area, at most 299 characters.
  std::string Expand(std::string_view tag, std::string_view path, const FtnAddress& addr) const;
  // Adds the area's line when it is not in the file yet. A file that can
  // be neither opened nor created is reported on the screen and skipped.
  void Record(Files& files, std::string_view tag, std::string_view path, const FtnAddress& addr);

 private:
  std::string path_;
  std::string template_;
};

}  // namespace kv
