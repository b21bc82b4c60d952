#include "outbound/export.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <ctime>

#include "outbound/link_settings.h"
#include "run/fatal.h"

namespace kv {
namespace {

bool OutOfDescriptors(int err) { return err == EMFILE || err == ENFILE; }

}  // namespace

bool Exporter::Prepare(const FtnAddress& link, const OriginChoice& origin, Packet** out) {
  Packet* p = packets_.Find(link, origin.address);
  if (p == nullptr) {
    p = &packets_.Create(cfg_, io_.files, link, origin.address, io_.files.Now());
    p->fixed_origin = origin.from_gate;
  }
  *out = p;
  if (OpenPacketFile(io_.files, *p)) return true;
  const int err = errno;
  if (!OutOfDescriptors(err)) RaiseFatal(FatalCode::kOpenCreate, p->path, err);
  // A record whose file could not even be made is not chosen again; one
  // that holds messages already is reopened later.
  if (!p->header_written) p->abandoned = true;
  return false;
}

bool Exporter::AnyPacketOpen() {
  for (const Packet& p : packets_)
    if (p.file.is_open()) return true;
  return false;
}

void Exporter::ClosePacketFiles() {
  // A batch that wrote into one closes later: what it wrote is synced now.
  for (Packet& p : packets_) ClosePacket(p);
}

void Exporter::RecordPending() {
  std::vector<std::pair<std::string, uint64_t>> lengths;
  for (Packet* p : pending_) {
    if (std::find(batch_packets_.begin(), batch_packets_.end(), p->path) != batch_packets_.end())
      continue;
    batch_packets_.push_back(p->path);
    lengths.emplace_back(p->path, p->MessagesEnd());
  }
  if (journal_ != nullptr) journal_->RecordPacketLengths(batch_, lengths);
}

void Exporter::SyncBatch() {
  for (const std::string& path : batch_packets_) {
    // A packet file closed meanwhile was synced when it was closed.
    for (Packet& p : packets_)
      if (p.path == path) SyncPacket(p);
  }
}

void Exporter::FinishForwards() {
  if (batch_kind_ != BatchKind::kForward) return;
  SyncBatch();
  if (journal_ != nullptr && !forwarded_.empty()) journal_->ForwardDone(batch_, forwarded_);
  batch_kind_ = BatchKind::kNone;
  batch_ = 0;
  batch_packets_.clear();
  forwarded_.clear();
}

void Exporter::JoinForward(Packet& p, uint32_t packet, uint32_t ordinal) {
  assert(batch_kind_ != BatchKind::kExport);
  if (batch_kind_ == BatchKind::kNone) {
    batch_kind_ = BatchKind::kForward;
    batch_ = journal_ != nullptr ? journal_->NewBatch() : 0;
  }
  if (forwarded_.empty() || forwarded_.back().first != packet) forwarded_.push_back({packet, {}});
  forwarded_.back().second.push_back(ordinal);
  pending_ = {&p};
  RecordPending();
  pending_.clear();
}

void Exporter::StartExports() {
  FinishForwards();
  if (batch_kind_ == BatchKind::kExport) return;
  batch_kind_ = BatchKind::kExport;
  batch_ = journal_ != nullptr ? journal_->NewBatch() : 0;
  batch_packets_.clear();
}

uint32_t Exporter::SyncExports() {
  if (batch_kind_ != BatchKind::kExport) return 0;
  SyncBatch();
  const uint32_t id = batch_packets_.empty() ? 0 : batch_;
  batch_kind_ = BatchKind::kNone;
  batch_ = 0;
  batch_packets_.clear();
  return id;
}

unsigned Exporter::Flush(const AreaRecord& area, Message& m, WriteKind kind) {
  if (pending_.empty()) return 0;
  // Their lengths are on record before anything is written into them.
  RecordPending();
  unsigned written = 0;
  for (Packet* pending : pending_) {
    Packet& p = *pending;
    // The message still goes into a packet that it fills up; the next one
    // for the link starts a new packet.
    const uint32_t limit = SettingsOf(cfg_, p.link).max_pkt_size;
    const bool fills = limit != 0 && p.length + m.ControlSize() + m.text_length >= uint64_t{limit};
    // Synced with its batch, not message by message.
    writer_.Write(p, &area, m, kind, io_.files.Now(), false);
    ++written;
    if (fills) {
      p.full = true;
      ClosePacket(p);
    }
  }
  pending_.clear();
  return written;
}

unsigned Exporter::Export(const AreaRecord& area, Message& m, WriteKind kind, AreaIndexEntry* stats,
                          const FtnAddress* only_to, uint32_t packet, uint32_t ordinal) {
  pending_.clear();
  // A forward never comes while a scan's export batch is open, and an
  // export only inside one.
  assert((kind == WriteKind::kForward) == (batch_kind_ != BatchKind::kExport));
  if (kind == WriteKind::kForward) {
    if (batch_kind_ == BatchKind::kNone) {
      batch_kind_ = BatchKind::kForward;
      batch_ = journal_ != nullptr ? journal_->NewBatch() : 0;
    }
    if (ordinal != kNoOrdinal) {
      if (forwarded_.empty() || forwarded_.back().first != packet)
        forwarded_.push_back({packet, {}});
      forwarded_.back().second.push_back(ordinal);
    }
  }
  // ExportStyle Safe: one link at a time, its packet closed before the next.
  const size_t batch = cfg_.export_style == 1 ? 1 : 0;
  size_t handled = 0;
  unsigned written = 0;
  for (const AddressEntry& link : area.links) {
    if (only_to != nullptr && !(link.address == *only_to)) continue;
    if (!m.forward.Contains(link.address)) continue;
    const OriginChoice origin = ChooseOrigin(cfg_, area, m.hdr.orig(), link.address);
    Packet* p = nullptr;
    if (!Prepare(link.address, origin, &p)) {
      // No descriptor left: serve the links gathered so far, close every
      // packet file, and try once more. When nothing of ours was open
      // there is nothing to free.
      const bool can_free = !pending_.empty() || AnyPacketOpen();
      written += Flush(area, m, kind);
      ClosePacketFiles();
      handled = 0;
      if (!can_free || !Prepare(link.address, origin, &p))
        RaiseFatal(FatalCode::kOpenCreate, p->path, EMFILE);
    }
    pending_.push_back(p);
    if (batch != 0 && ++handled >= batch) {
      written += Flush(area, m, kind);
      ClosePacketFiles();
      handled = 0;
    }
  }
  written += Flush(area, m, kind);
  if (written > 0) {
    ++totals_.sent;
    if (stats != nullptr) ++stats->sent;
  }
  return written;
}

}  // namespace kv
