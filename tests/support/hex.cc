/*
 * Turns hex text into bytes for fixtures and bytes back into text for failure messages. Fixture
 * builds on Hex to fill a zeroed record, while HexDump and ReadableText are separate views for
 * binary and for message data.
 */
#include "support/hex.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace kv::test {

// Digits pair up across whatever lies between them, so "5 3" gives 53. A "0x" prefix does harm:
// its 0 counts as a digit, and "0x53" aborts with three.
std::vector<uint8_t> Hex(std::string_view s) {
  std::vector<uint8_t> out;
  int nibbles = 0;
  uint8_t cur = 0;
  for (char c : s) {
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else
      continue;
    // The cast drops the older digits, so cur needs no reset between bytes.
    cur = static_cast<uint8_t>((cur << 4) | v);
    if (++nibbles % 2 == 0) out.push_back(cur);
  }
  if (nibbles % 2 != 0) {
    std::fprintf(stderr, "odd number of hex digits in fixture: %s\n", std::string(s).c_str());
    std::abort();
  }
  return out;
}

std::string HexDump(const std::vector<uint8_t>& bytes) {
  std::string out;
  char buf[8];
  for (size_t row = 0; row < bytes.size(); row += 16) {
    std::snprintf(buf, sizeof buf, "%04zx:", row);
    out += buf;
    std::string shown;
    for (size_t i = row; i < row + 16 && i < bytes.size(); ++i) {
      std::snprintf(buf, sizeof buf, " %02x", bytes[i]);
      out += buf;
      shown += bytes[i] >= 32 && bytes[i] < 127 ? static_cast<char>(bytes[i]) : '.';
    }
    out += "  " + shown + "\n";
  }
  return out;
}

std::vector<uint8_t> Fixture(size_t size, std::initializer_list<HexField> fields) {
  std::vector<uint8_t> out(size, 0);
  for (const HexField& f : fields) {
    const std::vector<uint8_t> b = Hex(f.hex);
    // With size 4, three bytes at offset 2 end at 5 and abort. Overlapping fields are allowed, and
    // the later one wins.
    if (f.offset + b.size() > size) std::abort();
    std::copy(b.begin(), b.end(), out.begin() + static_cast<std::ptrdiff_t>(f.offset));
  }
  return out;
}

std::string ReadableText(std::string_view bytes) {
  std::string out;
  for (const char ch : bytes) {
    // Unsigned, or a byte such as 0x80 could be widened as a negative number and print more than
    // two digits.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\r') {
      out += "\\r\n";
    } else if (c < 0x20 || c >= 0x7F) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace kv::test
