#include "ftn/template.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "support/utc_zone.h"

namespace kv {
namespace {

// 13 Dec 2026 10:15:37.
constexpr time_t kNow = 1797156937;

// The files an expander may pull in through @file:, given in pieces of
// `piece` bytes; the paths asked for and the pieces taken are recorded.
struct FakeFiles {
  std::map<std::string, std::string> files;
  size_t piece = 3;
  std::vector<std::string> asked;
  size_t taken = 0;

  TemplateFileReader Reader() {
    return [this](const std::string& path, const TemplateInsertFn& out) {
      asked.push_back(path);
      auto it = files.find(path);
      if (it == files.end()) return;
      std::string_view rest = it->second;
      for (bool more = true; more && !rest.empty();
           rest.remove_prefix(std::min(piece, rest.size()))) {
        ++taken;
        more = out(rest.substr(0, piece));
      }
    };
  }
};

// A template given by a reader that fills every read but the last.
TemplateReader StringReader(const std::string& s, size_t& pos) {
  return [&s, &pos](char* buf, size_t n) {
    const size_t got = std::min(n, s.size() - pos);
    std::memcpy(buf, s.data() + pos, got);
    pos += got;
    return got;
  };
}

std::string Merge(const TemplateExpander& e, const std::string& templ,
                  const TemplateTextReader& text = {}) {
  size_t pos = 0;
  std::string out;
  e.Merge(StringReader(templ, pos), text, TemplateFields{},
          [&](std::string_view s) { out.append(s); });
  EXPECT_EQ(pos, templ.size()) << "the whole template is read";
  return out;
}

// Everything the merge inserts comes from the caller: the moment, the
// text (read again from its start at every @text) and the files.
TEST(TemplateExpander, TakesTheMomentTheTextAndTheFilesFromTheCaller) {
  test::UtcZone zone;
  FakeFiles fs;
  fs.files["inc"] =
      "a\x01"
      "b\n";
  TemplateExpander e(false, kNow, fs.Reader());
  int text_reads = 0;
  const TemplateTextReader text = [&](const TemplatePieceFn& out) {
    ++text_reads;
    out("t1\n");
    out("t2");
  };
  EXPECT_EQ(Merge(e, "@date @time|@text|@text|@file:inc <@file:gone >", text),
            "13 Dec 26 10:15:36|t1\rt2|t1\rt2|a b\r<>");
  EXPECT_EQ(text_reads, 2);
  EXPECT_EQ(fs.asked, (std::vector<std::string>{"inc", "gone"}));
  EXPECT_EQ(Merge(e, "[@text]"), "[]") << "no text reader: @text inserts nothing";
  EXPECT_EQ(Merge(TemplateExpander(false, kNow, {}), "<@file:inc >"), "<>")
      << "no file reader: @file: inserts nothing";
}

// A short value stops taking a file as soon as its width is full, and a
// file met after that is not asked for at all.
TEST(TemplateExpander, ExpandTakesNoMoreOfAFileThanTheWidthHolds) {
  FakeFiles fs;
  fs.files["big"] = std::string(100, 'x');
  fs.files["more"] = "yyy";
  TemplateExpander e(false, kNow, fs.Reader());
  EXPECT_EQ(e.Expand("ab@file:big @file:more", {}, 10), "abxxxxxxxx");
  EXPECT_EQ(fs.taken, 3u) << "two bytes and three pieces of 3 bytes fill 10";
  EXPECT_EQ(fs.asked, (std::vector<std::string>{"big"}));
}

}  // namespace
}  // namespace kv
