/*
 * Pins down the counted string, whose positions start at 1, and the path map built from pairs of
 * old and new text. The search rules of the string show up again in the map: a pair that the
 * search would miss leaves the path unmapped. Mapping replaces one occurrence for the first pair
 * that matches, turns backslashes into slashes and cuts the result to a maximum length.
 */
#include "run/pathmap.h"

#include <gtest/gtest.h>

namespace kv {
namespace {

// Positions outside 1 to the length give '\0' or an empty string. A count that is too large is cut
// at the end, so Substring(5, 10) of six characters yields two.
TEST(CountedString, PositionsCountFromOne) {
  const CountedString s("abcdef");
  EXPECT_EQ(s.At(1), 'a');
  EXPECT_EQ(s.At(6), 'f');
  EXPECT_EQ(s.At(0), '\0');
  EXPECT_EQ(s.At(7), '\0');
  EXPECT_EQ(s.Substring(2, 3).str(), "bcd");
  EXPECT_EQ(s.Substring(5, 10).str(), "ef") << "count cut at the end";
  EXPECT_EQ(s.Substring(0, 3).str(), "");
  EXPECT_EQ(s.Substring(7, 1).str(), "");
  EXPECT_EQ(CountedString("abcdef", 3).str(), "abc");
  EXPECT_EQ(CountedString("ab", 5).str(), "ab");
}

// Zero means not found. In "c:\test" the needle "\test" would start at 3 and end at 7, the last
// character, so it is refused; one more character after it makes the same match count.
TEST(CountedString, FindNoCaseQuirks) {
  struct Case {
    const char* hay;
    const char* needle;
    int32_t pos;
  } cases[] = {
      {"d:\\FIDO\\MSG", "d:\\fido\\", 1},
      {"D:\\FIDO\\MSG", "d:\\fido\\", 0},  // first character must match in case
      {"xxAbcx", "aBC", 0},                // ... wherever the candidate is
      {"xxabcx", "aBC", 3},
      {"abcabc", "bc", 2},        // first occurrence
      {"c:\\test", "\\test", 0},  // ends at the last character
      {"c:\\testx", "\\test", 3},
      {"abc", "abc", 0},  // needle as long as the string
      {"ab", "abc", 0},
      {"abc", "", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CountedString(c.hay).FindNoCase(CountedString(c.needle)), c.pos)
        << "\"" << c.needle << "\" in \"" << c.hay << "\"";
}

// A match may lie anywhere in the path, not just at its start. The output of one pair is not fed
// to the next: "/old/a" becomes "/new/a" and stays so, although a later pair starts from "/new/".
TEST(PathMap, MapsWithFirstMatchingPairThenSlashes) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> pairs;
    const char* path;
    const char* expected;
  } cases[] = {
      {"drive mapped", {{"d:\\fido\\", "/var/fido/"}}, "d:\\FIDO\\MSG\\TEST", "/var/fido/MSG/TEST"},
      {"first char case",
       {{"d:\\fido\\", "/var/fido/"}},
       "D:\\FIDO\\MSG\\TEST",
       "D:/FIDO/MSG/TEST"},
      {"no pairs", {}, "c:\\msg\\net", "c:/msg/net"},
      {"first pair only", {{"/old/", "/new/"}, {"/new/", "/x/"}}, "/old/a", "/new/a"},
      {"second pair", {{"/none/", "/x/"}, {"/new/", "/x/"}}, "/new/a", "/x/a"},
      {"once", {{"/a", "/b"}}, "/a/a/a", "/b/a/a"},
      {"at the very end", {{"\\test", "/x"}}, "c:\\test", "c:/test"},
      {"whole path", {{"c:\\test", "/x"}}, "c:\\test", "c:/test"},
      {"replacement gets slashes", {{"c:\\", "e:\\sub\\"}}, "c:\\a", "e:/sub/a"},
      {"mid path", {{"msg", "MAIL"}}, "/fido/msg/x", "/fido/MAIL/x"},
  };
  for (const Case& c : cases) {
    PathMap map;
    for (const auto& [from, to] : c.pairs) map.AddPair(from, to);
    EXPECT_EQ(map.Map(c.path), c.expected) << c.name;
  }
}

TEST(PathMap, LongResultIsCut) {
  PathMap map;
  // The full result would be 304 characters, 300 of them from the replacement. The cut drops the
  // tail, so only the letter "a" is left.
  map.AddPair("x:", std::string(300, 'a'));
  std::string mapped = map.Map("x:\\msg");
  EXPECT_EQ(mapped.size(), kMaxMappedPath);
  EXPECT_EQ(mapped, std::string(kMaxMappedPath, 'a'));
}

}  // namespace
}  // namespace kv
