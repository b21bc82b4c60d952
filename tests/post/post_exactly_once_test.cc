// POST (and the report post) that is killed before any write, or stopped
// by a full disk at any write, and then run again posts every block exactly
// once: the same messages as a run that was never interrupted.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "ftn/msg_format.h"
#include "maint/maint_node.h"
#include "manager/write_fault_io.h"
#include "post/post.h"
#include "post/post_journal.h"
#include "run/fatal.h"
#include "run/text.h"

namespace kv::test {
namespace {

// Two echo blocks (the second deletes its text file) and a netmail block
// to two recipients; the report post has one echo block.
void Arrange(MaintNode& node) {
  // Sets up both posts in one configuration: PostingFile drives RunPost and CreateList drives
  // PostReport.
  node.Configure("PostingFile " + node.dir.path() + "posting.cfg\r\nCreateList " + node.dir.path() +
                 "report.cfg\r\n");
  WriteFile(node.dir / "one.txt", "First text.\r");
  WriteFile(node.dir / "two.txt", "Second text, deleted once posted.\r");
  WriteFile(node.dir / "note.txt", "Hi @tfname\r");
  const std::string d = node.dir.path();
  WriteFile(node.dir / "posting.cfg",
            "When Daily\r\nArea A\r\nFrom Sysop\r\nTo All\r\nSubj One\r\nText " + d +
                "one.txt\r\n"
                "When Daily\r\nArea NETMAIL\r\nFrom Sysop\r\nTo \"Joe Doe\" 2:5020/7\r\n"
                "To \"Ann Smith\" 2:5020/8\r\nSubj Note\r\nText " +
                d +
                "note.txt\r\n"
                "When Daily\r\nArea A\r\nFrom Sysop\r\nTo All\r\nSubj Two\r\nText " +
                d + "two.txt Kill\r\n");
  // PostBoth runs in normal mode, which skips a posting file dated today, so the file has to look
  // older.
  node.AgeFile("posting.cfg", 2);
  WriteFile(node.dir / "report.cfg",
            "Area A\r\nFrom Sysop\r\nTo All\r\nSubj Report\r\nText " + d + "report.txt\r\n");
  WriteFile(node.dir / "report.txt", "@text");
  WriteFile(node.dir / "crtreprt.$$$", "Area NEW created\r\n");
}

// Both posts as the driver makes them, each with its own run.
void PostBoth(MaintNode& node, SysIo& io) {
  // The posting file goes first, then the report. A Fatal from the first leaves the loop, so the
  // report is not tried in that round.
  for (bool report : {false, true}) {
    auto r = node.Run(kCmdPost, io);
    PostInputs in{r->run.io(), r->cfg,           *r->base,        *r->netmail,
                  r->msgid,    r->run.echo_list, node.dir.path(), r->run.work_dir,
                  kCmdPost,    PostMode::kNormal};
    if (report)
      PostReport(in);
    else
      RunPost(in);
  }
}

using Outcome = std::map<std::string, std::string>;

// Reduces a node to what must not depend on interruptions. Subjects and recipients are sorted, so
// order does not count, but a block posted twice still shows as a repeated line, such as
// "One\nOne\n".
Outcome Observe(MaintNode& node) {
  Outcome out;
  std::vector<std::string> a = node.Subjects("a");
  std::sort(a.begin(), a.end());
  for (const std::string& s : a) out["a"] += s + "\n";
  std::vector<std::string> net;
  for (const std::string& name : ListDir(node.dir / "net")) {
    // In a proper name the first non-digit is where ".msg" starts: 2 and 2 for "12.msg". For
    // "12.tmp" it is 2 against npos, so a leftover temporary file is reported as stray.
    if (name.find_first_not_of("0123456789") != name.find(".msg")) {
      out["stray " + name] = "left in the netmail directory";
      continue;
    }
    MsgFileHeader h;
    h.DecodeFrom(ReadBytes(node.dir / ("net/" + name)));
    net.push_back(h.to + ": " + h.subject);
  }
  std::sort(net.begin(), net.end());
  for (const std::string& s : net) out["netmail"] += s + "\n";
  out["two.txt"] = node.Exists("two.txt") ? "kept" : "deleted";
  out["report"] = node.Exists("crtreprt.$$$") ? "kept" : "posted";
  // A journal that outlives a finished post adds a key and so makes the outcomes differ.
  for (const char* j : {kPostJournal, kReportJournal})
    if (node.Exists(std::string("work/") + j)) out[j] = "left behind";
  return out;
}

std::string Describe(const Outcome& o) {
  std::string s;
  for (const auto& [k, v] : o) s += "[" + k + "]\n" + v;
  return s;
}

class PostExactlyOnce : public ::testing::Test {
 protected:
  // An undisturbed run supplies both the expected outcome and the number of writes at which the
  // tests can interrupt. The literal checks keep two equally empty outcomes from passing as equal;
  // if one fails, the test body is not run.
  void SetUp() override {
    WriteFaultIo io;
    MaintNode plain;
    Arrange(plain);
    PostBoth(plain, io);
    writes_ = io.changes;
    expected_ = Observe(plain);
    ASSERT_EQ(expected_["a"], "One\nReport\nTwo\n") << Describe(expected_);
    ASSERT_EQ(expected_["netmail"], "Ann Smith: Note\nJoe Doe: Note\n");
  }
  Outcome expected_;
  long writes_ = 0;
};

TEST_F(PostExactlyOnce, KilledBeforeAnyWriteAndRunAgain) {
  // The extra round, k = writes_ + 1, lets the child finish, so it also shows that running again
  // after a complete post adds nothing.
  for (long k = 1; k <= writes_ + 1; ++k) {
    WriteFaultIo io;
    MaintNode node;
    Arrange(node);
    // The kill has to hit a separate process, while the files on disk are shared with the parent.
    // The child ends by SIGKILL or _exit, so it never runs the destructor of its copy of `node`.
    pid_t pid = ::fork();
    if (pid == 0) {
      io.KillAt(k);
      PostBoth(node, io);
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Only SIGKILL counts: a child that aborted or exited early for another reason fails the check
    // for every k up to writes_.
    const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    EXPECT_TRUE(killed || k > writes_) << "write " << k;
    PostBoth(node, RealSysIo());
    const Outcome got = Observe(node);
    EXPECT_EQ(got, expected_) << "killed before write " << k << " of " << writes_ << "\ngot:\n"
                              << Describe(got) << "want:\n"
                              << Describe(expected_);
    if (got != expected_) break;
  }
}

TEST_F(PostExactlyOnce, DiskFullAtAnyWriteAndRunAgainWithSpace) {
  // Starts at 0, where the very first write already fails, and stops before writes_, where nothing
  // would be refused.
  for (long k = 0; k < writes_; ++k) {
    WriteFaultIo io;
    MaintNode node;
    Arrange(node);
    io.FullAfter(k);
    // Posting may stop with Fatal or get through; any other exception fails the test. Unlike after
    // a kill, unwinding destroys the interrupted run before the next one starts.
    try {
      PostBoth(node, io);
    } catch (const Fatal&) {
    }
    io.Free();
    PostBoth(node, io);
    const Outcome got = Observe(node);
    EXPECT_EQ(got, expected_) << "full after " << k << " writes of " << writes_ << "\ngot:\n"
                              << Describe(got) << "want:\n"
                              << Describe(expected_);
    if (got != expected_) break;
  }
}

}  // namespace
}  // namespace kv::test
