// The posting journal's bytes: a round trip, and every truncation and every
// damaged byte refused.

#include "post/post_journal.h"

#include <gtest/gtest.h>

namespace kv {
namespace {

TEST(PostJournal, RoundTripsAndRefusesEveryCutAndDamage) {
  PostJournal j;
  j.report = true;
  j.posting_file = "/fido/report.cfg\n18 1234abcd";
  j.day = 0x5a6b;
  j.done = {0, 2, 7};
  PostPending p;
  p.block = 3;
  p.netmail = true;
  p.area = "NETMAIL";
  p.staged = {{"/fido/net/kvr00000.$$$", "/fido/net/"}, {"/fido/net/kvr00001.$$$", "/fido/net/"}};
  j.pending = p;
  // The filled journal and a default one without blocks or pending work go through the same
  // checks.
  for (const PostJournal& c : {j, PostJournal{}}) {
    const std::vector<uint8_t> bytes = c.Encode();
    const std::optional<PostJournal> back = PostJournal::Decode(bytes);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c);
    // From no bytes at all up to one byte short of the whole.
    for (size_t n = 0; n < bytes.size(); ++n)
      EXPECT_FALSE(PostJournal::Decode(std::span(bytes).first(n)).has_value()) << "cut to " << n;
    for (size_t i = 0; i < bytes.size(); ++i) {
      std::vector<uint8_t> damaged = bytes;
      // Flips a single bit, so the byte is sure to change: 0x00 becomes 0x40 and 0x40 becomes
      // 0x00.
      damaged[i] ^= 0x40;
      EXPECT_FALSE(PostJournal::Decode(damaged).has_value()) << "byte " << i;
    }
  }
  EXPECT_TRUE(j.Done(7));
  // Block 3 is pending but not in done, and a pending block does not count as done.
  EXPECT_FALSE(j.Done(3));
}

}  // namespace
}  // namespace kv
