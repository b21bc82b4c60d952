/*
 * Runs KillOldBundles over directories filled with bundles of chosen ages and checks what is
 * deleted and what is tidied up with it: flow file lines, file-attach netmails and the report to
 * the link. The fixture sets up one link with a limit of 7 days. Ages come from file times set
 * back from a single `now`, which is also handed to KillOldBundles, so the clock moving on during
 * a test changes nothing.
 */
#include "outbound/kill.h"

#include <gtest/gtest.h>

#include "ftn/msg_format.h"
#include "outbound/bundle_name.h"
#include "outbound/flow.h"
#include "outbound_fixture.h"
#include "run/dates.h"
#include "run/text.h"

namespace kv {
namespace {

using test::A;
using test::FileExists;
using test::ReadBytes;
using test::ReadFile;
using test::WriteBytes;
using test::WriteFile;

const FtnAddress kLink = A(2, 5020, 12);
constexpr time_t kDay = 86400;

class KillTest : public test::OutboundTest {
 protected:
  KillTest() : now(std::time(nullptr)) {
    LinkRecord l;
    l.address.address = kLink;
    l.kill_days = 7;
    l.name = "Link Sysop";
    cfg.links.push_back(l);
    cfg.netmail_outbound_dir = dir / "netmail/";
    run.files.MakeDirPath(cfg.netmail_outbound_dir);
    run.files.MakeDirPath(LinkDir());
  }
  std::string LinkDir() const { return LinkOutboundDir(cfg, kLink); }
  // A bundle `days` old.
  std::string Bundle(const std::string& dir_path, const std::string& name, int days,
                     const std::string& content = "bundle bytes") {
    std::string path = dir_path + name;
    WriteFile(path, content);
    // The time is set after the content is written, because writing would bring the file's time
    // back to the present.
    SetTime(path, now - days * kDay);
    return path;
  }
  // The default attribute has the file-attach bit 0x0010, which 0x0101 lacks. The zero byte after
  // the header ends an empty message text.
  void WriteAttach(const std::string& name, const std::string& subject, uint16_t attr = 0x0191) {
    MsgFileHeader h;
    h.from = "ArcMail";
    h.to = "SysOp";
    h.subject = subject;
    h.attribute = attr;
    std::vector<uint8_t> b = h.Encode();
    b.push_back(0);
    WriteBytes(cfg.netmail_outbound_dir + name, b);
  }
  std::string SubjectOf(const std::string& name) {
    MsgFileHeader h;
    EXPECT_TRUE(h.DecodeFrom(ReadBytes(cfg.netmail_outbound_dir + name)));
    return h.subject;
  }

  time_t now;
};

TEST_F(KillTest, OldBundlesGoYoungAndEmptyOnesStay) {
  // The base name holds our address minus the link's, net then node, as 16-bit hex: 5020 - 5020 is
  // 0000, and 1 - 12 is -11, or fff5. With the limit at 7 days, 8 is too old and 6 is not.
  std::string old = Bundle(LinkDir(), "0000fff5.mo0", 8);
  std::string young = Bundle(LinkDir(), "0000fff5.tu0", 6);
  std::string empty = Bundle(LinkDir(), "0000fff5.we0", 30, "");
  std::string marker = Bundle(cfg.outbound_work, "0000fff5.th1", 30, "");
  std::string other = Bundle(LinkDir(), "12345678.fr0", 30);  // not this link's name
  KillOutcome out = KillOldBundles(run.io(), run.program_dir, cfg, now);
  EXPECT_EQ(out.killed, 1u);
  EXPECT_FALSE(FileExists(old));
  EXPECT_TRUE(FileExists(young));
  EXPECT_TRUE(FileExists(empty));
  EXPECT_TRUE(FileExists(marker));
  EXPECT_TRUE(FileExists(other));
  EXPECT_FALSE(FileExists(cfg.work_dir + "$$temp$$.$$$")) << "the report work file is removed";
  // The flag is named after the link in hex: 5020 is 139c and 12 is 000c.
  EXPECT_FALSE(FileExists(LinkDir() + "139c000c.bsy")) << "the busy flag is released";
}

TEST_F(KillTest, EveryPlaceAndEveryNameIsSearched) {
  cfg.file_boxes = dir / "boxes/";
  cfg.link_advanced.push_back({kLink, dir / "adv/", "", {}});
  run.files.MakeDirPath(dir / "adv/");
  // One bundle for each place, all 9 days old. In 024SS00C.00 the address is in base 32: zone 02,
  // net 4SS (4 * 1024 + 28 * 32 + 28 = 5020), node 00C (12) and point 00.
  std::vector<std::string> paths = {
      Bundle(dir / "adv/", "0000fff5.mo0", 9),
      Bundle(cfg.file_boxes + "024SS00C.00/", "0000fff5.su1", 9),
      Bundle(cfg.file_boxes + "2.5020.12.0.H/", "0000fff5.sa2", 9),
      Bundle(cfg.file_boxes + "fido.2.5020.12.0.Normal/", "0000fff5.fr3", 9),
      Bundle(LinkDir(), BundleBaseName(A(2, 5020, 1), kLink, 10) + ".th4", 9),
      Bundle(cfg.outbound_work, "0000fff5.we5", 9),
  };
  cfg.links[0].address.box_suffix = "fido";  // ^2fido
  cfg.links[0].box_style = 2;
  KillOutcome out = KillOldBundles(run.io(), run.program_dir, cfg, now);
  // An equal count also shows that no bundle is counted twice when several places are searched for
  // the same link.
  EXPECT_EQ(out.killed, paths.size());
  for (const std::string& p : paths) EXPECT_FALSE(FileExists(p)) << p;
}

TEST_F(KillTest, FlowFileLinesOfKilledBundlesAreRemoved) {
  std::string bundle = Bundle(LinkDir(), "0000fff5.mo0", 8);
  // The ^ is a flow file prefix and not part of the path, so the bundle has to be matched behind
  // it.
  WriteFile(LinkDir() + "139c000c.flo", "^" + bundle + "\r\n");
  WriteFile(LinkDir() + "139c000c.hlo", "^" + bundle + "\r\n^/keep/this.pkt\r\n");
  KillOldBundles(run.io(), run.program_dir, cfg, now);
  EXPECT_FALSE(FileExists(LinkDir() + "139c000c.flo")) << "its only line named the bundle";
  EXPECT_EQ(ReadFile(LinkDir() + "139c000c.hlo"), "^/keep/this.pkt\r\n");
}

TEST_F(KillTest, BusyBinkDirectoryIsLeftForALaterRun) {
  std::string bundle = Bundle(LinkDir(), "0000fff5.mo0", 8);
  std::string attached = Bundle(cfg.outbound_work, "0000fff5.mo1", 8);
  WriteFile(LinkDir() + "139c000c.bsy", "mailer");
  KillOutcome out = KillOldBundles(run.io(), run.program_dir, cfg, now);
  EXPECT_TRUE(FileExists(bundle)) << "the mailer may be sending it";
  EXPECT_FALSE(FileExists(attached)) << "the other places are searched all the same";
  EXPECT_EQ(out.killed, 1u);
  // The unchanged text shows that the mailer's flag was neither replaced by ours nor removed.
  EXPECT_EQ(ReadFile(LinkDir() + "139c000c.bsy"), "mailer");
}

TEST_F(KillTest, AttachNetmailsAreEmptiedOfTheKilledBundle) {
  std::string bundle = Bundle(cfg.outbound_work, "0000fff5.mo0", 8);
  WriteAttach("1.msg", bundle);
  WriteAttach("2.msg", bundle + " /fido/Files/Keep.Me");
  WriteAttach("3.msg", bundle, 0x0101);  // not a file attach
  KillOldBundles(run.io(), run.program_dir, cfg, now);
  // Blanking the only path leaves nothing to attach, so the whole netmail goes.
  EXPECT_FALSE(FileExists(cfg.netmail_outbound_dir + "1.msg"));
  std::string left = SubjectOf("2.msg");
  EXPECT_EQ(left.substr(left.find_first_not_of(' ')), "/fido/Files/Keep.Me")
      << "the other file keeps its name as it is";
  // The killed path is overwritten with blanks and not cut out, so the length stays: the bundle's
  // path, one blank and the 19 characters of the kept path.
  EXPECT_EQ(left.size(), bundle.size() + 20);
  EXPECT_EQ(SubjectOf("3.msg"), bundle);
}

TEST_F(KillTest, ReportThroughTheKillTemplate) {
  Bundle(LinkDir(), "0000fff5.mo0", 8, std::string(1234, 'b'));
  // @tfname gives the first word of "Link Sysop", @return a line end, @text the list of killed
  // bundles and @faddr our address with its point.
  WriteFile(dir / "kill.tpl", "Dear @tfname,@return@text-- @faddr\r");
  cfg.kill_template = "kill.tpl";
  cfg.manager_from_name = "Velmora Tosser";
  KillOutcome out = KillOldBundles(run.io(), run.program_dir, cfg, now);
  ASSERT_EQ(out.reports.size(), 1u);
  const KillReport& r = out.reports[0];
  EXPECT_EQ(r.link, kLink);
  EXPECT_EQ(r.origin, A(2, 5020, 1));
  EXPECT_EQ(r.to, "Link Sysop");
  EXPECT_EQ(r.from, "Velmora Tosser");
  EXPECT_EQ(r.subject, "Killed ArcMail report");
  EXPECT_EQ(r.attribute, 0x0181);
  // The report shows the date of the bundle, 8 days back, and not that of the kill. The year
  // counts from 1980, and characters 3 to 5 of the FTS date are the month.
  ParsedDate d = LocalStandardDate(now - 8 * kDay);
  // The report lines end in CR LF in the work file; in the message text
  // they end as FTN lines do.
  std::string line = Format("0000fff5.mo0 (%u %s %u) - 1234 bytes\r", d.day,
                            FormatFtsDate(d).substr(3, 3).c_str(), 1980u + d.year);
  EXPECT_EQ(r.text, "Dear Link,\r" + line + "-- 2:5020/1.0\r");
  EXPECT_FALSE(FileExists(dir / "kelvtmpl.$$$"));

  // +N: no report, the bundle goes all the same; a missing template: the same.
  for (int round = 0; round < 2; ++round) {
    std::string b = Bundle(LinkDir(), "0000fff5.tu0", 8);
    // True in round 0 and false again in round 1, so there the template alone is what prevents the
    // report.
    cfg.links[0].no_kill_report = round == 0;
    if (round == 1) cfg.kill_template = "missing.tpl";
    KillOutcome again = KillOldBundles(run.io(), run.program_dir, cfg, now);
    EXPECT_TRUE(again.reports.empty()) << round;
    EXPECT_FALSE(FileExists(b)) << round;
  }
}

TEST(KillAge, CalendarDaysAndBlanking) {
  test::UtcZone zone;
  const time_t monday_noon = 1797242400 + 2 * 3600;
  // Midnights are counted, not spans of 24 hours: 13 hours before noon is already the day before
  // and gives 1. A file time in the future gives 0.
  EXPECT_EQ(AgeInDays(monday_noon - 3600 * 13, monday_noon), 1u) << "yesterday 23:00";
  EXPECT_EQ(AgeInDays(monday_noon - 3600, monday_noon), 0u);
  EXPECT_EQ(AgeInDays(monday_noon + 3600, monday_noon), 0u);
  std::string s = "/OUT/A.MO0 /x/y";
  EXPECT_TRUE(BlankOutPath(s, "/out/a.mo0"));
  // Letter case is ignored in the match. The 10 characters of the path become blanks, and with the
  // blank that followed them 11 stand before /x/y.
  EXPECT_EQ(s, "           /x/y");
  EXPECT_FALSE(BlankOutPath(s, "/nothing"));
}

}  // namespace
}  // namespace kv
