/*
 * Checks the exact bytes ByteWriter appends to a vector and that ByteReader gets the same values
 * back when it reads them in the same order.
 */
#include "run/bytes.h"

#include <gtest/gtest.h>

namespace kv {
namespace {

TEST(Bytes, LittleEndianRoundTrip) {
  std::vector<uint8_t> out;
  ByteWriter w(out);
  w.U16(0x1234);
  w.U32(0xAFAE4453);
  // Three characters in a width of 5 are padded with two NULs, which the reader drops again.
  w.FixedString("abc", 5);
  ASSERT_EQ(out, (std::vector<uint8_t>{0x34, 0x12, 0x53, 0x44, 0xAE, 0xAF, 'a', 'b', 'c', 0, 0}));
  ByteReader r(out);
  EXPECT_EQ(r.U16(), 0x1234);
  EXPECT_EQ(r.U32(), 0xAFAE4453u);
  EXPECT_EQ(r.FixedString(5), "abc");
  EXPECT_TRUE(r.ok());
  // The 0 returned here could be real data as well; only ok() tells them apart.
  EXPECT_EQ(r.U8(), 0);
  EXPECT_FALSE(r.ok()) << "a read past the end must be reported";
}

TEST(Bytes, FixedStringIsCutToItsWidth) {
  std::vector<uint8_t> out;
  ByteWriter w(out);
  w.FixedString("abcdef", 4);         // keeps a NUL: "abc\0"
  w.FixedString("abcdef", 4, false);  // full width: "abcd"
  EXPECT_EQ(out, (std::vector<uint8_t>{'a', 'b', 'c', 0, 'a', 'b', 'c', 'd'}));
  ByteReader r(out);
  EXPECT_EQ(r.FixedString(4), "abc");
  EXPECT_EQ(r.FixedString(4), "abcd") << "a field without NUL is read whole";
}

}  // namespace
}  // namespace kv
