#include "msgbase/squish_area.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "run/bytes.h"
#include "run/fatal.h"
#include "run/text.h"

namespace kv {

namespace {

constexpr size_t kBaseNameLimit = 79;
constexpr std::string_view kSpillName = "tempsqd.$$$";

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

}  // namespace

void CompleteAsideRewrite(Files& files, const std::string& path) {
  const std::string data = path + std::string(kAsideDataExt);
  if (!files.Exists(data) || files.Exists(path + std::string(kAsideIndexExt))) return;
  if (files.io().Rename(data.c_str(), (path + ".sqd").c_str()) != 0)
    RaiseFatal(FatalCode::kRenameMove, data, errno);
}

std::string SquishBaseName(std::string_view path) {
  if (path.size() <= kBaseNameLimit) return std::string(path);
  return std::string(path.substr(0, 3)) + "..." + std::string(path.substr(path.size() - 72));
}

// ---- index window

void IndexWindow::Load(File& sqi, uint32_t first) {
  constexpr size_t kBytes = kIndexWindowCapacity * SquishIndexRecord::kEncodedSize;
  uint8_t buf[kBytes];
  size_t got = sqi.ReadAt(uint64_t{first} * SquishIndexRecord::kEncodedSize, buf, kBytes);
  size_t whole = got / SquishIndexRecord::kEncodedSize;
  for (size_t i = 0; i < kIndexWindowCapacity; ++i) {
    if (i < whole) {
      records_[i].DecodeFrom(std::span<const uint8_t>(buf + i * SquishIndexRecord::kEncodedSize,
                                                      SquishIndexRecord::kEncodedSize));
    } else {
      records_[i] = SquishIndexRecord();
    }
  }
  start_ = first;
  valid_ = true;
}

void IndexWindow::Reset() {
  records_.fill(SquishIndexRecord());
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
    : io_(io), badlog_(badlog), cfg_(cfg), store_(store), settings_(std::move(settings)) {}

MessageBase::~MessageBase() {
  for (AreaSlot& s : slots_) {
    if (s.lender_ != nullptr) {
      s.lender_ = nullptr;
      continue;
    }
    if (!s.open) continue;
    AreaFiles& f = s.own_;
    bool known = false;
    uint32_t count = 0;
    if (f.sqd.is_open()) {
      known = PeekMessageCount(io_.files, f.sqd, &count);
      f.sqd.CloseQuietly();
      f.sqi.CloseQuietly();
    }
    // The ring is not saved: a run that ends early keeps the ring of its
    // last good close.
    f.sqp.CloseQuietly();
    if (known && count == 0 && DeletesWhenEmpty(s.area) && !s.moved_) {
      io_.files.Remove(SqdPath(s.area));
      io_.files.Remove(SqiPath(s.area));
      io_.files.Remove(SqlPath(s.area));
    }
    s.open = false;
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

// Creates a new, empty base: the data file with a fresh header and an
// empty index. Returns false when the data file appeared meanwhile (the
// caller opens it then).
bool MessageBase::CreateBase(AreaSlot& s) {
  AreaFiles& f = s.files();
  const std::string sqd_path = SqdPath(s.area);
  // Exclusive, so that a base another program created in the meantime is
  // never overwritten.
  File sqd = OpenRaw(sqd_path, O_RDWR | O_CREAT | O_EXCL);
  if (!sqd.is_open()) {
    if (errno == EEXIST) return false;
    RaiseFatal(FatalCode::kOpenCreate, sqd_path, errno);
  }
  SquishBaseHeader h;
  h.base_name = SquishBaseName(s.area.path);
  std::vector<uint8_t> bytes = h.Encode();
  sqd.WriteAt(0, bytes.data(), bytes.size());
  sqd.Flush();
  // A stale index of an earlier base of that name must not survive.
  const std::string sqi_path = SqiPath(s.area);
  File sqi = OpenRaw(sqi_path, O_RDWR | O_CREAT | O_TRUNC);
  if (!sqi.is_open()) RaiseFatal(FatalCode::kOpenCreate, sqi_path, errno);
  sqi.Flush();
  f.sqd = std::move(sqd);
  f.sqi = std::move(sqi);
  f.window.Reset();
  f.header = std::move(h);
  return true;
}

// Reads the header of an existing data file, opens the index and loads
// the first window.
void MessageBase::LoadExistingBase(AreaSlot& s, const std::string& sqi_path) {
  AreaFiles& f = s.files();
  SquishBaseHeader& h = f.header;
  uint8_t buf[SquishBaseHeader::kEncodedSize] = {};
  size_t got = f.sqd.ReadAt(0, buf, sizeof buf);
  if (got == 0 && f.sqd.Length() == 0) {
    // A data file left empty by a creation that was cut short: give it the
    // header of a new base instead of taking zeros for one.
    h = SquishBaseHeader();
    h.base_name = SquishBaseName(s.area.path);
    std::vector<uint8_t> bytes = h.Encode();
    f.sqd.WriteAt(0, bytes.data(), bytes.size());
    f.sqd.Flush();
  } else {
    // A header cut short is taken with zeros for the missing bytes; the
    // writer refuses such a base (its end of file lies inside the header).
    h.DecodeFrom(buf);
  }
  if (h.high_water_mark >= h.next_unique_id) {
    h.high_water_mark = h.next_unique_id == 0 ? 0 : h.next_unique_id - 1;
  }

  f.sqi = OpenRaw(sqi_path, O_RDWR);
  if (!f.sqi.is_open()) {
    f.sqi = OpenRaw(sqi_path, O_RDWR | O_CREAT);
    if (!f.sqi.is_open()) RaiseFatal(FatalCode::kOpenCreate, sqi_path, errno);
  }
  uint64_t records = f.sqi.Length() / SquishIndexRecord::kEncodedSize;
  if (records < h.message_count) {
    h.message_count = static_cast<uint32_t>(records);
    h.highest_message = static_cast<uint32_t>(records);
  }
  f.window.Load(f.sqi, 0);
}

// Loads the area's dupe ring from .sqp, creating the file when missing.
void MessageBase::LoadRing(AreaSlot& s, size_t n) {
  AreaFiles& f = s.files();
  const std::string sqp_path = SqpPath(s.area);
  f.sqp = OpenRaw(sqp_path, O_RDWR);
  bool created = false;
  if (!f.sqp.is_open()) {
    f.sqp = OpenRaw(sqp_path, O_RDWR | O_CREAT);
    if (!f.sqp.is_open()) RaiseFatal(FatalCode::kOpenCreate, sqp_path, errno);
    created = true;
  }
  f.ring = DupeRing::Empty(n);
  if (!created) {
    std::vector<uint8_t> bytes(DupeRing::EncodedSize(n));
    size_t got = f.sqp.ReadAt(0, bytes.data(), bytes.size());
    bytes.resize(got);
    DupeRing ring;
    // A file shorter than the ring (written while the ring was smaller)
    // gives zeros for the missing records; one without counters an empty
    // ring.
    if (ring.DecodeFrom(bytes, n, nullptr, DupeRing::ShortFile::kZeroFill)) {
      if (!ring.CountersConsistent()) {
        io_.Log(1, Format("!!! File %s.sqp possibly corrupted", s.area.path.c_str()));
      }
      f.ring = std::move(ring);
    }
  }
  f.ring_loaded = true;
  f.ring_generation = ++ring_generation_;
}

// ---- opening and closing

void MessageBase::Open(SlotId id, AreaRecord area, bool with_ring, bool quiet) {
  Close(id, true);
  AreaSlot& s = slot(id);
  s.area = std::move(area);
  area_locked_ = false;
  if (s.area.type == kNetArea) return;

  AreaSlot& second = slot(SlotId::kSecond);
  if (id != SlotId::kSecond && second.open && !second.moved_ && second.area.tag == s.area.tag) {
    s.lender_ = &second;
    return;
  }

  io_.files.MakeDirPath(DirName(s.area.path));
  CompleteAsideRewrite(io_.files, s.area.path);
  s.own_ = AreaFiles();
  s.open = false;
  AreaFiles& f = s.own_;

  const bool pass_through_forwarding =
      s.area.passthrough && settings_.forward_pass_through && id == SlotId::kMain;
  const std::string sqd_path = SqdPath(s.area);
  for (;;) {
    f.sqd = OpenRaw(sqd_path, O_RDWR);
    if (f.sqd.is_open()) {
      LoadExistingBase(s, SqiPath(s.area));
      break;
    }
    int err = errno;
    if (pass_through_forwarding) {
      f.header = SquishBaseHeader();
      f.window.Reset();
      break;
    }
    if (err == ENOENT) {
      if (CreateBase(s)) break;
      continue;
    }
    if (err == EACCES) {
      const uint16_t behavior = cfg_.locked_area_behavior;
      if (behavior == kLockedToBad || behavior == kLockedBackUp) {
        area_locked_ = true;
        return;
      }
      io_.files.Wait(5);
      continue;
    }
    RaiseFatal(FatalCode::kOpenCreate, sqd_path, err);
  }

  SquishBaseHeader& h = f.header;
  if (cfg_.external_limits) {
    s.area.max_msgs = static_cast<uint16_t>(h.max_messages);
    s.area.skip = static_cast<uint16_t>(h.skip_count);
    s.area.days = h.keep_days;
  } else {
    h.max_messages = s.area.max_msgs;
    h.skip_count = s.area.skip;
    h.keep_days = s.area.days;
  }

  if (s.area.is_echo()) {
    if (!quiet) io_.Show(Format("%-60s\r", s.area.tag.c_str()));
    size_t n = RingSize(cfg_, s.area);
    if (with_ring && n != 0) LoadRing(s, n);
  }

  if (!pass_through_forwarding && !cfg_.external_limits && f.sqd.is_open()) {
    WriteBaseHeader(id);
  }

  s.open = true;
  f.ring_changed = false;
}

void MessageBase::OpenMoved(SlotId id, AreaRecord area, const std::string& sqd_path,
                            const std::string& sqi_path) {
  Close(id, true);
  AreaSlot& s = slot(id);
  s.area = std::move(area);
  s.own_ = AreaFiles();
  s.own_.sqd = OpenRaw(sqd_path, O_RDWR);
  if (!s.own_.sqd.is_open()) RaiseFatal(FatalCode::kOpenCreate, sqd_path, errno);
  if (!io_.files.Exists(sqi_path)) RaiseFatal(FatalCode::kOpenCreate, sqi_path, ENOENT);
  LoadExistingBase(s, sqi_path);
  s.open = true;
  s.moved_ = true;
}

void MessageBase::Close(SlotId id, bool save_ring) {
  AreaSlot& s = slot(id);
  if (s.lender_ != nullptr) {
    s.lender_ = nullptr;
    s.area.links.Clear();
    return;
  }
  if (!s.open) return;

  // The main slot borrows these files: it keeps them open, so that its
  // next write does not go to a closed (or reused) descriptor.
  AreaSlot& main = slot(SlotId::kMain);
  if (id != SlotId::kMain && main.lender_ == &s) {
    main.own_ = std::move(s.own_);
    main.lender_ = nullptr;
    main.open = true;
    s.own_ = AreaFiles();
    s.open = false;
    s.area.links.Clear();
    return;
  }

  AreaFiles& f = s.own_;
  bool count_known = false;
  uint32_t count = 0;
  if (f.sqd.is_open()) {
    uint8_t b[4];
    count_known = f.sqd.ReadAt(SquishBaseHeader::kMessageCountOffset, b, sizeof b) == sizeof b;
    if (count_known) count = DecodeU32(b);
    f.sqd.Close();
    if (f.sqi.is_open()) f.sqi.Close();
  }
  if (count_known && count == 0 && DeletesWhenEmpty(s.area) && !s.moved_) {
    io_.files.Remove(SqdPath(s.area));
    io_.files.Remove(SqiPath(s.area));
    io_.files.Remove(SqlPath(s.area));
  }
  if (f.sqp.is_open()) {
    if (save_ring && f.ring_changed) {
      // Written over in place and cut afterwards: a run that ends between
      // the two steps leaves a whole ring, never an empty file.
      std::vector<uint8_t> bytes = f.ring.Encode();
      f.sqp.WriteAt(0, bytes.data(), bytes.size());
      if (f.sqp.Length() > bytes.size()) f.sqp.Truncate(bytes.size());
      f.sqp.Flush();
    }
    f.sqp.Close();
  }
  s.own_ = AreaFiles();
  s.open = false;
  s.moved_ = false;
  s.area.links.Clear();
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
  Open(SlotId::kBad, store_.Read(static_cast<size_t>(bad)), false);
  bad_locked_ = area_locked_;

  if (!cfg_.kill_dupes) {
    long dupe = find(kDupeArea);
    if (dupe < 0) RaiseFatal(FatalCode::kNoDupeArea, "DupeArea");
    Open(SlotId::kDupe, store_.Read(static_cast<size_t>(dupe)), false);
    dupe_locked_ = area_locked_;
  }
}

void MessageBase::CloseAll() {
  Close(SlotId::kBad, false);
  if (!cfg_.kill_dupes) Close(SlotId::kDupe, false);
  Close(SlotId::kSecond, true);
  Close(SlotId::kMain, true);
}

SelectResult MessageBase::Select(SlotId id, size_t pos, bool quiet) {
  Close(id, true);
  AreaRecord area = store_.Read(pos);
  if (area.type == kDeletedArea) {
    if (id == SlotId::kMain) current_area_name_.clear();
    slot(id).area = std::move(area);
    return SelectResult::kDeleted;
  }
  std::string tag = area.tag;
  Open(id, std::move(area), true, quiet);
  if (id == SlotId::kMain) current_area_name_ = tag;
  return area_locked_ ? SelectResult::kLocked : SelectResult::kOpen;
}

// ---- frames and the base header

bool MessageBase::ReadFrameHeader(SlotId id, uint32_t offset, SquishFrameHeader* out) {
  AreaSlot& s = slot(id);
  AreaFiles& f = s.files();
  uint8_t buf[SquishFrameHeader::kEncodedSize];
  size_t got = 0;
  // A frame can never start inside the base header.
  if (!f.damaged && f.sqd.is_open() && offset >= SquishBaseHeader::kEncodedSize) {
    got = f.sqd.ReadAt(offset, buf, sizeof buf);
  }
  if (got == sizeof buf && out->DecodeFrom(std::span<const uint8_t>(buf, got))) return true;

  badlog_.Record(io_.files, s.area.tag, s.area.path, s.area.address.address);
  io_.Log(3, Format("BackUp: Area %s is corrupted", s.area.tag.c_str()));
  area_corrupted_ = true;
  f.damaged = true;
  return false;
}

void MessageBase::ReportDamagedBase(SlotId id) {
  SquishFrameHeader unused;
  ReadFrameHeader(id, 0, &unused);  // offset 0 is never a frame
}

void MessageBase::ReportDamagedMessage(SlotId id, uint32_t pos) {
  const AreaSlot& s = slot(id);
  io_.LogShow(1, Format("??? Area %s is damaged or index file is corrupted (# %u)",
                        s.area.tag.c_str(), pos));
  badlog_.Record(io_.files, s.area.tag, s.area.path, s.area.address.address);
}

bool MessageBase::ReadBaseHeader(SlotId id) {
  AreaFiles& f = slot(id).files();
  uint8_t buf[SquishBaseHeader::kEncodedSize] = {};
  size_t got = f.sqd.is_open() ? f.sqd.ReadAt(0, buf, sizeof buf) : 0;
  f.header.DecodeFrom(buf);
  return got == sizeof buf;
}

void MessageBase::WriteBaseHeader(SlotId id) {
  AreaFiles& f = slot(id).files();
  std::vector<uint8_t> bytes = f.header.Encode();
  f.sqd.WriteAt(0, bytes.data(), bytes.size());
  f.sqd.Flush();
}

uint32_t MessageBase::ReadHeaderWord(SlotId id, size_t offset) {
  AreaFiles& f = slot(id).files();
  if (!f.sqd.is_open()) return 0;
  uint8_t b[4];
  if (f.sqd.ReadAt(offset, b, sizeof b) != sizeof b) return 0;
  return DecodeU32(b);
}

void MessageBase::WriteHeaderWord(SlotId id, size_t offset, uint32_t value) {
  AreaFiles& f = slot(id).files();
  if (!f.sqd.is_open()) return;
  uint8_t b[4];
  EncodeU32(b, value);
  f.sqd.WriteAt(offset, b, sizeof b);
  f.sqd.Flush();
}

}  // namespace kv
