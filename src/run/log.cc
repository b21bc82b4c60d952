/*
 * Appends messages to a log that is opened on demand, and keeps a second file of unique lines
 * built from a template. Log filters by level, gets an open file from Open, then writes and
 * flushes. Record builds its line with Expand, reads the whole file and appends only when no line
 * matches.
 */
#include "run/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "run/dates.h"
#include "run/fatal.h"
#include "run/text.h"

namespace kv {

void Logger::Open() {
  if (file_.is_open()) return;
  File f = files_->TryOpenOrCreate(path_);
  if (!f.is_open()) {
    // errno is saved before a later call can change it. on_ is cleared before the raise because
    // ExitRoutine logs the error only while on() holds.
    int err = errno;
    on_ = false;
    RaiseFatal(FatalCode::kOpenCreate, path_, err);
  }
  f.SeekEnd();
  file_ = std::move(f);
  on_ = true;
}

void Logger::Log(unsigned level, std::string_view message, bool header) {
  if (level > level_) return;
  Open();
  std::string line;
  if (header) {
    line = "\r\n" + FtsDateOf(files_->Now()) + " ";
    if (show_level_) line += Format("[%2u] ", level);
  }
  line.append(message.substr(0, kLogLineWidth));
  file_.Write(line);
  file_.Flush();
  // on_ stays true here, so the next call reopens the file and seeks to its new end.
  if (!keep_open_) file_.Close();
}

void Logger::Close() {
  on_ = false;
  if (file_.is_open()) file_.Close();
}

std::string BadLog::Expand(std::string_view tag, std::string_view path,
                           const FtnAddress& addr) const {
  std::string out;
  for (size_t i = 0; i < template_.size(); ++i) {
    char c = template_[i];
    // A "@" at the very end has no character after it and is copied as it is.
    if (c != '@' || i + 1 >= template_.size()) {
      out += c;
      continue;
    }
    char p = template_[++i];
    switch (AsciiUpper(p)) {
      case 'P': out += path.substr(0, 255); break;
      case 'T': out += tag.substr(0, 59); break;
      case 'A': out += ToString(addr); break;
      default: out += p; break;
    }
  }
  return out.substr(0, 299);
}

void BadLog::Record(Files& files, std::string_view tag, std::string_view path,
                    const FtnAddress& addr) {
  if (!configured()) return;
  std::string line = Expand(tag, path, addr);
  File f = files.TryOpenOrCreate(path_);
  if (!f.is_open()) {
    std::printf("\r\nWARNING! Can't create BadLog %s\r\n", path_.c_str());
    return;
  }
  // Look for the line among the file's lines (CR, LF and Ctrl-Z end a
  // line); the same text in another letter case counts as present.
  std::string content;
  char buf[1024];
  for (size_t n; (n = f.Read(buf, sizeof buf)) > 0;) content.append(buf, n);
  bool found = false;
  size_t pos = 0;
  while (pos < content.size() && !found) {
    size_t end = content.find_first_of("\r\n\x1a", pos);
    if (end == std::string::npos) end = content.size();
    if (end > pos && EqualsNoCase(std::string_view(content).substr(pos, end - pos), line))
      found = true;
    // Between CR and LF this gives an empty line, which end > pos skips.
    pos = end + 1;
  }
  if (!found) {
    f.SeekEnd();
    f.Write(line + "\r\n");
  }
  uint64_t length = f.Length();
  f.Close();
  if (length == 0) files.Remove(path_);
}

}  // namespace kv
