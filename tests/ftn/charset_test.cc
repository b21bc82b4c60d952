/*
 * Checks when a message gets a CHRS kludge: a charset has to be named, and a text or the flag has
 * to report an 8-bit byte. The byte test itself, HasEightBitByte, is also checked on its own.
 */
#include "ftn/charset.h"

#include <gtest/gtest.h>

#include <string>

namespace kv {
namespace {

TEST(Charset, KludgeOnlyForEightBitTextWithACharsetNamed) {
  struct Case {
    const char* name;
    std::string charset;
    bool eight_bit;
    std::string kludge;
  } cases[] = {
      {"no charset, 8-bit", "", true, ""},
      {"no charset, 7-bit", "", false, ""},
      {"CP866, 7-bit", "CP866", false, ""},
      {"CP866, 8-bit", "CP866", true,
       "\x01"
       "CHRS: CP866 2"},
      {"LATIN-1", "LATIN-1", true,
       "\x01"
       "CHRS: LATIN-1 2"},
      {"UTF-8 has level 4", "UTF-8", true,
       "\x01"
       "CHRS: UTF-8 4"},
      {"utf-8 in any case, written as given", "utf-8", true,
       "\x01"
       "CHRS: utf-8 4"},
      {"UTF-8, 7-bit", "UTF-8", false, ""},
      {"UTF8 is no UTF-8 name", "UTF8", true,
       "\x01"
       "CHRS: UTF8 2"},
  };
  // No texts are passed, so the flag alone decides.
  for (const Case& c : cases)
    EXPECT_EQ(CharsetKludge(c.charset, {}, c.eight_bit), c.kludge) << c.name;
}

// Any of the texts of a message (names, subject, text, closing lines)
// asks for the line.
TEST(Charset, AnyTextOfTheMessageCounts) {
  // Split because C is a hex digit: "\x01CHRS" would be read with the escape \x01C.
  const std::string chrs =
      "\x01"
      "CHRS: CP866 2";
  EXPECT_EQ(CharsetKludge("CP866", {"plain", "text"}), "");
  EXPECT_EQ(CharsetKludge("CP866", {"plain", "\x8e\xe2"}), chrs);
  EXPECT_EQ(CharsetKludge("CP866", {"\xff", "text"}), chrs);
  EXPECT_EQ(CharsetKludge("CP866", {"plain"}, true), chrs);
  // Without a charset, neither an 8-bit text nor the flag brings the line.
  EXPECT_EQ(CharsetKludge("", {"\xff"}, true), "");
}

TEST(Charset, EightBitBytes) {
  EXPECT_FALSE(HasEightBitByte(""));
  // 7f is the highest 7-bit value. The length 14 takes in the literal's closing NUL.
  EXPECT_FALSE(HasEightBitByte(std::string("plain\r\x01\x7f text", 14)));
  EXPECT_TRUE(HasEightBitByte("\x80"));
  EXPECT_TRUE(HasEightBitByte("caf\xc3\xa9"));
  // The explicit length keeps the NUL inside the string, and the search has to go past it.
  EXPECT_TRUE(HasEightBitByte(std::string("a\0\xff", 3)));
}

}  // namespace
}  // namespace kv
