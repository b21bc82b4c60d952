#pragma once

// Moving one message between a Squish area and a message buffer.
//
// WriteMessage stores the message of the inbound or the export buffer as
// a new message at the end of an open area: it enforces the area's message
// limit (freed frames go to the free chain), reuses the first free frame
// that is large enough, records the BadArea reason, and leaves the base
// consistent on disk (base header and index flushed) before it returns.
// The run-state inputs of a write are ctx.base.in (MessageBaseInputs).
//
// ReadMessage loads a stored message into the export buffer, decides
// whether it is new for the scan and marks it scanned on disk. A text
// longer than the read buffer (Buffers) goes into the work file
// tempsqd.$$$, so memory stays bounded whatever a message's size.

#include <cstdint>

#include "ftn/message.h"
#include "msgbase/squish_area.h"

namespace kv {

struct Context;

// BadArea reasons.
enum BadReason : int {
  kBadCorruptedPacket = 1,
  kBadUnknownArea = 2,
  kBadReadOnlyArea = 3,
  kBadSecurityViolation = 4,
  kBadLockedArea = 5,
};
// The reason word of a code ("Unknown area", ...); empty for other codes.
const char* BadReasonWord(int reason);

enum class WriteResult {
  kStored,
  kDamaged,  // a frame with a wrong signature: reported, the area takes no more writes
  kRefused,  // NetArea, or an area without data file (pass-through forwarding)
};

// Stores `m` (the inbound or the export buffer) in the slot's area. For
// BadArea the reason kludge is appended to m's kludge list. Read and write
// errors are fatal (7 and 11).
WriteResult WriteMessage(Context& ctx, SlotId slot, Message& m);

enum class ReadStatus {
  kNew,      // the scanned flag was clear
  kScanned,  // the message had been exported already
  kEmpty,    // an empty index slot
  kDamaged,  // wrong signature: reported, to be skipped
};
struct ReadResult {
  ReadStatus status = ReadStatus::kEmpty;
  bool loaded = false;  // the export buffer holds the message
};

// Reads the message at index position `pos` (0-based) of the slot's area
// into ctx.exported. Whether it is loaded depends on the area's links, the
// Local bit, the scanned flag and the run (see the .cc). Outside a purge
// it is marked scanned (and a Local message Sent) on disk.
ReadResult ReadMessage(Context& ctx, SlotId slot, uint32_t pos);

enum class HeaderStatus { kLoaded, kEmpty, kDamaged };
// Reads only the frame header and stored header of the message at `pos`
// of the main slot's area into ctx.base.read_frame / read_header (a date
// arrived of 0 becomes the current time, in memory only); nothing is
// written.
HeaderStatus ReadMessageHeaders(Context& ctx, uint32_t pos);

}  // namespace kv
