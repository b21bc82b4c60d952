/*
 * Checks the key by which two messages are held to be the same, and the CRC it is built on.
 * ComputeMagic runs from, to and subject through one CRC and then adds the serials, or the raw
 * date when there is no serial. The tests pin a few values, then change one field at a time and
 * compare keys.
 */
#include "ftn/dupe_key.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "run/crc32.h"

namespace kv {
namespace {

void SetDate(Message& m, const char* date) {
  // The field is cleared first so that no bytes of a longer, earlier date stay behind the new one;
  // they would change the key.
  m.hdr.raw_date.fill(0);
  std::memcpy(m.hdr.raw_date.data(), date, std::min<size_t>(std::strlen(date), 20));
}

Message Named(const char* from, const char* to, const char* subject) {
  Message m;
  m.from = from;
  m.to = to;
  m.subject = subject;
  SetDate(m, "01 Jan 03  12:00:00");
  return m;
}

TEST(Crc32, RawUpdateWithoutInversion) {
  EXPECT_EQ(Crc32Update(0, std::string_view("123456789")), 0x2DFD2D88u);
  // Feeding in parts gives the same value as feeding at once.
  EXPECT_EQ(Crc32Update(Crc32Update(0, std::string_view("1234")), std::string_view("56789")),
            0x2DFD2D88u);
  // The overload for bytes has to agree with the one for text.
  const uint8_t bytes[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(Crc32Update(0, std::span<const uint8_t>(bytes)), 0x2DFD2D88u);
}

// Pinned values: from, to, subject, then the serials (lower case, 8 bytes
// NUL-padded) or the 20 date bytes, all through one CRC started at 0.
TEST(DupeKey, PinnedValues) {
  Message a = Named("Joe Doe", "All", "Test");
  a.msgid_serial = "ABCDEF12";
  EXPECT_EQ(ComputeMagic(a), 0x540D7304u) << "MSGID serial";

  Message b = Named("A", "B", "C");
  EXPECT_EQ(ComputeMagic(b), 0xB43450C0u) << "date bytes";

  Message c = Named("A", "B", "C");
  c.msgid_serial = "ab";
  c.reply_serial = "CD";
  EXPECT_EQ(ComputeMagic(c), 0x77636E29u) << "both serials, NUL-padded";
}

TEST(DupeKey, SameAndDifferentKeys) {
  struct Case {
    const char* name;
    void (*change)(Message&);
    bool same;
  };
  // The base message has a MSGID serial, so the date plays no part and changing it keeps the key.
  // The serial is compared in lower case, which makes AbCdEf12 the same as abcdef12.
  const Case cases[] = {
      {"MSGID serial in other letter case", [](Message& m) { m.msgid_serial = "AbCdEf12"; }, true},
      {"other date with a serial", [](Message& m) { SetDate(m, "02 Feb 04  13:00:00"); }, true},
      {"other MSGID serial", [](Message& m) { m.msgid_serial = "abcdef13"; }, false},
      {"other from", [](Message& m) { m.from = "Joe Dow"; }, false},
      {"other subject", [](Message& m) { m.subject = "Test2"; }, false},
      {"a REPLY serial added", [](Message& m) { m.reply_serial = "1"; }, false},
  };
  Message base = Named("Joe Doe", "All", "Test");
  base.msgid_serial = "abcdef12";
  for (const Case& c : cases) {
    Message m = base;
    c.change(m);
    EXPECT_EQ(ComputeMagic(m) == ComputeMagic(base), c.same) << c.name;
  }
}

TEST(DupeKey, WithoutSerialsTheRawDateBytesCount) {
  Message a = Named("Joe", "All", "Hi");
  Message b = a;
  SetDate(b, "01 Jan 03  12:00:01");
  EXPECT_NE(ComputeMagic(a), ComputeMagic(b)) << "a different date is a different message";

  // Bytes after the date's NUL belong to the 20-byte field too.
  Message c = a;
  // The date takes up indexes 0 to 18, so this replaces the NUL at index 19, the last byte of the
  // field.
  c.hdr.raw_date[19] = 'x';
  EXPECT_NE(ComputeMagic(a), ComputeMagic(c)) << "padding bytes";

  // The repaired date string does not count, only the raw bytes.
  Message d = a;
  d.hdr.date = "something else";
  EXPECT_EQ(ComputeMagic(a), ComputeMagic(d)) << "repaired date string";
}

TEST(DupeKey, FullNamesAsReadCountOverCutCopies) {
  std::string long_subject(80, 's');
  Message a = Named("Joe", "All", long_subject.substr(0, 71).c_str());
  Message b = a;
  // Message a has just the 71-character cut, while b also has the full 80 characters, and those go
  // into the key instead. Message c shares them with b, so its different cut does not matter.
  b.full_subject = long_subject;
  EXPECT_NE(ComputeMagic(a), ComputeMagic(b));
  Message c = a;
  c.subject = "cut differently";
  c.full_subject = long_subject;
  EXPECT_EQ(ComputeMagic(b), ComputeMagic(c));
}

}  // namespace
}  // namespace kv
