#pragma once

// A node for in-process scan tests: a temporary program directory with a
// configuration written by the test and loaded with the real loader, the
// message base, the run's open-packet list and the area scanner built from
// it as the driver builds them. Messages are put into areas as a message
// editor (local) or a toss without OUT (from a link) leaves them, and the
// packets the scan writes are read back strictly.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "config/area_store.h"
#include "config/config.h"
#include "config/loader.h"
#include "ftn/message.h"
#include "msgbase/message_base.h"
#include "msgbase/message_io.h"
#include "msgbase/squish_format.h"
#include "outbound/node_run.h"
#include "outbound/packets.h"
#include "outbound/scan.h"
#include "outbound/written_packet.h"
#include "run/dates.h"
#include "run/msgid.h"
#include "run/run.h"
#include "run/text.h"
#include "run_parts.h"
#include "support/fault_io.h"
#include "support/node_config.h"
#include "support/temp_dir.h"

namespace kv::test {

inline constexpr FtnAddress kNode{2, 5020, 100, 0};
inline constexpr FtnAddress kL1{2, 5020, 1, 0};
inline constexpr FtnAddress kL2{2, 5020, 2, 0};
inline constexpr FtnAddress kL3{2, 5020, 3, 0};

// Counts the packet files (".out") open at once.
class PacketFilesIo : public FaultIo {
 public:
  int Open(const char* path, int flags, mode_t mode) override {
    int fd = FaultIo::Open(path, flags, mode);
    std::string p = path;
    if (fd >= 0 && p.size() > 4 && p.compare(p.size() - 4, 4, ".out") == 0) {
      open_.insert(fd);
      max_open = std::max(max_open, open_.size());
    }
    return fd;
  }
  int Close(int fd) override {
    open_.erase(fd);
    return FaultIo::Close(fd);
  }
  size_t open_now() const { return open_.size(); }
  size_t max_open = 0;

 private:
  std::set<int> open_;
};

// One message as it is put into an area.
struct AreaMessage {
  std::string subject = "Hello";
  std::string serial = "00000001";  // of the MSGID line
  bool local = true;                // written by the sysop; else tossed in from `origin`
  FtnAddress node = kNode;          // our address: a local message comes from it
  FtnAddress origin = kNode;
  std::string seenby;  // e.g. "5020/1 100"; empty: no SEEN-BY or PATH lines
  std::string path;
  std::string body = "Some text.\r";
  time_t arrived = 0;  // 0: now
};

// What a scan builds for a run, in the order the driver builds it.
struct ScanParts {
  explicit ScanParts(kv::Run& run)
      : loaded((LoadConfiguration(ConfigRunOf(run), cfg, store), true)),
        base(run.io(), run.badlog, cfg, store, BaseSettingsOf(run)),
        scanner(ScanRunOf(run, run.commands), cfg, store, base, packets, msgid) {}

  Config cfg;
  AreaStore store;
  bool loaded;
  MsgidCounter msgid;
  PacketList packets;
  MessageBase base;
  AreaScanner scanner;
};

// One message found in an outbound packet.
struct SentMessage {
  std::string file;  // packet name without directory
  FtnAddress origin, link;
  std::string subject, text;
};

// The message of `s` as it goes into an area, with the options of its
// write.
inline Message MessageOf(const AreaMessage& s, WriteOptions* opt) {
  Message m(BufferKind::kInbound);
  const FtnAddress from = s.local ? s.node : s.origin;
  m.hdr.set_orig(from);
  m.hdr.set_dest({2, 5020, 0, 0});
  m.hdr.attribute = s.local ? kAttrLocal : 0;
  m.hdr.date = "01 Jan 26  12:00:00";
  m.hdr.written = ToStamp(m.hdr.date);
  m.hdr.arrived = StampOf(s.arrived != 0 ? s.arrived : std::time(nullptr));
  m.from = s.local ? "Node Sysop" : "Remote Sysop";
  m.to = "All";
  m.subject = s.subject;
  m.kludges.push_back({"\x01MSGID: " + ToString(from) + " " + s.serial, false});
  m.text = s.body + "--- \r * Origin: Somewhere (" + ToString(from) + ")\r";
  if (!s.seenby.empty()) m.text += "SEEN-BY: " + s.seenby + "\r";
  if (!s.path.empty()) m.text += "\x01PATH: " + s.path + "\r";
  m.text_length = m.text.size();
  opt->origin = from;
  opt->posting = s.local;  // keeps the Local attribute
  return m;
}

// Puts a message into the area at `pos` of the area index as an editor
// (local) or a toss without OUT (from a link) stores it: not yet exported.
inline void PutMessage(MessageBase& base, size_t pos, const AreaMessage& s) {
  ASSERT_EQ(base.Select(SlotId::kMain, pos, true), SelectResult::kOpen);
  WriteOptions opt;
  Message m = MessageOf(s, &opt);
  ASSERT_EQ(WriteMessage(base, SlotId::kMain, m, opt), WriteResult::kStored);
  base.Close(SlotId::kMain, true);
  base.set_current_area_name({});
}

// The same for the base at `path` (without extension, Squish unless
// `format` says otherwise) of echo area `tag` of the node s.node, outside
// any run of the node: as a message editor writes into a node's areas.
inline void PutMessageInto(const std::string& path, const std::string& tag, const AreaMessage& s,
                           AreaFormat format = AreaFormat::kSquish) {
  kv::Run run;
  run.cl.quiet = true;
  Config cfg;
  cfg.buffers = 2048;
  cfg.addresses.Add(s.node);
  AreaStore store;
  MessageBase base(run.io(), run.badlog, cfg, store, BaseSettingsOf(run));
  AreaRecord area;
  area.tag = tag;
  area.path = path;
  area.address.address = s.node;
  area.format = format;
  base.Open(SlotId::kMain, area, false, true);
  WriteOptions opt;
  Message m = MessageOf(s, &opt);
  ASSERT_EQ(WriteMessage(base, SlotId::kMain, m, opt), WriteResult::kStored);
  base.Close(SlotId::kMain, false);
}

// The ".out" packets of a directory, in name order (the order they were
// made in).
inline std::vector<std::string> OutPackets(const std::string& dir) {
  std::vector<std::string> names;
  for (const std::string& n : ListDir(dir))
    if (n.size() > 4 && n.substr(n.size() - 4) == ".out") names.push_back(n);
  std::sort(names.begin(), names.end());
  return names;
}

// Every message in the ".out" packets of a directory, read back strictly.
inline std::vector<SentMessage> SentMessages(const std::string& dir) {
  std::vector<SentMessage> out;
  for (const std::string& name : OutPackets(dir)) {
    std::vector<uint8_t> bytes = ReadBytes(dir + name);
    if (bytes.empty()) continue;
    WrittenPacket p = ParseWrittenPacket(bytes);
    EXPECT_TRUE(p.ok) << name;
    for (const WrittenMessage& w : p.messages)
      out.push_back({name, p.header.origin, p.header.destination, w.subject, w.text});
  }
  return out;
}

class ScanNode : public NodeRun<ScanParts> {
 public:
  ScanNode() {
    for (const char* d : {"work", "msg", "net"}) MakeDir(dir / d);
  }
  ~ScanNode() { EndRun(); }

  // Areas: A linked to /1, /2, /3; ONE linked to /1 only; PASS a
  // pass-through area linked to /1 and /2; NOLINKS without links.
  std::string BaseConfig() const {
    const std::string& d = dir.path();
    return "Address 2:5020/100\r\n"
           "Outbound " +
           d +
           "out\r\n"
           "WorkDir " +
           d + "work\r\n" + CommonNodeLines(d) + "EchoArea A " + d +
           "msg/a 2:5020/1 2:5020/2 2:5020/3\r\n"
           "EchoArea ONE " +
           d +
           "msg/one 2:5020/1\r\n"
           "EchoArea PASS " +
           d +
           "msg/pass -0 2:5020/1 2:5020/2\r\n"
           "EchoArea NOLINKS " +
           d + "msg/nolinks\r\n" + links;
  }
  // The Link lines of the base configuration.
  std::string links = "Link 2:5020/1\r\nLink 2:5020/2\r\nLink 2:5020/3\r\n";

  // Writes the configuration (`first` lines before the base, `extra`
  // after it) and an empty compress.cfg, and starts a run.
  void Start(const std::string& extra = "", const std::string& first = "",
             uint16_t commands = kCmdOut) {
    WriteFile(dir / "kelvane.cfg", first + BaseConfig() + extra);
    WriteFile(dir / "compress.cfg", "");
    NewRun(commands);
  }

  // A new run over the same node directory.
  void NewRun(uint16_t commands = kCmdOut) { NodeRun::Start(io, dir, commands); }
  void EndRun() { End(); }

  Config& cfg() { return parts->cfg; }
  AreaStore& store() { return parts->store; }
  MessageBase& base() { return parts->base; }
  AreaScanner& scanner() { return parts->scanner; }
  PacketList& packets() { return parts->packets; }

  long Pos(const std::string& tag) {
    long pos = store().index().Find(tag);
    EXPECT_GE(pos, 0) << tag;
    return pos;
  }
  AreaIndexEntry& Entry(const std::string& tag) {
    return store().index()[static_cast<size_t>(Pos(tag))];
  }

  // Puts a message into the area as an editor (local) or a toss without
  // OUT (from a link) stores it: not yet exported.
  void Put(const std::string& tag, const AreaMessage& fields) {
    PutMessage(base(), static_cast<size_t>(Pos(tag)), fields);
  }

  ScanCounts Walk(const std::string& selector = "", bool use_echo_list = true) {
    return scanner().Walk(selector, use_echo_list, nullptr);
  }

  // A word of the area's base header on disk.
  uint32_t HeaderWord(const std::string& tag, size_t offset) const {
    std::vector<uint8_t> b = ReadBytes(dir / ("msg/" + Lower(tag) + ".sqd"));
    if (b.size() < offset + 4) return 0;
    return b[offset] | (b[offset + 1] << 8) | (b[offset + 2] << 16) |
           (static_cast<uint32_t>(b[offset + 3]) << 24);
  }
  bool AreaExists(const std::string& tag) const {
    return FileExists(dir / ("msg/" + Lower(tag) + ".sqd"));
  }

  // The ".out" packets in WorkOutbound, in name order (the order they were
  // made in).
  std::vector<std::string> PacketFiles() const { return OutPackets(dir / "out.sq/"); }
  std::vector<SentMessage> Sent() const { return SentMessages(dir / "out.sq/"); }
  // Subjects sent to `link`, in packet order.
  std::vector<std::string> SentTo(const FtnAddress& link) const {
    std::vector<std::string> s;
    for (const SentMessage& m : Sent())
      if (m.link == link) s.push_back(m.subject);
    return s;
  }

  std::string Log() const {
    return FileExists(dir / "kelvane.log") ? StripCrLf(ReadFile(dir / "kelvane.log")) : "";
  }
  bool Logged(const std::string& line) const { return Log().find(line) != std::string::npos; }

  static std::string Lower(const std::string& s) { return ToLower(s); }
  static std::string StripCrLf(std::string s) {
    s.erase(std::remove(s.begin(), s.end(), '\r'), s.end());
    return s;
  }
  static void MakeDir(const std::string& path) { ::mkdir(path.c_str(), 0777); }

  TempDir dir;
  PacketFilesIo io;
};

}  // namespace kv::test
