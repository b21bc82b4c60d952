/*
 * Feeds templates to TemplateEngine and compares the result byte for byte. Most tests go through
 * MergeText, which writes the template and an optional message text to files, merges them and
 * reads the output file back. The Expand tests call the engine directly and get a string cut to a
 * width. Expected line ends are a bare CR, whatever mix of CR, LF and CR LF went in.
 */
#include "msgbase/template_engine.h"

#include <gtest/gtest.h>

#include <ctime>

#include "build_info.h"
#include "support/temp_dir.h"
#include "support/utc_zone.h"

namespace kv {
namespace {

using test::TempDir;
using test::WriteFile;

// With a null text Merge gets no text file, and @text then expands to nothing. The engine is given
// the current time, so a template with @date or @time needs an engine of its own with a fixed
// time.
std::string MergeText(const std::string& templ, const TemplateFields& f, bool translate,
                      const std::string* text = nullptr) {
  TempDir d;
  Files files;
  WriteFile(d / "t.tpl", templ);
  File t = files.OpenExisting(d / "t.tpl", Files::kMustExist);
  File txt;
  if (text) {
    WriteFile(d / "text", *text);
    txt = files.OpenExisting(d / "text", Files::kMustExist);
  }
  TemplateEngine engine(files, translate, std::time(nullptr));
  File out = engine.Merge(text ? &txt : nullptr, t, f, d / "kelvtmpl.$$$");
  std::string result;
  char buf[4096];
  // The output can be longer than the buffer, so it is read until Read returns 0.
  for (size_t n; (n = out.Read(buf, sizeof buf)) > 0;) result.append(buf, n);
  return result;
}

TEST(Template, Variables) {
  // The order is addressee, sender, subject, area, addressee's address, sender's address. The
  // first name ends at the first blank and the last name is all the rest, so "John Q Public" gives
  // "John" and "Q Public". Variable names match in either case, and an unknown one such as
  // @example stays as written.
  TemplateFields f{"John Q Public", "Velmora Tosser", "Re: areas",
                   "FIDO.TEST",     {2, 5020, 1, 5},  {2, 5020, 100, 0}};
  struct Case {
    const char* templ;
    const char* out;
  } cases[] = {
      {"Dear @tfname,\r\n", "Dear John,\r"},
      {"@tlname|@tname|@ffname|@flname|@fname",
       "Q Public|John Q Public|Velmora|Tosser|Velmora Tosser"},
      {"@taddr @faddr", "2:5020/1.5 2:5020/100.0"},
      {"@SUBJ in @Area@return", "Re: areas in FIDO.TEST\r"},
      {"mail me at sysop@example.org", "mail me at sysop@example.org"},
      {"@FNAME", "Velmora Tosser"},
      {"@text", ""},
      {"@", "@"},
  };
  for (const Case& c : cases) EXPECT_EQ(MergeText(c.templ, f, false), c.out) << c.templ;
}

TEST(Template, OneWordNames) {
  TemplateFields f{"Sysop", "Robot", "", "", {}, {}};
  // Without a blank in the name, the last name is the whole name, not an empty string.
  EXPECT_EQ(MergeText("@tfname/@tlname", f, false), "Sysop/Sysop");
}

TEST(Template, TextAndFileInsertion) {
  TempDir d;
  WriteFile(d / "inc", std::string("a\x01\tb\r\nc\x8d"));
  TemplateFields f;
  std::string text = "line\r\x8d\xe0";
  EXPECT_EQ(MergeText("[@text]", f, false, &text), "[line\r\x8d\xe0]");
  // Translation works on the inserted text: 0x8D becomes H and 0xE0 becomes p. With it off, both
  // bytes pass unchanged.
  EXPECT_EQ(MergeText("[@text]", f, true, &text), "[line\rHp]");
  EXPECT_EQ(MergeText("<@file:" + d.path() + "inc x>", f, false), "<a  b\rc\x8dx>")
      << "control bytes become blanks; the blank after the path is used up";
  // The CR ends the path and is used up; the LF left behind makes the one CR expected.
  EXPECT_EQ(MergeText("<@file:" + d.path() + "missing\r\n>", f, false), "<\r>")
      << "a missing file inserts nothing, and the character after the path is gone";
  EXPECT_EQ(MergeText("x\x8dy", f, false), "xHy") << "0x8D in the template always becomes H";
}

TEST(Template, LongTemplatesKeepEveryByte) {
  std::string templ;
  for (int i = 0; i < 2000; ++i) templ += "line " + std::to_string(i) + " @return\r\n";
  std::string expect;
  // Each line yields two CRs, one from @return and one from the CR LF after it.
  for (int i = 0; i < 2000; ++i) expect += "line " + std::to_string(i) + " \r\r";
  EXPECT_EQ(MergeText(templ, {}, false), expect);
}

// The merged text is message text: the line ends of the template, of
// @text and of @file: become one CR each, also where a CR LF pair is cut
// between two reads of 4096 bytes.
TEST(Template, MergedTextHasFtnLineEnds) {
  TempDir d;
  WriteFile(d / "inc", "unix\ndos\r\n");
  TemplateFields f;
  const std::string text = "t1\nt2\r\nt3\r";
  EXPECT_EQ(MergeText("a\nb\r\n@text|@file:" + d.path() + "inc c\r", f, false, &text),
            "a\rb\rt1\rt2\rt3\r|unix\rdos\rc\r");
  // With 4095 bytes in front, the CR is the last byte of the first 4096-byte read and the LF the
  // first of the second.
  const std::string split(4095, 'x');
  EXPECT_EQ(MergeText(split + "\r\nend\n", f, false), split + "\rend\r") << "template";
  const std::string long_text = split + "\r\nend\n";
  EXPECT_EQ(MergeText("[@text]", f, false, &long_text), "[" + split + "\rend\r]") << "@text";
}

TEST(Template, ExpandCutsToWidth) {
  Files files;
  TemplateEngine engine(files, false, std::time(nullptr));
  TemplateFields f;
  f.area = "FIDO.TEST";
  EXPECT_EQ(engine.Expand("@Return* Copied from area @Area *@Return", f, 512),
            "\r* Copied from area FIDO.TEST *\r");
  EXPECT_EQ(engine.Expand("@area", f, 4), "FIDO");
}

TEST(Template, DateTimeAndVersion) {
  // The time below is 10:15:37 in UTC only; in another zone the expected hour, or even the day,
  // would differ.
  test::UtcZone zone;
  TempDir d;
  Files files;
  WriteFile(d / "t.tpl", "@date|@time|@version");
  File t = files.OpenExisting(d / "t.tpl", Files::kMustExist);
  // 13 Dec 2026 10:15:37; the seconds are shown even.
  TemplateEngine engine(files, false, time_t{1797156937});
  File out = engine.Merge(nullptr, t, {}, d / "kelvtmpl.$$$");
  char buf[128];
  size_t n = out.Read(buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n), std::string("13 Dec 26|10:15:36|") + kVersion);
}

TEST(Template, FileThatCannotBeReadInsertsNothing) {
  TempDir d;
  // Writing sub/x is what makes sub a directory.
  WriteFile(d / "sub/x", "");
  EXPECT_EQ(MergeText("<@file:" + d.path() + "sub >", {}, false), "<>")
      << "a directory opens but cannot be read: nothing, and the run goes on";
}

TEST(Template, ExpandReadsAFileNoFurtherThanTheWidth) {
  TempDir d;
  WriteFile(d / "big", std::string(100000, 'x'));
  Files files;
  TemplateEngine engine(files, false, std::time(nullptr));
  // "ab" uses 2 of the 10 characters, so 8 of the file's 100000 bytes are taken.
  EXPECT_EQ(engine.Expand("ab@file:" + d.path() + "big", {}, 10), "abxxxxxxxx");
}

}  // namespace
}  // namespace kv
