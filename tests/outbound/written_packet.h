/*
 * Walks the packet with a single cursor: the header is decoded first, then each pass of the loop
 * either accepts the terminator or reads a message header and the strings behind it. A failure is
 * recorded with ADD_FAILURE and returns what was read so far with ok still false, so a caller has
 * to test ok before it relies on messages.
 */
#pragma once

// Reads back a packet the writer produced, strictly: the 58-byte header,
// packed messages with their four NUL-terminated strings, and the 00 00
// terminator as the very last bytes. Anything else fails the test.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ftn/packet_format.h"

namespace kv::test {

struct WrittenMessage {
  PackedMessageHeader hdr;
  std::string to, from, subject, text;
};

struct WrittenPacket {
  std::vector<uint8_t> header_bytes;
  PacketHeader header;
  std::vector<WrittenMessage> messages;
  bool ok = false;
};

inline WrittenPacket ParseWrittenPacket(const std::vector<uint8_t>& b) {
  WrittenPacket w;
  std::string err;
  if (!w.header.DecodeFrom(b, &err)) {
    ADD_FAILURE() << err;
    return w;
  }
  w.header_bytes.assign(b.begin(), b.begin() + PacketHeader::kEncodedSize);
  size_t pos = PacketHeader::kEncodedSize;
  // Copies the bytes from pos up to the next NUL and leaves pos just past it. When the bytes run
  // out first it returns false and the target keeps its value.
  auto cstring = [&](std::string* s) {
    size_t start = pos;
    while (pos < b.size() && b[pos] != 0) ++pos;
    if (pos == b.size()) return false;
    s->assign(b.begin() + static_cast<std::ptrdiff_t>(start),
              b.begin() + static_cast<std::ptrdiff_t>(pos));
    ++pos;
    return true;
  };
  for (;;) {
    if (pos + 2 > b.size()) {
      ADD_FAILURE() << "no terminator at offset " << pos;
      return w;
    }
    // Tested before a message is decoded, so a packet without messages passes: pos is 58 and the
    // size 60.
    if (b[pos] == 0 && b[pos + 1] == 0) {
      if (pos + 2 != b.size()) {
        ADD_FAILURE() << "bytes after the terminator at offset " << pos;
        return w;
      }
      w.ok = true;
      return w;
    }
    WrittenMessage m;
    if (!m.hdr.DecodeFrom(std::span<const uint8_t>(b).subspan(pos), &err)) {
      ADD_FAILURE() << err << " at offset " << pos;
      return w;
    }
    pos += PackedMessageHeader::kEncodedSize;
    if (!cstring(&m.to) || !cstring(&m.from) || !cstring(&m.subject) || !cstring(&m.text)) {
      ADD_FAILURE() << "unterminated string in message " << w.messages.size();
      return w;
    }
    w.messages.push_back(std::move(m));
  }
}

}  // namespace kv::test
