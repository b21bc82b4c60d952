/*
 * Checks how ParseControlLines takes the control lines off the front of a message text and turns
 * them into header fields, kludges, flags and attachments. The fixture's members become the
 * parser's options, so a test sets up a situation by changing a member and then calls Parse with
 * kPacket, kNetmail or kStored. Results come back in two ways: the Message passed in is filled,
 * and the ControlResult tells where the body starts, whether an area line was found and which
 * attachments were refused. Rules with many variants are tables run through one loop, with the
 * case name printed on failure.
 */
#include "ftn/control.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "build_info.h"

namespace kv {
namespace {

// The parser has no side effects: what it found is in the message and in
// its result. Selecting the area an AREA line names and moving attached
// files are the toss's (see the toss tests).
class ControlTest : public ::testing::Test {
 protected:
  // The Msgid row with Duplicates 0 leaves the serial empty, so tests that compare serials need
  // another value here.
  void SetUp() override { cfg_.duplicates_keyword = 100; }

  // The options are built at each call, so a change to cfg_, origin_ or a flag between two calls
  // counts for the next one. The message keeps what the test put in it before, which is how stale
  // values and preset addresses get into a case.
  ControlResult Parse(Message& m, std::string_view text, ControlKind kind) {
    const ControlOptions opt{cfg_,         origin_,      reading_area_, area_line_first_,
                             kludge_area_, program_name_};
    return ParseControlLines(m, text, kind, opt);
  }
  std::vector<std::string> Texts(const Message& m) {
    std::vector<std::string> v;
    for (const Kludge& k : m.kludges) v.push_back(k.text);
    return v;
  }

  Config cfg_;
  // The link the message came from. An area alias applies when its entry names this same address,
  // point included.
  FtnAddress origin_{2, 5020, 1, 0};
  // For kStored this becomes the message's area, unless kludge_area_ lets a line of the block name
  // another.
  std::string reading_area_;
  // Makes a kStored parse put lines in front of the stored ones: AREA with the reading area, then
  // TID if the message is local.
  bool area_line_first_ = true;
  bool kludge_area_ = false;
  std::string program_name_ = "/node/kelvane";
};

TEST_F(ControlTest, PacketLinesKludgesAndTextStart) {
  // A literal is broken after \x01 where the next letter is a hex digit, because \x01F would be
  // read as one longer escape. The same split comes before AREA, ATTACN and FMPT below.
  const std::string text =
      "\n\nAREA:FIDO.TEST\r\n\x01MSGID: 2:5020/1.5 abcDEF12\r\x01PID: Tool 1\r"
      "\x01"
      "FLAGS CRA\rHello\r\x01MSGID: 3:1/1 body\r";
  Message m;
  ControlResult r = Parse(m, text, ControlKind::kPacket);
  // The first line that is not a control line ends the parse, so the second MSGID is body text and
  // cannot change the origin checked below.
  EXPECT_EQ(text.substr(r.text_start), "Hello\r\x01MSGID: 3:1/1 body\r");
  EXPECT_EQ(Texts(m), (std::vector<std::string>{"AREA:FIDO.TEST", "\x01MSGID: 2:5020/1.5 abcDEF12",
                                                "\x01PID: Tool 1",
                                                "\x01"
                                                "FLAGS CRA"}));
  EXPECT_FALSE(m.kludges[0].unknown);
  EXPECT_FALSE(m.kludges[1].unknown);
  EXPECT_TRUE(m.kludges[2].unknown);
  EXPECT_FALSE(m.kludges[3].unknown) << "FLAGS is known, though it acts on netmail only";
  EXPECT_EQ(m.unknown_count, 1u);
  // The unknown kludge is the PID line: 1 byte for \x01, 4 for "PID:", 1 blank and 6 for "Tool 1"
  // make 12, with the line end not counted.
  EXPECT_EQ(m.unknown_size, 12u);
  EXPECT_EQ(m.dropped_lf, 3u) << "two at the start, one after a CR";
  EXPECT_EQ(m.area, "FIDO.TEST");
  EXPECT_TRUE(r.area_line) << "the toss selects the area it names";
  EXPECT_FALSE(r.kludge_area);
  EXPECT_TRUE(r.refused_attachments.empty());
  EXPECT_FALSE(m.netmail);
  EXPECT_EQ(ToString(m.hdr.orig()), "2:5020/1.5");
  EXPECT_EQ(m.msgid_serial, "abcDEF12");
  EXPECT_EQ(m.flags, 0u) << "FLAGS outside netmail";
}

TEST_F(ControlTest, AreaTagRules) {
  struct Case {
    const char* name;
    std::string line;
    std::string tag;
  };
  // The cut at 64 counts the whole line: 5 bytes of "AREA:" leave 59 for the tag. Four blanks
  // after the colon use up part of that, so 64 - 5 - 4 = 55.
  const Case cases[] = {
      {"blank after colon", "AREA: FIDO.TEST", "FIDO.TEST"},
      {"tab ends the tag", "AREA:FIDO\tjunk", "FIDO"},
      {"high bit ends the tag", "AREA:FIDO\xE0RU", "FIDO"},
      {"59 without a blank", "AREA:" + std::string(70, 'A'), std::string(59, 'A')},
      {"line cut at 64", "AREA:    " + std::string(70, 'B'), std::string(55, 'B')},
      {"empty tag", "AREA:", ""},
  };
  for (const Case& c : cases) {
    Message m;
    ControlResult r = Parse(m, c.line + "\rbody", ControlKind::kPacket);
    EXPECT_EQ(m.area, c.tag) << c.name;
    ASSERT_EQ(m.kludges.size(), 1u) << c.name;
    // The kept line is rebuilt from the tag, so blanks, junk and the excess of a long line are
    // gone from it too.
    EXPECT_EQ(m.kludges[0].text, "AREA:" + c.tag) << c.name;
    // The cut shortens the tag but does not move the body, which starts after the full line and
    // its CR. For the 70 A's that is 5 + 70 + 1 = 76.
    EXPECT_EQ(r.text_start, c.line.size() + 1) << c.name;
    EXPECT_TRUE(r.area_line) << c.name;
  }
}

TEST_F(ControlTest, AreaAliasOfTheSendingLink) {
  // The entry holds the link's address, the tag that link uses and the tag used here. The line
  // parsed below has the tag in lower case, so the match ignores letter case.
  cfg_.area_aliases.push_back(AreaAlias{{2, 5020, 1, 0}, "REMOTE.TAG", "LOCAL.TAG"});
  Message m;
  Parse(m, "AREA:remote.tag\rbody", ControlKind::kPacket);
  EXPECT_EQ(m.area, "LOCAL.TAG");
  EXPECT_EQ(m.kludges[0].text, "AREA:LOCAL.TAG");

  origin_ = FtnAddress{2, 5020, 1, 1};  // another link: no alias
  Message other;
  Parse(other, "AREA:remote.tag\rbody", ControlKind::kPacket);
  EXPECT_EQ(other.area, "remote.tag");
}

TEST_F(ControlTest, NetmailByTagOrWithoutAreaLine) {
  // The toss selects no area for netmail; it forgets the area it
  // remembers when a message has no AREA line.
  Message a;
  ControlResult ra = Parse(a, "AREA:NETMAIL\r\x01MSGID: 2:5020/1 1\rtext", ControlKind::kPacket);
  EXPECT_TRUE(a.netmail) << "NETMAIL tag";
  EXPECT_TRUE(ra.area_line);

  Message b;
  // With no AREA line there is no new tag to overwrite this one, so the parse has to empty it.
  b.area = "OLD";
  ControlResult rb = Parse(b, "\x01MSGID: 2:5020/1 1\rtext", ControlKind::kPacket);
  EXPECT_TRUE(b.netmail) << "no AREA line";
  EXPECT_EQ(b.area, "");
  EXPECT_FALSE(rb.area_line);

  Message c;
  c.netmail = true;  // from an earlier message
  Parse(c, "AREA:FIDO\rtext", ControlKind::kPacket);
  EXPECT_FALSE(c.netmail) << "echomail";
}

// Once an AREA line has been seen, another one closes the control block. The PID after it stays
// body text as well, which leaves two kludges and not three.
TEST_F(ControlTest, SecondAreaLineIsTheFirstLineOfTheBody) {
  const std::string text = "AREA:ONE\r\x01MSGID: 2:1/1 1\rAREA:TWO\r\x01PID: x\r";
  Message m;
  ControlResult r = Parse(m, text, ControlKind::kPacket);
  EXPECT_EQ(text.substr(r.text_start), "AREA:TWO\r\x01PID: x\r");
  EXPECT_EQ(m.area, "ONE");
  EXPECT_EQ(m.kludges.size(), 2u);
  EXPECT_TRUE(r.area_line);
}

TEST_F(ControlTest, Msgid) {
  struct Case {
    const char* name;
    std::string line;
    ControlKind kind;
    uint32_t duplicates;
    std::string orig;
    bool no_zone;
    std::string serial;
  };
  // Address and serial are judged apart. The rows without a zone, with garbage and with a wildcard
  // leave the origin alone but still give a serial, while Duplicates 0 and the netmail kind take
  // the origin and leave the serial empty. A serial is cut to 8 characters, so 123456789abc
  // becomes 12345678.
  const Case cases[] = {
      {"zone and point", "2:5020/1.5 12345678", ControlKind::kPacket, 100, "2:5020/1.5", false,
       "12345678"},
      {"without zone", "5020/1 12345678", ControlKind::kPacket, 100, "2:5030/9.0", true,
       "12345678"},
      {"domain", "2:5020/1@fidonet 0a1b2c3d", ControlKind::kPacket, 100, "2:5020/1.0", false,
       "0a1b2c3d"},
      {"long serial cut to 8", "2:5020/1 123456789abc", ControlKind::kPacket, 100, "2:5020/1.0",
       false, "12345678"},
      {"trailing blank", "2:5020/1 abcd  ", ControlKind::kPacket, 100, "2:5020/1.0", false, "abcd"},
      {"Duplicates 0", "2:5020/1 12345678", ControlKind::kPacket, 0, "2:5020/1.0", false, ""},
      {"netmail kind", "2:5020/1 12345678", ControlKind::kNetmail, 100, "2:5020/1.0", false, ""},
      {"stored kind", "2:5020/1 12345678", ControlKind::kStored, 100, "2:5020/1.0", false,
       "12345678"},
      {"not an address", "garbage", ControlKind::kPacket, 100, "2:5030/9.0", true, "garbage"},
      {"wildcard", "2:* 1", ControlKind::kPacket, 100, "2:5030/9.0", true, "1"},
  };
  for (const Case& c : cases) {
    cfg_.duplicates_keyword = c.duplicates;
    Message m;
    // Preset so that a row whose MSGID address is not usable shows it: the origin stays 2:5030/9.0
    // and msgid_no_zone is set.
    m.hdr.set_orig({2, 5030, 9, 0});
    Parse(m, "\x01MSGID: " + c.line + "\r", c.kind);
    EXPECT_EQ(ToString(m.hdr.orig()), c.orig) << c.name;
    EXPECT_EQ(m.msgid_no_zone, c.no_zone) << c.name;
    EXPECT_EQ(m.msgid_serial, c.serial) << c.name;
  }
}

TEST_F(ControlTest, ReplyFillsDestinationOnlyWhenUnset) {
  struct Case {
    const char* name;
    uint16_t dest_net, dest_node;
    std::string line;
    ControlKind kind;
    std::string dest;
    std::string reply;
    std::string serial;
  };
  // Unset means that net and node are both 0. Either one alone protects the destination, so net
  // 5020 stays 0:5020/0.0. An address without a zone is kept in reply_addr with zone 0 but does
  // not fill the destination.
  const Case cases[] = {
      {"dest unset", 0, 0, "2:5030/4.1 87654321", ControlKind::kPacket, "2:5030/4.1", "2:5030/4.1",
       "87654321"},
      {"dest net set", 5020, 0, "2:5030/4.1 8765", ControlKind::kPacket, "0:5020/0.0", "2:5030/4.1",
       "8765"},
      {"dest node set", 0, 7, "2:5030/4.1 8765", ControlKind::kPacket, "0:0/7.0", "2:5030/4.1",
       "8765"},
      {"no zone", 0, 0, "5030/4 8765", ControlKind::kPacket, "0:0/0.0", "0:5030/4.0", "8765"},
      {"netmail kind ignores REPLY", 0, 0, "2:5030/4.1 8765", ControlKind::kNetmail, "0:0/0.0",
       "0:0/0.0", ""},
  };
  for (const Case& c : cases) {
    Message m;
    m.hdr.dest_net = c.dest_net;
    m.hdr.dest_node = c.dest_node;
    Parse(m, "\x01REPLY: " + c.line + "\rtext", c.kind);
    EXPECT_EQ(ToString(m.hdr.dest()), c.dest) << c.name;
    EXPECT_EQ(ToString(m.reply_addr), c.reply) << c.name;
    EXPECT_EQ(m.reply_serial, c.serial) << c.name;
    ASSERT_EQ(m.kludges.size(), 1u) << c.name;
    // The netmail kind takes no address or serial from REPLY, yet the kludge still counts as
    // known.
    EXPECT_FALSE(m.kludges[0].unknown) << c.name;
  }
}

TEST_F(ControlTest, IntlFmptTopt) {
  Message m;
  // INTL names the destination first and the origin second. Neither has a point here, so FMPT adds
  // point 5 to the origin and TOPT adds point 7 to the destination.
  Parse(m,
        "\x01INTL 1:100/200 2:5020/1\r\x01"
        "FMPT 5\r\x01TOPT 7\rtext",
        ControlKind::kNetmail);
  EXPECT_EQ(ToString(m.hdr.dest()), "1:100/200.7");
  EXPECT_EQ(ToString(m.hdr.orig()), "2:5020/1.5");

  Message n;
  // Both addresses are preset to tell an ignored half of INTL from an applied one: the origin
  // changes although the destination is refused.
  n.hdr.set_dest({3, 3, 3, 0});
  n.hdr.set_orig({4, 4, 4, 0});
  Parse(n, "\x01INTL 100/200 2:5020/1\rtext", ControlKind::kPacket);
  EXPECT_EQ(ToString(n.hdr.dest()), "3:3/3.0") << "zoneless INTL destination ignored";
  EXPECT_EQ(ToString(n.hdr.orig()), "2:5020/1.0");
}

TEST_F(ControlTest, FlagsOfNetmail) {
  struct Case {
    const char* name;
    std::string line;
    ControlKind kind;
    uint32_t flags;
  };
  // The words are ORed into the flags already present, so 0x0100 shows in each result. CRA and IMM
  // together add 0x10002, which needs more than 16 bits.
  const Case cases[] = {
      {"CRA IMM", "CRA IMM", ControlKind::kNetmail, 0x0100 | 0x0002 | 0x10000},
      {"all the others", "DIR FPU HLD SNT RCV FRQ FIL", ControlKind::kNetmail, 0x0100 | 0x0E1E},
      {"unknown words", "XYZ KFS", ControlKind::kNetmail, 0x0100},
      {"packet kind", "CRA IMM", ControlKind::kPacket, 0x0100},
  };
  for (const Case& c : cases) {
    Message m;
    m.flags = 0x0100;
    Parse(m,
          "\x01"
          "FLAGS " +
              c.line + "\rtext",
          c.kind);
    EXPECT_EQ(m.flags, c.flags) << c.name;
  }
}

TEST_F(ControlTest, StoredKindStartsWithTheReadingAreaAndTid) {
  reading_area_ = "FIDO.TEST";
  // The last line has no CR, so the end of the block has to end it; text_start is then the block's
  // size.
  const std::string block = "\x01MSGID: 2:5020/1 abcd\r\x01PID: x";
  Message m(BufferKind::kExport);
  m.hdr.attribute = kAttrLocal;
  ControlResult r = Parse(m, block, ControlKind::kStored);
  EXPECT_EQ(r.text_start, block.size());
  const std::string tid = std::string("\x01TID: Kelvane ") + kVersion;
  EXPECT_EQ(TidLine(), tid);
  EXPECT_EQ(Texts(m), (std::vector<std::string>{"AREA:FIDO.TEST", tid, "\x01MSGID: 2:5020/1 abcd",
                                                "\x01PID: x"}));
  EXPECT_EQ(m.msgid_serial, "abcd") << "CR at the line end is not part of the serial";
  // The AREA line in the list was made from reading_area_ and not found in the block, so it does
  // not count as one.
  EXPECT_FALSE(r.area_line);
  EXPECT_FALSE(r.kludge_area);

  Message remote(BufferKind::kExport);
  Parse(remote, block, ControlKind::kStored);
  EXPECT_EQ(Texts(remote).size(), 3u) << "no TID for a message that is not local";

  // As PURGE, REBUILD and BAD read: the kludges as stored.
  area_line_first_ = false;
  Message p(BufferKind::kExport);
  p.hdr.attribute = kAttrLocal;
  Parse(p, block, ControlKind::kStored);
  EXPECT_EQ(Texts(p), (std::vector<std::string>{"\x01MSGID: 2:5020/1 abcd", "\x01PID: x"}));
}

TEST_F(ControlTest, KludgeAreaLineOnlyInBadRun) {
  // No CR stands between these kludges: in a stored block the next \x01 ends a line too.
  const std::string block =
      "\x01"
      "AREA:FIDO.TEST\x01MSGID: 2:5020/1 1\x01"
      "AREA:OTHER";
  reading_area_ = "BADAREA";
  Message normal(BufferKind::kExport);
  EXPECT_FALSE(Parse(normal, block, ControlKind::kStored).kludge_area);
  EXPECT_EQ(normal.area, "BADAREA");
  // An AREA kludge that is not acted on is still a known one.
  EXPECT_EQ(normal.unknown_count, 0u);

  kludge_area_ = true;  // a BAD run
  area_line_first_ = false;
  Message bad(BufferKind::kExport);
  EXPECT_TRUE(Parse(bad, block, ControlKind::kStored).kludge_area);
  EXPECT_EQ(bad.area, "FIDO.TEST") << "only the first one counts";
  EXPECT_EQ(Texts(bad), (std::vector<std::string>{"\x01"
                                                  "AREA:FIDO.TEST",
                                                  "\x01MSGID: 2:5020/1 1",
                                                  "\x01"
                                                  "AREA:OTHER"}));
}

TEST_F(ControlTest, AttachSafeForms) {
  struct Case {
    const char* name;
    std::string word;
    std::string name_used;  // "" when the word is refused
    std::string printed;    // how a refused word is logged
  };
  // An accepted word is reduced to what follows its last slash, so ../../etc/passwd gives passwd.
  // A word is refused when no usable name remains (sub/dir/, .., a/.), when it holds a control
  // byte, or when the name belongs to the node itself. KELVANE.CFA is refused although the
  // configured name is in lower case.
  const Case cases[] = {
      {"plain name", "file.zip", "file.zip", ""},
      {"parent directories", "../../etc/passwd", "passwd", ""},
      {"absolute path", "/abs/path/x", "x", ""},
      {"relative escape", "../victim.txt", "victim.txt", ""},
      {"directory only", "sub/dir/", "", "sub/dir/"},
      {"dot dot", "..", "", ".."},
      {"dot", "a/.", "", "a/."},
      {"our work file", "temppkt.$$$", "", "temppkt.$$$"},
      {"a waiting packet", "12345678.PKT", "", "12345678.PKT"},
      {"our configuration", "kelvane.cfg", "", "kelvane.cfg"},
      {"our area work file", "KELVANE.CFA", "", "KELVANE.CFA"},
      {"our program", "kelvane", "", "kelvane"},
      {"control byte",
       "a\x02"
       "b",
       "", "a?b"},
  };
  cfg_.config_path = "/node/kelvane.cfg";
  for (const Case& c : cases) {
    Message m;
    m.area = "OLD";
    ControlResult r = Parse(m,
                            "AREA:FIDO\r\x01"
                            "ATTACN: " +
                                c.word + " 123\rtext",
                            ControlKind::kPacket);
    ASSERT_EQ(m.kludges.size(), 2u) << c.name;
    if (c.name_used.empty()) {
      EXPECT_TRUE(m.attachments.empty()) << c.name;
      // A refused line is kept as it came, ATTACN included. An accepted one is rewritten with
      // ATTACH and the bare name, as checked below.
      EXPECT_EQ(m.kludges[1].text,
                "\x01"
                "ATTACN: " +
                    c.word + " 123")
          << c.name;
      // The whole word is reported, directories included, with a control byte shown as a question
      // mark.
      EXPECT_EQ(r.refused_attachments, std::vector<std::string>{c.printed}) << c.name;
      continue;
    }
    EXPECT_TRUE(r.refused_attachments.empty()) << c.name;
    ASSERT_EQ(m.attachments.size(), 1u) << c.name;
    EXPECT_EQ(m.attachments[0].name, c.name_used) << c.name;
    EXPECT_EQ(m.attachments[0].rest, "123") << c.name;
    EXPECT_EQ(m.attachments[0].path, "") << c.name << ": the caller knows the directory";
    EXPECT_EQ(m.kludges[1].text,
              "\x01"
              "ATTACH: " +
                  c.name_used + " 123")
        << c.name;
  }
  EXPECT_EQ(RefusedAttachmentLine("a?b", "FIDO"), "??? Attached file name a?b refused (area FIDO)");
}

TEST_F(ControlTest, AttachmentPathsLieInTheFileDirectoryOrElseTheWorkDirectory) {
  Message m;
  Parse(m,
        "AREA:FIDO\r\x01"
        "ATTACN: one.zip 1\r\x01"
        "ATTACN: two.zip 2\rtext",
        ControlKind::kPacket);
  ASSERT_EQ(m.attachments.size(), 2u);
  ResolveAttachmentPaths(m, "/files/fido/", "/work/");
  EXPECT_EQ(m.attachments[0].path, "/files/fido/one.zip");
  EXPECT_EQ(m.attachments[1].path, "/files/fido/two.zip");
  // The second call replaces the first paths, so a path has to be built from the name each time
  // and not from the old path.
  ResolveAttachmentPaths(m, "", "/work/");
  EXPECT_EQ(m.attachments[0].path, "/work/one.zip") << "no file directory";
  EXPECT_EQ(m.attachments[1].path, "/work/two.zip");

  // A stored message names its attachments the same way.
  reading_area_ = "FIDO";
  Message stored(BufferKind::kExport);
  Parse(stored,
        "\x01"
        "ATTACN: file.zip 123",
        ControlKind::kStored);
  ASSERT_EQ(stored.attachments.size(), 1u);
  EXPECT_EQ(stored.attachments[0].name, "file.zip");
}

TEST_F(ControlTest, LineEndsOfNetmailAndPackets) {
  Message m;
  // The same leading LF in a packet text would be dropped, as PacketLinesKludgesAndTextStart
  // shows.
  size_t start =
      Parse(m, "\n\x01MSGID: 2:5020/1 1\r\n\n\x01PID: x\rtext", ControlKind::kNetmail).text_start;
  EXPECT_TRUE(m.kludges.empty()) << "a netmail text starting with LF has no control lines";
  EXPECT_EQ(start, 0u);
  Message n;
  start = Parse(n, "\x01MSGID: 2:5020/1 1\r\n\n\x01PID: x\rtext", ControlKind::kNetmail).text_start;
  EXPECT_EQ(n.kludges.size(), 1u) << "only one LF after a CR is dropped";
  EXPECT_EQ(n.dropped_lf, 1u);
  // 18 bytes of MSGID line, a CR and one dropped LF put the body at offset 20, on the second LF.
  // The PID behind it is therefore body text.
  EXPECT_EQ(start, 20u);

  Message p;
  start = Parse(p, "\x01MSGID: 2:5020/1 1", ControlKind::kPacket).text_start;
  EXPECT_EQ(start, 18u) << "last line without CR";
  EXPECT_EQ(p.kludges.size(), 1u);
}

}  // namespace
}  // namespace kv
