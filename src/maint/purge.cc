#include "maint/purge.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "maint/area_files.h"
#include "msgbase/area_rewrite.h"
#include "run/dates.h"
#include "run/text.h"

namespace kv {
namespace {

// "%ldb -> %ldb, %d%%", or with the sizes in K from 1024 bytes on.
std::string Compression(uint64_t before, uint64_t after) {
  if (before < 1024) {
    return Format("%ldb -> %ldb, %d%%", static_cast<long>(before), static_cast<long>(after),
                  static_cast<int>(before == 0 ? 0 : after * 100 / before));
  }
  return Format("%ldK -> %ldK, %d%%", static_cast<long>(before / 1024),
                static_cast<long>(after / 1024), static_cast<int>(after / (before / 100)));
}

// Ages and the copy rules of the analysis modes.
class AgeRules {
 public:
  AgeRules(unsigned mode, uint16_t days, time_t now)
      : mode_(mode), days_(days), now_stamp_(StampOf(now)) {}

  uint16_t days() const { return days_; }
  // The analysis counts a message without arrival date as arriving now.
  bool Expired(uint32_t arrived) const {
    return days_ != 0 && arrived != 0 && DaysBetween(arrived, now_stamp_) >= days_;
  }
  // Modes 0 and 1 copy only messages whose arrival date shows them
  // younger than keep days; modes 2 and 3 copy what the analysis marked
  // young. Without keep days everything is copied.
  bool Copies(uint32_t arrived) const {
    if (days_ == 0) return true;
    if (mode_ >= 2) return !Expired(arrived);
    return arrived != 0 && DaysBetween(arrived, now_stamp_) < days_;
  }

 private:
  unsigned mode_;
  uint16_t days_;
  uint32_t now_stamp_;
};

// What the analysis decided.
struct Plan {
  bool squash = false;
  // Which positions are copied, decided ahead (modes 2 and 3, or a message
  // limit, which needs the number of messages copied in advance); empty
  // when the copy decides message by message.
  std::vector<bool> copy;
  uint32_t to_copy = 0;  // set bits of `copy`
};

// The analysis: whether to squash, and which messages stay when that is
// known only after reading every arrival.
Plan Analyse(AreaRewriter& area, const Config& cfg, const AreaRecord& record,
             const AgeRules& rules) {
  Plan plan;
  const unsigned mode = cfg.purge_analyse;
  const bool has_free = area.HasFreedRoom();
  const uint32_t free_room = has_free && mode == 3 ? area.CountFreedRoom() : 0;
  const bool limited = !record.passthrough && area.limit().max != 0;
  const bool analyse = rules.days() != 0 && (mode >= 2 || (mode == 1 && !has_free));
  bool squash = has_free || (mode == 0 && rules.days() != 0);

  // One pass over the arrivals: the copy bit of every message and the
  // expired ones. Mode 1 needs no more than the first expired message
  // unless the limit needs the count of what is copied.
  uint32_t expired = 0;
  if (analyse || (squash && limited)) {
    plan.copy.assign(area.positions(), false);
    area.Pass(PassRead::kArrivals, [&](const StoredPosition& p) {
      if (rules.Expired(p.arrival)) {
        ++expired;
        if (mode == 1 && !limited) return false;
      }
      if (rules.Copies(p.arrival)) {
        plan.copy[p.pos] = true;
        ++plan.to_copy;
      }
      return true;
    });
  }
  if (analyse) squash = has_free || expired != 0;
  if (mode == 3 &&
      (uint64_t{free_room} + expired) * 100 < uint64_t{cfg.purge_procents} * area.messages())
    squash = false;
  plan.squash = squash;
  // Modes 0 and 1 without a limit decide message by message.
  if (!limited && mode < 2) plan.copy.clear();
  return plan;
}

// Which messages the rewrite copies: those of the plan, or, without one,
// those the age rules keep; and of them, under a message limit, what
// storing the copies one by one would leave: the first `skip` copies stay,
// and of the rest the last ones, as many as the limit leaves room for.
struct Selection {
  Selection(const Plan& plan, const AgeRules& rules, MessageLimit limit, bool passthrough)
      : plan_(plan), rules_(rules) {
    const bool limited = !passthrough && limit.max != 0 && !plan.copy.empty();
    skip_ = limit.skip;
    const uint64_t room = std::max<uint64_t>(limit.max, skip_ + 1);
    tail_ = room - skip_;
    trims_ = limited && plan.to_copy > room;
  }

  KeepRule Rule() {
    return {[this](uint32_t pos, uint32_t) { return Ahead(pos); },
            [this](uint32_t arrival) { return rules_.Copies(arrival); }};
  }

 private:
  KeepMessage Ahead(uint32_t pos) {
    if (plan_.copy.empty()) return KeepMessage::kByArrival;
    if (!plan_.copy[pos]) return KeepMessage::kLeave;
    const uint64_t k = candidate_++;
    if (trims_ && k >= skip_ && k < plan_.to_copy - tail_) return KeepMessage::kLeave;
    return KeepMessage::kCopy;
  }

  const Plan& plan_;
  const AgeRules& rules_;
  uint64_t skip_ = 0;
  uint64_t tail_ = 0;
  bool trims_ = false;
  uint64_t candidate_ = 0;
};

}  // namespace

uint32_t RewriteKeeping(MessageBase& base, const std::function<bool(uint32_t)>& keep, time_t now) {
  std::unique_ptr<AreaRewriter> area = RewriterFor(base, SlotId::kMain);
  if (!area) {
    base.Close(SlotId::kMain, false);
    return 0;
  }
  const AreaRecord& record = base.slot(SlotId::kMain).area;
  Plan plan;
  plan.squash = true;
  plan.copy.assign(area->positions(), false);
  area->Pass(PassRead::kIds, [&](const StoredPosition& p) {
    if (keep(p.id)) {
      plan.copy[p.pos] = true;
      ++plan.to_copy;
    }
    return true;
  });
  const AgeRules rules(base.cfg().purge_analyse, record.days, now);
  Selection selection(plan, rules, area->limit(), record.passthrough);
  return area->Rewrite(selection.Rule(), now).copied;
}

std::string TotalCompressingLine(const PurgeTotals& totals) {
  if (totals.before == 0 || totals.after == 0) return {};
  return "Total compressing: " + Compression(totals.before, totals.after);
}

PurgeResult PurgeArea(MessageBase& base, PurgeTotals& totals, EchoList* echo_list, time_t now) {
  const RunIo io = base.io();
  PurgeResult r;
  // A base whose header does not hold was reported when it was opened;
  // it is left as it is.
  std::unique_ptr<AreaRewriter> area = RewriterFor(base, SlotId::kMain);
  if (!area) {
    base.Close(SlotId::kMain, false);
    return r;
  }
  const AreaRecord record = base.slot(SlotId::kMain).area;

  // Files left aside by a run that ended early: an unfinished squash, or,
  // for BadArea, messages that a BAD run had not placed yet; those stay.
  if (record.type == kBadArea)
    KeepLeftovers(io, record);
  else
    RemoveAside(io.files, record);

  r.messages_before = area->messages();
  const AreaSize size = area->Size();
  r.bytes_before = size.bytes;
  if (base.cfg().purge_last_read) area->LowerLastRead(r.messages_before);
  if (size.empty) {
    base.Close(SlotId::kMain, false);
    return r;
  }

  const AgeRules rules(base.cfg().purge_analyse, record.days, now);
  const Plan plan = Analyse(*area, base.cfg(), record, rules);
  if (!plan.squash) {
    r.damaged = area->damaged();
    base.Close(SlotId::kMain, false);
    return r;
  }

  Selection selection(plan, rules, area->limit(), record.passthrough);
  const RewriteResult rw = area->Rewrite(selection.Rule(), now);
  r.squashed = true;
  r.copied = rw.copied;
  r.damaged = rw.damaged;
  r.bytes_after = rw.bytes_after;
  if (!rw.removed && echo_list != nullptr && r.copied != 0) echo_list->Add(record.tag);

  if (r.copied == r.messages_before && r.bytes_after >= r.bytes_before) return r;
  totals.before += r.bytes_before;
  totals.after += r.bytes_after;
  const std::string line =
      Format("Purge %s: %ld -> %ld (", record.tag.c_str(), static_cast<long>(r.messages_before),
             static_cast<long>(r.copied)) +
      Compression(r.bytes_before, r.bytes_after) + ")";
  io.Log(1, line);
  io.Print(line + "\r\n");
  return r;
}

}  // namespace kv
