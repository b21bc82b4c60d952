// PACK and KILL killed (kill -9) before any of their writes, or stopped by
// a full disk at any write, and then run again: every packet reaches the
// mailer exactly once (inside a bundle that a flow file or an attach
// netmail announces), no announcement names a bundle that is gone, the
// KILL report is written once, and no busy flag, journal or aside file is
// left behind.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "config/area_store.h"
#include "ftn/msg_format.h"
#include "msgbase/netmail_writer.h"
#include "outbound/bundle_name.h"
#include "outbound/flow.h"
#include "outbound/kill.h"
#include "outbound/packing.h"
#include "run/msgid.h"
#include "run/text.h"
#include "support/fault_io.h"
#include "support/packet_builder.h"
#include "support/temp_dir.h"
#include "support/utc_zone.h"

namespace kv::test {
namespace {

// The process is killed just before the nth write, or every write after
// the first n fails with ENOSPC.
class KillingIo : public ChangePoints {
 public:
  KillingIo() : ChangePoints(Counted::kWrites) {}
};

const FtnAddress kUs{2, 5020, 1, 0};
const FtnAddress kLinkA{2, 5020, 12, 0};
const FtnAddress kLinkB{2, 5020, 13, 0};

// The words of a text.
std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while ((pos = text.find_first_not_of(' ', pos)) != std::string::npos) {
    size_t end = text.find(' ', pos);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

// A node's outbound: our address 2:5020/1, "out" with its work directory
// "out.sq/" (also WorkOutbound), netmail in "netmail/", and an archiver
// that appends the packet to the bundle, so that a bundle's bytes show
// which packets went in.
class OutboundNode {
 public:
  explicit OutboundNode(uint16_t style) {
    cfg.addresses.Add(kUs);
    cfg.outbound = dir / "out";
    cfg.outbound_work = dir / "out.sq/";
    cfg.work_outbound = cfg.outbound_work;
    cfg.work_dir = dir / "work/";
    cfg.netmail_outbound_dir = dir / "netmail/";
    cfg.default_packer = "CAT";
    cfg.outbound_style = style;
    cfg.add_to_arc = true;
    cfg.file_boxes = style == 1 ? dir / "boxes/" : "";
    cfg.box_style = 1;
    for (const FtnAddress& l : {kLinkA, kLinkB}) {
      LinkRecord r;
      r.address.address = l;
      r.kill_days = 7;
      cfg.links.push_back(r);
    }
    Files files;
    for (const std::string& d : {cfg.outbound_work, cfg.work_dir, cfg.netmail_outbound_dir})
      files.MakeDirPath(d);
    WriteFile(dir / "add.sh", "#!/bin/sh\ncat \"$2\" >> \"$1\"\n");
    ::chmod((dir / "add.sh").c_str(), 0755);
    ArchiverRecord cat;
    cat.name = "CAT";
    cat.add = dir / "add.sh %A %F";
    archivers.push_back(cat);
  }

  // A packet that an earlier run left in WorkOutbound, with one message
  // whose text names it.
  void Packet(const std::string& name, const FtnAddress& link, const std::string& tag) {
    TestMessage m;
    m.orig = kUs;
    m.dest = link;
    m.body = "<" + tag + ">\r";
    WriteBytes(cfg.work_outbound + name, BuildPacket(kUs, link, "", {m}));
  }

  // A packing step of a run, as the driver makes it.
  template <typename Step>
  void WithPacking(Step step) {
    kv::Run run(io);
    run.program_dir = dir.path();
    run.files.set_program_dir(dir.path());
    run.work_dir = cfg.work_dir;
    AreaStore store;
    MsgidCounter msgid;
    NetmailWriter netmail(run.io(), cfg, store, msgid, dir.path());
    Archives archives(run.io(), cfg, archivers);
    PacketList packets;
    Packing packing(run.io(), run.work_dir, cfg, packets, archives, netmail);
    step(packing, packets);
  }

  // One PACK step.
  void Pack() {
    WithPacking([&](Packing& packing, PacketList&) { packing.PackWaiting(now); });
  }

  // The packing pass of a run that loads no waiting packets itself (SERV's,
  // HAND's): it packs what its own run wrote, here nothing.
  void PassOnly() {
    WithPacking([&](Packing& packing, PacketList& packets) {
      packing.Pass(PackMode::kAll, now);
      packets.CloseAll();
    });
  }

  // The KILL step of a run.
  void Kill() {
    kv::Run run(io);
    run.cl.quiet = true;
    run.program_dir = dir.path();
    run.files.set_program_dir(dir.path());
    run.work_dir = cfg.work_dir;
    AreaStore store;
    MsgidCounter msgid;
    NetmailWriter netmail(run.io(), cfg, store, msgid, dir.path());
    KillOldBundles(run.io(), run.program_dir, cfg, netmail, now);
  }

  // Runs `step` in a forked copy that is killed before its nth write;
  // true when it was killed.
  template <typename Step>
  bool KilledAt(long nth, Step step) {
    pid_t pid = ::fork();
    if (pid == 0) {
      io.KillAt(nth);
      step();
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

  // The attach netmails: subject -> attribute, and the other netmails.
  std::vector<MsgFileHeader> Netmails(std::vector<std::string>* texts = nullptr) const {
    std::vector<MsgFileHeader> out;
    for (const std::string& n : ListDir(cfg.netmail_outbound_dir)) {
      std::vector<uint8_t> b = ReadBytes(cfg.netmail_outbound_dir + n);
      MsgFileHeader h;
      if (!h.DecodeFrom(b)) continue;
      out.push_back(h);
      if (texts != nullptr) texts->push_back(std::string(b.begin() + 190, b.end()));
    }
    return out;
  }

  // The files announced to the mailer: the lines of every flow file, the
  // subjects of attach netmails, the files in the file boxes.
  std::vector<std::string> Announced() const {
    std::vector<std::string> out;
    // The links share one directory (nodes of our own zone).
    for (const std::string& ldir :
         std::set<std::string>{LinkOutboundDir(cfg, kLinkA), LinkOutboundDir(cfg, kLinkB)}) {
      for (const std::string& n : ListDir(ldir)) {
        if (n.size() < 5 || n.substr(n.size() - 2) != "lo" || n[n.size() - 4] != '.') continue;
        std::string text = ReadFile(ldir + n);
        for (size_t pos = 0; pos < text.size();) {
          size_t eol = text.find("\r\n", pos);
          if (eol == std::string::npos) eol = text.size();
          if (eol > pos) out.push_back(text.substr(pos + 1, eol - pos - 1));
          pos = eol + 2;
        }
      }
    }
    for (const MsgFileHeader& h : Netmails()) {
      if (!(h.attribute & 0x0010)) continue;
      for (const std::string& f : Split(h.subject)) out.push_back(f);
    }
    if (!cfg.file_boxes.empty()) {
      for (const std::string& box : ListDir(cfg.file_boxes))
        for (const std::string& n : ListDir(cfg.file_boxes + box + "/"))
          out.push_back(cfg.file_boxes + box + "/" + n);
    }
    return out;
  }

  // How often each packet's text is in an announced file; what else went
  // wrong is added to `problems`.
  std::map<std::string, int> Delivered(std::string* problems) const {
    std::map<std::string, int> count;
    for (const std::string& path : Announced()) {
      if (!FileExists(path)) {
        *problems += "announced but missing: " + path + "\n";
        continue;
      }
      std::string bytes = ReadFile(path);
      for (size_t at = bytes.find('<'); at != std::string::npos; at = bytes.find('<', at + 1)) {
        size_t end = bytes.find('>', at);
        if (end != std::string::npos) ++count[bytes.substr(at + 1, end - at - 1)];
      }
    }
    return count;
  }

  // Files that nothing should leave behind.
  std::string Leftovers() const {
    std::string out;
    std::set<std::string> dirs = {cfg.work_outbound, LinkOutboundDir(cfg, kLinkA),
                                  LinkOutboundDir(cfg, kLinkB)};
    if (!cfg.file_boxes.empty())
      for (const std::string& box : ListDir(cfg.file_boxes))
        dirs.insert(cfg.file_boxes + box + "/");
    for (const std::string& d : dirs) {
      for (const std::string& n : ListDir(d)) {
        for (const char* ext : {".out", ".pkt", ".jnl", ".$$$", ".bsy", ".jn_", ".fl_"})
          if (n.size() > 4 && n.substr(n.size() - 4) == ext) out += d + n + "\n";
      }
    }
    for (const char* n : {"kvkill.jnl", "$$temp$$.$$$"})
      if (FileExists(cfg.work_dir + n)) out += cfg.work_dir + n + "\n";
    return out;
  }

  UtcZone zone;
  TempDir dir;
  KillingIo io;
  Config cfg;
  std::vector<ArchiverRecord> archivers;
  time_t now = std::time(nullptr);
};

// Five packets for two links; the first link has a bundle of today that
// is announced already and is added to.
void ArrangePack(OutboundNode& node) {
  const Config& cfg = node.cfg;
  Files files;
  std::string name = BundleFileName(BundleBaseName(kUs, kLinkA, 0), DayMark(node.now), '0');
  std::string waiting;
  switch (cfg.outbound_style) {
    case 4: waiting = LinkOutboundDir(cfg, kLinkA) + name; break;
    case 2: waiting = cfg.outbound_work + name; break;
    default: waiting = cfg.file_boxes + "2.5020.12.0/" + name; break;
  }
  files.MakeDirPath(DirName(waiting));
  WriteFile(waiting, "an earlier packet <a0>");
  if (cfg.outbound_style == 4) {
    WriteFile(LinkOutboundDir(cfg, kLinkA) + NodeName(kLinkA) + ".flo", "^" + waiting + "\r\n");
  } else if (cfg.outbound_style == 2) {
    MsgFileHeader h;
    h.from = "ArcMail";
    h.to = "SysOp";
    h.subject = waiting;
    h.attribute = 0x0191;
    std::vector<uint8_t> b = h.Encode();
    b.push_back(0);
    WriteBytes(cfg.netmail_outbound_dir + "1.msg", b);
  }
  node.Packet("abc00001.out", kLinkA, "a1");
  node.Packet("abc00002.out", kLinkB, "b1");
  node.Packet("abc00003.pkt", kLinkA, "a2");  // renamed by a run that stopped
  node.Packet("abc00004.out", kLinkA, "a3");
  node.Packet("abc00005.out", kLinkB, "b2");
}

const std::map<std::string, int> kEveryPacketOnce = {{"a0", 1}, {"a1", 1}, {"a2", 1},
                                                     {"a3", 1}, {"b1", 1}, {"b2", 1}};

std::string StyleName(const ::testing::TestParamInfo<uint16_t>& info) {
  switch (info.param) {
    case 1: return "FileBoxes";
    case 2: return "ArcMailAttach";
    default: return "BinkMode";
  }
}

class PackExactlyOnce : public ::testing::TestWithParam<uint16_t> {
 protected:
  void SetUp() override {
    OutboundNode plain(GetParam());
    ArrangePack(plain);
    const long before = plain.io.changes;
    plain.Pack();
    writes_ = plain.io.changes - before;
    std::string problems;
    ASSERT_EQ(plain.Delivered(&problems), kEveryPacketOnce) << problems;
    ASSERT_EQ(plain.Leftovers(), "");
    ASSERT_GT(writes_, 5);
  }
  long writes_ = 0;
};

TEST_P(PackExactlyOnce, KilledBeforeAnyWriteAndRunAgain) {
  for (long k = 1; k <= writes_ + 1; ++k) {
    OutboundNode node(GetParam());
    ArrangePack(node);
    const bool killed = node.KilledAt(k, [&] { node.Pack(); });
    EXPECT_TRUE(killed || k > writes_) << "write " << k;
    node.Pack();
    std::string problems;
    EXPECT_EQ(node.Delivered(&problems), kEveryPacketOnce)
        << "killed before write " << k << " of " << writes_ << "\n"
        << problems;
    EXPECT_EQ(problems, "") << "write " << k;
    EXPECT_EQ(node.Leftovers(), "") << "write " << k;
  }
}

TEST_P(PackExactlyOnce, DiskFullAtAnyWriteAndRunAgainWithSpace) {
  for (long k = 0; k <= writes_; ++k) {
    OutboundNode node(GetParam());
    ArrangePack(node);
    node.io.FullAfter(k);
    try {
      node.Pack();
    } catch (const Fatal&) {
    }
    // Nothing that a full disk cut short is announced.
    std::string problems;
    for (const auto& [tag, n] : node.Delivered(&problems))
      EXPECT_EQ(n, 1) << tag << " after " << k << " writes";
    EXPECT_EQ(problems, "") << "after " << k << " writes";
    node.io.Free();
    node.Pack();
    EXPECT_EQ(node.Delivered(&problems), kEveryPacketOnce)
        << "full after " << k << " of " << writes_ << " writes\n"
        << problems;
    EXPECT_EQ(node.Leftovers(), "") << "after " << k << " writes";
  }
}

// A pass stopped halfway names the packets it was to bundle: the next
// packing pass of any command bundles them, also one that loads no
// waiting packets itself, and a busy flag the stopped run left is gone.
TEST(PackPassList, APassStoppedHalfwayIsFinishedByTheNextPassOfAnyCommand) {
  long writes = 0;
  {
    OutboundNode plain(4);
    ArrangePack(plain);
    const long before = plain.io.changes;
    plain.Pack();
    writes = plain.io.changes - before;
  }
  int listed = 0;
  for (long k = 1; k <= writes; ++k) {
    OutboundNode node(4);
    ArrangePack(node);
    ASSERT_TRUE(node.KilledAt(k, [&] { node.Pack(); })) << "write " << k;
    if (!FileExists(node.cfg.work_dir + "kvpack.lst")) continue;
    ++listed;
    node.PassOnly();
    std::string problems;
    EXPECT_EQ(node.Delivered(&problems), kEveryPacketOnce) << "killed before write " << k << "\n"
                                                           << problems;
    EXPECT_EQ(node.Leftovers(), "") << "write " << k;
    EXPECT_FALSE(FileExists(node.cfg.work_dir + "kvpack.lst")) << "write " << k;
  }
  EXPECT_GT(listed, 3);
}

INSTANTIATE_TEST_SUITE_P(Style, PackExactlyOnce,
                         ::testing::Values(uint16_t{4}, uint16_t{2}, uint16_t{1}), StyleName);

// Old bundles of a link in its BinkleyTerm directory (announced in two
// flow files) and in the outbound work directory (announced by attach
// netmails, one of which names another file too), and a young one.
void ArrangeKill(OutboundNode& node) {
  Files files;
  std::string ldir = LinkOutboundDir(node.cfg, kLinkA);
  files.MakeDirPath(ldir);
  auto bundle = [&](const std::string& path, int days) {
    WriteFile(path, "bundle " + path);
    struct timeval tv[2] = {{node.now - days * 86400, 0}, {node.now - days * 86400, 0}};
    ::utimes(path.c_str(), tv);
    return path;
  };
  const std::string base = BundleBaseName(kUs, kLinkA, 0);
  std::string b1 = bundle(ldir + base + ".mo0", 9);
  std::string b2 = bundle(ldir + base + ".tu1", 8);
  std::string young = bundle(ldir + base + ".we0", 1);
  std::string w1 = bundle(node.cfg.outbound_work + base + ".th0", 10);
  WriteFile(ldir + NodeName(kLinkA) + ".flo", "^" + b1 + "\r\n^" + young + "\r\n");
  WriteFile(ldir + NodeName(kLinkA) + ".hlo", "^" + b2 + "\r\n");
  auto attach = [&](const std::string& name, const std::string& subject) {
    MsgFileHeader h;
    h.from = "ArcMail";
    h.to = "SysOp";
    h.subject = subject;
    h.attribute = 0x0191;
    std::vector<uint8_t> b = h.Encode();
    b.push_back(0);
    WriteBytes(node.cfg.netmail_outbound_dir + name, b);
  };
  attach("1.msg", w1);
  attach("2.msg", w1 + " /etc/hosts");  // another file that travels with it
  WriteFile(node.dir / "kill.tpl", "Killed for you:\r@text");
  node.cfg.kill_template = node.dir / "kill.tpl";
  node.cfg.manager_from_name = "Velmora Tosser";
  node.cfg.links[1].kill_days = 0;
  node.cfg.links[0].kill_days = 7;
}

// What a KILL leaves: the bundles, the announcements, the reports.
struct KillView {
  std::vector<std::string> files;  // in the link directory and the work directory
  std::vector<std::string> announced;
  std::vector<std::string> reports;   // their texts
  std::vector<std::string> subjects;  // of the other netmails
  bool operator==(const KillView&) const = default;
};

KillView ViewKill(const OutboundNode& node) {
  KillView v;
  // Paths are told without the node's own directory.
  auto local = [&](std::string text) {
    for (size_t at; (at = text.find(node.dir.path())) != std::string::npos;)
      text.replace(at, node.dir.path().size(), "");
    return text;
  };
  for (const std::string& d : {LinkOutboundDir(node.cfg, kLinkA), node.cfg.outbound_work})
    for (const std::string& n : ListDir(d)) v.files.push_back(local(d + n));
  for (const std::string& a : node.Announced()) v.announced.push_back(local(a));
  std::vector<std::string> texts;
  std::vector<MsgFileHeader> mail = node.Netmails(&texts);
  for (size_t i = 0; i < mail.size(); ++i) {
    if (mail[i].subject == "Killed ArcMail report") {
      std::string t = texts[i];
      v.reports.push_back(local(t.substr(t.find("Killed for you"))));
    } else {
      v.subjects.push_back(local(mail[i].subject));
    }
  }
  return v;
}

std::string Describe(const KillView& v) {
  std::string s;
  for (const std::string& f : v.files) s += "file " + f + "\n";
  for (const std::string& f : v.announced) s += "announced " + f + "\n";
  for (const std::string& f : v.reports) s += "report " + f + "\n";
  for (const std::string& f : v.subjects) s += "netmail " + f + "\n";
  return s;
}

class KillExactlyOnce : public ::testing::Test {
 protected:
  void SetUp() override {
    OutboundNode plain(4);
    ArrangeKill(plain);
    const long before = plain.io.changes;
    plain.Kill();
    writes_ = plain.io.changes - before;
    expected_ = ViewKill(plain);
    ASSERT_EQ(expected_.reports.size(), 1u) << Describe(expected_);
    ASSERT_EQ(expected_.announced.size(), 2u) << Describe(expected_);
    ASSERT_EQ(plain.Leftovers(), "");
  }
  long writes_ = 0;
  KillView expected_;
};

TEST_F(KillExactlyOnce, KilledBeforeAnyWriteAndRunAgain) {
  for (long k = 1; k <= writes_ + 1; ++k) {
    OutboundNode node(4);
    ArrangeKill(node);
    const bool killed = node.KilledAt(k, [&] { node.Kill(); });
    EXPECT_TRUE(killed || k > writes_) << "write " << k;
    // Between the two runs, nothing announced is missing.
    std::string problems;
    node.Delivered(&problems);
    EXPECT_EQ(problems, "") << "killed before write " << k;
    node.Kill();
    const KillView got = ViewKill(node);
    EXPECT_EQ(got, expected_) << "killed before write " << k << " of " << writes_ << "\ngot:\n"
                              << Describe(got) << "want:\n"
                              << Describe(expected_);
    EXPECT_EQ(node.Leftovers(), "") << "write " << k;
  }
}

TEST_F(KillExactlyOnce, DiskFullAtAnyWriteAndRunAgainWithSpace) {
  for (long k = 0; k <= writes_; ++k) {
    OutboundNode node(4);
    ArrangeKill(node);
    node.io.FullAfter(k);
    try {
      node.Kill();
    } catch (const Fatal&) {
    }
    std::string problems;
    node.Delivered(&problems);
    EXPECT_EQ(problems, "") << "full after " << k << " writes";
    node.io.Free();
    node.Kill();
    const KillView got = ViewKill(node);
    EXPECT_EQ(got, expected_) << "full after " << k << " of " << writes_ << " writes\ngot:\n"
                              << Describe(got) << "want:\n"
                              << Describe(expected_);
    EXPECT_EQ(node.Leftovers(), "") << "after " << k << " writes";
  }
}

}  // namespace
}  // namespace kv::test
