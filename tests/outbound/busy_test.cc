/*
 * Exercises the guard that claims a link by creating flag files. In the plain case Acquire makes a
 * .bsy beside the link's outbound files and a FrontDoor flag in the flag directory, and the
 * guard's destructor removes them, so many tests keep it in an inner block and look at the files
 * afterwards. A flag found in place means busy, unless a setting ignores its kind, it names a dead
 * process of this host, or it has passed the age limit.
 */
#include "outbound/busy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "outbound/flow.h"
#include "outbound_fixture.h"
#include "run/crc32.h"
#include "run/text.h"
#include "support/fault_io.h"

namespace kv {
namespace {

using test::A;
using test::FileExists;
using test::ListDir;
using test::ReadFile;
using test::WriteFile;

// The name is the CRC over the address as text, started at 0xFFFFFFFF and taken just as
// Crc32Update returns it, in eight upper-case hex digits. Point 0 leaves out the dot and the
// number.
TEST(BusyFlagName, FrontDoorNameIsTheCrcOfTheAddress) {
  EXPECT_EQ(
      FrontDoorFlagName(A(2, 5020, 12)),
      ToUpper(Format("%08lx", static_cast<unsigned long>(Crc32Update(0xFFFFFFFFu, "2:5020/12")))));
  EXPECT_EQ(FrontDoorFlagName(A(2, 5020, 12, 3)),
            ToUpper(Format("%08lx",
                           static_cast<unsigned long>(Crc32Update(0xFFFFFFFFu, "2:5020/12.3")))));
  EXPECT_EQ(FrontDoorFlagName(A(2, 5020, 12)).find_first_of("abcdef"), std::string::npos);
}

class BusyTest : public test::OutboundTest {
 protected:
  BusyTest() {
    cfg.flag_directory = dir / "flags/";
    run.files.MakeDirPath(cfg.flag_directory);
  }
  std::string Bsy(const char* ext = "bsy") {
    return LinkOutboundDir(cfg, kLink) + NodeName(kLink) + "." + ext;
  }
  // The tail ff is the one Acquire gives its own flag; a test passes 01 to get another program's
  // flag for the same link.
  std::string FdFlag(const char* tail = "ff") {
    return cfg.flag_directory + FrontDoorFlagName(kLink) + ".`" + tail;
  }
  const FtnAddress kLink = A(2, 5020, 12);
};

TEST_F(BusyTest, OurFlagsAreMadeAndRemovedWithTheGuard) {
  {
    BusyFlags g = BusyFlags::Acquire(run.io(), cfg, kLink);
    EXPECT_FALSE(g.busy());
    // The .bsy comes first in held, as it is also the first one made; BusyCreate builds on that
    // order.
    EXPECT_EQ(g.held(), (std::vector<std::string>{Bsy(), FdFlag()}));
    // The process id and host let a later run decide whether the owner is dead, so this text must
    // stay in step with OurFlagText.
    EXPECT_EQ(ReadFile(Bsy()), Format("Kelvane busy flag\r\n%ld %s\r\n",
                                      static_cast<long>(::getpid()), FlagHostName().c_str()));
    struct stat st;
    ASSERT_EQ(::stat(Bsy().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(FileExists(FdFlag()));
    // A second run, or a second packet of the link, finds the link busy.
    BusyFlags second = BusyFlags::Acquire(run.io(), cfg, kLink);
    EXPECT_TRUE(second.busy());
    // This matters because second is destroyed ahead of g: if it counted the existing flags as its
    // own, it would delete them while g still holds the link.
    EXPECT_TRUE(second.held().empty());
  }
  EXPECT_FALSE(FileExists(Bsy()));
  EXPECT_FALSE(FileExists(FdFlag()));
}

TEST_F(BusyTest, FlagsOfOthersMakeTheLinkBusyAndAreLeftAlone) {
  struct Case {
    const char* name;
    std::string flag;
    bool bsy_off, csy_off, fd_off;
    bool busy;
  } cases[] = {
      {"the mailer's .bsy", Bsy(), false, false, false, true},
      {".bsy with DoNotCheckBSY", Bsy(), true, true, false, false},
      {"the calling mailer's .csy", Bsy("csy"), false, false, false, true},
      {".csy with DoNotCheckCSY", Bsy("csy"), false, true, false, false},
      {"a FrontDoor flag", FdFlag("01"), false, false, false, true},
      {"a FrontDoor flag with DoNotCheckFD", FdFlag("01"), false, false, true, false},
  };
  for (const Case& c : cases) {
    run.files.MakeDirPath(DirName(c.flag));
    WriteFile(c.flag, "theirs");
    cfg.do_not_check_bsy = c.bsy_off;
    cfg.do_not_check_csy = c.csy_off;
    cfg.do_not_check_fd = c.fd_off;
    {
      BusyFlags g = BusyFlags::Acquire(run.io(), cfg, kLink);
      EXPECT_EQ(g.busy(), c.busy) << c.name;
    }
    EXPECT_EQ(ReadFile(c.flag), "theirs") << c.name << ": their flag stays";
    run.files.Remove(c.flag);
    // Their flag has been removed by now, so a file under either name could only be one that our
    // guard left behind.
    EXPECT_FALSE(FileExists(Bsy())) << c.name;
    EXPECT_FALSE(FileExists(FdFlag())) << c.name;
  }
}

TEST_F(BusyTest, BusyIsLoggedAboveLevelTen) {
  cfg.log_level = 11;
  run.log.Configure(dir / "log", 11, false, false);
  run.log.Open();
  run.files.MakeDirPath(LinkOutboundDir(cfg, kLink));
  WriteFile(Bsy(), "");
  EXPECT_TRUE(BusyFlags::Acquire(run.io(), cfg, kLink).busy());
  EXPECT_NE(ReadFile(dir / "log").find("Bink busy flag " + Bsy() + " for 2:5020/12.0 detected"),
            std::string::npos);
}

// Our flag cannot be made (the directory refuses it): the link counts as
// busy, and nothing of ours is left behind.
TEST(BusyCreate, AFlagThatCannotBeMadeMeansBusy) {
  test::UtcZone zone;
  test::TempDir dir;
  test::FaultIo io;
  kv::Run run(io);
  Config cfg;
  cfg.addresses.Add(A(2, 5020, 1));
  cfg.outbound = dir / "out";
  cfg.flag_directory = dir / "flags/";
  run.files.MakeDirPath(cfg.flag_directory);
  FtnAddress link = A(2, 5020, 12);
  // Only the FrontDoor flag's path is refused. The .bsy is created without trouble before it, so
  // the guard has something to undo.
  io.FailAlways(test::Op::kOpen, EROFS, cfg.flag_directory + FrontDoorFlagName(link) + ".`ff");
  {
    BusyFlags g = BusyFlags::Acquire(run.io(), cfg, link);
    EXPECT_TRUE(g.busy());
  }
  EXPECT_TRUE(ListDir(dir / "out/").empty()) << "the .bsy made first is removed again";
}

// A flag as a run of ours writes it, for the process `pid`.
std::string OurFlagText(long pid, const std::string& host = FlagHostName()) {
  return Format("Kelvane busy flag\r\n%ld %s\r\n", pid, host.c_str());
}

// The id of a process that has ended (and been waited for).
long DeadPid() {
  // The wait is what frees the id: until then the ended child is a zombie, and a probe such as
  // kill(pid, 0) would still find it.
  pid_t pid = ::fork();
  // _exit skips the exit handlers and does not flush the stdio buffers copied from the parent,
  // which could print test output twice.
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

TEST_F(BusyTest, StaleBusyFlagOfADeadRunIsTakenOver) {
  cfg.log_level = 2;
  run.log.Configure(dir / "log", 2, false, false);
  run.log.Open();
  run.files.MakeDirPath(LinkOutboundDir(cfg, kLink));
  const long dead = DeadPid();
  // A run that was killed while it held the link left both of its flags.
  WriteFile(Bsy(), OurFlagText(dead));
  WriteFile(FdFlag(), OurFlagText(dead));
  {
    BusyFlags g = BusyFlags::Acquire(run.io(), cfg, kLink);
    EXPECT_FALSE(g.busy());
    EXPECT_EQ(ReadFile(Bsy()), OurFlagText(::getpid())) << "the flag is ours now";
    EXPECT_EQ(ReadFile(FdFlag()), OurFlagText(::getpid()));
  }
  EXPECT_FALSE(FileExists(Bsy()));
  EXPECT_FALSE(FileExists(FdFlag()));
  // An empty directory also shows that the takeover leaves no work file of its own.
  EXPECT_EQ(ListDir(LinkOutboundDir(cfg, kLink)), std::vector<std::string>{});
  EXPECT_NE(ReadFile(dir / "log")
                .find("Stale busy flag " + Bsy() + " taken over: its process " +
                      std::to_string(dead) + " on " + FlagHostName() + " is gone"),
            std::string::npos)
      << ReadFile(dir / "log");
}

TEST_F(BusyTest, FlagsOfLiveProcessesOtherHostsAndOtherProgramsAreRespected) {
  run.files.MakeDirPath(LinkOutboundDir(cfg, kLink));
  const long dead = DeadPid();
  // Each text lacks something a takeover by owner needs: a dead process, this host, a pid or our
  // own first line. getppid gives a live process other than this one.
  struct Case {
    const char* name;
    std::string flag;
    std::string text;
  } cases[] = {
      {"a live run of ours", Bsy(), OurFlagText(::getppid())},
      {"a dead pid on another host", Bsy(), OurFlagText(dead, "elsewhere.example")},
      {"our flag without a pid", Bsy(), "Kelvane busy flag"},
      {"a mailer's flag with a dead pid", Bsy(), std::to_string(dead) + "\n"},
      {"a calling mailer's .csy", Bsy("csy"), std::to_string(dead) + "\n"},
      {"a FrontDoor flag", FdFlag("01"), ""},
  };
  for (const Case& c : cases) {
    WriteFile(c.flag, c.text);
    {
      BusyFlags g = BusyFlags::Acquire(run.io(), cfg, kLink);
      EXPECT_TRUE(g.busy()) << c.name;
    }
    EXPECT_EQ(ReadFile(c.flag), c.text) << c.name << ": the flag stays as it is";
    // Old enough for the age limit, every one of them is taken over.
    SetTime(c.flag, std::time(nullptr) - 3 * 3600);
    // The flag is 3 * 3600 seconds old, which is 180 minutes, and the limit counts minutes: 180 is
    // under 240, so the flag holds, but over 120, so it is taken over.
    cfg.busy_flag_max_age = 240;
    EXPECT_TRUE(BusyFlags::Acquire(run.io(), cfg, kLink).busy())
        << c.name << ": younger than the limit";
    cfg.busy_flag_max_age = 120;
    {
      BusyFlags g = BusyFlags::Acquire(run.io(), cfg, kLink);
      EXPECT_FALSE(g.busy()) << c.name << ": older than the limit";
    }
    EXPECT_FALSE(FileExists(c.flag)) << c.name;
    // Back to zero, so that the next case's first Acquire judges the flag by its owner and not by
    // its age.
    cfg.busy_flag_max_age = 0;
  }
  EXPECT_EQ(ListDir(LinkOutboundDir(cfg, kLink)), std::vector<std::string>{});
}

TEST_F(BusyTest, FlagsGoWhenAFatalErrorUnwinds) {
  try {
    BusyFlags g = BusyFlags::Acquire(run.io(), cfg, kLink);
    // Without this check the test would also pass if no flags had been made at all, since the end
    // only looks for their absence.
    ASSERT_TRUE(FileExists(Bsy()));
    RaiseFatal(FatalCode::kDiskFull, "x");
  } catch (const Fatal&) {
  }
  EXPECT_FALSE(FileExists(Bsy()));
  EXPECT_FALSE(FileExists(FdFlag()));
}

}  // namespace
}  // namespace kv
