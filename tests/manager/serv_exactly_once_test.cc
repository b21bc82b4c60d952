// SERV that is killed (kill -9) before any write, or stopped by a full disk
// at any write, and then run again answers every request exactly once:
// the same replies, configuration, report file and marks as a run that was
// never interrupted, nothing twice, nothing lost, no work file left.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "manager/answer_journal.h"
#include "manager/write_fault_io.h"
#include "manager_node.h"
#include "run/fatal.h"

namespace kv::test {
namespace {

// Two requests: link A subscribes to an area the node carries, orders one
// from the uplink, changes its password (the next run must not take the
// request for one with a wrong password) and asks for its list as a file;
// link B asks for its query.
void Arrange(ManagerNode& node, bool kill_requests) {
  node.Write("lists/up.lst", "NEW.AREA A new area\r\n");
  node.Config(std::string(kill_requests ? "ManagerKill\r\n" : "") +
              "ManagerUpLink 2:5030/1 AreaFix " + (node / "lists/up.lst") + " uppass\r\n");
  node.Request({.text = "+ECHO.TWO\r+NEW.AREA\r%Password newpass\r%EFList\r"});
  node.Request({.orig = kLinkB, .subject = "bpass", .text = "%Query\r-ECHO.TWO\r"});
}

using Outcome = std::map<std::string, std::string>;

Outcome Observe(ManagerNode& node) {
  Outcome out;
  std::vector<std::string> replies;
  std::string marks;
  for (const std::string& name : ListDir(node.dir("net"))) {
    if (name.find_first_not_of("0123456789") != name.find(".msg")) {
      out["stray " + name] = "left in the netmail directory";
      continue;
    }
    const StoredMsg m = ManagerNode::ReadMsg(node.dir("net") + name);
    if (m.h.from == "Velmora Tosser")
      replies.push_back(Format("to %s %u/%u, %s:\n%s\n", m.h.to.c_str(), m.h.dest_net,
                               m.h.dest_node, m.h.subject.c_str(), m.text.c_str()));
    else
      marks += Format("%s %04x\n", m.h.from.c_str(), m.h.attribute);
  }
  std::sort(replies.begin(), replies.end());
  for (const std::string& r : replies) out["replies"] += r;
  out["requests"] = marks;
  for (const char* file : {"kelvane.cfg", "areas.auto", "crtreprt.$$$"})
    out[file] = node.Exists(file) ? node.Read(file) : "(none)";
  for (const std::string& name : ListDir(node / "out.sq"))
    out["lists"] += (name.rfind("echoList.", 0) == 0 ? std::string("echoList") : name) + "\n";
  if (node.Exists(kAnswerJournal)) out["journal"] = "left behind";
  // The node's directory differs from run to run.
  const std::string home = node / "";
  for (auto& [key, text] : out)
    for (size_t at = text.find(home); at != std::string::npos; at = text.find(home, at))
      text.replace(at, home.size(), "@/");
  return out;
}

std::string Describe(const Outcome& o) {
  std::string s;
  for (const auto& [k, v] : o) s += "[" + k + "]\n" + v + "\n";
  return s;
}

bool ServKilledAt(ManagerNode& node, WriteFaultIo& io, long nth) {
  pid_t pid = ::fork();
  if (pid == 0) {
    io.KillAt(nth);
    node.Serv();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

class ServExactlyOnce : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    WriteFaultIo io;
    ManagerNode plain(io);
    Arrange(plain, GetParam());
    const long before = io.changes;
    plain.Serv();
    writes_ = io.changes - before;
    expected_ = Observe(plain);
    ASSERT_NE(expected_["replies"].find("Area NEW.AREA added"), std::string::npos)
        << Describe(expected_);
    ASSERT_NE(expected_["replies"].find("Password changed"), std::string::npos);
    ASSERT_NE(expected_["areas.auto"], "(none)");
    ASSERT_NE(expected_["lists"], "");
  }

  Outcome expected_;
  long writes_ = 0;
};

TEST_P(ServExactlyOnce, KilledBeforeAnyWriteAndRunAgain) {
  for (long k = 1; k <= writes_ + 1; ++k) {
    WriteFaultIo io;
    ManagerNode node(io);
    Arrange(node, GetParam());
    const bool killed = ServKilledAt(node, io, k);
    EXPECT_TRUE(killed || k > writes_) << "write " << k;
    node.Serv();
    const Outcome got = Observe(node);
    EXPECT_EQ(got, expected_) << "killed before write " << k << " of " << writes_ << "\ngot:\n"
                              << Describe(got) << "want:\n"
                              << Describe(expected_);
    if (got != expected_) break;
  }
}

TEST_P(ServExactlyOnce, DiskFullAtAnyWriteAndRunAgainWithSpace) {
  for (long k = 0; k < writes_; ++k) {
    WriteFaultIo io;
    ManagerNode node(io);
    Arrange(node, GetParam());
    io.FullAfter(k);
    try {
      node.Serv();
    } catch (const Fatal&) {
    }
    io.Free();
    node.Serv();
    const Outcome got = Observe(node);
    EXPECT_EQ(got, expected_) << "full after " << k << " writes of " << writes_ << "\ngot:\n"
                              << Describe(got) << "want:\n"
                              << Describe(expected_);
    if (got != expected_) break;
  }
}

// A run stopped once the answer with a rescan is committed leaves the
// rescan in the journal, and the next run asks the scan for it under the
// same serial (the scan goes on behind what the stopped run had sent).
TEST(ServRescan, AnswerCommittedWithARescanIsRescannedUnderItsSerialByTheNextRun) {
  auto arrange = [](ManagerNode& node) {
    node.Config("ManagerReScan\r\n");
    node.Request({.orig = kLinkB, .subject = "bpass", .text = "%Rescan ECHO.TWO\r-ECHO.TWO\r"});
  };
  long writes = 0;
  {
    WriteFaultIo io;
    ManagerNode plain(io);
    arrange(plain);
    plain.Serv();
    writes = io.changes;
    ASSERT_EQ(plain.last_rescans.size(), 1u);
    EXPECT_NE(plain.last_rescans[0].serial, 0u);
  }
  int committed = 0;
  for (long k = 1; k <= writes; ++k) {
    WriteFaultIo io;
    ManagerNode node(io);
    arrange(node);
    ServKilledAt(node, io, k);
    if (!node.Exists(kAnswerJournal)) continue;
    const std::string text = node.Read(kAnswerJournal);
    const std::optional<AnswerCommit> c =
        AnswerCommit::Decode(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    ASSERT_TRUE(c.has_value()) << "write " << k;
    ++committed;
    node.Serv();
    EXPECT_EQ(node.last_rescans, c->rescans) << "killed before write " << k;
    EXPECT_FALSE(node.Exists(kAnswerJournal)) << "killed before write " << k;
    ASSERT_EQ(c->rescans.size(), 1u);
    EXPECT_EQ(c->rescans[0].tags, std::vector<std::string>{"ECHO.TWO"});
  }
  EXPECT_GT(committed, 0);
}

std::string MarkName(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "ManagerKill" : "MarkedReceived";
}

INSTANTIATE_TEST_SUITE_P(Mark, ServExactlyOnce, ::testing::Values(false, true), MarkName);

}  // namespace
}  // namespace kv::test
