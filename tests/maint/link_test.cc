// LINK and LINKF on real areas of every format: the reply chains each link
// type stores, checked in the stored header fields (reply-to, replies,
// unique id; a JAM area's read back in that form), loops among REPLY keys,
// damaged frames, and LinkNetMail.

#include "maint/link.h"

#include <gtest/gtest.h>

#include "ftn/msg_format.h"
#include "maint/fault_points.h"
#include "maint/maint_node.h"
#include "run/text.h"

namespace kv::test {
namespace {

// Builds a message for LinksOf to check. `msgid` and `reply` are only the serials; the fixed
// address goes before them. Reply("B", "0000000b", "0000000a") carries the MSGID 2:5020/1 0000000b
// and names A's in its REPLY. An empty serial leaves that kludge out.
Msg Reply(const std::string& subject, const std::string& msgid, const std::string& reply) {
  Msg m;
  m.subject = subject;
  // A fixed stamp, so the stored area does not depend on when the test runs. NodeRun::Store takes
  // it as the written date too, because `written` stays 0.
  m.arrived = StampOf(1718000000);
  // The hex escape ends at the M because M is no hex digit. A kludge name that begins with A to F
  // would be drawn into the escape and needs a split literal.
  if (!msgid.empty()) m.kludges.push_back("\x01MSGID: 2:5020/1 " + msgid);
  if (!reply.empty()) m.kludges.push_back("\x01REPLY: 2:5020/1 " + reply);
  m.text = "Text of " + subject + "\r";
  return m;
}

// The links of one message: its subject, then the subject of the message
// each field names ("-" for 0, "?" for an id that names no message).
struct Links {
  std::string subject;
  std::string reply_to;
  // The position counts: a "-" between two names stays, so a gap in the fields shows as a
  // difference.
  std::vector<std::string> replies;  // the nine fields and the unique-id field, trailing "-" cut
  friend bool operator==(const Links&, const Links&) = default;
};

// Lets a failed comparison print the links in readable form, such as "B <- A -> C".
std::ostream& operator<<(std::ostream& os, const Links& l) {
  os << l.subject << " <- " << l.reply_to << " ->";
  for (const std::string& r : l.replies) os << " " << r;
  return os;
}

// Turns the stored ids into subjects, so the expected tables need no ids and serve both formats.
// The subjects within an area must differ, or two messages could not be told apart here.
std::vector<Links> LinksOf(const MaintNode& node, const std::string& name) {
  const std::vector<StoredMessage> msgs = node.Area(name);
  auto subject_of = [&](uint32_t id) -> std::string {
    if (id == 0) return "-";
    for (const StoredMessage& m : msgs)
      if (m.unique_id == id) return m.header.subject;
    return "?";
  };
  std::vector<Links> out;
  for (const StoredMessage& m : msgs) {
    Links l;
    l.subject = m.header.subject;
    l.reply_to = subject_of(m.header.reply_to);
    for (uint32_t r : m.header.replies) l.replies.push_back(subject_of(r));
    // In the header this field holds a tenth reply, not the message's own id; the lookup above
    // goes by the id that StoredMessage keeps outside the header.
    l.replies.push_back(subject_of(m.header.unique_id));
    while (!l.replies.empty() && l.replies.back() == "-") l.replies.pop_back();
    out.push_back(l);
  }
  return out;
}

// Links one area in a run of its own. The run ends on return and its destructor closes the base,
// so callers read the files only after everything is written.
LinkResult Link(const MaintNode& node, const std::string& tag, bool fast) {
  auto r = node.Run(kCmdLink);
  return LinkArea(*r->base, r->Pos(tag), fast);
}

// A: the root; B and C answer A; D answers B; E and F answer Z, which is
// not in the area.
const std::vector<Msg> kThread = {
    Reply("A", "0000000a", ""),         Reply("B", "0000000b", "0000000a"),
    Reply("C", "0000000c", "0000000a"), Reply("D", "0000000d", "0000000b"),
    Reply("E", "0000000e", "0000001f"), Reply("F", "00000010", "0000001f"),
};

class LinkOnFormat : public ::testing::TestWithParam<AreaFormat> {};
INSTANTIATE_TEST_SUITE_P(Formats, LinkOnFormat, kEveryFormat, FormatParamName);

TEST_P(LinkOnFormat, ChainsOfEachLinkTypeWithBothLinkers) {
  // Type 1 puts the whole thread in one line in stored order, so D follows C although it answers
  // B. E and F are chained because they name the same parent, even though that parent is not in
  // the area.
  const std::vector<Links> kChained = {
      {"A", "-", {"B"}}, {"B", "A", {"C"}}, {"C", "B", {"D"}},
      {"D", "C", {}},    {"E", "-", {"F"}}, {"F", "E", {}},
  };
  // Type 3 gives the same line for A to D but leaves E and F alone, their parent being absent.
  const std::vector<Links> kFlat = {
      {"A", "-", {"B"}}, {"B", "A", {"C"}}, {"C", "B", {"D"}},
      {"D", "C", {}},    {"E", "-", {}},    {"F", "-", {}},
  };
  // Type 4 keeps the tree: A lists its direct answers B and C, and D hangs under B.
  const std::vector<Links> kTimEd = {
      {"A", "-", {"B", "C"}}, {"B", "A", {"D"}}, {"C", "A", {}},
      {"D", "B", {}},         {"E", "-", {}},    {"F", "-", {}},
  };
  const struct {
    int type;
    const std::vector<Links>* want;
  } kCases[] = {{1, &kChained}, {3, &kFlat}, {4, &kTimEd}};
  for (const auto& c : kCases) {
    for (const bool fast : {false, true}) {
      const std::string name = Format("type %d %s", c.type, fast ? "LINKF" : "LINK");
      MaintNode node(GetParam());
      node.Configure(
          Format("EchoArea L %smsg/l -$L%d 2:5020/1\r\n", node.dir.path().c_str(), c.type));
      // The tag is L but the files are msg/l, hence "L" for the linker and "l" for the readers.
      node.Store("L", kThread);
      const LinkResult r = Link(node, "L", fast);
      EXPECT_EQ(r.outcome, LinkOutcome::kLinked) << name;
      EXPECT_EQ(r.messages, 6u) << name;
      EXPECT_EQ(LinksOf(node, "l"), *c.want) << name;
      // Stale links are replaced, and the linkers agree with each other.
      const LinkResult again = Link(node, "L", !fast);
      EXPECT_EQ(again.changed, 0u) << name;
    }
  }
}

TEST_P(LinkOnFormat, SubjectChainsWithLinkLength) {
  // No message has a MSGID or REPLY, so only subjects can link them. Without their prefixes the
  // three meeting subjects share exactly ten characters, "Meeting to", and differ after that,
  // which is what LinkLength 10 tests.
  const std::vector<Msg> msgs = {
      Reply("Meeting tomorrow", "", ""),
      Reply("Re: Meeting today", "", ""),
      Reply("Other", "", ""),
      Reply("RE:  Meeting tonight", "", ""),
  };
  const struct {
    bool fast;
    std::vector<Links> want;
  } kCases[] = {
      // "Re:" counts in its letter case for LINK, in any case for LINKF.
      {false,
       {{"Meeting tomorrow", "-", {"Re: Meeting today"}},
        {"Re: Meeting today", "Meeting tomorrow", {}},
        {"Other", "-", {}},
        {"RE:  Meeting tonight", "-", {}}}},
      {true,
       {{"Meeting tomorrow", "-", {"Re: Meeting today"}},
        {"Re: Meeting today", "Meeting tomorrow", {"RE:  Meeting tonight"}},
        {"Other", "-", {}},
        {"RE:  Meeting tonight", "Re: Meeting today", {}}}},
  };
  for (const auto& c : kCases) {
    MaintNode node(GetParam());
    node.Configure("LinkType Subj\r\nLinkLength 10\r\nEchoArea L " + node.dir.path() +
                   "msg/l 2:5020/1\r\n");
    node.Store("L", msgs);
    Link(node, "L", c.fast);
    EXPECT_EQ(LinksOf(node, "l"), c.want) << (c.fast ? "LINKF" : "LINK");
  }
}

TEST_P(LinkOnFormat, TimEdListsTenRepliesAndTheEleventhStillNamesItsParent) {
  // The header has room for ten answers: nine replies fields and the unique-id field. R10 lands in
  // the last of them and R11 finds none left.
  std::vector<Msg> msgs = {Reply("P", "000000aa", "")};
  for (int i = 1; i <= 11; ++i) msgs.push_back(Reply("R" + std::to_string(i), "", "000000aa"));
  for (const bool fast : {false, true}) {
    MaintNode node(GetParam());
    node.Configure("LinkType TimEd\r\nEchoArea L " + node.dir.path() + "msg/l 2:5020/1\r\n");
    node.Store("L", msgs);
    Link(node, "L", fast);
    const std::vector<Links> links = LinksOf(node, "l");
    ASSERT_EQ(links.size(), 12u);
    EXPECT_EQ(links[0].replies, (std::vector<std::string>{"R1", "R2", "R3", "R4", "R5", "R6", "R7",
                                                          "R8", "R9", "R10"}))
        << fast;
    // Runs up to index 11, which is R11, the answer that P does not list.
    for (size_t i = 1; i < links.size(); ++i) EXPECT_EQ(links[i].reply_to, "P") << i << fast;
  }
}

TEST_P(LinkOnFormat, LinkfTwiceChangesNothingTheSecondTime) {
  MaintNode node(GetParam());
  node.Configure("EchoArea L " + node.dir.path() + "msg/l 2:5020/1\r\n");
  node.Store("L", kThread);
  const LinkResult first = Link(node, "L", true);
  // E and F count among the six, though the message they answer is not stored.
  EXPECT_EQ(first.changed, 6u);
  const std::vector<uint8_t> files = node.BaseBytes("l");
  // BaseBytes skips files that do not exist, so without this check two empty results would compare
  // equal.
  ASSERT_TRUE(node.Exists(node.BaseFile("l")));
  const LinkResult second = Link(node, "L", true);
  EXPECT_EQ(second.changed, 0u);
  EXPECT_EQ(node.BaseBytes("l"), files);
  const std::string log = node.Log();
  // Both runs write to the same log: the first must leave its line, and the second, with nothing
  // changed, must add none.
  EXPECT_NE(log.find("Linking L: 6 of 6"), std::string::npos) << log;
  EXPECT_EQ(log.find("Linking L: 0 of 6"), std::string::npos) << log;
}

// Messages that answer each other get a chain that ends.
TEST_P(LinkOnFormat, ReplyLoopsGiveChainsWithoutLoops) {
  // A and B name each other as parent, and C names itself.
  const std::vector<Msg> msgs = {Reply("A", "0000000a", "0000000b"),
                                 Reply("B", "0000000b", "0000000a"),
                                 Reply("C", "0000000c", "0000000c")};
  for (const bool fast : {false, true}) {
    MaintNode node(GetParam());
    node.Configure("EchoArea L " + node.dir.path() + "msg/l 2:5020/1\r\n");
    node.Store("L", msgs);
    EXPECT_EQ(Link(node, "L", fast).outcome, LinkOutcome::kLinked) << fast;
    const std::vector<Links> links = LinksOf(node, "l");
    ASSERT_EQ(links.size(), 3u);
    // One of A and B heads a chain of the two; C stands alone.
    const bool a_first = links[0].reply_to == "-";
    // Either of the two may become the head, so the indexes follow whichever has no reply-to. If A
    // heads the chain, message 0 must list B and message 1 must name A.
    EXPECT_EQ(links[a_first ? 0 : 1].replies, (std::vector<std::string>{a_first ? "B" : "A"}))
        << fast;
    EXPECT_EQ(links[a_first ? 1 : 0].reply_to, a_first ? "A" : "B") << fast;
    EXPECT_TRUE(links[a_first ? 1 : 0].replies.empty()) << fast;
    EXPECT_EQ(links[2], (Links{"C", "-", {}})) << fast;
    EXPECT_FALSE(node.Logged("Index/Chain loop"));
  }
}

TEST_P(LinkOnFormat, DamagedFrameIsReportedAndNothingWritten) {
  for (const bool fast : {false, true}) {
    MaintNode node(GetParam());
    node.Configure("EchoArea L " + node.dir.path() + "msg/l 2:5020/1\r\n");
    node.Store("L", kThread);
    // Positions count from 0, so this hits E. The four messages before it are intact and could be
    // linked, yet they must stay unwritten too.
    node.Damage("l", 4);
    // Taken after the damage, so the comparison shows only what the linker itself writes.
    const std::vector<uint8_t> files = node.BaseBytes("l");
    EXPECT_EQ(Link(node, "L", fast).outcome, LinkOutcome::kDamaged) << fast;
    EXPECT_TRUE(node.Logged("??? Area L is damaged or index file is corrupted (# 4)")) << fast;
    EXPECT_EQ(node.BaseBytes("l"), files) << fast;
  }
}

TEST_P(LinkOnFormat, AreasLeftOut) {
  MaintNode node(GetParam());
  node.Configure("EchoArea PT " + node.dir.path() + "msg/pt -0 2:5020/1\r\nEchoArea NL " +
                 node.dir.path() + "msg/nl -$L5 2:5020/1\r\n");
  node.Store("PT", kThread);
  node.Store("NL", kThread);
  node.Store("BAD", kThread);
  for (const char* tag : {"PT", "NL", "BAD", "DUPES", "NETMAIL", "B"})
    EXPECT_EQ(Link(node, tag, false).outcome, LinkOutcome::kLeftOut) << tag;
  // B is configured but nothing was ever stored in it.
  EXPECT_FALSE(node.Exists(node.BaseFile("b"))) << "no empty base is made";
  // Message 1 is B, whose parent A is in the area; a linker that had worked on NL would have
  // filled this field.
  EXPECT_EQ(LinksOf(node, "nl")[1].reply_to, "-");
}

// Writes a netmail file directly, so a test can choose its number and plant old links in it. The
// text ends with a zero byte.
void WriteMsg(const MaintNode& node, const std::string& name, const std::string& subject,
              uint16_t reply_to = 0, uint16_t next_reply = 0) {
  MsgFileHeader h;
  h.from = "Joe";
  h.to = "Bob";
  h.subject = subject;
  h.date = "05 Mar 03  10:20:30";
  h.reply_to = reply_to;
  h.next_reply = next_reply;
  std::vector<uint8_t> b = h.Encode();
  for (char c : std::string("Text\r")) b.push_back(static_cast<uint8_t>(c));
  b.push_back(0);
  WriteBytes(node.dir / ("net/" + name), b);
}

// The files are written out of order, and by name "12.msg" would sort before "5.msg"; only numeric
// order gives the chain 1, 5, 12.
TEST(Link, NetmailBySubjectInNumberOrder) {
  MaintNode node;
  node.Configure("LinkNetMail\r\n");
  WriteMsg(node, "5.msg", "Re: Hello");
  WriteMsg(node, "12.msg", "Re:Re: Hello");
  // The links to 9 are stale and must be cleared, which makes this the fourth changed file
  // although it joins no chain.
  WriteMsg(node, "3.msg", "Other", 9, 9);
  WriteMsg(node, "1.msg", "Hello");
  const LinkResult r = Link(node, "NETMAIL", false);
  EXPECT_EQ(r.messages, 4u);
  EXPECT_EQ(r.changed, 4u);
  const struct {
    const char* name;
    uint16_t reply_to, next_reply;
  } kWant[] = {{"1.msg", 0, 5}, {"3.msg", 0, 0}, {"5.msg", 1, 12}, {"12.msg", 5, 0}};
  for (const auto& w : kWant) {
    MsgFileHeader h;
    ASSERT_TRUE(h.DecodeFrom(ReadBytes(node.dir / (std::string("net/") + w.name))));
    EXPECT_EQ(h.reply_to, w.reply_to) << w.name;
    EXPECT_EQ(h.next_reply, w.next_reply) << w.name;
    // Setting the links must leave the rest of the header as it was.
    EXPECT_EQ(h.from, "Joe") << w.name;
  }
}

// LINK and LINKF killed at any change, or out of space from any write on:
// the area holds for other readers at that moment with every message, and
// the next LINK leaves it as one that was never interrupted.
TEST_P(LinkOnFormat, InterruptedAnywhereTheAreaHoldsAndTheNextLinkFinishes) {
  for (const bool fast : {false, true}) {
    // Every node is set up alike, so change k falls at the same step in each of them.
    auto arrange = [](MaintNode& node) {
      node.Configure("EchoArea L " + node.dir.path() + "msg/l -$L1 2:5020/1\r\n");
      node.Store("L", kThread);
    };
    // `arm` is called once the run is built, because loading the configuration and opening the log
    // and temp file may change files as well. The run ends inside this lambda, so the writes made
    // on closing are counted too.
    auto link = [&](MaintNode& node, WritePoints& io, const std::function<void()>& arm) {
      auto r = node.Run(kCmdLink, io);
      arm();
      LinkArea(*r->base, r->Pos("L"), fast);
    };
    MaintNode plain(GetParam());
    arrange(plain);
    WritePoints counting;
    long start = 0;
    // A first, undisturbed pass counts the changes from arming to the end and yields the links to
    // compare with.
    link(plain, counting, [&] { start = counting.changes; });
    const long changes = counting.changes - start;
    const std::vector<Links> want = LinksOf(plain, "l");
    // With no changes the loop below would not run and the test would pass without checking
    // anything.
    ASSERT_GT(changes, 0) << fast;
    for (long k = 1; k <= changes; ++k) {
      for (const bool kill : {true, false}) {
        const std::string what = std::string(fast ? "LINKF " : "LINK ") +
                                 (kill ? "killed at change " : "disk full from change ") +
                                 std::to_string(k) + " of " + std::to_string(changes);
        MaintNode node(GetParam());
        arrange(node);
        WritePoints io;
        if (kill) {
          // The kill ends only the child, and its files stay on disk for the parent to examine. A
          // child that finishes means that change k was never reached.
          ASSERT_TRUE(KilledInChild([&] { link(node, io, [&] { io.KillAt(k); }); })) << what;
        } else {
          // A full disk may end the run with Fatal or let it return; both are accepted, since the
          // state of the files is what counts.
          try {
            link(node, io, [&] { io.FullFrom(k); });
          } catch (const Fatal&) {
          }
        }
        // Must come before the next link, which could repair what the interruption left.
        EXPECT_EQ(BaseProblem(node.dir / "msg/l"), "") << what;
        // BaseProblem also returns empty when there is no data file, so the count is what catches
        // a vanished area.
        EXPECT_EQ(node.Area("l").size(), kThread.size()) << what;
        WritePoints again;
        link(node, again, [] {});
        // LINKF keeps the chains it finds where they still hold, so what a
        // run that ended early wrote can shape the next one's chains; LINK
        // computes every link anew.
        if (!fast) {
          EXPECT_EQ(LinksOf(node, "l"), want) << what;
        }
        EXPECT_EQ(node.Area("l").size(), kThread.size()) << what;
      }
    }
  }
}

}  // namespace
}  // namespace kv::test
