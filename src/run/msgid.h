#pragma once

// Serial numbers for the MSGID kludges the system generates itself: the
// current time in seconds plus a counter that starts at 1 and rises by one
// each time a serial is taken, so that two messages made in the same second
// still get different serials. One counter serves the whole run (the
// netmail writer and the packet writer share it).
//
// A serial is never below the last one taken, so that two messages never
// share one even when the clock steps back. A counter made with a serial
// file carries that rule from run to run: the file in the work directory
// ("kvmsgid.dat") holds the highest serial any run may have used. Serials
// are reserved in blocks ahead of their use: the block's end is written
// (whole, committed, renamed into place) before its first serial is given
// out, so a run that is killed at any moment skips serials but never makes
// a later run repeat one. A file that is missing or damaged counts as 0.
//
// Errors: a counter without a file never fails. With one, a serial file
// that cannot be replaced ends the run as Files::ReplaceFile says (fatal
// 2, 7, 11 or 13) before the serial is used.

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>

namespace kv {

class Files;

// The serial file of the work directory, and the aside name it is written
// under before it takes its name.
inline constexpr char kMsgidSerialFile[] = "kvmsgid.dat";
inline constexpr char kMsgidSerialAside[] = "kvmsgid.da_";

struct MsgidCounter {
  // In memory only (tests, tools): the rule holds within the run.
  MsgidCounter() = default;
  // Reserves its serials in `path` (read at the first serial taken).
  MsgidCounter(Files& serial_files, std::string serial_path)
      : files(&serial_files), path(std::move(serial_path)) {}

  uint32_t next = 1;  // added to the time for the next serial
  uint32_t last = 0;  // the last serial given out (0: none yet)

  // The serial file and its state; files == nullptr: none.
  Files* files = nullptr;
  std::string path;
  bool loaded = false;        // the file was read in this run
  uint32_t reserved = 0;      // serials up to this one may be given out
  unsigned reservations = 0;  // blocks reserved in this run
};

// max(now + the counter, the last serial + 1) (modulo 2^32); the counter
// then rises by one. With a serial file a new block is reserved first when
// the serial lies beyond the reserved one.
uint32_t NextMsgidSerial(MsgidCounter& counter, time_t now);

// The serial as it is written in a MSGID line: 8 lowercase hex digits.
std::string MsgidSerialText(uint32_t serial);

// The text of a serial file holding `reserved`, and the value a file's
// text holds (0 when it is not such a text).
std::string SerialFileText(uint32_t reserved);
uint32_t ParseSerialFile(std::string_view text);

}  // namespace kv
