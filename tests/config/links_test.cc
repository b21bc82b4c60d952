/*
 * Feeds Link and LinkManager lines to the configuration reader and checks the LinkRecord they
 * leave in cfg.links, then checks the text that LinkLineNormalForm writes from such a record.
 * Tests of a single line use ParseLink, which starts from a fresh configuration each time. Tests
 * about amended links or start values keep one ConfigLines object, because there the result
 * depends on the lines read before. The round trip test joins both directions by parsing the
 * written text again.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/area_fixture.h"
#include "run/text.h"

namespace kv {
namespace {

using test::ConfigLines;

// Reads one Link or LinkManager line (decided by its first word) into a
// fresh configuration whose main address is 2:5020/100.
LinkRecord ParseLink(const std::string& line, size_t* links = nullptr) {
  ConfigLines t;
  t.Address("Address 2:5020/100");
  t.Link(line, StartsWithNoCase(line, "LinkManager"));
  if (links != nullptr) *links = t.cfg.links.size();
  // A line that adds no link yields a default record, since front() on an empty container is
  // undefined.
  return t.cfg.links.empty() ? LinkRecord{} : t.cfg.links.front();
}

// Every field of a link record, for comparisons that name what differs.
std::string Describe(const LinkRecord& l) {
  // The arguments must stay in the order of the format string. The password level has no entry of
  // its own and shows only through its bits in opts.
  return Format(
      "%s sfx=%s A=%d style=%u H=%d naming=%d autosub=%d kill=%u L=%d R=%d C=%d N=%d U=%d "
      "mgr=%u box=%u D=%d size=%u,%u opts=%#x packer=%s pw=%s groups=%s ro=%s name=%s pkt=%s "
      "mask=%s",
      ToString(l.address.address).c_str(), l.address.box_suffix.c_str(), l.autocreate,
      l.outbound_style, l.hold, l.bundle_naming, l.auto_subscribe, l.kill_days, l.point_link,
      l.restricted, l.add_to_bundle, l.no_kill_report, l.uplink, l.manager_level, l.box_style,
      l.send_rules, l.pkt_size_limit, l.bundle_size_limit, l.options, l.packer.c_str(),
      l.manager_password.c_str(), l.groups.c_str(), l.ro_groups.c_str(), l.name.c_str(),
      l.packet_password.c_str(), l.autosub_mask.c_str());
}

// K counts 1024 in either case, so 100K,2k gives 102400 and 2048. The minus in $-B sends the group
// to ro_groups instead of groups, and the last word, unknown, changes nothing.
TEST(LinkLines, EveryWordForm) {
  const LinkRecord l = ParseLink(
      "Link 2:5020/1 ~\"John Q Doe\" 100K,2k #secret $ABC $-B &zip !FIDO.* %14 ?pktpassword @2 "
      "^2abcdefghij +ATCHLNRSUD unknown");
  EXPECT_EQ(ToString(l.address.address), "2:5020/1.0");
  EXPECT_EQ(l.name, "John Q Doe");
  EXPECT_EQ(l.pkt_size_limit, 102400u);
  EXPECT_EQ(l.bundle_size_limit, 2048u);
  EXPECT_EQ(l.manager_password, "secret");
  EXPECT_EQ(l.groups, "ABC");
  EXPECT_EQ(l.ro_groups, "B");
  EXPECT_EQ(l.packer, "zip");
  EXPECT_TRUE(l.auto_subscribe);
  EXPECT_EQ(l.autosub_mask, "FIDO.*");
  EXPECT_EQ(l.kill_days, 14);
  EXPECT_EQ(l.packet_password, "pktpassw") << "cut to 8";
  EXPECT_EQ(l.password_level(), 2u);
  EXPECT_EQ(l.box_style, 2);
  EXPECT_EQ(l.address.box_suffix, "abcdefgh") << "cut to 8";
  EXPECT_EQ(l.autocreate, 1);
  EXPECT_EQ(l.outbound_style, 2);
  EXPECT_EQ(l.add_to_bundle, 1);
  EXPECT_EQ(l.hold, 1);
  EXPECT_TRUE(l.point_link);
  EXPECT_TRUE(l.no_kill_report);
  EXPECT_EQ(l.restricted, 1);
  EXPECT_EQ(l.bundle_naming, 1);
  EXPECT_TRUE(l.uplink);
  EXPECT_EQ(l.send_rules, 1);
  EXPECT_EQ(l.manager_level, 0);
  // Compared for equality rather than tested bit by bit, so a bit set by mistake fails as well as
  // a missing one.
  EXPECT_EQ(l.options, kLinkOptSize | kLinkOptBundleSize | kLinkOptManagerPassword |
                           kLinkOptRoGroups | kLinkOptGroups | kLinkOptPacker | kLinkOptAutoSub |
                           kLinkOptKill | kLinkOptName | kLinkOptPassword | kLinkOptA |
                           kLinkOptStyle | kLinkOptC | kLinkOptH | kLinkOptL | kLinkOptN |
                           kLinkOptR | kLinkOptS | kLinkOptU | (2u << kLinkOptLevelShift) |
                           kLinkOptBox)
      << "D sets no option bit";
}

// Switches work in either case and are applied from left to right. A minus stores -1 in fields
// such as autocreate and restricted, but just false in point_link, no_kill_report and uplink. A
// lone ! means the mask *.
TEST(LinkLines, MinusSwitchesAndLoneForms) {
  const LinkRecord l = ParseLink("Link 2:5020/2 -ABHCRXLNU -d ! ,500K +hc");
  EXPECT_EQ(l.autocreate, -1);
  EXPECT_EQ(l.outbound_style, 1) << "the sign does not matter for B";
  EXPECT_EQ(l.hold, 1) << "+hc after -H";
  EXPECT_EQ(l.add_to_bundle, 1);
  EXPECT_EQ(l.restricted, -1);
  EXPECT_EQ(l.bundle_naming, -2);
  EXPECT_FALSE(l.point_link);
  EXPECT_FALSE(l.no_kill_report);
  EXPECT_FALSE(l.uplink);
  EXPECT_EQ(l.send_rules, -1);
  EXPECT_TRUE(l.auto_subscribe);
  EXPECT_EQ(l.autosub_mask, "*");
  EXPECT_EQ(l.bundle_size_limit, 512000u);
  // The form ,500K sets only the second limit, so the bit for the packet size must stay clear.
  EXPECT_EQ(l.options & (kLinkOptSize | kLinkOptBundleSize), kLinkOptBundleSize);

  // Values out of range are ignored rather than clamped: ^7 leaves the 1 set by ^1 in place. A
  // number without K is taken as it stands, so 100 stays 100.
  const LinkRecord z = ParseLink("Link 2:5020/3 +Z +I ^1 ^7 @9 100");
  EXPECT_EQ(z.bundle_naming, 10);
  EXPECT_EQ(z.outbound_style, 4);
  EXPECT_EQ(z.box_style, 1) << "^7 is no box style";
  EXPECT_EQ(z.password_level(), 0u) << "@9 is no level";
  EXPECT_EQ(z.pkt_size_limit, 100u);
  EXPECT_EQ(z.bundle_size_limit, 0u);
}

// With a password the level is at least 1, so a missing @, @0 and the invalid @7 all give 1, while
// @2 and @3 count as given. Without one, @3 still yields 1 but @2 yields 0. The order of the two
// words does not matter.
TEST(LinkLines, PasswordLevels) {
  struct Case {
    const char* words;
    unsigned level;
  } cases[] = {
      {"?pw", 1},    {"?pw @2", 2}, {"@3", 1},     {"@2", 0},     {"", 0},
      {"?pw @0", 1}, {"@3 ?pw", 3}, {"?pw @1", 1}, {"@7 ?pw", 1},
  };
  for (const Case& c : cases) {
    const LinkRecord l = ParseLink(std::string("Link 2:5020/1 ") + c.words);
    EXPECT_EQ(l.password_level(), c.level) << c.words;
  }
}

// Links are matched by address, so the third line changes the first record and keeps its position
// and its earlier values. The line with an unreadable address adds no record, which leaves two.
TEST(LinkLines, SecondLineAmendsTheLinkInPlace) {
  ConfigLines t;
  t.Address("Address 2:5020/100");
  t.Link("Link 2:5020/1 +H ?secret @2");
  t.Link("Link 2:5020/2");
  t.Link("Link 2:5020/1 &ZIP");
  t.Link("Link nonsense +H");
  ASSERT_EQ(t.cfg.links.size(), 2u);
  const LinkRecord& l = t.cfg.links[0];
  EXPECT_EQ(ToString(l.address.address), "2:5020/1.0");
  EXPECT_EQ(l.hold, 1);
  EXPECT_EQ(l.packer, "ZIP");
  EXPECT_EQ(l.password_level(), 2u) << "the password of the first line still counts";
  EXPECT_EQ(ToString(t.cfg.links[1].address.address), "2:5020/2.0");

  // LinkManager finds the existing record too and raises its level to 1.
  t.Link("LinkManager 2:5020/2", true);
  t.Link("Link 2:5020/2 +U");
  EXPECT_EQ(t.cfg.links[1].manager_level, 1) << "a Link line leaves the manager level";
  EXPECT_TRUE(t.cfg.links[1].uplink);
}

// The box settings of the configuration are copied when a link is created, not looked up later.
// The first link was made before they changed, so it keeps style 0 even when amended afterwards;
// the second starts with 2 and sfx; the third replaces both through its own ^0.
TEST(LinkLines, BoxStyleStartValues) {
  ConfigLines t;
  t.Address("Address 2:5020/100");
  t.Link("Link 2:5020/1");
  t.cfg.box_style = 2;
  t.cfg.box_suffix = "sfx";
  t.Link("Link 2:5020/2");
  t.Link("Link 2:5020/1 +H");
  t.Link("Link 2:5020/3 ^0");
  ASSERT_EQ(t.cfg.links.size(), 3u);
  EXPECT_EQ(t.cfg.links[0].box_style, 0) << "an amended link keeps its own values";
  EXPECT_EQ(t.cfg.links[1].box_style, 2);
  EXPECT_EQ(t.cfg.links[1].address.box_suffix, "sfx");
  EXPECT_EQ(t.cfg.links[1].options & kLinkOptBox, 0u) << "start values are not options";
  EXPECT_EQ(t.cfg.links[2].box_style, 0);
  EXPECT_EQ(t.cfg.links[2].address.box_suffix, "");
}

// Words come out in a fixed order whatever the input order, sizes are plain numbers and the
// address has its point number. Blanks are part of the expected text: most words bring a trailing
// blank, the level has none, and D brings a leading one, hence two blanks before +D when no level
// is written. S, Z and X share bundle_naming, so the last one given is the one written.
TEST(LinkNormalForm, ExactText) {
  struct Case {
    const char* line;
    const char* normal;
  } cases[] = {
      {"Link 2:5020/1", "Link 2:5020/1.0 "},
      {"LinkManager 2:5020/1 #x", "LinkManager 2:5020/1.0 #x "},
      {"Link 2:5020/1 ?pw", "Link 2:5020/1.0 ?pw @1"},
      {"Link 2:5020/1 +D", "Link 2:5020/1.0  +D"},
      {"Link 2:5020/1 ?pw @3 -D", "Link 2:5020/1.0 ?pw @3 -D"},
      {"Link 2:5020/1 -L -N -U", "Link 2:5020/1.0 "},
      {"Link 2:5020/1 100K", "Link 2:5020/1.0 102400 "},
      {"Link 2:5020/1 1,2", "Link 2:5020/1.0 1,2 "},
      {"Link 2:5020/1 ,2", "Link 2:5020/1.0 ,2 "},
      {"Link 2:5020/1 $-B", "Link 2:5020/1.0 $-B "},
      {"Link 2:5020/1 ^2 ^1x", "Link 2:5020/1.0 ^1 "},
      {"Link 2:5020/1.2 +S +Z", "Link 2:5020/1.2 +Z "},
      {"Link 2:5020/1 +Z +S", "Link 2:5020/1.0 +S "},
      {"Link 2:5020/1 ~\"John Q Doe\" 100K,2k #secret $ABC $-B &zip !FIDO.* %14 ?pktpassword @2 "
       "^2abcdefghij +ATCHLNRSUD",
       "Link 2:5020/1.0 ~\"John Q Doe\" 102400,2048 #secret $ABC $-B &zip !FIDO.* %14 ?pktpassw "
       "+A +T +C +H +L +N +R +S +U ^2abcdefgh @2 +D"},
      {"Link 2:5020/1 -A -B -C -H -R -X !", "Link 2:5020/1.0 !* -A +B -C -H -R -X "},
      {"Link 2:5020/1 +I +X -S", "Link 2:5020/1.0 +I -S "},
  };
  for (const Case& c : cases) EXPECT_EQ(LinkLineNormalForm(ParseLink(c.line)), c.normal) << c.line;
}

// Parses a line, writes it, then parses and writes again. The first writing may change the
// wording, such as 1K to 1024, but the second must repeat it exactly.
TEST(LinkNormalForm, RoundTripIsStable) {
  const char* lines[] = {
      "Link 2:5020/1",
      "LinkManager 2:5020/1.5 ~\"A B\" #pw $AB $-A &ARJ !*.RU %7 ?pass @3 +B +C +H +L +N +R +X "
      "+U ^2box +D",
      "Link 2:5020/1 -A -S -C -H -R ^0 -D 1K,1K",
      "Link 2:5020/1 +Z +T ~\"\" ? ,5",
      "Link 2:5020/1 -L -N -U +S +Z",
      "Link 2:5020/1 +Z +S ^2",
  };
  for (const char* line : lines) {
    const LinkRecord r1 = ParseLink(line);
    const std::string n1 = LinkLineNormalForm(r1);
    const LinkRecord r2 = ParseLink(n1);
    const std::string n2 = LinkLineNormalForm(r2);
    EXPECT_EQ(n2, n1) << line;
    // Every value survives; only option bits of switches that write
    // nothing back (-L, -N, -U, an S overridden by Z) may be dropped.
    LinkRecord r1_values = r1;
    // Taking the option bits from the second record leaves only the values to differ. This is done
    // on a copy, so r1 stays as parsed.
    r1_values.options = r2.options;
    EXPECT_EQ(Describe(r2), Describe(r1_values)) << line;
    // From the second parse on nothing may be lost, so here the option bits are compared too.
    EXPECT_EQ(Describe(ParseLink(n2)), Describe(r2)) << line;
  }
}

}  // namespace
}  // namespace kv
