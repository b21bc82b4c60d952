#pragma once

// Checks every record codec deserves: the whole encoded record decodes,
// and every cut of it is refused with an error that names the length.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace kv::test {

// One encoded record and how it is decoded.
struct EncodedRecord {
  const char* name;
  std::vector<uint8_t> bytes;
  std::function<bool(std::span<const uint8_t>, std::string*)> decode;
};

inline void ExpectEveryCutRefused(const EncodedRecord& c) {
  std::string error;
  ASSERT_TRUE(c.decode(c.bytes, &error)) << c.name << ": whole record: " << error;
  for (size_t len = 0; len < c.bytes.size(); ++len) {
    error.clear();
    EXPECT_FALSE(c.decode(std::span<const uint8_t>(c.bytes.data(), len), &error))
        << c.name << ", length " << len;
    EXPECT_NE(error.find("length"), std::string::npos)
        << c.name << ", length " << len << ": " << error;
  }
}

}  // namespace kv::test
