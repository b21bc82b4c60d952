// CHECK on the example node and on broken configurations, and where an
// installed program finds its configuration: the real binary in temporary
// directories.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/node.h"

namespace kv::test {
namespace {

bool Contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

// Every file below `dir` with its size and time of change: what CHECK must
// leave as it found it.
std::vector<std::string> Snapshot(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    struct stat st;
    ::lstat(e.path().c_str(), &st);
    out.push_back(e.path().string() + " " + std::to_string(st.st_size) + " " +
                  std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec));
  }
  std::sort(out.begin(), out.end());
  return out;
}

void CopyExampleNode(const Node& node) {
  for (const char* name :
       {"kelvane.cfg", "areas.cfg", "compress.cfg", "route.cfg", "arc-unpack.sh"})
    node.Write(name, ExampleFile(name));
  ::chmod((node / "arc-unpack.sh").c_str(), 0755);
}

TEST(Check, ExampleNodeIsCleanAndNothingIsWritten) {
  Node node;
  CopyExampleNode(node);
  const std::vector<std::string> before = Snapshot(node.dir());
  RunOutput out = node.Run({"CHECK"});
  EXPECT_EQ(out.status, 0) << out.screen;
  EXPECT_TRUE(Contains(out.screen, "Configuration: no problems\r\n")) << out.screen;
  EXPECT_EQ(Snapshot(node.dir()), before) << "CHECK wrote into the node";
}

TEST(Check, EveryProblemIsReportedWithItsFileAndLine) {
  // A clean node with one link and one area; each case adds what breaks it.
  const std::string base =
      "Address 2:5020/100\n"
      "LogFile kelvane.log\n"
      "Outbound out\n"
      "WorkDir work/\n"
      "NetArea NETMAIL netmail/\n"
      "BadArea BAD msgbase/bad\n"
      "DupeArea DUPES msgbase/dupes\n"
      "EchoArea FIDO.TEST msgbase/fidotest 2:5020/1\n"
      "Link 2:5020/1\n";  // line 9
  const std::string compress =
      "Archiver ZIP\nExtension zip\nIdent 0,504b0304\nAdd zip -9 -j -q %A %F\n"
      "Extract unzip -o -qq %A %F -d %P\nEnd\n";
  struct Case {
    const char* name;
    std::string extra;     // lines 10 and on of kelvane.cfg
    std::string compress;  // compress.cfg
    std::string route;     // route.cfg ("" for none)
    std::string problem;   // a part of the problem line
  } cases[] = {
      {"unknown keyword", "Frobnicate 1\n", compress, "",
       "kelvane.cfg line 10: unknown keyword \"Frobnicate\""},
      {"value out of range", "LinkLength 70000\n", compress, "", "kelvane.cfg line 10: "},
      {"link without a Link line", "EchoArea OTHER msgbase/other 2:5020/1 2:5020/77\n", compress,
       "", "kelvane.cfg line 10: link 2:5020/77.0 of area OTHER has no Link line"},
      {"area directory under a file", "EchoArea BLOCKED afile/blocked 2:5020/1\n", compress, "",
       "kelvane.cfg line 10: the directory afile/ of area BLOCKED cannot be made or written"},
      {"base of the other format", "EchoArea OLD msgbase/old 2:5020/1 -$J\n", compress, "",
       "kelvane.cfg line 10: area OLD is kept in JAM, but msgbase/old.sqd holds a Squish base of "
       "it"},
      {"tag given twice", "EchoArea FIDO.TEST msgbase/again 2:5020/1\n", compress, "",
       "kelvane.cfg line 10: area FIDO.TEST is already defined"},
      {"address given twice", "Address 2:5020/100\n", compress, "",
       "kelvane.cfg line 10: address 2:5020/100.0 is given twice (first in "},
      {"include that cannot be read", "Include nothere.cfg\n", compress, "",
       "kelvane.cfg line 10: included file "},
      {"archiver program missing", "",
       "Archiver NOPE\nIdent 0,4e4f\nAdd no-such-packer-here %A %F\nEnd\n", "",
       "compress.cfg line 3: archiver NOPE: program no-such-packer-here not found"},
      {"compress.cfg missing", "", "", "", "compress.cfg: cannot be read"},
      {"route.cfg keyword", "PackNetmail\n", compress, "Route 2:5020/1 *\nSendVia 2:5020/1\n",
       "route.cfg line 2: unknown keyword \"SendVia\""},
  };
  for (const Case& c : cases) {
    Node node;
    node.Write("kelvane.cfg", base + c.extra);
    if (!c.compress.empty()) node.Write("compress.cfg", c.compress);
    if (!c.route.empty()) node.Write("route.cfg", c.route);
    node.Write("afile", "a file, not a directory");
    node.Write("msgbase/old.sqd", "");
    const std::vector<std::string> before = Snapshot(node.dir());
    RunOutput out = node.Run({"CHECK"});
    EXPECT_EQ(out.status, 1) << c.name << "\n" << out.screen;
    EXPECT_TRUE(Contains(out.screen, c.problem)) << c.name << "\n" << out.screen;
    EXPECT_TRUE(Contains(out.screen, "??? ")) << c.name;
    EXPECT_TRUE(Contains(out.screen, "Configuration: 1 problem(s)\r\n")) << c.name << "\n"
                                                                         << out.screen;
    EXPECT_EQ(Snapshot(node.dir()), before) << c.name << ": CHECK wrote into the node";
  }
}

// Runs `command` through the shell with a time limit; the screen goes to
// `screen`.
int Shell(const std::string& command, const std::string& screen) {
  ChildProcess p;
  if (!p.Start({"sh", "-c", command}, screen)) return -1;
  return p.Wait(std::chrono::seconds(60));
}

// An installed program: the binary in a directory of its own without a
// configuration, the node elsewhere, the run started from a third
// directory. $KELVANE_CONFIG, then -c, name the configuration; relative
// names in it go by its directory, and nothing is written beside the
// program.
TEST(Check, AnInstalledProgramWorksInTheDirectoryOfItsConfiguration) {
  TempDir root;
  const std::string bin = root / "bin/", home = root / "node/", cwd = root / "elsewhere/";
  for (const std::string& d : {bin, home, cwd}) std::filesystem::create_directories(d);
  std::filesystem::copy_file(KELVANE_BINARY, bin + "kelvane");
  WriteFile(home + "kelvane.cfg",
            "Address 2:5020/100\nLogFile kelvane.log\nLogLevel 5\nOutbound out\n"
            "WorkDir work/\nInbound in/\nNetArea NETMAIL netmail/\nBadArea BAD msgbase/bad\n"
            "DupeArea DUPES msgbase/dupes\nEchoArea FIDO.TEST msgbase/fidotest 2:5020/1\n"
            "Link 2:5020/1\n");
  WriteFile(home + "compress.cfg", ExampleFile("compress.cfg"));
  WriteFile(home + "arc-unpack.sh", ExampleFile("arc-unpack.sh"));
  ::chmod((home + "arc-unpack.sh").c_str(), 0755);
  const std::vector<std::string> bin_before = Snapshot(bin);

  const std::string screen = root / "screen.txt";
  EXPECT_EQ(
      Shell("cd '" + cwd + "' && KELVANE_CONFIG='" + home + "kelvane.cfg' '" + bin + "kelvane' IN",
            screen),
      0)
      << ReadFile(screen);
  EXPECT_TRUE(FileExists(home + "kelvane.log")) << ReadFile(screen);
  EXPECT_TRUE(Contains(ReadFile(home + "kelvane.log"), "Begin, Kelvane"));
  EXPECT_TRUE(std::filesystem::is_directory(home + "in")) << "the inbound was made in the home";
  EXPECT_TRUE(std::filesystem::is_empty(cwd)) << "nothing in the current directory";
  EXPECT_EQ(Snapshot(bin), bin_before) << "nothing beside the program";

  // -c with a name relative to the current directory.
  EXPECT_EQ(Shell("cd '" + home + "' && '" + bin + "kelvane' -ckelvane.cfg CHECK", screen), 0)
      << ReadFile(screen);
  // A KELVANE_CONFIG that names no file: status 10, naming it.
  EXPECT_EQ(Shell("KELVANE_CONFIG='" + root / "none.cfg' '" + bin + "kelvane' IN", screen), 10);
  EXPECT_TRUE(Contains(ReadFile(screen), "none.cfg")) << ReadFile(screen);
  EXPECT_EQ(Snapshot(bin), bin_before) << "nothing beside the program";
}

}  // namespace
}  // namespace kv::test
