#include <sys/uio.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "msgbase/message_io.h"
#include "msgbase/squish_area.h"
#include "msgbase/toss_journal.h"
#include "run/bytes.h"

// The Squish steps of a write and of the commit protocol: where a frame
// goes (the message limit, the free chain, the end of the data file), and
// the commit that links staged frames into the message chain.

namespace kv {

namespace {

void WriteFrameHeader(SquishArea& f, uint32_t offset, const SquishFrameHeader& fh) {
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
bool RemoveForLimit(SquishArea& f, uint32_t pos) {
  SquishBaseHeader& h = f.header;
  f.window.Bring(f.sqi, pos);
  const uint32_t offset = f.window.at(pos).frame_offset;
  if (offset != 0) {
    // Every frame header involved is read before anything is written.
    SquishFrameHeader fh, prev, next, last_free;
    if (!f.ReadFrameHeader(offset, &fh)) return false;
    if (fh.prev_frame != 0 && !f.ReadFrameHeader(fh.prev_frame, &prev)) return false;
    if (fh.next_frame != 0 && !f.ReadFrameHeader(fh.next_frame, &next)) return false;
    if (h.first_free_frame != 0 && !f.ReadFrameHeader(h.last_free_frame, &last_free)) return false;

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
  f.WriteBaseHeader();
  return true;
}

// Applies the message limit: while the area is full, the message after the
// skipped ones goes. False when a damaged frame was met.
bool ApplyMessageLimit(SquishArea& f) {
  SquishBaseHeader& h = f.header;
  if (f.area.passthrough || h.max_messages == 0) return true;
  while (h.message_count >= h.max_messages && h.skip_count < h.message_count) {
    if (!RemoveForLimit(f, h.skip_count)) return false;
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
bool PlaceFrame(MessageBase& base, SquishArea& f, uint32_t needed, Placement* p) {
  SquishBaseHeader& h = f.header;
  uint64_t steps = 0;
  for (uint32_t off = h.first_free_frame; off != 0;) {
    SquishFrameHeader fh;
    if (!f.ReadFrameHeader(off, &fh)) return false;
    if (fh.frame_length >= needed) {
      p->offset = off;
      p->frame_length = fh.frame_length;
      p->reused = true;
      p->free_frame = fh;
      break;
    }
    if (++steps > MaxFrames(h)) {
      base.ReportCorrupted(f);
      return false;
    }
    off = fh.next_frame;
  }
  if (p->reused) {
    const SquishFrameHeader& fh = p->free_frame;
    if (fh.prev_frame != 0 && !f.ReadFrameHeader(fh.prev_frame, &p->free_prev)) return false;
    if (fh.next_frame != 0 && !f.ReadFrameHeader(fh.next_frame, &p->free_next)) return false;
  } else {
    p->offset = h.end_of_file;
    p->frame_length = needed;
  }
  if (h.last_frame != 0 && !f.ReadFrameHeader(h.last_frame, &p->last)) return false;
  return true;
}

// Unlinks a reused frame from the free chain and appends the new frame to
// the message chain (in memory: the caller writes `p.last` after the new
// frame); returns the new frame's header.
SquishFrameHeader LinkFrame(SquishArea& f, SquishBaseHeader& h, Placement& p) {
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

// How large a message's frame may be to wait staged in memory; larger ones
// are written straight into the base.
constexpr uint32_t kLargestStaged = 256u << 10;

// The index hash of a stored message: the name hash, with the read bit
// when the stored attributes say the message was read.
uint32_t IndexHash(uint32_t name_hash, uint32_t attributes) {
  constexpr uint32_t kReadBit = 0x80000000u;
  return (attributes & kAttrReceived) ? name_hash | kReadBit : name_hash & ~kReadBit;
}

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
AppendEnd WalkAppend(const SquishArea& f, Visit visit) {
  const SquishBaseHeader& h = f.header;
  AppendEnd e{h.end_of_file, h.last_frame, h.next_unique_id, h.high_water_mark, 0};
  if (!f.staging.ahead.empty()) {
    const auto ahead = static_cast<uint32_t>(f.staging.ahead.size());
    e.end_of_file = static_cast<uint32_t>(f.written_end());
    e.last_frame = f.staging.ahead.back().locator;
    e.next_unique_id = h.next_unique_id + ahead;
    e.high_water_mark = h.high_water_mark + f.staging.ahead_forwarded;
    e.last_id = e.next_unique_id - 1;
  }
  for (size_t i = 0; i < f.staging.staged.size(); ++i) {
    const StagedMessage& m = f.staging.staged[i];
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

bool SquishArea::TakesWrites() {
  // A base that met a damaged frame, or whose header does not hold, takes
  // nothing more: the message goes to the backup packet instead.
  if (damaged || header.end_of_file < SquishBaseHeader::kEncodedSize) {
    base_.ReportCorrupted(*this);
    return false;
  }
  // The frame the next commit links to must be one: a base that cannot
  // take the message is known now, while the message can still go to the
  // backup packet.
  if (staging.pending() == 0 && header.last_frame != 0) {
    if (!ReadFrameHeader(header.last_frame, &last_frame_seen_)) return false;
    last_frame_known_ = true;
  }
  return true;
}

WriteResult SquishArea::Store(SlotId id, PreparedMessage& p) {
  const uint64_t needed64 = SquishMessageHeader::kEncodedSize + p.control.size() +
                            p.carbon_header.size() + p.text_length + p.trailer.size() + 1;
  if (needed64 + SquishFrameHeader::kEncodedSize + PendingEnd() > 0xFFFFFFFFu) {
    return WriteResult::kRefused;  // the area would outgrow 32-bit offsets
  }
  SquishMessageHeader mh;
  mh.attributes = p.header.attributes;
  mh.from = std::move(p.header.from);
  mh.to = std::move(p.header.to);
  mh.subject = std::move(p.header.subject);
  mh.origin = p.header.origin;
  mh.destination = p.header.destination;
  mh.date_written = p.header.date_written;
  mh.date_arrived = p.header.date_arrived;
  mh.fts_date = std::move(p.header.fts_date);

  StagedMessage staged;
  staged.name_hash = IndexHash(SquishNameHash(mh.to), mh.attributes);
  staged.keep_unique_id = p.meta.keep_unique_id;
  staged.unique_id = p.meta.unique_id;
  staged.forwarded = p.meta.forwarded;
  staged.ordinal = p.meta.ordinal;
  staged.packet = p.meta.packet;
  staged.control_length = static_cast<uint32_t>(p.control.size());

  CommitResult r;
  if (!p.spilled && needed64 <= kLargestStaged) {
    const std::vector<uint8_t> head = mh.Encode();
    const std::string_view pieces[] = {
        std::string_view(reinterpret_cast<const char*>(head.data()), head.size()),
        p.control,
        p.carbon_header,
        p.kept,
        p.trailer,
        std::string_view("\0", 1)};
    size_t length = 0;
    for (std::string_view piece : pieces) length += piece.size();
    staged.body = std::make_unique_for_overwrite<char[]>(length);
    staged.length = static_cast<uint32_t>(length);
    char* at = staged.body.get();
    for (std::string_view piece : pieces) at = std::copy(piece.begin(), piece.end(), at);
    r = base_.Stage(id, std::move(staged));
  } else {
    // Too large to wait in memory: what the area holds staged goes first,
    // then this message straight into the base.
    r = base_.WriteDirect(id, staged, static_cast<uint32_t>(needed64), [&](FrameSink& out) {
      std::vector<uint8_t> head = mh.Encode();
      out.Put(std::string_view(reinterpret_cast<const char*>(head.data()), head.size()));
      out.Put(p.control);
      out.Put(p.carbon_header);
      p.StreamText([&](std::string_view piece) { out.Put(piece); });
      out.Put(p.trailer);
      out.Put(std::string_view("\0", 1));
    });
  }
  if (r == CommitResult::kDamaged || r == CommitResult::kLocked) return WriteResult::kDamaged;
  return WriteResult::kStored;
}

CommitResult SquishArea::Reload() {
  const std::vector<uint8_t> known = header.Encode();
  if (damaged || !ReadBaseHeader() || header.end_of_file < SquishBaseHeader::kEncodedSize) {
    base_.ReportCorrupted(*this);
    return CommitResult::kDamaged;
  }
  // The frame read at staging time is still the chain's last unless
  // another program changed the base since.
  if (header.Encode() != known) last_frame_known_ = false;
  if (!base_.cfg().external_limits) header.max_messages = area.max_msgs;
  written_end_ = header.end_of_file;
  return CommitResult::kDone;
}

bool SquishArea::Appends() const {
  if (!staging.ahead.empty()) return true;
  return (area.passthrough || header.max_messages == 0) && header.first_free_frame == 0;
}

uint64_t SquishArea::PendingEnd() const {
  // The bodies still in memory are those not written ahead.
  const uint64_t base_end = staging.held ? written_end_ : header.end_of_file;
  return base_end + staging.staged_bytes +
         uint64_t{SquishFrameHeader::kEncodedSize} * staging.staged.size();
}

// The frames of the staged messages go to the end of the data file, the
// last one linked to where the next frame will go (the area is held, so
// that is the file's end): a message staged later goes there, or the
// commit unlinks it.
size_t SquishArea::WriteAheadStaged() {
  // The frame before the first one written now: the chain's last, or the
  // last one written ahead before.
  uint32_t prev = staging.ahead.empty() ? header.last_frame : staging.ahead.back().locator;
  uint64_t offset = written_end_;
  FrameBatch frames(staging.staged.size());
  size_t freed = 0;
  // What the list records is on disk once the frames are written: a write
  // that fails ends the run.
  for (const StagedMessage& m : staging.staged) {
    const uint64_t next = offset + SquishFrameHeader::kEncodedSize + m.length;
    last_ahead_ = frames.Add(m, prev, static_cast<uint32_t>(next));
    staging.ahead.push_back({static_cast<uint32_t>(offset), m.name_hash, m.ordinal, m.packet});
    if (m.forwarded) ++staging.ahead_forwarded;
    freed += m.length;
    prev = static_cast<uint32_t>(offset);
    offset = next;
  }
  frames.WriteAt(sqd, written_end_);
  written_end_ = offset;
  return freed;
}

// The journal's begin records of an append commit: one per packet whose
// messages it holds, each naming the commit's last message (the commit is
// one, and took effect when the index holds that one).
TossJournal::AreaCommit SquishArea::JournalPlan() const {
  const SquishArea& f = *this;
  TossJournal::AreaCommit c;
  c.tag = f.key;
  auto add = [&c](uint32_t packet, uint32_t ordinal) {
    if (ordinal == kNoOrdinal) return;
    if (c.messages.empty() || c.messages.back().first != packet) c.messages.push_back({packet, {}});
    c.messages.back().second.push_back(ordinal);
  };
  for (const WrittenAhead& a : f.staging.ahead) add(a.packet, a.ordinal);
  const AppendEnd e = WalkAppend(f, [&](size_t i, uint32_t, uint32_t) {
    add(f.staging.staged[i].packet, f.staging.staged[i].ordinal);
  });
  c.last_unique_id = e.last_id;
  c.last_frame = e.last_frame;
  return c;
}

// The usual commit: the frames not written ahead go to the end of the
// data file in one write, the index records in another. `journaled`: the
// caller brackets the commit in the journal (CommitAll, for many areas at
// once).
CommitResult SquishArea::AppendStaged(bool save_ring, bool journaled) {
  SquishArea& f = *this;
  TossJournal* journal = base_.journal();
  SquishBaseHeader& h = f.header;
  SquishFrameHeader last = f.last_frame_seen_;
  if (h.last_frame != 0 && !f.last_frame_known_ && !f.ReadFrameHeader(h.last_frame, &last))
    return CommitResult::kDamaged;
  const uint32_t start = h.end_of_file;
  const uint64_t end = f.PendingEnd();
  if (end > 0xFFFFFFFFu) return CommitResult::kDamaged;

  FrameBatch frames(f.staging.staged.size());
  std::vector<uint8_t> index;
  index.reserve(f.staging.pending() * SquishIndexRecord::kEncodedSize);
  for (size_t i = 0; i < f.staging.ahead.size(); ++i) {
    const WrittenAhead& a = f.staging.ahead[i];
    SquishIndexRecord{a.locator, h.next_unique_id + static_cast<uint32_t>(i), a.name_hash}.EncodeTo(
        index);
  }
  uint32_t prev = f.staging.ahead.empty() ? h.last_frame : f.staging.ahead.back().locator;
  const AppendEnd e = WalkAppend(f, [&](size_t i, uint32_t offset, uint32_t id) {
    const StagedMessage& m = f.staging.staged[i];
    frames.Add(
        m, prev,
        i + 1 < f.staging.staged.size() ? offset + SquishFrameHeader::kEncodedSize + m.length : 0);
    SquishIndexRecord{offset, id, m.name_hash}.EncodeTo(index);
    prev = offset;
  });
  uint32_t commit = 0;
  if (journal != nullptr && !journaled) {
    const TossJournal::AreaCommit plan = f.JournalPlan();
    if (!plan.messages.empty()) commit = journal->BeginArea(plan);
  }
  frames.WriteAt(f.sqd, f.written_end_);
  f.sqi.PWrite(uint64_t{h.message_count} * SquishIndexRecord::kEncodedSize, index.data(),
               index.size());
  // The last frame written ahead ends the chain when no message followed.
  if (f.staging.staged.empty()) {
    f.last_ahead_.next_frame = 0;
    WriteFrameHeader(f, f.staging.ahead.back().locator, f.last_ahead_);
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
  h.message_count += static_cast<uint32_t>(f.staging.pending());
  h.highest_message += static_cast<uint32_t>(f.staging.pending());
  h.end_of_file = e.end_of_file;
  h.next_unique_id = e.next_unique_id;
  h.high_water_mark = e.high_water_mark;
  f.WriteBaseHeader();
  if (save_ring) f.SaveRing();
  f.window.Invalidate();
  if (commit != 0) journal->Done(commit);
  return CommitResult::kDone;
}

// A commit under a message limit or with free frames to reuse: each
// message in turn, as one write would place it.
CommitResult SquishArea::PlaceStaged(bool save_ring) {
  SquishArea& f = *this;
  BeginPlacing();
  for (const StagedMessage& m : f.staging.staged) {
    CommitResult r = PlaceMessage(m, m.length, [&m](FrameSink& out) { out.Put(m.text()); });
    // A damaged frame is met before anything of its message is written.
    if (r != CommitResult::kDone) {
      EndPlacing();
      return r;
    }
  }
  EndPlacing();
  if (save_ring) f.SaveRing();
  return CommitResult::kDone;
}

CommitResult SquishArea::PlaceOne(const StagedMessage& meta, uint32_t length,
                                  const std::function<void(FrameSink&)>& emit) {
  BeginPlacing();
  const CommitResult r = PlaceMessage(meta, length, emit);
  EndPlacing();
  return r;
}

// The marker is made before the first change and synced with SafeWrites;
// a run that ends with a fatal error leaves it, as a kill does.
void SquishArea::BeginPlacing() {
  if (placing_) return;
  Files& files = base_.io().files;
  const std::string marker = PlacingMarker();
  File f = files.OpenOrCreate(marker);
  f.Flush();
  f.Close();
  if (files.safe_writes()) files.SyncDirectoryOf(marker);
  placing_ = true;
}

void SquishArea::EndPlacing() {
  if (!placing_) return;
  base_.io().files.Remove(PlacingMarker());
  placing_ = false;
}

CommitResult SquishArea::PlaceMessage(const StagedMessage& meta, uint32_t length,
                                      const std::function<void(FrameSink&)>& emit) {
  SquishArea& f = *this;
  TossJournal* journal = base_.journal();
  if (!ApplyMessageLimit(f)) return CommitResult::kDamaged;
  SquishBaseHeader& h = f.header;
  Placement place;
  if (!PlaceFrame(base_, f, length, &place)) return CommitResult::kDamaged;
  SquishFrameHeader fh = LinkFrame(f, h, place);
  fh.message_length = length;
  fh.control_length = meta.control_length;
  const uint32_t id = meta.keep_unique_id ? meta.unique_id : h.next_unique_id;
  const uint32_t commit =
      journal != nullptr && meta.ordinal != kNoOrdinal
          ? journal->BeginArea({f.area.tag, {{meta.packet, {meta.ordinal}}}, id, place.offset})
          : 0;
  BufferedFrameOut out(f.sqd, place.offset);
  const std::vector<uint8_t> head = fh.Encode();
  out.Put(std::string_view(reinterpret_cast<const char*>(head.data()), head.size()));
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
  f.WriteBaseHeader();
  f.window.Invalidate();
  if (commit != 0) journal->Done(commit);
  return CommitResult::kDone;
}

}  // namespace kv
