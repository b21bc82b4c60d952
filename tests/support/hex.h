#pragma once

// Byte fixtures written as hex text in tests: "53 44 ae af" -> bytes.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace kv::test {

// Blanks and other non-hex characters are ignored; an odd number of
// digits is a fault of the fixture and aborts the test program.
std::vector<uint8_t> Hex(std::string_view s);
// Bytes as lines of 16 ("offset: hex  text"), so that a failed comparison
// shows where two byte strings differ.
std::string HexDump(const std::vector<uint8_t>& bytes);
// Text with its control bytes shown: CR as "\r" and a line break, the
// others (and bytes from 0x7f) as "\xNN", so that a failed comparison of
// messages or files shows their lines.
std::string ReadableText(std::string_view bytes);

// A field of a fixture: the hex of its on-disk bytes at its offset.
struct HexField {
  size_t offset;
  const char* hex;
};
// A zeroed record of `size` bytes with the fields set; a field that does
// not fit is a fault of the fixture and aborts the test program.
std::vector<uint8_t> Fixture(size_t size, std::initializer_list<HexField> fields);

}  // namespace kv::test
