// Every command on a node whose areas are kept in JAM gives what it gives
// on the same node kept in Squish: the real binary runs each case twice,
// once with Squish areas and once with -$J on every area line (DefaultArea
// too), and what a sysop can see afterwards must agree: the messages each
// area holds (names, addresses, attributes, kludges, SEEN-BY, PATH, text,
// reply links, read back from the files of each format), every other file
// of the node (packets byte for byte, netmail, the area file), the log,
// the screen and the exit status. Only what must differ is set aside: the
// dates of the runs, the serials of messages made in a run, and, where a
// case says so, the format's names.

#include <fcntl.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "outbound/netmail_fixture.h"
#include "outbound/scan_fixture.h"
#include "run/msgid.h"
#include "support/area_view.h"
#include "support/editor_append.h"
#include "support/editor_lock.h"
#include "support/hex.h"
#include "support/jam_reader.h"
#include "support/node.h"
#include "support/packet_builder.h"

namespace kv::test {
namespace {

using Subjects = std::vector<std::string>;
using Runs = std::vector<RunOutput>;

bool Contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

AreaFormat OtherFormat(AreaFormat f) {
  return f == AreaFormat::kJam ? AreaFormat::kSquish : AreaFormat::kJam;
}

// A configuration text with its area lines (NetArea aside) kept in
// `format`.
std::string InFormat(const std::string& text, AreaFormat format) {
  if (format == AreaFormat::kSquish) return text;
  static const std::regex area_line(R"(^((Echo|Bad|Dupe|Local|Default)Area [^\n]*))",
                                    std::regex::multiline);
  return std::regex_replace(text, area_line, "$1 -$$J");
}

// Node 2:5020/100 with links /1 and /2, both reading FIDO.TEST and OTHER;
// FIDO.TEST keeps messages 30 days.
std::string NodeConfig() {
  return "Address 2:5020/100\n"
         "LogFile kelvane.log\n"
         "LogLevel 10\n"
         "Outbound out\n"
         "WorkDir work/\n"
         "Inbound in/\n"
         "Duplicates 100\n"
         "EchoPath msgbase/\n"
         "NetArea NETMAIL netmail/\n"
         "BadArea BAD msgbase/bad\n"
         "DupeArea DUPES msgbase/dupes\n"
         "EchoArea FIDO.TEST msgbase/fidotest -$d30 2:5020/1 2:5020/2\n"
         "EchoArea OTHER msgbase/other 2:5020/1 2:5020/2\n"  // line 13
         "LocalArea LOCAL msgbase/local\n"
         "Link 2:5020/1 #pw1\n"
         "Link 2:5020/2 #pw2\n";
}

TestMessage Echo(const std::string& area, const std::string& subject, const std::string& serial) {
  TestMessage m;
  m.area = area;
  m.subject = subject;
  m.kludges = {"MSGID: 2:5020/1 " + serial};
  m.body = "Text of " + subject + ".\r--- \r * Origin: Uplink (2:5020/1)\r";
  m.seenby = "5020/1 100";
  m.path = "5020/1";
  return m;
}

// The mail of most cases, from /1: a root message with kludges of every
// kind and a reply to it in FIDO.TEST, a duplicate of the root, one
// message in OTHER, one for an unknown area and a netmail for us.
std::vector<TestMessage> Mail() {
  TestMessage root = Echo("FIDO.TEST", "Root", "0000abcd");
  root.attribute = kAttrPrivate;
  root.kludges.insert(root.kludges.end(), {"PID: Editor 1.0", "TZUTC: 0300", "FLAGS DIR",
                                           "CHRS: CP866 2", "X-CUSTOM: kept as it came"});
  root.seenby = "5020/1 7 100";
  TestMessage reply = Echo("FIDO.TEST", "Re: Root", "0000abce");
  reply.kludges.push_back("REPLY: 2:5020/1 0000abcd");
  reply.to = "Alice Sender";
  TestMessage net;
  net.dest = kNode;
  net.to = "Node Sysop";
  net.subject = "private";
  net.kludges = {"INTL 2:5020/100 2:5020/1", "MSGID: 2:5020/1 0000aaaa"};
  return {
      root, reply, root, Echo("OTHER", "Other", "0000abcf"), Echo("NO.SUCH", "Lost", "0000abd0"),
      net};
}

void PutMail(const Node& node, const std::vector<TestMessage>& mail) {
  WriteBytes(node / "in/00000001.pkt", BuildPacket(kL1, kNode, "pw1", mail));
}

// Two messages from /1 in FIDO.TEST that arrived 60 days ago and were
// already sent on, as an earlier run left them.
void PutOldMessages(const Node& node, AreaFormat format) {
  for (const char* serial : {"00000001", "00000002"}) {
    AreaMessage m;
    m.local = false;
    m.origin = kL1;
    m.serial = serial;
    m.subject = "old " + std::string(serial);
    m.seenby = "5020/1 100";
    m.path = "5020/1";
    m.arrived = std::time(nullptr) - 60 * 86400;
    PutMessageInto(node / "msgbase/fidotest", "FIDO.TEST", m, format);
  }
}

// ---- a case, and what a run of it shows

using Runner = std::function<RunOutput(const Node&, AreaFormat, const std::vector<std::string>&)>;

// One run of a case: its arguments, lines added to kelvane.cfg (in the
// case's format) before it, and, for a step that acts while the run goes
// on (an editor, a lock), what runs it instead of Node::Run.
struct Step {
  std::vector<std::string> args;
  std::string add_lines;
  Runner runner;
};

Step Do(std::vector<std::string> args, std::string add_lines = "") {
  return {std::move(args), std::move(add_lines), {}};
}

struct Case {
  const char* name = "";
  std::string extra{};  // lines after NodeConfig(), area lines among them
  // Fills the node before the first run: packets, messages, files.
  std::function<void(const Node&, AreaFormat)> setup{};
  std::vector<Step> steps{};
  // What the runs must show on a node of either format, so that the two
  // agree on something worth comparing.
  std::function<void(const Node&, AreaFormat, const Runs&)> expect{};
  // Texts that must differ between the formats (CHECK's report, a damaged
  // base's): each match of a pattern is replaced before the comparison.
  std::vector<std::pair<std::string, std::string>> masks{};
  // The node holds a base of the other format on purpose.
  bool other_format_base = false;
};

// The FTS date strings of the moment of the run; the fixed date of the
// test's mail stays, so that a date read back wrong still shows.
std::string MaskRunDates(const std::string& s) {
  static const std::regex date(R"(\d\d [A-Z][a-z][a-z] \d\d  \d\d:\d\d:\d\d)");
  std::string out;
  size_t last = 0;
  for (auto it = std::sregex_iterator(s.begin(), s.end(), date); it != std::sregex_iterator();
       ++it) {
    out += s.substr(last, static_cast<size_t>(it->position()) - last);
    out += it->str() == "01 Jan 26  12:00:00" ? it->str() : "<date>";
    last = static_cast<size_t>(it->position() + it->length());
  }
  return out + s.substr(last);
}

// What two runs cannot share: the node's directory, the dates of the run,
// the serials of the MSGIDs the run gave, the names of the packets it
// made (they count from the time), and what the case masks.
std::string Normalized(std::string s, const Node& node, const Case& c) {
  for (size_t at; (at = s.find(node.dir())) != std::string::npos;)
    s.replace(at, node.dir().size(), "NODE/");
  s = MaskRunDates(s);
  static const std::regex own_msgid(R"(MSGID: 2:5020/100(\.\d+)? [0-9a-f]{8})");
  s = std::regex_replace(s, own_msgid, "MSGID: 2:5020/100 <serial>");
  static const std::regex packet(R"(\b[0-9a-f]{8}\.(out|pkt)\b)");
  s = std::regex_replace(s, packet, "<packet>.$1");
  for (const auto& [pattern, replacement] : c.masks)
    s = std::regex_replace(s, std::regex(pattern), replacement);
  return s;
}

// The log without the time stamps at the start of its lines.
std::string LogLines(const Node& node) {
  static const std::regex stamp(R"((^|\n)\d\d [A-Z][a-z][a-z] \d\d  \d\d:\d\d:\d\d )");
  return std::regex_replace(node.Exists("kelvane.log") ? node.Log() : "", stamp, "$1");
}

// The files of the bases of either format, which ViewArea reads.
bool IsBaseFile(const std::string& name) {
  for (const char* ext : {".sqd", ".sqi", ".sql", ".sqp", ".jhr", ".jdt", ".jdx", ".jlr", ".jdp"})
    if (EndsWith(name, ext)) return true;
  return false;
}

// Every file of the node but the program, its log and the bases, with its
// contents. The packets a run made are named by their order in their
// directory; the dates a run writes into packet headers (bytes 4 to 15)
// and into *.msg headers (the stamps at 176 to 183) are zeroed; the -$J of
// configuration lines is left out; journals, which name places in the
// bases, and the MSGID serial, which counts from the time, count by their
// names only.
std::map<std::string, std::string> OtherFiles(const Node& node, const Case& c) {
  static const std::regex jam_switch(R"( -\$J\b)");
  static const std::regex made_packet(R"((^|/)[0-9a-f]{8}\.(out|pkt)$)");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::recursive_directory_iterator(node.dir()))
    if (e.is_regular_file()) names.push_back(e.path().string().substr(node.dir().size()));
  std::sort(names.begin(), names.end());
  std::map<std::string, std::string> out;
  std::map<std::string, int> made;  // packets so far, by directory
  for (const std::string& name : names) {
    if (name == "kelvane" || name == "kelvane.log" || IsBaseFile(name)) continue;
    std::string key = name;
    if (std::regex_search(name, made_packet)) {
      const std::string dir = name.substr(0, name.rfind('/') + 1);
      key = dir + Format("<packet %d>", made[dir]++) + name.substr(name.rfind('.'));
    }
    if (EndsWith(name, ".jnl") || EndsWith(name, kMsgidSerialFile)) {
      out[key] = "(not compared)";
      continue;
    }
    std::string bytes = ReadFile(node / name);
    const bool packet = EndsWith(name, ".out") || EndsWith(name, ".pkt") || EndsWith(name, ".tkp");
    if (packet && bytes.size() >= 16) bytes.replace(4, 12, 12, '\0');
    if (EndsWith(name, ".msg") && bytes.size() >= 184) bytes.replace(176, 8, 8, '\0');
    std::string text = ReadableText(bytes);
    if (EndsWith(name, ".cfg")) text = std::regex_replace(text, jam_switch, "");
    out[key] = Normalized(text, node, c);
  }
  return out;
}

// The bases in `format` of the node's msgbase directory, by name without
// extension, with their messages.
std::map<std::string, std::string> Areas(const Node& node, AreaFormat format, const Case& c) {
  std::map<std::string, std::string> out;
  const std::string ext = format == AreaFormat::kJam ? ".jhr" : ".sqd";
  if (!node.Exists("msgbase")) return out;
  for (const std::string& name : ListDir(node / "msgbase")) {
    if (!EndsWith(name, ext)) continue;
    const std::string base = name.substr(0, name.size() - ext.size());
    out[base] = Normalized(DescribeArea(node / ("msgbase/" + base), format), node, c);
  }
  return out;
}

struct Observation {
  Runs runs;
  std::map<std::string, std::string> areas;
  std::map<std::string, std::string> files;
  std::string log;
};

Observation RunCase(const Case& c, AreaFormat format) {
  Node node;
  node.Write("kelvane.cfg", InFormat(NodeConfig() + c.extra, format));
  node.Write("compress.cfg", "");
  node.Write("in/.keep", "");
  if (c.setup) c.setup(node, format);
  Observation o;
  for (const Step& step : c.steps) {
    if (!step.add_lines.empty())
      node.Write("kelvane.cfg", node.Read("kelvane.cfg") + InFormat(step.add_lines, format));
    o.runs.push_back(step.runner ? step.runner(node, format, step.args) : node.Run(step.args));
  }
  SCOPED_TRACE(FormatName(format));
  if (c.expect) c.expect(node, format, o.runs);
  for (RunOutput& out : o.runs) out.screen = Normalized(out.screen, node, c);
  if (!c.other_format_base) {
    EXPECT_TRUE(Areas(node, OtherFormat(format), c).empty())
        << "a " << FormatName(OtherFormat(format)) << " base on a " << FormatName(format)
        << " node";
  }
  o.areas = Areas(node, format, c);
  o.files = OtherFiles(node, c);
  o.log = Normalized(LogLines(node), node, c);
  return o;
}

std::string Names(const std::map<std::string, std::string>& m) {
  std::string s;
  for (const auto& entry : m) s += entry.first + " ";
  return s;
}

// ---- what runs beside the binary

// Waits, bounded, until process `pid` has `path` open or has ended.
void WaitUntilOpen(pid_t pid, const std::string& path) {
  const std::filesystem::path want = std::filesystem::canonical(path);
  const std::string fds = Format("/proc/%d/fd", static_cast<int>(pid));
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < limit) {
    std::error_code ec;
    bool any = false;
    for (const auto& e : std::filesystem::directory_iterator(fds, ec)) {
      any = true;
      if (std::filesystem::read_symlink(e.path(), ec) == want) return;
    }
    if (!any) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// An editor holds the lock of FIDO.TEST's base when the run starts; once
// the run has the base open (and has read it), the editor appends its
// message and lets go. The run writes after it and must keep it.
RunOutput WithEditor(const Node& node, AreaFormat format, const std::vector<std::string>& args) {
  const std::string base = node / "msgbase/fidotest";
  int ready[2], go[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return {};
  if (::pipe2(go, O_CLOEXEC) != 0) return {};
  const pid_t editor = ::fork();
  if (editor == 0) {
    const bool ok = EditorAppendIn(format, base, "From the editor", [&] {
      char c = 'y';
      if (::write(ready[1], &c, 1) != 1 || ::read(go[0], &c, 1) != 1) ::_exit(2);
    });
    ::_exit(ok ? 0 : 1);
  }
  ::close(ready[1]);
  ::close(go[0]);
  char c = 'n';
  const bool locked = ::read(ready[0], &c, 1) == 1;
  EXPECT_TRUE(locked) << "the editor took its lock";
  const StartedRun run = node.Start(args);
  if (locked) {
    WaitUntilOpen(run.pid, BaseFileOf(format, base));
    EXPECT_EQ(::write(go[1], &c, 1), 1);
  }
  int status = -1;
  ::waitpid(editor, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the editor's update";
  ::close(ready[0]);
  ::close(go[1]);
  return Node::Finish(run);
}

// Another program holds the lock of FIDO.TEST's base for the whole run.
RunOutput WithBaseLocked(const Node& node, AreaFormat format,
                         const std::vector<std::string>& args) {
  EditorLock lock(BaseFileOf(format, node / "msgbase/fidotest"));
  EXPECT_TRUE(lock.locked());
  return node.Run(args);
}

// ---- the cases

void ExpectSubjects(const Node& node, AreaFormat format, const std::string& base,
                    const Subjects& want) {
  EXPECT_EQ(AreaSubjects(node / ("msgbase/" + base), format), want) << base << "\n"
                                                                    << LogLines(node);
}

// What went to `link` in the packets of the work outbound, open (.out) or
// closed for packing (.pkt), in the order they were made.
Subjects SentTo(const Node& node, const FtnAddress& link) {
  Subjects out;
  if (!node.Exists("out.sq")) return out;
  for (const std::string& name : ListDir(node / "out.sq")) {
    if (!EndsWith(name, ".out") && !EndsWith(name, ".pkt")) continue;
    const WrittenPacket p = ParseWrittenPacket(ReadBytes(node / ("out.sq/" + name)));
    EXPECT_TRUE(p.ok) << name;
    if (p.header.destination != link) continue;
    for (const WrittenMessage& m : p.messages) out.push_back(m.subject);
  }
  return out;
}

void PutMailOnly(const Node& node, AreaFormat) { PutMail(node, Mail()); }

void PutOldAndMail(const Node& node, AreaFormat f) {
  PutOldMessages(node, f);
  PutMail(node, Mail());
}

// Mail() tossed.
void ExpectTossed(const Node& node, AreaFormat f, const Runs& runs) {
  for (const RunOutput& r : runs) EXPECT_EQ(r.status, 0) << r.screen;
  ExpectSubjects(node, f, "fidotest", {"Root", "Re: Root"});
  ExpectSubjects(node, f, "other", {"Other"});
  ExpectSubjects(node, f, "dupes", {"Root"});
  ExpectSubjects(node, f, "bad", {"Lost"});
}

// FIDO.TEST's two messages linked: the reply under the root.
void ExpectLinked(const Node& node, AreaFormat f, const Runs&) {
  const std::vector<AreaMessageView> area = ViewArea(node / "msgbase/fidotest", f);
  ASSERT_EQ(area.size(), 2u);
  EXPECT_EQ(area[0].replies, std::vector<long>{1});
  EXPECT_EQ(area[1].reply_to, 0);
}

const std::vector<Case>& Table() {
  static const std::vector<Case> cases = {
      {.name = "IN", .setup = PutMailOnly, .steps = {Do({"IN"})}, .expect = ExpectTossed},
      {.name = "IN OUT",
       .setup = PutMailOnly,
       .steps = {Do({"IN", "OUT"})},
       .expect =
           [](const Node& node, AreaFormat f, const Runs& runs) {
             ExpectTossed(node, f, runs);
             EXPECT_EQ(SentTo(node, kL2), (Subjects{"Root", "Re: Root", "Other"}));
             EXPECT_EQ(SentTo(node, kL1), Subjects{});
           }},
      {.name = "OUT after IN",
       .setup =
           [](const Node& node, AreaFormat f) {
             PutMail(node, Mail());
             AreaMessage local;
             local.subject = "Written here";
             PutMessageInto(node / "msgbase/other", "OTHER", local, f);
           },
       .steps = {Do({"IN"}), Do({"OUT"})},
       .expect =
           [](const Node& node, AreaFormat, const Runs&) {
             EXPECT_EQ(SentTo(node, kL1), Subjects{"Written here"});
             EXPECT_EQ(SentTo(node, kL2), (Subjects{"Root", "Re: Root", "Written here", "Other"}));
           }},
      {.name = "RESCAN",
       .setup =
           [](const Node& node, AreaFormat f) {
             PutMailOnly(node, f);
             node.Write("areas.lst", "FIDO.TEST\r\n");
           },
       .steps = {Do({"IN", "OUT"}), Do({"-fareas.lst", "RESCAN", "5020/2"})},
       .expect =
           [](const Node& node, AreaFormat, const Runs&) {
             EXPECT_EQ(SentTo(node, kL2),
                       (Subjects{"Root", "Re: Root", "Other", "Root", "Re: Root"}));
           }},
      {.name = "POST",
       .extra = "PostingFile posting.cfg\n",
       .setup =
           [](const Node& node, AreaFormat) {
             node.Write("rules.txt", "The rules of @area.\r");
             const std::string block =
                 "\r\nFrom \"Sys Op\" 2:5020/100\r\nTo All\r\nSubj Rules\r\nText " +
                 node / "rules.txt" + "\r\n";
             node.Write("posting.cfg", "When Daily\r\nArea FIDO.TEST" + block +
                                           "When Daily\r\nArea LOCAL" + block);
             // Dated back, so that it was not processed today.
             const time_t back = std::time(nullptr) - 3 * 86400;
             struct timeval tv[2] = {{back, 0}, {back, 0}};
             ::utimes((node / "posting.cfg").c_str(), tv);
           },
       .steps = {Do({"POST", "OUT"})},
       .expect =
           [](const Node& node, AreaFormat f, const Runs&) {
             ExpectSubjects(node, f, "fidotest", {"Rules"});
             ExpectSubjects(node, f, "local", {"Rules"});
             EXPECT_EQ(SentTo(node, kL1), Subjects{"Rules"});
           }},
      {.name = "carbon copies",
       .extra = "LocalArea PERSONAL msgbase/personal\n"
                "EchoArea TRASH msgbase/trash\n"
                "CarbonCopy Node_Sysop PERSONAL\n"
                "CarbonMove Spammer TRASH From\n",
       .setup =
           [](const Node& node, AreaFormat) {
             TestMessage to_us = Echo("FIDO.TEST", "For the sysop", "0000bbb1");
             to_us.to = "Node_Sysop";
             TestMessage spam = Echo("FIDO.TEST", "Buy now", "0000bbb2");
             spam.from = "Spammer";
             PutMail(node, {to_us, spam, Echo("FIDO.TEST", "Plain", "0000bbb3")});
           },
       .steps = {Do({"IN", "OUT"})},
       .expect =
           [](const Node& node, AreaFormat f, const Runs&) {
             ExpectSubjects(node, f, "fidotest", {"For the sysop", "Plain"});
             ExpectSubjects(node, f, "personal", {"For the sysop"});
             ExpectSubjects(node, f, "trash", {"Buy now"});
           }},
      {.name = "backup packet of a damaged base",
       .setup =
           [](const Node& node, AreaFormat f) {
             PutMailOnly(node, f);
             node.Write(BaseFileOf(f, "msgbase/fidotest"), std::string(100, 'x'));
           },
       .steps = {Do({"IN"})},
       .expect =
           [](const Node& node, AreaFormat f, const Runs&) {
             Subjects backed_up;
             const WrittenPacket p =
                 ParseWrittenPacket(ReadBytes(node / "work/kvbackup-2-5020-1-0.tkp"));
             EXPECT_TRUE(p.ok);
             for (const WrittenMessage& m : p.messages) backed_up.push_back(m.subject);
             EXPECT_EQ(backed_up, (Subjects{"Root", "Re: Root", "Root"}));
             ExpectSubjects(node, f, "other", {"Other"});
             EXPECT_TRUE(Contains(LogLines(node), "\nBackUp: Area FIDO.TEST is corrupted\n"))
                 << LogLines(node);
           },
       // What does not hold is said in the format's terms.
       .masks =
           {{R"(the (base|fixed) header of msgbase/fidotest\.(sqd|jhr) does not hold \([^)]*\))",
             "the header of the base does not hold"}}},
      // A lock held for longer than an editor's update: the run waits for
      // it (ten seconds at the open, ten at the commit), then keeps the
      // packet for a later run instead of putting the messages anywhere
      // else, LockedAreaBehavior BackUp or not (that setting is for a base
      // that cannot be opened). The run after it stores them.
      {.name = "a base locked by another program",
       .extra = "LockedAreaBehavior BackUp\n",
       .setup = PutOldAndMail,
       .steps = {{{"IN"}, "", WithBaseLocked}, Do({"IN"})},
       .expect =
           [](const Node& node, AreaFormat f, const Runs&) {
             const std::string log = LogLines(node);
             EXPECT_TRUE(Contains(log,
                                  "\n??? Area FIDO.TEST is locked by another program, 2 messages "
                                  "wait for a later run\n??? Packet in/00000001.pkt is kept for a "
                                  "later run\n"))
                 << log;
             ExpectSubjects(node, f, "fidotest",
                            {"old 00000001", "old 00000002", "Root", "Re: Root"});
             ExpectSubjects(node, f, "dupes", {"Root"});
             ExpectSubjects(node, f, "other", {"Other"});
             EXPECT_FALSE(node.Exists("in/00000001.pkt"));
           }},
      {.name = "AutoCreate",
       .extra = "AutoCreate\nAreaFile areas.cfg\nDefaultArea DEFAULT msgbase/default -$b50\n",
       .setup = PutMailOnly,
       .steps = {Do({"IN", "OUT"})},
       .expect =
           [](const Node& node, AreaFormat f, const Runs&) {
             ExpectSubjects(node, f, "bad", {});
             const std::string areas = node.Read("areas.cfg");
             EXPECT_TRUE(Contains(areas, "EchoArea   NO.SUCH ")) << areas;
             EXPECT_EQ(Contains(areas, " -$J"), f == AreaFormat::kJam) << areas;
             EXPECT_TRUE(Contains(node.Log(), "Echo Area NO.SUCH created by node 2:5020/1.0"))
                 << node.Log();
           }},
      {.name = "SERV %Rescan",
       .extra = "ManagerName EchoManager\nManagerReScan\n",
       .setup =
           [](const Node& node, AreaFormat f) {
             PutMailOnly(node, f);
             NetmailFields request;
             request.orig = kL2;
             request.dest = kNode;
             request.from = "Downlink Sysop";
             request.to = "EchoManager";
             request.subject = "pw2";
             request.text = "%Rescan FIDO.TEST\r";
             WriteMsg(node / "netmail/1.msg", request);
           },
       .steps = {Do({"IN", "OUT"}), Do({"SERV"})},
       .expect =
           [](const Node& node, AreaFormat, const Runs&) {
             EXPECT_EQ(SentTo(node, kL2),
                       (Subjects{"Root", "Re: Root", "Other", "Root", "Re: Root"}))
                 << LogLines(node);
           }},
      {
          .name = "an editor appends while the toss runs",
          .setup = PutOldAndMail,
          .steps = {{{"IN"}, "", WithEditor}},
          .expect =
              [](const Node& node, AreaFormat f, const Runs&) {
                ExpectSubjects(
                    node, f, "fidotest",
                    {"old 00000001", "old 00000002", "From the editor", "Root", "Re: Root"});
              },
      },
      {.name = "CHECK finds a base of the other format",
       .setup =
           [](const Node& node, AreaFormat f) {
             PutMessageInto(node / "msgbase/other", "OTHER", AreaMessage{}, OtherFormat(f));
           },
       .steps = {Do({"CHECK"})},
       .expect =
           [](const Node&, AreaFormat f, const Runs& runs) {
             const std::string want =
                 f == AreaFormat::kJam
                     ? "area OTHER is kept in JAM, but msgbase/other.sqd holds a Squish base of it"
                     : "area OTHER is kept in Squish, but msgbase/other.jhr holds a JAM base of "
                       "it";
             EXPECT_EQ(runs[0].status, 1) << runs[0].screen;
             EXPECT_TRUE(Contains(runs[0].screen, "kelvane.cfg line 13: " + want))
                 << runs[0].screen;
           },
       .masks = {{R"(\bJAM\b|\bSquish\b)", "<format>"}, {R"(\.(jhr|sqd)\b)", ".<base>"}},
       .other_format_base = true},
      {.name = "PURGE",
       .setup = PutOldAndMail,
       .steps = {Do({"IN"}), Do({"PURGE"})},
       .expect =
           [](const Node& node, AreaFormat f, const Runs&) {
             ExpectSubjects(node, f, "fidotest", {"Root", "Re: Root"});
             EXPECT_TRUE(Contains(node.Log(), "Purge FIDO.TEST: 4 -> 2")) << node.Log();
             if (f == AreaFormat::kJam) {
               EXPECT_EQ(ReadJam(node / "msgbase/fidotest").size(), 2u) << "the base is packed";
             }
           },
       // The sizes of the base files before and after are the format's.
       .masks = {{R"(\d+K -> \d+K, \d+%)", "<sizes>"}}},
      {.name = "BAD",
       .setup = PutMailOnly,
       .steps = {Do({"IN"}), Do({"BAD"}, "EchoArea NO.SUCH msgbase/nosuch 2:5020/1\n")},
       .expect =
           [](const Node& node, AreaFormat f, const Runs&) {
             ExpectSubjects(node, f, "bad", {});
             ExpectSubjects(node, f, "nosuch", {"Lost"});
           }},
      {.name = "UNTOSS with UnTossKill",
       .extra = "UnTossDir untoss Kill\n",
       .setup =
           [](const Node& node, AreaFormat f) {
             PutMailOnly(node, f);
             node.Write("areas.lst", "FIDO.TEST\r\n");
           },
       .steps = {Do({"IN"}), Do({"-fareas.lst", "UNTOSS"})},
       .expect =
           [](const Node& node, AreaFormat f, const Runs&) {
             ExpectSubjects(node, f, "fidotest", {});
             ExpectSubjects(node, f, "other", {"Other"});
             EXPECT_TRUE(node.Exists("untoss/20260101/Alice_Se.000")) << LogLines(node);
             EXPECT_TRUE(node.Exists("untoss/20260101/Alice_Se.001")) << LogLines(node);
           }},
      {.name = "LINK",
       .setup = PutMailOnly,
       .steps = {Do({"IN"}), Do({"LINK"})},
       .expect = ExpectLinked},
      {.name = "LINKF",
       .setup = PutMailOnly,
       .steps = {Do({"IN"}), Do({"LINKF"})},
       .expect = ExpectLinked},
  };
  return cases;
}

class JamLikeSquish : public ::testing::TestWithParam<size_t> {};

TEST_P(JamLikeSquish, TheCommandShowsTheSame) {
  const Case& c = Table()[GetParam()];
  const Observation squish = RunCase(c, AreaFormat::kSquish);
  const Observation jam = RunCase(c, AreaFormat::kJam);
  ASSERT_EQ(squish.runs.size(), jam.runs.size());
  for (size_t i = 0; i < squish.runs.size(); ++i) {
    EXPECT_EQ(squish.runs[i].status, jam.runs[i].status) << "run " << i;
    EXPECT_EQ(squish.runs[i].screen, jam.runs[i].screen) << "run " << i;
  }
  EXPECT_EQ(Names(squish.areas), Names(jam.areas));
  for (const auto& [name, messages] : squish.areas) {
    const auto it = jam.areas.find(name);
    if (it != jam.areas.end()) {
      EXPECT_EQ(messages, it->second) << "area " << name;
    }
  }
  EXPECT_EQ(Names(squish.files), Names(jam.files));
  for (const auto& [name, contents] : squish.files) {
    const auto it = jam.files.find(name);
    if (it != jam.files.end()) {
      EXPECT_EQ(contents, it->second) << "file " << name;
    }
  }
  EXPECT_EQ(squish.log, jam.log);
}

// The case's name in letters and digits.
std::string CaseName(const ::testing::TestParamInfo<size_t>& info) {
  std::string name;
  for (const char* p = Table()[info.param].name; *p != '\0'; ++p) {
    if (std::isalnum(static_cast<unsigned char>(*p)))
      name += *p;
    else if (*p == ' ' && p[1] != '\0')
      name += '_';
  }
  return name;
}

// Every case of the table.
std::vector<size_t> AllCases() {
  std::vector<size_t> out(Table().size());
  for (size_t i = 0; i < out.size(); ++i) out[i] = i;
  return out;
}

INSTANTIATE_TEST_SUITE_P(Commands, JamLikeSquish, ::testing::ValuesIn(AllCases()), CaseName);

}  // namespace
}  // namespace kv::test
