#include "inbound/toss.h"

#include <cerrno>
#include <ctime>

#include "ftn/chains.h"
#include "ftn/control.h"
#include "msgbase/template_engine.h"
#include "outbound/packet_writer.h"
#include "outbound/packets.h"
#include "run/crc32.h"
#include "run/text.h"

namespace kv {
namespace {

const char* Label(InboundKind k) {
  switch (k) {
    case InboundKind::kSecure: return "Secure ";
    case InboundKind::kWorkDir: return "WorkDir";
    default: return "Inbound";
  }
}

bool NameMatches(const CarbonRule& r, const std::string& field) {
  if (r.exact) return field == r.name;
  return ToUpper(field).find(ToUpper(r.name)) != std::string::npos;
}

bool RuleMatches(const CarbonRule& r, const Message& m) {
  if (r.kind & kCarbonTo) {
    if (r.by_address ? MatchesPattern(r.addr, m.reply_addr) : NameMatches(r, m.to)) return true;
  }
  if (r.kind & kCarbonFrom) {
    if (r.by_address) {
      bool zoned_msgid = m.FindKludge("\x01MSGID: ") != nullptr && !m.msgid_no_zone;
      if (zoned_msgid && MatchesPattern(r.addr, m.hdr.orig())) return true;
    } else if (NameMatches(r, m.from)) {
      return true;
    }
  }
  if ((r.kind & kCarbonSubject) && !r.by_address && NameMatches(r, m.subject)) return true;
  return false;
}

// What a tossed message adds to its area's byte count (TossStatistic)
// besides its text: a fixed count for its header.
constexpr uint32_t kTossedHeaderBytes = 265;

}  // namespace

Toss::Toss(const InboundRun& run, const Config& cfg, AreaStore& store, MessageBase& base,
           NetmailWriter& netmail, MsgidCounter& msgid, AreaScanner* scanner)
    : run_(run),
      cfg_(cfg),
      store_(store),
      base_(base),
      netmail_(netmail),
      msgid_(msgid),
      scanner_(scanner),
      journal_(run.io.files, run.work_dir + "kvtoss.jnl") {
  base_.set_journal(&journal_);
  netmail_.set_journal(&journal_);
  if (scanner_ != nullptr) {
    scanner_->set_journal(&journal_);
    // An area never holds a message stored as exported whose forwarded
    // copies could still be cut back.
    journal_.set_before_area_commit([this] { FinishForwards(); });
  }
}

Toss::~Toss() {
  base_.set_journal(nullptr);
  netmail_.set_journal(nullptr);
  // A batch still open (the run is ending on a fatal error) is settled by
  // the next run.
  if (scanner_ != nullptr) scanner_->set_journal(nullptr);
}

void Toss::FinishForwards() {
  if (scanner_ != nullptr) scanner_->exporter().FinishForwards();
}

void Toss::RecoverJournal() {
  std::vector<JournalEntry> entries = journal_.Load();
  // Outbound batches first: packets cut back, marks made.
  if (scanner_ != nullptr) {
    scanner_->SettleBatches(entries);
  } else {
    for (const JournalEntry& e : entries)
      if (!e.done && e.target == JournalTarget::kOutbound)
        CutBackPacket(run_.io.files, e.name, e.offset);
  }
  std::vector<JournalEntry> effective;
  for (JournalEntry& e : entries) {
    if (e.target == JournalTarget::kOutbound || e.target == JournalTarget::kExport) continue;
    if (!e.done) {
      switch (e.target) {
        case JournalTarget::kArea: {
          // The commit took effect when its last message is in the index.
          const long pos = store_.index().Find(e.name);
          e.done = pos >= 0 && base_.HoldsMessage(store_.Read(static_cast<size_t>(pos)),
                                                  e.last_unique_id, e.last_frame);
          break;
        }
        case JournalTarget::kNetmail:
          // The work copy is gone once it has its number.
          e.done = !run_.io.files.Exists(e.name);
          run_.io.files.Remove(e.name);
          break;
        case JournalTarget::kForward:
        case JournalTarget::kOutbound:
        case JournalTarget::kExport: break;  // a forward record is its own done
        case JournalTarget::kBackup: {
          // What the append may have left behind is cut off: the message is
          // backed up anew.
          const int64_t length = run_.io.files.SizeOf(e.name);
          if (length > static_cast<int64_t>(e.offset)) {
            File f = run_.io.files.TryOpenOrCreate(e.name);
            if (f.is_open()) f.Truncate(e.offset);
          }
          break;
        }
      }
    }
    if (e.done) effective.push_back(std::move(e));
  }
  if (!entries.empty() || run_.io.files.Exists(journal_.path())) journal_.Restart(effective);
}

// The index entry of the area open in the main slot (for its counters).
// An area opened other than from the index is looked up by its tag.
AreaIndexEntry* Toss::MainEntry() {
  if (AreaIndexEntry* e = EntryOf(SlotId::kMain)) return e;
  const long pos = store_.index().Find(base_.slot(SlotId::kMain).area.tag);
  return pos < 0 ? nullptr : &store_.index()[static_cast<size_t>(pos)];
}

// The index entry of a slot's area when the slot was selected from the
// index: it is where the selection found it.
AreaIndexEntry* Toss::EntryOf(SlotId id) {
  const AreaSlot& s = base_.slot(id);
  if (s.index_pos >= store_.index().size()) return nullptr;
  AreaIndexEntry& e = store_.index()[s.index_pos];
  return e.tag == s.area.tag ? &e : nullptr;
}

void Toss::ListArea(SlotId id) {
  AreaIndexEntry* e = EntryOf(id);
  if (e != nullptr && e->listed) return;
  run_.echo_list.Add(base_.slot(id).area.tag);
  if (e != nullptr && run_.echo_list.is_open()) e->listed = true;
}

// Area selection for the AREA line of an inbound message: consecutive
// messages for one area do not reopen it.
AreaSelect Toss::SelectForMessage(const std::string& tag) {
  TossState& t = state_;
  if (!t.last_area.empty() && EqualsNoCase(tag, t.last_area)) return t.last_result;
  AreaSelect r =
      SelectAreaByName(base_, tag, CreateKind::kByNode, t.packet.origin, t.packet.autocreate);
  t.last_result = r;
  if (r == AreaSelect::kNotDefined || r == AreaSelect::kRefused)
    t.last_area.clear();
  else
    t.last_area = tag;
  return r;
}

// Files that travel with a packet message lie in the work directory; they
// move into the file directory of the message's own area. A message whose
// area is not open (netmail, an unknown or locked area) leaves them where
// they are, never in the directory of an area opened for another message.
void Toss::PlaceAttachments(const ControlResult& control) {
  Message& m = inbound_;
  for (const std::string& word : control.refused_attachments)
    run_.io.Log(1, RefusedAttachmentLine(word, m.area));
  if (m.attachments.empty()) return;
  const AreaSlot& s = base_.slot(SlotId::kMain);
  const bool own_area = !m.netmail && state_.last_result == AreaSelect::kOpen && s.usable();
  const std::string dir = own_area ? store_.FileDir(s.area) : std::string();
  ResolveAttachmentPaths(m, dir, run_.work_dir);
  for (const Attachment& a : m.attachments) {
    const std::string source = run_.work_dir + a.name;
    if (!own_area) {
      run_.io.Log(1, Format("??? Area %s is not open, attached file %s left in %s", m.area.c_str(),
                            a.name.c_str(), run_.work_dir.c_str()));
    } else if (dir.empty()) {
      run_.io.Log(1, Format("??? Area %s has no file directory, attached file %s left in %s",
                            m.area.c_str(), a.name.c_str(), run_.work_dir.c_str()));
    } else if (!run_.io.files.IsRegularFile(source)) {
      run_.io.Log(
          1, Format("??? Attached file %s not found in %s", a.name.c_str(), run_.work_dir.c_str()));
    } else {
      run_.io.files.MakeDirPath(dir);
      // A copy whose source could not be deleted still put the file in place.
      const MoveResult moved = run_.io.files.Move(source, a.path);
      if (moved != MoveResult::kMoved && moved != MoveResult::kSourceKept)
        run_.io.Log(
            1, Format("??? Can't move attached file %s to %s", source.c_str(), a.path.c_str()));
    }
  }
}

// Stores the inbound message in a slot's area; a message the area cannot
// take (a damaged frame, or an area without data file) goes to the backup
// packet, so that it is never lost.
bool Toss::Store(SlotId id, WriteOptions opt) {
  opt.origin = state_.packet.origin;
  opt.ordinal = ordinal_;
  opt.packet = journal_.current_packet();
  // An earlier toss of this packet stored the message here already.
  if (replay_ && journal_.Stored(ordinal_, JournalTarget::kArea, base_.slot(id).area.tag)) {
    ListArea(id);
    return true;
  }
  WriteResult r = WriteMessage(base_, id, inbound_, opt);
  if (r == WriteResult::kStored) {
    ListArea(id);
    return true;
  }
  BackUpMessage(false);
  // The message's own area did not take it: its key must not stay in the
  // area's ring, or the copy in the backup packet would come back as a
  // dupe of itself.
  if (id == SlotId::kMain) Withdraw(base_, state_.addition);
  return false;
}

void Toss::StoreInBad(BadReason reason) {
  ++run_.totals.bad;
  if (base_.bad_locked()) {
    run_.io.Log(3, "BackUp: BadArea is locked");
    BackUpMessage(true);
    ++state_.counts.backed_up;
    return;
  }
  WriteOptions opt;
  opt.bad_reason = reason;
  if (Store(SlotId::kBad, opt))
    ++state_.counts.bad;
  else
    ++state_.counts.backed_up;
}

// An automatic reply of a carbon rule: the reply file merged with the
// message's fields, written as netmail to the message's author.
void Toss::WriteCarbonReply(const CarbonRule& rule) {
  File templ = run_.io.files.TryOpenRead(rule.reply_file);
  if (!templ.is_open()) return;
  const Message& m = inbound_;
  const AreaRecord& area = base_.slot(SlotId::kMain).area;
  TemplateFields f{m.from,   "Velmora Tosser", m.subject,
                   area.tag, m.hdr.orig(),     area.address.address};
  TemplateEngine engine(run_.io.files, cfg_.translate_rus_hp, run_.io.files.Now());
  std::string work = run_.program_dir + "kelvtmpl.$$$";
  File merged = engine.Merge(nullptr, templ, f, work);
  merged.Close();
  Message& n = netmail_buffer_;
  n.Clear();
  n.hdr.set_orig(area.address.address);
  n.hdr.set_dest(m.hdr.orig());
  n.hdr.attribute = kAttrPrivate | kAttrKillSent | kAttrLocal;
  n.flags = n.hdr.attribute;
  n.from = "Velmora Tosser";
  n.to = m.from;
  n.subject = m.subject;
  NetmailInputs in;
  in.work_file = work;
  netmail_.Write(n, NetmailMode::kWorkFile, in);
  // A reply is made anew whenever its message is tossed: it is not in the
  // journal.
  run_.io.files.Remove(work);
  state_.netmail_created = true;
}

// Tosses the message into the area open in the main slot: counted,
// carbon-copied, forwarded to the area's links, then stored (or only
// passed on, for a pass-through area or a message a carbon rule moved).
void Toss::TossIntoArea() {
  Message& m = inbound_;
  ++run_.totals.tossed;
  ++state_.packet_messages;
  if (AreaIndexEntry* e = MainEntry()) {
    ++e->tossed;
    if (cfg_.toss_statistic)
      e->bytes_tossed += static_cast<uint32_t>(kTossedHeaderBytes + m.text_length);
  }
  const bool moved = ApplyCarbonRules(true);
  const AreaRecord& area = base_.slot(SlotId::kMain).area;
  // Forwarded at once to the links that have not seen it; stored as
  // exported afterwards, so that the scan does not send it again.
  const bool forward = forwarding() && area.links.size() > 1;
  // A message that an earlier toss of this packet forwarded in a batch
  // that closed went out with that toss (an area holds it only after its
  // batch closed).
  const bool sent_before = replay_ && (journal_.StoredAt(ordinal_, JournalTarget::kForward) ||
                                       journal_.Stored(ordinal_, JournalTarget::kArea, area.tag));
  if (forward && !sent_before)
    scanner_->exporter().Export(area, m, WriteKind::kForward, MainEntry(), nullptr,
                                journal_.current_packet(), ordinal_);
  if (moved || (forwarding() && area.passthrough)) {
    ListArea(SlotId::kMain);
    if (moved)
      ++state_.counts.carbon_moved;
    else
      ++state_.counts.passed_through;
    return;
  }
  WriteOptions opt;
  opt.drop_area_line = true;
  opt.forwarded = forward;
  if (Store(SlotId::kMain, opt))
    ++state_.counts.stored;
  else
    ++state_.counts.backed_up;
}

// The dump logged before the run stops on an inconsistent area state.
void Toss::DebugDump() {
  const Message& m = inbound_;
  auto tag = [&](SlotId s) { return base_.slot(s).area.tag; };
  run_.io.Log(11, "***** Debug at dead:");
  run_.io.Log(11, "***** Newarea:  " + m.area);
  run_.io.Log(11, "***** Persarea: " + tag(SlotId::kSecond));
  run_.io.Log(11, "***** Badarea:  " + tag(SlotId::kBad));
  run_.io.Log(11, "***** Dupearea: " + tag(SlotId::kDupe));
  run_.io.Log(11, "***** Curarea:  " + tag(SlotId::kMain));
  run_.io.Log(11, "***** Oldarea:  " + state_.last_area);
  run_.io.Log(11, "***** Message parameters:");
  run_.io.Log(11, "***** Packet parameters:");
  run_.io.Log(11, "*** Packet from " + ToString(state_.packet.origin));
  run_.io.Log(11, "***** Message parameters:");
  run_.io.Log(11, "***** From: " + m.from);
  run_.io.Log(11, "***** To: " + m.to);
  run_.io.Log(11, "***** Subj: " + m.subject);
  run_.io.Log(11, "***** Date: " + m.hdr.date);
  run_.io.Log(11, "***** Kludges:");
  for (const Kludge& k : m.kludges) {
    std::string line = k.text;
    for (char& c : line)
      if (c == '\x01') c = '@';
    run_.io.Log(11, line);
  }
}

// Where an echomail message goes: into its area; into BadArea (an unknown,
// locked, read-only or insecure area); into DupeArea or nowhere (a
// duplicate, or a message of a deleted area); or into the backup packet
// (the area it needs is locked).
void Toss::TossEchomail() {
  Message& m = inbound_;
  TossState& t = state_;
  // What the dupe test of an earlier message added is not this message's:
  // a backup of this one must never take it back.
  t.addition = DupeAddition{};
  AreaSelect r = SelectForMessage(m.area);
  if (r == AreaSelect::kRefused) {
    run_.io.Log(3, Format("Message in DeletedArea %s!", m.area.c_str()));
    ++t.counts.deleted_area;
    return;
  }
  if (r != AreaSelect::kOpen) {
    bool locked = r == AreaSelect::kLocked;
    if (locked && cfg_.locked_area_behavior == kLockedBackUp) {
      run_.io.Log(3, Format("BackUp: Area %s is locked", m.area.c_str()));
      BackUpMessage(true);
      ++t.counts.backed_up;
      return;
    }
    StoreInBad(locked ? BadReason::kLockedArea : BadReason::kUnknownArea);
    return;
  }
  const AreaRecord& area = base_.slot(SlotId::kMain).area;
  const AddressEntry* link = area.links.Find(t.packet.origin);
  if (link != nullptr && link->read_only) {
    StoreInBad(BadReason::kReadOnlyArea);
    return;
  }
  if (link == nullptr && !(t.packet.origin == area.address.address) && cfg_.secure &&
      !t.backup_packet) {
    if (!EqualsNoCase(area.tag, m.area)) {
      DebugDump();
      RaiseFatal(FatalCode::kEmergency);
    }
    if (!base_.bad_locked()) {
      // StoreInBad logs the two BadArea lines; these tell which links the
      // area has.
      run_.io.Log(10, "*** Packet was from " + ToString(t.packet.origin));
      run_.io.Log(
          10, Format("*** Packet address was not found in links of area %s:", area.tag.c_str()));
      for (const AddressEntry& l : area.links) run_.io.Log(10, "**** " + ToString(l.address));
      run_.io.Log(11, Format("***** Debug info 2: [%s] [%s] [%s]", area.tag.c_str(),
                             base_.slot(SlotId::kSecond).area.tag.c_str(), m.area.c_str()));
    }
    StoreInBad(BadReason::kSecurityViolation);
    return;
  }
  // The mail that waits in the area goes out first: its local messages
  // are then in the dupe ring when one of them comes back.
  if (forwarding()) ExportAreaOnce();
  // The duplicate test. A message that an earlier toss of this packet
  // stored in some areas is no duplicate of itself; its key goes into the
  // ring all the same, in case that run stopped before it saved the ring.
  if (m.dupe_reason != kDupePathLoop || replay_) t.addition = CheckAndAdd(base_, m);
  if (replay_) m.dupe_reason = kNoDupe;
  if (area.dupe_ring == 0 || m.dupe_reason == kNoDupe) {
    TossIntoArea();
    return;
  }
  ++run_.totals.dupes;
  if (AreaIndexEntry* e = MainEntry()) ++e->dupes;
  // An area defined before the Killdupes line keeps its flag clear, but
  // with Killdupes the run has no DupeArea open: its dupes are dropped too
  // rather than sent round the backup packet run after run.
  if (area.kill_dupes || (cfg_.kill_dupes && !area.own_dupe_setting)) {
    ++t.counts.dupes_killed;
    return;
  }
  if (base_.dupe_locked() || !base_.slot(SlotId::kDupe).usable()) {
    run_.io.Log(3, "BackUp: DupeArea is locked");
    BackUpMessage(true);
    ++t.counts.backed_up;
    return;
  }
  if (cfg_.log_level > 9)
    run_.io.Log(10, Format("Moved to DupeArea, reason - %s",
                           m.dupe_reason == kDupePathLoop ? "@PATH loop" : "CRC32 match"));
  if (Store(SlotId::kDupe, WriteOptions{}))
    ++t.counts.dupes_stored;
  else
    ++t.counts.backed_up;
}

// Netmail from a packet: written as *.msg into the netmail directory, or
// kept out of it by a carbon rule that moves it, the duplicate check, or
// (in transit) its packet.
void Toss::TossNetmail() {
  state_.addition = DupeAddition{};
  Message& n = netmail_buffer_;
  CopyForNetmail(inbound_, n);
  ++run_.totals.tossed;
  if (!cfg_.IsOwnAddress(n.hdr.dest())) {
    // In transit: kept as *.msg for the netmail packer or the mailer.
    n.hdr.attribute |= kAttrInTransit;
    n.flags |= kAttrInTransit;
  }
  const NetmailTarget target = netmail_.Target(n.hdr);
  if (target.to_us) n.hdr.attribute &= static_cast<uint16_t>(~kAttrInTransit);
  // A carbon rule that moves the message, or the duplicate check, keeps
  // it out of the netmail directory.
  if (target.area_pos >= 0 && cfg_.carbon_from_netmail && ApplyCarbonRules(false)) {
    ++state_.counts.carbon_moved;
    return;
  }
  if (cfg_.netmail_dupes && TossNetmailDupe(n, target)) return;
  if (!target.to_us && !PackInTransit(n, target)) return;
  NetmailInputs in;
  in.ordinal = ordinal_;
  netmail_.Write(n, NetmailMode::kInbound, in);
  // Its key goes into the netmail ring only now that it is written, so
  // that a run that stops in between does not take it for a dupe later.
  if (cfg_.netmail_dupes) RecordNetmailKey(run_.io, cfg_, n, target.dir);
  ++state_.counts.netmail;
  state_.netmail_created = true;
}

// The netmail duplicate check of an inbound netmail: true for a
// duplicate, which is then counted as a dupe instead of as tossed and
// stored in DupeArea, dropped with Killdupes, or backed up when DupeArea
// is locked.
bool Toss::TossNetmailDupe(Message& n, const NetmailTarget& target) {
  if (!IsNetmailDupe(run_.io, cfg_, n, target.dir)) return false;
  TossState& t = state_;
  // Counted as a dupe instead of as tossed.
  if (run_.totals.tossed > 0) --run_.totals.tossed;
  ++run_.totals.dupes;
  if (target.area_pos >= 0) ++store_.index()[static_cast<size_t>(target.area_pos)].dupes;
  if (cfg_.kill_dupes) {
    ++t.counts.dupes_killed;
    return true;
  }
  if (base_.dupe_locked() || !base_.slot(SlotId::kDupe).usable()) {
    run_.io.Log(3, "BackUp: DupeArea is locked");
    BackUpMessage(false);
    ++t.counts.backed_up;
    return true;
  }
  if (Store(SlotId::kDupe, WriteOptions{}))
    ++t.counts.netmail_dupes;
  else
    ++t.counts.backed_up;
  return true;
}

// Before the first message the run tosses into an area, the area's
// waiting mail is exported (once per area and run).
void Toss::ExportAreaOnce() {
  AreaIndexEntry* e = MainEntry();
  if (e == nullptr || e->pre_export_done != 0) return;
  e->pre_export_done = 1;
  scanner_->ScanOpenArea(e);
}

// Netmail in transit, in a run that tosses and scans with PackNetmail:
// routed into a packet by its class. Class 0 (a flag that the mailer acts
// on: crash, hold, direct, file attached or requested, ...) and class 1
// (a plain message) are also kept as *.msg; class 2 (kill/sent, or
// KillInTransit) only when it could not be packed. A class 1 message is
// marked Sent only once it is in its packet: kept with Sent but unpacked
// (no route), nothing would ever send it. True when the *.msg is written.
bool Toss::PackInTransit(Message& n, const NetmailTarget& target) {
  // The flags that make a message class 0: those the mailer acts on
  // (crash, hold, direct, immediate, files attached or requested) and the
  // received, sent and orphan marks.
  constexpr uint32_t kMailerFlags = kAttrCrash | kAttrReceived | kAttrSent | kAttrFileAttached |
                                    kAttrOrphan | kAttrHold | kAttrDirect | kAttrFileRequest |
                                    kAttrFileUpdateRequest | kFlagImmediate;
  static_assert(kMailerFlags == 0x18E5E);
  enum class TransitClass {
    kMailerFlagged,  // class 0: kept as *.msg as well
    kPlain,          // class 1: kept as *.msg, marked Sent once packed
    kKillSent,       // class 2: kept as *.msg only when it could not be packed
  };
  if (!forwarding() || !cfg_.pack_netmail || cfg_.routes.NoTouch(n.hdr.dest())) return true;
  TransitClass netmail_class = TransitClass::kPlain;
  if ((n.flags & kMailerFlags) != 0)
    netmail_class = TransitClass::kMailerFlagged;
  else if ((n.flags & kAttrKillSent) != 0 || cfg_.kill_in_transit)
    netmail_class = TransitClass::kKillSent;
  AreaRecord area;
  AreaIndexEntry* stats = nullptr;
  if (target.area_pos >= 0) {
    area = store_.Read(static_cast<size_t>(target.area_pos));
    stats = &store_.index()[static_cast<size_t>(target.area_pos)];
  }
  // The message goes into its packet as a member of the forward batch,
  // which closes before its *.msg copy is written: a toss of the packet
  // again finds it sent and does not pack it twice.
  NetmailRouteKind route = NetmailRouteKind::kNode;
  if (!(replay_ && journal_.StoredAt(ordinal_, JournalTarget::kForward))) {
    Exporter& exporter = scanner_->exporter();
    const uint32_t packet = journal_.current_packet();
    const uint32_t ordinal = ordinal_;
    route = scanner_->netmail_packer().RouteAndWrite(
        n, target.area_pos >= 0 ? &area : nullptr, stats, run_.io.files.Now(),
        [&](Packet& p) { exporter.JoinForward(p, packet, ordinal); });
    FinishForwards();
  }
  if (route != NetmailRouteKind::kNode) return true;
  if (netmail_class == TransitClass::kKillSent) {
    ++state_.counts.netmail_packed;
    return false;
  }
  if (netmail_class == TransitClass::kPlain) {
    n.hdr.attribute |= kAttrSent;
    n.flags |= kAttrSent;
  }
  return true;
}

// After the first netmail of a run that tosses and scans with
// PackNetmail, the *.msg files waiting in every netmail area are packed.
void Toss::PackNetmailAreasOnce() {
  AreaIndex& index = store_.index();
  for (size_t i = 0; i < index.size(); ++i) {
    if (index[i].type != kNetArea || index[i].pre_export_done != 0) continue;
    index[i].pre_export_done = 1;
    scanner_->PackNetArea(i);
  }
}

bool IsBackupPacketName(const std::string& name) {
  return StartsWithNoCase(name, kBackupPrefix) &&
         name.size() >= kBackupPrefix.size() + kBackupSuffix.size() &&
         EqualsNoCase(std::string_view(name).substr(name.size() - kBackupSuffix.size()),
                      kBackupSuffix);
}

std::string Toss::BackupPacketPath(const FtnAddress& origin) const {
  return run_.work_dir + std::string(kBackupPrefix) +
         Format("-%u-%u-%u-%u", origin.zone, origin.net, origin.node, origin.point) +
         std::string(kBackupWriteSuffix);
}

bool Toss::StoredWhole() const {
  return journal_.StoredAt(ordinal_, JournalTarget::kBackup) ||
         journal_.StoredAt(ordinal_, JournalTarget::kNetmail) ||
         journal_.Stored(ordinal_, JournalTarget::kArea, base_.slot(SlotId::kBad).area.tag) ||
         journal_.Stored(ordinal_, JournalTarget::kArea, base_.slot(SlotId::kDupe).area.tag);
}

bool Toss::ApplyCarbonRules(bool toss) {
  if (cfg_.carbon_rules.empty()) return false;
  AreaSlot& main = base_.slot(SlotId::kMain);
  if (main.area.passthrough && cfg_.do_not_carbon_from_passthru) return false;
  Message& m = inbound_;
  bool moved = false;
  std::vector<std::string> copied;
  std::string current = base_.current_area_name();
  for (const CarbonRule& rule : cfg_.carbon_rules) {
    if (!RuleMatches(rule, m)) continue;
    bool copy_there = false;
    for (const std::string& c : copied) copy_there = copy_there || EqualsNoCase(c, rule.area);
    if (!copy_there) {
      AreaSelect r =
          SelectAreaByName(base_, rule.area, CreateKind::kPersonal, state_.packet.origin, true);
      if (r == AreaSelect::kOpen) {
        ++run_.totals.personal;
        WriteOptions opt;
        opt.carbon_copy = true;
        Store(SlotId::kSecond, opt);
        copied.push_back(rule.area);
        copy_there = true;
      }
    }
    // Only CarbonMove moves (the Exact form copies), and only a message
    // that its target holds: a target that is the message's own area, or
    // one that cannot be opened, leaves the message where it is.
    if (rule.move && !rule.exact && copy_there) moved = true;
    if (toss && !rule.reply_file.empty()) WriteCarbonReply(rule);
  }
  base_.set_current_area_name(current);
  return moved;
}

void Toss::BackUpMessage(bool withdraw) {
  const PacketState& ps = state_.packet;
  const std::string path = BackupPacketPath(ps.origin);
  Packet p = OpenBackupPacket(run_.io.files, path, ps.origin, cfg_.main_address(), ps.password);
  const uint32_t commit =
      ordinal_ != kNoOrdinal ? journal_.BeginBackup(ordinal_, path, p.length) : 0;
  PacketWriter writer(run_.io, cfg_, msgid_);
  writer.Write(p, nullptr, inbound_, WriteKind::kBackup, run_.io.files.Now());
  ClosePacket(p);
  if (commit != 0) journal_.Done(commit);
  if (withdraw) Withdraw(base_, state_.addition);
}

TossResult Toss::TossPacket(const std::string& path, InboundKind kind) {
  TossState& t = state_;
  File f = run_.io.files.TryOpenRead(path);
  if (!f.is_open()) return TossResult(TossStatus::kCannotOpen);
  uint64_t size = f.Length();
  File* spill = run_.temp.Find("temppkt.$$$");
  if (spill == nullptr) RaiseFatal(FatalCode::kInternal, "temppkt.$$$");
  PacketReader reader(run_.io, cfg_, f, *spill, cfg_.buffers, run_.program_name);
  t.packet = PacketState{};
  t.packet.name = BaseName(path);
  // Only our own backup packet, which waits in the work directory, is
  // spared the Secure test: a packet that a remote system names so in an
  // inbound directory is not.
  t.backup_packet = kind == InboundKind::kWorkDir && IsBackupPacketName(t.packet.name);
  // A file too short for a header holds nothing that could be tossed; it
  // is kept for the sysop like any other bad packet.
  if (!reader.ReadHeader(t.packet)) return TossResult(TossStatus::kNoHeader);
  PacketCheck check = reader.Check(t.packet);
  if (check == PacketCheck::kNotForUs) return TossResult(TossStatus::kNotForUs);
  if (check == PacketCheck::kWrongPassword) return TossResult(TossStatus::kWrongPassword);
  const PacketState& ps = t.packet;
  run_.io.Show(Format("\r\n[%s] %s (%ld bytes) - %s\r\n", Label(kind), ps.name.c_str(),
                      static_cast<long>(size), ToString(ps.origin).c_str()));
  run_.io.Log(3, Format("[%s] %s (%ld bytes) from %s to %s", Label(kind), ps.name.c_str(),
                        static_cast<long>(size), ToString(ps.origin).c_str(),
                        ToString(ps.destination).c_str()));
  t.last_area.clear();
  t.last_result = AreaSelect::kNotDefined;
  t.packet_messages = 0;

  // Messages are staged and reach the bases at commits, all or none of
  // an area's at once; a packet goes only once a commit holds all of its
  // messages, and the journal knows which of them an earlier toss of
  // this very packet stored.
  base_.set_stage_writes(true);
  TossResult result;
  {
    uint8_t head[PacketHeader::kEncodedSize] = {};
    const size_t got = f.PRead(0, head, sizeof head);
    result.packet =
        PacketIdentity{t.packet.name, size, Crc32Update(0, std::span<const uint8_t>(head, got))};
    journal_.StartPacket(result.packet);
  }
  uint32_t next_ordinal = 0;
  bool last_echomail = false;
  Message& m = inbound_;
  while (reader.Next(m, t.packet)) {
    // Between two messages memory may be made free by an early commit.
    base_.CommitIfFull();
    ordinal_ = next_ordinal++;
    replay_ = journal_.StoredAnywhere(ordinal_);
    if (replay_ && StoredWhole()) {
      // A netmail written by the stopped run may have missed its key.
      if (m.netmail && cfg_.netmail_dupes && journal_.StoredAt(ordinal_, JournalTarget::kNetmail))
        RecordNetmailKey(run_.io, cfg_, m, netmail_.Target(m.hdr).dir);
      ++t.counts.stored_before;
      m.Release();
      m.attachments.clear();
      continue;
    }
    const ControlResult& control = reader.control();
    // The AREA line selects the area before anything else is done with
    // the message; a message without one is netmail.
    if (!control.area_line)
      t.last_area.clear();
    else if (!m.netmail)
      SelectForMessage(m.area);
    PlaceAttachments(control);
    if (!m.netmail) {
      // The forward list and the path-loop test need the area's links.
      const AreaSlot& s = base_.slot(SlotId::kMain);
      const bool selected = t.last_result == AreaSelect::kOpen && s.usable();
      if (selected && s.area.links.size() >= 2 && (t.toss_and_scan || cfg_.dupe_look_path)) {
        const bool loop = BuildRoutingLists(m, reader.SeenByText(m), s.area, cfg_, ps.origin, true);
        if (loop && cfg_.log_level > 10) run_.io.Log(11, PathLoopLine(s.area.address.address));
      }
    }
    last_echomail = !m.netmail;
    if (m.netmail)
      TossNetmail();
    else
      TossEchomail();
    m.Release();
    m.attachments.clear();
    // The inbound message is gone from the spill file the netmail reader
    // shares.
    if (!last_echomail && forwarding() && cfg_.pack_netmail) PackNetmailAreasOnce();
  }
  ordinal_ = kNoOrdinal;
  replay_ = false;
  if (last_echomail) {
    base_.ReleaseSlot(SlotId::kMain);
    base_.set_current_area_name({});
    t.last_area.clear();
  }
  f.Close();
  // The messages wait, staged, for the caller's commit (CommitStaged),
  // which may come after later packets: the packet stays until then.
  result.status = t.packet.damaged ? TossStatus::kDamaged : TossStatus::kProcessed;
  result.damage_offset = t.packet.damage_offset;
  return result;
}

void Toss::PacketsDone(const std::vector<PacketIdentity>& packets) {
  if (packets.empty()) return;
  for (const PacketIdentity& p : packets) std::erase(kept_, p);
  journal_.FinishPackets(packets);
}

void Toss::PacketKept(const std::string& path, const PacketIdentity& packet) {
  run_.io.LogShow(1, Format("??? Packet %s is kept for a later run", path.c_str()));
  if (std::find(kept_.begin(), kept_.end(), packet) == kept_.end()) kept_.push_back(packet);
}

}  // namespace kv
