// The IN command end to end: packets and real bundles in a node directory.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "support/child_process.h"
#include "support/node.h"
#include "support/packet_builder.h"
#include "support/squish_reader.h"

namespace kv::test {
namespace {

// Both addresses share zone 2 and net 5020 and differ in the node, so the 5020/1 in the SEEN-BY
// and PATH lines below is the uplink.
const FtnAddress kUs{2, 5020, 100, 0};
const FtnAddress kUplink{2, 5020, 1, 0};

// FIDO.TEST is the one echo area set up here, linked to 2:5020/1; mail for another tag lands in
// BAD unless `extra` changes that. `extra` goes after the last line, so it has to be whole lines
// ending in a newline, such as "Secure\n".
std::string NodeConfig(const std::string& extra = "") {
  return "Address 2:5020/100\n"
         "LogFile kelvane.log\n"
         "LogLevel 6\n"
         "Outbound out\n"
         "WorkDir work/\n"
         "Inbound in/\n"
         "Duplicates 100\n"
         "AreaFile areas.cfg\n"
         "EchoPath msgbase/\n"
         "NetArea NETMAIL netmail/\n"
         "BadArea BAD msgbase/bad\n"
         "DupeArea DUPES msgbase/dupes\n"
         "EchoArea FIDO.TEST msgbase/fidotest 2:5020/1 2\n" +
         extra;
}

void SetUpNode(Node& node, const std::string& extra = "") {
  node.Write("kelvane.cfg", NodeConfig(extra));
  node.Write("compress.cfg", ExampleFile("compress.cfg"));
  node.Write("arc-unpack.sh", ExampleFile("arc-unpack.sh"));
  ::chmod((node / "arc-unpack.sh").c_str(), 0755);
  // Tests put packets, FIFOs and renamed bundles straight into in/, which fails in a missing
  // directory; writing a file there first puts the directory in place.
  node.Write("in/.keep", "");
}

// An empty `msgid` leaves the MSGID kludge out. Two calls with equal arguments give equal
// messages, which is how the first test makes its duplicate: "first" with 11111111, twice.
TestMessage Echo(const std::string& area, const std::string& subject, const std::string& msgid) {
  TestMessage m;
  m.area = area;
  m.subject = subject;
  if (!msgid.empty()) m.kludges = {"MSGID: 2:5020/1 " + msgid};
  m.body = "Text of " + subject + "\r";
  m.seenby = "5020/1";
  m.path = "5020/1";
  return m;
}

// Keeps the stored order, so comparing the result with a list checks the order of tossing too,
// unless the test sorts it first.
std::vector<std::string> Subjects(const std::vector<StoredMessage>& msgs) {
  std::vector<std::string> out;
  for (const StoredMessage& m : msgs) out.push_back(m.header.subject);
  return out;
}

bool Contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

// One packet carries five messages for four destinations: two new echo messages, a repeat of the
// first, one for an unknown area and one netmail. The order in the packet matters, because the
// repeat has to come after the message it repeats.
TEST(Toss, PacketGoesToAreasBadAreaDupeAreaAndNetmail) {
  Node node;
  SetUpNode(node);
  TestMessage net;
  net.to = "Sysop";
  net.subject = "private";
  net.dest = kUs;
  net.kludges = {"INTL 2:5020/100 2:5020/1", "MSGID: 2:5020/1 0000aaaa"};
  WriteBytes(
      node / "in/00000001.pkt",
      BuildPacket(kUplink, kUs, "",
                  {Echo("FIDO.TEST", "first", "11111111"), Echo("FIDO.TEST", "second", "22222222"),
                   Echo("FIDO.TEST", "first", "11111111"),
                   Echo("NO.SUCH.AREA", "lost?", "33333333"), net}));
  RunOutput out = node.Run({"IN"});
  ASSERT_EQ(out.status, 0) << out.screen;
  // 3 + 1 + 1 accounts for the five messages, so the netmail counts as tossed along with "first"
  // and "second".
  EXPECT_TRUE(Contains(out.screen, "Total: toss - 3, dupes - 1, bad - 1\r\n")) << out.screen;
  EXPECT_FALSE(node.Exists("in/00000001.pkt")) << "a tossed packet is deleted";

  std::vector<StoredMessage> area = ReadSquish(node / "msgbase/fidotest");
  EXPECT_EQ(Subjects(area), (std::vector<std::string>{"first", "second"}));
  ASSERT_EQ(area.size(), 2u);
  EXPECT_EQ(area[0].text, "Text of first\rSEEN-BY: 5020/1\r\x01PATH: 5020/1\r")
      << "the message is stored as it came; our address joins SEEN-BY and PATH on export";
  EXPECT_FALSE(Contains(area[0].control, "AREA:")) << "the area line is not stored";

  // Unlike the copy in the area itself, a message in the dupe base keeps its AREA line, which
  // still tells the area it was sent to.
  std::vector<StoredMessage> dupes = ReadSquish(node / "msgbase/dupes");
  ASSERT_EQ(dupes.size(), 1u);
  // The literal is split after \x01 because A is a hex digit: "\x01AREA" would be read as the
  // escape \x01A followed by REA.
  EXPECT_TRUE(Contains(dupes[0].control,
                       "\x01"
                       "AREA:FIDO.TEST"))
      << dupes[0].control;

  std::vector<StoredMessage> bad = ReadSquish(node / "msgbase/bad");
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(bad[0].header.subject, "lost?");
  EXPECT_TRUE(Contains(bad[0].control, "\x01Reason: Unknown area")) << bad[0].control;

  std::string msg = node.Read("netmail/1.msg");
  // The recipient's name sits at byte 36 of the stored netmail. Stopping here on a short file
  // keeps substr from throwing.
  ASSERT_GE(msg.size(), 190u);
  EXPECT_EQ(msg.substr(36, 5), "Sysop");
  std::string log = node.Log();
  // Echo sets neither sender nor recipient, so the names in this line are defaults of the packet
  // support code.
  EXPECT_TRUE(Contains(log,
                       "* Message in area NO.SUCH.AREA from Alice Sender to All (lost?) "
                       "moved to BadArea"))
      << log;
  EXPECT_TRUE(Contains(log, "** Reason: Unknown area NO.SUCH.AREA"));
}

// Packs a packet with each real archiver, places the result in in/ and lets IN unpack and toss it.
// The subject is the archiver's name, so the stored message shows which bundle it came from.
TEST(Toss, RealBundlesOfEveryExampleArchiver) {
  struct Case {
    const char* name;
    const char* program;
    std::string command;  // %B bundle, %P packet
    const char* bundle;
  } cases[] = {
      {"zip", "zip", "zip -j -q %B %P", "0000abcd.mo0"},
      {"arj", "arj", "arj a -e -y %B %P >/dev/null", "0000abcd.tu1"},
      {"7z", "7z", "7z a -bd -y %B %P >/dev/null", "0000abcd.we2"},
      {"arc", "arc", "cd $(dirname %P) && arc a %B $(basename %P) >/dev/null", "0000abcd.fr3"},
  };
  for (const Case& c : cases) {
    // `command -v` gives a non-zero status for a program the shell can't find. A missing archiver
    // fails the test instead of being skipped, and the loop still goes on to the others.
    if (std::system((std::string("command -v ") + c.program + " >/dev/null").c_str()) != 0) {
      ADD_FAILURE() << c.program << " is not installed (scripts/setup.sh installs it)";
      continue;
    }
    // A new node for each archiver keeps the area down to one message, so the comparison below can
    // be exact.
    Node node;
    SetUpNode(node);
    TempDir work;
    std::string pkt = work / "0000beef.pkt";
    WriteBytes(pkt, BuildPacket(kUplink, kUs, "", {Echo("FIDO.TEST", c.name, "")}));
    std::string bundle = work / "bundle";
    std::string cmd = c.command;
    // %B stands once in each command and is replaced once; %P stands twice in the arc command,
    // hence the loop after this. A command without %B would make replace throw std::out_of_range.
    cmd.replace(cmd.find("%B"), 2, bundle);
    while (cmd.find("%P") != std::string::npos) cmd.replace(cmd.find("%P"), 2, pkt);
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    // Some archivers add their own extension to a name that has none, so the result is either
    // `bundle` or, for instance, `bundle.zip`.
    std::string in_name = FileExists(bundle) ? bundle : bundle + "." + c.name;
    // The new extension is made of a day and a digit, so the name gives IN no hint of the archiver
    // that packed the bundle.
    std::rename(in_name.c_str(), (node / "in/").append(c.bundle).c_str());
    RunOutput out = node.Run({"IN"});
    EXPECT_EQ(out.status, 0) << c.name << "\n" << out.screen;
    EXPECT_EQ(Subjects(ReadSquish(node / "msgbase/fidotest")), std::vector<std::string>{c.name})
        << c.name << "\n"
        << out.screen;
    EXPECT_FALSE(node.Exists(std::string("in/") + c.bundle)) << c.name << ": unpacked bundle";
    EXPECT_TRUE(ListDir(node / "work").size() <= 1) << c.name << ": packets tossed";
  }
}

TEST(Toss, BadPacketsAreRenamedAndReported) {
  Node node;
  SetUpNode(node, "Secure\n");
  // Addressed to 1:1/1, which is not an address of this node. The packet is renamed whole, and its
  // message "x" must not show up in the area.
  WriteBytes(node / "in/0000dead.pkt",
             BuildPacket(kUplink, {1, 1, 1, 0}, "", {Echo("FIDO.TEST", "x", "")}));
  std::vector<uint8_t> damaged = BuildPacket(kUplink, kUs, "", {Echo("FIDO.TEST", "ok", "")});
  // Offset 58 is right behind the packet header, so the junk stands where the first message should
  // start. 58 is 3a in hex, the offset named in the report. The message "ok" after the junk is
  // still found.
  damaged.insert(damaged.begin() + 58, {'j', 'u', 'n', 'k'});
  WriteBytes(node / "in/0000beef.pkt", damaged);
  RunOutput out = node.Run({"IN"});
  EXPECT_EQ(out.status, 0);
  EXPECT_TRUE(Contains(out.screen,
                       "??? Inbound packet "
                       "in/0000dead.pkt - not for us\r\n"))
      << out.screen;
  EXPECT_TRUE(Contains(out.screen,
                       "??? Renamed to "
                       "in/0000dead.bkt for Your intervence"));
  EXPECT_TRUE(node.Exists("in/0000dead.bkt"));
  EXPECT_TRUE(Contains(out.screen, "in/0000beef.pkt is damaged, look near offset 3a"))
      << out.screen;
  EXPECT_TRUE(node.Exists("in/0000beef.bkt"));
  EXPECT_EQ(Subjects(ReadSquish(node / "msgbase/fidotest")), std::vector<std::string>{"ok"})
      << "messages of a damaged packet are tossed";
}

// A packet too short for its header used to be deleted without a word.
TEST(Toss, TenBytePacketIsDeletedSilently) {
  Node node;
  SetUpNode(node);
  // Ten bytes can't hold the 58-byte packet header, so there is no destination to check and no
  // message to toss.
  node.Write("in/0000cafe.pkt", "0123456789");
  RunOutput out = node.Run({"IN"});
  EXPECT_EQ(out.status, 0) << out.screen;
  // Both lines are expected on the screen and in the log, while the exit status stays 0.
  const std::string report =
      "??? Inbound packet in/0000cafe.pkt is damaged: shorter than a packet header";
  const std::string renamed = "??? Renamed to in/0000cafe.bkt for Your intervence";
  EXPECT_TRUE(Contains(out.screen, report)) << out.screen;
  EXPECT_TRUE(Contains(out.screen, renamed)) << out.screen;
  EXPECT_TRUE(Contains(node.Log(), report)) << node.Log();
  EXPECT_TRUE(Contains(node.Log(), renamed)) << node.Log();
  EXPECT_FALSE(node.Exists("in/0000cafe.pkt"));
  // The packet is kept under its new name with the content unchanged.
  EXPECT_EQ(node.Read("in/0000cafe.bkt"), "0123456789");
}

TEST(Toss, UnknownOrFailedBundlesStayOnDisk) {
  for (bool rename_bad : {false, true}) {
    Node node;
    SetUpNode(node, rename_bad ? "RenameBad\n" : "");
    // No archive type matches this text, so nothing is unpacked, and RenameBad makes no difference
    // to the file.
    node.Write("in/0000abcd.th0", "this is not an archive at all");
    // Starts with the zip signature, so the type is known and it is the unpacking that fails. The
    // text is a separate literal because b is a hex digit: "\x04broken" would be read with the
    // escape \x04b.
    node.Write("in/0000abce.sa0", std::string("PK\x03\x04", 4) + "broken zip");
    RunOutput out = node.Run({"IN"});
    EXPECT_EQ(out.status, 0) << out.screen;
    EXPECT_TRUE(Contains(out.screen, "??? Unknown archive type - in/0000abcd.th0")) << out.screen;
    EXPECT_TRUE(node.Exists("in/0000abcd.th0")) << "an unknown bundle is left alone";
    // Renaming turns sa0 into ba0 and depends on RenameBad, so exactly one of the two names exists
    // after each run.
    EXPECT_EQ(node.Exists("in/0000abce.sa0"), !rename_bad);
    EXPECT_EQ(node.Exists("in/0000abce.ba0"), rename_bad);
  }
}

TEST(Toss, PacketsOfBundlesNeverOverwriteWaitingPackets) {
  // Two bundles hold a packet of the same name, and a third one a packet
  // named like our backup packet from a node that is no link of the area.
  Node node;
  SetUpNode(node, "BatchUnArc\nSecure\n");
  TempDir work;
  struct Bundle {
    const char* bundle;
    const char* inner;
    FtnAddress from;
    const char* subject;
  } bundles[] = {{"00000001.mo0", "same.pkt", kUplink, "one"},
                 {"00000002.tu0", "same.pkt", kUplink, "two"},
                 {"00000003.we0", "kvbackup.pkt", {2, 5020, 9, 0}, "sneaky"}};
  for (const Bundle& b : bundles) {
    TestMessage m = Echo("FIDO.TEST", b.subject, "");
    // The message's origin follows the packet's sender. For "sneaky" both are 2:5020/9, which
    // FIDO.TEST doesn't list as a link, and with Secure set that message has to end in BAD.
    m.orig = b.from;
    // The second round overwrites same.pkt in `work`, so each packet has to be zipped before the
    // next one is built.
    WriteBytes(work / b.inner, BuildPacket(b.from, kUs, "", {m}));
    // -j stores the packet without its directory, so the first two bundles both unpack to a plain
    // same.pkt. These bundle names have an extension already, so zip adds none.
    std::string cmd = "zip -j -q " + (node / "in/") + b.bundle + " " + (work / b.inner);
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  RunOutput out = node.Run({"IN"});
  ASSERT_EQ(out.status, 0) << out.screen;
  std::vector<std::string> got = Subjects(ReadSquish(node / "msgbase/fidotest"));
  // The test doesn't depend on the order in which the bundles are unpacked.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two"})) << out.screen;
  EXPECT_EQ(Subjects(ReadSquish(node / "msgbase/bad")), std::vector<std::string>{"sneaky"})
      << "a packet from a bundle never passes for the backup packet";
}

TEST(Toss, AutoCreateWritesTheAreaFile) {
  Node node;
  // No EchoArea line names sci.physics, so AutoCreate has to make the area. The lower-case tag of
  // the message becomes SCI.PHYSICS in the area file, in the log and in the name of the message
  // base.
  SetUpNode(node, "AutoCreate\nLongAreaPath\n");
  WriteBytes(node / "in/00000001.pkt",
             BuildPacket(kUplink, kUs, "", {Echo("sci.physics", "new", "44444444")}));
  RunOutput out = node.Run({"IN"});
  ASSERT_EQ(out.status, 0) << out.screen;
  EXPECT_EQ(Subjects(ReadSquish(node / "msgbase/SCI.PHYSICS")), std::vector<std::string>{"new"});
  EXPECT_TRUE(Contains(node.Read("areas.cfg"), "EchoArea   SCI.PHYSICS "))
      << node.Read("areas.cfg");
  EXPECT_TRUE(Contains(node.Log(), "Echo Area SCI.PHYSICS created by node 2:5020/1.0"));
}

// Runs the node's kelvane with `args`, ended by the test when it has not
// finished within a minute (a run blocked on a FIFO would never end).
RunOutput RunBounded(const Node& node, const std::vector<std::string>& args) {
  ChildProcess p;
  // exec replaces the shell, so the process that `p` waits for is kelvane itself. The directory
  // and the arguments stand in single quotes and must not contain one.
  std::string command = "cd '" + node.dir() + "' && exec ./kelvane";
  for (const std::string& a : args) command += " '" + a + "'";
  RunOutput out;
  // When the process can't be started, the caller gets `out` as constructed, without screen
  // output.
  if (!p.Start({"sh", "-c", command}, node / "screen.txt")) return out;
  out.status = p.Wait(std::chrono::seconds(60));
  out.screen = node.Read("screen.txt");
  return out;
}

TEST(Toss, FifosAndDevicesAreNeverOpened) {
  Node node;
  SetUpNode(node);
  // Opening a FIFO for reading blocks until a writer appears, and here none does, so a single open
  // would hang the run. That is why this test uses RunBounded.
  for (const char* name : {"in/00000001.pkt", "in/00000002.mo0"})
    ASSERT_EQ(::mkfifo((node / name).c_str(), 0600), 0) << name;
  // A normal packet next to the FIFOs shows that the run goes on past them.
  WriteBytes(node / "in/00000003.pkt",
             BuildPacket(kUplink, kUs, "", {Echo("FIDO.TEST", "beside a fifo", "")}));
  RunOutput out = RunBounded(node, {"IN"});
  ASSERT_EQ(out.status, 0) << out.screen;
  EXPECT_EQ(Subjects(ReadSquish(node / "msgbase/fidotest")),
            std::vector<std::string>{"beside a fifo"});
  for (const char* name : {"in/00000001.pkt", "in/00000002.mo0"}) {
    EXPECT_TRUE(
        Contains(node.Log(), std::string("??? ") + name + " is not a regular file, left alone"))
        << node.Log();
    EXPECT_TRUE(node.Exists(name)) << name;
  }

  // A configuration that includes a device ends the run with a fatal
  // error naming it, instead of reading it for ever.
  node.Write("kelvane.cfg", NodeConfig("Include /dev/zero\n"));
  out = RunBounded(node, {"IN"});
  EXPECT_GT(out.status, 0) << out.screen;
  EXPECT_TRUE(Contains(out.screen, "/dev/zero")) << out.screen;
}

TEST(Toss, PacketCutInAMessageIsTossedAsFarAsItGoesAndKeptBad) {
  Node node;
  SetUpNode(node);
  std::vector<uint8_t> bytes =
      BuildPacket(kUplink, kUs, "",
                  {Echo("FIDO.TEST", "whole", "00000001"), Echo("FIDO.TEST", "cut", "00000002")});
  // Cut inside the text of the second message: no NUL, no packet end.
  const std::string marker = "Text of cut";
  // The marker occurs in the body of the second message alone, since the subject there is just
  // "cut".
  auto at = std::search(bytes.begin(), bytes.end(), marker.begin(), marker.end());
  ASSERT_NE(at, bytes.end());
  // Keeps "Text" and drops the rest, so the second message also loses its SEEN-BY and PATH lines.
  bytes.erase(at + 4, bytes.end());
  WriteBytes(node / "in/0000c0de.pkt", bytes);
  RunOutput out = node.Run({"IN"});
  ASSERT_EQ(out.status, 0) << out.screen;
  EXPECT_EQ(Subjects(ReadSquish(node / "msgbase/fidotest")),
            (std::vector<std::string>{"whole", "cut"}))
      << node.Log();
  EXPECT_TRUE(Contains(node.Log(), "in/0000c0de.pkt is damaged")) << node.Log();
  EXPECT_TRUE(node.Exists("in/0000c0de.bkt")) << "kept for the sysop";
}

// A hub's area may take more than 65 535 messages in one run: neither its
// statistics line nor the run's totals wrap.
TEST(Toss, CountsAboveSixteenBitsAreLoggedWhole) {
  Node node;
  SetUpNode(node);
  // 65537 is 65536 + 1, so a 16-bit counter would show 1.
  constexpr int kMessages = 65537;
  std::vector<TestMessage> msgs;
  msgs.reserve(kMessages);
  for (int i = 0; i < kMessages; ++i) {
    // Room for eight hex digits and the NUL. The ids run from 00000001 to 00010001 without a
    // repeat, so no message counts as a duplicate.
    char id[9];
    std::snprintf(id, sizeof id, "%08x", i + 1);
    TestMessage m = Echo("FIDO.TEST", "m", id);
    m.body = "x\r";
    msgs.push_back(std::move(m));
  }
  WriteBytes(node / "in/00010001.pkt", BuildPacket(kUplink, kUs, "", msgs));
  RunOutput out = node.Run({"IN"});
  ASSERT_EQ(out.status, 0) << out.screen;
  // With no dupes and no bad messages, the line ends right after the toss count.
  EXPECT_TRUE(Contains(out.screen, "Total: toss - 65537\r\n")) << out.screen;
  const std::string log = node.Log();
  const size_t stats = log.find("FIDO.TEST: toss - ");
  ASSERT_NE(stats, std::string::npos) << "no statistics line for the area";
  // Compares the line up to its newline, so a wrapped number or a further count would fail.
  EXPECT_EQ(log.substr(stats, log.find('\n', stats) - stats), "FIDO.TEST: toss - 65537");
  EXPECT_EQ(ReadSquish(node / "msgbase/fidotest").size(), 65537u);
}

}  // namespace
}  // namespace kv::test
