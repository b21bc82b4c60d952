#pragma once

// A node for in-process toss tests: a temporary program directory with a
// configuration written by the test, loaded with the real loader, the
// message base, netmail writer and toss of a run built from it as the
// driver builds them, BadArea and DupeArea opened as the driver opens
// them, and RunIn run over its inbound directories. Opens can be made to fail
// with "permission denied" (an area locked by another program) through
// the file-services seam.

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <csignal>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "config/archivers.h"
#include "config/area_store.h"
#include "config/config.h"
#include "config/loader.h"
#include "inbound/inbound.h"
#include "inbound/toss.h"
#include "msgbase/autocreate.h"
#include "msgbase/message_base.h"
#include "msgbase/message_text.h"
#include "msgbase/netmail_writer.h"
#include "msgbase/squish_fixture.h"
#include "outbound/archives.h"
#include "outbound/node_run.h"
#include "outbound/packets.h"
#include "outbound/packing.h"
#include "outbound/scan.h"
#include "run/msgid.h"
#include "run/sysio.h"
#include "run_parts.h"
#include "support/fault_io.h"
#include "support/jam_reader.h"
#include "support/node_config.h"
#include "support/packet_builder.h"
#include "support/temp_dir.h"

namespace kv::test {

// Makes opens of chosen files fail with EACCES, a set number of times or
// until released; counts the sleeps of the waiting opens (each releases
// every lock, so that a run that waits goes on). Writes are the points of
// its kills and full disks (ChangePoints).
class LockingIo : public ChangePoints {
 public:
  LockingIo() : ChangePoints(Counted::kWrites) {}
  int Open(const char* path, int flags, mode_t mode) override {
    auto it = locks_.find(path);
    if (it != locks_.end() && it->second != 0) {
      if (it->second > 0) --it->second;
      errno = EACCES;
      return -1;
    }
    int fd = ChangePoints::Open(path, flags, mode);
    if (fd >= 0) fd_paths_[fd] = path;
    return fd;
  }
  ssize_t Write(int fd, const void* buf, size_t n) override {
    if (Tick(true) || Fails(fd)) return -1;
    return FaultIo::Write(fd, buf, n);
  }
  ssize_t PWrite(int fd, const void* buf, size_t n, off_t offset) override {
    if (Tick(true) || Fails(fd)) return -1;
    return FaultIo::PWrite(fd, buf, n, offset);
  }
  // Writes to `path` fail with EIO after `good` more have worked.
  void FailWrites(const std::string& path, int good) {
    fail_path_ = path;
    writes_left_ = good;
  }
  void StopFailing() { fail_path_.clear(); }
  // A wait lasts a moment (another process may go on meanwhile), not its
  // seconds.
  void Sleep(unsigned) override {
    ++sleeps;
    locks_.clear();
    ::usleep(10000);
  }
  // Locks `path` for `times` opens; -1 locks it until released.
  void Lock(const std::string& path, int times = -1) { locks_[path] = times; }
  void Release(const std::string& path) { locks_.erase(path); }
  int sleeps = 0;

 private:
  // True (errno EIO) when a write to the failing path is to fail.
  bool Fails(int fd) {
    auto it = fd_paths_.find(fd);
    if (it != fd_paths_.end() && it->second == fail_path_ && writes_left_-- <= 0) {
      errno = EIO;
      return true;
    }
    return false;
  }

  std::map<std::string, int> locks_;
  std::map<int, std::string> fd_paths_;
  std::string fail_path_;
  int writes_left_ = 0;
};

inline constexpr FtnAddress kUs{2, 5020, 100, 0};
inline constexpr FtnAddress kUsPoint{2, 5020, 100, 5};
inline constexpr FtnAddress kLink1{2, 5020, 1, 0};
inline constexpr FtnAddress kLink2{2, 5020, 2, 0};
inline constexpr FtnAddress kLink3{2, 5020, 3, 0};
inline constexpr FtnAddress kStranger{2, 5020, 77, 0};

// One message as a Squish area holds it.
struct Stored {
  std::string from, to, subject;
  std::string control;  // the control block up to its NUL
  std::string text;     // the text up to its NUL
  uint32_t attributes = 0;
  FtnAddress origin, destination;
  bool Has(const std::string& kludge) const { return control.find(kludge) != std::string::npos; }
};

// One *.msg file.
struct MsgFile {
  std::string name;
  std::string from, to, subject;
  uint16_t attribute = 0;
  uint16_t orig_net = 0, orig_node = 0, dest_net = 0, dest_node = 0;
  std::string rest;  // kludges and text
};

// What one run of the node builds after its configuration: the parts of
// the run the toss works with, and the toss. Destroyed in reverse order,
// so that the message base closes its areas while the rest still stands.
struct TossRun {
  explicit TossRun(kv::Run& run)
      : loaded((LoadConfiguration(ConfigRunOf(run), cfg, store), true)),
        base(run.io(), run.badlog, cfg, store, BaseSettingsOf(run)),
        netmail(run.io(), cfg, store, msgid, run.program_dir),
        scanner(ScanRunOf(run, run.commands), cfg, store, base, packets, msgid),
        toss(InboundRunOf(run, run.commands), cfg, store, base, netmail, msgid, &scanner) {
    toss.state().toss_and_scan = run.Has(kCmdOut);
  }

  Config cfg;
  AreaStore store;
  bool loaded;  // the configuration is loaded before what is built from it
  MsgidCounter msgid;
  PacketList packets;  // the run's open-packet list (forwarding, transit netmail)
  MessageBase base;
  NetmailWriter netmail;
  AreaScanner scanner;
  Toss toss;
};

class TossNode : public NodeRun<TossRun> {
 public:
  TossNode() {
    for (const char* d : {"in", "sec", "work", "msg", "net"}) MakeDir(dir / d);
  }

  // The base configuration; `extra` lines follow it. Areas:
  //   A     linked to /1, /2 and read-only /3
  //   B     linked to /2 only
  //   RO    linked to read-only /1 and /2
  //   NORING  with a dupe ring size of 0, linked to /1
  //   OWN   with area address 2:5020/100.5, no links
  //   OLD   deleted
  std::string BaseConfig() const {
    const std::string& d = dir.path();
    return "Address 2:5020/100\r\n"
           "Address 2:5020/100.5\r\n"
           "Outbound " +
           d +
           "out\r\n"
           "WorkDir " +
           d +
           "work\r\n"
           "Inbound " +
           d +
           "in\r\n"
           "SecureInbound " +
           d + "sec\r\n" + CommonNodeLines(d) + "EchoArea A " + d +
           "msg/a 2:5020/1 2:5020/2 -x2:5020/3\r\n"
           "EchoArea B " +
           d +
           "msg/b 2:5020/2\r\n"
           "EchoArea RO " +
           d +
           "msg/ro -x2:5020/1 2:5020/2\r\n"
           "EchoArea NORING " +
           d +
           "msg/noring -$B0 2:5020/1\r\n"
           "EchoArea OWN " +
           d +
           "msg/own -P2:5020/100.5\r\n"
           "DeletedArea 20240115 OLD " +
           d +
           "msg/old 2:5020/1\r\n"
           "Link 2:5020/1\r\n"
           "Link 2:5020/2\r\n"
           "Link 2:5020/3\r\n";
  }

  // Writes the configuration and compress.cfg, loads them and opens
  // BadArea and DupeArea as a run does before IN.
  // `first` lines go before the base configuration.
  void Start(const std::string& extra = "", const std::string& compress = "",
             const std::string& first = "", uint16_t commands = kCmdIn) {
    WriteFile(dir / "kelvane.cfg", first + BaseConfig() + extra);
    WriteFile(dir / "compress.cfg", compress);
    NewRun(commands);
  }

  // A new run over the same node directory (the previous one is ended
  // first, as the driver ends it); with OUT among `commands` the toss
  // forwards.
  void NewRun(uint16_t commands = kCmdIn) {
    NodeRun::Start(io, dir, commands);
    if (format != AreaFormat::kSquish) KeepAreasIn(store(), format);
    if (staged_limit != 0) base().set_staged_limit(staged_limit);
    base().OpenBadAndDupeAreas();
    // The personal area of the first carbon rule is made ready too.
    if (!cfg().carbon_rules.empty()) {
      SelectAreaByName(base(), cfg().carbon_rules.front().area, CreateKind::kPersonal,
                       cfg().main_address(), true, {}, /*quiet=*/true);
    }
  }

  // RunIn, then the areas are closed as the run closes them and the
  // packets the toss wrote are closed (they stay in WorkOutbound). With
  // `packing` the packing pass runs for PACK and AutoSend as in a run.
  void In(bool packing = false) {
    Archives archives(run->io(), cfg(), LoadArchivers(store()));
    Packing pass(run->io(), run->work_dir, cfg(), parts->packets, archives, parts->netmail);
    RunIn(toss(), archives, TossOutbound{&parts->packets, packing ? &pass : nullptr});
    base().CloseAll();
    parts->packets.CloseAll();
  }

  Config& cfg() { return parts->cfg; }
  AreaStore& store() { return parts->store; }
  MessageBase& base() { return parts->base; }
  Toss& toss() { return parts->toss; }

  void EndRun() { End(); }

  ~TossNode() { EndRun(); }

  // Writes a packet into a directory ("in", "sec", "work") with the
  // given age in seconds (older packets are tossed first).
  std::string Packet(const std::string& sub, const std::string& name,
                     const std::vector<TestMessage>& msgs, const FtnAddress& from = kLink1,
                     const std::string& password = "", int age = 100,
                     const FtnAddress& to = kUs) const {
    std::string path = dir / (sub + "/" + name);
    WriteBytes(path, BuildPacket(from, to, password, msgs));
    Age(path, age);
    return path;
  }

  static void Age(const std::string& path, int seconds) {
    struct timeval tv[2];
    gettimeofday(&tv[0], nullptr);
    tv[0].tv_sec -= seconds;
    tv[0].tv_usec = 0;
    tv[1] = tv[0];
    ::utimes(path.c_str(), tv);
  }

  static void MakeDir(const std::string& path) { ::mkdir(path.c_str(), 0777); }

  // The messages of an area, in chain order (none when it has no files);
  // those of a JAM area in index order, without the deleted ones.
  std::vector<Stored> Area(const std::string& name) const {
    std::vector<Stored> out;
    if (FileExists(dir / ("msg/" + name + ".jhr"))) {
      for (const JamStored& j : ReadJam(dir / ("msg/" + name))) {
        if (j.deleted()) continue;
        Stored s;
        s.from = j.Field(JamSubfieldId::kSenderName);
        s.to = j.Field(JamSubfieldId::kReceiverName);
        s.subject = j.Field(JamSubfieldId::kSubject);
        s.control = j.Control();
        s.text = j.FullText();
        s.attributes = FtsAttributesOfJam(j.header.attribute) |
                       ((j.header.attribute2 & 1u) ? SquishMessageHeader::kScannedFlag : 0);
        s.origin = AddressParser().Parse(j.Field(JamSubfieldId::kOAddress));
        s.destination = AddressParser().Parse(j.Field(JamSubfieldId::kDAddress));
        out.push_back(s);
      }
      return out;
    }
    std::string path = dir / ("msg/" + name + ".sqd");
    if (!FileExists(path)) return out;
    std::vector<uint8_t> sqd = ReadBytes(path);
    SquishBaseHeader h = DecodeBase(sqd);
    for (uint32_t off = h.first_frame; off != 0 && out.size() < 100000;) {
      StoredFrame f = DecodeFrame(sqd, off);
      Stored s;
      s.from = f.header.from;
      s.to = f.header.to;
      s.subject = f.header.subject;
      s.control = f.control.substr(0, f.control.find('\0'));
      s.text = f.text.substr(0, f.text.find('\0'));
      s.attributes = f.header.attributes;
      s.origin = f.header.origin;
      s.destination = f.header.destination;
      out.push_back(s);
      off = f.frame.next_frame;
    }
    return out;
  }
  size_t Count(const std::string& name) const { return Area(name).size(); }
  std::vector<std::string> Subjects(const std::string& name) const {
    std::vector<std::string> s;
    for (const Stored& m : Area(name)) s.push_back(m.subject);
    return s;
  }

  // The *.msg files of a directory, by number.
  std::vector<MsgFile> Netmail(const std::string& sub = "net") const {
    std::vector<MsgFile> out;
    std::vector<std::string> names = ListDir(dir / sub);
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
      return std::atoi(a.c_str()) < std::atoi(b.c_str());
    });
    for (const std::string& n : names) {
      if (n.size() < 5 || n.substr(n.size() - 4) != ".msg") continue;
      std::vector<uint8_t> b = ReadBytes(dir / (sub + "/" + n));
      if (b.size() < 190) continue;
      auto text = [&](size_t off, size_t width) {
        std::string s(reinterpret_cast<const char*>(b.data()) + off, width);
        return s.substr(0, s.find('\0'));
      };
      auto u16 = [&](size_t off) { return static_cast<uint16_t>(b[off] | (b[off + 1] << 8)); };
      MsgFile m;
      m.name = n;
      m.from = text(0, 36);
      m.to = text(36, 36);
      m.subject = text(72, 72);
      m.dest_node = u16(166);
      m.orig_node = u16(168);
      m.orig_net = u16(172);
      m.dest_net = u16(174);
      m.attribute = u16(186);
      m.rest.assign(b.begin() + 190, b.end());
      out.push_back(m);
    }
    return out;
  }

  std::string Log() const {
    return FileExists(dir / "kelvane.log") ? WithoutCr(ReadFile(dir / "kelvane.log")) : "";
  }
  bool Logged(const std::string& line) const { return Log().find(line) != std::string::npos; }
  bool Exists(const std::string& name) const { return FileExists(dir / name); }
  std::vector<std::string> List(const std::string& sub) const { return ListDir(dir / sub); }

  TossState::Counts& counts() { return toss().state().counts; }
  RunTotals& totals() { return run->totals; }
  AreaIndexEntry& Entry(const std::string& tag) {
    long pos = store().index().Find(tag);
    EXPECT_GE(pos, 0) << tag;
    return store().index()[static_cast<size_t>(pos)];
  }

  TempDir dir;
  LockingIo io;
  // Bytes of staged messages each run keeps in memory (0: the default);
  // a small limit makes the runs write frames ahead.
  size_t staged_limit = 0;
  // The format every area (but the netmail area) is kept in.
  AreaFormat format = AreaFormat::kSquish;
};

// The parameters of the tests that run on every area format, and with
// the default limit of staged bytes and one so small that the toss writes
// ahead; their names in the test list.
using LimitAndFormat = std::tuple<size_t, AreaFormat>;
inline std::string FormatName(const ::testing::TestParamInfo<AreaFormat>& info) {
  return info.param == AreaFormat::kJam ? "Jam" : "Squish";
}
inline std::string LimitAndFormatName(const ::testing::TestParamInfo<LimitAndFormat>& info) {
  return std::string(std::get<0>(info.param) == 0 ? "Default" : "WritesAhead") +
         (std::get<1>(info.param) == AreaFormat::kJam ? "Jam" : "");
}

// A message for an echo area with a MSGID (so that its dupe key is
// fixed by the serial).
inline TestMessage Echo(const std::string& area, const std::string& subject,
                        const std::string& serial, const std::string& to = "All") {
  TestMessage m;
  m.area = area;
  m.subject = subject;
  m.to = to;
  m.kludges = {"MSGID: 2:5020/1 " + serial};
  m.body = "Text of " + subject + "\r";
  m.seenby = "5020/1 100";
  m.path = "5020/1";
  return m;
}

inline TestMessage Net(const FtnAddress& dest, const std::string& subject,
                       const std::string& serial) {
  TestMessage m;
  m.orig = kLink1;
  m.dest = dest;
  m.to = "Sysop";
  m.subject = subject;
  m.kludges = {"MSGID: 2:5020/1 " + serial};
  if (dest.point != 0) m.kludges.push_back("TOPT " + std::to_string(dest.point));
  m.body = "Netmail " + subject + "\r";
  return m;
}

// The messages of a packet file, read as the toss reads them.
inline std::vector<Message> ReadPacketFile(const std::string& path) {
  kv::Run run;
  Config cfg;
  cfg.addresses.Add(kUs);
  cfg.buffers = 2048;
  run.work_dir = DirName(path);
  File f = run.files.OpenExisting(path, Files::kMustExist);
  File spill = run.files.OpenOrCreate(path + ".spill");
  PacketReader reader(run.io(), cfg, f, spill, cfg.buffers, run.program_name);
  PacketState ps;
  std::vector<Message> out;
  if (!reader.ReadHeader(ps)) return out;
  Message m;
  while (reader.Next(m, ps)) {
    std::string text;
    ForEachTextChunk(run.files, m, 4096, [&](std::string_view piece) { text.append(piece); });
    m.text = text;
    m.spilled = false;
    out.push_back(m);
  }
  return out;
}

}  // namespace kv::test
