/*
 * Checks the flow files that list what waits for a link: where they lie, how lines are added and
 * removed, and how long one in use is waited for. Directory and name follow from the link's
 * address, and the flavour letter picks the extension. AddFlowLine looks through the other
 * flavours too before it writes, so the cases plant lines in one file and check the bytes of
 * another.
 */
#include "outbound/flow.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "outbound_fixture.h"
#include "run/text.h"
#include "support/fault_io.h"

namespace kv {
namespace {

using test::A;
using test::FileExists;
using test::ReadFile;
using test::WriteFile;

TEST(Flow, LinkDirectoriesAndNodeNames) {
  Config cfg;
  // Our address makes zone 2 the home zone, whose links use the plain directory. Other zones get
  // three hex digits appended: zone 1 gives ".001".
  cfg.addresses.Add(A(2, 5020, 1));
  cfg.outbound = "/fido/out";
  // Net and node take four hex digits each, so 313 and 12 give 0139000c. For a point, the node
  // names the .pnt directory and the file name holds the point alone.
  struct Case {
    FtnAddress link;
    const char* dir;
    const char* node;
  } cases[] = {
      {A(2, 5020, 12), "/fido/out/", "139c000c"},
      {A(2, 313, 12), "/fido/out/", "0139000c"},
      {A(1, 10, 3), "/fido/out.001/", "000a0003"},
      {A(2, 5020, 1, 5), "/fido/out/139c0001.pnt/", "00000005"},
      {A(0x123, 1, 2, 3), "/fido/out.123/00010002.pnt/", "00000003"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LinkOutboundDir(cfg, c.link), c.dir) << c.dir;
    EXPECT_EQ(NodeName(c.link), c.node) << c.node;
  }
  EXPECT_EQ(FlowFlavour(cfg, true), 'h');
  EXPECT_EQ(FlowFlavour(cfg, false), 'f');
  // This changes just the normal flavour from 'f' to 'd'; hold keeps its 'h'.
  cfg.bink_generate_dlo = true;
  EXPECT_EQ(FlowFlavour(cfg, false), 'd');
  EXPECT_EQ(FlowFlavour(cfg, true), 'h');
}

class FlowFileTest : public test::OutboundTest {
 protected:
  std::string Dir() { return LinkOutboundDir(cfg, kLink); }
  // The node name is spelt out rather than taken from NodeName, so a change there shows up here.
  std::string Flow(char flavour) { return Dir() + "139c000c." + flavour + "lo"; }
  const FtnAddress kLink = A(2, 5020, 12);
};

TEST_F(FlowFileTest, LinesAreAppendedOnceInAnyFlavour) {
  run.files.MakeDirPath(Dir());
  std::string bundle = Dir() + "0000fff5.mo0";
  EXPECT_EQ(AddFlowLine(run.files, cfg, kLink, false, bundle), FlowResult::kAdded);
  EXPECT_EQ(ReadFile(Flow('f')), "^" + bundle + "\r\n");
  EXPECT_EQ(AddFlowLine(run.files, cfg, kLink, true, bundle), FlowResult::kAlreadyListed)
      << "listed in the .flo: the hold flavour gets nothing";
  EXPECT_FALSE(FileExists(Flow('h')));

  // Another flavour, another letter case: still listed; the file is only
  // touched.
  WriteFile(Flow('f'), "");
  WriteFile(Flow('h'), "^/other/file\r\n^" + ToUpper(bundle) + "\r\n");
  // A time long past, so that a touch is sure to yield a later one.
  SetTime(Flow('h'), 1000000000);
  EXPECT_EQ(AddFlowLine(run.files, cfg, kLink, false, bundle), FlowResult::kAlreadyListed);
  EXPECT_EQ(ReadFile(Flow('f')), "");
  struct stat st;
  ASSERT_EQ(::stat(Flow('h').c_str(), &st), 0);
  EXPECT_GT(st.st_mtime, 1000000000) << "touched";

  // This setting changes the mark before the path from "^" to "#". The mark belongs to the
  // comparison, so the line in the hold file no longer counts as a duplicate.
  cfg.bink_sent_behavior = 1;
  EXPECT_EQ(AddFlowLine(run.files, cfg, kLink, false, bundle), FlowResult::kAdded)
      << "#path is another line than ^path";
  EXPECT_EQ(ReadFile(Flow('f')), "#" + bundle + "\r\n");
}

TEST_F(FlowFileTest, RelativePathsAreMadeFullAndAnOpenLastLineIsClosed) {
  run.files.MakeDirPath(Dir());
  WriteFile(Flow('f'), "^/a/b.mo0");  // a last line without its line end
  AddFlowLine(run.files, cfg, kLink, false, "./rel.pkt");
  std::string text = ReadFile(Flow('f'));
  // The old line has 9 characters, and the CR LF added now makes 11, so the new line must start at
  // offset 11.
  EXPECT_EQ(text.substr(0, 11), "^/a/b.mo0\r\n");
  EXPECT_EQ(text.substr(11, 2), "^/");
  EXPECT_NE(text.find("/rel.pkt\r\n"), std::string::npos) << text;
  // Simply putting the current directory in front would leave "/./rel.pkt" in the line.
  EXPECT_EQ(text.find("./rel.pkt"), std::string::npos) << text;
}

TEST_F(FlowFileTest, FlowFileThatCannotBeCreatedIsFatal) {
  // No link directory at all.
  try {
    AddFlowLine(run.files, cfg, kLink, false, "/x");
    FAIL() << "no fatal error";
  } catch (const Fatal& f) {
    EXPECT_EQ(f.code(), FatalCode::kOpenCreate);
    EXPECT_EQ(f.arg(), Flow('f'));
  }
}

TEST_F(FlowFileTest, RemovingLinesKeepsTheOthers) {
  run.files.MakeDirPath(Dir());
  WriteFile(Flow('f'), "^/fido/out/0000FFF5.MO0\r\n^/fido/out/other.pkt\r\n");
  // The path is given without its mark and in another letter case, and still finds the line.
  EXPECT_TRUE(RemoveFlowLines(run.files, Flow('f'), "/fido/out/0000fff5.mo0"));
  EXPECT_EQ(ReadFile(Flow('f')), "^/fido/out/other.pkt\r\n");
  EXPECT_FALSE(FileExists(Dir() + "139c000c.fl_")) << "the copy took the flow file's name";
  EXPECT_TRUE(RemoveFlowLines(run.files, Flow('f'), "/fido/out/other.pkt"));
  EXPECT_FALSE(FileExists(Flow('f'))) << "a flow file without lines is deleted";
  EXPECT_FALSE(RemoveFlowLines(run.files, Flow('f'), "/x")) << "a missing flow file";
}

// A flow file that stays in use is waited for a bounded time and then
// passed over instead of holding the run for ever.
TEST(FlowWait, AFlowFileInUseIsWaitedForABoundedTime) {
  test::UtcZone zone;
  test::TempDir dir;
  test::FaultIo io;
  Files files(io);
  const std::string flow = dir / "x.flo";
  io.FailAlways(test::Op::kOpen, EACCES, flow);
  WriteFile(flow, "^/a\r\n");
  File f = OpenWaitingBounded(files, flow, O_RDWR);
  EXPECT_FALSE(f.is_open());
  // The caller learns the reason from errno, so the waiting must not overwrite it.
  EXPECT_EQ(errno, EACCES);
  // The sleeps lie between the tries, with none after the last one: n tries make n - 1 sleeps.
  EXPECT_EQ(io.calls(test::Op::kSleep), kFlowOpenTries - 1);
}

}  // namespace
}  // namespace kv
