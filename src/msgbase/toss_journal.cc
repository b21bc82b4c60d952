#include "msgbase/toss_journal.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <unordered_map>

#include "msgbase/journal_format.h"
#include "run/bytes.h"
#include "run/crc32.h"
#include "run/fatal.h"
#include "run/text.h"

namespace kv {

namespace {

using journal_format::AppendFrame;
using journal_format::FileShape;
using journal_format::FrameEnd;
using journal_format::JournalKind;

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

void GetPacket(ByteReader& r, PacketIdentity& p) {
  p.name = GetText(r);
  p.size = GetU64(r);
  p.header_crc = r.U32();
}

bool GetOrdinals(ByteReader& r, std::vector<uint32_t>& ordinals) {
  const uint32_t count = r.U32();
  if (!r.ok() || count > kMaxOrdinals || r.remaining() / 4 < count) return false;
  ordinals.resize(count);
  for (uint32_t& o : ordinals) o = r.U32();
  return true;
}

// A payload that starts with the record's id.
ByteWriter PayloadOf(std::vector<uint8_t>& payload, uint32_t id) {
  ByteWriter w(payload);
  w.U32(id);
  return w;
}

void AppendDone(std::vector<uint8_t>& out, uint32_t id) {
  std::vector<uint8_t> payload;
  PayloadOf(payload, id);
  AppendFrame(out, JournalKind::kDone, payload);
}

// One record's payload, decoded: the entries it begins, or the packet it
// numbers.
struct Decoded {
  uint32_t id = 0;
  std::vector<JournalEntry> begun;
  PacketIdentity numbered;
};
// The packets by the numbers the file gave them.
using PacketNumbers = std::unordered_map<uint32_t, PacketIdentity>;

// The decoders, one per kind. Each reads the fields after the id; false
// when they do not hold.
bool DecodeBegin(ByteReader& r, const PacketNumbers&, Decoded& d) {
  JournalEntry& e = d.begun.emplace_back();
  e.id = d.id;
  const uint8_t target = r.U8();
  GetPacket(r, e.packet);
  e.name = GetText(r);
  e.last_unique_id = r.U32();
  e.last_frame = r.U32();
  e.offset = GetU64(r);
  if (!r.ok() || target < 1 || target > kLastTarget || !GetOrdinals(r, e.ordinals)) return false;
  e.target = static_cast<JournalTarget>(target);
  return true;
}

bool DecodeDone(ByteReader&, const PacketNumbers&, Decoded&) { return true; }

bool DecodeAreaCommit(ByteReader& r, const PacketNumbers* numbers, Decoded& d) {
  JournalEntry area;
  area.id = d.id;
  area.name = GetText(r);
  area.last_unique_id = r.U32();
  area.last_frame = r.U32();
  const uint32_t packets = r.U32();
  if (!r.ok() || packets > kMaxOrdinals) return false;
  for (uint32_t i = 0; i < packets; ++i) {
    JournalEntry& e = d.begun.emplace_back(area);
    if (numbers == nullptr) {
      GetPacket(r, e.packet);
    } else if (auto it = numbers->find(r.U32()); it != numbers->end()) {
      e.packet = it->second;
    } else {
      return false;  // a number no packet record gave: damage
    }
    if (!r.ok() || !GetOrdinals(r, e.ordinals)) return false;
  }
  return true;
}

bool DecodeBeginArea(ByteReader& r, const PacketNumbers&, Decoded& d) {
  return DecodeAreaCommit(r, nullptr, d);
}

bool DecodeBeginAreaNumbered(ByteReader& r, const PacketNumbers& numbers, Decoded& d) {
  return DecodeAreaCommit(r, &numbers, d);
}

bool DecodePacket(ByteReader& r, const PacketNumbers&, Decoded& d) {
  GetPacket(r, d.numbered);
  return r.ok();
}

bool DecodeBatch(ByteReader& r, JournalKind kind, Decoded& d) {
  const uint32_t count = r.U32();
  if (!r.ok() || count > kMaxOrdinals) return false;
  for (uint32_t i = 0; i < count; ++i) {
    JournalEntry& e = d.begun.emplace_back();
    e.id = d.id;
    if (kind == JournalKind::kBatchPackets) {
      e.target = JournalTarget::kOutbound;
      e.name = GetText(r);
      e.offset = GetU64(r);
      if (!r.ok()) return false;
    } else {
      e.target = JournalTarget::kForward;
      e.done = true;
      GetPacket(r, e.packet);
      if (!r.ok() || !GetOrdinals(r, e.ordinals)) return false;
    }
  }
  return true;
}

bool DecodeBatchPackets(ByteReader& r, const PacketNumbers&, Decoded& d) {
  return DecodeBatch(r, JournalKind::kBatchPackets, d);
}

bool DecodeForwardDone(ByteReader& r, const PacketNumbers&, Decoded& d) {
  return DecodeBatch(r, JournalKind::kForwardDone, d);
}

bool DecodeSynced(ByteReader& r, bool rescan, Decoded& d) {
  JournalEntry& e = d.begun.emplace_back();
  e.id = d.id;
  e.target = JournalTarget::kExport;
  e.name = GetText(r);
  e.last_unique_id = r.U32();
  if (!r.ok() || !GetOrdinals(r, e.ordinals)) return false;
  if (rescan) e.offset = r.U32();
  return r.ok();
}

bool DecodeExportSynced(ByteReader& r, const PacketNumbers&, Decoded& d) {
  return DecodeSynced(r, false, d);
}

bool DecodeRescanSynced(ByteReader& r, const PacketNumbers&, Decoded& d) {
  return DecodeSynced(r, true, d);
}

using Decoder = bool (*)(ByteReader&, const PacketNumbers&, Decoded&);
// By kind: kDecoders[kind - 1].
constexpr Decoder kDecoders[] = {
    DecodeBegin,
    DecodeDone,
    DecodeBeginArea,
    DecodePacket,
    DecodeBeginAreaNumbered,
    DecodeBatchPackets,
    DecodeForwardDone,
    DecodeExportSynced,
    DecodeRescanSynced,
};
static_assert(std::size(kDecoders) == journal_format::kLastKind, "a decoder for every kind");

bool KnownKind(uint8_t kind) { return kind >= 1 && kind <= journal_format::kLastKind; }

// A whole record as the walk gives it: `decoded` is null for a kind this
// version does not know.
using RecordVisitor =
    std::function<void(uint8_t kind, std::span<const uint8_t> payload, Decoded* decoded)>;

// Reads the id and the fields of a payload of a known kind.
bool DecodePayload(uint8_t kind, ByteReader& r, const PacketNumbers& numbers, Decoded& d) {
  d.id = r.U32();
  return r.ok() && kDecoders[kind - 1](r, numbers, d);
}

// The records of a file of the previous version's format, as that
// version read them: no length, so each record's fields tell where it
// ends; the first that does not hold ends the journal.
JournalLoadEnd WalkLegacy(std::span<const uint8_t> bytes, const RecordVisitor& visit) {
  JournalLoadEnd end;
  end.legacy = true;
  PacketNumbers numbers;
  size_t pos = 0;
  while (pos < bytes.size()) {
    const std::span<const uint8_t> rest = bytes.subspan(pos);
    ByteReader r(rest);
    const uint32_t magic = r.U32();
    const uint8_t kind = r.U8();
    Decoded d;
    const bool decoded = r.ok() && magic == journal_format::kLegacyMagic && KnownKind(kind) &&
                         DecodePayload(kind, r, numbers, d);
    const size_t body = r.pos();
    const uint32_t crc = r.U32();
    if (!decoded || !r.ok() || crc != Crc32Update(0, rest.first(body))) {
      // Fields that ran past the end: the run stopped while writing them.
      end.end = r.ok() ? FrameEnd::kDamaged : FrameEnd::kTorn;
      break;
    }
    if (kind == static_cast<uint8_t>(JournalKind::kPacket)) numbers[d.id] = d.numbered;
    visit(kind, rest.subspan(5, body - 5), &d);
    pos += r.pos();
  }
  end.whole_bytes = pos;
  return end;
}

JournalLoadEnd WalkFramed(std::span<const uint8_t> bytes, const RecordVisitor& visit) {
  JournalLoadEnd end;
  PacketNumbers numbers;
  journal_format::FrameReader frames(bytes.subspan(journal_format::kFileHeaderSize));
  uint8_t kind = 0;
  std::span<const uint8_t> payload;
  size_t whole = 0;
  while (frames.Next(&kind, &payload)) {
    if (!KnownKind(kind)) {
      // A record of a later version: skipped whole.
      visit(kind, payload, nullptr);
      whole = frames.pos();
      continue;
    }
    ByteReader r(payload);
    Decoded d;
    if (!DecodePayload(kind, r, numbers, d)) {
      end.end = FrameEnd::kDamaged;
      end.whole_bytes = journal_format::kFileHeaderSize + whole;
      return end;
    }
    if (kind == static_cast<uint8_t>(JournalKind::kPacket)) numbers[d.id] = d.numbered;
    visit(kind, payload, &d);
    whole = frames.pos();
  }
  end.end = frames.end();
  end.whole_bytes = journal_format::kFileHeaderSize + whole;
  return end;
}

// Every whole record of a journal file, framed or of the previous
// version's format.
JournalLoadEnd WalkJournal(std::span<const uint8_t> bytes, const RecordVisitor& visit) {
  switch (journal_format::ShapeOf(bytes)) {
    case FileShape::kEmpty: return {};
    case FileShape::kFramed: return WalkFramed(bytes, visit);
    case FileShape::kLegacy: return WalkLegacy(bytes, visit);
    case FileShape::kTorn: return {FrameEnd::kTorn, false, 0};
    case FileShape::kForeign: break;
  }
  return {FrameEnd::kDamaged, false, 0};
}

}  // namespace

std::vector<uint8_t> JournalEntry::Encode() const {
  std::vector<uint8_t> r;
  ByteWriter w = PayloadOf(r, id);
  w.U8(static_cast<uint8_t>(target));
  PutPacket(w, packet);
  PutText(w, name);
  w.U32(last_unique_id);
  w.U32(last_frame);
  PutU64(w, offset);
  PutOrdinals(w, ordinals);
  return r;
}

std::vector<JournalEntry> DecodeJournal(std::span<const uint8_t> bytes, JournalLoadEnd* end,
                                        uint32_t* next_id) {
  std::vector<JournalEntry> out;
  // Where the entries of a begin record are in `out`: first and count.
  std::unordered_map<uint32_t, std::pair<size_t, size_t>> by_id;
  // The packet lengths each outbound batch recorded, by batch.
  std::unordered_map<uint32_t, std::vector<size_t>> batches;
  auto close_batch = [&](uint32_t id) {
    if (auto it = batches.find(id); it != batches.end())
      for (size_t i : it->second) out[i].done = true;
  };
  const JournalLoadEnd walked =
      WalkJournal(bytes, [&](uint8_t k, std::span<const uint8_t>, Decoded* decoded) {
        if (decoded == nullptr) return;
        Decoded& d = *decoded;
        const uint32_t id = d.id;
        const JournalKind kind = static_cast<JournalKind>(k);
        if (next_id != nullptr) *next_id = std::max(*next_id, id + 1);
        switch (kind) {
          case JournalKind::kBatchPackets:
            for (JournalEntry& e : d.begun) {
              batches[id].push_back(out.size());
              out.push_back(std::move(e));
            }
            return;
          case JournalKind::kForwardDone:
            close_batch(id);
            for (JournalEntry& e : d.begun) out.push_back(std::move(e));
            return;
          case JournalKind::kExportSynced:
          case JournalKind::kRescanSynced: close_batch(id); break;
          case JournalKind::kPacket: return;
          case JournalKind::kDone:
            if (auto it = by_id.find(id); it != by_id.end())
              for (size_t i = 0; i < it->second.second; ++i) out[it->second.first + i].done = true;
            close_batch(id);
            return;
          default: break;
        }
        by_id[id] = {out.size(), d.begun.size()};
        for (JournalEntry& e : d.begun) out.push_back(std::move(e));
      });
  if (end != nullptr) *end = walked;
  return out;
}

std::vector<uint8_t> RepairedJournal(std::span<const uint8_t> bytes) {
  std::vector<uint8_t> out = journal_format::FileHeader();
  WalkJournal(bytes, [&out](uint8_t kind, std::span<const uint8_t> payload, Decoded*) {
    AppendFrame(out, static_cast<JournalKind>(kind), payload);
  });
  return out;
}

File& TossJournal::Journal() {
  if (!file_.is_open()) {
    if (!checked_) RepairOnOpen();
    checked_ = true;
    file_ = files_.OpenOrCreate(path_);
    end_ = file_.Length();
  }
  return file_;
}

void TossJournal::RepairOnOpen() {
  const FileText t = files_.ReadWhole(path_);
  if (!t.ok() || t.text.empty()) return;
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(t.text.data()),
                                       t.text.size());
  if (journal_format::ShapeOf(bytes) == journal_format::FileShape::kForeign) {
    // Nothing in it can be read as a journal: it is kept under another
    // name for the sysop to look at, and the run starts a journal anew.
    if (const std::optional<std::string> aside = files_.FreeName(path_ + ".bad"))
      if (files_.Move(path_, *aside) == MoveResult::kMoved) {
        files_.SyncDirectoryOf(path_);
        return;
      }
  }
  JournalLoadEnd end;
  DecodeJournal(bytes, &end);
  if (!end.legacy && end.end == FrameEnd::kClean) return;
  // Records appended after a torn or damaged tail would never be read, and
  // a file of the previous version's format takes no framed records: the
  // file is written anew, framed, with every whole record it holds.
  const std::vector<uint8_t> repaired = RepairedJournal(bytes);
  files_.ReplaceFile(
      path_, std::string_view(reinterpret_cast<const char*>(repaired.data()), repaired.size()),
      path_ + ".new");
}

std::vector<JournalEntry> TossJournal::Load(JournalLoadEnd* end) {
  File f = files_.TryOpenRead(path_);
  if (!f.is_open()) {
    if (end != nullptr) *end = {};
    return {};
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(f.Length()));
  bytes.resize(f.PRead(0, bytes.data(), bytes.size()));
  return DecodeJournal(bytes, end, &next_id_);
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
  // The file is written whole here: nothing in it needs repair.
  checked_ = true;
  // The new file names its packets in full.
  std::fill(numbered_in_file_.begin(), numbered_in_file_.end(), false);
  if (entries_.empty()) {
    // Nothing to remember: no journal is left in the work directory.
    files_.Remove(path_);
    return;
  }
  std::vector<uint8_t> bytes = journal_format::FileHeader();
  for (const JournalEntry& e : entries_) {
    AppendFrame(bytes, JournalKind::kBegin, e.Encode());
    if (e.done) AppendDone(bytes, e.id);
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
  Queue(JournalKind::kBegin, e.Encode());
  WriteQueued();
  return e.id;
}

void TossJournal::Queue(JournalKind kind, const std::vector<uint8_t>& payload) {
  AppendFrame(queued_, kind, payload);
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
      std::vector<uint8_t> payload;
      ByteWriter w = PayloadOf(payload, n);
      PutPacket(w, numbered_[n - 1]);
      Queue(JournalKind::kPacket, payload);
    }
  }
  std::vector<uint8_t> payload;
  ByteWriter w = PayloadOf(payload, id);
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
  Queue(by_number ? JournalKind::kBeginAreaNumbered : JournalKind::kBeginArea, payload);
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
  for (uint32_t id : ids) AppendDone(bytes, id);
  Append(bytes);
}

void TossJournal::RecordPacketLengths(
    uint32_t batch, const std::vector<std::pair<std::string, uint64_t>>& packets) {
  if (packets.empty()) return;
  std::vector<uint8_t> payload;
  ByteWriter w = PayloadOf(payload, batch);
  w.U32(static_cast<uint32_t>(packets.size()));
  for (const auto& [path, length] : packets) {
    PutText(w, path);
    PutU64(w, length);
  }
  Queue(JournalKind::kBatchPackets, payload);
  WriteQueued();
}

void TossJournal::ForwardDone(
    uint32_t batch, const std::vector<std::pair<uint32_t, std::vector<uint32_t>>>& messages) {
  auto packet_of = [this](uint32_t number) -> const PacketIdentity& {
    return number != 0 && number <= numbered_.size() ? numbered_[number - 1] : packet_;
  };
  // A batch holds up to a commit's worth of messages, a record of half a
  // megabyte: it is encoded once, straight into the queue, in room taken
  // once for it, so that the commit does not hold it three times over.
  size_t length = 4 + 4;  // the id, the count of packets
  for (const auto& [number, ordinals] : messages) {
    // The packet (its name with a u16 length, its size, its header CRC),
    // then the count of ordinals and the ordinals.
    length += 2 + std::min(packet_of(number).name.size(), kMaxText) + 8 + 4;
    length += 4 + 4 * ordinals.size();
  }
  queued_.reserve(queued_.size() + journal_format::kFrameHeaderSize + length +
                  journal_format::kFrameTrailerSize);
  const size_t frame = journal_format::BeginFrame(queued_, JournalKind::kForwardDone);
  ByteWriter w = PayloadOf(queued_, batch);
  w.U32(static_cast<uint32_t>(messages.size()));
  for (const auto& [number, ordinals] : messages) {
    const PacketIdentity& packet = packet_of(number);
    // What this run forwarded stays for a packet that waits (Filter).
    written_.insert(packet);
    PutPacket(w, packet);
    PutOrdinals(w, ordinals);
  }
  journal_format::EndFrame(queued_, frame);
  WriteQueued();
}

void TossJournal::ExportSynced(uint32_t batch, const std::string& tag, uint32_t high_water,
                               const std::vector<uint32_t>& frames, uint32_t rescan) {
  std::vector<uint8_t> payload;
  ByteWriter w = PayloadOf(payload, batch);
  PutText(w, tag);
  w.U32(high_water);
  PutOrdinals(w, frames);
  if (rescan != 0) w.U32(rescan);
  Queue(rescan != 0 ? JournalKind::kRescanSynced : JournalKind::kExportSynced, payload);
  WriteQueued();
}

void TossJournal::QueueDone(uint32_t id) { AppendDone(queued_, id); }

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

void TossJournal::Append(const std::vector<uint8_t>& records) {
  File& f = Journal();
  if (end_ == 0) {
    // A new file: its header goes out with its first records, in the
    // same write.
    std::vector<uint8_t> bytes = journal_format::FileHeader();
    bytes.insert(bytes.end(), records.begin(), records.end());
    f.PWrite(0, bytes.data(), bytes.size());
    end_ = bytes.size();
  } else {
    f.PWrite(end_, records.data(), records.size());
    end_ += records.size();
  }
  f.Flush();
}

}  // namespace kv
