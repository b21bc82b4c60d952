#pragma once

// The duplicate key ("magic number") of a message: a CRC-32 started at 0
// over the from, to and subject names, then the MSGID and REPLY serials
// (lower case, 8 bytes each, NUL-padded), or, when the message has
// neither serial, the 20 bytes of its date field as they stood in the
// packet. The dupe ring of an area keeps these keys.
//
// Errors: nothing here fails.

#include <cstdint>

#include "ftn/message.h"

namespace kv {

// The key of `m`. The names are taken at their full length as read
// (full_from, full_to, full_subject when set, else the cut copies). The
// caller decides whether keys are computed at all (the ring limit) and
// stores the result in m.magic.
uint32_t ComputeMagic(const Message& m);

}  // namespace kv
