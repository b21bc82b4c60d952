// Posting and maintenance in the command sequence of the real binary:
// where PURGE and LINK run against the toss, which areas the late PURGE
// walks, POST with the deferred scan, BAD after an area was added, UNTOSS
// with Kill, and the report file posted at the end of a run.

#include <gtest/gtest.h>
#include <sys/time.h>

#include <ctime>
#include <string>
#include <vector>

#include "outbound/scan_fixture.h"
#include "run/text.h"
#include "support/node.h"
#include "support/packet_builder.h"
#include "support/squish_reader.h"

namespace kv::test {
namespace {

using Subjects = std::vector<std::string>;

bool Contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

// Where `part` stands in `s`; npos when missing.
size_t At(const std::string& s, const std::string& part) { return s.find(part); }

// Node 2:5020/100 with link /1; OLD and NEW keep messages 30 days.
std::string NodeConfig(const std::string& extra = "") {
  return "Address 2:5020/100\n"
         "LogFile kelvane.log\n"
         "LogLevel 10\n"
         "Outbound out\n"
         "WorkDir work/\n"
         "Inbound in/\n"
         "Duplicates 100\n"
         "BinkMode\n"
         "NetArea NETMAIL netmail/\n"
         "BadArea BAD msgbase/bad\n"
         "DupeArea DUPES msgbase/dupes\n"
         "EchoArea OLD msgbase/old -$d30 2:5020/1\n"
         "EchoArea NEW msgbase/new -$d30 2:5020/1\n"
         "Link 2:5020/1\n" +
         extra;
}

void SetUpNode(Node& node, const std::string& extra = "") {
  node.Write("kelvane.cfg", NodeConfig(extra));
  node.Write("compress.cfg", ExampleFile("compress.cfg"));
  node.Write("in/.keep", "");
}

// Two messages from /1 that arrived 60 days ago and were already sent on.
void PutOldMessages(const Node& node, const std::string& tag) {
  for (const char* serial : {"00000001", "00000002"}) {
    AreaMessage m;
    m.local = false;
    m.origin = kL1;
    m.serial = serial;
    m.subject = "old " + std::string(serial);
    m.arrived = std::time(nullptr) - 60 * 86400;
    PutMessageInto(node / ("msgbase/" + ToLower(tag)), tag, m);
  }
}

// A packet from /1 with a root message and a reply to it in `area`.
void PutThreadPacket(const Node& node, const std::string& area) {
  std::vector<TestMessage> msgs;
  for (int i = 0; i < 2; ++i) {
    TestMessage m;
    m.area = area;
    m.subject = i == 0 ? "Root" : "Re: Root";
    m.kludges = {"MSGID: 2:5020/1 0000020" + std::to_string(i)};
    if (i > 0) m.kludges.push_back("REPLY: 2:5020/1 00000200");
    m.seenby = "5020/1 100";
    m.path = "5020/1";
    msgs.push_back(m);
  }
  WriteBytes(node / "in/00000001.pkt", BuildPacket(kL1, kNode, "", msgs));
}

Subjects SubjectsOf(const std::vector<StoredMessage>& area) {
  Subjects out;
  for (const StoredMessage& m : area) out.push_back(m.header.subject);
  return out;
}

TEST(Maintenance, InPurgeLinkTossesThenPurgesTheTossedAreasThenLinks) {
  Node node;
  SetUpNode(node);
  PutOldMessages(node, "OLD");
  PutOldMessages(node, "NEW");
  PutThreadPacket(node, "NEW");

  RunOutput out = node.Run({"IN", "PURGE", "LINK"});
  ASSERT_EQ(out.status, 0) << out.screen;
  const std::string log = node.Log();
  const size_t purging = At(log, "Purging areas");
  const size_t linking = At(log, "Linking areas");
  ASSERT_NE(purging, std::string::npos) << log;
  ASSERT_NE(linking, std::string::npos) << log;
  EXPECT_LT(At(log, "[Inbound] 00000001.pkt"), purging) << log;
  const size_t purged = At(log, "Purge NEW: 4 -> 2");
  ASSERT_NE(purged, std::string::npos) << log;
  EXPECT_LT(purging, purged) << log;
  EXPECT_LT(purged, linking) << log;
  // The late purge walks only the areas the run wrote into.
  EXPECT_FALSE(Contains(log, "Purge OLD")) << log;

  const std::vector<StoredMessage> area = ReadSquish(node / "msgbase/new");
  ASSERT_EQ(SubjectsOf(area), (Subjects{"Root", "Re: Root"}));
  EXPECT_EQ(area[0].header.replies[0], area[1].unique_id) << "linked after the squash";
  EXPECT_EQ(area[1].header.reply_to, area[0].unique_id);
  EXPECT_EQ(SubjectsOf(ReadSquish(node / "msgbase/old")),
            (Subjects{"old 00000001", "old 00000002"}));

  // PURGE alone walks every area.
  out = node.Run({"PURGE"});
  ASSERT_EQ(out.status, 0) << out.screen;
  EXPECT_TRUE(Contains(node.Log(), "Purge OLD: 2 -> 0")) << node.Log();
  EXPECT_TRUE(ReadSquish(node / "msgbase/old").empty());
}

TEST(Maintenance, PurgeBeforeInPurgesBeforeTheToss) {
  Node node;
  SetUpNode(node);
  PutOldMessages(node, "NEW");
  PutThreadPacket(node, "NEW");
  RunOutput out = node.Run({"PURGE", "IN"});
  ASSERT_EQ(out.status, 0) << out.screen;
  const std::string log = node.Log();
  ASSERT_NE(At(log, "Purge NEW: 2 -> 0"), std::string::npos) << log;
  ASSERT_NE(At(log, "[Inbound] 00000001.pkt"), std::string::npos) << log;
  EXPECT_LT(At(log, "Purge NEW: 2 -> 0"), At(log, "[Inbound] 00000001.pkt")) << log;
  EXPECT_EQ(SubjectsOf(ReadSquish(node / "msgbase/new")), (Subjects{"Root", "Re: Root"}));
}

// A posting file with one daily block for area OLD; the file is dated a
// few days back so that it has not been processed today.
void WritePosting(Node& node) {
  node.Write("rules.txt", "The rules of @area.\r");
  node.Write("posting.cfg",
             "When Daily\r\nArea OLD\r\nFrom \"Sys Op\" 2:5020/100\r\n"
             "To All\r\nSubj Rules\r\nText " +
                 node / "rules.txt" + "\r\n");
  const time_t back = std::time(nullptr) - 3 * 86400;
  struct timeval tv[2] = {{back, 0}, {back, 0}};
  ::utimes((node / "posting.cfg").c_str(), tv);
}

TEST(Maintenance, PostOutExportsThePostedMessageAndNothingPostedMeansNoScan) {
  Node node;
  SetUpNode(node, "PostingFile posting.cfg\n");
  WritePosting(node);
  RunOutput out = node.Run({"POST", "OUT"});
  ASSERT_EQ(out.status, 0) << out.screen;
  std::vector<SentMessage> sent = SentMessages(node / "out.sq/");
  ASSERT_EQ(sent.size(), 1u) << node.Log();
  EXPECT_EQ(sent[0].subject, "Rules");
  EXPECT_TRUE(Contains(sent[0].text, "The rules of OLD.\r")) << sent[0].text;

  // The posting file is dated today now: nothing is posted, and the
  // deferred scan does not run, so a message written since stays unsent.
  AreaMessage local;
  local.subject = "written later";
  PutMessageInto(node / "msgbase/new", "NEW", local);
  out = node.Run({"POST", "OUT"});
  ASSERT_EQ(out.status, 0) << out.screen;
  EXPECT_EQ(SentMessages(node / "out.sq/").size(), 1u);
  EXPECT_FALSE(Contains(node.Log().substr(node.Log().rfind("Begin")), "Scanning areas"));
}

// Finding 5 through the program itself: POST and then POSTF (as fast as
// they run, within one second or two) give their messages different
// MSGIDs, the second above the first, kept in the work directory's
// serial file.
TEST(Maintenance, PostThenPostfGiveTheirMessagesDifferentMsgids) {
  Node node;
  SetUpNode(node, "PostingFile posting.cfg\n");
  WritePosting(node);
  ASSERT_EQ(node.Run({"POST"}).status, 0);
  ASSERT_EQ(node.Run({"POSTF"}).status, 0);
  const std::vector<StoredMessage> area = ReadSquish(node / "msgbase/old");
  ASSERT_EQ(area.size(), 2u) << node.Log();
  std::vector<std::string> serials;
  for (const StoredMessage& m : area) {
    const size_t at = m.control.find("MSGID: ");
    ASSERT_NE(at, std::string::npos) << m.control;
    serials.push_back(m.control.substr(m.control.find(' ', at + 7) + 1, 8));
  }
  EXPECT_LT(serials[0], serials[1]) << "the same fixed-width hex digits, so text order is order";
  EXPECT_TRUE(node.Exists("work/kvmsgid.dat"));
}

TEST(Maintenance, BadTossesIntoAnAreaAddedSince) {
  Node node;
  SetUpNode(node);
  PutThreadPacket(node, "LATER");
  ASSERT_EQ(node.Run({"IN"}).status, 0);
  ASSERT_EQ(ReadSquish(node / "msgbase/bad").size(), 2u);

  node.Write("kelvane.cfg", NodeConfig("EchoArea LATER msgbase/later 2:5020/1\n"));
  RunOutput out = node.Run({"BAD"});
  ASSERT_EQ(out.status, 0) << out.screen;
  EXPECT_EQ(SubjectsOf(ReadSquish(node / "msgbase/later")), (Subjects{"Root", "Re: Root"}));
  EXPECT_TRUE(ReadSquish(node / "msgbase/bad").empty()) << node.Log();
}

TEST(Maintenance, UntossWithKillWritesTheListedAreasOutAndEmptiesThem) {
  Node node;
  SetUpNode(node, "UnTossDir untoss Kill\n");
  PutOldMessages(node, "OLD");
  PutOldMessages(node, "NEW");
  node.Write("areas.lst", "OLD\r\n");
  RunOutput out = node.Run({"-fareas.lst", "UNTOSS"});
  ASSERT_EQ(out.status, 0) << out.screen;
  // Both messages were written 01 Jan 26 by "Remote Sysop".
  EXPECT_TRUE(node.Exists("untoss/20260101/Remote_S.000")) << node.Log();
  EXPECT_TRUE(node.Exists("untoss/20260101/Remote_S.001"));
  EXPECT_FALSE(node.Exists("untoss/20260101/Remote_S.002")) << "NEW was not listed";
  EXPECT_TRUE(ReadSquish(node / "msgbase/old").empty());
  EXPECT_EQ(ReadSquish(node / "msgbase/new").size(), 2u);
}

TEST(Maintenance, ReportFileIsPostedAtTheEndOfTheRunAndDeleted) {
  Node node;
  SetUpNode(node, "CreateList report.cfg\n");
  node.Write("report.tpl", "Created today:\r@text");
  node.Write("report.cfg",
             "Area OLD\r\nFrom \"Area Robot\" 2:5020/100\r\nTo Sysop\r\n"
             "Subj \"New areas\"\r\nText " +
                 node / "report.tpl" + "\r\n");
  node.Write("crtreprt.$$$", "Area NEWAREA created\r\n");
  RunOutput out = node.Run({"OUT"});
  ASSERT_EQ(out.status, 0) << out.screen;
  EXPECT_FALSE(node.Exists("crtreprt.$$$"));
  const std::vector<StoredMessage> area = ReadSquish(node / "msgbase/old");
  ASSERT_EQ(area.size(), 1u) << node.Log();
  EXPECT_EQ(area[0].header.subject, "New areas");
  EXPECT_TRUE(Contains(area[0].text, "Created today:\rArea NEWAREA created\r\r---"))
      << area[0].text;
}

}  // namespace
}  // namespace kv::test
