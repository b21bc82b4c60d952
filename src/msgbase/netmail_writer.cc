#include "msgbase/netmail_writer.h"
#include "ftn/point_link.h"
#include "msgbase/message_base.h"
#include "msgbase/toss_journal.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <vector>

#include "ftn/msg_format.h"
#include "run/bytes.h"
#include "run/dates.h"
#include "run/fatal.h"
#include "run/files.h"
#include "run/text.h"

namespace kv {
namespace {

constexpr size_t kKludgeArgLimit = 80;  // the one kludge line of CreateNetmail
constexpr size_t kMinBlock = 2048;      // copy blocks: the Buffers size, clamped
constexpr size_t kMaxBlock = 64000;
constexpr std::string_view kOriginPrefix = " * Origin";
constexpr std::string_view kFmptKludge =
    "\x01"
    "FMPT";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLineEnd(char c) { return c == '\r' || c == '\n'; }

// Replaces the digits after the "." that follows the "/" of the address
// in s[begin, end) by a single "0". Returns false when the address has
// no point digits there.
bool ZeroPointIn(std::string& s, size_t begin, size_t end) {
  const size_t slash = s.find('/', begin);
  if (slash == std::string::npos || slash >= end) return false;
  const size_t dot = s.find('.', slash);
  if (dot == std::string::npos || dot >= end) return false;
  size_t d = dot + 1;
  while (d < end && IsDigit(s[d])) ++d;
  if (d == dot + 1) return false;
  s.replace(dot + 1, d - (dot + 1), "0");
  return true;
}

// Rewrites one origin line held in text[begin, end) in place.
void ZeroOriginLine(std::string& text, size_t begin, size_t end) {
  std::string line = text.substr(begin, end - begin);
  const size_t open = line.rfind('(');
  if (open == std::string::npos) return;
  size_t close = line.find(')', open);
  if (close == std::string::npos) close = line.size();
  const size_t before = line.size();
  if (!ZeroPointIn(line, open, close)) return;
  line.append(before - line.size(), ' ');
  text.replace(begin, end - begin, line);
}

// Writes all of `data`; a write that falls short ends the run.
void WriteAll(File& f, std::string_view data) {
  if (data.empty()) return;
  if (f.Write(data) != data.size()) RaiseFatal(FatalCode::kDiskFull, f.path(), errno);
}

// Copies `length` bytes of `src` from `offset` on (fewer when the file
// ends first) in blocks of about `block` bytes. Each block is cut back to
// its last line end and the rest carried into the next one, so that the
// origin-line rule always sees whole lines; a line longer than a block
// passes unchanged.
void CopyTextBlocks(File& src, uint64_t offset, uint64_t length, size_t block, bool zero_origin,
                    File& out) {
  src.Seek(static_cast<int64_t>(offset));
  std::string carry;
  std::vector<char> buf(block);
  uint64_t left = length;
  for (;;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(left, block));
    const size_t got = want == 0 ? 0 : src.Read(buf.data(), want);
    left -= got;
    carry.append(buf.data(), got);
    if (left == 0 || got < want) {
      if (zero_origin) ZeroOriginPoints(carry);
      WriteAll(out, carry);
      return;
    }
    const size_t end = carry.find_last_of("\r\n");
    if (end != std::string::npos) {
      std::string piece = carry.substr(0, end + 1);
      carry.erase(0, end + 1);
      if (zero_origin) ZeroOriginPoints(piece);
      WriteAll(out, piece);
    } else if (carry.size() >= block) {
      WriteAll(out, carry);  // a line longer than a block passes unchanged
      carry.clear();
    }
  }
}

// Removes the work copy of a *.msg file whose writing did not finish (the
// run ended with a fatal error midway); the source of the message stays
// where it was.
class PartialFileGuard {
 public:
  PartialFileGuard(const Files& files, std::string path) : files_(files), path_(std::move(path)) {}
  PartialFileGuard(const PartialFileGuard&) = delete;
  PartialFileGuard& operator=(const PartialFileGuard&) = delete;
  ~PartialFileGuard() {
    if (!done_) files_.Remove(path_);
  }
  void Done() { done_ = true; }

 private:
  const Files& files_;
  std::string path_;
  bool done_ = false;
};

// Creates the work copy of a new *.msg file in `dir`; one left by a run
// that stopped goes first.
File CreateWorkCopy(Files& files, const std::string& dir) {
  const std::string path = dir + kNetmailWorkName;
  files.Remove(path);
  const int fd = files.io().Open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
  if (fd < 0) RaiseFatal(FatalCode::kOpenCreate, path, errno);
  return File(files, fd, path);
}

// Gives the work copy the first free number from `first` on; a number
// that another program took meanwhile is passed over.
std::string NumberWorkCopy(Files& files, const std::string& work, const std::string& dir,
                           uint64_t first) {
  for (uint64_t n = first;; ++n) {
    std::string path = dir + std::to_string(n) + ".msg";
    if (files.io().RenameNoReplace(work.c_str(), path.c_str()) == 0) return path;
    if (errno != EEXIST) RaiseFatal(FatalCode::kRenameMove, work, errno);
  }
}

std::string KludgeLine(std::string_view line) { return "\x01" + std::string(line) + "\r"; }

// The generated kludges of kMemory and kWorkFile writes.
std::string GeneratedKludges(const Config& cfg, const MessageHeader& h, uint16_t orig_point,
                             NetmailMode mode, const NetmailInputs& in, MsgidCounter& ids,
                             time_t now) {
  std::string out =
      KludgeLine(Format("MSGID: %u:%u/%u.%u %s", h.orig_zone, h.orig_net, h.orig_node, orig_point,
                        MsgidSerialText(NextMsgidSerial(ids, now)).c_str()));
  if (cfg.force_intl || h.orig_zone != h.dest_zone)
    out += KludgeLine(Format("INTL %u:%u/%u %u:%u/%u", h.dest_zone, h.dest_net, h.dest_node,
                             h.orig_zone, h.orig_net, h.orig_node));
  if (orig_point != 0) out += KludgeLine(Format("FMPT %u", orig_point));
  if (h.dest_point != 0) out += KludgeLine(Format("TOPT %u", h.dest_point));
  if (mode == NetmailMode::kWorkFile && in.flags_dir) out += KludgeLine("FLAGS DIR");
  return out;
}

}  // namespace

NetmailTarget NetmailWriter::Target(const MessageHeader& hdr) const {
  NetmailTarget t;
  t.to_us = cfg_.IsOwnAddress(hdr.dest());
  const std::string& tag = t.to_us ? cfg_.netmail_inbound : cfg_.netmail_outbound;
  t.dir = t.to_us ? cfg_.netmail_inbound_dir : cfg_.netmail_outbound_dir;
  // Without any NetArea the program directory keeps the message.
  if (t.dir.empty()) t.dir = program_dir_;
  const AreaIndex& index = store_.index();
  for (size_t i = 0; i < index.size() && !tag.empty(); ++i) {
    if (index[i].type == kNetArea && EqualsNoCase(index[i].tag, tag)) {
      t.area_pos = static_cast<long>(i);
      break;
    }
  }
  return t;
}

std::string NetmailWriter::Write(Message& m, NetmailMode mode, const NetmailInputs& in) {
  Files& files = io_.files;
  const bool generated = mode != NetmailMode::kInbound;

  const NetmailTarget target = Target(m.hdr);
  if (target.to_us) m.hdr.attribute &= static_cast<uint16_t>(~kAttrInTransit);
  if (target.area_pos >= 0) ++store_.index()[static_cast<size_t>(target.area_pos)].tossed;

  // Open the text source before the file exists, so that a missing work
  // file never leaves an empty message behind.
  File source;
  uint64_t source_offset = 0;
  uint64_t source_length = 0;
  if (mode == NetmailMode::kInbound && m.spilled) {
    source = files.OpenExisting(m.spill_path, Files::kMustExist);
    source_offset = m.spill_offset;
    source_length = m.text_length;
  } else if (mode == NetmailMode::kWorkFile && !in.work_file.empty()) {
    source = files.OpenExisting(in.work_file, Files::kMustExist);
    source_length = source.Length();
  }

  // A point link's messages leave as if they came from its boss.
  const LinkRecord* link = cfg_.FindLink(m.hdr.orig());
  const bool point_link = link != nullptr && link->point_link;
  const uint16_t orig_point = point_link ? 0 : m.hdr.orig_point;

  const uint64_t number = NextMsgNumber(files, target.dir);
  File out = CreateWorkCopy(files, target.dir);
  PartialFileGuard guard(files, out.path());

  MsgFileHeader h;
  h.from = CutTo(m.from, kNameLimit);
  h.to = CutTo(m.to, kNameLimit);
  h.subject = CutTo(m.subject, kSubjectLimit);
  h.date = m.hdr.date.empty() ? FtsDateOf(files.Now()) : CutTo(m.hdr.date, kFtsDateLength);
  h.dest_node = m.hdr.dest_node;
  h.orig_node = m.hdr.orig_node;
  h.orig_net = m.hdr.orig_net;
  h.dest_net = m.hdr.dest_net;
  h.date_written = m.hdr.written;
  h.date_arrived = m.hdr.arrived;
  h.attribute = m.hdr.attribute;
  std::vector<uint8_t> head = h.Encode();
  std::string front(head.begin(), head.end());

  if (generated) front += GeneratedKludges(cfg_, m.hdr, orig_point, mode, in, ids_, files.Now());
  for (const Kludge& k : m.kludges) {
    if (point_link && StartsWith(k.text, kFmptKludge)) continue;
    std::string line =
        point_link && StartsWith(k.text, kMsgidPrefix) ? ZeroMsgidPoint(k.text) : k.text;
    if (line.empty() || line.back() != '\r') line += '\r';
    front += line;
  }
  WriteAll(out, front);

  if (source.is_open()) {
    const size_t block = std::clamp<size_t>(cfg_.buffers, kMinBlock, kMaxBlock);
    CopyTextBlocks(source, source_offset, source_length, block, point_link, out);
  } else if (point_link) {
    std::string text = m.text;
    ZeroOriginPoints(text);
    WriteAll(out, text);
  } else {
    WriteAll(out, m.text);
  }
  if (generated) WriteAll(out, in.closing_line);
  WriteAll(out, std::string_view("\0", 1));
  out.Flush();
  const std::string work = out.path();
  out.Close();
  if (generated && !in.aside.empty()) {
    const std::string aside = target.dir + in.aside;
    if (files.io().Rename(work.c_str(), aside.c_str()) != 0)
      RaiseFatal(FatalCode::kRenameMove, work, errno);
    guard.Done();
    ++written_;
    return aside;
  }
  const uint32_t commit = journal_ != nullptr && in.ordinal != kNoOrdinal
                              ? journal_->BeginNetmail(in.ordinal, work)
                              : 0;
  std::string path = NumberWorkCopy(files, work, target.dir, number);
  guard.Done();
  if (commit != 0) journal_->Done(commit);
  ++written_;

  // Tell the mailer that netmail is waiting.
  if (!cfg_.netmail_semaphore.empty()) files.TryOpenOrCreate(files.Resolve(cfg_.netmail_semaphore));
  return path;
}

bool SetStoredAttribute(File& f, uint16_t bits) {
  uint8_t word[2];
  if (f.ReadAt(MsgFileHeader::kAttributeOffset, word, sizeof word) != sizeof word) return false;
  EncodeU16(word, static_cast<uint16_t>(DecodeU16(word) | bits));
  f.WriteAt(MsgFileHeader::kAttributeOffset, word, sizeof word);
  return true;
}

uint64_t NextMsgNumber(Files& files, const std::string& dir) {
  // Numbers beyond this are not counted further; no directory gets there.
  constexpr uint64_t kCap = 1'000'000'000'000'000ULL;
  uint64_t largest = 0;
  for (const DirEntry& e : FindAll(files, dir + "*.msg")) {
    uint64_t n = 0;
    for (size_t i = 0; i < e.name.size() && IsDigit(e.name[i]) && n < kCap; ++i)
      n = n * 10 + static_cast<uint64_t>(e.name[i] - '0');
    largest = std::max(largest, n);
  }
  return largest + 1;
}

void ZeroOriginPoints(std::string& text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = begin;
    while (end < text.size() && !IsLineEnd(text[end])) ++end;
    if (std::string_view(text).substr(begin, end - begin).starts_with(kOriginPrefix))
      ZeroOriginLine(text, begin, end);
    begin = end + 1;
  }
}

std::string NetmailWriter::Create(Message& m, const FtnAddress& orig, const FtnAddress& dest,
                                  std::string_view from, std::string_view to,
                                  std::string_view subject, uint16_t attribute,
                                  std::string_view kludge, std::string_view text) {
  m = Message(BufferKind::kNetmail);
  m.hdr.set_orig(orig);
  m.hdr.set_dest(dest);
  m.hdr.attribute = attribute;
  m.flags = attribute;
  m.from = CutTo(from, kNameLimit);
  m.to = CutTo(to, kNameLimit);
  m.subject = CutTo(subject, kSubjectLimit);
  if (!kludge.empty()) m.kludges.push_back(Kludge{CutTo(kludge, kKludgeArgLimit), false});
  m.text = std::string(text);
  m.text_length = m.text.size();
  m.body_length = m.text.size();
  return Write(m, NetmailMode::kMemory);
}

}  // namespace kv
