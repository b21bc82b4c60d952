/*
 * Builds one sealed record, compares it byte by byte, reads it back, and then checks that altered
 * copies of it are refused. The order of calls is BeginSealed, the field writes, then Seal, which
 * appends a checksum over what was written before it.
 */
#include "run/sealed_record.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace kv {
namespace {

constexpr uint32_t kMagic = 0x3154534B;  // "KST1"

// The bytes pinned, then every way a file can fail to hold the record.
TEST(SealedRecord, HoldsMagicFieldsAndCrcAndRefusesAnyDamage) {
  std::vector<uint8_t> out = {9, 9};  // emptied by BeginSealed
  ByteWriter w = BeginSealed(out, kMagic);
  w.U16(0x0201);
  Seal(out);
  // The checksum covers the first six bytes, four of magic and two of fields, and is stored low
  // byte first, which makes ten bytes in all.
  const uint32_t crc = Crc32Update(kSealedCrcSeed, std::span<const uint8_t>(out.data(), 6));
  EXPECT_EQ(out,
            (std::vector<uint8_t>{'K', 'S', 'T', '1', 1, 2, static_cast<uint8_t>(crc),
                                  static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc >> 16),
                                  static_cast<uint8_t>(crc >> 24)}));
  const auto fields = OpenSealed(out, kMagic);
  ASSERT_TRUE(fields.has_value());
  EXPECT_EQ(std::vector<uint8_t>(fields->begin(), fields->end()), (std::vector<uint8_t>{1, 2}));

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    uint32_t magic;
  };
  std::vector<Case> cases = {{"other magic", out, kMagic + 1}, {"empty", {}, kMagic}};
  // Cuts of 8 and 9 bytes still have room for a magic and a checksum, so there the checksum has to
  // reveal the loss.
  for (size_t cut = 1; cut < out.size(); ++cut)
    cases.push_back({"cut short", std::vector<uint8_t>(out.begin(), out.begin() + cut), kMagic});
  // Flips one bit in each byte in turn, so the magic, the fields and the stored checksum are each
  // hit.
  for (size_t at = 0; at < out.size(); ++at) {
    std::vector<uint8_t> damaged = out;
    damaged[at] ^= 0x40;
    cases.push_back({"a byte damaged", damaged, kMagic});
  }
  for (const Case& c : cases)
    EXPECT_FALSE(OpenSealed(c.bytes, c.magic).has_value())
        << c.name << " (" << c.bytes.size() << " bytes)";
}

}  // namespace
}  // namespace kv
