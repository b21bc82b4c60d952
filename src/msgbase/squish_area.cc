#include "msgbase/squish_area.h"

#include <fcntl.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <unordered_map>
#include <utility>
#include <vector>

#include "msgbase/message_io.h"
#include "msgbase/squish_files.h"
#include "msgbase/toss_journal.h"
#include "run/bytes.h"
#include "run/dates.h"
#include "run/fatal.h"
#include "run/text.h"

namespace kv {

namespace {

std::string SqdPath(const AreaRecord& a) { return a.path + ".sqd"; }
std::string SqiPath(const AreaRecord& a) { return a.path + ".sqi"; }
std::string SqlPath(const AreaRecord& a) { return a.path + ".sql"; }

// The count of messages at offset 4 of an open data file, read without
// any fatal rule (closing must work while a fatal error unwinds).
bool PeekMessageCount(Files& files, const File& f, uint32_t* count) noexcept {
  uint8_t b[4];
  if (files.io().PRead(f.fd(), b, sizeof b, SquishBaseHeader::kMessageCountOffset) != sizeof b)
    return false;
  *count = DecodeU32(b);
  return true;
}

// The most frames a chain of this base can hold; a walk that takes more
// steps goes round in a loop.
uint64_t MaxFrames(uint64_t file_length) {
  return file_length / SquishFrameHeader::kEncodedSize + 1;
}

constexpr size_t kBaseNameLimit = 79;

}  // namespace

std::string BaseHeaderProblem(const SquishBaseHeader& h, uint64_t sqd_length) {
  if (sqd_length < SquishBaseHeader::kEncodedSize)
    return Format("the data file has %llu bytes, fewer than its header",
                  static_cast<unsigned long long>(sqd_length));
  if (h.header_length != SquishBaseHeader::kHeaderLength)
    return Format("header length %u", static_cast<unsigned>(h.header_length));
  if (h.frame_header_size != SquishBaseHeader::kFrameHeaderSize)
    return Format("frame header size %u", static_cast<unsigned>(h.frame_header_size));
  if (h.end_of_file < SquishBaseHeader::kEncodedSize || h.end_of_file > sqd_length)
    return Format("end of file %u outside the data file of %llu bytes",
                  static_cast<unsigned>(h.end_of_file),
                  static_cast<unsigned long long>(sqd_length));
  for (const uint32_t frame :
       {h.first_frame, h.last_frame, h.first_free_frame, h.last_free_frame}) {
    if (frame != 0 && (frame < SquishBaseHeader::kEncodedSize ||
                       uint64_t{frame} + SquishFrameHeader::kEncodedSize > h.end_of_file))
      return Format("frame position %u outside the frames", static_cast<unsigned>(frame));
  }
  if ((h.first_frame == 0) != (h.last_frame == 0))
    return "only one end of the message chain is set";
  return {};
}

SquishBaseHeader HiddenHeader(const SquishBaseHeader& h) {
  SquishBaseHeader hidden = h;
  hidden.message_count = 0;
  hidden.highest_message = 0;
  hidden.first_frame = hidden.last_frame = 0;
  hidden.first_free_frame = hidden.last_free_frame = 0;
  return hidden;
}

bool PairsWithIndex(Files& files, const std::string& sqd_path, const std::string& sqi_path,
                    bool* squash_shaped) {
  if (squash_shaped != nullptr) *squash_shaped = false;
  File sqd = files.TryOpenRead(sqd_path);
  File sqi = files.TryOpenRead(sqi_path);
  if (!sqd.is_open() || !sqi.is_open()) return false;
  const uint64_t length = sqd.Length();
  uint8_t buf[SquishBaseHeader::kEncodedSize] = {};
  if (sqd.PRead(0, buf, sizeof buf) != sizeof buf) return false;
  SquishBaseHeader h;
  if (!h.DecodeFrom(buf) || !BaseHeaderProblem(h, length).empty()) return false;
  const uint64_t records = sqi.Length() / SquishIndexRecord::kEncodedSize;
  if (records < h.message_count) return false;
  if (h.message_count == 0) {
    if (h.first_frame != 0) return false;
    if (squash_shaped != nullptr)
      *squash_shaped = h.first_free_frame == 0 && h.end_of_file == length &&
                       length == SquishBaseHeader::kEncodedSize;
    return true;
  }
  std::vector<uint8_t> index(size_t{h.message_count} * SquishIndexRecord::kEncodedSize);
  if (sqi.PRead(0, index.data(), index.size()) != index.size()) return false;
  bool contiguous = true;
  uint64_t expect = SquishBaseHeader::kEncodedSize;
  uint32_t prev = 0;
  uint32_t off = h.first_frame;
  for (uint32_t i = 0; i < h.message_count; ++i) {
    SquishIndexRecord rec;
    rec.DecodeFrom(std::span<const uint8_t>(index).subspan(i * SquishIndexRecord::kEncodedSize));
    if (off == 0 || rec.frame_offset != off) return false;
    uint8_t fb[SquishFrameHeader::kEncodedSize];
    SquishFrameHeader fh;
    if (uint64_t{off} + sizeof fb > h.end_of_file || sqd.PRead(off, fb, sizeof fb) != sizeof fb ||
        !fh.DecodeFrom(std::span<const uint8_t>(fb, sizeof fb)) ||
        fh.frame_type != SquishFrameHeader::kTypeMessage || fh.prev_frame != prev)
      return false;
    const uint64_t end = uint64_t{off} + SquishFrameHeader::kEncodedSize + fh.frame_length;
    if (end > h.end_of_file) return false;
    contiguous = contiguous && off == expect && fh.frame_length == fh.message_length &&
                 (fh.next_frame == 0 || fh.next_frame == end);
    expect = end;
    if (i + 1 == h.message_count) {
      if (fh.next_frame != 0 || h.last_frame != off) return false;
    }
    prev = off;
    off = fh.next_frame;
  }
  if (squash_shaped != nullptr)
    *squash_shaped =
        contiguous && h.first_free_frame == 0 && expect == h.end_of_file && h.end_of_file == length;
  return true;
}

namespace {

// The data file holds a header that counts no messages while frames lie
// behind it: the old base of a squash, hidden before the renames.
bool IsHidden(Files& files, const std::string& sqd_path) {
  File sqd = files.TryOpenRead(sqd_path);
  if (!sqd.is_open()) return false;
  uint8_t buf[SquishBaseHeader::kEncodedSize] = {};
  if (sqd.PRead(0, buf, sizeof buf) != sizeof buf) return false;
  SquishBaseHeader h;
  return h.DecodeFrom(buf) && BaseHeaderProblem(h, sqd.Length()).empty() && h.message_count == 0 &&
         h.first_frame == 0 && h.end_of_file > SquishBaseHeader::kEncodedSize;
}

void RenameOrFail(Files& files, const std::string& from, const std::string& to) {
  if (files.io().Rename(from.c_str(), to.c_str()) != 0)
    RaiseFatal(FatalCode::kRenameMove, from, errno);
}

// Gives a leftover that is no finished rewrite of the area a name of its
// own (its name + ".kept", ".kept_1", ...) and says so.
void KeepUnderOwnName(const RunIo& io, const std::string& tag, const std::string& file) {
  Files& files = io.files;
  std::string kept = file + ".kept";
  for (unsigned n = 1; files.Exists(kept); ++n) kept = file + ".kept_" + std::to_string(n);
  if (files.io().RenameNoReplace(file.c_str(), kept.c_str()) != 0)
    RaiseFatal(FatalCode::kRenameMove, file, errno);
  io.LogShow(1, Format("??? Area %s: %s is no finished rewrite of the area, kept as %s",
                       tag.c_str(), file.c_str(), kept.c_str()));
}

}  // namespace

void CompleteAsideRewrite(const RunIo& io, const std::string& tag, const std::string& path) {
  Files& files = io.files;
  const std::string data = path + std::string(kAsideDataExt);
  const std::string index = path + std::string(kAsideIndexExt);
  if (!files.Exists(data)) return;
  const std::string sqd = path + ".sqd";
  const std::string sqi = path + ".sqi";
  const bool sqd_missing = !files.Exists(sqd);
  bool shaped = false;
  if (files.Exists(index)) {
    // The new base of a squash stands finished beside the old one, which
    // was hidden already: the renames are what is left. Anything else is
    // an unfinished squash (the purge removes it) or files an earlier BAD
    // left aside (BAD and the purge of BadArea keep them).
    const bool hidden = !sqd_missing && IsHidden(files, sqd);
    if (!sqd_missing && !hidden) return;
    if (PairsWithIndex(files, data, index, &shaped) && (shaped || sqd_missing)) {
      RenameOrFail(files, index, sqi);
      RenameOrFail(files, data, sqd);
      return;
    }
    // The area's own messages are nowhere else: the files stay, under
    // names that no purge removes.
    if (hidden) {
      KeepUnderOwnName(io, tag, index);
      KeepUnderOwnName(io, tag, data);
    }
    return;
  }
  if (PairsWithIndex(files, data, sqi, &shaped) &&
      (sqd_missing || (shaped && (IsHidden(files, sqd) || !PairsWithIndex(files, sqd, sqi))))) {
    RenameOrFail(files, data, sqd);
    return;
  }
  // Not a finished rewrite of this area: it never replaces the area's data.
  KeepUnderOwnName(io, tag, data);
}

std::string SquishBaseName(std::string_view path) {
  if (path.size() <= kBaseNameLimit) return std::string(path);
  return std::string(path.substr(0, 3)) + "..." + std::string(path.substr(path.size() - 72));
}

// ---- index window

IndexWindow::Records& IndexWindow::Allocated() {
  if (!records_) records_ = std::make_unique<Records>();
  return *records_;
}

void IndexWindow::Load(File& sqi, uint32_t first) {
  constexpr size_t kBytes = kIndexWindowCapacity * SquishIndexRecord::kEncodedSize;
  uint8_t buf[kBytes];
  size_t got = sqi.PRead(uint64_t{first} * SquishIndexRecord::kEncodedSize, buf, kBytes);
  size_t whole = got / SquishIndexRecord::kEncodedSize;
  Records& records = Allocated();
  for (size_t i = 0; i < kIndexWindowCapacity; ++i) {
    if (i < whole) {
      records[i].DecodeFrom(std::span<const uint8_t>(buf + i * SquishIndexRecord::kEncodedSize,
                                                     SquishIndexRecord::kEncodedSize));
    } else {
      records[i] = SquishIndexRecord();
    }
  }
  start_ = first;
  valid_ = true;
}

void IndexWindow::Reset() {
  Allocated().fill(SquishIndexRecord());
  start_ = 0;
  valid_ = true;
}

// ---- opening

// Opens through the run's system-call seam so that tests can make an
// open fail; errno tells why when the handle comes back closed.
File SquishArea::OpenRaw(const std::string& path, int flags) {
  int fd = base_.io().files.io().Open(path.c_str(), flags, 0666);
  if (fd < 0) return File();
  return File(base_.io().files, fd, path);
}

// Creates a new, empty base: the data file with a fresh header and an
// empty index. Returns false when the data file appeared meanwhile (the
// caller opens it then).
bool SquishArea::CreateBase() {
  const std::string sqd_path = SqdPath(area);
  // The data file gets its name only with its whole header, never
  // replacing a base another program created meanwhile: a run that ends
  // at any step leaves no data file without a header.
  const std::string fresh = area.path + std::string(kFreshDataExt);
  // A creation that ends with a fatal error leaves no half-written file.
  struct RemoveOnUnwind {
    Files& files;
    const std::string& path;
    bool armed = true;
    ~RemoveOnUnwind() {
      if (armed) files.Remove(path);
    }
  } guard{base_.io().files, fresh};
  {
    File tmp = OpenRaw(fresh, O_RDWR | O_CREAT | O_TRUNC);
    if (!tmp.is_open()) RaiseFatal(FatalCode::kOpenCreate, fresh, errno);
    SquishBaseHeader h;
    h.base_name = SquishBaseName(area.path);
    std::vector<uint8_t> bytes = h.Encode();
    tmp.PWrite(0, bytes.data(), bytes.size());
    tmp.Flush();
    header = std::move(h);
  }
  if (base_.io().files.io().RenameNoReplace(fresh.c_str(), sqd_path.c_str()) != 0) {
    if (errno == EEXIST) return false;
    RaiseFatal(FatalCode::kOpenCreate, sqd_path, errno);
  }
  guard.armed = false;
  File data = OpenRaw(sqd_path, O_RDWR);
  if (!data.is_open()) RaiseFatal(FatalCode::kOpenCreate, sqd_path, errno);
  // A stale index of an earlier base of that name must not survive; the
  // new header counts no messages, so the base holds while it is cut.
  const std::string sqi_path = SqiPath(area);
  File index = OpenRaw(sqi_path, O_RDWR | O_CREAT | O_TRUNC);
  if (!index.is_open()) RaiseFatal(FatalCode::kOpenCreate, sqi_path, errno);
  index.Flush();
  sqd = std::move(data);
  sqi = std::move(index);
  window.Invalidate();
  return true;
}

// Reads the header of an existing data file, opens the index and repairs
// what a run or a program that stopped midway left. The index window is
// read when a message is.
void SquishArea::LoadExistingBase() {
  const std::string sqi_path = SqiPath(area);
  SquishBaseHeader& h = header;
  uint8_t buf[SquishBaseHeader::kEncodedSize] = {};
  size_t got = sqd.PRead(0, buf, sizeof buf);
  if (got == 0 && sqd.Length() == 0) {
    // A data file left empty by a creation that was cut short: give it the
    // header of a new base instead of taking zeros for one.
    h = SquishBaseHeader();
    h.base_name = SquishBaseName(area.path);
    std::vector<uint8_t> bytes = h.Encode();
    sqd.PWrite(0, bytes.data(), bytes.size());
    sqd.Flush();
  } else {
    // A header cut short is taken with zeros for the missing bytes; the
    // writer refuses such a base (its end of file lies inside the header).
    h.DecodeFrom(buf);
    const std::string problem = BaseHeaderProblem(h, sqd.Length());
    if (!problem.empty()) {
      // Nothing is written into a base whose header does not hold: its
      // mail goes to the backup packet. Said once per area and run, with
      // the reason, since every later write only says "BackUp".
      base_.ReportDamagedAtOpen(*this, Format("the base header of %s.sqd does not hold (%s)",
                                              area.path.c_str(), problem.c_str()));
    }
  }
  if (h.high_water_mark >= h.next_unique_id) {
    h.high_water_mark = h.next_unique_id == 0 ? 0 : h.next_unique_id - 1;
  }

  sqi = OpenRaw(sqi_path, O_RDWR);
  if (!sqi.is_open()) {
    sqi = OpenRaw(sqi_path, O_RDWR | O_CREAT);
    if (!sqi.is_open()) RaiseFatal(FatalCode::kOpenCreate, sqi_path, errno);
  }
  // A commit of another program may be under way: what it has written so
  // far is no damage. The check waits for its lock (and skips the repair
  // when another program holds the base for long).
  Files& files = base_.io().files;
  const bool interrupted = files.Exists(PlacingMarker());
  if (!damaged && base_.commits().LockForCommit(*this)) {
    ReadBaseHeader();
    if (h.high_water_mark >= h.next_unique_id) {
      h.high_water_mark = h.next_unique_id == 0 ? 0 : h.next_unique_id - 1;
    }
    if (interrupted && BaseHeaderProblem(h, sqd.Length()).empty()) {
      RebuildInPlace();
      files.Remove(PlacingMarker());
    } else {
      RepairBase();
    }
    Unlock();
  } else if (interrupted && !damaged) {
    // Not whole until the rebuild, which needs the lock: nothing is
    // written into it in this run.
    base_.ReportDamagedAtOpen(
        *this, "an interrupted placement waits for the lock of " + area.path + ".sqd");
  }
  window.Invalidate();
}

// The frames of a data file lie one after another from its header on,
// each as long as its header says; after an interrupted in-place placement
// the index still names the messages (each once at least, in their
// order), and the chains are made anew from it: the index's messages in
// its order, every other frame free.
void SquishArea::RebuildInPlace() {
  SquishBaseHeader& h = header;
  const uint64_t end = std::min<uint64_t>(h.end_of_file, sqd.Length());
  struct Frame {
    uint32_t offset;
    SquishFrameHeader fh;
    bool message = false;  // kept as a message of the index
  };
  std::vector<Frame> frames;
  FrameReader reader(sqd);
  uint64_t at = SquishBaseHeader::kEncodedSize;
  while (at + SquishFrameHeader::kEncodedSize <= end) {
    const std::string_view raw = reader.Read(at, SquishFrameHeader::kEncodedSize);
    SquishFrameHeader fh;
    if (!fh.DecodeFrom(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(raw.data()), raw.size())))
      break;
    const uint64_t next = at + SquishFrameHeader::kEncodedSize + fh.frame_length;
    if (next > end) break;
    frames.push_back({static_cast<uint32_t>(at), fh});
    at = next;
  }
  const uint64_t walked_end = at;
  std::unordered_map<uint32_t, size_t> by_offset;
  by_offset.reserve(frames.size());
  for (size_t i = 0; i < frames.size(); ++i) by_offset.emplace(frames[i].offset, i);

  // The index's messages, each once: a record that names no message frame
  // (the frame of a message being freed) or one named before (an index
  // moved down only in part) goes.
  const uint64_t records =
      std::min<uint64_t>(h.message_count, sqi.Length() / SquishIndexRecord::kEncodedSize);
  IndexReader index(sqi);
  std::vector<SquishIndexRecord> kept;
  std::vector<size_t> chain;
  for (uint32_t pos = 0; pos < records; ++pos) {
    const SquishIndexRecord rec = index.At(pos);
    const auto it = by_offset.find(rec.frame_offset);
    if (it == by_offset.end()) continue;
    Frame& fr = frames[it->second];
    if (fr.message || fr.fh.frame_type != SquishFrameHeader::kTypeMessage) continue;
    fr.message = true;
    kept.push_back(rec);
    chain.push_back(it->second);
  }
  std::vector<size_t> free_frames;
  for (size_t i = 0; i < frames.size(); ++i)
    if (!frames[i].message) free_frames.push_back(i);

  // Links written where they change.
  auto link = [&](const std::vector<size_t>& list, uint16_t type) {
    for (size_t k = 0; k < list.size(); ++k) {
      Frame& fr = frames[list[k]];
      SquishFrameHeader fh = fr.fh;
      fh.prev_frame = k == 0 ? 0 : frames[list[k - 1]].offset;
      fh.next_frame = k + 1 == list.size() ? 0 : frames[list[k + 1]].offset;
      fh.frame_type = type;
      if (fh.Encode() == fr.fh.Encode()) continue;
      const std::vector<uint8_t> bytes = fh.Encode();
      sqd.PWrite(fr.offset, bytes.data(), bytes.size());
    }
  };
  link(chain, SquishFrameHeader::kTypeMessage);
  link(free_frames, SquishFrameHeader::kTypeFree);
  std::vector<uint8_t> bytes;
  bytes.reserve(kept.size() * SquishIndexRecord::kEncodedSize);
  for (const SquishIndexRecord& r : kept) r.EncodeTo(bytes);
  if (!bytes.empty()) sqi.PWrite(0, bytes.data(), bytes.size());
  sqi.Truncate(bytes.size());
  sqd.Flush();
  sqi.Flush();

  h.message_count = static_cast<uint32_t>(kept.size());
  h.highest_message = h.message_count;
  h.first_frame = chain.empty() ? 0 : frames[chain.front()].offset;
  h.last_frame = chain.empty() ? 0 : frames[chain.back()].offset;
  h.first_free_frame = free_frames.empty() ? 0 : frames[free_frames.front()].offset;
  h.last_free_frame = free_frames.empty() ? 0 : frames[free_frames.back()].offset;
  h.end_of_file = static_cast<uint32_t>(walked_end);
  if (sqd.Length() > walked_end) sqd.Truncate(walked_end);
  WriteBaseHeader();
  base_.io().Log(1, Format("??? Area %s: an interrupted placement is finished (%u messages)",
                           area.tag.c_str(), static_cast<unsigned>(kept.size())));
}

// What an interrupted commit can leave, and what is done about it. The
// base header is written last: frames and index records beyond what it
// counts are invisible, and only the link from the last frame of the
// header's chain to the first new frame can show a commit that did not
// finish. Such a link is taken back. A header that disagrees with its
// index (a run of an older version stopped between its header and index
// writes, or another program's damage) is rebuilt from the frame chain
// when the chain is whole.
void SquishArea::RepairBase() {
  SquishBaseHeader& h = header;
  if (h.end_of_file < SquishBaseHeader::kEncodedSize || h.message_count == 0) return;
  const uint64_t sqd_length = sqd.Length();
  const uint64_t records = sqi.Length() / SquishIndexRecord::kEncodedSize;

  auto read_frame = [&](uint32_t offset, SquishFrameHeader* fh) {
    if (offset < SquishBaseHeader::kEncodedSize ||
        uint64_t{offset} + SquishFrameHeader::kEncodedSize > sqd_length)
      return false;
    uint8_t b[SquishFrameHeader::kEncodedSize];
    if (sqd.PRead(offset, b, sizeof b) != sizeof b) return false;
    return fh->DecodeFrom(std::span<const uint8_t>(b, sizeof b));
  };

  SquishIndexRecord last;
  bool index_holds = records >= h.message_count;
  if (index_holds) {
    uint8_t b[SquishIndexRecord::kEncodedSize];
    index_holds = sqi.PRead(uint64_t{h.message_count - 1} * SquishIndexRecord::kEncodedSize, b,
                            sizeof b) == sizeof b &&
                  last.DecodeFrom(std::span<const uint8_t>(b, sizeof b)) &&
                  last.frame_offset == h.last_frame;
  }
  SquishFrameHeader tail;
  if (index_holds && read_frame(h.last_frame, &tail) &&
      tail.frame_type == SquishFrameHeader::kTypeMessage) {
    if (tail.next_frame == 0) return;  // the usual case: nothing to do
    // A commit stopped after linking its frames and before its header:
    // they were never counted.
    base_.io().Log(1, Format("??? Area %s: an unfinished write is taken back", area.tag.c_str()));
    tail.next_frame = 0;
    std::vector<uint8_t> bytes = tail.Encode();
    sqd.PWrite(h.last_frame, bytes.data(), bytes.size());
    if (sqd_length > h.end_of_file) sqd.Truncate(h.end_of_file);
    sqd.Flush();
    return;
  }

  // The header does not hold: rebuild it and the index from the chain.
  std::vector<uint32_t> chain;
  uint64_t end = SquishBaseHeader::kEncodedSize;
  uint32_t prev = 0;
  const uint64_t max_frames = MaxFrames(sqd_length);
  // Without a whole chain the counts are only cut to what the index holds.
  auto cut_to_index = [&] {
    if (records < h.message_count) {
      h.message_count = static_cast<uint32_t>(records);
      h.highest_message = static_cast<uint32_t>(records);
    }
  };
  if (h.first_frame == 0) return cut_to_index();
  for (uint32_t off = h.first_frame; off != 0;) {
    SquishFrameHeader fh;
    if (!read_frame(off, &fh) || fh.prev_frame != prev || chain.size() > max_frames ||
        fh.frame_type != SquishFrameHeader::kTypeMessage)
      return cut_to_index();
    chain.push_back(off);
    end =
        std::max<uint64_t>(end, uint64_t{off} + SquishFrameHeader::kEncodedSize + fh.frame_length);
    prev = off;
    off = fh.next_frame;
  }
  for (uint32_t off = h.first_free_frame; off != 0;) {
    SquishFrameHeader fh;
    if (!read_frame(off, &fh)) break;
    end =
        std::max<uint64_t>(end, uint64_t{off} + SquishFrameHeader::kEncodedSize + fh.frame_length);
    off = fh.next_frame;
    if (end > sqd_length) break;
  }
  std::vector<SquishIndexRecord> index(chain.size());
  std::vector<uint8_t> old(std::min<uint64_t>(records, chain.size()) *
                           SquishIndexRecord::kEncodedSize);
  size_t old_got = sqi.PRead(0, old.data(), old.size());
  for (size_t i = 0; i < chain.size(); ++i) {
    SquishIndexRecord rec;
    if ((i + 1) * SquishIndexRecord::kEncodedSize <= old_got) {
      rec.DecodeFrom(std::span<const uint8_t>(old).subspan(i * SquishIndexRecord::kEncodedSize));
    }
    if (rec.frame_offset != chain[i]) {
      uint8_t b[kSquishMessageHeadersSize];
      SquishMessageHeader mh;
      sqd.PRead(chain[i], b, sizeof b);
      mh.DecodeFrom(std::span<const uint8_t>(b, sizeof b).subspan(SquishFrameHeader::kEncodedSize));
      rec = SquishIndexRecord{chain[i], h.next_unique_id++, SquishNameHash(mh.to)};
    }
    index[i] = rec;
  }
  std::vector<uint8_t> bytes;
  for (const SquishIndexRecord& r : index) r.EncodeTo(bytes);
  if (!bytes.empty()) sqi.PWrite(0, bytes.data(), bytes.size());
  sqi.Truncate(bytes.size());
  sqi.Flush();
  base_.io().Log(
      1, Format("??? Area %s: base header and index disagreed, repaired from the frame chain "
                "(%u messages)",
                area.tag.c_str(), static_cast<unsigned>(chain.size())));
  h.message_count = static_cast<uint32_t>(chain.size());
  h.highest_message = h.message_count;
  h.last_frame = chain.empty() ? 0 : chain.back();
  h.end_of_file = static_cast<uint32_t>(std::min<uint64_t>(end, 0xFFFFFFFFu));
  if (sqd_length > h.end_of_file) sqd.Truncate(h.end_of_file);
  WriteBaseHeader();
}
bool SquishArea::OpenBase(bool forwarding, bool quiet) {
  const RunIo io = base_.io();
  const Config& cfg = base_.cfg();
  io.files.MakeDirPath(DirName(area.path));
  CompleteAsideRewrite(io, area.tag, area.path);

  const bool pass_through_forwarding = area.passthrough && forwarding;
  const std::string sqd_path = SqdPath(area);
  for (;;) {
    sqd = OpenRaw(sqd_path, O_RDWR);
    if (sqd.is_open()) {
      LoadExistingBase();
      break;
    }
    int err = errno;
    if (pass_through_forwarding) {
      header = SquishBaseHeader();
      window.Reset();
      break;
    }
    if (err == ENOENT) {
      if (CreateBase()) break;
      continue;
    }
    if (err == EACCES) {
      const uint16_t behavior = cfg.locked_area_behavior;
      if (behavior == kLockedToBad || behavior == kLockedBackUp) return false;
      io.files.Wait(5);
      continue;
    }
    RaiseFatal(FatalCode::kOpenCreate, sqd_path, err);
  }

  SquishBaseHeader& h = header;
  if (cfg.external_limits) {
    area.max_msgs = static_cast<uint16_t>(h.max_messages);
    area.skip = static_cast<uint16_t>(h.skip_count);
    area.days = h.keep_days;
  } else {
    h.max_messages = area.max_msgs;
    h.skip_count = area.skip;
    h.keep_days = area.days;
  }
  if (area.is_echo() && !quiet) io.Show(Format("%-60s\r", area.tag.c_str()));
  if (!pass_through_forwarding && !cfg.external_limits && sqd.is_open() && !damaged)
    WriteBaseHeader();
  return true;
}

// ---- closing

bool SquishArea::CloseFiles(uint32_t* count) {
  if (!sqd.is_open()) return false;
  uint8_t b[4];
  const bool known = sqd.PRead(SquishBaseHeader::kMessageCountOffset, b, sizeof b) == sizeof b;
  if (known) *count = DecodeU32(b);
  sqd.Close();
  if (sqi.is_open()) sqi.Close();
  return known;
}

bool SquishArea::CloseFilesQuietly(uint32_t* count) noexcept {
  if (!sqd.is_open()) return false;
  const bool known = PeekMessageCount(base_.io().files, sqd, count);
  sqd.CloseQuietly();
  sqi.CloseQuietly();
  return known;
}

void SquishArea::RemoveBaseFiles() noexcept {
  Files& files = base_.io().files;
  files.Remove(SqdPath(area));
  files.Remove(SqiPath(area));
  files.Remove(SqlPath(area));
}

// ---- the base header and frames

bool SquishArea::ReadFrameHeader(uint32_t offset, SquishFrameHeader* out) {
  uint8_t buf[SquishFrameHeader::kEncodedSize];
  size_t got = 0;
  // A frame can never start inside the base header.
  if (!damaged && sqd.is_open() && offset >= SquishBaseHeader::kEncodedSize) {
    got = sqd.PRead(offset, buf, sizeof buf);
  }
  if (got == sizeof buf && out->DecodeFrom(std::span<const uint8_t>(buf, got))) return true;
  base_.ReportCorrupted(*this);
  return false;
}

bool SquishArea::ReadBaseHeader() {
  uint8_t buf[SquishBaseHeader::kEncodedSize] = {};
  size_t got = sqd.is_open() ? sqd.PRead(0, buf, sizeof buf) : 0;
  header.DecodeFrom(buf);
  return got == sizeof buf;
}

void SquishArea::WriteBaseHeader() {
  std::vector<uint8_t> bytes = header.Encode();
  sqd.PWrite(0, bytes.data(), bytes.size());
  sqd.Flush();
}

uint32_t SquishArea::ReadHeaderWord(size_t offset) {
  if (!sqd.is_open()) return 0;
  uint8_t b[4];
  if (sqd.PRead(offset, b, sizeof b) != sizeof b) return 0;
  return DecodeU32(b);
}

void SquishArea::WriteHeaderWord(size_t offset, uint32_t value) {
  if (!sqd.is_open()) return;
  uint8_t b[4];
  EncodeU32(b, value);
  sqd.PWrite(offset, b, sizeof b);
  sqd.Flush();
}

// ---- counts and ids

uint32_t SquishArea::MessageCount() {
  return ReadHeaderWord(SquishBaseHeader::kMessageCountOffset);
}

uint32_t SquishArea::Positions() { return ReadHeaderWord(SquishBaseHeader::kHighestMessageOffset); }

uint32_t SquishArea::NextId() { return ReadHeaderWord(SquishBaseHeader::kNextUniqueIdOffset); }

uint32_t SquishArea::IdAt(uint32_t pos) {
  if (!sqi.is_open()) return 0;
  window.Bring(sqi, pos);
  return window.at(pos).unique_id;
}

uint32_t SquishArea::HighWaterMark() {
  return ReadHeaderWord(SquishBaseHeader::kHighWaterMarkOffset);
}

void SquishArea::SetHighWaterMark(uint32_t id) {
  WriteHeaderWord(SquishBaseHeader::kHighWaterMarkOffset, id);
}

void SquishArea::ForgetMessages() { WriteHeaderWord(SquishBaseHeader::kMessageCountOffset, 0); }

void SquishArea::Empty() {
  ReadBaseHeader();
  SquishBaseHeader& h = header;
  h.message_count = 0;
  h.highest_message = 0;
  h.first_frame = h.last_frame = h.first_free_frame = h.last_free_frame = 0;
  h.end_of_file = SquishBaseHeader::kEncodedSize;
  // The header first: should the run end here, the base already counts
  // no messages and its next message goes at offset 256.
  WriteBaseHeader();
  sqd.Truncate(SquishBaseHeader::kEncodedSize);
  sqi.Truncate(0);
  sqd.Flush();
  sqi.Flush();
  window.Reset();
}

bool SquishArea::Holds(uint32_t id, uint32_t locator) {
  const uint32_t count = header.message_count;
  // From the end: a commit of this run is among the last messages.
  for (uint32_t pos = count; pos-- > 0;) {
    window.Bring(sqi, pos);
    const SquishIndexRecord& r = window.at(pos);
    if (r.unique_id == id && r.frame_offset == locator) return true;
  }
  return false;
}

SquishArea& SquishOf(AreaSlot& slot) {
  assert(slot.files().format() == AreaFormat::kSquish);
  return static_cast<SquishArea&>(slot.files());
}

// ---- reading

namespace {

// The bytes read behind a frame's headers when its message is to be
// loaded: most messages then take one read.
constexpr size_t kFrameReadAhead = 4096;

// Reads the frame header and the stored header at `offset`; false when
// they cannot be those of a message. With `after`, up to kFrameReadAhead
// bytes behind the headers are read with them: *after views them, in
// what `read_ahead` holds (valid until its next read) or in `own`.
bool ReadHeaders(SquishArea& f, uint32_t offset, SquishFrameHeader* fh, SquishMessageHeader* mh,
                 uint8_t (&raw)[kSquishMessageHeadersSize], std::string_view* after = nullptr,
                 std::string* own = nullptr, FrameReadAhead* read_ahead = nullptr) {
  if (offset < SquishBaseHeader::kEncodedSize || !f.sqd.is_open()) return false;
  if (after != nullptr) {
    const size_t want = sizeof raw + kFrameReadAhead;
    std::string_view got;
    if (read_ahead != nullptr) {
      got = read_ahead->Get(f.sqd, offset, want);
    } else {
      own->resize(want);
      own->resize(f.sqd.PRead(offset, own->data(), own->size()));
      got = *own;
    }
    if (got.size() < sizeof raw) return false;
    std::memcpy(raw, got.data(), sizeof raw);
    *after = got.substr(sizeof raw);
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

// The stored header of a message as every format gives it; the texts are
// taken from `mh`.
StoredHeader StoredOf(SquishMessageHeader& mh, const SquishIndexRecord& rec,
                      const uint8_t (&raw)[kSquishMessageHeadersSize]) {
  StoredHeader h;
  h.attributes = mh.attributes;
  h.from = std::move(mh.from);
  h.to = std::move(mh.to);
  h.subject = std::move(mh.subject);
  h.origin = mh.origin;
  h.destination = mh.destination;
  h.date_written = mh.date_written;
  h.date_arrived = mh.date_arrived;
  h.fts_date = std::move(mh.fts_date);
  const uint8_t* raw_date =
      raw + SquishFrameHeader::kEncodedSize + SquishMessageHeader::kFtsDateOffset;
  std::copy(raw_date, raw_date + h.raw_date.size(), h.raw_date.begin());
  h.id = rec.unique_id;
  h.locator = rec.frame_offset;
  h.name_hash = rec.name_hash;
  return h;
}

// The attribute word a message gets when it is marked scanned.
uint32_t ScannedAttributes(uint32_t attributes) {
  attributes |= SquishMessageHeader::kScannedFlag;
  if (attributes & kAttrLocal) attributes |= kAttrSent;
  return attributes;
}

constexpr uint64_t kAttributesAt =
    SquishFrameHeader::kEncodedSize + SquishMessageHeader::kAttributesOffset;

// Sets the scanned flag (and Sent on a Local message) on disk. Only the
// attribute word is written, so that nothing else of the stored header
// changes (a 36-byte name that another program wrote without NUL).
void MarkOne(SquishArea& f, uint32_t frame_offset, uint32_t attributes) {
  uint8_t word[4];
  EncodeU32(word, ScannedAttributes(attributes));
  f.sqd.WriteAt(uint64_t{frame_offset} + kAttributesAt, word, sizeof word);
  f.sqd.Flush();
}

// Marks the frames one by one: the headers are read again and only the
// attribute word is written.
void MarkOneByOne(SquishArea& f, const std::vector<uint32_t>& frames) {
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
void MarkInRuns(SquishArea& f, std::vector<uint32_t> frames) {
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

ReadResult SquishArea::Read(SlotId id, uint32_t pos, Message& m, const ReadOptions& opt) {
  ReadResult result;
  if (!HasBase()) return result;
  AreaSlot& s = base_.slot(id);
  const time_t now = base_.io().files.Now();
  window.Bring(sqi, pos);
  const SquishIndexRecord rec = window.at(pos);
  if (rec.frame_offset == 0) return result;

  SquishFrameHeader fh;
  SquishMessageHeader mh;
  uint8_t raw[kSquishMessageHeadersSize];
  // Most messages come whole with their headers in one read.
  std::string own;
  std::string_view ahead;
  if (!ReadHeaders(*this, rec.frame_offset, &fh, &mh, raw, &ahead, &own, opt.read_ahead)) {
    base_.ReportDamagedMessage(id, pos);
    result.status = ReadStatus::kDamaged;
    return result;
  }
  const StoredHeader h = StoredOf(mh, rec, raw);
  result.status = h.scanned() ? ReadStatus::kScanned : ReadStatus::kNew;
  result.local = (h.attributes & kAttrLocal) != 0;
  if (!LoadsMessage(base_, s, h, opt)) return result;

  FillExportHeader(s, m, h, now);
  // The frame length bounds what is read: the control block and the text
  // (its NUL not counted) lie `total` bytes from `from`.
  const uint32_t message_length = std::min(fh.message_length, fh.frame_length);
  const uint64_t from = uint64_t{rec.frame_offset} + kSquishMessageHeadersSize;
  const uint64_t total = message_length > SquishMessageHeader::kEncodedSize + 1
                             ? message_length - SquishMessageHeader::kEncodedSize - 1
                             : 0;
  const size_t bufsize = ReadBufferSize(base_.cfg());
  if (total + 1 <= bufsize) {
    // A message that fits the read buffer: read whole, parsed in memory.
    const size_t want = static_cast<size_t>(total + 1);
    std::string_view data = ahead.substr(0, want);
    if (data.size() < want) {
      own.resize(want);
      own.resize(sqd.PRead(from, own.data(), own.size()));
      data = own;
    }
    std::string_view control;
    size_t text_start = 0;
    SplitControl(data, fh.control_length, &control, &text_start);
    LoadTextInMemory(base_, s, m, opt, control, data.substr(std::min(text_start, data.size())),
                     result);
  } else {
    // Longer: the control block from the first buffer of the frame, the
    // text through the spill file.
    std::string first(bufsize, '\0');
    first.resize(sqd.PRead(from, first.data(), first.size()));
    std::string_view control_view;
    size_t text_start = 0;
    SplitControl(first, fh.control_length, &control_view, &text_start);
    const std::string control(control_view);
    LoadTextSpilled(
        base_, s, m, opt, control, total > text_start ? total - text_start : 0,
        [&](uint64_t at, char* buf, size_t n) { return sqd.PRead(from + text_start + at, buf, n); },
        result);
  }
  FinishRead(base_, m, h, opt, result);
  if (!opt.purging && !opt.leave_unmarked) MarkOne(*this, rec.frame_offset, mh.attributes);
  return result;
}

HeaderStatus SquishArea::ReadHeader(uint32_t pos, StoredHeader* out) {
  if (!HasBase()) return HeaderStatus::kEmpty;
  const time_t now = base_.io().files.Now();
  window.Bring(sqi, pos);
  const SquishIndexRecord rec = window.at(pos);
  if (rec.frame_offset == 0) return HeaderStatus::kEmpty;
  uint8_t raw[kSquishMessageHeadersSize];
  SquishFrameHeader fh;
  SquishMessageHeader mh;
  if (!ReadHeaders(*this, rec.frame_offset, &fh, &mh, raw)) return HeaderStatus::kDamaged;
  *out = StoredOf(mh, rec, raw);
  if (out->date_arrived == 0) out->date_arrived = StampOf(now);
  return HeaderStatus::kLoaded;
}

void SquishArea::MarkScanned(const std::vector<uint32_t>& frames, const uint32_t* high_water) {
  if (!sqd.is_open()) return;
  // Editors update a base under its byte-0 lock; while the scan holds it,
  // the frames can be marked in runs. When another program holds it now,
  // they are marked one by one, without waiting.
  bool locked = staging.held;
  if (!locked && !frames.empty()) {
    switch (sqd.TryLockByteZero()) {
      case File::LockResult::kLocked: locked = true; break;
      case File::LockResult::kHeldElsewhere:
      case File::LockResult::kFailed: break;
    }
  }
  if (locked)
    MarkInRuns(*this, frames);
  else
    MarkOneByOne(*this, frames);
  if (locked && !staging.held) Unlock();
  if (high_water != nullptr) {
    uint8_t word[4];
    EncodeU32(word, *high_water);
    sqd.PWrite(SquishBaseHeader::kHighWaterMarkOffset, word, sizeof word);
  }
  sqd.Flush();
}

}  // namespace kv
