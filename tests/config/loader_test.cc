/*
 * Runs the whole configuration load on real files in a temporary node directory and checks what it
 * leaves behind: values in Config, settings passed on to the run, work files and directories on
 * disk, and the fatal error or screen line when something is wrong. Tests with one configuration
 * write it and call Load, which works on the fixture's run and store. Tables of cases need a new
 * run, Config and AreaStore for each case, so LoadFresh builds them; the missing-file table makes
 * a new directory for each case as well.
 */
#include "config/loader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>

#include "config/config_fixture.h"
#include "run_parts.h"
#include "support/temp_dir.h"

namespace kv {
namespace {

class Loader : public test::ConfigTest {
 protected:
  // A configuration whose outbound lies inside the node directory, so that
  // no directory is made anywhere else.
  std::string Base() const { return "Outbound " + Path("out") + "\r\n"; }

  // A run that has loaded the configuration `config_name` (written with
  // `text`) from the fixture's directory.
  struct Loaded {
    // Members are destroyed in reverse order, so the store and the Config go before the run they
    // were loaded with.
    kv::Run run;
    Config cfg;
    AreaStore store;
  };
  // The result lives on the heap, so the caller keeps the run alive together with the Config and
  // store filled from it. The files go into the fixture's one directory: a later call with the
  // same name overwrites the earlier text.
  std::unique_ptr<Loaded> LoadFresh(const std::string& text,
                                    const std::string& config_name = "kelvane.cfg") {
    auto l = std::make_unique<Loaded>();
    l->run.program_dir = tmp.path();
    l->run.files.set_program_dir(tmp.path());
    // The default name is left unset, so that case relies on the loader choosing kelvane.cfg by
    // itself.
    if (config_name != "kelvane.cfg") l->run.cl.config_name = config_name;
    Write(config_name, text);
    // Without a compress.cfg the load ends with a fatal error; an empty one is enough.
    Write("compress.cfg", "");
    Captured(nullptr, [&] { LoadConfiguration(ConfigRunOf(l->run), l->cfg, l->store); });
    return l;
  }
};

// Work files take the configuration's name with its extension replaced: fido.conf gives fido.cfa,
// and fido, which has no extension, gives fido.cfa too.
TEST_F(Loader, WorkFilesBesideTheConfigurationFile) {
  struct Case {
    const char* config_name;
    const char* stem;
  } cases[] = {{"fido.conf", "fido"}, {"fido", "fido"}, {"kelvane.cfg", "kelvane"}};
  for (const Case& c : cases) {
    auto l = LoadFresh(Base(), c.config_name);
    kv::Run& node_run = l->run;
    const Config& cfg = l->cfg;
    EXPECT_EQ(cfg.config_path, Path(c.config_name)) << c.config_name;
    std::vector<std::string> paths;
    // The run's list is compared as a whole, so the order .cfa, .cfi, .cfd, .cfp, .cfc counts and
    // an extra entry fails the test.
    for (const kv::Run::ExitFile& f : node_run.config_files) paths.push_back(f.path);
    std::vector<std::string> expected;
    for (const char* ext : {".cfa", ".cfi", ".cfd", ".cfp", ".cfc"}) {
      expected.push_back(Path(std::string(c.stem) + ext));
      EXPECT_TRUE(test::FileExists(expected.back())) << expected.back();
    }
    EXPECT_EQ(paths, expected) << c.config_name;
  }
}

// AreaBuffer outside 1-8 falls back to 8, so 0 and 12 end like a missing line. The index block
// size is two to that power: 3 gives 8, and 8 gives 256. Buffers stays within 2048-64000: 1000 is
// raised, 100K is cut, and small, which is not read as a number, ends at 2048.
TEST_F(Loader, DefaultsAndClamps) {
  struct Case {
    const char* lines;
    uint16_t area_buffer;
    size_t block;
    uint32_t buffers;
  } cases[] = {
      {"", 8, 256, 2048},
      {"AreaBuffer 0", 8, 256, 2048},
      {"AreaBuffer 12", 8, 256, 2048},
      {"AreaBuffer 3", 3, 8, 2048},
      {"Buffers small", 8, 256, 2048},
      {"Buffers 100K", 8, 256, 64000},
      {"Buffers 1000", 8, 256, 2048},
      {"Buffers Medium", 8, 256, 24576},
  };
  for (const Case& c : cases) {
    auto l = LoadFresh(Base() + c.lines + "\r\n");
    const Config& cfg = l->cfg;
    const AreaStore& node_store = l->store;
    EXPECT_EQ(cfg.area_buffer, c.area_buffer) << c.lines;
    EXPECT_EQ(node_store.index().block_size(), c.block) << c.lines;
    EXPECT_EQ(cfg.buffers, c.buffers) << c.lines;
  }
}

TEST_F(Loader, DirectoriesAndTheirDefaults) {
  // Umask stands on the last line and still decides the mode of the directories checked below:
  // 0777 without the bits of 027 is 0750. LogFile and the first Semaphore name files, and there
  // the directory part is what gets made.
  Write("kelvane.cfg", Base() + "Inbound " + Path("in") +
                           "\r\n"
                           "SecureInbound " +
                           Path("sec/in") +
                           "\r\n"
                           "EchoPath " +
                           Path("echo") +
                           "\r\n"
                           "FileBoxes " +
                           Path("boxes") +
                           "\r\n"
                           "FlagDirectory " +
                           Path("flags") +
                           "\r\n"
                           "LogFile " +
                           Path("log/kelvane.log") +
                           "\r\n"
                           "Semaphore " +
                           Path("sem/a.now") +
                           "\r\n"
                           "Semaphore b.now\r\n"
                           "Umask 027\r\n");
  Config cfg;
  Load(cfg);
  EXPECT_EQ(cfg.outbound_work, Path("out.sq/"));
  EXPECT_EQ(cfg.work_outbound, Path("out.sq/"))
      << "WorkOutbound defaults to the outbound work directory";
  EXPECT_EQ(cfg.work_dir, tmp.path()) << "WorkDir defaults to the program directory";
  EXPECT_EQ(run.work_dir, tmp.path());
  for (const char* dir : {"in", "sec/in", "out.sq", "echo", "boxes", "flags", "log", "sem"}) {
    struct stat st;
    // Ends the test on failure, because st holds nothing to check when stat fails.
    ASSERT_EQ(::stat(Path(dir).c_str(), &st), 0) << dir;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir;
    EXPECT_EQ(st.st_mode & 0777, 0750u) << dir << ": Umask 027";
  }
}

// Both names are given without a final slash and stored with one.
TEST_F(Loader, WorkDirAndWorkOutboundWhenGiven) {
  Write("kelvane.cfg",
        Base() + "WorkDir " + Path("work") + "\r\nWorkOutbound " + Path("wout") + "\r\n");
  Config cfg;
  Load(cfg);
  EXPECT_EQ(cfg.work_dir, Path("work/"));
  EXPECT_EQ(run.work_dir, Path("work/"));
  EXPECT_EQ(cfg.work_outbound, Path("wout/"));
  EXPECT_TRUE(test::FileExists(Path("work")));
  EXPECT_TRUE(test::FileExists(Path("wout")));
}

// compress.cfg must exist even when nothing names it, while a missing route.cfg is fatal only with
// PackNetmail. A Compress line replaces the default name, so arc.cfg is reported although
// compress.cfg is there.
TEST_F(Loader, MissingFilesAreFatal) {
  struct Case {
    const char* name;
    std::string config;  // empty: no configuration file at all
    bool compress;
    bool route;
    std::string missing;  // resolved name of the fatal error; empty: none
  } cases[] = {
      {"no configuration file", "", true, false, Path("kelvane.cfg")},
      {"no compress.cfg", Base(), false, false, Path("compress.cfg")},
      {"named compress file", Base() + "Compress arc.cfg\r\n", true, false, Path("arc.cfg")},
      {"no route.cfg without PackNetmail", Base(), true, false, ""},
      {"no route.cfg with PackNetmail", Base() + "PackNetmail\r\n", true, false, Path("route.cfg")},
      {"route.cfg with PackNetmail", Base() + "PackNetmail\r\n", true, true, ""},
  };
  for (const Case& c : cases) {
    // A compress.cfg or route.cfg left by an earlier case would hide the missing file, hence a new
    // directory each time.
    test::TempDir node;
    kv::Run node_run;
    node_run.program_dir = node.path();
    node_run.files.set_program_dir(node.path());
    // The expected names were made for the fixture's directory.
    auto here = [&](std::string s) {
      // Replaces the directory only at the start of the string. An empty `missing` comes back
      // empty and so equals the argument that FatalOf returns when there was no error.
      return s.compare(0, tmp.path().size(), tmp.path()) == 0
                 ? node.path() + s.substr(tmp.path().size())
                 : s;
    };
    if (!c.config.empty()) test::WriteFile(node / "kelvane.cfg", here(c.config));
    if (c.compress) test::WriteFile(node / "compress.cfg", "");
    if (c.route) test::WriteFile(node / "route.cfg", "");
    Config cfg;
    AreaStore node_store;
    // Captured has to be the inner call: it ends the stdout capture and throws the error again
    // before FatalOf turns it into a pair. A capture left open would break the next case.
    auto [code, arg] = test::FatalOf([&] {
      Captured(nullptr, [&] { LoadConfiguration(ConfigRunOf(node_run), cfg, node_store); });
    });
    EXPECT_EQ(code, c.missing.empty() ? FatalCode::kNone : FatalCode::kMissingFile) << c.name;
    EXPECT_EQ(arg, here(c.missing)) << c.name;
  }
}

TEST_F(Loader, RouteCfgUsesTheMainAddress) {
  Write("kelvane.cfg", Base() + "Address 2:5020/100\r\nPackNetmail\r\nRouting my.route\r\n");
  Write("my.route", "Route 5020/1 5030/*\r\n");
  Config cfg;
  Load(cfg);
  ASSERT_EQ(cfg.routes.routes.size(), 1u);
  EXPECT_EQ(ToString(cfg.routes.routes[0][1].address), "2:5030/65535.65535");
  ASSERT_TRUE(cfg.routes.Lookup({2, 5030, 7, 0}).has_value());
  EXPECT_EQ(ToString(*cfg.routes.Lookup({2, 5030, 7, 0})), "2:5020/1.0");
}

// One address with point 0 is enough, wherever it stands: 100.1 alone is a point, but a second
// line with 100 sets the flag.
TEST_F(Loader, NodeFlag) {
  struct Case {
    const char* lines;
    bool node;
  } cases[] = {
      {"Address 2:5020/100.1", false},
      {"Address 2:5020/100.1\r\nAddress 2:5020/100", true},
      {"Address 2:5020/100", true},
      {"", false},
  };
  for (const Case& c : cases) {
    auto l = LoadFresh(Base() + c.lines + "\r\n");
    const Config& cfg = l->cfg;
    EXPECT_EQ(cfg.has_node_address, c.node) << c.lines;
  }
}

// The link records come from Link lines; here they are put in place
// before the load to see the completion step alone.
TEST_F(Loader, LinksGetTheDefaultPackerAndUpperCasePasswords) {
  Write("kelvane.cfg", Base() + "DefaultPacker ZIP\r\nPasswordIgnoreCase\r\n");
  Config cfg;
  // Without a packer of its own this link gets the default one; the other link keeps ARJ.
  LinkRecord plain;
  plain.packet_password = "secRet1";
  LinkRecord own;
  own.packer = "ARJ";
  cfg.links = {plain, own};
  Load(cfg);
  EXPECT_EQ(cfg.links[0].packer, "ZIP");
  EXPECT_EQ(cfg.links[0].packet_password, "SECRET1");
  EXPECT_EQ(cfg.links[1].packer, "ARJ");
}

TEST_F(Loader, FileServiceSettings) {
  Write("kelvane.cfg", Base() + "SafeWrites\r\n");
  Config cfg;
  Load(cfg);
  // Asked of the run's file service, because the load has to pass the setting on from the
  // configuration.
  EXPECT_TRUE(run.files.safe_writes());
  EXPECT_FALSE(cfg.kamikadze);
}

TEST_F(Loader, IncorrectKeywordGoesToTheScreenOnly) {
  Write("kelvane.cfg", Base() + "LogFile kelvane.log\r\nLogLevel 9\r\nBogus 1\r\n");
  Config cfg;
  std::string screen;
  Load(cfg, &screen);
  EXPECT_EQ(screen, "Incorrect keyword \"Bogus\" in " + Path("kelvane.cfg") + " (line 4)\r\n");
  EXPECT_FALSE(test::FileExists(Path("kelvane.log")));
}

}  // namespace
}  // namespace kv
