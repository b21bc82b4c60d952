// The text of the messages the node writes itself, through the real
// binary: posted files, the report file and the Echo Manager's help file
// with Unix, DOS and mixed line ends are stored with the one CR of FTN
// message text, and with Charset, 8-bit text carries its CHRS line.

#include <gtest/gtest.h>
#include <sys/time.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "build_info.h"
#include "ftn/msg_format.h"
#include "outbound/bundle_name.h"
#include "support/node.h"
#include "support/squish_reader.h"

namespace kv::test {
namespace {

// An empty part is found in any string, so a case that expects no CHRS line must check for its
// absence and not pass its empty kludge here.
bool Contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

// Node 2:5020/100 with link /1, one echo area and a netmail area.
void SetUpNode(const Node& node, const std::string& extra = "") {
  node.Write("kelvane.cfg",
             "Address 2:5020/100\n"
             "LogFile kelvane.log\n"
             "LogLevel 10\n"
             "Outbound out\n"
             "WorkDir work/\n"
             "Origin \"Test node\"\n"
             "PostingFile posting.cfg\n"
             "NetArea NETMAIL netmail/\n"
             "BadArea BAD msgbase/bad\n"
             "DupeArea DUPES msgbase/dupes\n"
             "EchoArea POSTS msgbase/posts 2:5020/1\n"
             "Link 2:5020/1 #secret $A ~\"Link Sysop\"\n" +
                 extra);
  // Replaces any compress.cfg already there, so a test with its own version has to write it after
  // this call.
  node.Write("compress.cfg", ExampleFile("compress.cfg"));
}

// A posting file of one daily block per text file, into `area`, dated
// days back so that POST takes it today.
void WritePosting(const Node& node, const std::string& area, const std::vector<std::string>& files,
                  const std::string& to = "All") {
  // The subject of each block is the file's name, which lets a test match a stored message to its
  // source. The value of to goes in unquoted, so a name with a space must bring its own quotes.
  std::string posting;
  for (const std::string& f : files)
    posting += "When Daily\nArea " + area + "\nFrom \"Sys Op\" 2:5020/100\nTo " + to + "\nSubj \"" +
               f + "\"\nText " + (node / f) + "\n";
  // Replaces the blocks of an earlier call, so the next POST sees only the new ones.
  node.Write("posting.cfg", posting);
  // Three days are 259200 seconds. The time is set after the write, since writing would make the
  // file's date today again.
  const time_t back = std::time(nullptr) - 3 * 86400;
  struct timeval tv[2] = {{back, 0}, {back, 0}};
  ::utimes((node / "posting.cfg").c_str(), tv);
}

// The closing lines of an echo post from 2:5020/100.
std::string EchoTrailer() {
  // Starts with a CR of its own: after text that ends in CR this makes a blank line, while after
  // "c\rd" it only ends the last line.
  return std::string("\r--- Kelvane ") + kVersion + "\r * Origin: Test node (2:5020/100)\r";
}

struct NetmailFile {
  MsgFileHeader header;
  std::string body;  // kludge lines and text, up to the closing NUL
};

// The *.msg files of `dir`, by number.
std::vector<NetmailFile> NetmailIn(const std::string& dir) {
  // Sorted by number and not by name, as 10.msg would otherwise come before 9.msg.
  std::vector<std::pair<unsigned long, std::string>> names;
  // Iterating over a missing directory would throw; an empty result lets the caller's count fail
  // with the log shown.
  if (!std::filesystem::exists(dir)) return {};
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    // The name must have something before .msg, and that must begin with a digit, because stoul
    // throws otherwise. For 12.msg it stops at the dot and gives 12.
    if (name.size() > 4 && name.substr(name.size() - 4) == ".msg")
      names.emplace_back(std::stoul(name), e.path().string());
  }
  std::sort(names.begin(), names.end());
  std::vector<NetmailFile> out;
  for (const auto& [n, path] : names) {
    const std::string all = ReadFile(path);
    NetmailFile f;
    EXPECT_TRUE(f.header.DecodeFrom(std::span<const uint8_t>(
        reinterpret_cast<const uint8_t*>(all.data()), MsgFileHeader::kEncodedSize)))
        << path;
    f.body = all.substr(MsgFileHeader::kEncodedSize);
    // Takes off one NUL only, so a further one would stay in the body and show up in comparisons
    // of the whole text.
    if (!f.body.empty() && f.body.back() == '\0') f.body.pop_back();
    out.push_back(f);
  }
  return out;
}

// The text after the kludge lines of a *.msg body.
std::string TextOf(const std::string& body) {
  // Each round steps over one line that starts with \x01, up to and including its CR, so kludge
  // lines must end in CR. "\x01A\r\x01B\rHi" moves pos to 3 and then 6, leaving "Hi". Kludges
  // below the first text line stay in.
  size_t pos = 0;
  while (pos < body.size() && body[pos] == '\x01') pos = body.find('\r', pos) + 1;
  return body.substr(pos);
}

TEST(PostedText, UnixDosAndMixedLineEndsBecomeOneCrEach) {
  Node node;
  SetUpNode(node);
  struct Case {
    const char* file;
    std::string content;
    std::string text;  // the stored text before the closing lines
  } cases[] = {
      {"cr.txt", "line one\rline two\r", "line one\rline two\r"},
      {"lf.txt", "line one\nline two\n", "line one\rline two\r"},
      {"crlf.txt", "line one\r\nline two\r\n", "line one\rline two\r"},
      {"mixed.txt", "a\nb\r\n\r\nc\rd", "a\rb\r\rc\rd"},
  };
  std::vector<std::string> files;
  for (const Case& c : cases) {
    node.Write(c.file, c.content);
    files.push_back(c.file);
  }
  WritePosting(node, "POSTS", files);
  const RunOutput out = node.Run({"POST"});
  ASSERT_EQ(out.status, 0) << out.screen;
  const std::vector<StoredMessage> area = ReadSquish(node / "msgbase/posts");
  // Stops the test on a wrong count, because the loop below uses the same index for cases and
  // would run past its end.
  ASSERT_EQ(area.size(), std::size(cases)) << node.Log();
  for (size_t i = 0; i < area.size(); ++i) {
    EXPECT_EQ(area[i].header.subject, cases[i].file);
    // In the mixed case CR LF CR LF must give two CRs, not four and not one: the blank line
    // between b and c is kept. The last line has no line end, and none is added beyond the one
    // that opens the trailer.
    EXPECT_EQ(area[i].text, cases[i].text + EchoTrailer()) << cases[i].file;
  }
}

TEST(PostedText, NetmailPostAndReportFileGetFtnLineEnds) {
  Node node;
  SetUpNode(node, "CreateList report.cfg\n");
  node.Write("note.txt", "Hello @tfname,\nsee you.\r\n");
  // Netmail needs an address as well as a name, so both go into the To line, with the quotes
  // around the name.
  WritePosting(node, "NETMAIL", {"note.txt"}, "\"Link Sysop\" 2:5020/1");
  node.Write("report.tpl", "Created today:\n@text");
  node.Write("report.cfg",
             "Area POSTS\nFrom \"Area Robot\" 2:5020/100\nTo Sysop\n"
             "Subj \"New areas\"\nText " +
                 (node / "report.tpl") + "\n");
  // These lines take the place of @text in the template, and the file is gone once the report is
  // posted.
  node.Write("crtreprt.$$$", "Area ONE created\r\nArea TWO created\r\n");
  const RunOutput out = node.Run({"POST"});
  ASSERT_EQ(out.status, 0) << out.screen;

  const std::vector<NetmailFile> net = NetmailIn(node / "netmail/");
  ASSERT_EQ(net.size(), 1u) << node.Log();
  // @tfname becomes the first word of "Link Sysop". The closing part has the tear line but no
  // Origin line, which is why EchoTrailer is not used.
  EXPECT_EQ(TextOf(net[0].body),
            std::string("Hello Link,\rsee you.\r\r--- Kelvane ") + kVersion + "\r");
  EXPECT_FALSE(Contains(net[0].body, "\n")) << net[0].body;

  EXPECT_FALSE(node.Exists("crtreprt.$$$"));
  const std::vector<StoredMessage> area = ReadSquish(node / "msgbase/posts");
  ASSERT_EQ(area.size(), 1u) << node.Log();
  // The template has no line end after @text; the last CR before the trailer is that of the report
  // file's own last line.
  EXPECT_EQ(area[0].text, "Created today:\rArea ONE created\rArea TWO created\r" + EchoTrailer());
}

TEST(PostedText, HelpFileOfTheEchoManagerGetsFtnLineEnds) {
  Node node;
  SetUpNode(node, "ManagerHelp help.txt\n");
  node.Write("help.txt", "Send %List\nfor the areas.\r\n");
  const RunOutput out = node.Run({"HAND", "2:5020/1", "%Help"});
  ASSERT_EQ(out.status, 0) << out.screen;
  const std::vector<NetmailFile> net = NetmailIn(node / "netmail/");
  ASSERT_EQ(net.size(), 1u) << node.Log();
  // Compares the beginning only, so that whatever the node adds below the help text does not
  // matter.
  EXPECT_EQ(TextOf(net[0].body).rfind("Send %List\rfor the areas.\r", 0), 0u) << net[0].body;
  EXPECT_FALSE(Contains(net[0].body, "\n")) << net[0].body;
  EXPECT_FALSE(Contains(net[0].body, "CHRS")) << "no Charset, no CHRS line";
}

TEST(Charset, EightBitTextOfOurOwnMessagesNamesItsCharset) {
  // Split in two because a hex escape takes in all hex digits that follow: "\x01C" would be the
  // single character 0x1C.
  const std::string chrs =
      "\x01"
      "CHRS: ";
  // The name is expected back as the configuration spells it, so utf-8 stays in lower case, while
  // the keyword itself may be in either case. The number after it is 4 for UTF-8 and 2 for the
  // others here.
  struct Case {
    const char* name;
    std::string keyword;  // the Charset line, or none
    std::string content;
    std::string kludge;  // the CHRS line expected, or none
  } cases[] = {
      {"CP866 8-bit", "Charset CP866\n", "\x8f\xe0\xa8\xa2\xa5\xe2\n", chrs + "CP866 2"},
      {"CP866 7-bit", "Charset CP866\n", "plain text\n", ""},
      {"UTF-8 8-bit", "charset utf-8\n", "caf\xc3\xa9\n", chrs + "utf-8 4"},
      {"LATIN-1", "Charset LATIN-1\n", "caf\xe9\n", chrs + "LATIN-1 2"},
      {"no keyword", "", "\x8f\xe0\xa8\xa2\xa5\xe2\n", ""},
  };
  for (const Case& c : cases) {
    Node node;
    // keyword is either empty or a whole line, so ManagerHelp starts a line of its own in both
    // cases.
    SetUpNode(node, c.keyword + "ManagerHelp help.txt\n");
    node.Write("text.txt", c.content);
    node.Write("help.txt", c.content);
    WritePosting(node, "POSTS", {"text.txt"});
    RunOutput out = node.Run({"POST"});
    ASSERT_EQ(out.status, 0) << c.name << "\n" << out.screen;
    const std::vector<StoredMessage> area = ReadSquish(node / "msgbase/posts");
    ASSERT_EQ(area.size(), 1u) << c.name;
    if (c.kludge.empty()) {
      EXPECT_FALSE(Contains(area[0].control, "CHRS")) << c.name << ": " << area[0].control;
    } else {
      // In the stored control text the next line's \x01 follows directly, with no CR between, so
      // the line must end at a \x01 or at the very end. A plain search for "CP866 2" would also
      // accept "CP866 21".
      EXPECT_TRUE(Contains(area[0].control, c.kludge + "\x01") ||
                  area[0].control.ends_with(c.kludge))
          << c.name << ": " << area[0].control;
    }

    // The same for an Echo Manager reply and a netmail post.
    WritePosting(node, "NETMAIL", {"text.txt"}, "\"Link Sysop\" 2:5020/1");
    out = node.Run({"POST"});
    ASSERT_EQ(out.status, 0) << c.name << "\n" << out.screen;
    out = node.Run({"HAND", "2:5020/1", "%Help"});
    ASSERT_EQ(out.status, 0) << c.name << "\n" << out.screen;
    const std::vector<NetmailFile> net = NetmailIn(node / "netmail/");
    // One is the posted text and the other the answer to %Help. Both carry the same content, so
    // the same check holds for both.
    ASSERT_EQ(net.size(), 2u) << c.name << "\n" << node.Log();
    for (const NetmailFile& m : net) {
      if (c.kludge.empty())
        EXPECT_FALSE(Contains(m.body, "CHRS")) << c.name << ": " << m.header.subject;
      else
        EXPECT_TRUE(Contains(m.body, c.kludge + "\r")) << c.name << ": " << m.header.subject;
    }
  }
}

// The KILL report: the lines of the killed bundles end in CR, and an
// 8-bit template gives the report its CHRS line.
TEST(Charset, KillReportNamesItsCharset) {
  Node node;
  SetUpNode(node,
            "Charset CP866\nKillTemplate kill.tpl\nManagerFromName Robot\n"
            "Link 2:5020/2 #other $A %7\n");
  node.Write("kill.tpl", "\x8f\xe0\xa8\xa2\xa5\xe2 @tname,\n@text-- @faddr\n");
  // The path is relative, since Write, Exists and node / all take it from the node's directory.
  // The name is computed for a bundle from our address to link 2.
  const std::string bundle =
      "out.sq/" + BundleBaseName({2, 5020, 100, 0}, {2, 5020, 2, 0}, 1) + ".mo0";
  node.Write(bundle, "old bundle");
  // Nine days back, set once the bundle is written, so that KILL finds it old.
  const time_t back = std::time(nullptr) - 9 * 86400;
  struct timeval tv[2] = {{back, 0}, {back, 0}};
  ::utimes((node / bundle).c_str(), tv);
  const RunOutput out = node.Run({"KILL"});
  ASSERT_EQ(out.status, 0) << out.screen;
  EXPECT_FALSE(node.Exists(bundle)) << node.Log();
  const std::vector<NetmailFile> net = NetmailIn(node / "netmail/");
  ASSERT_EQ(net.size(), 1u) << node.Log();
  EXPECT_EQ(net[0].header.subject, "Killed ArcMail report");
  EXPECT_TRUE(Contains(net[0].body,
                       "\x01"
                       "CHRS: CP866 2\r"))
      << net[0].body;
  const std::string text = TextOf(net[0].body);
  // Link 2 has no name in its Link line, so @tname falls back to SysOp.
  EXPECT_EQ(text.rfind("\x8f\xe0\xa8\xa2\xa5\xe2 SysOp,\r", 0), 0u) << text;
  // The template puts "--" right after @text, so this shows that the last bundle line brings its
  // own CR. @faddr includes the point, .0.
  EXPECT_TRUE(Contains(text, " bytes\r-- 2:5020/100.0\r")) << text;
  EXPECT_FALSE(Contains(text, "\n")) << text;
}

// Without Charset, and with it for 7-bit text, a post is what it was: the
// control lines hold the MSGID alone.
TEST(Charset, SevenBitPostsAreUnchanged) {
  for (const std::string keyword : {"", "Charset CP866\n"}) {
    Node node;
    SetUpNode(node, keyword);
    node.Write("text.txt", "plain\r");
    WritePosting(node, "POSTS", {"text.txt"});
    ASSERT_EQ(node.Run({"POST"}).status, 0);
    const std::vector<StoredMessage> area = ReadSquish(node / "msgbase/posts");
    ASSERT_EQ(area.size(), 1u);
    EXPECT_EQ(area[0].control.rfind("\x01MSGID: 2:5020/100.0 ", 0), 0u) << area[0].control;
    // Starts at 1 to skip the \x01 that opens the MSGID line; another one would mean a second
    // control line.
    EXPECT_EQ(area[0].control.find('\x01', 1), std::string::npos) << area[0].control;
  }
}

TEST(Charset, CheckAcceptsTheKeywordAndReportsOneWithoutAName) {
  Node node;
  SetUpNode(node, "Charset CP866\n");
  // Written after SetUpNode, which puts the example file there.
  node.Write("compress.cfg",
             "Archiver ZIP\nExtension zip\nIdent 0,504b0304\nAdd zip -9 -j -q %A %F\n"
             "Extract unzip -o -qq %A %F -d %P\nEnd\n");
  node.Write("posting.cfg", "");
  RunOutput out = node.Run({"CHECK"});
  EXPECT_EQ(out.status, 0) << out.screen;
  EXPECT_TRUE(Contains(out.screen, "Configuration: no problems")) << out.screen;

  // Kept aside because the next SetUpNode overwrites the file. Restoring it leaves the bare
  // Charset line as the only difference between the two checks.
  const std::string compress = node.Read("compress.cfg");
  SetUpNode(node, "Charset\n");  // line 13
  node.Write("compress.cfg", compress);
  out = node.Run({"CHECK"});
  EXPECT_EQ(out.status, 1) << out.screen;
  EXPECT_TRUE(Contains(out.screen, "kelvane.cfg line 13: Charset without a value, it is ignored"))
      << out.screen;
  // The count shows that the bare keyword is reported once and that nothing else is found.
  EXPECT_TRUE(Contains(out.screen, "Configuration: 1 problem(s)")) << out.screen;
}

}  // namespace
}  // namespace kv::test
