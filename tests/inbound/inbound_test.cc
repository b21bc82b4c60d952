// The inbound driver on a real node: bundles found by their day masks and
// unpacked by an archiver from compress.cfg (a small shell script here),
// the hook commands, the pass loop.

#include "inbound/inbound.h"

#include <gtest/gtest.h>

#include "inbound/toss_node.h"
#include "run/text.h"

namespace kv::test {
namespace {

// Bundles of the test archiver: four signature bytes, then one packet.
// "KVB1" unpacks, "KVBF" unpacks and then reports failure.
class BundleNode : public TossNode {
 public:
  BundleNode() {
    WriteFile(dir / "unbundle.sh",
              "n=$(basename \"$1\" | tr . _)\n"
              "tail -c +5 \"$1\" > \"$2$n.pkt\"\n"
              "[ \"$3\" = fail ] && exit 1\n"
              "exit 0\n");
    // Appends its first word, the number of packets waiting in the work
    // directory and the rest of its words to hooks.txt.
    WriteFile(dir / "hook.sh",
              "w=$1; shift\n"
              "c=$(ls \"" +
                  dir.path() +
                  "work\" | grep -c '\\.pkt$')\n"
                  "printf '%s %s %s\\n' \"$w\" \"$c\" \"$*\" >> \"" +
                  dir.path() + "hooks.txt\"\n");
  }

  std::string Compress() const {
    return "Archiver KVB\r\nExtension kvb\r\nIdent 0,4B564231\r\nAdd true\r\n"
           "Extract sh " +
           dir.path() +
           "unbundle.sh %A %P\r\nEnd\r\n"
           "Archiver KVF\r\nIdent 0,4B564246\r\n"
           "Extract sh " +
           dir.path() + "unbundle.sh %A %P fail\r\nEnd\r\n";
  }
  void StartBundles(const std::string& extra = "") { Start(extra, Compress()); }

  std::string Bundle(const std::string& name, const std::vector<TestMessage>& msgs, int age,
                     const std::string& signature = "KVB1") const {
    std::vector<uint8_t> bytes(signature.begin(), signature.end());
    std::vector<uint8_t> pkt = BuildPacket(kLink1, kUs, "", msgs);
    bytes.insert(bytes.end(), pkt.begin(), pkt.end());
    std::string path = dir / ("in/" + name);
    WriteBytes(path, bytes);
    Age(path, age);
    return path;
  }

  std::string Hooks() const {
    return FileExists(dir / "hooks.txt") ? ReadFile(dir / "hooks.txt") : "";
  }
  // A hook command as a configuration word (quoted: it has blanks).
  std::string Hook(const char* word) const {
    return "\"sh " + dir.path() + "hook.sh " + word + "\"";
  }
  size_t PacketsLeft() const {
    size_t n = 0;
    for (const std::string& f : List("work")) n += f.size() > 4 && f.substr(f.size() - 4) == ".pkt";
    return n;
  }
};

TEST(Inbound, BundleMasks) {
  EXPECT_EQ(BundleMasks(0), (std::vector<std::string>{"*.mo?", "*.tu?", "*.we?", "*.th?", "*.fr?",
                                                      "*.sa?", "*.su?"}));
  std::vector<std::string> shifted = BundleMasks(1);
  ASSERT_EQ(shifted.size(), 14u);
  EXPECT_EQ(shifted[0], "*.mo?");
  EXPECT_EQ(shifted[1], "*.mp?");
  EXPECT_EQ(shifted[2], "*.tu?");
  EXPECT_EQ(shifted[3], "*.tv?");
}

TEST(Inbound, BundleOrderByDayMaskOrByDate) {
  struct Case {
    const char* name;
    const char* config;
    std::vector<std::string> order;
  } cases[] = {
      {"day masks: Monday first", "", {"monday", "tuesday"}},
      {"SortArcMailBundles: oldest first", "SortArcMailBundles\r\n", {"tuesday", "monday"}},
      {"ExtensionShift 1: mp0 is a Monday bundle",
       "ExtensionShift 1\r\n",
       {"monday", "shifted", "tuesday"}},
  };
  for (const Case& c : cases) {
    BundleNode node;
    node.StartBundles(c.config);
    node.Bundle("a.mo0", {Echo("A", "monday", "00000001")}, 100);
    node.Bundle("b.tu1", {Echo("A", "tuesday", "00000002")}, 300);
    node.Bundle("c.mo12", {Echo("A", "four letters", "00000003")}, 400);
    node.Bundle("d.mp0", {Echo("A", "shifted", "00000004")}, 200);
    node.In();
    EXPECT_EQ(node.Subjects("a"), c.order) << c.name;
    EXPECT_TRUE(node.Exists("in/c.mo12")) << c.name << ": not a bundle";
    EXPECT_EQ(node.Exists("in/d.mp0"), c.order.size() == 2) << c.name;
    EXPECT_FALSE(node.Exists("in/a.mo0")) << c.name << ": unpacked bundles are deleted";
    EXPECT_EQ(node.PacketsLeft(), 0u) << c.name;
  }
}

TEST(Inbound, BatchUnArcUnpacksEveryBundleBeforeTheFirstToss) {
  for (bool batch : {false, true}) {
    BundleNode node;
    node.StartBundles((batch ? "BatchUnArc\r\n" : "") + std::string("AfterUnPack ") +
                      node.Hook("after") + "\r\n");
    node.Bundle("a.mo0", {Echo("A", "monday", "00000001")}, 100);
    node.Bundle("b.tu0", {Echo("A", "tuesday", "00000002")}, 300);
    node.In();
    // The packets waiting after each unpack.
    EXPECT_EQ(node.Hooks(), batch ? "after 1 \nafter 2 \n" : "after 1 \nafter 1 \n")
        << (batch ? "BatchUnArc" : "one by one");
    EXPECT_EQ(node.Count("a"), 2u);
  }
}

// The bundle's name comes from a remote system: appended to a hook
// command it stays one word, and nothing in it is run.
TEST(Inbound, HooksGetTheBundlePathShellQuoted) {
  BundleNode node;
  node.StartBundles("BeforeUnPack " + node.Hook("before") + "\r\nAfterUnPack " +
                    node.Hook("after") + "\r\nAfterUnPackAll " + node.Hook("all") + "\r\n");
  const std::string evil = "q'\"$(touch pwned)`touch pwned2`;x.mo0";
  std::string path = node.Bundle(evil, {Echo("A", "evil name", "00000001")}, 100);
  node.In();
  EXPECT_EQ(node.Hooks(), "before 0 " + path + "\nafter 1 \nall 0 \n");
  EXPECT_FALSE(FileExists("pwned"));
  EXPECT_FALSE(FileExists("pwned2"));
  EXPECT_FALSE(node.Exists("pwned"));
  EXPECT_EQ(node.Subjects("a"), (std::vector<std::string>{"evil name"}));
  EXPECT_FALSE(FileExists(path));
}

TEST(Inbound, AfterUnPackAllRunsOnTheFirstPassAndAfterUnpacking) {
  BundleNode node;
  node.StartBundles("AfterUnPackAll " + node.Hook("all") + "\r\n");
  node.In();
  EXPECT_EQ(node.Hooks(), "all 0 \n") << "first pass, no bundle";
  node.NewRun();
  node.Packet("in", "p.pkt", {Echo("A", "plain packet", "00000001")});
  node.In();
  EXPECT_EQ(node.Hooks(), "all 0 \nall 0 \n") << "the second pass unpacked nothing";
}

// A bundle whose archiver fails (here after extracting its packet, as
// unzip does when it only warns) is not tossed at all: what was extracted
// is thrown away, and the bundle stays for the next run (or is renamed
// bad with RenameBad). Two runs toss nothing of it, and nothing goes to
// DupeArea.
TEST(Inbound, FailedBundlesAreNotTossedAtAll) {
  struct Case {
    const char* name;
    const char* config;
    const char* signature;
    std::vector<std::string> left;
    size_t attempts;  // over both runs
    std::vector<const char*> log;
  } cases[] = {
      {"archiver fails",
       "",
       "KVBF",
       {"x.mo0"},
       2,
       {"UnKVFing ", "??? Bundle ",
        " is not tossed: its archiver ended with an error, what it "
        "extracted is removed"}},
      {"archiver fails, RenameBad",
       "RenameBad\r\n",
       "KVBF",
       {"x.bo0"},
       1,
       {"??? Rename of file ", " is not tossed: its archiver ended with an error"}},
      {"unknown archive", "", "ZZZZ", {"x.mo0"}, 0, {"??? Unknown archive type - "}},
      {"unknown archive, RenameBad",
       "RenameBad\r\n",
       "ZZZZ",
       {"x.mo0"},
       0,
       {"??? Unknown archive type - "}},
  };
  for (const Case& c : cases) {
    BundleNode node;
    node.StartBundles(c.config);
    std::string path =
        node.Bundle("x.mo0", {Echo("A", "partly unpacked", "00000001")}, 100, c.signature);
    node.In();
    node.In();
    EXPECT_EQ(node.List("in"), c.left) << c.name;
    std::string log = node.Log();
    size_t attempts = 0;
    for (size_t p = log.find("UnKVFing " + path); p != std::string::npos;
         p = log.find("UnKVFing " + path, p + 1))
      ++attempts;
    EXPECT_EQ(attempts, c.attempts) << c.name;
    EXPECT_EQ(node.Count("a"), 0u) << c.name;
    EXPECT_EQ(node.Count("dupes"), 0u) << c.name;
    EXPECT_TRUE(ListDir(node.dir / "work/kvunpack").empty()) << c.name;
    for (const char* line : c.log) EXPECT_TRUE(node.Logged(line)) << c.name << ": " << line;
  }
}

TEST(Inbound, SinglePassLeavesALateBundleForTheNextRun) {
  for (bool single : {false, true}) {
    BundleNode node;
    // After the first unpack a new Monday bundle arrives: this pass has
    // listed the Monday bundles already.
    WriteFile(node.dir / "late.sh", "[ -e \"" + node.dir / "marker" +
                                        "\" ] && exit 0\n"
                                        "touch \"" +
                                        node.dir / "marker" +
                                        "\"\n"
                                        "cp \"" +
                                        node.dir / "late.tmpl" + "\" \"" +
                                        node.dir / "in/late.mo1" + "\"\n");
    node.StartBundles(std::string(single ? "SinglePass\r\n" : "") + "AfterUnPack \"sh " +
                      node.dir / "late.sh" + "\"\r\n");
    std::string late = node.Bundle("late.tmpl", {Echo("A", "late", "00000002")}, 100);
    std::rename(late.c_str(), (node.dir / "late.tmpl").c_str());
    node.Bundle("a.mo0", {Echo("A", "early", "00000001")}, 100);
    node.In();
    const char* name = single ? "SinglePass" : "passes";
    EXPECT_EQ(node.Exists("in/late.mo1"), single) << name;
    EXPECT_EQ(node.Count("a"), single ? 1u : 2u) << name;
  }
}

}  // namespace
}  // namespace kv::test
