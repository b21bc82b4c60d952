// Bundles made by the packing pass with the real archivers of the example
// node's compress.cfg, recognised by their signatures and unpacked again.

#include <gtest/gtest.h>

#include <cstdlib>

#include "config/area_store.h"
#include "outbound/bundle_name.h"
#include "outbound/pack.h"
#include "outbound_fixture.h"
#include "run/text.h"

namespace kv {
namespace {

using test::A;
using test::ListDir;
using test::ReadBytes;
using test::ReadFile;
using test::WriteFile;

// The shell's exit status tells whether the program was found: `command -v` returns 0 if so, and
// its output is thrown away.
bool OnPath(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// Without a space find() gives npos and substr() then returns the whole command, so a bare program
// name works too.
std::string FirstWord(const std::string& command) { return command.substr(0, command.find(' ')); }

class RealArchivers : public test::OutboundTest {
 protected:
  // Copies the example configuration into the temporary node and reads it with the real reader, so
  // the test covers the commands and signatures the example really holds. The store must be open
  // before ReadCompressCfg fills it, and LoadArchivers then takes the records out.
  std::vector<ArchiverRecord> Example() {
    std::string example = std::string(KELVANE_SOURCE_DIR) + "/example/node/";
    WriteFile(dir / "compress.cfg", ReadFile(example + "compress.cfg"));
    // The helper is written as a plain file, so it is made executable before an archiver record
    // can run it.
    WriteFile(dir / "arc-unpack.sh", ReadFile(example + "arc-unpack.sh"));
    ::chmod((dir / "arc-unpack.sh").c_str(), 0755);
    AreaStore store;
    store.Open(run.files, run.config_files, run.cl.stop_when_busy, dir / "kelvane.cfg");
    cfg.compress = "compress.cfg";
    ReadCompressCfg(run.io(), cfg, store);
    std::vector<ArchiverRecord> list = LoadArchivers(store);
    // The example runs its ARC helper from the node directory.
    for (ArchiverRecord& r : list)
      if (r.extract.rfind("./", 0) == 0) r.extract = dir.path() + r.extract.substr(2);
    return list;
  }
};

TEST_F(RealArchivers, EveryExampleArchiverPacksAndUnpacks) {
  archivers = Example();
  // Guards the loop below: records lost in reading would otherwise just mean fewer archivers
  // tried.
  ASSERT_EQ(archivers.size(), 4u);
  cfg.outbound_style = 2;
  const FtnAddress link = A(2, 5020, 12);
  const time_t now = std::time(nullptr);
  int tried = 0;
  for (const ArchiverRecord& rec : archivers) {
    if (!OnPath(FirstWord(rec.add))) {
      std::printf("%s is not installed; its bundle is not tried\n", rec.name.c_str());
      continue;
    }
    ++tried;
    // The packer is chosen before MakeArchives() is called, so each round packs with the record
    // under test.
    cfg.default_packer = rec.name;
    packets.CloseAll();
    Packet& p = AddPacket(link, "Packed by " + rec.name + "\r");
    // The bytes are kept now because packing takes the packet away from its path.
    std::vector<uint8_t> original = ReadBytes(p.path);
    // Inside the bundle the packet keeps its eight-character name but carries the extension .pkt.
    std::string name = BaseName(p.path).substr(0, 8) + ".pkt";
    Archives archives = MakeArchives();
    // PackOutbound is called directly, so the attach netmail comes back as data and its subject
    // gives the path of the bundle.
    PackOutcome out =
        PackOutbound(run.io(), run.work_dir, cfg, packets, archives, PackMode::kAll, now);
    ASSERT_EQ(out.attach_netmails.size(), 1u) << rec.name;
    std::string bundle = out.attach_netmails[0].subject;
    ASSERT_TRUE(test::FileExists(bundle)) << rec.name;
    const ArchiverRecord* known = archives.Recognise(bundle);
    ASSERT_NE(known, nullptr) << rec.name;
    EXPECT_EQ(known->name, rec.name) << "recognised by its signature";

    // Each archiver unpacks into a directory of its own, so the count of one file below cannot
    // include an earlier round's packet.
    std::string unpacked = dir / ("unpacked-" + rec.name + "/");
    run.files.MakeDirPath(unpacked);
    archives.set_extract_dir(unpacked);
    ASSERT_EQ(archives.Unpack(bundle, "*.pkt"), 0) << rec.name;
    std::vector<std::string> files = ListDir(unpacked);
    ASSERT_EQ(files.size(), 1u) << rec.name;
    // An archiver may change the case of a stored name, so the unpacked name is compared in lower
    // case.
    EXPECT_EQ(ToLower(files[0]), name) << rec.name;
    EXPECT_EQ(ReadBytes(unpacked + files[0]), original) << rec.name;
  }
  // With no archiver installed nothing was checked, and the test reports a skip rather than a
  // pass.
  if (tried == 0) GTEST_SKIP() << "none of the example archivers is installed";
}

}  // namespace
}  // namespace kv
