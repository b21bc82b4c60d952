/*
 * Checks how archiver definitions travel from compress.cfg text to stored records and back. The
 * first tests work on the record codec and the hex signature decoder alone, with exact bytes,
 * damaged input and overlong fields. The rest use a fixture that writes a configuration text, has
 * ReadCompressCfg parse it into the store, and compares what LoadArchivers returns. Most of those
 * are tables of cases, each wrapped in one Archiver ... End definition.
 */
#include "config/archivers.h"

#include <gtest/gtest.h>

#include "config/config_fixture.h"

namespace kv {
namespace {

// A record with a value in each field that the byte test looks at. The offset is negative to show
// how the sign is stored, and only one shell flag is set so that swapped flags would show.
ArchiverRecord Zip() {
  ArchiverRecord r;
  r.name = "ZIP";
  r.extension = "zip";
  r.add = "zip -j %a %f";
  r.extract = "unzip -o %a";
  r.signature = {0x50, 0x4B, 0x03, 0x04};
  r.add_shell = true;
  r.signature_offset = -2;
  return r;
}

TEST(ArchiverRecordCodec, ExactBytes) {
  std::vector<uint8_t> b = EncodeArchiverRecord(Zip());
  ASSERT_EQ(b.size(), kArchiverRecordSize);
  // The literal pins the stored size: changing the constant alone would still pass the line above,
  // but not this one.
  ASSERT_EQ(kArchiverRecordSize, 634u);
  // The explicit length 4 keeps the NUL in the expected string, so the test also sees that the
  // name is ended by one.
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), std::string("ZIP\0", 4));
  EXPECT_EQ(b[kArchiverExtOffset], 'z');
  EXPECT_EQ(b[kArchiverAddOffset], 'z');
  EXPECT_EQ(b[kArchiverExtractOffset], 'u');
  // Four signature bytes, the unused fifth as zero, then the count 4 and zeros to the end of the
  // ten bytes.
  const uint8_t sig[10] = {0x50, 0x4B, 0x03, 0x04, 0, 4, 0, 0, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + kArchiverSignatureOffset,
                                 b.begin() + kArchiverSignatureOffset + 10),
            std::vector<uint8_t>(sig, sig + 10));
  EXPECT_EQ(b[kArchiverAddShellOffset], 1);
  EXPECT_EQ(b[kArchiverExtractShellOffset], 0);
  // The signature offset closes the record: -2 as a 32-bit two's complement number, lowest byte
  // first, is FE FF FF FF.
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + kArchiverSigOffsetOffset, b.end()),
            (std::vector<uint8_t>{0xFE, 0xFF, 0xFF, 0xFF}));
}

TEST(ArchiverRecordCodec, RoundTripAndDamage) {
  std::vector<uint8_t> b = EncodeArchiverRecord(Zip());
  ArchiverRecord back;
  ASSERT_TRUE(DecodeArchiverRecord(b, &back));
  EXPECT_EQ(back, Zip());
  // Cut at nothing, one byte, the start of the signature and one byte short of the end: no partial
  // record may decode.
  for (size_t n : {size_t{0}, size_t{1}, kArchiverSignatureOffset, kArchiverRecordSize - 1})
    EXPECT_FALSE(DecodeArchiverRecord(std::span<const uint8_t>(b).first(n), &back))
        << n << " bytes";
  // The buffer is still whole here, so the count alone causes the refusal: 6 is more than the five
  // bytes a signature can hold.
  b[kArchiverSignatureOffset + kSignatureCountByte] = 6;
  EXPECT_FALSE(DecodeArchiverRecord(b, &back)) << "signature count above 5";
}

// Encoding cuts instead of failing: 12 characters of name become 9, 4 of extension 3, 400 of
// command 300, and 7 signature bytes 5. The cut record must still decode.
TEST(ArchiverRecordCodec, FieldsAreCutToTheirWidths) {
  ArchiverRecord r;
  r.name = "VERYLONGNAME";
  r.extension = "ZIPX";
  r.add = std::string(400, 'a');
  r.signature = {1, 2, 3, 4, 5, 6, 7};
  ArchiverRecord back;
  ASSERT_TRUE(DecodeArchiverRecord(EncodeArchiverRecord(r), &back));
  EXPECT_EQ(back.name, "VERYLONGN");
  EXPECT_EQ(back.extension, "ZIP");
  EXPECT_EQ(back.add, std::string(300, 'a'));
  EXPECT_EQ(back.signature, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
}

// A missing or invalid digit counts as 0: "504" gives 50 40, and in "5G4x" both G and x become 0,
// again 50 40. Digits after the fifth byte are dropped.
TEST(ArchiverSignature, HexDigitsTwoByTwo) {
  struct Case {
    const char* hex;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"504B0304", {0x50, 0x4B, 0x03, 0x04}},
      {"504b", {0x50, 0x4B}},
      {"504", {0x50, 0x40}},
      {"5G4x", {0x50, 0x40}},
      {"01020304050607", {1, 2, 3, 4, 5}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeSignatureHex(c.hex), c.bytes) << c.hex;
}

class CompressCfg : public test::ConfigTest {
 protected:
  // Reads `text` as compress.cfg and returns the stored records.
  std::vector<ArchiverRecord> Read(const std::string& text, std::string* screen = nullptr) {
    Write("compress.cfg", text);
    // The store is opened once per test, so a second Read goes into the same open store, as the
    // test of the emptied work file needs.
    if (!opened_) {
      store.Open(run.files, run.config_files, run.cl.stop_when_busy, Path("kelvane.cfg"));
      opened_ = true;
    }
    Captured(screen, [&] { ReadCompressCfg(run.io(), cfg, store); });
    return LoadArchivers(store);
  }

  Config cfg;
  // Set by the first Read; a test that opens the store itself does not go through Read.
  bool opened_ = false;
};

// The View line and the comment line leave no trace in the record and raise no error, and CR LF
// line ends are accepted.
TEST_F(CompressCfg, SixLineDefinition) {
  std::vector<ArchiverRecord> list = Read(
      "; ZIP\r\n"
      "Archiver ZIP\r\n"
      "Extension zip\r\n"
      "Ident 0,504B0304\r\n"
      "Add zip -j\r\n"
      "Extract unzip -o\r\n"
      "View unzip -v\r\n"
      "End\r\n");
  ASSERT_EQ(list.size(), 1u);
  const ArchiverRecord& r = list[0];
  EXPECT_EQ(r.name, "ZIP");
  EXPECT_EQ(r.extension, "zip");
  EXPECT_EQ(r.signature_offset, 0);
  EXPECT_EQ(r.signature, (std::vector<uint8_t>{0x50, 0x4B, 0x03, 0x04}));
  EXPECT_EQ(r.add, "zip -j");
  EXPECT_EQ(r.extract, "unzip -o");
  EXPECT_FALSE(r.add_shell);
  EXPECT_FALSE(r.extract_shell);
}

// Lines without a prefix or with LNX are native; DOS, W32 and BSD ones are foreign. A foreign line
// never replaces a native one, while between two of the same kind the later wins. Add and Extract
// are tracked separately.
TEST_F(CompressCfg, NativeLinesWinOverForeignOnes) {
  struct Case {
    const char* name;
    const char* lines;
    const char* add;
    const char* extract;
  } cases[] = {
      {"foreign then native", "DOS Add pkzip\nAdd zip -j\n", "zip -j", ""},
      {"native then foreign", "Add zip -j\nDOS Add pkzip\n", "zip -j", ""},
      {"two foreign", "DOS Add pkzip\nW32 Add zip32\n", "zip32", ""},
      {"two native", "Add zip1\nLNX Add zip2\n", "zip2", ""},
      {"LNX is native", "LNX Extract unzip\nBSD Extract bunzip\n", "", "unzip"},
      {"each command on its own", "LNX Add zip\nDOS Extract pkunzip\n", "zip", "pkunzip"},
      {"a new definition forgets", "Add zip\nArchiver B\nDOS Add pkzip\n", "pkzip", ""},
  };
  for (const Case& c : cases) {
    // In the last case the text opens A, then B, and has a single End. Only B is stored, which is
    // why one record is expected there too, and A's native Add no longer blocks the DOS line.
    std::vector<ArchiverRecord> list = Read(std::string("Archiver A\n") + c.lines + "End\n");
    ASSERT_EQ(list.size(), 1u) << c.name;
    EXPECT_EQ(list[0].add, c.add) << c.name;
    EXPECT_EQ(list[0].extract, c.extract) << c.name;
  }
}

// The flag is set when the first dot of the command starts a lower-case .bat or .cmd in the
// program name. In "zip -j x.bat" that dot lies in an argument, so the flag stays clear. Once set,
// it survives a later line that replaces the command.
TEST_F(CompressCfg, ShellFlag) {
  struct Case {
    const char* name;
    const char* lines;
    bool add_shell;
    bool extract_shell;
  } cases[] = {
      {"bat program", "Add pkzip.bat -a\n", true, false},
      {"cmd program", "Extract unarc.cmd x\n", false, true},
      {"upper case is not a script", "Add PKZIP.BAT -a\n", false, false},
      {"first dot outside the program name", "Add zip -j x.bat\n", false, false},
      {"first dot is another extension", "Add /usr/bin/arc.sh x.bat\n", false, false},
      {"kept when a later line replaces the command", "DOS Add pkzip.bat\nAdd zip -j\n", true,
       false},
      {"a foreign line that is not taken leaves it", "Add zip -j\nDOS Add pkzip.bat\n", false,
       false},
  };
  for (const Case& c : cases) {
    std::vector<ArchiverRecord> list = Read(std::string("Archiver A\n") + c.lines + "End\n");
    ASSERT_EQ(list.size(), 1u) << c.name;
    EXPECT_EQ(list[0].add_shell, c.add_shell) << c.name;
    EXPECT_EQ(list[0].extract_shell, c.extract_shell) << c.name;
  }
}

// Offset and digits are taken or left together: "Ident 7" has no digits, so the earlier offset 0
// and signature 50 4B both stay. The native and foreign rule of the commands holds here as well.
TEST_F(CompressCfg, Ident) {
  struct Case {
    const char* name;
    const char* lines;
    int32_t offset;
    std::vector<uint8_t> sig;
  } cases[] = {
      {"offset and digits", "Ident 0,504B0304\n", 0, {0x50, 0x4B, 0x03, 0x04}},
      {"digits in the next word", "Ident 0, 504B\n", 0, {0x50, 0x4B}},
      {"negative offset", "Ident -2,1A\n", -2, {0x1A}},
      {"no comma: digits in the next word", "Ident 3 1F8B\n", 3, {0x1F, 0x8B}},
      {"no digits at all: left out", "Ident 0,504B\nIdent 7\n", 0, {0x50, 0x4B}},
      {"too many digits are cut", "Ident 0,0102030405060708\n", 0, {1, 2, 3, 4, 5}},
      {"foreign after native is not taken", "Ident 0,504B\nDOS Ident 2,1F8B\n", 0, {0x50, 0x4B}},
      {"native after foreign is taken", "DOS Ident 2,1F8B\nIdent 0,504B\n", 0, {0x50, 0x4B}},
      {"foreign on an empty record", "W32 Ident 2,1F8B\n", 2, {0x1F, 0x8B}},
  };
  for (const Case& c : cases) {
    std::vector<ArchiverRecord> list = Read(std::string("Archiver A\n") + c.lines + "End\n");
    ASSERT_EQ(list.size(), 1u) << c.name;
    EXPECT_EQ(list[0].signature_offset, c.offset) << c.name;
    EXPECT_EQ(list[0].signature, c.sig) << c.name;
  }
}

// A keyword matches by its beginning and letter case, so "Archivers" passes and "extension" does
// not. A bad line is reported and skipped, and the definition around it goes on.
TEST_F(CompressCfg, PrefixKeywordsAndIncorrectLines) {
  std::string screen;
  std::vector<ArchiverRecord> list = Read(
      "Archivers ARJ\n"   // 1: prefix of Archiver
      "Extensions arj\n"  // 2
      "extension zzz\n"   // 3: incorrect (letter case)
      "OS2 Add arj2 a\n"  // 4: incorrect
      "LNX LNX Add x\n"   // 5: incorrect (second LNX)
      "DOS W32 Add y\n"   // 6: incorrect (prefix after DOS)
      "Unknown\n"         // 7: incorrect
      "LNX\n"             // 8: incorrect (nothing after the prefix)
      "Add arj a -e\n"    // 9
      "End\n"
      "Archiver NOEND\n"
      "Add noend a\n",
      &screen);
  ASSERT_EQ(list.size(), 1u) << "a definition without End is not stored";
  EXPECT_EQ(list[0].name, "ARJ");
  EXPECT_EQ(list[0].extension, "arj");
  EXPECT_EQ(list[0].add, "arj a -e");
  EXPECT_EQ(screen,
            "Incorrect keyword \"extension\" in compress.cfg (line 3)\r\n"
            "Incorrect keyword \"OS2\" in compress.cfg (line 4)\r\n"
            "Incorrect keyword \"LNX\" in compress.cfg (line 5)\r\n"
            "Incorrect keyword \"W32\" in compress.cfg (line 6)\r\n"
            "Incorrect keyword \"Unknown\" in compress.cfg (line 7)\r\n"
            "Incorrect keyword \"LNX\" in compress.cfg (line 8)\r\n");
}

TEST_F(CompressCfg, RecordsInTheOrderOfEndLinesAndWorkFileEmptiedFirst) {
  const std::string text =
      "Archiver ZIP\nExtension zip\nEnd\n"
      "Archiver ARJ\nExtension arj\nEnd\n"
      "Archiver LHA\nExtension lzh\n";
  // The first result is dropped on purpose. If the second reading added to the stored records,
  // four would come back instead of two; LHA has no End and counts in neither.
  Read(text);
  std::vector<ArchiverRecord> list = Read(text);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "ZIP");
  EXPECT_EQ(list[1].name, "ARJ");
}

// The same widths as in the codec test, this time reached from the configuration text.
TEST_F(CompressCfg, OverlongValuesAreCut) {
  std::vector<ArchiverRecord> list =
      Read("Archiver VERYLONGNAME\nExtension ZIPX\nAdd " + std::string(400, 'a') + "\nEnd\n");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "VERYLONGN");
  EXPECT_EQ(list[0].extension, "ZIP");
  EXPECT_EQ(list[0].add, std::string(300, 'a'));
}

TEST_F(CompressCfg, MissingFileIsFatal) {
  // Opened here and not through Read, which would write a compress.cfg and parse it before the
  // missing name is set.
  store.Open(run.files, run.config_files, run.cl.stop_when_busy, Path("kelvane.cfg"));
  cfg.compress = "arc.cfg";
  auto [code, arg] = test::FatalOf([&] { ReadCompressCfg(run.io(), cfg, store); });
  EXPECT_EQ(code, FatalCode::kMissingFile);
  // The error carries the full path, although the setting holds only the bare file name.
  EXPECT_EQ(arg, Path("arc.cfg"));
}

}  // namespace
}  // namespace kv
