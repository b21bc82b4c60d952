#include "msgbase/squish_io.h"

#include <sys/uio.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "ftn/chains.h"
#include "ftn/control.h"
#include "ftn/dupe_key.h"
#include "ftn/template.h"
#include "msgbase/toss_journal.h"
#include "run/bytes.h"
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

// The position of the first `word` that begins a line (see the filter),
// or npos.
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

// ---- frames and index

void WriteFrameHeader(AreaFiles& f, uint32_t offset, const SquishFrameHeader& fh) {
  std::vector<uint8_t> bytes = fh.Encode();
  f.sqd.PWrite(offset, bytes.data(), bytes.size());
}

// Moves the index records after `pos` one place down, in blocks.
void MoveIndexDown(File& sqi, uint32_t pos, uint32_t count) {
  constexpr size_t kRec = SquishIndexRecord::kEncodedSize;
  std::vector<uint8_t> buf(kIndexWindowCapacity * kRec);
  for (uint64_t from = uint64_t{pos} + 1; from < count;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(kIndexWindowCapacity, count - from));
    size_t got = sqi.PRead(from * kRec, buf.data(), n * kRec);
    if (got < n * kRec) std::fill(buf.begin() + static_cast<std::ptrdiff_t>(got), buf.end(), 0);
    sqi.PWrite((from - 1) * kRec, buf.data(), n * kRec);
    from += n;
  }
}

// The most frames a chain of this base can hold; a walk that takes more
// steps goes round in a loop.
uint64_t MaxFrames(const SquishBaseHeader& h) {
  return h.end_of_file / SquishFrameHeader::kEncodedSize + 1;
}

// Removes the message at index position `pos` for the message limit: its
// frame goes to the end of the free chain, the index records after it
// move down. False when a damaged frame was met (nothing written then).
bool RemoveForLimit(MessageBase& base, AreaFiles& f, uint32_t pos) {
  SquishBaseHeader& h = f.header;
  f.window.Bring(f.sqi, pos);
  const uint32_t offset = f.window.at(pos).frame_offset;
  if (offset != 0) {
    // Every frame header involved is read before anything is written.
    SquishFrameHeader fh, prev, next, last_free;
    if (!base.ReadFrameHeader(f, offset, &fh)) return false;
    if (fh.prev_frame != 0 && !base.ReadFrameHeader(f, fh.prev_frame, &prev)) return false;
    if (fh.next_frame != 0 && !base.ReadFrameHeader(f, fh.next_frame, &next)) return false;
    if (h.first_free_frame != 0 && !base.ReadFrameHeader(f, h.last_free_frame, &last_free))
      return false;

    if (fh.prev_frame != 0) {
      prev.next_frame = fh.next_frame;
      WriteFrameHeader(f, fh.prev_frame, prev);
    } else {
      h.first_frame = fh.next_frame;
    }
    if (fh.next_frame != 0) {
      next.prev_frame = fh.prev_frame;
      WriteFrameHeader(f, fh.next_frame, next);
    } else {
      h.last_frame = fh.prev_frame;
    }
    fh.frame_type = SquishFrameHeader::kTypeFree;
    fh.next_frame = 0;
    if (h.first_free_frame == 0) {
      fh.prev_frame = 0;
      h.first_free_frame = offset;
    } else {
      last_free.next_frame = offset;
      WriteFrameHeader(f, h.last_free_frame, last_free);
      fh.prev_frame = h.last_free_frame;
    }
    h.last_free_frame = offset;
    WriteFrameHeader(f, offset, fh);
  }
  MoveIndexDown(f.sqi, pos, h.message_count);
  f.window.Invalidate();
  --h.message_count;
  if (h.highest_message > 0) --h.highest_message;
  // The header goes out with the frames, so that the chains on disk stay
  // consistent should the run end here.
  f.sqi.Flush();
  base.WriteBaseHeader(f);
  return true;
}

// Applies the message limit: while the area is full, the message after the
// skipped ones goes. False when a damaged frame was met.
bool ApplyMessageLimit(MessageBase& base, AreaFiles& f) {
  SquishBaseHeader& h = f.header;
  if (f.area.passthrough || h.max_messages == 0) return true;
  while (h.message_count >= h.max_messages && h.skip_count < h.message_count) {
    if (!RemoveForLimit(base, f, h.skip_count)) return false;
  }
  // Drop index records left behind the last message. Only under a limit
  // (with none this would empty the index), and never below the message
  // count (a skip count that leaves nothing to remove keeps them all).
  uint64_t keep =
      uint64_t{std::max(h.max_messages, h.message_count)} * SquishIndexRecord::kEncodedSize;
  if (f.sqi.Length() > keep) f.sqi.Truncate(keep);
  return true;
}

// Where the new frame goes.
struct Placement {
  uint32_t offset = 0;
  uint32_t frame_length = 0;
  bool reused = false;
  SquishFrameHeader free_frame, free_prev, free_next;
  SquishFrameHeader last;  // the old last frame of the message chain
};

// Finds the first free frame large enough, else the end of the file, and
// reads every frame header that placing the frame changes. False for a
// damaged base (reported).
bool PlaceFrame(MessageBase& base, AreaFiles& f, uint32_t needed, Placement* p) {
  SquishBaseHeader& h = f.header;
  uint64_t steps = 0;
  for (uint32_t off = h.first_free_frame; off != 0;) {
    SquishFrameHeader fh;
    if (!base.ReadFrameHeader(f, off, &fh)) return false;
    if (fh.frame_length >= needed) {
      p->offset = off;
      p->frame_length = fh.frame_length;
      p->reused = true;
      p->free_frame = fh;
      break;
    }
    if (++steps > MaxFrames(h)) {
      base.ReportDamagedBase(f);
      return false;
    }
    off = fh.next_frame;
  }
  if (p->reused) {
    const SquishFrameHeader& fh = p->free_frame;
    if (fh.prev_frame != 0 && !base.ReadFrameHeader(f, fh.prev_frame, &p->free_prev)) return false;
    if (fh.next_frame != 0 && !base.ReadFrameHeader(f, fh.next_frame, &p->free_next)) return false;
  } else {
    p->offset = h.end_of_file;
    p->frame_length = needed;
  }
  if (h.last_frame != 0 && !base.ReadFrameHeader(f, h.last_frame, &p->last)) return false;
  return true;
}

// Unlinks a reused frame from the free chain and appends the new frame to
// the message chain (in memory: the caller writes `p.last` after the new
// frame); returns the new frame's header.
SquishFrameHeader LinkFrame(AreaFiles& f, SquishBaseHeader& h, Placement& p) {
  if (p.reused) {
    const SquishFrameHeader& fh = p.free_frame;
    if (fh.prev_frame != 0) {
      p.free_prev.next_frame = fh.next_frame;
      WriteFrameHeader(f, fh.prev_frame, p.free_prev);
    } else {
      h.first_free_frame = fh.next_frame;
    }
    if (fh.next_frame != 0) {
      p.free_next.prev_frame = fh.prev_frame;
      WriteFrameHeader(f, fh.next_frame, p.free_next);
    } else {
      h.last_free_frame = fh.prev_frame;
    }
  }
  SquishFrameHeader nf;
  nf.frame_length = p.frame_length;
  nf.frame_type = SquishFrameHeader::kTypeMessage;
  if (h.last_frame != 0) {
    p.last.next_frame = p.offset;
    nf.prev_frame = h.last_frame;
  } else {
    h.first_frame = p.offset;
  }
  return nf;
}

// Collects the bytes of frames and writes them in large pieces.
class FrameOut : public FrameSink {
 public:
  FrameOut(File& f, uint64_t offset) : f_(f), pos_(offset) {}
  void Put(std::string_view s) override {
    buf_.append(s);
    if (buf_.size() >= kLimit) Drain();
  }
  void Put(const std::vector<uint8_t>& b) {
    Put(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  }
  using FrameSink::Put;
  void Drain() {
    if (buf_.empty()) return;
    f_.PWrite(pos_, buf_.data(), buf_.size());
    pos_ += buf_.size();
    buf_.clear();
  }

 private:
  static constexpr size_t kLimit = 1u << 20;
  File& f_;
  uint64_t pos_;
  std::string buf_;
};

// ---- reading helpers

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

// The bytes read behind a frame's headers when its message is to be
// loaded: most messages then take one read.
constexpr size_t kFrameReadAhead = 4096;

// Reads the frame header and the stored header at `offset`; false when
// they cannot be those of a message. With `after`, up to kFrameReadAhead
// bytes behind the headers are read with them into *after.
bool ReadHeaders(AreaFiles& f, uint32_t offset, SquishFrameHeader* fh, SquishMessageHeader* mh,
                 uint8_t (&raw)[kSquishMessageHeadersSize], std::string* after = nullptr,
                 FrameReadAhead* read_ahead = nullptr) {
  if (offset < SquishBaseHeader::kEncodedSize || !f.sqd.is_open()) return false;
  if (after != nullptr) {
    const size_t want = sizeof raw + kFrameReadAhead;
    if (read_ahead != nullptr) {
      const std::string_view got = read_ahead->Get(f.sqd, offset, want);
      if (got.size() < sizeof raw) return false;
      std::memcpy(raw, got.data(), sizeof raw);
      after->assign(got.substr(sizeof raw));
    } else {
      after->resize(want);
      const size_t got = f.sqd.PRead(offset, after->data(), after->size());
      if (got < sizeof raw) return false;
      std::memcpy(raw, after->data(), sizeof raw);
      after->resize(got);
      after->erase(0, sizeof raw);
    }
  } else if (f.sqd.PRead(offset, raw, sizeof raw) != sizeof raw) {
    return false;
  }
  std::span<const uint8_t> bytes(raw, sizeof raw);
  if (!fh->DecodeFrom(bytes)) return false;
  // An index record that points at a freed frame is as wrong as one that
  // points at no frame: the message it named is gone.
  if (fh->frame_type != SquishFrameHeader::kTypeMessage) return false;
  return mh->DecodeFrom(bytes.subspan(SquishFrameHeader::kEncodedSize));
}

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
  BuildRoutingLists(m, text_from_seenby, s.area, base.cfg(), m.hdr.orig(), false, base.io());
}

// ---- steps of a write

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
  TemplateEngine engine(base.io().files, base.cfg().translate_rus_hp);
  return engine.Expand(base.cfg().forward_string, fields, kForwardStringWidth);
}

// The stored message header. The Received bit of a packed message is not
// kept: in a Squish base that bit says the message was read, and readers
// expect the index to say so too.
SquishMessageHeader StoredHeader(const Config& cfg, const Message& m, const WriteOptions& opt) {
  SquishMessageHeader mh;
  mh.attributes = m.hdr.attribute & (opt.posting || opt.purging ? kMaskPosted : kMaskStored);
  if (opt.purging || opt.carbon_copy) {
    mh.attributes |= uint32_t{m.saved_scanned} << 16;
  } else if (opt.forwarded) {
    mh.attributes |= SquishMessageHeader::kScannedFlag;
  }
  if (m.kind == BufferKind::kInbound) mh.attributes &= ~uint32_t{kAttrReceived};
  if (opt.carbon_copy && cfg.carbon_set_local) mh.attributes |= kAttrLocal;
  mh.from = CutTo(m.from, kNameLimit);
  mh.to = CutTo(m.to, kNameLimit);
  mh.subject = CutTo(m.subject, kSubjectLimit);
  mh.origin = opt.origin;
  mh.destination = {m.hdr.dest_zone != 0 ? m.hdr.dest_zone : m.hdr.orig_zone, m.hdr.dest_net,
                    m.hdr.dest_node, m.hdr.dest_point};
  if (opt.keep_addresses) {
    mh.origin = m.stored_orig;
    mh.destination = m.stored_dest;
  }
  mh.date_written = m.hdr.written;
  mh.date_arrived = m.hdr.arrived;
  mh.fts_date = CutTo(m.hdr.date, kFtsDateLength);
  return mh;
}

// The EchoMailSemaphore and the BadArea log lines.
void AfterStore(MessageBase& base, const AreaSlot& s, const Message& m,
                const SquishMessageHeader& mh, const WriteOptions& opt) {
  const RunIo run = base.io();
  if (opt.posting && !base.cfg().echomail_semaphore.empty()) {
    std::string path = run.files.Resolve(base.cfg().echomail_semaphore);
    if (!run.files.Exists(path)) run.files.TryOpenOrCreate(path);
  }
  if (s.area.type == kBadArea) {
    run.Log(6, Format("* Message in area %s from %s to %s (%s) moved to BadArea", m.area.c_str(),
                      mh.from.c_str(), mh.to.c_str(), mh.subject.c_str()));
    std::string reason = ReasonLine(m, opt);
    if (!reason.empty()) run.Log(6, reason);
  }
}

// ---- steps of a read

// The export buffer's header, names and saved addresses from the stored
// header. The attribute is the stored one for the control-line parser
// (it adds the TID line to a Local message); the caller applies the
// export mask afterwards.
void FillExportHeader(const AreaSlot& s, Message& m, const SquishMessageHeader& mh,
                      const SquishIndexRecord& rec, const uint8_t (&raw)[kSquishMessageHeadersSize],
                      time_t now) {
  m.hdr = MessageHeader();
  m.hdr.attribute = static_cast<uint16_t>(mh.attributes);
  m.saved_scanned = static_cast<uint16_t>(mh.attributes >> 16);
  const uint8_t* raw_date =
      raw + SquishFrameHeader::kEncodedSize + SquishMessageHeader::kFtsDateOffset;
  std::copy(raw_date, raw_date + m.hdr.raw_date.size(), m.hdr.raw_date.begin());
  std::string date = IsBlankText(mh.fts_date) ? FtsDateOf(now) : mh.fts_date;
  if (date.size() < kFtsDateLength) date.append(kFtsDateLength - date.size(), ' ');
  m.hdr.date = CutTo(date, kFtsDateLength);
  m.hdr.written = mh.date_written;
  m.hdr.arrived = mh.date_arrived != 0 ? mh.date_arrived : StampOf(now);
  m.hdr.set_orig(mh.origin);
  const FtnAddress& own = s.area.address.address;
  m.hdr.dest_zone = own.zone;
  m.hdr.dest_net = own.net;
  m.hdr.dest_node = own.node;
  m.stored_orig = mh.origin;
  m.stored_dest = mh.destination;
  m.unique_id = rec.unique_id;
  m.name_hash = rec.name_hash;
  m.to = CutTo(mh.to, kNameLimit);
  m.from = CutTo(mh.from, kNameLimit);
  m.subject = CutTo(mh.subject, kSubjectLimit);
  m.area = s.area.tag;
}

// Where the control block and text of a frame lie: `total` bytes (control
// block and text, the text's NUL not counted) from `offset`.
struct FrameData {
  uint64_t offset = 0;
  uint64_t total = 0;
  uint32_t control_length = 0;
};

// A message that fits the read buffer: read whole, parsed in memory.
void LoadInMemory(MessageBase& base, AreaSlot& s, Message& m, const ReadOptions& opt,
                  const FrameData& d, std::string&& ahead, ReadResult& result) {
  const size_t want = static_cast<size_t>(d.total + 1);
  std::string data = std::move(ahead);
  if (data.size() >= want) {
    data.resize(want);
  } else {
    data.resize(want);
    data.resize(s.files().sqd.PRead(d.offset, data.data(), data.size()));
  }
  std::string_view control;
  size_t text_start = 0;
  SplitControl(data, d.control_length, &control, &text_start);
  std::string_view text = std::string_view(data).substr(std::min(text_start, data.size()));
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

// A message longer than the read buffer: the text goes through the work
// file in buffer-size pieces; the control block is parsed from the first
// piece, SEEN-BY and PATH from the last.
void LoadSpilled(MessageBase& base, AreaSlot& s, Message& m, const ReadOptions& opt,
                 const FrameData& d, size_t bufsize, ReadResult& result) {
  File& sqd = s.files().sqd;
  std::string data(bufsize, '\0');
  data.resize(sqd.PRead(d.offset, data.data(), data.size()));
  std::string_view control_view;
  size_t text_start = 0;
  SplitControl(data, d.control_length, &control_view, &text_start);
  const std::string control(control_view);

  File& spill = base.Spill();
  spill.Truncate(0);
  std::string names;
  for (const std::string* n : {&m.to, &m.from, &m.subject}) {
    names.append(*n);
    names.push_back('\0');
  }
  spill.WriteAt(0, names.data(), names.size());
  uint64_t written = 0;
  for (uint64_t at = text_start; at < d.total;) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(bufsize, d.total - at));
    data.resize(want);
    size_t got = sqd.PRead(d.offset + at, data.data(), want);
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

// Sets the scanned flag (and Sent on a Local message) on disk. Only the
// attribute word is written, so that nothing else of the stored header
// changes (a 36-byte name that another program wrote without NUL).
void MarkScanned(AreaFiles& f, uint32_t frame_offset, uint32_t attributes) {
  attributes |= SquishMessageHeader::kScannedFlag;
  if (attributes & kAttrLocal) attributes |= kAttrSent;
  uint8_t word[4];
  EncodeU32(word, attributes);
  f.sqd.WriteAt(uint64_t{frame_offset} + SquishFrameHeader::kEncodedSize +
                    SquishMessageHeader::kAttributesOffset,
                word, sizeof word);
  f.sqd.Flush();
}

}  // namespace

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

namespace {

// How large a message's frame may be to wait staged in memory; larger ones
// are written straight into the base.
constexpr uint32_t kLargestStaged = 256u << 10;

// The index hash of a stored message: the name hash, with the read bit
// when the stored attributes say the message was read.
uint32_t IndexHash(uint32_t name_hash, uint32_t attributes) {
  constexpr uint32_t kReadBit = 0x80000000u;
  return (attributes & kAttrReceived) ? name_hash | kReadBit : name_hash & ~kReadBit;
}

}  // namespace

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
  AreaFiles& f = s.files();
  if (!f.sqd.is_open() || !f.sqi.is_open()) return WriteResult::kRefused;
  if (a.type == kBadArea) AddReasonKludge(m, opt.bad_reason);

  // A base that met a damaged frame, or whose header does not hold, takes
  // nothing more: the message goes to the backup packet instead.
  if (f.damaged || f.header.end_of_file < SquishBaseHeader::kEncodedSize) {
    base.ReportDamagedBase(id);
    return WriteResult::kDamaged;
  }
  // The frame the next commit links to must be one: a base that cannot
  // take the message is known now, while the message can still go to the
  // backup packet.
  if (f.pending() == 0 && f.header.last_frame != 0) {
    if (!base.ReadFrameHeader(id, f.header.last_frame, &f.last_frame_seen))
      return WriteResult::kDamaged;
    f.last_frame_known = true;
  }

  const bool strip = StripCondition(base, m, a, opt);
  const TextCut cut = ChooseCut(base.cfg(), a, strip);
  const std::string control = BuildControlBlock(base, m, a, opt, strip);
  const std::string carbon_header = opt.carbon_copy ? CarbonHeader(base, m) : std::string();
  const SquishMessageHeader mh = StoredHeader(base.cfg(), m, opt);

  // A text in memory is cut once; a spilled one is streamed twice, first
  // for its length, then into the frame.
  const size_t chunk = ReadBufferSize(base.cfg());
  std::string kept;
  if (!m.spilled) kept.reserve(m.text.size());
  uint64_t text_length = StreamStoredText(run.files, m, cut, chunk, [&](std::string_view piece) {
    if (!m.spilled) kept.append(piece);
  });
  const uint64_t needed64 = SquishMessageHeader::kEncodedSize + control.size() +
                            carbon_header.size() + text_length + opt.trailer.size() + 1;
  if (needed64 + SquishFrameHeader::kEncodedSize + base.PendingEnd(f) > 0xFFFFFFFFu) {
    return WriteResult::kRefused;  // the area would outgrow 32-bit offsets
  }

  StagedMessage staged;
  staged.name_hash =
      IndexHash(opt.keep_addresses ? m.name_hash : SquishNameHash(mh.to), mh.attributes);
  staged.keep_unique_id = opt.purging && !opt.posting;
  staged.unique_id = m.unique_id;
  staged.forwarded = opt.forwarded;
  staged.ordinal = opt.ordinal;
  staged.packet = opt.packet;
  staged.control_length = static_cast<uint32_t>(control.size());

  CommitResult r;
  if (!m.spilled && needed64 <= kLargestStaged) {
    const std::vector<uint8_t> head = mh.Encode();
    const std::string_view pieces[] = {
        std::string_view(reinterpret_cast<const char*>(head.data()), head.size()),
        control,
        carbon_header,
        kept,
        opt.trailer,
        std::string_view("\0", 1)};
    size_t length = 0;
    for (std::string_view piece : pieces) length += piece.size();
    staged.body = std::make_unique_for_overwrite<char[]>(length);
    staged.length = static_cast<uint32_t>(length);
    char* at = staged.body.get();
    for (std::string_view piece : pieces) at = std::copy(piece.begin(), piece.end(), at);
    r = base.Stage(id, std::move(staged));
  } else {
    // Too large to wait in memory: what the area holds staged goes first,
    // then this message straight into the base.
    r = base.WriteDirect(id, staged, static_cast<uint32_t>(needed64), [&](FrameSink& out) {
      std::vector<uint8_t> head = mh.Encode();
      out.Put(std::string_view(reinterpret_cast<const char*>(head.data()), head.size()));
      out.Put(control);
      out.Put(carbon_header);
      if (!m.spilled) {
        out.Put(kept);
      } else {
        StreamStoredText(run.files, m, cut, chunk, [&](std::string_view piece) { out.Put(piece); });
      }
      out.Put(opt.trailer);
      out.Put(std::string_view("\0", 1));
    });
  }
  if (r == CommitResult::kDamaged || r == CommitResult::kLocked) return WriteResult::kDamaged;
  AfterStore(base, s, m, mh, opt);
  return WriteResult::kStored;
}

// ---- commit points

namespace {

// Staged messages' frames laid out one after another, gathered for one
// write: each frame's header, then the body the message holds in memory,
// which is not copied.
class FrameBatch {
 public:
  explicit FrameBatch(size_t frames) {
    heads_.reserve(frames * SquishFrameHeader::kEncodedSize);
    iov_.reserve(frames * 2);
  }
  // The frame of `m`, its header linked to `prev` and `next`; returns
  // that header.
  SquishFrameHeader Add(const StagedMessage& m, uint32_t prev, uint32_t next) {
    SquishFrameHeader fh;
    fh.prev_frame = prev;
    fh.next_frame = next;
    fh.frame_length = m.length;
    fh.message_length = m.length;
    fh.control_length = m.control_length;
    fh.frame_type = SquishFrameHeader::kTypeMessage;
    fh.EncodeTo(heads_);
    iov_.push_back({nullptr, SquishFrameHeader::kEncodedSize});
    iov_.push_back({m.body.get(), m.length});
    return fh;
  }
  // Writes the frames from `offset` on; the bodies must still be there.
  void WriteAt(File& file, uint64_t offset) {
    for (size_t i = 0; i < iov_.size(); i += 2)
      iov_[i].iov_base = heads_.data() + i / 2 * SquishFrameHeader::kEncodedSize;
    file.PWriteV(offset, iov_);
  }

 private:
  std::vector<uint8_t> heads_;
  std::vector<struct iovec> iov_;
};

}  // namespace

CommitResult MessageBase::Stage(SlotId id, StagedMessage message) {
  AreaFiles& f = slot(id).files();
  const size_t bytes = message.length;
  f.staged.push_back(std::move(message));
  f.staged_bytes += bytes;
  staged_bytes_ += bytes;
  if (f.staging_pos == kNoIndexPos) {
    f.staging_pos = staging_.size();
    staging_.push_back({0, &f});
  }
  staging_[f.staging_pos].bytes = f.staged_bytes;
  ++staged_count_;
  f.last_use = ++use_clock_;
  if (!stage_writes_) return CommitEntry(f);
  return CommitResult::kNothing;
}

uint64_t MessageBase::PendingEnd(const AreaFiles& f) const {
  // The bodies still in memory are those not written ahead.
  const uint64_t base_end = f.held ? f.written_end : f.header.end_of_file;
  return base_end + f.staged_bytes + uint64_t{SquishFrameHeader::kEncodedSize} * f.staged.size();
}

bool MessageBase::CommitIfFull() {
  if (staged_bytes_ <= settings_.staged_limit) return true;
  // The areas that hold most go first, until an eighth of the room is
  // free: an area is written when it is among the largest, so that with
  // mail for many areas each write carries about twice what the room
  // holds per area, not a few messages.
  // Each pass writes few of a thousand areas: they are taken from a heap
  // made of the list of areas with messages in memory and what each
  // holds, without reading every area's record.
  std::vector<Staging> order = staging_;
  auto smaller = [](const Staging& a, const Staging& b) { return a.bytes < b.bytes; };
  std::make_heap(order.begin(), order.end(), smaller);
  while (!order.empty() && staged_bytes_ > settings_.staged_limit - settings_.staged_limit / 8) {
    std::pop_heap(order.begin(), order.end(), smaller);
    WriteAhead(*order.back().files);
    order.pop_back();
  }
  if (staged_bytes_ > settings_.staged_limit)
    for (AreaFiles& e : areas_) CommitEntry(e);
  return !commit_failed_;
}

bool MessageBase::LockForCommit(AreaFiles& f) {
  // An editor holds the lock for the moment of one update; a program that
  // holds it longer has the base for itself.
  constexpr int kTries = 10;
  for (int i = 0;; ++i) {
    switch (f.sqd.TryLockByteZero()) {
      case File::LockResult::kLocked: return true;
      // A filesystem without record locks: nobody can lock it either.
      case File::LockResult::kFailed: return true;
      case File::LockResult::kHeldElsewhere: break;
    }
    if (i + 1 >= kTries) return false;
    io_.files.Wait(1);
  }
}

void MessageBase::UnlockAfterCommit(AreaFiles& f) noexcept { f.sqd.UnlockByteZero(); }

CommitResult MessageBase::Hold(AreaFiles& f) {
  if (f.held) return CommitResult::kDone;
  if (!LockForCommit(f)) {
    io_.LogShow(1, Format("??? Area %s is locked by another program, %u messages wait for a "
                          "later run",
                          f.area.tag.c_str(), static_cast<unsigned>(f.pending())));
    return CommitResult::kLocked;
  }
  const std::vector<uint8_t> known = f.header.Encode();
  if (f.damaged || !ReadBaseHeader(f) || f.header.end_of_file < SquishBaseHeader::kEncodedSize) {
    ReportDamagedBase(f);
    UnlockAfterCommit(f);
    return CommitResult::kDamaged;
  }
  // The frame read at staging time is still the chain's last unless
  // another program changed the base since.
  if (f.header.Encode() != known) f.last_frame_known = false;
  f.header.max_messages = cfg_.external_limits ? f.header.max_messages : f.area.max_msgs;
  f.held = true;
  f.written_end = f.header.end_of_file;
  return CommitResult::kDone;
}

bool MessageBase::Appends(const AreaFiles& f) const {
  if (!f.ahead.empty()) return true;
  return (f.area.passthrough || f.header.max_messages == 0) && f.header.first_free_frame == 0;
}

// Writes the frames of an area's staged messages to the end of its data
// file and lets their bodies go. The last one is linked to where the next
// frame will go (the area is held, so that is the file's end): a message
// staged later goes there, or the commit unlinks it. An area whose
// messages are placed by a limit or into free frames commits instead.
void MessageBase::WriteAhead(AreaFiles& f) {
  if (f.staged.empty()) return;
  if (CommitResult r = Hold(f); r != CommitResult::kDone) {
    Drop(f, r);
    return;
  }
  // A message that keeps its number is numbered by the commit.
  const bool keeps_number = std::any_of(f.staged.begin(), f.staged.end(),
                                        [](const StagedMessage& m) { return m.keep_unique_id; });
  if (!Appends(f) || keeps_number) {
    CommitEntry(f);
    return;
  }
  if (PendingEnd(f) > 0xFFFFFFFFu) return;  // the commit reports it
  // The frame before the first one written now: the chain's last, or the
  // last one written ahead before.
  uint32_t prev = f.ahead.empty() ? f.header.last_frame : f.ahead.back().offset;
  uint64_t offset = f.written_end;
  FrameBatch frames(f.staged.size());
  // A thousand areas each keep such a list until their commit: it grows
  // by half, not double, so that little of it stands empty.
  if (f.ahead.capacity() < f.pending()) f.ahead.reserve(std::max<size_t>(16, f.pending() * 3 / 2));
  // What the list records is on disk once the frames are written: a write
  // that fails ends the run.
  for (const StagedMessage& m : f.staged) {
    const uint64_t next = offset + SquishFrameHeader::kEncodedSize + m.length;
    f.last_ahead = frames.Add(m, prev, static_cast<uint32_t>(next));
    f.ahead.push_back({static_cast<uint32_t>(offset), m.name_hash, m.ordinal, m.packet});
    if (m.forwarded) ++f.ahead_forwarded;
    staged_bytes_ = staged_bytes_ - m.length + sizeof(WrittenAhead);
    prev = static_cast<uint32_t>(offset);
    offset = next;
  }
  frames.WriteAt(f.sqd, f.written_end);
  // The list's room is given back: a thousand areas would otherwise each
  // keep room for the messages they staged last while they stage none.
  std::vector<StagedMessage>().swap(f.staged);
  f.staged_bytes = 0;
  Unlist(f);
  f.written_end = offset;
}

// The commit of an area, under its byte-0 lock: the base header is read
// anew (another program may have added messages since) unless the lock is
// held since frames were written ahead, then the staged frames not written
// yet, their index records, the link from the chain's last frame, the
// base header and the dupe ring are written, in this order. Until the
// header is written the new frames and index records lie beyond what the
// header counts, where no reader looks; an interrupted commit leaves at
// most the link, which the next open takes back.
CommitResult MessageBase::CommitEntry(AreaFiles& f, bool save_ring, bool journaled) {
  if (f.pending() == 0) return CommitResult::kNothing;
  CommitResult r = Hold(f);
  if (r != CommitResult::kDone) return Drop(f, r);
  r = Appends(f) ? AppendStaged(f, save_ring, journaled) : PlaceStaged(f, save_ring);
  f.last_frame_known = false;
  if (r != CommitResult::kDone) return Drop(f, r);
  Unstage(f);
  return r;
}

// A commit that cannot be made: the staged messages are forgotten (their
// packets stay for a later run), and the ring forgets their keys.
CommitResult MessageBase::Drop(AreaFiles& f, CommitResult r) {
  Unstage(f);
  ReloadRing(f);
  commit_failed_ = true;
  return r;
}

// An area whose messages in memory are all written or committed leaves
// the list of those that hold some; the last entry takes its place.
void MessageBase::Unlist(AreaFiles& f) {
  const size_t pos = f.staging_pos;
  if (pos == kNoIndexPos) return;
  staging_[pos] = staging_.back();
  staging_[pos].files->staging_pos = pos;
  staging_.pop_back();
  f.staging_pos = kNoIndexPos;
}

// A list that grew long (a packet full of one area's mail) gives its
// memory back: with a thousand areas open, the room each kept would add
// up. Frames written ahead and not committed stay beyond the base's end,
// where the next commit writes over them.
void MessageBase::Unstage(AreaFiles& f) {
  staged_bytes_ -= f.staged_bytes + f.ahead.size() * sizeof(WrittenAhead);
  staged_count_ -= f.pending();
  if (f.staged.capacity() > 16)
    std::vector<StagedMessage>().swap(f.staged);
  else
    f.staged.clear();
  if (f.ahead.capacity() > 128)
    std::vector<WrittenAhead>().swap(f.ahead);
  else
    f.ahead.clear();
  f.ahead_forwarded = 0;
  f.staged_bytes = 0;
  Unlist(f);
  if (f.held) {
    f.held = false;
    UnlockAfterCommit(f);
  }
}

namespace {

// Where the staged messages of an area appended at the end of its data
// file go, after those written ahead: `visit(i, offset, id)` for each in
// memory in turn; the result is what the base header says after them.
struct AppendEnd {
  uint32_t end_of_file = 0;
  uint32_t last_frame = 0;
  uint32_t next_unique_id = 0;
  uint32_t high_water_mark = 0;
  uint32_t last_id = 0;
};

template <typename Visit>
AppendEnd WalkAppend(const AreaFiles& f, Visit visit) {
  const SquishBaseHeader& h = f.header;
  AppendEnd e{h.end_of_file, h.last_frame, h.next_unique_id, h.high_water_mark, 0};
  if (!f.ahead.empty()) {
    const auto ahead = static_cast<uint32_t>(f.ahead.size());
    e.end_of_file = static_cast<uint32_t>(f.written_end);
    e.last_frame = f.ahead.back().offset;
    e.next_unique_id = h.next_unique_id + ahead;
    e.high_water_mark = h.high_water_mark + f.ahead_forwarded;
    e.last_id = e.next_unique_id - 1;
  }
  for (size_t i = 0; i < f.staged.size(); ++i) {
    const StagedMessage& m = f.staged[i];
    const uint32_t id = m.keep_unique_id ? m.unique_id : e.next_unique_id;
    visit(i, e.end_of_file, id);
    e.next_unique_id = id + 1;
    if (m.forwarded) ++e.high_water_mark;
    e.last_id = id;
    e.last_frame = e.end_of_file;
    e.end_of_file += SquishFrameHeader::kEncodedSize + m.length;
  }
  return e;
}

}  // namespace

// The journal's begin records of an append commit: one per packet whose
// messages it holds, each naming the commit's last message (the commit is
// one, and took effect when the index holds that one).
TossJournal::AreaCommit MessageBase::JournalOf(const AreaFiles& f) const {
  TossJournal::AreaCommit c;
  c.tag = f.key;
  auto add = [&c](uint32_t packet, uint32_t ordinal) {
    if (ordinal == kNoOrdinal) return;
    if (c.messages.empty() || c.messages.back().first != packet) c.messages.push_back({packet, {}});
    c.messages.back().second.push_back(ordinal);
  };
  for (const WrittenAhead& a : f.ahead) add(a.packet, a.ordinal);
  const AppendEnd e = WalkAppend(
      f, [&](size_t i, uint32_t, uint32_t) { add(f.staged[i].packet, f.staged[i].ordinal); });
  c.last_unique_id = e.last_id;
  c.last_frame = e.last_frame;
  return c;
}

// The usual commit: the frames not written ahead go to the end of the
// data file in one write, the index records in another. `journaled`: the
// caller brackets the commit in the journal (CommitAll, for many areas at
// once).
CommitResult MessageBase::AppendStaged(AreaFiles& f, bool save_ring, bool journaled) {
  SquishBaseHeader& h = f.header;
  SquishFrameHeader last = f.last_frame_seen;
  if (h.last_frame != 0 && !f.last_frame_known && !ReadFrameHeader(f, h.last_frame, &last))
    return CommitResult::kDamaged;
  const uint32_t start = h.end_of_file;
  const uint64_t end = PendingEnd(f);
  if (end > 0xFFFFFFFFu) return CommitResult::kDamaged;

  FrameBatch frames(f.staged.size());
  std::vector<uint8_t> index;
  index.reserve(f.pending() * SquishIndexRecord::kEncodedSize);
  for (size_t i = 0; i < f.ahead.size(); ++i) {
    const WrittenAhead& a = f.ahead[i];
    SquishIndexRecord{a.offset, h.next_unique_id + static_cast<uint32_t>(i), a.name_hash}.EncodeTo(
        index);
  }
  uint32_t prev = f.ahead.empty() ? h.last_frame : f.ahead.back().offset;
  const AppendEnd e = WalkAppend(f, [&](size_t i, uint32_t offset, uint32_t id) {
    const StagedMessage& m = f.staged[i];
    frames.Add(m, prev,
               i + 1 < f.staged.size() ? offset + SquishFrameHeader::kEncodedSize + m.length : 0);
    SquishIndexRecord{offset, id, m.name_hash}.EncodeTo(index);
    prev = offset;
  });
  uint32_t commit = 0;
  if (journal_ != nullptr && !journaled) {
    const TossJournal::AreaCommit plan = JournalOf(f);
    if (!plan.messages.empty()) commit = journal_->BeginArea(plan);
  }
  frames.WriteAt(f.sqd, f.written_end);
  f.sqi.PWrite(uint64_t{h.message_count} * SquishIndexRecord::kEncodedSize, index.data(),
               index.size());
  // The last frame written ahead ends the chain when no message followed.
  if (f.staged.empty()) {
    f.last_ahead.next_frame = 0;
    WriteFrameHeader(f, f.ahead.back().offset, f.last_ahead);
  }
  f.sqd.Flush();
  f.sqi.Flush();
  if (h.last_frame != 0) {
    last.next_frame = start;
    WriteFrameHeader(f, h.last_frame, last);
  } else {
    h.first_frame = start;
  }
  h.last_frame = e.last_frame;
  h.message_count += static_cast<uint32_t>(f.pending());
  h.highest_message += static_cast<uint32_t>(f.pending());
  h.end_of_file = e.end_of_file;
  h.next_unique_id = e.next_unique_id;
  h.high_water_mark = e.high_water_mark;
  WriteBaseHeader(f);
  if (save_ring) SaveRing(f);
  f.window.Invalidate();
  if (commit != 0) journal_->Done(commit);
  return CommitResult::kDone;
}

// A commit under a message limit or with free frames to reuse: each
// message in turn, as one write would place it.
CommitResult MessageBase::PlaceStaged(AreaFiles& f, bool save_ring) {
  for (const StagedMessage& m : f.staged) {
    CommitResult r = PlaceOne(f, m, m.length, [&m](FrameSink& out) { out.Put(m.text()); });
    if (r != CommitResult::kDone) return r;
  }
  if (save_ring) SaveRing(f);
  return CommitResult::kDone;
}

CommitResult MessageBase::PlaceOne(AreaFiles& f, const StagedMessage& meta, uint32_t length,
                                   const std::function<void(FrameSink&)>& emit) {
  if (!ApplyMessageLimit(*this, f)) return CommitResult::kDamaged;
  SquishBaseHeader& h = f.header;
  Placement place;
  if (!PlaceFrame(*this, f, length, &place)) return CommitResult::kDamaged;
  SquishFrameHeader fh = LinkFrame(f, h, place);
  fh.message_length = length;
  fh.control_length = meta.control_length;
  const uint32_t id = meta.keep_unique_id ? meta.unique_id : h.next_unique_id;
  const uint32_t commit =
      journal_ != nullptr && meta.ordinal != kNoOrdinal
          ? journal_->BeginArea({f.area.tag, {{meta.packet, {meta.ordinal}}}, id, place.offset})
          : 0;
  FrameOut out(f.sqd, place.offset);
  out.Put(fh.Encode());
  emit(out);
  out.Drain();
  std::vector<uint8_t> rec = SquishIndexRecord{place.offset, id, meta.name_hash}.Encode();
  f.sqi.PWrite(uint64_t{h.message_count} * SquishIndexRecord::kEncodedSize, rec.data(), rec.size());
  f.sqd.Flush();
  f.sqi.Flush();
  if (h.last_frame != 0) WriteFrameHeader(f, h.last_frame, place.last);
  h.last_frame = place.offset;
  h.next_unique_id = id + 1;
  if (meta.forwarded) ++h.high_water_mark;
  ++h.message_count;
  ++h.highest_message;
  h.end_of_file = static_cast<uint32_t>(std::max<uint64_t>(
      h.end_of_file,
      uint64_t{place.offset} + SquishFrameHeader::kEncodedSize + place.frame_length));
  WriteBaseHeader(f);
  f.window.Invalidate();
  if (commit != 0) journal_->Done(commit);
  return CommitResult::kDone;
}

CommitResult MessageBase::WriteDirect(SlotId id, const StagedMessage& meta, uint32_t length,
                                      const std::function<void(FrameSink&)>& emit) {
  AreaFiles& f = slot(id).files();
  // The ring holds this message's key already: it is saved once the
  // message is in the base, not with what was staged before it.
  CommitEntry(f, false);
  if (!LockForCommit(f)) {
    io_.LogShow(1, Format("??? Area %s is locked by another program", f.area.tag.c_str()));
    commit_failed_ = true;
    return CommitResult::kLocked;
  }
  CommitResult r = CommitResult::kDamaged;
  if (!f.damaged && ReadBaseHeader(f) && f.header.end_of_file >= SquishBaseHeader::kEncodedSize) {
    if (!cfg_.external_limits) f.header.max_messages = f.area.max_msgs;
    r = PlaceOne(f, meta, length, emit);
    if (r == CommitResult::kDone) SaveRing(f);
  } else {
    ReportDamagedBase(f);
  }
  UnlockAfterCommit(f);
  if (r != CommitResult::kDone) commit_failed_ = true;
  return r;
}

// ---- reading

ReadResult ReadMessage(MessageBase& base, SlotId id, uint32_t pos, Message& m,
                       const ReadOptions& opt) {
  const Config& cfg = base.cfg();
  AreaSlot& s = base.slot(id);
  ReadResult result;
  m.Release();
  m.magic = 0;
  if (!s.usable()) return result;
  AreaFiles& f = s.files();
  if (!f.sqd.is_open() || !f.sqi.is_open()) return result;
  // What is staged is read as stored; what was read ahead before it may
  // be gone.
  if (opt.read_ahead != nullptr && f.pending() != 0) opt.read_ahead->Clear();
  base.Commit(id);

  const time_t now = std::time(nullptr);
  f.window.Bring(f.sqi, pos);
  const SquishIndexRecord rec = f.window.at(pos);
  if (rec.frame_offset == 0) return result;

  SquishFrameHeader fh;
  SquishMessageHeader mh;
  uint8_t raw[kSquishMessageHeadersSize];
  // Most messages come whole with their headers in one read.
  std::string ahead;
  if (!ReadHeaders(f, rec.frame_offset, &fh, &mh, raw, &ahead, opt.read_ahead)) {
    base.ReportDamagedMessage(id, pos);
    result.status = ReadStatus::kDamaged;
    return result;
  }
  const bool scanned = (mh.attributes & SquishMessageHeader::kScannedFlag) != 0;
  const bool local = (mh.attributes & kAttrLocal) != 0;
  result.status = scanned ? ReadStatus::kScanned : ReadStatus::kNew;
  result.local = local;
  const bool load = ((s.area.links.size() >= 2 || local) && (!scanned || opt.rescan)) ||
                    base.settings().load_every_message;
  if (!load) return result;

  FillExportHeader(s, m, mh, rec, raw, now);
  // The frame length bounds what is read.
  const uint32_t message_length = std::min(fh.message_length, fh.frame_length);
  FrameData d;
  d.offset = uint64_t{rec.frame_offset} + kSquishMessageHeadersSize;
  d.total = message_length > SquishMessageHeader::kEncodedSize + 1
                ? message_length - SquishMessageHeader::kEncodedSize - 1
                : 0;
  d.control_length = fh.control_length;
  const size_t bufsize = ReadBufferSize(cfg);
  if (d.total + 1 <= bufsize) {
    LoadInMemory(base, s, m, opt, d, std::move(ahead), result);
  } else {
    LoadSpilled(base, s, m, opt, d, bufsize, result);
  }
  m.hdr.attribute = static_cast<uint16_t>(mh.attributes & (opt.purging ? 0xFFFFu : kMaskExported));
  m.flags = m.hdr.attribute;

  if (!opt.rescan && !opt.purging && cfg.duplicates != 0 && (local || base.settings().bad_run)) {
    m.magic = ComputeMagic(m);
  }
  result.frame_offset = rec.frame_offset;
  if (!opt.purging) {
    if (!opt.leave_unmarked) MarkScanned(f, rec.frame_offset, mh.attributes);
    m.saved_scanned |= 1;
  }
  result.loaded = true;
  return result;
}

std::string_view FrameReadAhead::Get(File& sqd, uint64_t offset, size_t n) {
  const bool inside = !bytes_.empty() && offset >= at_ && offset - at_ <= bytes_.size() &&
                      (offset - at_ + n <= bytes_.size() || short_);
  if (!inside) {
    bytes_.resize(std::max(kFrameReadAheadSpan, n));
    const size_t got = sqd.PRead(offset, bytes_.data(), bytes_.size());
    short_ = got < bytes_.size();
    bytes_.resize(got);
    at_ = offset;
  }
  return std::string_view(bytes_).substr(static_cast<size_t>(offset - at_), n);
}

namespace {

// The attribute word a message gets when it is marked scanned.
uint32_t ScannedAttributes(uint32_t attributes) {
  attributes |= SquishMessageHeader::kScannedFlag;
  if (attributes & kAttrLocal) attributes |= kAttrSent;
  return attributes;
}

constexpr uint64_t kAttributesAt =
    SquishFrameHeader::kEncodedSize + SquishMessageHeader::kAttributesOffset;

// Marks the frames one by one: the headers are read again and only the
// attribute word is written.
void MarkOneByOne(AreaFiles& f, const std::vector<uint32_t>& frames) {
  for (uint32_t offset : frames) {
    SquishFrameHeader fh;
    SquishMessageHeader mh;
    uint8_t raw[kSquishMessageHeadersSize];
    if (!ReadHeaders(f, offset, &fh, &mh, raw)) continue;
    const uint32_t attributes = ScannedAttributes(mh.attributes);
    if (attributes == mh.attributes) continue;
    uint8_t word[4];
    EncodeU32(word, attributes);
    f.sqd.PWrite(uint64_t{offset} + kAttributesAt, word, sizeof word);
  }
}

// The most bytes that one read of the marking covers.
constexpr uint64_t kMarkSpan = 65536;

// Marks the frames in runs: each run of frames whose headers lie within
// kMarkSpan bytes is read in one call, the attribute words are set in
// memory, and the bytes from the first word changed to the last are
// written back in one call. Only under the base's byte-0 lock: what lies
// between the words is written back as it was just read.
void MarkInRuns(AreaFiles& f, std::vector<uint32_t> frames) {
  std::sort(frames.begin(), frames.end());
  frames.erase(std::unique(frames.begin(), frames.end()), frames.end());
  std::vector<uint8_t> buf;
  for (size_t i = 0; i < frames.size();) {
    const uint64_t begin = frames[i];
    size_t j = i + 1;
    while (j < frames.size() && frames[j] + kSquishMessageHeadersSize - begin <= kMarkSpan) ++j;
    buf.resize(static_cast<size_t>(frames[j - 1] + kSquishMessageHeadersSize - begin));
    buf.resize(f.sqd.PRead(begin, buf.data(), buf.size()));
    const std::span<const uint8_t> bytes(buf);
    uint64_t first = UINT64_MAX, last = 0;
    for (size_t k = i; k < j; ++k) {
      const uint64_t at = frames[k] - begin;
      if (frames[k] < SquishBaseHeader::kEncodedSize || at + kSquishMessageHeadersSize > buf.size())
        continue;
      SquishFrameHeader fh;
      SquishMessageHeader mh;
      const std::span<const uint8_t> headers = bytes.subspan(at, kSquishMessageHeadersSize);
      if (!fh.DecodeFrom(headers) || fh.frame_type != SquishFrameHeader::kTypeMessage ||
          !mh.DecodeFrom(headers.subspan(SquishFrameHeader::kEncodedSize)))
        continue;
      const uint32_t attributes = ScannedAttributes(mh.attributes);
      if (attributes == mh.attributes) continue;
      EncodeU32(&buf[at + kAttributesAt], attributes);
      first = std::min(first, at + kAttributesAt);
      last = at + kAttributesAt + 4;
    }
    if (first < last) f.sqd.PWrite(begin + first, &buf[first], last - first);
    i = j;
  }
}

}  // namespace

void MarkFramesScanned(MessageBase& base, SlotId id, const std::vector<uint32_t>& frames,
                       const uint32_t* high_water) {
  AreaSlot& s = base.slot(id);
  if (!s.usable()) return;
  AreaFiles& f = s.files();
  if (!f.sqd.is_open()) return;
  base.Commit(id);
  // Editors update a base under its byte-0 lock; while the scan holds it,
  // the frames can be marked in runs. When another program holds it now,
  // they are marked one by one, without waiting.
  bool locked = f.held;
  if (!locked && !frames.empty()) {
    switch (f.sqd.TryLockByteZero()) {
      case File::LockResult::kLocked: locked = true; break;
      case File::LockResult::kHeldElsewhere:
      case File::LockResult::kFailed: break;
    }
  }
  if (locked)
    MarkInRuns(f, frames);
  else
    MarkOneByOne(f, frames);
  if (locked && !f.held) base.UnlockAfterCommit(f);
  if (high_water != nullptr) {
    uint8_t word[4];
    EncodeU32(word, *high_water);
    f.sqd.PWrite(SquishBaseHeader::kHighWaterMarkOffset, word, sizeof word);
  }
  f.sqd.Flush();
}

HeaderStatus ReadMessageHeaders(MessageBase& base, uint32_t pos, StoredHeaders* out) {
  AreaSlot& s = base.slot(SlotId::kMain);
  if (!s.usable()) return HeaderStatus::kEmpty;
  AreaFiles& f = s.files();
  if (!f.sqd.is_open() || !f.sqi.is_open()) return HeaderStatus::kEmpty;
  base.Commit(SlotId::kMain);
  const time_t now = std::time(nullptr);
  f.window.Bring(f.sqi, pos);
  const SquishIndexRecord rec = f.window.at(pos);
  if (rec.frame_offset == 0) return HeaderStatus::kEmpty;
  uint8_t raw[kSquishMessageHeadersSize];
  if (!ReadHeaders(f, rec.frame_offset, &out->frame, &out->header, raw)) {
    base.ReportDamagedMessage(SlotId::kMain, pos);
    return HeaderStatus::kDamaged;
  }
  out->offset = rec.frame_offset;
  out->index = rec;
  if (out->header.date_arrived == 0) out->header.date_arrived = StampOf(now);
  return HeaderStatus::kLoaded;
}

}  // namespace kv
