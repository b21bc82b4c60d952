// SERV after a run that was stopped once an Echo Manager answer was
// committed but before its configuration file took its new name: the run
// finishes the answer and reads the configuration again, so that the next
// request is answered from the configuration that answer left.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "manager/answer_journal.h"
#include "outbound/netmail_fixture.h"
#include "support/node.h"

namespace kv::test {
namespace {

std::string Configuration(const std::string& password) {
  return "Address 2:5020/100\r\n"
         "LogFile kelvane.log\r\nLogLevel 9\r\n"
         "Outbound ./outbound\r\nWorkDir ./work/\r\nEchoPath ./msgbase/\r\n"
         "NetArea NETMAIL ./net\r\nBadArea BAD ./msgbase/bad\r\nDupeArea DUPES ./msgbase/dupes\r\n"
         "ManagerName EchoManager\r\n"
         "Link 2:5020/1 #" +
         password +
         " $A\r\n"
         "EchoArea ECHO.ONE ./msgbase/one -$gA 2:5020/1\r\n";
}

TEST(ManagerRecovery, ConfigurationCommittedByAStoppedRunIsReadAgainBeforeTheNextRequest) {
  Node node;
  // The stopped run had answered a %Password request: the new file and
  // the journal that commits it are there, the old file still in place.
  node.Write("compress.cfg", "");
  node.Write("kelvane.cfg", Configuration("oldpw"));
  node.Write("kelvane.cf$", Configuration("newpw"));
  AnswerCommit c;
  c.configs = {{node / "kelvane.cf$", node / "kelvane.cfg"}};
  const std::vector<uint8_t> journal = c.Encode();
  node.Write("work/" + std::string(kAnswerJournal), std::string(journal.begin(), journal.end()));
  // The link's next request already carries its new password.
  NetmailFields request;
  request.orig = {2, 5020, 1, 0};
  request.dest = {2, 5020, 100, 0};
  request.from = "Link Sysop";
  request.to = "EchoManager";
  request.subject = "newpw";
  request.text = "%Query\r";
  const std::vector<uint8_t> msg = MsgBytes(request);
  node.Write("net/1.msg", std::string(msg.begin(), msg.end()));

  const RunOutput out = node.Run({"SERV"});
  EXPECT_EQ(out.status, 0) << out.screen;
  EXPECT_NE(node.Read("kelvane.cfg").find("#newpw"), std::string::npos);
  EXPECT_FALSE(node.Exists("kelvane.cf$"));
  EXPECT_FALSE(node.Exists("work/" + std::string(kAnswerJournal)));
  const std::string log = node.Log();
  EXPECT_NE(log.find("Configuration read again"), std::string::npos) << log;
  const std::string reply = node.Read("net/2.msg");
  EXPECT_EQ(reply.find("Wrong password"), std::string::npos) << reply;
  EXPECT_NE(reply.find("ECHO.ONE"), std::string::npos) << reply;
}

}  // namespace
}  // namespace kv::test
