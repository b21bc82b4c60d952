// LinkNetMail: the *.msg files of a netmail area linked by subject.

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "ftn/msg_format.h"
#include "maint/link_work.h"
#include "run/bytes.h"
#include "run/crc32.h"

namespace kv {
namespace {

constexpr uint32_t kStandardCount = 1024;

struct MsgLink {
  std::string path;
  uint64_t number = 0;
  uint32_t key = 0;
  uint16_t reply_to = 0, next_reply = 0;  // as stored
  uint16_t new_reply_to = 0, new_next_reply = 0;
};

uint64_t NumberOf(const std::string& name) {
  uint64_t n = 0;
  for (char c : name) {
    if (!std::isdigit(static_cast<unsigned char>(c))) break;
    n = n * 10 + static_cast<uint64_t>(c - '0');
    if (n > 0xFFFFFFFFu) break;
  }
  return n;
}

}  // namespace

LinkResult LinkNetmailArea(const RunIo& io, const Config& cfg, const AreaRecord& area) {
  Files& files = io.files;
  std::string dir = area.path;
  if (!dir.empty() && dir.back() != '/') dir.push_back('/');
  std::vector<MsgLink> msgs;
  for (const DirEntry& e : FindAll(files, dir + "*.msg")) {
    MsgLink m;
    m.path = e.path;
    m.number = NumberOf(e.name);
    msgs.push_back(std::move(m));
  }
  // By number, so that a message comes before the answers written after it,
  // whatever order the directory lists them in.
  std::stable_sort(msgs.begin(), msgs.end(),
                   [](const MsgLink& a, const MsgLink& b) { return a.number < b.number; });
  const uint32_t limit = cfg.link_netmail_size != 0 ? cfg.link_netmail_size : kStandardCount;
  if (msgs.size() > limit) msgs.resize(limit);

  std::vector<MsgLink> usable;
  for (MsgLink& m : msgs) {
    File f = files.TryOpenRead(m.path);
    if (!f.is_open()) continue;
    uint8_t raw[MsgFileHeader::kEncodedSize];
    if (f.ReadAt(0, raw, sizeof raw) != sizeof raw) continue;
    MsgFileHeader h;
    h.DecodeFrom(raw);
    m.key = Crc32Update(0, SubjectBody(h.subject, false, cfg.link_length));
    m.reply_to = h.reply_to;
    m.next_reply = h.next_reply;
    usable.push_back(std::move(m));
  }

  // Each message is followed by the next one with its subject.
  for (size_t i = 0; i < usable.size(); ++i) {
    for (size_t j = i + 1; j < usable.size(); ++j) {
      if (usable[j].key != usable[i].key) continue;
      usable[i].new_next_reply = static_cast<uint16_t>(usable[j].number);
      usable[j].new_reply_to = static_cast<uint16_t>(usable[i].number);
      break;
    }
  }

  LinkResult r;
  r.outcome = LinkOutcome::kLinked;
  r.messages = static_cast<uint32_t>(usable.size());
  for (const MsgLink& m : usable) {
    if (m.new_reply_to == m.reply_to && m.new_next_reply == m.next_reply) continue;
    File f = files.OpenExisting(m.path, Files::kReadWrite);
    if (!f.is_open()) continue;
    // Only the two fields: the rest of the header stays as its writer left it.
    uint8_t word[2];
    EncodeU16(word, m.new_reply_to);
    f.PWrite(MsgFileHeader::kReplyToOffset, word, sizeof word);
    EncodeU16(word, m.new_next_reply);
    f.PWrite(MsgFileHeader::kNextReplyOffset, word, sizeof word);
    f.Close();
    ++r.changed;
  }
  return r;
}

}  // namespace kv
