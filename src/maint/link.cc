#include "maint/link.h"

#include <unordered_map>
#include <vector>

#include "maint/link_work.h"
#include "run/text.h"

namespace kv {
namespace {

constexpr unsigned kNoLinking = 5;
constexpr size_t kTimEdSlots = 10;

// The area-by-area linker: every link computed anew from the keys.
class ByArea {
 public:
  ByArea(MessageBase& base, LinkWork& w) : base_(base), m_(w.msgs), k_(w.keys) {
    for (uint32_t i = 0; i < m_.size(); ++i) {
      if (m_[i].locator == 0) continue;
      uid_.emplace(m_[i].id, i);
      m_[i].links.fill(0);
    }
  }

  void Chains(unsigned type) {
    // The messages of each key, in index order.
    std::unordered_map<uint32_t, std::vector<uint32_t>> by_key;
    for (uint32_t i = 0; i < m_.size(); ++i) {
      const uint32_t key = type == 2 ? k_[i].subject_key : k_[i].reply;
      if (m_[i].locator != 0 && (type == 2 || key != 0)) by_key[key].push_back(i);
    }
    if (type == 2) {
      // Each message is followed by the next one with its subject.
      for (const auto& [key, list] : by_key)
        for (size_t k = 0; k + 1 < list.size() && !stop_; ++k) LinkAfter(list[k], list[k + 1]);
      return;
    }
    for (uint32_t i = 0; i < m_.size() && !stop_; ++i) {
      if (m_[i].locator == 0 || k_[i].msgid == 0) continue;
      auto it = by_key.find(k_[i].msgid);
      if (it == by_key.end()) continue;
      for (uint32_t j : it->second)
        if (j != i) LinkAfter(i, j);
    }
    if (type != 1) return;
    // Replies to one message that is not in the area follow each other.
    for (uint32_t i = 0; i < m_.size() && !stop_; ++i) {
      if (m_[i].locator == 0 || k_[i].reply == 0) continue;
      for (uint32_t j : by_key[k_[i].reply])
        if (j > i) LinkAfter(i, j);
    }
  }

  // TimEd: each parent lists up to ten direct replies in index order;
  // every reply names its parent.
  void Replies() {
    std::unordered_map<uint32_t, std::vector<uint32_t>> by_reply;
    for (uint32_t j = 0; j < m_.size(); ++j)
      if (m_[j].locator != 0 && k_[j].reply != 0) by_reply[k_[j].reply].push_back(j);
    for (uint32_t i = 0; i < m_.size(); ++i) {
      if (m_[i].locator == 0 || k_[i].msgid == 0) continue;
      auto it = by_reply.find(k_[i].msgid);
      if (it == by_reply.end()) continue;
      size_t slot = 0;
      for (uint32_t j : it->second) {
        if (j == i) continue;
        if (slot < kTimEdSlots) m_[i].links[kFirstReply + slot++] = m_[j].id;
        m_[j].links[kReplyTo] = m_[i].id;
      }
    }
  }

  bool stopped() const { return stop_; }

 private:
  int64_t Find(uint32_t uid) const {
    auto it = uid_.find(uid);
    return it == uid_.end() ? -1 : it->second;
  }

  // The first message of the chain `i` is in, following reply-to fields.
  uint32_t Root(uint32_t i) const {
    for (size_t steps = 0; m_[i].links[kReplyTo] != 0 && steps < m_.size(); ++steps) {
      const int64_t up = Find(m_[i].links[kReplyTo]);
      if (up < 0) break;
      i = static_cast<uint32_t>(up);
    }
    return i;
  }

  // Puts `j` at the end of the chain that `i` is in (from `i` on). A
  // message that has its place already keeps it; a link that would close
  // a loop (j heads the chain of i) is not made.
  void LinkAfter(uint32_t i, uint32_t j) {
    if (m_[j].links[kReplyTo] != 0 || i == j) return;
    uint32_t last = i;
    for (size_t steps = 0; m_[last].links[kFirstReply] != 0; ++steps) {
      const int64_t next = Find(m_[last].links[kFirstReply]);
      if (next < 0) return;
      last = static_cast<uint32_t>(next);
      if (last == i || steps > m_.size()) {
        base_.io().LogShow(
            1, Format("??? Index/Chain loop in area %s (# %ld), use SQFix",
                      base_.slot(SlotId::kMain).area.tag.c_str(), static_cast<long>(i)));
        stop_ = true;
        return;
      }
    }
    if (Root(i) == j) return;
    m_[last].links[kFirstReply] = m_[j].id;
    m_[j].links[kReplyTo] = m_[last].id;
  }

  MessageBase& base_;
  std::vector<ReplyRecord>& m_;
  const std::vector<LinkKeys>& k_;
  std::unordered_map<uint32_t, uint32_t> uid_;
  bool stop_ = false;
};

}  // namespace

unsigned LinkTypeOf(const Config& cfg, const AreaRecord& area) {
  return area.reply_link != 0 ? area.reply_link : cfg.link_type + 1u;
}

LinkResult LinkByArea(MessageBase& base, unsigned link_type) {
  LinkResult r;
  LinkWork w;
  if (!LoadLinkWork(base, link_type, KeyStyle::kAreaByArea, &w)) {
    r.outcome = LinkOutcome::kDamaged;
    return r;
  }
  for (const ReplyRecord& m : w.msgs) r.messages += m.locator != 0;
  ByArea linker(base, w);
  if (link_type == 4)
    linker.Replies();
  else
    linker.Chains(link_type);
  r.changed = WriteChangedLinks(base, w);
  r.outcome = LinkOutcome::kLinked;
  return r;
}

LinkResult LinkArea(MessageBase& base, size_t pos, bool full_relink) {
  const Config& cfg = base.cfg();
  AreaRecord area = base.store().Read(pos);
  if (area.type == kNetArea) {
    if (!cfg.link_netmail) return {};
    return LinkNetmailArea(base.io(), cfg, area);
  }
  if (area.type != kEchoArea && area.type != kLocalArea) return {};
  if (area.passthrough) return {};
  const unsigned type = LinkTypeOf(cfg, area);
  if (type == 0 || type >= kNoLinking) return {};
  if (!AreaBaseExists(base.io().files, area)) return {};

  LinkResult r;
  if (base.Open(SlotId::kMain, std::move(area), /*with_ring=*/false, /*quiet=*/full_relink) ==
      OpenResult::kLocked) {
    r.outcome = LinkOutcome::kLocked;
    return r;
  }
  // A base whose header does not hold was reported when it was opened.
  if (!base.slot(SlotId::kMain).borrowed() && !base.Damaged(SlotId::kMain))
    r = full_relink ? LinkFast(base, type) : LinkByArea(base, type);
  base.Close(SlotId::kMain, false);
  return r;
}

}  // namespace kv
