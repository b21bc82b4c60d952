#include "run/msgid.h"

#include <algorithm>

#include "run/files.h"
#include "run/text.h"

namespace kv {
namespace {

// The first block of a run is small, so that runs that make a message or
// two do not race the serials ahead of the clock; a run that makes many
// reserves ever larger blocks and replaces the file seldom.
constexpr uint32_t kFirstBlock = 16;
constexpr uint32_t kLargestBlock = 4096;
constexpr size_t kHexDigits = 8;

uint32_t BlockSize(unsigned reservations) {
  return reservations >= 8 ? kLargestBlock
                           : std::min<uint32_t>(kLargestBlock, kFirstBlock << reservations);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The highest serial that earlier runs reserved; 0 when the file is
// missing or holds no serial.
uint32_t ReadReserved(Files& files, const std::string& path) {
  File f = files.TryOpenRead(path);
  if (!f.is_open()) return 0;
  char buf[32];
  const size_t n = f.Read(buf, sizeof buf);
  return ParseSerialFile(std::string_view(buf, n));
}

}  // namespace

std::string SerialFileText(uint32_t reserved) { return MsgidSerialText(reserved) + "\n"; }

uint32_t ParseSerialFile(std::string_view text) {
  if (text.size() < kHexDigits + 1 || text[kHexDigits] != '\n') return 0;
  uint32_t v = 0;
  for (size_t i = 0; i < kHexDigits; ++i) {
    const int d = HexValue(text[i]);
    if (d < 0) return 0;
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  return v;
}

uint32_t NextMsgidSerial(MsgidCounter& c, time_t now) {
  if (c.files != nullptr && !c.loaded) {
    c.last = std::max(c.last, ReadReserved(*c.files, c.path));
    c.loaded = true;
  }
  const uint32_t by_time = static_cast<uint32_t>(now) + c.next;
  ++c.next;
  // The last serial + 1 wraps to 0 only after 2^32 serials: the time rule
  // then governs again.
  const uint32_t serial = c.last + 1 != 0 ? std::max(by_time, c.last + 1) : by_time;
  if (c.files != nullptr && (c.reservations == 0 || serial > c.reserved)) {
    const uint32_t block = BlockSize(c.reservations);
    const uint32_t end = serial + (block - 1) < serial ? UINT32_MAX : serial + (block - 1);
    const std::string dir = DirName(c.path);
    c.files->ReplaceFile(c.path, SerialFileText(end), dir + kMsgidSerialAside);
    c.reserved = end;
    ++c.reservations;
  }
  c.last = serial;
  return serial;
}

std::string MsgidSerialText(uint32_t serial) { return Format("%08x", serial); }

}  // namespace kv
