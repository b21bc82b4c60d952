/*
 * Checks how SEEN-BY and PATH chains are found in message text, parsed into net/node lists,
 * written back as wrapped lines, and used to choose which links of an area get a message. Lists
 * are compared as text, with a blank before each entry, so expected strings start with one. The
 * routing tests set up a configuration and an area first, then have a Message filled from them
 * with its forward, seenby and path lists and its dupe_reason. Googletest makes a new fixture for
 * each of them, so links and settings do not carry over.
 */
#include "ftn/chains.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kv {
namespace {

// The casts keep 16 bits, so a net or node above 65535 would wrap. Entries start with drop unset;
// tests mark drops afterwards.
std::vector<NetNode> NN(std::initializer_list<std::pair<int, int>> pairs) {
  std::vector<NetNode> v;
  for (auto [net, node] : pairs)
    v.push_back(NetNode{static_cast<uint16_t>(net), static_cast<uint16_t>(node), false});
  return v;
}

// Writes the net of every entry and ignores drop, so a dropped entry still shows here although
// SeenByLines leaves it out.
std::string Show(const std::vector<NetNode>& v) {
  std::string s;
  for (const NetNode& e : v) s += " " + std::to_string(e.net) + "/" + std::to_string(e.node);
  return s;
}

// Lines of a SEEN-BY/PATH block (each ended by CR), without the CR.
std::vector<std::string> Lines(const std::string& block) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t cr = block.find('\r'); cr != std::string::npos; cr = block.find('\r', start)) {
    lines.push_back(block.substr(start, cr - start));
    start = cr + 1;
  }
  // Text after the last CR is not among the returned lines; this check is what reports it. An
  // empty block passes and gives no lines.
  EXPECT_EQ(start, block.size()) << "block does not end with CR";
  return lines;
}

TEST(FindChains, LineStartRules) {
  struct Case {
    const char* name;
    std::string text;
    size_t seenby;
    size_t path;
  };
  const size_t npos = std::string::npos;
  const Case cases[] = {
      {"after CR", "Hello\rSEEN-BY: 5020/1\r\x01PATH: 5020/1\r", 6, 22},
      {"LF bytes between", "Hello\r\n\nSEEN-BY: 5020/1\r\n\x01PATH: 5020/1\r", 8, 25},
      {"start of text", "SEEN-BY: 5020/1\r", 0, npos},
      {"mid-line is not a line start", "quote SEEN-BY: 1/2\r", npos, npos},
      {"first at line start wins", "x SEEN-BY: 1/2\rSEEN-BY: 3/4\r", 15, npos},
      {"without the blank", "a\rSEEN-BY:5020/1\r", npos, npos},
      {"none", "Hello\r", npos, npos},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FindSeenBy(c.text), c.seenby) << c.name;
    EXPECT_EQ(FindPath(c.text), c.path) << c.name;
  }
}

TEST(ParseChains, FormsContinuationLinesAndEnds) {
  struct Case {
    const char* name;
    std::string text;
    std::string seenby;
    std::string path;
  };
  // The net carries over from one line to the next within a chain: "PATH: 3" after 5030/4 gives
  // 5030/3. It does not carry from SEEN-BY into PATH, where a lone 9 gives 0/9. A word that is no
  // number stops the whole parse, so the PATH after "abc 3" stays empty.
  const Case cases[] = {
      {"net/node and node forms", "SEEN-BY: 5020/1 2 3 5030/4\r", " 5020/1 5020/2 5020/3 5030/4",
       ""},
      {"continuation lines and PATH",
       "SEEN-BY: 5020/1 2\rSEEN-BY: 5030/4\r\x01PATH: 5020/1 5030/4\r\x01PATH: 3\r",
       " 5020/1 5020/2 5030/4", " 5020/1 5030/4 5030/3"},
      {"LF after CR", "SEEN-BY: 5020/1\r\n\x01PATH: 5020/1\r\n", " 5020/1", " 5020/1"},
      {"first entry without net", "SEEN-BY: 7 5020/1\r", " 0/7 5020/1", ""},
      {"word that is no number ends the list", "SEEN-BY: 5020/1 abc 3\r\x01PATH: 1/2\r", " 5020/1",
       ""},
      {"other kludge after SEEN-BY is no PATH", "SEEN-BY: 5020/1\r\x01Via 1/2\r", " 5020/1", ""},
      {"text ends without CR", "SEEN-BY: 5020/1 2", " 5020/1 5020/2", ""},
      {"PATH net restarts at 0", "SEEN-BY: 5020/1\r\x01PATH: 9\r", " 5020/1", " 0/9"},
      {"not at a SEEN-BY line", "12 apples\rSEEN-BY: 5020/1\r", "", ""},
  };
  Config cfg;
  for (const Case& c : cases) {
    std::vector<NetNode> seenby, path;
    ParseSeenByAndPath(c.text, cfg, seenby, path);
    EXPECT_EQ(Show(seenby), c.seenby) << c.name;
    EXPECT_EQ(Show(path), c.path) << c.name;
  }
}

// Net and node must both match: 5020/999 goes from both lists, while 5030/999 stays. The removed
// entry does not disturb the net, so the 1000 after it is still read as 5020/1000.
TEST(ParseChains, DelFromSeenDisappears) {
  Config cfg;
  cfg.has_del_from_seen = true;
  cfg.del_from_seen_net = 5020;
  cfg.del_from_seen_node = 999;
  std::vector<NetNode> seenby, path;
  ParseSeenByAndPath("SEEN-BY: 5020/1 999 1000 5030/999\r\x01PATH: 5020/999 5030/1\r", cfg, seenby,
                     path);
  EXPECT_EQ(Show(seenby), " 5020/1 5020/1000 5030/999");
  EXPECT_EQ(Show(path), " 5030/1");
}

TEST(WriteChains, ParseAndRewriteGivesOneLine) {
  Config cfg;
  std::vector<NetNode> seenby, path;
  ParseSeenByAndPath("SEEN-BY: 5020/1 2 3 5030/4\r", cfg, seenby, path);
  EXPECT_EQ(SeenByLines(seenby), "SEEN-BY: 5020/1 2 3 5030/4\r");
  EXPECT_EQ(PathLines(NN({{5020, 1}, {5030, 4}, {5030, 5}})), "\x01PATH: 5020/1 5030/4 5\r");
}

TEST(WriteChains, EmptyAndDroppedEntries) {
  EXPECT_EQ(SeenByLines({}), "");
  EXPECT_EQ(PathLines({}), "");
  std::vector<NetNode> v = NN({{5020, 1}, {5030, 2}, {5030, 3}});
  // The net has to be restated by the next entry that is written; a bare 3 after 5020/1 would read
  // back as 5020/3.
  v[1].drop = true;
  EXPECT_EQ(SeenByLines(v), "SEEN-BY: 5020/1 5030/3\r")
      << "a dropped entry leaves its net unwritten";
  // v[1] is still dropped from the step above, so no entry is left and not even the "SEEN-BY:"
  // prefix is written.
  v[0].drop = v[2].drop = true;
  EXPECT_EQ(SeenByLines(v), "") << "all dropped";
}

TEST(WriteChains, FortyNetsWrapAt76AndRestateTheNet) {
  std::vector<NetNode> v;
  for (uint16_t i = 0; i < 40; ++i) v.push_back(NetNode{static_cast<uint16_t>(5001 + i), 1, false});
  std::string block = SeenByLines(v);
  std::vector<std::string> lines = Lines(block);
  // "SEEN-BY:" and nine words of 7 characters make 71; a tenth would pass 76.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "SEEN-BY: 5001/1 5002/1 5003/1 5004/1 5005/1 5006/1 5007/1 5008/1 5009/1");
  EXPECT_EQ(lines[4], "SEEN-BY: 5037/1 5038/1 5039/1 5040/1");
  for (const std::string& l : lines) {
    EXPECT_LE(l.size(), kChainLineWidth) << l;
    EXPECT_EQ(l.substr(0, 9), "SEEN-BY: ") << l;
  }
  Config cfg;
  std::vector<NetNode> back, path;
  ParseSeenByAndPath(block, cfg, back, path);
  EXPECT_EQ(Show(back), Show(v)) << "the lines parse back to the list";

  // One net throughout: the wrapped line states the net again.
  std::vector<NetNode> same;
  // \x01PATH: takes 7 characters and " 5020/1000" 10, then 12 bare nodes of 5 each make 77 with
  // the \x01 counted.
  for (uint16_t n = 1000; n < 1020; ++n) same.push_back(NetNode{5020, n, false});
  lines = Lines(PathLines(same));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "\x01PATH: 5020/1000 1001 1002 1003 1004 1005 1006 1007 1008 1009 1010 1011 1012");
  EXPECT_EQ(lines[1], "\x01PATH: 5020/1013 1014 1015 1016 1017 1018 1019");
  EXPECT_EQ(lines[0].size(), 76u) << "a line may be exactly 76 characters";
}

TEST(WriteChains, SortByNetThenNode) {
  std::vector<NetNode> v = NN({{5030, 1}, {5020, 7}, {463, 9999}, {5020, 2}, {5020, 7}});
  // The mark is set before sorting to show that SortSeenBy clears it. The entry itself stays in
  // the list, and so does the duplicate 5020/7.
  v[0].drop = true;
  SortSeenBy(v);
  EXPECT_EQ(Show(v), " 463/9999 5020/2 5020/7 5020/7 5030/1");
  for (const NetNode& e : v) EXPECT_FALSE(e.drop);
}

// Our area address 2:5020/100; links of the area with marks.
class RoutingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_.addresses.Add(FtnAddress{2, 5020, 100, 0});
    cfg_.addresses.Add(FtnAddress{2, 5020, 100, 1});
    area_.tag = "FIDO.TEST";
    area_.address.address = FtnAddress{2, 5020, 100, 0};
  }
  // Links are forwarded to in the order they are added here, which the expected strings of Forward
  // rely on.
  void Link(FtnAddress a, bool passive = false) {
    AddressEntry e;
    e.address = a;
    e.passive = passive;
    area_.links.Add(e);
  }
  std::string Forward(const Message& m) {
    std::string s;
    for (const AddressEntry& e : m.forward) s += " " + ToString(e.address);
    return s;
  }
  // Returns true only for a path loop in the cases tested below. The lists in m are rebuilt, so a
  // test may pass the same Message again.
  bool Build(Message& m, const std::string& text, FtnAddress sender, bool inbound) {
    return BuildRoutingLists(m, text, area_, cfg_, sender, inbound);
  }

  Config cfg_;
  AreaRecord area_;
};

// The SEEN-BY list gains our 5020/100, the added 5020/200 and the new link 5050/5, then comes out
// sorted. PATH keeps its order and gets 5020/100 at the end. Links that were skipped, such as the
// passive 5030/2, are not added to SEEN-BY.
TEST_F(RoutingTest, ForwardListSkipsAndAdditions) {
  Link({2, 5020, 1, 0});        // in SEEN-BY: has it
  Link({2, 5020, 1, 5});        // point of a node in SEEN-BY: still gets it
  Link({2, 5030, 2, 0}, true);  // passive
  Link({1, 5020, 3, 0});        // other zone, its net/node in SEEN-BY: still gets it
  Link({2, 5040, 4, 0});        // the sender
  Link({2, 5050, 5, 0});        // new
  Link({2, 5020, 100, 1});      // our own point AKA
  Link({2, 5060, 6, 0});        // in PATH (not last)
  cfg_.add_to_seen.Add(FtnAddress{2, 5020, 200, 0});
  cfg_.add_to_seen.Add(FtnAddress{2, 5050, 5, 0});  // already there after step 4
  cfg_.add_to_seen.Add(FtnAddress{3, 1, 1, 0});     // other zone: not added

  Message m;
  Build(m, "SEEN-BY: 5020/1 3 5040/4\r\x01PATH: 5060/6 5040/4\r", {2, 5040, 4, 0}, true);
  EXPECT_EQ(Forward(m), " 2:5020/1.5 1:5020/3.0 2:5050/5.0");
  EXPECT_EQ(Show(m.seenby), " 5020/1 5020/3 5020/100 5020/200 5040/4 5050/5");
  EXPECT_EQ(Show(m.path), " 5060/6 5040/4 5020/100");
  EXPECT_EQ(m.dupe_reason, 0);

  // With the setting on, the same input also reaches our point AKA, 2:5020/100.1.
  cfg_.enable_self_akas = true;
  Build(m, "SEEN-BY: 5020/1 3 5040/4\r\x01PATH: 5060/6 5040/4\r", {2, 5040, 4, 0}, true);
  EXPECT_EQ(Forward(m), " 2:5020/1.5 1:5020/3.0 2:5050/5.0 2:5020/100.1") << "EnableSelfAKAs";
}

// A point link is judged by its boss node in PATH, since chains hold no point numbers.
TEST_F(RoutingTest, PointLinkAndLastPathEntry) {
  Link({2, 5020, 1, 5});
  Message m;
  Build(m, "SEEN-BY: 5020/1\r\x01PATH: 5020/1\r", {2, 5030, 1, 0}, true);
  EXPECT_EQ(Forward(m), " 2:5020/1.5") << "boss is the last PATH entry";
  Build(m, "SEEN-BY: 5020/1\r\x01PATH: 5020/1 5030/1\r", {2, 5030, 1, 0}, true);
  EXPECT_EQ(Forward(m), "") << "boss earlier in PATH";
}

TEST_F(RoutingTest, NoSeenByAndExportSide) {
  Link({2, 5020, 1, 0});
  Link({2, 5020, 2, 0});
  Message m;
  m.seenby = NN({{1, 1}});  // stale lists are cleared first
  m.path = NN({{1, 1}});
  // With no chains in the text, the lists are built from nothing but our address and the links
  // served. The sender 5020/2 is skipped and does not enter SEEN-BY.
  Build(m, "", {2, 5020, 2, 0}, false);
  EXPECT_EQ(Forward(m), " 2:5020/1.0");
  EXPECT_EQ(Show(m.seenby), " 5020/1 5020/100");
  EXPECT_EQ(Show(m.path), " 5020/100");
}

TEST_F(RoutingTest, OurAddressAlreadyLastInPathIsNotAddedAgain) {
  Message m;
  Build(m, "SEEN-BY: 5020/100\r\x01PATH: 5030/1 5020/100\r", {2, 5030, 1, 0}, true);
  EXPECT_EQ(Show(m.seenby), " 5020/100");
  EXPECT_EQ(Show(m.path), " 5030/1 5020/100");
}

TEST_F(RoutingTest, PointAreaAddressAddsNothingOfItsOwn) {
  // The point number alone makes the difference: net and node are still 5020/100, yet neither
  // chain gains that entry.
  area_.address.address = FtnAddress{2, 5020, 100, 7};
  Message m;
  Build(m, "SEEN-BY: 5030/1\r\x01PATH: 5020/100 5030/1\r", {2, 5030, 1, 0}, true);
  EXPECT_EQ(Show(m.seenby), " 5030/1");
  EXPECT_EQ(Show(m.path), " 5020/100 5030/1");
  EXPECT_EQ(m.dupe_reason, 0) << "no path loop check for a point";
}

TEST_F(RoutingTest, PathLoop) {
  struct Case {
    const char* name;
    const char* path;
    bool inbound;
    bool look_path;
    int reason;
  };
  // Reason 2 needs three things together: an inbound message, dupe_look_path on, and our address
  // in PATH before the last entry. As the last or sole entry it is no loop.
  const Case cases[] = {
      {"ours last", "5030/1 5020/100", true, true, 0},
      {"ours earlier", "5020/100 5030/1", true, true, 2},
      {"ours earlier, DupeLookPath off", "5020/100 5030/1", true, false, 0},
      {"ours earlier, export side", "5020/100 5030/1", false, true, 0},
      {"ours alone", "5020/100", true, true, 0},
  };
  for (const Case& c : cases) {
    cfg_.dupe_look_path = c.look_path;
    // A new Message per case keeps one case's reason from showing up in the next.
    Message m;
    const bool found = Build(m, std::string("SEEN-BY: 5030/1\r\x01PATH: ") + c.path + "\r",
                             {2, 5030, 1, 0}, c.inbound);
    EXPECT_EQ(m.dupe_reason, c.reason) << c.name;
    EXPECT_EQ(found, c.reason == 2) << c.name << ": the loop is returned for the log";
  }
}

// The line the toss logs for a path loop (at level 11).
TEST(PathLoopLine, NamesTheAreaAddressAndItsPathEntry) {
  // The address is written with zone and point, the path entry as net/node only, the way it stands
  // in a PATH line.
  EXPECT_EQ(PathLoopLine(FtnAddress{2, 5020, 100, 0}),
            "Path loop detected. Our AKA - 2:5020/100.0, found in path - 5020/100");
}

}  // namespace
}  // namespace kv
