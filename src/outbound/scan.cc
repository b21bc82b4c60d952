#include "outbound/scan.h"

#include <algorithm>
#include <ctime>
#include <vector>

#include "ftn/dupe_key.h"
#include "msgbase/dupes.h"
#include "msgbase/message_io.h"
#include "msgbase/squish_format.h"
#include "outbound/pack.h"
#include "outbound/packets.h"
#include "outbound/waiting.h"
#include "run/dates.h"
#include "run/fatal.h"
#include "run/text.h"
#include "run/wildcard.h"

namespace kv {
bool WalksEveryArea(uint16_t commands, const std::string& selector) {
  return selector.empty() && (commands & (kCmdRescan | kCmdServ | kCmdHand)) == 0;
}

std::vector<size_t> WalkerAreas(uint16_t commands, EchoList& echo_list, const AreaIndex& index,
                                const std::string& selector, bool use_echo_list) {
  std::vector<size_t> chosen;
  if (WalksEveryArea(commands, selector)) {
    for (size_t i = 0; i < index.size(); ++i) chosen.push_back(i);
    return chosen;
  }
  if (use_echo_list && echo_list.is_open()) {
    for (const std::string& tag : echo_list.Tags()) {
      long pos = index.Find(tag);
      if (pos >= 0) chosen.push_back(static_cast<size_t>(pos));
    }
    return chosen;
  }
  for (size_t i = 0; i < index.size(); ++i)
    if (WildcardMatch(selector, index[i].tag)) chosen.push_back(i);
  return chosen;
}

void AreaScanner::set_journal(TossJournal* journal) {
  lent_journal_ = journal;
  own_journal_.reset();
  exporter_.set_journal(journal);
}

void AreaScanner::UseJournal() {
  if (lent_journal_ != nullptr || own_journal_) return;
  own_journal_.emplace(run_.io.files, run_.work_dir + "kvtoss.jnl");
  TossJournal& j = *own_journal_;
  exporter_.set_journal(&j);
  if (!run_.io.files.Exists(j.path())) return;
  // What a run that stopped left open is finished, and recorded as
  // finished, before anything new is written.
  for (uint32_t id : SettleBatches(j.Load())) j.QueueDone(id);
  j.WriteQueued();
}

std::vector<uint32_t> AreaScanner::SettleBatches(const std::vector<JournalEntry>& entries) {
  std::vector<uint32_t> settled;
  for (const JournalEntry& e : entries) {
    if (e.done) continue;
    if (e.target == JournalTarget::kOutbound) {
      CutBackPacket(run_.io.files, e.name, e.offset);
    } else if (e.target == JournalTarget::kExport) {
      // The packets hold the batch: its marks are made now.
      const long pos = store_.index().Find(e.name);
      if (pos >= 0) {
        if (base_.Open(SlotId::kMain, store_.Read(static_cast<size_t>(pos)), false) ==
            OpenResult::kOpen) {
          MarkScanned(base_, SlotId::kMain, e.ordinals, &e.last_unique_id);
          base_.Close(SlotId::kMain, false);
        }
      }
    } else {
      continue;
    }
    if (std::find(settled.begin(), settled.end(), e.id) == settled.end()) settled.push_back(e.id);
  }
  return settled;
}

ScanCounts AreaScanner::Walk(const std::string& selector, bool use_echo_list, Packing* packing) {
  PacketList& packets = exporter_.packets();
  packets.CloseAll();
  // A fresh look at the journal: the toss may have rewritten it since.
  if (lent_journal_ == nullptr) {
    own_journal_.reset();
    UseJournal();
  }
  walking_ = true;
  LoadWaitingPackets(run_.io, cfg_, packets);
  counts_ = ScanCounts{};
  run_.io.LogShow(4, "Scanning areas");
  for (size_t pos :
       WalkerAreas(run_.commands, run_.echo_list, store_.index(), selector, use_echo_list))
    ScanArea(pos);
  if (packing != nullptr && ((run_.commands & kCmdPack) != 0 || cfg_.auto_send))
    packing->Pass(PackMode::kAll, run_.io.files.Now());
  base_.CloseSpill();
  packets.CloseAll();
  walking_ = false;
  EndOwnJournal();
  return counts_;
}

void AreaScanner::Rescan(const RescanJob& job) {
  const RescanState saved = settings_.rescan;
  const bool was_walking = walking_;
  settings_.rescan = RescanState{true, job.link, job.max_age_days};
  walking_ = true;
  rescan_serial_ = job.serial;
  rescan_resume_.clear();
  UseJournal();
  if (TossJournal* journal = exporter_.journal(); journal != nullptr && job.serial != 0) {
    for (const JournalEntry& e : journal->Load()) {
      if (e.target != JournalTarget::kExport || e.offset != job.serial) continue;
      uint32_t& mark = rescan_resume_[ToUpper(e.name)];
      mark = std::max(mark, e.last_unique_id);
    }
  }
  // The packets that the stopped run wrote for this rescan are taken up
  // again, so that the packing pass after the rescan bundles them too.
  if (!rescan_resume_.empty()) LoadWaitingPackets(run_.io, cfg_, exporter_.packets());
  for (const std::string& tag : job.tags) {
    const long pos = store_.index().Find(tag);
    if (pos >= 0) ScanArea(static_cast<size_t>(pos));
  }
  base_.CloseSpill();
  // The run's packing pass bundles what the rescan wrote; a run that
  // stops before it leaves them named for the next pass.
  std::vector<std::string> written;
  for (const Packet& p : exporter_.packets())
    if (!p.handed_over && p.header_written) written.push_back(p.path);
  ListForPacking(run_.io.files, run_.work_dir, written);
  rescan_serial_ = 0;
  rescan_resume_.clear();
  settings_.rescan = saved;
  walking_ = was_walking;
}

void AreaScanner::EndRescans() {
  if (!walking_) EndOwnJournal();
}

void AreaScanner::EndOwnJournal() {
  if (!own_journal_) return;
  own_journal_->RemoveIfSettled();
  own_journal_.reset();
  exporter_.set_journal(lent_journal_);
}

void AreaScanner::ScanArea(size_t pos) {
  const int16_t type = store_.index()[pos].type;
  if (type == kNetArea) {
    if (cfg_.pack_netmail) PackNetArea(pos);
    return;
  }
  if (type != kEchoArea) return;
  AreaRecord area = store_.Read(pos);
  if (area.links.empty() || (area.passthrough && !cfg_.scan_passthrough)) return;
  const bool passthrough = area.passthrough;
  // Before the area is opened: settling what a stopped run left may open
  // an area in the main slot.
  UseJournal();
  // A main slot that borrows the second slot's files (the area is open
  // there) scans through them, locked or not.
  if (base_.Open(SlotId::kMain, std::move(area), true) == OpenResult::kLocked) {
    if (!walking_) EndOwnJournal();
    return;
  }
  base_.set_current_area_name(base_.slot(SlotId::kMain).area.tag);
  ++counts_.areas;
  ScanOpenArea(&store_.index()[pos]);
  // Everything in a pass-through area has gone out: with a message count
  // of 0 its files are deleted when it is closed.
  if (passthrough && !cfg_.purge_passthrough) base_.ForgetMessages(SlotId::kMain);
  base_.Close(SlotId::kMain, true);
  base_.set_current_area_name({});
  // A rescan outside a walk (the Echo Manager's) leaves no journal behind.
  if (!walking_) EndOwnJournal();
}

// The first position whose message came after the high-water mark (a
// rescan: after the last batch it had sent of the area before a stop):
// the index is read from its start, one window at a time.
uint32_t AreaScanner::StartPosition(uint32_t highest) {
  uint32_t mark = 0;
  if (settings_.rescan.active) {
    const auto it = rescan_resume_.find(ToUpper(base_.slot(SlotId::kMain).area.tag));
    if (it == rescan_resume_.end()) return 0;
    mark = it->second;
  } else if (settings_.from_start) {
    return 0;
  } else {
    mark = base_.HighWaterMark(SlotId::kMain);
  }
  if (mark == 0) return 0;
  for (uint32_t p = 0; p < highest; ++p)
    if (base_.IdAt(SlotId::kMain, p) > mark) return p;
  return highest;
}

void AreaScanner::ScanOpenArea(AreaIndexEntry* stats) {
  const AreaRecord& area = base_.slot(SlotId::kMain).area;
  const uint32_t highest = base_.Positions(SlotId::kMain);
  if (highest == 0) return;
  const uint32_t start = StartPosition(highest);
  if (start < highest)
    run_.io.Log(5, Format("%-60s (%ld - %ld)", area.tag.c_str(), static_cast<long>(start) + 1,
                          static_cast<long>(highest)));
  ReadOptions opt;
  opt.rescan = settings_.rescan.active || settings_.rescan_in_run;
  // Marked only once the batch is in the packets (CloseBatch).
  opt.leave_unmarked = true;
  // The messages are read in the order of the index, mostly the order of
  // their frames: one read brings many. Dropped before each batch's marks.
  FrameReadAhead read_ahead;
  opt.read_ahead = &read_ahead;
  exporter_.StartExports();
  std::vector<uint32_t> frames;
  uint32_t high_water = 0;
  size_t examined = 0;
  for (uint32_t p = start; p < highest; ++p) {
    const ReadResult r = ReadMessage(base_, SlotId::kMain, p, export_, opt);
    if (r.status == ReadStatus::kEmpty) continue;
    if (r.loaded) {
      frames.push_back(r.locator);
      ExportLoaded(area, r.status == ReadStatus::kNew, r.local, stats);
    }
    high_water = base_.IdAt(SlotId::kMain, p);
    export_.Release();
    export_.attachments.clear();
    if (++examined == kBatchMessages) {
      read_ahead.Clear();
      CloseBatch(area.tag, frames, high_water);
      frames.clear();
      examined = 0;
      exporter_.StartExports();
    }
  }
  if (examined != 0)
    CloseBatch(area.tag, frames, high_water);
  else
    exporter_.SyncExports();
}

void AreaScanner::CloseBatch(const std::string& tag, const std::vector<uint32_t>& frames,
                             uint32_t high_water) {
  const uint32_t batch = exporter_.SyncExports();
  TossJournal* journal = exporter_.journal();
  // A batch that wrote into no packet has nothing that could be lost.
  if (batch != 0 && journal != nullptr)
    journal->ExportSynced(batch, tag, high_water, frames, rescan_serial_);
  MarkScanned(base_, SlotId::kMain, frames, &high_water);
  if (batch != 0 && journal != nullptr) journal->QueueDone(batch);
}

void AreaScanner::ExportLoaded(const AreaRecord& area, bool was_new, bool local,
                               AreaIndexEntry* stats) {
  Message& m = export_;
  const RescanState& rescan = settings_.rescan;
  if (was_new) {
    if (local) {
      // A rescan read computes no key; the message is new all the same.
      if (m.magic == 0 && cfg_.duplicates != 0) m.magic = ComputeMagic(m);
      CheckAndAdd(base_, m);
    }
  } else if (rescan.active && rescan.max_age_days != 0) {
    const uint32_t age = DaysBetween(m.hdr.arrived, StampOf(run_.io.files.Now()));
    if (age > rescan.max_age_days) return;
  }
  // Mail that went out before goes to the link that asked for it only.
  const FtnAddress* only_to = !was_new && rescan.active ? &rescan.link : nullptr;
  if (exporter_.Export(area, m, WriteKind::kExport, stats, only_to) != 0) ++counts_.exported;
}

void AreaScanner::PackNetArea(size_t pos) {
  // The netmail packer writes into the same packets: a forward batch that
  // a later run might cut back must not hold its messages.
  exporter_.FinishForwards();
  File* spill = run_.temp.Find("temppkt.$$$");
  if (spill == nullptr) RaiseFatal(FatalCode::kInternal, "temppkt.$$$");
  const AreaRecord area = store_.Read(pos);
  netmail_packer_.PackArea(area, *spill, netmail_, &store_.index()[pos], run_.io.files.Now());
}

}  // namespace kv
