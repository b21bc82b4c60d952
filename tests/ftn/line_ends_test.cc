/*
 * Checks that FtnLineEnds turns LF, CR LF and CR into one CR each, and that AppendFtnLineEnds
 * gives the same result for a text handed over in pieces.
 */
#include "ftn/line_ends.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kv {
namespace {

TEST(LineEnds, EveryLineEndBecomesOneCr) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"empty", "", ""},
      {"no line end", "one line", "one line"},
      {"LF", "one\ntwo\n", "one\rtwo\r"},
      {"CR LF", "one\r\ntwo\r\n", "one\rtwo\r"},
      {"CR", "one\rtwo\r", "one\rtwo\r"},
      {"mixed", "a\nb\r\nc\rd", "a\rb\rc\rd"},
      {"no line end at the end", "one\r\ntwo", "one\rtwo"},
      {"empty lines", "\n\n\r\n\r\n\r\r", "\r\r\r\r\r\r"},
      {"LF CR is two line ends", "a\n\rb", "a\r\rb"},
      {"CR CR LF", "a\r\r\nb", "a\r\rb"},
      {"only LF", "\n", "\r"},
      {"8-bit and control bytes stay", std::string("\x01k\x8d\xff\t\n"), "\x01k\x8d\xff\t\r"},
  };
  for (const Case& c : cases) EXPECT_EQ(FtnLineEnds(c.in), c.out) << c.name;
}

// A text read in pieces gives the same result wherever the pieces are
// cut, a CR LF pair split between two of them included.
TEST(LineEnds, PiecesCutAnywhereGiveTheWholeResult) {
  const std::string text = "one\r\ntwo\nthree\r\r\nfour\r";
  const std::string whole = FtnLineEnds(text);
  EXPECT_EQ(whole, "one\rtwo\rthree\r\rfour\r");
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    for (size_t cut2 = cut; cut2 <= text.size(); ++cut2) {
      // The state carries a CR at the end of one piece over to the next. With both cuts at 4 the
      // pieces are "one\r", nothing, and "\ntwo...", so an empty piece must not make it forget.
      LineEndState state;
      std::string out;
      AppendFtnLineEnds(std::string_view(text).substr(0, cut), state, out);
      AppendFtnLineEnds(std::string_view(text).substr(cut, cut2 - cut), state, out);
      AppendFtnLineEnds(std::string_view(text).substr(cut2), state, out);
      EXPECT_EQ(out, whole) << "cut at " << cut << " and " << cut2;
    }
  }
}

}  // namespace
}  // namespace kv
