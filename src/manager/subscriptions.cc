// Subscriptions: the commands that choose areas for the change list, the
// rescan, and applying the change list to the configuration files, with
// the orphaned and deleted areas, the area rules and the requests to the
// node's uplinks.

#include <algorithm>
#include <cerrno>

#include "config/numbers.h"
#include "ftn/line_ends.h"
#include "manager/area_line.h"
#include "manager/session.h"
#include "msgbase/autocreate.h"
#include "run/text.h"
#include "run/wildcard.h"

namespace kv {
namespace {

// Tags are cut to this width before they are stored in a change record or shown in a reply.
constexpr size_t kTagWidth = 59;

bool IsMask(std::string_view tag) { return tag.find_first_of("*?") != std::string_view::npos; }

bool SameGroupNoCase(char a, char b) { return AsciiUpper(a) == AsciiUpper(b); }

const char* Verb(ChangeOp op) {
  switch (op) {
    case ChangeOp::kAdd: return "added";
    case ChangeOp::kRemove: return "deleted";
    case ChangeOp::kPassivate: return "passivated";
    case ChangeOp::kActivate: return "activated";
  }
  return "";
}

// Returns the first entry with this address, or null when the address is not a configured uplink.
// The pointer leads into the configuration's own list.
const ManagerUplink* UplinkAt(const Config& cfg, const FtnAddress& addr) {
  for (const ManagerUplink& u : cfg.manager_uplinks)
    if (u.addr == addr) return &u;
  return nullptr;
}

// Whole entries are copied, so the other links keep their passive, locked and read-only marks. The
// source list is left as it was.
AddressList Without(const AddressList& links, const FtnAddress& addr) {
  AddressList out;
  for (const AddressEntry& e : links)
    if (!(e.address == addr)) out.Add(e);
  return out;
}

}  // namespace

FtnAddress UplinkOrigin(const Config& cfg, const FtnAddress& uplink) {
  // For uplink 2:5020/1 and own addresses 1:1/1 and 2:5030/7 this loop picks 2:5030/7. An uplink
  // 2:5030/7.3 is a point and passes this loop by; the next one then finds 2:5030/7, since it
  // compares zone, net and node and ignores the point.
  for (const AddressEntry& own : cfg.addresses)
    if (!own.address.is_point() && !uplink.is_point() && own.address.zone == uplink.zone)
      return own.address;
  for (const AddressEntry& own : cfg.addresses) {
    const FtnAddress& a = own.address;
    if (a.zone == uplink.zone && a.net == uplink.net && a.node == uplink.node) return a;
  }
  return cfg.main_address();
}

ReplyHeader UplinkHeader(const Config& cfg, const ManagerUplink& uplink) {
  ReplyHeader h;
  h.orig = UplinkOrigin(cfg, uplink.addr);
  h.dest = uplink.addr;
  h.attribute = kReplyAttribute;
  h.from = cfg.manager_forward_name;
  h.to = uplink.robot;
  // The password has to arrive unaltered, which is why messages with this header are split in a
  // style that leaves the Subject alone; a part number added to it would change the password.
  h.subject = uplink.password;
  return h;
}

// ---- choosing areas

void EchoManager::SelectAll(Session& s, ChangeOp op) {
  // The bulk mark keeps the later passes from reporting a refusal for areas the link did not name
  // itself, such as those it already has.
  for (size_t pos = 0; pos < catalog_.size(); ++pos)
    if (catalog_.IsEcho(pos) && Available(s, pos)) s.changes.Add(catalog_.entry(pos).tag, op, true);
}

void EchoManager::SelectGroups(Session& s, std::string_view groups, ChangeOp op) {
  // Letters the acting link has no right to are dropped first. If it holds A and B, "abz" becomes
  // "AB"; if nothing remains, no area is chosen.
  std::string chosen;
  for (char g : groups)
    if (HasGroup(cfg_, s.acting_link.groups, g)) chosen += AsciiUpper(g);
  if (chosen.empty()) return;
  for (size_t pos = 0; pos < catalog_.size(); ++pos) {
    if (!catalog_.IsEcho(pos)) continue;
    if (chosen.find(AsciiUpper(catalog_.entry(pos).group)) == std::string::npos) continue;
    s.changes.Add(catalog_.entry(pos).tag, op, true);
  }
}

void EchoManager::SelectTag(Session& s, std::string_view word, ChangeOp op) {
  const std::string tag = ToUpper(CutTo(word, kTagWidth));
  if (tag.empty()) return;
  // A plain tag is recorded even if the catalog does not know it, because it may stand on a
  // DeletedArea line or be offered by an uplink; ApplyChanges settles that or reports it as not
  // found. A mask can only stand for areas the catalog lists.
  if (!IsMask(tag)) {
    s.changes.Add(tag, op, false);
    return;
  }
  for (size_t pos = 0; pos < catalog_.size(); ++pos) {
    const AreaIndexEntry& e = catalog_.entry(pos);
    if (catalog_.IsEcho(pos) && Available(s, pos) && WildcardMatch(tag, e.tag))
      s.changes.Add(e.tag, op, true);
  }
}

void EchoManager::PassiveActive(Session& s, LineReader& lr, ChangeOp op) {
  const std::string_view next = lr.NextWord();
  if (next.empty() || StartsWithNoCase(next, "%All")) {
    SelectAll(s, op);
    return;
  }
  // Just the first character of the group word counts here, unlike SelectGroups, which takes a
  // whole string of groups.
  if (StartsWithNoCase(next, "%Group")) {
    const std::string_view group = lr.NextWord();
    if (group.empty() || !HasGroup(cfg_, s.acting_link.groups, group.front())) return;
    for (size_t pos = 0; pos < catalog_.size(); ++pos)
      if (catalog_.IsEcho(pos) && SameGroupNoCase(catalog_.entry(pos).group, group.front()))
        s.changes.Add(catalog_.entry(pos).tag, op, true);
    return;
  }
  // Unlike SelectTag, this drops a tag that the catalog does not hold without a word, since a link
  // cannot be passive in an area that is not there.
  const long pos = catalog_.Find(CutTo(next, kTagWidth));
  if (pos >= 0 && catalog_.IsEcho(static_cast<size_t>(pos)))
    s.changes.Add(catalog_.entry(static_cast<size_t>(pos)).tag, op, false);
}

void EchoManager::Rescan(Session& s, LineReader& lr) {
  if (!cfg_.manager_rescan) {
    run_.io.Log(9, "ReScan Request detected but ignored");
    return;
  }
  const std::string_view word = lr.NextWord();
  if (word.empty()) return;

  std::vector<size_t> chosen;
  const ManagerCommand c = FindCommand(word, word);
  if (c == ManagerCommand::kAll || c == ManagerCommand::kPlusAll) {
    for (size_t pos = 0; pos < catalog_.size(); ++pos)
      if (catalog_.IsEcho(pos) && Available(s, pos)) chosen.push_back(pos);
  } else if (c == ManagerCommand::kGroup || c == ManagerCommand::kPlusGroup) {
    std::string groups;
    for (char g : lr.NextWord())
      if (HasGroup(cfg_, s.acting_link.groups, g)) groups += AsciiUpper(g);
    for (size_t pos = 0; pos < catalog_.size() && !groups.empty(); ++pos)
      if (catalog_.IsEcho(pos) &&
          groups.find(AsciiUpper(catalog_.entry(pos).group)) != std::string::npos)
        chosen.push_back(pos);
  } else if (IsMask(word)) {
    for (size_t pos = 0; pos < catalog_.size(); ++pos)
      if (catalog_.IsEcho(pos) && Available(s, pos) && WildcardMatch(word, catalog_.entry(pos).tag))
        chosen.push_back(pos);
  } else if (c == ManagerCommand::kAreaTag) {
    const long pos = catalog_.Find(CutTo(word, kTagWidth));
    if (pos >= 0 && catalog_.IsEcho(static_cast<size_t>(pos)))
      chosen.push_back(static_cast<size_t>(pos));
  }
  const std::string_view age = lr.NextWord();
  const uint32_t days = age.empty() ? s.rescan_days : ParseNumber(age);
  run_.io.Log(9, "ReScan Request detected and processed");

  // Only areas the link reads are sent again: a rescan never gives a link
  // the messages of an area it is not linked to.
  RescanOrder order;
  order.link = s.acting;
  order.max_age_days = days;
  for (size_t pos : chosen) {
    const AreaRecord area = catalog_.Record(pos);
    const std::string& tag = catalog_.entry(pos).tag;
    if (!area.links.Contains(s.acting)) continue;
    if (std::find(order.tags.begin(), order.tags.end(), tag) == order.tags.end())
      order.tags.push_back(tag);
  }
  if (!order.tags.empty()) s.rescans.push_back(std::move(order));
}

// ---- applying the change list

bool EchoManager::Orphaned(const Session& s, bool passthrough, size_t links, bool changed) const {
  // Called for a line as it stands or with the link count after a change. A passthrough area with
  // an uplink and one reader has two links; when the reader leaves, one remains and the area is
  // orphaned. An untouched line counts as orphaned with one link or none. Requests of a link that
  // is itself an uplink never orphan an area.
  if (!cfg_.manager_kill_orphan || cfg_.manager_uplinks.empty()) return false;
  if (s.acting_link.uplink || !passthrough) return false;
  return changed ? links == 1 : links < 2;
}

void EchoManager::MarkOrphaned(const std::string& tag, const std::string& line, size_t keyword_end,
                               const AddressList& links, PassEffects& fx, std::string& out) {
  // The first link is taken as the area's supplier. It is sent a "-TAG" request only if it is a
  // configured uplink. Everything here goes into fx, so a pass that is thrown away unsubscribes
  // nothing. The caller adds the line end.
  if (!links.empty() && UplinkAt(cfg_, links[0].address) != nullptr)
    fx.uplink_requests.push_back({links[0].address, tag, false, false});
  fx.reported.push_back(
      Format("Echo Area %s (orphaned) marked as DeletedArea by Echo Manager", tag.c_str()));
  fx.deleted_tags.push_back(tag);
  out += DeletedAreaLine(line, keyword_end, Now());
}

void EchoManager::EditEchoArea(Session& s, const ConfigLine& line, PassEffects& fx,
                               std::string& out) {
  // Most lines of a large configuration are neither asked for nor can be
  // orphaned: they are copied without reading their links.
  if (!cfg_.manager_kill_orphan || cfg_.manager_uplinks.empty() || s.acting_link.uplink) {
    // The first scan skips the keyword, the second yields the tag. This shortcut is limited to
    // cases in which Orphaned would return false for any line.
    size_t pos = 0;
    ScanWord(line.text, &pos);
    if (s.changes.IndexOf(ScanWord(line.text, &pos)) < 0) {
      out += line.text;
      out += line.end;
      return;
    }
  }
  const AreaLine a = ParseAreaLine(line.text, cfg_.main_address(), false);
  const std::string tag = CutTo(a.tag, kTagWidth);
  const long ri = s.changes.IndexOf(a.tag);
  // The position comes from the request's list but the record from the pass's copy. That works
  // because RewriteAll copies the records in their order, so a pass must not add, drop or reorder
  // any.
  ChangeRecord* r = ri >= 0 ? &fx.records[static_cast<size_t>(ri)] : nullptr;
  // Used for lines the request does not change. They may still turn out to be orphaned, so
  // cleaning up happens even for areas nobody asked about; a line whose tag has a record that is
  // already past this stage is copied as it is.
  auto copy_or_orphan = [&](bool changed_by_request) {
    if (!changed_by_request && Orphaned(s, a.passthrough, a.links.size(), false)) {
      MarkOrphaned(tag, std::string(line.text), a.keyword_end, a.links, fx, out);
      out += line.end;
      return;
    }
    out += line.text;
    out += line.end;
  };
  // The files can be gone through several times for one request. Without this test a second pass
  // would meet the link it added in the first and report the area as already connected.
  if (r == nullptr ||
      (r->status != ChangeStatus::kNew && r->status != ChangeStatus::kApplyAfterRestore)) {
    copy_or_orphan(r != nullptr);
    return;
  }
  // Set before any refusal below, so a refused area counts as found: ApplyChanges neither asks an
  // uplink for it nor reports it as not found.
  r->status = r->status == ChangeStatus::kNew ? ChangeStatus::kApplied : ChangeStatus::kDone;

  const AddressEntry* me = a.links.Find(s.acting);
  if (me != nullptr && me->locked) {
    out += line.text;
    out += line.end;
    return;
  }
  // The area's group as this run knows it; an area added to the file
  // since the run started is judged by its own line.
  const long pos = catalog_.Find(a.tag);
  const char group = pos >= 0       ? catalog_.entry(static_cast<size_t>(pos)).group
                     : a.group != 0 ? a.group
                                    : cfg_.default_area.group;
  if (!HasGroup(cfg_, s.acting_link.groups, group)) {
    if (!r->bulk) fx.reply += Format("Area %s is not available for You\r\n", tag.c_str());
    copy_or_orphan(false);
    return;
  }

  const bool connected = me != nullptr;
  const bool passive = connected && me->passive;
  const char* refusal = nullptr;
  bool silent = false;
  switch (r->op) {
    case ChangeOp::kAdd:
      if (connected) refusal = "Area %s already connected for You\r\n";
      break;
    case ChangeOp::kRemove:
      if (!connected) refusal = "Area %s is not connected for You\r\n";
      break;
    case ChangeOp::kPassivate:
      if (passive) refusal = "Area %s is already passive for You\r\n";
      // Changing the passive mark in an area the link does not have is passed over without a
      // message, whether the tag was named or chosen in bulk.
      silent = !connected;
      break;
    case ChangeOp::kActivate:
      if (connected && !passive) refusal = "Area %s is already active for You\r\n";
      silent = !connected;
      break;
  }
  if (refusal != nullptr || silent) {
    if (refusal != nullptr && !r->bulk) fx.reply += Format(refusal, tag.c_str());
    copy_or_orphan(false);
    return;
  }

  // The change is made on a copy, as AreaLineWithLinks needs both the parsed line and the new
  // links. The entry is looked up again because me points into the old list; it is there, since
  // the silent case above has already returned for an unconnected link.
  AddressList links = a.links;
  switch (r->op) {
    case ChangeOp::kAdd: {
      AddressEntry e;
      e.address = s.acting;
      e.read_only = HasGroup(cfg_, s.acting_link.ro_groups, group);
      links.Add(e);
      break;
    }
    case ChangeOp::kRemove: links = Without(a.links, s.acting); break;
    case ChangeOp::kPassivate: links.Find(s.acting)->passive = true; break;
    case ChangeOp::kActivate:
      // Getting here means the link was passive, since an active one was refused above. SendRules
      // uses this mark to treat the activation like a new subscription.
      r->was_passive = true;
      links.Find(s.acting)->passive = false;
      break;
  }
  r->took_effect = true;
  fx.area_links.emplace_back(tag, links);
  const std::string changed = AreaLineWithLinks(a, links);
  // A link that asks for an area never leaves it orphaned.
  if (r->op != ChangeOp::kAdd && Orphaned(s, a.passthrough, links.size(), true))
    MarkOrphaned(tag, changed, a.keyword_end, links, fx, out);
  else
    out += changed;
  out += line.end;
  fx.reply += Format("Area %s %s\r\n", tag.c_str(), Verb(r->op));
}

void EchoManager::EditDeletedArea(Session& s, const ConfigLine& line, PassEffects& fx,
                                  std::string& out) {
  const AreaLine a = ParseAreaLine(line.text, cfg_.main_address(), true);
  const std::string tag = CutTo(a.tag, kTagWidth);
  const long ri = s.changes.IndexOf(a.tag);
  ChangeRecord* r = ri >= 0 ? &fx.records[static_cast<size_t>(ri)] : nullptr;
  // Drops the line by leaving it out of the output. Its files are merely listed here;
  // CommitEffects still checks whether another area uses them.
  auto expire = [&](long age) {
    fx.logged.push_back(Format("Expired DeletedArea %s keyword (%ld days) killed by Echo Manager",
                               tag.c_str(), age));
    if (cfg_.del_killed_passthru) fx.expired_bases.push_back(cfg_.path_map.Map(a.path));
  };

  if (r == nullptr || r->status == ChangeStatus::kNew) {
    const std::optional<long> age = DeletedAreaAge(a.date, Now());
    if (!age) {
      // A line whose date cannot be read is never dropped.
      fx.logged.push_back(Format("??? DeletedArea %s: date %s can't be read, the line is kept",
                                 tag.c_str(), CutTo(a.date, kTagWidth).c_str()));
    } else if (*age > static_cast<long>(cfg_.deleted_area_days)) {
      expire(*age);
      return;
    }
    if (r != nullptr) {
      // The line itself is copied unchanged in this pass. ApplyChanges decides, with the uplinks'
      // lists at hand, whether the next pass restores or drops it.
      r->status = ChangeStatus::kFoundDeleted;
      r->deleted_uplink = a.links.empty() ? FtnAddress{} : a.links[0].address;
    }
  } else if (r->status == ChangeStatus::kDropDeleted) {
    // The line goes because another uplink supplies the area, not because of its age; the 0 is
    // just the number shown in the log.
    expire(0);
    return;
  } else if (r->status == ChangeStatus::kRestore) {
    out += RestoredAreaLine(line.text, a.tag_begin);
    out += line.end;
    fx.reported.push_back(
        Format("Deleted Area %s restored to EchoArea by Echo Manager", tag.c_str()));
    // The line becomes an EchoArea line in this pass, but the link is added in a further one, once
    // ApplyChanges has moved the record to kApplyAfterRestore.
    r->status = ChangeStatus::kRestored;
    return;
  }
  out += line.text;
  out += line.end;
}

std::string EchoManager::EditAreas(Session& s, std::string_view old_text, PassEffects& fx) {
  std::string out;
  out.reserve(old_text.size() + 256);
  for (const ConfigLine& line : SplitConfigLines(old_text)) {
    size_t pos = 0;
    const std::string_view keyword = ScanWord(line.text, &pos);
    if (EqualsNoCase(keyword, "EchoArea")) {
      EditEchoArea(s, line, fx, out);
    } else if (EqualsNoCase(keyword, "DeletedArea")) {
      EditDeletedArea(s, line, fx, out);
    } else {
      out += line.text;
      out += line.end;
    }
  }
  return out;
}

bool EchoManager::DeletedFilesShared(const std::string& path) {
  // Reading all the records is put off until there is an expired base to check; later calls use
  // the same set.
  if (!live_paths_) {
    live_paths_.emplace();
    for (size_t pos = 0; pos < catalog_.size(); ++pos) {
      const int16_t type = catalog_.entry(pos).type;
      if (type >= kNetArea && type <= kLocalArea) live_paths_->insert(catalog_.Record(pos).path);
    }
  }
  return live_paths_->count(path) != 0;
}

void EchoManager::CommitEffects(Session& s, PassEffects& fx) {
  s.changes.records() = std::move(fx.records);
  s.reply += fx.reply;
  for (UplinkRequest& u : fx.uplink_requests) s.uplink_requests.push_back(std::move(u));
  // The report file takes the lines once the answer is committed.
  for (const std::string& line : fx.reported) {
    run_.io.Log(6, line);
    answer_.report_lines += line + "\r\n";
  }
  for (const std::string& line : fx.logged) run_.io.Log(6, line);
  // The rest of the run refuses mail for an area that is gone (once the
  // answer is committed).
  for (const std::string& tag : fx.deleted_tags) deleted_tags_.push_back(tag);
  for (auto& [tag, links] : fx.area_links)
    area_links_.emplace_back(std::move(tag), std::move(links));
  for (const std::string& base : fx.expired_bases) {
    // A base that an area of this run still uses is never removed.
    if (base.empty() || DeletedFilesShared(base)) continue;
    answer_.expired_bases.push_back(base);
  }
}

bool EchoManager::RewriteAll(Session& s) {
  const std::vector<std::string> set = ConfigFileSet(cfg_);
  for (const std::string& path : set) {
    PassEffects fx;
    const ConfigEdit edit = [&](std::string_view old_text) {
      fx = PassEffects{};
      fx.records = s.changes.records();
      return EditAreas(s, old_text, fx);
    };
    const RewriteResult result = config_stage_.Edit(path, BackupName(path, set), edit);
    if (result == RewriteResult::kChangedMeanwhile) {
      run_.io.LogShow(1, Format("??? Configuration file %s kept changing while it was rewritten, "
                                "left as it is",
                                path.c_str()));
      s.reply +=
          "\r\nThe configuration is being edited by the sysop: the rest of your request was not "
          "carried out. Please send it again later.\r\n";
      return false;
    }
    if (result == RewriteResult::kRewritten) outcome_.config_changed = true;
    CommitEffects(s, fx);
  }
  return true;
}

const ManagerUplink* EchoManager::OfferingUplink(std::string_view tag) {
  // The order of the configuration decides: if two uplinks offer the area, the first one gets the
  // request.
  for (const ManagerUplink& u : cfg_.manager_uplinks)
    if (uplinks_.Offers(u, tag)) return &u;
  return nullptr;
}

void EchoManager::QueueUplinkRequest(Session& s, const FtnAddress& uplink, const std::string& tag,
                                     bool add) {
  s.uplink_requests.push_back({uplink, tag, add, false});
}

void EchoManager::ApplyChanges(Session& s) {
  uplinks_.Forget();  // the lists are read afresh for every request
  s.reply = "Report of areas add/remove\r\n\r\n";
  bool complete = RewriteAll(s);
  // A request made for an uplink is settled from the configuration files alone and is not passed
  // on to other uplinks.
  const bool forward = !s.acting_link.uplink && !cfg_.manager_uplinks.empty();

  using S = ChangeStatus;
  std::vector<ChangeRecord>& records = s.changes.records();
  // A deleted area that its own uplink still offers goes from kFoundDeleted to kRestore, is
  // rewritten to kRestored, then becomes kApplyAfterRestore and ends as kDone when its EchoArea
  // line takes the link. If another uplink offers it, it becomes kDropDeleted, and after the
  // rewrite the same record reaches the branch that reports it as added. Removals and unoffered
  // tags end as not found.
  for (size_t i = 0; complete && i < records.size(); ++i) {
    ChangeRecord& r = records[i];
    if (r.status == S::kApplied || r.status == S::kDone || r.status == S::kNotFound ||
        r.status == S::kApplyAfterRestore)
      continue;
    bool again = false;
    if (r.op == ChangeOp::kAdd && forward) {
      // The area's own uplink brings back a deleted area that it still offers.
      const ManagerUplink* own = nullptr;
      if (r.status == S::kFoundDeleted || r.status == S::kRestored) {
        own = UplinkAt(cfg_, r.deleted_uplink);
        if (own != nullptr && !uplinks_.Offers(*own, r.tag)) own = nullptr;
      }
      if (own != nullptr && r.status == S::kFoundDeleted) {
        r.status = S::kRestore;
        again = true;
      } else if (own != nullptr && r.status == S::kRestored) {
        QueueUplinkRequest(s, own->addr, r.tag, true);
        r.status = S::kApplyAfterRestore;
        again = true;
      } else if (const ManagerUplink* up = OfferingUplink(r.tag)) {
        if (r.status == S::kFoundDeleted) {
          r.status = S::kDropDeleted;
          again = true;
        } else {
          s.reply += Format("Area %s added\r\n", r.tag.c_str());
          QueueUplinkRequest(s, up->addr, r.tag, true);
          // No pass found an EchoArea line for this tag, so nothing was edited for it; the answer
          // records the tag with its uplink and the address that asked.
          answer_.areas.push_back({r.tag, up->addr, s.acting});
          r.took_effect = true;
          r.status = S::kDone;
          continue;
        }
      }
    }
    if (again) {
      // The files are written again; the list is gone through from its start.
      complete = RewriteAll(s);
      // The increment of the loop wraps this to 0. RewriteAll has replaced the records, so r must
      // not be used after it, while records still refers to the list itself.
      i = static_cast<size_t>(-1);
      continue;
    }
    s.reply += Format("Area %s not found\r\n", r.tag.c_str());
    r.status = S::kNotFound;
  }
  // Sent even when a pass failed, so the requester learns what was done and why the rest was not.
  // It goes first because SendRules gathers its texts in the same s.reply.
  SendReply(s, "subscribe");
  SendRules(s);
  ForwardToUplinks(s);
}

void EchoManager::SendRules(Session& s) {
  if (!s.send_rules) return;
  for (const ChangeRecord& r : s.changes.records()) {
    const bool wanted = r.op == ChangeOp::kAdd || (r.op == ChangeOp::kActivate && r.was_passive);
    if (!wanted || !r.took_effect) continue;
    const long pos = catalog_.Find(r.tag);
    if (pos < 0) continue;
    File rules = run_.io.files.TryOpenRead(catalog_.Record(static_cast<size_t>(pos)).path + ".sqr");
    if (!rules.is_open()) continue;
    // The rules file becomes message text: its lines end in CR alone.
    LineEndState line_ends;
    char buf[4096];
    for (size_t n; (n = rules.Read(buf, sizeof buf)) > 0;)
      AppendFtnLineEnds(std::string_view(buf, n), line_ends, s.reply);
    SendReply(s, "send rules", /*with_template=*/false);
  }
}

void EchoManager::ForwardToUplinks(Session& s) {
  for (const ManagerUplink& u : cfg_.manager_uplinks) {
    std::string text;
    for (UplinkRequest& req : s.uplink_requests) {
      // The sent mark matters when two uplink entries share an address: the first takes the
      // requests and the second finds none. Adding one area and leaving another gives a text such
      // as "+NEWS\r-OLD\r", one message per uplink unless it has to be split.
      if (req.sent || !(req.uplink == u.addr)) continue;
      text += (req.add ? "+" : "-") + req.tag + "\r";
      req.sent = true;
    }
    if (text.empty()) continue;
    replies_.Request(UplinkHeader(cfg_, u), text, "forwarding", SplitStyle::kForwarding);
  }
  s.uplink_requests.clear();
}

}  // namespace kv
