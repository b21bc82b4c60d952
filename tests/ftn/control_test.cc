#include "ftn/control.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "build_info.h"
#include "run/cmdline.h"
#include "support/temp_dir.h"

namespace kv {
namespace {

using test::FileExists;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    run_.work_dir = tmp_ / "work/";
    run_.files.MakeDirPath(run_.work_dir);
    run_.log.Configure(tmp_ / "k.log", 20, false, false);
    run_.log.Open();
    cfg_.duplicates_keyword = 100;
    file_dir_ = tmp_ / "files/";
  }

  size_t Parse(Message& m, std::string_view text, ControlKind kind) {
    ControlContext ctx{cfg_,
                       run_,
                       origin_,
                       reading_area_,
                       [this](Message& msg) { selected_.push_back(msg.area); },
                       [this] { return file_dir_; },
                       &last_area_};
    return ParseControlLines(m, text, kind, ctx);
  }
  std::vector<std::string> Texts(const Message& m) {
    std::vector<std::string> v;
    for (const Kludge& k : m.kludges) v.push_back(k.text);
    return v;
  }
  std::string Log() { return ReadFile(tmp_ / "k.log"); }

  TempDir tmp_;
  Config cfg_;
  kv::Run run_;
  FtnAddress origin_{2, 5020, 1, 0};
  std::string reading_area_;
  std::string file_dir_;
  std::string last_area_ = "LAST.AREA";
  std::vector<std::string> selected_;
};

TEST_F(ControlTest, PacketLinesKludgesAndTextStart) {
  const std::string text =
      "\n\nAREA:FIDO.TEST\r\n\x01MSGID: 2:5020/1.5 abcDEF12\r\x01PID: Tool 1\r"
      "\x01"
      "FLAGS CRA\rHello\r\x01MSGID: 3:1/1 body\r";
  Message m;
  size_t start = Parse(m, text, ControlKind::kPacket);
  EXPECT_EQ(text.substr(start), "Hello\r\x01MSGID: 3:1/1 body\r");
  EXPECT_EQ(Texts(m), (std::vector<std::string>{"AREA:FIDO.TEST", "\x01MSGID: 2:5020/1.5 abcDEF12",
                                                "\x01PID: Tool 1",
                                                "\x01"
                                                "FLAGS CRA"}));
  EXPECT_FALSE(m.kludges[0].unknown);
  EXPECT_FALSE(m.kludges[1].unknown);
  EXPECT_TRUE(m.kludges[2].unknown);
  EXPECT_FALSE(m.kludges[3].unknown) << "FLAGS is known, though it acts on netmail only";
  EXPECT_EQ(m.unknown_count, 1u);
  EXPECT_EQ(m.unknown_size, 12u);
  EXPECT_EQ(m.dropped_lf, 3u) << "two at the start, one after a CR";
  EXPECT_EQ(m.area, "FIDO.TEST");
  EXPECT_EQ(selected_, std::vector<std::string>{"FIDO.TEST"});
  EXPECT_FALSE(m.netmail);
  EXPECT_EQ(ToString(m.hdr.orig()), "2:5020/1.5");
  EXPECT_EQ(m.msgid_serial, "abcDEF12");
  EXPECT_EQ(m.flags, 0u) << "FLAGS outside netmail";
  EXPECT_EQ(last_area_, "LAST.AREA");
}

TEST_F(ControlTest, AreaTagRules) {
  struct Case {
    const char* name;
    std::string line;
    std::string tag;
  };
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
    selected_.clear();
    size_t start = Parse(m, c.line + "\rbody", ControlKind::kPacket);
    EXPECT_EQ(m.area, c.tag) << c.name;
    ASSERT_EQ(m.kludges.size(), 1u) << c.name;
    EXPECT_EQ(m.kludges[0].text, "AREA:" + c.tag) << c.name;
    EXPECT_EQ(start, c.line.size() + 1) << c.name;
    EXPECT_EQ(selected_, std::vector<std::string>{c.tag}) << c.name;
  }
}

TEST_F(ControlTest, AreaAliasOfTheSendingLink) {
  cfg_.area_aliases.push_back(AreaAlias{{2, 5020, 1, 0}, "REMOTE.TAG", "LOCAL.TAG"});
  Message m;
  Parse(m, "AREA:remote.tag\rbody", ControlKind::kPacket);
  EXPECT_EQ(m.area, "LOCAL.TAG");
  EXPECT_EQ(m.kludges[0].text, "AREA:LOCAL.TAG");
  EXPECT_EQ(selected_, std::vector<std::string>{"LOCAL.TAG"});

  origin_ = FtnAddress{2, 5020, 1, 1};  // another link: no alias
  Message other;
  Parse(other, "AREA:remote.tag\rbody", ControlKind::kPacket);
  EXPECT_EQ(other.area, "remote.tag");
}

TEST_F(ControlTest, NetmailByTagOrWithoutAreaLine) {
  Message a;
  Parse(a, "AREA:NETMAIL\r\x01MSGID: 2:5020/1 1\rtext", ControlKind::kPacket);
  EXPECT_TRUE(a.netmail) << "NETMAIL tag";
  EXPECT_TRUE(selected_.empty()) << "no area is selected for NETMAIL";
  EXPECT_EQ(last_area_, "LAST.AREA");

  Message b;
  b.area = "OLD";
  Parse(b, "\x01MSGID: 2:5020/1 1\rtext", ControlKind::kPacket);
  EXPECT_TRUE(b.netmail) << "no AREA line";
  EXPECT_EQ(b.area, "");
  EXPECT_EQ(last_area_, "") << "remembered area forgotten";

  Message c;
  c.netmail = true;  // from an earlier message
  Parse(c, "AREA:FIDO\rtext", ControlKind::kPacket);
  EXPECT_FALSE(c.netmail) << "echomail";
}

TEST_F(ControlTest, SecondAreaLineIsTheFirstLineOfTheBody) {
  const std::string text = "AREA:ONE\r\x01MSGID: 2:1/1 1\rAREA:TWO\r\x01PID: x\r";
  Message m;
  size_t start = Parse(m, text, ControlKind::kPacket);
  EXPECT_EQ(text.substr(start), "AREA:TWO\r\x01PID: x\r");
  EXPECT_EQ(m.area, "ONE");
  EXPECT_EQ(m.kludges.size(), 2u);
  EXPECT_EQ(selected_, std::vector<std::string>{"ONE"});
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
    EXPECT_FALSE(m.kludges[0].unknown) << c.name;
  }
}

TEST_F(ControlTest, IntlFmptTopt) {
  Message m;
  Parse(m,
        "\x01INTL 1:100/200 2:5020/1\r\x01"
        "FMPT 5\r\x01TOPT 7\rtext",
        ControlKind::kNetmail);
  EXPECT_EQ(ToString(m.hdr.dest()), "1:100/200.7");
  EXPECT_EQ(ToString(m.hdr.orig()), "2:5020/1.5");

  Message n;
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
  const std::string block = "\x01MSGID: 2:5020/1 abcd\r\x01PID: x";
  Message m(BufferKind::kExport);
  m.hdr.attribute = kAttrLocal;
  size_t end = Parse(m, block, ControlKind::kStored);
  EXPECT_EQ(end, block.size());
  const std::string tid = std::string("\x01TID: Kelvane ") + kVersion;
  EXPECT_EQ(TidLine(), tid);
  EXPECT_EQ(Texts(m), (std::vector<std::string>{"AREA:FIDO.TEST", tid, "\x01MSGID: 2:5020/1 abcd",
                                                "\x01PID: x"}));
  EXPECT_EQ(m.msgid_serial, "abcd") << "CR at the line end is not part of the serial";
  EXPECT_TRUE(selected_.empty());

  Message remote(BufferKind::kExport);
  Parse(remote, block, ControlKind::kStored);
  EXPECT_EQ(Texts(remote).size(), 3u) << "no TID for a message that is not local";

  for (uint16_t cmd : {kCmdPurge, kCmdRebuild, kCmdBad}) {
    run_.commands = cmd;
    Message p(BufferKind::kExport);
    p.hdr.attribute = kAttrLocal;
    Parse(p, block, ControlKind::kStored);
    EXPECT_EQ(Texts(p).size(), 2u) << "command " << cmd;
  }
}

TEST_F(ControlTest, KludgeAreaLineOnlyInBadRun) {
  const std::string block =
      "\x01"
      "AREA:FIDO.TEST\x01MSGID: 2:5020/1 1\x01"
      "AREA:OTHER";
  reading_area_ = "BADAREA";
  Message normal(BufferKind::kExport);
  Parse(normal, block, ControlKind::kStored);
  EXPECT_EQ(normal.area, "BADAREA");
  EXPECT_TRUE(selected_.empty());
  EXPECT_EQ(normal.unknown_count, 0u);

  run_.commands = kCmdBad;
  Message bad(BufferKind::kExport);
  Parse(bad, block, ControlKind::kStored);
  EXPECT_EQ(bad.area, "FIDO.TEST");
  EXPECT_EQ(selected_, std::vector<std::string>{"FIDO.TEST"}) << "only the first one counts";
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
  };
  const Case cases[] = {
      {"plain name", "file.zip", "file.zip"},
      {"parent directories", "../../etc/passwd", "passwd"},
      {"absolute path", "/abs/path/x", "x"},
      {"relative escape", "../victim.txt", "victim.txt"},
      {"directory only", "sub/dir/", ""},
      {"dot dot", "..", ""},
      {"dot", "a/.", ""},
      {"our work file", "temppkt.$$$", ""},
      {"a waiting packet", "12345678.PKT", ""},
      {"our configuration", "kelvane.cfg", ""},
      {"control byte",
       "a\x02"
       "b",
       ""},
  };
  cfg_.config_path = tmp_ / "kelvane.cfg";
  WriteFile(tmp_ / "victim.txt", "keep me");
  for (const Case& c : cases) {
    std::string source = run_.work_dir + (c.name_used.empty() ? BaseName(c.word) : c.name_used);
    bool make_source = c.name != std::string("relative escape") && !BaseName(c.word).empty() &&
                       BaseName(c.word) != "." && BaseName(c.word) != "..";
    if (make_source) WriteFile(source, c.name);

    Message m;
    Parse(m,
          "AREA:FIDO\r\x01"
          "ATTACN: " +
              c.word + " 123\rtext",
          ControlKind::kPacket);
    ASSERT_EQ(m.kludges.size(), 2u) << c.name;
    if (c.name_used.empty()) {
      EXPECT_TRUE(m.attachments.empty()) << c.name;
      EXPECT_EQ(m.kludges[1].text,
                "\x01"
                "ATTACN: " +
                    c.word + " 123")
          << c.name;
      if (make_source) {
        EXPECT_EQ(ReadFile(source), c.name) << c.name << ": source left alone";
      }
      EXPECT_NE(Log().find("??? Attached file name"), std::string::npos) << c.name;
      continue;
    }
    const std::string target = file_dir_ + c.name_used;
    ASSERT_EQ(m.attachments.size(), 1u) << c.name;
    EXPECT_EQ(m.attachments[0].path, target) << c.name;
    EXPECT_EQ(m.attachments[0].name, c.name_used) << c.name;
    EXPECT_EQ(m.attachments[0].rest, "123") << c.name;
    EXPECT_EQ(m.kludges[1].text,
              "\x01"
              "ATTACH: " +
                  c.name_used + " 123")
        << c.name;
    if (make_source) {
      EXPECT_FALSE(FileExists(source)) << c.name;
      EXPECT_EQ(ReadFile(target), c.name) << c.name;
    }
  }
  EXPECT_EQ(ReadFile(tmp_ / "victim.txt"), "keep me");
  EXPECT_FALSE(FileExists(file_dir_ + "victim.txt"));
  EXPECT_NE(Log().find("??? Attached file victim.txt not found"), std::string::npos);
}

TEST_F(ControlTest, AttachWithoutFileDirectoryStaysInTheWorkDirectory) {
  file_dir_.clear();
  WriteFile(run_.work_dir + "file.zip", "data");
  Message m;
  Parse(m,
        "AREA:FIDO\r\x01"
        "ATTACN: file.zip 123\rtext",
        ControlKind::kPacket);
  ASSERT_EQ(m.attachments.size(), 1u);
  EXPECT_EQ(m.attachments[0].path, run_.work_dir + "file.zip");
  EXPECT_EQ(ReadFile(run_.work_dir + "file.zip"), "data");
  EXPECT_NE(Log().find("??? Area FIDO has no file directory, attached file file.zip left in " +
                       run_.work_dir),
            std::string::npos);
}

TEST_F(ControlTest, AttachIsMovedOnlyFromPackets) {
  WriteFile(run_.work_dir + "file.zip", "data");
  reading_area_ = "FIDO";
  Message m(BufferKind::kExport);
  Parse(m,
        "\x01"
        "ATTACN: file.zip 123",
        ControlKind::kStored);
  ASSERT_EQ(m.attachments.size(), 1u);
  EXPECT_EQ(m.attachments[0].path, file_dir_ + "file.zip");
  EXPECT_TRUE(FileExists(run_.work_dir + "file.zip"));
  EXPECT_FALSE(FileExists(file_dir_ + "file.zip"));
}

TEST_F(ControlTest, LineEndsOfNetmailAndPackets) {
  Message m;
  size_t start = Parse(m, "\n\x01MSGID: 2:5020/1 1\r\n\n\x01PID: x\rtext", ControlKind::kNetmail);
  EXPECT_TRUE(m.kludges.empty()) << "a netmail text starting with LF has no control lines";
  EXPECT_EQ(start, 0u);
  Message n;
  start = Parse(n, "\x01MSGID: 2:5020/1 1\r\n\n\x01PID: x\rtext", ControlKind::kNetmail);
  EXPECT_EQ(n.kludges.size(), 1u) << "only one LF after a CR is dropped";
  EXPECT_EQ(n.dropped_lf, 1u);
  EXPECT_EQ(start, 20u);

  Message p;
  start = Parse(p, "\x01MSGID: 2:5020/1 1", ControlKind::kPacket);
  EXPECT_EQ(start, 18u) << "last line without CR";
  EXPECT_EQ(p.kludges.size(), 1u);
}

}  // namespace
}  // namespace kv
