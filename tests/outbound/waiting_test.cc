/*
 * Checks how packets left over from an earlier run are found again before new mail is packed. Each
 * test puts files into the fixture's outbound directories, calls LoadWaitingPackets or
 * DeleteEmptyPackets, then looks at both the resulting list and what is still on disk. The
 * configuration, the run and the packet list come from the fixture, so a test changes cfg first
 * and loads afterwards.
 */
#include "outbound/waiting.h"

#include <gtest/gtest.h>

#include <map>

#include "outbound_fixture.h"

namespace kv {
namespace {

using test::A;
using test::BuildPacket;
using test::FileExists;
using test::ReadBytes;
using test::WriteBytes;
using test::WriteFile;

class WaitingTest : public test::OutboundTest {
 protected:
  // Cuts the last `cut` bytes off a packet with one message. `cut` must not exceed the packet's
  // size, since the unsigned subtraction would wrap.
  void Put(const std::string& path, const FtnAddress& from, const FtnAddress& to, size_t cut = 0) {
    std::vector<uint8_t> b = BuildPacket(from, to, "", {test::TestMessage{}});
    b.resize(b.size() - cut);
    WriteBytes(path, b);
  }
};

TEST_F(WaitingTest, OurPacketsAreListedOthersAreLeftAlone) {
  cfg.work_outbound = dir / "wout/";
  run.files.MakeDirPath(cfg.work_outbound);
  Put(cfg.work_outbound + "00000001.out", A(2, 5020, 1), A(2, 5020, 12));
  Put(cfg.outbound_work + "00000002.pkt", A(2, 5020, 1), A(1, 10, 3));
  Put(cfg.work_outbound + "00000003.out", A(2, 9999, 1), A(2, 5020, 12));     // not ours
  WriteFile(cfg.work_outbound + "00000004.out", "");                          // empty
  WriteFile(cfg.work_outbound + "00000005.out", "short");                     // no header
  Put(cfg.work_outbound + "00000006.out", A(2, 5020, 1), A(2, 5020, 13), 3);  // cut end
  LoadWaitingPackets(run.io(), cfg, packets);

  ASSERT_EQ(packets.size(), 3u);
  // The order of the list is not relied on. The map points into `packets`, which must not change
  // while it is used.
  std::map<std::string, const Packet*> by_name;
  for (const Packet& p : packets) by_name[BaseName(p.path)] = &p;
  // Checked before the lookup, because operator[] would insert a null pointer for a missing name.
  ASSERT_TRUE(by_name.count("00000001.out"));
  const Packet& p1 = *by_name["00000001.out"];
  EXPECT_EQ(p1.origin, A(2, 5020, 1));
  EXPECT_EQ(p1.link, A(2, 5020, 12));
  EXPECT_TRUE(p1.header_written);
  EXPECT_FALSE(p1.full);
  ASSERT_TRUE(by_name.count("00000002.pkt"));
  EXPECT_EQ(by_name["00000002.pkt"]->link, A(1, 10, 3));
  ASSERT_TRUE(by_name.count("00000006.out"));
  EXPECT_TRUE(by_name["00000006.out"]->full)
      << "nothing is appended behind a packet without its terminator";

  EXPECT_FALSE(FileExists(cfg.work_outbound + "00000004.out")) << "empty: deleted";
  EXPECT_TRUE(FileExists(cfg.work_outbound + "00000003.out")) << "not ours: untouched";
  EXPECT_TRUE(FileExists(cfg.work_outbound + "00000005.out")) << "damaged: untouched";
}

TEST_F(WaitingTest, FullByTheLinksPacketSizeLimitAndListedOnce) {
  // WorkOutbound is the outbound work directory: searched twice, listed once.
  Put(cfg.work_outbound + "00000001.out", A(2, 5020, 1), A(2, 5020, 12));
  size_t size = ReadBytes(cfg.work_outbound + "00000001.out").size();
  LinkRecord l;
  l.address.address = A(2, 5020, 12);
  // A packet is full once its size reaches the limit: equal counts as full, one byte below does
  // not.
  l.pkt_size_limit = static_cast<uint32_t>(size);
  cfg.links.push_back(l);
  LoadWaitingPackets(run.io(), cfg, packets);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_TRUE(packets[0].full);
  cfg.links[0].pkt_size_limit = static_cast<uint32_t>(size + 1);
  PacketList again;
  LoadWaitingPackets(run.io(), cfg, again);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_FALSE(again[0].full);
}

TEST_F(WaitingTest, EmptyOutPacketsAreDeleted) {
  WriteFile(cfg.work_outbound + "a.out", "");
  WriteFile(cfg.work_outbound + "b.out", "x");
  // Empty too, but kept: only the empty .out file goes.
  WriteFile(cfg.work_outbound + "c.pkt", "");
  DeleteEmptyPackets(run.files, cfg.work_outbound);
  EXPECT_FALSE(FileExists(cfg.work_outbound + "a.out"));
  EXPECT_TRUE(FileExists(cfg.work_outbound + "b.out"));
  EXPECT_TRUE(FileExists(cfg.work_outbound + "c.pkt"));
}

}  // namespace
}  // namespace kv
