// The same messages written into a Squish area and into a JAM area read
// back as the same message buffer: header, names, kludges, SEEN-BY and
// PATH, text (in memory or through the spill file), scanned word, ids and
// stored addresses.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "msgbase/message_io.h"
#include "msgbase/read_description.h"
#include "msgbase/squish_fixture.h"
#include "run/dates.h"
#include "run/text.h"
#include "support/jam_reader.h"

namespace kv {
namespace {

using test::Describe;
using test::ReadFile;
using test::SquishFixture;

constexpr FtnAddress kPacketOrigin{2, 5020, 1, 0};

// Lines of a text, CR-separated, of about `size` bytes.
std::string Lines(size_t size) {
  std::string t;
  for (int line = 0; t.size() < size; ++line)
    t += "Line " + std::to_string(line) + " of a long text, " + std::string(40, 'x') + "\r";
  return t;
}

class JamParity : public SquishFixture {
 public:
  using SquishFixture::SpillInbound;
  JamParity() {
    cfg.buffers = 2048;
    cfg.carbon_set_local = true;  // carbon copies are Local
  }

  Message& Plain(const std::string& subject, const std::string& text) {
    Message& m = Fill(inbound, "Sender Name", "Receiver Name", subject, text);
    // The stamps agree with the date string, as a packet's reader makes
    // them: JAM keeps one date.
    m.hdr.written = ToStamp(m.hdr.date);
    m.hdr.arrived = ToStamp("14 Dec 24  11:00:00");
    return m;
  }
};

struct Case {
  const char* name;
  int16_t type;
  // Fills the inbound buffer and the write's options.
  std::function<void(JamParity&, WriteOptions& w)> make;
  bool rescan = false;  // read whether scanned or not
};

TEST_F(JamParity, TheSameMessagesReadBackAlike) {
  const std::string chain = "SEEN-BY: 5020/1 2 100\r\x01PATH: 5020/1\r";
  const Case cases[] = {
      {"kludges, SEEN-BY and PATH", kEchoArea,
       [&](JamParity& t, WriteOptions&) {
         Message& m =
             t.Plain("kludges", "Hello.\r--- editor\r * Origin: here (2:5020/1)\r" + chain);
         m.hdr.attribute = kAttrPrivate;
         m.kludges = {{"\x01MSGID: 2:5020/1 1234abcd", false},
                      {"\x01REPLY: 2:5020/2 00000001", false},
                      {"\x01PID: Editor 1", false},
                      {"\x01TZUTC: 0300", false},
                      {"\x01"
                       "FLAGS DIR",
                       false},
                      {"\x01"
                       "CHRS: CP866 2",
                       false},
                      {"\x01X-UNKNOWN: something", true}};
       }},
      {"a long text in memory, spilled by the read", kEchoArea,
       [&](JamParity& t, WriteOptions&) {
         Message& m = t.Plain("long", Lines(10000) + chain);
         m.kludges = {{"\x01MSGID: 2:5020/1 00000002", false}};
       }},
      {"a long spilled text, written straight in", kEchoArea,
       [&](JamParity& t, WriteOptions&) {
         Message& m = t.Plain("spilled", "");
         m.kludges = {{"\x01MSGID: 2:5020/1 00000003", false}};
         t.SpillInbound(m, Lines(300000) + chain);
       }},
      {"a BadArea reason", kBadArea,
       [&](JamParity& t, WriteOptions& w) {
         Message& m = t.Plain("bad", "text\r" + chain);
         m.area = "SOME.AREA";
         m.kludges = {{"AREA:SOME.AREA", false}, {"\x01MSGID: 2:5020/1 00000004", false}};
         w.bad_reason = BadReason::kUnknownArea;
       }},
      {"a carbon copy", kEchoArea,
       [&](JamParity& t, WriteOptions& w) {
         Message& m = t.Plain("carbon", "text\r" + chain);
         m.saved_scanned = 1;
         m.area = "FIDO.TEST";
         m.kludges = {{"AREA:FIDO.TEST", false}, {"\x01MSGID: 2:5020/1 00000005", false}};
         w.carbon_copy = true;
       },
       true},
      {"a posting with its trailer", kEchoArea,
       [&](JamParity& t, WriteOptions& w) {
         Message& m = t.Plain("posted", "Posted text.\r");
         m.hdr.attribute = kAttrLocal;
         m.kludges = {{"\x01MSGID: 2:5020/100 00000006", false}};
         w.posting = true;
         w.trailer = "--- Velmora\r * Origin: posted here (2:5020/100)\r";
       }},
      {"forwarded before it was stored", kEchoArea,
       [&](JamParity& t, WriteOptions& w) {
         t.Plain("forwarded", "text\r" + chain);
         w.forwarded = true;
       },
       true},
      {"a local area", kLocalArea,
       [&](JamParity& t, WriteOptions&) {
         Message& m = t.Plain("local", "Just text, no lines at the end.");
         m.hdr.attribute = kAttrPrivate | kAttrReceived;
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string got[2];
    for (int format = 0; format < 2; ++format) {
      // The same area in each format, in files of its own.
      AreaRecord a = Area(Format("PARITY%d", n), c.type);
      a.format = format ? AreaFormat::kJam : AreaFormat::kSquish;
      if (format) a.path += "jam";
      Link(a, 1);
      Link(a, 2);
      NewBase();
      base->Open(SlotId::kMain, a, false);
      wopt = WriteOptions();
      wopt.origin = kPacketOrigin;
      c.make(*this, wopt);
      ASSERT_EQ(WriteTo(SlotId::kMain, inbound), WriteResult::kStored) << c.name << " " << format;
      ropt = ReadOptions();
      ropt.rescan = c.rescan;
      const ReadResult r = ReadAt(SlotId::kMain, 0);
      EXPECT_TRUE(r.loaded) << c.name << " " << format;
      got[format] = Describe(exported, r);
      base->Close(SlotId::kMain, false);
    }
    EXPECT_EQ(got[1], got[0]) << c.name;
    ++n;
  }
}

// A message read from an area of one format and written into an area of
// the other with its stored addresses kept (BAD moves messages so) gets
// the name hash of the format it goes to: a JAM CRC never lands in a
// Squish index, nor the reverse.
TEST_F(JamParity, KeptAddressesNeverCarryAnotherFormatsNameHash) {
  for (int from_jam = 0; from_jam < 2; ++from_jam) {
    AreaRecord from = Area(from_jam ? "FROMJAM" : "FROMSQUISH");
    AreaRecord to = Area(from_jam ? "TOSQUISH" : "TOJAM");
    from.format = from_jam ? AreaFormat::kJam : AreaFormat::kSquish;
    to.format = from_jam ? AreaFormat::kSquish : AreaFormat::kJam;
    NewBase();
    base->Open(SlotId::kMain, from, false);
    Message& m = Plain("moved", "text\r");
    ASSERT_EQ(WriteTo(SlotId::kMain, m), WriteResult::kStored);
    Commands(kCmdBad);
    base->Open(SlotId::kMain, from, false);
    base->Open(SlotId::kSecond, to, false);
    ropt.raw_control = true;
    ASSERT_TRUE(ReadAt(SlotId::kMain, 0).loaded);
    wopt = WriteOptions();
    wopt.keep_addresses = true;
    wopt.origin = exported.stored_orig;
    ASSERT_EQ(WriteTo(SlotId::kSecond, exported), WriteResult::kStored);
    base->Close(SlotId::kSecond, false);
    if (from_jam) {
      const std::vector<SquishIndexRecord> index = test::DecodeIndex(Sqi(to));
      ASSERT_EQ(index.size(), 1u);
      EXPECT_EQ(index[0].name_hash, SquishNameHash("Receiver Name"));
    } else {
      const std::vector<test::JamStored> stored = test::ReadJam(to.path);
      ASSERT_EQ(stored.size(), 1u);
      EXPECT_EQ(stored[0].record.to_crc, JamCrc32("Receiver Name"));
    }
  }
}

}  // namespace
}  // namespace kv
