/*
 * Keeps a run's areas in work files named after the configuration file and finds them again by tag
 * or position. Open locks the .cfa file first, as the sign that this run is at work, then opens
 * the other four and empties all five. Store writes an area's texts, then its record, then its
 * index record, because the later ones hold the positions of the earlier. Add also enters the area
 * in the in-memory index; after Store alone, LoadIndex builds that index from the .cfi file. Read
 * goes from an index position to the record in .cfa.
 */
#include "config/area_store.h"

#include <algorithm>
#include <cassert>
#include <cerrno>

#include "run/bytes.h"
#include "run/fatal.h"
#include "run/text.h"

namespace kv {
namespace {

// ---- area index record (85 bytes) ----

constexpr size_t kIndexTagWidth = 60;
constexpr size_t kIndexRecordPosOffset = 60;
constexpr size_t kIndexDescPosOffset = 64;
constexpr size_t kIndexBytesTossedOffset = 68;
constexpr size_t kIndexWordOffset = 72;
constexpr size_t kIndexTypeOffset = 74;
constexpr size_t kIndexTossedOffset = 76;
constexpr size_t kIndexSentOffset = 78;
constexpr size_t kIndexDupesOffset = 80;
constexpr size_t kIndexDescLenOffset = 82;
constexpr size_t kIndexGroupOffset = 84;
// The index codecs go through the fields in this order without using the offsets, so a changed
// width must be carried into both of them. The assert ties the layout to the record size: 84 + 1 =
// 85.
static_assert(kIndexRecordPosOffset == kIndexTagWidth && kIndexDescPosOffset == 64 &&
              kIndexBytesTossedOffset == 68 && kIndexWordOffset == 72 && kIndexTypeOffset == 74 &&
              kIndexTossedOffset == 76 && kIndexSentOffset == 78 && kIndexDupesOffset == 80 &&
              kIndexDescLenOffset == 82 && kIndexGroupOffset + 1 == kAreaIndexRecordSize);

// ---- area record in the area work file ----
//
// A fixed part, then the extra 2-D pairs, then the area link entries. The
// record starts with its own total length so that a reader can fetch it in
// two reads.

constexpr size_t kAreaTagWidth = 60;
constexpr size_t kAreaPathWidth = 256;
constexpr size_t kAreaLengthOffset = 0;
constexpr size_t kAreaTagOffset = 4;
constexpr size_t kAreaPathOffset = kAreaTagOffset + kAreaTagWidth;     // 64
constexpr size_t kAreaGroupOffset = kAreaPathOffset + kAreaPathWidth;  // 320
constexpr size_t kAreaTypeOffset = 321;
constexpr size_t kAreaDaysOffset = 323;
constexpr size_t kAreaMaxMsgsOffset = 325;
constexpr size_t kAreaSkipOffset = 327;
constexpr size_t kAreaPassThroughOffset = 329;
constexpr size_t kAreaLinkCountOffset = 331;
constexpr size_t kAreaReplyLinkOffset = 333;
constexpr size_t kAreaKillDupesOffset = 335;
constexpr size_t kAreaOwnDupeOffset = 337;
constexpr size_t kAreaKeepControlOffset = 339;
constexpr size_t kAreaDupeRingOffset = 341;
constexpr size_t kAreaFileDirPosOffset = 345;
constexpr size_t kAreaFileDirLenOffset = 349;
constexpr size_t kAreaDeletionDateOffset = 353;
constexpr size_t kAreaAddressOffset = 357;  // zone, net, node, point
constexpr size_t kAreaAddressMarksOffset = 365;
constexpr size_t kAreaWorkFlagOffset = 366;
constexpr size_t kAreaPairCountOffset = 368;
constexpr size_t kAreaFormatOffset = 370;  // u8 AreaFormat
// Pairs and links follow these 371 bytes: an area with one pair and two links takes 371 + 4 + 18 =
// 393 bytes.
constexpr size_t kAreaFixedSize = 371;
static_assert(kAreaTypeOffset == kAreaGroupOffset + 1 && kAreaDaysOffset == kAreaTypeOffset + 2 &&
              kAreaMaxMsgsOffset == kAreaDaysOffset + 2 &&
              kAreaSkipOffset == kAreaMaxMsgsOffset + 2 &&
              kAreaPassThroughOffset == kAreaSkipOffset + 2 &&
              kAreaLinkCountOffset == kAreaPassThroughOffset + 2 &&
              kAreaReplyLinkOffset == kAreaLinkCountOffset + 2 &&
              kAreaKillDupesOffset == kAreaReplyLinkOffset + 2 &&
              kAreaOwnDupeOffset == kAreaKillDupesOffset + 2 &&
              kAreaKeepControlOffset == kAreaOwnDupeOffset + 2 &&
              kAreaDupeRingOffset == kAreaKeepControlOffset + 2 &&
              kAreaFileDirPosOffset == kAreaDupeRingOffset + 4 &&
              kAreaFileDirLenOffset == kAreaFileDirPosOffset + 4 &&
              kAreaDeletionDateOffset == kAreaFileDirLenOffset + 4 &&
              kAreaAddressOffset == kAreaDeletionDateOffset + 4 &&
              kAreaAddressMarksOffset == kAreaAddressOffset + 8 &&
              kAreaWorkFlagOffset == kAreaAddressMarksOffset + 1 &&
              kAreaPairCountOffset == kAreaWorkFlagOffset + 2 &&
              kAreaFormatOffset == kAreaPairCountOffset + 2 &&
              kAreaFixedSize == kAreaFormatOffset + 1);
constexpr size_t kAreaPairSize = 4;
constexpr size_t kAreaLinkSize = 9;  // address and a mark byte
// No record can be longer than this (both counts are 16-bit).
constexpr size_t kAreaMaxSize = kAreaFixedSize + 0xFFFF * (kAreaPairSize + kAreaLinkSize);

constexpr uint8_t kMarkReadOnly = 1;
constexpr uint8_t kMarkPassive = 2;
constexpr uint8_t kMarkLocked = 4;

uint8_t EncodeMarks(const AddressEntry& e) {
  return static_cast<uint8_t>((e.read_only ? kMarkReadOnly : 0) | (e.passive ? kMarkPassive : 0) |
                              (e.locked ? kMarkLocked : 0));
}

bool DecodeMarks(uint8_t m, AddressEntry* e) {
  // A bit outside the three known ones, such as 8, is taken as damage, and DecodeAreaRecord then
  // refuses the whole record.
  if ((m & ~(kMarkReadOnly | kMarkPassive | kMarkLocked)) != 0) return false;
  e->read_only = (m & kMarkReadOnly) != 0;
  e->passive = (m & kMarkPassive) != 0;
  e->locked = (m & kMarkLocked) != 0;
  return true;
}

// The extension of a work file name starts at the last "." of the file
// name itself; a "." in a directory name does not count.
size_t ExtensionStart(const std::string& path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  // In "/kv.d/fido" the last dot comes before the last slash, so the result is the full length and
  // WorkFileName adds its extension at the end; in "/kv.d/fido.cfg" it is the place of the dot
  // before "cfg".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path.size();
  return dot;
}

// A second run on the same configuration: stop, or wait with -w.
void WaitForOtherRun(Files& files, bool stop_when_busy) {
  if (stop_when_busy) RaiseFatal(FatalCode::kAlreadyRunning);
  files.Wait(5);
}

// Opens (creating it when missing) and locks the area work file. The lock
// lives with the open file and vanishes when the run ends in any way.
File OpenLocked(Files& files, bool stop_when_busy, const std::string& path) {
  for (;;) {
    File f = files.TryOpenOrCreate(path);
    if (!f.is_open()) {
      // errno is kept at once, since a later call may change it. EACCES is taken to mean that
      // another run has the file; any other error is fatal.
      int err = errno;
      if (err == EACCES) {
        WaitForOtherRun(files, stop_when_busy);
        continue;
      }
      RaiseFatal(FatalCode::kOpenCreate, path, err);
    }
    switch (f.TryLock()) {
      case File::LockResult::kLocked: break;
      case File::LockResult::kFailed: {
        int err = errno;
        RaiseFatal(FatalCode::kOpenCreate, path, err);
      }
      case File::LockResult::kHeldElsewhere:
        // Closed before the wait and opened anew by name on the next pass, as the other run may
        // have removed the file by then.
        f.Close();
        WaitForOtherRun(files, stop_when_busy);
        continue;
    }
    // A run that ends removes its area work file: a lock taken on a file
    // that was removed meanwhile guards nothing.
    if (!f.SameFileAs(path)) continue;
    return f;
  }
}

// Opens (creating it when missing) one of the other work files, waiting
// while it is in use.
File OpenWaiting(Files& files, const std::string& path) {
  // There is no stop_when_busy here: Open calls this only once it holds the .cfa lock, so a busy
  // file is waited for and not taken for a second run at work.
  for (;;) {
    File f = files.TryOpenOrCreate(path);
    if (f.is_open()) return f;
    int err = errno;
    if (err != EACCES) RaiseFatal(FatalCode::kOpenCreate, path, err);
    files.Wait(5);
  }
}

}  // namespace

// ---- codecs ----

std::vector<uint8_t> EncodeAreaIndexEntry(const AreaIndexEntry& e) {
  std::vector<uint8_t> out;
  out.reserve(kAreaIndexRecordSize);
  ByteWriter w(out);
  w.FixedString(e.tag, kIndexTagWidth);
  w.U32(e.record_pos);
  w.U32(e.desc_pos);
  w.U32(e.bytes_tossed);
  w.U16(e.pre_export_done);
  w.U16(static_cast<uint16_t>(e.type));
  w.U16(static_cast<uint16_t>(e.tossed));
  w.U16(static_cast<uint16_t>(e.sent));
  w.U16(static_cast<uint16_t>(e.dupes));
  w.U16(e.desc_len);
  w.U8(static_cast<uint8_t>(e.group));
  return out;
}

bool DecodeAreaIndexEntry(std::span<const uint8_t> bytes, AreaIndexEntry* e) {
  if (bytes.size() < kAreaIndexRecordSize) return false;
  ByteReader r(bytes.first(kAreaIndexRecordSize));
  AreaIndexEntry out;
  out.tag = r.FixedString(kIndexTagWidth);
  out.record_pos = r.U32();
  out.desc_pos = r.U32();
  out.bytes_tossed = r.U32();
  out.pre_export_done = r.U16();
  out.type = static_cast<int16_t>(r.U16());
  out.tossed = r.U16();
  out.sent = r.U16();
  out.dupes = r.U16();
  out.desc_len = r.U16();
  out.group = static_cast<char>(r.U8());
  // A tag of 60 characters would leave no room for its NUL, so it counts as damage. The caller's
  // entry is set only after this check.
  if (!r.ok() || out.tag.size() >= kIndexTagWidth) return false;
  *e = std::move(out);
  return true;
}

std::vector<uint8_t> EncodeAreaRecord(const AreaRecord& a) {
  // The counts are 16-bit fields, so entries past 65535 are left out. The total is worked out from
  // the cut counts, because DecodeAreaRecord refuses a record whose length and counts disagree.
  const size_t pairs = a.extra_pairs.size() < 0xFFFF ? a.extra_pairs.size() : 0xFFFF;
  const size_t links = a.links.size() < 0xFFFF ? a.links.size() : 0xFFFF;
  const size_t total = kAreaFixedSize + pairs * kAreaPairSize + links * kAreaLinkSize;
  std::vector<uint8_t> out;
  out.reserve(total);
  ByteWriter w(out);
  w.U32(static_cast<uint32_t>(total));
  w.FixedString(a.tag, kAreaTagWidth);
  w.FixedString(a.path, kAreaPathWidth);
  w.U8(static_cast<uint8_t>(a.group));
  w.U16(static_cast<uint16_t>(a.type));
  w.U16(a.days);
  w.U16(a.max_msgs);
  w.U16(a.skip);
  w.U16(a.passthrough ? 1 : 0);
  w.U16(static_cast<uint16_t>(links));
  w.U16(a.reply_link);
  w.U16(a.kill_dupes ? 1 : 0);
  w.U16(a.own_dupe_setting ? 1 : 0);
  w.U16(a.keep_control ? 1 : 0);
  w.U32(a.dupe_ring);
  w.U32(a.filedir_pos);
  w.U32(a.filedir_len);
  w.U32(static_cast<uint32_t>(static_cast<int32_t>(a.deletion_date)));
  w.Address(a.address.address);
  w.U8(EncodeMarks(a.address));
  w.U16(a.work_flag);
  w.U16(static_cast<uint16_t>(pairs));
  w.U8(static_cast<uint8_t>(a.format));
  for (size_t i = 0; i < pairs; ++i) {
    w.U16(a.extra_pairs[i].first);
    w.U16(a.extra_pairs[i].second);
  }
  for (size_t i = 0; i < links; ++i) {
    w.Address(a.links[i].address);
    w.U8(EncodeMarks(a.links[i]));
  }
  return out;
}

bool DecodeAreaRecord(std::span<const uint8_t> bytes, AreaRecord* a, size_t* consumed) {
  if (bytes.size() < kAreaFixedSize) return false;
  const uint32_t total = DecodeU32(bytes.data() + kAreaLengthOffset);
  if (total < kAreaFixedSize || total > bytes.size()) return false;
  const size_t links = DecodeU16(bytes.data() + kAreaLinkCountOffset);
  const size_t pairs = DecodeU16(bytes.data() + kAreaPairCountOffset);
  // The counts must account for the length exactly: one pair and two links need 393. After this a
  // damaged count cannot lead the loops below past the record. Bytes beyond total are ignored, and
  // *consumed tells the caller where they begin.
  if (total != kAreaFixedSize + pairs * kAreaPairSize + links * kAreaLinkSize) return false;

  ByteReader r(bytes.first(total));
  AreaRecord out;
  r.Seek(kAreaTagOffset);
  out.tag = r.FixedString(kAreaTagWidth);
  out.path = r.FixedString(kAreaPathWidth);
  out.group = static_cast<char>(r.U8());
  out.type = static_cast<int16_t>(r.U16());
  out.days = r.U16();
  out.max_msgs = r.U16();
  out.skip = r.U16();
  out.passthrough = r.U16() != 0;
  r.U16();  // link count, read above
  out.reply_link = r.U16();
  out.kill_dupes = r.U16() != 0;
  out.own_dupe_setting = r.U16() != 0;
  out.keep_control = r.U16() != 0;
  out.dupe_ring = r.U32();
  out.filedir_pos = r.U32();
  out.filedir_len = r.U32();
  // The date was widened to 32 bits with its sign, so the low 16 bits give a 16-bit value back
  // unchanged, negative ones too.
  out.deletion_date = static_cast<int16_t>(r.U32());
  out.address.address = r.Address();
  if (!DecodeMarks(r.U8(), &out.address)) return false;
  out.work_flag = r.U16();
  r.U16();  // pair count, read above
  const uint8_t format = r.U8();
  // kJam is the highest format accepted; one added after it must raise this limit, or its records
  // are refused.
  if (format > static_cast<uint8_t>(AreaFormat::kJam)) return false;
  out.format = static_cast<AreaFormat>(format);
  // Holds the sequence of reads above against the offsets: a field added on one side only makes
  // the position miss 371.
  if (r.pos() != kAreaFixedSize) return false;
  for (size_t i = 0; i < pairs; ++i) {
    uint16_t first = r.U16();
    uint16_t second = r.U16();
    out.extra_pairs.emplace_back(first, second);
  }
  for (size_t i = 0; i < links; ++i) {
    AddressEntry e;
    e.address = r.Address();
    if (!DecodeMarks(r.U8(), &e)) return false;
    out.links.Add(e);
  }
  // Add decides what the list keeps, so its size is compared with the stored count, and a record
  // whose links did not all arrive is refused.
  if (!r.ok() || out.tag.size() >= kAreaTagWidth || out.path.size() >= kAreaPathWidth ||
      out.links.size() != links)
    return false;
  *a = std::move(out);
  *consumed = total;
  return true;
}

// ---- AreaIndex ----

size_t AreaIndex::Append(const AreaIndexEntry& e) {
  if (blocks_.empty() || blocks_.back().size() >= block_size_) {
    blocks_.emplace_back();
    blocks_.back().reserve(block_size_);
  }
  blocks_.back().push_back(e);
  ++count_;
  // The table stays at most half full, so a probe always meets an empty slot and ends. The first
  // entry makes 64 slots and the 33rd (66 > 64) makes 128. The size must stay a power of two, as
  // Probe uses size - 1 as its mask.
  if (count_ * 2 > table_.size()) {
    // Twice the size, filled again in the order of the positions, so that
    // the first of several areas with one tag keeps it.
    table_.assign(std::max<size_t>(64, table_.size() * 2), TagSlot{});
    for (size_t pos = 0; pos < count_; ++pos) AddTag(pos);
  } else {
    AddTag(count_ - 1);
  }
  return count_ - 1;
}

size_t AreaIndex::Probe(std::string_view tag, size_t hash) const {
  // The result is the slot that holds the tag or, when there is none, the empty slot where it
  // belongs. The upper half of the hash is compared first to spare most name comparisons; as
  // different tags can share it, the names still decide.
  const size_t mask = table_.size() - 1;
  const auto check = static_cast<uint32_t>(hash >> 32);
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const TagSlot& s = table_[i];
    if (s.pos_plus_one == 0) return i;
    if (s.check == check && EqualsNoCase((*this)[s.pos_plus_one - 1].tag, tag)) return i;
  }
}

void AreaIndex::AddTag(size_t pos) {
  const std::string& tag = (*this)[pos].tag;
  const size_t hash = NoCaseHash{}(tag);
  TagSlot& s = table_[Probe(tag, hash)];
  if (s.pos_plus_one != 0) return;  // an earlier area has the tag
  s.check = static_cast<uint32_t>(hash >> 32);
  // Position 0 is stored as 1, because 0 marks an empty slot.
  s.pos_plus_one = static_cast<uint32_t>(pos + 1);
}

long AreaIndex::Find(std::string_view tag) const {
  // Probe must not run on an empty table: its mask would wrap round to all ones and index past the
  // end.
  if (table_.empty()) return -1;
  const TagSlot& s = table_[Probe(tag, NoCaseHash{}(tag))];
  return s.pos_plus_one == 0 ? -1 : static_cast<long>(s.pos_plus_one - 1);
}

// ---- AreaStore ----

std::string AreaStore::WorkFileName(const std::string& config_path, const char* ext) {
  return config_path.substr(0, ExtensionStart(config_path)) + ext;
}

void AreaStore::Open(Files& files, std::list<Run::ExitFile>& exit_files, bool stop_when_busy,
                     const std::string& config_path) {
  // The area work file is registered for removal only once this run holds
  // it: a run that stops because another one is working must not remove
  // the files of that other run.
  const std::string cfa_name = WorkFileName(config_path, ".cfa");
  File cfa = OpenLocked(files, stop_when_busy, cfa_name);
  exit_files.push_back({std::move(cfa), cfa_name});
  // A std::list leaves its elements in place as more are added, so this pointer and the four below
  // stay good while their entries remain in exit_files.
  cfa_ = &exit_files.back().file;

  File** others[] = {&cfi_, &cfd_, &cfp_, &cfc_};
  const char* extensions[] = {".cfi", ".cfd", ".cfp", ".cfc"};
  for (size_t i = 0; i < 4; ++i) {
    const std::string name = WorkFileName(config_path, extensions[i]);
    // The lock is held by now, so the name is registered before the file is opened, and the entry
    // stands even if opening it is fatal.
    exit_files.push_back({File(), name});
    Run::ExitFile& entry = exit_files.back();
    entry.file = OpenWaiting(files, name);
    *others[i] = &entry.file;
  }
  Reset();
}

void AreaStore::Reset() {
  assert(cfa_ != nullptr && "AreaStore::Open first");
  // This empties the .cfc file as well, so compress.cfg must be read after Open or Reset, not
  // before.
  for (File* f : {cfa_, cfi_, cfd_, cfp_, cfc_}) f->Truncate(0);
  // Texts start after one NUL byte, so that position 0 means "none".
  const uint8_t nul = 0;
  cfd_->WriteAt(0, &nul, 1);
  cfp_->WriteAt(0, &nul, 1);
  index_.clear();
}

AreaIndexEntry AreaStore::Store(AreaRecord& area, std::string_view description,
                                std::string_view file_dir) {
  assert(cfa_ != nullptr && "AreaStore::Open first");
  // The caller's area is changed: these fields are set to where the text goes, or stay 0 without
  // one, and must be final before the record is encoded.
  area.filedir_pos = 0;
  area.filedir_len = 0;
  if (!file_dir.empty()) {
    uint64_t pos = cfp_->SeekEnd();
    std::string text(file_dir);
    // The NUL is written but not counted in the length. In a fresh file "misc" goes to position 1
    // with length 4, and the next text to position 6.
    cfp_->Write(text.c_str(), text.size() + 1);
    area.filedir_pos = static_cast<uint32_t>(pos);
    area.filedir_len = static_cast<uint32_t>(text.size());
  }

  AreaIndexEntry e;
  e.tag = area.tag;
  e.type = area.type;
  e.group = area.group;
  if (!description.empty()) {
    // desc_len is a 16-bit field, so a longer description is cut to 65535 bytes.
    std::string text(description.substr(0, 0xFFFF));
    uint64_t pos = cfd_->SeekEnd();
    cfd_->Write(text.c_str(), text.size() + 1);
    e.desc_pos = static_cast<uint32_t>(pos);
    e.desc_len = static_cast<uint16_t>(text.size());
  }

  std::vector<uint8_t> record = EncodeAreaRecord(area);
  e.record_pos = static_cast<uint32_t>(cfa_->SeekEnd());
  cfa_->Write(record.data(), record.size());

  std::vector<uint8_t> index_record = EncodeAreaIndexEntry(e);
  cfi_->SeekEnd();
  cfi_->Write(index_record.data(), index_record.size());
  return e;
}

void AreaStore::Rewrite(size_t pos, const AreaRecord& area) {
  assert(cfa_ != nullptr && pos < index_.size());
  const std::vector<uint8_t> record = EncodeAreaRecord(area);
  // The new record is appended, since one with more links would not fit in the old place; the old
  // bytes stay in the file. Only record_pos changes in the entry: its tag, type, group and
  // description are not refreshed, and the .cfi file is not written here.
  const uint64_t at = cfa_->SeekEnd();
  cfa_->Write(record.data(), record.size());
  index_[pos].record_pos = static_cast<uint32_t>(at);
}

size_t AreaStore::Add(AreaRecord& area, std::string_view description, std::string_view file_dir) {
  return index_.Append(Store(area, description, file_dir));
}

void AreaStore::LoadIndex(size_t block_size) {
  assert(cfa_ != nullptr && "AreaStore::Open first");
  index_.clear();
  index_.set_block_size(block_size == 0 ? 1 : block_size);
  const uint64_t count = cfi_->Length() / kAreaIndexRecordSize;
  std::vector<uint8_t> buf(kAreaIndexRecordSize * 256);
  cfi_->Seek(0);
  for (uint64_t done = 0; done < count;) {
    // Records are read up to 256 at a time, so 600 entries take reads of 256, 256 and 88. Their
    // order in the file becomes their position in the index.
    size_t want = static_cast<size_t>(count - done < 256 ? count - done : 256);
    size_t got = cfi_->Read(buf.data(), want * kAreaIndexRecordSize);
    if (got != want * kAreaIndexRecordSize) RaiseFatal(FatalCode::kReadWrite, cfi_->path(), 0);
    for (size_t i = 0; i < want; ++i) {
      AreaIndexEntry e;
      std::span<const uint8_t> rec(buf.data() + i * kAreaIndexRecordSize, kAreaIndexRecordSize);
      if (!DecodeAreaIndexEntry(rec, &e)) RaiseFatal(FatalCode::kInternal, cfi_->path(), 0);
      index_.Append(e);
    }
    done += want;
  }
}

AreaRecord AreaStore::Read(size_t pos) {
  assert(pos < index_.size());
  return ReadAt(index_[pos].record_pos);
}

AreaRecord AreaStore::ReadAt(uint32_t record_pos) {
  assert(cfa_ != nullptr && "AreaStore::Open first");
  uint8_t head[4];
  if (cfa_->ReadAt(record_pos, head, sizeof head) != sizeof head)
    RaiseFatal(FatalCode::kInternal, cfa_->path(), 0);
  const uint32_t total = DecodeU32(head);
  // The length is checked before memory is taken for it: it must lie between 371 and 852326, the
  // size with 65535 pairs and 65535 links.
  if (total < kAreaFixedSize || total > kAreaMaxSize)
    RaiseFatal(FatalCode::kInternal, cfa_->path(), 0);
  std::vector<uint8_t> bytes(total);
  if (cfa_->ReadAt(record_pos, bytes.data(), total) != total)
    RaiseFatal(FatalCode::kInternal, cfa_->path(), 0);
  AreaRecord a;
  size_t consumed = 0;
  if (!DecodeAreaRecord(bytes, &a, &consumed)) RaiseFatal(FatalCode::kInternal, cfa_->path(), 0);
  return a;
}

std::string AreaStore::Description(size_t pos) {
  assert(pos < index_.size());
  const AreaIndexEntry& e = index_[pos];
  return ReadText(*cfd_, e.desc_pos, e.desc_len);
}

std::string AreaStore::FileDir(const AreaRecord& a) {
  return ReadText(*cfp_, a.filedir_pos, a.filedir_len);
}

std::string AreaStore::ReadText(File& f, uint32_t pos, uint32_t len) {
  if (pos == 0 || len == 0) return {};
  std::string text(len, '\0');
  // A short read gives a shorter text and no error, unlike a short record in ReadAt, which is
  // fatal.
  size_t got = f.ReadAt(pos, text.data(), len);
  text.resize(got);
  return text;
}

}  // namespace kv
