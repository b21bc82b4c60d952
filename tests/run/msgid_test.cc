#include "run/msgid.h"

#include <gtest/gtest.h>

#include <vector>

#include "run/fatal.h"
#include "run/files.h"
#include "support/fault_io.h"
#include "support/temp_dir.h"

namespace kv {
namespace {

using test::FaultIo;
using test::Op;
using test::TempDir;

TEST(MsgidTest, CounterStartsAtOneAndRisesPerSerial) {
  MsgidCounter c;
  EXPECT_EQ(NextMsgidSerial(c, 1000), 1001u);
  EXPECT_EQ(NextMsgidSerial(c, 1000), 1002u);
  // A later second does not reset the counter.
  EXPECT_EQ(NextMsgidSerial(c, 2000), 2003u);
  EXPECT_EQ(c.next, 4u);
}

TEST(MsgidTest, SerialWrapsAndIsPrintedAsEightLowercaseHexDigits) {
  MsgidCounter c;
  c.next = 2;
  EXPECT_EQ(NextMsgidSerial(c, static_cast<time_t>(0xFFFFFFFFu)), 1u);
  struct {
    uint32_t serial;
    const char* text;
  } cases[] = {{0, "00000000"}, {0xABCDEF, "00abcdef"}, {0xFFFFFFFFu, "ffffffff"}};
  for (const auto& c2 : cases) EXPECT_EQ(MsgidSerialText(c2.serial), c2.text) << c2.text;
}

TEST(MsgidTest, ClockSteppingBackWithinARunNeverRepeatsASerial) {
  MsgidCounter c;
  EXPECT_EQ(NextMsgidSerial(c, 5000), 5001u);
  EXPECT_EQ(NextMsgidSerial(c, 4000), 5002u);
  EXPECT_EQ(NextMsgidSerial(c, 4000), 5003u);
}

// Finding 5: POST and then POSTF in the same second wrote the same MSGID,
// and a downstream node dropped the second message as a duplicate. Each
// run here is a counter of its own over the same serial file.
TEST(MsgidTest, MsgidSerialsDoNotRepeatAcrossRuns) {
  TempDir d;
  Files files;
  const std::string path = d / kMsgidSerialFile;
  std::vector<uint32_t> taken;
  auto run = [&](time_t now, int serials) {
    MsgidCounter c(files, path);
    for (int i = 0; i < serials; ++i) {
      const uint32_t s = NextMsgidSerial(c, now);
      EXPECT_GE(s, static_cast<uint32_t>(now) + 1) << "never below the time rule";
      if (!taken.empty()) {
        EXPECT_GT(s, taken.back()) << "run at " << now << ", serial " << i;
      }
      taken.push_back(s);
    }
  };
  run(1'700'000'000, 1);   // POST
  run(1'700'000'000, 1);   // POSTF in the same second
  run(1'700'000'000, 40);  // more than one block of serials
  run(1'699'990'000, 3);   // the clock stepped back
  run(1'800'000'000, 1);   // and far ahead: the time rule again
  EXPECT_EQ(taken.back(), 1'800'000'001u);
  EXPECT_FALSE(test::FileExists(d / kMsgidSerialAside));

  // A damaged file counts as none: the time rule still holds.
  test::WriteFile(path, "zz\n");
  MsgidCounter c(files, path);
  EXPECT_EQ(NextMsgidSerial(c, 1000), 1001u);
}

// The block is on disk before any of its serials is used: a run that
// cannot write the file ends before it uses one, and the next run never
// repeats a serial that a killed run may have given out.
TEST(MsgidTest, SerialsAreReservedOnDiskBeforeTheyAreUsed) {
  TempDir d;
  const std::string path = d / kMsgidSerialFile;
  {
    Files files;
    MsgidCounter c(files, path);
    const uint32_t first = NextMsgidSerial(c, 1000);
    EXPECT_EQ(first, 1001u);
    EXPECT_GE(ParseSerialFile(test::ReadFile(path)), first) << "reserved before it was given out";
  }
  const uint32_t reserved = ParseSerialFile(test::ReadFile(path));
  {
    FaultIo io;
    io.FailAlways(Op::kWrite, ENOSPC);
    io.FailAlways(Op::kPWrite, ENOSPC);
    Files files(io);
    MsgidCounter c(files, path);
    // The serial after the reserved block needs a new block first.
    EXPECT_THROW(NextMsgidSerial(c, 1000), Fatal) << "a new block cannot be reserved";
    EXPECT_FALSE(test::FileExists(d / kMsgidSerialAside));
  }
  EXPECT_EQ(ParseSerialFile(test::ReadFile(path)), reserved) << "the old file stays whole";
  Files files;
  MsgidCounter c(files, path);
  EXPECT_GT(NextMsgidSerial(c, 1000), reserved);
}

}  // namespace
}  // namespace kv
