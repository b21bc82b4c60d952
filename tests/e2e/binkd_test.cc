// Two nodes on loopback with the real binkd mailer: node A packs a packet
// for node B into a bundle in its BinkleyTerm outbound, binkd delivers it,
// and the kelvane binary of node B tosses it into B's area.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <thread>

#include "config/archivers.h"
#include "config/area_store.h"
#include "config/config.h"
#include "outbound/archives.h"
#include "outbound/bundle_name.h"
#include "outbound/flow.h"
#include "outbound/pack.h"
#include "outbound/packet_writer.h"
#include "outbound/packets.h"
#include "outbound/scan_fixture.h"
#include "run/msgid.h"
#include "run/run.h"
#include "support/binkd.h"
#include "support/child_process.h"
#include "support/node.h"
#include "support/squish_reader.h"
#include "support/temp_dir.h"

namespace kv::test {
namespace {

using std::chrono::seconds;

const FtnAddress kNodeA{2, 5020, 1, 0};
const FtnAddress kNodeB{2, 5020, 12, 0};
const char kSessionPassword[] = "LOOPBACK";

std::string Example(const std::string& name) {
  return std::string(KELVANE_SOURCE_DIR) + "/example/node/" + name;
}

// Node A runs in this process: its configuration, and the echomail that
// the scan would have written into WorkOutbound for B.
struct NodeA {
  TempDir dir;
  kv::Run run;
  Config cfg;
  AreaStore store;
  PacketList packets;

  NodeA() {
    run.cl.quiet = true;
    run.program_dir = dir.path();
    run.files.set_program_dir(dir.path());
    cfg.addresses.Add(kNodeA);
    cfg.outbound = dir / "out";
    cfg.outbound_work = dir / "out.sq/";
    cfg.work_outbound = dir / "work.out/";
    cfg.work_dir = dir / "work/";
    cfg.outbound_style = 4;  // BinkMode
    cfg.default_packer = "ZIP";
    cfg.buffers = 2048;
    cfg.compress = Example("compress.cfg");
    run.work_dir = cfg.work_dir;
    for (const std::string& d : {cfg.outbound_work, cfg.work_outbound, cfg.work_dir})
      run.files.MakeDirPath(d);
    LinkRecord b;
    b.address.address = kNodeB;
    b.packer = "ZIP";
    cfg.links.push_back(b);
  }

  void WriteEchomail(const std::string& subject, const std::string& body) {
    AreaRecord area;
    area.tag = "FIDO.TEST";
    area.address.address = kNodeA;
    area.links.Add(kNodeB);
    Message m(BufferKind::kExport);
    m.hdr.set_orig(kNodeA);
    m.hdr.set_dest({2, 5020, 0, 0});
    m.to = "All";
    m.from = "Sysop A";
    m.subject = subject;
    m.kludges = {{"AREA:FIDO.TEST", false}, {"\x01MSGID: 2:5020/1 0badcafe", false}};
    m.text = body + "--- \r * Origin: Node A (2:5020/1)\r";
    m.text_length = m.text.size();
    m.seenby = {{5020, 1, false}, {5020, 12, false}};
    m.path = {{5020, 1, false}};
    MsgidCounter serials;
    Packet& p = packets.Create(cfg, run.files, kNodeB, kNodeA, run.files.Now());
    ASSERT_TRUE(OpenPacketFile(run.files, p));
    PacketWriter(run.io(), cfg, serials).Write(p, &area, m, WriteKind::kExport, run.files.Now());
  }

  PackOutcome Pack() {
    store.Open(run.files, run.config_files, run.cl.stop_when_busy, dir / "kelvane.cfg");
    ReadCompressCfg(run.io(), cfg, store);
    Archives archives(run.io(), cfg, LoadArchivers(store));
    return PackOutbound(run.io(), run.work_dir, cfg, packets, archives, PackMode::kAll,
                        run.files.Now());
  }
};

void SetUpNodeB(Node& b) {
  b.Write("kelvane.cfg",
          "Address 2:5020/12\n"
          "LogFile kelvane.log\n"
          "LogLevel 6\n"
          "Outbound out\n"
          "WorkDir work/\n"
          "Inbound in/\n"
          "NetArea NETMAIL netmail/\n"
          "BadArea BAD msgbase/bad\n"
          "DupeArea DUPES msgbase/dupes\n"
          "EchoArea FIDO.TEST msgbase/fidotest 2:5020/1\n"
          "Link 2:5020/1 &ZIP\n");
  b.Write("compress.cfg", ReadFile(Example("compress.cfg")));
  b.Write("arc-unpack.sh", ReadFile(Example("arc-unpack.sh")));
  ::chmod((b / "arc-unpack.sh").c_str(), 0755);
  b.Write("in/.keep", "");
  b.Write("binkd-out/.keep", "");
}

// binkd delivers what waits in node A's outbound `a_outbound` (the
// BinkleyTerm outbound of the default zone, without "/") to node B's
// inbound: one server for B (with `server_extra` lines in its
// configuration), one client for A that calls once and quits. With `done`
// the server runs on until it holds (at most 60 seconds). Returns binkd's
// screen output when the call failed, "" when it worked.
std::string Deliver(const std::string& binkd, const std::string& a_outbound,
                    const std::string& a_dir, const Node& b, const std::string& server_extra = "",
                    const std::function<bool()>& done = {}) {
  int port = FreeLocalPort();
  if (port <= 0) return "no free local port";
  BinkdNode server{kNodeB, b / "binkd-out", b / "in/", b / "binkd.log",
                   port,   kNodeA,          0,         kSessionPassword};
  BinkdNode client{kNodeA, a_outbound, a_dir + "binkd-in/", a_dir + "binkd.log", 0,
                   kNodeB, port,       kSessionPassword};
  ::mkdir(client.inbound.c_str(), 0777);
  WriteFile(b / "binkd.cfg", BinkdConfig(server) + server_extra);
  WriteFile(a_dir + "binkd.cfg", BinkdConfig(client));

  ChildProcess serve;
  if (!serve.Start({binkd, "-s", b / "binkd.cfg"}, b / "binkd.screen")) return "binkd -s";
  if (!WaitForListener(port, seconds(15))) return ReadFile(b / "binkd.screen");
  ChildProcess call;
  if (!call.Start({binkd, "-p", a_dir + "binkd.cfg"}, a_dir + "binkd.screen")) return "binkd -p";
  int status = call.Wait(seconds(60));
  if (done) {
    const auto until = std::chrono::steady_clock::now() + seconds(60);
    while (!done() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  serve.Stop();
  if (status != 0) return ReadFile(a_dir + "binkd.screen") + ReadFile(b / "binkd.screen");
  return "";
}

// The mailer tests need binkd, and zip for the bundles.
class Binkd : public ::testing::Test {
 protected:
  void SetUp() override {
    binkd = BinkdProgram();
    if (binkd.empty())
      GTEST_SKIP() << "binkd is not installed (scripts/setup.sh installs it): no mailer test";
    ASSERT_FALSE(FindProgram("zip").empty()) << "zip is needed for the bundle";
  }
  std::string binkd;
};

TEST_F(Binkd, BundleTravelsFromNodeAToNodeBAndIsTossed) {
  // Node A packs.
  NodeA a;
  a.WriteEchomail("Over binkd", "Hello B, this came by binkp.\r");
  PackOutcome packed = a.Pack();
  ASSERT_TRUE(packed.handed_over);
  std::string day = DayMark(std::time(nullptr));
  std::string bundle_name = BundleFileName("0000fff5", day, '0');
  std::string link_dir = LinkOutboundDir(a.cfg, kNodeB);
  ASSERT_TRUE(FileExists(link_dir + bundle_name));
  ASSERT_EQ(ReadFile(link_dir + "139c000c.flo"), "^" + link_dir + bundle_name + "\r\n");
  EXPECT_TRUE(ListDir(a.cfg.work_outbound).empty()) << "the packet is in the bundle";

  Node b;
  SetUpNodeB(b);
  ASSERT_EQ(Deliver(binkd, a.cfg.outbound, a.dir.path(), b), "");
  ASSERT_TRUE(FileExists(b / ("in/" + bundle_name))) << ReadFile(b / "binkd.screen");
  EXPECT_FALSE(FileExists(link_dir + bundle_name)) << "sent with ^: the mailer deleted it";

  // Node B tosses it with the real binary.
  RunOutput out = b.Run({"IN"});
  ASSERT_EQ(out.status, 0) << out.screen;
  std::vector<StoredMessage> area = ReadSquish(b / "msgbase/fidotest");
  ASSERT_EQ(area.size(), 1u) << out.screen << b.Log();
  EXPECT_EQ(area[0].header.subject, "Over binkd");
  EXPECT_EQ(area[0].header.from, "Sysop A");
  EXPECT_NE(area[0].text.find("Hello B, this came by binkp.\r"), std::string::npos) << area[0].text;
  EXPECT_FALSE(FileExists(b / ("in/" + bundle_name))) << "the tossed bundle is gone";
}

// Mail written on node A by its sysop leaves with "kelvane OUT PACK" of
// the real binary, binkd carries it, and "kelvane IN" stores it on B.
TEST_F(Binkd, MailWrittenOnNodeALeavesWithOutPackAndIsTossedOnB) {
  Node a;
  a.Write("kelvane.cfg",
          "Address 2:5020/1\n"
          "LogFile kelvane.log\n"
          "LogLevel 6\n"
          "Outbound out\n"
          "WorkDir work/\n"
          "Inbound in/\n"
          "BinkMode\n"
          "DefaultPacker ZIP\n"
          "NetArea NETMAIL netmail/\n"
          "BadArea BAD msgbase/bad\n"
          "DupeArea DUPES msgbase/dupes\n"
          "EchoArea FIDO.TEST msgbase/fidotest 2:5020/12\n"
          "Link 2:5020/12 &ZIP\n");
  a.Write("compress.cfg", ReadFile(Example("compress.cfg")));
  AreaMessage written;
  written.node = kNodeA;
  written.subject = "Written on A";
  written.body = "The sysop of A typed this.\r";
  PutMessageInto(a / "msgbase/fidotest", "FIDO.TEST", written);

  RunOutput packed = a.Run({"OUT", "PACK"});
  ASSERT_EQ(packed.status, 0) << packed.screen;
  const std::string bundle_name = BundleFileName("0000fff5", DayMark(std::time(nullptr)), '0');
  ASSERT_TRUE(a.Exists("out/" + bundle_name)) << packed.screen << a.Log();
  ASSERT_TRUE(a.Exists("out/139c000c.flo"));

  Node b;
  SetUpNodeB(b);
  ASSERT_EQ(Deliver(binkd, a / "out", a.dir(), b), "");
  ASSERT_TRUE(FileExists(b / ("in/" + bundle_name))) << ReadFile(b / "binkd.screen");

  RunOutput tossed = b.Run({"IN"});
  ASSERT_EQ(tossed.status, 0) << tossed.screen;
  std::vector<StoredMessage> area = ReadSquish(b / "msgbase/fidotest");
  ASSERT_EQ(area.size(), 1u) << tossed.screen << b.Log();
  EXPECT_EQ(area[0].header.subject, "Written on A");
  EXPECT_NE(area[0].text.find("The sysop of A typed this.\r"), std::string::npos) << area[0].text;
  EXPECT_NE(area[0].text.find("SEEN-BY: 5020/1 12\r"), std::string::npos) << area[0].text;
}

// The exec line of the example binkd fragment, in B's binkd: the session
// that brings the bundle starts the kelvane of an installed layout (the
// program in a directory of its own, the node named by KELVANE_CONFIG),
// which tosses it.
TEST_F(Binkd, ExampleExecLineTossesWhatTheSessionBrought) {
  NodeA a;
  a.WriteEchomail("By exec", "Tossed by the exec line of binkd.\r");
  ASSERT_TRUE(a.Pack().handed_over);

  Node b;
  SetUpNodeB(b);
  ::mkdir((b / "bin").c_str(), 0777);
  ASSERT_EQ(::rename((b / "kelvane").c_str(), (b / "bin/kelvane").c_str()), 0);
  std::string exec;
  std::istringstream fragment(
      ReadFile(std::string(KELVANE_SOURCE_DIR) + "/example/system/binkd-kelvane.conf"));
  for (std::string line; std::getline(fragment, line);)
    if (line.rfind("exec ", 0) == 0) exec = line;
  ASSERT_FALSE(exec.empty()) << "no exec line in the example";
  for (const auto& [from, to] :
       {std::pair<std::string, std::string>{"/usr/bin/kelvane", b / "bin/kelvane"},
        {"/var/lib/kelvane/kelvane.cfg", b / "kelvane.cfg"}}) {
    const size_t at = exec.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    exec.replace(at, from.size(), to);
  }
  auto tossed = [&] { return ReadSquish(b / "msgbase/fidotest").size() == 1; };
  ASSERT_EQ(Deliver(binkd, a.cfg.outbound, a.dir.path(), b, exec + "\n", tossed), "");
  std::vector<StoredMessage> area = ReadSquish(b / "msgbase/fidotest");
  ASSERT_EQ(area.size(), 1u) << ReadFile(b / "binkd.log")
                             << (b.Exists("kelvane.log") ? b.Log() : "");
  EXPECT_EQ(area[0].header.subject, "By exec");
  EXPECT_TRUE(b.Exists("kelvane.log")) << "the log is in the node directory";
}

}  // namespace
}  // namespace kv::test
