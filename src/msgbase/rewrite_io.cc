/*
 * Supplies windowed reads and patchable buffered writes at file offsets, rebuilds a message's
 * control block, and sets a base's files aside under a spare name. Output collects in memory and
 * reaches the file through Drain, so Finish has to follow the last Put, Patch or Rewind. The
 * functions that keep files share FreeKeptName, which finds one stem for the whole set.
 */
#include "msgbase/rewrite_io.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

#include "ftn/control.h"
#include "msgbase/message_io.h"
#include "run/fatal.h"

namespace kv {

// The view points into buf_, so a later call that refills the window invalidates it. It is shorter
// than `n` when the file ends first or `n` exceeds kBufferSize.
std::string_view FrameReader::Read(uint64_t offset, size_t n) {
  n = std::min(n, kBufferSize);
  if (offset < start_ || offset + n > start_ + len_) {
    buf_.resize(kBufferSize);
    start_ = offset;
    len_ = file_.PRead(offset, buf_.data(), buf_.size());
  }
  size_t from = static_cast<size_t>(offset - start_);
  return std::string_view(buf_.data() + from, std::min(n, len_ - from));
}

void BufferedOut::Put(std::string_view bytes) {
  buf_.append(bytes);
  if (buf_.size() >= kBufferSize) Drain();
}

// `at` is a file offset: with flushed_ at 4096, offset 4100 is byte 4 of buf_. Bytes are
// overwritten in place, so later offsets do not shift.
void BufferedOut::Patch(uint64_t at, std::string_view bytes) {
  if (at >= flushed_) {
    // Still in the buffer.
    size_t from = static_cast<size_t>(at - flushed_);
    buf_.replace(from, bytes.size(), bytes);
    return;
  }
  f_.PWrite(at, bytes.data(), bytes.size());
}

void BufferedOut::Rewind(uint64_t at) {
  if (at >= flushed_) {
    buf_.resize(static_cast<size_t>(at - flushed_));
    return;
  }
  // Bytes in the file past `at` are overwritten by what comes next.
  buf_.clear();
  flushed_ = at;
  // Finish needs this flag to cut off old bytes. With 900 bytes flushed, a rewind to 500 and 100
  // new bytes, the file is truncated to 600.
  rewound_in_file_ = true;
}

void BufferedOut::Drain() {
  if (buf_.empty()) return;
  f_.PWrite(flushed_, buf_.data(), buf_.size());
  flushed_ += buf_.size();
  buf_.clear();
}

void BufferedOut::Finish() {
  Drain();
  if (rewound_in_file_ && f_.Length() > flushed_) f_.Truncate(flushed_);
}

std::string RewrittenControl(const MessageBase& base, const AreaRecord& area,
                             std::string_view control, uint16_t saved_scanned, bool strip) {
  const Config& cfg = base.cfg();
  const bool drop_unknown = strip && cfg.save_left_kludges == 1;
  const bool bad_run_area =
      base.settings().bad_run && area.type != kBadArea && area.type != kDupeArea;
  // A block with nothing to normalise skips the parser and is copied with a closing NUL. The test
  // for empty must come before control[0].
  const bool plain = (control.empty() || control[0] == '\x01') &&
                     control.find_first_of("\r") == std::string_view::npos &&
                     control.find(
                         "\x01"
                         "ATTACN:") == std::string_view::npos &&
                     !(bad_run_area && control.find("\x01"
                                                    "AREA:") != std::string_view::npos);
  if (plain && !drop_unknown) {
    std::string block(control);
    block.push_back('\0');
    return block;
  }
  Message m(BufferKind::kExport);
  m.saved_scanned = saved_scanned;
  const ControlOptions copt{
      cfg, {}, area.tag, false, base.settings().bad_run, base.settings().program_name};
  ParseControlLines(m, control, ControlKind::kStored, copt);
  WriteOptions opt;
  opt.purging = true;
  opt.keep_addresses = true;
  return BuildControlBlock(base, m, area, opt, strip);
}

bool AnyAside(Files& files, const std::string& path, AsideFiles set) {
  for (const AsideFile& f : set)
    if (files.Exists(path + std::string(f.aside))) return true;
  return false;
}

void RemoveAsideFiles(Files& files, const std::string& path, AsideFiles set) {
  for (const AsideFile& f : set) files.Remove(path + std::string(f.aside));
}

// One existing file rejects the stem for the whole set, so kept files share a stem: ".kept", then
// ".kept_1", ".kept_2".
std::string FreeKeptName(Files& files, const std::string& path, AsideFiles set) {
  std::string kept = path + ".kept";
  auto taken = [&] {
    for (const AsideFile& f : set)
      if (files.Exists(kept + std::string(f.base))) return true;
    return false;
  };
  for (unsigned n = 1; taken(); ++n) kept = path + ".kept_" + std::to_string(n);
  return kept;
}

std::string KeepAsideFiles(Files& files, const std::string& path, AsideFiles set) {
  const std::string kept = FreeKeptName(files, path, set);
  for (const AsideFile& f : set) {
    const std::string from = path + std::string(f.aside);
    const std::string to = kept + std::string(f.base);
    if (!files.Exists(from)) continue;
    // The name was free when checked, but may have been taken since; refusing to replace turns
    // that into a fatal error instead of a lost file.
    if (files.io().RenameNoReplace(from.c_str(), to.c_str()) != 0)
      RaiseFatal(FatalCode::kRenameMove, from, errno);
  }
  return kept;
}

// Unlike KeepAsideFiles, this reads the base names and leaves the originals in place; files that
// cannot be opened are skipped.
std::string CopyBaseFiles(Files& files, const std::string& path, AsideFiles set) {
  const std::string kept = FreeKeptName(files, path, set);
  std::vector<char> buf;
  for (const AsideFile& f : set) {
    File from = files.TryOpenRead(path + std::string(f.base));
    if (!from.is_open()) continue;
    const std::string to_path = kept + std::string(f.base);
    const int fd = files.io().Open(to_path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
    if (fd < 0) RaiseFatal(FatalCode::kOpenCreate, to_path, errno);
    File to(files, fd, to_path);
    buf.resize(256 * 1024);
    for (uint64_t at = 0;;) {
      const size_t got = from.PRead(at, buf.data(), buf.size());
      if (got == 0) break;
      to.PWrite(at, buf.data(), got);
      // Advancing by the count actually read keeps the copy contiguous after a short read.
      at += got;
    }
    to.Flush();
    to.Close();
  }
  return kept;
}

// Names are built for the full set, including files that were skipped when keeping.
std::vector<std::string> KeptNames(const std::string& kept, AsideFiles set) {
  std::vector<std::string> out;
  for (const AsideFile& f : set) out.push_back(kept + std::string(f.base));
  return out;
}

}  // namespace kv
