// OUT, and IN with OUT, killed (kill -9) before any write or stopped by a
// full disk at any write, and then run again, send every message to each
// of its links exactly once, in packets that other software reads whole:
// the same messages per link as a run that was never interrupted, no
// message marked as sent that no packet holds, no message forwarded twice
// because its inbound packet was tossed again.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "inbound/toss_node.h"
#include "outbound/scan_fixture.h"
#include "run/text.h"

namespace kv::test {
namespace {

constexpr uint16_t kInOut = kCmdIn | kCmdOut;

// The subjects each link got in the ".out" packets (sorted, so that a
// double shows), the number of packets per link, and the subjects of the
// areas.
struct Delivery {
  std::map<std::string, std::vector<std::string>> sent;
  std::map<std::string, size_t> packets;
  std::map<std::string, std::vector<std::string>> areas;
  friend bool operator==(const Delivery&, const Delivery&) = default;
};

Delivery Observe(const TossNode& node) {
  Delivery d;
  // SentMessages reads every packet strictly: a packet cut inside a
  // message fails the test.
  std::map<std::string, std::vector<std::string>> files;
  for (const SentMessage& m : SentMessages(node.dir / "out.sq/")) {
    d.sent[ToString(m.link)].push_back(m.subject);
    auto& names = files[ToString(m.link)];
    if (std::find(names.begin(), names.end(), m.file) == names.end()) names.push_back(m.file);
  }
  for (auto& [link, subjects] : d.sent) std::sort(subjects.begin(), subjects.end());
  for (const auto& [link, names] : files) d.packets[link] = names.size();
  for (const char* area : {"a", "c", "pt"}) {
    std::vector<std::string> s = node.Subjects(area);
    std::sort(s.begin(), s.end());
    d.areas[area] = s;
  }
  return d;
}

std::string Describe(const Delivery& d) {
  std::string s;
  for (const auto& [link, subjects] : d.sent) {
    s += link + " (" + std::to_string(d.packets.at(link)) + " packets):";
    for (const std::string& subject : subjects) s += " " + subject;
    s += "\n";
  }
  for (const auto& [area, subjects] : d.areas)
    s += area + ": " + std::to_string(subjects.size()) + "\n";
  return s;
}

// A, linked to /1, /2 and read-only /3; C, linked to /2 and /3; PT, a
// pass-through area linked to /1 and /2. Packets are closed at 6K, so
// that links get several.
std::string Extra(const TossNode& node) {
  return "EchoArea C " + node.dir / "msg/c" + " 2:5020/2 2:5020/3\r\n" + "EchoArea PT " +
         node.dir / "msg/pt" + " -0 2:5020/1 2:5020/2\r\n" + "MaxPktSize 6144\r\n";
}

std::vector<TestMessage> Batch(const std::string& area, const std::string& prefix, int count,
                               int serial) {
  std::vector<TestMessage> out;
  for (int i = 0; i < count; ++i)
    out.push_back(Echo(area, Format("%s%03d", prefix.c_str(), i), Format("%08x", serial + i)));
  return out;
}

// The process is killed before its nth write; true when it was killed.
template <typename Work>
bool KilledAt(TossNode& node, long nth, Work work) {
  pid_t pid = ::fork();
  if (pid == 0) {
    node.io.KillAt(nth);
    work();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// The kill points: the first writes, then a spread over the whole run,
// then its last writes.
std::vector<long> KillPoints(long writes) {
  std::vector<long> points = {1, 2, 3, 4, 5, 7, 9, 12};
  for (long k = 15; k < writes; k += std::max<long>(1, writes / 40)) points.push_back(k);
  for (long k = std::max<long>(1, writes - 4); k <= writes; ++k) points.push_back(k);
  return points;
}

// Each kill point of a run of `writes` writes: a node made by `arrange`,
// `work` killed before that write, then `again` on the node.
template <typename Arrange, typename Work, typename Again>
void KillEverywhere(long writes, Arrange arrange, Work work, Again again) {
  for (long k : KillPoints(writes)) {
    TossNode node;
    arrange(node);
    EXPECT_TRUE(KilledAt(node, k, [&] { work(node); })) << "write " << k;
    again(node, "killed before write " + std::to_string(k));
  }
}

// The same with the disk full from every so many writes on.
template <typename Arrange, typename Work, typename Again>
void FillEverywhere(long writes, Arrange arrange, Work work, Again again) {
  for (long k = 0; k < writes; k += std::max<long>(1, writes / 40)) {
    TossNode node;
    arrange(node);
    node.io.FullAfter(k);
    EXPECT_THROW(work(node), Fatal) << "after " << k << " writes";
    node.io.Free();
    again(node, "full after " + std::to_string(k) + " writes");
  }
}

// ---- OUT

// Mail that a toss without OUT left in A (more than one batch of it) and
// in C, waiting for the scan; every area kept in `format`.
void ArrangeOut(TossNode& node, AreaFormat format) {
  node.format = format;
  node.Start(Extra(node));
  std::vector<TestMessage> msgs = Batch("A", "a", AreaScanner::kBatchMessages + 40, 0x1000);
  std::vector<TestMessage> c = Batch("C", "c", 30, 0x2000);
  msgs.insert(msgs.end(), c.begin(), c.end());
  node.Packet("in", "1.pkt", msgs, kLink1);
  node.In();
  node.NewRun(kCmdOut);
}

// The scan of a run without IN: no toss lends the scanner its journal.
void Scan(TossNode& node) {
  node.parts->scanner.set_journal(nullptr);
  node.parts->scanner.Walk("", true, nullptr);
}

// In Squish areas and in JAM areas.
class OutExactlyOnce : public ::testing::TestWithParam<AreaFormat> {
 protected:
  void SetUp() override {
    TossNode plain;
    ArrangeOut(plain, GetParam());
    const long before = plain.io.changes;
    Scan(plain);
    writes_ = plain.io.changes - before;
    expected_ = Observe(plain);
    ASSERT_EQ(expected_.sent["2:5020/2.0"].size(), AreaScanner::kBatchMessages + 70);
    ASSERT_GT(expected_.packets["2:5020/2.0"], 1u);
    ASSERT_EQ(plain.Exists("msg/a.jhr"), GetParam() == AreaFormat::kJam);
  }

  // After the run that was cut short, the same command again: every link
  // has its messages once, and a third run finds nothing more to send.
  void RunAgainAndCompare(TossNode& node, const std::string& what) {
    node.NewRun(kCmdOut);
    Scan(node);
    Delivery got = Observe(node);
    EXPECT_EQ(got, expected_) << what << " of " << writes_ << "\ngot:\n"
                              << Describe(got) << "want:\n"
                              << Describe(expected_);
    EXPECT_FALSE(node.Exists("work/kvtoss.jnl")) << what;
    node.NewRun(kCmdOut);
    Scan(node);
    got = Observe(node);
    EXPECT_EQ(got.sent, expected_.sent) << what << ": sent again by the next scan";
  }

  Delivery expected_;
  long writes_ = 0;
};

TEST_P(OutExactlyOnce, KilledAtAnyWriteAndRunAgain) {
  KillEverywhere(
      writes_, [&](TossNode& node) { ArrangeOut(node, GetParam()); }, Scan,
      [&](TossNode& node, const std::string& what) { RunAgainAndCompare(node, what); });
}

TEST_P(OutExactlyOnce, DiskFullAtAnyWriteAndRunAgainWithSpace) {
  FillEverywhere(
      writes_, [&](TossNode& node) { ArrangeOut(node, GetParam()); }, Scan,
      [&](TossNode& node, const std::string& what) { RunAgainAndCompare(node, what); });
}

INSTANTIATE_TEST_SUITE_P(Format, OutExactlyOnce,
                         ::testing::Values(AreaFormat::kSquish, AreaFormat::kJam), FormatName);

// ---- a link's rescan request

// Everything of A and C went out once; then mail for A arrives that no
// scan has sent yet. /2 asks for A and C again.
void ArrangeRescan(TossNode& node, AreaFormat format) {
  ArrangeOut(node, format);
  Scan(node);
  node.NewRun(kCmdIn);
  node.Packet("in", "2.pkt", Batch("A", "n", 30, 0x6000), kLink1);
  node.In();
  node.NewRun(kCmdServ);
}

// The rescan as the Echo Manager runs it, under the serial its answer
// was given; the packets are closed as the run's end closes them.
void RescanAC(TossNode& node) {
  node.parts->scanner.set_journal(nullptr);
  node.parts->scanner.Rescan(RescanJob{kLink2, {"A", "C"}, 0, 0x5EED});
  node.parts->scanner.EndRescans();
  node.parts->packets.CloseAll();
}

class RescanExactlyOnce : public ::testing::TestWithParam<AreaFormat> {
 protected:
  void SetUp() override {
    TossNode plain;
    ArrangeRescan(plain, GetParam());
    const long before = plain.io.changes;
    RescanAC(plain);
    writes_ = plain.io.changes - before;
    expected_ = Observe(plain);
    // /2 has A and C twice (the scan and the rescan) and the new mail once;
    // the other links of A got the new mail.
    ASSERT_EQ(expected_.sent["2:5020/2.0"].size(), 2 * (AreaScanner::kBatchMessages + 70) + 30);
    ASSERT_EQ(expected_.sent.count("2:5020/1.0"), 0u);  // A's mail came from /1
    ASSERT_EQ(expected_.sent["2:5020/3.0"].size(), AreaScanner::kBatchMessages + 70 + 30);
  }

  // The rescan again, as the next run finishes the answer: what the
  // stopped one sent is not sent again, and a scan finds nothing left.
  void RunAgainAndCompare(TossNode& node, const std::string& what) {
    node.NewRun(kCmdServ);
    RescanAC(node);
    // The rerun appends to the packets the stopped run left: their number
    // may differ, the messages in them may not.
    const Delivery got = Observe(node);
    EXPECT_TRUE(got.sent == expected_.sent && got.areas == expected_.areas)
        << what << " of " << writes_ << "\ngot:\n"
        << Describe(got) << "want:\n"
        << Describe(expected_);
    node.NewRun(kCmdOut);
    Scan(node);
    EXPECT_EQ(Observe(node).sent, expected_.sent) << what << ": sent again by the next scan";
    EXPECT_FALSE(node.Exists("work/kvtoss.jnl")) << what;
  }

  Delivery expected_;
  long writes_ = 0;
};

TEST_P(RescanExactlyOnce, KilledAtAnyWriteAndRunAgain) {
  KillEverywhere(
      writes_, [&](TossNode& node) { ArrangeRescan(node, GetParam()); }, RescanAC,
      [&](TossNode& node, const std::string& what) { RunAgainAndCompare(node, what); });
}

TEST_P(RescanExactlyOnce, DiskFullAtAnyWriteAndRunAgainWithSpace) {
  FillEverywhere(
      writes_, [&](TossNode& node) { ArrangeRescan(node, GetParam()); }, RescanAC,
      [&](TossNode& node, const std::string& what) { RunAgainAndCompare(node, what); });
}

INSTANTIATE_TEST_SUITE_P(Format, RescanExactlyOnce,
                         ::testing::Values(AreaFormat::kSquish, AreaFormat::kJam), FormatName);

// ---- IN with OUT

// Mail waiting in C (sent out before the first message tossed into it),
// then three packets: echomail for A and C from /1, mail for the
// pass-through area PT, dupes.
void ArrangeInOut(TossNode& node, AreaFormat format) {
  node.format = format;
  node.Start(Extra(node));
  node.Packet("in", "0.pkt", Batch("C", "w", 20, 0x3000), kLink2, "", 400);
  node.In();
  node.NewRun(kInOut);
  std::vector<TestMessage> first = Batch("A", "a", 60, 0x1000);
  std::vector<TestMessage> second = Batch("PT", "p", 30, 0x4000);
  std::vector<TestMessage> c = Batch("C", "c", 20, 0x2000);
  second.insert(second.end(), c.begin(), c.end());
  std::vector<TestMessage> third = Batch("A", "b", 40, 0x5000);
  third.push_back(Echo("A", "a007", "00001007"));  // a dupe of the first packet
  node.Packet("in", "1.pkt", first, kLink1, "", 300);
  node.Packet("in", "2.pkt", second, kLink1, "", 200);
  node.Packet("in", "3.pkt", third, kLink1, "", 100);
}

// With the default limit of staged bytes and with one that writes ahead;
// in Squish areas and in JAM areas.

class InOutExactlyOnce : public ::testing::TestWithParam<LimitAndFormat> {
 protected:
  size_t limit() const { return std::get<0>(GetParam()); }
  AreaFormat format() const { return std::get<1>(GetParam()); }

  void SetUp() override {
    TossNode plain;
    plain.staged_limit = limit();
    ArrangeInOut(plain, format());
    const long before = plain.io.changes;
    plain.In();
    writes_ = plain.io.changes - before;
    expected_ = Observe(plain);
    ASSERT_EQ(expected_.sent["2:5020/2.0"].size(), 60u + 30 + 20 + 40 + 20);
    ASSERT_TRUE(expected_.areas["pt"].empty());
    ASSERT_EQ(plain.Exists("msg/a.jhr"), format() == AreaFormat::kJam);
  }

  void RunAgainAndCompare(TossNode& node, const std::string& what) {
    node.NewRun(kInOut);
    node.In();
    Delivery got = Observe(node);
    EXPECT_EQ(got, expected_) << what << " of " << writes_ << "\ngot:\n"
                              << Describe(got) << "want:\n"
                              << Describe(expected_);
    EXPECT_TRUE(node.List("in").empty()) << what;
    EXPECT_FALSE(node.Exists("work/kvtoss.jnl")) << what;
    // Nothing is left for the scan to send once more.
    node.NewRun(kCmdOut);
    Scan(node);
    EXPECT_EQ(Observe(node).sent, expected_.sent) << what << ": sent again by the next scan";
  }

  Delivery expected_;
  long writes_ = 0;
};

TEST_P(InOutExactlyOnce, KilledAtAnyWriteAndRunAgain) {
  for (long k : KillPoints(writes_)) {
    TossNode node;
    node.staged_limit = limit();
    ArrangeInOut(node, format());
    const bool killed = KilledAt(node, k, [&] { node.In(); });
    EXPECT_TRUE(killed) << "write " << k;
    RunAgainAndCompare(node, "killed before write " + std::to_string(k));
  }
}

TEST_P(InOutExactlyOnce, DiskFullAtAnyWriteAndRunAgainWithSpace) {
  for (long k = 0; k < writes_; k += std::max<long>(1, writes_ / 40)) {
    TossNode node;
    node.staged_limit = limit();
    ArrangeInOut(node, format());
    node.io.FullAfter(k);
    EXPECT_THROW(node.In(), Fatal) << "after " << k << " writes";
    node.io.Free();
    RunAgainAndCompare(node, "full after " + std::to_string(k) + " writes");
  }
}

// ---- IN with OUT: netmail in transit packed as it is tossed

// Echomail for A between netmail in transit to 2:5030/*, routed to /2:
// plain (packed and kept as sent), kill/sent (packed only) and crash
// (packed and kept unsent), over two packets.
void ArrangeTransit(TossNode& node) {
  WriteFile(node.dir / "route.cfg", "Route 2:5020/2 5030/*\r\n");
  node.Start(Extra(node) + "PackNetmail\r\n", "", "", kInOut);
  std::vector<TestMessage> first = Batch("A", "a", 20, 0x1000);
  std::vector<TestMessage> second = Batch("A", "b", 20, 0x2000);
  for (int i = 0; i < 6; ++i) {
    TestMessage n = Net({2, 5030, static_cast<uint16_t>(7 + i), 0}, Format("net%d", i),
                        Format("%08x", 0x3000 + i));
    n.attribute = i % 3 == 1 ? kAttrKillSent : i % 3 == 2 ? kAttrCrash : 0;
    std::vector<TestMessage>& into = i < 3 ? first : second;
    into.insert(into.begin() + 2 + 5 * (i % 3), n);
  }
  node.Packet("in", "1.pkt", first, kLink1, "", 200);
  node.Packet("in", "2.pkt", second, kLink1, "", 100);
}

// Every link's packets, and the netmail kept: subject and Sent bit.
std::pair<Delivery, std::vector<std::string>> ObserveTransit(const TossNode& node) {
  std::vector<std::string> kept;
  for (const MsgFile& m : node.Netmail())
    kept.push_back(m.subject + ((m.attribute & kAttrSent) != 0 ? " sent" : " unsent"));
  std::sort(kept.begin(), kept.end());
  return {Observe(node), kept};
}

TEST(TransitExactlyOnce, KilledOrDiskFullAtAnyWriteAndRunAgain) {
  TossNode plain;
  ArrangeTransit(plain);
  const long before = plain.io.changes;
  plain.In();
  const long writes = plain.io.changes - before;
  const auto expected = ObserveTransit(plain);
  ASSERT_EQ(expected.first.sent.at("2:5020/2.0").size(), 40u + 6);
  ASSERT_EQ(expected.second.size(), 4u);
  auto again = [&](TossNode& node, const std::string& what) {
    node.NewRun(kInOut);
    node.In();
    const auto got = ObserveTransit(node);
    EXPECT_EQ(got, expected) << what << " of " << writes << "\ngot:\n"
                             << Describe(got.first) << "want:\n"
                             << Describe(expected.first);
    EXPECT_TRUE(node.List("in").empty()) << what;
  };
  auto in = [](TossNode& node) { node.In(); };
  KillEverywhere(writes, ArrangeTransit, in, again);
  FillEverywhere(writes, ArrangeTransit, in, again);
}

INSTANTIATE_TEST_SUITE_P(StagedLimit, InOutExactlyOnce,
                         ::testing::Combine(::testing::Values(size_t{0}, size_t{600}),
                                            ::testing::Values(AreaFormat::kSquish,
                                                              AreaFormat::kJam)),
                         LimitAndFormatName);

}  // namespace
}  // namespace kv::test
