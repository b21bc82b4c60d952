#pragma once

// Serial numbers for the MSGID kludges the system generates itself: the
// current time in seconds plus a counter that starts at 1 and rises by one
// each time a serial is taken, so that two messages made in the same second
// still get different serials. One counter serves the whole run (the
// netmail writer and the packet writer share it).
//
// Errors: nothing here fails.

#include <cstdint>
#include <ctime>
#include <string>

namespace kv {

struct MsgidCounter {
  uint32_t next = 1;
};

// now + the counter (modulo 2^32); the counter then rises by one.
uint32_t NextMsgidSerial(MsgidCounter& counter, time_t now);
// The same with the current time.
uint32_t NextMsgidSerial(MsgidCounter& counter);

// The serial as it is written in a MSGID line: 8 lowercase hex digits.
std::string MsgidSerialText(uint32_t serial);

}  // namespace kv
