#include "run/files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <cerrno>

#include "run/fatal.h"
#include "support/temp_dir.h"

namespace kv {
namespace {

using test::TempDir;
using test::WriteFile;

// Fails on purpose: the injection seam for what a directory cannot produce.
class FaultyIo : public SysIo {
 public:
  int eacces_opens = 0;     // so many opens fail with EACCES first
  int short_writes = 0;     // so many writes store only half
  int failing_renames = 0;  // so many renames fail
  unsigned slept = 0;

  int Open(const char* path, int flags, mode_t mode) override {
    if (eacces_opens > 0) {
      --eacces_opens;
      errno = EACCES;
      return -1;
    }
    return SysIo::Open(path, flags, mode);
  }
  ssize_t Write(int fd, const void* buf, size_t n) override {
    if (short_writes > 0 && n > 1) {
      --short_writes;
      return SysIo::Write(fd, buf, n / 2);
    }
    return SysIo::Write(fd, buf, n);
  }
  int Rename(const char* from, const char* to) override {
    if (failing_renames > 0) {
      --failing_renames;
      errno = EXDEV;
      return -1;
    }
    return SysIo::Rename(from, to);
  }
  void Sleep(unsigned seconds) override { slept += seconds; }
};

FatalCode FatalCodeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Fatal& e) {
    return e.code();
  }
  return FatalCode::kNone;
}

TEST(FindFirst, MatchesWithoutRegardToCaseAndSkipsDirectories) {
  TempDir d;
  WriteFile(d / "0000ABCD.pkt", "x");
  WriteFile(d / "1234abcd.Pkt", "y");
  WriteFile(d / "other.txt", "z");
  ::mkdir((d / "x.pkt").c_str(), 0755);
  std::vector<std::string> names;
  for (const DirEntry& e : FindAll(d.path() + "*.PKT")) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"0000ABCD.pkt", "1234abcd.Pkt"}));
}

TEST(FindFirst, Results) {
  TempDir d;
  DirSearch s;
  EXPECT_EQ(s.First("*.pkt"), kFindBadPattern) << "a pattern without a directory";
  EXPECT_EQ(s.First(d.path() + "missing/*.pkt"), kFindNoDirectory);
  EXPECT_EQ(s.First(d.path() + "*.pkt"), kFindNone);
  WriteFile(d / "a.mo0", "abc");
  ASSERT_EQ(s.First(d.path() + "*.mo?"), kFindOk);
  EXPECT_EQ(s.entry().size, 3u);
  EXPECT_EQ(s.entry().path, d.path() + "a.mo0");
  EXPECT_EQ(s.Next(), kFindNone);
}

TEST(Files, ResolveAgainstProgramDirectory) {
  Files f;
  f.set_program_dir("/fido/");
  EXPECT_EQ(f.Resolve("kelvane.cfg"), "/fido/kelvane.cfg");
  EXPECT_EQ(f.Resolve("cfg/route.cfg"), "cfg/route.cfg") << "a name with / is used unchanged";
  EXPECT_EQ(f.Resolve("/etc/x"), "/etc/x");
}

TEST(Files, OpenExistingModes) {
  TempDir d;
  Files f;
  EXPECT_EQ(FatalCodeOf([&] { f.OpenExisting(d / "missing", Files::kMustExist); }),
            FatalCode::kMissingFile);
  EXPECT_FALSE(f.OpenExisting(d / "missing", Files::kReadWrite).is_open());
  EXPECT_FALSE(f.OpenExisting(d / "missing", Files::kReadOnly).is_open());
  WriteFile(d / "there", "abc");
  File h = f.OpenExisting(d / "there", Files::kReadWrite);
  ASSERT_TRUE(h.is_open());
  EXPECT_EQ(h.Length(), 3u);
}

TEST(Files, OpenWaitsWhileTheFileIsInUse) {
  TempDir d;
  WriteFile(d / "busy", "abc");
  FaultyIo io;
  io.eacces_opens = 3;
  Files f(io);
  File h = f.OpenExisting(d / "busy", Files::kMustExist);
  EXPECT_TRUE(h.is_open());
  EXPECT_EQ(io.slept, 15u) << "three waits of 5 seconds";
}

TEST(Files, FirstShortWriteIsFatalLaterOnesReturn) {
  TempDir d;
  FaultyIo io;
  io.short_writes = 2;
  Files f(io);
  File h = f.OpenOrCreate(d / "out");
  EXPECT_EQ(FatalCodeOf([&] { h.Write("abcdef"); }), FatalCode::kDiskFull);
  EXPECT_EQ(h.Write("abcdef"), 3u) << "the second short write is returned to the caller";
  EXPECT_EQ(h.Write("abcdef"), 6u);
}

TEST(Files, ClosedHandleIsAnInternalError) {
  File h;
  char c;
  EXPECT_EQ(FatalCodeOf([&] { h.Read(&c, 1); }), FatalCode::kInternal);
  EXPECT_EQ(FatalCodeOf([&] { h.Close(); }), FatalCode::kInternal);
}

TEST(Files, RenameOrMove) {
  TempDir d;
  Files f;
  WriteFile(d / "a", "one");
  EXPECT_EQ(f.RenameOrMove(d / "a", d / "a"), 0);
  EXPECT_EQ(test::ReadFile(d / "a"), "one") << "a rename onto its own name changes nothing";
  EXPECT_EQ(f.RenameOrMove(d / "a", d / "A"), 0);
  EXPECT_FALSE(test::FileExists(d / "a"));
  EXPECT_EQ(test::ReadFile(d / "A"), "one");
  EXPECT_EQ(f.RenameOrMove(d / "nothing", d / "b"), -1);
}

TEST(Files, RenameFallsBackToCopyAfterFiveTries) {
  TempDir d;
  FaultyIo io;
  io.failing_renames = 5;
  Files f(io);
  WriteFile(d / "src", std::string(10000, 'x'));
  WriteFile(d / "dst", "old");
  EXPECT_EQ(f.RenameOrMove(d / "src", d / "dst"), 0);
  EXPECT_EQ(io.slept, 5u);
  EXPECT_FALSE(test::FileExists(d / "src"));
  EXPECT_EQ(test::ReadFile(d / "dst"), std::string(10000, 'x'));
}

TEST(Files, MakeDirPathUsesUmaskWhateverTheProcessUmask) {
  TempDir d;
  Files f;
  f.set_umask(022);
  mode_t old = ::umask(077);
  f.MakeDirPath(d / "a/b/c");
  ::umask(old);
  struct stat st;
  ASSERT_EQ(::stat((d / "a/b/c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST(Files, MakeDirPathStopsAtAComponentThatIsAFile) {
  TempDir d;
  Files f;
  WriteFile(d / "file", "x");
  f.MakeDirPath(d / "file/sub/deeper");
  EXPECT_FALSE(test::FileExists(d / "file/sub"));
}

TEST(Files, SpawnReturnsExitStatus) {
  Files f;
  EXPECT_EQ(f.Spawn({"sh", "-c", "exit 3"}), 3);
  EXPECT_EQ(f.Spawn({"true"}), 0);
  EXPECT_EQ(f.Spawn({"sh", "-c", "kill -9 $$"}), -1) << "a child ended by a signal";
  EXPECT_NE(f.Spawn({"/nonexistent/program"}), 0);
}

TEST(Files, ShellQuoteKeepsEveryByte) {
  Files f;
  TempDir d;
  std::string name = d.path() + "it's $(evil) `x`; rm -rf *.pkt";
  EXPECT_EQ(f.RunShell("printf %s " + ShellQuote(name) + " > " + ShellQuote(d / "out")), 0);
  EXPECT_EQ(test::ReadFile(d / "out"), name);
}

}  // namespace
}  // namespace kv
