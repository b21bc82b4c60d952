#include "outbound/netmail_reader.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <vector>

#include "ftn/control.h"
#include "ftn/msg_format.h"
#include "run/fatal.h"
#include "run/text.h"

namespace kv {
namespace {

// The read buffer: Buffers bytes, within the limits the configuration
// clamps it to.
constexpr size_t kMinBuffer = 2048;
constexpr size_t kMaxBuffer = 64000;

bool AllBlank(std::string_view s) { return std::all_of(s.begin(), s.end(), IsBlank); }

// Writes all of `data` to the spill file; a write that falls short ends
// the run.
void SpillWrite(File& spill, std::string_view data) {
  if (data.empty()) return;
  if (spill.Write(data) != data.size()) RaiseFatal(FatalCode::kDiskFull, spill.path(), errno);
}

void LoadHeader(const MsgFileHeader& h, Message& m) {
  MessageHeader& hdr = m.hdr;
  hdr.orig_net = h.orig_net;
  hdr.orig_node = h.orig_node;
  hdr.dest_net = h.dest_net;
  hdr.dest_node = h.dest_node;
  hdr.attribute = h.attribute;
  hdr.cost = h.cost;
  // A blank date is no date: the packet writer then makes one from the
  // stamp instead of sending blanks.
  hdr.date = AllBlank(h.date) ? std::string() : CutTo(h.date, MsgFileHeader::kDateWidth - 1);
  hdr.written = h.date_written;
  hdr.arrived = h.date_arrived;
  m.flags = h.attribute;
  m.from = CutTo(h.from, kNameLimit);
  m.to = CutTo(h.to, kNameLimit);
  m.subject = CutTo(h.subject, kSubjectLimit);
  m.netmail = true;
}

// The end of the whole lines at the front of `block`: after its last CR
// and the LF bytes that follow it; the whole block when it holds no CR.
size_t WholeLines(std::string_view block) {
  size_t cr = block.rfind('\r');
  if (cr == std::string_view::npos) return block.size();
  size_t end = cr + 1;
  while (end < block.size() && block[end] == '\n') ++end;
  return end;
}

// A text longer than the read buffer: the names, then the text after the
// kludges, go to the spill file. The kludges are taken from the whole
// lines of the first block only, so a kludge cut by the block's end is not
// taken half; the rest of the text is copied block by block up to its NUL
// or the end of the file.
void Spill(File& in, File& spill, std::string& buf, size_t got, const ControlOptions& opt,
           Message& m) {
  spill.Truncate(0);
  spill.Seek(0);
  std::string names;
  for (const std::string* s : {&m.to, &m.from, &m.subject}) {
    names += *s;
    names += '\0';
  }
  SpillWrite(spill, names);

  std::string_view first(buf.data(), got);
  size_t body = ParseControlLines(m, first.substr(0, WholeLines(first)), ControlKind::kNetmail, opt)
                    .text_start;
  SpillWrite(spill, first.substr(body));
  uint64_t length = first.size() - body;
  for (;;) {
    size_t n = in.Read(buf.data(), buf.size());
    std::string_view piece(buf.data(), n);
    size_t nul = piece.find('\0');
    SpillWrite(spill, piece.substr(0, nul));
    length += std::min(nul, n);
    if (nul != std::string_view::npos || n < buf.size()) break;
  }
  m.spilled = true;
  m.spill_path = spill.path();
  m.spill_offset = names.size();
  m.text.clear();
  m.text_length = length;
  m.body_length = length;
}

}  // namespace

NetmailFileRead ReadNetmailFile(Files& files, const std::string& program_name, const Config& cfg,
                                const std::string& path, File& spill, Message& m) {
  m.Clear();
  NetmailFileRead r;

  // Without waiting: nothing on Linux holds a file the way a locked file
  // is held elsewhere, so a refused open is a file we may not read, and
  // waiting for it would stop the whole run.
  int fd = files.io().Open(path.c_str(), kNetmailOpenFlags | O_RDONLY, 0);
  if (fd < 0) {
    int err = errno;
    if (err == EMFILE || err == ENFILE) RaiseFatal(FatalCode::kOpenCreate, path, err);
    r.status = err == ENOENT  ? NetmailFileStatus::kMissing
               : err == ELOOP ? NetmailFileStatus::kNotRegular
                              : NetmailFileStatus::kUnreadable;
    r.os_error = err;
    return r;
  }
  File in(files, fd, path);
  struct stat st;
  if (files.io().FStat(fd, &st) != 0) {
    r.status = NetmailFileStatus::kUnreadable;
    r.os_error = errno;
    return r;
  }
  if (!S_ISREG(st.st_mode)) {
    r.status = NetmailFileStatus::kNotRegular;
    return r;
  }
  r.size = static_cast<uint64_t>(st.st_size);

  std::vector<uint8_t> head(MsgFileHeader::kEncodedSize);
  size_t head_got = in.Read(head.data(), head.size());
  MsgFileHeader h;
  if (!h.DecodeFrom(std::span<const uint8_t>(head.data(), head_got))) {
    r.status = NetmailFileStatus::kTruncated;
    return r;
  }
  LoadHeader(h, m);

  const ControlOptions opt{cfg, {}, {}, true, false, program_name};
  std::string buf(std::clamp<size_t>(cfg.buffers, kMinBuffer, kMaxBuffer), '\0');
  size_t got = in.Read(buf.data(), buf.size());
  std::string_view block(buf.data(), got);
  size_t nul = block.find('\0');
  if (nul != std::string_view::npos || got < buf.size()) {
    std::string_view text = block.substr(0, nul);
    size_t body = ParseControlLines(m, text, ControlKind::kNetmail, opt).text_start;
    m.text.assign(text.substr(body));
    m.text_length = m.text.size();
    m.body_length = m.text_length;
    r.has_text = !AllBlank(m.text);
  } else {
    Spill(in, spill, buf, got, opt, m);
    r.has_text = true;
  }
  m.attachments.clear();

  if (m.hdr.orig_zone == 0) m.hdr.orig_zone = cfg.main_address().zone;
  if (m.hdr.dest_zone == 0) m.hdr.dest_zone = m.hdr.orig_zone;
  r.verdict = NetmailVerdictOf(cfg, m, r.has_text);
  return r;
}

NetmailVerdict NetmailVerdictOf(const Config& cfg, const Message& m, bool has_text) {
  if (cfg.IsOwnAddress(m.hdr.dest())) return NetmailVerdict::kLeave;
  if (!has_text || (m.flags & kNotPackedFlags) != 0) return NetmailVerdict::kLeave;
  return (m.flags & kAttrKillSent) != 0 ? NetmailVerdict::kPackAndDelete : NetmailVerdict::kPack;
}

}  // namespace kv
