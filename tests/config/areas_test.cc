/*
 * Checks how the line functions turn configuration lines into area records, addresses, aliases,
 * group names and the area list. Each line passes through ConfigLines, which runs it through the
 * real line reader; StoredAreas then loads the areas back from the work files, so the checks see
 * what was written and not a parser's intermediate state. Lines act on the configuration as it
 * stands when they are read, so the order matters: addresses, template values, reader switches and
 * list settings must be in place before the area lines that depend on them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/area_fixture.h"
#include "run/text.h"

namespace kv {
namespace {

using test::Links;

using test::ConfigLines;

// The main address is fed before each test, because short link forms and the default area address
// are completed from it.
class AreaLines : public ::testing::Test, public ConfigLines {
 protected:
  void SetUp() override { Address("Address 2:5020/100"); }
};

TEST_F(AreaLines, LinkWordsAreRelativeToTheAddressBeforeThem) {
  // Bare 2, 3 and 4 take zone and net from the address before them. The -y word moves the running
  // default from 2:5020/4 back to 2:5020/1, which is why .5 gives 2:5020/1.5.
  Area("EchoArea FIDO.TEST /fido/msg/test 2:5020/1 2 3 -x4 -y2:5020/1 .5 3:4/5 xyz", kEchoArea);
  std::vector<AreaRecord> areas = StoredAreas();
  ASSERT_EQ(areas.size(), 1u);
  const AreaRecord& a = areas[0];
  EXPECT_EQ(a.tag, "FIDO.TEST");
  EXPECT_EQ(a.path, "/fido/msg/test");
  // -y on 2:5020/1 adds the passive mark to the existing entry; ".5" is a
  // point of the address written before it; "xyz" parses as zone 0 and is
  // not a link.
  EXPECT_EQ(Links(a), "2:5020/1.0y 2:5020/2.0 2:5020/3.0 2:5020/4.0x 2:5020/1.5 3:4/5.0");
  EXPECT_EQ(ToString(a.address.address), "2:5020/100.0") << "area address defaults to main";
  EXPECT_EQ(a.group, ' ');
}

TEST_F(AreaLines, RunningDefaultStartsAtTheMainAddressOnEveryLine) {
  Area("EchoArea A /a 3:4/5", kEchoArea);
  Area("EchoArea B /b 7", kEchoArea);
  std::vector<AreaRecord> areas = StoredAreas();
  ASSERT_EQ(areas.size(), 2u);
  // The 7 is completed from the main address. Had the default been carried over from the line
  // before, it would be 3:4/7.
  EXPECT_EQ(Links(areas[1]), "2:5020/7.0");
}

TEST_F(AreaLines, MarkPrefixesCollectUpToThreeLetters) {
  // The z mark brings the other two with it, so -z4 and -XYZ5 end up with the same marks, and the
  // letters count in either case.
  Area("EchoArea A /a -x1 -Y2 -xy3 -z4 -XYZ5 -xyzx6 -yx1", kEchoArea);
  std::vector<AreaRecord> areas = StoredAreas();
  ASSERT_EQ(areas.size(), 1u);
  // -xyzx6: three letters taken, "x6" is no address; it leaves a running
  // default of zone 0, so the short form in -yx1 after it is skipped too.
  EXPECT_EQ(Links(areas[0]), "2:5020/1.0x 2:5020/2.0y 2:5020/3.0xy 2:5020/4.0xyz 2:5020/5.0xyz");
}

TEST_F(AreaLines, DollarOptionsInEitherCase) {
  // Set before the lines are read, since an area without k or n in its -$B word takes the global
  // setting and leaves own_dupe_setting false.
  cfg.kill_dupes = true;
  Area(
      "EchoArea A /a -$D30 -$m200 -$S5 -$l2 -$@ -$gQ -$B500 -0 -p2:5020/7.1 -+1/2 -+3/4 -$Z9 -Q "
      "-$N\"A long description\" -$f\"/files/a\"",
      kEchoArea);
  // The k in -$bk300 gives the area its own duplicate setting along with a ring of 300, and the
  // lower-case -$j selects Jam just as -$J does.
  Area("LocalArea B /b -$bk300 -$G -$j", kLocalArea);
  // The second word replaces the first completely: -$Bk has no digits, so the ring becomes 0
  // instead of keeping the 300.
  Area("EchoArea C /c -$BN300 -$Bk -$J", kEchoArea);
  std::vector<AreaRecord> areas = StoredAreas();
  ASSERT_EQ(areas.size(), 3u);
  EXPECT_EQ(areas[0].format, AreaFormat::kSquish) << "Squish without -$J";
  EXPECT_EQ(areas[1].format, AreaFormat::kJam);
  EXPECT_EQ(areas[2].format, AreaFormat::kJam);
  const AreaRecord& a = areas[0];
  EXPECT_EQ(a.days, 30);
  EXPECT_EQ(a.max_msgs, 200);
  EXPECT_EQ(a.skip, 5);
  EXPECT_EQ(a.reply_link, 2);
  EXPECT_TRUE(a.keep_control);
  EXPECT_EQ(a.group, 'Q');
  EXPECT_EQ(a.dupe_ring, 500u);
  EXPECT_TRUE(a.kill_dupes) << "-$B follows Killdupes";
  EXPECT_FALSE(a.own_dupe_setting);
  EXPECT_TRUE(a.passthrough);
  EXPECT_EQ(ToString(a.address.address), "2:5020/7.1");
  ASSERT_EQ(a.extra_pairs.size(), 2u);
  EXPECT_EQ(a.extra_pairs[1], std::make_pair(uint16_t{3}, uint16_t{4}));
  // The unknown words -$Z9 and -Q are passed over as well, without being tried as addresses.
  EXPECT_EQ(Links(a), "") << "option words are not links";
  EXPECT_EQ(store.Description(0), "A long description");
  // A file directory is stored with a closing slash even when the line has none.
  EXPECT_EQ(store.FileDir(a), "/files/a/");

  const AreaRecord& b = areas[1];
  EXPECT_EQ(b.dupe_ring, 300u);
  EXPECT_TRUE(b.kill_dupes);
  EXPECT_TRUE(b.own_dupe_setting);
  EXPECT_EQ(b.group, ' ') << "-$G without a character keeps the group";
  EXPECT_EQ(store.Description(1), "");
  EXPECT_EQ(store.FileDir(b), "");

  const AreaRecord& c = areas[2];
  EXPECT_EQ(c.dupe_ring, 0u) << "the last -$B word wins";
  EXPECT_TRUE(c.kill_dupes);
  EXPECT_TRUE(c.own_dupe_setting);
}

TEST_F(AreaLines, ExtraPairsAndMarksOnlyForTheFiveAreaTypes) {
  // The deletion date stands before the tag on this line. A word with a mark prefix is dropped
  // whole for this type: -x3 does not even become a plain link.
  Area("DeletedArea 20240315 OLD.AREA /old 2:5020/1 -x3 -+1/2", kDeletedArea);
  std::vector<AreaRecord> areas = StoredAreas();
  ASSERT_EQ(areas.size(), 1u);
  EXPECT_EQ(areas[0].type, kDeletedArea);
  // Year, month and day are packed into 16 bits, day lowest, and the year loses its upper bits.
  // For 2024-03-15 the sum is 1036399, which leaves 53359 in 16 bits and reads as -12177 when
  // signed.
  EXPECT_EQ(areas[0].deletion_date,
            static_cast<int16_t>(static_cast<uint16_t>((2024 * 16 + 3) * 32 + 15)));
  EXPECT_EQ(Links(areas[0]), "2:5020/1.0");
  EXPECT_TRUE(areas[0].extra_pairs.empty());
}

TEST_F(AreaLines, PathsAndTags) {
  // The mapping replaces the start of the path; in the rest the backslashes become slashes and the
  // letter case stays, so d:\fido\MSG\TEST gives /var/fido/MSG/TEST.
  cfg.path_map.AddPair("d:\\fido\\", "/var/fido/");
  // Kept in a named string because the table holds only a pointer to its text.
  const std::string too_long = "EchoArea A /" + std::string(300, 'p');
  struct Case {
    const char* name;
    const char* line;
    int16_t type;
    bool eight;
    const char* path;
  } cases[] = {
      {"netarea gets a slash", "NetArea NET /fido/netmail", kNetArea, false, "/fido/netmail/"},
      {"netarea keeps its slash", "NetArea NET /fido/netmail/", kNetArea, false, "/fido/netmail/"},
      {"netarea without path", "NetArea NET", kNetArea, false, ""},
      {"-8 cuts the last component", "EchoArea A /fido/msg/verylongname", kEchoArea, true,
       "/fido/msg/verylong"},
      {"-8 leaves short names", "EchoArea A /fido/msg/short", kEchoArea, true, "/fido/msg/short"},
      {"-8 without a slash", "LocalArea A verylongname", kLocalArea, true, "verylong"},
      {"-8 not for netarea", "NetArea NET /fido/verylongname", kNetArea, true,
       "/fido/verylongname/"},
      {"no -8", "EchoArea A /fido/msg/verylongname", kEchoArea, false, "/fido/msg/verylongname"},
      {"mapped", "EchoArea A d:\\fido\\MSG\\TEST", kEchoArea, false, "/var/fido/MSG/TEST"},
      {"path cut to 255", too_long.c_str(), kEchoArea, false, nullptr},
  };
  for (const Case& c : cases) {
    // The switch belongs to the reader and is read with each line, so it is set anew for every
    // case.
    reader.eight_char_names = c.eight;
    Area(c.line, c.type);
  }
  std::vector<AreaRecord> areas = StoredAreas();
  // Areas come back in the order of their lines, which lets the loop match them to the cases by
  // position; a missing area would shift all that follow.
  ASSERT_EQ(areas.size(), std::size(cases));
  for (size_t i = 0; i < areas.size(); ++i) {
    // A null path marks the long case: of the slash and 300 letters, 255 characters remain, the
    // slash and 254 letters.
    if (cases[i].path == nullptr) {
      EXPECT_EQ(areas[i].path, "/" + std::string(254, 'p')) << cases[i].name;
    } else {
      EXPECT_EQ(areas[i].path, cases[i].path) << cases[i].name;
    }
  }

  const std::string long_tag(70, 'T');
  Area("EchoArea " + long_tag + " /t", kEchoArea);
  EXPECT_EQ(StoredAreas().back().tag, std::string(59, 'T'));
  // The length is taken after the cut, so the 70-character tag counts as 59.
  EXPECT_EQ(cfg.longest_tag, 59u);
}

TEST_F(AreaLines, DuplicatesBeforeAndAfter) {
  // This area is stored before the template gets its ring, and a later Duplicates value must not
  // reach back to it.
  Area("EchoArea BEFORE /before", kEchoArea);
  // What the Duplicates keyword does: the global value and the template.
  cfg.duplicates = cfg.duplicates_keyword = cfg.default_area.dupe_ring = 1000;
  Area("EchoArea AFTER /after", kEchoArea);
  Area("NetArea NET /net", kNetArea);
  Area("LocalArea LOCAL /local", kLocalArea);
  // Its own ring is larger than the global value, so it raises cfg.duplicates from 1000 to 5000,
  // while duplicates_keyword keeps what the keyword gave.
  Area("EchoArea BIG /big -$B5000", kEchoArea);
  std::vector<AreaRecord> areas = StoredAreas();
  ASSERT_EQ(areas.size(), 5u);
  EXPECT_EQ(areas[0].dupe_ring, 0u) << "before Duplicates";
  EXPECT_EQ(areas[1].dupe_ring, 1000u) << "after Duplicates";
  EXPECT_EQ(areas[2].dupe_ring, 1000u) << "netarea";
  EXPECT_EQ(areas[3].dupe_ring, 0u) << "localarea";
  EXPECT_EQ(areas[4].dupe_ring, 5000u);
  EXPECT_EQ(cfg.duplicates, 5000u) << "raised to the largest ring";
  EXPECT_EQ(cfg.duplicates_keyword, 1000u);
}

TEST_F(AreaLines, DefaultAreaAmendsTheTemplateAndIsNotStored) {
  // Values set earlier have to survive the DefaultArea line, which changes only what its own words
  // name.
  cfg.default_area.group = 'G';
  cfg.default_area.days = 14;
  // The line goes to cfg.default_area, its description and file directory to cfg as well, and
  // nothing reaches the store. The two links on it are dropped.
  Area("DefaultArea TEMPLATE /tmpl -$B300 -$N\"Default text\" -$F/files 2:5020/1 -x2", 66);
  EXPECT_TRUE(StoredAreas().empty());
  EXPECT_EQ(cfg.default_area.type, kDefaultAreaTemplate);
  EXPECT_EQ(cfg.default_area.dupe_ring, 300u);
  EXPECT_EQ(cfg.default_area.days, 14) << "not emptied first";
  EXPECT_EQ(cfg.default_area.group, 'G');
  EXPECT_TRUE(cfg.default_area.links.empty());
  EXPECT_EQ(cfg.default_description, "Default text");
  EXPECT_EQ(cfg.default_filedir, "/files/");
  EXPECT_EQ(cfg.duplicates, 300u);

  // Later area lines start from the template's ring and group.
  Area("EchoArea NEXT /next", kEchoArea);
  // Not everything is inherited: the new area gets ring 300 and group G, but its days are 0
  // although the template says 14.
  std::vector<AreaRecord> areas = StoredAreas();
  ASSERT_EQ(areas.size(), 1u);
  EXPECT_EQ(areas[0].dupe_ring, 300u);
  EXPECT_EQ(areas[0].group, 'G');
  EXPECT_EQ(areas[0].days, 0);

  // A DefaultArea line without -$N keeps the default description.
  Area("DefaultArea TEMPLATE /tmpl", 66);
  EXPECT_EQ(cfg.default_description, "Default text");
}

// The kind is padded to nine characters, the length of LocalArea, so that columns line up. Without
// a description @D falls back to the default text and @O to the tag. An unknown character after @
// stands for itself, and a lone @ at the end vanishes.
TEST(AreaListLine, Placeholders) {
  Config cfg;
  cfg.default_description = "Description not available";
  AreaRecord a;
  a.tag = "FIDO.TEST";
  a.path = "/fido/msg/test";
  a.group = 'A';
  a.address.address = {2, 5020, 100, 1};
  struct Case {
    const char* name;
    const char* tmpl;
    int16_t type;
    const char* description;
    const char* expected;
  } cases[] = {
      {"kind echo", "@K|", kEchoArea, "", "EchoArea |"},
      {"kind net", "@k|", kNetArea, "", "NetArea  |"},
      {"kind local", "@K|", kLocalArea, "", "LocalArea|"},
      {"kind bad", "@K|", kBadArea, "", "LocalArea|"},
      {"tag path file", "@T @p @F", kEchoArea, "", "FIDO.TEST /fido/msg/test test"},
      {"dollar", "@Y@g", kEchoArea, "", "-$A"},
      {"no dollar for net", "@Y@G", kNetArea, "", "A"},
      {"description", "@D @O", kEchoArea, "Tests", "\"Tests\" \"Tests\""},
      {"no description", "@d @o", kEchoArea, "", "\"Description not available\" \"FIDO.TEST\""},
      {"address", "@A", kEchoArea, "", "2:5020/100.1"},
      {"other character", "@@ @x @", kEchoArea, "", "@ x "},
  };
  for (const Case& c : cases) {
    cfg.area_list_template = c.tmpl;
    a.type = c.type;
    EXPECT_EQ(AreaListLine(cfg, a, c.description), c.expected) << c.name;
  }

  // @F is what follows the last slash, so a directory path gives an empty name and a path without
  // a slash is taken whole.
  cfg.area_list_template = "@F";
  a.path = "/fido/net/";
  EXPECT_EQ(AreaListLine(cfg, a, ""), "") << "path ending in /";
  a.path = "plain";
  EXPECT_EQ(AreaListLine(cfg, a, ""), "plain") << "path without /";
}

TEST_F(AreaLines, MakeAreaListWritesSelectedAreas) {
  // Stored before the list is opened, so it never appears there. PASS below is missing too, as
  // passthrough areas are listed only with area_list_show_all.
  Area("EchoArea EARLY /early", kEchoArea);
  Feed("MakeAreaList areas.lst \"@K @T @P -$g@G\"", ReadMakeAreaListLine);
  EXPECT_EQ(cfg.area_list_file, dir / "areas.lst");
  Area("EchoArea FIDO.TEST /fido/msg/test -$GA", kEchoArea);
  Area("EchoArea PASS /pass -0", kEchoArea);
  Area("NetArea NET /net", kNetArea);
  // The list stays open from one area line to the next, so the test closes it before reading the
  // file.
  reader.area_list.Close();
  EXPECT_EQ(test::ReadFile(dir / "areas.lst"),
            "EchoArea  FIDO.TEST /fido/msg/test -$gA\r\n"
            "NetArea   NET /net/ -$g \r\n");

  struct Case {
    const char* name;
    bool show_all;
    bool echo_only;
    const char* expected;
  } cases[] = {
      {"show all", true, false, "E\r\nP\r\nN\r\n"},
      {"echo only", false, true, "E\r\n"},
      {"both", true, true, "E\r\nP\r\n"},
  };
  for (const Case& c : cases) {
    cfg.area_list_show_all = c.show_all;
    cfg.echo_only_area_list = c.echo_only;
    // Opening the list again empties it, and each round sees only its own areas. The switches are
    // set first because they decide which of the following lines are written.
    Feed("MakeAreaList areas.lst @T", ReadMakeAreaListLine);
    Area("EchoArea E /e", kEchoArea);
    Area("EchoArea P /p -0", kEchoArea);
    Area("NetArea N /n", kNetArea);
    reader.area_list.Close();
    EXPECT_EQ(test::ReadFile(dir / "areas.lst"), c.expected) << c.name;
  }
}

TEST_F(AreaLines, MakeAreaListThatCannotBeCreatedWarns) {
  testing::internal::CaptureStdout();
  // The directory is missing, so the file cannot be created. The warning appears although Feed
  // turns the line reader's warnings off, and reading goes on without a list.
  Feed("MakeAreaList " + dir.path() + "missing/areas.lst @T", ReadMakeAreaListLine);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "\r\nWARNING! Can't create AreaList " + dir.path() + "missing/areas.lst\r\n");
  EXPECT_FALSE(reader.area_list.is_open());
  EXPECT_EQ(cfg.area_list_file, "");
  Area("EchoArea A /a", kEchoArea);  // stored without a list line
  EXPECT_EQ(StoredAreas().size(), 1u);
}

TEST(AddressLines, FirstAddressIsMainAndDefault) {
  // Uses ConfigLines directly, as the fixture would already have fed a main address.
  ConfigLines t;
  t.run.addresses.set_default_address({9, 9, 9, 0});
  t.Address("Address 2:5020/100");
  // Becomes 2:5020/100.1, which shows that the first line has replaced the 9:9/9 default. The
  // repeated address and the unreadable one after it add nothing.
  t.Address("Address .1");
  t.Address("Address 2:5020/100");
  t.Address("Address nonsense");
  ASSERT_EQ(t.cfg.addresses.size(), 2u);
  EXPECT_EQ(ToString(t.cfg.main_address()), "2:5020/100.0");
  EXPECT_EQ(ToString(t.cfg.addresses[1].address), "2:5020/100.1");
}

TEST(AliasLines, SortedByLinkTagIgnoringCase) {
  ConfigLines t;
  t.Address("Address 2:5020/100");
  for (const char* line : {"AreaAlias 2:5020/1 mike.b LOCAL.1", "AreaAlias 1 ALPHA LOCAL.2",
                           "AreaAlias 2 Mike.B LOCAL.3", "AreaAlias 3 zulu LOCAL.4",
                           "AreaAlias 4 BRAVO LOCAL.5", "AreaAlias 5 ONLYONETAG"})
    t.Feed(line, ReadAreaAliasLine);
  std::vector<std::string> order;
  for (const AreaAlias& a : t.cfg.area_aliases) order.push_back(a.local_tag);
  EXPECT_EQ(order,
            (std::vector<std::string>{"LOCAL.2", "LOCAL.5", "LOCAL.1", "LOCAL.3", "LOCAL.4"}));
  EXPECT_EQ(ToString(t.cfg.area_aliases[0].link), "2:5020/1.0");
  EXPECT_EQ(t.cfg.IncomingTag("alpha", {2, 5020, 1, 0}), "LOCAL.2");

  t.Feed("AreaAlias 2:5020/1 " + std::string(70, 'L') + " " + std::string(70, 'l'),
         ReadAreaAliasLine);
  ASSERT_EQ(t.cfg.area_aliases.size(), 6u);
  // Alias tags are cut to 60 characters, one more than area tags, and a later line is still put in
  // its sorted place.
  EXPECT_EQ(t.cfg.area_aliases[2].link_tag, std::string(60, 'L')) << "between BRAVO and mike.b";
  EXPECT_EQ(t.cfg.area_aliases[2].local_tag, std::string(60, 'l'));
}

TEST(GroupNameLines, CharacterAndDescription) {
  ConfigLines t;
  t.Feed("GroupName A \"Fidonet echoes\"", ReadGroupNameLine);
  // Only the first character of the group word counts, so Bx names group B, and the description is
  // cut to 256 characters.
  t.Feed("GroupName Bx " + std::string(300, 'd'), ReadGroupNameLine);
  ASSERT_EQ(t.cfg.group_names.size(), 2u);
  EXPECT_EQ(t.cfg.group_names[0].group, 'A');
  EXPECT_EQ(t.cfg.group_names[0].description, "Fidonet echoes");
  EXPECT_EQ(t.cfg.group_names[1].group, 'B');
  EXPECT_EQ(t.cfg.group_names[1].description, std::string(256, 'd'));
}

}  // namespace
}  // namespace kv
