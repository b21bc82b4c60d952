/*
 * Works out bundle file names from addresses, dates and tables of used names, without touching a
 * disk. A name is a base made from the two addresses, a day mark and a one-character counter, and
 * most of the work lies in choosing the counter. ChooseInOutboundWork proposes one from the work
 * directory; ChooseInLinkDir and ChooseInFileBox start from such a proposal and settle it against
 * what is waiting for the link. BundleSlots carries the state of one directory for one day mark.
 */
#include "outbound/bundle_name.h"

#include <gtest/gtest.h>

#include "outbound_fixture.h"
#include "run/crc32.h"
#include "run/dates.h"

namespace kv {
namespace {

using test::A;

// The differences are ours minus the link's, four hex digits each: nodes 1 - 12 = -11 give fff5,
// nets 5020 - 5030 = -10 give fff6. Where one side is a point, options 0 and 2 give a letter, four
// digits of the node and three of the point, so point 0x1234 leaves 234. Option 1 keeps to the
// differences even then.
TEST(BundleName, BaseNamesByNamingOption) {
  struct Case {
    const char* name;
    FtnAddress ours, link;
    int16_t naming;
    std::string want;
  } cases[] = {
      {"net and node differences, modulo 65536", A(2, 5020, 1), A(2, 5020, 12), 0, "0000fff5"},
      {"net difference in the high half", A(2, 5020, 1), A(2, 5030, 1), -1, "fff60000"},
      {"option 1 with a point link", A(2, 5020, 1), A(2, 5020, 1, 5), 1, "00000000"},
      {"point link, option 0: p and the link's node and point", A(2, 5020, 1), A(2, 5020, 1, 5), 0,
       "p0001005"},
      {"point link, option 2: a", A(2, 5020, 1), A(2, 5020, 1, 5), 2, "a0001005"},
      {"we are the point, option 0: n and our node and point", A(2, 5020, 1, 7), A(2, 5020, 1), 0,
       "n0001007"},
      {"we are the point, option 2: b", A(2, 5020, 1, 7), A(2, 5020, 1), 2, "b0001007"},
      {"-X counts as any other option", A(2, 5020, 1), A(2, 5020, 1, 5), -2, "p0001005"},
      {"point above 0xFFF keeps its low 12 bits", A(2, 5020, 1), A(2, 5020, 3, 0x1234), 0,
       "p0003234"},
  };
  for (const Case& c : cases) EXPECT_EQ(BundleBaseName(c.ours, c.link, c.naming), c.want) << c.name;
  // The checksum is taken over both addresses in full, ours first, with the .0 written out for a
  // side that is no point.
  std::string crc = Hex8(Crc32Update(0, "2:5020/1.0~2:5020/12.0"));
  EXPECT_EQ(BundleBaseName(A(2, 5020, 1), A(2, 5020, 12), 10), crc) << "option 10";
  EXPECT_EQ(crc.size(), 8u);
}

TEST(BundleName, KillCandidatesCoverEveryOption) {
  FtnAddress ours = A(2, 5020, 1), link = A(2, 5020, 1, 5);
  std::vector<std::string> names = KillCandidateNames(ours, link);
  ASSERT_EQ(names.size(), 6u);
  EXPECT_EQ(names[0], BundleBaseName(ours, link, 10));
  EXPECT_EQ(names[1], BundleBaseName(ours, link, 1));
  // These two have 000 for the point although the link is point 5; the names with 005 follow as
  // entries 4 and 5.
  EXPECT_EQ(names[2], "a0001000");
  EXPECT_EQ(names[3], "p0001000");
  EXPECT_EQ(names[4], BundleBaseName(ours, link, 2));
  EXPECT_EQ(names[5], BundleBaseName(ours, link, 0));
  // When we are the point, entries 2 and 3 hold our own point instead: b0001007 and n0001007.
  std::vector<std::string> from_point = KillCandidateNames(A(2, 5020, 1, 7), A(2, 5020, 1));
  EXPECT_EQ(from_point[2], BundleBaseName(A(2, 5020, 1, 7), A(2, 5020, 1), 2));
  EXPECT_EQ(from_point[3], BundleBaseName(A(2, 5020, 1, 7), A(2, 5020, 1), 0));
}

TEST(BundleName, DayMarksAndCounters) {
  test::UtcZone zone;
  // 14 Dec 2026 was a Monday.
  const time_t monday = 1797242400;
  const char* want[] = {"mo", "tu", "we", "th", "fr", "sa", "su"};
  for (int d = 0; d < 7; ++d) EXPECT_EQ(DayMark(monday + d * 86400), want[d]) << d;
  // The counter runs 0 to 9, then a to z, and stays put at both ends instead of wrapping round.
  EXPECT_EQ(NextCounter('0'), '1');
  EXPECT_EQ(NextCounter('9'), 'a');
  EXPECT_EQ(NextCounter('z'), 'z');
  EXPECT_EQ(PrevCounter('a'), '9');
  EXPECT_EQ(PrevCounter('0'), '0');
  EXPECT_EQ(BundleFileName("0000fff5", "mo", '0'), "0000fff5.mo0");
}

// Slots written as "counter:size[:old]" words; "old" dates the file
// yesterday.
BundleSlots Slots(std::initializer_list<const char*> words, uint16_t today) {
  BundleSlots s;
  for (std::string w : words) {
    BundleSlots::Slot& slot = s.at(w[0]);
    slot.exists = true;
    // The size starts after the colon, and stoul stops at the next one, so "0:100:old" gives 100.
    // Taking 1 from a DOS date lowers the day of the month, which holds as long as today isn't the
    // first.
    slot.size = std::stoul(w.substr(2));
    slot.dos_date = w.find(":old") != std::string::npos ? today - 1 : today;
  }
  return s;
}

// Every counter of the day in use by a bundle of 10 bytes.
BundleSlots AllNamesUsed(uint16_t today) {
  BundleSlots s;
  // The end is tested after the slot is filled, so z is filled too. A loop waiting for the counter
  // to pass z would run forever, since NextCounter gives z again.
  for (char c = kFirstCounter;; c = NextCounter(c)) {
    s.at(c) = {true, 10, today};
    if (c == kLastCounter) return s;
  }
}

TEST(BundleName, ChoiceInTheOutboundWorkDirectory) {
  const uint16_t today = 0x5d8e;
  struct Case {
    const char* name;
    BundleSlots work;
    bool add;
    uint32_t max;
    // A limit of 0 means none. An empty slot is a marker: it can't be added to, but it still sets
    // name_met, so markers at 0 and 1 give counter 2 with both flags true.
    char counter;
    bool is_new, name_met;
  } cases[] = {
      {"nothing there", Slots({}, today), true, 0, '0', true, false},
      {"a bundle to add to", Slots({"0:100"}, today), true, 0, '0', false, true},
      {"without AddToArc a new one", Slots({"0:100"}, today), false, 0, '1', true, true},
      {"too large", Slots({"0:100"}, today), true, 50, '1', true, true},
      {"a marker is passed over", Slots({"0:0", "1:0"}, today), true, 0, '2', true, true},
      {"9 is followed by a",
       Slots({"0:0", "1:0", "2:0", "3:0", "4:0", "5:0", "6:0", "7:0", "8:0", "9:0"}, today), true,
       0, 'a', true, true},
  };
  for (const Case& c : cases) {
    BundleRules r;
    r.add_to_arc = c.add;
    r.max_size = c.max;
    r.today = today;
    WorkChoice w = ChooseInOutboundWork(c.work, r);
    EXPECT_EQ(w.counter, c.counter) << c.name;
    EXPECT_EQ(w.is_new, c.is_new) << c.name;
    EXPECT_EQ(w.name_met, c.name_met) << c.name;
  }
  // Every name of the day used: "z" takes the packet whatever its size, and
  // an empty "z" starts over at "0".
  BundleSlots full = AllNamesUsed(today);
  BundleRules no_add;
  no_add.today = today;
  WorkChoice z = ChooseInOutboundWork(full, no_add);
  EXPECT_EQ(z.counter, 'z');
  EXPECT_FALSE(z.is_new);
  full.at('z').size = 0;
  EXPECT_EQ(ChooseInOutboundWork(full, no_add).counter, '0');
}

TEST(BundleName, ChoiceInTheLinkDirectory) {
  const uint16_t today = 0x5d8e;
  struct Case {
    const char* name;
    // The start {'1', true, true} is what the work directory yields when 0 is taken. The link
    // directory may then step back to 0, but only if that bundle is there, not empty and dated
    // today.
    WorkChoice start;
    BundleSlots dir;
    bool add, truncate;
    char want;
  } cases[] = {
      {"first packet of the day", {'0', true, false}, Slots({}, today), true, false, '0'},
      {"the bundle still waits: added to",
       {'1', true, true},
       Slots({"0:100"}, today),
       true,
       false,
       '0'},
      {"sent and deleted: the next name", {'1', true, true}, Slots({}, today), true, false, '1'},
      {"truncated after sending: the next name",
       {'1', true, true},
       Slots({"0:0"}, today),
       true,
       true,
       '1'},
      {"an old bundle of the name is not added to",
       {'1', true, true},
       Slots({"0:100:old"}, today),
       true,
       false,
       '1'},
      {"without AddToArc always a new name",
       {'1', true, true},
       Slots({"1:100"}, today),
       false,
       false,
       '2'},
  };
  for (const Case& c : cases) {
    BundleRules r;
    r.add_to_arc = c.add;
    r.truncate_sent = c.truncate;
    r.today = today;
    EXPECT_EQ(ChooseInLinkDir(c.dir, c.start, r), c.want) << c.name;
  }
}

TEST(BundleName, ChoiceInAFileBox) {
  const uint16_t today = 0x5d8e;
  BundleRules add;
  add.add_to_arc = true;
  add.today = today;
  EXPECT_EQ(ChooseInFileBox(Slots({"0:100"}, today), Slots({"0:0"}, today), '1', add), '0')
      << "today's bundle in the box is added to";
  EXPECT_EQ(ChooseInFileBox(Slots({}, today), Slots({"0:0"}, today), '1', add), '1')
      << "the marker of a sent bundle keeps its name from being used again";
  BundleRules busy;
  busy.busy = true;
  busy.today = today;
  BundleSlots box = AllNamesUsed(today);
  EXPECT_EQ(ChooseInFileBox(box, Slots({}, today), '0', busy), std::nullopt)
      << "a busy link with every name used waits";
  // Only the busy flag differs from the call above: an idle link falls back on the last name,
  // while a busy one gets no name at all, which callers must be ready for.
  BundleRules idle = busy;
  idle.busy = false;
  EXPECT_EQ(ChooseInFileBox(box, Slots({}, today), '0', idle), 'z');
}

}  // namespace
}  // namespace kv
