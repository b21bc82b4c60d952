/*
 * Packs stored netmail messages into packets and reads both sides back from disk. PackArea goes
 * through the *.msg files of one area, RouteNetmail picks the node each message goes to, the
 * message is written to a packet for that node, and only then is the stored file marked Sent or
 * deleted. The tests share the fixture's routes, packet list, totals and log, and change cfg or
 * inject I/O errors before calling Pack. RouteAndWrite takes the same path for a message held in
 * memory, with no stored file to mark.
 */
#include "outbound/netmail_pack.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "build_info.h"
#include "ftn/msg_format.h"
#include "netmail_fixture.h"
#include "run/dates.h"
#include "run/fatal.h"
#include "support/temp_dir.h"
#include "written_packet.h"

namespace kv {
namespace {

using test::FileExists;
using test::ListDir;
using test::MsgBytes;
using test::NetmailFields;
using test::ParseWrittenPacket;
using test::ReadBytes;
using test::ReadFile;
using test::TempDir;
using test::WriteBytes;
using test::WriteMsg;
using test::WrittenPacket;

// A fixed time passed to each call, so that the date in the Via line can be predicted.
constexpr time_t kNow = 1797156937;
// The wildcard is the 16-bit value 65535, which is why an unfilled * shows up in log lines as
// 2:5040/65535.0.
constexpr uint16_t kAny = kAnyPart;

FtnAddress A(uint16_t z, uint16_t n, uint16_t f, uint16_t p = 0) { return {z, n, f, p}; }

AddressList List(std::initializer_list<FtnAddress> l) {
  AddressList out;
  for (const FtnAddress& a : l) out.Add(a);
  return out;
}

// The attribute is stored low byte first. The shift binds tighter than the |, so the second byte
// is moved up before the two are joined.
uint16_t AttributeOf(const std::vector<uint8_t>& msg) {
  return static_cast<uint16_t>(msg[MsgFileHeader::kAttributeOffset] |
                               msg[MsgFileHeader::kAttributeOffset + 1] << 8);
}

// The Via line carries our first address, with the point written out even when it is 0, and ends
// in CR like other kludge lines.
std::string ViaLine() {
  return Format("\x01Via Kelvane %s 2:5020/100.0, %s\r", kVersion, FtsDateOf(kNow).c_str());
}

// Node 2:5020/100 (also 1:10/200) with this route.cfg:
//   Route 2:5020/1 2:5030/*.*
//   Route 1:10/1 1:*
//   Route 2:5020/2 2:5030/*
//   Direct 2:5020/7
//   NoTouch 2:5030/666
class NetmailPackTest : public ::testing::Test {
 protected:
  NetmailPackTest() : run(io) {}
  // This setup is not in the constructor because ASSERT_EQ returns from the function it is used
  // in, which a constructor does not allow.
  void SetUp() override {
    run.cl.quiet = true;
    cfg.addresses.Add(A(2, 5020, 100));
    cfg.addresses.Add(A(1, 10, 200));
    // A small size, so that the long netmail test can exceed it more than twice with a few
    // thousand bytes.
    cfg.buffers = 2048;
    cfg.work_outbound = dir / "out/";
    ASSERT_EQ(::mkdir(cfg.work_outbound.c_str(), 0777), 0);
    netdir = dir / "netmail/";
    ASSERT_EQ(::mkdir(netdir.c_str(), 0777), 0);
    area.tag = "NETMAIL";
    area.path = netdir;
    area.type = kNetArea;
    area.address.address = A(2, 5020, 100);
    // The first address of a list is the target and the rest are patterns. The order matters, as
    // the first match wins: 2:5030/7 also fits the third list, but goes to 2:5020/1.
    cfg.routes.routes.push_back(List({A(2, 5020, 1), A(2, 5030, kAny, kAny)}));
    cfg.routes.routes.push_back(List({A(1, 10, 1), A(1, kAny, kAny, kAny)}));
    cfg.routes.routes.push_back(List({A(2, 5020, 2), A(2, 5030, kAny)}));
    cfg.routes.direct.Add(A(2, 5020, 7));
    cfg.routes.notouch.Add(A(2, 5030, 666));
    run.log.Configure(dir / "k.log", 5, false, false);
    run.log.Open();
    spill = run.files.OpenOrCreate(dir / "temppkt.$$$");
  }

  NetmailAreaCounts Pack() { return packer.PackArea(area, spill, netmail, &stats, kNow); }
  std::string Log() const { return ReadFile(dir / "k.log"); }
  std::string Msg(const std::string& name) const { return netdir + name; }

  // The packet to `link` in the list, read back strictly.
  WrittenPacket PacketTo(const FtnAddress& link) {
    // The first packet for the link is returned, so a test with two packets to one link has to use
    // the index. If there is none, the failure is recorded and the test runs on with an empty
    // packet; callers therefore assert the message count before they index.
    for (Packet& p : packets)
      if (p.link == link) return ParseWrittenPacket(ReadBytes(p.path));
    ADD_FAILURE() << "no packet to " << ToString(link);
    return {};
  }

  // Members are built in this order and destroyed in reverse, so io must come before run, and run,
  // cfg, packets and writer before packer. The packer works on cfg itself and not on a copy: SetUp
  // and the tests fill it in after the packer has been built.
  test::FaultIo io;
  kv::Run run;
  TempDir dir;
  std::string netdir;
  Config cfg;
  AreaRecord area;
  PacketList packets;
  MsgidCounter serials;
  PacketWriter writer{run.io(), cfg, serials};
  NetmailPacker packer{run.io(), run.totals, run.program_name, cfg, packets, writer};
  File spill;
  Message netmail{BufferKind::kNetmail};
  AreaIndexEntry stats;
};

TEST_F(NetmailPackTest, RoutesByDirectThenTheFirstMatchingRoute) {
  // 2:5030/9 now fits both a Direct entry and the first route; Direct must win and send it
  // straight to the node.
  cfg.routes.direct.Add(A(2, 5030, 9));
  cfg.routes.routes.push_back(List({A(2, 5040, kAny), A(2, 5040, kAny, kAny)}));
  cfg.routes.routes.push_back(List({A(2, 5020, 100), A(2, 5050, kAny, kAny)}));
  struct Case {
    const char* name;
    FtnAddress dest;
    NetmailRouteKind kind;
    FtnAddress node;
  };
  // 2:5020/1 fits no pattern at all and is still routed to itself, because a route's target also
  // counts as a destination of that route. A target that has a * part or is our own address gives
  // kNowhere, since there is no other node to send to.
  const Case cases[] = {
      {"direct", A(2, 5020, 7), NetmailRouteKind::kNode, A(2, 5020, 7)},
      {"route", A(2, 5030, 7), NetmailRouteKind::kNode, A(2, 5020, 1)},
      {"route, to a point", A(2, 5030, 7, 3), NetmailRouteKind::kNode, A(2, 5020, 1)},
      {"the route's own target", A(2, 5020, 1), NetmailRouteKind::kNode, A(2, 5020, 1)},
      {"direct and route: direct", A(2, 5030, 9), NetmailRouteKind::kNode, A(2, 5030, 9)},
      {"second entry", A(1, 10, 5), NetmailRouteKind::kNode, A(1, 10, 1)},
      {"NoTouch before any route", A(2, 5030, 666), NetmailRouteKind::kNoTouch, {}},
      {"no route", A(3, 1, 1), NetmailRouteKind::kNoRoute, {}},
      {"target with a * part", A(2, 5040, 1), NetmailRouteKind::kNowhere, A(2, 5040, kAny)},
      {"target is ours", A(2, 5050, 1), NetmailRouteKind::kNowhere, A(2, 5020, 100)},
  };
  for (const Case& c : cases) {
    NetmailRoute r = RouteNetmail(cfg, c.dest);
    EXPECT_EQ(r.kind, c.kind) << c.name;
    // For NoTouch and no route the node has no meaning, so it is not compared.
    if (c.kind == NetmailRouteKind::kNode || c.kind == NetmailRouteKind::kNowhere) {
      EXPECT_EQ(r.node, c.node) << c.name;
    }
  }
}

TEST_F(NetmailPackTest, PacksIntoThePacketOfItsRouteThenMarksSentOrDeletes) {
  NetmailFields plain;  // to 2:5030/7
  NetmailFields kill;
  kill.dest = A(2, 5030, 8);
  kill.attribute = kAttrKillSent;
  NetmailFields direct;
  direct.dest = A(2, 5020, 7);
  NetmailFields tenth;
  tenth.dest = A(2, 5030, 9, 4);
  tenth.subject = "Tenth";
  WriteMsg(Msg("1.msg"), plain);
  WriteMsg(Msg("2.msg"), kill);
  WriteMsg(Msg("3.msg"), direct);
  // As text "10.msg" sorts before "2.msg"; sorted by number it comes last, which the order of
  // messages in the hub's packet proves.
  WriteMsg(Msg("10.msg"), tenth);
  std::vector<uint8_t> before1 = ReadBytes(Msg("1.msg"));
  std::vector<uint8_t> before10 = ReadBytes(Msg("10.msg"));

  NetmailAreaCounts c = Pack();
  EXPECT_EQ(c.files, 4u);
  EXPECT_EQ(c.packed, 4u);
  // Each packed message ends in one of two ways: 3 marked and 1 deleted make up the 4 packed.
  EXPECT_EQ(c.marked_sent, 3u);
  EXPECT_EQ(c.deleted, 1u);
  EXPECT_EQ(c.reported, 0u);
  EXPECT_EQ(run.totals.sent, 4);
  EXPECT_EQ(stats.sent, 4);
  EXPECT_EQ(Log().find("???"), std::string::npos) << Log();
  // The area tag is padded: the 7 letters of NETMAIL and 53 blanks fill 60 columns.
  EXPECT_NE(Log().find(" NETMAIL" + std::string(53, ' ')), std::string::npos) << Log();

  // Marked Sent, every other byte as it was; KillSent deleted.
  std::vector<uint8_t> after1 = ReadBytes(Msg("1.msg"));
  EXPECT_EQ(AttributeOf(after1), kAttrPrivate | kAttrLocal | kAttrSent);
  // The Sent bit lies in the low byte of the attribute, so putting back this one byte must make
  // the whole file equal again.
  after1[MsgFileHeader::kAttributeOffset] = before1[MsgFileHeader::kAttributeOffset];
  EXPECT_EQ(after1, before1);
  EXPECT_FALSE(FileExists(Msg("2.msg")));
  EXPECT_EQ(AttributeOf(ReadBytes(Msg("3.msg"))) & kAttrSent, kAttrSent);
  std::vector<uint8_t> after10 = ReadBytes(Msg("10.msg"));
  EXPECT_EQ(AttributeOf(after10), kAttrPrivate | kAttrLocal | kAttrSent);

  ASSERT_EQ(packets.size(), 2u);
  // Packets that Pack opened itself are closed again when it returns, unlike one that was open
  // beforehand.
  for (Packet& p : packets) EXPECT_FALSE(p.file.is_open()) << p.path;
  // The hub's packet holds 1, 2 and 10 in the order of their numbers.
  WrittenPacket hub = PacketTo(A(2, 5020, 1));
  ASSERT_TRUE(hub.ok);
  EXPECT_EQ(hub.header.origin, A(2, 5020, 100));
  EXPECT_EQ(hub.header.destination, A(2, 5020, 1));
  ASSERT_EQ(hub.messages.size(), 3u);
  const test::WrittenMessage& first = hub.messages[0];
  EXPECT_EQ(first.hdr.orig_net, 5020);
  EXPECT_EQ(first.hdr.orig_node, 100);
  EXPECT_EQ(first.hdr.dest_net, 5030) << "the netmail keeps its own addresses";
  EXPECT_EQ(first.hdr.dest_node, 7);
  EXPECT_EQ(first.hdr.attribute, kAttrPrivate) << "Local does not leave";
  EXPECT_EQ(first.to, "Friend");
  EXPECT_EQ(first.from, "Sysop");
  EXPECT_EQ(first.subject, "Hello");
  EXPECT_EQ(first.text, "\x01INTL 2:5030/7 2:5020/100\rHi there.\r" + ViaLine());
  EXPECT_EQ(first.text.find("SEEN-BY"), std::string::npos);
  EXPECT_EQ(hub.messages[1].hdr.dest_node, 8);
  EXPECT_EQ(hub.messages[1].hdr.attribute, kAttrKillSent);
  EXPECT_EQ(hub.messages[2].subject, "Tenth");
  EXPECT_EQ(hub.messages[2].text,
            "\x01INTL 2:5030/9 2:5020/100\r\x01TOPT 4\rHi there.\r" + ViaLine());

  WrittenPacket straight = PacketTo(A(2, 5020, 7));
  ASSERT_TRUE(straight.ok);
  ASSERT_EQ(straight.messages.size(), 1u);
  EXPECT_EQ(straight.messages[0].hdr.dest_node, 7);

  // A second pass finds nothing more to send.
  EXPECT_EQ(Pack().packed, 0u);
  EXPECT_EQ(ReadBytes(Msg("10.msg")), after10);
}

TEST_F(NetmailPackTest, LeavesAloneWhatIsNotToBePacked) {
  struct Case {
    const char* file;
    NetmailFields fields;
  };
  std::vector<Case> cases;
  // Each case starts from a message that would be packed and changes one thing, so that change
  // must be the reason it is left alone.
  auto add = [&](const char* file, auto change) {
    NetmailFields s;
    change(s);
    cases.push_back({file, s});
  };
  add("1.msg", [](NetmailFields& s) { s.dest = A(2, 5020, 100); });  // to us
  add("2.msg", [](NetmailFields& s) { s.dest = A(1, 10, 200); });    // to our other AKA
  add("3.msg", [](NetmailFields& s) { s.attribute |= kAttrHold; });
  add("4.msg", [](NetmailFields& s) { s.attribute |= kAttrCrash; });
  add("5.msg", [](NetmailFields& s) { s.attribute |= kAttrSent; });
  add("6.msg", [](NetmailFields& s) {
    // The literal is split because F is a hex digit: written in one piece, \x01F would be read as
    // a single, different escape.
    s.extra_kludges =
        "\x01"
        "FLAGS IMM\r";
  });
  add("7.msg", [](NetmailFields& s) { s.text = ""; });               // only kludges
  add("8.msg", [](NetmailFields& s) { s.dest = A(2, 5030, 666); });  // NoTouch
  add("9.msg", [](NetmailFields& s) { s.dest = A(3, 1, 1); });       // no route
  for (const Case& c : cases) WriteMsg(Msg(c.file), c.fields);

  NetmailAreaCounts counts = Pack();
  // The messages are counted as files seen but not as reported, for being held, sent or unroutable
  // is no error.
  EXPECT_EQ(counts.files, cases.size());
  EXPECT_EQ(counts.packed, 0u);
  EXPECT_EQ(counts.reported, 0u);
  for (const Case& c : cases) EXPECT_EQ(ReadBytes(Msg(c.file)), MsgBytes(c.fields)) << c.file;
  EXPECT_TRUE(packets.empty());
  EXPECT_TRUE(ListDir(cfg.work_outbound).empty());
  EXPECT_EQ(run.totals.sent, 0);
  EXPECT_EQ(Log().find("???"), std::string::npos) << Log();
}

TEST_F(NetmailPackTest, KillInTransitDeletesWhatIsNotLocal) {
  cfg.kill_in_transit = true;
  NetmailFields transit;
  // The assignment replaces the default attribute, so this message lacks the Local bit. Neither
  // message has KillSent, so the deletion comes from kill_in_transit alone.
  transit.attribute = kAttrInTransit;
  NetmailFields local;  // Private and Local
  WriteMsg(Msg("1.msg"), transit);
  WriteMsg(Msg("2.msg"), local);

  NetmailAreaCounts c = Pack();
  EXPECT_EQ(c.packed, 2u);
  EXPECT_FALSE(FileExists(Msg("1.msg")));
  ASSERT_TRUE(FileExists(Msg("2.msg")));
  EXPECT_EQ(AttributeOf(ReadBytes(Msg("2.msg"))), kAttrPrivate | kAttrLocal | kAttrSent);
  EXPECT_EQ(PacketTo(A(2, 5020, 1)).messages.size(), 2u);
}

TEST_F(NetmailPackTest, BadInputIsReportedLeftInPlaceAndTheScanGoesOn) {
  NetmailFields good;
  std::vector<uint8_t> whole = MsgBytes(good);
  WriteBytes(Msg("1.msg"), {});
  WriteBytes(Msg("2.msg"), std::vector<uint8_t>(whole.begin(), whole.begin() + 100));
  // Opening a FIFO for reading normally blocks until a writer appears, so a scan that did not look
  // at the file type could hang here.
  ASSERT_EQ(::mkfifo(Msg("3.msg").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(Msg("4.msg").c_str(), 0777), 0);  // not even looked at
  WriteMsg(Msg("5.msg"), good);
  // The error is injected, so it also works for root, whom file modes do not stop.
  io.Fail({test::Op::kOpen, EACCES, 0, -1, Msg("5.msg"), test::FaultIo::OpenFor::kRead});
  cfg.routes.routes.insert(cfg.routes.routes.begin(), List({A(2, 5040, kAny), A(2, 5040, kAny)}));
  NetmailFields nowhere;
  nowhere.dest = A(2, 5040, 1);
  WriteMsg(Msg("6.msg"), nowhere);
  WriteMsg(Msg("7.msg"), good);
  // Only opening for writing fails: the message can be read and routed but not marked. It must
  // stay out of the packet, since an unmarked message would be sent again on the next pass.
  io.Fail({test::Op::kOpen, EACCES, 0, -1, Msg("7.msg"), test::FaultIo::OpenFor::kWrite});
  WriteMsg(Msg("8.msg"), good);

  NetmailAreaCounts c = Pack();
  // The directory 4.msg is not counted, which leaves 7 of the 8 names. Six of them are reported,
  // and only 8.msg is packed.
  EXPECT_EQ(c.files, 7u);
  EXPECT_EQ(c.reported, 6u);
  EXPECT_EQ(c.packed, 1u);
  EXPECT_EQ(c.marked_sent, 1u);

  EXPECT_EQ(ReadBytes(Msg("1.msg")).size(), 0u);
  EXPECT_EQ(ReadBytes(Msg("2.msg")).size(), 100u);
  EXPECT_EQ(ReadBytes(Msg("5.msg")), whole);
  EXPECT_EQ(ReadBytes(Msg("6.msg")), MsgBytes(nowhere));
  EXPECT_EQ(ReadBytes(Msg("7.msg")), whole) << "not packed, for it could not be marked";
  EXPECT_EQ(AttributeOf(ReadBytes(Msg("8.msg"))) & kAttrSent, kAttrSent);
  EXPECT_EQ(PacketTo(A(2, 5020, 1)).messages.size(), 1u);

  const std::string log = Log();
  for (const std::string& line : {
           "??? Netmail " + Msg("1.msg") + " is damaged: 0 bytes, shorter than a message header",
           "??? Netmail " + Msg("2.msg") + " is damaged: 100 bytes, shorter than a message header",
           "??? Netmail " + Msg("3.msg") + " is not a regular file, left alone",
           Format("??? Can't read netmail %s, OS error %d", Msg("5.msg").c_str(), EACCES),
           "??? Netmail " + Msg("6.msg") +
               " to 2:5040/1.0: route target 2:5040/65535.0 is no node to send to, not packed",
           Format("??? Netmail %s can't be marked as sent (OS error %d), not packed",
                  Msg("7.msg").c_str(), EACCES),
       })
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  EXPECT_EQ(log.find("4.msg"), std::string::npos) << log;
}

TEST_F(NetmailPackTest, DirectoryThatCannotBeReadIsReported) {
  area.path = dir / "missing/";
  // Pack returns normally here and does not throw: an area whose directory cannot be read counts
  // as one report.
  NetmailAreaCounts c = Pack();
  EXPECT_EQ(c.reported, 1u);
  EXPECT_EQ(c.files, 0u);
  EXPECT_NE(Log().find("??? Can't read netmail directory " + dir / "missing/" + " of area NETMAIL"),
            std::string::npos)
      << Log();
}

TEST_F(NetmailPackTest, NothingIsMarkedOrDeletedWhenThePacketCannotBeWritten) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  const Case cases[] = {
      {"packet cannot be created", [&] { cfg.work_outbound = dir / "no/such/dir/"; }},
      {"disk full while writing the packet",
       [&] {
         // Both kinds of write are made to fail, so the result does not depend on which one the
         // packet code uses. These errors stay in force, which is why this case comes last.
         io.FailAlways(test::Op::kWrite, ENOSPC, ".out");
         io.FailAlways(test::Op::kPWrite, ENOSPC, ".out");
       }},
  };
  NetmailFields kill;
  kill.attribute = kAttrKillSent;
  NetmailFields plain;
  const std::string outbound = cfg.work_outbound;
  for (const Case& c : cases) {
    // Closing the packets and restoring the outbound directory undo what the case before left
    // behind.
    packets.CloseAll();
    cfg.work_outbound = outbound;
    WriteMsg(Msg("1.msg"), kill);
    WriteMsg(Msg("2.msg"), plain);
    c.arrange();
    // The error must surface before a stored file is touched. If marking came first, a message
    // would be marked Sent or deleted without being in a packet, and so be lost.
    EXPECT_THROW(Pack(), Fatal) << c.name;
    EXPECT_EQ(ReadBytes(Msg("1.msg")), MsgBytes(kill)) << c.name;
    EXPECT_EQ(ReadBytes(Msg("2.msg")), MsgBytes(plain)) << c.name;
    EXPECT_EQ(run.totals.sent, 0) << c.name;
  }
}

TEST_F(NetmailPackTest, DeleteThatFailsLeavesTheMessageMarkedSent) {
  NetmailFields kill;
  kill.attribute = kAttrKillSent;
  WriteMsg(Msg("1.msg"), kill);
  io.FailAlways(test::Op::kUnlink, EACCES, Msg("1.msg"));

  NetmailAreaCounts c = Pack();
  EXPECT_EQ(c.packed, 1u);
  EXPECT_EQ(c.deleted, 0u);
  EXPECT_EQ(c.marked_sent, 1u);
  // The Sent bit is what saves the day when the delete fails: the file stays, but the next pass
  // passes it by. The message therefore counts as marked and not as deleted.
  EXPECT_EQ(AttributeOf(ReadBytes(Msg("1.msg"))), kAttrKillSent | kAttrSent);
  EXPECT_NE(Log().find("??? Can't delete netmail " + Msg("1.msg")), std::string::npos) << Log();
}

TEST_F(NetmailPackTest, UsesAnOpenPacketToTheTargetAndLeavesItOpen) {
  Packet& full = packets.Create(cfg, run.files, A(2, 5020, 1), A(2, 5020, 100), kNow);
  // A packet marked full takes no more messages, so the routed netmail needs a new one to the same
  // link.
  full.full = true;
  Packet& open = packets.Create(cfg, run.files, A(2, 5020, 7), A(1, 10, 200), kNow);
  // This packet is open before Pack starts, as if another writer were using it, and has our other
  // address as its origin.
  ASSERT_TRUE(OpenPacketFile(run.files, open));
  NetmailFields routed;
  NetmailFields direct;
  direct.dest = A(2, 5020, 7);
  WriteMsg(Msg("1.msg"), routed);
  WriteMsg(Msg("2.msg"), direct);

  EXPECT_EQ(Pack().packed, 2u);
  ASSERT_EQ(packets.size(), 3u) << "a new packet beside the full one";
  EXPECT_EQ(packets[2].link, A(2, 5020, 1));
  EXPECT_FALSE(packets[2].file.is_open());
  EXPECT_TRUE(packets[1].file.is_open()) << "its writer keeps it open";
  // The packet is read while its file is still open, so the message must have reached the disk by
  // the time Pack returns.
  WrittenPacket w = ParseWrittenPacket(ReadBytes(packets[1].path));
  ASSERT_EQ(w.messages.size(), 1u);
  EXPECT_EQ(w.header.origin, A(1, 10, 200)) << "the packet keeps its own origin";
  EXPECT_EQ(w.messages[0].hdr.dest_node, 7);
}

TEST_F(NetmailPackTest, LongNetmailGoesIntoThePacketWhole) {
  NetmailFields s;
  s.text.clear();
  for (int i = 0; i < 200; ++i) s.text += Format("Line %03d of a long netmail message\r", i);
  // Each line is 35 characters with its CR, so 200 of them make 7000, well above 2 * 2048 = 4096.
  // The check keeps the test meaningful if the line or the buffer size changes.
  ASSERT_GT(s.text.size(), 2 * cfg.buffers);
  WriteMsg(Msg("1.msg"), s);

  EXPECT_EQ(Pack().packed, 1u);
  WrittenPacket w = PacketTo(A(2, 5020, 1));
  ASSERT_EQ(w.messages.size(), 1u);
  EXPECT_EQ(w.messages[0].to, "Friend");
  EXPECT_EQ(w.messages[0].subject, "Hello");
  EXPECT_EQ(w.messages[0].text, "\x01INTL 2:5030/7 2:5020/100\r" + s.text + ViaLine());
}

TEST_F(NetmailPackTest, RouteAndWriteTakesOneNetmailFromTheToss) {
  struct Case {
    const char* name;
    FtnAddress dest;
    NetmailRouteKind want;
    size_t packets_after;
  };
  cfg.routes.routes.insert(cfg.routes.routes.begin(), List({A(2, 5040, kAny), A(2, 5040, kAny)}));
  // The packet count is a running one, as the list lives on through the loop; the one case that
  // creates a packet stands last.
  const Case cases[] = {
      {"no route", A(3, 1, 1), NetmailRouteKind::kNoRoute, 0},
      {"NoTouch", A(2, 5030, 666), NetmailRouteKind::kNoTouch, 0},
      {"nowhere", A(2, 5040, 1), NetmailRouteKind::kNowhere, 0},
      {"routed", A(2, 5030, 7), NetmailRouteKind::kNode, 1},
  };
  for (const Case& c : cases) {
    Message m(BufferKind::kNetmail);
    m.hdr.set_orig(A(1, 10, 5));
    // The INTL kludge below says 2:5030/7 in each case, so the differing results show that the
    // route follows the header and not the kludge.
    m.hdr.set_dest(c.dest);
    m.to = "Friend";
    m.from = "Remote";
    m.subject = "Via us";
    // The kludge is held without its CR, which appears only in the packet text.
    m.kludges = {{"\x01INTL 2:5030/7 1:10/5", false}};
    m.text = "Passing through.\r";
    // The length is kept apart from the string, so it has to be set whenever the text is.
    m.text_length = m.text.size();
    EXPECT_EQ(packer.RouteAndWrite(m, &area, &stats, kNow), c.want) << c.name;
    EXPECT_EQ(packets.size(), c.packets_after) << c.name;
  }
  EXPECT_EQ(run.totals.sent, 1);
  EXPECT_EQ(stats.sent, 1);
  // With no stored file to name, the log line identifies the message by its two addresses.
  EXPECT_NE(Log().find("??? Netmail from 1:10/5.0 to 2:5040/1.0: route target 2:5040/65535.0"),
            std::string::npos)
      << Log();
  WrittenPacket w = PacketTo(A(2, 5020, 1));
  ASSERT_EQ(w.messages.size(), 1u);
  EXPECT_EQ(w.messages[0].hdr.orig_net, 10);
  EXPECT_EQ(w.messages[0].text, "\x01INTL 2:5030/7 1:10/5\rPassing through.\r" + ViaLine());
}

}  // namespace
}  // namespace kv
