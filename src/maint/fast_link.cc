// The fast linker (LINKF): hash tables over the whole area, existing
// chains kept where they still hold, only changed headers written.

#include <string>
#include <unordered_map>
#include <vector>

#include "maint/link_work.h"
#include "msgbase/squish_area.h"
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
  explicit Fast(std::vector<LinkWork>& w) : w_(w), t_(w.size()) {
    for (uint32_t i = 0; i < w_.size(); ++i) {
      if (w_[i].offset == 0) continue;
      uid_.emplace(w_[i].uid, i);
      if (w_[i].msgid != 0) msgid_.emplace(w_[i].msgid, i);
    }
  }

  // Types 1 and 3: threads by MSGID and REPLY.
  void Chains(unsigned type, const std::function<void(uint32_t)>& progress) {
    const uint32_t real = static_cast<uint32_t>(w_.size());
    for (uint32_t m = 0; m < real; ++m) {
      if (w_[m].offset != 0 && !t_[m].visited) Thread(static_cast<int32_t>(m), type);
      if (progress) progress(m + 1);
    }
    EndThreads();
  }

  // Type 2: chains of equal subjects, in index order.
  void Subjects() {
    std::unordered_map<std::string, int32_t> heads;
    for (uint32_t i = 0; i < w_.size(); ++i) {
      LinkWork& m = w_[i];
      if (m.offset == 0) continue;
      if (m.links[kFirstReply] != 0 && m.links[kFirstReply] <= m.uid) m.links[kFirstReply] = 0;
      const int32_t me = static_cast<int32_t>(i);
      auto [it, added] = heads.emplace(m.subject, me);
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
    for (uint32_t i = 0; i < w_.size(); ++i) {
      LinkWork& m = w_[i];
      if (m.offset == 0) continue;
      for (size_t s = kFirstReply; s < kFirstReply + kReplySlots; ++s) {
        if (m.links[s] == 0) continue;
        const int32_t n = Find(m.links[s]);
        if (n == kNone || m.msgid == 0 || w_[n].reply != m.msgid) m.links[s] = 0;
      }
      if (m.reply == 0) continue;
      auto parent = msgid_.find(m.reply);
      if (parent == msgid_.end() || w_[parent->second].offset == 0) {
        m.links[kReplyTo] = 0;
        continue;
      }
      LinkWork& p = w_[parent->second];
      m.links[kReplyTo] = p.uid;
      bool listed = false;
      for (size_t s = kFirstReply; s < kFirstReply + kReplySlots; ++s)
        listed |= p.links[s] == m.uid;
      for (size_t s = kFirstReply; s < kFirstReply + kReplySlots && !listed; ++s) {
        if (p.links[s] == 0) {
          p.links[s] = m.uid;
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
    w_[last].links[kFirstReply] = w_[c].uid;
    w_[c].links[kReplyTo] = w_[last].uid;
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
      const uint32_t next_uid = w_[x].links[kFirstReply];
      if (next_uid == 0) return;
      const int32_t n = Find(next_uid);
      if (n == kNone) return;
      if (w_[n].reply != 0 && n != x && t_[n].next != x && t_[n].head == kNone &&
          (t_[n].prev == kNone || t_[n].prev == x)) {
        t_[x].next = n;
        t_[n].prev = x;
        t_[n].head = s;
        t_[n].visited = true;
        t_[s].last = n;
        x = n;
        continue;
      }
      w_[x].links[kFirstReply] = 0;
      return;
    }
  }

  // The thread of message M, found by walking up its REPLY keys.
  void Thread(int32_t m, unsigned type) {
    t_[m].visited = true;
    if (w_[m].reply == 0) {
      w_[m].links[kReplyTo] = 0;
      Adopt(m);
      return;
    }
    int32_t c = m;
    int32_t p = ByMsgid(w_[c].reply);
    while (p != kNone && !t_[p].visited) {
      w_[c].links[kReplyTo] = w_[p].uid;
      w_[p].links[kFirstReply] = w_[c].uid;
      t_[c].prev = p;
      t_[p].next = c;
      t_[p].visited = true;
      c = p;
      p = ByMsgid(w_[c].reply);
    }
    if (p != kNone && t_[p].head != kNone) {
      // P is in a thread built before: the chain from C down to M goes at
      // its end.
      const int32_t head = t_[p].head;
      const int32_t last = t_[head].last;
      w_[last].links[kFirstReply] = w_[c].uid;
      w_[c].links[kReplyTo] = w_[last].uid;
      t_[c].prev = last;
      t_[last].next = c;
      for (int32_t x = c; x != kNone; x = x == m ? kNone : t_[x].next) t_[x].head = head;
      t_[head].last = m;
      return;
    }
    // C is the topmost message. P, when there is one, belongs to this walk:
    // the REPLY keys go round in a circle, which is cut above C.
    w_[c].links[kReplyTo] = 0;
    if (type == 3 || w_[c].reply == 0 || p != kNone) {
      Adopt(c);
      return;
    }
    // C answers a message that is not in the area: a placeholder stands
    // for it, so that later answers to the same message join this thread.
    // Placeholders are never written.
    LinkWork placeholder;
    placeholder.msgid = w_[c].reply;
    placeholder.links[kFirstReply] = w_[c].uid;
    const int32_t x = static_cast<int32_t>(w_.size());
    w_.push_back(placeholder);
    t_.push_back(ThreadNode{});
    msgid_[placeholder.msgid] = static_cast<uint32_t>(x);
    Adopt(x);
  }

  // The last message of a thread names no next message.
  void EndThreads() {
    for (uint32_t i = 0; i < w_.size(); ++i) {
      if (t_[i].head != static_cast<int32_t>(i)) continue;
      LinkWork& last = w_[t_[i].last];
      if (last.offset != 0) last.links[kFirstReply] = 0;
    }
  }

  std::vector<LinkWork>& w_;
  std::vector<ThreadNode> t_;
  std::unordered_map<uint32_t, uint32_t> uid_;
  std::unordered_map<uint32_t, uint32_t> msgid_;
};

uint32_t CountChanged(const std::vector<LinkWork>& w) {
  uint32_t n = 0;
  for (const LinkWork& m : w) n += m.offset != 0 && m.links != m.stored;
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
  std::vector<LinkWork> w;
  const uint32_t count = SquishOf(base.slot(SlotId::kMain)).header.message_count;
  auto read_progress = [&](uint32_t done) {
    if (step != 0 && (done % step == 0 || done == count))
      io.Show(Format("%s: read %-6lu of %-6lu\r", tag.c_str(), static_cast<unsigned long>(done),
                     static_cast<unsigned long>(count)));
  };
  if (!LoadLinkWork(base, link_type, KeyStyle::kFast, &w, read_progress)) {
    r.outcome = LinkOutcome::kDamaged;
    return r;
  }
  for (const LinkWork& m : w) r.messages += m.offset != 0;
  if (link_type != 4) {
    for (LinkWork& m : w) std::fill(m.links.begin() + kFirstReply + 1, m.links.end(), 0);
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
  w.resize(real);  // the placeholders go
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
