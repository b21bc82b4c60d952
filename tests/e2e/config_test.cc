// Start-up with a configuration: the log, the area list, the messages of
// a bad configuration, the run guard.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/node.h"

namespace kv::test {
namespace {

// Runs the kelvane program in a node directory made for each test and judges it by exit status,
// screen text and the files it leaves. Configurations are built from MinimalConfig, with lines
// added or swapped, and kCompress is the compress.cfg beside them. No test puts mail in the
// inbound, so the IN command exercises little beyond start-up and clean-up. Files have to be
// written before Run, and what one run leaves is there for the next run on the same Node, which
// the lock and echo list tests rely on.
const char kCompress[] =
    "Archiver ZIP\nExtension zip\nIdent 0,504b0304\nAdd zip -j -q %A %F\n"
    "Extract unzip -o -j -qq %A %F -d %P\nEnd\n";

std::string MinimalConfig(const std::string& extra = "") {
  return "Address 2:5020/100\n"
         "LogFile kelvane.log\n"
         "LogLevel 9\n"
         "Outbound out\n"
         "WorkDir work/\n"
         "Inbound in/\n"
         "NetArea NETMAIL netmail/\n"
         "BadArea BAD msgbase/bad\n"
         "DupeArea DUPES msgbase/dupes\n" +
         extra;
}

bool Contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

// Each case leaves out exactly one file that its configuration needs. `missing` is appended to the
// node directory, because the message has to give the full path.
TEST(Startup, MissingFilesAreFatalSix) {
  struct Case {
    const char* name;
    std::string config;  // empty: no configuration file at all
    bool compress;
    const char* missing;
  } cases[] = {
      {"main file", "", true, "kelvane.cfg"},
      {"include", MinimalConfig("Include nothere.cfg\n"), true, "nothere.cfg"},
      {"compress.cfg", MinimalConfig(), false, "compress.cfg"},
      {"route.cfg with PackNetmail", MinimalConfig("PackNetmail\n"), true, "route.cfg"},
  };
  for (const Case& c : cases) {
    Node node;
    if (!c.config.empty()) node.Write("kelvane.cfg", c.config);
    if (c.compress) node.Write("compress.cfg", kCompress);
    RunOutput out = node.Run({"IN"});
    EXPECT_EQ(out.status, 10) << c.name;
    EXPECT_TRUE(Contains(out.screen, "!!! Can't find file " + node.dir() + c.missing + "\r\n"))
        << c.name << ":\n"
        << out.screen;
    // That text accompanies the log failure in UncreatableLogIsFatalTwoOnTheScreen; a missing file
    // has to end the run without it.
    EXPECT_FALSE(Contains(out.screen, "Error was encountered")) << c.name;
    EXPECT_FALSE(node.Exists("kelvane.cfa")) << c.name << ": work files are removed";
  }
}

TEST(Startup, GarbageInTheConfigurationIsReportedNotFatal) {
  Node node;
  std::string garbage = MinimalConfig();
  // A fixed seed makes the 20000 bytes the same on every run, so a failure can be repeated. The
  // unsigned arithmetic wraps at 32 bits, and the top byte is taken because the low bits of such a
  // generator repeat after short periods.
  uint32_t x = 12345;
  for (int i = 0; i < 20000; ++i) {
    x = x * 1103515245u + 12345u;
    garbage += static_cast<char>(x >> 24);
  }
  // The leading line break ends the random bytes, so that these lines are read as lines: an
  // unclosed quote, 9000 characters without a break, an area without a tag and a link without an
  // address.
  garbage += "\nLogLevel 3 \"unclosed\n" + std::string(9000, 'x') + "\nEchoArea\nLink nonsense\n";
  node.Write("kelvane.cfg", garbage);
  node.Write("compress.cfg", kCompress);
  RunOutput out = node.Run({"-q", "IN"});
  EXPECT_EQ(out.status, 0) << out.screen.substr(0, 2000);
  EXPECT_TRUE(Contains(out.screen, "Incorrect keyword"));
  EXPECT_TRUE(Contains(out.screen, "WARNING! Unclosed parenthesis in "));
}

// Counterpart of the PackNetmail case in MissingFilesAreFatalSix: the same absent route.cfg is
// fatal only when that keyword is given.
TEST(Startup, MissingRouteCfgWithoutPackNetmailIsNoError) {
  Node node;
  node.Write("kelvane.cfg", MinimalConfig());
  node.Write("compress.cfg", kCompress);
  RunOutput out = node.Run({"IN"});
  EXPECT_EQ(out.status, 0) << out.screen;
}

TEST(Startup, LogLinesAndIncorrectKeywords) {
  Node node;
  node.Write("kelvane.cfg", MinimalConfig("Addr 2:5020/1\n\n  ; comment\nNoSuchThing here\n"));
  node.Write("compress.cfg", kCompress);
  RunOutput out = node.Run({"-q", "IN"});
  EXPECT_EQ(out.status, 0) << out.screen;
  EXPECT_TRUE(Contains(out.screen,
                       "Incorrect keyword \"Addr\" in " + node.dir() + "kelvane.cfg (line 10)\r\n"))
      << out.screen;
  EXPECT_TRUE(Contains(out.screen, "Incorrect keyword \"NoSuchThing\" in " + node.dir() +
                                       "kelvane.cfg (line 13)\r\n"));
  std::string log = node.Read("kelvane.log");
  EXPECT_EQ(log.substr(0, 2), "\r\n") << "each line starts with its line break";
  EXPECT_TRUE(Contains(log, " Begin, Kelvane "));
  // Each argument is followed by a space, the last one too, hence the space before CR LF.
  EXPECT_TRUE(Contains(log, " Executed: " + node.dir() + "kelvane -q IN \r\n"));
  EXPECT_EQ(log.substr(log.size() - 2), "\r\n") << "the End line ends with CR LF";
  EXPECT_TRUE(Contains(log, " End, Kelvane "));
  EXPECT_FALSE(Contains(log, "Incorrect keyword")) << "those go to the screen only";
  for (const char* ext : {".cfa", ".cfi", ".cfd", ".cfp", ".cfc"})
    EXPECT_FALSE(node.Exists(std::string("kelvane") + ext)) << ext;
  EXPECT_FALSE(node.Exists("work/keytempl.$$$"));
  EXPECT_FALSE(node.Exists("work/temppkt.$$$"));
}

// Count of the places where `part` occurs in `s`.
size_t Occurrences(const std::string& s, const std::string& part) {
  size_t n = 0;
  // Continues behind each match, so overlapping matches count once: "aa" occurs twice in "aaaa".
  // `part` must not be empty, or the search would not advance.
  for (size_t p = s.find(part); p != std::string::npos; p = s.find(part, p + part.size())) ++n;
  return n;
}

TEST(Startup, UnusableLinesAreWarnedOnceOnTheScreenAndInTheLog) {
  Node node;
  node.Write("kelvane.cfg", MinimalConfig("Duplicates -5\n"                    // line 10
                                          "EchoArea\n"                         // line 11
                                          "EchoArea FIDO.TEST msgbase/fido\n"  // line 12
                                          "Include inc.cfg\n"                  // line 13
                                          "Link 2:5020/1 @7\n"));              // line 14
  node.Write("inc.cfg", "echoarea fido.test msgbase/other\nInclude more.cfg\nLogLevel 999999\n");
  node.Write("compress.cfg", kCompress);
  RunOutput out = node.Run({"-q", "IN"});
  ASSERT_EQ(out.status, 0) << out.screen;
  const std::string cfg = node.dir() + "kelvane.cfg";
  const std::string inc = node.dir() + "inc.cfg";
  const std::string warnings[] = {
      "??? " + cfg + " line 10: Duplicates -5 is out of range 0-4294967295, 0 is used",
      "??? " + cfg + " line 11: EchoArea without an area tag, an empty tag is used",
      "??? " + inc + " line 1: area fido.test is already defined in " + cfg +
          " line 12, that definition is used",
      "Include in included file (" + inc + ", line 2) isn't allowed",
      "??? " + inc + " line 3: LogLevel 999999 is out of range 0-65535, 65535 is used",
      "??? " + cfg + " line 14: Link 2:5020/1 @7 is out of range 0-3, it is ignored",
  };
  const std::string log = node.Read("kelvane.log");
  size_t last = 0;
  for (const std::string& w : warnings) {
    EXPECT_EQ(Occurrences(out.screen, w + "\r\n"), 1u) << w << "\n" << out.screen;
    EXPECT_EQ(Occurrences(log, " " + w + "\r\n"), 1u) << w << "\n" << log;
    // In the order of the lines, after the run's first lines.
    const size_t at = log.find(w);
    // A missing warning gives npos, which would pass both comparisons; the counts above are what
    // catch it.
    EXPECT_GT(at, log.find(" Executed: ")) << w;
    EXPECT_GT(at, last) << w;
    last = at;
  }
}

TEST(Startup, LogLevelZeroWritesNoLog) {
  Node node;
  std::string cfg = MinimalConfig();
  // Swapped in place, 10 characters for "LogLevel 9", so the configuration holds a single LogLevel
  // line.
  cfg.replace(cfg.find("LogLevel 9"), 10, "LogLevel 0");
  node.Write("kelvane.cfg", cfg);
  node.Write("compress.cfg", kCompress);
  EXPECT_EQ(node.Run({"IN"}).status, 0);
  EXPECT_FALSE(node.Exists("kelvane.log"));
}

TEST(Startup, UncreatableLogIsFatalTwoOnTheScreen) {
  Node node;
  std::string cfg = MinimalConfig();
  // A directory that cannot exist: a file stands in its place.
  cfg.replace(cfg.find("LogFile kelvane.log"), 19, "LogFile " + node.dir() + "compress.cfg/k.log");
  node.Write("kelvane.cfg", cfg);
  node.Write("compress.cfg", kCompress);
  RunOutput out = node.Run({"IN"});
  EXPECT_EQ(out.status, 255);
  // OS error 20 is ENOTDIR on Linux: the path leads through compress.cfg, which is a regular file.
  EXPECT_TRUE(Contains(out.screen, "!!! File " + node.dir() +
                                       "compress.cfg/k.log open/create error, OS error 20\r\n"))
      << out.screen;
  EXPECT_TRUE(Contains(out.screen, "!!! Error was encountered in line "));
}

TEST(Startup, AreaListFile) {
  Node node;
  // In the list line @K becomes EchoArea, @T the tag, @P the path, @G the group letter A and @D
  // the quoted description; "-$g" is copied as it stands.
  node.Write("kelvane.cfg",
             MinimalConfig("MakeAreaList areas.lst \"@K @T @P -$g@G @D\"\n"
                           "GroupName A Fido areas\n"
                           "EchoArea FIDO.TEST msgbase/fidotest -$gA -$N\"Test area\" 2:5020/1\n"
                           "EchoArea PASS.THRU msgbase/pass -0\n"));
  node.Write("compress.cfg", kCompress);
  ASSERT_EQ(node.Run({"IN"}).status, 0);
  // Areas defined after the MakeAreaList line; pass-through areas only
  // with AreaListShowAll.
  EXPECT_EQ(node.Read("areas.lst"), "EchoArea  FIDO.TEST msgbase/fidotest -$gA \"Test area\"\r\n");
}

TEST(Startup, SecondRunIsRefusedWhileTheFirstHoldsTheConfiguration) {
  Node node;
  node.Write("kelvane.cfg", MinimalConfig());
  node.Write("compress.cfg", kCompress);
  // The running kelvane holds its area work file locked.
  node.Write("kelvane.cfa", "");
  int fd = ::open((node / "kelvane.cfa").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // flock belongs to this open descriptor, so the program, which opens the file itself, meets the
  // lock as it would that of another instance.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  RunOutput out = node.Run({"IN"});
  EXPECT_EQ(out.status, 14);
  EXPECT_TRUE(Contains(out.screen, "!!! It's seems that Kelvane already ran\r\n")) << out.screen;
  EXPECT_TRUE(node.Exists("kelvane.cfa")) << "the running instance keeps its work file";
  ::close(fd);
  // kelvane.cfa still exists here, so this also shows that the lock refuses a run and a leftover
  // file does not.
  EXPECT_EQ(node.Run({"IN"}).status, 0) << "the lock vanishes with its holder";
}

TEST(Startup, EchoListFileRules) {
  Node node;
  node.Write("kelvane.cfg", MinimalConfig());
  node.Write("compress.cfg", kCompress);
  ASSERT_EQ(node.Run({"-flist.txt", "IN"}).status, 0);
  EXPECT_FALSE(node.Exists("list.txt")) << "an empty -f file is removed at the end";
  node.Write("keep.txt", "FIDO.TEST\r\n");
  ASSERT_EQ(node.Run({"-fkeep.txt", "IN"}).status, 0);
  EXPECT_TRUE(node.Exists("keep.txt")) << "a -f file with areas stays";
  // Uses the keep.txt that the -f run left with its area still in it, so the order of these two
  // runs matters.
  ASSERT_EQ(node.Run({"-kkeep.txt", "IN"}).status, 0);
  EXPECT_FALSE(node.Exists("keep.txt")) << "a -k file is removed even when not empty";
}

}  // namespace
}  // namespace kv::test
