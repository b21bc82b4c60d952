#pragma once

// A node for in-process Echo Manager tests: a temporary program directory
// with a configuration written by the test, loaded with the real loader;
// request *.msg files written into its netmail directory as a link's
// editor would; the parts of a run built as the driver builds them (its
// clock stopped at FixedNow), and the replies read back from the netmail
// directory.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "build_info.h"
#include "config/area_store.h"
#include "config/config.h"
#include "config/loader.h"
#include "ftn/message.h"
#include "ftn/msg_format.h"
#include "manager/manager.h"
#include "msgbase/message_base.h"
#include "msgbase/netmail_writer.h"
#include "outbound/packets.h"
#include "run/msgid.h"
#include "run/run.h"
#include "run/sysio.h"
#include "run/text.h"
#include "run_parts.h"
#include "support/fault_io.h"
#include "support/local_time.h"
#include "support/temp_dir.h"

namespace kv::test {

inline constexpr FtnAddress kNode{2, 5020, 100, 0};
inline constexpr FtnAddress kLinkA{2, 5020, 1, 0};
inline constexpr FtnAddress kLinkB{2, 5020, 2, 0};
inline constexpr FtnAddress kUplink{2, 5030, 1, 0};
inline constexpr FtnAddress kStrangerAddr{2, 5020, 77, 0};

// 2026-03-10 12:00:00 in the local zone of the test.
inline time_t FixedNow() { return LocalTime(2026, 3, 10, 12); }

// Records what the Echo Manager asks of the outbound side.
struct FakeOutbound : ManagerOutbound {
  void Rescan(const RescanOrder& order) override { rescans.push_back(order); }
  void RescansDone() override {}
  void Pack() override { ++packs; }
  std::vector<RescanOrder> rescans;
  int packs = 0;
};

// One request as a link's editor stores it.
struct RequestSpec {
  FtnAddress orig = kLinkA;
  FtnAddress dest = kNode;
  std::string from = "Link Sysop";
  std::string to = "EchoManager";
  std::string subject = "secret";
  std::string text;
  uint16_t attribute = kAttrPrivate;
};

// One *.msg file read back.
struct StoredMsg {
  std::string name;
  MsgFileHeader h;
  std::string kludges;  // the kludge lines at the front
  std::string text;     // the rest up to the NUL, tear line included
};

// What one run of the node builds after its configuration.
struct ServRun {
  explicit ServRun(Run& r)
      : run(r),
        loaded((LoadConfiguration(ConfigRunOf(r), cfg, store), true)),
        base(r.io(), r.badlog, cfg, store, BaseSettingsOf(r)),
        netmail(r.io(), cfg, store, msgid, r.program_dir),
        parts{ManagerRunOf(r), cfg, store, base, netmail, packets, outbound} {}

  Run& run;
  Config cfg;
  AreaStore store;
  bool loaded;
  MsgidCounter msgid;
  MessageBase base;
  NetmailWriter netmail;
  PacketList packets;
  FakeOutbound outbound;
  ManagerParts parts;
};

class ManagerNode {
 public:
  // `io` replaces the system calls of the runs (faults).
  explicit ManagerNode(SysIo& io = RealSysIo()) : io_(io) {
    for (const char* d : {"net", "echo", "out", "lists"}) MakeDir(dir(d));
  }

  std::string dir(const std::string& name) const { return tmp_ / name + "/"; }
  std::string operator/(const std::string& name) const { return tmp_ / name; }
  void Write(const std::string& name, const std::string& text) const {
    WriteFile(tmp_ / name, text);
  }
  std::string Read(const std::string& name) const { return ReadFile(tmp_ / name); }
  bool Exists(const std::string& name) const { return FileExists(tmp_ / name); }

  // The base configuration followed by `extra` lines. Links: A 2:5020/1
  // (groups AB, password "secret"), B 2:5020/2 (group A, "bpass"), the
  // uplink 2:5030/1. Areas: ECHO.ONE (A; A and B linked), ECHO.TWO (A; B
  // only), ECHO.C (group C; nobody).
  void Config(const std::string& extra = {}, const std::string& areas = {}) {
    std::string cfg =
        "Address 2:5020/100\r\n"
        "LogFile " +
        (tmp_ / "kelvane.log") +
        "\r\n"
        "LogLevel 10\r\n"
        "Outbound " +
        (tmp_ / "out") +
        "\r\n"
        "EchoPath " +
        dir("echo") +
        "\r\n"
        "AreaFile " +
        (tmp_ / "areas.auto") +
        "\r\n"
        "ManagerName EchoManager\r\n"
        "NetArea NETMAIL " +
        dir("net") +
        "\r\n"
        "Link 2:5020/1 #secret $AB &ZIP ~\"Link Sysop\"\r\n"
        "Link 2:5020/2 #bpass $A\r\n"
        "Link 2:5030/1 #uppass $ABC +U\r\n" +
        extra;
    cfg += areas.empty()
               ? std::string("EchoArea ECHO.ONE " + dir("echo") + "one -$ -$gA 2:5020/1 2\r\n" +
                             "EchoArea ECHO.TWO " + dir("echo") + "two -$ -$gA 2:5020/2\r\n" +
                             "EchoArea ECHO.C " + dir("echo") + "c -$ -$gC\r\n")
               : areas;
    Write("kelvane.cfg", cfg);
    if (!Exists("compress.cfg"))
      Write("compress.cfg",
            "Archiver ZIP\r\nExtension zip\r\nIdent 0,504b0304\r\nAdd zip %A %F\r\n"
            "Extract unzip %A\r\nEnd\r\n"
            "Archiver ARJ\r\nExtension arj\r\nIdent 0,60ea\r\nAdd arj a %A %F\r\n"
            "Extract arj e %A\r\nEnd\r\n");
  }

  // Writes a request as the next N.msg of the netmail directory.
  std::string Request(const RequestSpec& r) {
    MsgFileHeader h;
    h.from = r.from;
    h.to = r.to;
    h.subject = r.subject;
    h.date = "10 Mar 26  11:00:00";
    h.orig_net = r.orig.net;
    h.orig_node = r.orig.node;
    h.dest_net = r.dest.net;
    h.dest_node = r.dest.node;
    h.attribute = r.attribute;
    std::vector<uint8_t> b = h.Encode();
    std::string body = Format("\x01INTL %u:%u/%u %u:%u/%u\r", r.dest.zone, r.dest.net, r.dest.node,
                              r.orig.zone, r.orig.net, r.orig.node) +
                       r.text;
    b.insert(b.end(), body.begin(), body.end());
    b.push_back(0);
    unsigned long next = 1;
    for (const std::string& name : ListDir(dir("net"))) next = std::max(next, std::stoul(name) + 1);
    const std::string path = dir("net") + std::to_string(next) + ".msg";
    WriteBytes(path, b);
    return path;
  }

  // Builds a run from the configuration on disk and calls `f` with it.
  template <typename F>
  void WithRun(F f, const std::vector<std::string>& args = {"kelvane", "SERV"}) {
    ClockIo clock(&io_);
    clock.SetNow(FixedNow());
    Run run(clock);
    run.program_dir = tmp_.path();
    run.files.set_program_dir(tmp_.path());
    run.work_dir = tmp_.path();
    run.args = args;
    run.cl.quiet = true;
    {
      ServRun sr(run);
      run.log.Configure(sr.cfg.log_file, sr.cfg.log_level, false, false);
      run.log.Open();
      f(sr);
    }
    run.log.Close();
  }

  // Writes the request, runs SERV and returns every message the Echo
  // Manager has written so far.
  std::vector<StoredMsg> Ask(const std::string& text, RequestSpec r = {}) {
    r.text = text;
    Request(r);
    Serv();
    return Replies();
  }

  ManagerOutcome Serv() {
    ManagerOutcome out;
    WithRun([&](ServRun& sr) {
      out = RunServ(sr.parts);
      last_rescans = sr.outbound.rescans;
      last_packets.clear();
      for (Packet& p : sr.packets) last_packets.push_back(p.path);
    });
    return out;
  }

  // The messages of the netmail directory written by the Echo Manager
  // (From ManagerFromName or ManagerForwardName), in the order written.
  std::vector<StoredMsg> Replies() const {
    std::vector<StoredMsg> out;
    std::vector<std::string> names = ListDir(dir("net"));
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
      return std::stoul(a) < std::stoul(b);
    });
    for (const std::string& name : names) {
      StoredMsg m = ReadMsg(dir("net") + name);
      m.name = name;
      if (m.h.from == "Velmora Tosser") out.push_back(std::move(m));
    }
    return out;
  }

  static StoredMsg ReadMsg(const std::string& path) {
    StoredMsg m;
    std::vector<uint8_t> bytes = ReadBytes(path);
    EXPECT_GT(bytes.size(), MsgFileHeader::kEncodedSize) << path;
    if (bytes.size() <= MsgFileHeader::kEncodedSize) return m;
    m.h.DecodeFrom(bytes);
    std::string body(bytes.begin() + MsgFileHeader::kEncodedSize, bytes.end());
    EXPECT_EQ(body.back(), '\0') << path;
    if (!body.empty() && body.back() == '\0') body.pop_back();
    size_t pos = 0;
    while (pos < body.size() && body[pos] == '\x01') {
      size_t cr = body.find('\r', pos);
      if (cr == std::string::npos) cr = body.size() - 1;
      pos = cr + 1;
    }
    m.kludges = body.substr(0, pos);
    m.text = body.substr(pos);
    return m;
  }

  // The attribute word of a request file.
  uint16_t AttributeOf(const std::string& path) const { return ReadMsg(path).h.attribute; }

  // The closing line of every message the Echo Manager writes.
  static std::string Tear() { return std::string("\r--- Kelvane ") + kVersion + "\r"; }

  std::vector<RescanOrder> last_rescans;
  std::vector<std::string> last_packets;

 private:
  static void MakeDir(const std::string& path) { ::mkdir(path.c_str(), 0777); }

  SysIo& io_;
  TempDir tmp_;
};

}  // namespace kv::test
