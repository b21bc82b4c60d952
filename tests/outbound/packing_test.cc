// The packing pass of a run: attach netmails written as *.msg as soon as
// their bundle is made, and the bytes handed over added up per link over
// every pass of the run.

#include "outbound/packing.h"

#include <gtest/gtest.h>

#include "config/area_store.h"
#include "ftn/msg_format.h"
#include "msgbase/netmail_writer.h"
#include "outbound/bundle_name.h"
#include "outbound_fixture.h"
#include "run/msgid.h"

namespace kv {
namespace {

using test::A;
using test::ListDir;
using test::ReadBytes;

// The link takes part in the expected bundle name below, so changing its node number changes that
// name too.
const FtnAddress kLink = A(2, 5020, 12);
const FtnAddress kOther = A(2, 5020, 13);

class PackingTest : public test::OutboundTest {
 protected:
  // The netmail directory has to exist before a test lists it or a pass writes into it, so it is
  // made here, inside the temporary directory.
  PackingTest() {
    cfg.netmail_outbound_dir = dir / "netmail/";
    run.files.MakeDirPath(cfg.netmail_outbound_dir);
  }

  std::vector<std::string> NetmailFiles() const { return ListDir(dir / "netmail"); }

  // Members are constructed in this order, and `netmail` takes `store` and `msgid`, so it must
  // stay behind them.
  AreaStore store;
  MsgidCounter msgid;
  NetmailWriter netmail{run.io(), cfg, store, msgid, dir.path()};
};

TEST_F(PackingTest, AttachNetmailIsWrittenForEachNewBundle) {
  cfg.outbound_style = 2;  // ArcMailAttach
  Archives archives = MakeArchives();
  Packing packing(run.io(), run.work_dir, cfg, packets, archives, netmail);
  // The packet has to be in the list before the pass, which packs what it finds there.
  AddPacket(kLink, "first\r");
  packing.Pass(PackMode::kAll, run.files.Now());
  ASSERT_EQ(NetmailFiles().size(), 1u);
  std::vector<uint8_t> msg = ReadBytes(dir / ("netmail/" + NetmailFiles()[0]));
  MsgFileHeader h;
  ASSERT_TRUE(h.DecodeFrom(msg));
  // The eight digits are our address minus the link's, net then node, in 16-bit hex. The nets are
  // equal, giving 0000, and 1 - 12 = -11 gives fff5. The day mark comes from the current date and
  // '0' is the first bundle number.
  const std::string bundle =
      cfg.outbound_work + BundleFileName("0000fff5", DayMark(std::time(nullptr)), '0');
  EXPECT_EQ(h.subject, bundle);
  EXPECT_EQ(h.from, "ArcMail");
  EXPECT_EQ(h.to, "SysOp");
  EXPECT_EQ(h.attribute, 0x0191);
  EXPECT_EQ(h.dest_node, 12);
  EXPECT_EQ(h.orig_node, 1);
  std::string rest(msg.begin() + MsgFileHeader::kEncodedSize, msg.end());
  // The literal is split because a hex escape takes in every hex digit that follows it, and the F
  // of FLAGS is one.
  EXPECT_NE(rest.find("\x01"
                      "FLAGS TFS\r"),
            std::string::npos)
      << rest;
  EXPECT_TRUE(packing.netmail_written());

  // A second packet goes into the same bundle: no second netmail.
  cfg.add_to_arc = true;
  AddPacket(kLink, "second\r");
  // The count stays at one because a netmail belongs to a new bundle, not to a packet added to
  // one.
  packing.Pass(PackMode::kAll, run.files.Now());
  EXPECT_EQ(NetmailFiles().size(), 1u);
}

TEST_F(PackingTest, BytesHandedOverAddUpPerLinkOverThePasses) {
  cfg.outbound_style = 2;
  Archives archives = MakeArchives();
  // One Packing object serves both passes, since the sums per link are kept in it.
  Packing packing(run.io(), run.work_dir, cfg, packets, archives, netmail);
  // The size is read before the pass, while the packet still lies at its path.
  const uint64_t a = ReadBytes(AddPacket(kLink, "one\r").path).size();
  packing.Pass(PackMode::kAll, run.files.Now());
  const uint64_t b = ReadBytes(AddPacket(kLink, "two\r").path).size();
  const uint64_t c = ReadBytes(AddPacket(kOther, "three\r").path).size();
  packing.Pass(PackMode::kAll, run.files.Now());
  // Three packets give two entries: the second packet for kLink is added to the entry from the
  // first pass instead of opening another.
  ASSERT_EQ(packing.sent().size(), 2u);
  EXPECT_EQ(packing.sent()[0].link, kLink);
  EXPECT_EQ(packing.sent()[0].bytes, a + b);
  EXPECT_EQ(packing.sent()[1].link, kOther);
  EXPECT_EQ(packing.sent()[1].bytes, c);
}

TEST_F(PackingTest, PackWaitingLoadsTheOutboundAndForgetsEveryPacket) {
  cfg.outbound_style = 2;
  Archives archives = MakeArchives();
  Packing packing(run.io(), run.work_dir, cfg, packets, archives, netmail);
  AddPacket(kLink, "left by an earlier run\r");
  // Closing the packet leaves it complete on disk, as a finished run would.
  packets.CloseAll();
  packing.PackWaiting(run.files.Now());
  EXPECT_TRUE(packets.empty());
  EXPECT_EQ(NetmailFiles().size(), 1u);
  EXPECT_EQ(packing.sent().size(), 1u);
}

}  // namespace
}  // namespace kv
