/*
 * Checks the byte layout of the Squish records against bytes written out by hand, so that an error
 * shared by the encoder and the decoder still shows. The tests decode a fixture, check its fields
 * and usually encode the record again, expecting the same bytes back. The free frame, the stored
 * message header and the dupe ring each have one fixture that several tests use, so a changed byte
 * there reaches the truncation and failure tests as well. Negative cases put a marker value into
 * the record first, to show that a refused decode stores nothing.
 */
#include "msgbase/squish_format.h"

#include <gtest/gtest.h>

#include "support/codec_checks.h"
#include "support/hex.h"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace kv {
namespace {

using test::Hex;

using test::Fixture;

// ---- base header

TEST(SquishBaseHeader, NewBaseHasTheStartValues) {
  // Only the name is set here, so the other numbers in the expected bytes are defaults of the
  // struct. End of file 256 equals the header's own length: a base without messages ends right
  // behind its header, and the first frame will start there.
  SquishBaseHeader h;
  h.base_name = "echo/test";
  std::vector<uint8_t> want =
      Fixture(256, {
                       {0, "00 01"},                        // header length 256
                       {20, "01 00 00 00"},                 // next unique id 1
                       {24, "65 63 68 6f 2f 74 65 73 74"},  // base name "echo/test"
                       {120, "00 01 00 00"},                // end of file 256
                       {130, "1c 00"},                      // frame header size 28
                   });
  EXPECT_EQ(h.Encode(), want);
}

// Neighbouring counters hold different values (3, 4, 1, 2, 5), so two swapped fields can't pass.
// The offsets needn't describe a possible base: the two free frames lie one byte apart and are
// still accepted, which shows that DecodeFrom leaves such checks to its callers.
TEST(SquishBaseHeader, DecodesHandWrittenFixture) {
  std::vector<uint8_t> bytes =
      Fixture(256, {
                       {0, "00 01"},                        // header length 256
                       {2, "00 00"},                        // reserved
                       {4, "03 00 00 00"},                  // message count 3
                       {8, "04 00 00 00"},                  // highest message 4
                       {12, "01 00 00 00"},                 // skip count 1
                       {16, "02 00 00 00"},                 // high-water mark 2
                       {20, "05 00 00 00"},                 // next unique id 5
                       {24, "65 63 68 6f 2f 74 65 73 74"},  // base name "echo/test"
                       {104, "00 01 00 00"},                // first frame 0x100
                       {108, "58 02 00 00"},                // last frame 0x258
                       {112, "2c 01 00 00"},                // first free frame 0x12c
                       {116, "2d 01 00 00"},                // last free frame 0x12d
                       {120, "00 04 00 00"},                // end of file 0x400
                       {124, "64 00 00 00"},                // maximum messages 100
                       {128, "1e 00"},                      // keep days 30
                       {130, "1c 00"},                      // frame header size 28
                   });
  SquishBaseHeader h;
  std::string error;
  ASSERT_TRUE(h.DecodeFrom(bytes, &error)) << error;
  EXPECT_EQ(h.header_length, 256);
  EXPECT_EQ(h.message_count, 3u);
  EXPECT_EQ(h.highest_message, 4u);
  EXPECT_EQ(h.skip_count, 1u);
  EXPECT_EQ(h.high_water_mark, 2u);
  EXPECT_EQ(h.next_unique_id, 5u);
  EXPECT_EQ(h.base_name, "echo/test");
  EXPECT_EQ(h.first_frame, 0x100u);
  EXPECT_EQ(h.last_frame, 0x258u);
  EXPECT_EQ(h.first_free_frame, 0x12Cu);
  EXPECT_EQ(h.last_free_frame, 0x12Du);
  EXPECT_EQ(h.end_of_file, 0x400u);
  EXPECT_EQ(h.max_messages, 100u);
  EXPECT_EQ(h.keep_days, 30);
  EXPECT_EQ(h.frame_header_size, 28);
  // The reserved word and the tail take part in this comparison too, so a field that is decoded
  // but left out of Encode, or written at another offset, fails here even if the checks above
  // pass.
  EXPECT_EQ(h.Encode(), bytes) << "re-encoding gives the same bytes";
}

// A base header is read, changed and written back as a whole, so the record has to carry the bytes
// it doesn't understand from DecodeFrom to Encode. Otherwise each rewrite would wipe what another
// program keeps there.
TEST(SquishBaseHeader, ReservedBytesOfAForeignBaseSurviveARewrite) {
  std::vector<uint8_t> bytes =
      Fixture(256, {
                       {0, "00 01"},    // header length 256
                       {2, "34 12"},    // reserved word, set by another program
                       {130, "1c 00"},  // frame header size 28
                       {132, "aa bb"},  // start of the reserved tail
                       {254, "cc dd"},  // end of the reserved tail
                   });
  SquishBaseHeader h;
  ASSERT_TRUE(h.DecodeFrom(bytes));
  h.message_count = 1;
  std::vector<uint8_t> want = bytes;
  // The message count is a little-endian 32-bit field at offset 4, so the value 1 changes this one
  // byte and leaves the three above it at zero.
  want[4] = 1;
  EXPECT_EQ(h.Encode(), want);
}

TEST(SquishBaseHeader, BaseNameIsCutTo79Characters) {
  SquishBaseHeader h;
  // The field takes the 80 bytes from 24 to 103. Eighty characters would just fill it, so this is
  // the shortest name that must lose a character to keep the closing NUL.
  h.base_name = std::string(80, 'x');
  std::vector<uint8_t> bytes = h.Encode();
  ASSERT_EQ(bytes.size(), 256u);
  EXPECT_EQ(bytes[24 + 78], 'x');
  EXPECT_EQ(bytes[24 + 79], 0) << "the last byte of the field stays NUL";
  EXPECT_EQ(bytes[104], 0) << "the first frame field is not overwritten";
  SquishBaseHeader back;
  ASSERT_TRUE(back.DecodeFrom(bytes));
  EXPECT_EQ(back.base_name, std::string(79, 'x'));
}

// ---- frame header

// A free frame: next 0x400, previous 0x100, frame length 300, message
// length 272, control length 11.
const char kFreeFrameHex[] =
    "53 44 ae af"  // signature 0xAFAE4453
    "00 04 00 00"  // next frame 0x400
    "00 01 00 00"  // previous frame 0x100
    "2c 01 00 00"  // frame length 300
    "10 01 00 00"  // message length 272
    "0b 00 00 00"  // control length 11
    "01 00"        // frame type 1 (free)
    "00 00";       // reserved

// A free frame is decoded like any other: the message and control lengths left from its last use
// come back as stored, and the frame type is the field that tells a caller not to rely on them.
TEST(SquishFrameHeader, DecodesHandWrittenFixture) {
  std::vector<uint8_t> bytes = Hex(kFreeFrameHex);
  ASSERT_EQ(bytes.size(), SquishFrameHeader::kEncodedSize);
  SquishFrameHeader f;
  std::string error;
  ASSERT_TRUE(f.DecodeFrom(bytes, &error)) << error;
  EXPECT_EQ(f.next_frame, 0x400u);
  EXPECT_EQ(f.prev_frame, 0x100u);
  EXPECT_EQ(f.frame_length, 300u);
  EXPECT_EQ(f.message_length, 272u);
  EXPECT_EQ(f.control_length, 11u);
  EXPECT_EQ(f.frame_type, SquishFrameHeader::kTypeFree);
  EXPECT_EQ(f.Encode(), bytes);
}

TEST(SquishFrameHeader, WrongSignatureIsRefusedAndNamed) {
  for (size_t i = 0; i < 4; ++i) {
    std::vector<uint8_t> bytes = Hex(kFreeFrameHex);
    // One flipped bit in each of the four bytes in turn (0x53 becomes 0x52 in the first round)
    // catches a comparison that looks at only part of the signature.
    bytes[i] ^= 0x01;
    SquishFrameHeader f;
    // A marker that differs from the fixture's frame length of 300. If DecodeFrom stored fields
    // before checking the signature, 300 would show up in the last check of the loop.
    f.frame_length = 7;
    std::string error;
    EXPECT_FALSE(f.DecodeFrom(bytes, &error)) << "signature byte " << i;
    EXPECT_NE(error.find("signature"), std::string::npos) << "byte " << i << ": " << error;
    EXPECT_EQ(f.frame_length, 7u) << "byte " << i << ": the record is left unchanged";
  }
}

// ---- stored message header

std::vector<uint8_t> MessageHeaderFixture() {
  // The numbers in front are offsets within the 238-byte record. The replies are nine 32-bit words
  // from 178 on, so the last one lies at 178 + 8 * 4 = 210. The date word 0x60032625 holds the
  // date in its low half: 0x2625 is day 5, month 1, year 19 after 1980. Its high half 0x6003 is
  // the time: 12 hours, 0 minutes and 3 units of two seconds, which makes 12:00:06.
  return Fixture(238, {
                          {0, "00 01 01 00"},                // attributes 0x10100: Local, scanned
                          {4, "53 79 73 6f 70"},             // from "Sysop"
                          {40, "41 6c 6c"},                  // to "All"
                          {76, "48 69"},                     // subject "Hi"
                          {148, "02 00 9c 13 01 00 05 00"},  // origin 2:5020/1.5
                          {156, "02 00 a6 13 64 00 00 00"},  // destination 2:5030/100.0
                          {164, "25 26 03 60"},              // date written: 05 Jan 1999 12:00:06
                          {168, "78 56 34 12"},              // date arrived 0x12345678
                          {172, "ff ff"},                    // UTC offset -1
                          {174, "0a 00 00 00"},              // reply to 10
                          {178, "0b 00 00 00"},              // replies[0] 11
                          {210, "13 00 00 00"},              // replies[8] 19
                          {214, "2a 00 00 00"},              // unique id 42
                          {218, "30 35 20 4a 61 6e 20 39 39 20 20 31 32 3a 30 30 3a 30 36"},
                          // FTS date "05 Jan 99  12:00:06"
                      });
}

TEST(SquishMessageHeader, DecodesHandWrittenFixture) {
  std::vector<uint8_t> bytes = MessageHeaderFixture();
  SquishMessageHeader m;
  std::string error;
  ASSERT_TRUE(m.DecodeFrom(bytes, &error)) << error;
  // 0x10100 is the Local bit 0x100 together with the scanned flag 0x10000. The flag lies above the
  // low 16 bits, so attributes handled as a 16-bit word would lose it without any other sign.
  EXPECT_EQ(m.attributes, 0x10100u);
  EXPECT_TRUE(m.attributes & SquishMessageHeader::kScannedFlag);
  EXPECT_EQ(m.from, "Sysop");
  EXPECT_EQ(m.to, "All");
  EXPECT_EQ(m.subject, "Hi");
  EXPECT_EQ(m.origin, (FtnAddress{2, 5020, 1, 5}));
  EXPECT_EQ(m.destination, (FtnAddress{2, 5030, 100, 0}));
  EXPECT_EQ(m.date_written, 0x60032625u);
  EXPECT_EQ(m.date_written & 0x1F, 5u) << "day";
  EXPECT_EQ((m.date_written >> 5) & 0xF, 1u) << "month";
  EXPECT_EQ((m.date_written >> 9) & 0x7F, 19u) << "year - 1980";
  EXPECT_EQ((m.date_written >> 27) & 0x1F, 12u) << "hours";
  EXPECT_EQ(m.date_arrived, 0x12345678u);
  // The field is signed: the stored bytes ff ff must come back as -1, not as 65535.
  EXPECT_EQ(m.utc_offset, -1);
  EXPECT_EQ(m.reply_to, 10u);
  EXPECT_EQ(m.replies[0], 11u);
  // With only the first and the last reply set in the fixture, the seven between them have to be
  // zero. An array read with a wrong step or start would move 11 or 19 into one of them.
  for (size_t i = 1; i < 8; ++i) EXPECT_EQ(m.replies[i], 0u) << "reply " << i;
  EXPECT_EQ(m.replies[8], 19u);
  EXPECT_EQ(m.unique_id, 42u);
  EXPECT_EQ(m.fts_date, "05 Jan 99  12:00:06");
  EXPECT_EQ(m.Encode(), bytes) << "re-encoding gives the same bytes";
}

TEST(SquishMessageHeader, DecodesBehindItsFrameHeader) {
  // Readers load the frame header and the message header as one block.
  std::vector<uint8_t> block = Hex(kFreeFrameHex);
  std::vector<uint8_t> msg = MessageHeaderFixture();
  block.insert(block.end(), msg.begin(), msg.end());
  // The extra byte makes the block 28 + 238 + 1 = 267 bytes long. Both decoders get more input
  // than their record needs and must take only their own part, so a test for an exact length in
  // DecodeFrom would break such block reads.
  block.push_back(0x01);  // control information follows
  ASSERT_EQ(block.size(), kSquishMessageHeadersSize + 1);
  SquishFrameHeader f;
  SquishMessageHeader m;
  ASSERT_TRUE(f.DecodeFrom(block));
  ASSERT_TRUE(
      m.DecodeFrom(std::span<const uint8_t>(block).subspan(SquishFrameHeader::kEncodedSize)));
  EXPECT_EQ(m.unique_id, 42u);
}

TEST(SquishMessageHeader, TextFieldsAreCutAndZeroFilled) {
  struct Case {
    const char* name;
    // A pointer to member lets one loop run the same checks on four different string fields. The
    // offset and width beside it are written out by hand rather than taken from the code under
    // test.
    std::string SquishMessageHeader::*field;
    size_t offset;
    size_t width;
  };
  const Case cases[] = {
      {"from", &SquishMessageHeader::from, 4, 36},
      {"to", &SquishMessageHeader::to, 40, 36},
      {"subject", &SquishMessageHeader::subject, 76, 72},
      {"FTS date", &SquishMessageHeader::fts_date, 218, 20},
  };
  for (const Case& c : cases) {
    SquishMessageHeader m;
    m.*c.field = std::string(c.width + 5, 'n');
    std::vector<uint8_t> bytes = m.Encode();
    // The FTS date is the last field and ends at 218 + 20 = 238, the end of the record. A text
    // written past its width there would make the record longer, which this check catches before
    // the field is compared.
    ASSERT_EQ(bytes.size(), 238u) << c.name;
    std::vector<uint8_t> field(bytes.begin() + static_cast<std::ptrdiff_t>(c.offset),
                               bytes.begin() + static_cast<std::ptrdiff_t>(c.offset + c.width));
    std::vector<uint8_t> want(c.width - 1, 'n');
    want.push_back(0);
    EXPECT_EQ(field, want) << c.name << ": width - 1 characters and a NUL";

    // The same record is used again after a long text, so characters left over from the first
    // encoding would show behind "ab".
    m.*c.field = "ab";
    bytes = m.Encode();
    for (size_t i = c.offset + 2; i < c.offset + c.width; ++i) {
      EXPECT_EQ(bytes[i], 0) << c.name << ": byte " << i << " after a short text";
    }
    SquishMessageHeader back;
    ASSERT_TRUE(back.DecodeFrom(bytes)) << c.name;
    EXPECT_EQ(back.*c.field, "ab") << c.name;
  }
}

// Reading is more generous than writing: DecodeFrom takes all 36 characters, while Encode keeps
// width - 1 = 35 and a NUL. Such a name therefore doesn't survive a decode and encode, which is
// why code that marks a stored message should touch only the bytes it changes.
TEST(SquishMessageHeader, FieldWithoutNulIsReadWhole) {
  // Other programs may fill a 36-byte name completely.
  std::vector<uint8_t> bytes = MessageHeaderFixture();
  std::fill(bytes.begin() + 4, bytes.begin() + 40, 'z');
  SquishMessageHeader m;
  ASSERT_TRUE(m.DecodeFrom(bytes));
  EXPECT_EQ(m.from, std::string(36, 'z'));
  EXPECT_EQ(m.to, "All") << "the next field is not run into";
}

// ---- index record

TEST(SquishIndexRecord, DecodesHandWrittenFixture) {
  std::vector<uint8_t> bytes =
      Hex("00 01 00 00"    // frame offset 0x100
          "07 00 00 00"    // unique id 7
          "60 0a 7b 00");  // name hash of "Sysop", 0x007B0A60
  SquishIndexRecord r;
  std::string error;
  ASSERT_TRUE(r.DecodeFrom(bytes, &error)) << error;
  // The initializer follows the order on disk: frame offset, unique id, name hash. The hash is
  // stored as a plain little-endian word, so 60 0a 7b 00 reads as 0x007B0A60.
  EXPECT_EQ(r, (SquishIndexRecord{0x100, 7, 0x7B0A60}));
  EXPECT_EQ(r.Encode(), bytes);
}

// ---- name hash

TEST(SquishNameHash, HandComputedValues) {
  struct Case {
    const char* name;
    std::string input;
    // Each result fits in 31 bits, since the last step masks the top bit away. Index records use
    // that bit to say that a message has been read, so a hash that reached into it would make an
    // unread message look read.
    uint32_t want;
  };
  const Case cases[] = {
      {"empty name", "", 0},
      // a: 0x61; b: 0x610 + 0x62 = 0x672.
      {"two letters", "ab", 0x672},
      {"upper case is hashed as lower case", "AB", 0x672},
      // s 0x73, y 0x7A9, s 0x7B03, o 0x7B09F, p 0x7B0A60.
      {"Sysop", "Sysop", 0x7B0A60},
      {"SYSOP", "SYSOP", 0x7B0A60},
      // After "Velmora": 0x7CC346F1. Blank: 0xCC346F10 + 0x20 = 0xCC346F30,
      // g = 0xC0000000, so h |= 0xC0 and h |= g: 0xCC346FF0. The high bits
      // stick (OR): t 0xC346FFF4, o 0x346FFFBF, s 0x46FFFC63, s 0x6FFFC6E3,
      // e 0xFFFC6EF5, r 0xFFC6EFF2, masked 0x7FC6EFF2. With XOR the result
      // would be 0x0BA2C632.
      {"long name, OR in both steps", "Velmora Tosser", 0x7FC6EFF2},
      // Bytes above 0x7F count as 0-255 and are not lower-cased:
      // 0xE0; 0xE00 + 0x80 = 0xE80.
      {"bytes above 0x7F", "\xE0\x80", 0xE80},
      {"A-Z only are folded", "\xC0", 0xC0},
  };
  for (const Case& c : cases) EXPECT_EQ(SquishNameHash(c.input), c.want) << c.name;
}

// ---- dupe ring

// N = 3 after the keys a, b, c, d were added: d overwrote a.
const char kRingHex[] =
    "03 00"         // records in use 3
    "01 00"         // position 1: record 1 was written last
    "dd dd dd dd"   // record 1: key d
    "bb bb bb bb"   // record 2: key b
    "cc cc cc cc";  // record 3: key c

// The file holds no ring size, so the caller passes N to DecodeFrom, and the length follows from
// it: two 16-bit counters and N keys, 4 + 3 * 4 = 16 bytes. The position counts from 1, so
// position 1 in a full ring of 3 means that record 2, key b, is the oldest.
TEST(DupeRing, DecodesHandWrittenFixture) {
  std::vector<uint8_t> bytes = Hex(kRingHex);
  ASSERT_EQ(bytes.size(), DupeRing::EncodedSize(3));
  DupeRing ring;
  std::string error;
  ASSERT_TRUE(ring.DecodeFrom(bytes, 3, &error)) << error;
  EXPECT_EQ(ring.records_in_use, 3);
  EXPECT_EQ(ring.position, 1);
  EXPECT_EQ(ring.records, (std::vector<uint32_t>{0xDDDDDDDD, 0xBBBBBBBB, 0xCCCCCCCC}));
  EXPECT_TRUE(ring.CountersConsistent());
  EXPECT_EQ(ring.Encode(), bytes);
}

TEST(DupeRing, EmptyRingIsAllZeros) {
  // Even a ring of size 0 encodes its two counters, so the shortest file is 4 bytes long and not
  // empty.
  EXPECT_EQ(DupeRing::Empty(3).Encode(), std::vector<uint8_t>(16, 0));
  EXPECT_EQ(DupeRing::Empty(0).Encode(), std::vector<uint8_t>(4, 0));
}

TEST(DupeRing, ReadsOnlyNRecords) {
  // A file written with a larger ring: the records after N are ignored.
  std::vector<uint8_t> bytes = Hex(kRingHex);
  DupeRing ring;
  // With N = 2 only 4 + 8 = 12 of the 16 bytes are used. The counters are kept as they were read,
  // so decoding succeeds with 3 records in use in a ring of 2, and it is up to the caller to ask
  // CountersConsistent before relying on them.
  ASSERT_TRUE(ring.DecodeFrom(bytes, 2));
  EXPECT_EQ(ring.records, (std::vector<uint32_t>{0xDDDDDDDD, 0xBBBBBBBB}));
  EXPECT_FALSE(ring.CountersConsistent()) << "3 records in use in a ring of 2";
}

TEST(DupeRing, ShortFileIsRefusedOrZeroFilled) {
  std::vector<uint8_t> full = Hex(kRingHex);
  for (size_t len = 0; len < full.size(); ++len) {
    std::span<const uint8_t> part(full.data(), len);
    DupeRing ring;
    ring.position = 9;
    std::string error;
    EXPECT_FALSE(ring.DecodeFrom(part, 3, &error)) << "length " << len;
    EXPECT_NE(error.find("length"), std::string::npos) << "length " << len << ": " << error;
    EXPECT_EQ(ring.position, 9) << "length " << len << ": the ring is left unchanged";

    error.clear();
    bool ok = ring.DecodeFrom(part, 3, &error, DupeRing::ShortFile::kZeroFill);
    // Zero filling replaces missing keys but not missing counters: below 4 bytes nothing says how
    // full the ring is, so both ways of decoding refuse the file, with different error texts.
    if (len < 4) {
      EXPECT_FALSE(ok) << "length " << len << ": counters missing";
      EXPECT_NE(error.find("counters"), std::string::npos) << "length " << len << ": " << error;
      continue;
    }
    ASSERT_TRUE(ok) << "length " << len << ": " << error;
    EXPECT_EQ(ring.records_in_use, 3) << "length " << len;
    // Only complete keys count. At length 10 this is (10 - 4) / 4 = 1: record 1 keeps its key,
    // while the two bytes left of record 2 are dropped and that record reads as 0, not as half a
    // key.
    size_t whole = (len - 4) / 4;
    const uint32_t keys[] = {0xDDDDDDDD, 0xBBBBBBBB, 0xCCCCCCCC};
    ASSERT_EQ(ring.records.size(), 3u) << "length " << len;
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(ring.records[i], i < whole ? keys[i] : 0u) << "length " << len << ", record " << i;
    }
  }
}

TEST(DupeRing, CounterConsistency) {
  struct Case {
    const char* name;
    uint16_t in_use;
    uint16_t position;
    size_t n;
    // The cases fix two rules: records in use may not exceed N, and the position may not exceed
    // the records in use. Until the ring wraps the two counters are equal, as in 2 and 2. Once it
    // is full, the position starts again from 1.
    bool want;
  };
  const Case cases[] = {
      {"new ring", 0, 0, 3, true},
      {"partly filled", 2, 2, 3, true},
      {"full, wrapped", 3, 1, 3, true},
      {"more in use than N", 4, 1, 3, false},
      {"position after the records in use", 2, 3, 3, false},
      {"ring size 0", 0, 0, 0, true},
  };
  for (const Case& c : cases) {
    DupeRing ring = DupeRing::Empty(c.n);
    ring.records_in_use = c.in_use;
    ring.position = c.position;
    EXPECT_EQ(ring.CountersConsistent(), c.want) << c.name;
  }
}

// ---- every record

TEST(SquishFormat, EveryTruncationIsRefused) {
  SquishBaseHeader base;
  base.base_name = "echo/test";
  const test::EncodedRecord cases[] = {
      {"base header", base.Encode(),
       [](std::span<const uint8_t> in, std::string* e) {
         // Decoding into a new temporary each time keeps one cut from affecting the next. The dupe
         // ring isn't in this table because its decoder also needs N and has a mode that accepts
         // short input.
         return SquishBaseHeader().DecodeFrom(in, e);
       }},
      {"frame header", Hex(kFreeFrameHex),
       [](std::span<const uint8_t> in, std::string* e) {
         return SquishFrameHeader().DecodeFrom(in, e);
       }},
      {"message header", MessageHeaderFixture(),
       [](std::span<const uint8_t> in, std::string* e) {
         return SquishMessageHeader().DecodeFrom(in, e);
       }},
      {"index record", Hex("00 01 00 00 07 00 00 00 60 0a 7b 00"),
       [](std::span<const uint8_t> in, std::string* e) {
         return SquishIndexRecord().DecodeFrom(in, e);
       }},
  };
  for (const test::EncodedRecord& c : cases) test::ExpectEveryCutRefused(c);
}

TEST(SquishFormat, FailedDecodeLeavesTheRecordUnchanged) {
  std::vector<uint8_t> bytes = MessageHeaderFixture();
  SquishMessageHeader m;
  m.from = "keep";
  // The lengths are all too short for their record: 237 of 238 bytes here, then 200 of 256 and 11
  // of 12. The same fixture serves all three, since a missing byte is reason enough to refuse,
  // whatever the content.
  EXPECT_FALSE(m.DecodeFrom(std::span<const uint8_t>(bytes.data(), 237)));
  EXPECT_EQ(m.from, "keep");
  SquishBaseHeader b;
  b.message_count = 9;
  EXPECT_FALSE(b.DecodeFrom(std::span<const uint8_t>(bytes.data(), 200)));
  EXPECT_EQ(b.message_count, 9u);
  SquishIndexRecord r{1, 2, 3};
  EXPECT_FALSE(r.DecodeFrom(std::span<const uint8_t>(bytes.data(), 11)));
  EXPECT_EQ(r, (SquishIndexRecord{1, 2, 3}));
}

TEST(SquishFormat, EncodedSizes) {
  EXPECT_EQ(SquishBaseHeader().Encode().size(), SquishBaseHeader::kEncodedSize);
  EXPECT_EQ(SquishFrameHeader().Encode().size(), SquishFrameHeader::kEncodedSize);
  EXPECT_EQ(SquishMessageHeader().Encode().size(), SquishMessageHeader::kEncodedSize);
  EXPECT_EQ(SquishIndexRecord().Encode().size(), SquishIndexRecord::kEncodedSize);
  // 28 bytes of frame header and 238 of message header. Readers load both as one block, so this
  // sum must stay in step with the two sizes above.
  EXPECT_EQ(kSquishMessageHeadersSize, 266u);
}

}  // namespace
}  // namespace kv
