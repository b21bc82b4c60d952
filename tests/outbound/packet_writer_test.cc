/*
 * Writes messages through PacketWriter into packet files in a temporary directory, then parses the
 * bytes from disk and compares headers and text. NewPacket creates and opens a packet, Write adds
 * a message, and the file is closed before Read parses it; WriteOne does all of this for a single
 * message. Tests steer the result through the shared cfg and area, for example with links, domain
 * gates and zone gates. The MSGID counter is shared as well and runs on from write to write.
 * Spilled messages, whose text lies in a file, are compared with the same rules as those in
 * memory.
 */
#include "outbound/packet_writer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "build_info.h"
#include "ftn/packet_format.h"
#include "outbound/domain_gate.h"
#include "outbound/packets.h"
#include "run/dates.h"
#include "run/text.h"
#include "support/temp_dir.h"
#include "written_packet.h"

namespace kv {
namespace {

using test::FileExists;
using test::ParseWrittenPacket;
using test::ReadBytes;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;
using test::WrittenPacket;

// 13 Dec 2026 10:15:37 in the test's time zone (UTC).
constexpr time_t kNow = 1797156937;

FtnAddress A(uint16_t z, uint16_t n, uint16_t f, uint16_t p = 0) { return {z, n, f, p}; }

std::vector<NetNode> Nodes(std::initializer_list<std::pair<uint16_t, uint16_t>> l) {
  std::vector<NetNode> out;
  for (auto [net, node] : l) out.push_back({net, node, false});
  return out;
}

// Each test gets its own directory, settings, echo area and packet list. The time zone, however,
// belongs to the whole process, so it is changed in SetUp and put back in TearDown.
class PacketWriterTest : public ::testing::Test {
 protected:
  // Expected dates are spelled out as UTC text, so the zone must be fixed before any packet is
  // written. The tzset call makes the C library take up the new value.
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Kept apart from the saved text, because an unset TZ and an empty one are different states to
    // restore.
    had_tz_ = tz != nullptr;
    // Copied before setenv runs, since the pointer from getenv may not survive a change of the
    // environment.
    saved_tz_ = tz ? tz : "";
    setenv("TZ", "UTC0", 1);
    tzset();

    run.cl.quiet = true;
    cfg.addresses.Add(A(2, 5020, 100));
    cfg.work_outbound = dir.path();
    // Also the size of the pieces in which a spilled text is read; the spill tests below choose
    // their lengths around it.
    cfg.buffers = 2048;
    area.tag = "FIDO.TEST";
    area.address.address = A(2, 5020, 100);
    // Two links in our zone 2 and one in zone 1, so that both the SEEN-BY rule within a zone and
    // the one across zones can be tested.
    for (FtnAddress a : {A(2, 5020, 1), A(2, 5020, 2), A(1, 10, 3)}) area.links.Add(a);
  }
  void TearDown() override {
    if (had_tz_)
      setenv("TZ", saved_tz_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

  // Returns a reference into list, which owns the packet. The check is an EXPECT because ASSERT
  // macros need a function that returns void.
  Packet& NewPacket(const FtnAddress& link, const FtnAddress& origin = A(2, 5020, 100)) {
    Packet& p = list.Create(cfg, run.files, link, origin, kNow);
    EXPECT_TRUE(OpenPacketFile(run.files, p));
    return p;
  }

  // An echomail message of FIDO.TEST from our own address, as the scan
  // reads it.
  static Message Echo() {
    Message m(BufferKind::kExport);
    m.hdr.set_orig(A(2, 5020, 100));
    m.hdr.set_dest(A(2, 5020, 0));
    // Both bits are set so that the message looks like one entered locally; 0x0100, Local, is
    // among the bits that an export clears.
    m.hdr.attribute = kAttrPrivate | kAttrLocal;
    m.hdr.date = "13 Dec 26  10:00:00";
    m.to = "All";
    m.from = "Sysop";
    m.subject = "Test";
    m.kludges = {{"AREA:FIDO.TEST", false}, {"\x01MSGID: 2:5020/100 1234abcd", false}};
    SetText(m, "Hello\r--- \r * Origin: Home (2:5020/100)\r");
    m.seenby = Nodes({{5020, 1}, {5020, 2}, {5020, 100}});
    m.path = Nodes({{5020, 100}});
    return m;
  }
  // Keeps text_length in step with the text. Assigning m.text alone would leave the length of the
  // former text behind.
  static void SetText(Message& m, std::string text) {
    m.text = std::move(text);
    m.text_length = m.text.size();
  }

  // Builds a new PacketWriter for each message, so nothing can carry over inside the writer
  // itself; what lasts is in the packet, cfg, run and serials. The message is passed by reference
  // because a write can change it, as it does with attachments.
  void Write(Packet& p, Message& m, WriteKind kind = WriteKind::kExport) {
    PacketWriter(run.io(), cfg, serials).Write(p, &area, m, kind, kNow);
  }
  // Reads the file by its path, not through p.file, so a packet must be closed first or buffered
  // bytes could be missing.
  static WrittenPacket Read(const Packet& p) { return ParseWrittenPacket(ReadBytes(p.path)); }
  // The text of the only message of a packet just written.
  std::string WriteOne(const FtnAddress& link, Message m, WriteKind kind = WriteKind::kExport,
                       const FtnAddress& origin = A(2, 5020, 100)) {
    // The message parameter is a copy, so a test can pass the same message several times and still
    // compare against its own unchanged one.
    Packet& p = NewPacket(link, origin);
    Write(p, m, kind);
    p.file.Close();
    WrittenPacket w = Read(p);
    EXPECT_TRUE(w.ok);
    // Reported by hand with an early return, as an ASSERT cannot be used in a function that
    // returns a string.
    if (w.messages.size() != 1) {
      ADD_FAILURE() << "messages: " << w.messages.size();
      return {};
    }
    return w.messages[0].text;
  }

  // Declared first and so destroyed last: the packet list, which may still have files open, goes
  // before the directory.
  TempDir dir;
  // The name is qualified because testing::Test has a member function called Run, which would be
  // found first inside this class.
  kv::Run run;
  Config cfg;
  AreaRecord area;
  PacketList list;
  MsgidCounter serials;

 private:
  bool had_tz_ = false;
  std::string saved_tz_;
};

// Appends the low byte first, as packet headers store words: 5020 = 0x139C becomes 9C 13.
void Put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}

TEST_F(PacketWriterTest, PacketHeaderBytesAndCreateLine) {
  LinkRecord link;
  link.address.address = A(1, 5030, 3, 7);
  // Eight characters fill the password field completely, so the header has no room for a closing
  // NUL.
  link.packet_password = "PASSWORD";
  link.options = 1u << kLinkOptLevelShift;
  cfg.links.push_back(link);
  cfg.log_file = dir / "k.log";
  run.log.Configure(cfg.log_file, 3, false, false);
  run.log.Open();
  run.cl.quiet = false;

  Packet& p = NewPacket(A(1, 5030, 3, 7), A(2, 5020, 100, 2));
  Message m = Echo();
  // Capturing starts right before the write, so that screen holds the create line and nothing
  // printed earlier.
  testing::internal::CaptureStdout();
  Write(p, m);
  std::string screen = testing::internal::GetCapturedStdout();
  p.file.Close();

  std::vector<uint8_t> want;
  Put16(want, 100);      //  0 origin node
  Put16(want, 3);        //  2 destination node
  Put16(want, 2026);     //  4 year
  Put16(want, 11);       //  6 month, from 0
  Put16(want, 13);       //  8 day
  Put16(want, 10);       // 10 hour
  Put16(want, 15);       // 12 minute
  Put16(want, 37);       // 14 second
  Put16(want, 0);        // 16 baud
  Put16(want, 2);        // 18 packet type
  Put16(want, 5020);     // 20 origin net
  Put16(want, 5030);     // 22 destination net
  want.push_back(0xFE);  // 24 product code, low
  want.push_back(0);     // 25 revision, major
  for (char c : std::string("PASSWORD")) want.push_back(static_cast<uint8_t>(c));  // 26, no NUL
  Put16(want, 2);                                                                  // 34 origin zone
  Put16(want, 1);                                 // 36 destination zone
  // The origin net stands both here and at offset 20, even though the origin is a point.
  Put16(want, 5020);                              // 38 aux net
  Put16(want, 0x0100);                            // 40 capability word, byte-swapped copy
  want.push_back(0);                              // 42 product code, high
  want.push_back(95);                             // 43 revision, minor
  Put16(want, 0x0001);                            // 44 capability word
  Put16(want, 2);                                 // 46 origin zone
  Put16(want, 1);                                 // 48 destination zone
  Put16(want, 2);                                 // 50 origin point
  Put16(want, 7);                                 // 52 destination point
  // These four bytes end the header at 54 + 4 = 58 bytes. The comparison below covers the length
  // too, so a missing or extra field fails it.
  for (int i = 0; i < 4; ++i) want.push_back(0);  // 54 product data

  WrittenPacket w = Read(p);
  ASSERT_TRUE(w.ok);
  EXPECT_EQ(w.header_bytes, want);
  EXPECT_EQ(w.header.variant, PacketVariant::kType2Plus);
  EXPECT_EQ(w.header.origin, A(2, 5020, 100, 2));
  EXPECT_EQ(w.header.destination, A(1, 5030, 3, 7));
  EXPECT_EQ(w.header.password, "PASSWORD");

  std::string line =
      Format("Create packet %s from 2:5020/100.2 to 1:5030/3.7", BaseName(p.path).c_str());
  EXPECT_NE(ReadFile(dir / "k.log").find(" " + line), std::string::npos) << ReadFile(dir / "k.log");
  // The screen gets the line between two CR LF pairs, whereas the log has it after a prefix, which
  // is why the log is only searched.
  EXPECT_EQ(screen, "\r\n" + line + "\r\n");
}

TEST_F(PacketWriterTest, MessagesOfOnePassShareOnePacketAndOneTerminator) {
  Packet& p = NewPacket(A(2, 5020, 1));
  Message m1 = Echo();
  Message m2 = Echo();
  m2.subject = "Second";
  Message m3 = Echo();
  m3.subject = "Third";
  Write(p, m1);
  Write(p, m2);
  // The scan may close a packet between messages and open it again.
  p.file.Close();
  ASSERT_TRUE(OpenPacketFile(run.files, p));
  // The reopened packet already ends with a terminator, and this message has to take its place. A
  // terminator left between the second and third message would end the packet there for a reader.
  Write(p, m3);
  p.file.Close();

  WrittenPacket w = Read(p);
  ASSERT_TRUE(w.ok);
  ASSERT_EQ(w.messages.size(), 3u);
  EXPECT_EQ(w.messages[0].subject, "Test");
  EXPECT_EQ(w.messages[1].subject, "Second");
  EXPECT_EQ(w.messages[2].subject, "Third");
  std::vector<uint8_t> bytes = ReadBytes(p.path);
  // Counts the bytes FE 00, which stand at offsets 24 and 25 of the header. The message headers
  // and texts written here contain no FE, so a count of 2 would mean a second header.
  size_t header_signatures = 0;
  for (size_t i = 0; i + 1 < bytes.size(); ++i)
    if (bytes[i] == 0xFE && bytes[i + 1] == 0) ++header_signatures;
  EXPECT_EQ(header_signatures, 1u) << "one packet header";
}

TEST_F(PacketWriterTest, EchomailTextForALinkInTheSameZone) {
  EXPECT_EQ(WriteOne(A(2, 5020, 1), Echo()),
            "AREA:FIDO.TEST\r\x01MSGID: 2:5020/100 1234abcd\r"
            "Hello\r--- \r * Origin: Home (2:5020/100)\r"
            "SEEN-BY: 5020/1 2 100\r\x01PATH: 5020/100\r");
}

TEST_F(PacketWriterTest, PackedHeaderPerKind) {
  // One message per row, changed as the first fields say; the want_ fields are the result in the
  // packed header. The name appears in failure messages.
  struct Case {
    const char* name;
    WriteKind kind;
    uint16_t attribute;
    std::string date;
    uint32_t written;
    std::string raw_date;  // 20 bytes or empty
    uint16_t want_attribute;
    std::string want_date;  // the 20-byte field
    FtnAddress want_orig;   // net and node of the packed header
    FtnAddress want_dest;
  };
  const FtnAddress ours = A(2, 5020, 100), link = A(2, 5020, 1);
  const std::string kDate = "13 Dec 26  10:00:00";
  // The mask turns 0xFFFF into 0x7493, clearing 0x8B6C. A date field is 19 characters and a NUL:
  // "1 Dec 26 10:00" has 14 and gets five spaces. When the time comes from kNow, second 37 turns
  // into 36, because the stamp counts in steps of two. The raw date of the backup row fills all 20
  // bytes and must pass through without a NUL. NULs are added as std::string(1, '\0') because
  // appending "\0" would add nothing.
  const Case cases[] = {
      {"export masks the attribute", WriteKind::kExport, 0xFFFF, kDate, 0, "", 0x7493,
       kDate + std::string(1, '\0'), ours, link},
      {"empty date from the written stamp", WriteKind::kExport, 0, "",
       PackStamp(ParseDate("02 Jan 25  03:04:06")), "", 0,
       "02 Jan 25  03:04:06" + std::string(1, '\0'), ours, link},
      {"empty date and no stamp: now", WriteKind::kForward, 0, "", 0, "", 0,
       "13 Dec 26  10:15:36" + std::string(1, '\0'), ours, link},
      {"short date padded to 19", WriteKind::kExport, 0, "1 Dec 26 10:00", 0, "", 0,
       "1 Dec 26 10:00     " + std::string(1, '\0'), ours, link},
      {"netmail keeps its addresses", WriteKind::kNetmail, kAttrCrash | kAttrHold, kDate, 0, "",
       kAttrCrash, kDate + std::string(1, '\0'), A(2, 5020, 50), A(2, 5030, 3)},
      {"backup keeps attribute and raw date", WriteKind::kBackup, 0xFFFF, kDate, 0,
       std::string("01 Jan 100  12:00:00", 20), 0xFFFF, std::string("01 Jan 100  12:00:00", 20),
       ours, link},
      {"backup without raw date", WriteKind::kBackup, 0x0101, "1 Dec 26", 0, "", 0x0101,
       "1 Dec 26           " + std::string(1, '\0'), ours, link},
  };
  for (const Case& c : cases) {
    Message m = Echo();
    // These addresses differ from both ends of the packet, so the rows show whose are used:
    // netmail keeps the message's own, the other kinds take the packet's.
    m.hdr.set_orig(A(2, 5020, 50));
    m.hdr.set_dest(A(2, 5030, 3));
    m.hdr.attribute = c.attribute;
    m.hdr.cost = 7;
    m.hdr.date = c.date;
    m.hdr.written = c.written;
    // For rows without a raw date this copies nothing, and the header date has to come from
    // m.hdr.date.
    std::copy(c.raw_date.begin(), c.raw_date.end(), m.hdr.raw_date.begin());
    m.to = std::string(40, 't');
    m.subject = std::string(80, 's');
    Packet& p = NewPacket(link);
    Write(p, m, c.kind);
    p.file.Close();
    WrittenPacket w = Read(p);
    ASSERT_TRUE(w.ok) << c.name;
    ASSERT_EQ(w.messages.size(), 1u) << c.name;
    const PackedMessageHeader& h = w.messages[0].hdr;
    EXPECT_EQ(h.attribute, c.want_attribute) << c.name;
    // Built from iterators and not as a C string, so that the NUL at the end of the field takes
    // part in the comparison.
    EXPECT_EQ(std::string(h.date.begin(), h.date.end()).substr(0, c.want_date.size()), c.want_date)
        << c.name;
    EXPECT_EQ(h.cost, 7) << c.name;
    EXPECT_EQ(h.orig_net, c.want_orig.net) << c.name;
    EXPECT_EQ(h.orig_node, c.want_orig.node) << c.name;
    EXPECT_EQ(h.dest_net, c.want_dest.net) << c.name;
    EXPECT_EQ(h.dest_node, c.want_dest.node) << c.name;
    // The names are limited to 35 characters and the subject to 71, leaving room for the NUL in
    // fields of 36 and 72 bytes.
    EXPECT_EQ(w.messages[0].to, std::string(35, 't')) << c.name;
    EXPECT_EQ(w.messages[0].from, "Sysop") << c.name;
    EXPECT_EQ(w.messages[0].subject, std::string(71, 's')) << c.name;
  }
}

TEST_F(PacketWriterTest, ControlLines) {
  // The alias applies to 2:5020/1 alone: that link sees LINK.TEST, while 2:5020/2 gets the area's
  // own tag.
  cfg.area_aliases.push_back({A(2, 5020, 1), "LINK.TEST", "FIDO.TEST"});
  Message m = Echo();
  // A CR is added where a control line lacks one and not doubled where it is there. The Reason
  // line is dropped for each kind tried here, even for the backup copy.
  m.kludges = {{"AREA:FIDO.TEST", false},
               {"\x01MSGID: 2:5020/100 1234abcd", false},
               {"\x01Reason: Unknown area", false},
               {"\x01PID: Editor\r", false},  // already ends with CR
               {"\x01X-UNKNOWN: kept", true}};
  const std::string rest = "\x01MSGID: 2:5020/100 1234abcd\r\x01PID: Editor\r\x01X-UNKNOWN: kept\r";
  std::string to_alias = WriteOne(A(2, 5020, 1), m);
  EXPECT_EQ(to_alias.substr(0, to_alias.find("Hello")), "AREA:LINK.TEST\r" + rest);
  std::string plain = WriteOne(A(2, 5020, 2), m);
  EXPECT_EQ(plain.substr(0, plain.find("Hello")), "AREA:FIDO.TEST\r" + rest);
  std::string backup = WriteOne(A(2, 5020, 2), m, WriteKind::kBackup);
  EXPECT_EQ(backup.find("Reason"), std::string::npos) << "never leaves the system";
}

TEST_F(PacketWriterTest, PointLinkLeavesAsItsBoss) {
  LinkRecord point;
  point.address.address = A(2, 5020, 100, 15);
  point.point_link = true;
  cfg.links.push_back(point);
  Message m = Echo();
  m.hdr.set_orig(A(2, 5020, 100, 15));
  // FMPT stands in a literal of its own because its F is a hex digit and would otherwise become
  // part of the \x01 escape.
  m.kludges = {{"AREA:FIDO.TEST", false},
               {"\x01MSGID: 2:5020/100.15 1234abcd", false},
               {"\x01"
                "FMPT 15",
                false},
               {"\x01TOPT 3", false}};
  SetText(m, "Hi\r * Origin: Point (2:5020/100.15)\r");
  // A MSGID rule for this origin gives way to the point-link rule.
  DomainGate g;
  g.area_mask = "*";
  // Matches the boss address 2:5020/100.0. If the gate won, the MSGID would carry 3:3/3 and not
  // 2:5020/100.0.
  g.origin_pattern = A(2, 5020, 100, 0);
  g.use_address = A(3, 3, 3);
  g.flags = kGateMsgid;
  cfg.domain_gates.push_back(g);

  // The point number goes from the MSGID and origin line, and FMPT, which would name the point, is
  // left out; TOPT concerns the receiver and stays. The space after the parenthesis makes up for
  // the digit lost from .15 to .0, so the origin line keeps its length.
  for (WriteKind kind : {WriteKind::kForward, WriteKind::kExport}) {
    EXPECT_EQ(WriteOne(A(2, 5020, 1), m, kind),
              "AREA:FIDO.TEST\r\x01MSGID: 2:5020/100.0 1234abcd\r\x01TOPT 3\r"
              "Hi\r * Origin: Point (2:5020/100.0) \r"
              "SEEN-BY: 5020/1 2 100\r\x01PATH: 5020/100\r")
        << static_cast<int>(kind);
  }
  std::string netmail = WriteOne(A(2, 5020, 1), m, WriteKind::kNetmail);
  EXPECT_EQ(netmail.find("FMPT"), std::string::npos);
  EXPECT_NE(netmail.find("(2:5020/100.0) \r"), std::string::npos);
  // The backup copy is the message as it came.
  EXPECT_EQ(WriteOne(A(2, 5020, 1), m, WriteKind::kBackup),
            "AREA:FIDO.TEST\r\x01MSGID: 2:5020/100.15 1234abcd\r\x01"
            "FMPT 15\r\x01TOPT 3\r"
            "Hi\r * Origin: Point (2:5020/100.15)\r");
}

TEST_F(PacketWriterTest, DomainGateRewritesMsgidOriginAndSeenBy) {
  DomainGate g;
  g.area_mask = "FIDO.*";
  g.link_pattern = A(kAnyPart, kAnyPart, kAnyPart, kAnyPart);
  g.use_address = A(3, 33, 3);
  // Four separate switches: the gate's address as the packet origin, a new MSGID, a rewritten
  // origin line, and SEEN-BY and PATH for the gate's zone.
  g.flags = kGateAddress | kGateMsgid | kGateOrigin | kGateSeenBy;
  cfg.domain_gates.push_back(g);
  area.links.Add(A(3, 33, 7));
  area.links.Add(A(3, 33, 7, 1));  // points never enter SEEN-BY
  area.links.Add(A(3, 34, 1));

  // The packet is created with the address that ChooseOrigin picks, as the header origin is fixed
  // at that point and Write does not choose it.
  const FtnAddress origin = ChooseOrigin(cfg, area, A(2, 5020, 100), A(2, 5020, 1)).address;
  ASSERT_EQ(origin, A(3, 33, 3));
  Packet& p = NewPacket(A(2, 5020, 1), origin);
  Message m1 = Echo();
  Message m2 = Echo();
  Write(p, m1);
  Write(p, m2);
  p.file.Close();
  WrittenPacket w = Read(p);
  ASSERT_EQ(w.messages.size(), 2u);
  // The zone 2 nodes in the message's own lists are gone. In their place come the gate address
  // 33/3 and the area's zone 3 links 33/7 and 34/1, with the net left out where it repeats.
  const std::string tail =
      "Hello\r--- \r * Origin: Home (3:33/3.0)\r"
      "SEEN-BY: 33/3 7 34/1\r\x01PATH: 33/3\r";
  EXPECT_EQ(
      w.messages[0].text,
      Format("AREA:FIDO.TEST\r\x01MSGID: 3:33/3.0 %08lx\r", (unsigned long)(kNow + 1)) + tail);
  EXPECT_EQ(
      w.messages[1].text,
      Format("AREA:FIDO.TEST\r\x01MSGID: 3:33/3.0 %08lx\r", (unsigned long)(kNow + 2)) + tail);
  // The serials above are kNow + 1 and kNow + 2, so the two messages get different MSGIDs within
  // the same second, even though each was written by its own PacketWriter.
  EXPECT_EQ(serials.next, 3u) << "the run-wide counter moved on";
}

TEST_F(PacketWriterTest, OriginLineRule) {
  struct Case {
    const char* name;
    unsigned flags;
    const char* origin_text;
    const char* text;
    const char* want;  // the text before the SEEN-BY lines, without its last CR
  };
  // Spaces before the address shrink to one, and a missing address is added. Where several lines
  // look like an origin line, the last one is rewritten, since earlier ones may be quotes.
  const Case cases[] = {
      {"H and O: the gate's address", kGateAddress | kGateOrigin, "",
       "Hi\r * Origin: Home   (2:5020/100)", "Hi\r * Origin: Home (3:33/3.0)"},
      {"O alone: the area's address", kGateOrigin, "", "Hi\r * Origin: Home (9:9/9)",
       "Hi\r * Origin: Home (2:5020/100.0)"},
      {"O with its own text", kGateAddress | kGateOrigin, "Gateway",
       "Hi\r * Origin: Home (2:5020/100)", "Hi\r * Origin: Gateway (3:33/3.0)"},
      {"no origin line: text unchanged", kGateAddress | kGateOrigin, "", "Hi\r--- ", "Hi\r--- "},
      {"no parenthesis", kGateAddress | kGateOrigin, "", "Hi\r * Origin: Home  ",
       "Hi\r * Origin: Home (3:33/3.0)"},
      {"quoted origin lines stay, the last is rewritten", kGateAddress | kGateOrigin, "",
       "AB> * Origin: Quoted (1:1/1)\r * Origin: Quoted (1:1/1)\rHi\r * Origin: Home (2:5020/100)",
       "AB> * Origin: Quoted (1:1/1)\r * Origin: Quoted (1:1/1)\rHi\r"
       " * Origin: Home (3:33/3.0)"},
      {"text after the origin line is kept", kGateAddress | kGateOrigin, "",
       "Hi\r * Origin: Home (2:5020/100)\r\x01Via x", "Hi\r * Origin: Home (3:33/3.0)\r\x01Via x"},
  };
  for (const Case& c : cases) {
    DomainGate g;
    g.area_mask = "FIDO.TEST";
    g.link_pattern = A(2, kAnyPart, kAnyPart, kAnyPart);
    g.use_address = A(3, 33, 3);
    g.flags = c.flags;
    g.origin_text = c.origin_text;
    // Replaces the gate of the previous row; with two gates in the list an earlier one could
    // decide the result.
    cfg.domain_gates = {g};
    Message m = Echo();
    // The old SEEN-BY and PATH of a forwarded message are never copied.
    SetText(m, std::string(c.text) + "\rSEEN-BY: 5020/1\r\x01PATH: 5020/1\r");
    // Without control lines the output begins with the text itself, so the part before SEEN-BY can
    // be compared directly.
    m.kludges.clear();
    std::string got = WriteOne(A(2, 5020, 1), m, WriteKind::kForward);
    EXPECT_EQ(got.substr(0, got.find("SEEN-BY")), std::string(c.want) + "\r") << c.name;
    // The first and last match are the same position, so the old line was cut before the new one
    // was added.
    EXPECT_EQ(got.find("SEEN-BY"), got.rfind("SEEN-BY")) << c.name << ": one SEEN-BY";
  }
}

TEST_F(PacketWriterTest, NetmailEndsWithViaAndHasNoSeenBy) {
  Message m(BufferKind::kNetmail);
  m.hdr.set_orig(A(2, 5020, 50));
  m.hdr.set_dest(A(2, 5030, 3));
  m.hdr.date = "13 Dec 26  10:00:00";
  m.to = "Joe";
  m.from = "Ann";
  m.subject = "Hi";
  m.kludges = {{"\x01MSGID: 2:5020/50 1234abcd", false}, {"\x01INTL 2:5030/3 2:5020/50", false}};
  // Set on purpose: the list must not show up in the output, since netmail has no SEEN-BY of its
  // own.
  m.seenby = Nodes({{5020, 1}});
  // In echomail the text would be cut at such a line. In netmail it is ordinary text and stays,
  // with the missing CR added.
  SetText(m, "Text\rSEEN-BY: kept in netmail");
  area.tag = "NETMAIL";
  area.type = kNetArea;
  Packet& p = NewPacket(A(2, 5020, 1), NetmailOrigin(cfg.addresses, A(2, 5020, 1)));
  Write(p, m, WriteKind::kNetmail);
  p.file.Close();
  WrittenPacket w = Read(p);
  ASSERT_EQ(w.messages.size(), 1u);
  // The Via line follows the text and gives the packet's origin with its point and the time from
  // kNow, again with second 37 shown as 36.
  EXPECT_EQ(w.messages[0].text,
            std::string("\x01MSGID: 2:5020/50 1234abcd\r\x01INTL 2:5030/3 2:5020/50\r"
                        "Text\rSEEN-BY: kept in netmail\r") +
                Format("\x01Via Kelvane %s 2:5020/100.0, 13 Dec 26  10:15:36\r", kVersion));
  EXPECT_EQ(w.messages[0].hdr.orig_node, 50);
  EXPECT_EQ(w.messages[0].hdr.dest_net, 5030);
}

TEST_F(PacketWriterTest, AttachmentListGoesWithTheFirstPacketOnly) {
  Message m = Echo();
  m.attachments = {{"/files/a.zip", "a.zip", "x"}, {"/files/b.txt", "b.txt", "y"}};
  std::vector<Packet*> packets;
  for (FtnAddress link : {A(2, 5020, 1), A(2, 5020, 2), A(1, 10, 3)}) {
    // Pointers to earlier packets are kept while the list grows, so its packets must stay at their
    // addresses.
    packets.push_back(&NewPacket(link));
    // All three writes use the same message. The first puts the list into a file beside its packet
    // and empties m.attachments, so the later links find nothing to list.
    Write(*packets.back(), m);
  }
  EXPECT_TRUE(m.attachments.empty());
  auto ouf = [](const Packet& p) { return p.path.substr(0, p.path.size() - 4) + ".ouf"; };
  // Read while the packet is still open, so Write must have finished the list file when it
  // returns. Of the three attachment fields the path is the one listed, each ended by a CR.
  EXPECT_EQ(ReadFile(ouf(*packets[0])), "/files/a.zip\r/files/b.txt\r");
  EXPECT_FALSE(FileExists(ouf(*packets[1])));
  EXPECT_FALSE(FileExists(ouf(*packets[2])));

  // A later message for the same packet adds to its list.
  Message m2 = Echo();
  m2.attachments = {{"/files/c.arj", "c.arj", ""}};
  Write(*packets[0], m2);
  EXPECT_EQ(ReadFile(ouf(*packets[0])), "/files/a.zip\r/files/b.txt\r/files/c.arj\r");
}

TEST_F(PacketWriterTest, SeenByAndPathPerLink) {
  area.links.Add({A(2, 5020, 4), {}, false, true, false});  // passive
  area.links.Add(A(2, 5020, 5, 1));                         // a point
  area.links.Add(A(2, 5030, 9));
  cfg.tiny_seenbys.Add(A(2, 5020, 2));
  // The second gate, for 1:10/8, matches none of the links below. It shows that the list is looked
  // up by link and not merely by zone.
  cfg.zone_gates.push_back({A(1, 10, 3), {{10, 3}, {5020, 100}}});
  cfg.zone_gates.push_back({A(1, 10, 8), {{10, 8}}});
  struct Case {
    const char* name;
    FtnAddress link;
    bool preserve_path;
    const char* want;
  };
  // The TinySeenBys row leaves out the passive 5020/4, the point 5020/5.1 and zone 1, but takes in
  // 5030/9, which the message's own list lacks. Across zones, PATH is written just with
  // PreservePath, and without a ZoneGate neither line appears.
  const Case cases[] = {
      {"same zone: the message's lists", A(2, 5020, 1), false,
       "SEEN-BY: 5020/1 2 100\r\x01PATH: 5020/100\r"},
      {"TinySeenBys: our node and the active nodes of the zone", A(2, 5020, 2), false,
       "SEEN-BY: 5020/1 2 100 5030/9\r\x01PATH: 5020/100\r"},
      {"other zone: the ZoneGate's list", A(1, 10, 3), false, "SEEN-BY: 10/3 5020/100\r"},
      {"other zone with PreservePath", A(1, 10, 3), true,
       "SEEN-BY: 10/3 5020/100\r\x01PATH: 5020/100\r"},
      {"other zone without ZoneGate", A(1, 10, 9), false, ""},
  };
  for (const Case& c : cases) {
    cfg.preserve_path = c.preserve_path;
    std::string got = WriteOne(c.link, Echo());
    // 29 is the length of the origin line with its CR, so the comparison starts right behind it
    // and an empty want means that nothing follows.
    EXPECT_EQ(got.substr(got.find(" * Origin: Home (2:5020/100)\r") + 29), c.want) << c.name;
  }
}

TEST_F(PacketWriterTest, LongSeenByWrapsAt76Columns) {
  Message m = Echo();
  m.seenby.clear();
  // Each node has a net of its own, 1000/0, 1001/1 and so on, so no word is shortened to a bare
  // node number and the loop below can read them all as net/node.
  for (uint16_t i = 0; i < 40; ++i) m.seenby.push_back({static_cast<uint16_t>(1000 + i), i, false});
  std::string got = WriteOne(A(2, 5020, 1), m);
  size_t start = got.find("SEEN-BY:");
  std::string block = got.substr(start, got.find("\x01PATH:") - start);
  std::vector<NetNode> seen;
  size_t lines = 0;
  size_t pos = 0;
  while (pos < block.size()) {
    size_t cr = block.find('\r', pos);
    ASSERT_NE(cr, std::string::npos);
    std::string line = block.substr(pos, cr - pos);
    ++lines;
    EXPECT_LE(line.size(), 76u) << line;
    ASSERT_EQ(line.substr(0, 9), "SEEN-BY: ") << line;
    // Keeps the space after the colon, so each word starts one past a space: in " 1000/0 1001/1" w
    // = 0 and next = 7 give the six characters "1000/0".
    std::string words = line.substr(8);
    for (size_t w = 0; w < words.size();) {
      size_t next = words.find(' ', w + 1);
      std::string word =
          words.substr(w + 1, next == std::string::npos ? std::string::npos : next - w - 1);
      size_t slash = word.find('/');
      ASSERT_NE(slash, std::string::npos) << "every net differs: " << line;
      seen.push_back({static_cast<uint16_t>(std::stoi(word.substr(0, slash))),
                      static_cast<uint16_t>(std::stoi(word.substr(slash + 1))), false});
      w = next == std::string::npos ? words.size() : next;
    }
    pos = cr + 1;
  }
  EXPECT_GT(lines, 1u);
  // Reading the lines back gives the same nodes in the same order, so wrapping neither loses,
  // repeats nor splits one.
  EXPECT_EQ(seen, m.seenby);
}

TEST_F(PacketWriterTest, SpilledTextIsCopiedInChunks) {
  LinkRecord point;
  point.address.address = A(2, 5020, 100, 15);
  point.point_link = true;
  cfg.links.push_back(point);
  std::string body;
  // More than two pieces of 2048 bytes, so the copying has to go on across several reads.
  for (int i = 0; body.size() < 5000; ++i) body += Format("Line %d of a long message\r", i);
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"cut at SEEN-BY, origin rewritten",
       body + " * Origin: Point (2:5020/100.15)\rSEEN-BY: 5020/1\r\x01PATH: 5020/1\r",
       body + " * Origin: Point (2:5020/100.0) \r"},
      {"CR added at the end", body + "no CR at the end", body + "no CR at the end\r"},
  };
  for (const Case& c : cases) {
    // The spill file starts with the three names, each ended by a NUL: 7 + 9 + 12 = 28 bytes. The
    // length is given because a plain C string would stop at the first NUL.
    std::string names = std::string("FileTo\0FileFrom\0FileSubject\0", 28);
    std::string spill = dir / "tempsqd.$$$";
    WriteFile(spill, names + c.text);
    Message m = Echo();
    m.hdr.set_orig(A(2, 5020, 100, 15));
    m.kludges = {{"AREA:FIDO.TEST", false}};
    // Differs from the name in the file, so the check below shows that for a spilled message the
    // file's names are the ones written.
    m.to = "MemoryTo";
    m.text.clear();
    m.spilled = true;
    m.spill_path = spill;
    // The text starts behind the names, and text_length counts the text alone. A length that
    // included the names would reach past the end of the file.
    m.spill_offset = names.size();
    m.text_length = c.text.size();
    Packet& p = NewPacket(A(2, 5020, 1));
    Write(p, m);
    p.file.Close();
    WrittenPacket w = Read(p);
    ASSERT_EQ(w.messages.size(), 1u) << c.name;
    EXPECT_EQ(w.messages[0].to, "FileTo") << c.name;
    EXPECT_EQ(w.messages[0].from, "FileFrom") << c.name;
    EXPECT_EQ(w.messages[0].subject, "FileSubject") << c.name;
    EXPECT_EQ(w.messages[0].text,
              "AREA:FIDO.TEST\r" + c.want + "SEEN-BY: 5020/1 2 100\r\x01PATH: 5020/100\r")
        << c.name;
  }
}

// A spilled text is read in pieces of 2048 bytes here. Wherever a piece
// ends (inside a CR LF pair, the origin line's mark or text, the SEEN-BY
// mark, right after the last text line), the message leaves exactly as the
// same text held in memory does.
TEST_F(PacketWriterTest, SpilledTextLeavesAsTheSameTextInMemory) {
  LinkRecord point;
  point.address.address = A(2, 5020, 100, 15);
  point.point_link = true;  // the origin line is rewritten, so it must be found
  cfg.links.push_back(point);
  const std::string names = std::string("All\0Sysop\0Test\0", 16);
  // The tail moves one byte at a time past offset 2048 of the text. With lead 2000 the SEEN-BY
  // mark starts at 2041 and has seven of its eight characters before the offset; with 2047 the CR
  // is the last byte before it and the LF the first after.
  for (size_t lead = 2000; lead <= 2050; ++lead) {
    const std::string text = std::string(lead, 'x') +
                             "\r\n--- \r * Origin: Point (2:5020/100.15)\r\n" +
                             "SEEN-BY: 5020/1\r\x01PATH: 5020/1\r";
    Message held = Echo();
    held.hdr.set_orig(A(2, 5020, 100, 15));
    SetText(held, text);
    // A copy of the held message, so text_length is already right; clearing the text below does
    // not change it.
    Message spilled = held;
    const std::string spill = dir / "tempsqd.$$$";
    WriteFile(spill, names + text);
    spilled.text.clear();
    spilled.spilled = true;
    spilled.spill_path = spill;
    spilled.spill_offset = names.size();
    const std::string want = WriteOne(A(2, 5020, 1), held);
    EXPECT_EQ(WriteOne(A(2, 5020, 1), spilled), want) << "text of " << lead << " bytes before CR";
    // Checks the reference result itself, since the comparison above would also hold if both ways
    // were wrong alike.
    EXPECT_NE(want.find(" * Origin: Point (2:5020/100.0) \r"), std::string::npos) << want;
    EXPECT_EQ(want.find("SEEN-BY: 5020/1\r"), std::string::npos) << "the old SEEN-BY went";
  }
}

TEST_F(PacketWriterTest, PacketWithoutTerminatorIsAppendedTo) {
  // A packet left by an earlier run that ends with its message's NUL only.
  PacketHeader2Plus h;
  h.origin = A(2, 5020, 100);
  h.destination = A(2, 5020, 1);
  std::vector<uint8_t> bytes = h.Encode();
  PackedMessageHeader ph;
  ph.SetDateText("13 Dec 26  10:00:00");
  ph.EncodeTo(bytes);
  // The last NUL ends the text, and no zero word follows as a terminator. A writer that always
  // stepped back two bytes would cut into "Text\r".
  for (char c : std::string("To\0From\0Subj\0Text\r\0", 19))
    bytes.push_back(static_cast<uint8_t>(c));
  std::string path = dir / "0000abcd.out";
  test::WriteBytes(path, bytes);
  Packet old;
  old.path = path;
  old.origin = h.origin;
  old.link = h.destination;
  // Tells the writer that the file already has its header; otherwise a second one would land in
  // the middle of the packet.
  old.header_written = true;
  Packet& p = list.Append(std::move(old));
  ASSERT_TRUE(OpenPacketFile(run.files, p));
  Message m = Echo();
  Write(p, m);
  p.file.Close();
  WrittenPacket w = Read(p);
  ASSERT_TRUE(w.ok);
  ASSERT_EQ(w.messages.size(), 2u);
  EXPECT_EQ(w.messages[0].text, "Text\r");
  EXPECT_EQ(w.messages[1].subject, "Test");
}

TEST_F(PacketWriterTest, BackupPacketTakesTheMessageAsItCame) {
  cfg.log_file = dir / "k.log";
  run.log.Configure(cfg.log_file, 3, false, false);
  run.log.Open();
  std::string path = dir / "kvbackup.tkp";
  Message m = Echo();
  SetText(m, "Hello\rSEEN-BY: 5020/1 7\r\x01PATH: 5020/1\r");
  // The packet is local to the round, so its file is closed before the next round opens the same
  // path, and before the result is read. The second round must add to the file and not start it
  // again.
  for (int i = 0; i < 2; ++i) {
    Packet p = OpenBackupPacket(run.files, path, A(2, 5020, 1), A(2, 5020, 100), "PW");
    // A backup belongs to no echo area, so the area may be null for this kind.
    PacketWriter(run.io(), cfg, serials).Write(p, nullptr, m, WriteKind::kBackup, kNow);
  }
  WrittenPacket w = ParseWrittenPacket(ReadBytes(path));
  ASSERT_TRUE(w.ok);
  EXPECT_EQ(w.header.origin, A(2, 5020, 1));
  EXPECT_EQ(w.header.destination, A(2, 5020, 100));
  EXPECT_EQ(w.header.password, "PW");
  ASSERT_EQ(w.messages.size(), 2u);
  EXPECT_EQ(w.messages[1].text,
            "AREA:FIDO.TEST\r\x01MSGID: 2:5020/100 1234abcd\r"
            "Hello\rSEEN-BY: 5020/1 7\r\x01PATH: 5020/1\r");
  std::string log = ReadFile(dir / "k.log");
  EXPECT_NE(log.find(" ??? Create temporary packet"), std::string::npos) << log;
  // The temporary line does not contain this text, as "temporary" stands between the two words, so
  // both checks can hold together.
  EXPECT_EQ(log.find("Create packet"), std::string::npos) << log;
}

}  // namespace
}  // namespace kv
