/*
 * Exercises directory search, file handles, whole-file replacement, moving, directory creation and
 * child processes against real temporary directories. A Files object sends its system calls
 * through the FaultIo given to it, which can make chosen calls fail and counts calls and seconds
 * slept; without one it works on the real system. Each test arms its faults, runs one operation,
 * then checks the result or fatal code and what is left on disk. Some state lives in Files and is
 * shared by the File handles it opens, such as the safe-writes setting and whether a short write
 * has already happened, so the order of calls within a test matters.
 */
#include "run/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "run/fatal.h"
#include "support/fault_io.h"
#include "support/temp_dir.h"

namespace kv {
namespace {

using test::FaultIo;
using test::Op;
using test::TempDir;
using test::WriteFile;

// Fatal errors arrive as a thrown Fatal, so a test can observe one and carry on. kNone means that
// f returned normally; an exception of another type passes through and fails the test.
FatalCode FatalCodeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Fatal& e) {
    return e.code();
  }
  return FatalCode::kNone;
}

// ---- directory search

TEST(FindFirst, MatchesWithoutRegardToCaseAndSkipsDirectories) {
  TempDir d;
  Files files;
  WriteFile(d / "0000ABCD.pkt", "x");
  WriteFile(d / "1234abcd.Pkt", "y");
  WriteFile(d / "other.txt", "z");
  ::mkdir((d / "x.pkt").c_str(), 0755);
  std::vector<std::string> names;
  // The upper-case pattern has to match both spellings of the extension, and the names come back
  // as they are on disk. The directory x.pkt fits the pattern too but must not be listed.
  for (const DirEntry& e : FindAll(files, d.path() + "*.PKT")) names.push_back(e.name);
  // Directory order is not defined, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"0000ABCD.pkt", "1234abcd.Pkt"}));
}

TEST(FindFirst, Results) {
  TempDir d;
  Files files;
  // One search object is reused here: each First starts a new search, whatever the one before it
  // returned.
  DirSearch s(files);
  EXPECT_EQ(s.First("*.pkt"), FindResult::kBadPattern) << "a pattern without a directory";
  EXPECT_EQ(s.First(d.path() + "missing/*.pkt"), FindResult::kNoDirectory);
  EXPECT_EQ(s.First(d.path() + "*.pkt"), FindResult::kNone);
  WriteFile(d / "a.mo0", "abc");
  // The question mark stands for one character, so *.mo? finds a.mo0. The entry is looked at only
  // after kFound.
  ASSERT_EQ(s.First(d.path() + "*.mo?"), FindResult::kFound);
  EXPECT_EQ(s.entry().size, 3u);
  EXPECT_EQ(s.entry().path, d.path() + "a.mo0");
  EXPECT_EQ(s.Next(), FindResult::kNone);
}

TEST(FindFirst, GoesThroughTheSeam) {
  TempDir d;
  WriteFile(d / "a.pkt", "1");
  WriteFile(d / "b.pkt", "2");
  FaultIo io;
  Files files(io);
  EXPECT_EQ(FindAll(files, d.path() + "*.pkt").size(), 2u);
  EXPECT_EQ(io.calls(Op::kListDir), 1);
  // One stat for each of the two matching files.
  EXPECT_EQ(io.calls(Op::kStat), 2);

  // The count starts when the fault is armed: one directory listing has been made already, and it
  // is the next one that fails.
  io.FailNth(Op::kListDir, 1, EACCES);
  DirSearch s(files);
  testing::internal::CaptureStderr();
  EXPECT_EQ(s.First(d.path() + "*.pkt"), FindResult::kNoDirectory);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "opendir/_dos_findfirst error: Permission denied\n");

  // The first match is examined normally and the second stat fails, so First succeeds and Next
  // hits the fault. Which of the two files comes first does not matter.
  io.FailNth(Op::kStat, 2, EIO);
  testing::internal::CaptureStderr();
  ASSERT_EQ(s.First(d.path() + "*.pkt"), FindResult::kFound);
  EXPECT_EQ(s.Next(), FindResult::kNone) << "an entry that cannot be examined ends the search";
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "fstat error/_dos_findnext: Input/output error\n");
}

// ---- opening, reading, writing

TEST(Files, ResolveAgainstProgramDirectory) {
  Files f;
  // The program directory is given with its trailing slash, and a bare name is placed directly
  // behind it.
  f.set_program_dir("/fido/");
  EXPECT_EQ(f.Resolve("kelvane.cfg"), "/fido/kelvane.cfg");
  EXPECT_EQ(f.Resolve("cfg/route.cfg"), "cfg/route.cfg") << "a name with / is used unchanged";
  EXPECT_EQ(f.Resolve("/etc/x"), "/etc/x");
}

// With kMustExist an absent file ends the run; the other two modes hand back a closed File, which
// the caller has to test with is_open before use.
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
  FaultIo io;
  // This fault fails three opens of the path with EACCES, which counts as a file in use, and lets
  // the fourth through.
  io.Fail({Op::kOpen, EACCES, 0, 3, "busy"});
  Files f(io);
  File h = f.OpenExisting(d / "busy", Files::kMustExist);
  EXPECT_TRUE(h.is_open());
  EXPECT_EQ(io.slept(), 15u) << "three waits of 5 seconds";
  EXPECT_EQ(io.calls(Op::kOpen), 4);
}

TEST(Files, OpenFailuresOtherThanInUse) {
  TempDir d;
  WriteFile(d / "there", "abc");
  FaultIo io;
  // Running out of descriptors is not the same as an absent file: here even kReadOnly, which
  // tolerates an absent file, is fatal. The Try variants return a closed File instead.
  io.FailAlways(Op::kOpen, EMFILE);
  Files f(io);
  EXPECT_EQ(FatalCodeOf([&] { f.OpenExisting(d / "there", Files::kReadOnly); }),
            FatalCode::kOpenCreate);
  EXPECT_EQ(FatalCodeOf([&] { f.OpenOrCreate(d / "new"); }), FatalCode::kOpenCreate);
  // Cleared first so that a value left by the earlier failures cannot satisfy the check below.
  errno = 0;
  EXPECT_FALSE(f.TryOpenOrCreate(d / "new").is_open());
  EXPECT_EQ(errno, EMFILE) << "errno tells why";
  EXPECT_FALSE(f.TryOpenRead(d / "there").is_open());
}

TEST(Files, FirstShortWriteIsFatalLaterOnesReturn) {
  TempDir d;
  FaultIo io;
  // The next two writes take half of their bytes, 3 of 6. The first one is fatal and is remembered
  // in Files, so the second comes back as a plain count that the caller must compare with what it
  // asked for.
  io.HalveWrites(2);
  Files f(io);
  File h = f.OpenOrCreate(d / "out");
  EXPECT_EQ(FatalCodeOf([&] { h.Write("abcdef"); }), FatalCode::kDiskFull);
  EXPECT_EQ(h.Write("abcdef"), 3u) << "the second short write is returned to the caller";
  EXPECT_EQ(h.Write("abcdef"), 6u);
}

// A gathered write of more buffers than one system call takes lands whole
// and in order; a disk that fills up during it ends the run as any write.
TEST(Files, GatheredWriteOfManyBuffersLandsInOrder) {
  TempDir d;
  Files files;
  File h = files.OpenOrCreate(d / "data");
  std::vector<std::string> parts;
  std::string want;
  // More than twice IOV_MAX buffers need at least three system calls. Each buffer holds its own
  // number, so a lost, repeated or swapped batch shows up in the contents.
  for (int i = 0; i < IOV_MAX * 2 + 7; ++i) {
    parts.push_back(std::to_string(i) + ",");
    want += parts.back();
  }
  // The pointers are taken only after parts is complete. Growing the vector moves its strings, and
  // the characters of a short string move with it, which would leave earlier pointers dangling.
  std::vector<struct iovec> iov;
  for (std::string& p : parts) iov.push_back({p.data(), p.size()});
  // Writing from offset 3 into an empty file leaves a gap of three bytes, which read back as NUL.
  EXPECT_EQ(h.PWriteV(3, iov), want.size());
  h.Close();
  EXPECT_EQ(test::ReadFile(d / "data"), std::string(3, '\0') + want);

  FaultIo io;
  // Ten bytes are accepted in total, and those stay in the file after the fatal error. The same
  // iov is used again, so the first PWriteV must have left it unchanged.
  io.LimitWrites(10);
  Files full(io);
  File g = full.OpenOrCreate(d / "full");
  EXPECT_EQ(FatalCodeOf([&] { g.PWriteV(0, iov); }), FatalCode::kDiskFull);
  EXPECT_EQ(test::ReadFile(d / "full"), want.substr(0, 10));
}

TEST(Files, DiskFillingUpMidwayIsFatal11ThenFatal7) {
  TempDir d;
  FaultIo io;
  io.LimitWrites(10);
  Files f(io);
  File h = f.OpenOrCreate(d / "out");
  EXPECT_EQ(h.Write("123456"), 6u);
  // Six of the ten bytes are used, so this write lands 4 of 6 and counts as a short write. The
  // next one lands nothing and fails outright, which is a different fatal code.
  EXPECT_EQ(FatalCodeOf([&] { h.Write("123456"); }), FatalCode::kDiskFull);
  EXPECT_EQ(FatalCodeOf([&] { h.Write("1"); }), FatalCode::kReadWrite) << "ENOSPC";
  EXPECT_EQ(test::ReadFile(d / "out"), "1234561234");
}

TEST(Files, ClosedHandleIsAnInternalError) {
  // A default-constructed File holds no descriptor. Using it is a mistake in the program rather
  // than a disk error, hence kInternal and not kReadWrite.
  File h;
  char c;
  struct Case {
    const char* name;
    std::function<void()> call;
  } cases[] = {
      {"read", [&] { h.Read(&c, 1); }},      {"write", [&] { h.Write("x"); }},
      {"pread", [&] { h.PRead(0, &c, 1); }}, {"pwrite", [&] { h.PWrite(0, "x", 1); }},
      {"seek", [&] { h.Seek(0); }},          {"length", [&] { h.Length(); }},
      {"truncate", [&] { h.Truncate(0); }},  {"lock", [&] { h.TryLock(); }},
      {"close", [&] { h.Close(); }},
  };
  for (const Case& k : cases) EXPECT_EQ(FatalCodeOf(k.call), FatalCode::kInternal) << k.name;
  // CloseQuietly reports the same condition through its result instead of throwing.
  EXPECT_FALSE(h.CloseQuietly());
  h.Flush();  // nothing to commit, nothing to fail
}

// Each File operation whose system call fails ends the run with fatal
// error 7 naming the file, and reaches the system through the Files' seam.
TEST(Files, EveryFailingFileCallIsFatal7) {
  TempDir d;
  WriteFile(d / "data", "0123456789");
  char buf[4];
  struct Case {
    // The system call that is made to fail, which is not always the one the method is named after:
    // ReadAt and WriteAt seek first and fail there.
    Op op;
    std::function<void(File&)> call;
  } cases[] = {
      {Op::kRead, [&](File& h) { h.Read(buf, sizeof buf); }},
      {Op::kWrite, [&](File& h) { h.Write("x"); }},
      {Op::kPRead, [&](File& h) { h.PRead(2, buf, sizeof buf); }},
      {Op::kPWrite, [&](File& h) { h.PWrite(2, "x", 1); }},
      {Op::kPWrite,
       [&](File& h) {
         // One byte of buf is enough, since the call fails before its contents matter.
         struct iovec v {
           buf, 1
         };
         h.PWriteV(2, {&v, 1});
       }},
      {Op::kSeek, [&](File& h) { h.Seek(3); }},
      {Op::kSeek, [&](File& h) { h.ReadAt(3, buf, sizeof buf); }},
      {Op::kSeek, [&](File& h) { h.WriteAt(3, "x", 1); }},
      {Op::kFStat, [&](File& h) { h.Length(); }},
      {Op::kFTruncate, [&](File& h) { h.Truncate(1); }},
      {Op::kFDataSync, [&](File& h) { h.Flush(); }},
      {Op::kClose, [&](File& h) { h.Close(); }},
  };
  for (const Case& c : cases) {
    FaultIo io;
    Files files(io);
    // Without safe writes Flush makes no system call, and its row would see no fatal error.
    files.set_safe_writes(true);
    File h = files.OpenExisting(d / "data", Files::kReadWrite);
    const int before = io.calls(c.op);  // the open looks at the file too
    // Armed after the open, so that the open itself succeeds and the fault meets the call under
    // test.
    io.FailAlways(c.op, EIO);
    try {
      c.call(h);
      ADD_FAILURE() << test::OpName(c.op) << ": no fatal error";
    } catch (const Fatal& f) {
      EXPECT_EQ(f.code(), FatalCode::kReadWrite) << test::OpName(c.op);
      EXPECT_EQ(f.arg(), d / "data") << test::OpName(c.op);
      EXPECT_EQ(f.os_error(), EIO) << test::OpName(c.op);
    }
    // Exactly one attempt: a failed call is not repeated before the error is raised.
    EXPECT_EQ(io.calls(c.op) - before, 1) << test::OpName(c.op);
    // Assigning an empty File drops the old handle and closes its descriptor. In the kClose row
    // Close has already let go of it, so the total is still one and no descriptor is closed twice.
    h = File();
    EXPECT_EQ(io.calls(Op::kClose), 1) << test::OpName(c.op) << ": the descriptor is released";
  }
}

TEST(Files, WriteToADeviceThatIsGoneIsIgnored) {
  TempDir d;
  FaultIo io;
  // ENXIO is the one write error here that is not fatal. It gives a count of 0, and the handle
  // stays usable for the next write.
  io.FailNth(Op::kWrite, 1, ENXIO);
  Files files(io);
  File h = files.OpenOrCreate(d / "out");
  EXPECT_EQ(h.Write("abc"), 0u);
  EXPECT_EQ(h.Write("abc"), 3u);
}

TEST(Files, FlushCommitsTheOneFileOnlyWithSafeWrites) {
  TempDir d;
  FaultIo io;
  Files files(io);
  File h = files.OpenOrCreate(d / "out");
  h.Write("abc");
  h.Flush();
  EXPECT_EQ(io.calls(Op::kFDataSync), 0) << "Kamikadze: nothing is committed";
  // The setting is changed while the file is open and still takes effect, so a File looks it up in
  // Files at each Flush rather than keeping a copy from the open.
  files.set_safe_writes(true);
  h.Flush();
  EXPECT_EQ(io.calls(Op::kFDataSync), 1);

  // A device cannot be synchronised (EINVAL); a log on /dev/null is fine.
  File null = files.OpenOrCreate("/dev/null");
  null.Write("abc");
  null.Flush();
  // The second call was made on the device and failed, and Flush let that pass.
  EXPECT_EQ(io.calls(Op::kFDataSync), 2);
}

// Replacing a file that fails at any step leaves the old contents under
// the name and no aside copy behind; one that works leaves the new
// contents with the old permission bits, committed before the rename and
// with the directory committed after it.
TEST(Files, ReplaceFileKeepsTheOldOrTheNewContentsNeverAMix) {
  // Each row breaks one step of the replacement, in the order in which the steps run: create the
  // aside copy, write it, commit it, rename it over the old name.
  struct Case {
    const char* name;
    Op op;
    int nth;
  };
  const Case cases[] = {
      {"aside cannot be created", Op::kOpen, 1},
      {"disk full", Op::kWrite, 1},
      {"commit fails", Op::kFDataSync, 1},
      {"rename fails", Op::kRename, 1},
  };
  for (const Case& c : cases) {
    TempDir d;
    WriteFile(d / "file", "old");
    // The mode is one that a newly created file would not get under the usual umask, so finding it
    // afterwards shows that it was carried over.
    chmod((d / "file").c_str(), 0640);
    FaultIo io;
    io.FailNth(c.op, c.nth, ENOSPC);
    Files files(io);
    // The fatal code depends on the step that failed, so the test asks only that there is one.
    EXPECT_NE(FatalCodeOf([&] { files.ReplaceFile(d / "file", "new", d / "file.new"); }),
              FatalCode::kNone)
        << c.name;
    EXPECT_EQ(test::ReadFile(d / "file"), "old") << c.name;
    EXPECT_FALSE(test::FileExists(d / "file.new")) << c.name;
  }

  TempDir d;
  WriteFile(d / "file", "old");
  chmod((d / "file").c_str(), 0640);
  FaultIo io;
  Files files(io);
  files.ReplaceFile(d / "file", "new", d / "file.new");
  EXPECT_EQ(test::ReadFile(d / "file"), "new");
  EXPECT_FALSE(test::FileExists(d / "file.new"));
  struct stat st;
  ASSERT_EQ(stat((d / "file").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // Safe writes were not switched on, so ReplaceFile commits on its own account, unlike Flush.
  EXPECT_EQ(io.calls(Op::kFDataSync), 2) << "the data, then the directory";
}

// ReadWhole tells a missing file from one that cannot be read, and a
// limit keeps the text to its first bytes while saying it was cut.
TEST(Files, ReadWholeGivesTheTextUpToTheLimit) {
  // The flag cut tells a file that just fits from one that goes on: 4 bytes with limit 4 are
  // whole, 6 bytes with limit 4 are not. With limit 0 a file that has contents counts as cut.
  struct Case {
    const char* name;
    const char* contents;  // nullptr: no file
    size_t limit;
    FileReadStatus status;
    const char* text;
    bool cut;
  };
  const Case cases[] = {
      {"missing", nullptr, kNoReadLimit, FileReadStatus::kMissing, "", false},
      {"empty", "", kNoReadLimit, FileReadStatus::kRead, "", false},
      {"whole", "line 1\nline 2\n", kNoReadLimit, FileReadStatus::kRead, "line 1\nline 2\n", false},
      {"exactly the limit", "abcd", 4, FileReadStatus::kRead, "abcd", false},
      {"over the limit", "abcdef", 4, FileReadStatus::kRead, "abcd", true},
      {"limit 0", "abc", 0, FileReadStatus::kRead, "", true},
  };
  for (const Case& c : cases) {
    TempDir d;
    // A null pointer leaves the file out, while an empty text creates an empty one; the two must
    // give different statuses with the same empty text.
    if (c.contents != nullptr) WriteFile(d / "f", c.contents);
    Files files;
    const FileText t = files.ReadWhole(d / "f", c.limit);
    EXPECT_EQ(t.status, c.status) << c.name;
    EXPECT_EQ(t.text, c.text) << c.name;
    EXPECT_EQ(t.cut, c.cut) << c.name;
  }

  // Longer than one read, and a file the seam refuses to open.
  TempDir d;
  const std::string big(20000, 'x');
  WriteFile(d / "big", big);
  FaultIo io;
  Files files(io);
  EXPECT_EQ(files.ReadWhole(d / "big").text, big);
  io.FailAlways(Op::kOpen, EACCES, "big");
  EXPECT_EQ(files.ReadWhole(d / "big").status, FileReadStatus::kUnreadable);
  // Opening a FIFO for reading normally blocks until a writer comes, and there is none here.
  // ReadWhole has to refuse it without waiting, or the test hangs.
  ASSERT_EQ(mkfifo((d / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(files.ReadWhole(d / "fifo").status, FileReadStatus::kUnreadable);
}

TEST(Files, PositionalReadAndWriteLeaveThePosition) {
  TempDir d;
  WriteFile(d / "data", "0123456789");
  Files files;
  File h = files.OpenExisting(d / "data", Files::kReadWrite);
  // The position is moved off zero so that a PRead or PWrite that disturbs it, or resets it, is
  // noticed.
  h.Seek(4);
  char buf[3];
  EXPECT_EQ(h.PRead(1, buf, 3), 3u);
  EXPECT_EQ(std::string(buf, 3), "123");
  EXPECT_EQ(h.PWrite(8, "xy", 2), 2u);
  // PWrite has just replaced bytes 8 and 9, the last two, so from offset 9 only one byte remains.
  EXPECT_EQ(h.PRead(9, buf, 3), 1u) << "short at the end";
  EXPECT_EQ(h.Tell(), 4u);
  // ReadAt and WriteAt keep moving the position, as their callers expect.
  EXPECT_EQ(h.ReadAt(2, buf, 2), 2u);
  // This 4 is 2 + 2 from ReadAt and equals the earlier position only by coincidence; the check
  // after WriteAt, 0 + 2, shows the movement clearly.
  EXPECT_EQ(h.Tell(), 4u);
  h.WriteAt(0, "ab", 2);
  EXPECT_EQ(h.Tell(), 2u);
  h.Close();
  EXPECT_EQ(test::ReadFile(d / "data"), "ab234567xy");
}

TEST(Files, CloseFailureReleasesTheDescriptorAndIsFatal7) {
  TempDir d;
  FaultIo io;
  io.FailNth(Op::kClose, 1, EIO);
  Files files(io);
  File h = files.OpenOrCreate(d / "out");
  // The handle must be empty even though Close threw; otherwise its destructor would close the
  // same descriptor number again, which may belong to another file by then.
  EXPECT_EQ(FatalCodeOf([&] { h.Close(); }), FatalCode::kReadWrite);
  EXPECT_FALSE(h.is_open());

  File quiet = files.OpenOrCreate(d / "out");
  io.FailNth(Op::kClose, 1, EIO);
  EXPECT_FALSE(quiet.CloseQuietly()) << "no fatal rule, only the result";
  EXPECT_FALSE(quiet.is_open());

  File interrupted = files.OpenOrCreate(d / "out");
  // An interrupted close counts as done. Repeating it could close a descriptor that has been
  // handed out again in the meantime.
  io.FailNth(Op::kClose, 1, EINTR);
  interrupted.Close();  // the descriptor is gone all the same
  EXPECT_FALSE(interrupted.is_open());
}

TEST(Files, FileTimeFailure) {
  TempDir d;
  FaultIo io;
  io.FailAlways(Op::kFStat, EIO);
  Files files(io);
  // The fault is active before the open, so the open has to get past a failing fstat for the test
  // to reach Time. There the failure is a message and a false result, not a fatal error.
  File h = files.OpenOrCreate(d / "out");
  uint16_t date = 0;
  uint16_t time = 0;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(h.Time(&date, &time));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "fstat/_dos_getftime error: Input/output error\n");
}

TEST(Files, LockIsExclusiveAndItsFailureIsAResult) {
  TempDir d;
  FaultIo io;
  Files files(io);
  // A flock lock belongs to the open file rather than to the process, so two opens of the same
  // name within one test compete as two programs would.
  File first = files.OpenOrCreate(d / "guard");
  File second = files.OpenOrCreate(d / "guard");
  EXPECT_EQ(first.TryLock(), File::LockResult::kLocked);
  EXPECT_EQ(second.TryLock(), File::LockResult::kHeldElsewhere);
  // A lock that cannot be taken for technical reasons must not look like one held by somebody
  // else, so it has its own result and leaves errno for the caller.
  io.FailNth(Op::kFlock, 1, ENOLCK);
  errno = 0;
  EXPECT_EQ(second.TryLock(), File::LockResult::kFailed);
  EXPECT_EQ(errno, ENOLCK);
  // Closing the first handle gives up its lock, which the second can then take.
  first.Close();
  EXPECT_EQ(second.TryLock(), File::LockResult::kLocked);

  // SameFileAs compares the open file with whatever the name leads to now. After the rename the
  // handle still holds the old file, so the new file called guard does not match. A lock on a file
  // that has lost its name would otherwise seem to guard it.
  EXPECT_TRUE(second.SameFileAs(d / "guard"));
  ::rename((d / "guard").c_str(), (d / "moved").c_str());
  WriteFile(d / "guard", "another file");
  EXPECT_FALSE(second.SameFileAs(d / "guard"));
  EXPECT_TRUE(second.SameFileAs(d / "moved"));
  EXPECT_FALSE(second.SameFileAs(d / "missing"));
}

// ---- queries

TEST(Files, QueriesGoThroughTheSeamAndReportFailure) {
  TempDir d;
  WriteFile(d / "file", "abc");
  // The link holds the relative text file, and LinkTarget returns that text as stored, without the
  // directory.
  ASSERT_EQ(::symlink("file", (d / "link").c_str()), 0);
  Files real;
  EXPECT_TRUE(real.Exists(d / "file"));
  EXPECT_TRUE(real.Exists(d / "link"));
  EXPECT_TRUE(real.IsRegularFile(d / "file"));
  // IsRegularFile is strict about links while Exists follows them, so a link to a file passes one
  // and fails the other.
  EXPECT_FALSE(real.IsRegularFile(d / "link")) << "a link is not followed";
  EXPECT_FALSE(real.IsRegularFile(d.path()));
  EXPECT_EQ(real.SizeOf(d / "file"), 3);
  EXPECT_EQ(real.LinkTarget(d / "link"), "file");
  EXPECT_EQ(real.LinkTarget(d / "file"), "") << "not a link";
  EXPECT_EQ(real.CanonicalPath(d / "link"), real.CanonicalPath(d / "file"));
  EXPECT_EQ(real.CanonicalPath(d / "missing"), "");
  EXPECT_TRUE(real.Remove(d / "missing")) << "a file that is not there is gone";

  FaultIo io;
  // Each query turns a refused system call into its own failure value: false, -1 or an empty text.
  // Exists therefore gives the same answer for a file that is absent and one that cannot be
  // examined.
  io.FailAlways(Op::kStat, EACCES)
      .FailAlways(Op::kLStat, EACCES)
      .FailAlways(Op::kUnlink, EACCES)
      .FailAlways(Op::kReadLink, EACCES)
      .FailAlways(Op::kRealPath, EACCES);
  Files files(io);
  EXPECT_FALSE(files.Exists(d / "file"));
  EXPECT_FALSE(files.IsRegularFile(d / "file"));
  EXPECT_EQ(files.SizeOf(d / "file"), -1);
  // Only an absent file counts as removed; a refused unlink is reported, and the file is still
  // there.
  EXPECT_FALSE(files.Remove(d / "file"));
  EXPECT_TRUE(test::FileExists(d / "file"));
  EXPECT_EQ(files.LinkTarget(d / "link"), "");
  EXPECT_EQ(files.CanonicalPath(d / "file"), "");
}

// ---- directories

// Directories the program makes (outbounds, point and area directories)
// keep the bits of both the process umask and Umask out: an outbound made
// under the usual umask 022 is not open for every user to write into.
TEST(Files, MakeDirPathTakesBothTheProcessUmaskAndUmaskAway) {
  struct Case {
    mode_t process;
    mode_t configured;
    mode_t made;
  };
  // The result is 0777 without the bits of either mask: 022 and 007 together mask 027, which
  // leaves 0750.
  const Case cases[] = {{022, 0, 0755}, {077, 022, 0700}, {0, 027, 0750}, {022, 007, 0750}};
  for (const Case& c : cases) {
    TempDir d;
    Files f;
    f.set_umask(c.configured);
    // The process umask is global, so it is put back right after the call and before the
    // assertions, which may leave the test early.
    mode_t old = ::umask(c.process);
    f.MakeDirPath(d / "a/b/c");
    ::umask(old);
    // The directories made on the way must have the same mode as the last one.
    for (const char* dir : {"a", "a/b", "a/b/c"}) {
      struct stat st;
      ASSERT_EQ(::stat((d / dir).c_str(), &st), 0) << dir;
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir;
      EXPECT_EQ(st.st_mode & 0777, c.made)
          << dir << " under umask " << std::oct << c.process << " and Umask " << c.configured;
    }
  }
}

TEST(Files, MakeDirPathStopsAtAComponentThatIsAFile) {
  TempDir d;
  Files f;
  WriteFile(d / "file", "x");
  // There is no result to check: the call gives up silently, and a caller that needs the directory
  // finds out when it uses it.
  f.MakeDirPath(d / "file/sub/deeper");
  EXPECT_FALSE(test::FileExists(d / "file/sub"));
}

TEST(Files, MakeDirPathStopsAtAComponentItCannotCreate) {
  TempDir d;
  FaultIo io;
  // The text also occurs in the path of three-x, so a further attempt would fail as well; the call
  // count is what shows that none was made. The temporary directory exists already and costs no
  // mkdir.
  io.FailAlways(Op::kMkDir, EACCES, "/two-x");
  Files f(io);
  f.MakeDirPath(d / "one-x/two-x/three-x");
  EXPECT_TRUE(test::FileExists(d / "one-x"));
  EXPECT_FALSE(test::FileExists(d / "one-x/two-x"));
  EXPECT_EQ(io.calls(Op::kMkDir), 2) << "nothing tried after the failing component";
}

// ---- rename or move

TEST(Files, Move) {
  TempDir d;
  FaultIo io;
  Files f(io);
  WriteFile(d / "a", "one");
  EXPECT_EQ(f.Move(d / "a", d / "a"), MoveResult::kMoved);
  EXPECT_EQ(test::ReadFile(d / "a"), "one") << "a rename onto its own name changes nothing";
  // Names that differ only in case are two names here, so this is a real rename. The check that a
  // is gone relies on a filesystem that tells them apart.
  EXPECT_EQ(f.Move(d / "a", d / "A"), MoveResult::kMoved);
  EXPECT_FALSE(test::FileExists(d / "a"));
  EXPECT_EQ(test::ReadFile(d / "A"), "one");
  EXPECT_EQ(f.Move(d / "nothing", d / "b"), MoveResult::kSourceUnreadable);
  EXPECT_EQ(io.slept(), 0u) << "no waiting for a source that is not there";
  EXPECT_FALSE(test::FileExists(d / "b"));
}

// A new bad packet renamed to .bkt used to delete an older .bkt of the
// same name first: the older file's messages were lost.
TEST(Files, MoveNeverReplacesAnOlderBadPacket) {
  TempDir d;
  FaultIo io;
  Files f(io);
  WriteFile(d / "0000abcd.pkt", "new bad packet");
  WriteFile(d / "0000abcd.bkt", "older bad packet");
  // The taken target is a result for the caller to handle, and both files stay as they were.
  EXPECT_EQ(f.Move(d / "0000abcd.pkt", d / "0000abcd.bkt"), MoveResult::kTargetExists);
  EXPECT_EQ(test::ReadFile(d / "0000abcd.bkt"), "older bad packet");
  EXPECT_EQ(test::ReadFile(d / "0000abcd.pkt"), "new bad packet");
  EXPECT_EQ(io.calls(Op::kUnlink), 0);
  EXPECT_EQ(io.slept(), 0u) << "a taken name is final, no retries";

  // Put aside under a free name, both are kept.
  std::optional<std::string> free = f.FreeName(d / "0000abcd.bkt");
  // The name is taken, so a numbered one comes back. It was free when examined, and Move still
  // refuses to replace a file that turns up there in between.
  ASSERT_TRUE(free.has_value());
  EXPECT_EQ(f.Move(d / "0000abcd.pkt", *free), MoveResult::kMoved);
  EXPECT_EQ(test::ReadFile(*free), "new bad packet");
  EXPECT_EQ(test::ReadFile(d / "0000abcd.bkt"), "older bad packet");
}

// The system-level rename that refuses a taken name, and its form for
// filesystems that cannot rename that way.
TEST(SysIo, RenamesNeverReplaceATakenName) {
  struct Case {
    const char* name;
    // A lambda without captures converts to a plain function pointer, so the member function and
    // the free function fit the same table.
    int (*rename)(const char*, const char*);
  } cases[] = {
      {"renameat2", [](const char* a, const char* b) { return RealSysIo().RenameNoReplace(a, b); }},
      {"link", RenameByLink},
  };
  for (const Case& c : cases) {
    TempDir d;
    WriteFile(d / "new", "new");
    WriteFile(d / "old", "old");
    errno = 0;
    // Both forms must fail in the same way, with EEXIST and nothing changed on disk, so that
    // callers need not know which one was used.
    EXPECT_EQ(c.rename((d / "new").c_str(), (d / "old").c_str()), -1) << c.name;
    EXPECT_EQ(errno, EEXIST) << c.name;
    EXPECT_EQ(test::ReadFile(d / "old"), "old") << c.name;
    EXPECT_EQ(test::ReadFile(d / "new"), "new") << c.name;
    EXPECT_EQ(c.rename((d / "new").c_str(), (d / "free").c_str()), 0) << c.name;
    // Whichever way the file got its new name, the old one must not stay behind as a second link.
    EXPECT_FALSE(test::FileExists(d / "new")) << c.name;
    EXPECT_EQ(test::ReadFile(d / "free"), "new") << c.name;
  }
}

TEST(Files, MoveFallsBackToCopyAfterFiveTries) {
  TempDir d;
  FaultIo io;
  // All five tries fail with EXDEV, the error for a rename across filesystems. With one second
  // slept per failed try, the copy starts after 5 seconds.
  io.Fail({Op::kRenameNoReplace, EXDEV, 0, 5, {}});
  Files f(io);
  f.set_safe_writes(true);
  WriteFile(d / "src", std::string(10000, 'x'));
  EXPECT_EQ(f.Move(d / "src", d / "dst"), MoveResult::kMoved);
  EXPECT_EQ(io.slept(), 5u);
  EXPECT_EQ(io.calls(Op::kRenameNoReplace), 5);
  EXPECT_FALSE(test::FileExists(d / "src"));
  EXPECT_EQ(test::ReadFile(d / "dst"), std::string(10000, 'x'));
  EXPECT_EQ(io.calls(Op::kFDataSync), 1) << "the copy is committed before the source goes";
}

// The copy that follows five failed renames: each way it can go wrong,
// and what is left on disk afterwards. The source is never lost and a
// partial target never stays.
TEST(Files, MoveByCopyNeverLosesTheSource) {
  // The size has to need more than one read and one write, because two of the rows below fail the
  // second of each and expect part of the target to be written by then.
  const std::string kData(10000, 'x');
  enum Target { kNoTarget, kOldTarget, kWholeTarget };
  struct Case {
    const char* name;
    // Runs once Files exists and the rename fault is set, so a row adds only what is special to
    // it.
    std::function<void(FaultIo&, Files&)> setup;
    bool target_before;
    // Looked at only when fatal is kNone. In the rows that end in a fatal error Move returns
    // nothing, and the kMoved there has no meaning.
    MoveResult result;
    FatalCode fatal;
    bool source_after;
    Target target_after;
  } cases[] = {
      {"target exists: created exclusively", [](FaultIo&, Files&) {}, true,
       MoveResult::kTargetExists, FatalCode::kNone, true, kOldTarget},
      {"source cannot be opened",
       [](FaultIo& io, Files&) { io.FailAlways(Op::kOpen, EACCES, "/from.pkt"); }, false,
       MoveResult::kSourceUnreadable, FatalCode::kNone, true, kNoTarget},
      {"target cannot be created",
       [](FaultIo& io, Files&) { io.FailAlways(Op::kOpen, EACCES, "/to.pkt"); }, false,
       MoveResult::kTargetNotCreated, FatalCode::kNone, true, kNoTarget},
      {"later short write",
       [](FaultIo& io, Files& f) {
         // Marks the first short write as already spent, so the halved write is returned to Move,
         // which reports kCopyShort. The next row leaves this out, and the same fault is fatal.
         f.note_short_write();
         io.HalveWrites(1);
       },
       false, MoveResult::kCopyShort, FatalCode::kNone, true, kNoTarget},
      {"first short write", [](FaultIo& io, Files&) { io.HalveWrites(1); }, false,
       MoveResult::kMoved, FatalCode::kDiskFull, true, kNoTarget},
      {"write fails", [](FaultIo& io, Files&) { io.FailNth(Op::kWrite, 2, EIO); }, false,
       MoveResult::kMoved, FatalCode::kReadWrite, true, kNoTarget},
      {"read fails", [](FaultIo& io, Files&) { io.FailNth(Op::kRead, 2, EIO); }, false,
       MoveResult::kMoved, FatalCode::kReadWrite, true, kNoTarget},
      {"commit fails",
       [](FaultIo& io, Files& f) {
         // The copy is committed only with safe writes, so without this line the fault would not
         // be reached.
         f.set_safe_writes(true);
         io.FailAlways(Op::kFDataSync, EIO);
       },
       false, MoveResult::kMoved, FatalCode::kReadWrite, true, kNoTarget},
      {"target close fails", [](FaultIo& io, Files&) { io.FailAlways(Op::kClose, EIO, "/to.pkt"); },
       false, MoveResult::kMoved, FatalCode::kReadWrite, true, kNoTarget},
      {"source cannot be deleted",
       [](FaultIo& io, Files&) { io.FailAlways(Op::kUnlink, EACCES, "/from.pkt"); }, false,
       MoveResult::kSourceKept, FatalCode::kNone, true, kWholeTarget},
  };
  for (const Case& c : cases) {
    TempDir d;
    WriteFile(d / "from.pkt", kData);
    if (c.target_before) WriteFile(d / "to.pkt", "old");
    FaultIo io;
    // The rename fails with EXDEV even when the target exists, so kTargetExists has to come from
    // the copy creating its target exclusively.
    io.FailAlways(Op::kRenameNoReplace, EXDEV);
    Files f(io);
    c.setup(io, f);
    // Keeps this value when Move throws, since the assignment inside the lambda then does not
    // happen.
    MoveResult result = MoveResult::kMoved;
    EXPECT_EQ(FatalCodeOf([&] { result = f.Move(d / "from.pkt", d / "to.pkt"); }), c.fatal)
        << c.name;
    if (c.fatal == FatalCode::kNone) {
      EXPECT_EQ(result, c.result) << c.name;
    }
    // Every row goes through all five rename tries before the copy begins, including the one whose
    // target exists.
    EXPECT_EQ(io.slept(), 5u) << c.name;
    EXPECT_EQ(test::FileExists(d / "from.pkt"), c.source_after) << c.name;
    if (c.source_after) {
      EXPECT_EQ(test::ReadFile(d / "from.pkt"), kData) << c.name;
    }
    // With kWholeTarget the source is there as well: when it cannot be deleted, the data is kept
    // twice rather than taking the finished copy away.
    switch (c.target_after) {
      case kNoTarget: EXPECT_FALSE(test::FileExists(d / "to.pkt")) << c.name; break;
      case kOldTarget: EXPECT_EQ(test::ReadFile(d / "to.pkt"), "old") << c.name; break;
      case kWholeTarget: EXPECT_EQ(test::ReadFile(d / "to.pkt"), kData) << c.name; break;
    }
  }
}

TEST(Files, FreeName) {
  TempDir d;
  WriteFile(d / "a.bkt", "");
  WriteFile(d / "b.bkt", "");
  // With b.bkt and b_1.bkt both taken, the numbering has to go on to b_2.bkt.
  WriteFile(d / "b_1.bkt", "");
  WriteFile(d / "noext", "");
  ::mkdir((d / "dir.d").c_str(), 0755);
  // The dot belongs to the directory, so the number goes at the end of the name and not into
  // dir.d.
  WriteFile(d / "dir.d/name", "");
  // A dangling link leads nowhere but still occupies its name. Following it would make the name
  // look free.
  ASSERT_EQ(::symlink("nowhere", (d / "dangling.pkt").c_str()), 0);
  struct Case {
    const char* path;
    const char* expected;
  } cases[] = {
      {"free.bkt", "free.bkt"}, {"a.bkt", "a_1.bkt"},           {"b.bkt", "b_2.bkt"},
      {"noext", "noext_1"},     {"dir.d/name", "dir.d/name_1"}, {"dangling.pkt", "dangling_1.pkt"},
      {"x.tar.gz", "x.tar.gz"},
  };
  Files f;
  for (const Case& c : cases) {
    std::optional<std::string> name = f.FreeName(d / c.path);
    ASSERT_TRUE(name.has_value()) << c.path;
    EXPECT_EQ(*name, d / c.expected) << c.path;
  }
  WriteFile(d / "x.tar.gz", "");
  EXPECT_EQ(f.FreeName(d / "x.tar.gz"), d / "x.tar_1.gz") << "the last extension stays";

  FaultIo io;
  // If a name cannot be examined, it is not assumed to be free; the caller gets no name at all.
  io.FailAlways(Op::kLStat, EACCES);
  Files failing(io);
  EXPECT_FALSE(failing.FreeName(d / "free.bkt").has_value()) << "a name that cannot be examined";
}

// ---- programs

TEST(Files, RunProgramReportsHowTheChildEnded) {
  Files f;
  SpawnResult r = f.RunProgram({"sh", "-c", "exit 3"});
  EXPECT_EQ(r.outcome, SpawnOutcome::kExited);
  EXPECT_EQ(r.status, 3);
  EXPECT_TRUE(f.RunProgram({"true"}).succeeded());
  // The shell kills itself, so there is no exit status to report and code gives -1 instead.
  r = f.RunProgram({"sh", "-c", "kill -9 $$"});
  EXPECT_EQ(r.outcome, SpawnOutcome::kSignalled);
  EXPECT_EQ(r.code(), -1);
  r = f.RunProgram({"/nonexistent/program"});
  EXPECT_TRUE(r.exited());
  // The child exists before the program is looked up, so the failure shows as an ordinary exit
  // with status 127, not as kNoChild.
  EXPECT_EQ(r.status, 127) << "a program that cannot start ends its child at once";
}

// Exit statuses run from 0 to 255, so the negative codes cannot be mistaken for one. No child and
// a killed child share -1; a caller that must tell them apart has to look at outcome.
TEST(Files, SpawnResultCodes) {
  struct Case {
    SpawnResult r;
    int code;
  } cases[] = {
      {{SpawnOutcome::kExited, 0}, 0},       {{SpawnOutcome::kExited, 255}, 255},
      {{SpawnOutcome::kNoChild, 0}, -1},     {{SpawnOutcome::kSignalled, 0}, -1},
      {{SpawnOutcome::kWaitFailed, 0}, -10}, {{SpawnOutcome::kWaitInterrupted, 0}, -11},
  };
  for (const Case& c : cases) EXPECT_EQ(c.r.code(), c.code) << static_cast<int>(c.r.outcome);
}

TEST(Files, SpawnThroughTheSeam) {
  FaultIo io;
  Files f(io);
  // The result is set beforehand, and FaultIo records the arguments it was given. The command must
  // arrive as one last argument, not split into words.
  io.SpawnReturns({SpawnOutcome::kExited, 2});
  EXPECT_EQ(f.RunShellCommand("anything").status, 2);
  ASSERT_EQ(io.spawned().size(), 1u);
  EXPECT_EQ(io.spawned()[0].back(), "anything");

  FaultIo failing;
  failing.FailNth(Op::kSpawn, 1, ENOMEM);
  Files g(failing);
  // Cleared so that the check below sees the value left by the failed spawn.
  errno = 0;
  EXPECT_EQ(g.RunProgram({"true"}).code(), -1) << "no child";
  EXPECT_EQ(errno, ENOMEM) << "callers tell lack of memory by errno";
}

TEST(Files, ShellQuoteKeepsEveryByte) {
  Files f;
  TempDir d;
  // The name holds a single quote, a command substitution, backquotes, a semicolon and a wildcard.
  // Unquoted, the shell would act on these instead of passing them on.
  std::string name = d.path() + "it's $(evil) `x`; rm -rf *.pkt";
  // printf %s adds no newline, so the output file must equal the name byte for byte.
  EXPECT_TRUE(f.RunShellCommand("printf %s " + ShellQuote(name) + " > " + ShellQuote(d / "out"))
                  .succeeded());
  EXPECT_EQ(test::ReadFile(d / "out"), name);
}

TEST(Files, SilenceOutputThroughTheSeam) {
  FaultIo io;
  Files f(io);
  {
    // The destructor puts the output back, so the calls are counted after the block: two
    // descriptors saved, two redirected, then two restored.
    SilenceOutput quiet(f);
    std::printf("never seen\n");
  }
  EXPECT_EQ(io.calls(Op::kDup), 2);
  EXPECT_EQ(io.calls(Op::kDup2), 4) << "redirected and put back";

  // Without /dev/null the output simply stays.
  FaultIo no_null;
  no_null.FailAlways(Op::kOpen, ENOENT);
  Files g(no_null);
  { SilenceOutput quiet(g); }
  // The open comes before any descriptor is duplicated, so when it fails there is nothing to undo.
  EXPECT_EQ(no_null.calls(Op::kDup), 0);
}

}  // namespace
}  // namespace kv
