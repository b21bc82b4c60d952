/*
 * Checks how a missing message area comes into being and how an area is then found by name. Most
 * tests build a Node, adjust its configuration, store some areas, load the index and call
 * CreateArea or SelectAreaByName. They then compare the stored record, the definition line
 * appended to areas.cfg, the creation report and the log. The DefinitionLine tests format a record
 * directly, and some feed the line back through the configuration reader to prove that nothing is
 * lost. Configuration may be changed after Node is built, but areas must be defined before Load().
 */
#include "msgbase/autocreate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/area_fixture.h"
#include "config/area_store.h"
#include "msgbase/squish_fixture.h"
#include "run/fatal.h"
#include "run/sysio.h"
#include "run/text.h"
#include "run_parts.h"
#include "support/fault_io.h"
#include "support/temp_dir.h"

namespace kv {
namespace {

using test::Links;

using test::FileExists;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// The parser is local, so no address parsed earlier can influence this one. Empty text is passed
// too: Create() does so when there is no requester.
FtnAddress Addr(std::string_view text) {
  AddressParser p;
  return p.Parse(text);
}

// A node in a temporary directory: the run, its configuration, the area
// work files, the message base, an echo directory, AreaFile, and a log at
// level 14. Areas are defined with Define() and the index loaded with
// Load(), the way the configuration reader leaves them.
class Node {
 public:
  // The base is built last, through Commands(0), once the store, the configuration and the log are
  // set up. Tests still change cfg() afterwards and expect creation to follow, so the base has to
  // work from this same Config object.
  Node() {
    run.program_dir = dir.path();
    run.files.set_program_dir(dir.path());
    store.Open(run.files, run.config_files, run.cl.stop_when_busy, dir / "kelvane.cfg");
    Config& c = config;
    c.addresses.Add(Addr("2:5020/1"));
    c.echo_path = dir / "echo/";
    ::mkdir(c.echo_path.c_str(), 0777);
    c.area_file = dir / "areas.cfg";
    c.default_area.type = kDefaultAreaTemplate;
    c.default_area.group = 'A';
    c.default_area.dupe_ring = 1000;
    c.duplicates = c.duplicates_keyword = 1000;
    run.log.Configure(dir / "kelvane.log", 14, false, false);
    run.log.Open();
    run.cl.quiet = true;  // no progress lines from opening areas
    Commands(0);
  }

  // A new message base for a run with the command set `commands`.
  void Commands(uint16_t commands) {
    // The command set goes into the run first, because the new base takes its settings from the
    // run. The old base is destroyed before those settings are computed. The store and its index
    // belong to Node, so areas created earlier stay known to the new base.
    run.commands = commands;
    base.reset();
    base.emplace(run.io(), run.badlog, config, store, BaseSettingsOf(run));
  }

  Config& cfg() { return config; }
  // The slash operator binds tighter than the plus, so the name is appended to the finished
  // directory path. Without a name the result is the echo directory with its trailing slash.
  std::string echo(const std::string& name = "") const { return dir / "echo/" + name; }

  // The reference points into a vector, and the next Define() may move its records. Set any
  // further fields before defining another area, and before Load(), which is when the store gets
  // to see the record.
  AreaRecord& Define(const std::string& tag, const std::string& path, int16_t type = kEchoArea) {
    defined.emplace_back();
    AreaRecord& a = defined.back();
    a.tag = tag;
    a.path = path;
    a.type = type;
    a.group = 'A';
    a.address.address = Addr("2:5020/1");
    return a;
  }
  // Stores the defined areas and loads the index.
  void Load() {
    // The records go to the store first and the index is loaded from it afterwards. Without this
    // call the defined areas would be missing when a free name or a known tag is looked up. A
    // second call would store all of them again.
    for (AreaRecord& a : defined) store.Store(a, "", "");
    store.LoadIndex(256);
  }

  // Further fields are set through the returned reference. Use it before the next AddLink(), which
  // pushes onto the same container.
  LinkRecord& AddLink(const std::string& address, const std::string& groups = "A") {
    LinkRecord l;
    l.address.address = Addr(address);
    l.groups = groups;
    config.links.push_back(l);
    return config.links.back();
  }
  // The mask is matched against the area's tag and the groups against the area's group. A link
  // must pass both to be subscribed to a new area.
  LinkRecord& AutoSubscriber(const std::string& address, const std::string& mask,
                             const std::string& groups = "A") {
    LinkRecord& l = AddLink(address, groups);
    l.auto_subscribe = true;
    l.autosub_mask = mask;
    return l;
  }

  // Reads the record back from the store at the position CreateArea returns, so tests see what was
  // saved and not a copy in memory. The new record has to be the last in the index: with two areas
  // loaded the position is 2 and the size afterwards 3.
  AreaRecord Create(std::string_view tag, CreateKind kind = CreateKind::kByNode,
                    const std::string& node = "2:5020/12", const std::string& requester = "") {
    const size_t pos = CreateArea(*base, tag, kind, Addr(node), Addr(requester));
    EXPECT_EQ(pos + 1, store.index().size()) << tag << ": appended to the index";
    return store.Read(pos);
  }

  // A missing file reads as empty text. A test that must tell the two apart has to ask
  // FileExists() itself.
  std::string Read(const std::string& name) const {
    return FileExists(dir / name) ? ReadFile(dir / name) : std::string();
  }
  std::string Log() const { return Read("kelvane.log"); }

  // The order of the members matters. They are destroyed from the bottom up, so the base goes
  // before the store, configuration and run it was built with, and the directory goes last, after
  // everything that has files in it. The run takes io in its initializer, so io must stand above
  // it.
  TempDir dir;
  test::FaultIo io;
  kv::Run run{io};
  Config config;
  AreaStore store;
  std::vector<AreaRecord> defined;
  std::optional<MessageBase> base;
};

// A long name is tried bare, then with _1 to _9, _a to _f and finally _0, which makes seventeen
// candidates. One is taken if something exists under the name itself, if a message base file has
// it with an extension, or if a defined area has that path. In the second case "ru/fido" becomes
// RU_FIDO, while "bar" after the space keeps its case.
TEST(AutoCreate, LongAreaPathNames) {
  struct Case {
    const char* name;
    const char* tag;
    std::vector<std::string> files;          // existing, in the echo directory
    std::vector<std::string> defined_paths;  // areas already defined (echo directory)
    const char* expected;
  } cases[] = {
      {"free name", "sci.physics", {}, {}, "SCI.PHYSICS"},
      {"other characters become underscores", "ru/fido bar+", {}, {}, "RU_FIDO_bar_"},
      {"something under the bare name", "sci.physics", {"SCI.PHYSICS"}, {}, "SCI.PHYSICS_1"},
      {"a Squish file of that name", "sci.physics", {"SCI.PHYSICS.sqd"}, {}, "SCI.PHYSICS_1"},
      {"a JAM file of that name", "sci.physics", {"SCI.PHYSICS.jhr"}, {}, "SCI.PHYSICS_1"},
      {"a JAM index of the next name",
       "sci.physics",
       {"SCI.PHYSICS", "SCI.PHYSICS_1.jdx"},
       {},
       "SCI.PHYSICS_2"},
      {"an area defined with that path", "sci.physics", {}, {"SCI.PHYSICS"}, "SCI.PHYSICS_1"},
      {"suffixes count on",
       "sci.physics",
       {"SCI.PHYSICS", "SCI.PHYSICS_1.sqi", "SCI.PHYSICS_2"},
       {},
       "SCI.PHYSICS_3"},
      {"after _9 comes _a",
       "x",
       {"X", "X_1", "X_2", "X_3", "X_4", "X_5", "X_6", "X_7", "X_8", "X_9"},
       {},
       "X_a"},
      {"_0 is tried last",
       "x",
       {"X", "X_1", "X_2", "X_3", "X_4", "X_5", "X_6", "X_7", "X_8", "X_9", "X_a", "X_b", "X_c",
        "X_d", "X_e", "X_f"},
       {},
       "X_0"},
      {"all seventeen taken falls back to an auto name",
       "x",
       {"X", "X_0", "X_1", "X_2", "X_3", "X_4", "X_5", "X_6", "X_7", "X_8", "X_9", "X_a", "X_b",
        "X_c", "X_d", "X_e", "X_f"},
       {},
       "auto0000"},
  };
  for (const Case& c : cases) {
    Node node;
    node.cfg().long_area_path = true;
    // Empty files are enough, since a name counts as taken by existing and not by what it holds.
    for (const std::string& f : c.files) WriteFile(node.echo(f), "");
    int i = 0;
    // The tags differ from the new one and no files are made for these areas, so any clash comes
    // from the path in the index alone.
    for (const std::string& p : c.defined_paths) node.Define(Format("OTHER%d", i++), node.echo(p));
    node.Load();
    const AreaRecord a = node.Create(c.tag);
    EXPECT_EQ(a.path, node.echo(c.expected)) << c.name;
    EXPECT_EQ(a.tag, c.tag) << c.name << ": the record keeps the tag as given";
  }
}

// Automatic names are "auto" and four hexadecimal digits. With first_good_name the lowest gap is
// used, otherwise the number after the highest one. A leftover file rules a candidate out and the
// search moves upwards: with 0000 and 0002 defined and auto0001.sqp on disk, 0001 and 0002 are
// both passed over and 0003 is chosen. The step is hexadecimal, so 00af is followed by 00b0.
TEST(AutoCreate, AutoNames) {
  struct Case {
    const char* name;
    bool first_good_name;
    std::vector<std::string> defined_paths;  // relative to the echo directory unless absolute
    std::vector<std::string> files;
    const char* expected;
  } cases[] = {
      {"no areas, FirstGoodName", true, {}, {}, "auto0000"},
      {"no areas", false, {}, {}, "auto0000"},
      {"FirstGoodName reuses a gap", true, {"auto0000", "auto0002"}, {}, "auto0001"},
      {"numbering continues above the highest", false, {"auto0000", "auto0002"}, {}, "auto0003"},
      {"a gap whose dupe ring file is left over",
       true,
       {"auto0000", "auto0002"},
       {"auto0001.sqp"},
       "auto0003"},
      {"the next number's index file exists",
       false,
       {"auto0000", "auto0002"},
       {"auto0003.sqi"},
       "auto0004"},
      {"a gap whose JAM lastread file is left over",
       true,
       {"auto0000", "auto0002"},
       {"auto0001.jlr"},
       "auto0003"},
      {"the next number's JAM header exists",
       false,
       {"auto0000", "auto0002"},
       {"auto0003.jhr"},
       "auto0004"},
      {"auto areas in other directories count", false, {"/elsewhere/auto00af"}, {}, "auto00b0"},
      {"other names do not count", false, {"fido.test", "autoxyz1"}, {}, "auto0000"},
  };
  for (const Case& c : cases) {
    Node node;
    node.cfg().first_good_name = c.first_good_name;
    int i = 0;
    // An absolute path is kept as it is, which puts an area outside the echo directory. Its number
    // still counts, although the new area itself goes into the echo directory.
    for (const std::string& p : c.defined_paths)
      node.Define(Format("AREA%d", i++), p.front() == '/' ? p : node.echo(p));
    for (const std::string& f : c.files) WriteFile(node.echo(f), "");
    node.Load();
    EXPECT_EQ(node.Create("sci.physics").path, node.echo(c.expected)) << c.name;
  }
}

// The number after ffff does not fit into four digits. The lower numbers are all free here, but
// without first_good_name they are not tried and the run ends with a fatal error.
TEST(AutoCreate, AutoNameOverflowIsFatal15) {
  Node node;
  node.Define("LAST", node.echo("autoffff"));
  node.Load();
  try {
    CreateArea(*node.base, "sci.physics", CreateKind::kByNode, Addr("2:5020/12"));
    // Reached only if CreateArea returns, so a missing exception fails the test instead of passing
    // unnoticed.
    ADD_FAILURE() << "no fatal error";
  } catch (const Fatal& f) {
    EXPECT_EQ(f.code(), FatalCode::kEmergency);
  }
  EXPECT_NE(node.Log().find("AutoCreate overflow"), std::string::npos);
}

// Follows one creation through all its traces: the record, the index, the log, the report and the
// area file. The template values differ from one another, so a mixed-up field would show.
TEST(AutoCreate, ByNodeRecordLinksAndReports) {
  Node node;
  node.cfg().long_area_path = true;
  node.cfg().default_area.days = 30;
  node.cfg().default_area.max_msgs = 500;
  node.cfg().default_area.skip = 3;
  node.cfg().default_area.reply_link = 2;
  node.Load();
  // The log is configured a second time, now with the level shown, so that the checks below can
  // tell the level 1 creation message from the level 14 details by their prefixes.
  node.run.log.Configure(node.dir / "kelvane.log", 14, /*show_level=*/true, false);
  const AreaRecord a = node.Create("sci.physics");
  EXPECT_EQ(a.type, kEchoArea);
  EXPECT_EQ(a.days, 30);
  EXPECT_EQ(a.max_msgs, 500);
  EXPECT_EQ(a.skip, 3);
  EXPECT_EQ(a.reply_link, 2);
  EXPECT_EQ(a.dupe_ring, 1000u);
  EXPECT_FALSE(a.passthrough);
  EXPECT_EQ(a.group, 'A');
  EXPECT_EQ(a.deletion_date, 0);
  EXPECT_EQ(ToString(a.address.address), "2:5020/1.0");
  EXPECT_EQ(Links(a), "2:5020/12.0");
  // The record holds the tag in lower case as it was given, so finding it in upper case shows that
  // the index ignores case.
  EXPECT_EQ(node.store.index().Find("SCI.PHYSICS"), 0);

  const std::string line = "Echo Area SCI.PHYSICS created by node 2:5020/12.0";
  const std::string log = node.Log();
  EXPECT_NE(log.find("[ 1] " + line), std::string::npos) << log;
  EXPECT_NE(log.find("[14] Creating area using default settings"), std::string::npos) << log;
  EXPECT_NE(log.find("[14] Using DefaultArea as template"), std::string::npos) << log;
  EXPECT_EQ(node.Read("crtreprt.$$$"), line + "\r\n");
  // The tag is written in upper case. The ring of 1000 equals the Duplicates value and gets no
  // option, and the link 2:5020/12 shrinks to 12 because it shares zone and net with the area
  // address before it.
  EXPECT_EQ(node.Read("areas.cfg"), "EchoArea   SCI.PHYSICS " + node.echo("SCI.PHYSICS") +
                                        " -$ -$d30 -$m500 -$s3 -$l2 -$gA -p2:5020/1 12\r\n");
}

// The template asks for pass-through and a link subscribes to everything, so both would show up in
// the record if the personal kind did not override them. The ring of 0 leaves no option in the
// area file either.
TEST(AutoCreate, PersonalAreaIsNeverPassThroughAndHasNoRingOrLinks) {
  Node node;
  node.cfg().default_area.passthrough = true;
  node.AutoSubscriber("2:5020/20", "*");
  node.Load();
  const AreaRecord a = node.Create("carbon", CreateKind::kPersonal, "2:5020/1");
  EXPECT_FALSE(a.passthrough);
  EXPECT_EQ(a.dupe_ring, 0u);
  EXPECT_TRUE(a.links.empty());
  EXPECT_NE(node.Log().find("Echo Area CARBON created as personal area"), std::string::npos);
  EXPECT_FALSE(FileExists(node.dir / "crtreprt.$$$")) << "no report for the personal area";
  EXPECT_EQ(node.Read("areas.cfg"),
            "EchoArea   CARBON " + node.echo("auto0000") + " -$ -$gA -p2:5020/1\r\n");
}

// The creating node is the uplink and the fourth argument the requester, and both are linked. The
// auto-subscriber with mask "*" is there to show that it is left out. The requester gets the x
// mark because the area's group A is among its ro_groups.
TEST(AutoCreate, EchoManagerAreaIsPassThroughWithUplinkAndRequester) {
  Node node;
  node.AutoSubscriber("2:5020/20", "*");
  node.AddLink("2:5030/1");
  LinkRecord& requester = node.AddLink("2:5020/77");
  requester.ro_groups = "A";
  node.Load();
  const AreaRecord a = node.Create("su.general", CreateKind::kByManager, "2:5030/1", "2:5020/77");
  EXPECT_TRUE(a.passthrough);
  EXPECT_EQ(a.dupe_ring, 1000u);
  EXPECT_EQ(Links(a), "2:5030/1.0 2:5020/77.0x") << "no auto-subscribers, read-only group marks";
  const std::string line = "Echo Area SU.GENERAL created by Echo Manager";
  EXPECT_NE(node.Log().find(line), std::string::npos);
  EXPECT_EQ(node.Read("crtreprt.$$$"), line + "\r\n");
  // The record lists the uplink first, but the line puts the nearest link first: 77 shares the net
  // of 2:5020/1, while 5030/1 shares only its zone. The pass-through setting appears as -0.
  EXPECT_EQ(node.Read("areas.cfg"), "EchoArea   SU.GENERAL " + node.echo("auto0000") +
                                        " -$ -0 -$gA -p2:5020/1 -x77 5030/1\r\n");
}

TEST(AutoCreate, AutoSubscribersByMaskAndGroup) {
  struct Case {
    const char* name;
    bool ignore_case;
    const char* expected;
  } cases[] = {
      {"groups compared exactly", false, "2:5020/12.0 2:5020/20.0 2:5020/25.0x"},
      {"GroupsIgnoreCase", true, "2:5020/12.0 2:5020/20.0 2:5020/24.0 2:5020/25.0x"},
  };
  for (const Case& c : cases) {
    Node node;
    node.cfg().groups_ignore_case = c.ignore_case;
    node.AutoSubscriber("2:5020/12", "*");  // the creating node: listed once, first
    // The mask is in upper case and the tag in lower case, and they still match. Masks ignore case
    // whatever GroupsIgnoreCase says, as this link is expected in both cases.
    node.AutoSubscriber("2:5020/20", "SCI.*");
    node.AutoSubscriber("2:5020/21", "COMP.*");
    node.AutoSubscriber("2:5020/22", "*", "B");
    node.AddLink("2:5020/23");  // no auto-subscribe
    // Group "a" differs from the area's group A only in case, so this link joins only with
    // GroupsIgnoreCase.
    node.AutoSubscriber("2:5020/24", "*", "a");
    // The question mark stands for the c of sci.physics. One matching letter out of "AB" is enough
    // to subscribe, and ro_groups containing A then makes the link read-only.
    node.AutoSubscriber("2:5020/25", "s?i.ph*", "AB").ro_groups = "A";
    node.Load();
    EXPECT_EQ(Links(node.Create("sci.physics")), c.expected) << c.name;
  }
}

// The area starts with the template's group A. A node with groups "BC" may not use A, so the area
// takes B, its first group, and link 31 joins instead of 30. With "CA" the node already has A and
// nothing changes, even though C comes first.
TEST(AutoCreate, NodeOutsideTheGroupGivesTheAreaItsFirstGroup) {
  struct Case {
    const char* name;
    bool define_node;
    const char* node_groups;
    char expected_group;
    const char* expected_links;
  } cases[] = {
      // The group is settled before the auto-subscribers are chosen, so
      // they are the links that may use the area's group.
      {"node outside the group", true, "BC", 'B', "2:5020/12.0 2:5020/31.0"},
      {"node inside the group", true, "CA", 'A', "2:5020/12.0 2:5020/30.0"},
      {"node without groups", true, "", 'A', "2:5020/12.0 2:5020/30.0"},
      {"node not defined", false, "", 'A', "2:5020/12.0 2:5020/30.0"},
  };
  for (const Case& c : cases) {
    Node node;
    // An undefined node is still linked to the area it creates. It has no groups to compare, so
    // the template's group stays.
    if (c.define_node) node.AddLink("2:5020/12", c.node_groups);
    node.AutoSubscriber("2:5020/30", "*", "A");
    node.AutoSubscriber("2:5020/31", "*", "B");
    node.Load();
    const AreaRecord a = node.Create("sci.physics");
    EXPECT_EQ(a.group, c.expected_group) << c.name;
    EXPECT_EQ(Links(a), c.expected_links) << c.name;
  }
}

TEST(AutoCreate, AreaAddressSuitsTheNode) {
  struct Case {
    const char* node;
    const char* expected;
  } cases[] = {
      {"2:5030/9.4", "2:5030/9.0"},                           // a point: zone, net and node
      {"2:5030/7", "2:5020/1.0"},                             // not a point: the first of the zone
      {"1:5/5", "1:1/1.0"},         {"3:1/1", "2:5020/1.0"},  // none: the main address
      {"4:1/5", "2:5020/1.0"},  // own point address 4:1/1.2 needs the same node
      {"4:1/1", "4:1/1.2"},         {"4:1/1.9", "4:1/1.2"},
  };
  for (const Case& c : cases) {
    Node node;
    // These follow 2:5020/1, which Node has already added. That address is therefore both the main
    // one and the first of zone 2, and it is what 2:5030/7 gets although 2:5030/9 shares its net.
    for (const char* own : {"2:5030/9", "1:1/1", "4:1/1.2"}) node.cfg().addresses.Add(Addr(own));
    node.Load();
    EXPECT_EQ(ToString(node.Create("x", CreateKind::kByNode, c.node).address.address), c.expected)
        << c.node;
  }
}

// The template's values all differ from the default area's, so each check shows which of the two
// was used. The template is found although the entry writes its tag in lower case.
TEST(AutoCreate, TemplateFromLinkAdvanced) {
  Node node;
  node.cfg().long_area_path = true;
  ::mkdir((node.dir / "tmpl").c_str(), 0777);
  AreaRecord& t = node.Define("TEMPL.AREA", node.dir / "tmpl/templ");
  t.days = 7;
  t.max_msgs = 100;
  t.skip = 2;
  t.passthrough = true;
  t.dupe_ring = 50;
  t.group = 'C';
  t.reply_link = 4;
  node.Load();
  node.cfg().link_advanced.push_back({Addr("2:5020/12"), "", "templ.area", {}});
  node.cfg().link_advanced.push_back({Addr("2:5020/13"), "/boxes/13/", "", {}});

  const AreaRecord a = node.Create("sci.physics", CreateKind::kByNode, "2:5020/12");
  // The new area goes into the template area's own directory and not into EchoPath; only the file
  // name comes from the new tag.
  EXPECT_EQ(a.path, node.dir / "tmpl/SCI.PHYSICS");
  EXPECT_EQ(a.days, 7);
  EXPECT_EQ(a.max_msgs, 100);
  EXPECT_EQ(a.skip, 2);
  EXPECT_TRUE(a.passthrough);
  EXPECT_EQ(a.dupe_ring, 50u);
  EXPECT_EQ(a.group, 'C');
  EXPECT_EQ(a.reply_link, 4);
  std::string log = node.Log();
  EXPECT_NE(log.find("Creating area using settings for node 2:5020/12.0"), std::string::npos);
  EXPECT_NE(log.find("Using area TEMPL.AREA as template"), std::string::npos);
  // The log grows with every creation, so this absence can be checked only before the next area is
  // created, which does use DefaultArea.
  EXPECT_EQ(log.find("DefaultArea"), std::string::npos);

  // An entry without a template area: the default area, in EchoPath.
  const AreaRecord b = node.Create("sci.chem", CreateKind::kByNode, "2:5020/13");
  EXPECT_EQ(b.path, node.echo("SCI.CHEM"));
  EXPECT_EQ(b.group, 'A');
  log = node.Log();
  EXPECT_NE(log.find("Creating area using settings for node 2:5020/13.0"), std::string::npos);
  EXPECT_NE(log.find("Using DefaultArea as template"), std::string::npos);
  // This has to come before the third creation, which writes that very message.
  EXPECT_EQ(log.find("Creating area using default settings"), std::string::npos);

  // A node without an entry.
  EXPECT_EQ(node.Create("sci.bio", CreateKind::kByNode, "2:5020/14").path, node.echo("SCI.BIO"));
  EXPECT_NE(node.Log().find("Creating area using default settings"), std::string::npos);
}

// The links are added farthest first and written nearest first. The address after -p sets the
// starting point, so 2:5020/12 needs only its node number and 2:5030/7 its net and node. A null
// description leaves out the -$n option.
TEST(DefinitionLine, ExampleWritesLinksRelativeToTheAddressBefore) {
  Config cfg;
  cfg.duplicates_keyword = 1000;
  AreaRecord a;
  a.tag = "test";
  a.path = "/fido/echo/test";
  a.group = 'A';
  a.dupe_ring = 1000;
  a.address.address = Addr("2:5020/1");
  a.links.Add(Addr("2:5030/7"));
  a.links.Add(Addr("2:5020/12"));
  EXPECT_EQ(DefinitionLine(cfg, a, nullptr),
            "EchoArea   TEST /fido/echo/test -$ -$gA -p2:5020/1 12 5030/7\r\n");
}

// Sets every option to something that must be written. The links are added out of order and cover
// each degree of distance from 2:5020/1.3: the same node, another point of it, the same net, the
// same zone and other zones.
AreaRecord FullArea() {
  AreaRecord a;
  a.tag = "Full";
  a.path = "/p";
  a.days = 30;
  a.max_msgs = 500;
  a.skip = 5;
  a.own_dupe_setting = true;
  a.kill_dupes = true;
  a.dupe_ring = 300;
  a.passthrough = true;
  a.reply_link = 3;
  a.keep_control = true;
  a.group = 'B';
  a.address.address = Addr("2:5020/1.3");
  // The first mark is written as -x and the second as -y. The third leaves no trace in the line:
  // 2:5030/7 carries it and comes out as a plain 5030/7.
  auto add = [&a](const char* addr, bool x, bool y, bool z) {
    a.links.Add(AddressEntry{Addr(addr), {}, x, y, z});
  };
  add("3:1/1", false, false, false);
  add("2:5030/7", false, false, true);
  add("2:5020/12", true, false, true);
  add("1:2/3", false, false, false);
  add("2:5020/1.5", false, true, false);
  add("2:5020/1", false, false, false);
  return a;
}

TEST(DefinitionLine, EveryOptionInOrderAndLinksNearestFirst) {
  Config cfg;
  cfg.duplicates_keyword = 1000;
  const std::string description = "Test area";
  // Each link is shortened against the address before it. After 2:5020/1.3 the node itself needs
  // .0, because leaving the point out would not tell it from the area's own address, and
  // 2:5020/1.5 becomes .5. The other zones come last, in rising order, with full addresses.
  EXPECT_EQ(DefinitionLine(cfg, FullArea(), &description),
            "EchoArea   FULL /p -$ -$d30 -$m500 -$s5 -$bk300 -0 -$l3 -$@ -$gB -$n\"Test area\" "
            "-p2:5020/1.3 .0 -y.5 -x12 5030/7 1:2/3 3:1/1\r\n");
}

TEST(DefinitionLine, AJamAreaSaysSoAndReadsBackAsOne) {
  test::ConfigLines lines;
  lines.Address("Address 2:5020/1");
  AreaRecord a = FullArea();
  a.format = AreaFormat::kJam;
  std::string line = DefinitionLine(lines.cfg, a, nullptr);
  EXPECT_NE(line.find(" -$@ -$J -$gB "), std::string::npos) << line;
  // Drops the CR LF that ends a definition line, since the reader is given the line without its
  // line break.
  line.resize(line.size() - 2);
  lines.Area(line, kEchoArea);
  const std::vector<AreaRecord> back = lines.StoredAreas();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].format, AreaFormat::kJam);
}

// An option is written only where the area departs from the general setting. A ring of 1000 equals
// Duplicates and is left out, 2000 gives -$b2000, and an area with its own dupe setting states its
// ring even when it is 1000 or 0. Reply linking is not compared by plain equality: 3 with a
// link_type of 2 writes nothing, while 1 with 2 writes -$l1.
TEST(DefinitionLine, DupeRingAndReplyLinkingOptions) {
  struct Case {
    const char* name;
    bool own;
    bool kill;
    uint32_t ring;
    uint16_t reply_link;
    uint16_t link_type;
    const char* expected;  // the options between -$ and -$g
  } cases[] = {
      {"ring as Duplicates", false, false, 1000, 0, 0, ""},
      {"ring 0", false, false, 0, 0, 0, ""},
      {"other ring", false, false, 2000, 0, 0, " -$b2000"},
      {"own setting, keep", true, false, 1000, 0, 0, " -$bn1000"},
      {"own setting, kill, ring 0", true, true, 0, 0, 0, " -$bk0"},
      {"reply linking as LinkType", false, false, 1000, 3, 2, ""},
      {"reply linking of its own", false, false, 1000, 1, 2, " -$l1"},
  };
  for (const Case& c : cases) {
    Config cfg;
    cfg.duplicates_keyword = 1000;
    cfg.link_type = c.link_type;
    AreaRecord a;
    a.tag = "T";
    a.path = "/t";
    a.group = 'A';
    a.own_dupe_setting = c.own;
    a.kill_dupes = c.kill;
    a.dupe_ring = c.ring;
    a.reply_link = c.reply_link;
    a.address.address = Addr("2:5020/1");
    EXPECT_EQ(DefinitionSettings(cfg, a, nullptr), std::string(c.expected) + " -$gA -p2:5020/1\r\n")
        << c.name;
  }
}

// The line must read back as the same area: the options, the area
// address and every link with its x and y marks.
TEST(DefinitionLine, ReadsBackAsTheSameArea) {
  // The links are chosen for places where shortening could lose something. For instance,
  // 2:5020/9.3 has the same point number as the area address 2:5020/1.3 but belongs to another
  // node, so its point must still be written.
  struct Case {
    const char* name;
    const char* address;
    std::vector<const char*> links;
  } cases[] = {
      {"points of the area's own node", "2:5020/1", {"2:5020/1.1", "2:5020/1.2", "2:5020/1"}},
      {"points elsewhere", "2:5020/1", {"2:5020/2.1", "2:5021/1", "2:5021/1.4", "2:5021/2.4"}},
      {"area address a point", "2:5020/1.3", {"2:5020/1", "2:5020/1.7", "2:5020/9.3", "1:1/1.1"}},
      {"other zones", "2:5020/1", {"3:1/1", "3:1/2", "1:1/1", "2:1/1"}},
  };
  for (const Case& c : cases) {
    AreaRecord a = FullArea();
    a.address.address = Addr(c.address);
    a.links.Clear();
    for (const char* l : c.links) a.links.Add(Addr(l));
    // One mark goes on the first link and another on the last. A mark must not spread to the
    // neighbouring links or move when the links are put in writing order.
    a.links[0].read_only = true;
    a.links[a.links.size() - 1].passive = true;
    test::ConfigLines lines;
    // This address shares no net with the areas under test, so the area address can come back
    // correctly only from the -p option.
    lines.Address("Address 2:9999/9");
    // Writer and reader share this configuration. The writer leaves out whatever equals the
    // general settings, so reading with other values could give a different area.
    lines.cfg.duplicates_keyword = 1000;
    const std::string description = "Read back";
    std::string line = DefinitionLine(lines.cfg, a, &description);
    ASSERT_TRUE(line.ends_with("\r\n")) << c.name;
    line.resize(line.size() - 2);
    lines.Area(line, kEchoArea);
    const std::vector<AreaRecord> back = lines.StoredAreas();
    // The checks below use the first record, so the test stops here if the line was rejected or
    // read as more than one area.
    ASSERT_EQ(back.size(), 1u) << c.name;
    const AreaRecord& b = back[0];
    // The line holds the tag in upper case, so "Full" comes back as FULL and cannot be compared
    // with the original record.
    EXPECT_EQ(b.tag, "FULL") << c.name;
    EXPECT_EQ(b.path, a.path) << c.name;
    EXPECT_EQ(b.days, a.days) << c.name;
    EXPECT_EQ(b.max_msgs, a.max_msgs) << c.name;
    EXPECT_EQ(b.skip, a.skip) << c.name;
    EXPECT_EQ(b.own_dupe_setting, a.own_dupe_setting) << c.name;
    EXPECT_EQ(b.kill_dupes, a.kill_dupes) << c.name;
    EXPECT_EQ(b.dupe_ring, a.dupe_ring) << c.name;
    EXPECT_EQ(b.passthrough, a.passthrough) << c.name;
    EXPECT_EQ(b.reply_link, a.reply_link) << c.name;
    EXPECT_EQ(b.keep_control, a.keep_control) << c.name;
    EXPECT_EQ(b.group, a.group) << c.name;
    EXPECT_EQ(lines.store.Description(0), description) << c.name;
    EXPECT_EQ(ToString(b.address.address), ToString(a.address.address)) << c.name;
    // The links come back in the order written (nearest first); compare
    // as sets.
    ASSERT_EQ(b.links.size(), a.links.size()) << c.name << ": " << line;
    for (const AddressEntry& e : a.links) {
      const AddressEntry* got = b.links.Find(e.address);
      ASSERT_NE(got, nullptr) << c.name << ": " << ToString(e.address) << " in " << line;
      EXPECT_EQ(got->read_only, e.read_only) << c.name << ": " << ToString(e.address);
      EXPECT_EQ(got->passive, e.passive) << c.name << ": " << ToString(e.address);
      EXPECT_FALSE(got->locked) << c.name << ": " << ToString(e.address);
    }
  }
}

// A run of Ctrl-Z at the end of the file is dropped, however long. If text remains that does not
// end with a line feed, CR LF is added before the new line: "A" followed by six Ctrl-Z becomes A,
// CR LF, L, CR LF. A file with nothing left gets no blank line in front, and an existing bare LF
// is kept.
TEST(AreaFile, AppendOverwritesCtrlZAndEndsTheLastLine) {
  struct Case {
    const char* name;
    bool exists;
    std::string before;
    std::string after;
  } cases[] = {
      {"missing file", false, "", "L\r\n"},
      {"empty file", true, "", "L\r\n"},
      {"ends with CR LF", true, "A\r\n", "A\r\nL\r\n"},
      {"ends with LF", true, "A\n", "A\nL\r\n"},
      {"no final line break", true, "A", "A\r\nL\r\n"},
      {"Ctrl-Z after the line break", true, "A\r\n\x1a", "A\r\nL\r\n"},
      {"several Ctrl-Z without a line break", true, "A\x1a\x1a\x1a\x1a\x1a\x1a", "A\r\nL\r\n"},
      {"only Ctrl-Z", true, "\x1a", "L\r\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    kv::Run run;
    const std::string path = dir / "areas.cfg";
    if (c.exists) WriteFile(path, c.before);
    AppendDefinitionLine(run.files, path, "L\r\n");
    EXPECT_EQ(ReadFile(path), c.after) << c.name;
  }
}

// The same repair as above, seen through a whole creation. The OLD line is only text in the file
// and no area in the index, so the new area still gets the first automatic name.
TEST(AreaFile, CreationAppendsItsLine) {
  Node node;
  WriteFile(node.dir / "areas.cfg", "EchoArea   OLD /old -$ -$gA\x1a");
  node.Load();
  node.Create("new.one");
  EXPECT_EQ(node.Read("areas.cfg"), "EchoArea   OLD /old -$ -$gA\r\nEchoArea   NEW.ONE " +
                                        node.echo("auto0000") + " -$ -$gA -p2:5020/1 12\r\n");
}

// Appending can create a missing file but not the directory it should be in. The error carries the
// full path, so the user can see which file failed.
TEST(AutoCreate, MissingAreaFileDirectoryIsFatal2) {
  Node node;
  node.cfg().area_file = node.dir / "missing/areas.cfg";
  node.Load();
  try {
    CreateArea(*node.base, "x", CreateKind::kByNode, Addr("2:5020/12"));
    ADD_FAILURE() << "no fatal error";
  } catch (const Fatal& f) {
    EXPECT_EQ(f.code(), FatalCode::kOpenCreate);
    EXPECT_EQ(f.arg(), node.dir / "missing/areas.cfg");
  }
}

// The report does not depend on the log level: at level 0 it still collects a line for each
// creation except the personal one. The wording follows the command set, which is why the second
// area is reported as created from BadArea.
TEST(AutoCreate, ReportFileCollectsCreations) {
  Node node;
  node.run.log.Configure(node.dir / "kelvane.log", 0, false, false);
  node.Load();
  node.Create("one");
  node.Create("carbon", CreateKind::kPersonal);
  node.Commands(kCmdBad);
  node.Create("two");
  EXPECT_EQ(node.Read("crtreprt.$$$"),
            "Echo Area ONE created by node 2:5020/12.0\r\n"
            "Echo Area TWO created from BadArea\r\n");
  EXPECT_EQ(node.Log().find("Echo Area"), std::string::npos) << "LogLevel 0 logs nothing";
}

// In the template @K, @T, @G and @D stand for the area type, tag, group and description. Unlike
// the definition line, the list keeps the tag's case. Pass-through areas are left out unless
// area_list_show_all is set.
TEST(AutoCreate, AreaListLine) {
  struct Case {
    const char* name;
    bool show_all;
    bool passthrough;
    const char* expected;
  } cases[] = {
      {"kept area", false, false, "EchoArea  sci.physics -$gA \"Description not available\"\r\n"},
      {"pass-through area", false, true, ""},
      {"pass-through with AreaListShowAll", true, true,
       "EchoArea  sci.physics -$gA \"Description not available\"\r\n"},
  };
  for (const Case& c : cases) {
    Node node;
    node.cfg().area_list_file = node.dir / "arealist";
    node.cfg().area_list_template = "@K @T -$g@G @D";
    node.cfg().area_list_show_all = c.show_all;
    node.cfg().default_area.passthrough = c.passthrough;
    WriteFile(node.dir / "arealist", "");
    node.Load();
    node.Create("sci.physics");
    EXPECT_EQ(node.Read("arealist"), c.expected) << c.name;
  }
}

TEST(AutoCreate, AreaListThatCannotBeOpenedIsSkippedWithAWarning) {
  Node node;
  node.cfg().area_list_file = node.dir / "missing/arealist";
  node.cfg().area_list_template = "@T";
  node.Load();
  // The output is captured around this one creation. Node has set the quiet option, so no progress
  // lines mix with the warning and the text can be compared exactly.
  testing::internal::CaptureStdout();
  node.Create("sci.physics");
  const std::string screen = testing::internal::GetCapturedStdout();
  EXPECT_EQ(screen, "\r\nWARNING! Can't open AreaList " + node.dir / "missing/arealist" + "\r\n");
  EXPECT_NE(node.Read("areas.cfg"), "") << "creation goes on";
}

// The last argument of SelectAreaByName permits creation. Known areas are found whatever the case
// of the name, and the current name becomes the spelling of the record.
TEST(SelectAreaByName, KnownAreas) {
  Node node;
  node.Define("FIDO.TEST", node.echo("fidotest"));
  node.Define("GONE", node.echo("gone"), kDeletedArea);
  node.Define("DROPPED", node.echo("dropped"));
  node.Load();
  // The mark is set in the loaded index alone, after Load(), so the stored record still says echo
  // area. The refusal below therefore has to come from the index entry.
  node.store.index()[2].type = kDeletedTypeMark;  // deleted by the Echo Manager
  MessageBase& base = *node.base;
  const FtnAddress from = Addr("2:5020/12");

  EXPECT_EQ(SelectAreaByName(*node.base, "fido.test", CreateKind::kByNode, from, false),
            AreaSelect::kOpen);
  EXPECT_EQ(base.current_area_name(), "FIDO.TEST");
  EXPECT_EQ(base.slot(SlotId::kMain).area.tag, "FIDO.TEST");
  EXPECT_TRUE(base.slot(SlotId::kMain).usable());

  // The current area: a carbon copy is refused; a deleted area clears the
  // current name.
  EXPECT_EQ(SelectAreaByName(*node.base, "Fido.Test", CreateKind::kPersonal, from, false),
            AreaSelect::kNotDefined);
  EXPECT_EQ(SelectAreaByName(*node.base, "GONE", CreateKind::kByNode, from, false),
            AreaSelect::kRefused);
  EXPECT_EQ(base.current_area_name(), "");
  // Opens the area again so that a current name is set; otherwise the next refusal would have
  // nothing to clear.
  EXPECT_EQ(SelectAreaByName(*node.base, "fido.test", CreateKind::kByNode, from, false),
            AreaSelect::kOpen);
  // Creation is permitted here, and the deleted area is still refused instead of being created a
  // second time.
  EXPECT_EQ(SelectAreaByName(*node.base, "dropped", CreateKind::kByNode, from, true),
            AreaSelect::kRefused);
  EXPECT_EQ(base.current_area_name(), "");
  EXPECT_EQ(node.store.index().size(), 3u) << "nothing created";
}

// The shared locked flag also reports opens in the second slot (a locked
// carbon-copy target); the current area itself is still open.
TEST(SelectAreaByName, CurrentAreaIgnoresALockedCarbonTarget) {
  Node node;
  node.cfg().locked_area_behavior = kLockedToBad;
  node.Define("FIDO.TEST", node.echo("fidotest"));
  node.Define("CARBON", node.echo("carbon"));
  node.Load();
  // Only this one file fails to open, so the main area opens normally and the carbon area is
  // reported as locked. The order of the three calls below matters: the failed open has to come
  // between the two uses of the main area.
  node.io.FailAlways(test::Op::kOpen, EACCES, node.echo("carbon.sqd"));
  const FtnAddress from = Addr("2:5020/12");
  ASSERT_EQ(SelectAreaByName(*node.base, "FIDO.TEST", CreateKind::kByNode, from, false),
            AreaSelect::kOpen);
  ASSERT_EQ(SelectAreaByName(*node.base, "carbon", CreateKind::kPersonal, from, false),
            AreaSelect::kLocked);
  EXPECT_EQ(SelectAreaByName(*node.base, "fido.test", CreateKind::kByNode, from, false),
            AreaSelect::kOpen);
}

TEST(SelectAreaByName, CurrentAreaThatIsNotOpenIsLocked) {
  Node node;
  node.Define("FIDO.TEST", node.echo("fidotest"));
  node.Load();
  // As a locked open leaves it: the name remembered, nothing open.
  node.base->set_current_area_name("FIDO.TEST");
  // The name equals the current one, so the area is not opened again, although its files could be.
  // The answer depends on whether the main slot is open, and here it is not.
  EXPECT_EQ(
      SelectAreaByName(*node.base, "FIDO.TEST", CreateKind::kByNode, Addr("2:5020/12"), false),
      AreaSelect::kLocked);
}

TEST(SelectAreaByName, UndefinedAreas) {
  Node node;
  node.Load();
  MessageBase& base = *node.base;
  const FtnAddress from = Addr("2:5020/12");
  // Gives the base a name to lose, so that the check below shows a failed selection clearing it.
  base.set_current_area_name("SOMETHING");

  EXPECT_EQ(SelectAreaByName(*node.base, "new.area", CreateKind::kByNode, from, false),
            AreaSelect::kNotDefined);
  EXPECT_EQ(base.current_area_name(), "");
  EXPECT_EQ(node.store.index().size(), 0u);
  // Both the personal kind and the permission would allow creation, so the empty name alone must
  // be what prevents it.
  EXPECT_EQ(SelectAreaByName(*node.base, "", CreateKind::kPersonal, from, true),
            AreaSelect::kNotDefined);
  EXPECT_EQ(node.store.index().size(), 0u) << "an empty name is never created";

  // The same call as the first one but with permission: the area is created and opened in one
  // step, and the current name is the tag as given.
  EXPECT_EQ(SelectAreaByName(*node.base, "new.area", CreateKind::kByNode, from, true),
            AreaSelect::kOpen);
  ASSERT_EQ(node.store.index().size(), 1u);
  EXPECT_EQ(base.current_area_name(), "new.area");
  EXPECT_EQ(base.slot(SlotId::kMain).area.tag, "new.area");

  // The personal kind creates without permission, in the second slot.
  EXPECT_EQ(SelectAreaByName(*node.base, "carbon", CreateKind::kPersonal, from, false),
            AreaSelect::kOpen);
  ASSERT_EQ(node.store.index().size(), 2u);
  EXPECT_EQ(base.slot(SlotId::kSecond).area.tag, "carbon");
  EXPECT_EQ(base.current_area_name(), "new.area") << "the main slot keeps its area";

  // The Echo Manager kind creates in the main slot.
  EXPECT_EQ(SelectAreaByName(*node.base, "su.general", CreateKind::kByManager, Addr("2:5030/1"),
                             false, Addr("2:5020/77")),
            AreaSelect::kOpen);
  EXPECT_EQ(base.current_area_name(), "su.general");
  EXPECT_EQ(Links(base.slot(SlotId::kMain).area), "2:5030/1.0 2:5020/77.0");
}

}  // namespace
}  // namespace kv
