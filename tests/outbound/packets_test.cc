/*
 * Exercises outbound packets: which of our addresses a netmail leaves from, how a packet record
 * gets its name and password, when an existing packet is reused, and how its file is opened. The
 * fixture gives each test its own directory, configuration and list, so names count up afresh in
 * each. Create adds a record to the list, OpenPacketFile later opens the file behind it, and
 * CloseAll empties the list. OpenBackupPacket bypasses the list and takes its path and password
 * directly.
 */
#include "outbound/packets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace kv {
namespace {

using test::FileExists;
using test::ReadBytes;
using test::TempDir;
using test::WriteFile;

// A zero last part means the node itself, not a point: A(2, 5020, 1) is the boss of A(2, 5020, 1,
// 7).
FtnAddress A(uint16_t z, uint16_t n, uint16_t f, uint16_t p = 0) { return {z, n, f, p}; }

AddressList Own(std::initializer_list<FtnAddress> list) {
  // Order matters: the address added first acts as the main one, which is the fallback when
  // nothing nearer fits.
  AddressList l;
  for (const FtnAddress& a : list) l.Add(a);
  return l;
}

TEST(NetmailOriginTest, ChoosesOurNearestAddress) {
  struct Case {
    const char* name;
    AddressList own;
    FtnAddress link;
    FtnAddress want;
  };
  // Less suitable addresses are listed ahead of the expected one, so taking the first partial
  // match would fail. In the same-net case, point 2 of 2:5020/100 precedes the node itself and
  // still loses to it.
  const Case cases[] = {
      {"point link: its boss among ours", Own({A(1, 1, 1), A(2, 5020, 100), A(2, 5020, 1)}),
       A(2, 5020, 1, 7), A(2, 5020, 1)},
      {"point link: boss not ours gives the main address", Own({A(1, 1, 1), A(2, 5020, 100)}),
       A(2, 5020, 1, 7), A(1, 1, 1)},
      {"point link: our point of that boss does not count", Own({A(1, 1, 1), A(2, 5020, 1, 3)}),
       A(2, 5020, 1, 7), A(1, 1, 1)},
      {"node: same net, point 0",
       Own({A(1, 1, 1), A(2, 5030, 5), A(2, 5020, 100, 2), A(2, 5020, 100)}), A(2, 5020, 1),
       A(2, 5020, 100)},
      {"node: we are its point", Own({A(1, 1, 1), A(2, 5030, 5), A(2, 5020, 1, 9)}), A(2, 5020, 1),
       A(2, 5020, 1, 9)},
      {"node: same zone, point 0", Own({A(1, 1, 1), A(2, 5030, 5, 1), A(2, 5030, 5)}),
       A(2, 5020, 1), A(2, 5030, 5)},
      {"node: nothing near gives the main address", Own({A(1, 1, 1), A(3, 1, 1, 4)}), A(2, 5020, 1),
       A(1, 1, 1)},
  };
  for (const Case& c : cases) EXPECT_EQ(NetmailOrigin(c.own, c.link), c.want) << c.name;
}

class PacketListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Added first, so it stays the main address even when a test adds more.
    cfg.addresses.Add(A(2, 5020, 100));
    cfg.work_outbound = dir.path();
  }
  // Members are destroyed in reverse order, so the list and its packets go before the directory
  // object.
  TempDir dir;
  Files files;
  Config cfg;
  PacketList list;
};

TEST_F(PacketListTest, NamesAreTimePlusCounterInLowerCaseHex) {
  // The first name is time plus 1, not the time itself: 0x6b1dabfe gives 6b1dabff, and the next
  // carries over to 6b1dac00.
  Packet& p1 = list.Create(cfg, files, A(2, 5020, 1), A(2, 5020, 100), 0x6b1dabfe);
  Packet& p2 = list.Create(cfg, files, A(2, 5020, 2), A(2, 5020, 100), 0x6b1dabfe);
  EXPECT_EQ(p1.path, dir / "6b1dabff.out");
  EXPECT_EQ(p2.path, dir / "6b1dac00.out");
  // The counter is run-wide: closing the list does not restart it.
  list.CloseAll();
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(list.Create(cfg, files, A(2, 5020, 1), A(2, 5020, 100), 0x6b1dabfe).path,
            dir / "6b1dac01.out");
}

TEST_F(PacketListTest, NamesInUseArePassedOver) {
  // A listed packet whose name begins with the candidate (letter case
  // ignored, any extension), then a packet on disk that is not listed.
  Packet waiting;
  waiting.path = dir / "0000ABCD.PKT";
  list.Append(std::move(waiting));
  WriteFile(dir / "0000abce.pkt", "foreign");
  WriteFile(dir / "0000abcf.out", "foreign");
  // Counting starts at 0xabcc + 1. The listed record blocks abcd, the two files on disk block abce
  // and abcf, so abd0 is the first free name.
  Packet& p = list.Create(cfg, files, A(2, 5020, 1), A(2, 5020, 100), 0xabcc);
  EXPECT_EQ(p.path, dir / "0000abd0.out");
  EXPECT_FALSE(FileExists(p.path)) << "Create makes the record only";
  EXPECT_EQ(list.size(), 2u);
}

TEST_F(PacketListTest, PasswordOnlyWhenTheLinkAsksForIt) {
  struct Case {
    const char* name;
    const char* password;
    uint32_t level;
    std::string want;
  };
  // A password fills a field of exactly eight bytes, padded with NULs. The explicit length of 8
  // keeps the padding in the expected string, and ABCDEFGH leaves no room for a terminator.
  const Case cases[] = {
      {"level 1", "SECRET", 1, std::string("SECRET\0\0", 8)},
      {"level 3", "ABCDEFGH", 3, "ABCDEFGH"},
      {"level 2 only checks incoming packets", "SECRET", 2, std::string(8, '\0')},
      {"level 0", "SECRET", 0, std::string(8, '\0')},
  };
  for (const Case& c : cases) {
    Config cf = cfg;
    LinkRecord link;
    link.address.address = A(2, 5020, 1);
    link.packet_password = c.password;
    link.options = c.level << kLinkOptLevelShift;
    cf.links.push_back(link);
    // A new list per case keeps packets of earlier cases out of the result.
    PacketList pl;
    Packet& p = pl.Create(cf, files, A(2, 5020, 1), A(2, 5020, 100), 1000);
    EXPECT_EQ(std::string(p.password.begin(), p.password.end()), c.want) << c.name;
  }
  // A link without a definition gets no password.
  Packet& p = list.Create(cfg, files, A(2, 5020, 9), A(2, 5020, 100), 1000);
  EXPECT_EQ(p.PasswordText(), "");
}

TEST_F(PacketListTest, FindTakesOnlyPacketsThatStillTakeMessages) {
  const FtnAddress link = A(2, 5020, 1);
  // These references are still used after further Create calls, so the list must not move its
  // packets in memory as it grows.
  Packet& full = list.Create(cfg, files, link, A(2, 5020, 100), 1000);
  full.full = true;
  Packet& handed = list.Create(cfg, files, link, A(2, 5020, 100), 1000);
  handed.handed_over = true;
  Packet& abandoned = list.Create(cfg, files, link, A(2, 5020, 100), 1000);
  abandoned.abandoned = true;
  // Any one of the three flags is enough to rule a packet out, in both lookups.
  EXPECT_EQ(list.Find(link, A(2, 5020, 100)), nullptr);
  EXPECT_EQ(list.FindForLink(link), nullptr);

  Packet& other_origin = list.Create(cfg, files, link, A(2, 5020, 100, 1), 1000);
  Packet& usable = list.Create(cfg, files, link, A(2, 5020, 100), 1000);
  EXPECT_EQ(list.Find(link, A(2, 5020, 100)), &usable);
  EXPECT_EQ(list.Find(link, A(2, 5020, 100, 1)), &other_origin);
  EXPECT_EQ(list.FindForLink(link), &other_origin) << "first in creation order";
  EXPECT_EQ(list.Find(A(2, 5020, 2), A(2, 5020, 100)), nullptr);
}

TEST_F(PacketListTest, CreateNetmailTakesTheNetmailOrigin) {
  cfg.addresses.Add(A(1, 1, 1));
  cfg.addresses.Add(A(1, 100, 5));
  // For 1:100/7 the same-net 1:100/5 wins over 1:1/1, which shares only the zone, and over the
  // main address 2:5020/100.
  EXPECT_EQ(list.CreateNetmail(cfg, files, A(1, 100, 7), 1000).origin, A(1, 100, 5));
}

TEST_F(PacketListTest, OpenFileAppendsAndCloseAllClosesEveryFile) {
  Packet& p = list.Create(cfg, files, A(2, 5020, 1), A(2, 5020, 100), 1000);
  ASSERT_TRUE(OpenPacketFile(files, p));
  p.file.Write("abc");
  p.file.Close();
  ASSERT_TRUE(OpenPacketFile(files, p));
  EXPECT_EQ(p.file.Tell(), 3u) << "positioned at the end";
  list.CloseAll();
  EXPECT_TRUE(list.empty());

  Packet bad;
  // The parent directories do not exist, so opening must report failure.
  bad.path = dir / "no/such/dir/x.out";
  EXPECT_FALSE(OpenPacketFile(files, bad));
}

TEST_F(PacketListTest, BackupPacketContinuesAnExistingPacket) {
  struct Case {
    const char* name;
    size_t existing;  // bytes in the file before; SIZE_MAX: no file
    bool header_written;
    uint64_t position;
  };
  const Case cases[] = {
      {"new file", SIZE_MAX, false, 0},
      {"header and terminator", 60, true, 60},
      {"too short for a header", 10, false, 0},
  };
  // Each case has its own directory because the file name is the same in all of them.
  for (const Case& c : cases) {
    TempDir d;
    std::string path = d / "kvbackup.tkp";
    if (c.existing != SIZE_MAX) WriteFile(path, std::string(c.existing, '\0'));
    Packet p = OpenBackupPacket(files, path, A(2, 5020, 1), A(2, 5020, 100), "PW");
    EXPECT_EQ(p.header_written, c.header_written) << c.name;
    EXPECT_EQ(p.file.Tell(), c.position) << c.name;
    // Length equal to position shows that the 10-byte remnant is cut to nothing, while the 60-byte
    // file keeps its terminator at this stage.
    EXPECT_EQ(p.file.Length(), c.position) << c.name;
    EXPECT_EQ(p.PasswordText(), "PW") << c.name;
    EXPECT_EQ(p.origin, A(2, 5020, 1)) << c.name;
    EXPECT_EQ(p.link, A(2, 5020, 100)) << c.name;
  }
}

}  // namespace
}  // namespace kv
