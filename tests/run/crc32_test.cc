#include "run/crc32.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kv {
namespace {

TEST(Crc32, TableIsTheStandardReflectedTable) {
  const auto& t = Crc32Table();
  EXPECT_EQ(t[0], 0x00000000u);
  EXPECT_EQ(t[1], 0x77073096u);
  EXPECT_EQ(t[2], 0xEE0E612Cu);
  EXPECT_EQ(t[128], 0xEDB88320u) << "entry 128 is the polynomial itself";
  EXPECT_EQ(t[255], 0x2D02EF8Du);
}

TEST(Crc32, KnownValuesWithoutFinalInversion) {
  struct Case {
    const char* name;
    uint32_t start;
    std::string data;
    uint32_t want;
  };
  const Case cases[] = {
      // The standard check value of "123456789" is 0xCBF43926; without the
      // final inversion the running value is its complement.
      {"check string from all ones", 0xFFFFFFFF, "123456789", 0x340BC6D9},
      {"check string from zero (dupe keys)", 0, "123456789", 0x2DFD2D88},
      {"empty from zero", 0, "", 0},
      {"empty keeps the start value", 0x12345678, "", 0x12345678},
      {"one byte from zero", 0, "a", 0x3AB551CE},
      {"bytes above 0x7F", 0, std::string("\x80\xFF", 2), 0x168177C6},
      {"NUL bytes count", 0, std::string("a\0", 2), 0x7CE65AE6},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Crc32Update(c.start, c.data), c.want) << c.name << " (string_view)";
    std::vector<uint8_t> bytes(c.data.begin(), c.data.end());
    EXPECT_EQ(Crc32Update(c.start, bytes), c.want) << c.name << " (bytes)";
  }
}

TEST(Crc32, FeedingInPiecesEqualsFeedingAtOnce) {
  // Duplicate keys feed from, to, subject and a serial into one value.
  uint32_t pieces = Crc32Update(Crc32Update(Crc32Update(0, "Sysop"), "All"), "Hello");
  EXPECT_EQ(pieces, Crc32Update(0, "SysopAllHello"));
  EXPECT_NE(pieces, Crc32Update(0, "SysopAllHellO"));
}

}  // namespace
}  // namespace kv
