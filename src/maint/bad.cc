#include "maint/bad.h"

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "maint/area_files.h"
#include "maint/bad_journal.h"
#include "maint/purge.h"
#include "msgbase/area_rewrite.h"
#include "msgbase/autocreate.h"
#include "msgbase/dupes.h"
#include "msgbase/message_io.h"
#include "outbound/packet_writer.h"
#include "outbound/packets.h"
#include "run/fatal.h"
#include "run/text.h"

namespace kv {
namespace {

constexpr std::string_view kKludgeArea =
    "\x01"
    "AREA:";
constexpr std::string_view kReason =
    "\x01"
    "Reason: ";

void CloseBadAndDupe(MessageBase& base, const Config& cfg) {
  base.Close(SlotId::kBad, false);
  if (!cfg.kill_dupes) base.Close(SlotId::kDupe, false);
}

class BadToss {
 public:
  BadToss(const InboundRun& run, const Config& cfg, MessageBase& base, MsgidCounter& msgid,
          BadResult& r, BadJournal& journal)
      : run_(run), cfg_(cfg), base_(base), msgid_(msgid), r_(r), journal_(journal) {}

  // Decides where the message with unique id `uid` goes and puts it there.
  void Place(Message& m, uint32_t uid) {
    addition_ = DupeAddition{};
    // The reason it was kept for is history now; a new one is added when
    // it goes back.
    std::erase_if(m.kludges, [](const Kludge& k) { return StartsWith(k.text, kReason); });
    BadIntent d;
    d.uid = uid;
    const std::string tag = m.area;
    if (tag.empty() || EqualsNoCase(tag, base_.slot(SlotId::kBad).area.tag)) {
      d.place = BadPlace::kBad;
      d.reason = static_cast<uint8_t>(BadReason::kUnknownArea);
      Execute(m, d);
      return;
    }
    const AreaSelect sel =
        SelectAreaByName(base_, tag, CreateKind::kByNode, m.stored_orig, cfg_.auto_create);
    if (sel == AreaSelect::kRefused) {
      run_.io.Log(3, Format("Message in DeletedArea %s!", tag.c_str()));
      ++r_.dropped;
      d.place = BadPlace::kDrop;
      Execute(m, d);
      return;
    }
    if (sel == AreaSelect::kOpen && base_.slot(SlotId::kMain).area.type != kNetArea) {
      IntoArea(m, d);
      return;
    }
    const bool locked = sel == AreaSelect::kLocked;
    ++run_.totals.bad;
    if (locked && cfg_.locked_area_behavior == kLockedBackUp) {
      run_.io.Log(3, Format("BackUp: Area %s is locked", tag.c_str()));
      d.place = BadPlace::kBackup;
    } else {
      d.place = BadPlace::kBad;
      d.reason = static_cast<uint8_t>(locked ? BadReason::kLockedArea : BadReason::kUnknownArea);
    }
    Execute(m, d);
  }

  // The message an earlier run was placing when it ended: done when its
  // target holds it, else placed where that run had decided.
  void Resume(Message& m, const BadIntent& p) {
    addition_ = DupeAddition{};
    std::erase_if(m.kludges, [](const Kludge& k) { return StartsWith(k.text, kReason); });
    bool held = false;
    switch (p.place) {
      case BadPlace::kArea:
        if (SelectAreaByName(base_, p.tag, CreateKind::kByNode, m.stored_orig, false) !=
                AreaSelect::kOpen ||
            base_.slot(SlotId::kMain).area.type == kNetArea) {
          Place(m, p.uid);  // the area is gone since: decided anew
          return;
        }
        held = Holds(SlotId::kMain, p.mark);
        // The ring keeps the key of a message stored in the area, whether
        // or not that run saved it before it ended (later copies of the
        // message are duplicates, as in a run that never ended).
        if (cfg_.duplicates != 0) CheckAndAdd(base_, m);
        break;
      case BadPlace::kDupe: held = Holds(SlotId::kDupe, p.mark); break;
      case BadPlace::kBad: held = Holds(SlotId::kBad, p.mark); break;
      case BadPlace::kBackup: CutBackupTo(p.mark); break;
      case BadPlace::kDrop: held = true; break;
    }
    if (held) {
      journal_.Finish(p.uid);
      return;
    }
    Execute(m, p);
  }

 private:
  AreaIndexEntry* Entry(const std::string& tag) {
    const long pos = base_.store().index().Find(tag);
    return pos < 0 ? nullptr : &base_.store().index()[static_cast<size_t>(pos)];
  }

  std::string BackupPath() const {
    return run_.work_dir + std::string(kBackupPrefix) + std::string(kBackupWriteSuffix);
  }

  void IntoArea(Message& m, BadIntent& d) {
    const AreaRecord& area = base_.slot(SlotId::kMain).area;
    m.dupe_reason = 0;
    if (cfg_.duplicates != 0) addition_ = CheckAndAdd(base_, m);
    if (area.dupe_ring == 0 || m.dupe_reason == 0) {
      d.place = BadPlace::kArea;
      d.tag = area.tag;
      Execute(m, d);
      return;
    }
    ++run_.totals.dupes;
    if (AreaIndexEntry* e = Entry(area.tag)) ++e->dupes;
    if (area.kill_dupes || (cfg_.kill_dupes && !area.own_dupe_setting)) {
      ++r_.dropped;
      d.place = BadPlace::kDrop;
    } else if (base_.dupe_locked() || !base_.slot(SlotId::kDupe).usable()) {
      run_.io.Log(3, "BackUp: DupeArea is locked");
      d.place = BadPlace::kBackup;
    } else {
      d.place = BadPlace::kDupe;
    }
    Execute(m, d);
  }

  // The intent goes to the journal with a mark that tells a later run
  // whether the write took place; then the write; then the done record.
  void Execute(Message& m, BadIntent d) {
    if (d.place == BadPlace::kBad && (base_.bad_locked() || !base_.slot(SlotId::kBad).usable())) {
      run_.io.Log(3, "BackUp: BadArea is locked");
      d.place = BadPlace::kBackup;
    }
    switch (d.place) {
      case BadPlace::kArea: d.mark = NextId(SlotId::kMain); break;
      case BadPlace::kDupe: d.mark = NextId(SlotId::kDupe); break;
      case BadPlace::kBad: d.mark = NextId(SlotId::kBad); break;
      case BadPlace::kBackup: {
        const int64_t size = run_.io.files.SizeOf(BackupPath());
        d.mark = size < 0 ? kNoPacket : static_cast<uint32_t>(size);
        break;
      }
      case BadPlace::kDrop: d.mark = 0; break;
    }
    journal_.Intend(d);
    switch (d.place) {
      case BadPlace::kArea:
        if (Store(SlotId::kMain, m, BadReason::kNone)) {
          ++r_.stored;
          ++run_.totals.tossed;
          if (AreaIndexEntry* e = Entry(d.tag)) ++e->tossed;
        }
        break;
      case BadPlace::kDupe:
        if (Store(SlotId::kDupe, m, BadReason::kNone)) ++r_.dupes;
        break;
      case BadPlace::kBad:
        if (Store(SlotId::kBad, m, static_cast<BadReason>(d.reason))) ++r_.bad;
        break;
      case BadPlace::kBackup: BackUp(m); break;
      case BadPlace::kDrop: break;
    }
    journal_.Finish(d.uid);
  }

  uint32_t NextId(SlotId id) { return base_.NextId(id); }

  // Whether the slot's area holds a message with unique id `id` (ids grow
  // along the index, so the search from its end stops below it).
  bool Holds(SlotId id, uint32_t uid) {
    if (!base_.slot(id).usable()) return false;
    const uint32_t count = base_.Positions(id);
    for (uint32_t pos = count; pos-- > 0;) {
      const uint32_t at = base_.IdAt(id, pos);
      if (at == uid) return true;
      if (at != 0 && at < uid) break;
    }
    return false;
  }

  // The backup packet as it was before the message that an earlier run was
  // writing into it: what that run wrote goes, and the message is written
  // anew.
  void CutBackupTo(uint32_t mark) {
    const std::string path = BackupPath();
    const int64_t size = run_.io.files.SizeOf(path);
    if (size < 0) return;
    if (mark == kNoPacket) {
      run_.io.files.Remove(path);
    } else if (static_cast<uint64_t>(size) > mark) {
      File f = run_.io.files.OpenExisting(path, Files::kReadWrite);
      if (f.is_open()) {
        f.Truncate(mark);
        f.Flush();
      }
    }
  }

  // Stores the message with the addresses it was kept with. An area that
  // does not take it (found damaged) sends it to the backup packet.
  bool Store(SlotId id, Message& m, BadReason reason) {
    WriteOptions opt;
    opt.keep_addresses = true;
    opt.origin = m.stored_orig;
    opt.bad_reason = reason;
    if (WriteMessage(base_, id, m, opt) == WriteResult::kStored) {
      run_.echo_list.Add(base_.slot(id).area.tag);
      return true;
    }
    if (id == SlotId::kMain) Withdraw(base_, addition_);
    BackUp(m);
    return false;
  }

  // Appends the message to kvbackup.tkp as it would arrive in a packet:
  // its AREA line (kept as a kludge in BadArea) in front again.
  void BackUp(const Message& m) {
    Message copy = m;
    std::erase_if(copy.kludges, [](const Kludge& k) { return StartsWith(k.text, kKludgeArea); });
    if (!m.area.empty()) copy.kludges.insert(copy.kludges.begin(), Kludge{"AREA:" + m.area, false});
    Packet p =
        OpenBackupPacket(run_.io.files, BackupPath(), m.stored_orig, cfg_.main_address(), "");
    PacketWriter writer(run_.io, cfg_, msgid_);
    writer.Write(p, nullptr, copy, WriteKind::kBackup, run_.io.files.Now());
    ClosePacket(p);
    ++r_.backed_up;
  }

  InboundRun run_;
  const Config& cfg_;
  MessageBase& base_;
  MsgidCounter& msgid_;
  BadResult& r_;
  BadJournal& journal_;
  DupeAddition addition_;
};

}  // namespace

BadResult RunBad(const InboundRun& run, Config& cfg, MessageBase& base, MsgidCounter& msgid) {
  BadResult r;
  run.io.Log(4, "Toss from Bad Area");
  base.OpenBadAndDupeAreas();
  if (base.bad_locked() || base.Damaged(SlotId::kBad)) {
    run.io.Log(4, "??? Tossing from Bad Area is impossible");
    CloseBadAndDupe(base, cfg);
    return r;
  }
  AreaSlot& bad = base.slot(SlotId::kBad);
  const AreaRecord bad_area = bad.area;
  Files& files = run.io.files;
  BadJournal journal(files, run.work_dir + std::string(kBadJournalName));
  const bool resumed = journal.Load();
  if (resumed) {
    // What stands aside is this program's unfinished rewrite of BadArea.
    RemoveAside(files, bad_area);
  } else {
    // Files an earlier version of BAD moved aside hold messages it may not
    // have placed: kept and reported, never tossed twice.
    KeepLeftovers(run.io, bad_area);
  }
  const uint32_t count = base.Positions(SlotId::kBad);
  if (!resumed && base.MessageCount(SlotId::kBad) == 0) {
    CloseBadAndDupe(base, cfg);
    run.io.Log(4, "Bad Area is empty");
    return r;
  }
  if (!resumed) journal.Begin(base.NextId(SlotId::kBad));
  r.tossed = true;
  if (cfg.auto_create_from_bad) cfg.auto_create = true;
  if (File* spill = run.temp.Find("temppkt.$$$")) spill->Truncate(0);
  // BadArea's message limit would remove messages not yet tossed while
  // others are written back: it is applied by the rewrite at the end.
  base.LiftMessageLimit(SlotId::kBad);

  const uint32_t first_new = journal.first_new_id();
  BadToss toss(run, cfg, base, msgid, r, journal);
  Message m(BufferKind::kExport);
  ReadOptions opt;
  opt.raw_control = true;
  for (uint32_t pos = 0; pos < count; ++pos) {
    const uint32_t uid = base.IdAt(SlotId::kBad, pos);
    // Written back by this BAD (or an earlier one that ended early), or
    // placed already.
    if (uid >= first_new || journal.Done(uid)) continue;
    const ReadResult rr = ReadMessage(base, SlotId::kBad, pos, m, opt);
    if (rr.status == ReadStatus::kEmpty) continue;
    if (rr.status == ReadStatus::kDamaged || !rr.loaded) {
      ++r.unread;
      continue;
    }
    if (journal.pending() && journal.pending()->uid == uid) {
      const BadIntent pending = *journal.pending();
      toss.Resume(m, pending);
    } else {
      toss.Place(m, uid);
    }
  }
  m.Release();
  base.Close(SlotId::kMain, true);
  base.set_current_area_name({});
  base.Close(SlotId::kSecond, false);
  CloseBadAndDupe(base, cfg);

  if (r.unread != 0) {
    r.kept = CopyAside(files, bad_area);
    run.io.LogShow(1,
                   Format("??? %u message(s) of Bad Area %s could not be read, its old files are "
                          "kept as %s",
                          r.unread, bad_area.tag.c_str(),
                          NamesInWords(KeptFileNames(bad_area, r.kept)).c_str()));
  }
  // The tossed messages leave BadArea in one rewrite; those written back
  // (ids from first_new on) stay.
  if (base.Open(SlotId::kMain, bad_area, false, true) == OpenResult::kOpen) {
    RewriteKeeping(
        base, [first_new](uint32_t uid) { return uid >= first_new; }, files.Now());
    journal.Remove();
  }
  base.set_current_area_name({});
  base.CloseSpill();
  return r;
}

}  // namespace kv
