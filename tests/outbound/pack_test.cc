/*
 * Runs whole outbound passes over packets in a test directory and checks what is left on disk, in
 * the packet list and in the returned PackOutcome. A test sets cfg, adds packets and calls Pack or
 * PackOne, which hand the shared run, cfg and packet list to PackOutbound. Files and settings last
 * from one pass to the next within a test, so later steps build on what earlier ones left behind.
 * The last test needs no pass and calls RecordSentBytes on a Config of its own.
 */
#include "outbound/pack.h"

#include <gtest/gtest.h>

#include "outbound/bundle_name.h"
#include "outbound/flow.h"
#include "outbound/waiting.h"
#include "outbound_fixture.h"

namespace kv {
namespace {

using test::A;
using test::FileExists;
using test::ListDir;
using test::ReadFile;
using test::WriteFile;

// The link 2:5020/12 seen from our 2:5020/1: bundles 0000fff5.<day><n>.
const FtnAddress kLink = A(2, 5020, 12);

class PackTest : public test::OutboundTest {
 protected:
  // Bundle names depend on the weekday, so day is taken from the same instant that Pack uses by
  // default. Reading the clock twice could give two different days around midnight.
  PackTest() : now(std::time(nullptr)), day(DayMark(now)) {}

  // An at of 0 stands for now. The Archives object lives for one pass, so a later pass cannot
  // learn of earlier bundles through it.
  PackOutcome Pack(PackMode mode = PackMode::kAll, time_t at = 0) {
    Archives archives = MakeArchives();
    PackOutcome out =
        PackOutbound(run.io(), run.work_dir, cfg, packets, archives, mode, at ? at : now);
    return out;
  }
  // Packs one packet for the link in a pass of its own.
  PackOutcome PackOne(const std::string& body, const FtnAddress& link = kLink) {
    // Closes the packets of the previous pass first, so that this pass deals with the new one.
    // Files already on disk stay.
    packets.CloseAll();
    AddPacket(link, body);
    return Pack();
  }
  // The eight digits are our net and node less the link's, as 16-bit hex: 5020 - 5020 = 0000 and 1
  // - 12 = -11 = fff5. The counter is the last character of the extension.
  std::string Bundle(char counter) const { return BundleFileName("0000fff5", day, counter); }
  std::string LinkDir() const { return LinkOutboundDir(cfg, kLink); }
  // Searches the raw bytes of the bundle, so the archiver used in these tests has to store packets
  // uncompressed.
  static bool Holds(const std::string& bundle, const std::string& body) {
    return ReadFile(bundle).find(body) != std::string::npos;
  }

  // Must stay declared before day: members are initialised in declaration order, and the
  // initialiser of day reads now.
  time_t now;
  std::string day;
};

TEST_F(PackTest, BinkModeBundlesGrowUntilTheMailerTakesThem) {
  cfg.outbound_style = 4;
  cfg.add_to_arc = true;
  std::string bundle0 = LinkDir() + Bundle('0');

  PackOutcome first = PackOne("first packet\r");
  EXPECT_TRUE(Holds(bundle0, "first packet"));
  EXPECT_TRUE(FileExists(cfg.outbound_work + Bundle('0'))) << "bundle marker";
  EXPECT_EQ(test::ReadBytes(cfg.outbound_work + Bundle('0')).size(), 0u);
  // Flow and busy files carry the link's own net and node in hex, 5020 = 139c and 12 = 000c, not
  // the differences used in bundle names. The ^ asks the mailer to delete the file once it is
  // sent.
  EXPECT_EQ(ReadFile(LinkDir() + "139c000c.flo"), "^" + bundle0 + "\r\n");
  EXPECT_EQ(ListDir(cfg.work_outbound), std::vector<std::string>{Bundle('0')})
      << "the packet went into the bundle";
  ASSERT_EQ(first.sent.size(), 1u);
  EXPECT_EQ(first.sent[0].link, kLink);
  EXPECT_GT(first.sent[0].bytes, 0u);
  EXPECT_TRUE(first.handed_over);

  PackOne("second packet\r");
  EXPECT_TRUE(Holds(bundle0, "first packet"));
  EXPECT_TRUE(Holds(bundle0, "second packet")) << "added to the waiting bundle";
  EXPECT_EQ(ReadFile(LinkDir() + "139c000c.flo"), "^" + bundle0 + "\r\n") << "listed once";

  // Deletes the bundle alone; the test leaves the empty marker and the flow file in place.
  std::remove(bundle0.c_str());  // the mailer sent it
  PackOne("third packet\r");
  EXPECT_FALSE(FileExists(bundle0)) << "a sent name is not used again today";
  EXPECT_TRUE(Holds(LinkDir() + Bundle('1'), "third packet"));
  EXPECT_FALSE(FileExists(LinkDir() + "139c000c.bsy")) << "our busy flag is gone";
}

// The second pass finds bundle 0 still waiting, yet leaves it as it is and counts on to 1.
TEST_F(PackTest, WithoutAddToArcEveryPacketStartsABundle) {
  cfg.outbound_style = 4;
  PackOne("one\r");
  PackOne("two\r");
  EXPECT_TRUE(Holds(LinkDir() + Bundle('0'), "one"));
  EXPECT_TRUE(Holds(LinkDir() + Bundle('1'), "two"));
  EXPECT_FALSE(Holds(LinkDir() + Bundle('0'), "two"));
}

TEST_F(PackTest, BusyBinkLinkKeepsItsPacketForTheNextRun) {
  cfg.outbound_style = 4;
  run.files.MakeDirPath(LinkDir());
  // The flag has known contents, so the checks below can tell a flag left alone from one deleted
  // and made again.
  WriteFile(LinkDir() + "139c000c.bsy", "mailer");
  Packet& p = AddPacket(kLink, "waits\r");
  std::string path = p.path;
  PackOutcome out = Pack();
  EXPECT_TRUE(FileExists(path)) << "still .out";
  // A set handed_over does not mean that the mail went out: the packet was dealt with in this
  // pass, but it is still on disk and no bytes are counted as sent.
  EXPECT_TRUE(p.handed_over);
  EXPECT_EQ(ListDir(LinkDir()), std::vector<std::string>{"139c000c.bsy"});
  EXPECT_EQ(ReadFile(LinkDir() + "139c000c.bsy"), "mailer");
  EXPECT_TRUE(out.sent.empty() || out.sent[0].bytes == 0);

  // With DoNotCheckBSY the flag is not looked at.
  cfg.do_not_check_bsy = cfg.do_not_check_csy = true;
  packets.CloseAll();
  LoadWaitingPackets(run.io(), cfg, packets);
  ASSERT_EQ(packets.size(), 1u);
  Pack();
  EXPECT_FALSE(FileExists(path));
  EXPECT_TRUE(Holds(LinkDir() + Bundle('0'), "waits"));
}

TEST_F(PackTest, ArcMailAttachStartsANewBundleBeyondMaxArchiveSize) {
  cfg.outbound_style = 2;
  cfg.add_to_arc = true;
  cfg.max_archive_size = 10;
  // The waiting bundle has 100 bytes against a limit of 10, so the packet has to go to counter 1
  // although add_to_arc is set.
  WriteFile(cfg.outbound_work + Bundle('0'), std::string(100, 'x'));
  PackOutcome out = PackOne("next\r");
  std::string bundle1 = cfg.outbound_work + Bundle('1');
  EXPECT_TRUE(Holds(bundle1, "next"));
  EXPECT_FALSE(Holds(cfg.outbound_work + Bundle('0'), "next"));
  ASSERT_EQ(out.attach_netmails.size(), 1u);
  const AttachNetmail& a = out.attach_netmails[0];
  EXPECT_EQ(a.subject, bundle1);
  EXPECT_EQ(a.origin, A(2, 5020, 1));
  EXPECT_EQ(a.link, kLink);
  EXPECT_EQ(a.from, "ArcMail");
  EXPECT_EQ(a.to, "SysOp");
  EXPECT_EQ(a.attribute, 0x0191);
  // The literal is split because a hex escape takes in all hex digits that follow: unsplit, \x01F
  // would be the single character 0x1F.
  EXPECT_EQ(a.kludge,
            "\x01"
            "FLAGS TFS");

  // The same bundle again (no limit now): no second attach netmail.
  cfg.max_archive_size = 0;
  EXPECT_TRUE(PackOne("more\r").attach_netmails.empty());
  // Without a limit the old 100-byte bundle takes packets again. No attach netmail comes for it,
  // since it existed before this pass.
  EXPECT_TRUE(Holds(cfg.outbound_work + Bundle('0'), "more"));
}

TEST_F(PackTest, HoldLinksAndUnbundledPacketsInArcMailAttach) {
  cfg.outbound_style = 2;
  LinkRecord l;
  l.address.address = kLink;
  l.hold = 1;
  cfg.links.push_back(l);
  Packet& p = AddPacket(kLink, "as it is\r");
  p.unbundled = true;
  std::string path = p.path;
  PackOutcome out = Pack();
  EXPECT_TRUE(FileExists(path)) << "an unbundled packet stays where it is";
  ASSERT_EQ(out.attach_netmails.size(), 1u);
  EXPECT_EQ(out.attach_netmails[0].subject, path);
  // 0x0391 is the 0x0191 of the test above plus 0x0200, the Hold bit of an FTN message, which
  // comes from l.hold.
  EXPECT_EQ(out.attach_netmails[0].attribute, 0x0391);
  // KFS has the mailer delete the packet after sending. Bundles get TFS instead, which truncates
  // them, so that an empty file keeps the name taken.
  EXPECT_EQ(out.attach_netmails[0].kludge,
            "\x01"
            "FLAGS KFS");
}

TEST_F(PackTest, FileBoxesGetTheBundleAndTheWorkDirectoryTheMarker) {
  cfg.outbound_style = 1;
  cfg.file_boxes = dir / "boxes/";
  cfg.box_style = 1;
  PackOne("boxed\r");
  std::string box = cfg.file_boxes + "2.5020.12.0/";
  EXPECT_TRUE(Holds(box + Bundle('0'), "boxed"));
  EXPECT_TRUE(FileExists(cfg.outbound_work + Bundle('0')));
  EXPECT_EQ(test::ReadBytes(cfg.outbound_work + Bundle('0')).size(), 0u);

  Packet& p = AddPacket(kLink, "unbundled\r");
  p.unbundled = true;
  // Taken before Pack, because a move rewrites p.path.
  std::string name = BaseName(p.path);
  Pack();
  EXPECT_TRUE(FileExists(box + name)) << "moved into the box";
  EXPECT_EQ(p.path, box + name);
}

TEST_F(PackTest, UnbundledBinkPacketIsMovedAndListed) {
  cfg.outbound_style = 4;
  Packet& p = AddPacket(kLink, "list\r", A(2, 5020, 1), ".pkt");
  p.unbundled = true;
  std::string name = BaseName(p.path);
  Pack();
  EXPECT_TRUE(FileExists(LinkDir() + name));
  EXPECT_EQ(ReadFile(LinkDir() + "139c000c.flo"), "^" + LinkDir() + name + "\r\n");
}

TEST_F(PackTest, FailedArchiverLeavesThePacketToBeRetried) {
  cfg.outbound_style = 4;
  // The command fails whatever its arguments are, which stands in for an archiver that returns an
  // error.
  archivers[0].add = "false %A %F";
  Packet& p = AddPacket(kLink, "retry me\r");
  std::string path = p.path;
  PackOutcome out = Pack();
  EXPECT_TRUE(FileExists(path)) << "back to .out";
  EXPECT_TRUE(p.handed_over);
  EXPECT_FALSE(FileExists(LinkDir() + "139c000c.flo"));
  EXPECT_FALSE(FileExists(cfg.outbound_work + Bundle('0'))) << "no marker";
  EXPECT_TRUE(out.sent.empty() || out.sent[0].bytes == 0) << "nothing was sent";

  // An unknown packer: the packet stays as .pkt and is loaded again.
  packets.CloseAll();
  cfg.default_packer = "NOSUCH";
  LoadWaitingPackets(run.io(), cfg, packets);
  ASSERT_EQ(packets.size(), 1u);
  Pack();
  // Packet names have eight characters before the extension, so the stem of the old .out path
  // gives the .pkt name.
  EXPECT_TRUE(FileExists(cfg.work_outbound + BaseName(path).substr(0, 8) + ".pkt"));
  packets.CloseAll();
  LoadWaitingPackets(run.io(), cfg, packets);
  EXPECT_EQ(packets.size(), 1u);
}

TEST_F(PackTest, ModeOneSendsOnlyFullPackets) {
  cfg.outbound_style = 2;
  Packet& open = AddPacket(kLink, "not full\r");
  // The reference open is used again after this second AddPacket, so the list must not move its
  // packets when it grows.
  Packet& full = AddPacket(A(2, 5020, 13), "full\r");
  full.full = true;
  std::string open_path = open.path;
  Pack(PackMode::kFullOnly);
  EXPECT_FALSE(open.handed_over);
  EXPECT_TRUE(FileExists(open_path));
  EXPECT_TRUE(full.handed_over);
  // For node 13 the difference is 1 - 13 = -12, hence fff4.
  EXPECT_TRUE(Holds(cfg.outbound_work + BundleFileName("0000fff4", day, '0'), "full"));
}

TEST_F(PackTest, EmptyFilesOfOtherWeekdaysAreRemoved) {
  // At 10:00 UTC, so it is Friday from UTC-10 to UTC+13.
  const time_t friday = 1797588000;  // 18 Dec 2026
  cfg.outbound_style = 2;
  WriteFile(cfg.outbound_work + "12345678.mo3", "");
  // Empty like the .mo3 file, but of the current weekday: it still marks a name used today and has
  // to stay. The .tu1 file stays because it holds data.
  WriteFile(cfg.outbound_work + "12345678.fr0", "");
  WriteFile(cfg.outbound_work + "12345678.tu1", "bundle");
  AddPacket(kLink);
  Pack(PackMode::kAll, friday);
  EXPECT_FALSE(FileExists(cfg.outbound_work + "12345678.mo3"));
  EXPECT_TRUE(FileExists(cfg.outbound_work + "12345678.fr0"));
  EXPECT_TRUE(FileExists(cfg.outbound_work + "12345678.tu1"));
  EXPECT_TRUE(FileExists(cfg.outbound_work + "0000fff5.fr0"));
}

TEST_F(PackTest, HooksSemaphoresAndUnwrittenPackets) {
  cfg.outbound_style = 2;
  WriteFile(dir / "hook.sh", "#!/bin/sh\necho \"$*\" >> " + dir / "hooks" + "\n");
  ::chmod((dir / "hook.sh").c_str(), 0755);
  cfg.before_pack = dir / "hook.sh before";
  cfg.after_pack = dir / "hook.sh after";
  run.files.MakeDirPath(dir / "sem/");
  cfg.semaphores = {dir / "sem/out.now"};

  // A packet that was created but never got a header or message. Its empty file is deleted and
  // does not count as handed over.
  Packet unwritten;
  unwritten.path = cfg.work_outbound + "deadbeef.out";
  WriteFile(unwritten.path, "");
  unwritten.link = kLink;
  packets.Append(std::move(unwritten));
  Pack();
  EXPECT_FALSE(FileExists(cfg.work_outbound + "deadbeef.out"));
  EXPECT_FALSE(FileExists(dir / "sem/out.now")) << "nothing was handed over";

  Packet& p = AddPacket(kLink);
  std::string pkt = p.path.substr(0, p.path.size() - 4) + ".pkt";
  Pack();
  // The hooks file is compared as a whole, so it also shows that neither hook ran in the first
  // pass. The before hook gets the .pkt name, so the packet has been renamed from .out by then.
  EXPECT_EQ(ReadFile(dir / "hooks"), "before " + pkt + "\nafter 0\n");
  EXPECT_TRUE(FileExists(dir / "sem/out.now"));
}

TEST_F(PackTest, AFatalErrorLeavesNoBusyFlagBehind) {
  cfg.outbound_style = 4;
  // The flow file cannot be created: a directory holds its name.
  run.files.MakeDirPath(LinkDir() + "139c000c.flo/");
  AddPacket(kLink, "bundled\r");
  try {
    Pack();
    FAIL() << "no fatal error";
  } catch (const Fatal& f) {
    EXPECT_EQ(f.code(), FatalCode::kOpenCreate);
  }
  EXPECT_FALSE(FileExists(LinkDir() + "139c000c.bsy"));
  // The bundle is filled before the flow file is written, so an error at the flow file comes too
  // late to lose the mail.
  EXPECT_TRUE(Holds(LinkDir() + Bundle('0'), "bundled")) << "the mail is in the bundle";
}

TEST(SentBytes, CountsGoToTheLinksAndUnknownLinksGetARecord) {
  Config cfg;
  cfg.default_packer = "ZIP";
  LinkRecord l;
  l.address.address = kLink;
  l.bytes_sent = 5;
  cfg.links.push_back(l);
  // The known link adds up to 5 + 10 = 15 bytes. 2:5020/99 is not in cfg.links, so a record with
  // the default packer is appended for it.
  RecordSentBytes(cfg, {{kLink, 10}, {A(2, 5020, 99), 7}});
  ASSERT_EQ(cfg.links.size(), 2u);
  EXPECT_EQ(cfg.links[0].bytes_sent, 15u);
  EXPECT_EQ(cfg.links[1].address.address, A(2, 5020, 99));
  EXPECT_EQ(cfg.links[1].bytes_sent, 7u);
  EXPECT_EQ(cfg.links[1].packer, "ZIP");
}

}  // namespace
}  // namespace kv
