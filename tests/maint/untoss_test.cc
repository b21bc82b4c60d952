// UNTOSS on real areas of every format: one text file per message in day
// directories, names from the From name, the text up to the SEEN-BY lines,
// and "Kill" emptying the area only when every message was written out.

#include "maint/untoss.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "maint/fault_points.h"
#include "maint/maint_node.h"
#include "maint/maintain.h"

namespace kv::test {
namespace {

// The text carries everything that must survive (a tear line and an origin line) followed by
// SEEN-BY and PATH lines that must not, so a comparison of the whole file shows where the cut
// falls. The date also decides the day directory: "05 Mar 03  10:20:30" gives 20030305.
Msg Written(const std::string& from, const std::string& subject, const std::string& date) {
  Msg m;
  m.from = from;
  m.subject = subject;
  m.date = date;
  m.written = ToStamp(date);
  m.arrived = m.written;
  m.text = "Text of " + subject +
           "\r\rSecond line\r--- \r * Origin: x (2:5020/1)\r"
           "SEEN-BY: 5020/1 100\r\x01PATH: 5020/1\r";
  return m;
}

// Each call is a complete UNTOSS run over one area. The run object is destroyed on return, so
// callers look at the files after the run has ended.
MaintainOutcome Untoss(MaintNode& node, const std::string& tag) {
  auto r = node.Run(kCmdUntoss);
  MaintainPass pass;
  return MaintainArea(*r->base, r->Pos(tag), MaintainMode::kUntoss, pass);
}

class UntossOnFormat : public ::testing::TestWithParam<AreaFormat> {};
INSTANTIATE_TEST_SUITE_P(Formats, UntossOnFormat, kEveryFormat, FormatParamName);

TEST_P(UntossOnFormat, OneFilePerMessageInItsDayDirectory) {
  MaintNode node(GetParam());
  node.Configure("UnTossDir " + node.dir.path() + "untoss\r\n");
  // The samples cover the naming rules. The From name is cut or padded with underscores to eight
  // characters, and a space or hyphen becomes an underscore: "Ivan-Petrov Jr." gives Ivan_Pet and
  // "A" gives A_______. The extension separates messages with the same name and day, so the second
  // one from Joe Doe gets .001. The year 99 belongs to 1999 and 03 to 2003.
  node.Store("A", {Written("Joe Doe", "first", "05 Mar 03  10:20:30"),
                   Written("Joe Doe", "second", "05 Mar 03  11:00:00"),
                   Written("A", "short name", "06 Mar 03  09:00:00"),
                   Written("Ivan-Petrov Jr.", "punctuation", "31 Dec 99  23:59:58")});
  const std::vector<StoredMessage> before = node.Area("a");
  ASSERT_EQ(Untoss(node, "A"), MaintainOutcome::kDone);

  const struct {
    const char* file;
    const char* from;
    const char* subject;
  } kFiles[] = {
      {"untoss/20030305/Joe_Doe_.000", "Joe Doe", "first"},
      {"untoss/20030305/Joe_Doe_.001", "Joe Doe", "second"},
      {"untoss/20030306/A_______.000", "A", "short name"},
      {"untoss/19991231/Ivan_Pet.000", "Ivan-Petrov Jr.", "punctuation"},
  };
  for (const auto& f : kFiles) {
    ASSERT_TRUE(node.Exists(f.file)) << f.file;
    const std::string want = std::string("To: All\rFrom: ") + f.from + "\rSubj: " + f.subject +
                             "\r\rText of " + f.subject +
                             "\r\rSecond line\r--- \r * Origin: x (2:5020/1)\r";
    EXPECT_EQ(ReadFile(node.dir / f.file), want) << f.file;
  }
  // Without Kill the area stays, and nothing is marked as exported.
  const std::vector<StoredMessage> after = node.Area("a");
  // Stops the test on a size mismatch, because the loop below indexes both vectors.
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i)
    EXPECT_EQ(after[i].header.attributes, before[i].header.attributes) << i;
}

TEST_P(UntossOnFormat, LongMessageIsWrittenWhole) {
  MaintNode node(GetParam());
  // The small buffer setting matters here: the 300 lines built below come to 7990 characters,
  // nearly four times 2048, so the body cannot fit in that size at once.
  node.Configure("Buffers 2048\r\nUnTossDir " + node.dir.path() + "untoss\r\n");
  Msg m = Written("Joe Doe", "long", "05 Mar 03  10:20:30");
  std::string body;
  for (int i = 0; i < 300; ++i) body += "Line " + std::to_string(i) + " of a long message\r";
  m.text = body + "SEEN-BY: 5020/1 100\r";
  {
    auto r = node.Run(kCmdIn);
    r->Store("A", m);
    r->CloseMain();
  }
  // Guards the premise of the test: a shorter body would pass without showing anything about long
  // messages.
  ASSERT_GT(body.size(), 2048u);
  Untoss(node, "A");
  EXPECT_EQ(ReadFile(node.dir / "untoss/20030305/Joe_Doe_.000"),
            "To: All\rFrom: Joe Doe\rSubj: long\r\r" + body);
}

TEST_P(UntossOnFormat, KillLeavesAValidEmptyArea) {
  MaintNode node(GetParam());
  node.Configure("UnTossDir " + node.dir.path() + "untoss Kill\r\n");
  // Both messages share name and date, so the second must land in .001; the checks for that file
  // below show that both were written before the area was emptied.
  node.Store("A", {Written("Joe Doe", "first", "05 Mar 03  10:20:30"),
                   Written("Joe Doe", "second", "05 Mar 03  10:20:30")});
  if (GetParam() == AreaFormat::kJam) {
    const JamBaseHeader before = node.JamHeader("a");
    Untoss(node, "A");
    EXPECT_TRUE(node.Exists("untoss/20030305/Joe_Doe_.001"));
    // Only the fixed 1024-byte base header is left. The next JAM number is the base number plus
    // the count of index records, so with the index emptied the base number itself has to rise by
    // the two messages removed.
    EXPECT_EQ(ReadBytes(node.dir / "msg/a.jhr").size(), 1024u);
    EXPECT_EQ(ReadBytes(node.dir / "msg/a.jdt").size(), 0u);
    EXPECT_EQ(ReadBytes(node.dir / "msg/a.jdx").size(), 0u);
    const JamBaseHeader h = node.JamHeader("a");
    EXPECT_EQ(h.active_msgs, 0u);
    EXPECT_EQ(h.base_msg_num, before.base_msg_num + 2) << "numbers are not given again";
    EXPECT_EQ(BaseProblem(node.dir / "msg/a"), "");
  } else {
    // Read before the run, which rewrites the header. A Squish base stores the next id directly,
    // so it must come through unchanged while the counts and frame links go to zero.
    const uint32_t next_id = node.Header("a").next_unique_id;
    Untoss(node, "A");
    EXPECT_TRUE(node.Exists("untoss/20030305/Joe_Doe_.001"));
    EXPECT_EQ(ReadBytes(node.dir / "msg/a.sqd").size(), 256u);
    EXPECT_EQ(ReadBytes(node.dir / "msg/a.sqi").size(), 0u);
    const SquishBaseHeader h = node.Header("a");
    EXPECT_EQ(h.message_count, 0u);
    EXPECT_EQ(h.highest_message, 0u);
    EXPECT_EQ(h.first_frame, 0u);
    EXPECT_EQ(h.last_frame, 0u);
    EXPECT_EQ(h.first_free_frame, 0u);
    EXPECT_EQ(h.end_of_file, 256u);
    EXPECT_EQ(h.next_unique_id, next_id) << "unique ids are not given again";
  }
  // An emptied area must still accept mail, and none of the old messages may reappear beside the
  // new one.
  node.Store("A", {Written("Joe Doe", "after", "05 Mar 03  10:20:30")});
  EXPECT_EQ(node.Subjects("a"), (std::vector<std::string>{"after"}));
}

// "Kill" must not lose a message that could not be written out.
TEST_P(UntossOnFormat, KillKeepsTheAreaWhenAMessageCouldNotBeRead) {
  MaintNode node(GetParam());
  node.Configure("UnTossDir " + node.dir.path() + "untoss Kill\r\n");
  {
    auto r = node.Run(kCmdIn);
    for (const char* s : {"first", "second", "third"})
      r->Store("A", Written("Joe Doe", s, "05 Mar 03  10:20:30"));
    r->CloseMain();
  }
  node.Damage("a", 1);
  // Taken after the damage, so equality at the end means the run itself changed no byte of the
  // base.
  const std::vector<uint8_t> files = node.BaseBytes("a");
  Untoss(node, "A");
  EXPECT_TRUE(node.Exists("untoss/20030305/Joe_Doe_.000"));
  // File numbers count the files written, not message positions: "third" takes .001 because the
  // damaged "second" produced none.
  EXPECT_TRUE(node.Exists("untoss/20030305/Joe_Doe_.001"));
  EXPECT_FALSE(node.Exists("untoss/20030305/Joe_Doe_.002"));
  EXPECT_TRUE(node.Logged("??? UnToss: 1 message(s) of area A not written out, area kept"))
      << node.Log();
  EXPECT_EQ(node.BaseBytes("a"), files);
}

// UNTOSS with Kill killed at any change, or out of space from any write
// on, and run again: every message is in exactly one text file, each file
// whole, and the area is empty only when all are written; the area holds
// for other readers at every moment.
TEST_P(UntossOnFormat, KillInterruptedAnywhereWritesEveryMessageOnce) {
  auto arrange = [](MaintNode& node) {
    node.Configure("UnTossDir " + node.dir.path() + "untoss Kill\r\n");
    // Two days and two names give both cases: "first" and "second" share a name and day and need
    // .000 and .001, while "fourth" starts at .000 again in the next day's directory.
    node.Store("A", {Written("Joe Doe", "first", "05 Mar 03  10:20:30"),
                     Written("Joe Doe", "second", "05 Mar 03  11:20:30"),
                     Written("Ann Other", "third", "06 Mar 03  10:20:30"),
                     Written("Joe Doe", "fourth", "06 Mar 03  12:00:00")});
  };
  auto untoss = [](MaintNode& node, WritePoints& io, const std::function<void()>& arm) {
    auto r = node.Run(kCmdUntoss, io);
    MaintainPass pass;
    // Called once the run is set up, so file changes made during setup are left out of the count
    // and no fault strikes there.
    arm();
    MaintainArea(*r->base, r->Pos("A"), MaintainMode::kUntoss, pass);
  };
  // Every file under UnTossDir with its contents.
  auto files = [](MaintNode& node) {
    // Keyed by day and file name, so a single comparison catches a missing, extra, renamed or
    // incomplete file.
    std::map<std::string, std::string> out;
    for (const std::string& day : ListDir(node.dir / "untoss"))
      for (const std::string& f : ListDir(node.dir / ("untoss/" + day)))
        out[day + "/" + f] = ReadFile(node.dir / ("untoss/" + day + "/" + f));
    return out;
  };
  // An uninterrupted run supplies both the expected files and the number of changes at which to
  // interrupt.
  MaintNode plain(GetParam());
  arrange(plain);
  WritePoints counting;
  long start = 0;
  untoss(plain, counting, [&] { start = counting.changes; });
  const long changes = counting.changes - start;
  const std::map<std::string, std::string> want = files(plain);
  ASSERT_EQ(want.size(), 4u);
  ASSERT_TRUE(plain.Area("a").empty());

  for (long k = 1; k <= changes; ++k) {
    for (const bool kill : {true, false}) {
      const std::string what = (kill ? "killed at change " : "disk full from change ") +
                               std::to_string(k) + " of " + std::to_string(changes);
      // A new node for each case keeps the remains of one interruption from affecting the next.
      MaintNode node(GetParam());
      arrange(node);
      WritePoints io;
      if (kill) {
        // The kill ends its process, so it happens in a child; the parent then examines what was
        // left on disk.
        ASSERT_TRUE(KilledInChild([&] { untoss(node, io, [&] { io.KillAt(k); }); })) << what;
      } else {
        // The run may end with Fatal or return normally when space runs out. Either is accepted,
        // since the state on disk is what gets checked.
        try {
          untoss(node, io, [&] { io.FullFrom(k); });
        } catch (const Fatal&) {
        }
      }
      EXPECT_EQ(BaseProblem(node.dir / "msg/a"), "") << what;
      const size_t left = node.Area("a").size();
      // The area is emptied as a whole, so a count such as 3 would mean that messages were removed
      // one by one.
      EXPECT_TRUE(left == 4 || left == 0) << what << ": " << left;
      WritePoints again;
      untoss(node, again, [] {});
      // The repeat run has no fault armed. Had it written "second" again under a new number, an
      // extra file would break this equality.
      EXPECT_EQ(files(node), want) << what;
      EXPECT_TRUE(node.Area("a").empty()) << what;
      EXPECT_FALSE(node.Exists("msg/a._qu")) << what;
    }
  }
}

}  // namespace
}  // namespace kv::test
