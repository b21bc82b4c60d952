/*
 * Checks how area lines of the configuration are read, changed and written back as text.
 * ParseAreaLine splits a line into tag, path, settings and links and notes positions in it;
 * AreaLineWithLinks then builds a new line from that result and a new list of links.
 * DeletedAreaLine and RestoredAreaLine swap the keyword using those noted positions, so the line
 * has to be parsed first. Changed lines are parsed again, because the next run must understand
 * what this one wrote.
 */
#include "manager/area_line.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "support/local_time.h"

namespace kv {
namespace {

constexpr FtnAddress kMain{2, 5020, 100, 0};

AddressEntry Entry(FtnAddress a, bool ro = false, bool passive = false, bool locked = false) {
  AddressEntry e;
  e.address = a;
  e.read_only = ro;
  e.passive = passive;
  e.locked = locked;
  return e;
}

TEST(AreaLine, ReadsLinksAsTheConfigurationReaderDoes) {
  // A short address takes its missing parts from the one before it, starting from the -p address:
  // "1" is 2:5020/1, "-y5030/7" keeps zone 2, and "-z.4" after it is point 4 of 2:5030/7.
  const AreaLine a =
      ParseAreaLine("EchoArea   FIDO.TEST /fido/test -$ -$gB -0 -p2:5020/100 1 2 -x3 -y5030/7 -z.4",
                    kMain, false);
  EXPECT_EQ(a.tag, "FIDO.TEST");
  EXPECT_EQ(a.path, "/fido/test");
  // Eight characters of keyword and three blanks put the tag at offset 11.
  EXPECT_EQ(a.tag_begin, 11u);
  EXPECT_TRUE(a.passthrough);
  EXPECT_EQ(a.group, 'B');
  EXPECT_EQ(a.home, kMain);
  ASSERT_EQ(a.links.size(), 5u);
  EXPECT_EQ(a.links[0].address, (FtnAddress{2, 5020, 1, 0}));
  EXPECT_EQ(a.links[1].address, (FtnAddress{2, 5020, 2, 0}));
  EXPECT_EQ(a.links[2].address, (FtnAddress{2, 5020, 3, 0}));
  EXPECT_TRUE(a.links[2].read_only);
  EXPECT_EQ(a.links[3].address, (FtnAddress{2, 5030, 7, 0}));
  EXPECT_TRUE(a.links[3].passive);
  EXPECT_EQ(a.links[4].address, (FtnAddress{2, 5030, 7, 4}));
  EXPECT_TRUE(a.links[4].locked);
  // The -p word stays, since it is the area's own address and not a link.
  EXPECT_EQ(a.without_links, "EchoArea   FIDO.TEST /fido/test -$ -$gB -0 -p2:5020/100");
}

TEST(AreaLine, ChangedLinksKeepEveryOtherWordAsWritten) {
  struct Case {
    const char* name;
    std::string line;
    std::vector<AddressEntry> links;
    std::string expected;
  };
  // Links are written behind all settings, shortened against the area address and in address
  // order: with -p1:2/3, the links 1:2/4 and 1:2/3.5 become ".5 4". An entry with all three marks
  // is written as -z alone, and reading -z must set all three again.
  const std::vector<Case> cases = {
      {"a link added to a line made by AutoCreate",
       "EchoArea   ECHO /e/echo -$ -$gA -p2:5020/100 1",
       {Entry({2, 5020, 1, 0}), Entry({2, 5020, 2, 0})},
       "EchoArea   ECHO /e/echo -$ -$gA -p2:5020/100 1 2"},
      {"settings after the links and a quoted description stay",
       "EchoArea ECHO /e/echo 2:5020/1 -$N\"My echo  area\" -$d30",
       {Entry({2, 5020, 1, 0}), Entry({1, 1, 1, 0})},
       "EchoArea ECHO /e/echo -$N\"My echo  area\" -$d30 1 1:1/1"},
      {"marks are written back, the locked one too",
       "EchoArea ECHO /e/echo -$ 1",
       {Entry({2, 5020, 1, 0}, true), Entry({2, 5020, 2, 0}, false, true),
        Entry({2, 5020, 3, 0}, true, true, true)},
       "EchoArea ECHO /e/echo -$ -x1 -y2 -z3"},
      {"relative to the area address",
       "EchoArea ECHO /e/echo -$ -p1:2/3 1:2/4",
       {Entry({1, 2, 4, 0}), Entry({1, 2, 3, 5})},
       "EchoArea ECHO /e/echo -$ -p1:2/3 .5 4"},
      {"the last link removed",
       "EchoArea ECHO /e/echo -$ -$gA 1",
       {},
       "EchoArea ECHO /e/echo -$ -$gA"},
  };
  for (const Case& c : cases) {
    const AreaLine a = ParseAreaLine(c.line, kMain, false);
    AddressList links;
    for (const AddressEntry& e : c.links) links.Add(e);
    const std::string changed = AreaLineWithLinks(a, links);
    EXPECT_EQ(changed, c.expected) << c.name;
    // The next run reads back exactly these links.
    const AreaLine again = ParseAreaLine(changed, kMain, false);
    // Equal sizes, together with every link being found below, prove that the two lists hold the
    // same addresses.
    ASSERT_EQ(again.links.size(), links.size()) << c.name;
    for (const AddressEntry& e : links) {
      const AddressEntry* back = again.links.Find(e.address);
      ASSERT_NE(back, nullptr) << c.name << " " << ToString(e.address);
      EXPECT_EQ(back->read_only, e.read_only) << c.name;
      EXPECT_EQ(back->passive, e.passive) << c.name;
      EXPECT_EQ(back->locked, e.locked) << c.name;
    }
  }
}

TEST(AreaLine, DeletedAreaLinesGoAndComeBack) {
  const time_t now = test::LocalTime(2026, 3, 9, 15);
  const std::string echo = "EchoArea   OLD.ECHO /e/old -$ -0 2:5030/1";
  const AreaLine a = ParseAreaLine(echo, kMain, false);
  // The text from keyword_end on is kept as it is, so the three blanks before the tag survive
  // behind the inserted date.
  const std::string deleted = DeletedAreaLine(echo, a.keyword_end, now);
  EXPECT_EQ(deleted, "DeletedArea  20260309   OLD.ECHO /e/old -$ -0 2:5030/1");
  const AreaLine d = ParseAreaLine(deleted, kMain, true);
  EXPECT_EQ(d.date, "20260309");
  EXPECT_EQ(d.tag, "OLD.ECHO");
  ASSERT_EQ(d.links.size(), 1u);
  EXPECT_EQ(d.links[0].address, (FtnAddress{2, 5030, 1, 0}));
  // Restoring keeps the text from tag_begin on, which drops both the keyword and the date.
  EXPECT_EQ(RestoredAreaLine(deleted, d.tag_begin), "EchoArea   OLD.ECHO /e/old -$ -0 2:5030/1");
}

TEST(AreaLine, AgeOfADeletedAreaInWholeDays) {
  // One minute before midnight, so an age that depended on the hour would show up as a wrong day.
  const time_t now = test::LocalTime(2026, 3, 10, 23, 59);
  struct Case {
    const char* word;
    std::optional<long> age;
  };
  // February 2026 has 28 days, so from the 8th to March 10 is 28 + 2 = 30 days. A date in the
  // future gives a negative age, while a short word, a letter, month 13 or day 0 gives none. Text
  // behind the eight digits is ignored.
  const std::vector<Case> cases = {
      {"20260310", 0}, {"20260309", 1},  {"20260208", 30}, {"20260207", 31}, {"20260311", -1},
      {"2026031", {}}, {"2026x310", {}}, {"20261310", {}}, {"20260300", {}}, {"20260310junk", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(DeletedAreaAge(c.word, now), c.age) << c.word;
}

}  // namespace
}  // namespace kv
