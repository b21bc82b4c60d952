#include "msgbase/squish_area.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "context.h"
#include "run/bytes.h"
#include "run/fatal.h"
#include "run/text.h"

namespace kv {

namespace {

constexpr size_t kBaseNameLimit = 79;

std::string SqdPath(const AreaRecord& a) { return a.path + ".sqd"; }
std::string SqiPath(const AreaRecord& a) { return a.path + ".sqi"; }
std::string SqlPath(const AreaRecord& a) { return a.path + ".sql"; }
std::string SqpPath(const AreaRecord& a) { return a.path + ".sqp"; }

// Opens through the run's system-call seam so that tests can make an
// open fail; errno tells why when the handle comes back closed.
File OpenRaw(Run& run, const std::string& path, int flags) {
  int fd = run.files.io().Open(path.c_str(), flags, 0666);
  if (fd < 0) return File();
  return File(&run.files, fd, path);
}

// The ring size an area gets: its own setting, kept within the room the
// run allocates for rings (the largest ring of any area, Duplicates).
size_t RingSize(const Context& ctx, const AreaRecord& a) {
  return std::min<size_t>(a.dupe_ring, ctx.cfg.duplicates);
}

// The count of messages at offset 4 of an open data file, read without
// any fatal rule (closing must work while a fatal error unwinds).
bool PeekMessageCount(int fd, uint32_t* count) {
  uint8_t b[4];
  if (::pread(fd, b, sizeof b, SquishBaseHeader::kMessageCountOffset) != sizeof b) return false;
  *count = DecodeU32(b);
  return true;
}

bool DeletesWhenEmpty(const AreaRecord& a) { return a.passthrough || !a.is_echo(); }

void CloseQuietly(File& f) noexcept {
  int fd = f.Release();
  if (fd >= 0) ::close(fd);
}

// Creates a new, empty base: the data file with a fresh header and an
// empty index. Returns false when the data file appeared meanwhile (the
// caller opens it then).
bool CreateBase(Context& ctx, AreaSlot& s) {
  Run& run = ctx.run;
  AreaFiles& f = s.files();
  const std::string sqd_path = SqdPath(s.area);
  // Exclusive, so that a base another program created in the meantime is
  // never overwritten.
  File sqd = OpenRaw(run, sqd_path, O_RDWR | O_CREAT | O_EXCL);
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
  File sqi = OpenRaw(run, sqi_path, O_RDWR | O_CREAT | O_TRUNC);
  if (!sqi.is_open()) RaiseFatal(FatalCode::kOpenCreate, sqi_path, errno);
  sqi.Flush();
  f.sqd = std::move(sqd);
  f.sqi = std::move(sqi);
  f.window.Reset();
  ctx.base.header = std::move(h);
  return true;
}

// Reads the header of an existing data file, opens the index and loads
// the first window.
void LoadExistingBase(Context& ctx, AreaSlot& s) {
  Run& run = ctx.run;
  AreaFiles& f = s.files();
  SquishBaseHeader& h = ctx.base.header;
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

  const std::string sqi_path = SqiPath(s.area);
  f.sqi = OpenRaw(run, sqi_path, O_RDWR);
  if (!f.sqi.is_open()) {
    f.sqi = OpenRaw(run, sqi_path, O_RDWR | O_CREAT);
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
void LoadRing(Context& ctx, AreaSlot& s, size_t n) {
  Run& run = ctx.run;
  AreaFiles& f = s.files();
  const std::string sqp_path = SqpPath(s.area);
  f.sqp = OpenRaw(run, sqp_path, O_RDWR);
  bool created = false;
  if (!f.sqp.is_open()) {
    f.sqp = OpenRaw(run, sqp_path, O_RDWR | O_CREAT);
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
        run.Log(1, Format("!!! File %s.sqp possibly corrupted", s.area.path.c_str()));
      }
      f.ring = std::move(ring);
    }
  }
  f.ring_loaded = true;
  f.ring_generation = ctx.base.NextRingGeneration();
}

}  // namespace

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
      known = PeekMessageCount(f.sqd.fd(), &count);
      CloseQuietly(f.sqd);
      CloseQuietly(f.sqi);
    }
    // The ring is not saved: a run that ends early keeps the ring of its
    // last good close.
    CloseQuietly(f.sqp);
    if (known && count == 0 && DeletesWhenEmpty(s.area)) {
      ::unlink(SqdPath(s.area).c_str());
      ::unlink(SqiPath(s.area).c_str());
      ::unlink(SqlPath(s.area).c_str());
    }
    s.open = false;
  }
  if (spill.is_open()) {
    std::string path = spill.path();
    CloseQuietly(spill);
    ::unlink(path.c_str());
  }
}

void MessageBase::CloseSpill() {
  if (!spill.is_open()) return;
  std::string path = spill.path();
  spill.Close();
  ::unlink(path.c_str());
}

// ---- opening and closing

void OpenArea(Context& ctx, SlotId id, AreaRecord area, bool with_ring) {
  MessageBase& base = ctx.base;
  Run& run = ctx.run;
  CloseArea(ctx, id, true);
  AreaSlot& s = base.slot(id);
  s.area = std::move(area);
  base.area_locked = false;
  if (s.area.type == kNetArea) return;

  AreaSlot& second = base.slot(SlotId::kSecond);
  if (id != SlotId::kSecond && second.open && second.area.tag == s.area.tag) {
    s.lender_ = &second;
    s.listed = false;
    return;
  }

  run.files.MakeDirPath(DirName(s.area.path));
  s.own_ = AreaFiles();
  s.open = false;
  AreaFiles& f = s.own_;

  // A pass-through area of a run that tosses and scans at once only
  // forwards: its data file is neither created nor required.
  const bool pass_through_forwarding =
      s.area.passthrough && run.Has(kCmdIn) && run.Has(kCmdOut) && id == SlotId::kMain;
  const std::string sqd_path = SqdPath(s.area);
  for (;;) {
    f.sqd = OpenRaw(run, sqd_path, O_RDWR);
    if (f.sqd.is_open()) {
      LoadExistingBase(ctx, s);
      break;
    }
    int err = errno;
    if (pass_through_forwarding) {
      base.header = SquishBaseHeader();
      f.window.Reset();
      break;
    }
    if (err == ENOENT) {
      if (CreateBase(ctx, s)) break;
      continue;
    }
    if (err == EACCES) {
      const uint16_t behavior = ctx.cfg.locked_area_behavior;
      if (behavior == kLockedToBad || behavior == kLockedBackUp) {
        base.area_locked = true;
        return;
      }
      run.files.Wait(5);
      continue;
    }
    RaiseFatal(FatalCode::kOpenCreate, sqd_path, err);
  }

  SquishBaseHeader& h = base.header;
  if (ctx.cfg.external_limits) {
    s.area.max_msgs = static_cast<uint16_t>(h.max_messages);
    s.area.skip = static_cast<uint16_t>(h.skip_count);
    s.area.days = h.keep_days;
  } else {
    h.max_messages = s.area.max_msgs;
    h.skip_count = s.area.skip;
    h.keep_days = s.area.days;
  }

  if (s.area.is_echo()) {
    if (!run.quiet() && !base.quiet_progress) {
      run.Print(Format("%-60s\r", s.area.tag.c_str()));
    }
    size_t n = RingSize(ctx, s.area);
    if (with_ring && n != 0) LoadRing(ctx, s, n);
  }

  if (!pass_through_forwarding && !ctx.cfg.external_limits && f.sqd.is_open()) {
    WriteBaseHeader(ctx, id);
  }

  s.open = true;
  s.listed = false;
  f.ring_changed = false;
}

void CloseArea(Context& ctx, SlotId id, bool save_ring) {
  MessageBase& base = ctx.base;
  AreaSlot& s = base.slot(id);
  if (s.lender_ != nullptr) {
    s.lender_ = nullptr;
    s.area.links.Clear();
    return;
  }
  if (!s.open) return;

  // The main slot borrows these files: it keeps them open, so that its
  // next write does not go to a closed (or reused) descriptor.
  AreaSlot& main = base.slot(SlotId::kMain);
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
  if (count_known && count == 0 && DeletesWhenEmpty(s.area)) {
    ctx.run.files.Remove(SqdPath(s.area));
    ctx.run.files.Remove(SqiPath(s.area));
    ctx.run.files.Remove(SqlPath(s.area));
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
  s.area.links.Clear();
}

void OpenBadAndDupeAreas(Context& ctx) {
  MessageBase& base = ctx.base;
  const AreaIndex& index = ctx.store.index();
  auto find = [&](int16_t type) -> long {
    for (size_t i = 0; i < index.size(); ++i) {
      if (index[i].type == type) return static_cast<long>(i);
    }
    return -1;
  };

  long bad = find(kBadArea);
  if (bad < 0) RaiseFatal(FatalCode::kNoBadArea, "BadArea");
  OpenArea(ctx, SlotId::kBad, ctx.store.Read(static_cast<size_t>(bad)), false);
  base.bad_locked = base.area_locked;

  if (!ctx.cfg.kill_dupes) {
    long dupe = find(kDupeArea);
    if (dupe < 0) RaiseFatal(FatalCode::kNoDupeArea, "DupeArea");
    OpenArea(ctx, SlotId::kDupe, ctx.store.Read(static_cast<size_t>(dupe)), false);
    base.dupe_locked = base.area_locked;
  }
}

SelectResult SelectArea(Context& ctx, SlotId id, size_t pos) {
  MessageBase& base = ctx.base;
  CloseArea(ctx, id, true);
  AreaRecord area = ctx.store.Read(pos);
  if (area.type == kDeletedArea) {
    if (id == SlotId::kMain) base.current_area_name.clear();
    base.slot(id).area = std::move(area);
    return SelectResult::kDeleted;
  }
  std::string tag = area.tag;
  OpenArea(ctx, id, std::move(area), true);
  if (id == SlotId::kMain) base.current_area_name = tag;
  return base.area_locked ? SelectResult::kLocked : SelectResult::kOpen;
}

// ---- frames and the base header

bool ReadFrameHeader(Context& ctx, SlotId id, uint32_t offset, SquishFrameHeader* out) {
  MessageBase& base = ctx.base;
  AreaSlot& s = base.slot(id);
  AreaFiles& f = s.files();
  uint8_t buf[SquishFrameHeader::kEncodedSize];
  size_t got = 0;
  // A frame can never start inside the base header.
  if (!f.damaged && f.sqd.is_open() && offset >= SquishBaseHeader::kEncodedSize) {
    got = f.sqd.ReadAt(offset, buf, sizeof buf);
  }
  if (got == sizeof buf && out->DecodeFrom(std::span<const uint8_t>(buf, got))) return true;

  ctx.run.badlog.Record(ctx.run.files, s.area.tag, s.area.path, s.area.address.address);
  ctx.run.Log(3, Format("BackUp: Area %s is corrupted", s.area.tag.c_str()));
  if (base.backup_current_message) base.backup_current_message();
  base.area_corrupted = true;
  f.damaged = true;
  return false;
}

bool ReadBaseHeader(Context& ctx, SlotId id) {
  AreaFiles& f = ctx.base.slot(id).files();
  uint8_t buf[SquishBaseHeader::kEncodedSize] = {};
  size_t got = f.sqd.is_open() ? f.sqd.ReadAt(0, buf, sizeof buf) : 0;
  ctx.base.header.DecodeFrom(buf);
  return got == sizeof buf;
}

void WriteBaseHeader(Context& ctx, SlotId id) {
  AreaFiles& f = ctx.base.slot(id).files();
  std::vector<uint8_t> bytes = ctx.base.header.Encode();
  f.sqd.WriteAt(0, bytes.data(), bytes.size());
  f.sqd.Flush();
}

uint32_t ReadHeaderWord(Context& ctx, SlotId id, size_t offset) {
  AreaFiles& f = ctx.base.slot(id).files();
  if (!f.sqd.is_open()) return 0;
  uint8_t b[4];
  if (f.sqd.ReadAt(offset, b, sizeof b) != sizeof b) return 0;
  return DecodeU32(b);
}

void WriteHeaderWord(Context& ctx, SlotId id, size_t offset, uint32_t value) {
  AreaFiles& f = ctx.base.slot(id).files();
  if (!f.sqd.is_open()) return;
  uint8_t b[4];
  EncodeU32(b, value);
  f.sqd.WriteAt(offset, b, sizeof b);
  f.sqd.Flush();
}

}  // namespace kv
