// An area written by IN, then purged and linked in the same way a run with
// IN PURGE LINK works on it, in every format: the messages the toss stored
// keep their text and unique ids through the squash, and the chains are
// stored in their reply fields.

#include <gtest/gtest.h>

#include "inbound/inbound.h"
#include "inbound/toss.h"
#include "maint/link.h"
#include "maint/maint_node.h"
#include "maint/maintain.h"
#include "run_parts.h"
#include "support/packet_builder.h"

namespace kv::test {
namespace {

class InPurgeLink : public ::testing::TestWithParam<AreaFormat> {};
INSTANTIATE_TEST_SUITE_P(Formats, InPurgeLink, kEveryFormat, FormatParamName);

TEST_P(InPurgeLink, AreaTossedThenPurgedThenLinked) {
  const bool jam = GetParam() == AreaFormat::kJam;
  MaintNode node(GetParam());
  node.Configure("EchoArea T " + node.dir.path() + "msg/t -$m4 -$s1 2:5020/1\r\n");
  // A root and five answers, each longer than the one before, so that the
  // frames the limit frees cannot be used again.
  std::vector<TestMessage> msgs;
  for (int i = 0; i <= 5; ++i) {
    TestMessage m;
    m.area = "T";
    m.subject = i == 0 ? "Root" : "Answer " + std::to_string(i);
    m.kludges = {"MSGID: 2:5020/1 0000010" + std::to_string(i)};
    if (i > 0) m.kludges.push_back("REPLY: 2:5020/1 00000100");
    m.body = std::string(100 * (i + 1), 'x') + "\r";
    m.seenby = "5020/1 100";
    m.path = "5020/1";
    msgs.push_back(m);
  }
  WriteBytes(node.dir / "in/00000001.pkt", BuildPacket(kSender, kNodeAddress, "", msgs));
  {
    auto r = node.Run(kCmdIn | kCmdPurge | kCmdLink);
    Toss toss(InboundRunOf(r->run, r->run.commands), r->cfg, r->store, *r->base, *r->netmail,
              r->msgid);
    r->base->OpenBadAndDupeAreas();
    RunIn(toss);
    r->base->CloseAll();
  }
  // The limit kept the root (skip 1) and the last three answers.
  const std::vector<StoredMessage> tossed = node.Area("t");
  ASSERT_EQ(node.Subjects("t"),
            (std::vector<std::string>{"Root", "Answer 3", "Answer 4", "Answer 5"}));
  if (jam) {
    ASSERT_EQ(ReadJam(node.dir / "msg/t").size(), 6u) << "two of them deleted";
  } else {
    ASSERT_NE(node.Header("t").first_free_frame, 0u);
  }

  {
    auto r = node.Run(kCmdIn | kCmdPurge | kCmdLink);
    MaintainPass pass;
    EXPECT_EQ(MaintainArea(*r->base, r->Pos("T"), MaintainMode::kPurge, pass),
              MaintainOutcome::kDone);
    EXPECT_EQ(LinkArea(*r->base, r->Pos("T"), false).changed, 4u);
  }
  const std::vector<StoredMessage> linked = node.Area("t");
  ASSERT_EQ(linked.size(), 4u);
  if (jam) {
    EXPECT_EQ(ReadJam(node.dir / "msg/t").size(), 4u);
  } else {
    EXPECT_EQ(node.Header("t").first_free_frame, 0u);
  }
  for (size_t i = 0; i < linked.size(); ++i) {
    const StoredMessage& m = linked[i];
    EXPECT_EQ(m.header.subject, tossed[i].header.subject) << i;
    EXPECT_EQ(m.unique_id, tossed[i].unique_id) << i;
    EXPECT_EQ(m.text, tossed[i].text) << i;
    EXPECT_EQ(m.control, tossed[i].control) << i;
    // A flat chain: reply-to names the one before, the first replies field
    // the one after; the other reply fields stay 0.
    EXPECT_EQ(m.header.reply_to, i == 0 ? 0 : linked[i - 1].unique_id) << i;
    EXPECT_EQ(m.header.replies[0], i + 1 < linked.size() ? linked[i + 1].unique_id : 0) << i;
    for (size_t k = 1; k < m.header.replies.size(); ++k) EXPECT_EQ(m.header.replies[k], 0u) << i;
    EXPECT_EQ(m.header.unique_id, 0u) << i;
  }
}

}  // namespace
}  // namespace kv::test
