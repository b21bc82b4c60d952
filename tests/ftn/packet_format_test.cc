#include "ftn/packet_format.h"

#include <gtest/gtest.h>

#include "support/hex.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kv {
namespace {

using test::Hex;

void PutWord(std::vector<uint8_t>& b, size_t offset, uint16_t v) {
  b[offset] = static_cast<uint8_t>(v);
  b[offset + 1] = static_cast<uint8_t>(v >> 8);
}

// FTS-0001 type 2 from 2:5020/1 to 2:5020/100.
const char kType2Hex[] =
    "01 00"                           //  0 orig node 1
    "64 00"                           //  2 dest node 100
    "d3 07"                           //  4 year 2003
    "00 00"                           //  6 month 0 (January)
    "0f 00"                           //  8 day 15
    "0c 00"                           // 10 hour 12
    "1e 00"                           // 12 minute 30
    "00 00"                           // 14 second 0
    "00 00"                           // 16 baud 0
    "02 00"                           // 18 packet type 2
    "9c 13"                           // 20 orig net 5020
    "9c 13"                           // 22 dest net 5020
    "00"                              // 24 product code
    "00"                              // 25 serial
    "53 45 43 52 45 54 00 00"         // 26 password "SECRET"
    "02 00"                           // 34 orig zone 2
    "02 00"                           // 36 dest zone 2
    "00 00 00 00 00 00 00 00 00 00"   // 38 fill
    "00 00 00 00 00 00 00 00 00 00";  // 48 fill

// Type 2+ from the point 2:5020/1.7, which puts 0xFFFF in the orig net
// and leaves the zones at 34/36 zero, to 2:5030/100.
const char kType2PlusHex[] =
    "01 00"                    //  0 orig node 1
    "64 00"                    //  2 dest node 100
    "d3 07 00 00 0f 00"        //  4 year, month, day
    "0c 00 1e 00 00 00"        // 10 hour, minute, second
    "00 00"                    // 16 baud 0
    "02 00"                    // 18 packet type 2
    "ff ff"                    // 20 orig net 0xFFFF: see aux net
    "a6 13"                    // 22 dest net 5030
    "fe"                       // 24 product code low
    "00"                       // 25 revision major
    "50 41 53 53 57 4f 52 44"  // 26 password "PASSWORD", no NUL
    "00 00"                    // 34 orig zone 0
    "00 00"                    // 36 dest zone 0
    "9c 13"                    // 38 aux net 5020
    "00 01"                    // 40 capability copy, byte-swapped
    "00"                       // 42 product code high
    "5f"                       // 43 revision minor
    "01 00"                    // 44 capability word 0x0001
    "02 00"                    // 46 orig zone 2
    "02 00"                    // 48 dest zone 2
    "07 00"                    // 50 orig point 7
    "00 00"                    // 52 dest point 0
    "00 00 00 00";             // 54 product data

// Type 2.2 from 2:5020/1.3 to 2:5030/100.4 with domains.
const char kType22Hex[] =
    "01 00"                    //  0 orig node 1
    "64 00"                    //  2 dest node 100
    "03 00"                    //  4 orig point 3
    "04 00"                    //  6 dest point 4
    "00 00 00 00 00 00 00 00"  //  8 reserved
    "02 00"                    // 16 sub-version 2
    "02 00"                    // 18 packet type 2
    "9c 13"                    // 20 orig net 5020
    "a6 13"                    // 22 dest net 5030
    "00 00"                    // 24 product code, revision
    "61 62 00 00 00 00 00 00"  // 26 password "ab"
    "02 00"                    // 34 orig zone 2
    "02 00"                    // 36 dest zone 2
    "66 69 64 6f 6e 65 74 00"  // 38 orig domain "fidonet"
    "66 69 64 6f 6e 65 74 00"  // 46 dest domain "fidonet"
    "00 00 00 00";             // 54 product data

TEST(PacketHeader, DecodesHandWrittenFixtures) {
  struct Case {
    const char* name;
    const char* hex;
    PacketVariant variant;
    FtnAddress origin;
    FtnAddress destination;
    std::string password;
  };
  const Case cases[] = {
      {"type 2", kType2Hex, PacketVariant::kType2, {2, 5020, 1, 0}, {2, 5020, 100, 0}, "SECRET"},
      {"type 2+ from a point",
       kType2PlusHex,
       PacketVariant::kType2Plus,
       {2, 5020, 1, 7},
       {2, 5030, 100, 0},
       "PASSWORD"},
      {"type 2.2", kType22Hex, PacketVariant::kType22, {2, 5020, 1, 3}, {2, 5030, 100, 4}, "ab"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = Hex(c.hex);
    ASSERT_EQ(bytes.size(), 58u) << c.name;
    PacketHeader h;
    std::string error;
    ASSERT_TRUE(h.DecodeFrom(bytes, &error)) << c.name << ": " << error;
    EXPECT_EQ(h.variant, c.variant) << c.name << ": got " << PacketVariantName(h.variant);
    EXPECT_EQ(h.origin, c.origin) << c.name;
    EXPECT_EQ(h.destination, c.destination) << c.name;
    EXPECT_EQ(h.password, c.password) << c.name;
  }
}

TEST(PacketHeader, VariantDetection) {
  struct Case {
    const char* name;
    uint16_t word16;  // baud, or the 2.2 sub-version
    uint16_t copy40;  // 2+ capability copy
    uint16_t word44;  // 2+ capability word
    PacketVariant want;
  };
  const Case cases[] = {
      {"capability 0x0001, copy 0x0100", 0, 0x0100, 0x0001, PacketVariant::kType2Plus},
      {"capability 0x0001, unswapped copy 0x0001", 0, 0x0001, 0x0001, PacketVariant::kType2},
      {"capability 0x0100, copy 0x0001", 0, 0x0001, 0x0100, PacketVariant::kType2Plus},
      {"capability 0x1234, copy 0x3412", 0, 0x3412, 0x1234, PacketVariant::kType2Plus},
      {"capability 0 with copy 0", 0, 0x0000, 0x0000, PacketVariant::kType2},
      {"capability 0x0101, copy 0x0101", 0, 0x0101, 0x0101, PacketVariant::kType2Plus},
      {"word at 16 is 2: 2.2 is tested first", 2, 0x0100, 0x0001, PacketVariant::kType22},
      {"word at 16 is 0x0200, not 2", 0x0200, 0, 0, PacketVariant::kType2},
      {"baud 9600", 9600, 0, 0, PacketVariant::kType2},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = Hex(kType2Hex);
    PutWord(bytes, 16, c.word16);
    PutWord(bytes, 40, c.copy40);
    PutWord(bytes, 44, c.word44);
    PacketHeader h;
    ASSERT_TRUE(h.DecodeFrom(bytes)) << c.name;
    EXPECT_EQ(h.variant, c.want) << c.name << ": got " << PacketVariantName(h.variant);
  }
}

TEST(PacketHeader, AddressFallbacks) {
  struct Case {
    const char* name;
    const char* base;
    std::vector<std::pair<size_t, uint16_t>> words;
    FtnAddress origin;
    FtnAddress destination;
  };
  const Case cases[] = {
      {"2+ orig net 0xFFFF takes the aux net",
       kType2PlusHex,
       {},
       {2, 5020, 1, 7},
       {2, 5030, 100, 0}},
      {"2+ orig net set: aux net not used",
       kType2PlusHex,
       {{20, 5040}},
       {2, 5040, 1, 7},
       {2, 5030, 100, 0}},
      {"2+ zone 0 takes 46 and 48",
       kType2PlusHex,
       {{46, 3}, {48, 4}},
       {3, 5020, 1, 7},
       {4, 5030, 100, 0}},
      {"2+ zones at 34/36 win over 46/48",
       kType2PlusHex,
       {{34, 1}, {36, 5}, {46, 3}, {48, 4}},
       {1, 5020, 1, 7},
       {5, 5030, 100, 0}},
      {"2+ dest net 0xFFFF stays",
       kType2PlusHex,
       {{22, 0xFFFF}},
       {2, 5020, 1, 7},
       {2, 0xFFFF, 100, 0}},
      {"2+ dest point at 52", kType2PlusHex, {{52, 9}}, {2, 5020, 1, 7}, {2, 5030, 100, 9}},
      {"type 2 orig net 0xFFFF stays",
       kType2Hex,
       {{20, 0xFFFF}, {38, 5030}},
       {2, 0xFFFF, 1, 0},
       {2, 5020, 100, 0}},
      {"type 2 has no points even with bytes at 50/52",
       kType2Hex,
       {{50, 7}, {52, 8}},
       {2, 5020, 1, 0},
       {2, 5020, 100, 0}},
      {"type 2 zone 0 stays 0", kType2Hex, {{34, 0}, {46, 3}}, {0, 5020, 1, 0}, {2, 5020, 100, 0}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = Hex(c.base);
    for (auto [offset, value] : c.words) PutWord(bytes, offset, value);
    PacketHeader h;
    ASSERT_TRUE(h.DecodeFrom(bytes)) << c.name;
    EXPECT_EQ(h.origin, c.origin) << c.name;
    EXPECT_EQ(h.destination, c.destination) << c.name;
  }
}

TEST(PacketHeader, PasswordStopsAtNulOrAfterEightBytes) {
  struct Case {
    const char* name;
    const char* hex;
    std::string want;
  };
  const Case cases[] = {
      {"all eight used", "41 42 43 44 45 46 47 48", "ABCDEFGH"},
      {"NUL-padded", "41 42 00 00 00 00 00 00", "AB"},
      {"stops at the first NUL", "41 00 43 44 00 00 00 00", "A"},
      {"empty", "00 00 00 00 00 00 00 00", ""},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = Hex(kType2Hex);
    std::vector<uint8_t> pw = Hex(c.hex);
    std::copy(pw.begin(), pw.end(), bytes.begin() + 26);
    bytes[34] = 0x33;  // the orig zone after the password is not read into it
    PacketHeader h;
    ASSERT_TRUE(h.DecodeFrom(bytes)) << c.name;
    EXPECT_EQ(h.password, c.want) << c.name;
  }
}

TEST(PacketHeader, EveryTruncationIsRefused) {
  std::vector<uint8_t> bytes = Hex(kType2PlusHex);
  for (size_t len = 0; len < bytes.size(); ++len) {
    PacketHeader h;
    h.password = "keep";
    std::string error;
    EXPECT_FALSE(h.DecodeFrom(std::span<const uint8_t>(bytes.data(), len), &error))
        << "length " << len;
    EXPECT_NE(error.find("length"), std::string::npos) << "length " << len << ": " << error;
    EXPECT_EQ(h.password, "keep") << "length " << len << ": the record is left unchanged";
  }
  // A packet goes on after its header: longer spans are fine.
  bytes.push_back(0x02);
  bytes.push_back(0x00);
  PacketHeader h;
  EXPECT_TRUE(h.DecodeFrom(bytes));
}

TEST(PacketHeader2Plus, EncodesTheWritersHeader) {
  PacketHeader2Plus w;
  w.origin = {2, 5020, 1, 7};
  w.destination = {2, 5030, 100, 0};
  w.password = "SECRET";
  w.year = 2003;
  w.month = 0;
  w.day = 15;
  w.hour = 12;
  w.minute = 30;
  w.second = 58;
  std::vector<uint8_t> want =
      Hex("01 00"                    //  0 orig node 1
          "64 00"                    //  2 dest node 100
          "d3 07"                    //  4 year 2003
          "00 00"                    //  6 month 0
          "0f 00"                    //  8 day 15
          "0c 00"                    // 10 hour 12
          "1e 00"                    // 12 minute 30
          "3a 00"                    // 14 second 58
          "00 00"                    // 16 baud 0
          "02 00"                    // 18 packet type 2
          "9c 13"                    // 20 orig net 5020
          "a6 13"                    // 22 dest net 5030
          "fe"                       // 24 product code low 0xFE
          "00"                       // 25 revision major 0
          "53 45 43 52 45 54 00 00"  // 26 password "SECRET"
          "02 00"                    // 34 orig zone 2
          "02 00"                    // 36 dest zone 2
          "9c 13"                    // 38 aux net = orig net
          "00 01"                    // 40 capability copy 0x0100
          "00"                       // 42 product code high 0
          "5f"                       // 43 revision minor 95
          "01 00"                    // 44 capability word 0x0001
          "02 00"                    // 46 orig zone 2
          "02 00"                    // 48 dest zone 2
          "07 00"                    // 50 orig point 7
          "00 00"                    // 52 dest point 0
          "00 00 00 00");            // 54 product data
  EXPECT_EQ(w.Encode(), want);

  PacketHeader back;
  ASSERT_TRUE(back.DecodeFrom(want));
  EXPECT_EQ(back.variant, PacketVariant::kType2Plus);
  EXPECT_EQ(back.origin, w.origin);
  EXPECT_EQ(back.destination, w.destination);
  EXPECT_EQ(back.password, "SECRET");
}

TEST(PacketHeader2Plus, PasswordFillsAtMostEightBytes) {
  struct Case {
    const char* name;
    std::string password;
    const char* want_hex;
    std::string read_back;
  };
  const Case cases[] = {
      {"empty", "", "00 00 00 00 00 00 00 00", ""},
      {"eight, no NUL", "PASSWORD", "50 41 53 53 57 4f 52 44", "PASSWORD"},
      {"longer is cut to eight", "PASSWORDS", "50 41 53 53 57 4f 52 44", "PASSWORD"},
  };
  for (const Case& c : cases) {
    PacketHeader2Plus w;
    w.origin = {2, 5020, 1, 0};
    w.destination = {2, 5020, 2, 0};
    w.password = c.password;
    std::vector<uint8_t> bytes = w.Encode();
    ASSERT_EQ(bytes.size(), 58u) << c.name;
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 26, bytes.begin() + 34), Hex(c.want_hex))
        << c.name;
    EXPECT_EQ(bytes[34], 2) << c.name << ": the orig zone follows untouched";
    PacketHeader back;
    ASSERT_TRUE(back.DecodeFrom(bytes)) << c.name;
    EXPECT_EQ(back.password, c.read_back) << c.name;
  }
}

TEST(PacketHeader2Plus, RoundTripsAddresses) {
  const FtnAddress addrs[][2] = {
      {{1, 2, 3, 4}, {5, 6, 7, 8}},
      {{65535, 65535, 65535, 65535}, {1, 1, 1, 1}},
      {{2, 5020, 1, 0}, {2, 5020, 1, 0}},
  };
  for (const auto& a : addrs) {
    PacketHeader2Plus w;
    w.origin = a[0];
    w.destination = a[1];
    PacketHeader back;
    ASSERT_TRUE(back.DecodeFrom(w.Encode()));
    EXPECT_EQ(back.variant, PacketVariant::kType2Plus) << a[0].zone;
    EXPECT_EQ(back.origin, a[0]) << a[0].zone;
    EXPECT_EQ(back.destination, a[1]) << a[0].zone;
  }
}

// ---- packed message

const char kPackedHex[] =
    "02 00"  //  0 message type 2
    "01 00"  //  2 orig node 1
    "64 00"  //  4 dest node 100
    "9c 13"  //  6 orig net 5020
    "a6 13"  //  8 dest net 5030
    "01 01"  // 10 attribute 0x0101: Private, Local
    "05 00"  // 12 cost 5
    "30 35 20 4a 61 6e 20 39 39 20 20 31 32 3a 30 30 3a 30 36 00";
// 14 date "05 Jan 99  12:00:06" and NUL

TEST(PackedMessageHeader, DecodesHandWrittenFixture) {
  std::vector<uint8_t> bytes = Hex(kPackedHex);
  ASSERT_EQ(bytes.size(), PackedMessageHeader::kEncodedSize);
  PackedMessageHeader m;
  std::string error;
  ASSERT_TRUE(m.DecodeFrom(bytes, &error)) << error;
  EXPECT_EQ(m.orig_node, 1);
  EXPECT_EQ(m.dest_node, 100);
  EXPECT_EQ(m.orig_net, 5020);
  EXPECT_EQ(m.dest_net, 5030);
  EXPECT_EQ(m.attribute, 0x0101);
  EXPECT_EQ(m.cost, 5);
  EXPECT_EQ(m.DateText(), "05 Jan 99  12:00:06");
  EXPECT_EQ(m.Encode(), bytes);
}

TEST(PackedMessageHeader, DateBytesAreKeptRaw) {
  // An 18-character date: its NUL and the byte after it belong to the
  // 20-byte field and to the duplicate key.
  std::vector<uint8_t> bytes = Hex(kPackedHex);
  std::vector<uint8_t> date = Hex("30 31 20 4a 61 6e 20 30 33 20 31 32 3a 30 30 3a 30 30 00 41");
  std::copy(date.begin(), date.end(), bytes.begin() + 14);
  PackedMessageHeader m;
  ASSERT_TRUE(m.DecodeFrom(bytes));
  EXPECT_EQ(m.DateText(), "01 Jan 03 12:00:00");
  EXPECT_EQ(std::vector<uint8_t>(m.date.begin(), m.date.end()), date);
  EXPECT_EQ(m.Encode(), bytes);

  // A date field without NUL is read whole.
  std::fill(bytes.begin() + 14, bytes.end(), '7');
  ASSERT_TRUE(m.DecodeFrom(bytes));
  EXPECT_EQ(m.DateText(), std::string(20, '7'));
}

TEST(PackedMessageHeader, SetDateTextCutsAndZeroFills) {
  PackedMessageHeader m;
  m.date.fill(0xEE);
  m.SetDateText("05 Jan 99  12:00:06 and more");
  EXPECT_EQ(m.DateText(), "05 Jan 99  12:00:06");
  EXPECT_EQ(m.date[19], 0);
  m.SetDateText("short");
  EXPECT_EQ(m.DateText(), "short");
  for (size_t i = 5; i < 20; ++i) EXPECT_EQ(m.date[i], 0) << "date byte " << i;
}

TEST(PackedMessageHeader, RefusesWrongTypeAndEveryTruncation) {
  std::vector<uint8_t> bytes = Hex(kPackedHex);
  for (size_t len = 0; len < bytes.size(); ++len) {
    PackedMessageHeader m;
    m.cost = 77;
    std::string error;
    EXPECT_FALSE(m.DecodeFrom(std::span<const uint8_t>(bytes.data(), len), &error))
        << "length " << len;
    EXPECT_NE(error.find("length"), std::string::npos) << "length " << len << ": " << error;
    EXPECT_EQ(m.cost, 77) << "length " << len << ": the record is left unchanged";
  }
  const uint16_t bad_types[] = {0, 1, 3, 0x0200};
  for (uint16_t type : bad_types) {
    std::vector<uint8_t> b = bytes;
    PutWord(b, 0, type);
    PackedMessageHeader m;
    std::string error;
    EXPECT_FALSE(m.DecodeFrom(b, &error)) << "type " << type;
    EXPECT_NE(error.find("message type"), std::string::npos) << "type " << type << ": " << error;
  }
  // The to name and the rest of the message follow the fixed part.
  bytes.insert(bytes.end(), {'A', 'l', 'l', 0});
  PackedMessageHeader m;
  EXPECT_TRUE(m.DecodeFrom(bytes));
}

}  // namespace
}  // namespace kv
