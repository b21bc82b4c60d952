// The fast linker (LINKF): hash tables over the whole area, existing
// chains kept where they still hold, only changed headers written.

#include <string>
#include <unordered_map>
#include <vector>

#include "maint/link_work.h"
#include "run/text.h"

namespace kv {
namespace {

constexpr int32_t kNone = -1;

// Where a message stands in the threads being built.
struct ThreadNode {
  int32_t prev = kNone;
  int32_t next = kNone;
  int32_t head = kNone;  // first message of its thread; kNone while it has none
  int32_t last = kNone;  // for a head: the last message of its thread
  bool visited = false;
};

class Fast {
 public:
  explicit Fast(LinkWork& w) : w_(w), m_(w.msgs), k_(w.keys), t_(w.size()) {
    for (uint32_t i = 0; i < m_.size(); ++i) {
      if (m_[i].locator == 0) continue;
      uid_.emplace(m_[i].id, i);
      if (k_[i].msgid != 0) msgid_.emplace(k_[i].msgid, i);
    }
  }

  // Types 1 and 3: threads by MSGID and REPLY.
  void Chains(unsigned type, const std::function<void(uint32_t)>& progress) {
    const uint32_t real = static_cast<uint32_t>(w_.size());
    for (uint32_t m = 0; m < real; ++m) {
      if (m_[m].locator != 0 && !t_[m].visited) Thread(static_cast<int32_t>(m), type);
      if (progress) progress(m + 1);
    }
    EndThreads();
  }

  // Type 2: chains of equal subjects, in index order.
  void Subjects() {
    std::unordered_map<std::string, int32_t> heads;
    for (uint32_t i = 0; i < m_.size(); ++i) {
      ReplyRecord& m = m_[i];
      if (m.locator == 0) continue;
      if (m.links[kFirstReply] != 0 && m.links[kFirstReply] <= m.id) m.links[kFirstReply] = 0;
      const int32_t me = static_cast<int32_t>(i);
      auto [it, added] = heads.emplace(k_[i].subject, me);
      if (added) {
        t_[i].head = me;
        t_[i].last = me;
        m.links[kReplyTo] = 0;
        continue;
      }
      Append(it->second, me);
    }
    EndThreads();
  }

  // Type 4: each message lists its direct replies; each reply names its
  // parent. A slot that names a message which does not answer this one is
  // cleared.
  void Replies() {
    for (uint32_t i = 0; i < m_.size(); ++i) {
      ReplyRecord& m = m_[i];
      const LinkKeys& k = k_[i];
      if (m.locator == 0) continue;
      for (size_t s = kFirstReply; s < kFirstReply + kReplySlots; ++s) {
        if (m.links[s] == 0) continue;
        const int32_t n = Find(m.links[s]);
        if (n == kNone || k.msgid == 0 || k_[n].reply != k.msgid) m.links[s] = 0;
      }
      if (k.reply == 0) continue;
      auto parent = msgid_.find(k.reply);
      if (parent == msgid_.end() || m_[parent->second].locator == 0) {
        m.links[kReplyTo] = 0;
        continue;
      }
      ReplyRecord& p = m_[parent->second];
      m.links[kReplyTo] = p.id;
      bool listed = false;
      for (size_t s = kFirstReply; s < kFirstReply + kReplySlots; ++s) listed |= p.links[s] == m.id;
      for (size_t s = kFirstReply; s < kFirstReply + kReplySlots && !listed; ++s) {
        if (p.links[s] == 0) {
          p.links[s] = m.id;
          listed = true;
        }
      }
    }
  }

 private:
  int32_t Find(uint32_t uid) const {
    auto it = uid_.find(uid);
    return it == uid_.end() ? kNone : static_cast<int32_t>(it->second);
  }
  int32_t ByMsgid(uint32_t key) const {
    if (key == 0) return kNone;
    auto it = msgid_.find(key);
    return it == msgid_.end() ? kNone : static_cast<int32_t>(it->second);
  }

  // Links `c` after the last message of the thread headed by `head`.
  void Append(int32_t head, int32_t c) {
    const int32_t last = t_[head].last;
    m_[last].links[kFirstReply] = m_[c].id;
    m_[c].links[kReplyTo] = m_[last].id;
    t_[c].prev = last;
    t_[last].next = c;
    t_[c].head = head;
    t_[head].last = c;
  }

  // S heads a new thread, which takes over the chain already stored from
  // S on as far as it still holds: each next message must answer
  // something, not be S's own predecessor, and have no other predecessor.
  void Adopt(int32_t s) {
    t_[s].head = s;
    t_[s].last = s;
    t_[s].visited = true;
    int32_t x = s;
    for (size_t steps = 0; steps <= w_.size(); ++steps) {
      const uint32_t next_uid = m_[x].links[kFirstReply];
      if (next_uid == 0) return;
      const int32_t n = Find(next_uid);
      if (n == kNone) return;
      if (k_[n].reply != 0 && n != x && t_[n].next != x && t_[n].head == kNone &&
          (t_[n].prev == kNone || t_[n].prev == x)) {
        t_[x].next = n;
        t_[n].prev = x;
        t_[n].head = s;
        t_[n].visited = true;
        t_[s].last = n;
        x = n;
        continue;
      }
      m_[x].links[kFirstReply] = 0;
      return;
    }
  }

  // The thread of message M, found by walking up its REPLY keys.
  void Thread(int32_t m, unsigned type) {
    t_[m].visited = true;
    if (k_[m].reply == 0) {
      m_[m].links[kReplyTo] = 0;
      Adopt(m);
      return;
    }
    int32_t c = m;
    int32_t p = ByMsgid(k_[c].reply);
    while (p != kNone && !t_[p].visited) {
      m_[c].links[kReplyTo] = m_[p].id;
      m_[p].links[kFirstReply] = m_[c].id;
      t_[c].prev = p;
      t_[p].next = c;
      t_[p].visited = true;
      c = p;
      p = ByMsgid(k_[c].reply);
    }
    if (p != kNone && t_[p].head != kNone) {
      // P is in a thread built before: the chain from C down to M goes at
      // its end.
      const int32_t head = t_[p].head;
      const int32_t last = t_[head].last;
      m_[last].links[kFirstReply] = m_[c].id;
      m_[c].links[kReplyTo] = m_[last].id;
      t_[c].prev = last;
      t_[last].next = c;
      for (int32_t x = c; x != kNone; x = x == m ? kNone : t_[x].next) t_[x].head = head;
      t_[head].last = m;
      return;
    }
    // C is the topmost message. P, when there is one, belongs to this walk:
    // the REPLY keys go round in a circle, which is cut above C.
    m_[c].links[kReplyTo] = 0;
    if (type == 3 || k_[c].reply == 0 || p != kNone) {
      Adopt(c);
      return;
    }
    // C answers a message that is not in the area: a placeholder stands
    // for it, so that later answers to the same message join this thread.
    // Placeholders are never written.
    ReplyRecord placeholder;
    placeholder.links[kFirstReply] = m_[c].id;
    LinkKeys keys;
    keys.msgid = k_[c].reply;
    const int32_t x = static_cast<int32_t>(w_.size());
    msgid_[keys.msgid] = static_cast<uint32_t>(x);
    w_.Add(placeholder, std::move(keys));
    t_.push_back(ThreadNode{});
    Adopt(x);
  }

  // The last message of a thread names no next message.
  void EndThreads() {
    for (uint32_t i = 0; i < w_.size(); ++i) {
      if (t_[i].head != static_cast<int32_t>(i)) continue;
      ReplyRecord& last = m_[t_[i].last];
      if (last.locator != 0) last.links[kFirstReply] = 0;
    }
  }

  LinkWork& w_;
  std::vector<ReplyRecord>& m_;
  std::vector<LinkKeys>& k_;
  std::vector<ThreadNode> t_;
  std::unordered_map<uint32_t, uint32_t> uid_;
  std::unordered_map<uint32_t, uint32_t> msgid_;
};

uint32_t CountChanged(const LinkWork& w) {
  uint32_t n = 0;
  for (const ReplyRecord& m : w.msgs) n += m.locator != 0 && m.links != m.stored;
  return n;
}

}  // namespace

LinkResult LinkFast(MessageBase& base, unsigned link_type) {
  const RunIo io = base.io();
  const Config& cfg = base.cfg();
  const std::string& tag = base.slot(SlotId::kMain).area.tag;
  const unsigned step = cfg.link_fverb_step;
  if (!io.quiet) io.Print(Format("%-60s\r", tag.c_str()));

  LinkResult r;
  LinkWork w;
  auto read_progress = [&](uint32_t done, uint32_t count) {
    if (step != 0 && (done % step == 0 || done == count))
      io.Show(Format("%s: read %-6lu of %-6lu\r", tag.c_str(), static_cast<unsigned long>(done),
                     static_cast<unsigned long>(count)));
  };
  if (!LoadLinkWork(base, link_type, KeyStyle::kFast, &w, read_progress)) {
    r.outcome = LinkOutcome::kDamaged;
    return r;
  }
  for (const ReplyRecord& m : w.msgs) r.messages += m.locator != 0;
  if (link_type != 4) {
    for (ReplyRecord& m : w.msgs) std::fill(m.links.begin() + kFirstReply + 1, m.links.end(), 0);
  }

  const size_t real = w.size();
  auto link_progress = [&](uint32_t done) {
    if (step != 0 && (done % step == 0 || done == real))
      io.Show(Format("%s: linked %-6lu of %-6lu, changed %-6lu\r", tag.c_str(),
                     static_cast<unsigned long>(done), static_cast<unsigned long>(real),
                     static_cast<unsigned long>(CountChanged(w))));
  };
  Fast linker(w);
  if (link_type == 2) {
    linker.Subjects();
  } else if (link_type == 4) {
    linker.Replies();
  } else {
    linker.Chains(link_type, link_progress);
  }
  w.Resize(real);  // the placeholders go
  if (link_type == 2 || link_type == 4) link_progress(static_cast<uint32_t>(real));
  r.changed = WriteChangedLinks(base, w);
  r.outcome = LinkOutcome::kLinked;

  if (!io.quiet || step != 0) {
    io.Print(Format("%-78s\r%s: %lu of %lu\r\n", "", tag.c_str(),
                    static_cast<unsigned long>(r.changed), static_cast<unsigned long>(r.messages)));
  }
  if (r.changed != 0) {
    io.Log(1, Format("Linking %s: %lu of %lu", tag.c_str(), static_cast<unsigned long>(r.changed),
                     static_cast<unsigned long>(r.messages)));
  }
  return r;
}

}  // namespace kv
