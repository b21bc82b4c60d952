/*
 * Writes netmail files byte by byte into a temporary directory, has ReadNetmailFile read them, and
 * checks the status, the verdict and the message that come back. The fixture owns what a read
 * needs: the injectable I/O, the run, the configuration, the spill file and one Message that
 * successive reads fill again. A test either describes a message by its fields and lets the
 * fixture write and read it, or builds the bytes itself when the file must be odd, and then reads
 * it by path. Because the Message and the spill file are shared, several tests read twice in a row
 * to show that nothing of the earlier message survives.
 */
#include "outbound/netmail_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "netmail_fixture.h"
#include "support/temp_dir.h"

namespace kv {
namespace {

using test::MsgBytes;
using test::NetmailFields;
using test::ReadFile;
using test::TempDir;
using test::WriteBytes;
using test::WriteMsg;

// The point defaults to 0, the node itself: A(2, 5020, 100) is 2:5020/100 and A(2, 5020, 100, 1)
// is its point 1.
FtnAddress A(uint16_t z, uint16_t n, uint16_t f, uint16_t p = 0) { return {z, n, f, p}; }

class NetmailReaderTest : public ::testing::Test {
 protected:
  NetmailReaderTest() : run(io) {}
  void SetUp() override {
    run.cl.quiet = true;
    // Order matters here: the tests for missing zones expect zone 2, that of the first address.
    // The verdict tests count the point and the zone 1 address as ours as well.
    cfg.addresses.Add(A(2, 5020, 100));
    cfg.addresses.Add(A(2, 5020, 100, 1));
    cfg.addresses.Add(A(1, 10, 200));
    // TextLongerThanTheReadBufferGoesToTheSpillFile computes its kludge lines against this same
    // 2048, so change both together.
    cfg.buffers = 2048;
    spill = run.files.OpenOrCreate(dir / "temppkt.$$$");
  }

  NetmailFileRead ReadPath(const std::string& path) {
    return ReadNetmailFile(run.files, run.program_name, cfg, path, spill, m);
  }
  // Overwrites 1.msg on every call, so a test can loop over cases without cleaning up between
  // them.
  NetmailFileRead Read(const NetmailFields& s) {
    WriteMsg(dir / "1.msg", s);
    return ReadPath(dir / "1.msg");
  }

  // Must stay above run: members are constructed in the order of declaration, and run is
  // constructed from io.
  test::FaultIo io;
  kv::Run run;
  TempDir dir;
  Config cfg;
  File spill;
  Message m{BufferKind::kNetmail};
};

TEST_F(NetmailReaderTest, HeaderKludgesAndTextMakeTheMessage) {
  NetmailFields s;
  s.orig = A(2, 5020, 100, 5);
  s.dest = A(1, 10, 3, 4);
  s.attribute = kAttrPrivate | kAttrKillSent;
  s.extra_kludges = "\x01MSGID: 2:5020/100.5 12345678\r\x01PID: Editor 1\r\n";
  s.text = "Hi there.\r\r--- \r";
  // The fields are encoded first and the bytes patched afterwards, because the overlong name has
  // to sit in the raw header.
  std::vector<uint8_t> bytes = MsgBytes(s);
  // A from field that fills its 36 bytes without a NUL.
  std::fill(bytes.begin(), bytes.begin() + 36, 'F');
  WriteBytes(dir / "1.msg", bytes);

  NetmailFileRead r = ReadPath(dir / "1.msg");
  ASSERT_EQ(r.status, NetmailFileStatus::kLoaded);
  EXPECT_EQ(m.kind, BufferKind::kNetmail);
  EXPECT_TRUE(m.netmail);
  EXPECT_EQ(m.hdr.orig(), A(2, 5020, 100, 5));
  EXPECT_EQ(m.hdr.dest(), A(1, 10, 3, 4));
  EXPECT_EQ(m.hdr.attribute, kAttrPrivate | kAttrKillSent);
  EXPECT_EQ(m.flags, uint32_t{kAttrPrivate | kAttrKillSent});
  EXPECT_EQ(m.hdr.date, "13 Dec 26  10:00:00");
  EXPECT_EQ(m.hdr.written, 0x5D8D518Du);
  // All 36 bytes are F, yet 35 are expected: the last place of the field does not count towards
  // the name.
  EXPECT_EQ(m.from, std::string(35, 'F')) << "cut to its limit";
  EXPECT_EQ(m.to, "Friend");
  EXPECT_EQ(m.subject, "Hello");
  std::vector<std::string> kludges;
  for (const Kludge& k : m.kludges) kludges.push_back(k.text);
  // The kludges keep the order of the file and lose their line ends, be it CR or CR LF. INTL names
  // the destination first and carries no points; those are 5 from FMPT for the origin and 4 from
  // TOPT for the destination. The literal is split after \x01 because the F of FMPT would
  // otherwise be read as a further hex digit.
  EXPECT_EQ(kludges, (std::vector<std::string>{"\x01INTL 1:10/3 2:5020/100",
                                               "\x01"
                                               "FMPT 5",
                                               "\x01TOPT 4", "\x01MSGID: 2:5020/100.5 12345678",
                                               "\x01PID: Editor 1"}));
  EXPECT_EQ(m.text, "Hi there.\r\r--- \r");
  EXPECT_EQ(m.text_length, m.text.size());
  EXPECT_FALSE(m.spilled);
  EXPECT_TRUE(r.has_text);
  EXPECT_EQ(r.verdict, NetmailVerdict::kPackAndDelete);
}

TEST_F(NetmailReaderTest, ZonesMissingFromTheKludgesAreCompleted) {
  struct Case {
    const char* name;
    std::string kludges;
    FtnAddress orig, dest;
  };
  // Net and node of the destination stay 5030/7 throughout; its zone follows the origin's. In the
  // second case MSGID 1:10/5 replaces the whole origin, so the destination becomes 1:5030/7. In
  // the third, 10/5 has no zone and is ignored, which leaves 2:5020/100 from the header.
  const Case cases[] = {
      {"no kludges: our zone", "", A(2, 5020, 100), A(2, 5030, 7)},
      {"MSGID with a zone gives the origin", "\x01MSGID: 1:10/5 abcd\r", A(1, 10, 5),
       A(1, 5030, 7)},
      {"MSGID without a zone", "\x01MSGID: 10/5 abcd\r", A(2, 5020, 100), A(2, 5030, 7)},
  };
  for (const Case& c : cases) {
    // Built from the bare header, since MsgBytes would put an INTL kludge in and the zones would
    // not be missing.
    std::vector<uint8_t> bytes = test::HeaderOf(NetmailFields{}).Encode();
    std::string body = c.kludges + "Text\r";
    bytes.insert(bytes.end(), body.begin(), body.end());
    bytes.push_back(0);
    WriteBytes(dir / "1.msg", bytes);
    ASSERT_EQ(ReadPath(dir / "1.msg").status, NetmailFileStatus::kLoaded) << c.name;
    EXPECT_EQ(m.hdr.orig(), c.orig) << c.name;
    EXPECT_EQ(m.hdr.dest(), c.dest) << c.name;
  }
}

TEST_F(NetmailReaderTest, VerdictByAddressTextAndFlags) {
  struct Case {
    const char* name;
    uint16_t attribute;
    std::string extra_kludges;
    std::string text;
    FtnAddress dest;
    NetmailVerdict want;
  };
  const FtnAddress away = A(2, 5030, 7);
  // Kill/Sent turns a pack into pack and delete, but does not outweigh a reason to leave the file:
  // with FLAGS HLD the verdict is still kLeave. An unknown FLAGS word such as KFS changes nothing.
  const Case cases[] = {
      {"plain", kAttrPrivate | kAttrLocal, "", "Text\r", away, NetmailVerdict::kPack},
      {"in transit", kAttrInTransit, "", "Text\r", away, NetmailVerdict::kPack},
      {"kill/sent", kAttrKillSent, "", "Text\r", away, NetmailVerdict::kPackAndDelete},
      {"to our point", 0, "", "Text\r", A(2, 5020, 100, 1), NetmailVerdict::kLeave},
      {"to our other AKA", 0, "", "Text\r", A(1, 10, 200), NetmailVerdict::kLeave},
      {"only kludges", 0, "", "", away, NetmailVerdict::kLeave},
      {"only white space", 0, "", "\r\n \t\r", away, NetmailVerdict::kLeave},
      {"crash", kAttrCrash, "", "Text\r", away, NetmailVerdict::kLeave},
      {"received", kAttrReceived, "", "Text\r", away, NetmailVerdict::kLeave},
      {"sent", kAttrSent, "", "Text\r", away, NetmailVerdict::kLeave},
      {"file attached", kAttrFileAttached, "", "Text\r", away, NetmailVerdict::kLeave},
      {"orphan", kAttrOrphan, "", "Text\r", away, NetmailVerdict::kLeave},
      {"hold", kAttrHold, "", "Text\r", away, NetmailVerdict::kLeave},
      {"direct", kAttrDirect, "", "Text\r", away, NetmailVerdict::kLeave},
      {"file request", kAttrFileRequest, "", "Text\r", away, NetmailVerdict::kLeave},
      {"update request", kAttrFileUpdateRequest, "", "Text\r", away, NetmailVerdict::kLeave},
      {"FLAGS IMM", 0,
       "\x01"
       "FLAGS IMM\r",
       "Text\r", away, NetmailVerdict::kLeave},
      {"FLAGS HLD", kAttrKillSent,
       "\x01"
       "FLAGS HLD\r",
       "Text\r", away, NetmailVerdict::kLeave},
      {"FLAGS without a known word", 0,
       "\x01"
       "FLAGS KFS\r",
       "Text\r", away, NetmailVerdict::kPack},
  };
  for (const Case& c : cases) {
    NetmailFields s;
    s.attribute = c.attribute;
    s.extra_kludges = c.extra_kludges;
    s.text = c.text;
    s.dest = c.dest;
    NetmailFileRead r = Read(s);
    // A message to be left alone still loads; status tells whether the file could be read, verdict
    // what to do with it.
    ASSERT_EQ(r.status, NetmailFileStatus::kLoaded) << c.name;
    EXPECT_EQ(r.verdict, c.want) << c.name;
  }
}

TEST_F(NetmailReaderTest, FilesThatAreNoMessageAreReportedAsSuch) {
  std::vector<uint8_t> whole = MsgBytes(NetmailFields{});
  WriteBytes(dir / "empty.msg", {});
  WriteBytes(dir / "short.msg", std::vector<uint8_t>(whole.begin(), whole.begin() + 189));
  // Nobody writes to this FIFO, so a plain blocking open for reading would hang the test instead
  // of failing it.
  ASSERT_EQ(::mkfifo((dir / "fifo.msg").c_str(), 0600), 0);
  // The target is a whole, valid message, so kNotRegular can come only from the link itself.
  WriteMsg(dir / "target", NetmailFields{});
  ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "link.msg").c_str()), 0);
  WriteMsg(dir / "refused.msg", NetmailFields{});
  // The error is injected rather than made with file modes, which would not stop a test run as
  // root.
  io.Fail({test::Op::kOpen, EACCES, 0, -1, dir / "refused.msg", test::FaultIo::OpenFor::kRead});

  struct Case {
    const char* name;
    NetmailFileStatus want;
    uint64_t size;
  };
  const std::pair<std::string, Case> cases[] = {
      {"empty.msg", {"empty file", NetmailFileStatus::kTruncated, 0}},
      {"short.msg", {"one byte short of a header", NetmailFileStatus::kTruncated, 189}},
      {"fifo.msg", {"FIFO (the open must not block)", NetmailFileStatus::kNotRegular, 0}},
      {"link.msg", {"symbolic link", NetmailFileStatus::kNotRegular, 0}},
      {"gone.msg", {"vanished", NetmailFileStatus::kMissing, 0}},
      {"refused.msg", {"permission denied", NetmailFileStatus::kUnreadable, 0}},
  };
  for (const auto& [file, c] : cases) {
    // Something left over from the message before must not show.
    ASSERT_EQ(Read(NetmailFields{}).status, NetmailFileStatus::kLoaded);
    NetmailFileRead r = ReadPath(dir / file);
    EXPECT_EQ(r.status, c.want) << c.name;
    if (c.want == NetmailFileStatus::kTruncated) {
      EXPECT_EQ(r.size, c.size) << c.name;
    }
    if (c.want == NetmailFileStatus::kUnreadable) {
      EXPECT_EQ(r.os_error, EACCES) << c.name;
    }
    EXPECT_EQ(r.verdict, NetmailVerdict::kLeave) << c.name;
    EXPECT_TRUE(m.kludges.empty() && m.text.empty() && m.to.empty()) << c.name;
  }
}

TEST_F(NetmailReaderTest, TextEndsAtItsNulOrAtTheEndOfTheFile) {
  std::vector<uint8_t> bytes = MsgBytes(NetmailFields{});
  std::string after = "garbage after the NUL\r";
  // MsgBytes already ends in a NUL, so this lands behind the end of the text.
  bytes.insert(bytes.end(), after.begin(), after.end());
  WriteBytes(dir / "1.msg", bytes);
  ASSERT_EQ(ReadPath(dir / "1.msg").status, NetmailFileStatus::kLoaded);
  EXPECT_EQ(m.text, "Hi there.\r");

  bytes = MsgBytes(NetmailFields{});
  bytes.pop_back();  // no NUL at all
  WriteBytes(dir / "1.msg", bytes);
  ASSERT_EQ(ReadPath(dir / "1.msg").status, NetmailFileStatus::kLoaded);
  EXPECT_EQ(m.text, "Hi there.\r") << "the last character is kept";
  EXPECT_EQ(m.text_length, 10u);
}

TEST_F(NetmailReaderTest, TextLongerThanTheReadBufferGoesToTheSpillFile) {
  // Kludges that run past the first 2048 bytes: the one cut by the block's
  // end is not taken half, it begins the text.
  NetmailFields s;
  // A line is 79 bytes: 14 of name and punctuation, 64 of filler and the CR. Thirty of them make
  // 2370 bytes, so they are sure to run past the first block.
  auto kludge = [](size_t i) {
    return Format("\x01X-KLUDGE-%02zu: ", i) + std::string(64, 'k') + "\r";
  };
  std::string kludges;
  size_t cut = 0;  // the first kludge line that does not end inside 2048 bytes
  // INTL stands ahead of the extra kludges and uses up part of the block, so its length counts
  // too. The header does not: the 2048 bytes begin behind it. As 26 lines alone take 2054 bytes,
  // cut ends at 25.
  const size_t intl = test::KludgesOf(NetmailFields{}).size();
  while (intl + kludges.size() + kludge(cut).size() <= 2048) kludges += kludge(cut++);
  for (size_t i = cut; i < 30; ++i) kludges += kludge(i);
  s.extra_kludges = kludges;
  std::string text;
  for (int i = 0; i < 100; ++i) text += Format("Line %03d of a long netmail message\r", i);
  s.text = text;
  std::vector<uint8_t> bytes = MsgBytes(s);
  bytes.push_back('X');  // after the NUL: not text
  WriteBytes(dir / "1.msg", bytes);

  NetmailFileRead r = ReadPath(dir / "1.msg");
  ASSERT_EQ(r.status, NetmailFileStatus::kLoaded);
  EXPECT_TRUE(m.spilled);
  EXPECT_TRUE(r.has_text);
  EXPECT_EQ(m.hdr.dest(), A(2, 5030, 7)) << "INTL of the first block";
  EXPECT_EQ(m.kludges.size(), 1 + cut) << "INTL and the whole kludge lines, no half one";
  // The length is given because a string made from a plain literal would stop at the first NUL.
  // The names come as to, from, subject, each with its NUL: 7 + 6 + 6 = 19.
  std::string names = std::string("Friend\0Sysop\0Hello\0", 19);
  std::string rest;
  for (size_t i = cut; i < 30; ++i) rest += kludge(i);
  EXPECT_EQ(ReadFile(dir / "temppkt.$$$"), names + rest + text);
  EXPECT_EQ(m.spill_path, dir / "temppkt.$$$");
  // The text starts behind the names, at 19. Its length covers the kludge lines from cut on as
  // well: 5 * 79 + 100 * 35 = 3895 bytes.
  EXPECT_EQ(m.spill_offset, names.size());
  EXPECT_EQ(m.text_length, rest.size() + text.size());

  // The next message that fits leaves the spill state behind.
  ASSERT_EQ(Read(NetmailFields{}).status, NetmailFileStatus::kLoaded);
  EXPECT_FALSE(m.spilled);
  EXPECT_EQ(m.text, "Hi there.\r");
}

TEST_F(NetmailReaderTest, FilesNamedByAttacnAreNotTakenAlong) {
  NetmailFields s;
  s.extra_kludges =
      "\x01"
      "ATTACN: secret.txt x\r\x01"
      "ATTACN: /etc/passwd y\r";
  ASSERT_EQ(Read(s).status, NetmailFileStatus::kLoaded);
  // Neither the relative nor the absolute path becomes an attachment, though the message itself
  // loads normally.
  EXPECT_TRUE(m.attachments.empty());
}

TEST_F(NetmailReaderTest, BlankDateStaysEmptyForThePacketWriterToFill) {
  // An empty field and one of nothing but spaces must give the same empty string, so that blanks
  // are not taken for a date.
  for (const char* date : {"", "                   "}) {
    NetmailFields s;
    s.date = date;
    ASSERT_EQ(Read(s).status, NetmailFileStatus::kLoaded);
    EXPECT_EQ(m.hdr.date, "") << "[" << date << "]";
  }
}

}  // namespace
}  // namespace kv
