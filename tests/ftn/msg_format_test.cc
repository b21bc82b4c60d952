/*
 * Checks the 190-byte message header on disk against bytes written by hand, so that a mistake made
 * alike in Encode and DecodeFrom still shows. Numbers are stored low byte first, and text fields
 * have fixed widths filled up with zeros. Decoding needs the full 190 bytes and ignores what
 * follows them; encoding cuts long texts to fit.
 */
#include "ftn/msg_format.h"

#include <gtest/gtest.h>

#include "support/hex.h"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace kv {
namespace {

using test::Hex;

// A zeroed 190-byte header with some fields set, each given as the hex of
// its on-disk bytes at its offset.
struct Field {
  size_t offset;
  const char* hex;
};
// Bytes not named by a field stay 0, which is also the padding Encode writes. That is why the
// decoded header can be encoded again and compared byte for byte.
std::vector<uint8_t> Fixture(std::initializer_list<Field> fields) {
  std::vector<uint8_t> out(190, 0);
  for (const Field& f : fields) {
    std::vector<uint8_t> b = Hex(f.hex);
    EXPECT_LE(f.offset + b.size(), out.size()) << "field at " << f.offset;
    std::copy(b.begin(), b.end(), out.begin() + static_cast<std::ptrdiff_t>(f.offset));
  }
  return out;
}

// Every numeric field holds a different value, so that two fields taken
// in the wrong order show.
std::vector<uint8_t> HeaderFixture() {
  // The nodes are stored destination first, at 166 and 168, but the nets origin first, at 172 and
  // 174. Low byte first, 9c 13 is 0x139c = 5020. The written date is a packed DOS date: its low
  // half 0x2625 gives year 1980 + 19, month 1, day 5, and its high half 0x6003 gives hour 12,
  // minute 0 and 3 times 2 seconds.
  return Fixture({
      {0, "53 79 73 6f 70"},         // from "Sysop"
      {36, "41 72 65 61 46 69 78"},  // to "AreaFix"
      {72, "2d 6c 69 73 74"},        // subject "-list"
      {144, "30 35 20 4a 61 6e 20 39 39 20 20 31 32 3a 30 30 3a 30 36"},
      // date "05 Jan 99  12:00:06"
      {164, "03 00"},        // times read 3
      {166, "64 00"},        // dest node 100
      {168, "01 00"},        // orig node 1
      {170, "05 00"},        // cost 5
      {172, "9c 13"},        // orig net 5020
      {174, "a6 13"},        // dest net 5030
      {176, "25 26 03 60"},  // date written: 05 Jan 1999 12:00:06
      {180, "78 56 34 12"},  // date arrived 0x12345678
      {184, "07 00"},        // reply to 7
      {186, "81 01"},        // attribute 0x0181: Private, Kill/Sent, Local
      {188, "09 00"},        // next reply 9
  });
}

TEST(MsgFileHeader, DecodesHandWrittenFixture) {
  std::vector<uint8_t> bytes = HeaderFixture();
  MsgFileHeader h;
  std::string error;
  ASSERT_TRUE(h.DecodeFrom(bytes, &error)) << error;
  EXPECT_EQ(h.from, "Sysop");
  EXPECT_EQ(h.to, "AreaFix");
  EXPECT_EQ(h.subject, "-list");
  EXPECT_EQ(h.date, "05 Jan 99  12:00:06");
  EXPECT_EQ(h.times_read, 3);
  EXPECT_EQ(h.dest_node, 100);
  EXPECT_EQ(h.orig_node, 1);
  EXPECT_EQ(h.cost, 5);
  EXPECT_EQ(h.orig_net, 5020);
  EXPECT_EQ(h.dest_net, 5030);
  EXPECT_EQ(h.date_written, 0x60032625u);
  EXPECT_EQ(h.date_arrived, 0x12345678u);
  EXPECT_EQ(h.reply_to, 7);
  EXPECT_EQ(h.attribute, 0x0181);
  EXPECT_EQ(h.next_reply, 9);
  EXPECT_EQ(h.Encode(), bytes) << "re-encoding gives the same bytes";
}

TEST(MsgFileHeader, DecodesInFrontOfTheText) {
  std::vector<uint8_t> file = HeaderFixture();
  // The 13 bytes added here follow the header's last field, which ends at 190, and must not
  // disturb it.
  file.insert(file.end(), {0x01, 'M', 'S', 'G', 'I', 'D', ':', ' ', '\r', 'H', 'i', '\r', 0});
  MsgFileHeader h;
  ASSERT_TRUE(h.DecodeFrom(file));
  EXPECT_EQ(h.next_reply, 9);
}

TEST(MsgFileHeader, TextFieldsAreCutAndZeroFilled) {
  struct Case {
    const char* name;
    std::string MsgFileHeader::*field;
    size_t offset;
    size_t width;
  };
  // A pointer to member lets one loop test the four texts. The offsets join up: 36 + 36 = 72, 72 +
  // 72 = 144, and 144 + 20 = 164, where times read begins.
  const Case cases[] = {
      {"from", &MsgFileHeader::from, 0, 36},
      {"to", &MsgFileHeader::to, 36, 36},
      {"subject", &MsgFileHeader::subject, 72, 72},
      {"date", &MsgFileHeader::date, 144, 20},
  };
  for (const Case& c : cases) {
    MsgFileHeader h;
    h.times_read = 0xABCD;
    // Three characters more than the field is wide, so a copy without a limit would run into the
    // next field.
    h.*c.field = std::string(c.width + 3, 'n');
    std::vector<uint8_t> bytes = h.Encode();
    ASSERT_EQ(bytes.size(), 190u) << c.name;
    std::vector<uint8_t> field(bytes.begin() + static_cast<std::ptrdiff_t>(c.offset),
                               bytes.begin() + static_cast<std::ptrdiff_t>(c.offset + c.width));
    std::vector<uint8_t> want(c.width - 1, 'n');
    want.push_back(0);
    EXPECT_EQ(field, want) << c.name << ": width - 1 characters and a NUL";
    // 0xCD is the low byte of 0xABCD. It lies directly behind the date, where a date written too
    // long would land first.
    EXPECT_EQ(bytes[164], 0xCD) << c.name << ": times read is not overwritten";

    h.*c.field = "ab";
    bytes = h.Encode();
    for (size_t i = c.offset + 2; i < c.offset + c.width; ++i) {
      EXPECT_EQ(bytes[i], 0) << c.name << ": byte " << i << " after a short text";
    }
    MsgFileHeader back;
    ASSERT_TRUE(back.DecodeFrom(bytes)) << c.name;
    EXPECT_EQ(back.*c.field, "ab") << c.name;
  }
}

TEST(MsgFileHeader, FieldWithoutNulIsReadWhole) {
  std::vector<uint8_t> bytes = HeaderFixture();
  std::fill(bytes.begin() + 72, bytes.begin() + 144, 's');
  MsgFileHeader h;
  ASSERT_TRUE(h.DecodeFrom(bytes));
  // Decoding accepts all 72 bytes, but Encode leaves room for a NUL and would write 71 of these
  // characters.
  EXPECT_EQ(h.subject, std::string(72, 's'));
  EXPECT_EQ(h.date, "05 Jan 99  12:00:06") << "the next field is not run into";
}

TEST(MsgFileHeader, EveryTruncationIsRefused) {
  std::vector<uint8_t> bytes = HeaderFixture();
  for (size_t len = 0; len < bytes.size(); ++len) {
    MsgFileHeader h;
    // A value set beforehand shows whether a failed decode touched the record: the length has to
    // be checked before the first field is stored.
    h.from = "keep";
    std::string error;
    EXPECT_FALSE(h.DecodeFrom(std::span<const uint8_t>(bytes.data(), len), &error))
        << "length " << len;
    EXPECT_NE(error.find("length"), std::string::npos) << "length " << len << ": " << error;
    EXPECT_EQ(h.from, "keep") << "length " << len << ": the record is left unchanged";
  }
}

}  // namespace
}  // namespace kv
