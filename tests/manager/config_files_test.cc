/*
 * Pins down how a configuration file is replaced: which names the new file and the backup get, how
 * the text is cut into lines, and what RewriteConfigFile leaves on disk. The rewrite tests share
 * one fixture, which puts a small node.cfg in a temporary directory and passes Upper as the edit.
 * Faults and edits by another writer are injected through FaultIo, which Files uses for its system
 * calls. Results are then judged from the files themselves as well as from the returned value or
 * the thrown Fatal code.
 */
#include "manager/config_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "run/fatal.h"
#include "support/fault_io.h"
#include "support/temp_dir.h"

namespace kv {
namespace {

using test::FaultIo;
using test::FileExists;
using test::ListDir;
using test::Op;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// The new name swaps the last character for "_", or adds one when it is already there. The backup
// name is cut at the first dot, but a leading dot does not count, so .kelvanerc gives
// .kelvanerc.bak. When the result would be the file itself or another file's backup, ".bak" goes
// after the full name instead.
TEST(ConfigFileNames, NewAndBackupNames) {
  struct Case {
    std::string path;
    std::vector<std::string> set;
    std::string fresh;
    std::string backup;
  };
  const std::vector<Case> cases = {
      {"/etc/ftn/node.cfg", {}, "/etc/ftn/node.cf_", "/etc/ftn/node.bak"},
      {"/etc/ftn/node", {}, "/etc/ftn/nod_", "/etc/ftn/node.bak"},
      // The first "." of the file name, not of a directory.
      {"/home/fido.d/kelvane.cfg", {}, "/home/fido.d/kelvane.cf_", "/home/fido.d/kelvane.bak"},
      {"/home/fido.d/areas", {}, "/home/fido.d/area_", "/home/fido.d/areas.bak"},
      {"/n/.kelvanerc", {}, "/n/.kelvaner_", "/n/.kelvanerc.bak"},
      {"/n/fido.conf.local", {}, "/n/fido.conf.loca_", "/n/fido.bak"},
      // A name that already ends in "_" never becomes its own new file.
      {"/n/node.cf_", {}, "/n/node.cf__", "/n/node.bak"},
      // A file named like a backup keeps itself.
      {"/n/areas.bak", {}, "/n/areas.ba_", "/n/areas.bak.bak"},
      // Two files of the set would share a backup.
      {"/n/kelvane.cfg",
       {"/n/kelvane.cfg", "/n/kelvane.areas"},
       "/n/kelvane.cf_",
       "/n/kelvane.cfg.bak"},
      {"/n/kelvane.areas",
       {"/n/kelvane.cfg", "/n/kelvane.areas"},
       "/n/kelvane.area_",
       "/n/kelvane.areas.bak"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NewFileName(c.path), c.fresh) << c.path;
    EXPECT_EQ(BackupName(c.path, c.set), c.backup) << c.path;
  }
}

TEST(ConfigFileLines, SplittingKeepsEveryByte) {
  // The fourth text begins with line ends, so some line must have empty text to carry them. The
  // last one has a lone CR, which also counts as a line end.
  const std::vector<std::string> texts = {
      "", "a\r\nb\r\n", "a\nb", "\r\n\r\nLink 1\r\n\r\n\r\nEchoArea x\x1a", "one\rtwo\r\n"};
  for (const std::string& t : texts) {
    std::string joined;
    for (const ConfigLine& l : SplitConfigLines(t)) {
      EXPECT_EQ(l.text.find_first_of("\r\n\x1a"), std::string_view::npos) << t;
      joined += std::string(l.text) + std::string(l.end);
    }
    EXPECT_EQ(joined, t);
  }
  // The blank line makes no entry of its own: its CR LF is added to the end of "a", which leaves
  // two lines.
  const std::vector<ConfigLine> lines = SplitConfigLines("a\r\n\r\nb\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].end, "\r\n\r\n");
}

class RewriteTest : public ::testing::Test {
 protected:
  // The default member initialisers run before this body, so the directory and path exist by now.
  RewriteTest() { WriteFile(path, kOld); }
  static std::string Upper(std::string_view s) {
    std::string out(s);
    // toupper is undefined for negative values, hence the cast for bytes above 0x7F.
    for (char& c : out) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return out;
  }
  static constexpr char kOld[] = "link 2:5020/1\r\narea x\r\n";
  TempDir tmp;
  const std::string path = tmp / "node.cfg";
  const std::string backup = tmp / "node.bak";
  // Has to agree with NewFileName(path), because the fault and edit tests recognise the new file
  // by this name.
  const std::string fresh = tmp / "node.cf_";
};

TEST_F(RewriteTest, NewTextTakesTheNameAndTheOldBecomesTheBackup) {
  ::chmod(path.c_str(), 0640);
  Files files;
  EXPECT_EQ(RewriteConfigFile(files, path, backup, Upper), RewriteResult::kRewritten);
  EXPECT_EQ(ReadFile(path), Upper(kOld));
  EXPECT_EQ(ReadFile(backup), kOld);
  EXPECT_FALSE(FileExists(fresh));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "the file keeps its permissions";
}

TEST_F(RewriteTest, AnEditThatChangesNothingLeavesTheFileAlone) {
  Files files;
  auto same = [](std::string_view s) { return std::string(s); };
  EXPECT_EQ(RewriteConfigFile(files, path, backup, same), RewriteResult::kUnchanged);
  // Neither a new file nor a backup may remain, so an existing backup is not lost to an edit
  // without effect.
  EXPECT_EQ(ListDir(tmp.path()), std::vector<std::string>{"node.cfg"});
}

TEST_F(RewriteTest, AFailureBeforeTheRenameLeavesTheOldFileUntouched) {
  struct Case {
    const char* name;
    FaultIo::Fault fault;
    FatalCode code;
  };
  // The cases follow the order of the work. The old file is still in place when the backup is
  // written, and the last step renames the new file over it.
  const std::vector<Case> cases = {
      {"new file not created", {Op::kOpen, EACCES, 0, -1, "node.cf_"}, FatalCode::kOpenCreate},
      {"disk full while writing", {Op::kWrite, ENOSPC, 0, -1, "node.cf_"}, FatalCode::kReadWrite},
      {"sync fails", {Op::kFDataSync, EIO, 0, -1, "node.cf_"}, FatalCode::kReadWrite},
      {"backup not written", {Op::kWrite, ENOSPC, 0, -1, "node.bak"}, FatalCode::kReadWrite},
      {"rename fails", {Op::kRename, EXDEV, 0, -1, "node.cf_"}, FatalCode::kRenameMove},
  };
  for (const Case& c : cases) {
    WriteFile(path, kOld);
    FaultIo io;
    io.Fail(c.fault);
    Files files(io);
    // Stays kNone when nothing is thrown, so a fault that goes unnoticed fails the comparison
    // below.
    FatalCode got = FatalCode::kNone;
    try {
      RewriteConfigFile(files, path, backup, Upper);
    } catch (const Fatal& f) {
      got = f.code();
    }
    EXPECT_EQ(got, c.code) << c.name;
    EXPECT_EQ(ReadFile(path), kOld) << c.name;
    EXPECT_FALSE(FileExists(fresh)) << c.name << ": no half-written configuration is left";
    ::unlink(backup.c_str());
  }
}

TEST_F(RewriteTest, AnEditMadeMeanwhileIsKeptAndTheChangeMadeOnTopOfIt) {
  FaultIo io;
  int edits = 0;
  // The sysop saves the file while our new text is being written, once.
  io.before_open = [&](const std::string& p, int) {
    if (p == fresh && edits++ == 0) WriteFile(path, std::string(kOld) + "sysop line\r\n");
  };
  Files files(io);
  int calls = 0;
  auto edit = [&](std::string_view s) {
    ++calls;
    return Upper(s);
  };
  EXPECT_EQ(RewriteConfigFile(files, path, backup, edit), RewriteResult::kRewritten);
  // The first result was built from the old text and is dropped; the edit runs again on the text
  // with the sysop's line.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(ReadFile(path), Upper(std::string(kOld) + "sysop line\r\n"));
  // The backup is the text that was really replaced, not the one read first.
  EXPECT_EQ(ReadFile(backup), std::string(kOld) + "sysop line\r\n");
}

TEST_F(RewriteTest, AFileThatKeepsChangingIsLeftAlone) {
  FaultIo io;
  int edits = 0;
  io.before_open = [&](const std::string& p, int) {
    if (p == fresh) WriteFile(path, "sysop edit " + std::to_string(++edits) + "\r\n");
  };
  Files files(io);
  EXPECT_EQ(RewriteConfigFile(files, path, backup, Upper), RewriteResult::kChangedMeanwhile);
  // Every attempt meets a new edit, and the number 3 shows that the rewrite gives up after the
  // third.
  EXPECT_EQ(ReadFile(path), "sysop edit 3\r\n");
  EXPECT_FALSE(FileExists(fresh));
  EXPECT_FALSE(FileExists(backup));
}

TEST_F(RewriteTest, ASymbolicLinkStaysALinkToTheRewrittenFile) {
  const std::string link = tmp / "kelvane.cfg";
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  Files files;
  EXPECT_EQ(RewriteConfigFile(files, link, tmp / "kelvane.bak", Upper), RewriteResult::kRewritten);
  struct stat st;
  // lstat looks at the link itself. A rename onto the link's own name would have put a regular
  // file there and left the target old.
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadFile(path), Upper(kOld));
}

}  // namespace
}  // namespace kv
