#include "msgbase/squish_area.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "msgbase/toss_journal.h"
#include "run/bytes.h"
#include "run/fatal.h"
#include "run/text.h"

namespace kv {

namespace {

constexpr size_t kBaseNameLimit = 79;
constexpr std::string_view kSpillName = "tempsqd.$$$";
// Descriptors kept free for packets, bundles, logs and work files; each
// open area holds up to three.
constexpr long kReservedDescriptors = 64;
constexpr size_t kMinOpenAreas = 4;
constexpr size_t kMaxOpenAreas = 4096;

std::string SqdPath(const AreaRecord& a) { return a.path + ".sqd"; }
std::string SqiPath(const AreaRecord& a) { return a.path + ".sqi"; }
std::string SqlPath(const AreaRecord& a) { return a.path + ".sql"; }
std::string SqpPath(const AreaRecord& a) { return a.path + ".sqp"; }

// The ring size an area gets: its own setting, kept within the room the
// run allocates for rings (the largest ring of any area, Duplicates).
size_t RingSize(const Config& cfg, const AreaRecord& a) {
  return std::min<size_t>(a.dupe_ring, cfg.duplicates);
}

// The count of messages at offset 4 of an open data file, read without
// any fatal rule (closing must work while a fatal error unwinds).
bool PeekMessageCount(Files& files, const File& f, uint32_t* count) noexcept {
  uint8_t b[4];
  if (files.io().PRead(f.fd(), b, sizeof b, SquishBaseHeader::kMessageCountOffset) != sizeof b)
    return false;
  *count = DecodeU32(b);
  return true;
}

bool DeletesWhenEmpty(const AreaRecord& a) { return a.passthrough || !a.is_echo(); }

size_t OpenLimitFor(long descriptors) {
  if (descriptors <= 0) return kMinOpenAreas;
  long n = (descriptors - kReservedDescriptors) / 3;
  return static_cast<size_t>(
      std::clamp<long>(n, static_cast<long>(kMinOpenAreas), static_cast<long>(kMaxOpenAreas)));
}

// The most frames a chain of this base can hold; a walk that takes more
// steps goes round in a loop.
uint64_t MaxFrames(uint64_t file_length) {
  return file_length / SquishFrameHeader::kEncodedSize + 1;
}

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

bool AreaBaseExists(Files& files, const AreaRecord& area) {
  return files.Exists(SqdPath(area)) || files.Exists(area.path + std::string(kAsideDataExt));
}

void RemoveAreaFiles(Files& files, const std::string& path) {
  for (const char* ext : {".sqd", ".sqi", ".sql", ".sqp"}) files.Remove(path + ext);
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

// ---- message base

MessageBase::Settings MessageBase::SettingsFor(const Run& run) {
  Settings s;
  s.work_dir = run.work_dir;
  s.program_name = run.program_name;
  s.forward_pass_through = run.Has(kCmdIn) && run.Has(kCmdOut);
  s.bad_run = run.Has(kCmdBad);
  s.load_every_message = run.Has(kCmdPurge | kCmdBad | kCmdUntoss);
  return s;
}

MessageBase::MessageBase(RunIo io, BadLog& badlog, const Config& cfg, AreaStore& store,
                         Settings settings)
    : io_(io), badlog_(badlog), cfg_(cfg), store_(store), settings_(std::move(settings)) {
  open_limit_ = OpenLimitFor(io_.files.io().RaiseOpenFileLimit());
}

MessageBase::~MessageBase() {
  for (AreaFiles& f : areas_) {
    bool known = false;
    uint32_t count = 0;
    if (f.sqd.is_open()) {
      known = PeekMessageCount(io_.files, f.sqd, &count);
      f.sqd.CloseQuietly();
      f.sqi.CloseQuietly();
    }
    // Nothing staged is committed and the ring is not saved: a run that
    // ends early keeps what its last commit left.
    f.sqp.CloseQuietly();
    if (known && count == 0 && DeletesWhenEmpty(f.area) && !f.moved) {
      io_.files.Remove(SqdPath(f.area));
      io_.files.Remove(SqiPath(f.area));
      io_.files.Remove(SqlPath(f.area));
    }
  }
  if (spill_.is_open()) {
    std::string path = spill_.path();
    spill_.CloseQuietly();
    io_.files.Remove(path);
  }
}

File& MessageBase::Spill() {
  if (!spill_.is_open())
    spill_ = io_.files.OpenOrCreate(settings_.work_dir + std::string(kSpillName));
  return spill_;
}

void MessageBase::CloseSpill() {
  if (!spill_.is_open()) return;
  std::string path = spill_.path();
  spill_.Close();
  io_.files.Remove(path);
}

// Opens through the run's system-call seam so that tests can make an
// open fail; errno tells why when the handle comes back closed.
File MessageBase::OpenRaw(const std::string& path, int flags) {
  int fd = io_.files.io().Open(path.c_str(), flags, 0666);
  if (fd < 0) return File();
  return File(io_.files, fd, path);
}

AreaFiles* MessageBase::Find(std::string_view tag) {
  auto it = by_key_.find(tag);
  return it == by_key_.end() ? nullptr : it->second;
}

// Creates a new, empty base: the data file with a fresh header and an
// empty index. Returns false when the data file appeared meanwhile (the
// caller opens it then).
bool MessageBase::CreateBase(AreaFiles& f) {
  const std::string sqd_path = SqdPath(f.area);
  // The data file gets its name only with its whole header, never
  // replacing a base another program created meanwhile: a run that ends
  // at any step leaves no data file without a header.
  const std::string fresh = f.area.path + std::string(kFreshDataExt);
  // A creation that ends with a fatal error leaves no half-written file.
  struct RemoveOnUnwind {
    Files& files;
    const std::string& path;
    bool armed = true;
    ~RemoveOnUnwind() {
      if (armed) files.Remove(path);
    }
  } guard{io_.files, fresh};
  {
    File tmp = OpenRaw(fresh, O_RDWR | O_CREAT | O_TRUNC);
    if (!tmp.is_open()) RaiseFatal(FatalCode::kOpenCreate, fresh, errno);
    SquishBaseHeader h;
    h.base_name = SquishBaseName(f.area.path);
    std::vector<uint8_t> bytes = h.Encode();
    tmp.PWrite(0, bytes.data(), bytes.size());
    tmp.Flush();
    f.header = std::move(h);
  }
  if (io_.files.io().RenameNoReplace(fresh.c_str(), sqd_path.c_str()) != 0) {
    if (errno == EEXIST) return false;
    RaiseFatal(FatalCode::kOpenCreate, sqd_path, errno);
  }
  guard.armed = false;
  File sqd = OpenRaw(sqd_path, O_RDWR);
  if (!sqd.is_open()) RaiseFatal(FatalCode::kOpenCreate, sqd_path, errno);
  // A stale index of an earlier base of that name must not survive; the
  // new header counts no messages, so the base holds while it is cut.
  const std::string sqi_path = SqiPath(f.area);
  File sqi = OpenRaw(sqi_path, O_RDWR | O_CREAT | O_TRUNC);
  if (!sqi.is_open()) RaiseFatal(FatalCode::kOpenCreate, sqi_path, errno);
  sqi.Flush();
  f.sqd = std::move(sqd);
  f.sqi = std::move(sqi);
  f.window.Invalidate();
  return true;
}

// Reads the header of an existing data file, opens the index and repairs
// what a run or a program that stopped midway left. The index window is
// read when a message is.
void MessageBase::LoadExistingBase(AreaFiles& f, const std::string& sqi_path) {
  SquishBaseHeader& h = f.header;
  uint8_t buf[SquishBaseHeader::kEncodedSize] = {};
  size_t got = f.sqd.PRead(0, buf, sizeof buf);
  if (got == 0 && f.sqd.Length() == 0) {
    // A data file left empty by a creation that was cut short: give it the
    // header of a new base instead of taking zeros for one.
    h = SquishBaseHeader();
    h.base_name = SquishBaseName(f.area.path);
    std::vector<uint8_t> bytes = h.Encode();
    f.sqd.PWrite(0, bytes.data(), bytes.size());
    f.sqd.Flush();
  } else {
    // A header cut short is taken with zeros for the missing bytes; the
    // writer refuses such a base (its end of file lies inside the header).
    h.DecodeFrom(buf);
    const std::string problem = BaseHeaderProblem(h, f.sqd.Length());
    if (!problem.empty()) {
      // Nothing is written into a base whose header does not hold: its
      // mail goes to the backup packet. Said once per area and run, with
      // the reason, since every later write only says "BackUp".
      f.damaged = true;
      if (damage_reported_.insert(ToUpper(f.area.tag)).second) {
        io_.LogShow(1,
                    Format("??? Area %s is damaged: the base header of %s.sqd does not hold (%s)",
                           f.area.tag.c_str(), f.area.path.c_str(), problem.c_str()));
        badlog_.Record(io_.files, f.area.tag, f.area.path, f.area.address.address);
      }
    }
  }
  if (h.high_water_mark >= h.next_unique_id) {
    h.high_water_mark = h.next_unique_id == 0 ? 0 : h.next_unique_id - 1;
  }

  f.sqi = OpenRaw(sqi_path, O_RDWR);
  if (!f.sqi.is_open()) {
    f.sqi = OpenRaw(sqi_path, O_RDWR | O_CREAT);
    if (!f.sqi.is_open()) RaiseFatal(FatalCode::kOpenCreate, sqi_path, errno);
  }
  // A commit of another program may be under way: what it has written so
  // far is no damage. The check waits for its lock (and skips the repair
  // when another program holds the base for long).
  if (!f.damaged && LockForCommit(f)) {
    ReadBaseHeader(f);
    if (h.high_water_mark >= h.next_unique_id) {
      h.high_water_mark = h.next_unique_id == 0 ? 0 : h.next_unique_id - 1;
    }
    RepairBase(f);
    UnlockAfterCommit(f);
  }
  f.window.Invalidate();
}

// What an interrupted commit can leave, and what is done about it. The
// base header is written last: frames and index records beyond what it
// counts are invisible, and only the link from the last frame of the
// header's chain to the first new frame can show a commit that did not
// finish. Such a link is taken back. A header that disagrees with its
// index (a run of an older version stopped between its header and index
// writes, or another program's damage) is rebuilt from the frame chain
// when the chain is whole.
void MessageBase::RepairBase(AreaFiles& f) {
  SquishBaseHeader& h = f.header;
  if (h.end_of_file < SquishBaseHeader::kEncodedSize || h.message_count == 0) return;
  const uint64_t sqd_length = f.sqd.Length();
  const uint64_t records = f.sqi.Length() / SquishIndexRecord::kEncodedSize;

  auto read_frame = [&](uint32_t offset, SquishFrameHeader* fh) {
    if (offset < SquishBaseHeader::kEncodedSize ||
        uint64_t{offset} + SquishFrameHeader::kEncodedSize > sqd_length)
      return false;
    uint8_t b[SquishFrameHeader::kEncodedSize];
    if (f.sqd.PRead(offset, b, sizeof b) != sizeof b) return false;
    return fh->DecodeFrom(std::span<const uint8_t>(b, sizeof b));
  };

  SquishIndexRecord last;
  bool index_holds = records >= h.message_count;
  if (index_holds) {
    uint8_t b[SquishIndexRecord::kEncodedSize];
    index_holds = f.sqi.PRead(uint64_t{h.message_count - 1} * SquishIndexRecord::kEncodedSize, b,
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
    io_.Log(1, Format("??? Area %s: an unfinished write is taken back", f.area.tag.c_str()));
    tail.next_frame = 0;
    std::vector<uint8_t> bytes = tail.Encode();
    f.sqd.PWrite(h.last_frame, bytes.data(), bytes.size());
    if (sqd_length > h.end_of_file) f.sqd.Truncate(h.end_of_file);
    f.sqd.Flush();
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
  size_t old_got = f.sqi.PRead(0, old.data(), old.size());
  for (size_t i = 0; i < chain.size(); ++i) {
    SquishIndexRecord rec;
    if ((i + 1) * SquishIndexRecord::kEncodedSize <= old_got) {
      rec.DecodeFrom(std::span<const uint8_t>(old).subspan(i * SquishIndexRecord::kEncodedSize));
    }
    if (rec.frame_offset != chain[i]) {
      uint8_t b[kSquishMessageHeadersSize];
      SquishMessageHeader mh;
      f.sqd.PRead(chain[i], b, sizeof b);
      mh.DecodeFrom(std::span<const uint8_t>(b, sizeof b).subspan(SquishFrameHeader::kEncodedSize));
      rec = SquishIndexRecord{chain[i], h.next_unique_id++, SquishNameHash(mh.to)};
    }
    index[i] = rec;
  }
  std::vector<uint8_t> bytes;
  for (const SquishIndexRecord& r : index) r.EncodeTo(bytes);
  if (!bytes.empty()) f.sqi.PWrite(0, bytes.data(), bytes.size());
  f.sqi.Truncate(bytes.size());
  f.sqi.Flush();
  io_.Log(1, Format("??? Area %s: base header and index disagreed, repaired from the frame chain "
                    "(%u messages)",
                    f.area.tag.c_str(), static_cast<unsigned>(chain.size())));
  h.message_count = static_cast<uint32_t>(chain.size());
  h.highest_message = h.message_count;
  h.last_frame = chain.empty() ? 0 : chain.back();
  h.end_of_file = static_cast<uint32_t>(std::min<uint64_t>(end, 0xFFFFFFFFu));
  if (sqd_length > h.end_of_file) f.sqd.Truncate(h.end_of_file);
  WriteBaseHeader(f);
}

// Loads the area's dupe ring from .sqp, creating the file when missing.
void MessageBase::LoadRing(AreaFiles& f, size_t n) {
  const std::string sqp_path = SqpPath(f.area);
  f.sqp = OpenRaw(sqp_path, O_RDWR);
  bool created = false;
  if (!f.sqp.is_open()) {
    f.sqp = OpenRaw(sqp_path, O_RDWR | O_CREAT);
    if (!f.sqp.is_open()) RaiseFatal(FatalCode::kOpenCreate, sqp_path, errno);
    created = true;
  }
  f.ring = DupeRing::Empty(n);
  f.sqp_length = created ? 0 : f.sqp.Length();
  if (!created) {
    std::vector<uint8_t> bytes(DupeRing::EncodedSize(n));
    size_t got = f.sqp.PRead(0, bytes.data(), bytes.size());
    bytes.resize(got);
    DupeRing ring;
    // A file shorter than the ring (written while the ring was smaller)
    // gives zeros for the missing records; one without counters an empty
    // ring.
    if (ring.DecodeFrom(bytes, n, nullptr, DupeRing::ShortFile::kZeroFill)) {
      if (!ring.CountersConsistent()) {
        io_.Log(1, Format("!!! File %s.sqp possibly corrupted", f.area.path.c_str()));
      }
      f.ring = std::move(ring);
    }
  }
  f.ring_loaded = true;
  f.ring_changed = false;
  f.ring_generation = ++ring_generation_;
}

void MessageBase::SaveRing(AreaFiles& f) {
  if (!f.sqp.is_open() || !f.ring_changed) return;
  // What the toss forwarded of the messages whose keys the ring holds is
  // synced first.
  if (journal_ != nullptr) journal_->BeforeAreaWrite();
  // Written over in place and cut afterwards: a run that ends between the
  // two steps leaves a whole ring, never an empty file.
  std::vector<uint8_t> bytes = f.ring.Encode();
  f.sqp.PWrite(0, bytes.data(), bytes.size());
  if (f.sqp_length > bytes.size()) f.sqp.Truncate(bytes.size());
  f.sqp_length = bytes.size();
  f.sqp.Flush();
  f.ring_changed = false;
}

// The ring as the last commit left it: keys of messages that were staged
// and not committed go.
void MessageBase::ReloadRing(AreaFiles& f) {
  if (!f.ring_loaded || !f.ring_changed) return;
  f.sqp.Close();
  LoadRing(f, f.ring.records.size());
}

// ---- opening and closing

void MessageBase::MakeRoom() {
  while (areas_.size() >= open_limit_) {
    AreaFiles* oldest = nullptr;
    for (AreaFiles& f : areas_)
      if (f.views == 0 && (oldest == nullptr || f.last_use < oldest->last_use)) oldest = &f;
    if (oldest == nullptr) return;  // every open area is in a slot
    CloseEntry(*oldest, true);
  }
}

AreaFiles* MessageBase::OpenFiles(const AreaRecord& area, bool forwarding, bool quiet) {
  MakeRoom();
  AreaFiles& f = areas_.emplace_back();
  f.area = area;
  f.key = ToUpper(area.tag);
  by_key_[f.key] = &f;
  io_.files.MakeDirPath(DirName(f.area.path));
  CompleteAsideRewrite(io_, f.area.tag, f.area.path);

  const bool pass_through_forwarding = f.area.passthrough && forwarding;
  const std::string sqd_path = SqdPath(f.area);
  for (;;) {
    f.sqd = OpenRaw(sqd_path, O_RDWR);
    if (f.sqd.is_open()) {
      LoadExistingBase(f, SqiPath(f.area));
      break;
    }
    int err = errno;
    if (pass_through_forwarding) {
      f.header = SquishBaseHeader();
      f.window.Reset();
      break;
    }
    if (err == ENOENT) {
      if (CreateBase(f)) break;
      continue;
    }
    if (err == EACCES) {
      const uint16_t behavior = cfg_.locked_area_behavior;
      if (behavior == kLockedToBad || behavior == kLockedBackUp) {
        by_key_.erase(f.key);
        areas_.pop_back();
        return nullptr;
      }
      io_.files.Wait(5);
      continue;
    }
    RaiseFatal(FatalCode::kOpenCreate, sqd_path, err);
  }

  SquishBaseHeader& h = f.header;
  if (cfg_.external_limits) {
    f.area.max_msgs = static_cast<uint16_t>(h.max_messages);
    f.area.skip = static_cast<uint16_t>(h.skip_count);
    f.area.days = h.keep_days;
  } else {
    h.max_messages = f.area.max_msgs;
    h.skip_count = f.area.skip;
    h.keep_days = f.area.days;
  }
  if (f.area.is_echo() && !quiet) io_.Show(Format("%-60s\r", f.area.tag.c_str()));
  if (!pass_through_forwarding && !cfg_.external_limits && f.sqd.is_open() && !f.damaged)
    WriteBaseHeader(f);
  return &f;
}

OpenResult MessageBase::Open(SlotId id, AreaRecord area, bool with_ring, bool quiet) {
  AreaFiles* f = area.type == kNetArea ? nullptr : Find(area.tag);
  return OpenFound(id, std::move(area), with_ring, quiet, f);
}

OpenResult MessageBase::OpenFound(SlotId id, AreaRecord area, bool with_ring, bool quiet,
                                  AreaFiles* f) {
  AreaSlot& s = slot(id);
  Release(s);
  s.area = std::move(area);
  return AttachFiles(id, with_ring, quiet, f);
}

OpenResult MessageBase::AttachFiles(SlotId id, bool with_ring, bool quiet, AreaFiles* f) {
  AreaSlot& s = slot(id);
  if (s.area.type == kNetArea) return OpenResult::kOpen;

  const bool forwarding = settings_.forward_pass_through && id == SlotId::kMain;
  if (f != nullptr && f->area.path != s.area.path) {
    // The area was defined anew with other files: those go, these come.
    CloseEntry(*f, true);
    f = nullptr;
  }
  if (f == nullptr) {
    f = OpenFiles(s.area, forwarding, quiet);
    if (f == nullptr) return OpenResult::kLocked;
  }
  if (f->owner == nullptr) f->owner = &s;
  s.open = f->owner == &s;
  s.files_ = f;
  ++f->views;
  f->last_use = ++use_clock_;
  // What the open found in the base header (external limits) holds for
  // the slot as well.
  s.area.max_msgs = f->area.max_msgs;
  s.area.skip = f->area.skip;
  s.area.days = f->area.days;

  if (s.area.is_echo()) {
    size_t n = RingSize(cfg_, s.area);
    if (with_ring && n != 0 && !f->ring_loaded) LoadRing(*f, n);
  }
  return OpenResult::kOpen;
}

void MessageBase::OpenMoved(SlotId id, AreaRecord area, const std::string& sqd_path,
                            const std::string& sqi_path) {
  AreaSlot& s = slot(id);
  Release(s);
  s.area = std::move(area);
  MakeRoom();
  AreaFiles& f = areas_.emplace_back();
  f.area = s.area;
  f.moved = true;
  f.key = "\x01moved " + ToUpper(s.area.tag);  // no tag a slot asks for
  by_key_[f.key] = &f;
  f.sqd = OpenRaw(sqd_path, O_RDWR);
  if (!f.sqd.is_open()) RaiseFatal(FatalCode::kOpenCreate, sqd_path, errno);
  if (!io_.files.Exists(sqi_path)) RaiseFatal(FatalCode::kOpenCreate, sqi_path, ENOENT);
  LoadExistingBase(f, sqi_path);
  f.owner = &s;
  f.views = 1;
  f.last_use = ++use_clock_;
  s.open = true;
  s.files_ = &f;
}

void MessageBase::Release(AreaSlot& s) {
  AreaFiles* f = s.files_;
  s.files_ = nullptr;
  s.open = false;
  s.index_pos = kNoIndexPos;
  s.area.links.Clear();
  if (f == nullptr) return;
  --f->views;
  if (f->owner != &s) return;
  // Another slot that views the area takes it over.
  f->owner = nullptr;
  for (AreaSlot& other : slots_) {
    if (other.files_ == f) {
      f->owner = &other;
      other.open = true;
      break;
    }
  }
  // Files moved aside are kept open only while a slot holds them.
  if (f->moved && f->views == 0 && !f->closing) CloseEntry(*f, false);
}

void MessageBase::CloseEntry(AreaFiles& f, bool save_ring) {
  f.closing = true;
  CommitEntry(f);
  for (AreaSlot& s : slots_)
    if (s.files_ == &f) Release(s);
  bool count_known = false;
  uint32_t count = 0;
  if (f.sqd.is_open()) {
    uint8_t b[4];
    count_known = f.sqd.PRead(SquishBaseHeader::kMessageCountOffset, b, sizeof b) == sizeof b;
    if (count_known) count = DecodeU32(b);
    f.sqd.Close();
    if (f.sqi.is_open()) f.sqi.Close();
  }
  if (count_known && count == 0 && DeletesWhenEmpty(f.area) && !f.moved) {
    io_.files.Remove(SqdPath(f.area));
    io_.files.Remove(SqiPath(f.area));
    io_.files.Remove(SqlPath(f.area));
  }
  if (f.sqp.is_open()) {
    if (save_ring) SaveRing(f);
    f.sqp.Close();
  }
  Unstage(f);
  by_key_.erase(f.key);
  RememberPosition(f, kNoIndexPos);
  // The walk stops at the area: closing every area from the front at the
  // end of a run must not walk the whole list for each of them.
  const auto it =
      std::find_if(areas_.begin(), areas_.end(), [&f](const AreaFiles& e) { return &e == &f; });
  if (it != areas_.end()) areas_.erase(it);
}

void MessageBase::Close(SlotId id, bool save_ring) {
  AreaSlot& s = slot(id);
  AreaFiles* f = s.files_;
  if (f == nullptr) return;
  if (!s.open) {
    // A borrower only lets go: the slot that opened the area keeps it.
    Release(s);
    return;
  }
  if (f->views > 1) {
    // The other slot views the area too: it keeps it open.
    CommitEntry(*f);
    if (save_ring) SaveRing(*f);
    Release(s);
    return;
  }
  CloseEntry(*f, save_ring);
}

void MessageBase::OpenBadAndDupeAreas() {
  const AreaIndex& index = store_.index();
  auto find = [&](int16_t type) -> long {
    for (size_t i = 0; i < index.size(); ++i) {
      if (index[i].type == type) return static_cast<long>(i);
    }
    return -1;
  };

  long bad = find(kBadArea);
  if (bad < 0) RaiseFatal(FatalCode::kNoBadArea, "BadArea");
  bad_locked_ = Open(SlotId::kBad, store_.Read(static_cast<size_t>(bad)), false) ==
                OpenResult::kLocked;

  if (!cfg_.kill_dupes) {
    long dupe = find(kDupeArea);
    if (dupe < 0) RaiseFatal(FatalCode::kNoDupeArea, "DupeArea");
    dupe_locked_ = Open(SlotId::kDupe, store_.Read(static_cast<size_t>(dupe)), false) ==
                   OpenResult::kLocked;
  }
}

void MessageBase::CloseAll() {
  Close(SlotId::kBad, false);
  if (!cfg_.kill_dupes) Close(SlotId::kDupe, false);
  Close(SlotId::kSecond, true);
  Close(SlotId::kMain, true);
  while (!areas_.empty()) CloseEntry(areas_.front(), true);
}

// An open area is found at one index position at most.
void MessageBase::RememberPosition(AreaFiles& f, size_t pos) {
  if (f.index_pos < by_pos_.size() && by_pos_[f.index_pos] == &f) by_pos_[f.index_pos] = nullptr;
  f.index_pos = pos;
  if (pos == kNoIndexPos) return;
  if (by_pos_.size() <= pos) by_pos_.resize(pos + 1, nullptr);
  by_pos_[pos] = &f;
}

SelectResult MessageBase::Select(SlotId id, size_t pos, bool quiet) {
  AreaSlot& s = slot(id);
  Release(s);
  const AreaIndexEntry& entry = store_.index()[pos];
  AreaFiles* open = nullptr;
  OpenResult opened = OpenResult::kOpen;
  if (entry.type != kDeletedArea) {
    open = pos < by_pos_.size() ? by_pos_[pos] : nullptr;
    if (open == nullptr || !EqualsNoCase(open->key, entry.tag)) open = Find(entry.tag);
  }
  if (open != nullptr && open->record_pos == entry.record_pos) {
    // The record the area was opened with, copied into the slot's own:
    // selecting among open areas reads nothing and reuses the slot's room.
    s.area = open->area;
    opened = AttachFiles(id, true, quiet, open);
  } else {
    AreaRecord area = store_.Read(pos);
    if (area.type == kDeletedArea) {
      if (id == SlotId::kMain) current_area_name_.clear();
      s.area = std::move(area);
      return SelectResult::kDeleted;
    }
    opened = OpenFound(id, std::move(area), true, quiet, open);
  }
  if (s.files_ != nullptr) {
    s.files_->record_pos = entry.record_pos;
    RememberPosition(*s.files_, pos);
  }
  s.index_pos = pos;
  if (id == SlotId::kMain) current_area_name_ = s.area.tag;
  return opened == OpenResult::kLocked ? SelectResult::kLocked : SelectResult::kOpen;
}

// ---- commit points

CommitResult MessageBase::Commit(SlotId id) {
  AreaSlot& s = slot(id);
  return s.files_ == nullptr ? CommitResult::kNothing : CommitEntry(*s.files_);
}

bool MessageBase::CommitAll() {
  // The areas whose messages go to their end share one write of the
  // journal's begin records before their commits and one of the done
  // records after them; the others commit one by one.
  std::vector<AreaFiles*> appends;
  for (AreaFiles& f : areas_) {
    if (f.pending() == 0) continue;
    if (journal_ == nullptr) {
      CommitEntry(f);
      continue;
    }
    if (CommitResult r = Hold(f); r != CommitResult::kDone) {
      Drop(f, r);
      continue;
    }
    if (Appends(f))
      appends.push_back(&f);
    else
      CommitEntry(f);
  }
  if (!appends.empty()) {
    std::vector<uint32_t> begun;
    begun.reserve(appends.size());
    for (AreaFiles* f : appends) {
      const TossJournal::AreaCommit plan = JournalOf(*f);
      begun.push_back(plan.messages.empty() ? 0 : journal_->QueueArea(plan));
    }
    journal_->WriteQueued();
    std::vector<uint32_t> done;
    for (size_t i = 0; i < appends.size(); ++i) {
      if (CommitEntry(*appends[i], true, true) == CommitResult::kDone && begun[i] != 0)
        done.push_back(begun[i]);
    }
    journal_->Done(done);
  }
  const bool all = !commit_failed_;
  commit_failed_ = false;
  return all;
}

void MessageBase::DiscardStaged() {
  commit_failed_ = false;
  for (AreaFiles& f : areas_) {
    Unstage(f);
    ReloadRing(f);
  }
}

bool MessageBase::HoldsMessage(const AreaRecord& area, uint32_t id, uint32_t locator) {
  AreaFiles* f = Find(area.tag);
  if (f == nullptr) {
    f = OpenFiles(area, false, true);
    if (f == nullptr) return false;
  }
  if (!f->sqi.is_open() || f->damaged) return false;
  const uint32_t count = f->header.message_count;
  // From the end: a commit of this run is among the last messages.
  for (uint32_t pos = count; pos-- > 0;) {
    f->window.Bring(f->sqi, pos);
    const SquishIndexRecord& r = f->window.at(pos);
    if (r.unique_id == id && r.frame_offset == locator) return true;
  }
  return false;
}

// ---- frames and the base header

bool MessageBase::ReadFrameHeader(SlotId id, uint32_t offset, SquishFrameHeader* out) {
  AreaSlot& s = slot(id);
  if (s.files_ == nullptr) return false;
  return ReadFrameHeader(*s.files_, offset, out);
}

bool MessageBase::ReadFrameHeader(AreaFiles& f, uint32_t offset, SquishFrameHeader* out) {
  uint8_t buf[SquishFrameHeader::kEncodedSize];
  size_t got = 0;
  // A frame can never start inside the base header.
  if (!f.damaged && f.sqd.is_open() && offset >= SquishBaseHeader::kEncodedSize) {
    got = f.sqd.PRead(offset, buf, sizeof buf);
  }
  if (got == sizeof buf && out->DecodeFrom(std::span<const uint8_t>(buf, got))) return true;

  badlog_.Record(io_.files, f.area.tag, f.area.path, f.area.address.address);
  io_.Log(3, Format("BackUp: Area %s is corrupted", f.area.tag.c_str()));
  area_corrupted_ = true;
  f.damaged = true;
  return false;
}

void MessageBase::ReportDamagedBase(SlotId id) {
  AreaSlot& s = slot(id);
  if (s.files_ != nullptr) ReportDamagedBase(*s.files_);
}

void MessageBase::ReportDamagedBase(AreaFiles& f) {
  SquishFrameHeader unused;
  ReadFrameHeader(f, 0, &unused);  // offset 0 is never a frame
}

void MessageBase::ReportDamagedMessage(SlotId id, uint32_t pos) {
  const AreaSlot& s = slot(id);
  io_.LogShow(1, Format("??? Area %s is damaged or index file is corrupted (# %u)",
                        s.area.tag.c_str(), pos));
  badlog_.Record(io_.files, s.area.tag, s.area.path, s.area.address.address);
}

bool MessageBase::ReadBaseHeader(SlotId id) { return ReadBaseHeader(slot(id).files()); }

bool MessageBase::ReadBaseHeader(AreaFiles& f) {
  uint8_t buf[SquishBaseHeader::kEncodedSize] = {};
  size_t got = f.sqd.is_open() ? f.sqd.PRead(0, buf, sizeof buf) : 0;
  f.header.DecodeFrom(buf);
  return got == sizeof buf;
}

void MessageBase::WriteBaseHeader(SlotId id) { WriteBaseHeader(slot(id).files()); }

void MessageBase::WriteBaseHeader(AreaFiles& f) {
  std::vector<uint8_t> bytes = f.header.Encode();
  f.sqd.PWrite(0, bytes.data(), bytes.size());
  f.sqd.Flush();
}

uint32_t MessageBase::ReadHeaderWord(SlotId id, size_t offset) {
  AreaSlot& s = slot(id);
  if (s.files_ == nullptr) return 0;
  AreaFiles& f = *s.files_;
  if (!f.sqd.is_open()) return 0;
  CommitEntry(f);
  uint8_t b[4];
  if (f.sqd.PRead(offset, b, sizeof b) != sizeof b) return 0;
  return DecodeU32(b);
}

void MessageBase::WriteHeaderWord(SlotId id, size_t offset, uint32_t value) {
  AreaSlot& s = slot(id);
  if (s.files_ == nullptr) return;
  AreaFiles& f = *s.files_;
  if (!f.sqd.is_open()) return;
  CommitEntry(f);
  uint8_t b[4];
  EncodeU32(b, value);
  f.sqd.PWrite(offset, b, sizeof b);
  f.sqd.Flush();
}


}  // namespace kv

namespace kv {

// ---- what every area keeps

AreaFiles* MessageBase::Committed(SlotId id) {
  AreaSlot& s = slot(id);
  if (s.files_ == nullptr || !s.files_->sqd.is_open()) return nullptr;
  CommitEntry(*s.files_);
  return s.files_;
}

uint32_t MessageBase::MessageCount(SlotId id) {
  return Committed(id) != nullptr ? ReadHeaderWord(id, SquishBaseHeader::kMessageCountOffset) : 0;
}

uint32_t MessageBase::Positions(SlotId id) {
  return Committed(id) != nullptr ? ReadHeaderWord(id, SquishBaseHeader::kHighestMessageOffset)
                                  : 0;
}

uint32_t MessageBase::NextId(SlotId id) {
  return Committed(id) != nullptr ? ReadHeaderWord(id, SquishBaseHeader::kNextUniqueIdOffset) : 0;
}

uint32_t MessageBase::IdAt(SlotId id, uint32_t pos) {
  AreaFiles* f = Committed(id);
  if (f == nullptr || !f->sqi.is_open()) return 0;
  f->window.Bring(f->sqi, pos);
  return f->window.at(pos).unique_id;
}

uint32_t MessageBase::HighWaterMark(SlotId id) {
  return Committed(id) != nullptr ? ReadHeaderWord(id, SquishBaseHeader::kHighWaterMarkOffset) : 0;
}

void MessageBase::SetHighWaterMark(SlotId id, uint32_t mark) {
  if (Committed(id) != nullptr) WriteHeaderWord(id, SquishBaseHeader::kHighWaterMarkOffset, mark);
}

void MessageBase::ForgetMessages(SlotId id) {
  if (Committed(id) != nullptr) WriteHeaderWord(id, SquishBaseHeader::kMessageCountOffset, 0);
}

bool MessageBase::HasBase(SlotId id) const {
  const AreaSlot& s = slot(id);
  return s.files_ != nullptr && s.files_->sqd.is_open();
}

bool MessageBase::Damaged(SlotId id) const {
  const AreaSlot& s = slot(id);
  return s.files_ != nullptr && s.files_->damaged;
}

void MessageBase::LiftMessageLimit(SlotId id) {
  AreaSlot& s = slot(id);
  s.area.max_msgs = 0;
  if (s.files_ != nullptr) s.files_->area.max_msgs = 0;
}

void MessageBase::EmptyArea(SlotId id) {
  AreaFiles* f = Committed(id);
  if (f == nullptr || !f->sqi.is_open()) return;
  ReadBaseHeader(*f);
  SquishBaseHeader& h = f->header;
  h.message_count = 0;
  h.highest_message = 0;
  h.first_frame = h.last_frame = h.first_free_frame = h.last_free_frame = 0;
  h.end_of_file = SquishBaseHeader::kEncodedSize;
  // The header first: should the run end here, the base already counts
  // no messages and its next message goes at offset 256.
  WriteBaseHeader(*f);
  f->sqd.Truncate(SquishBaseHeader::kEncodedSize);
  f->sqi.Truncate(0);
  f->sqd.Flush();
  f->sqi.Flush();
  f->window.Reset();
}

}  // namespace kv
