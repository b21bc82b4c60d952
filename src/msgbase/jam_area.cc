#include "msgbase/jam_area.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <span>
#include <utility>

#include "msgbase/jam_kludges.h"
#include "msgbase/jam_rewrite.h"
#include "msgbase/message_io.h"
#include "run/address.h"
#include "run/bytes.h"
#include "run/dates.h"
#include "run/fatal.h"
#include "run/text.h"

// Opening a JAM area, its counts and ids, reading and marking its
// messages, and the high-water mark. The commit steps are in
// jam_commit.cc.

namespace kv {

namespace {

constexpr size_t kFixedPart = JamMessageHeader::kFixedSize;
// The signature and the five words in front of the reserved bytes.
constexpr size_t kFixedWords = JamBaseHeader::kReservedOffset;
static_assert(JamBaseHeader::kActiveMsgsOffset == JamBaseHeader::kModCounterOffset + 4 &&
                  JamBaseHeader::kPasswordCrcOffset == JamBaseHeader::kModCounterOffset + 8 &&
                  JamBaseHeader::kBaseMsgNumOffset == JamBaseHeader::kModCounterOffset + 12,
              "ModCounter, ActiveMsgs, PasswordCRC and BaseMsgNum lie one after another");
static_assert(JamMessageHeader::kAttribute2Offset == JamMessageHeader::kAttributeOffset + 4,
              "Attribute and Attribute2 are written as one");

// The bytes read from a header's offset when it is read whole: most
// headers come with their subfields in one read. A SubfieldLen beyond
// kLargeHeader is checked against the file before it is read.
constexpr size_t kHeaderRead = 2048;
constexpr uint64_t kLargeHeader = 1u << 16;
// The most bytes one read of the marking covers.
constexpr uint64_t kMarkSpan = 65536;
constexpr size_t kLastReadChunk = 4096;  // records read at once from .jlr

std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The fixed part of a message header at the start of `raw` holds: its
// signature and revision, and SubfieldLen read into `*subfield_len`.
bool FixedPartHolds(std::span<const uint8_t> raw, uint32_t* subfield_len = nullptr) {
  uint32_t len = 0;
  if (!JamMessageHeader::PeekSubfieldLen(raw, &len)) return false;
  if (subfield_len != nullptr) *subfield_len = len;
  return true;
}

uint32_t AttributeOf(std::span<const uint8_t> fixed) {
  return DecodeU32(fixed.data() + JamMessageHeader::kAttributeOffset);
}

// The attribute words of a message marked scanned: the scanned flag, and
// Sent on a Local message; true when that changed them.
bool ScannedWords(uint32_t* attribute, uint32_t* attribute2) {
  const uint32_t before = *attribute, before2 = *attribute2;
  *attribute2 |= kJamScannedBit;
  if (*attribute & kJamMsgLocal) *attribute |= kJamMsgSent;
  return *attribute != before || *attribute2 != before2;
}

// Marks the fixed part of a header held in memory; true when that changed
// it.
bool MarkFixedPart(uint8_t* fixed) {
  uint8_t* at = fixed + JamMessageHeader::kAttributeOffset;
  uint32_t attribute = DecodeU32(at);
  uint32_t attribute2 = DecodeU32(at + 4);
  if (!ScannedWords(&attribute, &attribute2)) return false;
  EncodeU32(at, attribute);
  EncodeU32(at + 4, attribute2);
  return true;
}

// The address of an OADDRESS or DADDRESS subfield.
FtnAddress AddressOf(std::string_view text) {
  return AddressParser().Parse(text.substr(0, text.find('\0')));
}

std::string TextOf(std::string_view data) { return std::string(data.substr(0, data.find('\0'))); }

}  // namespace

StoredHeader JamStoredHeader(const JamMessageHeader& h, uint32_t number,
                             const JamIndexRecord& rec) {
  StoredHeader s;
  s.attributes = FtsAttributesOfJam(h.attribute);
  if (h.attribute2 & kJamScannedBit) s.attributes |= StoredHeader::kScannedFlag;
  bool origin = false, destination = false;
  for (const JamSubfield& f : h.subfields) {
    switch (f.Known()) {
      case JamSubfieldId::kSenderName: s.from = TextOf(f.data); break;
      case JamSubfieldId::kReceiverName: s.to = TextOf(f.data); break;
      case JamSubfieldId::kSubject: s.subject = TextOf(f.data); break;
      // The first of each: more than one may stand there (carbon copies).
      case JamSubfieldId::kOAddress:
        if (!std::exchange(origin, true)) s.origin = AddressOf(f.data);
        break;
      case JamSubfieldId::kDAddress:
        if (!std::exchange(destination, true)) s.destination = AddressOf(f.data);
        break;
      default: break;
    }
  }
  s.date_written = StampFromJamDate(h.date_written);
  s.date_arrived = StampFromJamDate(h.date_processed);
  if (h.date_written != 0) s.fts_date = FormatFtsDate(ParsedFromJamDate(h.date_written));
  std::copy_n(s.fts_date.begin(), std::min(s.fts_date.size(), s.raw_date.size() - 1),
              s.raw_date.begin());
  s.id = number;
  s.locator = rec.hdr_offset;
  s.name_hash = rec.to_crc;
  return s;
}

uint32_t JamWrittenDate(const StoredHeader& h) {
  const ParsedDate d = ParseDate(h.fts_date);
  if (IsValidDate(d)) return JamDateFromStamp(PackStamp(d));
  return JamDateFromStamp(h.date_written);
}

void JamIndexWindow::Load(File& jdx, uint32_t first) {
  if (!records_) records_ = std::make_unique<std::array<JamIndexRecord, kCapacity>>();
  uint8_t buf[kCapacity * JamIndexRecord::kEncodedSize];
  const size_t got = jdx.PRead(uint64_t{first} * JamIndexRecord::kEncodedSize, buf, sizeof buf);
  for (uint32_t i = 0; i < kCapacity; ++i) {
    JamIndexRecord r;  // empty
    const size_t at = size_t{i} * JamIndexRecord::kEncodedSize;
    if (at + JamIndexRecord::kEncodedSize <= got)
      r.DecodeFrom(std::span<const uint8_t>(buf + at, got - at));
    (*records_)[i] = r;
  }
  start_ = first;
}

// ---- opening

// Opens through the run's system-call seam so that tests can make an
// open fail; errno tells why when the handle comes back closed.
File JamArea::OpenRaw(const std::string& path, int flags) {
  const int fd = base_.io().files.io().Open(path.c_str(), flags, 0666);
  if (fd < 0) return File();
  return File(base_.io().files, fd, path);
}

bool JamArea::OpenBase(bool forwarding, bool quiet) {
  const RunIo io = base_.io();
  const Config& cfg = base_.cfg();
  io.files.MakeDirPath(DirName(area.path));
  // A pack that stopped between its renames is finished first; files it
  // left aside before its new base was complete go.
  CompleteJamRewrite(io.files, area.path);
  const bool pass_through_forwarding = area.passthrough && forwarding;
  const std::string jhr_path = PathOf(kJamHeaderExt);
  for (;;) {
    jhr = OpenRaw(jhr_path, O_RDWR);
    if (jhr.is_open()) {
      LoadExistingBase();
      break;
    }
    const int err = errno;
    if (pass_through_forwarding) break;  // forwarded only: no base
    if (err == ENOENT) {
      if (CreateBase()) break;
      continue;  // another program made it meanwhile
    }
    if (err == EACCES) {
      const uint16_t behavior = cfg.locked_area_behavior;
      if (behavior == kLockedToBad || behavior == kLockedBackUp) return false;
      io.files.Wait(5);
      continue;
    }
    RaiseFatal(FatalCode::kOpenCreate, jhr_path, err);
  }
  // A JAM base keeps no limits of its own: with ExternalLimits its area
  // has none.
  if (cfg.external_limits) area.max_msgs = area.skip = area.days = 0;
  if (area.is_echo() && !quiet) io.Show(Format("%-60s\r", area.tag.c_str()));
  return true;
}

// Creates a new, empty base: the .jhr with its fixed header under a
// temporary name, synced and renamed into place, then empty .jdt and
// .jdx. Returns false when a .jhr appeared meanwhile (the caller opens
// it then).
bool JamArea::CreateBase() {
  Files& files = base_.io().files;
  const std::string jhr_path = PathOf(kJamHeaderExt);
  // The .jhr gets its name only with its whole fixed header, never
  // replacing a base another program created meanwhile; a creation that
  // ends with a fatal error leaves no half-written file.
  const std::string fresh = PathOf(kJamFreshHeaderExt);
  struct RemoveOnUnwind {
    Files& files;
    const std::string& path;
    bool armed = true;
    ~RemoveOnUnwind() {
      if (armed) files.Remove(path);
    }
  } guard{files, fresh};
  JamBaseHeader h;
  h.date_created = JamDateFromStamp(StampOf(files.Now()));
  {
    File tmp = OpenRaw(fresh, O_RDWR | O_CREAT | O_TRUNC);
    if (!tmp.is_open()) RaiseFatal(FatalCode::kOpenCreate, fresh, errno);
    const std::vector<uint8_t> bytes = h.Encode();
    tmp.PWrite(0, bytes.data(), bytes.size());
    tmp.Flush();
  }
  if (files.io().RenameNoReplace(fresh.c_str(), jhr_path.c_str()) != 0) {
    if (errno == EEXIST) return false;
    RaiseFatal(FatalCode::kOpenCreate, jhr_path, errno);
  }
  guard.armed = false;
  File header = OpenRaw(jhr_path, O_RDWR);
  if (!header.is_open()) RaiseFatal(FatalCode::kOpenCreate, jhr_path, errno);
  // Texts and an index of an earlier base of that name must not survive;
  // the new fixed header counts no messages, so the base holds while they
  // are cut.
  File* const rest[] = {&jdt, &jdx};
  const std::string_view rest_ext[] = {kJamTextExt, kJamIndexExt};
  for (size_t i = 0; i < std::size(rest); ++i) {
    const std::string path = PathOf(rest_ext[i]);
    *rest[i] = OpenRaw(path, O_RDWR | O_CREAT | O_TRUNC);
    if (!rest[i]->is_open()) RaiseFatal(FatalCode::kOpenCreate, path, errno);
    rest[i]->Flush();
  }
  jhr = std::move(header);
  fixed_ = Fixed{h.date_created, h.mod_counter, h.active_msgs, h.password_crc, h.base_msg_num};
  written_mod_ = fixed_.mod_counter;
  jhr_end_ = kJamFirstHeader;
  jdt_end_ = 0;
  records_ = 0;
  window_.Invalidate();
  return true;
}

// Reads the fixed header of an existing .jhr, opens the texts and the
// index and, under the lock, cuts off what a commit that stopped midway
// left.
void JamArea::LoadExistingBase() {
  File* const rest[] = {&jdt, &jdx};
  const std::string_view rest_ext[] = {kJamTextExt, kJamIndexExt};
  for (size_t i = 0; i < std::size(rest); ++i) {
    const std::string path = PathOf(rest_ext[i]);
    *rest[i] = OpenRaw(path, O_RDWR);
    if (!rest[i]->is_open()) *rest[i] = OpenRaw(path, O_RDWR | O_CREAT);
    if (!rest[i]->is_open()) RaiseFatal(FatalCode::kOpenCreate, path, errno);
  }
  std::string problem;
  bool holds = ReadFixed(&problem);
  // A commit of another program may be under way: what it has written so
  // far is no damage. The repair waits for its lock (and is skipped when
  // another program holds the base for long).
  if (holds && base_.commits().LockForCommit(*this)) {
    holds = ReadFixed(&problem);
    if (holds) {
      ReadEnds();
      RepairBase();
    }
    Unlock();
  }
  if (!holds) {
    // Nothing is written into a base whose fixed header does not hold:
    // its mail goes to the backup packet.
    base_.ReportDamagedAtOpen(
        *this, Format("the fixed header of %s%s does not hold (%s)", area.path.c_str(),
                      kJamHeaderExt.data(), problem.c_str()));
  }
  ReadEnds();
  written_mod_ = fixed_.mod_counter;
  window_.Invalidate();
}

// What a commit that stopped midway can leave, and what is done about
// it. This system's commits make their messages visible with the index
// write; another program's may write an index record before the header
// or text it names. Index records at the end that name no whole message
// are cut off (an index cut inside a record loses that record), and an
// ActiveMsgs larger than the index can be is recounted.
void JamArea::RepairBase() {
  const uint64_t length = jdx.Length();
  const uint64_t records = std::min<uint64_t>(length / JamIndexRecord::kEncodedSize, UINT32_MAX);
  uint64_t keep = records;
  while (keep > 0) {
    uint8_t b[JamIndexRecord::kEncodedSize];
    JamIndexRecord r;
    if (jdx.PRead((keep - 1) * sizeof b, b, sizeof b) != sizeof b) break;
    r.DecodeFrom(std::span<const uint8_t>(b, sizeof b));
    if (r.empty() || HeaderHolds(r.hdr_offset, jhr_end_, jdt_end_)) break;
    --keep;
  }
  if (keep != records || length % JamIndexRecord::kEncodedSize != 0) {
    if (keep != records) {
      base_.io().Log(1, Format("??? Area %s: %u index records that name no whole message are "
                               "cut off (a write that did not finish)",
                               area.tag.c_str(), static_cast<unsigned>(records - keep)));
    }
    jdx.Truncate(keep * JamIndexRecord::kEncodedSize);
    jdx.Flush();
  }
  records_ = static_cast<uint32_t>(keep);
  Files& files = base_.io().files;
  const bool interrupted = files.Exists(CountingMarker());
  if (fixed_.active_msgs > records_ || interrupted) Recount();
  if (interrupted) files.Remove(CountingMarker());
}

std::string JamArea::CountingMarker() const { return area.path + std::string(kJamCountingExt); }

// Made only for commits that no toss journal brackets (posting, BAD, the
// Echo Manager's messages): the toss's recovery finds an unfinished commit
// through its journal and Holds, which recounts.
void JamArea::BeginCounting() {
  if (base_.journal() != nullptr || counting_) return;
  Files& files = base_.io().files;
  File f = files.OpenOrCreate(CountingMarker());
  f.Flush();
  f.Close();
  if (files.safe_writes()) files.SyncDirectoryOf(CountingMarker());
  counting_ = true;
}

void JamArea::EndCounting() {
  if (!counting_) return;
  base_.io().files.Remove(CountingMarker());
  counting_ = false;
}

bool JamArea::ReadFixed(std::string* problem) {
  uint8_t buf[JamBaseHeader::kEncodedSize];
  const size_t got = jhr.PRead(0, buf, sizeof buf);
  if (got < sizeof buf) {
    *problem = Format("the file has %zu bytes, fewer than its fixed header", got);
    return false;
  }
  JamBaseHeader h;
  if (!h.DecodeFrom(std::span<const uint8_t>(buf, got), problem)) return false;
  fixed_ = Fixed{h.date_created, h.mod_counter, h.active_msgs, h.password_crc, h.base_msg_num};
  return true;
}

bool JamArea::ReloadFixed() {
  uint8_t b[kFixedWords];
  if (!jhr.is_open() || jhr.PRead(0, b, sizeof b) != sizeof b ||
      DecodeU32(b + JamBaseHeader::kSignatureOffset) != kJamSignature)
    return false;
  fixed_.date_created = DecodeU32(b + JamBaseHeader::kDateCreatedOffset);
  fixed_.mod_counter = DecodeU32(b + JamBaseHeader::kModCounterOffset);
  fixed_.active_msgs = DecodeU32(b + JamBaseHeader::kActiveMsgsOffset);
  fixed_.password_crc = DecodeU32(b + JamBaseHeader::kPasswordCrcOffset);
  fixed_.base_msg_num = DecodeU32(b + JamBaseHeader::kBaseMsgNumOffset);
  return true;
}

void JamArea::WriteFixedWords(bool base_too) {
  uint8_t b[16];
  EncodeU32(b, fixed_.mod_counter);
  EncodeU32(b + 4, fixed_.active_msgs);
  EncodeU32(b + 8, fixed_.password_crc);
  EncodeU32(b + 12, fixed_.base_msg_num);
  jhr.PWrite(JamBaseHeader::kModCounterOffset, b, base_too ? 16 : 8);
  jhr.Flush();
  written_mod_ = fixed_.mod_counter;
}

void JamArea::ReadEnds() {
  jhr_end_ = jhr.Length();
  jdt_end_ = jdt.Length();
  records_ = static_cast<uint32_t>(
      std::min<uint64_t>(jdx.Length() / JamIndexRecord::kEncodedSize, UINT32_MAX));
}

bool JamArea::HeaderHolds(uint32_t offset, uint64_t jhr_length, uint64_t jdt_length) {
  if (offset < kJamFirstHeader || uint64_t{offset} + kFixedPart > jhr_length) return false;
  uint8_t raw[kFixedPart];
  uint32_t subfield_len = 0;
  if (jhr.PRead(offset, raw, sizeof raw) != sizeof raw || !FixedPartHolds(raw, &subfield_len) ||
      uint64_t{offset} + kFixedPart + subfield_len > jhr_length)
    return false;
  JamMessageHeader h;
  if (!ReadMessageHeader(offset, &h, nullptr)) return false;
  return h.txt_len == 0 || uint64_t{h.txt_offset} + h.txt_len <= jdt_length;
}

bool JamArea::ReadMessageHeader(uint32_t offset, JamMessageHeader* out, FrameReadAhead* ahead) {
  if (offset < kJamFirstHeader) return false;
  std::string own;
  auto read = [&](size_t n) -> std::string_view {
    if (ahead != nullptr) return ahead->Get(jhr, offset, n);
    own.resize(n);
    own.resize(jhr.PRead(offset, own.data(), n));
    return own;
  };
  std::string_view got = read(kHeaderRead);
  uint32_t subfield_len = 0;
  if (!FixedPartHolds(AsBytes(got), &subfield_len)) return false;
  const uint64_t whole = uint64_t{kFixedPart} + subfield_len;
  if (whole > got.size()) {
    // The file ends inside the header, or the header is long: a length
    // that comes from the file is checked against it before it is read.
    if (got.size() < kHeaderRead) return false;
    if (whole > kLargeHeader && uint64_t{offset} + whole > jhr.Length()) return false;
    got = read(static_cast<size_t>(whole));
    if (got.size() < whole) return false;
  }
  return out->DecodeFrom(AsBytes(got.substr(0, static_cast<size_t>(whole))));
}

uint32_t JamArea::CountActive(bool stop_at_one) {
  const uint32_t records = Positions();
  FrameReadAhead ahead;
  uint32_t active = 0;
  for (uint32_t pos = 0; pos < records; ++pos) {
    window_.Bring(jdx, pos);
    const JamIndexRecord r = window_.at(pos);
    if (r.empty() || r.hdr_offset < kJamFirstHeader) continue;
    const std::span<const uint8_t> fixed = AsBytes(ahead.Get(jhr, r.hdr_offset, kFixedPart));
    if (!FixedPartHolds(fixed) || (AttributeOf(fixed) & kJamMsgDeleted) != 0) continue;
    ++active;
    if (stop_at_one) break;
  }
  return active;
}

void JamArea::Recount() {
  const uint32_t counted = CountActive();
  limit_known_ = false;
  if (counted == fixed_.active_msgs) return;
  base_.io().Log(1,
                 Format("??? Area %s: ActiveMsgs %u recounted as %u", area.tag.c_str(),
                        static_cast<unsigned>(fixed_.active_msgs), static_cast<unsigned>(counted)));
  fixed_.active_msgs = counted;
  ++fixed_.mod_counter;
  WriteFixedWords();
}

// ---- closing

bool JamArea::CloseFiles(uint32_t* count) {
  if (!jhr.is_open()) return false;
  bool known = false;
  // A damaged base is never taken for an empty one.
  if (!damaged) {
    uint8_t b[4];
    known = jhr.PRead(JamBaseHeader::kActiveMsgsOffset, b, sizeof b) == sizeof b;
    if (known) *count = DecodeU32(b);
    // A count of 0 beside index records may be that of a commit that
    // stopped before its fixed header: the index tells.
    if (known && *count == 0 && !forgotten_ && Positions() != 0) *count = CountActive(true);
  }
  jhr.Close();
  if (jdt.is_open()) jdt.Close();
  if (jdx.is_open()) jdx.Close();
  return known;
}

bool JamArea::CloseFilesQuietly(uint32_t* count) noexcept {
  if (!jhr.is_open()) return false;
  SysIo& io = base_.io().files.io();
  bool known = false;
  if (!damaged) {
    uint8_t b[4];
    known = io.PRead(jhr.fd(), b, sizeof b, JamBaseHeader::kActiveMsgsOffset) == sizeof b;
    if (known) *count = DecodeU32(b);
    // Nothing is counted here: a count of 0 beside index records is not
    // known to be one.
    struct stat st {};
    if (known && *count == 0 && !forgotten_ &&
        (!jdx.is_open() || io.FStat(jdx.fd(), &st) != 0 ||
         st.st_size >= static_cast<off_t>(JamIndexRecord::kEncodedSize)))
      known = false;
  }
  jhr.CloseQuietly();
  jdt.CloseQuietly();
  jdx.CloseQuietly();
  return known;
}

void JamArea::RemoveBaseFiles() noexcept {
  Files& files = base_.io().files;
  for (std::string_view ext : {kJamHeaderExt, kJamTextExt, kJamIndexExt, kJamLastReadExt})
    files.Remove(PathOf(ext));
}

JamArea& JamOf(AreaSlot& slot) {
  assert(slot.files().format() == AreaFormat::kJam);
  return static_cast<JamArea&>(slot.files());
}

void JamArea::NoteChanged() {
  if (!ReloadFixed()) return;
  ++fixed_.mod_counter;
  WriteFixedWords();
}

// ---- counts and ids

uint32_t JamArea::MessageCount() {
  if (!jhr.is_open()) return 0;
  uint8_t b[4];
  if (jhr.PRead(JamBaseHeader::kActiveMsgsOffset, b, sizeof b) != sizeof b) return 0;
  return DecodeU32(b);
}

uint32_t JamArea::Positions() {
  if (!jdx.is_open()) return 0;
  return static_cast<uint32_t>(
      std::min<uint64_t>(jdx.Length() / JamIndexRecord::kEncodedSize, UINT32_MAX));
}

uint32_t JamArea::NextId() {
  if (!jhr.is_open()) return 0;
  uint8_t b[4];
  if (jhr.PRead(JamBaseHeader::kBaseMsgNumOffset, b, sizeof b) == sizeof b)
    fixed_.base_msg_num = DecodeU32(b);
  return fixed_.base_msg_num + Positions();
}

uint32_t JamArea::IdAt(uint32_t pos) {
  if (!jdx.is_open()) return 0;
  window_.Bring(jdx, pos);
  return window_.at(pos).empty() ? 0 : fixed_.base_msg_num + pos;
}

bool JamArea::Holds(uint32_t id, uint32_t locator) {
  if (!HasBase() || damaged || id < fixed_.base_msg_num) return false;
  uint8_t b[JamIndexRecord::kEncodedSize];
  JamIndexRecord r;
  if (jdx.PRead(uint64_t{id - fixed_.base_msg_num} * sizeof b, b, sizeof b) != sizeof b ||
      !r.DecodeFrom(std::span<const uint8_t>(b, sizeof b)) || r.empty() || r.hdr_offset != locator)
    return false;
  // The commit took effect; it may have stopped before its fixed header.
  if (base_.commits().LockForCommit(*this)) {
    if (ReloadFixed()) Recount();
    Unlock();
  }
  return true;
}

void JamArea::ForgetMessages() {
  if (!jhr.is_open() || !ReloadFixed()) return;
  fixed_.active_msgs = 0;
  ++fixed_.mod_counter;
  WriteFixedWords();
  forgotten_ = true;
}

void JamArea::Empty() {
  if (!HasBase()) return;
  bool taken = false;
  if (!LockForMoment(&taken)) {
    // An editor holds the base for the moment of one update.
    if (!base_.commits().LockForCommit(*this)) {
      base_.io().LogShow(1, Format("??? Area %s is locked by another program, it is not emptied",
                                   area.tag.c_str()));
      return;
    }
    taken = true;
  }
  if (ReloadFixed()) {
    const uint32_t records = Positions();
    // The count first: a count below the messages the index names is what
    // a commit that stopped before its fixed header leaves, one above them
    // would be damage.
    fixed_.active_msgs = 0;
    ++fixed_.mod_counter;
    WriteFixedWords();
    // Every record empty then: the messages are gone while their numbers
    // still count.
    std::vector<uint8_t> empty;
    const uint32_t chunk = std::min<uint32_t>(records, JamIndexWindow::kCapacity * 16);
    for (uint32_t i = 0; i < chunk; ++i) JamIndexRecord().EncodeTo(empty);
    for (uint32_t done = 0; done < records;) {
      const uint32_t n = std::min(chunk, records - done);
      jdx.PWrite(uint64_t{done} * JamIndexRecord::kEncodedSize, empty.data(),
                 size_t{n} * JamIndexRecord::kEncodedSize);
      done += n;
    }
    jdx.Flush();
    // Then the fixed header: the next number past those given.
    fixed_.base_msg_num += records;
    ++fixed_.mod_counter;
    WriteFixedWords(true);
    jdx.Truncate(0);
    jhr.Truncate(kJamFirstHeader);
    jdt.Truncate(0);
    jdx.Flush();
    jhr.Flush();
    jdt.Flush();
    ReadEnds();
    limit_known_ = false;
  }
  window_.Invalidate();
  if (taken) Unlock();
}

bool JamArea::LockForMoment(bool* taken) {
  *taken = false;
  if (staging.held) return true;
  switch (TryLock()) {
    case File::LockResult::kLocked: *taken = true; return true;
    // A filesystem without record locks: nobody can hold one either.
    case File::LockResult::kFailed: return true;
    case File::LockResult::kHeldElsewhere: break;
  }
  return false;
}

// ---- the high-water mark

bool JamArea::FindMark(File& jlr, JamLastRead* rec, uint64_t* pos) {
  const uint32_t crc = JamCrc32(kJamHighWaterName);
  auto ours = [crc](const JamLastRead& r) { return r.user_crc == crc && r.user_id == crc; };
  uint8_t one[JamLastRead::kEncodedSize];
  // Where it stood last time, unless another program moved it since.
  if (mark_pos_ != UINT64_MAX && jlr.PRead(mark_pos_, one, sizeof one) == sizeof one &&
      rec->DecodeFrom(std::span<const uint8_t>(one, sizeof one)) && ours(*rec)) {
    *pos = mark_pos_;
    return true;
  }
  std::vector<uint8_t> buf(kLastReadChunk * JamLastRead::kEncodedSize);
  for (uint64_t at = 0;;) {
    const size_t got = jlr.PRead(at, buf.data(), buf.size());
    for (size_t i = 0; i + JamLastRead::kEncodedSize <= got; i += JamLastRead::kEncodedSize) {
      rec->DecodeFrom(std::span<const uint8_t>(buf).subspan(i));
      if (ours(*rec)) {
        *pos = mark_pos_ = at + i;
        return true;
      }
    }
    if (got < buf.size()) return false;
    at += got;
  }
}

uint32_t JamArea::ReadMark() {
  File jlr = base_.io().files.TryOpenRead(PathOf(kJamLastReadExt));
  if (!jlr.is_open()) return 0;
  JamLastRead rec;
  uint64_t pos = 0;
  return FindMark(jlr, &rec, &pos) ? rec.last_read_msg : 0;
}

void JamArea::UpdateMark(uint32_t by, bool add, bool may_append) {
  const std::string path = PathOf(kJamLastReadExt);
  File jlr = OpenRaw(path, O_RDWR);
  if (!jlr.is_open()) {
    if (!may_append) return;
    jlr = OpenRaw(path, O_RDWR | O_CREAT);
    if (!jlr.is_open()) RaiseFatal(FatalCode::kOpenCreate, path, errno);
  }
  JamLastRead rec;
  uint64_t pos = 0;
  if (!FindMark(jlr, &rec, &pos)) {
    // A new record goes at the end, over a record cut short there.
    if (!may_append) return;
    rec = JamLastRead();
    rec.user_crc = rec.user_id = JamCrc32(kJamHighWaterName);
    pos = jlr.Length() / JamLastRead::kEncodedSize * JamLastRead::kEncodedSize;
    mark_pos_ = pos;
  }
  const uint32_t mark = add ? rec.last_read_msg + by : by;
  rec.last_read_msg = rec.high_read_msg = mark;
  const std::vector<uint8_t> bytes = rec.Encode();
  jlr.PWrite(pos, bytes.data(), bytes.size());
  jlr.Flush();
  jlr.Close();
}

uint32_t JamArea::HighWaterMark() {
  if (!HasBase()) return 0;
  const uint32_t mark = ReadMark();
  const uint32_t next = NextId();
  // A mark past the numbers given (a base made anew) counts as the last.
  return next != 0 && mark >= next ? next - 1 : mark;
}

void JamArea::SetHighWaterMark(uint32_t id) {
  if (!HasBase()) return;
  bool taken = false;
  const bool free = LockForMoment(&taken);
  UpdateMark(id, false, free);
  if (taken) Unlock();
}

// ---- reading

ReadResult JamArea::Read(SlotId id, uint32_t pos, Message& m, const ReadOptions& opt) {
  ReadResult result;
  if (!HasBase()) return result;
  AreaSlot& s = base_.slot(id);
  const time_t now = base_.io().files.Now();
  window_.Bring(jdx, pos);
  const JamIndexRecord rec = window_.at(pos);
  if (rec.empty()) return result;

  JamMessageHeader h;
  if (!ReadMessageHeader(rec.hdr_offset, &h, opt.read_ahead)) {
    base_.ReportDamagedMessage(id, pos);
    result.status = ReadStatus::kDamaged;
    return result;
  }
  // A deleted message waits for the purge: no reader sees it.
  if (h.attribute & kJamMsgDeleted) return result;
  const StoredHeader sh = JamStoredHeader(h, fixed_.base_msg_num + pos, rec);
  result.status = sh.scanned() ? ReadStatus::kScanned : ReadStatus::kNew;
  result.local = (sh.attributes & kAttrLocal) != 0;
  if (!LoadsMessage(base_, s, sh, opt)) return result;

  // The control block and the text as a Squish frame holds them: the
  // kludges, then the text with its SEEN-BY and PATH lines at the end.
  const JamControlText ct = ControlFromJam(h.subfields);
  const uint64_t text_length = uint64_t{h.txt_len} + ct.chain_lines.size();
  const uint64_t total = ct.control.size() + 1 + text_length;
  const size_t bufsize = ReadBufferSize(base_.cfg());
  const bool in_memory = total + 1 <= bufsize;
  std::string text;
  bool whole = h.txt_len == 0;
  if (!whole && in_memory) {
    if (opt.read_ahead != nullptr) {
      text.assign(opt.read_ahead->Get(jdt, h.txt_offset, h.txt_len));
    } else {
      text.resize(h.txt_len);
      text.resize(jdt.PRead(h.txt_offset, text.data(), text.size()));
    }
    whole = text.size() == h.txt_len;
  } else if (!whole) {
    whole = uint64_t{h.txt_offset} + h.txt_len <= jdt.Length();
  }
  if (!whole) {
    // The header names text the .jdt does not hold.
    base_.ReportDamagedMessage(id, pos);
    result.status = ReadStatus::kDamaged;
    return result;
  }

  FillExportHeader(s, m, sh, now);
  if (in_memory) {
    text.append(ct.chain_lines);
    LoadTextInMemory(base_, s, m, opt, ct.control, text, result);
  } else {
    auto read = [&](uint64_t at, char* buf, size_t n) -> size_t {
      size_t done = 0;
      if (at < h.txt_len) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(n, h.txt_len - at));
        done = jdt.PRead(uint64_t{h.txt_offset} + at, buf, want);
        if (done < want) return done;
      }
      const uint64_t from = at + done - h.txt_len;
      if (done < n && from < ct.chain_lines.size()) {
        const size_t more =
            static_cast<size_t>(std::min<uint64_t>(n - done, ct.chain_lines.size() - from));
        std::copy_n(ct.chain_lines.data() + from, more, buf + done);
        done += more;
      }
      return done;
    };
    LoadTextSpilled(base_, s, m, opt, ct.control, text_length, read, result);
  }
  FinishRead(base_, m, sh, opt, result);
  uint32_t attribute = h.attribute, attribute2 = h.attribute2;
  if (!opt.purging && !opt.leave_unmarked && ScannedWords(&attribute, &attribute2)) {
    // Only the two attribute words are written, so that nothing else of
    // the header changes.
    uint8_t words[8];
    EncodeU32(words, attribute);
    EncodeU32(words + 4, attribute2);
    jhr.PWrite(uint64_t{rec.hdr_offset} + JamMessageHeader::kAttributeOffset, words, sizeof words);
    jhr.Flush();
  }
  return result;
}

HeaderStatus JamArea::ReadHeader(uint32_t pos, StoredHeader* out) {
  if (!HasBase()) return HeaderStatus::kEmpty;
  const time_t now = base_.io().files.Now();
  window_.Bring(jdx, pos);
  const JamIndexRecord rec = window_.at(pos);
  if (rec.empty()) return HeaderStatus::kEmpty;
  JamMessageHeader h;
  if (!ReadMessageHeader(rec.hdr_offset, &h, nullptr)) return HeaderStatus::kDamaged;
  if (h.attribute & kJamMsgDeleted) return HeaderStatus::kEmpty;
  *out = JamStoredHeader(h, fixed_.base_msg_num + pos, rec);
  if (out->date_arrived == 0) out->date_arrived = StampOf(now);
  return HeaderStatus::kLoaded;
}

void JamArea::MarkScanned(const std::vector<uint32_t>& locators, const uint32_t* high_water) {
  if (!HasBase()) return;
  // Readers update a base under the byte-0 lock of .jhr; with it, the
  // headers can be marked in runs. When another program holds it now,
  // they are marked one by one, without waiting.
  bool taken = false;
  const bool free = (!locators.empty() || high_water != nullptr) && LockForMoment(&taken);
  bool changed = false;
  std::vector<uint8_t> buf;
  if (free) {
    std::vector<uint32_t> sorted = locators;
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    // Each run of headers whose fixed parts lie within kMarkSpan bytes is
    // read in one call and written back from the first word changed to
    // the last: what lies between is written as it was just read.
    for (size_t i = 0; i < sorted.size();) {
      const uint64_t begin = sorted[i];
      size_t j = i + 1;
      while (j < sorted.size() && sorted[j] + kFixedPart - begin <= kMarkSpan) ++j;
      buf.resize(static_cast<size_t>(sorted[j - 1] + kFixedPart - begin));
      buf.resize(jhr.PRead(begin, buf.data(), buf.size()));
      uint64_t first = UINT64_MAX, last = 0;
      for (size_t k = i; k < j; ++k) {
        const uint64_t at = sorted[k] - begin;
        if (sorted[k] < kJamFirstHeader || at + kFixedPart > buf.size()) continue;
        const std::span<const uint8_t> fixed =
            std::span<const uint8_t>(buf).subspan(at, kFixedPart);
        if (!FixedPartHolds(fixed) || (AttributeOf(fixed) & kJamMsgDeleted) != 0) continue;
        if (!MarkFixedPart(&buf[at])) continue;
        first = std::min(first, at + JamMessageHeader::kAttributeOffset);
        last = at + JamMessageHeader::kAttributeOffset + 8;
      }
      if (first < last) {
        jhr.PWrite(begin + first, &buf[first], last - first);
        changed = true;
      }
      i = j;
    }
  } else {
    for (uint32_t offset : locators) {
      uint8_t fixed[kFixedPart];
      if (offset < kJamFirstHeader || jhr.PRead(offset, fixed, sizeof fixed) != sizeof fixed ||
          !FixedPartHolds(fixed) || (AttributeOf(fixed) & kJamMsgDeleted) != 0 ||
          !MarkFixedPart(fixed))
        continue;
      jhr.PWrite(uint64_t{offset} + JamMessageHeader::kAttributeOffset,
                 fixed + JamMessageHeader::kAttributeOffset, 8);
    }
  }
  if (high_water != nullptr) UpdateMark(*high_water, false, free);
  // The base changed under the lock: ModCounter says so.
  if (changed && ReloadFixed()) {
    ++fixed_.mod_counter;
    WriteFixedWords();
  }
  jhr.Flush();
  if (taken) Unlock();
}

}  // namespace kv
