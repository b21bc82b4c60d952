/*
 * Pins down how address text turns into a four-part FtnAddress and how addresses are printed,
 * compared and collected. An AddressParser fills the parts missing at the front from a running
 * default and makes each result the new default, so the order of Parse calls matters. Parts may
 * hold the wildcard kAnyPart, which CompareWild and MatchesPattern treat differently. AddressList
 * keeps each address once and merges the marks of repeated ones.
 */
#include "run/address.h"

#include <gtest/gtest.h>

namespace kv {
namespace {

// Prints as 65535, the top of a 16-bit part, so a wildcard shows up as a plain number in the
// ToString results.
constexpr uint16_t W = kAnyPart;
const FtnAddress kDefault{2, 5020, 100, 0};

struct ParseCase {
  const char* text;
  FtnAddress expected;
};

TEST(AddressParse, EveryFormWithRunningDefault) {
  // Parts missing at the end depend on where the text stops: after a node the point is 0, after a
  // net the node and point are wildcards. The 24-character limit shows in the two long texts: with
  // "abcdefghijklm" the ".5" takes characters 23 and 24 and still counts, while two more letters
  // push the dot to 25 and the point falls back to 0.
  const ParseCase cases[] = {
      // Full forms.
      {"3:4/5", {3, 4, 5, 0}},
      {"2:5020/1.2", {2, 5020, 1, 2}},
      {"2:5020/1", {2, 5020, 1, 0}},
      {"2:5020", {2, 5020, W, W}},
      {"2:*", {2, W, W, W}},
      {"2:5020/*", {2, 5020, W, W}},
      {"2:5020/*.3", {2, 5020, W, W}},
      {"2:5020/1.*", {2, 5020, 1, W}},
      {"*", {W, W, W, W}},
      // Short forms relative to the default.
      {"5020/1", {2, 5020, 1, 0}},
      {"5030/*", {2, 5030, W, W}},
      {"1", {2, 5020, 1, 0}},
      {"1.3", {2, 5020, 1, 3}},
      {".5", {2, 5020, 100, 5}},
      {".*", {2, 5020, 100, W}},
      {"/7.1", {2, 5020, 7, 1}},
      {"/7", {2, 5020, 7, 0}},
      {"/*", {2, 5020, W, W}},
      {":5030/7", {2, 5030, 7, 0}},
      {":5030", {2, 5030, W, W}},
      {":*", {2, W, W, W}},
      // Text after the number is ignored; "." is searched in the whole text.
      {"2:5020/1@fidonet", {2, 5020, 1, 0}},
      {"2:5020/1.5@fidonet.org", {2, 5020, 1, 5}},
      {"2:5020/1@fidonet.org", {2, 5020, 1, 0}},
      // Only the first 24 characters count.
      {"2:5020/1@abcdefghijklm.5", {2, 5020, 1, 5}},
      {"2:5020/1@abcdefghijklmno.5", {2, 5020, 1, 0}},
      // Not addresses.
      {"fidonet", {0, 0, 0, 0}},
      {"-x", {0, 0, 0, 0}},
      {" 2:5020/1", {0, 0, 0, 0}},
  };
  for (const ParseCase& c : cases) {
    // A new parser for each case, or a short form would build on the address before it.
    AddressParser parser(kDefault);
    FtnAddress got = parser.Parse(c.text);
    EXPECT_EQ(ToString(got), ToString(c.expected)) << "text \"" << c.text << "\"";
    // This holds for text that is no address as well: the default then becomes 0:0/0.0.
    EXPECT_EQ(parser.default_address(), got) << "the result becomes the default: " << c.text;
  }
}

// Each step builds on the one before: "2" keeps the net 5020, ".3" adds a point to node 2, "/40"
// drops that point again, and "7" lands in net 5030 because "5030/1" went before.
TEST(AddressParse, ShortFormsChainOnOneLine) {
  struct Step {
    const char* text;
    FtnAddress expected;
  };
  const Step steps[] = {
      {"2:5020/1", {2, 5020, 1, 0}},
      {"2", {2, 5020, 2, 0}},
      {".3", {2, 5020, 2, 3}},
      {"/40", {2, 5020, 40, 0}},
      {"5030/1", {2, 5030, 1, 0}},
      {"7", {2, 5030, 7, 0}},
      // A word that is no address resets the default to 0:0/0.0.
      {"-x", {0, 0, 0, 0}},
      {".3", {0, 0, 0, 3}},
  };
  AddressParser parser(kDefault);
  for (const Step& s : steps)
    EXPECT_EQ(ToString(parser.Parse(s.text)), ToString(s.expected)) << "step \"" << s.text << "\"";
}

// Unlike a word that is no address, empty text returns zeros but leaves the default alone.
TEST(AddressParse, EmptyTextKeepsTheDefault) {
  AddressParser parser(kDefault);
  EXPECT_EQ(parser.Parse(""), FtnAddress{});
  EXPECT_EQ(parser.default_address(), kDefault);
  // The length 6 takes in the NUL and the five characters after it. The literal is split so that
  // the 2 is not read as part of the octal escape.
  EXPECT_EQ(parser.Parse(std::string_view("\0"
                                          "2:1/1",
                                          6)),
            FtnAddress{})
      << "text ends at a NUL";
  EXPECT_EQ(parser.default_address(), kDefault);
}

// Only the address is written; the marks and the box set beforehand stay.
TEST(AddressParse, ParseIntoKeepsMarksAndBox) {
  AddressParser parser(kDefault);
  AddressEntry e;
  e.read_only = true;
  e.locked = true;
  e.box_suffix = "abc";
  parser.ParseInto("/7", e);
  EXPECT_EQ(e.address, (FtnAddress{2, 5020, 7, 0}));
  EXPECT_TRUE(e.read_only);
  EXPECT_FALSE(e.passive);
  EXPECT_TRUE(e.locked);
  EXPECT_EQ(e.box_suffix, "abc");
}

// Parsed against 0:0/0.0, missing front parts come out as 0, and CompleteFrom takes those from the
// main address. ".3" is first 0:0/0.3 and then 2:5020/100.3, while "3:4/5.6" has nothing to fill
// in.
TEST(AddressParse, CompleteFromMainAddress) {
  const FtnAddress main{2, 5020, 100, 0};
  struct Case {
    const char* text;
    FtnAddress expected;
  } cases[] = {
      {"5", {2, 5020, 5, 0}},
      {".3", {2, 5020, 100, 3}},
      {"5030/1", {2, 5030, 1, 0}},
      {"3:4/5.6", {3, 4, 5, 6}},
  };
  for (const Case& c : cases) {
    AddressParser parser;  // nothing configured yet: default 0:0/0.0
    EXPECT_EQ(ToString(CompleteFrom(parser.Parse(c.text), main)), ToString(c.expected))
        << "text \"" << c.text << "\"";
  }
}

// ToString prints the point even when it is 0; the short form drops it even when it is 7.
TEST(AddressPrint, FullAndShortForms) {
  EXPECT_EQ(ToString({2, 5020, 1, 0}), "2:5020/1.0");
  EXPECT_EQ(ToString({2, 5020, 1, 7}), "2:5020/1.7");
  EXPECT_EQ(ToString({2, W, W, W}), "2:65535/65535.65535");
  EXPECT_EQ(ToShortString({2, 5020, 1, 7}), "2:5020/1");
}

// The first part that differs decides: a sorts before b by node 3 against 4, though its point is
// higher. As a signed 16-bit number 40000 would be negative and sort before c.
TEST(AddressCompare, ExactOrder) {
  const FtnAddress a{1, 2, 3, 4}, b{1, 2, 4, 0}, c{1, 3, 0, 0}, big{1, 40000, 0, 0};
  EXPECT_EQ(Compare(a, b), -1);
  EXPECT_EQ(Compare(b, a), 1);
  EXPECT_EQ(Compare(c, a), 1);
  EXPECT_EQ(Compare(c, b), 1);
  EXPECT_EQ(Compare(a, a), 0);
  EXPECT_EQ(Compare(c, big), -1) << "parts compare as unsigned numbers";
  EXPECT_EQ(Compare({1, 2, 3, 0}, {1, 2, 3, 1}), -1);
}

TEST(AddressCompare, WildcardsAndPatterns) {
  struct Case {
    const char* name;
    FtnAddress pattern, address;
    int wild;    // CompareWild(pattern, address)
    bool match;  // MatchesPattern(pattern, address)
  } cases[] = {
      {"zone wildcard", {2, W, W, W}, {2, 5020, 1, 0}, 0, true},
      {"other net", {2, 5020, W, W}, {2, 5030, 1, 0}, -1, false},
      {"other zone first", {1, W, W, W}, {2, 5020, 1, 0}, -1, false},
      {"all wild", {W, W, W, W}, {3, 1, 1, 1}, 0, true},
      {"exact", {2, 5020, 1, 0}, {2, 5020, 1, 0}, 0, true},
      {"point differs", {2, 5020, 1, 0}, {2, 5020, 1, 3}, -1, false},
      // The comparison stops at the first wildcard; the pattern match
      // tests every part.
      {"stops at wildcard", {2, 5020, W, 5}, {2, 5020, 1, 7}, 0, false},
      {"wildcard zone only", {W, 5020, 1, 0}, {2, 9, 9, 9}, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompareWild(c.pattern, c.address), c.wild) << c.name;
    // Swapping the arguments turns the sign around and leaves 0 as it is, so a wildcard works on
    // either side of CompareWild.
    EXPECT_EQ(CompareWild(c.address, c.pattern), c.wild == 0 ? 0 : -c.wild)
        << c.name << " reversed";
    EXPECT_EQ(MatchesPattern(c.pattern, c.address), c.match) << c.name;
  }
}

// One matching entry is enough, and an empty list matches nothing.
TEST(AddressList, PatternListMatchesAnyEntry) {
  AddressList patterns;
  patterns.Add(FtnAddress{2, 5020, W, W});
  patterns.Add(FtnAddress{1, W, W, W});
  EXPECT_TRUE(MatchesPattern(patterns, {2, 5020, 7, 0}));
  EXPECT_TRUE(MatchesPattern(patterns, {1, 2, 3, 4}));
  EXPECT_FALSE(MatchesPattern(patterns, {2, 5030, 7, 0}));
  EXPECT_FALSE(MatchesPattern(AddressList{}, {2, 5020, 7, 0}));
}

// Add returns false for an address already listed but still merges the marks: one that is set in
// either add ends up set. The box suffix of the first add wins. The flags in the initializers
// stand in the order read_only, passive, locked.
TEST(AddressList, RepeatedAddressCollectsMarks) {
  AddressList list;
  EXPECT_TRUE(list.Add(AddressEntry{{2, 5020, 1, 0}, "box", false, true, false}));
  EXPECT_TRUE(list.Add(FtnAddress{2, 5020, 2, 0}));
  EXPECT_FALSE(list.Add(AddressEntry{{2, 5020, 1, 0}, "other", true, false, false}));
  // A bare address carries no marks, and adding it must not clear those collected before.
  EXPECT_FALSE(list.Add(FtnAddress{2, 5020, 1, 0}));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].address, (FtnAddress{2, 5020, 1, 0})) << "insertion order kept";
  EXPECT_EQ(list[1].address, (FtnAddress{2, 5020, 2, 0}));
  const AddressEntry* e = list.Find({2, 5020, 1, 0});
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->read_only) << "mark taken from the second add";
  EXPECT_TRUE(e->passive) << "mark of the first add stays";
  EXPECT_FALSE(e->locked);
  EXPECT_EQ(e->box_suffix, "box");
  EXPECT_FALSE(list.Contains({2, 5020, 1, 1})) << "a point is another address";
}

}  // namespace
}  // namespace kv
