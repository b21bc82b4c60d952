#include "ftn/message.h"

#include <algorithm>
#include <cassert>
#include <utility>
#include <vector>

#include "run/text.h"

namespace kv {

void Message::Release() {
  kludges.clear();
  unknown_count = 0;
  unknown_size = 0;
  seenby.clear();
  path.clear();
  forward.Clear();
  text.clear();
  spilled = false;  // spill_path names the buffer's work file and stays
  spill_offset = 0;
  text_length = 0;
  body_length = 0;
  dropped_lf = 0;
}

void Message::Clear() {
  // The strings and lists that every message fills again keep their room,
  // so that reading message after message allocates less.
  Message fresh(kind);
  auto keep = [](auto& mine, auto& theirs) {
    mine.clear();
    std::swap(mine, theirs);
  };
  keep(to, fresh.to);
  keep(from, fresh.from);
  keep(subject, fresh.subject);
  keep(full_to, fresh.full_to);
  keep(full_from, fresh.full_from);
  keep(full_subject, fresh.full_subject);
  keep(kludges, fresh.kludges);
  keep(area, fresh.area);
  keep(seenby, fresh.seenby);
  keep(path, fresh.path);
  keep(text, fresh.text);
  *this = std::move(fresh);
}

uint64_t Message::ControlSize() const {
  uint64_t n = 0;
  for (const Kludge& k : kludges) n += k.text.size() + 1;
  return n;
}

const Kludge* Message::FindKludge(std::string_view prefix) const {
  for (const Kludge& k : kludges)
    if (StartsWith(k.text, prefix)) return &k;
  return nullptr;
}

namespace {

// The length of the longest front part of `piece` that ends with CR or LF,
// or the whole piece when it holds no line end (a line longer than the
// piece) or is the last one.
size_t CutAtLineEnd(std::string_view piece, bool last) {
  if (last) return piece.size();
  size_t end = piece.find_last_of("\r\n");
  return end == std::string_view::npos ? piece.size() : end + 1;
}

}  // namespace

void ForEachTextChunk(const Message& m, size_t chunk, const SpillReader& spill,
                      const TextPieceFn& fn) {
  chunk = std::max<size_t>(chunk, 1);
  if (!m.spilled) {
    std::string_view text = m.text;
    size_t pos = 0;
    while (pos < text.size()) {
      std::string_view piece = text.substr(pos, chunk);
      size_t n = CutAtLineEnd(piece, pos + piece.size() == text.size());
      fn(piece.substr(0, n));
      pos += n;
    }
    return;
  }

  assert(spill);
  std::vector<char> buf(chunk);
  uint64_t pos = 0;
  while (pos < m.text_length) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(chunk, m.text_length - pos));
    size_t got = spill(m.spill_offset + pos, buf.data(), want);
    if (got == 0) break;  // the file ends before the recorded length
    std::string_view piece(buf.data(), got);
    bool last = got < want || pos + got == m.text_length;
    size_t n = CutAtLineEnd(piece, last);
    fn(piece.substr(0, n));
    pos += n;
    if (got < want) break;
  }
}

void CopyForNetmail(const Message& src, Message& dst) {
  dst.hdr = src.hdr;
  dst.flags = src.flags;
  dst.to = src.to;
  dst.from = src.from;
  dst.subject = src.subject;
  dst.full_to = src.full_to;
  dst.full_from = src.full_from;
  dst.full_subject = src.full_subject;
  dst.kludges = src.kludges;
  dst.unknown_count = src.unknown_count;
  dst.unknown_size = src.unknown_size;
  dst.area = src.area;
  dst.netmail = src.netmail;
  dst.msgid_serial = src.msgid_serial;
  dst.reply_serial = src.reply_serial;
  dst.reply_addr = src.reply_addr;
  dst.msgid_no_zone = src.msgid_no_zone;
  dst.magic = src.magic;
  dst.dupe_reason = src.dupe_reason;
  dst.text = src.text;
  dst.spilled = src.spilled;
  dst.spill_path = src.spill_path;
  dst.spill_offset = src.spill_offset;
  dst.text_length = src.text_length;
  dst.body_length = src.body_length;
  dst.dropped_lf = src.dropped_lf;
}

}  // namespace kv
