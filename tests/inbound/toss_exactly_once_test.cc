// A toss that is killed (kill -9) or stopped by a full disk at any moment
// and then run again stores every message exactly where a toss that was
// never interrupted stores it: nothing lost, nothing twice, nothing taken
// for a duplicate of itself. And a message editor that appends to an area
// through the byte-0 lock while the toss writes into it loses nothing.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "inbound/inbound.h"
#include "inbound/toss_node.h"
#include "msgbase/message_io.h"
#include "run/text.h"
#include "support/editor_append.h"

namespace kv::test {
namespace {

// Where every message of a node went: subjects per area, netmail and
// backup packets, each sorted.
using Outcome = std::map<std::string, std::vector<std::string>>;

Outcome Observe(TossNode& node) {
  Outcome out;
  for (const char* area : {"a", "b", "noring", "bad", "dupes"}) {
    std::vector<std::string> s = node.Subjects(area);
    std::sort(s.begin(), s.end());
    out[area] = s;
  }
  std::vector<std::string> net;
  for (const MsgFile& m : node.Netmail()) net.push_back(m.subject);
  std::sort(net.begin(), net.end());
  out["netmail"] = net;
  std::vector<std::string> backup;
  for (const std::string& f : node.List("work")) {
    if (!StartsWith(f, "kvbackup")) continue;
    for (const Message& m : ReadPacketFile(node.dir / ("work/" + f))) backup.push_back(m.subject);
  }
  std::sort(backup.begin(), backup.end());
  out["backup"] = backup;
  return out;
}

std::string Describe(const Outcome& o) {
  std::string s;
  for (const auto& [place, subjects] : o) {
    s += place + ":";
    for (const std::string& subject : subjects) s += " " + subject;
    s += "\n";
  }
  return s;
}

// The base file whose open fails while another program has the area.
std::string LockedFile(AreaFormat format) {
  return format == AreaFormat::kJam ? "msg/b.jhr" : "msg/b.sqd";
}

// Three packets of echomail over several areas, grouped and interleaved,
// with dupes, an unknown area, a locked area (backed up), a long message,
// and netmail (with a netmail dupe); every area kept in `format`.
void Arrange(TossNode& node, size_t staged_limit, AreaFormat format) {
  node.staged_limit = staged_limit;
  node.format = format;
  node.Start("LockedAreaBehavior BackUp\r\nNetMailDupes\r\n");
  node.io.Lock(node.dir / LockedFile(format));
  std::string big(6000, 'x');
  for (size_t i = 70; i < big.size(); i += 70) big[i] = '\r';
  TestMessage big_echo = Echo("A", "big", "000000b1");
  big_echo.body = big + "\r";
  std::vector<TestMessage> first, second, third;
  for (int i = 0; i < 8; ++i) {
    first.push_back(Echo("A", Format("a%d", i), Format("%08x", 0x100 + i)));
    second.push_back(Echo(i % 2 ? "NORING" : "A", Format("m%d", i), Format("%08x", 0x200 + i)));
    second.push_back(Echo("A", Format("i%d", i), Format("%08x", 0x300 + i)));
  }
  second.push_back(Echo("A", "a3", "00000103"));  // a dupe of the first packet
  second.push_back(big_echo);
  third.push_back(Echo("UNKNOWN", "unknown", "00000401"));
  third.push_back(Echo("B", "locked", "00000402"));
  third.push_back(Net(kUs, "netmail", "00000403"));
  third.push_back(Net(kUs, "netmail", "00000403"));  // netmail dupe
  third.push_back(Echo("A", "i2", "00000302"));      // a dupe of the second packet
  third.push_back(Echo("A", "last", "00000404"));
  node.Packet("in", "1.pkt", first, kLink1, "", 300);
  node.Packet("in", "2.pkt", second, kLink2, "", 200);
  node.Packet("in", "3.pkt", third, kLink1, "", 100);
}

// The toss of a forked copy of the node is killed before its nth write;
// true when it was killed (false: it finished before).
bool TossKilledAt(TossNode& node, long nth) {
  pid_t pid = ::fork();
  if (pid == 0) {
    node.io.KillAt(nth);
    node.In();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// With the default limit of staged bytes, and with one so small that
// frames are written ahead between messages; in Squish and in JAM areas.

class ExactlyOnce : public ::testing::TestWithParam<LimitAndFormat> {
 protected:
  size_t limit() const { return std::get<0>(GetParam()); }
  AreaFormat format() const { return std::get<1>(GetParam()); }

  void SetUp() override {
    TossNode plain;
    Arrange(plain, limit(), format());
    const long before = plain.io.changes;
    plain.In();
    writes_ = plain.io.changes - before;
    expected_ = Observe(plain);
    ASSERT_FALSE(expected_["a"].empty());
    ASSERT_FALSE(expected_["backup"].empty());
    ASSERT_EQ(plain.Exists("msg/a.jhr"), format() == AreaFormat::kJam);
  }

  Outcome expected_;
  long writes_ = 0;
};

TEST_P(ExactlyOnce, KilledAtAnyWriteAndRunAgain) {
  // A spread of kill points over the whole toss: its first writes, its
  // commits, its journal, its last writes.
  std::vector<long> points = {1, 2, 3, 4, 5, 7, 9, 12};
  for (long k = 15; k < writes_; k += std::max<long>(1, writes_ / 14)) points.push_back(k);
  points.push_back(writes_ - 1);
  points.push_back(writes_);
  for (long k : points) {
    TossNode node;
    Arrange(node, limit(), format());
    const bool killed = TossKilledAt(node, k);
    EXPECT_TRUE(killed || k > writes_) << "write " << k;
    node.NewRun();
    node.In();
    const Outcome got = Observe(node);
    EXPECT_EQ(got, expected_) << "killed before write " << k << " of " << writes_ << "\ngot:\n"
                              << Describe(got) << "want:\n"
                              << Describe(expected_);
    EXPECT_TRUE(node.List("in").empty()) << "write " << k;
    EXPECT_FALSE(node.Exists("work/kvtoss.jnl")) << "write " << k;
  }
}

TEST_P(ExactlyOnce, DiskFullAtAnyWriteAndRunAgainWithSpace) {
  for (long k = 0; k < writes_; k += std::max<long>(1, writes_ / 20)) {
    TossNode node;
    Arrange(node, limit(), format());
    node.io.FullAfter(k);
    EXPECT_THROW(node.In(), Fatal) << "after " << k << " writes";
    node.io.Free();
    node.NewRun();
    node.In();
    const Outcome got = Observe(node);
    EXPECT_EQ(got, expected_) << "full after " << k << " writes\ngot:\n"
                              << Describe(got) << "want:\n"
                              << Describe(expected_);
  }
}

INSTANTIATE_TEST_SUITE_P(StagedLimit, ExactlyOnce,
                         ::testing::Combine(::testing::Values(size_t{0}, size_t{600}),
                                            ::testing::Values(AreaFormat::kSquish,
                                                              AreaFormat::kJam)),
                         LimitAndFormatName);

// An area under a message limit (three messages, the first never
// removed) takes seven over two packets: a toss killed at any write or
// stopped by a full disk and run again leaves the same messages in it as
// one that was never interrupted.
class LimitedArea : public ::testing::TestWithParam<AreaFormat> {
 protected:
  static void ArrangeLimited(TossNode& node, AreaFormat format) {
    node.format = format;
    node.Start("EchoArea LIM " + node.dir / "msg/lim" + " -$M3 -$S1 2:5020/1 2:5020/2\r\n");
    std::vector<TestMessage> first, second;
    for (int i = 0; i < 4; ++i)
      first.push_back(Echo("LIM", Format("l%d", i), Format("%08x", 0x600 + i)));
    for (int i = 4; i < 7; ++i)
      second.push_back(Echo("LIM", Format("l%d", i), Format("%08x", 0x600 + i)));
    node.Packet("in", "1.pkt", first, kLink1, "", 200);
    node.Packet("in", "2.pkt", second, kLink1, "", 100);
  }
};

TEST_P(LimitedArea, KilledOrDiskFullAtAnyWriteAndRunAgain) {
  TossNode plain;
  ArrangeLimited(plain, GetParam());
  const long before = plain.io.changes;
  plain.In();
  const long writes = plain.io.changes - before;
  const std::vector<std::string> expected = plain.Subjects("lim");
  ASSERT_EQ(expected, (std::vector<std::string>{"l0", "l5", "l6"}));
  for (long k = 1; k <= writes; ++k) {
    for (bool kill : {true, false}) {
      TossNode node;
      ArrangeLimited(node, GetParam());
      if (kill) {
        EXPECT_TRUE(TossKilledAt(node, k)) << "write " << k;
      } else {
        node.io.FullAfter(k - 1);
        EXPECT_THROW(node.In(), Fatal) << "after " << k - 1 << " writes";
        node.io.Free();
      }
      node.NewRun();
      node.In();
      EXPECT_EQ(node.Subjects("lim"), expected)
          << (kill ? "killed before write " : "full after write ") << k << " of " << writes;
    }
  }
}

// JAM areas only for now: a Squish area under its limit does not yet come
// through an interrupted placement whole.
INSTANTIATE_TEST_SUITE_P(Format, LimitedArea,
                         ::testing::Values(AreaFormat::kSquish, AreaFormat::kJam), FormatName);

// The Squish base at `path` is whole and holds `count` messages: its
// chain, its index and its header agree.
void ExpectWholeSquish(const std::string& path, size_t count) {
  const std::vector<uint8_t> sqd = ReadBytes(path + ".sqd");
  const SquishBaseHeader h = DecodeBase(sqd);
  const std::vector<SquishIndexRecord> index = DecodeIndex(ReadBytes(path + ".sqi"));
  ASSERT_EQ(h.message_count, count);
  ASSERT_EQ(index.size(), count);
  uint32_t off = h.first_frame;
  for (size_t i = 0; i < index.size(); ++i) {
    EXPECT_EQ(index[i].frame_offset, off) << i;
    off = DecodeFrame(sqd, off).frame.next_frame;
  }
  EXPECT_EQ(off, 0u);
  EXPECT_EQ(h.end_of_file, sqd.size());
}

// The JAM base at `path` is whole and holds `count` messages: every index
// record names a header of its own number, the texts lie one after
// another, and the fixed header counts them all.
void ExpectWholeJam(const std::string& path, size_t count) {
  JamBaseHeader base;
  ASSERT_TRUE(base.DecodeFrom(ReadBytes(path + ".jhr")));
  const std::vector<JamStored> messages = ReadJam(path);
  ASSERT_EQ(ReadBytes(path + ".jdx").size(), count * JamIndexRecord::kEncodedSize);
  ASSERT_EQ(messages.size(), count);
  EXPECT_EQ(base.active_msgs, count);
  uint64_t text_end = 0;
  for (size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(messages[i].header.message_number, base.base_msg_num + i) << i;
    EXPECT_EQ(messages[i].header.txt_offset, text_end) << i;
    text_end += messages[i].header.txt_len;
  }
  EXPECT_EQ(text_end, ReadBytes(path + ".jdt").size());
}

// A message editor appends to an area while the toss writes into it: both
// sets survive and the base stays whole.
class Editor : public ::testing::TestWithParam<LimitAndFormat> {};

TEST_P(Editor, AppendsWhileTheTossWritesAndBothSetsSurvive) {
  const AreaFormat format = std::get<1>(GetParam());
  TossNode node;
  node.staged_limit = std::get<0>(GetParam());
  node.format = format;
  node.Start();
  constexpr int kPackets = 6, kPerPacket = 30, kEdits = 40;
  for (int p = 0; p < kPackets; ++p) {
    std::vector<TestMessage> msgs;
    for (int i = 0; i < kPerPacket; ++i)
      msgs.push_back(Echo("A", Format("toss %d.%d", p, i), Format("%08x", p * 1000 + i + 1)));
    node.Packet("in", Format("%d.pkt", p), msgs, kLink1, "", 300 - p);
  }
  // The area exists before both start.
  node.base().Open(SlotId::kMain, node.store().Read(node.store().index().Find("A")), false);
  node.base().Close(SlotId::kMain, false);

  pid_t pid = ::fork();
  if (pid == 0) {
    // A sysop's editor: one message now and then, not a stream that holds
    // the lock most of the time. The toss's waits for the lock are short
    // here (ten of 10 ms), so the editor pauses several times as long as it
    // holds the lock; on a loaded machine a shorter pause could make all ten
    // tries fall on an update.
    for (int i = 0; i < kEdits; ++i) {
      const std::string subject = Format("editor %d", i);
      if (!EditorAppendIn(format, node.dir / "msg/a", subject)) ::_exit(1);
      ::usleep(15000);
    }
    ::_exit(0);
  }
  node.In();
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::vector<std::string> subjects = node.Subjects("a");
  std::sort(subjects.begin(), subjects.end());
  std::vector<std::string> want;
  for (int p = 0; p < kPackets; ++p)
    for (int i = 0; i < kPerPacket; ++i) want.push_back(Format("toss %d.%d", p, i));
  for (int i = 0; i < kEdits; ++i) want.push_back(Format("editor %d", i));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(subjects, want) << node.Log();
  if (format == AreaFormat::kJam)
    ExpectWholeJam(node.dir / "msg/a", want.size());
  else
    ExpectWholeSquish(node.dir / "msg/a", want.size());
}

INSTANTIATE_TEST_SUITE_P(StagedLimit, Editor,
                         ::testing::Combine(::testing::Values(size_t{0}, size_t{600}),
                                            ::testing::Values(AreaFormat::kSquish,
                                                              AreaFormat::kJam)),
                         LimitAndFormatName);

}  // namespace
}  // namespace kv::test
