/*
 * Builds packets byte by byte in memory, writes them to a temporary directory and checks what
 * PacketReader makes of them. Each test hands its bytes and, where needed, a configuration change
 * to the Reader fixture, which owns the files, the packet state and one message. ReadHeader comes
 * first and fills the packet state; Check then judges address and password from it, or Next reads
 * message after message. Damage shows up in the packet state and not in the message, so tests look
 * at both after a failed read.
 */
#include "inbound/packet_reader.h"

#include <gtest/gtest.h>

#include "msgbase/message_text.h"
#include "run/dates.h"
#include "support/packet_builder.h"
#include "support/temp_dir.h"

namespace kv {
namespace {

using test::BuildPacket;
using test::PacketType;
using test::TestMessage;

const FtnAddress kUs{2, 5020, 100, 0};
const FtnAddress kLink{2, 5020, 1, 0};

// One packet under test with what its reader works on. Members are built in this order and
// destroyed in reverse, so the directory outlives the files opened in it, and the reader goes
// before the configuration and files it was given.
struct Reader {
  test::TempDir dir;
  kv::Run run;
  Config cfg;
  File packet;
  File spill;
  std::unique_ptr<PacketReader> reader;
  PacketState ps;
  Message m{BufferKind::kInbound};

  explicit Reader(const std::vector<uint8_t>& bytes, size_t buffers = 2048,
                  std::function<void(Config&)> setup = {}) {
    cfg.addresses.Add(kUs);
    // A second address of ours, with point 5, lets the header test tell a known point from an
    // unknown one: a 2.2 packet to point 5 is accepted, a 2+ packet to point 7 is refused under
    // Secure.
    cfg.addresses.Add(FtnAddress{2, 5020, 100, 5});
    cfg.duplicates = 100;
    cfg.duplicates_keyword = 100;
    // Runs after the defaults, so a test can override them, and before the reader is made, so the
    // reader starts with the final configuration.
    if (setup) setup(cfg);
    run.work_dir = dir.path();
    test::WriteBytes(dir / "in.pkt", bytes);
    packet = run.files.OpenExisting(dir / "in.pkt", Files::kMustExist);
    spill = run.files.OpenOrCreate(dir / "temppkt.$$$");
    reader = std::make_unique<PacketReader>(run.io(), cfg, packet, spill, buffers, "kelvane");
  }
  // Every call reads into the same m and ps: check a message before asking for the next one.
  // Damage noted in ps is still there to be checked after the call that returned false.
  bool Next() { return reader->Next(m, ps); }
  // Gathers the text chunk by chunk through run.files, so it gives the whole text of a spilled
  // message as well as of one held in memory.
  std::string Text() {
    std::string t;
    ForEachTextChunk(run.files, m, 4096, [&](std::string_view s) { t.append(s); });
    return t;
  }
};

TEST(PacketReader, HeaderVariantsAndAcceptance) {
  struct Case {
    const char* name;
    FtnAddress dest;
    PacketType type;
    bool secure;
    PacketCheck expect;
  } cases[] = {
      {"2+ for us", kUs, PacketType::k2Plus, true, PacketCheck::kAccepted},
      {"type 2 to our point: points are not compared",
       {2, 5020, 100, 7},
       PacketType::k2,
       true,
       PacketCheck::kAccepted},
      {"2+ to an unknown point refused with Secure",
       {2, 5020, 100, 7},
       PacketType::k2Plus,
       true,
       PacketCheck::kNotForUs},
      {"2.2 to our point", {2, 5020, 100, 5}, PacketType::k22, true, PacketCheck::kAccepted},
      {"foreign address without Secure is tossed",
       {1, 1, 1, 0},
       PacketType::k2Plus,
       false,
       PacketCheck::kAccepted},
      {"foreign address with Secure",
       {1, 1, 1, 0},
       PacketType::k2Plus,
       true,
       PacketCheck::kNotForUs},
  };
  for (const Case& c : cases) {
    // The packets hold no messages, since acceptance is decided from the header alone. Check needs
    // the state that ReadHeader fills, hence the order below.
    Reader r(BuildPacket(kLink, c.dest, "", {}, c.type), 2048,
             [&](Config& cfg) { cfg.secure = c.secure; });
    ASSERT_TRUE(r.reader->ReadHeader(r.ps)) << c.name;
    EXPECT_EQ(r.reader->Check(r.ps), c.expect) << c.name;
  }
}

TEST(PacketReader, Passwords) {
  struct Case {
    const char* name;
    std::string link_password;
    unsigned level;
    std::string packet_password;
    bool ignore_case;
    PacketCheck expect;
  } cases[] = {
      {"matching", "SECRET", 2, "SECRET", false, PacketCheck::kAccepted},
      {"wrong", "SECRET", 2, "OTHER", false, PacketCheck::kWrongPassword},
      {"letter case counts", "SECRET", 2, "secret", false, PacketCheck::kWrongPassword},
      {"PasswordIgnoreCase", "SECRET", 2, "secret", true, PacketCheck::kAccepted},
      {"level 1 does not require it", "SECRET", 1, "OTHER", false, PacketCheck::kAccepted},
      {"an empty link password accepts any", "", 2, "ANY", false, PacketCheck::kAccepted},
      {"eight characters", "ABCDEFGH", 2, "ABCDEFGH", false, PacketCheck::kAccepted},
  };
  for (const Case& c : cases) {
    Reader r(BuildPacket(kLink, kUs, c.packet_password, {}), 2048, [&](Config& cfg) {
      LinkRecord l;
      l.address.address = kLink;
      l.packet_password = c.link_password;
      // The level shares the options word with other bits and has to be shifted into place. At
      // level 2 a differing password refuses the packet; at level 1 "OTHER" passes against
      // "SECRET".
      l.options = c.level << kLinkOptLevelShift;
      cfg.links.push_back(l);
      cfg.password_ignore_case = c.ignore_case;
    });
    ASSERT_TRUE(r.reader->ReadHeader(r.ps)) << c.name;
    EXPECT_EQ(r.reader->Check(r.ps), c.expect) << c.name;
  }
}

TEST(PacketReader, AutoCreatePermission) {
  struct Case {
    bool global;
    // The link's mark wins over the global setting when it is not 0: -1 forbids and 1 permits.
    // With 0 the global setting decides, so {true, 0} gives true and {false, 0} gives false.
    int16_t link_mark;
    bool expect;
  } cases[] = {{true, 0, true}, {true, -1, false}, {false, 0, false}, {false, 1, true}};
  for (const Case& c : cases) {
    Reader r(BuildPacket(kLink, kUs, "", {}), 2048, [&](Config& cfg) {
      cfg.auto_create = c.global;
      LinkRecord l;
      l.address.address = kLink;
      l.autocreate = c.link_mark;
      cfg.links.push_back(l);
    });
    ASSERT_TRUE(r.reader->ReadHeader(r.ps));
    ASSERT_EQ(r.reader->Check(r.ps), PacketCheck::kAccepted);
    EXPECT_EQ(r.ps.autocreate, c.expect) << c.global << " " << c.link_mark;
  }
}

TEST(PacketReader, ShortHeaderAndEmptyPackets) {
  // A packet header takes 58 bytes, so 57 is the longest input that must still fail.
  Reader shortp(std::vector<uint8_t>(57, 0));
  EXPECT_FALSE(shortp.reader->ReadHeader(shortp.ps));
  Reader empty({});
  EXPECT_FALSE(empty.reader->ReadHeader(empty.ps));
  Reader nomsg(BuildPacket(kLink, kUs, "", {}));
  ASSERT_TRUE(nomsg.reader->ReadHeader(nomsg.ps));
  EXPECT_FALSE(nomsg.Next());
  EXPECT_FALSE(nomsg.ps.damaged) << "the terminator is no damage";
}

TEST(PacketReader, ReadsMessagesWithNamesKludgesAndSeenBy) {
  TestMessage a;
  a.area = "FIDO.TEST";
  a.kludges = {"MSGID: 2:5020/1 12345678"};
  a.body = "Line one\rLine two\r";
  a.seenby = "5020/1 100";
  a.path = "5020/1";
  // Longer than the 71 characters that are kept, so that the cut shows.
  a.subject = std::string(80, 's');
  TestMessage b;  // netmail
  b.to = "Sysop";
  // INTL names the destination first and the sender second, so the destination here is kUs.
  b.kludges = {"INTL 2:5020/100 2:5020/1"};
  Reader r(BuildPacket(kLink, kUs, "", {a, b}));
  ASSERT_TRUE(r.reader->ReadHeader(r.ps));
  ASSERT_TRUE(r.Next());
  EXPECT_EQ(r.m.area, "FIDO.TEST");
  EXPECT_FALSE(r.m.netmail);
  EXPECT_EQ(r.m.from, "Alice Sender");
  EXPECT_EQ(r.m.subject, std::string(71, 's')) << "the subject is cut to 71";
  EXPECT_EQ(r.m.msgid_serial, "12345678");
  EXPECT_EQ(r.m.hdr.date, "01 Jan 26  12:00:00");
  // The AREA line and the MSGID kludge are taken out of the text, while SEEN-BY and PATH stay
  // behind the body. Each body line is 9 bytes with its CR, which makes body_length 18; SeenByText
  // below returns what follows that point.
  EXPECT_EQ(r.m.text, "Line one\rLine two\rSEEN-BY: 5020/1 100\r\x01PATH: 5020/1\r");
  EXPECT_EQ(r.m.body_length, 18u) << "the stored body ends before SEEN-BY";
  EXPECT_NE(r.m.magic, 0u);
  EXPECT_EQ(r.m.hdr.orig(), (FtnAddress{2, 5020, 1, 0}));
  // control() describes the message read last, so it is checked before the next Next: true for
  // this echo message, false for the netmail after it.
  EXPECT_TRUE(r.reader->control().area_line);
  EXPECT_EQ(r.reader->SeenByText(r.m), "SEEN-BY: 5020/1 100\r\x01PATH: 5020/1\r");
  ASSERT_TRUE(r.Next());
  EXPECT_TRUE(r.m.netmail);
  EXPECT_FALSE(r.reader->control().area_line);
  EXPECT_EQ(r.m.to, "Sysop");
  EXPECT_EQ(r.m.hdr.dest(), kUs);
  EXPECT_FALSE(r.Next());
  EXPECT_FALSE(r.ps.damaged);
}

TEST(PacketReader, GarbageBetweenMessagesIsDamageButBothAreRead) {
  TestMessage a, b;
  a.area = b.area = "FIDO.TEST";
  a.subject = "first";
  b.subject = "second";
  std::vector<uint8_t> first = test::PackedMessage(a);
  std::vector<uint8_t> bytes = test::PacketHeaderBytes(kLink, kUs, "");
  bytes.insert(bytes.end(), first.begin(), first.end());
  // The offset of the first byte after the first message, which is where the garbage begins. The
  // reader must report this place, not the start of the second message three bytes later.
  size_t damage_at = bytes.size();
  bytes.insert(bytes.end(), {'x', 'y', 'z'});
  std::vector<uint8_t> second = test::PackedMessage(b);
  bytes.insert(bytes.end(), second.begin(), second.end());
  bytes.insert(bytes.end(), {0, 0});
  for (bool stop : {false, true}) {
    Reader r(bytes, 2048, [&](Config& c) { c.do_not_toss_if_damaged = stop; });
    ASSERT_TRUE(r.reader->ReadHeader(r.ps));
    ASSERT_TRUE(r.Next());
    EXPECT_EQ(r.m.subject, "first");
    // Without the option the reader skips the garbage and finds the second message. Both ways the
    // packet counts as damaged, at the same offset.
    EXPECT_EQ(r.Next(), !stop) << "DoNotTossIfDamaged stops at the damage";
    if (!stop) {
      EXPECT_EQ(r.m.subject, "second");
    }
    EXPECT_TRUE(r.ps.damaged);
    EXPECT_EQ(r.ps.damage_offset, damage_at);
  }
}

TEST(PacketReader, DateRepairs) {
  struct Case {
    std::string raw;
    // False only skips the stamp check below; it does not assert that the stamp differs.
    bool keeps_stamp;  // the written stamp comes from the date itself
    std::string date;  // expected date text, empty: the current time
  } cases[] = {
      {"05 Jan 99  12:00:06", true, "05 Jan 99  12:00:06"},
      {"01 Jan 100  12:00:00", true, "01 Jan 00  12:00:00"},
      {"01 Jan 03 12:00:00", false, "01 Jan 03  12:00:00"},
      {"garbage", false, ""},
  };
  for (const Case& c : cases) {
    TestMessage a;
    a.area = "X";
    std::vector<uint8_t> bytes = test::PacketHeaderBytes(kLink, kUs, "");
    std::vector<uint8_t> msg = test::PackedMessage(a);
    // Replace the 20-byte date field by the raw text (a 20-character date
    // runs into the to name's place: rebuild that part by hand).
    std::vector<uint8_t> fixed(msg.begin(), msg.begin() + 14);
    // The 14 bytes before the date are fixed fields, and the date field ends at 34, where the
    // names start. Shorter dates are padded with zeros to 20 bytes: "garbage" is 7 + 1 + 12. The
    // three-digit year makes 20 characters plus NUL, 21 bytes, so the names move by one and the
    // reader must go by the NUL, not by the field width.
    fixed.insert(fixed.end(), c.raw.begin(), c.raw.end());
    fixed.push_back(0);
    if (c.raw.size() < 19) fixed.insert(fixed.end(), 19 - c.raw.size(), 0);
    fixed.insert(fixed.end(), msg.begin() + 34, msg.end());
    bytes.insert(bytes.end(), fixed.begin(), fixed.end());
    bytes.insert(bytes.end(), {0, 0});
    Reader r(bytes);
    ASSERT_TRUE(r.reader->ReadHeader(r.ps)) << c.raw;
    ASSERT_TRUE(r.Next()) << c.raw;
    EXPECT_EQ(r.m.to, "All") << c.raw << ": names follow the date";
    if (!c.date.empty()) {
      EXPECT_EQ(r.m.hdr.date, c.date) << c.raw;
    }
    // Checked for garbage too, where the current time stands in and only the length of the text
    // can be known.
    EXPECT_EQ(r.m.hdr.date.size(), 19u) << c.raw;
    if (c.keeps_stamp) {
      EXPECT_EQ(r.m.hdr.written, ToStamp(c.date)) << c.raw;
    }
  }
}

TEST(PacketReader, LongMessagesGoThroughTheSpillFile) {
  for (size_t extra : {0, 1, 5000}) {
    TestMessage a;
    a.area = "FIDO.TEST";
    a.kludges = {"MSGID: 2:5020/1 abcdef01"};
    std::string body;
    // Whole lines are added until the limit is reached, so even with extra 0 the body is larger
    // than the 2048-byte buffer: it ends at 2072. The running size in each line makes the lines
    // differ, so a lost or repeated piece would show in the comparison.
    while (body.size() < 2048 + extra)
      body += "A line of text that repeats. " + std::to_string(body.size()) + "\r";
    a.body = body;
    a.seenby = "5020/1 100";
    TestMessage b;
    b.area = "FIDO.TEST";
    b.subject = "after";
    Reader r(BuildPacket(kLink, kUs, "", {a, b}), 2048);
    ASSERT_TRUE(r.reader->ReadHeader(r.ps));
    ASSERT_TRUE(r.Next());
    EXPECT_TRUE(r.m.spilled) << extra;
    EXPECT_EQ(r.Text(), body + "SEEN-BY: 5020/1 100\r") << extra;
    EXPECT_EQ(r.m.body_length, body.size()) << extra;
    EXPECT_EQ(r.reader->SeenByText(r.m), "SEEN-BY: 5020/1 100\r") << extra;
    EXPECT_EQ(r.m.msgid_serial, "abcdef01");
    std::string spill = test::ReadFile(r.dir / "temppkt.$$$");
    // The spill file starts with the to name, from name and subject, each with its NUL (4 + 13 + 6
    // = 23 bytes), and the text follows at once without the kludge. The explicit 23 is needed
    // because the literal contains NULs and would otherwise end at the first.
    EXPECT_EQ(spill.substr(0, 27), std::string("All\0Alice Sender\0Hello\0", 23) + "A li");
    ASSERT_TRUE(r.Next()) << "reading goes on after the long message";
    EXPECT_EQ(r.m.subject, "after");
  }
}

// A packet cut inside a message: what there is of the message is read,
// and the packet is damaged from that message on. A packet cut inside a
// message header reads no message from it and is damaged there too;
// bytes that are not a message behind the closing zeros are no damage.
TEST(PacketReader, CutPacketsAreReadAsFarAsTheyGoAndAreDamaged) {
  TestMessage a;
  a.area = "FIDO.TEST";
  const std::vector<uint8_t> whole = BuildPacket(kLink, kUs, "", {a});
  const size_t message_at = test::PacketHeaderBytes(kLink, kUs, "").size();
  {
    std::vector<uint8_t> bytes = whole;
    // The five bytes are the two closing zeros, the message's NUL and the last two characters of
    // its text, which leaves "Hello worl".
    bytes.resize(bytes.size() - 5);  // no NUL, no terminator
    Reader r(bytes);
    ASSERT_TRUE(r.reader->ReadHeader(r.ps));
    ASSERT_TRUE(r.Next());
    EXPECT_EQ(r.Text(), "Hello worl");
    EXPECT_FALSE(r.Next());
    EXPECT_TRUE(r.ps.damaged);
    EXPECT_EQ(r.ps.damage_offset, message_at);
  }
  // The cuts fall after the type word, inside the date, right before the names (14 + 20 = 34) and,
  // at 40, two bytes into the from name, as "All" and its NUL end at 38. The damage is placed at
  // the start of the message, not at the cut.
  for (size_t keep : {2, 20, 34, 40}) {
    std::vector<uint8_t> bytes(whole.begin(), whole.begin() + message_at + keep);
    Reader r(bytes);
    ASSERT_TRUE(r.reader->ReadHeader(r.ps));
    EXPECT_FALSE(r.Next()) << keep;
    EXPECT_TRUE(r.ps.damaged) << keep;
    EXPECT_EQ(r.ps.damage_offset, message_at) << keep;
  }
  {
    std::vector<uint8_t> bytes = whole;
    bytes.push_back(0x1a);  // a DOS end-of-file mark behind the packet
    Reader r(bytes);
    ASSERT_TRUE(r.reader->ReadHeader(r.ps));
    ASSERT_TRUE(r.Next());
    EXPECT_FALSE(r.Next());
    EXPECT_FALSE(r.ps.damaged);
  }
}

}  // namespace
}  // namespace kv
