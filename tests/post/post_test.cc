// POST and the report post on a real node: the messages posted into echo
// areas and as *.msg, read back field by field; schedules, the once-a-day
// rule, keywords, and the report file.

#include "post/post.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>

#include "build_info.h"
#include "ftn/msg_format.h"
#include "maint/maint_node.h"
#include "run/text.h"

namespace kv::test {
namespace {

// Local noon of a day.
time_t Noon(int year, int month, int day) {
  // tm counts years from 1900 and months from 0, so 10 June 2024 becomes 124, 5, 10. With tm_isdst
  // at -1, mktime works out daylight saving itself.
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

// Keeps the run alive as long as the inputs built from it. Moving the unique_ptr leaves the
// NodeRun where it is, so whatever `in` refers to inside it stays valid.
struct Posting {
  std::unique_ptr<NodeRun> run;
  PostInputs in;
};

// A `now` of 0 leaves the run's clock alone; any other value replaces the time before the inputs
// are used.
Posting Poster(const MaintNode& node, uint16_t commands = kCmdPost,
               PostMode mode = PostMode::kNormal, time_t now = 0) {
  auto r = node.Run(commands);
  if (now != 0) r->clock.SetNow(now);
  PostInputs in{r->run.io(),      r->cfg,          *r->base,        *r->netmail, r->msgid,
                r->run.echo_list, node.dir.path(), r->run.work_dir, commands,    mode};
  return Posting{std::move(r), in};
}

// One complete run per call: the Posting is destroyed on return, before the caller looks at the
// node's files.
PostResult Post(const MaintNode& node, PostMode mode = PostMode::kNormal, time_t now = 0,
                uint16_t commands = kCmdPost) {
  Posting p = Poster(node, commands, mode, now);
  return RunPost(p.in);
}

struct MsgFile {
  std::string name;
  MsgFileHeader header;
  std::string rest;  // kludges and text, without the NUL
};

std::vector<MsgFile> Netmail(const MaintNode& node) {
  std::vector<MsgFile> out;
  for (const std::string& name : ListDir(node.dir / "net")) {
    // The length is tested first because size() - 4 would wrap for a shorter name.
    if (name.size() < 4 || name.substr(name.size() - 4) != ".msg") continue;
    std::vector<uint8_t> b = ReadBytes(node.dir / ("net/" + name));
    MsgFile m;
    m.name = name;
    m.header.DecodeFrom(b);
    // The text starts right behind the 190-byte header, so the file must be at least that long.
    // Trailing NULs are dropped to let tests compare the end of the text directly.
    m.rest.assign(b.begin() + 190, b.end());
    while (!m.rest.empty() && m.rest.back() == '\0') m.rest.pop_back();
    out.push_back(m);
  }
  return out;
}

// The leading CR comes on top of the one that ends the text, which leaves an empty line above the
// tear line.
const std::string kTear = Format("\r--- Kelvane %s\r", kVersion);

// Configures the node with a posting file of `text`, in which "@/" stands
// for the node directory.
void WritePosting(MaintNode& node, std::string text) {
  node.Configure("PostingFile " + node.dir.path() + "posting.cfg\r\n");
  // The directory path ends in a slash, so it replaces both characters. Keywords such as @area do
  // not match and reach the posting code unchanged.
  for (size_t at = text.find("@/"); at != std::string::npos; at = text.find("@/", at))
    text.replace(at, 2, node.dir.path());
  WriteFile(node.dir / "posting.cfg", text);
}

TEST(Post, EchoBlockPostsOneMessage) {
  MaintNode node;
  WriteFile(node.dir / "rules.txt", "Dear @tname,\rRead the rules of @area.\r");
  WritePosting(node,
               "; the weekly rules\r\n"
               "When Daily\r\n"
               "Area A\r\n"
               "From \"Sys Op\" 2:5020/100.1\r\n"
               "To All\r\n"
               "Subj \"Rules of @area\"\r\n"
               "Origin My own origin text\r\n"
               "Text @/rules.txt\r\n");
  // Without this the file would be dated today and a normal run would post nothing.
  node.AgeFile("posting.cfg", 2);
  const time_t before = std::time(nullptr);
  {
    // The block ends the run before the area and the work files are read.
    Posting p = Poster(node, kCmdPost | kCmdOut);
    EXPECT_EQ(RunPost(p.in), PostResult::kPosted);
  }
  const std::vector<StoredMessage> a = node.Area("a");
  ASSERT_EQ(a.size(), 1u);
  const StoredMessage& m = a[0];
  EXPECT_EQ(m.header.from, "Sys Op");
  EXPECT_EQ(m.header.to, "All");
  EXPECT_EQ(m.header.subject, "Rules of A");
  EXPECT_EQ(m.header.attributes & kAttrLocal, kAttrLocal);
  // The origin is the From line's address with its point; the destination is the same node with
  // point 0.
  EXPECT_EQ(m.header.origin, (FtnAddress{2, 5020, 100, 1}));
  EXPECT_EQ(m.header.destination, (FtnAddress{2, 5020, 100, 0}));
  EXPECT_GE(m.header.date_written, StampOf(before) - 2);
  EXPECT_EQ(m.header.date_arrived, m.header.date_written);
  EXPECT_EQ(m.header.fts_date.size(), 19u);
  const std::string msgid = "\x01MSGID: 2:5020/100.1 ";
  // The control data is exactly one MSGID line: the address followed by eight lower-case hex
  // digits, with nothing after them.
  ASSERT_EQ(m.control.size(), msgid.size() + 8) << m.control;
  EXPECT_EQ(m.control.substr(0, msgid.size()), msgid);
  EXPECT_EQ(m.control.find_first_not_of("0123456789abcdef", msgid.size()), std::string::npos);
  EXPECT_EQ(m.text, "Dear All,\rRead the rules of A.\r" + kTear +
                        " * Origin: My own origin text (2:5020/100.1)\r");
  EXPECT_TRUE(node.Logged("Post message to area A"));
  EXPECT_TRUE(node.Logged("Message's Subj is \"Rules of A\""));
  // The posted area is scanned in the same run; the file is dated today.
  EXPECT_EQ(ReadFile(node.dir / "work/echolog.$$$"), "A\r\n");
  // The file was aged above, so this result shows that the first post dated it today.
  EXPECT_EQ(Post(node), PostResult::kNothingPosted) << "once a day";
}

TEST(Post, NetmailBlockWritesOneMessagePerRecipient) {
  MaintNode node;
  WriteFile(node.dir / "note.txt", "Hi @tfname\r");
  WritePosting(node,
               "When Daily\r\n"
               "Area NETMAIL\r\n"
               "From \"Sys Op\"\r\n"
               "To \"Joe Doe\" 2:5020/7\r\n"
               "To \"Ann Smith\" 2:5020/8.1\r\n"
               "Subj Hello\r\n"
               "Flags Pvt k/s Dir IMM\r\n"
               "Text @/note.txt\r\n");
  // Forced, because the posting file was written a moment ago and a normal run would skip it.
  ASSERT_EQ(Post(node, PostMode::kForce), PostResult::kPosted);
  std::vector<MsgFile> msgs = Netmail(node);
  ASSERT_EQ(msgs.size(), 2u);
  // Descending by recipient, to match kWant: "Joe Doe" sorts after "Ann Smith". The directory's
  // order is not relied on.
  std::sort(msgs.begin(), msgs.end(),
            [](const MsgFile& a, const MsgFile& b) { return a.header.to > b.header.to; });
  const struct {
    const char* to;
    uint16_t dest_node;
    const char* first;
  } kWant[] = {{"Joe Doe", 7, "Joe"}, {"Ann Smith", 8, "Ann"}};
  for (size_t i = 0; i < 2; ++i) {
    const MsgFile& m = msgs[i];
    EXPECT_EQ(m.header.to, kWant[i].to);
    EXPECT_EQ(m.header.from, "Sys Op");
    EXPECT_EQ(m.header.subject, "Hello");
    EXPECT_EQ(m.header.dest_node, kWant[i].dest_node);
    EXPECT_EQ(m.header.orig_node, 100) << "a From line without address: the area's address";
    // Pvt and k/s become attribute bits, while Dir and IMM have none here and go into the FLAGS
    // line in upper case. The local bit is set without being asked for.
    EXPECT_EQ(m.header.attribute, kAttrLocal | kAttrPrivate | kAttrKillSent);
    // The literal is split because F is a hex digit: "\x01FLAGS" would be read as the escape
    // \x01F.
    EXPECT_NE(m.rest.find("\x01"
                          "FLAGS DIR IMM\r"),
              std::string::npos)
        << m.rest;
    // A tear line, and no origin line without an Origin line.
    const std::string text = std::string("Hi ") + kWant[i].first + "\r" + kTear;
    // Guards the subtraction below, which would wrap if the text were longer than the rest.
    ASSERT_GE(m.rest.size(), text.size());
    EXPECT_EQ(m.rest.substr(m.rest.size() - text.size()), text) << m.rest;
  }
  // After the sort, index 1 is Ann Smith at 2:5020/8.1. Her point number travels in TOPT, as the
  // header check above covers only the node.
  EXPECT_NE(msgs[1].rest.find("\x01TOPT 1\r"), std::string::npos);
}

TEST(Post, Schedules) {
  // kForce lifts the once-a-day rule but not the schedule, and kDaily takes Daily blocks only,
  // even when a Weekly or Monthly day matches. Weekly accepts names and numbers, with 3 for
  // Wednesday and 7 for Sunday; Monthly lists days of the month. An unknown word such as Hourly
  // never matches.
  const struct {
    const char* when;
    time_t now;
    PostMode mode;
    bool posted;
  } kCases[] = {
      {"Weekly Mon 3", Noon(2024, 6, 10), PostMode::kForce, true},   // Monday
      {"Weekly Mon 3", Noon(2024, 6, 12), PostMode::kForce, true},   // Wednesday
      {"Weekly Mon 3", Noon(2024, 6, 11), PostMode::kForce, false},  // Tuesday
      {"Weekly monday", Noon(2024, 6, 10), PostMode::kForce, true},
      {"Weekly 7", Noon(2024, 6, 16), PostMode::kForce, true},   // Sunday
      {"Weekly 7", Noon(2024, 6, 10), PostMode::kForce, false},  // Monday
      {"Monthly 1 15", Noon(2024, 6, 15), PostMode::kForce, true},
      {"Monthly 1 15", Noon(2024, 6, 1), PostMode::kForce, true},
      {"Monthly 1 15", Noon(2024, 6, 16), PostMode::kForce, false},
      {"daily", Noon(2024, 6, 16), PostMode::kDaily, true},
      {"Weekly Mon", Noon(2024, 6, 10), PostMode::kDaily, false},
      {"Monthly 10", Noon(2024, 6, 10), PostMode::kDaily, false},
      {"Hourly", Noon(2024, 6, 10), PostMode::kForce, false},
  };
  for (const auto& c : kCases) {
    // A new node for each case, so the area holds only what this case posted.
    MaintNode node;
    WriteFile(node.dir / "t.txt", "Text\r");
    WritePosting(node, std::string("When ") + c.when + "\r\nArea A\r\nText @/t.txt\r\n");
    const PostResult r = Post(node, c.mode, c.now);
    EXPECT_EQ(r == PostResult::kPosted, c.posted) << c.when << " " << c.now;
    // Checks the area as well, so that a result without a message, or a message without the
    // result, is noticed.
    EXPECT_EQ(node.Area("a").size(), c.posted ? 1u : 0u) << c.when;
  }
}

TEST(Post, ProcessedAtMostOnceADayUnlessForced) {
  MaintNode node;
  WriteFile(node.dir / "t.txt", "Text\r");
  WritePosting(node, "When Daily\r\nArea A\r\nText @/t.txt\r\n");
  EXPECT_EQ(Post(node), PostResult::kNothingPosted) << "written today";
  EXPECT_EQ(Post(node, PostMode::kForce), PostResult::kPosted);
  // One day back is enough to make the file due again.
  node.AgeFile("posting.cfg", 1);
  EXPECT_EQ(Post(node), PostResult::kPosted);
  EXPECT_EQ(Post(node), PostResult::kNothingPosted) << "dated today by the post before";
  // One message from the forced run and one from the run after aging; the two normal runs on a
  // file dated today added none.
  EXPECT_EQ(node.Area("a").size(), 2u);
  EXPECT_EQ(ReadFile(node.dir / "posting.cfg"),
            "When Daily\r\nArea A\r\nText " + node.dir.path() + "t.txt\r\n")
      << "dating the file leaves its text as it was";
}

TEST(Post, IncorrectKeywordsAndMissingTextFiles) {
  MaintNode node;
  const std::string path = node.dir / "posting.cfg";
  WritePosting(node,
               "; comment\r\n"
               "When Daily\r\n"
               "area A\r\n"
               "Area A\r\n"
               "Text @/missing.txt\r\n");
  testing::internal::CaptureStdout();
  const PostResult r = Post(node, PostMode::kForce);
  const std::string screen = testing::internal::GetCapturedStdout();
  EXPECT_EQ(r, PostResult::kNothingPosted);
  EXPECT_NE(screen.find("Incorrect keyword area in " + path + " (line 3)\r\n"), std::string::npos)
      << screen;
  EXPECT_TRUE(node.Logged("POST failed: file " + node.dir.path() + "missing.txt not found"));
  EXPECT_TRUE(node.Area("a").empty());
}

TEST(Post, OriginTextsAndTearLine) {
  // Unquoted origin text runs to the end of the line, losing leading blanks but keeping inner
  // ones; quoted text ends at the closing quote. Without an Origin line an echo message gets the
  // default origin, unlike netmail. The last case changes the tear line only.
  const struct {
    const char* lines;
    const char* trailer_end;
  } kCases[] = {
      {"Origin   Many   blanks here\r\n", " * Origin: Many   blanks here (2:5020/100)\r"},
      {"Origin \"Quoted one\" not this\r\n", " * Origin: Quoted one (2:5020/100)\r"},
      {"", " * Origin: Velmora test node (2:5020/100)\r"},
      {"TearLine \"Tear @version\"\r\n", " * Origin: Velmora test node (2:5020/100)\r"},
  };
  for (const auto& c : kCases) {
    MaintNode node;
    WriteFile(node.dir / "t.txt", "Text\r");
    WritePosting(node, std::string("When Daily\r\nArea A\r\n") + c.lines + "Text @/t.txt\r\n");
    Post(node, PostMode::kForce);
    const std::vector<StoredMessage> a = node.Area("a");
    ASSERT_EQ(a.size(), 1u) << c.lines;
    const std::string tear = std::string(c.lines).find("TearLine") != std::string::npos
                                 ? Format("\r--- Tear %s\r", kVersion)
                                 : kTear;
    EXPECT_EQ(a[0].text, "Text\r" + tear + c.trailer_end) << c.lines;
  }
}

TEST(Post, KillDeletesTheTextOnlyAfterItWasPosted) {
  MaintNode node;
  WriteFile(node.dir / "once.txt", "Once\r");
  WriteFile(node.dir / "kept.txt", "Kept\r");
  WritePosting(node,
               "When Daily\r\nArea A\r\nText @/once.txt Kill\r\n"
               "When Daily\r\nArea NO.SUCH.AREA\r\nText @/kept.txt Kill\r\n");
  // One posted block is enough for kPosted, although the second block's area does not exist.
  EXPECT_EQ(Post(node, PostMode::kForce), PostResult::kPosted);
  EXPECT_FALSE(node.Exists("once.txt"));
  EXPECT_TRUE(node.Exists("kept.txt"));
  EXPECT_EQ(node.Subjects("a").size(), 1u);
}

TEST(Post, ReportFileIsPostedAndThenDeleted) {
  MaintNode node;
  node.Configure("CreateList " + node.dir.path() + "report.cfg\r\n");
  WriteFile(node.dir / "report.tpl", "Created today:\r@text");
  // There is no When line: the report is posted whenever a report file is there, not by a
  // schedule.
  WriteFile(node.dir / "report.cfg",
            "Area A\r\nFrom \"Velmora Tosser\"\r\nTo Sysop\r\nSubj \"New areas\"\r\nText " +
                node.dir.path() + "report.tpl\r\n");
  {
    Posting p = Poster(node, kCmdLink);
    // An empty optional means there was nothing to report, which differs from kNothingPosted,
    // where a report exists but could not be posted.
    EXPECT_EQ(PostReport(p.in), std::nullopt) << "no report file";
  }
  WriteFile(node.dir / "crtreprt.$$$", "Echo Area X created by node 2:5020/1.0\r\n");
  {
    Posting p = Poster(node, kCmdLink);
    EXPECT_EQ(PostReport(p.in), PostResult::kPosted);
  }
  EXPECT_FALSE(node.Exists("crtreprt.$$$"));
  const std::vector<StoredMessage> a = node.Area("a");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].header.to, "Sysop");
  EXPECT_EQ(a[0].header.subject, "New areas");
  // The report file's CR LF is one CR in the message text.
  const std::string text = "Created today:\rEcho Area X created by node 2:5020/1.0\r\r---";
  // @text becomes the report line with a single CR; the second CR is the one that begins the tear
  // line. The comparison stops at "---", so the version does not matter here.
  EXPECT_EQ(a[0].text.substr(0, text.size()), text);
}

TEST(Post, ReportThatCouldNotBePostedStays) {
  const struct {
    const char* keywords;
    PostResult result;
  } kCases[] = {
      {"CreateList @/report.cfg\r\n", PostResult::kNothingPosted},  // its area is unknown
      {"", PostResult::kNotConfigured},
  };
  for (const auto& c : kCases) {
    MaintNode node;
    std::string keywords = c.keywords;
    // Only the first case contains "@/"; the empty one stays empty and leaves the node without a
    // report configuration.
    if (const size_t at = keywords.find("@/"); at != std::string::npos)
      keywords.replace(at, 2, node.dir.path());
    node.Configure(keywords);
    WriteFile(node.dir / "report.tpl", "@text");
    WriteFile(node.dir / "report.cfg",
              "Area UNKNOWN\r\nText " + node.dir.path() + "report.tpl\r\n");
    WriteFile(node.dir / "crtreprt.$$$", "Echo Area X created by node 2:5020/1.0\r\n");
    Posting p = Poster(node, kCmdLink);
    EXPECT_EQ(PostReport(p.in), c.result) << c.keywords;
    // Both failures keep the report file, so its text is not lost.
    EXPECT_TRUE(node.Exists("crtreprt.$$$")) << c.keywords;
  }
}

}  // namespace
}  // namespace kv::test
