/*
 * Writes short texts to a temporary file, reads them back through LineReader and compares the line
 * numbers and words that come out. Most tests go through ReadAll, which calls NextLine and then
 * NextWord until the line is used up, and which can set a tiny chunk so that lines cross buffer
 * boundaries. The last two tests drive a reader by hand, because they look at printed output and
 * at the unsplit remainder.
 */
#include "config/line_reader.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace kv {
namespace {

struct Line {
  int number;
  std::vector<std::string> words;
  friend bool operator==(const Line&, const Line&) = default;
};

std::ostream& operator<<(std::ostream& os, const Line& l) {
  os << l.number << ":";
  for (const std::string& w : l.words) os << " [" << w << "]";
  return os;
}

// Every line of the text with its number and its words.
std::vector<Line> ReadAll(const std::string& text, size_t chunk = kMainChunk) {
  test::TempDir tmp;
  test::WriteFile(tmp / "f.txt", text);
  Files files;
  File f = files.OpenExisting(tmp / "f.txt", Files::kMustExist);
  LineReader lr(f, chunk, "f.txt");
  // Warnings are on unless switched off, and the unclosed quote case would print to stdout.
  lr.set_warnings(false);
  std::vector<Line> lines;
  while (lr.NextLine()) {
    Line l{lr.line_number(), {}};
    for (;;) {
      std::string_view w = lr.NextWord();
      // An empty word alone does not end the line: in a "" b the second word is empty while b
      // still follows.
      if (w.empty() && lr.at_eol()) break;
      l.words.emplace_back(w);
    }
    lines.push_back(std::move(l));
  }
  return lines;
}

TEST(LineReader, LineNumbersAreTheSameForEveryLineEnd) {
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"CR LF", "a\r\nb\r\n\r\nc\r\n\r\n\r\nd\r\n"},
      {"LF", "a\nb\n\nc\n\n\nd\n"},
      {"CR", "a\rb\r\rc\r\r\rd"},
      {"Ctrl-Z counts as a line end",
       "a\nb\n\x1a"
       "c\n\n\nd\x1a"},
  };
  const std::vector<Line> expected = {{1, {"a"}}, {2, {"b"}}, {4, {"c"}}, {7, {"d"}}};
  for (const Case& c : cases) EXPECT_EQ(ReadAll(c.text), expected) << c.name;
}

// Only truly empty lines are skipped. The third line holds two blanks, so it is returned without
// words, and x is read although no line end follows it.
TEST(LineReader, LeadingBlankLinesCount) {
  EXPECT_EQ(ReadAll("\r\n\r\n  \r\nx"), (std::vector<Line>{{3, {}}, {4, {"x"}}}));
}

// A CR LF pair that a chunk boundary splits is still one line end.
TEST(LineReader, CrLfSplitByChunkBoundaryCountsOnce) {
  const size_t chunk = 16;
  // The first line with its CR fills the chunk exactly; the LF starts the
  // next one.
  std::string text = std::string(14, 'a') + " \r\nb\r\nc\r\n";
  ASSERT_EQ(text[chunk - 1], '\r');
  EXPECT_EQ(ReadAll(text, chunk),
            (std::vector<Line>{{1, {std::string(14, 'a')}}, {2, {"b"}}, {3, {"c"}}}));
}

// Mixed line ends and words of 5 to 7 characters shift the lines against the 64-byte chunks, so
// boundaries fall at many different places.
TEST(LineReader, LinesAcrossManyChunks) {
  std::string text;
  std::vector<Line> expected;
  for (int i = 1; i <= 300; ++i) {
    std::string w = "word" + std::to_string(i);
    text += w + (i % 3 == 0 ? "\n" : "\r\n");
    expected.push_back({i, {w}});
  }
  EXPECT_EQ(ReadAll(text, 64), expected);
}

// The first 32 of the 100 characters are kept; the other 68 are dropped without counting as a
// line, so last is still number 3.
TEST(LineReader, LineLongerThanTheChunkIsCut) {
  std::string text = "first\n" + std::string(100, 'x') + "\nlast\n";
  std::vector<Line> lines = ReadAll(text, 32);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], (Line{1, {"first"}}));
  EXPECT_EQ(lines[1].number, 2);
  ASSERT_EQ(lines[1].words.size(), 1u);
  EXPECT_EQ(lines[1].words[0], std::string(32, 'x'));
  EXPECT_EQ(lines[2], (Line{3, {"last"}}));
}

// A closing quote ends a word even without a blank after it, as "ab"cd shows. A quote inside a
// word still protects blanks, except after a semicolon.
TEST(LineReader, Words) {
  struct Case {
    const char* name;
    std::string line;
    std::vector<std::string> words;
  } cases[] = {
      {"blanks and tabs", "  a\tb   c  ", {"a", "b", "c"}},
      {"quoted with blanks",
       "Inbound \"/home/fido/my files\" Secure",
       {"Inbound", "/home/fido/my files", "Secure"}},
      {"quote inside a word keeps the start", "$\"My text\" x", {"$\"My text", "x"}},
      {"quoted part ends the word", "\"ab\"cd", {"ab", "cd"}},
      {"quote after a semicolon is ordinary", "a;\"b c\"", {"a;\"b", "c\""}},
      {"empty quotes", "a \"\" b", {"a", "", "b"}},
      {"unclosed quote runs to the line end", "a \"b c d", {"a", "b c d"}},
  };
  for (const Case& c : cases) {
    std::vector<Line> lines = ReadAll(c.line + "\n");
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_EQ(lines[0].words, c.words) << c.name;
  }
}

TEST(LineReader, UnclosedQuoteWarning) {
  test::TempDir tmp;
  test::WriteFile(tmp / "f.cfg", "ok\nLogFile \"/var/log x\n");
  Files files;
  File f = files.OpenExisting(tmp / "f.cfg", Files::kMustExist);
  LineReader lr(f, kMainChunk, "f.cfg");
  ASSERT_TRUE(lr.NextLine());
  ASSERT_TRUE(lr.NextLine());
  // Capture starts after both NextLine calls, so the test also requires that the warning comes
  // from reading words.
  testing::internal::CaptureStdout();
  lr.NextWord();
  std::string_view w = lr.NextWord();
  std::string screen = testing::internal::GetCapturedStdout();
  EXPECT_EQ(w, "/var/log x");
  EXPECT_TRUE(lr.at_eol());
  EXPECT_EQ(screen,
            "\r\nWARNING! Unclosed parenthesis in f.cfg (line 2)\r\n"
            "Erroneous line is:\r\nLogFile \"/var/log x\r\n");
}

// Rest skips the blanks after the word already read and leaves out the CR LF, but keeps the two
// trailing blanks.
TEST(LineReader, RestOfLine) {
  test::TempDir tmp;
  test::WriteFile(tmp / "f", "Add   zip -j %a %f  \r\n");
  Files files;
  File f = files.OpenExisting(tmp / "f", Files::kMustExist);
  LineReader lr(f, kMainChunk, "f");
  ASSERT_TRUE(lr.NextLine());
  EXPECT_EQ(lr.NextWord(), "Add");
  EXPECT_EQ(lr.Rest(), "zip -j %a %f  ");
}

}  // namespace
}  // namespace kv
