// Stand-ins for functions another branch provides (message.cc and
// inbound/chains.cc); removed when the branches are merged.

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "msgbase/message.h"
#include "run/fatal.h"
#include "run/files.h"
#include "run/text.h"

namespace kv {

namespace {

// Returns how much of the piece to hand on: up to and including its last CR or LF, so that a line
// is not split between chunks. With "ab\rcd" that is 3. A piece without a line end goes whole, so
// a non-empty piece always moves the caller forward.
size_t CutAtLineEnd(std::string_view piece, bool last) {
  if (last) return piece.size();
  size_t end = piece.find_last_of("\r\n");
  return end == std::string_view::npos ? piece.size() : end + 1;
}

std::string ChainLines(const std::vector<NetNode>& list, const char* head) {
  std::string out;
  std::string line;
  unsigned last_net = 0;
  bool any = false;
  for (const NetNode& n : list) {
    if (n.drop) continue;
    // The net is written only where it changes: 5020/1, 5020/2, 5030/3 become " 5020/1 2 5030/3".
    std::string word = n.net != last_net || !any ? Format(" %u/%u", n.net, n.node) : Format(" %u", n.node);
    // The 76 counts the head but not the closing CR. A continuation line must name its net again,
    // even an unchanged one.
    if (any && line.size() + word.size() > 76) {
      out += line + "\r";
      line.clear();
      any = false;
      word = Format(" %u/%u", n.net, n.node);
    }
    if (!any) line = head;
    line += word;
    last_net = n.net;
    any = true;
  }
  if (any) out += line + "\r";
  return out;
}

}  // namespace

void ForEachTextChunk(const Message& m, size_t chunk,
                      const std::function<void(std::string_view)>& fn) {
  // With a chunk of 0 the loop over text in memory would never advance.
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
  int fd = ::open(m.spill_path.c_str(), O_RDONLY);
  if (fd < 0) RaiseFatal(kFatalReadWrite, m.spill_path, errno);
  File file(nullptr, fd, m.spill_path);
  std::vector<char> buf(chunk);
  uint64_t pos = 0;
  while (pos < m.text_length) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(chunk, m.text_length - pos));
    size_t got = file.ReadAt(m.spill_offset + pos, buf.data(), want);
    if (got == 0) break;
    std::string_view piece(buf.data(), got);
    bool last = got < want || pos + got == m.text_length;
    size_t n = CutAtLineEnd(piece, last);
    fn(piece.substr(0, n));
    // Moves by what was handed on, not by what was read: the start of a cut line is read again
    // with the next chunk.
    pos += n;
    if (got < want) break;
  }
}

std::string SeenByLines(const std::vector<NetNode>& list) { return ChainLines(list, "SEEN-BY:"); }
// The \x01 escape ends at the P, which is no hex digit.
std::string PathLines(const std::vector<NetNode>& list) { return ChainLines(list, "\x01PATH:"); }

}  // namespace kv
