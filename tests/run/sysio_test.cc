/*
 * Runs one small call per operation through a SysIoWrapper stacked on a FaultIo, and checks that
 * the layers above share the bottom layer's clock. The first test walks a table: each row gets its
 * own directory and layers, opens a descriptor, arms a fault for its operation and makes the call.
 * A row passes when the result is negative, errno is the injected one and the fault layer counted
 * one more call. The second test reads the time through the wrapper and through Files, first
 * running and then stopped.
 */
#include "run/sysio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "run/files.h"
#include "support/fault_io.h"
#include "support/temp_dir.h"

namespace kv {
namespace {

using test::FaultIo;
using test::Op;
using test::OpName;
using test::TempDir;

// Every call of the seam can be made to fail by the fault layer, and a
// wrapper over it hands each call to the layer under it: the call of each
// case, made through a wrapper, fails with the fault's errno. (Sleep has no
// failure: the fault layer only counts it and never sleeps.)
TEST(SysIo, EveryCallFailsThroughTheWrapperWhenTheFaultLayerSaysSo) {
  using Call = std::function<long(SysIo&, int fd, const std::string& dir)>;
  // Each row returns its result as a long, so the one check "below zero" in the loop fits all of
  // them; results of other types are widened with long{...}.
  const struct {
    Op op;
    Call call;
  } kCases[] = {
      {Op::kOpen, [](SysIo& io, int, auto& d) { return io.Open((d + "f").c_str(), O_RDONLY, 0); }},
      {Op::kClose, [](SysIo& io, int fd, auto&) { return io.Close(fd); }},
      {Op::kRead,
       [](SysIo& io, int fd, auto&) {
         char c;
         return io.Read(fd, &c, 1);
       }},
      {Op::kWrite, [](SysIo& io, int fd, auto&) { return io.Write(fd, "x", 1); }},
      {Op::kPRead,
       [](SysIo& io, int fd, auto&) {
         char c;
         return io.PRead(fd, &c, 1, 0);
       }},
      {Op::kPWrite, [](SysIo& io, int fd, auto&) { return io.PWrite(fd, "x", 1, 0); }},
      {Op::kSeek, [](SysIo& io, int fd, auto&) { return long{io.Seek(fd, 0, SEEK_SET)}; }},
      {Op::kFStat,
       [](SysIo& io, int fd, auto&) {
         struct stat st;
         return io.FStat(fd, &st);
       }},
      {Op::kFTruncate, [](SysIo& io, int fd, auto&) { return io.FTruncate(fd, 0); }},
      {Op::kFDataSync, [](SysIo& io, int fd, auto&) { return io.FDataSync(fd); }},
      {Op::kFlock, [](SysIo& io, int fd, auto&) { return io.Flock(fd, LOCK_EX | LOCK_NB); }},
      {Op::kRecordLock, [](SysIo& io, int fd, auto&) { return io.RecordLock(fd, F_WRLCK, 0, 1); }},
      {Op::kDup, [](SysIo& io, int fd, auto&) { return io.Dup(fd); }},
      {Op::kDup2, [](SysIo& io, int fd, auto&) { return io.Dup2(fd, fd); }},
      {Op::kStat,
       [](SysIo& io, int, auto& d) {
         struct stat st;
         return io.Stat((d + "f").c_str(), &st);
       }},
      {Op::kLStat,
       [](SysIo& io, int, auto& d) {
         struct stat st;
         return io.LStat((d + "f").c_str(), &st);
       }},
      {Op::kRename,
       [](SysIo& io, int, auto& d) { return io.Rename((d + "f").c_str(), (d + "g").c_str()); }},
      {Op::kRenameNoReplace,
       [](SysIo& io, int, auto& d) {
         return io.RenameNoReplace((d + "f").c_str(), (d + "g").c_str());
       }},
      {Op::kUnlink, [](SysIo& io, int, auto& d) { return io.Unlink((d + "f").c_str()); }},
      {Op::kMkDir, [](SysIo& io, int, auto& d) { return io.MkDir((d + "new").c_str(), 0777); }},
      {Op::kRmDir, [](SysIo& io, int, auto& d) { return io.RmDir((d + "sub").c_str()); }},
      {Op::kChMod, [](SysIo& io, int, auto& d) { return io.ChMod((d + "f").c_str(), 0600); }},
      {Op::kListDir,
       [](SysIo& io, int, auto& d) {
         std::vector<std::string> names;
         return io.ListDir(d.c_str(), &names);
       }},
      {Op::kReadLink,
       [](SysIo& io, int, auto& d) {
         std::string target;
         return io.ReadLink((d + "link").c_str(), &target);
       }},
      {Op::kRealPath,
       [](SysIo& io, int, auto& d) {
         std::string real;
         return io.RealPath(d.c_str(), &real);
       }},
      {Op::kCurrentDir,
       [](SysIo& io, int, auto&) {
         std::string cwd;
         return io.CurrentDir(&cwd);
       }},
      {Op::kChDir, [](SysIo& io, int, auto&) { return io.ChDir("."); }},
      {Op::kAccess, [](SysIo& io, int, auto& d) { return io.Access((d + "f").c_str(), R_OK); }},
      {Op::kRaiseOpenFileLimit, [](SysIo& io, int, auto&) { return io.RaiseOpenFileLimit(); }},
      {Op::kSpawn, [](SysIo& io, int, auto&) { return long{io.Spawn({"true"}).code()}; }},
      {Op::kKill, [](SysIo& io, int, auto&) { return long{io.Kill(io.ProcessId(), 0)}; }},
  };
  // An Op added without a row stops the build. The check compares counts only, so list each Op
  // once, and keep kCount as the last enumerator.
  static_assert(std::size(kCases) == static_cast<size_t>(Op::kCount) - 1, "every Op but kSleep");
  for (const auto& c : kCases) {
    // A new directory for each row, so that nothing one row does can reach the next.
    TempDir d;
    const std::string dir = d.path();
    test::WriteFile(dir + "f", "data");
    ASSERT_EQ(::mkdir((dir + "sub").c_str(), 0777), 0);
    // The target is relative, so the link resolves to the "f" beside it wherever the directory
    // lies.
    ASSERT_EQ(::symlink("f", (dir + "link").c_str()), 0);
    FaultIo fault;
    SysIoWrapper io(&fault);
    // Opened before the fault is armed: in the kOpen row this call would otherwise fail too, and
    // there would be no descriptor to pass on.
    const int fd = io.Open((dir + "f").c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0) << OpName(c.op);
    // EDOM is an error of mathematical functions which these system calls do not normally report,
    // so seeing it shows that the failure came from the fault layer.
    fault.FailAlways(c.op, EDOM);
    // The setup has already made an Open through this layer, so the count is compared with its
    // value here and not with 1.
    const int before = fault.calls(c.op);
    // Cleared so that a value left over from the setup cannot satisfy the errno check.
    errno = 0;
    EXPECT_LT(c.call(io, fd, dir), 0) << OpName(c.op);
    EXPECT_EQ(errno, EDOM) << OpName(c.op);
    EXPECT_EQ(fault.calls(c.op), before + 1) << OpName(c.op);
    if (c.op != Op::kClose) RealSysIo().Close(fd);
    // This matters most for kRename and kUnlink: had either reached the real system, "f" would be
    // gone.
    EXPECT_TRUE(test::FileExists(dir + "f")) << OpName(c.op) << ": the call did nothing";
  }
}

// A clock stopped in the fault layer is the clock of every layer and
// service above it; without one, the time is the system's.
TEST(SysIo, StoppedClockIsTheClockAbove) {
  FaultIo fault;
  SysIoWrapper io(&fault);
  Files files(io);
  // The system clock is read before and after files.Now(), so the test holds even when a second
  // ticks over between the calls.
  const time_t before = std::time(nullptr);
  const time_t now = files.Now();
  EXPECT_GE(now, before);
  EXPECT_LE(now, std::time(nullptr));
  // From here the time is fixed, which is why the checks below can ask for equality and not for a
  // range.
  fault.SetNow(1797156937);
  EXPECT_EQ(io.Now(), 1797156937);
  EXPECT_EQ(files.Now(), 1797156937);
}

}  // namespace
}  // namespace kv
