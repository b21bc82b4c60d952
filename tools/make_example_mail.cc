// Writes the inbound mail of the example node: two packets and one ZIP
// bundle, built byte by byte from the packet format. Run from the
// repository root:  build/release/make_example_mail example/node

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/packet_builder.h"
#include "support/temp_dir.h"

using kv::FtnAddress;
using kv::test::BuildPacket;
using kv::test::TestMessage;

namespace {

const FtnAddress kUs{2, 5020, 100, 0};
const FtnAddress kUplink{2, 5020, 1, 0};
const FtnAddress kDownlink{2, 5020, 2, 0};
const FtnAddress kStranger{2, 5020, 9, 0};

// Builds an echomail message addressed to kUs. The sender's address goes into the header, MSGID,
// Origin line, SEEN-BY and PATH, so they agree. The date is the same for each message; the serial
// is what sets the MSGIDs of one sender apart.
TestMessage Echo(const FtnAddress& from, const std::string& area, const std::string& who,
                 const std::string& to, const std::string& subject, const std::string& serial,
                 const std::string& body) {
  TestMessage m;
  m.orig = from;
  m.dest = kUs;
  m.area = area;
  m.from = who;
  m.to = to;
  m.subject = subject;
  m.date = "13 Dec 26  09:00:00";
  // For kUplink and serial 5f000001 this gives "MSGID: 2:5020/1 5f000001". The point is left out,
  // which fits the senders here, whose point is 0.
  m.kludges = {"MSGID: " + std::to_string(from.zone) + ":" + std::to_string(from.net) + "/" +
               std::to_string(from.node) + " " + serial};
  // The CR after the text is added here, so callers pass a body without one.
  m.body = body + "\r--- Example\r * Origin: An example node (" + std::to_string(from.zone) + ":" +
           std::to_string(from.net) + "/" + std::to_string(from.node) + ")\r";
  m.seenby = std::to_string(from.net) + "/" + std::to_string(from.node);
  m.path = std::to_string(from.net) + "/" + std::to_string(from.node);
  return m;
}

}  // namespace

// Returns 2 for a wrong argument count and 1 when zip fails. By then the first packet is already
// written, but the one under unsecure/ is not.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <node directory>\n", argv[0]);
    return 2;
  }
  std::string node = std::string(argv[1]) + "/";

  TestMessage welcome =
      Echo(kUplink, "FIDO.TEST", "Uplink Sysop", "All", "Welcome to the test area", "5f000001",
           "This area is for testing tossers.");
  TestMessage reply = Echo(kUplink, "FIDO.TEST", "Uplink Sysop", "Example Sysop",
                           "Re: your new node", "5f000002", "Good to see you here.");
  TestMessage created =
      Echo(kUplink, "RU.NEW.AREA", "Uplink Sysop", "All", "First message of a new area", "5f000003",
           "Nobody here has this area yet: it is created on arrival.");
  // Filled in by hand because Echo would add an Origin line, SEEN-BY and PATH. The area stays
  // empty, so no AREA line is written, and the body must bring its own final CR.
  TestMessage netmail;
  netmail.orig = kUplink;
  netmail.dest = kUs;
  netmail.from = "Uplink Sysop";
  netmail.to = "Example Sysop";
  netmail.subject = "Hello from your uplink";
  netmail.date = "13 Dec 26  09:05:00";
  netmail.attribute = 0x0001;
  // INTL names the destination first and then the origin, so it has to be kept in step with dest
  // and orig above.
  netmail.kludges = {"INTL 2:5020/100 2:5020/1", "MSGID: 2:5020/1 5f000004"};
  netmail.body = "Your link is set up. Mail flows.\r";
  // The same message twice: the second copy is a duplicate.
  kv::test::WriteBytes(
      node + "inbound/5f00a001.pkt",
      BuildPacket(kUplink, kUs, "UPLINK1", {welcome, reply, welcome, created, netmail}));

  TestMessage chat = Echo(kDownlink, "NODE.CHAT", "Downlink One", "All", "Evening chat", "6a000001",
                          "Anyone awake?");
  TestMessage test = Echo(kDownlink, "FIDO.TEST", "Downlink One", "All", "Downlink test",
                          "6a000002", "Testing from downlink one.");
  TestMessage unknown =
      Echo(kDownlink, "NOT.CARRIED", "Downlink One", "All", "Area nobody carries", "6a000003",
           "This link may not create areas: the message goes to BadArea.");
  // Only the zipped form belongs in inbound/, so the bare packet is written to a temporary
  // directory, which is removed when main returns, on the failure path too.
  kv::test::TempDir tmp;
  kv::test::WriteBytes(tmp / "6a00b002.pkt",
                       BuildPacket(kDownlink, kUs, "DOWN2", {chat, test, unknown}));
  std::string bundle = node + "inbound/00010002.mo0";
  // zip adds to an archive that already exists, so the bundle of an earlier run is removed first.
  // On a first run there is nothing to remove, and the result is ignored.
  std::remove(bundle.c_str());
  // -j stores the packet under its bare file name, without the temporary directory's path. The
  // WriteBytes call for the first packet has already created inbound/ if it was missing.
  std::string cmd = "zip -j -q -X " + bundle + " " + (tmp / "6a00b002.pkt");
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "zip failed\n");
    return 1;
  }

  TestMessage stray = Echo(kStranger, "FIDO.TEST", "Stranger", "All", "Not a link of ours",
                           "7b000001", "This node is no link of the area: Secure keeps it out.");
  kv::test::WriteBytes(node + "unsecure/7b00c003.pkt", BuildPacket(kStranger, kUs, "", {stray}));
  return 0;
}
