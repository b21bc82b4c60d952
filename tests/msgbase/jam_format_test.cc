/*
 * Pins the byte layout of the JAM records by holding encoders and decoders against hex written out
 * by hand. A filled struct must encode to the fixture and the fixture must decode to the same
 * struct, so a mistake made alike in both directions still shows. Refusal tests cut or damage
 * those same bytes and look for a false result and an error text that names the field. Several
 * tests share the fixtures, so a change to one moves the offsets and sums written in the others.
 * CRC folding and the conversion between stamps and JAM dates are checked by tables.
 */
#include "msgbase/jam_format.h"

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
using test::HexDump;

using test::Fixture;

// ---- CRC

TEST(JamCrc32, ValuesOfTheDocumentsRule) {
  struct Case {
    const char* name;
    std::string_view input;
    uint32_t want;
  };
  // The values are the running CRC without a final inversion, so the empty string gives back the
  // start value. "a" enters the table as 0x61, which shows that letters are folded to lower case.
  const Case cases[] = {
      {"empty text: the start value", "", 0xFFFFFFFF},
      // 0xFFFFFFFF >> 8 ^ T[0xFF ^ 0x61] = 0x00FFFFFF ^ T[0x9E] (0x17B7BE43).
      {"one letter", "a", 0x174841BC},
      // The CRC-32 check value 0xCBF43926 is taken after the final
      // inversion, which JAM leaves out.
      {"check string", "123456789", ~0xCBF43926u},
      {"name", "sysop", 0x754FADB6},
      {"name in capitals", "SysOp", 0x754FADB6},
      {"name with a blank", "Velmora Tosser", 0xB60539E5},
  };
  for (const Case& c : cases) EXPECT_EQ(JamCrc32(c.input), c.want) << c.name;
  // 0xC4 and 0xE4 differ just by 0x20, the distance between 'A' and 'a', so a fold that took in
  // letters above 0x7F would give them one CRC.
  EXPECT_NE(JamCrc32("\xC4"), JamCrc32("\xE4")) << "only A-Z are folded";
  // '@' (0x40) and '`' (0x60) are also 0x20 apart and border the letters, so a fold that began one
  // code too low would make them equal.
  EXPECT_NE(JamCrc32("@"), JamCrc32("`")) << "'@' is not 'A' - 1 folded";
}

// ---- base header

TEST(JamBaseHeader, NewAreaHasTheStartValues) {
  std::vector<uint8_t> want = Fixture(1024, {
                                                {0, "4a 41 4d 00"},   // signature "JAM" NUL
                                                {16, "ff ff ff ff"},  // password CRC: none
                                                {20, "01 00 00 00"},  // base message number 1
                                            });
  EXPECT_EQ(JamBaseHeader().Encode(), want);
}

// The reserved bytes run from offset 24 to 1023. Both ends are marked, so a block copied short or
// shifted shows: reserved[999] is byte 24 + 999 = 1023, the second of "cc dd".
std::vector<uint8_t> BaseHeaderFixture() {
  return Fixture(1024, {
                           {0, "4a 41 4d 00"},   // signature
                           {4, "f0 bc bb 38"},   // date created 951827696
                           {8, "fe ff ff ff"},   // mod counter 0xFFFFFFFE
                           {12, "2a 00 00 00"},  // active messages 42
                           {16, "b6 ad 4f 75"},  // password CRC of "sysop"
                           {20, "f4 01 00 00"},  // base message number 500
                           {24, "aa bb"},        // start of the reserved bytes
                           {1022, "cc dd"},      // their end
                       });
}

TEST(JamBaseHeader, DecodesHandWrittenFixture) {
  std::vector<uint8_t> bytes = BaseHeaderFixture();
  JamBaseHeader h;
  std::string error;
  ASSERT_TRUE(h.DecodeFrom(bytes, &error)) << error;
  EXPECT_EQ(h.date_created, 951827696u);
  EXPECT_EQ(h.mod_counter, 0xFFFFFFFEu);
  EXPECT_EQ(h.active_msgs, 42u);
  EXPECT_EQ(h.password_crc, JamCrc32("sysop"));
  EXPECT_EQ(h.base_msg_num, 500u);
  EXPECT_EQ(h.reserved[0], 0xAA);
  EXPECT_EQ(h.reserved[999], 0xDD);
  EXPECT_EQ(h.Encode(), bytes) << "re-encoding gives the same bytes";
}

TEST(JamBaseHeader, ReservedBytesOfAForeignAreaSurviveARewrite) {
  std::vector<uint8_t> bytes = BaseHeaderFixture();
  JamBaseHeader h;
  ASSERT_TRUE(h.DecodeFrom(bytes));
  ++h.mod_counter;
  h.active_msgs = 43;
  std::vector<uint8_t> want = bytes;
  // Neither change carries into a second byte of its little-endian field, so FE to FF at offset 8
  // and 2A to 2B at 12 are the whole difference.
  want[8] = 0xFF;  // mod counter 0xFFFFFFFF
  want[12] = 43;
  EXPECT_EQ(HexDump(h.Encode()), HexDump(want));
}

TEST(JamBaseHeader, WrongSignatureIsRefusedAndNamed) {
  for (size_t i = 0; i < 4; ++i) {
    std::vector<uint8_t> bytes = BaseHeaderFixture();
    // Flipping 0x20 turns 'J' into 'j' and the closing NUL into a blank, so the check must heed
    // case and take in the fourth byte.
    bytes[i] ^= 0x20;
    JamBaseHeader h;
    // 7 differs from the 42 in the fixture, so a decoder that stored fields before refusing would
    // be seen.
    h.active_msgs = 7;
    std::string error;
    EXPECT_FALSE(h.DecodeFrom(bytes, &error)) << "signature byte " << i;
    EXPECT_NE(error.find("signature"), std::string::npos) << "byte " << i << ": " << error;
    EXPECT_EQ(h.active_msgs, 7u) << "byte " << i << ": the record is left unchanged";
  }
}

// ---- message header

// A message header with five subfields, one of them empty.
const char kMessageHeaderHex[] =
    "4a 41 4d 00"  // signature
    "01 00"        // revision 1
    "00 00"        // reserved word
    "49 00 00 00"  // SubfieldLen 73
    "02 00 00 00"  // times read 2
    "78 56 34 12"  // MSGID CRC 0x12345678
    "ff ff ff ff"  // REPLY CRC: none
    "03 00 00 00"  // reply to 3
    "00 00 00 00"  // first reply 0
    "05 00 00 00"  // next reply 5
    "c6 fe 91 36"  // date written 915537606: 05 Jan 1999 12:00:06
    "00 00 00 00"  // date received: not received
    "f0 bc bb 38"  // date processed 951827696: 29 Feb 2000 12:34:56
    "07 00 00 00"  // message number 7
    "01 00 00 01"  // attribute: MSG_LOCAL, MSG_TYPEECHO
    "00 00 00 00"  // attribute 2
    "00 01 00 00"  // text offset 0x100
    "2a 00 00 00"  // text length 42
    "ff ff ff ff"  // password CRC: none
    "00 00 00 00"  // cost
    // OADDRESS "2:5020/1"
    "00 00 00 00 08 00 00 00 32 3a 35 30 32 30 2f 31"
    // SENDERNAME "Sysop"
    "02 00 00 00 05 00 00 00 53 79 73 6f 70"
    // MSGID "2:5020/1 abcd"
    "04 00 00 00 0d 00 00 00 32 3a 35 30 32 30 2f 31 20 61 62 63 64"
    // FTSKLUDGE "TID: Kv"
    "d0 07 00 00 07 00 00 00 54 49 44 3a 20 4b 76"
    // SUBJECT, empty
    "06 00 00 00 00 00 00 00";

// The struct form of kMessageHeaderHex. Fields not set here, such as the REPLY CRC, the password
// CRC and the cost, keep their defaults, so the comparison also checks that an unset CRC is all
// ones and an unset cost 0.
JamMessageHeader MessageHeaderValues() {
  JamMessageHeader h;
  h.times_read = 2;
  h.msgid_crc = 0x12345678;
  h.reply_to = 3;
  h.reply_next = 5;
  h.date_written = 915537606;
  h.date_processed = 951827696;
  h.message_number = 7;
  h.attribute = kJamMsgLocal | kJamMsgTypeEcho;
  h.txt_offset = 0x100;
  h.txt_len = 42;
  // Subfields are encoded in list order; an entry gives LoID, HiID and data. The empty subject
  // still takes the 8 bytes that stand before any data.
  h.subfields = {
      {JamSubfieldId::kOAddress, 0, "2:5020/1"},
      {JamSubfieldId::kSenderName, 0, "Sysop"},
      {JamSubfieldId::kMsgid, 0, "2:5020/1 abcd"},
      {JamSubfieldId::kFtsKludge, 0, "TID: Kv"},
      {JamSubfieldId::kSubject, 0, ""},
  };
  return h;
}

TEST(JamMessageHeader, EncodesFieldByField) {
  const JamMessageHeader h = MessageHeaderValues();
  const std::vector<uint8_t> want = Hex(kMessageHeaderHex);
  // 73 is the sum of 8 bytes plus data for the five subfields: 16 + 13 + 21 + 15 + 8.
  ASSERT_EQ(want.size(), 76u + 73u);
  EXPECT_EQ(h.SubfieldLength(), 73u);
  EXPECT_EQ(h.EncodedSize(), want.size());
  EXPECT_EQ(HexDump(h.Encode()), HexDump(want));
}

TEST(JamMessageHeader, DecodesHandWrittenFixture) {
  const std::vector<uint8_t> bytes = Hex(kMessageHeaderHex);
  JamMessageHeader h;
  std::string error;
  ASSERT_TRUE(h.DecodeFrom(bytes, &error)) << error;
  EXPECT_EQ(h, MessageHeaderValues());
  ASSERT_EQ(h.subfields.size(), 5u);
  EXPECT_EQ(h.subfields[2].Known(), JamSubfieldId::kMsgid);
  // A DatLen of 0 at the very end of the record is a whole subfield with empty data, not one cut
  // off.
  EXPECT_EQ(h.subfields[4].data, "");
}

TEST(JamMessageHeader, RoundTrips) {
  struct Case {
    const char* name;
    JamMessageHeader header;
  };
  // Overwrites fields that the fixture leaves at their defaults, so that a field dropped by
  // encoder or decoder can't pass as its default.
  JamMessageHeader every = MessageHeaderValues();
  every.reserved_word = 0xBEEF;
  every.reply_1st = 4;
  every.date_received = 0xFFFFFFFF;
  every.attribute2 = 0x80000001;
  every.password_crc = JamCrc32("secret");
  every.cost = 9;
  // Data is bytes: NUL, 01 and CR travel as they are; unknown ids and a
  // HiID of a later revision are kept.
  every.subfields.push_back(
      {JamSubfieldId::kEnclosedFileWAlias, 0, std::string("a.zip\0b.zip", 11)});
  every.subfields.push_back({static_cast<JamSubfieldId>(4242), 0, "\x01\r\n"});
  every.subfields.push_back({JamSubfieldId::kMsgid, 7, "later"});
  JamMessageHeader large;
  // 70000 is 0x11170, so DatLen needs more than its low 16 bits.
  large.subfields.push_back({JamSubfieldId::kSeenBy2D, 0, std::string(70000, '1')});
  const Case cases[] = {
      {"new header", JamMessageHeader()},
      {"the fixture's values", MessageHeaderValues()},
      {"every field set", every},
      {"a subfield longer than 65535 bytes", large},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> bytes = c.header.Encode();
    ASSERT_EQ(bytes.size(), c.header.EncodedSize()) << c.name;
    JamMessageHeader back;
    std::string error;
    ASSERT_TRUE(back.DecodeFrom(bytes, &error)) << c.name << ": " << error;
    EXPECT_EQ(back, c.header) << c.name;
  }
  // Known() heeds both halves of the id: this subfield has the LoID of MSGID, but its HiID of 7
  // makes it unknown.
  EXPECT_EQ(every.subfields.back().Known(), JamSubfieldId::kUnknown) << "HiID 7";
  EXPECT_EQ(every.subfields[every.subfields.size() - 2].Known(), JamSubfieldId::kUnknown)
      << "LoID 4242";
}

TEST(JamMessageHeader, BytesAfterTheHeaderAreNotRead) {
  std::vector<uint8_t> bytes = Hex(kMessageHeaderHex);
  // Taken before the extra bytes are added: 76 + 73 = 149. The decoder must stop there by
  // SubfieldLen although the span then holds 154 bytes.
  const size_t size = bytes.size();
  // The next header of the .jhr file, read ahead with this one.
  bytes.insert(bytes.end(), {0x4a, 0x41, 0x4d, 0x00, 0x01});
  JamMessageHeader h;
  std::string error;
  ASSERT_TRUE(h.DecodeFrom(bytes, &error)) << error;
  EXPECT_EQ(h.EncodedSize(), size);
  EXPECT_EQ(h, MessageHeaderValues());
}

TEST(JamMessageHeader, FixedPartAloneGivesSubfieldLen) {
  const std::vector<uint8_t> bytes = Hex(kMessageHeaderHex);
  uint32_t subfield_len = 0;
  std::string error;
  ASSERT_TRUE(JamMessageHeader::PeekSubfieldLen(
      std::span<const uint8_t>(bytes).first(JamMessageHeader::kFixedSize), &subfield_len, &error))
      << error;
  EXPECT_EQ(subfield_len, 73u);
  // SubfieldLen at offset 8 lies within these 75 bytes, yet the call is refused: the whole fixed
  // part is required. The error names Cost, which starts at 72 and lacks its last byte.
  EXPECT_FALSE(JamMessageHeader::PeekSubfieldLen(
      std::span<const uint8_t>(bytes).first(JamMessageHeader::kFixedSize - 1), &subfield_len,
      &error));
  EXPECT_NE(error.find("Cost"), std::string::npos) << error;
}

TEST(JamMessageHeader, EveryTruncationIsRefusedWithTheFieldNamed) {
  const std::vector<uint8_t> bytes = Hex(kMessageHeaderHex);
  // The field a span of each length ends in, by the offset it starts at.
  const std::pair<size_t, const char*> fields[] = {
      {0, "Signature"},      {4, "Revision"},       {6, "ReservedWord"}, {8, "SubfieldLen"},
      {12, "TimesRead"},     {16, "MSGIDcrc"},      {20, "REPLYcrc"},    {24, "ReplyTo"},
      {28, "Reply1st"},      {32, "ReplyNext"},     {36, "DateWritten"}, {40, "DateReceived"},
      {44, "DateProcessed"}, {48, "MessageNumber"}, {52, "Attribute"},   {56, "Attribute2"},
      {60, "TxtOffset"},     {64, "TxtLen"},        {68, "PasswordCRC"}, {72, "Cost"},
      {76, "SubfieldLen"},
  };
  // From length 76 on the fixed part is whole, so the field named is SubfieldLen, whose 73 is more
  // than the bytes left.
  for (size_t len = 0; len < bytes.size(); ++len) {
    const char* want = nullptr;
    // The table ascends, so the last offset not past len wins: length 10 stops two bytes into
    // SubfieldLen at 8, and length 4 holds the full signature but nothing of Revision.
    for (const auto& [offset, name] : fields)
      if (offset <= len) want = name;
    JamMessageHeader h;
    // Cost is the last fixed field and 0 in the fixture, so 99 would be lost if the fixed part
    // were stored before the subfields had been checked.
    h.cost = 99;
    std::string error;
    EXPECT_FALSE(h.DecodeFrom(std::span<const uint8_t>(bytes.data(), len), &error))
        << "length " << len;
    EXPECT_NE(error.find(want), std::string::npos)
        << "length " << len << ": want " << want << ", got: " << error;
    EXPECT_EQ(h.cost, 99u) << "length " << len << ": the record is left unchanged";
  }
}

TEST(JamMessageHeader, DamagedRecordsAreRefusedWithTheFieldNamed) {
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
    const char* want;  // in the error text
  };
  // SubfieldLen sits at offset 8; the subfields start at 76: OADDRESS at
  // 76 (DatLen at 80), SENDERNAME at 92, MSGID at 105, FTSKLUDGE at 126,
  // SUBJECT at 141.
  auto set_u32 = [](size_t at, uint32_t v) {
    // The inner lambda copies at and v because it runs after set_u32 has returned. The lowest byte
    // goes first: 74 becomes 4a 00 00 00.
    return [at, v](std::vector<uint8_t>& b) {
      for (size_t i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
  };
  // The record ends at 76 + 73 = 149. The first subfield's data starts at 84 with 65 bytes left,
  // so DatLen 66 is one too many; SUBJECT's would start at 149, so even 1 is. SubfieldLen 60 moves
  // the end to 136 and leaves FTSKLUDGE 2 of its 7 bytes, while 66, 68 and 70 end one byte into
  // SUBJECT's LoID, HiID and DatLen. In 32 bits 76 + 0xFFFFFFFF wraps to 75, so a check by such a
  // sum would let the 4 GiB lengths through.
  const Case cases[] = {
      {"signature byte 0", [](std::vector<uint8_t>& b) { b[0] = 'j'; }, "signature"},
      {"signature NUL", [](std::vector<uint8_t>& b) { b[3] = ' '; }, "signature"},
      {"revision 0", [](std::vector<uint8_t>& b) { b[4] = 0; }, "Revision 0"},
      {"revision 2", [](std::vector<uint8_t>& b) { b[4] = 2; }, "Revision 2"},
      {"revision 0x0101", [](std::vector<uint8_t>& b) { b[5] = 1; }, "Revision 257"},
      {"SubfieldLen one past the span", set_u32(8, 74), "SubfieldLen 74"},
      {"SubfieldLen of 4 GiB", set_u32(8, 0xFFFFFFFF), "SubfieldLen 4294967295"},
      {"DatLen past SubfieldLen", set_u32(80, 66), "subfield 1 at offset 76: DatLen 66"},
      {"DatLen of 4 GiB", set_u32(80, 0xFFFFFFFF), "DatLen 4294967295"},
      {"last DatLen one past SubfieldLen", set_u32(145, 1), "subfield 5 at offset 141: DatLen 1"},
      {"SubfieldLen ends inside a subfield's data", set_u32(8, 60),
       "subfield 4 at offset 126: DatLen 7"},
      {"SubfieldLen ends inside LoID", set_u32(8, 66), "LoID cut off"},
      {"SubfieldLen ends inside HiID", set_u32(8, 68), "HiID cut off"},
      {"SubfieldLen ends inside DatLen", set_u32(8, 70), "DatLen cut off"},
  };
  for (const Case& c : cases) {
    // Damage is done to a fresh copy, so one case's change can't cause the next one's refusal.
    std::vector<uint8_t> bytes = Hex(kMessageHeaderHex);
    c.damage(bytes);
    JamMessageHeader h;
    h.cost = 99;
    std::string error;
    EXPECT_FALSE(h.DecodeFrom(bytes, &error)) << c.name;
    EXPECT_NE(error.find(c.want), std::string::npos) << c.name << ": " << error;
    EXPECT_EQ(h.cost, 99u) << c.name << ": the record is left unchanged";
  }
}

TEST(JamMessageHeader, SubfieldLenIsWrittenAsTheSumOfTheSubfields) {
  JamMessageHeader h;
  EXPECT_EQ(h.Encode().size(), 76u);
  EXPECT_EQ(h.Encode()[8], 0) << "no subfields: SubfieldLen 0";
  h.subfields.push_back({JamSubfieldId::kPid, 0, "Kv"});
  h.subfields.push_back({JamSubfieldId::kTzUtcInfo, 0, "-0500"});
  const std::vector<uint8_t> bytes = h.Encode();
  // A subfield adds 8 bytes before its data: 8 + 2 for "Kv" and 8 + 5 for "-0500" make 23, the
  // 0x17 expected at offset 8.
  ASSERT_EQ(bytes.size(), 76u + 10u + 13u);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 8, bytes.begin() + 12), Hex("17 00 00 00"));
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 76, bytes.end()),
            Hex("07 00 00 00 02 00 00 00 4b 76"
                "d4 07 00 00 05 00 00 00 2d 30 35 30 30"));
}

// ---- index and lastread records

TEST(JamIndexRecord, EncodesAndDecodesFieldByField) {
  const std::vector<uint8_t> bytes =
      Hex("b6 ad 4f 75"    // CRC of the recipient "Sysop"
          "00 04 00 00");  // header at offset 0x400
  const JamIndexRecord r{JamCrc32("Sysop"), 0x400};
  EXPECT_EQ(r.Encode(), bytes);
  JamIndexRecord back;
  std::string error;
  ASSERT_TRUE(back.DecodeFrom(bytes, &error)) << error;
  EXPECT_EQ(back, r);
  EXPECT_FALSE(back.empty());
}

TEST(JamIndexRecord, EmptyRecordIsAllOnes) {
  EXPECT_EQ(JamIndexRecord().Encode(), Hex("ff ff ff ff ff ff ff ff"));
  EXPECT_TRUE(JamIndexRecord().empty());
  // empty() needs both fields unset: a record that still holds a header offset counts as used
  // although its CRC is kNone.
  EXPECT_FALSE((JamIndexRecord{JamIndexRecord::kNone, 0x400}.empty())) << "only one field";
}

TEST(JamLastRead, EncodesAndDecodesFieldByField) {
  const std::vector<uint8_t> bytes =
      Hex("b6 ad 4f 75"    // CRC of the user name "sysop"
          "01 00 00 00"    // user id 1
          "0a 00 00 00"    // last read message 10
          "0c 00 00 00");  // highest read message 12
  const JamLastRead r{JamCrc32("sysop"), 1, 10, 12};
  EXPECT_EQ(r.Encode(), bytes);
  JamLastRead back;
  std::string error;
  ASSERT_TRUE(back.DecodeFrom(bytes, &error)) << error;
  EXPECT_EQ(back, r);
  EXPECT_FALSE(back.deleted());
  // deleted() goes by the CRC and the user id together; the message numbers 10 and 12 have no say
  // in it.
  EXPECT_TRUE((JamLastRead{JamLastRead::kDeleted, JamLastRead::kDeleted, 10, 12}.deleted()));
  EXPECT_FALSE((JamLastRead{JamLastRead::kDeleted, 1, 10, 12}.deleted())) << "only one field";
}

// ---- every fixed-size record

TEST(JamFormat, EveryTruncationOfAFixedRecordIsRefused) {
  // The lambdas decode into a temporary, so nothing carries over from one cut to the next.
  // JamMessageHeader varies in length and has its own truncation test above.
  const test::EncodedRecord cases[] = {
      {"base header", BaseHeaderFixture(),
       [](std::span<const uint8_t> in, std::string* e) {
         return JamBaseHeader().DecodeFrom(in, e);
       }},
      {"index record", JamIndexRecord{1, 2}.Encode(),
       [](std::span<const uint8_t> in, std::string* e) {
         return JamIndexRecord().DecodeFrom(in, e);
       }},
      {"lastread record", JamLastRead{1, 2, 3, 4}.Encode(),
       [](std::span<const uint8_t> in, std::string* e) { return JamLastRead().DecodeFrom(in, e); }},
  };
  for (const test::EncodedRecord& c : cases) test::ExpectEveryCutRefused(c);
}

TEST(JamFormat, EncodedSizes) {
  EXPECT_EQ(JamBaseHeader().Encode().size(), JamBaseHeader::kEncodedSize);
  EXPECT_EQ(JamIndexRecord().Encode().size(), JamIndexRecord::kEncodedSize);
  EXPECT_EQ(JamLastRead().Encode().size(), JamLastRead::kEncodedSize);
  // kFixedSize is the encoded size just while the header has no subfields.
  EXPECT_EQ(JamMessageHeader().Encode().size(), JamMessageHeader::kFixedSize);
}

// ---- dates

TEST(JamDates, StampsAndJamDates) {
  struct Case {
    const char* name;
    // Seconds are held in units of two: {3, 0, 12, 5, 1, 19} is 12:00:06 on 5 January 1999, from 3
    // * 2 = 6 and 1980 + 19 = 1999.
    ParsedDate date;  // sec2, minute, hour, day, month, year - 1980
    uint32_t jam;
  };
  // 315532800 is the 3652 days from 1970 to 1980 times 86400. The two cases of 2100 lie 2 seconds
  // apart, one step of a stamp, so counting a 29 February there would put the second a day off.
  // 4294967294 is the largest even u32.
  const Case cases[] = {
      {"first DOS date", {0, 0, 0, 1, 1, 0}, 315532800},
      {"05 Jan 1999 12:00:06", {3, 0, 12, 5, 1, 19}, 915537606},
      {"leap day 2000", {28, 34, 12, 29, 2, 20}, 951827696},
      {"past the signed 32 bits", {3, 14, 3, 19, 1, 58}, 2147483646},
      {"2100 has no 29 February", {29, 59, 23, 28, 2, 120}, 4107542398},
      {"1 March 2100", {0, 0, 0, 1, 3, 120}, 4107542400},
      {"last even second of the u32", {7, 28, 6, 7, 2, 126}, 4294967294},
  };
  for (const Case& c : cases) {
    const uint32_t stamp = PackStamp(c.date);
    EXPECT_EQ(JamDateFromStamp(stamp), c.jam) << c.name;
    EXPECT_EQ(ParsedFromJamDate(c.jam), c.date) << c.name;
    EXPECT_EQ(StampFromJamDate(c.jam), stamp) << c.name;
  }
}

TEST(JamDates, EdgesOfTheTwoRanges) {
  EXPECT_EQ(JamDateFromStamp(0), 0u) << "no stamp, no date";
  EXPECT_EQ(StampFromJamDate(0), 0u) << "no date, no stamp";
  // Month 13 and hour 24 give 0, the value for no date, and don't run on into the next year or
  // day.
  EXPECT_EQ(JamDateFromStamp(PackStamp({0, 0, 0, 1, 13, 20})), 0u) << "month 13";
  EXPECT_EQ(JamDateFromStamp(PackStamp({0, 0, 24, 1, 1, 20})), 0u) << "hour 24";
  // Beyond the range the result stays at the largest u32; a plain cut to 32 bits would give a date
  // in the 1970s.
  EXPECT_EQ(JamDateFromStamp(PackStamp({0, 0, 0, 31, 12, 127})), 0xFFFFFFFFu)
      << "2107 lies past the u32";
  // 951868800 is 1 March 2000 at 00:00:00, which is 41104 seconds or 11:25:04 after the 12:34:56
  // of 29 February used above.
  EXPECT_EQ(JamDateFromStamp(PackStamp({0, 0, 0, 30, 2, 20})), 951868800u)
      << "30 February 2000 counts as 1 March";
  EXPECT_EQ(FormatFtsDate(ParsedFromJamDate(915537607)), "05 Jan 99  12:00:06")
      << "an odd second is rounded down";
  // Dates before 1980 come out as the first DOS date; 315532799 is one second short of it.
  EXPECT_EQ(ParsedFromJamDate(1), (ParsedDate{0, 0, 0, 1, 1, 0})) << "1970 is before 1980";
  EXPECT_EQ(ParsedFromJamDate(315532799), (ParsedDate{0, 0, 0, 1, 1, 0})) << "31 Dec 1979";
  // 0xFFFFFFFF is 06:28:15 on 7 February 2106. It loses its odd second, and the two-digit year
  // prints as 06.
  EXPECT_EQ(FormatFtsDate(ParsedFromJamDate(0xFFFFFFFF)), "07 Feb 06  06:28:14") << "the last";
}

}  // namespace
}  // namespace kv
