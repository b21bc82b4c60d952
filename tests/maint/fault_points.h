#pragma once

// Interruptions for the maintenance commands, as the exactly-once tests of
// the toss make them: the process killed (SIGKILL) at the nth system call
// that changes a file (a write, a truncation, a rename, a removal), or the
// disk full from the nth such call on (every write fails with ENOSPC).
// And a check, independent of the message base, that a Squish or JAM base
// can be read as a whole by another program at the moment it is looked at.

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "msgbase/jam_format.h"
#include "msgbase/squish_format.h"
#include "run/sysio.h"
#include "support/fault_io.h"
#include "support/temp_dir.h"

namespace kv::test {

using WritePoints = ChangePoints;

// Runs `fn` in a child process; true when the child was killed (false:
// it finished before).
inline bool KilledInChild(const std::function<void()>& fn) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    fn();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// Why the JAM base at `path` cannot be read by a message reader that takes
// its fixed header and follows its index: every index record names a
// header whose number is its own and whose text the .jdt holds, and
// ActiveMsgs counts no more messages than the index names.
inline std::string JamBaseProblem(const std::string& path) {
  const std::vector<uint8_t> jhr = ReadBytes(path + ".jhr");
  JamBaseHeader h;
  if (!h.DecodeFrom(jhr))
    return "fixed header of a .jhr of " + std::to_string(jhr.size()) + " bytes";
  const uint64_t jdt = FileExists(path + ".jdt") ? ReadBytes(path + ".jdt").size() : 0;
  const std::vector<uint8_t> jdx =
      FileExists(path + ".jdx") ? ReadBytes(path + ".jdx") : std::vector<uint8_t>{};
  uint32_t named = 0;
  for (size_t i = 0; i + 8 <= jdx.size(); i += 8) {
    JamIndexRecord rec;
    rec.DecodeFrom(std::span<const uint8_t>(jdx).subspan(i));
    if (rec.empty()) continue;
    const std::string which = "record " + std::to_string(i / 8);
    JamMessageHeader m;
    if (rec.hdr_offset < 1024 || rec.hdr_offset >= jhr.size() ||
        !m.DecodeFrom(std::span<const uint8_t>(jhr).subspan(rec.hdr_offset)))
      return which + " names no header";
    if (m.message_number != h.base_msg_num + i / 8) return which + " names another number";
    if (m.txt_len != 0 && uint64_t{m.txt_offset} + m.txt_len > jdt)
      return which + ": text past .jdt";
    named += (m.attribute & kJamMsgDeleted) == 0;
  }
  if (h.active_msgs > named)
    return "ActiveMsgs " + std::to_string(h.active_msgs) + " for " + std::to_string(named) +
           " messages";
  return {};
}

// Why the base at `path` (without extension) cannot be read by a message
// reader that takes its header and follows its index; empty when it can,
// or when there is no data file (no area). A JAM base is checked when
// there is a .jhr.
inline std::string BaseProblem(const std::string& path) {
  if (FileExists(path + ".jhr")) return JamBaseProblem(path);
  if (!FileExists(path + ".sqd")) return {};
  const std::vector<uint8_t> sqd = ReadBytes(path + ".sqd");
  if (sqd.size() < SquishBaseHeader::kEncodedSize)
    return "data file of " + std::to_string(sqd.size()) + " bytes";
  SquishBaseHeader h;
  if (!h.DecodeFrom(sqd)) return "header";
  if (h.header_length != 256 || h.frame_header_size != 28) return "header sizes";
  if (h.end_of_file > sqd.size()) return "end of file past the data file";
  const std::vector<uint8_t> sqi =
      FileExists(path + ".sqi") ? ReadBytes(path + ".sqi") : std::vector<uint8_t>{};
  if (sqi.size() / 12 < h.message_count)
    return "index of " + std::to_string(sqi.size() / 12) + " records for " +
           std::to_string(h.message_count) + " messages";
  for (uint32_t i = 0; i < h.message_count; ++i) {
    SquishIndexRecord rec;
    rec.DecodeFrom(std::span<const uint8_t>(sqi).subspan(i * 12));
    if (rec.frame_offset == 0) continue;
    SquishFrameHeader fh;
    if (rec.frame_offset < 256 || rec.frame_offset + 28u > sqd.size() ||
        !fh.DecodeFrom(std::span<const uint8_t>(sqd).subspan(rec.frame_offset)) ||
        fh.frame_type != SquishFrameHeader::kTypeMessage ||
        uint64_t{rec.frame_offset} + 28 + fh.message_length > sqd.size())
      return "message " + std::to_string(i) + " is no message frame";
  }
  return {};
}

}  // namespace kv::test
