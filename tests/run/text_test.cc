#include "run/text.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_map>

namespace kv {
namespace {

// Area tags are found in any letter case without an upper-case copy; the
// hash reads eight bytes at a time, so the lengths around a word's end
// matter.
TEST(NoCaseHash, EverySpellingFindsTheSameArea) {
  std::unordered_map<std::string, int, NoCaseHash, NoCaseEqual> areas;
  const std::string tags[] = {"A",         "BENCH.A",    "BENCH.AR",         "BENCH.ARE",
                              "RU.FIDO.X", "SU.GENERAL", "RU.FIDONET.TODAY", "ECHO_1-2@[X]"};
  int n = 0;
  for (const std::string& t : tags) areas.emplace(t, n++);
  n = 0;
  for (const std::string& t : tags) {
    std::string lower = t;
    for (char& c : lower) c = AsciiLower(c);
    ASSERT_TRUE(areas.contains(lower)) << t;
    EXPECT_EQ(areas.find(lower)->second, n) << t;
    EXPECT_EQ(NoCaseHash{}(t), NoCaseHash{}(lower)) << t;
    ++n;
  }
  // Letters only fold: characters that differ in their 0x20 bit but are
  // not letters stay different names.
  EXPECT_FALSE(areas.contains("ECHO_1-2@{X}"));
  EXPECT_FALSE(areas.contains("BENCH.A "));
  EXPECT_FALSE(areas.contains("BENCH"));
  EXPECT_TRUE(EqualsNoCase("Ru.Fido.X", "RU.FIDO.x"));
  EXPECT_FALSE(EqualsNoCase("@", "`"));
}

}  // namespace
}  // namespace kv
