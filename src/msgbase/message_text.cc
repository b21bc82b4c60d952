/*
 * Chooses the source of the text: an unspilled message passes on an empty reader, a spilled one a
 * reader over its file, open until the call returns.
 */
#include "msgbase/message_text.h"

#include <cerrno>

#include "run/fatal.h"

namespace kv {

void ForEachTextChunk(Files& files, const Message& m, size_t chunk, const TextPieceFn& fn) {
  if (!m.spilled) {
    ForEachTextChunk(m, chunk, SpillReader(), fn);
    return;
  }
  File file = files.TryOpenRead(m.spill_path);
  if (!file.is_open()) RaiseFatal(FatalCode::kReadWrite, m.spill_path, errno);
  ForEachTextChunk(
      m, chunk,
      [&file](uint64_t offset, char* buf, size_t n) { return file.ReadAt(offset, buf, n); }, fn);
}

}  // namespace kv
