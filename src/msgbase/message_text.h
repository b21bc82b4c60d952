#pragma once

// The text of a message buffer as its writers read it back: from memory,
// or from the work file a long text was spilled into (temppkt.$$$,
// tempsqd.$$$). The cutting into pieces is the message buffer's own
// (ftn/message.h); the spill file is opened and read here.
//
// Errors: fatal error 7 when the spill file cannot be opened or read.

#include <cstddef>

#include "ftn/message.h"
#include "run/files.h"

namespace kv {

// Streams the text of `m` in pieces of at most `chunk` bytes, each cut
// back to a line end, as the message buffer's ForEachTextChunk does. A
// spilled text is read from `m.spill_path` through `files`, which open it
// for this call only; a text in memory opens no file. A spill file that
// cannot be opened or read is fatal error 7.
void ForEachTextChunk(Files& files, const Message& m, size_t chunk, const TextPieceFn& fn);

}  // namespace kv
