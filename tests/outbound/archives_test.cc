/*
 * Checks how archiver command lines are built and how bundles are recognised, packed and unpacked
 * in a temporary directory. The BuildArgs tests look at the argument words without running them,
 * while the Compress and Unpack tests start real programs, so the round trip needs zip and unzip
 * installed. Both calls return 0 on success, 1 when the archiver fails and -1 when no archiver
 * record fits.
 */
#include "outbound/archives.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace kv {
namespace {

using test::FileExists;
using test::TempDir;
using test::WriteFile;

// A working record; the failure tests copy it and replace one command, so the rest still matches.
// In the commands %A is the archive, %F the file or mask and %P the work directory.
ArchiverRecord ZipRecord() {
  ArchiverRecord r;
  r.name = "ZIP";
  r.extension = "zip";
  r.signature = {0x50, 0x4B, 0x03, 0x04};
  r.add = "zip -j -q %A %F";
  r.extract = "unzip -o -j -qq %A %F -d %P";
  return r;
}

// The work directory has to exist before a test unpacks into it, and its path ends in a slash
// because file names are appended directly. Being declared first, dir is destroyed last, after run
// and cfg.
struct Fixture {
  TempDir dir;
  kv::Run run;
  Config cfg;
  Fixture() {
    cfg.work_dir = dir.path() + "work/";
    run.work_dir = cfg.work_dir;
    run.files.MakeDirPath(cfg.work_dir);
    run.cl.quiet = true;
  }
};

TEST(Archives, BuildArgsReplacesSequencesAndSplitsWords) {
  Fixture fx;
  Archives a(fx.run.io(), fx.cfg, {});
  EXPECT_EQ(a.BuildArgs("unzip -o %A %f -j %P", false, "/in/a.mo0", "*.pkt"),
            (std::vector<std::string>{"unzip", "-o", "/in/a.mo0", "*.pkt", "-j", fx.cfg.work_dir}));
  // Text in front of a sequence stays joined to it, giving "xB".
  EXPECT_EQ(a.BuildArgs("arc x%a%Fdone", false, "B", "F"),
            (std::vector<std::string>{"arc", "xB", "F", "done"}))
      << "text after a sequence starts a new word";
  std::vector<std::string> many;
  std::string line;
  for (int i = 0; i < 30; ++i) line += "w" + std::to_string(i) + " ";
  // Of the 30 words, 20 are kept.
  EXPECT_EQ(a.BuildArgs(line, false, "", "").size(), 20u);
}

TEST(Archives, ScriptRunsAsOneQuotedCommandLine) {
  Fixture fx;
  Archives a(fx.run.io(), fx.cfg, {});
  std::vector<std::string> args = a.BuildArgs("pack.cmd %A %F", true, "/in/it's a.mo0", "x.pkt");
  ASSERT_EQ(args.size(), 3u);
  EXPECT_EQ(args[1], "-c");
  // Each word is put in single quotes, so the blank in the path does not split it. The quote in
  // "it's" is written as '\'' : close, escaped quote, open again.
  EXPECT_EQ(args[2], "'pack.cmd' '/in/it'\\''s a.mo0' 'x.pkt'");
}

TEST(Archives, RecognisesBySignatureIncludingFromTheEnd) {
  Fixture fx;
  ArchiverRecord tail;
  tail.name = "TAIL";
  tail.signature = {'x', 'y', 'z'};
  // A negative offset counts back from the last byte: in the 10 bytes of b2 that is byte 9, and 9
  // - 2 = 7 is where "xyz" starts.
  tail.signature_offset = -2;
  ArchiverRecord none;  // no signature: recognises nothing
  none.name = "NONE";
  // The record without a signature comes first, so it would win each lookup if an empty signature
  // matched.
  Archives a(fx.run.io(), fx.cfg, {none, ZipRecord(), tail});
  WriteFile(fx.dir / "b1", "PK\x03\x04rest");
  WriteFile(fx.dir / "b2", "0123456xyz");
  WriteFile(fx.dir / "b3", "nothing");
  ASSERT_NE(a.Recognise(fx.dir / "b1"), nullptr);
  EXPECT_EQ(a.Recognise(fx.dir / "b1")->name, "ZIP");
  ASSERT_NE(a.Recognise(fx.dir / "b2"), nullptr);
  EXPECT_EQ(a.Recognise(fx.dir / "b2")->name, "TAIL");
  EXPECT_EQ(a.Recognise(fx.dir / "b3"), nullptr);
}

TEST(Archives, RealZipRoundTrip) {
  Fixture fx;
  fx.run.files.MakeDirPath(fx.dir / "out");
  WriteFile(fx.dir / "out/0000abcd.pkt", std::string(1000, 'p'));
  WriteFile(fx.dir / "out/extra.tic", "attached");
  // The .ouf file shares the packet's stem and lists an attached file by its path, ended by a CR.
  WriteFile(fx.dir / "out/0000abcd.ouf", fx.dir / "out/extra.tic\r");
  Archives a(fx.run.io(), fx.cfg, {ZipRecord()});
  std::string bundle = fx.dir / "out/00010002.mo0";
  ASSERT_EQ(a.Compress(bundle, fx.dir / "out/0000abcd.pkt", 1000, {2, 5020, 1, 0}, "zip"), 0);
  EXPECT_FALSE(FileExists(fx.dir / "out/0000abcd.pkt")) << "the packet went into the bundle";
  EXPECT_FALSE(FileExists(fx.dir / "out/0000abcd.ouf"));
  ASSERT_TRUE(FileExists(bundle));

  ASSERT_EQ(a.Unpack(bundle, "*.pkt"), 0);
  EXPECT_FALSE(FileExists(bundle)) << "an unpacked bundle is deleted";
  EXPECT_EQ(test::ReadFile(fx.cfg.work_dir + "0000abcd.pkt"), std::string(1000, 'p'));
  EXPECT_FALSE(FileExists(fx.cfg.work_dir + "extra.tic")) << "only the mask is extracted";
}

TEST(Archives, FailedUnpackIsRenamedOnlyWithRenameBad) {
  for (bool rename_bad : {false, true}) {
    Fixture fx;
    fx.cfg.rename_bad = rename_bad;
    ArchiverRecord broken = ZipRecord();
    // The signature still matches, so the bundle is recognised and the failure comes from the
    // command, giving 1 and not -1.
    broken.extract = "false %A";
    Archives a(fx.run.io(), fx.cfg, {broken});
    WriteFile(fx.dir / "x.we1", "PK\x03\x04 not really a zip");
    EXPECT_EQ(a.Unpack(fx.dir / "x.we1", "*.pkt"), 1);
    EXPECT_EQ(FileExists(fx.dir / "x.we1"), !rename_bad) << rename_bad;
    // The first letter of the extension becomes b, and the rest is kept: we1 turns into be1.
    EXPECT_EQ(FileExists(fx.dir / "x.be1"), rename_bad) << rename_bad;
  }
}

TEST(Archives, FailedCompressGoesBackToOut) {
  Fixture fx;
  ArchiverRecord broken = ZipRecord();
  broken.add = "false";
  Archives a(fx.run.io(), fx.cfg, {broken});
  WriteFile(fx.dir / "p.pkt", "data");
  EXPECT_EQ(a.Compress(fx.dir / "b.mo0", fx.dir / "p.pkt", 4, {2, 5020, 1, 0}, "ZIP"), 1);
  EXPECT_TRUE(FileExists(fx.dir / "p.out"));
  // The failed call above renamed the packet, so this one has to name p.out.
  EXPECT_EQ(a.Compress(fx.dir / "b.mo0", fx.dir / "p.out", 4, {2, 5020, 1, 0}, "RAR"), -1)
      << "an unknown packer";
  EXPECT_EQ(a.Unpack(fx.dir / "p.out", "*.pkt"), -1) << "an unknown bundle type";
  EXPECT_TRUE(FileExists(fx.dir / "p.out"));
}

}  // namespace
}  // namespace kv
