// The load with real area and link lines: the netmail directories found
// among the NetAreas, the area types given by the keyword positions, the
// index blocks and the completion of the links.

#include <gtest/gtest.h>

#include "config/config_fixture.h"
#include "config/loader.h"
#include "run/text.h"

namespace kv {
namespace {

// Each test puts its own lines after Base(), runs Load() and then reads the Config it passed in or
// the fixture's store.
class LoaderWithAreas : public test::ConfigTest {
 protected:
  // A skip in SetUp keeps the test body from running, so the test is reported as skipped and not
  // as failed.
  void SetUp() override {
    // Area and link lines are built on a branch of their own; until it is
    // merged this build links stand-ins that store nothing.
    if (test::FileExists(std::string(KELVANE_SOURCE_DIR) + "/src/config/zz_stubs_cfga.cc"))
      GTEST_SKIP() << "area and link lines are stand-ins in this build";
  }

  // The Outbound lies inside the test's own directory, so the load makes no directory elsewhere.
  // Both lines end with CR LF, so a test can append its own lines directly.
  std::string Base() const { return "Outbound " + Path("out") + "\r\nAddress 2:5020/100\r\n"; }
};

TEST_F(LoaderWithAreas, NetmailDirectoriesFromTheNetAreas) {
  Write("kelvane.cfg", Base() + "EchoArea FIDO.TEST " + Path("msg/test") +
                           "\r\n"
                           "NetArea NETMAIL " +
                           Path("netmail") +
                           "\r\n"
                           "NetArea NETOUT " +
                           Path("netout") +
                           "\r\n"
                           "NetArea ROBOT " +
                           Path("robot") +
                           "\r\n"
                           "NetMailOutbound netout\r\n"
                           "NetMailManager ROBOT\r\n");
  Config cfg;
  Load(cfg);
  // The EchoArea stands before NETMAIL in the file but is passed over: only a NetArea can become
  // the first one.
  EXPECT_EQ(cfg.first_netarea_tag, "NETMAIL");
  EXPECT_EQ(cfg.netmail_inbound, "NETMAIL") << "unset: the first NetArea";
  // The area line gives the directory without a closing slash; the resolved directory has one,
  // ready for a file name.
  EXPECT_EQ(cfg.netmail_inbound_dir, Path("netmail/"));
  // The keyword says netout while the tag is NETOUT, so the search among the NetAreas must ignore
  // case.
  EXPECT_EQ(cfg.netmail_outbound_dir, Path("netout/"));
  EXPECT_EQ(cfg.netmail_manager_dir, Path("robot/"));
  // The test writes only the configuration, so these directories must come from the load.
  for (const char* dir : {"netmail", "netout", "robot"})
    EXPECT_TRUE(test::FileExists(Path(dir))) << dir;
}

TEST_F(LoaderWithAreas, FirstNetAreaServesBothWays) {
  Write("kelvane.cfg", Base() + "NetArea NETMAIL " + Path("netmail") +
                           "\r\n"
                           "NetArea OTHER " +
                           Path("other") +
                           "\r\n"
                           "NetMailInbound NOSUCHAREA\r\n");
  Config cfg;
  Load(cfg);
  // NOSUCHAREA matches no NetArea, so the directory falls back to that of the first one, NETMAIL.
  EXPECT_EQ(cfg.netmail_inbound_dir, Path("netmail/"));
  EXPECT_EQ(cfg.netmail_outbound_dir, Path("netmail/"));
  // An unset name is filled in along with its directory.
  EXPECT_EQ(cfg.netmail_outbound, "NETMAIL");
  // A name that was given is kept even when no area has it, so here the name and the directory do
  // not belong together.
  EXPECT_EQ(cfg.netmail_inbound, "NOSUCHAREA");
  // The manager has no such fallback: without its keyword the directory stays empty.
  EXPECT_TRUE(cfg.netmail_manager_dir.empty());
}

TEST_F(LoaderWithAreas, AreaTypesFromTheKeywordPositions) {
  Write("kelvane.cfg", Base() + "NetArea NETMAIL " + Path("netmail") +
                           "\r\n"
                           "EchoArea FIDO.TEST " +
                           Path("msg/test") +
                           "\r\n"
                           "BadArea BAD " +
                           Path("msg/bad") +
                           "\r\n"
                           "DupeArea DUPES " +
                           Path("msg/dupes") +
                           "\r\n"
                           "LocalArea LOCAL " +
                           Path("msg/local") +
                           "\r\n"
                           "DeletedArea 20240115 OLD.AREA " +
                           Path("msg/old") +
                           "\r\n"
                           "AreaBuffer 1\r\n");
  Config cfg;
  Load(cfg);
  const AreaIndex& index = store.index();
  ASSERT_EQ(index.size(), 6u);
  // The types are listed in the order of the lines in the file, which is also the order of the
  // index.
  const int16_t types[] = {kNetArea, kEchoArea, kBadArea, kDupeArea, kLocalArea, kDeletedArea};
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(index[i].type, types[i]) << index[i].tag;
  // The block size is 2 to the power of AreaBuffer: 1 gives blocks of 2, and six areas fill 6 / 2
  // = 3 of them.
  EXPECT_EQ(index.block_size(), 2u);
  EXPECT_EQ(index.blocks(), 3u);
}

TEST_F(LoaderWithAreas, LinksAreCompleted) {
  Write("kelvane.cfg", Base() +
                           "DefaultPacker ZIP\r\n"
                           "PasswordIgnoreCase\r\n"
                           "Link 2:5020/1 ?secret\r\n"
                           "Link 2:5020/2 &ARJ ?Pass\r\n");
  Config cfg;
  Load(cfg);
  // Stops the test here if a link is absent, as the checks below index the list.
  ASSERT_EQ(cfg.links.size(), 2u);
  EXPECT_EQ(cfg.links[0].packer, "ZIP");
  // PasswordIgnoreCase turns the stored password into upper case.
  EXPECT_EQ(cfg.links[0].packet_password, "SECRET");
  EXPECT_EQ(cfg.links[1].packer, "ARJ");
  EXPECT_EQ(cfg.links[1].packet_password, "PASS");
}

}  // namespace
}  // namespace kv
