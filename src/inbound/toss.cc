#include "inbound/toss.h"

#include <cerrno>

#include "context.h"
#include "ftn/chains.h"
#include "ftn/template.h"
#include "msgbase/autocreate.h"
#include "msgbase/netmail_writer.h"
#include "msgbase/squish_io.h"
#include "outbound/packet_writer.h"
#include "outbound/packets.h"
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

// The index entry of the area open in the main slot (for its counters).
AreaIndexEntry* MainEntry(Context& ctx) {
  TossState& t = ctx.toss;
  const std::string& tag = ctx.base.slot(SlotId::kMain).area.tag;
  if (t.area_pos < 0 || !EqualsNoCase(t.area_pos_tag, tag)) {
    t.area_pos = ctx.store.index().Find(tag);
    t.area_pos_tag = tag;
  }
  return t.area_pos < 0 ? nullptr : &ctx.store.index()[static_cast<size_t>(t.area_pos)];
}

// Area selection for the AREA line of an inbound message: consecutive
// messages for one area do not reopen it.
int SelectForMessage(Context& ctx, const std::string& tag) {
  TossState& t = ctx.toss;
  if (!t.last_area.empty() && EqualsNoCase(tag, t.last_area)) return t.last_result;
  int r = SelectAreaByName(ctx, tag, CreateKind::kByNode, t.packet.origin, t.packet.autocreate);
  t.last_result = r;
  if (r == kSelectNotDefined || r == kSelectRefused)
    t.last_area.clear();
  else
    t.last_area = tag;
  return r;
}

void NoteListed(Context& ctx, SlotId id) {
  AreaSlot& s = ctx.base.slot(id);
  if (s.listed) return;
  ctx.run.echo_list.Add(s.area.tag);
  s.listed = true;
}

// Stores the inbound message in a slot's area; a message the area cannot
// take (a damaged frame: the write hook has backed it up already) is never
// lost.
bool Store(Context& ctx, SlotId id, bool drop_area_line) {
  MessageBaseInputs& in = ctx.base.in;
  in.drop_first_area_line = drop_area_line;
  in.already_forwarded = false;
  WriteResult r = WriteMessage(ctx, id, ctx.inbound);
  in.drop_first_area_line = false;
  if (r == WriteResult::kStored) return true;
  if (r == WriteResult::kRefused) BackUpMessage(ctx, false);
  // The message's own area did not take it: its key must not stay in the
  // area's ring, or the copy in the backup packet would come back as a
  // dupe of itself.
  if (id == SlotId::kMain) Withdraw(ctx, ctx.toss.addition);
  return false;
}

void StoreInBad(Context& ctx, int reason) {
  Run& run = ctx.run;
  ++run.totals.bad;
  if (ctx.base.bad_locked) {
    run.Log(3, "BackUp: BadArea is locked");
    BackUpMessage(ctx, true);
    ++ctx.toss.counts.backed_up;
    return;
  }
  ctx.base.in.bad_reason = reason;
  if (Store(ctx, SlotId::kBad, false))
    ++ctx.toss.counts.bad;
  else
    ++ctx.toss.counts.backed_up;
}

bool NameMatches(const CarbonRule& r, const std::string& field) {
  if (r.exact) return field == r.name;
  return ToUpper(field).find(ToUpper(r.name)) != std::string::npos;
}

bool RuleMatches(const CarbonRule& r, const Message& m) {
  if (r.kind & 1) {
    if (r.by_address ? MatchesPattern(r.addr, m.reply_addr) : NameMatches(r, m.to)) return true;
  }
  if (r.kind & 2) {
    if (r.by_address) {
      bool zoned_msgid = m.FindKludge("\x01MSGID: ") != nullptr && !m.msgid_no_zone;
      if (zoned_msgid && MatchesPattern(r.addr, m.hdr.orig())) return true;
    } else if (NameMatches(r, m.from)) {
      return true;
    }
  }
  if ((r.kind & 4) && !r.by_address && NameMatches(r, m.subject)) return true;
  return false;
}

// An automatic reply of a carbon rule: the reply file merged with the
// message's fields, written as netmail to the message's author.
void WriteCarbonReply(Context& ctx, const CarbonRule& rule) {
  Run& run = ctx.run;
  File templ = run.files.TryOpenRead(rule.reply_file);
  if (!templ.is_open()) return;
  const Message& m = ctx.inbound;
  const AreaRecord& area = ctx.base.slot(SlotId::kMain).area;
  TemplateFields f{m.from,   "Velmora Tosser", m.subject,
                   area.tag, m.hdr.orig(),     area.address.address};
  TemplateEngine engine(run.files, ctx.cfg.translate_rus_hp);
  std::string work = run.program_dir + "kelvtmpl.$$$";
  File merged = engine.Merge(nullptr, templ, f, work);
  merged.Close();
  Message& n = ctx.netmail;
  n.Clear();
  n.hdr.set_orig(area.address.address);
  n.hdr.set_dest(m.hdr.orig());
  n.hdr.attribute = kAttrPrivate | kAttrKillSent | kAttrLocal;
  n.flags = n.hdr.attribute;
  n.from = "Velmora Tosser";
  n.to = m.from;
  n.subject = m.subject;
  NetmailInputs saved = ctx.netmail_writer.inputs;
  ctx.netmail_writer.inputs = NetmailInputs{};
  ctx.netmail_writer.inputs.work_file = work;
  WriteNetmail(ctx, ctx.netmail_writer, ctx.msgid, NetmailMode::kWorkFile);
  ctx.netmail_writer.inputs = saved;
  run.files.Remove(work);
  ctx.toss.netmail_created = true;
}

// D: the message goes into the area open in the main slot.
void TossIntoArea(Context& ctx) {
  Run& run = ctx.run;
  Message& m = ctx.inbound;
  ++run.totals.tossed;
  ++ctx.toss.packet_messages;
  if (AreaIndexEntry* e = MainEntry(ctx)) {
    ++e->tossed;
    if (ctx.cfg.toss_statistic) e->bytes_tossed += static_cast<uint32_t>(265 + m.text_length);
  }
  bool moved = ApplyCarbonRules(ctx, true);
  AreaSlot& main = ctx.base.slot(SlotId::kMain);
  if (moved) {
    NoteListed(ctx, SlotId::kMain);
    ++ctx.toss.counts.carbon_moved;
    return;
  }
  if (Store(ctx, SlotId::kMain, true))
    ++ctx.toss.counts.stored;
  else
    ++ctx.toss.counts.backed_up;
  (void)main;
}

// The dump logged before the run stops on an inconsistent area state.
void DebugDump(Context& ctx) {
  Run& run = ctx.run;
  const Message& m = ctx.inbound;
  auto tag = [&](SlotId s) { return ctx.base.slot(s).area.tag; };
  run.Log(11, "***** Debug at dead:");
  run.Log(11, "***** Newarea:  " + m.area);
  run.Log(11, "***** Persarea: " + tag(SlotId::kSecond));
  run.Log(11, "***** Badarea:  " + tag(SlotId::kBad));
  run.Log(11, "***** Dupearea: " + tag(SlotId::kDupe));
  run.Log(11, "***** Curarea:  " + tag(SlotId::kMain));
  run.Log(11, "***** Oldarea:  " + ctx.toss.last_area);
  run.Log(11, "***** Message parameters:");
  run.Log(11, "***** Packet parameters:");
  run.Log(11, "*** Packet from " + ToString(ctx.toss.packet.origin));
  run.Log(11, "***** Message parameters:");
  run.Log(11, "***** From: " + m.from);
  run.Log(11, "***** To: " + m.to);
  run.Log(11, "***** Subj: " + m.subject);
  run.Log(11, "***** Date: " + m.hdr.date);
  run.Log(11, "***** Kludges:");
  for (const Kludge& k : m.kludges) {
    std::string line = k.text;
    for (char& c : line)
      if (c == '\x01') c = '@';
    run.Log(11, line);
  }
}

// C: where an echomail message goes.
void TossEchomail(Context& ctx) {
  Run& run = ctx.run;
  const Config& cfg = ctx.cfg;
  Message& m = ctx.inbound;
  TossState& t = ctx.toss;
  // What the dupe test of an earlier message added is not this message's:
  // a backup of this one must never take it back.
  t.addition = DupeAddition{};
  int r = SelectForMessage(ctx, m.area);
  if (r == kSelectRefused) {
    run.Log(3, Format("Message in DeletedArea %s!", m.area.c_str()));
    ++t.counts.deleted_area;
    return;
  }
  if (r != 0) {
    bool locked = r > 0;
    if (locked && cfg.locked_area_behavior == kLockedBackUp) {
      run.Log(3, Format("BackUp: Area %s is locked", m.area.c_str()));
      BackUpMessage(ctx, true);
      ++t.counts.backed_up;
      return;
    }
    StoreInBad(ctx, locked ? kBadLockedArea : kBadUnknownArea);
    return;
  }
  const AreaRecord& area = ctx.base.slot(SlotId::kMain).area;
  const AddressEntry* link = area.links.Find(t.packet.origin);
  if (link != nullptr && link->read_only) {
    StoreInBad(ctx, kBadReadOnlyArea);
    return;
  }
  if (link == nullptr && !(t.packet.origin == area.address.address) && cfg.secure &&
      !t.backup_packet) {
    if (!EqualsNoCase(area.tag, m.area)) {
      DebugDump(ctx);
      RaiseFatal(FatalCode::kEmergency);
    }
    if (!ctx.base.bad_locked) {
      // StoreInBad logs the two BadArea lines; these tell which links the
      // area has.
      run.Log(10, "*** Packet was from " + ToString(t.packet.origin));
      run.Log(10,
              Format("*** Packet address was not found in links of area %s:", area.tag.c_str()));
      for (const AddressEntry& l : area.links) run.Log(10, "**** " + ToString(l.address));
      run.Log(11, Format("***** Debug info 2: [%s] [%s] [%s]", area.tag.c_str(),
                         ctx.base.slot(SlotId::kSecond).area.tag.c_str(), m.area.c_str()));
    }
    StoreInBad(ctx, kBadSecurityViolation);
    return;
  }
  // The duplicate test.
  if (m.dupe_reason != 2) t.addition = CheckAndAdd(ctx, m);
  if (area.dupe_ring == 0 || m.dupe_reason == 0) {
    TossIntoArea(ctx);
    return;
  }
  ++run.totals.dupes;
  if (AreaIndexEntry* e = MainEntry(ctx)) ++e->dupes;
  // An area defined before the Killdupes line keeps its flag clear, but
  // with Killdupes the run has no DupeArea open: its dupes are dropped too
  // rather than sent round the backup packet run after run.
  if (area.kill_dupes || (cfg.kill_dupes && !area.own_dupe_setting)) {
    ++t.counts.dupes_killed;
    return;
  }
  if (ctx.base.dupe_locked || !ctx.base.slot(SlotId::kDupe).usable()) {
    run.Log(3, "BackUp: DupeArea is locked");
    BackUpMessage(ctx, true);
    ++t.counts.backed_up;
    return;
  }
  if (cfg.log_level > 9)
    run.Log(10, Format("Moved to DupeArea, reason - %s",
                       m.dupe_reason == 2 ? "@PATH loop" : "CRC32 match"));
  if (Store(ctx, SlotId::kDupe, false))
    ++t.counts.dupes_stored;
  else
    ++t.counts.backed_up;
}

// G: netmail from a packet.
void TossNetmail(Context& ctx) {
  Run& run = ctx.run;
  ctx.toss.addition = DupeAddition{};
  CopyForNetmail(ctx.inbound, ctx.netmail);
  ++run.totals.tossed;
  Message& n = ctx.netmail;
  if (!ctx.cfg.IsOwnAddress(n.hdr.dest())) {
    // In transit: kept as *.msg for the netmail packer or the mailer.
    n.hdr.attribute |= kAttrInTransit;
    n.flags |= kAttrInTransit;
  }
  NetmailOutcome out = WriteNetmail(ctx, ctx.netmail_writer, ctx.msgid, NetmailMode::kInbound);
  switch (out.result) {
    case NetmailResult::kWritten:
      ++ctx.toss.counts.netmail;
      ctx.toss.netmail_created = true;
      break;
    case NetmailResult::kMoved: ++ctx.toss.counts.carbon_moved; break;
    case NetmailResult::kDuplicate: break;  // counted and stored by the duplicate hook
  }
}

}  // namespace

bool TossNetmailDupe(Context& ctx, Message& n, const NetmailTarget& target) {
  if (!CheckNetmailDupe(ctx, n, target.dir)) return false;
  Run& run = ctx.run;
  TossState& t = ctx.toss;
  // Counted as a dupe instead of as tossed.
  if (run.totals.tossed > 0) --run.totals.tossed;
  ++run.totals.dupes;
  if (target.area_pos >= 0) ++ctx.store.index()[static_cast<size_t>(target.area_pos)].dupes;
  if (ctx.cfg.kill_dupes) {
    ++t.counts.dupes_killed;
    return true;
  }
  if (ctx.base.dupe_locked || !ctx.base.slot(SlotId::kDupe).usable()) {
    run.Log(3, "BackUp: DupeArea is locked");
    BackUpMessage(ctx, false);
    ++t.counts.backed_up;
    return true;
  }
  if (Store(ctx, SlotId::kDupe, false))
    ++t.counts.netmail_dupes;
  else
    ++t.counts.backed_up;
  return true;
}

bool IsBackupPacketName(const std::string& name) { return EqualsNoCase(name, "kvbackup.pkt"); }

bool ApplyCarbonRules(Context& ctx, bool toss) {
  const Config& cfg = ctx.cfg;
  if (cfg.carbon_rules.empty()) return false;
  AreaSlot& main = ctx.base.slot(SlotId::kMain);
  if (main.area.passthrough && cfg.do_not_carbon_from_passthru) return false;
  Message& m = ctx.inbound;
  bool moved = false;
  std::vector<std::string> copied;
  std::string current = ctx.base.current_area_name;
  for (const CarbonRule& rule : cfg.carbon_rules) {
    if (!RuleMatches(rule, m)) continue;
    bool copy_there = false;
    for (const std::string& c : copied) copy_there = copy_there || EqualsNoCase(c, rule.area);
    if (!copy_there) {
      int r = SelectAreaByName(ctx, rule.area, CreateKind::kPersonal, ctx.toss.packet.origin, true);
      if (r == 0) {
        ++ctx.run.totals.personal;
        ctx.base.in.carbon_copy = true;
        Store(ctx, SlotId::kSecond, false);
        ctx.base.in.carbon_copy = false;
        copied.push_back(rule.area);
        copy_there = true;
      }
    }
    // Only CarbonMove moves (the Exact form copies), and only a message
    // that its target holds: a target that is the message's own area, or
    // one that cannot be opened, leaves the message where it is.
    if (rule.move && !rule.exact && copy_there) moved = true;
    if (toss && !rule.reply_file.empty()) WriteCarbonReply(ctx, rule);
  }
  ctx.base.current_area_name = current;
  return moved;
}

void BackUpMessage(Context& ctx, bool withdraw) {
  Run& run = ctx.run;
  const PacketState& ps = ctx.toss.packet;
  Packet p = OpenBackupPacket(run.files, run.work_dir + "kvbackup.tkp", ps.origin,
                              ctx.cfg.main_address(), ps.password);
  PacketWriter writer(run, ctx.cfg, ctx.msgid);
  writer.Write(p, nullptr, ctx.inbound, WriteKind::kBackup);
  if (p.file.is_open()) p.file.Close();
  if (withdraw) Withdraw(ctx, ctx.toss.addition);
}

TossResult TossPacket(Context& ctx, const std::string& path, InboundKind kind) {
  Run& run = ctx.run;
  const Config& cfg = ctx.cfg;
  TossState& t = ctx.toss;
  File f = run.files.TryOpenRead(path);
  if (!f.is_open()) return kTossCannotOpen;
  uint64_t size = f.Length();
  File* spill = run.TempFile("temppkt.$$$");
  if (spill == nullptr) RaiseFatal(FatalCode::kInternal, "temppkt.$$$");
  PacketReader reader(run, cfg, f, *spill, cfg.buffers);
  t.packet = PacketState{};
  t.packet.name = BaseName(path);
  // Only our own backup packet, which waits in the work directory, is
  // spared the Secure test: a packet that a remote system names so in an
  // inbound directory is not.
  t.backup_packet = kind == InboundKind::kWorkDir && IsBackupPacketName(t.packet.name);
  if (!reader.ReadHeader(t.packet)) return kTossProcessed;
  PacketCheck check = reader.Check(t.packet);
  if (check == kPacketNotForUs) return kTossNotForUs;
  if (check == kPacketWrongPassword) return kTossWrongPassword;
  const PacketState& ps = t.packet;
  run.Show(Format("\r\n[%s] %s (%ld bytes) - %s\r\n", Label(kind), ps.name.c_str(),
                  static_cast<long>(size), ToString(ps.origin).c_str()));
  run.Log(3, Format("[%s] %s (%ld bytes) from %s to %s", Label(kind), ps.name.c_str(),
                    static_cast<long>(size), ToString(ps.origin).c_str(),
                    ToString(ps.destination).c_str()));
  ctx.base.in.packet_origin = ps.origin;
  t.last_area.clear();
  t.last_result = -1;
  t.packet_messages = 0;

  ControlContext cc{cfg, run, ps.origin, {}, {}, {}, &t.last_area};
  cc.select_area = [&](Message& m) { SelectForMessage(ctx, m.area); };
  cc.file_dir = [&]() {
    const AreaSlot& s = ctx.base.slot(SlotId::kMain);
    return s.usable() ? ctx.store.FileDir(s.area) : std::string();
  };
  auto current_area = [&]() -> const AreaRecord* {
    const AreaSlot& s = ctx.base.slot(SlotId::kMain);
    return t.last_result == 0 && s.usable() ? &s.area : nullptr;
  };
  bool last_echomail = false;
  Message& m = ctx.inbound;
  while (reader.Next(m, cc, t.packet, current_area)) {
    last_echomail = !m.netmail;
    if (m.netmail)
      TossNetmail(ctx);
    else
      TossEchomail(ctx);
    m.Release();
    m.attachments.clear();
  }
  if (last_echomail) {
    CloseArea(ctx, SlotId::kMain, true);
    ctx.base.current_area_name.clear();
    t.last_area.clear();
  }
  f.Close();
  return t.packet.damaged ? kTossDamaged : kTossProcessed;
}

}  // namespace kv
