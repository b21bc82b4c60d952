/*
 * Checks how netmail in memory becomes numbered .msg files, by writing messages into temporary
 * directories and decoding the files again. The fixture links a writer to a configuration, an area
 * index, an MSGID counter and an I/O layer that can inject faults. A test either calls Create with
 * explicit fields or fills the shared netmail buffer through Inbound and passes it to Write with a
 * mode. Both return the path of the new file, which ReadMsg splits into header and body. Because
 * the writer reads the live configuration, a test may change directories and switches right up to
 * the write.
 */
#include "msgbase/netmail_writer.h"
#include "ftn/point_link.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "config/area_store.h"
#include "config/config.h"
#include "ftn/msg_format.h"
#include "run/dates.h"
#include "run/fatal.h"
#include "support/fault_io.h"
#include "support/temp_dir.h"

namespace kv {
namespace {

using test::FileExists;
using test::ListDir;
using test::ReadBytes;
using test::TempDir;
using test::WriteFile;

// A stored message as the tests compare it. The body still holds the kludge lines in front of the
// text, so one string comparison checks their order as well as their content.
struct MsgFile {
  MsgFileHeader h;
  std::string body;  // everything after the header, the final NUL excluded
};

// The checks in here are EXPECTs because ASSERT cannot be used in a function that returns a value.
// A file too short to hold a header and the final NUL therefore yields a default MsgFile, and the
// caller's own comparisons go on from there.
MsgFile ReadMsg(const std::string& path) {
  MsgFile f;
  std::vector<uint8_t> bytes = ReadBytes(path);
  EXPECT_GT(bytes.size(), MsgFileHeader::kEncodedSize) << path;
  if (bytes.size() <= MsgFileHeader::kEncodedSize) return f;
  EXPECT_TRUE(f.h.DecodeFrom(bytes)) << path;
  EXPECT_EQ(bytes.back(), 0) << path << ": must end with NUL";
  // The size check above guarantees at least one byte after the header, so `end() - 1` never falls
  // before the start of the range. A file with just the NUL after its header gives an empty body.
  f.body.assign(bytes.begin() + MsgFileHeader::kEncodedSize, bytes.end() - 1);
  EXPECT_EQ(f.body.find('\0'), std::string::npos) << path << ": one NUL only, at the end";
  return f;
}

// The serial of the first MSGID line of a body, or -1.
long long MsgidSerial(const std::string& body) {
  // The searched prefix is 8 characters long, so `p + 8` below is the first character of the
  // address, and the next blank is the one between address and serial.
  size_t p = body.find("\x01MSGID: ");
  if (p == std::string::npos) return -1;
  size_t blank = body.find(' ', p + 8);
  size_t cr = body.find('\r', p);
  std::string serial = body.substr(blank + 1, cr - blank - 1);
  // Only eight lower-case hex digits count as a serial. The result is a long long so that even
  // ffffffff stays positive and cannot be confused with the -1 for failure.
  if (serial.size() != 8 || serial.find_first_not_of("0123456789abcdef") != std::string::npos)
    return -1;
  return std::stoll(serial, nullptr, 16);
}

// The fields are zone, net, node and point. The fixture registers the first two as our own
// addresses. kPointLink shares their node but is known only as a link, and kRemote lies in another
// net of the same zone.
constexpr FtnAddress kMain{2, 5020, 1, 0};
constexpr FtnAddress kOurPoint{2, 5020, 1, 5};
constexpr FtnAddress kPointLink{2, 5020, 1, 15};
constexpr FtnAddress kRemote{2, 5030, 7, 0};
constexpr char kDate[] = "05 Jan 99  12:00:06";

class NetmailWriterTest : public ::testing::Test {
 protected:
  // Sets up two netmail directories, two own addresses, one point link and three areas. Tests rely
  // on the order in which the areas are added, since they name an area by its position.
  NetmailWriterTest() {
    run.program_dir = tmp.path();
    run.files.set_program_dir(tmp.path());
    run.files.MakeDirPath(in_dir);
    run.files.MakeDirPath(out_dir);
    cfg.addresses.Add(kMain);
    cfg.addresses.Add(kOurPoint);
    // The tags differ in case from the areas added below ("NETIN" against "NetIn"), so the toss
    // counts checked by the tests also show that the lookup ignores case.
    cfg.netmail_inbound = "NETIN";
    cfg.netmail_outbound = "NETOUT";
    cfg.netmail_inbound_dir = in_dir;
    cfg.netmail_outbound_dir = out_dir;
    LinkRecord boss;
    boss.address.address = kPointLink;
    // This flag makes the writer replace the link's point number with 0. Without it, mail from
    // point 15 would be treated like mail from any other point.
    boss.point_link = true;
    cfg.links.push_back(boss);
    // An echo area that shares the outbound tag comes first: only the
    // NetArea entry counts.
    AddArea("NETOUT", kEchoArea);
    AddArea("NetIn", kNetArea);   // position 1
    AddArea("netout", kNetArea);  // position 2
  }

  // Appends to the index in memory only. The position of an entry is the number of entries added
  // before it.
  void AddArea(const std::string& tag, int16_t type) {
    AreaIndexEntry e;
    e.tag = tag;
    e.type = type;
    store.index().Append(e);
  }
  // The count of messages stored in an area. Tests compare it before and after a write, because
  // several cases in one test share an area.
  uint16_t Tossed(size_t pos) const { return store.index()[pos].tossed; }

  // An inbound netmail in the netmail buffer, as the toss hands it over.
  Message& Inbound(const FtnAddress& orig, const FtnAddress& dest, uint16_t attribute) {
    Message& m = netmail;
    // The whole buffer is replaced, so spill settings, kludges or a changed attribute from an
    // earlier case cannot leak into the next message.
    m = Message(BufferKind::kNetmail);
    m.hdr.set_orig(orig);
    m.hdr.set_dest(dest);
    m.hdr.attribute = attribute;
    // A cost other than zero, so that a test can see the writer storing 0 in its place.
    m.hdr.cost = 9;
    m.hdr.date = kDate;
    m.hdr.written = 0x600C2625;
    m.hdr.arrived = 0x600D2626;
    m.from = "Sender";
    m.to = "Receiver";
    m.subject = "Hello";
    m.kludges = {{"\x01INTL 2:5020/1 2:5030/7", false}, {"\x01MSGID: 2:5030/7 1234abcd", false}};
    m.text = "Line one\rLine two\r";
    m.text_length = m.text.size();
    return m;
  }

  // Writes the netmail buffer with the inputs in `inputs`; returns the path.
  std::string Write(NetmailMode mode) { return writer.Write(netmail, mode, inputs); }

  // The order of these members matters, as C++ initialises them in the order of declaration: the
  // paths need `tmp`, `run` needs `io`, and `writer` needs everything declared between `tmp` and
  // itself.
  TempDir tmp;
  std::string in_dir = tmp / "netin/";
  std::string out_dir = tmp / "netout/";
  test::FaultIo io;
  kv::Run run{io};
  Config cfg;
  AreaStore store;
  MsgidCounter ids;
  NetmailWriter writer{run.io(), cfg, store, ids, tmp.path()};
  Message netmail{BufferKind::kNetmail};
  // Kept for the whole test, so settings made for one write are still there for the next one.
  NetmailInputs inputs;
};

// The number comes from the leading digits of names with the extension .msg in either case. Gaps
// are not filled: 1 and 7 give 8. "12abc.msg" counts as 12 and gives 13, while "readme.msg" counts
// for nothing.
TEST_F(NetmailWriterTest, FileNumberIsOneAboveTheLargest) {
  struct Case {
    const char* name;
    std::vector<std::string> existing;
    const char* expected;
  } cases[] = {
      {"empty directory", {}, "1.msg"},
      {"gap and a name without digits", {"1.msg", "7.msg", "readme.msg"}, "8.msg"},
      {"digits then letters, upper-case extension", {"12abc.msg", "3.MSG"}, "13.msg"},
      {"other extensions do not count", {"2.msg", "40.txt", "41.pkt"}, "3.msg"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    for (const std::string& n : c.existing) WriteFile(dir / n, "x");
    cfg.netmail_outbound_dir = dir.path();
    std::string path = writer.Create(netmail, kMain, kRemote, "Me", "You", "Subj", 0, "", "");
    EXPECT_EQ(path, dir / c.expected) << c.name;
    EXPECT_TRUE(FileExists(dir / c.expected)) << c.name;
  }
  // A directory that does not exist is treated like an empty one and does not raise an error here.
  EXPECT_EQ(NextMsgNumber(run.files, tmp / "missing/"), 1u);
}

// A message is first written under a work name and gets its number afterwards. With 1 and 7
// present the next number would be 8, but 8.msg appears during the writing, so the message must
// end up as 9.msg.
TEST_F(NetmailWriterTest, FileCreatedMeanwhileByAnotherProgramIsNotOverwritten) {
  WriteFile(out_dir + "1.msg", "a");
  WriteFile(out_dir + "7.msg", "b");
  // Another program writes 8.msg after the directory was scanned.
  // While the new message is being written (its work copy created).
  io.before_open = [&](const std::string& path, int flags) {
    // The hook acts on the exclusive creation of the work file alone, and the existence check
    // keeps it from writing the other program's file twice.
    if ((flags & O_EXCL) && path == out_dir + kNetmailWorkName && !FileExists(out_dir + "8.msg"))
      WriteFile(out_dir + "8.msg", "editor's message");
  };
  std::string path = writer.Create(netmail, kMain, kRemote, "Me", "You", "Subj", 0, "", "Text\r");
  EXPECT_EQ(path, out_dir + "9.msg");
  EXPECT_EQ(test::ReadFile(out_dir + "8.msg"), "editor's message");
  const std::string body = ReadMsg(out_dir + "9.msg").body;
  // The CR in front of "Text" ends the last kludge line, which shows that the text begins on a
  // line of its own.
  EXPECT_TRUE(body.ends_with("\rText\r")) << body;
}

TEST_F(NetmailWriterTest, CreatedNetmailHasExactHeaderAndBody) {
  const time_t before = std::time(nullptr);
  // The arguments after the two addresses are sender, recipient, subject, attribute, extra kludges
  // and text. The kludge literal is split after \x01 because F is a hex digit and would otherwise
  // be read as part of the escape.
  std::string path = writer.Create(netmail, FtnAddress{2, 5020, 1, 0}, FtnAddress{1, 100, 200, 0},
                                   "ArcMail", "SysOp", "/out/0000abcd.mo0", 0x0191,
                                   "\x01"
                                   "FLAGS TFS",
                                   "");
  const time_t after = std::time(nullptr);
  ASSERT_EQ(path, out_dir + "1.msg");
  MsgFile f = ReadMsg(path);
  EXPECT_EQ(f.h.from, "ArcMail");
  EXPECT_EQ(f.h.to, "SysOp");
  EXPECT_EQ(f.h.subject, "/out/0000abcd.mo0");
  EXPECT_EQ(f.h.times_read, 0);
  EXPECT_EQ(f.h.dest_node, 200);
  EXPECT_EQ(f.h.orig_node, 1);
  EXPECT_EQ(f.h.cost, 0);
  EXPECT_EQ(f.h.orig_net, 5020);
  EXPECT_EQ(f.h.dest_net, 100);
  EXPECT_EQ(f.h.reply_to, 0);
  EXPECT_EQ(f.h.attribute, 0x0191);
  EXPECT_EQ(f.h.next_reply, 0);
  // No date given: the time of writing.
  bool date_now = false;
  // The clock may move on during the call, so each second from `before` to `after` is accepted as
  // the time of writing.
  for (time_t t = before; t <= after; ++t) date_now = date_now || f.h.date == FtsDateOf(t);
  EXPECT_TRUE(date_now) << f.h.date;

  const long long serial = MsgidSerial(f.body);
  // The bounds are the clock readings plus one, in line with a counter that starts at 1 and stands
  // at 2 after this one message.
  EXPECT_GE(serial, static_cast<long long>(before) + 1);
  EXPECT_LE(serial, static_cast<long long>(after) + 1);
  // Generated kludges come first, MSGID before INTL, and the caller's kludge follows. INTL names
  // the destination before the origin and leaves out the points, while MSGID shows the point even
  // when it is 0.
  EXPECT_EQ(f.body, "\x01MSGID: 2:5020/1.0 " + MsgidSerialText(static_cast<uint32_t>(serial)) +
                        "\r\x01INTL 1:100/200 2:5020/1\r\x01"
                        "FLAGS TFS\r");
  EXPECT_EQ(ids.next, 2u);

  // The header bytes after the names' and date's NULs are zero.
  std::vector<uint8_t> bytes = ReadBytes(path);
  // The sender's name is the first header field, so its index is also its byte offset: "ArcMail"
  // fills bytes 0 to 6, and zeros are required from byte 7 to the end of the field.
  for (size_t i = std::strlen("ArcMail"); i < MsgFileHeader::kNameWidth; ++i)
    EXPECT_EQ(bytes[i], 0) << "from byte " << i;
  for (size_t i = MsgFileHeader::kDateOffset + kFtsDateLength; i < MsgFileHeader::kTimesReadOffset;
       ++i)
    EXPECT_EQ(bytes[i], 0) << "date byte " << i;
}

// INTL is written when the zones differ or ForceINTL is set, FMPT for a sender's point and TOPT
// for a recipient's point. A point link is the exception: its 15 becomes 0 in the MSGID, and no
// FMPT line is written.
TEST_F(NetmailWriterTest, GeneratedKludgesFollowZonesPointsAndPointLinks) {
  struct Case {
    const char* name;
    FtnAddress orig;
    FtnAddress dest;
    bool force_intl;
    const char* msgid_addr;
    const char* after_msgid;
  } cases[] = {
      {"zone 2 to zone 1",
       {2, 5020, 1, 0},
       {1, 100, 200, 0},
       false,
       "2:5020/1.0",
       "\x01INTL 1:100/200 2:5020/1\r"},
      {"within zone 2", {2, 5020, 1, 0}, {2, 5030, 7, 0}, false, "2:5020/1.0", ""},
      {"within zone 2, ForceINTL",
       {2, 5020, 1, 0},
       {2, 5030, 7, 0},
       true,
       "2:5020/1.0",
       "\x01INTL 2:5030/7 2:5020/1\r"},
      {"from our point",
       {2, 5020, 1, 5},
       {2, 5030, 7, 0},
       false,
       "2:5020/1.5",
       "\x01"
       "FMPT 5\r"},
      {"to a point", {2, 5020, 1, 0}, {2, 5030, 7, 3}, false, "2:5020/1.0", "\x01TOPT 3\r"},
      {"from a point link to a point",
       {2, 5020, 1, 15},
       {2, 5030, 7, 3},
       false,
       "2:5020/1.0",
       "\x01TOPT 3\r"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    cfg.netmail_outbound_dir = dir.path();
    cfg.force_intl = c.force_intl;
    std::string path = writer.Create(netmail, c.orig, c.dest, "Me", "You", "Subj", 0, "", "T\r");
    MsgFile f = ReadMsg(path);
    // The serial depends on the clock, so only the MSGID line's start is compared here, and
    // everything after its CR is compared exactly below.
    const std::string msgid = "\x01MSGID: " + std::string(c.msgid_addr) + " ";
    ASSERT_TRUE(f.body.starts_with(msgid)) << c.name << ": " << f.body;
    const size_t cr = f.body.find('\r');
    EXPECT_EQ(f.body.substr(cr + 1), std::string(c.after_msgid) + "T\r") << c.name;
  }
}

// Mail to one of our own addresses goes to the inbound directory and loses its in-transit flag.
// All other mail goes to the outbound directory with the flag kept. Point 6 of our node is not a
// registered address, so it counts as transit although point 5 does not.
TEST_F(NetmailWriterTest, DirectoryAndAttributeFollowTheDestination) {
  struct Case {
    const char* name;
    FtnAddress dest;
    const std::string& dir;
    uint16_t attribute;
    size_t area;
  } cases[] = {
      {"to our point address", kOurPoint, in_dir, kAttrPrivate, 1},
      {"to our main address", kMain, in_dir, kAttrPrivate, 1},
      {"in transit", kRemote, out_dir, kAttrPrivate | kAttrInTransit, 2},
      {"to a point of another node", FtnAddress{2, 5020, 1, 6}, out_dir,
       kAttrPrivate | kAttrInTransit, 2},
  };
  for (const Case& c : cases) {
    const uint16_t tossed_before = Tossed(c.area);
    Inbound(kRemote, c.dest, kAttrPrivate | kAttrInTransit);
    const std::string path = Write(NetmailMode::kInbound);
    ASSERT_TRUE(FileExists(path)) << c.name;
    EXPECT_EQ(DirName(path), c.dir) << c.name;
    // Target must name the same directory and area that Write has just used, so the two cannot
    // drift apart.
    EXPECT_EQ(writer.Target(netmail.hdr).dir, c.dir) << c.name;
    EXPECT_EQ(writer.Target(netmail.hdr).area_pos, static_cast<long>(c.area)) << c.name;
    MsgFile f = ReadMsg(path);
    EXPECT_EQ(f.h.attribute, c.attribute) << c.name;
    // The writer changes the attribute in the caller's buffer too, not only in the file.
    EXPECT_EQ(netmail.hdr.attribute, c.attribute) << c.name;
    EXPECT_EQ(Tossed(c.area), tossed_before + 1) << c.name;
  }
  EXPECT_EQ(Tossed(0), 0) << "the echo area of the same tag";
}

TEST_F(NetmailWriterTest, InboundNetmailKeepsItsOwnKludgesAndHeader) {
  Inbound(kRemote, kMain, kAttrPrivate);
  MsgFile f = ReadMsg(Write(NetmailMode::kInbound));
  EXPECT_EQ(f.h.from, "Sender");
  EXPECT_EQ(f.h.to, "Receiver");
  EXPECT_EQ(f.h.subject, "Hello");
  EXPECT_EQ(f.h.date, kDate);
  EXPECT_EQ(f.h.orig_net, 5030);
  EXPECT_EQ(f.h.orig_node, 7);
  EXPECT_EQ(f.h.dest_net, 5020);
  EXPECT_EQ(f.h.dest_node, 1);
  // The buffer held a cost of 9, which is not passed on.
  EXPECT_EQ(f.h.cost, 0);
  EXPECT_EQ(f.h.date_written, 0x600C2625u);
  EXPECT_EQ(f.h.date_arrived, 0x600D2626u);
  // The kludges keep their order, and each gets the CR that it lacked in the buffer.
  EXPECT_EQ(f.body,
            "\x01INTL 2:5020/1 2:5030/7\r\x01MSGID: 2:5030/7 1234abcd\rLine one\rLine two\r");
  EXPECT_EQ(ids.next, 1u) << "no MSGID generated for inbound netmail";
}

// Names keep 35 characters and the subject 71, which leaves room for a NUL in header fields of 36
// and 72 bytes. The 36-character recipient is the shortest name that gets cut.
TEST_F(NetmailWriterTest, NamesAreCutAndAnEmptyDateBecomesNow) {
  Message& m = Inbound(kRemote, kMain, 0);
  m.from = std::string(40, 'f');
  m.to = std::string(36, 't');
  m.subject = std::string(80, 's');
  m.hdr.date.clear();
  const time_t before = std::time(nullptr);
  MsgFile f = ReadMsg(Write(NetmailMode::kInbound));
  const time_t after = std::time(nullptr);
  EXPECT_EQ(f.h.from, std::string(35, 'f'));
  EXPECT_EQ(f.h.to, std::string(35, 't'));
  EXPECT_EQ(f.h.subject, std::string(71, 's'));
  bool date_now = false;
  for (time_t t = before; t <= after; ++t) date_now = date_now || f.h.date == FtsDateOf(t);
  EXPECT_TRUE(date_now) << f.h.date;
}

// Each trace of point 15 is changed: the FMPT line is dropped, and the MSGID and origin lines get
// point 0, with the domain kept. The PID kludge already ends in a CR and must not get a second
// one.
TEST_F(NetmailWriterTest, PointLinkMessageLeavesAsFromItsBoss) {
  Message& m = Inbound(kPointLink, kRemote, 0);
  m.kludges = {{"\x01INTL 2:5030/7 2:5020/1", false},
               {"\x01"
                "FMPT 15",
                false},
               {"\x01MSGID: 2:5020/1.15@fidonet 0badcafe", false},
               {"\x01PID: Editor 1.0\r", false}};
  m.text = "Hi\r * Origin: My point (2:5020/1.15)\r--- quoted\r";
  MsgFile f = ReadMsg(Write(NetmailMode::kInbound));
  EXPECT_EQ(f.body,
            "\x01INTL 2:5030/7 2:5020/1\r\x01MSGID: 2:5020/1.0@fidonet 0badcafe\r"
            "\x01PID: Editor 1.0\rHi\r * Origin: My point (2:5020/1.0) \r--- quoted\r");
}

// The origin line keeps its length, with blanks before the line end making up for the digits
// removed: ".15" becomes ".0" and one blank, ".123" becomes ".0" and two. A MSGID line is simply
// shortened, and only its address is examined, so a dot in the serial stays as it is.
TEST(ZeroPointTest, OriginLinesAndMsgidAddresses) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  } origin_cases[] = {
      {"two-digit point, padded", " * Origin: X (2:5020/1.15)\r", " * Origin: X (2:5020/1.0) \r"},
      {"one-digit point", " * Origin: X (2:5020/1.5)", " * Origin: X (2:5020/1.0)"},
      {"domain after the point", " * Origin: X (2:5020/1.123@fidonet)\n",
       " * Origin: X (2:5020/1.0@fidonet)  \n"},
      {"no point", " * Origin: X (2:5020/1)\r", " * Origin: X (2:5020/1)\r"},
      {"last parenthesis counts", " * Origin: A (b) (2:5020/1.77)\r",
       " * Origin: A (b) (2:5020/1.0) \r"},
      {"quoted, not at line start", "> * Origin: X (2:5020/1.15)\r",
       "> * Origin: X (2:5020/1.15)\r"},
      {"second line", "text (1:2/3.4)\r * Origin: X (2:5020/1.15)",
       "text (1:2/3.4)\r * Origin: X (2:5020/1.0) "},
  };
  for (const Case& c : origin_cases) {
    std::string s = c.in;
    // Works in place on the whole text, unlike ZeroMsgidPoint, which returns the changed line.
    ZeroOriginPoints(s);
    EXPECT_EQ(s, c.out) << c.name;
  }
  Case msgid_cases[] = {
      {"point", "\x01MSGID: 2:5020/1.15 0badcafe", "\x01MSGID: 2:5020/1.0 0badcafe"},
      {"no point", "\x01MSGID: 2:5020/1 0badcafe", "\x01MSGID: 2:5020/1 0badcafe"},
      {"not a MSGID", "\x01REPLY: 2:5020/1.15 0badcafe", "\x01REPLY: 2:5020/1.15 0badcafe"},
      {"serial with a dot is not touched", "\x01MSGID: 2:5020/1 a/b.12",
       "\x01MSGID: 2:5020/1 a/b.12"},
  };
  for (const Case& c : msgid_cases) EXPECT_EQ(ZeroMsgidPoint(c.in), c.out) << c.name;
}

// A long text in the inbound spill file: the three names first, then the
// text, more than one copy block long.
struct SpillCase {
  const char* name;
  const FtnAddress orig;
  std::string text;
  // The text as it must appear in the message, equal to `text` unless an origin point has to be
  // zeroed.
  std::string expected;
};

TEST_F(NetmailWriterTest, SpilledTextIsCopiedAfterItsThreeNames) {
  std::string lines;
  // At least 5000 bytes, so that the copy needs more than two blocks of 2048.
  for (int i = 0; lines.size() < 5000; ++i) lines += "Line " + std::to_string(i) + " of text\r";
  // An origin line that crosses the first 2048-byte block boundary.
  const std::string pad(2031, 'p');
  // The pad and its CR take 2032 bytes and " * Origin: Long " another 16, so the block boundary at
  // 2048, counted from the start of the text, falls just before the parenthesis. A search confined
  // to single blocks would see the line start and the address separately and miss the point.
  std::string straddling = pad + "\r * Origin: Long (2:5020/1.15)\r" + lines;
  std::string straddling_fixed = pad + "\r * Origin: Long (2:5020/1.0) \r" + lines;
  // The first case has a point in its origin line but does not come from a point link, so the line
  // must stay unchanged. The last has no CR in 7000 bytes, so the copy cannot depend on finding a
  // line end in a block.
  SpillCase cases[] = {
      {"plain", kRemote, lines + " * Origin: X (2:5030/7.15)\r",
       lines + " * Origin: X (2:5030/7.15)\r"},
      {"point link, origin line across blocks", kPointLink, straddling, straddling_fixed},
      {"no line end at all", kRemote, std::string(7000, 'x'), std::string(7000, 'x')},
  };
  for (const SpillCase& c : cases) {
    // The length has to be given, because the string would otherwise end at the first NUL. The
    // names take 9, 7 and 6 bytes with their NULs, 22 in all.
    const std::string names = std::string("Receiver\0Sender\0Hello\0", 22);
    const std::string spill = tmp / "temppkt.$$$";
    // A stale tail from an earlier, longer message must not be copied.
    WriteFile(spill, names + c.text + "STALE TAIL");
    Message& m = Inbound(c.orig, kRemote, 0);
    m.kludges = {{"\x01MSGID: 2:5030/7 1234abcd", false}};
    m.text.clear();
    // For a spilled message the text comes from the file, starting at `spill_offset` and running
    // for `text_length` bytes. The offset skips the names, and the length keeps the stale tail
    // out.
    m.spilled = true;
    m.spill_path = spill;
    m.spill_offset = names.size();
    m.text_length = c.text.size();
    MsgFile f = ReadMsg(Write(NetmailMode::kInbound));
    EXPECT_EQ(f.body, "\x01MSGID: 2:5030/7 1234abcd\r" + c.expected) << c.name;
  }
}

// In this mode the text comes from a file and the writer generates the kludges. The order is
// MSGID, TOPT for point 2, FLAGS DIR, the file's text and then the closing line, whose own leading
// CR makes the blank line before it.
TEST_F(NetmailWriterTest, WorkFileTextWithFlagsDirAndClosingLine) {
  WriteFile(tmp / "reply.$$$", "Area list follows\r");
  inputs.work_file = tmp / "reply.$$$";
  inputs.flags_dir = true;
  inputs.closing_line = "\r--- Kelvane 1.0.0\r";
  Message& m = Inbound(kMain, FtnAddress{2, 5030, 7, 2}, kAttrPrivate);
  m.kludges.clear();
  m.hdr.date.clear();
  MsgFile f = ReadMsg(Write(NetmailMode::kWorkFile));
  // The serial is taken from the message itself since it depends on the clock. If none were found,
  // the -1 would turn into ffffffff and the comparison below would fail.
  const std::string serial = MsgidSerialText(static_cast<uint32_t>(MsgidSerial(f.body)));
  EXPECT_EQ(f.body, "\x01MSGID: 2:5020/1.0 " + serial +
                        "\r\x01TOPT 2\r\x01"
                        "FLAGS DIR\rArea list follows\r\r--- Kelvane 1.0.0\r");

  // The same inputs do not touch an inbound message.
  Inbound(kRemote, kMain, 0);
  EXPECT_EQ(ReadMsg(Write(NetmailMode::kInbound)).body,
            "\x01INTL 2:5020/1 2:5030/7\r\x01MSGID: 2:5030/7 1234abcd\rLine one\rLine two\r");
}

// A carbon rule that moves a netmail and the netmail duplicate check are
// the toss's: the writer writes every message it is given, whatever those
// settings say (the toss tests check that it is not given such messages).
TEST_F(NetmailWriterTest, WriterWritesEveryMessageItIsGiven) {
  cfg.carbon_from_netmail = true;
  cfg.netmail_dupes = true;
  cfg.duplicates = cfg.duplicates_keyword = 100;
  CarbonRule move;
  // The rule names the recipient that Inbound sets, so it really applies to the messages written
  // here.
  move.name = "Receiver";
  move.area = "PERSONAL";
  move.kind = 1;
  move.move = true;
  cfg.carbon_rules.push_back(move);
  // kInbound comes twice with the same magic, so the second message is a true repeat and must
  // still get a file of its own.
  for (NetmailMode mode : {NetmailMode::kInbound, NetmailMode::kInbound, NetmailMode::kMemory,
                           NetmailMode::kWorkFile}) {
    const size_t files_before = ListDir(in_dir).size();
    const uint16_t tossed_before = Tossed(1);
    Message& m = Inbound(kRemote, kMain, 0);
    m.magic = 0x1234;
    const std::string path = Write(mode);
    EXPECT_TRUE(FileExists(path)) << static_cast<int>(mode);
    EXPECT_EQ(ListDir(in_dir).size(), files_before + 1) << static_cast<int>(mode);
    EXPECT_EQ(Tossed(1), tossed_before + 1) << static_cast<int>(mode);
  }
  EXPECT_FALSE(FileExists(in_dir + "dupcheck")) << "the writer keeps no netmail dupe ring";
}

TEST_F(NetmailWriterTest, SemaphoreIsCreatedAfterWriting) {
  cfg.netmail_semaphore = tmp / "flags/netmail.now";
  // The writer is given a directory that exists, so that only the semaphore file itself has to be
  // created.
  run.files.MakeDirPath(tmp / "flags/");
  Inbound(kRemote, kMain, 0);
  Write(NetmailMode::kInbound);
  EXPECT_TRUE(FileExists(tmp / "flags/netmail.now"));
}

TEST_F(NetmailWriterTest, RunEndingMidwayLeavesNoPartialMessage) {
  Inbound(kRemote, kMain, 0);
  // The header and kludges, then the disk is full.
  io.Fail({test::Op::kWrite, ENOSPC, 1, -1, {}});
  // Starts as kNone so that a write that raises no error fails the comparison below.
  FatalCode code = FatalCode::kNone;
  try {
    Write(NetmailMode::kInbound);
  } catch (const Fatal& e) {
    code = e.code();
  }
  EXPECT_EQ(code, FatalCode::kReadWrite);
  // The directory must hold neither a numbered message nor the work file, so the writer has to
  // remove its work file when an error ends the write.
  EXPECT_TRUE(ListDir(in_dir).empty());
}

// The directory is never created, so the first open fails. The error names the work file because
// that is opened before any numbered name is used.
TEST_F(NetmailWriterTest, UncreatableFileIsFatalError2) {
  cfg.netmail_inbound_dir = tmp / "no/such/dir/";
  Inbound(kRemote, kMain, 0);
  FatalCode code = FatalCode::kNone;
  std::string arg;
  try {
    Write(NetmailMode::kInbound);
  } catch (const Fatal& e) {
    code = e.code();
    arg = e.arg();
  }
  EXPECT_EQ(code, FatalCode::kOpenCreate);
  EXPECT_EQ(arg, tmp / "no/such/dir/" + kNetmailWorkName);
}

}  // namespace
}  // namespace kv
