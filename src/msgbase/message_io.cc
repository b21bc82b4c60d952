#include "msgbase/message_io.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "ftn/chains.h"
#include "ftn/control.h"
#include "ftn/dupe_key.h"
#include "msgbase/template_engine.h"
#include "run/dates.h"
#include "run/fatal.h"
#include "run/text.h"

namespace kv {

namespace {

constexpr uint32_t kMaskStored = 0x040D;    // Private, Received, Sent, Direct
constexpr uint32_t kMaskPosted = 0x050D;    // the same and Local
constexpr uint16_t kMaskExported = 0x7493;  // attributes the export buffer keeps
constexpr size_t kMinBuffer = 2048;
constexpr size_t kMaxBuffer = 64000;
constexpr size_t kForwardStringWidth = 512;
constexpr std::string_view kSeenBy = "SEEN-BY: ";
constexpr std::string_view kPathLine = "\x01PATH: ";

}  // namespace

size_t ReadBufferSize(const Config& cfg) {
  return std::clamp<size_t>(cfg.buffers, kMinBuffer, kMaxBuffer);
}

namespace {

// The position of the first `word` that begins a line of `text` (a CR
// before it, LF bytes between skipped), or npos.
size_t FindLineWord(std::string_view text, std::string_view word) {
  size_t pos = 0;
  for (;;) {
    while (pos < text.size() && text[pos] == '\n') ++pos;
    if (text.substr(pos, word.size()) == word) return pos;
    size_t cr = text.find('\r', pos);
    if (cr == std::string_view::npos) return std::string_view::npos;
    pos = cr + 1;
  }
}

// Calls `fn` with the message text in pieces of at most `chunk` bytes,
// from memory or from the message's spill file.
template <typename Fn>
void ForEachPiece(Files& files, const Message& m, size_t chunk, Fn&& fn) {
  if (!m.spilled) {
    std::string_view text = m.text;
    for (size_t pos = 0; pos < text.size(); pos += chunk) fn(text.substr(pos, chunk));
    return;
  }
  File f = files.TryOpenRead(m.spill_path);
  if (!f.is_open()) RaiseFatal(FatalCode::kReadWrite, m.spill_path, errno);
  std::vector<char> buf(chunk);
  uint64_t done = 0;
  while (done < m.text_length) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(chunk, m.text_length - done));
    size_t got = f.ReadAt(m.spill_offset + done, buf.data(), want);
    if (got == 0) break;  // the file ends before the recorded length
    fn(std::string_view(buf.data(), got));
    done += got;
  }
}

// The stored text of the message (SaveControlInfo applied) passed to
// `out` piece by piece; returns its length.
template <typename Out>
uint64_t StreamStoredText(Files& files, const Message& m, TextCut cut, size_t chunk, Out&& out) {
  ControlInfoFilter filter(cut);
  std::string kept;
  kept.reserve(chunk + kPathLine.size());
  uint64_t total = 0;
  ForEachPiece(files, m, chunk, [&](std::string_view piece) {
    kept.clear();
    filter.Feed(piece, kept);
    total += kept.size();
    if (!kept.empty()) out(std::string_view(kept));
  });
  kept.clear();
  filter.Finish(kept);
  total += kept.size();
  if (!kept.empty()) out(std::string_view(kept));
  return total;
}

// ---- control information

bool IsBadOrDupe(const AreaRecord& a) { return a.type == kBadArea || a.type == kDupeArea; }

}  // namespace

std::string BuildControlBlock(const MessageBase& base, const Message& m, const AreaRecord& target,
                              const WriteOptions& opt, bool strip) {
  const bool drop_area = opt.drop_area_line || m.kind == BufferKind::kExport;
  // A toss from BadArea finds the area line of a message there as
  // 01 "AREA:" (written so by this writer) and drops that one.
  const bool bad_run = base.settings().bad_run && !IsBadOrDupe(target);
  const bool mark_area = IsBadOrDupe(target) || opt.carbon_copy;
  const bool drop_unknown = base.cfg().save_left_kludges == 1 && strip;
  bool dropped = false;
  bool area_seen = false;
  std::string block;
  // Room for every line, the mark of the area line and the closing NUL.
  block.reserve(static_cast<size_t>(m.ControlSize()) + 1);
  for (const Kludge& k : m.kludges) {
    const bool area_line = StartsWith(k.text, "AREA:");
    if (drop_area && !dropped &&
        (area_line || (bad_run && StartsWith(k.text,
                                             "\x01"
                                             "AREA:")))) {
      dropped = true;
      continue;
    }
    if (drop_unknown && k.unknown) continue;
    if (area_line && !area_seen) {
      area_seen = true;
      // Kept as a kludge, so that the message can be tossed again later.
      if (mark_area) block.push_back('\x01');
    }
    block.append(k.text);
  }
  block.push_back('\0');
  return block;
}

namespace {

void AddReasonKludge(Message& m, BadReason reason) {
  const char* word = BadReasonWord(reason);
  if (*word == '\0') return;
  m.kludges.push_back(Kludge{std::string("\x01"
                                         "Reason: ") +
                                 word,
                             false});
}

std::string ReasonLine(const Message& m, const WriteOptions& opt) {
  const FtnAddress& o = opt.origin;
  switch (opt.bad_reason) {
    case BadReason::kCorruptedPacket:
      return Format("** Reason: Corrupted packet from %u:%u/%u.%u", o.zone, o.net, o.node, o.point);
    case BadReason::kUnknownArea: return Format("** Reason: Unknown area %s", m.area.c_str());
    case BadReason::kReadOnlyArea: return Format("** Reason: Read-Only area %s", m.area.c_str());
    case BadReason::kSecurityViolation:
      return Format("** Reason: Security violation (packet from %u:%u/%u.%u)", o.zone, o.net,
                    o.node, o.point);
    case BadReason::kLockedArea: return Format("** Reason: Locked area %s", m.area.c_str());
    case BadReason::kNone: break;
  }
  return {};
}

}  // namespace

// Splits the bytes after the stored header into the control block and the
// start of the text. The control block ends at its first NUL even when the
// control length says more; the text then starts there, unless only NUL
// bytes stand between that NUL and the control length (a padded control
// block), when it starts at the control length as it does when the block
// holds no NUL.
void SplitControl(std::string_view data, uint32_t control_length, std::string_view* control,
                  size_t* text_start) {
  size_t clen = std::min<size_t>(control_length, data.size());
  size_t nul = data.substr(0, clen).find('\0');
  if (nul == std::string_view::npos) {
    *control = data.substr(0, clen);
    *text_start = clen;
    return;
  }
  *control = data.substr(0, nul);
  std::string_view gap = data.substr(nul + 1, clen - nul - 1);
  bool padding = gap.find_first_not_of('\0') == std::string_view::npos;
  *text_start = padding ? clen : nul + 1;
}

namespace {

bool IsBlankText(std::string_view s) {
  for (char c : s)
    if (!IsBlank(c)) return false;
  return true;
}

// Parses what a read loaded: the control block into the kludge list, the
// SEEN-BY and PATH lines from `text_from_seenby` into the routing lists.
void ParseLoaded(MessageBase& base, AreaSlot& s, Message& m, const ReadOptions& opt,
                 std::string_view control, std::string_view text_from_seenby, ReadResult& result) {
  result.control.assign(control);
  const MessageBase::Settings& settings = base.settings();
  const ControlOptions copt{
      base.cfg(), {}, s.area.tag, !opt.raw_control, settings.bad_run, settings.program_name};
  const ControlResult parsed = ParseControlLines(m, control, ControlKind::kStored, copt);
  for (const std::string& word : parsed.refused_attachments)
    base.io().Log(1, RefusedAttachmentLine(word, m.area));
  ResolveAttachmentPaths(m, s.area.filedir_len == 0 ? std::string() : base.store().FileDir(s.area),
                         settings.work_dir);
  BuildRoutingLists(m, text_from_seenby, s.area, base.cfg(), m.hdr.orig(), false);
}

}  // namespace

// The strip condition: the message's SEEN-BY and PATH lines (and, with
// SaveLeftKludges No, its unknown kludges) need not be kept.
bool StripCondition(const MessageBase& base, const Message& m, const AreaRecord& a,
                    const WriteOptions& opt) {
  if (m.kind == BufferKind::kInbound) return opt.forwarded || a.links.size() < 2;
  if (m.kind == BufferKind::kExport) {
    return (opt.purging || base.settings().bad_run) && (m.saved_scanned & 1) != 0 &&
           (a.is_echo() || a.type == kDupeArea) && base.cfg().purge_kill_trash;
  }
  return false;
}

namespace {

// The ForwardString text in front of a carbon copy.
std::string CarbonHeader(MessageBase& base, const Message& m) {
  TemplateFields fields;
  fields.to = m.to;
  fields.from = m.from;
  fields.subject = m.subject;
  fields.area = m.area.empty() ? base.current_area_name() : m.area;
  fields.dest = m.hdr.dest();
  fields.orig = m.hdr.orig();
  TemplateEngine engine(base.io().files, base.cfg().translate_rus_hp, base.io().files.Now());
  return engine.Expand(base.cfg().forward_string, fields, kForwardStringWidth);
}

// The stored header of a write. The Received bit of a packed message is
// not kept: in a Squish base that bit says the message was read, and
// readers expect the index to say so too.
StoredHeader StoredHeaderOf(const Config& cfg, const Message& m, const WriteOptions& opt) {
  StoredHeader h;
  h.attributes = m.hdr.attribute & (opt.posting || opt.purging ? kMaskPosted : kMaskStored);
  if (opt.purging || opt.carbon_copy) {
    h.attributes |= uint32_t{m.saved_scanned} << 16;
  } else if (opt.forwarded) {
    h.attributes |= StoredHeader::kScannedFlag;
  }
  if (m.kind == BufferKind::kInbound) h.attributes &= ~uint32_t{kAttrReceived};
  if (opt.carbon_copy && cfg.carbon_set_local) h.attributes |= kAttrLocal;
  h.from = CutTo(m.from, kNameLimit);
  h.to = CutTo(m.to, kNameLimit);
  h.subject = CutTo(m.subject, kSubjectLimit);
  h.origin = opt.origin;
  h.destination = {m.hdr.dest_zone != 0 ? m.hdr.dest_zone : m.hdr.orig_zone, m.hdr.dest_net,
                   m.hdr.dest_node, m.hdr.dest_point};
  if (opt.keep_addresses) {
    h.origin = m.stored_orig;
    h.destination = m.stored_dest;
  }
  h.date_written = m.hdr.written;
  h.date_arrived = m.hdr.arrived;
  h.fts_date = CutTo(m.hdr.date, kFtsDateLength);
  return h;
}

// The EchoMailSemaphore and the BadArea log lines.
// The line that tells a message went to BadArea, made from the names as
// stored (before the format takes them).
std::string MovedToBadLine(const Message& m, const StoredHeader& h) {
  return Format("* Message in area %s from %s to %s (%s) moved to BadArea", m.area.c_str(),
                h.from.c_str(), h.to.c_str(), h.subject.c_str());
}

// The EchoMailSemaphore and the BadArea log lines.
void AfterStore(MessageBase& base, const Message& m, const std::string& moved_to_bad,
                const WriteOptions& opt) {
  const RunIo run = base.io();
  if (opt.posting && !base.cfg().echomail_semaphore.empty()) {
    std::string path = run.files.Resolve(base.cfg().echomail_semaphore);
    if (!run.files.Exists(path)) run.files.TryOpenOrCreate(path);
  }
  if (!moved_to_bad.empty()) {
    run.Log(6, moved_to_bad);
    std::string reason = ReasonLine(m, opt);
    if (!reason.empty()) run.Log(6, reason);
  }
}

}  // namespace

// ---- steps of a read

bool LoadsMessage(const MessageBase& base, const AreaSlot& s, const StoredHeader& h,
                  const ReadOptions& opt) {
  const bool local = (h.attributes & kAttrLocal) != 0;
  return ((s.area.links.size() >= 2 || local) && (!h.scanned() || opt.rescan)) ||
         base.settings().load_every_message;
}

void FillExportHeader(const AreaSlot& s, Message& m, const StoredHeader& h, time_t now) {
  m.hdr = MessageHeader();
  m.hdr.attribute = static_cast<uint16_t>(h.attributes);
  m.saved_scanned = static_cast<uint16_t>(h.attributes >> 16);
  m.hdr.raw_date = h.raw_date;
  std::string date = IsBlankText(h.fts_date) ? FtsDateOf(now) : h.fts_date;
  if (date.size() < kFtsDateLength) date.append(kFtsDateLength - date.size(), ' ');
  m.hdr.date = CutTo(date, kFtsDateLength);
  m.hdr.written = h.date_written;
  m.hdr.arrived = h.date_arrived != 0 ? h.date_arrived : StampOf(now);
  m.hdr.set_orig(h.origin);
  const FtnAddress& own = s.area.address.address;
  m.hdr.dest_zone = own.zone;
  m.hdr.dest_net = own.net;
  m.hdr.dest_node = own.node;
  m.stored_orig = h.origin;
  m.stored_dest = h.destination;
  m.unique_id = h.id;
  m.name_hash = h.name_hash;
  // Assigned into the buffer's own strings: the export buffer keeps their
  // room from one message to the next.
  m.to.assign(h.to, 0, kNameLimit);
  m.from.assign(h.from, 0, kNameLimit);
  m.subject.assign(h.subject, 0, kSubjectLimit);
  m.area = s.area.tag;
}

void LoadTextInMemory(MessageBase& base, AreaSlot& s, Message& m, const ReadOptions& opt,
                      std::string_view control, std::string_view text, ReadResult& result) {
  m.text.assign(text.substr(0, text.find('\0')));
  m.spilled = false;
  m.text_length = m.text.size();
  size_t seenby = FindLineWord(m.text, kSeenBy);
  m.body_length = seenby == std::string::npos ? m.text.size() : seenby;
  ParseLoaded(
      base, s, m, opt, control,
      seenby == std::string::npos ? std::string_view() : std::string_view(m.text).substr(seenby),
      result);
}

void LoadTextSpilled(MessageBase& base, AreaSlot& s, Message& m, const ReadOptions& opt,
                     std::string_view control, uint64_t length,
                     const std::function<size_t(uint64_t, char*, size_t)>& read,
                     ReadResult& result) {
  const size_t bufsize = ReadBufferSize(base.cfg());
  File& spill = base.Spill();
  spill.Truncate(0);
  std::string names;
  for (const std::string* n : {&m.to, &m.from, &m.subject}) {
    names.append(*n);
    names.push_back('\0');
  }
  spill.WriteAt(0, names.data(), names.size());
  std::string data;
  uint64_t written = 0;
  for (uint64_t at = 0; at < length;) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(bufsize, length - at));
    data.resize(want);
    size_t got = read(at, data.data(), want);
    if (got == 0) break;
    std::string_view piece(data.data(), got);
    size_t nul = piece.find('\0');
    if (nul != std::string_view::npos) piece = piece.substr(0, nul);
    spill.WriteAt(names.size() + written, piece.data(), piece.size());
    written += piece.size();
    if (nul != std::string_view::npos || got < want) break;
    at += got;
  }
  m.text.clear();
  m.spilled = true;
  m.spill_path = spill.path();
  m.spill_offset = names.size();
  m.text_length = written;

  // The last buffer of text, from its first line start on.
  size_t tail_len = static_cast<size_t>(std::min<uint64_t>(bufsize, written));
  std::string tail(tail_len, '\0');
  tail.resize(spill.ReadAt(m.spill_offset + written - tail_len, tail.data(), tail_len));
  size_t from = 0;
  if (tail_len < written) {
    size_t cr = tail.find('\r');
    from = cr == std::string::npos ? tail.size() : cr + 1;
  }
  size_t seenby = FindLineWord(std::string_view(tail).substr(from), kSeenBy);
  m.body_length = seenby == std::string::npos ? written : written - tail_len + from + seenby;
  ParseLoaded(base, s, m, opt, control,
              seenby == std::string::npos ? std::string_view()
                                          : std::string_view(tail).substr(from + seenby),
              result);
}

void FinishRead(const MessageBase& base, Message& m, const StoredHeader& h, const ReadOptions& opt,
                ReadResult& result) {
  const bool local = (h.attributes & kAttrLocal) != 0;
  m.hdr.attribute = static_cast<uint16_t>(h.attributes & (opt.purging ? 0xFFFFu : kMaskExported));
  m.flags = m.hdr.attribute;
  if (!opt.rescan && !opt.purging && base.cfg().duplicates != 0 &&
      (local || base.settings().bad_run)) {
    m.magic = ComputeMagic(m);
  }
  result.locator = h.locator;
  if (!opt.purging) m.saved_scanned |= 1;
  result.loaded = true;
}

// ---- SaveControlInfo

TextCut ChooseCut(const Config& cfg, const AreaRecord& a, bool strip) {
  if (!strip || !a.is_echo() || a.keep_control) return TextCut::kWhole;
  if (cfg.save_control_info == 1) return TextCut::kBeforeSeenBy;
  if (cfg.save_control_info == 2) return TextCut::kKeepPath;
  return TextCut::kWhole;
}

void ControlInfoFilter::Feed(std::string_view piece, std::string& out) {
  if (cut_ == TextCut::kWhole) {
    out.append(piece);
    return;
  }
  for (size_t i = 0; i < piece.size();) {
    if (state_ == kRest) {
      out.append(piece.substr(i));
      return;
    }
    if (state_ == kDone) return;
    if (pending_.empty() && !at_line_) {
      // Inside a line nothing is looked for: the bytes up to its end go
      // as they are.
      const size_t cr = piece.find('\r', i);
      const size_t end = cr == std::string_view::npos ? piece.size() : cr + 1;
      if (state_ == kBody) out.append(piece.substr(i, end - i));
      at_line_ = cr != std::string_view::npos;
      i = end;
      continue;
    }
    const char c = piece[i++];
    const std::string_view word = state_ == kBody ? kSeenBy : kPathLine;
    if (!pending_.empty() || (at_line_ && c != '\n')) {
      if (c == word[pending_.size()]) {
        pending_ += c;
        if (pending_.size() == word.size()) Found(out);
        continue;
      }
      // Not the word: the bytes held back are ordinary text.
      if (state_ == kBody) out.append(pending_);
      pending_.clear();
      at_line_ = false;
    }
    if (state_ == kBody) out.push_back(c);
    at_line_ = c == '\r' || (at_line_ && c == '\n');
  }
}

void ControlInfoFilter::Finish(std::string& out) {
  if (state_ == kBody) out.append(pending_);
  pending_.clear();
}

void ControlInfoFilter::Found(std::string& out) {
  if (state_ == kBody) {
    state_ = cut_ == TextCut::kKeepPath ? kSkip : kDone;
    at_line_ = false;
  } else {
    state_ = kRest;
    out.append(pending_);
  }
  pending_.clear();
}

const char* BadReasonWord(BadReason reason) {
  switch (reason) {
    case BadReason::kCorruptedPacket: return "Corrupted packet";
    case BadReason::kUnknownArea: return "Unknown area";
    case BadReason::kReadOnlyArea: return "Read-Only area";
    case BadReason::kSecurityViolation: return "Security violation";
    case BadReason::kLockedArea: return "Locked area";
    case BadReason::kNone: break;
  }
  return "";
}

// ---- writing

WriteResult WriteMessage(MessageBase& base, SlotId id, Message& m, const WriteOptions& opt) {
  const RunIo run = base.io();
  AreaSlot& s = base.slot(id);
  const AreaRecord& a = s.area;
  if (a.type == kNetArea) return WriteResult::kRefused;

  if (run.log.Enabled(12)) {
    run.Log(12,
            Format("***** Debug info: [%s] [%s] [%s] [%s]", a.tag.c_str(),
                   base.slot(SlotId::kMain).area.tag.c_str(),
                   base.slot(SlotId::kSecond).area.tag.c_str(), base.current_area_name().c_str()));
  }
  if (!s.usable()) return WriteResult::kRefused;
  MessageArea& area = s.files();
  if (!area.HasBase()) return WriteResult::kRefused;
  if (a.type == kBadArea) AddReasonKludge(m, opt.bad_reason);
  if (!area.TakesWrites()) return WriteResult::kDamaged;

  PreparedMessage p;
  const bool strip = StripCondition(base, m, a, opt);
  const TextCut cut = ChooseCut(base.cfg(), a, strip);
  p.control = BuildControlBlock(base, m, a, opt, strip);
  if (opt.carbon_copy) p.carbon_header = CarbonHeader(base, m);
  p.header = StoredHeaderOf(base.cfg(), m, opt);

  // A text in memory is cut once; a spilled one is streamed twice, first
  // for its length, then into the base.
  const size_t chunk = ReadBufferSize(base.cfg());
  p.spilled = m.spilled;
  if (!m.spilled) p.kept.reserve(m.text.size());
  p.text_length = StreamStoredText(run.files, m, cut, chunk, [&](std::string_view piece) {
    if (!m.spilled) p.kept.append(piece);
  });
  if (m.spilled) {
    p.stream_text = [&](const std::function<void(std::string_view)>& out) {
      StreamStoredText(run.files, m, cut, chunk, out);
    };
  }
  p.trailer = opt.trailer;
  p.meta.keep_unique_id = opt.purging && !opt.posting;
  p.meta.unique_id = m.unique_id;
  p.meta.forwarded = opt.forwarded;
  p.meta.ordinal = opt.ordinal;
  p.meta.packet = opt.packet;

  const std::string moved_to_bad = a.type == kBadArea ? MovedToBadLine(m, p.header) : "";
  const WriteResult r = area.Store(id, p);
  if (r != WriteResult::kStored) return r;
  AfterStore(base, m, moved_to_bad, opt);
  return WriteResult::kStored;
}

// ---- reading

ReadResult ReadMessage(MessageBase& base, SlotId id, uint32_t pos, Message& m,
                       const ReadOptions& opt) {
  AreaSlot& s = base.slot(id);
  m.Release();
  m.magic = 0;
  if (!s.usable() || !s.files().HasBase()) return ReadResult();
  // What is staged is read as stored; what was read ahead before it may
  // be gone.
  if (opt.read_ahead != nullptr && s.files().staging.pending() != 0) opt.read_ahead->Clear();
  base.Commit(id);
  return s.files().Read(id, pos, m, opt);
}

std::string_view FrameReadAhead::Get(File& file, uint64_t offset, size_t n) {
  // The piece of this file, else the one used least recently.
  Piece* p = &pieces_[0];
  for (Piece& q : pieces_) {
    if (q.fd == file.fd()) {
      p = &q;
      break;
    }
    if (q.used < p->used) p = &q;
  }
  p->used = ++clock_;
  const bool inside = p->fd == file.fd() && !p->bytes.empty() && offset >= p->at &&
                      offset - p->at <= p->bytes.size() &&
                      (offset - p->at + n <= p->bytes.size() || p->short_read);
  if (!inside) {
    p->fd = file.fd();
    p->bytes.resize(std::max(kFrameReadAheadSpan, n));
    const size_t got = file.PRead(offset, p->bytes.data(), p->bytes.size());
    p->short_read = got < p->bytes.size();
    p->bytes.resize(got);
    p->at = offset;
  }
  return std::string_view(p->bytes).substr(static_cast<size_t>(offset - p->at), n);
}

void MarkScanned(MessageBase& base, SlotId id, const std::vector<uint32_t>& locators,
                 const uint32_t* high_water) {
  AreaSlot& s = base.slot(id);
  if (!s.usable()) return;
  base.Commit(id);
  s.files().MarkScanned(locators, high_water);
}

HeaderStatus ReadMessageHeaders(MessageBase& base, uint32_t pos, StoredHeader* out) {
  AreaSlot& s = base.slot(SlotId::kMain);
  if (!s.usable() || !s.files().HasBase()) return HeaderStatus::kEmpty;
  base.Commit(SlotId::kMain);
  const HeaderStatus r = s.files().ReadHeader(pos, out);
  if (r == HeaderStatus::kDamaged) base.ReportDamagedMessage(SlotId::kMain, pos);
  return r;
}

}  // namespace kv
