#include "msgbase/toss_journal.h"

#include <algorithm>
#include <cerrno>
#include <unordered_map>

#include "run/bytes.h"
#include "run/crc32.h"
#include "run/fatal.h"
#include "run/text.h"

namespace kv {

namespace {

constexpr uint32_t kMagic = 0x314A564B;  // "KVJ1"
constexpr uint8_t kBegin = 1;
constexpr uint8_t kDone = 2;
// The commit of an area that holds messages of several packets, each
// named in full (as runs before numbered packets wrote it).
constexpr uint8_t kBeginArea = 3;
// A packet's number for the records after it in the file.
constexpr uint8_t kPacket = 4;
// The commit of an area, its packets named by their numbers: a thousand
// areas that each hold a message of fifty packets would otherwise repeat
// fifty names a thousand times.
constexpr uint8_t kBeginAreaNumbered = 5;
// Outbound batches: the lengths of packets before a batch wrote into them;
// a forward batch synced (the inbound messages it holds); an export batch
// synced (the marks to make); a rescan's export batch synced (the same,
// with the rescan's serial).
constexpr uint8_t kBatchPackets = 6;
constexpr uint8_t kForwardDone = 7;
constexpr uint8_t kExportSynced = 8;
constexpr uint8_t kRescanSynced = 9;
constexpr uint8_t kLastKind = kRescanSynced;
constexpr uint8_t kLastTarget = static_cast<uint8_t>(JournalTarget::kExport);
constexpr size_t kMaxText = 4096;
constexpr uint32_t kMaxOrdinals = 1u << 20;
// Begin records queued for one write go out once they hold so many bytes.
constexpr size_t kQueueLimit = 64u << 10;

void PutText(ByteWriter& w, std::string_view s) {
  const size_t n = std::min(s.size(), kMaxText);
  w.U16(static_cast<uint16_t>(n));
  w.Bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), n));
}

void PutU64(ByteWriter& w, uint64_t v) {
  w.U32(static_cast<uint32_t>(v));
  w.U32(static_cast<uint32_t>(v >> 32));
}

uint64_t GetU64(ByteReader& r) {
  const uint32_t lo = r.U32();
  const uint32_t hi = r.U32();
  return (uint64_t{hi} << 32) | lo;
}

std::string GetText(ByteReader& r) {
  const uint16_t n = r.U16();
  if (n > kMaxText) {
    r.Skip(r.remaining() + 1);  // no such record: the reader fails
    return {};
  }
  std::span<const uint8_t> b = r.Bytes(n);
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// A packet's identity and a list of ordinals, as both kinds of begin
// record hold them.
void PutPacket(ByteWriter& w, const PacketIdentity& p) {
  PutText(w, p.name);
  PutU64(w, p.size);
  w.U32(p.header_crc);
}

void PutOrdinals(ByteWriter& w, const std::vector<uint32_t>& ordinals) {
  w.U32(static_cast<uint32_t>(ordinals.size()));
  for (uint32_t o : ordinals) w.U32(o);
}

uint32_t RecordCrc(std::span<const uint8_t> bytes) { return Crc32Update(0, bytes); }

std::vector<uint8_t> Sealed(std::vector<uint8_t> record) {
  const uint32_t crc = RecordCrc(record);
  ByteWriter(record).U32(crc);
  return record;
}

std::vector<uint8_t> DoneRecord(uint32_t id) {
  std::vector<uint8_t> r;
  ByteWriter w(r);
  w.U32(kMagic);
  w.U8(kDone);
  w.U32(id);
  return Sealed(std::move(r));
}

}  // namespace

std::vector<uint8_t> JournalEntry::Encode() const {
  std::vector<uint8_t> r;
  ByteWriter w(r);
  w.U32(kMagic);
  w.U8(kBegin);
  w.U32(id);
  w.U8(static_cast<uint8_t>(target));
  PutPacket(w, packet);
  PutText(w, name);
  w.U32(last_unique_id);
  w.U32(last_frame);
  PutU64(w, offset);
  PutOrdinals(w, ordinals);
  return r;
}

File& TossJournal::Journal() {
  if (!file_.is_open()) {
    file_ = files_.OpenOrCreate(path_);
    end_ = file_.Length();
  }
  return file_;
}

std::vector<JournalEntry> TossJournal::Load() {
  std::vector<JournalEntry> out;
  // Where the entries of a begin record are in `out`: first and count.
  std::unordered_map<uint32_t, std::pair<size_t, size_t>> by_id;
  // The packets by the numbers the file gave them.
  std::unordered_map<uint32_t, PacketIdentity> by_number;
  // The packet lengths each outbound batch recorded, by batch.
  std::unordered_map<uint32_t, std::vector<size_t>> batches;
  auto close_batch = [&](uint32_t id) {
    if (auto it = batches.find(id); it != batches.end())
      for (size_t i : it->second) out[i].done = true;
  };
  File f = files_.TryOpenRead(path_);
  if (!f.is_open()) return out;
  std::vector<uint8_t> bytes(static_cast<size_t>(f.Length()));
  bytes.resize(f.PRead(0, bytes.data(), bytes.size()));
  auto get_packet = [](ByteReader& r, PacketIdentity& p) {
    p.name = GetText(r);
    p.size = GetU64(r);
    p.header_crc = r.U32();
  };
  auto get_ordinals = [](ByteReader& r, std::vector<uint32_t>& ordinals) {
    const uint32_t count = r.U32();
    if (!r.ok() || count > kMaxOrdinals || r.remaining() / 4 < count) return false;
    ordinals.resize(count);
    for (uint32_t& o : ordinals) o = r.U32();
    return true;
  };
  size_t pos = 0;
  while (pos < bytes.size()) {
    std::span<const uint8_t> rest(bytes.data() + pos, bytes.size() - pos);
    ByteReader r(rest);
    const uint32_t magic = r.U32();
    const uint8_t kind = r.U8();
    const uint32_t id = r.U32();
    if (!r.ok() || magic != kMagic || kind < kBegin || kind > kLastKind) break;
    std::vector<JournalEntry> begun;
    PacketIdentity numbered;
    if (kind == kBegin) {
      JournalEntry& e = begun.emplace_back();
      e.id = id;
      const uint8_t target = r.U8();
      get_packet(r, e.packet);
      e.name = GetText(r);
      e.last_unique_id = r.U32();
      e.last_frame = r.U32();
      e.offset = GetU64(r);
      if (!r.ok() || target < 1 || target > kLastTarget || !get_ordinals(r, e.ordinals)) break;
      e.target = static_cast<JournalTarget>(target);
    } else if (kind == kBeginArea || kind == kBeginAreaNumbered) {
      JournalEntry area;
      area.id = id;
      area.name = GetText(r);
      area.last_unique_id = r.U32();
      area.last_frame = r.U32();
      const uint32_t packets = r.U32();
      if (!r.ok() || packets > kMaxOrdinals) break;
      bool whole = true;
      for (uint32_t i = 0; i < packets && whole; ++i) {
        JournalEntry& e = begun.emplace_back(area);
        if (kind == kBeginArea) {
          get_packet(r, e.packet);
        } else if (auto it = by_number.find(r.U32()); it != by_number.end()) {
          e.packet = it->second;
        } else {
          whole = false;  // a number no packet record gave: damage
          break;
        }
        whole = r.ok() && get_ordinals(r, e.ordinals);
      }
      if (!whole) break;
    } else if (kind == kPacket) {
      get_packet(r, numbered);
    } else if (kind == kBatchPackets || kind == kForwardDone) {
      const uint32_t count = r.U32();
      if (!r.ok() || count > kMaxOrdinals) break;
      bool whole = true;
      for (uint32_t i = 0; i < count && whole; ++i) {
        JournalEntry& e = begun.emplace_back();
        e.id = id;
        if (kind == kBatchPackets) {
          e.target = JournalTarget::kOutbound;
          e.name = GetText(r);
          e.offset = GetU64(r);
          whole = r.ok();
        } else {
          e.target = JournalTarget::kForward;
          e.done = true;
          get_packet(r, e.packet);
          whole = r.ok() && get_ordinals(r, e.ordinals);
        }
      }
      if (!whole) break;
    } else if (kind == kExportSynced || kind == kRescanSynced) {
      JournalEntry& e = begun.emplace_back();
      e.id = id;
      e.target = JournalTarget::kExport;
      e.name = GetText(r);
      e.last_unique_id = r.U32();
      if (!r.ok() || !get_ordinals(r, e.ordinals)) break;
      if (kind == kRescanSynced) e.offset = r.U32();
    }
    const size_t body = r.pos();
    const uint32_t crc = r.U32();
    if (!r.ok() || crc != RecordCrc(rest.first(body))) break;
    pos += r.pos();
    next_id_ = std::max(next_id_, id + 1);
    if (kind == kBatchPackets) {
      for (JournalEntry& e : begun) {
        batches[id].push_back(out.size());
        out.push_back(std::move(e));
      }
      continue;
    }
    if (kind == kForwardDone || kind == kExportSynced || kind == kRescanSynced) close_batch(id);
    if (kind == kForwardDone) {
      for (JournalEntry& e : begun) out.push_back(std::move(e));
      continue;
    }
    if (kind == kPacket) {
      by_number[id] = std::move(numbered);
      continue;
    }
    if (kind == kDone) {
      if (auto it = by_id.find(id); it != by_id.end())
        for (size_t i = 0; i < it->second.second; ++i) out[it->second.first + i].done = true;
      close_batch(id);
      continue;
    }
    by_id[id] = {out.size(), begun.size()};
    for (JournalEntry& e : begun) out.push_back(std::move(e));
  }
  return out;
}

void TossJournal::Restart(const std::vector<JournalEntry>& effective) {
  entries_.clear();
  next_id_ = 1;
  for (JournalEntry e : effective) {
    e.done = true;
    next_id_ = std::max(next_id_, e.id + 1);
    entries_.push_back(std::move(e));
  }
  written_.clear();
  Rewrite();
}

void TossJournal::Rewrite() {
  if (file_.is_open()) file_.Close();
  end_ = 0;
  // The new file names its packets in full.
  std::fill(numbered_in_file_.begin(), numbered_in_file_.end(), false);
  if (entries_.empty()) {
    // Nothing to remember: no journal is left in the work directory.
    files_.Remove(path_);
    return;
  }
  std::vector<uint8_t> bytes;
  for (const JournalEntry& e : entries_) {
    std::vector<uint8_t> r = Sealed(e.Encode());
    bytes.insert(bytes.end(), r.begin(), r.end());
    if (e.done) {
      std::vector<uint8_t> d = DoneRecord(e.id);
      bytes.insert(bytes.end(), d.begin(), d.end());
    }
  }
  files_.ReplaceFile(path_,
                     std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                     path_ + ".new");
}

uint32_t TossJournal::StartPacket(const PacketIdentity& packet) {
  packet_ = packet;
  stored_.clear();
  for (const JournalEntry& e : entries_)
    if (e.done && e.packet == packet_) Remember(e);
  // Tossed before in this run (and kept): what that toss stored is in the
  // file only.
  if (written_.count(packet_) != 0) {
    WriteQueued();
    for (const JournalEntry& e : Load())
      if (e.done && e.packet == packet_) Remember(e);
  }
  numbered_.push_back(packet);
  numbered_in_file_.push_back(false);
  current_ = static_cast<uint32_t>(numbered_.size());
  return current_;
}

void TossJournal::FinishPackets(const std::vector<PacketIdentity>& packets) {
  auto gone = [&packets](const PacketIdentity& p) {
    return std::find(packets.begin(), packets.end(), p) != packets.end();
  };
  if (gone(packet_)) {
    stored_.clear();
    packet_ = PacketIdentity{};
  }
  Filter([&gone](const PacketIdentity& p) { return !gone(p); });
}

void TossJournal::KeepOnly(const std::vector<PacketIdentity>& packets) {
  Filter([&packets](const PacketIdentity& p) {
    return std::find(packets.begin(), packets.end(), p) != packets.end();
  });
}

void TossJournal::Filter(const std::function<bool(const PacketIdentity&)>& keep) {
  WriteQueued();
  // Records of this run that stay are read back from the file, with the
  // entries of earlier runs it holds.
  if (std::any_of(written_.begin(), written_.end(), keep)) {
    entries_ = Load();
    // Outbound batches are closed before any packet is finished: their
    // records have nothing left to tell.
    std::erase_if(entries_, [](const JournalEntry& e) {
      return e.target == JournalTarget::kOutbound || e.target == JournalTarget::kExport;
    });
  }
  const size_t before = entries_.size();
  std::erase_if(entries_, [&keep](const JournalEntry& e) { return !keep(e.packet); });
  const bool rewrite = !written_.empty() || entries_.size() != before || entries_.empty();
  written_.clear();
  if (rewrite) Rewrite();
}

void TossJournal::Remember(const JournalEntry& e) {
  for (uint32_t o : e.ordinals) stored_[o].insert({e.target, e.name});
}

bool TossJournal::Stored(uint32_t ordinal, JournalTarget target, std::string_view name) const {
  auto it = stored_.find(ordinal);
  if (it == stored_.end()) return false;
  std::string key = target == JournalTarget::kArea ? ToUpper(name) : std::string(name);
  return it->second.count({target, key}) != 0;
}

bool TossJournal::StoredAnywhere(uint32_t ordinal) const { return stored_.count(ordinal) != 0; }

bool TossJournal::StoredAt(uint32_t ordinal, JournalTarget target) const {
  auto it = stored_.find(ordinal);
  if (it == stored_.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(),
                     [target](const auto& t) { return t.first == target; });
}

uint32_t TossJournal::Begin(JournalEntry e, const PacketIdentity& packet) {
  e.id = next_id_++;
  e.packet = packet;
  written_.insert(packet);
  Queue(e.Encode());
  WriteQueued();
  return e.id;
}

void TossJournal::Queue(std::vector<uint8_t> record) {
  record = Sealed(std::move(record));
  queued_.insert(queued_.end(), record.begin(), record.end());
  if (queued_.size() >= kQueueLimit) WriteQueued();
}

void TossJournal::BeforeAreaWrite() {
  if (!before_area_commit_ || in_hook_) return;
  in_hook_ = true;
  before_area_commit_();
  in_hook_ = false;
}

uint32_t TossJournal::QueueArea(const AreaCommit& c) {
  BeforeAreaWrite();
  const uint32_t id = next_id_++;
  // Each packet by its number (a message of no numbered packet is of the
  // current one); the first record that names a packet in the file is
  // preceded by the packet's own record.
  std::vector<uint32_t> numbers;
  numbers.reserve(c.messages.size());
  for (const auto& m : c.messages)
    numbers.push_back(m.first != 0 && m.first <= numbered_.size() ? m.first : current_);
  // Before the first packet of a run no number is given.
  const bool by_number = std::find(numbers.begin(), numbers.end(), 0u) == numbers.end();
  if (by_number) {
    for (uint32_t n : numbers) {
      if (numbered_in_file_[n - 1]) continue;
      numbered_in_file_[n - 1] = true;
      written_.insert(numbered_[n - 1]);
      std::vector<uint8_t> record;
      ByteWriter w(record);
      w.U32(kMagic);
      w.U8(kPacket);
      w.U32(n);
      PutPacket(w, numbered_[n - 1]);
      Queue(std::move(record));
    }
  }
  std::vector<uint8_t> record;
  ByteWriter w(record);
  w.U32(kMagic);
  w.U8(by_number ? kBeginAreaNumbered : kBeginArea);
  w.U32(id);
  PutText(w, ToUpper(c.tag));
  w.U32(c.last_unique_id);
  w.U32(c.last_frame);
  w.U32(static_cast<uint32_t>(c.messages.size()));
  for (size_t i = 0; i < c.messages.size(); ++i) {
    if (by_number) {
      w.U32(numbers[i]);
    } else {
      const PacketIdentity& packet = numbers[i] != 0 ? numbered_[numbers[i] - 1] : packet_;
      PutPacket(w, packet);
      written_.insert(packet);
    }
    PutOrdinals(w, c.messages[i].second);
  }
  Queue(std::move(record));
  return id;
}

uint32_t TossJournal::BeginArea(const AreaCommit& c) {
  const uint32_t id = QueueArea(c);
  WriteQueued();
  return id;
}

void TossJournal::WriteQueued() {
  if (queued_.empty()) return;
  Append(queued_);
  queued_.clear();
  if (queued_.capacity() > kQueueLimit * 2) std::vector<uint8_t>().swap(queued_);
}

uint32_t TossJournal::BeginNetmail(uint32_t ordinal, const std::string& work_copy) {
  JournalEntry e;
  e.target = JournalTarget::kNetmail;
  e.name = work_copy;
  e.ordinals = {ordinal};
  return Begin(std::move(e), packet_);
}

uint32_t TossJournal::BeginBackup(uint32_t ordinal, const std::string& backup_path,
                                  uint64_t offset) {
  JournalEntry e;
  e.target = JournalTarget::kBackup;
  e.name = backup_path;
  e.offset = offset;
  e.ordinals = {ordinal};
  return Begin(std::move(e), packet_);
}

void TossJournal::Done(uint32_t id) { Done(std::vector<uint32_t>{id}); }

void TossJournal::Done(const std::vector<uint32_t>& ids) {
  if (ids.empty()) return;
  std::vector<uint8_t> bytes;
  for (uint32_t id : ids) {
    std::vector<uint8_t> record = DoneRecord(id);
    bytes.insert(bytes.end(), record.begin(), record.end());
  }
  Append(bytes);
}

void TossJournal::RecordPacketLengths(
    uint32_t batch, const std::vector<std::pair<std::string, uint64_t>>& packets) {
  if (packets.empty()) return;
  std::vector<uint8_t> record;
  ByteWriter w(record);
  w.U32(kMagic);
  w.U8(kBatchPackets);
  w.U32(batch);
  w.U32(static_cast<uint32_t>(packets.size()));
  for (const auto& [path, length] : packets) {
    PutText(w, path);
    PutU64(w, length);
  }
  Queue(std::move(record));
  WriteQueued();
}

void TossJournal::ForwardDone(
    uint32_t batch, const std::vector<std::pair<uint32_t, std::vector<uint32_t>>>& messages) {
  std::vector<uint8_t> record;
  ByteWriter w(record);
  w.U32(kMagic);
  w.U8(kForwardDone);
  w.U32(batch);
  w.U32(static_cast<uint32_t>(messages.size()));
  for (const auto& [number, ordinals] : messages) {
    const PacketIdentity& packet =
        number != 0 && number <= numbered_.size() ? numbered_[number - 1] : packet_;
    // What this run forwarded stays for a packet that waits (Filter).
    written_.insert(packet);
    PutPacket(w, packet);
    PutOrdinals(w, ordinals);
  }
  Queue(std::move(record));
  WriteQueued();
}

void TossJournal::ExportSynced(uint32_t batch, const std::string& tag, uint32_t high_water,
                               const std::vector<uint32_t>& frames, uint32_t rescan) {
  std::vector<uint8_t> record;
  ByteWriter w(record);
  w.U32(kMagic);
  w.U8(rescan != 0 ? kRescanSynced : kExportSynced);
  w.U32(batch);
  PutText(w, tag);
  w.U32(high_water);
  PutOrdinals(w, frames);
  if (rescan != 0) w.U32(rescan);
  Queue(std::move(record));
  WriteQueued();
}

void TossJournal::QueueDone(uint32_t id) {
  const std::vector<uint8_t> record = DoneRecord(id);
  queued_.insert(queued_.end(), record.begin(), record.end());
}

bool TossJournal::RemoveIfSettled() {
  WriteQueued();
  if (!files_.Exists(path_)) return true;
  for (const JournalEntry& e : Load()) {
    const bool batch = e.target == JournalTarget::kOutbound || e.target == JournalTarget::kExport;
    if (!batch || !e.done) return false;
  }
  if (file_.is_open()) file_.Close();
  end_ = 0;
  files_.Remove(path_);
  return true;
}

void TossJournal::Append(const std::vector<uint8_t>& record) {
  File& f = Journal();
  f.PWrite(end_, record.data(), record.size());
  end_ += record.size();
  f.Flush();
}

}  // namespace kv
