#include "outbound/flow.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "run/fatal.h"
#include "run/text.h"

namespace kv {
namespace {

// The lines of a text, without their CR and LF characters.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find_first_of("\r\n", pos);
    if (eol == std::string::npos) eol = text.size();
    lines.push_back(text.substr(pos, eol - pos));
    pos = eol;
    if (pos < text.size() && text[pos] == '\r') ++pos;
    if (pos < text.size() && text[pos] == '\n') ++pos;
  }
  return lines;
}

bool ContainsNoCase(std::string_view text, std::string_view part) {
  return ToLower(text).find(ToLower(part)) != std::string::npos;
}

}  // namespace

std::string LinkOutboundDir(const Config& cfg, const FtnAddress& link) {
  std::string dir = cfg.outbound;
  if (link.zone != cfg.main_address().zone)
    dir += Format(".%03x", static_cast<unsigned>(link.zone));
  dir += '/';
  if (link.is_point())
    dir +=
        Format("%04x%04x.pnt/", static_cast<unsigned>(link.net), static_cast<unsigned>(link.node));
  return dir;
}

std::string NodeName(const FtnAddress& link) {
  if (link.is_point()) return Format("0000%04x", static_cast<unsigned>(link.point));
  return Format("%04x%04x", static_cast<unsigned>(link.net), static_cast<unsigned>(link.node));
}

char FlowFlavour(const Config& cfg, bool hold) {
  if (hold) return 'h';
  return cfg.bink_generate_dlo ? 'd' : 'f';
}

File OpenWaitingBounded(Files& files, const std::string& path, int flags, mode_t mode) {
  for (unsigned tries = 0;; ++tries) {
    int fd = files.io().Open(path.c_str(), flags, mode);
    if (fd >= 0) return File(files, fd, path);
    if (errno != EACCES || tries + 1 >= kFlowOpenTries) return File();
    // In use by the mailer: wait, but not for ever; a file that is simply
    // not ours to write must not hold the run up.
    int saved = errno;
    files.Wait(5);
    errno = saved;
  }
}

std::vector<std::string> FlowFilesOf(Files& files, const Config& cfg, const FtnAddress& link) {
  std::vector<std::string> out;
  for (const DirEntry& e : FindAll(files, LinkOutboundDir(cfg, link) + NodeName(link) + ".?lo"))
    out.push_back(e.path);
  return out;
}

FlowResult AddFlowLine(Files& files, const Config& cfg, const FtnAddress& link, bool hold,
                       const std::string& path) {
  std::string line = (cfg.bink_sent_behavior == 1 ? "#" : "^") + files.AbsolutePath(path);
  for (const std::string& flow : FlowFilesOf(files, cfg, link)) {
    File f = OpenWaitingBounded(files, flow, O_RDWR);
    if (!f.is_open()) continue;
    for (const std::string& l : Lines(ReadFromStart(f))) {
      if (l.size() != line.size() || !EqualsNoCase(l, line)) continue;
      // Already listed: the file is only touched, so that its time shows
      // the new mail.
      char head[2];
      size_t n = f.ReadAt(0, head, sizeof head);
      f.WriteAt(0, head, n);
      return FlowResult::kAlreadyListed;
    }
  }
  std::string target =
      LinkOutboundDir(cfg, link) + NodeName(link) + "." + FlowFlavour(cfg, hold) + "lo";
  File f = OpenWaitingBounded(files, target, O_RDWR | O_CREAT);
  if (!f.is_open()) RaiseFatal(FatalCode::kOpenCreate, target, errno);
  std::string text;
  uint64_t length = f.Length();
  if (length > 0) {
    // A last line without its line end (a mailer that stopped midway)
    // would run into ours and spoil both paths.
    char last = 0;
    f.ReadAt(length - 1, &last, 1);
    if (last != '\n' && last != '\r') text = "\r\n";
  }
  text += line + "\r\n";
  // One write, committed before the caller removes the packet the line
  // announces. A write that the disk cannot take whole is cut back off, so
  // that no half path is ever left for the mailer.
  ssize_t n = files.io().PWrite(f.fd(), text.data(), text.size(), static_cast<off_t>(length));
  if (n != static_cast<ssize_t>(text.size())) {
    int saved = n < 0 ? errno : ENOSPC;
    files.io().FTruncate(f.fd(), static_cast<off_t>(length));
    RaiseFatal(saved == ENOSPC ? FatalCode::kDiskFull : FatalCode::kReadWrite, target, saved);
  }
  if (files.io().FDataSync(f.fd()) != 0 && errno != EINVAL)
    RaiseFatal(FatalCode::kReadWrite, target, errno);
  f.Close();
  return FlowResult::kAdded;
}

bool RemoveFlowLines(Files& files, const std::string& flow, const std::string& bundle) {
  File in = OpenWaitingBounded(files, flow, O_RDONLY);
  if (!in.is_open()) return false;
  std::string kept;
  bool removed = false;
  for (const std::string& l : Lines(ReadFromStart(in))) {
    if (ContainsNoCase(l, bundle)) {
      removed = true;
      continue;
    }
    kept += l + "\r\n";
  }
  in.Close();
  if (!removed) return true;  // nothing names it (any more): the file stays as it is
  if (kept.empty()) {
    files.Remove(flow);
    return true;
  }
  // Written aside and renamed over the flow file: a run that stops at any
  // moment leaves the old or the new flow file, never a part of one.
  std::string copy = flow;
  copy.back() = '_';
  files.ReplaceFile(flow, kept, copy);
  return true;
}

}  // namespace kv
