#include "maint/bad.h"

#include <algorithm>
#include <cerrno>

#include "maint/area_files.h"
#include "msgbase/autocreate.h"
#include "msgbase/dupes.h"
#include "msgbase/squish_io.h"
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

// Moves BadArea's data file aside before its index (CompleteAsideRewrite
// takes back a move that stopped between the two).
void MoveAside(Files& files, const std::string& path) {
  for (const auto& [from, to] :
       {std::pair{path + ".sqd", AsideData(path)}, std::pair{path + ".sqi", AsideIndex(path)}}) {
    if (files.io().RenameNoReplace(from.c_str(), to.c_str()) != 0)
      RaiseFatal(FatalCode::kRenameMove, from, errno);
  }
}

class BadToss {
 public:
  BadToss(Run& run, const Config& cfg, MessageBase& base, MsgidCounter& msgid, BadResult& r)
      : run_(run), cfg_(cfg), base_(base), msgid_(msgid), r_(r) {}

  void Place(Message& m) {
    addition_ = DupeAddition{};
    // The reason it was kept for is history now; a new one is added when
    // it goes back.
    std::erase_if(m.kludges, [](const Kludge& k) { return StartsWith(k.text, kReason); });
    const std::string tag = m.area;
    if (tag.empty() || EqualsNoCase(tag, base_.slot(SlotId::kBad).area.tag)) {
      ToBad(m, BadReason::kUnknownArea);
      return;
    }
    const AreaSelect sel =
        SelectAreaByName(base_, tag, CreateKind::kByNode, m.stored_orig, cfg_.auto_create);
    if (sel == AreaSelect::kRefused) {
      run_.Log(3, Format("Message in DeletedArea %s!", tag.c_str()));
      ++r_.dropped;
      return;
    }
    if (sel == AreaSelect::kOpen && base_.slot(SlotId::kMain).area.type != kNetArea) {
      IntoArea(m);
      return;
    }
    const bool locked = sel == AreaSelect::kLocked;
    ++run_.totals.bad;
    if (locked && cfg_.locked_area_behavior == kLockedBackUp) {
      run_.Log(3, Format("BackUp: Area %s is locked", tag.c_str()));
      BackUp(m);
      return;
    }
    ToBad(m, locked ? BadReason::kLockedArea : BadReason::kUnknownArea);
  }

 private:
  AreaIndexEntry* Entry(const std::string& tag) {
    const long pos = base_.store().index().Find(tag);
    return pos < 0 ? nullptr : &base_.store().index()[static_cast<size_t>(pos)];
  }

  void IntoArea(Message& m) {
    const AreaRecord& area = base_.slot(SlotId::kMain).area;
    m.dupe_reason = 0;
    if (cfg_.duplicates != 0) addition_ = CheckAndAdd(base_, m);
    if (area.dupe_ring == 0 || m.dupe_reason == 0) {
      if (Store(SlotId::kMain, m, BadReason::kNone)) {
        ++r_.stored;
        ++run_.totals.tossed;
        if (AreaIndexEntry* e = Entry(area.tag)) ++e->tossed;
      }
      return;
    }
    ++run_.totals.dupes;
    if (AreaIndexEntry* e = Entry(area.tag)) ++e->dupes;
    if (area.kill_dupes || (cfg_.kill_dupes && !area.own_dupe_setting)) {
      ++r_.dropped;
      return;
    }
    if (base_.dupe_locked() || !base_.slot(SlotId::kDupe).usable()) {
      run_.Log(3, "BackUp: DupeArea is locked");
      BackUp(m);
      return;
    }
    if (Store(SlotId::kDupe, m, BadReason::kNone)) ++r_.dupes;
  }

  void ToBad(Message& m, BadReason reason) {
    if (base_.bad_locked() || !base_.slot(SlotId::kBad).usable()) {
      run_.Log(3, "BackUp: BadArea is locked");
      BackUp(m);
      return;
    }
    if (Store(SlotId::kBad, m, reason)) ++r_.bad;
  }

  // Stores the message with the addresses it was kept with. An area that
  // does not take it (a damaged frame) sends it to the backup packet.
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
    Packet p = OpenBackupPacket(run_.files, run_.work_dir + "kvbackup.tkp", m.stored_orig,
                                cfg_.main_address(), "");
    PacketWriter writer(run_, cfg_, msgid_);
    writer.Write(p, nullptr, copy, WriteKind::kBackup);
    if (p.file.is_open()) p.file.Close();
    ++r_.backed_up;
  }

  Run& run_;
  const Config& cfg_;
  MessageBase& base_;
  MsgidCounter& msgid_;
  BadResult& r_;
  DupeAddition addition_;
};

}  // namespace

BadResult RunBad(Run& run, Config& cfg, MessageBase& base, MsgidCounter& msgid) {
  BadResult r;
  run.Log(4, "Toss from Bad Area");
  base.OpenBadAndDupeAreas();
  if (base.bad_locked()) {
    run.Log(4, "??? Tossing from Bad Area is impossible");
    CloseBadAndDupe(base, cfg);
    return r;
  }
  const AreaRecord bad_area = base.slot(SlotId::kBad).area;
  if (base.slot(SlotId::kBad).files().header.message_count == 0) {
    CloseBadAndDupe(base, cfg);
    run.Log(4, "Bad Area is empty");
    return r;
  }
  r.tossed = true;
  if (cfg.auto_create_from_bad) cfg.auto_create = true;
  if (File* spill = run.TempFile("temppkt.$$$")) spill->Truncate(0);

  Files& files = run.files;
  const std::string& path = bad_area.path;
  KeepLeftovers(run.io(), bad_area.tag, path);
  CloseBadAndDupe(base, cfg);
  MoveAside(files, path);
  base.OpenMoved(SlotId::kSecond, bad_area, AsideData(path), AsideIndex(path));
  base.OpenBadAndDupeAreas();

  BadToss toss(run, cfg, base, msgid, r);
  Message m(BufferKind::kExport);
  ReadOptions opt;
  opt.raw_control = true;
  r.unread = ForEachStoredMessage(base, SlotId::kSecond, opt, m,
                                  [&](Message& loaded) { toss.Place(loaded); });
  base.Close(SlotId::kMain, true);
  base.set_current_area_name({});
  base.Close(SlotId::kSecond, false);

  if (r.unread == 0) {
    RemoveAside(files, path);
  } else {
    r.kept = KeepAside(files, path);
    run.LogShow(1, Format("??? %u message(s) of Bad Area %s could not be read, its old files are "
                          "kept as %s.sqd and %s.sqi",
                          r.unread, bad_area.tag.c_str(), r.kept.c_str(), r.kept.c_str()));
  }
  CloseBadAndDupe(base, cfg);
  base.CloseSpill();
  return r;
}

}  // namespace kv
