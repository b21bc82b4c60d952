// The inbound driver on a real node: bundles found by their day masks and
// unpacked by an archiver from compress.cfg (a small shell script here),
// the hook commands, the pass loop.

#include "inbound/inbound.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "inbound/toss_node.h"
#include "outbound/written_packet.h"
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

// Another program holds the write lock on byte 0 of a file (as a message
// editor holds it while it updates a base) until Release.
class HeldLock {
 public:
  explicit HeldLock(const std::string& path) {
    int ready[2], release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      const int fd = ::open(path.c_str(), O_RDWR);
      struct flock fl {};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      fl.l_len = 1;
      char c = fd >= 0 && ::fcntl(fd, F_SETLK, &fl) == 0 ? 'y' : 'n';
      if (::write(ready[1], &c, 1) != 1) ::_exit(1);
      // Until the test closes its end.
      while (::read(release[0], &c, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char c = 'n';
    held_ = ::read(ready[0], &c, 1) == 1 && c == 'y';
    ::close(ready[0]);
    release_ = release[1];
  }
  ~HeldLock() { Release(); }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

  void Release() {
    if (pid_ <= 0) return;
    ::close(release_);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool held_ = false;
};

// A node that tosses and forwards (IN OUT) with AutoSend: each packet the
// packing pass bundles is also copied into sent/, so that what every link
// got can be counted whatever bundle it went into.
class SendingNode : public TossNode {
 public:
  SendingNode() {
    MakeDir(dir / "sent");
    WriteFile(dir / "add.sh",
              "cat \"$2\" >> \"$1\"\n"
              "n=$(ls \"" +
                  dir / "sent" +
                  "\" | wc -l)\n"
                  "cp \"$2\" \"" +
                  dir / "sent" + "/$n.pkt\"\n");
  }
  void StartSending(const std::string& extra) {
    Start("AutoSend\r\nBinkMode\r\nDefaultPacker CAT\r\n" + extra,
          "Archiver CAT\r\nIdent 0,00\r\nAdd sh " + dir / "add.sh" + " %A %F\r\nEnd\r\n", "",
          kCmdIn | kCmdOut);
  }
  // The subjects that went to `link`, sorted.
  std::vector<std::string> SentTo(const FtnAddress& link) const {
    std::vector<std::string> out;
    for (const std::string& name : List("sent")) {
      WrittenPacket p = ParseWrittenPacket(ReadBytes(dir / ("sent/" + name)));
      if (p.header.destination != link) continue;
      for (const WrittenMessage& m : p.messages) out.push_back(m.subject);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

using Subjects = std::vector<std::string>;

// A packet too short for its header, tossed after a packet whose commit
// failed (its area locked by another program) with PackFrequency Packet,
// used to be taken for that packet: the journal forgot what the kept
// packet had stored and the same run tossed it again, so that its other
// area got its messages twice (once into DupeArea) and the links got the
// locked area's messages twice in that run.
TEST(Inbound, ShortPacketMakesTheTossDoubleMessages) {
  SendingNode node;
  node.StartSending("PackFrequency Packet\r\n");
  // A exists before the other program locks it.
  node.base().Open(SlotId::kMain, node.store().Read(node.store().index().Find("A")), false);
  node.base().Close(SlotId::kMain, false);
  node.Packet(
      "in", "p1.pkt",
      {Echo("A", "a1", "00000001"), Echo("B", "b1", "00000002"), Echo("A", "a2", "00000003"),
       Echo("B", "b2", "00000004"), Echo("A", "a3", "00000005"), Echo("B", "b3", "00000006")},
      kLink1, "", 300);
  WriteFile(node.dir / "in/short.pkt", "0123456789");
  TossNode::Age(node.dir / "in/short.pkt", 100);
  const Subjects a = {"a1", "a2", "a3"};
  const Subjects b = {"b1", "b2", "b3"};
  const std::string in = node.dir / "in/";
  {
    HeldLock lock(node.dir / "msg/a.sqd");
    ASSERT_TRUE(lock.held());
    node.In(true);
  }
  EXPECT_TRUE(node.Logged("??? Packet " + in + "p1.pkt is kept for a later run")) << node.Log();
  EXPECT_EQ(node.Subjects("b"), b);
  EXPECT_EQ(node.Subjects("a"), Subjects{});
  EXPECT_EQ(node.Subjects("dupes"), Subjects{});
  EXPECT_EQ(node.List("in"), (Subjects{"p1.pkt", "short.bkt"}));
  // The run tossed the kept packet once: its links got its mail once.
  EXPECT_EQ(node.SentTo(kLink1), Subjects{}) << "the sender";
  EXPECT_EQ(node.SentTo(kLink2), a);
  EXPECT_EQ(node.SentTo(kLink3), a);

  // The area is free again: the kept packet is tossed once more, and only
  // what it had not stored is stored now.
  node.NewRun(kCmdIn | kCmdOut);
  node.In(true);
  EXPECT_EQ(node.Subjects("a"), a);
  EXPECT_EQ(node.Subjects("b"), b);
  EXPECT_EQ(node.Subjects("dupes"), Subjects{});
  EXPECT_EQ(node.List("in"), Subjects{"short.bkt"});
  EXPECT_FALSE(node.Exists("work/kvtoss.jnl"));
}

// A packet too short for its header used to be deleted without a word.
// It is reported and renamed like any other bad packet, beside an older
// bad packet of the same name, and the packets after it are tossed.
TEST(Inbound, TenBytePacketIsDeletedSilently) {
  struct Case {
    const char* name;
    size_t size;
    bool older_bad;  // short.bkt of an earlier run waits
    const char* renamed;
  } cases[] = {
      {"empty", 0, false, "short.bkt"},
      {"10 bytes", 10, false, "short.bkt"},
      {"one byte short of a header", 57, false, "short.bkt"},
      {"an older short.bkt waits", 10, true, "short_1.bkt"},
  };
  for (const Case& c : cases) {
    TossNode node;
    node.Start();
    const std::string in = node.dir / "in/";
    if (c.older_bad) WriteFile(in + "short.bkt", "older bad packet");
    std::string bytes(c.size, 'x');
    WriteFile(in + "short.pkt", bytes);
    TossNode::Age(in + "short.pkt", 300);
    node.Packet("in", "good.pkt", {Echo("A", "good", "00000001")}, kLink1, "", 100);
    node.In();
    EXPECT_EQ(node.Subjects("a"), Subjects{"good"}) << c.name;
    Subjects left = {c.renamed};
    if (c.older_bad) left.insert(left.begin(), "short.bkt");
    EXPECT_EQ(node.List("in"), left) << c.name;
    EXPECT_EQ(ReadFile(in + c.renamed), bytes) << c.name;
    if (c.older_bad) {
      EXPECT_EQ(ReadFile(in + "short.bkt"), "older bad packet") << c.name;
    }
    for (const std::string& line :
         {"??? Inbound packet " + in + "short.pkt is damaged: shorter than a packet header",
          "??? Renamed to " + in + c.renamed + " for Your intervence"})
      EXPECT_TRUE(node.Logged(line)) << c.name << ": " << line << "\n" << node.Log();
  }
}

// Our own backup packet left empty by a run that stopped before its first
// message holds nothing: it goes without a report.
TEST(Inbound, EmptyBackupPacketGoesQuietly) {
  TossNode node;
  node.Start();
  WriteFile(node.dir / "work/kvbackup.tkp", "");
  node.In();
  const Subjects work = node.List("work");
  EXPECT_TRUE(std::none_of(work.begin(), work.end(), [](const std::string& f) {
    return StartsWith(f, "kvbackup");
  })) << node.Log();
  EXPECT_FALSE(node.Logged("???")) << node.Log();
}

}  // namespace
}  // namespace kv::test
