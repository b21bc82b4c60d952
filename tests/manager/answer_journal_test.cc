// The answer journal's bytes: a round trip, and every truncation and every
// damaged byte refused, so that a journal cut short is never taken for a
// smaller answer.

#include "manager/answer_journal.h"

#include <gtest/gtest.h>

#include "ftn/msg_format.h"

namespace kv {
namespace {

AnswerCommit Sample() {
  AnswerCommit c;
  c.request = "/fido/net/12.msg";
  c.request_crc = 0x12345678;
  c.kill = true;
  c.configs = {{"/fido/kelvane.cf_", "/fido/kelvane.cfg"}, {"/fido/areas.cf_", "/fido/areas.cfg"}};
  // The value needs more than 32 bits: a length stored in 32 would come back as 5, and the round
  // trip would fail.
  c.report_length = (uint64_t{1} << 33) + 5;
  c.report_lines = "Area X deleted\r\n";
  c.expired_bases = {"/fido/msg/old"};
  c.areas = {{"NEW.AREA", {2, 5030, 1, 0}, {2, 5020, 1, 0}}};
  c.replies = {{"/fido/net/kvs00000.$$$", "/fido/net/"}};
  c.list_files = {{"/fido/out.sq/kvs00001.$$$",
                   "/fido/out.sq/echoList.064",
                   {2, 5020, 1, 0},
                   {2, 5020, 100, 0}}};
  c.rescans = {{{2, 5020, 1, 0}, {"ECHO.ONE", "ECHO.TWO"}, 7, 0x6b201681}};
  return c;
}

TEST(AnswerJournal, RoundTripsAndRefusesEveryCutAndDamage) {
  const AnswerCommit c = Sample();
  const std::vector<uint8_t> bytes = c.Encode();
  const std::optional<AnswerCommit> back = AnswerCommit::Decode(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, c);
  EXPECT_TRUE(AnswerCommit::Decode(AnswerCommit{}.Encode()).has_value()) << "an empty answer";
  // The cuts run from no bytes at all to one byte short. The full length is left out because it
  // has to decode.
  for (size_t n = 0; n < bytes.size(); ++n)
    EXPECT_FALSE(AnswerCommit::Decode(std::span(bytes).first(n)).has_value()) << "cut to " << n;
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::vector<uint8_t> damaged = bytes;
    // Flipping one bit guarantees that the byte differs from the original whatever its value, and
    // the fresh copy keeps the damage to a single byte.
    damaged[i] ^= 0x40;
    EXPECT_FALSE(AnswerCommit::Decode(damaged).has_value()) << "byte " << i;
  }
}

TEST(AnswerJournal, RequestIdentityIgnoresTheAttributeWordOnly) {
  std::vector<uint8_t> header(MsgFileHeader::kEncodedSize, 'a');
  const uint32_t crc = RequestHeaderCrc(header);
  std::vector<uint8_t> marked = header;
  // The filler 'a' is 0x61, in which bit 0x04 is clear, so the flip sets the mark and gives 0x65.
  marked[MsgFileHeader::kAttributeOffset] ^= 0x04;  // Received
  EXPECT_EQ(RequestHeaderCrc(marked), crc) << "the mark does not change the identity";
  // Copied from header and not from marked, so byte 10 is the only difference that can change the
  // checksum.
  std::vector<uint8_t> other = header;
  other[10] = 'b';  // another From name
  EXPECT_NE(RequestHeaderCrc(other), crc);
}

}  // namespace
}  // namespace kv
