/*
 * Checks the run's log, the list of bad areas and the closing routine that prints totals and turns
 * a fatal error into an exit status. The log tests write through a stopped clock in a fixed time
 * zone, so whole files can be compared byte for byte. The closing routine is given a Run prepared
 * by hand and is judged by its return value, the captured screen output and the files left behind.
 */
#include "run/log.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "run/fatal.h"
#include "run/run.h"
#include "support/fault_io.h"
#include "support/temp_dir.h"

namespace kv {
namespace {

using test::ReadFile;
using test::TempDir;

// 13 Dec 2026 10:15:37 in the test's time zone (UTC).
constexpr time_t kFixedNow = 1797156937;

class LogTest : public ::testing::Test {
 protected:
  // Log lines show local time, so the zone is pinned to UTC. had_tz_ tells an unset TZ from an
  // empty one, so TearDown can restore either; tzset must follow each change for the C library to
  // take it up.
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    saved_tz_ = tz ? tz : "";
    had_tz_ = tz != nullptr;
    setenv("TZ", "UTC0", 1);
    tzset();
    clock_.SetNow(kFixedNow);
  }
  void TearDown() override {
    if (had_tz_)
      setenv("TZ", saved_tz_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  std::string saved_tz_;
  bool had_tz_ = false;
  // The system calls with the clock stopped at kFixedNow.
  test::ClockIo clock_{&RealSysIo()};
};

TEST_F(LogTest, LineFormatAndLevels) {
  TempDir d;
  Files files(clock_);
  Logger log(files);
  // Level 9 is inclusive: messages at 9 are written, those at 10 are not.
  log.Configure(d / "k.log", 9, false, false);
  log.Open();
  log.Log(1, "Begin, Kelvane 1.0");
  log.Log(10, "not written: above LogLevel");
  log.Log(9, "Executed: kelvane IN ");
  // With false the text continues the current line, without a new line break or time.
  log.Log(3, " continued", false);
  // The clock stands at 37 seconds but the log shows 36: seconds come out even. Each entry begins
  // with its CR LF instead of ending with one, which is what makes continuing a line possible.
  EXPECT_EQ(ReadFile(d / "k.log"),
            "\r\n13 Dec 26  10:15:36 Begin, Kelvane 1.0"
            "\r\n13 Dec 26  10:15:36 Executed: kelvane IN  continued");
}

TEST_F(LogTest, LevelColumn) {
  TempDir d;
  Files files(clock_);
  Logger log(files);
  log.Configure(d / "k.log", 14, true, true);
  // No Open call before this: the first Log opens the file itself.
  log.Log(9, "nine");
  log.Log(11, "eleven");
  log.Close();
  EXPECT_EQ(ReadFile(d / "k.log"),
            "\r\n13 Dec 26  10:15:36 [ 9] nine\r\n13 Dec 26  10:15:36 [11] eleven");
}

TEST_F(LogTest, AppendsToAnExistingLog) {
  TempDir d;
  test::WriteFile(d / "k.log", "earlier\r\n");
  Files files(clock_);
  Logger log(files);
  log.Configure(d / "k.log", 1, false, false);
  log.Log(1, "x");
  // The old text's CR LF and the one that starts the entry together give an empty line.
  EXPECT_EQ(ReadFile(d / "k.log"), "earlier\r\n\r\n13 Dec 26  10:15:36 x");
}

TEST_F(LogTest, UncreatableLogIsFatalAndLeavesLoggingOff) {
  TempDir d;
  Files files;
  Logger log(files);
  log.Configure(d / "no/such/dir/k.log", 1, false, false);
  try {
    log.Open();
    FAIL() << "expected a fatal error";
  } catch (const Fatal& f) {
    EXPECT_EQ(f.code(), FatalCode::kOpenCreate);
    EXPECT_EQ(f.arg(), d / "no/such/dir/k.log");
  }
  // A fatal error is itself reported afterwards; with logging still on, that report would go to
  // the file that could not be created.
  EXPECT_FALSE(log.on()) << "the message must go to the screen only";
}

TEST(BadLog, ExpandsTemplate) {
  BadLog b;
  // @T gives the area, @p the path and @a the address, "@@" a single @, and an unknown letter such
  // as x stands for itself.
  b.Configure("x", "@T in @p @a @@ @x");
  EXPECT_EQ(b.Expand("NET.GENERAL", "/fido/msg/general", {2, 5020, 1, 0}),
            "NET.GENERAL in /fido/msg/general 2:5020/1.0 @ x");
}

TEST(BadLog, KeepsOneLinePerAreaWithoutRegardToCase) {
  TempDir d;
  Files files;
  BadLog b;
  b.Configure(d / "bad.log", "@T @P");
  b.Record(files, "NET.GENERAL", "/fido/a", {});
  b.Record(files, "net.general", "/FIDO/A", {});
  b.Record(files, "OTHER", "/fido/b", {});
  b.Record(files, "NET.GENERAL", "/fido/a", {});
  // The first spelling stays: the second and fourth records match the first line when case is
  // ignored.
  EXPECT_EQ(ReadFile(d / "bad.log"), "NET.GENERAL /fido/a\r\nOTHER /fido/b\r\n");
}

TEST(ExitRoutine, TotalsLine) {
  struct Case {
    // The values are toss, sent, personal, dupes and bad, in that order. Zero counts are left out,
    // so {5, 0, 0, 2, 0} prints only toss and dupes.
    RunTotals totals;
    const char* line;
  } cases[] = {
      {{5, 0, 0, 2, 0}, "\r\nTotal: toss - 5, dupes - 2\r\n"},
      {{0, 3, 0, 0, 0}, "\r\nTotal: sent - 3\r\n"},
      {{1, 2, 3, 4, 5}, "\r\nTotal: toss - 1, sent - 2, personal - 3, dupes - 4, bad - 5\r\n"},
      // A big run's totals do not wrap at 65 536.
      {{190000, 0, 0, 65536, 0}, "\r\nTotal: toss - 190000, dupes - 65536\r\n"},
  };
  for (const Case& c : cases) {
    // Qualified because inside a TEST body plain Run would find the member function of
    // testing::Test.
    kv::Run run;
    run.totals = c.totals;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(ExitRoutine(run, nullptr), 0);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(c.line), std::string::npos) << c.line << " in " << out;
  }
  // With all counts at zero the whole line is missing, not just its parts.
  kv::Run none;
  ::testing::internal::CaptureStdout();
  ExitRoutine(none, nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStdout().find("Total"), std::string::npos);
}

TEST(ExitRoutine, StatusesAndMessages) {
  // `location` says whether the source line of the error is printed, which happens just for the
  // codes with status 253 to 255. Code 42 has no status of its own and ends as 0.
  struct Case {
    int code;
    int status;
    bool location;
  } cases[] = {
      {1, 255, true},  {2, 255, true},  {3, 254, true},  {4, 253, true},
      {5, 11, false},  {6, 10, false},  {7, 255, true},  {8, 11, false},
      {9, 11, false},  {10, 9, false},  {11, 255, true}, {12, 12, false},
      {13, 13, false}, {14, 14, false}, {15, 15, false}, {42, 0, false},
  };
  for (const Case& c : cases) {
    kv::Run run;
    Fatal f(static_cast<FatalCode>(c.code), "name", 2, SourceLocation::current());
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(ExitRoutine(run, &f), c.status) << "code " << c.code;
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("!!! Error was encountered in line") != std::string::npos, c.location)
        << "code " << c.code;
    EXPECT_NE(out.find("finished.\r\n"), std::string::npos) << "code " << c.code;
  }
}

// Closes that fail during the exit routine are ignored: the work files
// still go, the log still gets its last line and the status is kept.
TEST(ExitRoutine, FailingClosesAreIgnored) {
  TempDir d;
  test::FaultIo io;
  io.FailAlways(test::Op::kClose, EIO);
  kv::Run run(io);
  run.log.Configure(d / "kelvane.log", 1, false, true);
  run.log.Open();
  run.temp_files.push_back({run.files.OpenOrCreate(d / "temppkt.$$$"), d / "temppkt.$$$"});
  run.config_files.push_back({run.files.OpenOrCreate(d / "kelvane.cfa"), d / "kelvane.cfa"});
  run.echo_list.Attach(run.files.OpenOrCreate(d / "echolog.$$$"), EchoList::State::kTemporary);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(ExitRoutine(run, nullptr), 0);
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("finished.\r\n"), std::string::npos);
  EXPECT_FALSE(test::FileExists(d / "temppkt.$$$"));
  EXPECT_FALSE(test::FileExists(d / "kelvane.cfa"));
  EXPECT_NE(ReadFile(d / "kelvane.log").find("End, Kelvane"), std::string::npos);
  EXPECT_FALSE(run.log.on());
  // One close each for the log, the temporary file, the configuration file and the echo list: a
  // failed close is neither repeated nor a reason to skip the others.
  EXPECT_EQ(io.calls(test::Op::kClose), 4);
}

}  // namespace
}  // namespace kv
