#pragma once

// Builds FTN packets for tests, byte by byte from the packet format,
// independently of the system's own packet writer.

#include <cstdint>
#include <string>
#include <vector>

#include "run/address.h"

namespace kv::test {

struct TestMessage {
  FtnAddress orig{2, 5020, 1, 0};
  FtnAddress dest{2, 5020, 100, 0};
  std::string from = "Alice Sender";
  std::string to = "All";
  std::string subject = "Hello";
  std::string date = "01 Jan 26  12:00:00";
  uint16_t attribute = 0;
  std::string area;                    // empty: netmail
  std::vector<std::string> kludges;    // without the leading 01 and the CR
  std::string body = "Hello world\r";  // lines ending with CR
  std::string seenby;                  // e.g. "5020/1 100"; empty: none
  std::string path;                    // e.g. "5020/1"; empty: none
};

enum class PacketType { k2, k2Plus, k22 };

// One packed message: the 14 fixed bytes, the 20-byte date field (NUL
// padded), the names and the text with its NUL.
std::vector<uint8_t> PackedMessage(const TestMessage& m);
// The 58-byte header, then the messages, then 00 00.
std::vector<uint8_t> BuildPacket(const FtnAddress& orig, const FtnAddress& dest,
                                 const std::string& password,
                                 const std::vector<TestMessage>& messages,
                                 PacketType type = PacketType::k2Plus);
std::vector<uint8_t> PacketHeaderBytes(const FtnAddress& orig, const FtnAddress& dest,
                                       const std::string& password,
                                       PacketType type = PacketType::k2Plus);

}  // namespace kv::test
