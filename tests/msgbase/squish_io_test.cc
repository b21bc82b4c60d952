/*
 * Runs messages through WriteMessage and ReadMessage on real Squish files in a temporary
 * directory, then takes the .sqd and .sqi files apart to compare every layer: header, frame chain,
 * index and text. A typical test opens an area in a slot, fills the inbound buffer, writes it with
 * the options in wopt, and reads into the export buffer with those in ropt. Both option sets last
 * for a whole test, so loops over cases set or reset them. Damage and interrupted work are
 * simulated by changing the files directly. How many links an area has matters throughout, since
 * it decides what a read loads and what a write strips.
 */
#include "msgbase/message_io.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ftn/control.h"
#include "msgbase/squish_fixture.h"
#include "run/bytes.h"
#include "run/dates.h"
#include "support/editor_lock.h"

namespace kv {
namespace {

using test::Bytes;
using test::EditorLock;
using test::FileExists;
using test::ReadBytes;
using test::ReadFile;
using test::SquishFixture;
using test::StoredFrame;
using test::WriteBytes;
using test::WriteFile;

// Differs from the fixture's own address in the node (1, not 100), so a write that mixed up the
// packet's origin and the area's address would show in the stored header.
constexpr FtnAddress kPacketOrigin{2, 5020, 1, 0};

class SquishIoTest : public SquishFixture {
 protected:
  // Set once for all tests of the class. A test that assigns a new WriteOptions to wopt loses this
  // origin and has to set it again if its checks depend on it.
  SquishIoTest() { wopt.origin = kPacketOrigin; }
};

// Lines of a text, CR-separated, of about `size` bytes.
std::string LongText(size_t size, char fill = 'x') {
  std::string t;
  int line = 0;
  while (t.size() < size) {
    // The running number makes every line different, so a piece of text that is lost, repeated or
    // moved while it is copied through a buffer changes the result.
    std::string l = "Line " + std::to_string(line++) + " " + std::string(60, fill) + "\r";
    t += l;
  }
  // The last line is cut to reach the exact size, so the text usually ends in the middle of a
  // line. A caller that needs a line start behind it has to add a CR.
  t.resize(size);
  return t;
}

// A packed message with the Received bit was stored as read while its
// index record did not say so, and standard readers refused the base.
TEST_F(SquishIoTest, ReceivedBitOfAPackedMessageKeepsAttributesAndIndexConsistent) {
  AreaRecord a = Linked("RECEIVED");
  base->Open(SlotId::kMain, a, false);
  Message& m = Fill(inbound, "From", "To", "inbound", "text\r");
  // Both messages get the same attributes, so the difference found below comes only from the
  // purging option: a message arriving from a packet loses Received, a rewritten one keeps it.
  m.hdr.attribute = kAttrReceived | kAttrPrivate;
  ASSERT_EQ(WriteTo(SlotId::kMain, m), WriteResult::kStored);
  // A rewrite keeps the bit: the index then says the message was read.
  Message& kept = Fill(exported, "From", "To", "kept", "text\r");
  kept.hdr.attribute = kAttrReceived | kAttrPrivate;
  wopt.purging = true;
  ASSERT_EQ(WriteTo(SlotId::kMain, kept), WriteResult::kStored);
  base->Close(SlotId::kMain, false);
  std::vector<StoredFrame> chain = Chain(a);
  std::vector<SquishIndexRecord> index = test::DecodeIndex(Sqi(a));
  ASSERT_EQ(chain.size(), 2u);
  ASSERT_EQ(index.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const bool read = (chain[i].header.attributes & kAttrReceived) != 0;
    // The top bit of the index hash has to say the same as the Received bit in the frame. The name
    // hash itself leaves that bit free, so the two parts can be checked one by one, the lower 31
    // bits against the hash of the receiver's name.
    EXPECT_EQ((index[i].name_hash & 0x80000000u) != 0, read) << i;
    EXPECT_EQ(index[i].name_hash & 0x7FFFFFFFu, SquishNameHash("To")) << i;
  }
  EXPECT_EQ(chain[0].header.attributes & kAttrReceived, 0u) << "not read by anyone here";
  EXPECT_NE(chain[1].header.attributes & kAttrReceived, 0u);
}

TEST_F(SquishIoTest, MessagesRoundTripThroughRealFiles) {
  AreaRecord a = Linked("FIDO.TEST");
  base->Open(SlotId::kMain, a, false);
  // With this option the first AREA line isn't stored, which is why the control block expected
  // below starts with the MSGID line.
  wopt.drop_area_line = true;
  const std::vector<Kludge> kludges = {{"AREA:FIDO.TEST", false},
                                       {"\x01MSGID: 2:5020/1 1234abcd", false},
                                       {"\x01X-UNKNOWN: y", true}};
  const std::string texts[] = {"First text\rSEEN-BY: 5020/1\r\x01PATH: 5020/1\r", "Second\r",
                               "Third, longer text\r\rwith two lines\r"};
  for (int i = 0; i < 3; ++i) {
    Message& m = Fill(inbound, "Sender Name", "Receiver " + std::to_string(i),
                      "Subject " + std::to_string(i), texts[i]);
    m.kludges = kludges;
    // Every bit is set, to show which ones a plain write lets through. Of 0xFFFF only 0x0409
    // reaches the disk. Local is dropped as well, because the message isn't a posting.
    m.hdr.attribute = 0xFFFF;
    ASSERT_EQ(WriteTo(SlotId::kMain, m), WriteResult::kStored) << i;
  }
  base->Close(SlotId::kMain, false);

  // On disk: the chain, the index, the header.
  SquishBaseHeader h = test::DecodeBase(Sqd(a));
  std::vector<StoredFrame> chain = Chain(a);
  std::vector<SquishIndexRecord> index = test::DecodeIndex(Sqi(a));
  ASSERT_EQ(chain.size(), 3u);
  ASSERT_EQ(index.size(), 3u);
  EXPECT_EQ(h.message_count, 3u);
  EXPECT_EQ(h.highest_message, 3u);
  EXPECT_EQ(h.next_unique_id, 4u);
  EXPECT_EQ(h.first_frame, 256u);
  EXPECT_EQ(h.last_frame, chain[2].offset);
  EXPECT_EQ(h.first_free_frame, 0u);
  EXPECT_EQ(h.end_of_file, Sqd(a).size());
  // The control block on disk is the kept kludges one after another, without separators, and one
  // closing NUL. The NUL is added as a string of its own because a literal turned into a
  // std::string would end in front of it.
  const std::string control = "\x01MSGID: 2:5020/1 1234abcd\x01X-UNKNOWN: y" + std::string(1, '\0');
  for (uint32_t i = 0; i < 3; ++i) {
    const StoredFrame& f = chain[i];
    SCOPED_TRACE("message " + std::to_string(i));
    EXPECT_EQ(f.frame.prev_frame, i == 0 ? 0 : chain[i - 1].offset);
    // A frame appended to the end of the file is exactly as long as its message. The two lengths
    // differ only when a message goes into a freed frame that was larger.
    EXPECT_EQ(f.frame.frame_length, f.frame.message_length);
    // The message length counts the 238-byte message header, the control block with its NUL, and
    // the text with its NUL. The 28 bytes of the frame header are not part of it.
    EXPECT_EQ(f.frame.message_length, 238 + control.size() + texts[i].size() + 1);
    EXPECT_EQ(f.control, control);
    EXPECT_EQ(f.text, texts[i] + '\0');
    EXPECT_EQ(f.header.attributes, 0x0409u) << "Private, Sent, Direct; Received is not kept";
    EXPECT_EQ(f.header.from, "Sender Name");
    EXPECT_EQ(f.header.to, "Receiver " + std::to_string(i));
    EXPECT_EQ(f.header.subject, "Subject " + std::to_string(i));
    EXPECT_EQ(f.header.origin, kPacketOrigin);
    EXPECT_EQ(f.header.destination, (FtnAddress{2, 5020, 100, 0}));
    EXPECT_EQ(f.header.date_written, 0x5A8D5A0Fu);
    EXPECT_EQ(f.header.date_arrived, 0x5A8E5A10u);
    EXPECT_EQ(f.header.fts_date, "13 Dec 24  10:20:30");
    // The id isn't written into the message header. It stands in the index record, so a reader
    // that looked for it in the frame would get 0.
    EXPECT_EQ(f.header.unique_id, 0u);
    EXPECT_EQ(index[i].frame_offset, f.offset);
    EXPECT_EQ(index[i].unique_id, i + 1);
    EXPECT_EQ(index[i].name_hash, SquishNameHash("Receiver " + std::to_string(i)));
  }

  // Read back.
  base->Open(SlotId::kMain, a, false);
  for (uint32_t i = 0; i < 3; ++i) {
    SCOPED_TRACE("message " + std::to_string(i));
    // The area has two links, so a new message is loaded. Loading it also sets the scanned flag on
    // disk, which is why a second read of message 0 further down gives another result.
    ReadResult r = ReadAt(SlotId::kMain, i);
    EXPECT_EQ(r.status, ReadStatus::kNew);
    ASSERT_TRUE(r.loaded);
    const Message& m = exported;
    // The value works out to 0x0401, Private and Direct. Sent, though it is stored on disk, isn't
    // passed on to the loaded message.
    EXPECT_EQ(m.hdr.attribute, 0x040D & 0x7493);
    EXPECT_EQ(m.hdr.date, "13 Dec 24  10:20:30");
    EXPECT_EQ(m.hdr.written, 0x5A8D5A0Fu);
    EXPECT_EQ(m.hdr.arrived, 0x5A8E5A10u);
    EXPECT_EQ(m.hdr.orig(), kPacketOrigin);
    EXPECT_EQ(m.hdr.dest(), (FtnAddress{2, 5020, 100, 0})) << "the area's address";
    EXPECT_EQ(m.from, "Sender Name");
    EXPECT_EQ(m.to, "Receiver " + std::to_string(i));
    EXPECT_EQ(m.subject, "Subject " + std::to_string(i));
    EXPECT_FALSE(m.spilled);
    EXPECT_EQ(m.text, texts[i]);
    EXPECT_EQ(m.unique_id, i + 1);
    EXPECT_EQ(r.control, control.substr(0, control.size() - 1));
    EXPECT_EQ(m.saved_scanned, 1u) << "marked scanned by the read";
  }
  // The third text has no SEEN-BY line, so its body runs to the end of the text.
  EXPECT_EQ(exported.body_length, std::string("Third, longer text\r\rwith two lines\r").size());
  // Read again: scanned now, so not loaded for the scan.
  ReadResult again = ReadAt(SlotId::kMain, 0);
  EXPECT_EQ(again.status, ReadStatus::kScanned);
  EXPECT_FALSE(again.loaded);
}

TEST_F(SquishIoTest, ReadsABaseMadeByHand) {
  // Three messages, written as other Squish software does; the first with
  // a 36-character sender (no NUL), an empty FTS date and no date arrived.
  const std::string c1 = std::string("\x01MSGID: 1:2/3.4 abcd1234") + '\0';
  const std::string t1 = std::string("Line one\rSEEN-BY: 2/3\r\x01PATH: 2/3\r") + '\0';
  // A control block padded with NULs up to its control length.
  const std::string c2 = std::string("\x01PID: X") + std::string(5, '\0');
  const std::string t2 = std::string("Padded\r") + '\0';
  // No control information at all.
  const std::string c3;
  const std::string t3 = std::string("Bare\r") + '\0';
  struct Msg {
    const std::string* control;
    const std::string* text;
    uint32_t attributes;
    std::string from;
    std::string fts;
    uint32_t arrived;
  } msgs[] = {
      {&c1, &t1, 0x0100, std::string(36, 'F'), "", 0},
      {&c2, &t2, 0x0000, "Second", "01 Jan 24  00:00:00", 0x58210000},
      {&c3, &t3, 0x0000, "Third", "02 Jan 24  00:00:00", 0x58220000},
  };
  // All offsets are worked out before any frame is built, since each frame also names the one
  // behind it. The first frame takes 28 + 238 + 25 + 34 = 325 bytes, so the second starts at 256 +
  // 325 = 581 and the third at 867.
  uint32_t offsets[3];
  Bytes frames;
  uint32_t at = 256;
  for (int i = 0; i < 3; ++i) {
    offsets[i] = at;
    at += 28 + 238 + static_cast<uint32_t>(msgs[i].control->size() + msgs[i].text->size());
  }
  for (int i = 0; i < 3; ++i) {
    const Msg& m = msgs[i];
    // The length leaves out the 28 bytes of the frame header, while the offsets computed above
    // include them. Using one for the other would move every following frame.
    uint32_t length = 238 + static_cast<uint32_t>(m.control->size() + m.text->size());
    frames
        .U32(0xAFAE4453)                                // signature
        .U32(i < 2 ? offsets[i + 1] : 0)                // next frame
        .U32(i > 0 ? offsets[i - 1] : 0)                // previous frame
        .U32(length)                                    // frame length
        .U32(length)                                    // message length
        .U32(static_cast<uint32_t>(m.control->size()))  // control length
        .U16(0)                                         // frame type: message
        .U16(0);                                        // reserved
    // The fields add up to 238 bytes. A width changed here would shift everything behind it, the
    // control block and the text included.
    frames
        .U32(m.attributes)  // attributes
        .Text(m.from, 36)   // from
        .Text("Sysop", 36)  // to
        .Text("Hello", 72)  // subject
        .U16(1)
        .U16(2)
        .U16(3)
        .U16(4)  // origin 1:2/3.4
        .U16(1)
        .U16(2)
        .U16(5)
        .U16(0)            // destination 1:2/5
        .U32(0x58210000)   // date written
        .U32(m.arrived)    // date arrived
        .U16(0)            // UTC offset
        .U32(0)            // reply to
        .Zeros(36)         // replies
        .U32(0)            // unique id
        .Text(m.fts, 20);  // FTS date
    frames.Raw(*m.control).Raw(*m.text);
  }
  Bytes sqd;
  // The header has to come out at exactly 256 bytes, because the first offset and the end of file
  // were computed from that size. The 124 zeros at the end fill it up from 132.
  sqd.U16(256)
      .U16(0)  // header length, reserved
      .U32(3)
      .U32(3)  // message count, highest message
      .U32(0)
      .U32(0)            // skip count, high-water mark
      .U32(10)           // next unique id
      .Text("hand", 80)  // base name
      .U32(offsets[0])
      .U32(offsets[2])  // first, last frame
      .U32(0)
      .U32(0)   // free chain
      .U32(at)  // end of file
      .U32(0)
      .U16(0)
      .U16(28)  // limits, frame header size
      .Zeros(124);
  sqd.Raw(std::string(frames.bytes().begin(), frames.bytes().end()));
  Bytes sqi;
  // The ids run from 7 to 9, matching next unique id 10. As they differ from the positions 0 to 2,
  // and the frames hold id 0, the id 7 found below can only come from the index.
  for (int i = 0; i < 3; ++i) sqi.U32(offsets[i]).U32(7 + i).U32(SquishNameHash("Sysop"));

  AreaRecord a = Area("HAND");
  ::mkdir((dir.path() + "msg").c_str(), 0777);
  WriteBytes(a.path + ".sqd", sqd.bytes());
  WriteBytes(a.path + ".sqi", sqi.bytes());
  Commands(kCmdPurge);  // load every message, whatever its state
  base->Open(SlotId::kMain, a, false);
  // Taken after the opening, so the comparison further down covers only what the read changes.
  std::vector<uint8_t> before = Sqd(a);

  const time_t now = std::time(nullptr);
  ReadResult r = ReadAt(SlotId::kMain, 0);
  ASSERT_TRUE(r.loaded);
  EXPECT_EQ(r.status, ReadStatus::kNew);
  // A reference to the export buffer, not a copy: after each later ReadAt the checks on m see the
  // message read last.
  Message& m = exported;
  EXPECT_EQ(m.from, std::string(35, 'F')) << "a name without NUL is cut to 35";
  EXPECT_EQ(m.to, "Sysop");
  EXPECT_EQ(m.hdr.orig(), (FtnAddress{1, 2, 3, 4}));
  EXPECT_EQ(m.text, "Line one\rSEEN-BY: 2/3\r\x01PATH: 2/3\r");
  // The body is "Line one" and its CR, 9 bytes. It ends where the SEEN-BY line starts, although
  // the loaded text goes on to the PATH line.
  EXPECT_EQ(m.body_length, 9u);
  EXPECT_EQ(r.control, "\x01MSGID: 1:2/3.4 abcd1234");
  EXPECT_EQ(m.hdr.date.size(), 19u);
  EXPECT_TRUE(m.hdr.date == FtsDateOf(now) || m.hdr.date == FtsDateOf(now + 2))
      << "an empty date becomes the current time: " << m.hdr.date;
  EXPECT_NE(m.hdr.arrived, 0u) << "date arrived 0 becomes the current time in memory";
  EXPECT_EQ(m.unique_id, 7u);

  // Only the attribute word changed on disk: Local got Sent and the
  // scanned flag; the 36-byte name and the zero date arrived are kept.
  std::vector<uint8_t> after = Sqd(a);
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i) {
    // The attribute word is the first field of the message header, so it lies in the four bytes
    // behind the 28-byte frame header. All other bytes must be as before: writing the whole header
    // back would cut the 36-character name and fill in the date arrived.
    if (i >= offsets[0] + 28 && i < offsets[0] + 32) continue;
    ASSERT_EQ(after[i], before[i]) << "byte " << i;
  }
  // Local 0x0100, with Sent 0x0008 and the scanned flag 0x10000 added by the read.
  EXPECT_EQ(test::DecodeFrame(after, offsets[0]).header.attributes, 0x00010108u);

  r = ReadAt(SlotId::kMain, 1);
  ASSERT_TRUE(r.loaded);
  // The control information ends at its first NUL, but the text is found by the control length of
  // 12, not by that NUL. Otherwise it would start with the four NULs left of the padding.
  EXPECT_EQ(r.control, "\x01PID: X");
  EXPECT_EQ(m.text, "Padded\r") << "the text starts after the padding";
  EXPECT_EQ(m.hdr.date, "01 Jan 24  00:00:00");
  EXPECT_EQ(m.hdr.arrived, 0x58210000u);

  r = ReadAt(SlotId::kMain, 2);
  ASSERT_TRUE(r.loaded);
  EXPECT_EQ(r.control, "");
  EXPECT_EQ(m.text, "Bare\r") << "control length 0: the text starts at once";
}

TEST_F(SquishIoTest, MessageLimitFreesTheOldestUnskippedFrameAndReusesIt) {
  AreaRecord a = Area("LIMITED");
  // With a limit of 3 and one message skipped, A may not be removed, so B is the oldest message
  // that can make room.
  a.max_msgs = 3;
  a.skip = 1;
  base->Open(SlotId::kMain, a, false);
  ASSERT_EQ(Write(SlotId::kMain, "A", "a\r"), WriteResult::kStored);
  ASSERT_EQ(Write(SlotId::kMain, "B", LongText(100)), WriteResult::kStored);
  ASSERT_EQ(Write(SlotId::kMain, "C", "c\r"), WriteResult::kStored);
  // The frames are noted while all three messages are in place, because B and C are later looked
  // up by offset, after they have left the chain.
  std::vector<StoredFrame> three = Chain(a);
  ASSERT_EQ(three.size(), 3u);
  const uint32_t b_offset = three[1].offset;
  const uint32_t b_length = three[1].frame.frame_length;
  const uint32_t c_offset = three[2].offset;

  // D does not fit into B's frame: B goes to the free chain, D to the end.
  ASSERT_EQ(Write(SlotId::kMain, "D", LongText(500)), WriteResult::kStored);
  std::vector<uint8_t> sqd = Sqd(a);
  SquishBaseHeader h = test::DecodeBase(sqd);
  EXPECT_EQ(h.message_count, 3u);
  EXPECT_EQ(h.first_free_frame, b_offset);
  EXPECT_EQ(h.last_free_frame, b_offset);
  StoredFrame freed = test::DecodeFrame(sqd, b_offset);
  EXPECT_EQ(freed.frame.frame_type, SquishFrameHeader::kTypeFree);
  // B is the only free frame, so both of its links are 0. Links kept from its time in the message
  // chain would lead from the free chain into stored messages.
  EXPECT_EQ(freed.frame.next_frame, 0u);
  EXPECT_EQ(freed.frame.prev_frame, 0u);
  std::vector<StoredFrame> chain = Chain(a);
  ASSERT_EQ(chain.size(), 3u);
  EXPECT_EQ(chain[0].header.subject, "A") << "the skipped message stays";
  EXPECT_EQ(chain[1].header.subject, "C");
  EXPECT_EQ(chain[2].header.subject, "D");
  EXPECT_EQ(chain[1].frame.prev_frame, chain[0].offset);
  std::vector<SquishIndexRecord> index = test::DecodeIndex(Sqi(a));
  ASSERT_EQ(index.size(), 3u);
  // C's index record has moved down from place 2 to place 1, with its offset and id unchanged. The
  // ids are now 1, 3 and 4: a removal leaves a gap and doesn't renumber.
  EXPECT_EQ(index[1].frame_offset, c_offset);
  EXPECT_EQ(index[1].unique_id, 3u);
  EXPECT_EQ(index[2].unique_id, 4u);

  // E is small: C goes to the end of the free chain, E reuses B's frame
  // and keeps its frame length.
  ASSERT_EQ(Write(SlotId::kMain, "E", "e\r"), WriteResult::kStored);
  sqd = Sqd(a);
  h = test::DecodeBase(sqd);
  EXPECT_EQ(h.message_count, 3u);
  // B had joined the free chain first and C behind it. Once B is taken out of the front, C is both
  // its first and its last frame and has no previous one.
  EXPECT_EQ(h.first_free_frame, c_offset);
  EXPECT_EQ(h.last_free_frame, c_offset);
  StoredFrame c_free = test::DecodeFrame(sqd, c_offset);
  EXPECT_EQ(c_free.frame.frame_type, SquishFrameHeader::kTypeFree);
  EXPECT_EQ(c_free.frame.prev_frame, 0u) << "B left the free chain";
  StoredFrame e = test::DecodeFrame(sqd, b_offset);
  EXPECT_EQ(e.frame.frame_type, SquishFrameHeader::kTypeMessage);
  EXPECT_EQ(e.header.subject, "E");
  EXPECT_EQ(e.frame.frame_length, b_length);
  // The message header, an empty control block of one NUL, the two characters "e" and CR, and the
  // text's NUL: 242 bytes. B's frame is longer because its text had 100 characters, and the frame
  // length keeps the old size so that the space isn't lost.
  EXPECT_EQ(e.frame.message_length, 238u + 1 + 2 + 1);
  EXPECT_LT(e.frame.message_length, e.frame.frame_length);
  chain = Chain(a);
  ASSERT_EQ(chain.size(), 3u);
  EXPECT_EQ(chain[0].header.subject, "A");
  EXPECT_EQ(chain[1].header.subject, "D");
  EXPECT_EQ(chain[2].header.subject, "E");
  // The chain, not the place in the file, gives the order: the newest message now lies in front of
  // D, in the gap that B left.
  EXPECT_EQ(h.last_frame, b_offset);
  EXPECT_EQ(Sqi(a).size(), 36u) << "the index is cut to 3 records";
}

// The fault of a placement under a message limit killed between its
// writes: the chains and the index changed in several steps, and the next
// run reused a frame that still held a message. A run that ends between
// them now leaves the placement marker, and the next opening makes the
// base whole from its index: here a removal stopped with the index moved
// down by one block of its 300 records (so one record stands twice) and
// the removed frame already free.
TEST_F(SquishIoTest, AnInterruptedPlacementIsMadeWholeByTheNextOpening) {
  EnableLog();
  AreaRecord a = Area("LIMITED");
  base->Open(SlotId::kMain, a, false);
  for (int i = 0; i < 300; ++i)
    ASSERT_EQ(Write(SlotId::kMain, Format("m%d", i), "t\r"), WriteResult::kStored) << i;
  base->Close(SlotId::kMain, false);
  // Kept as the reference for offsets: the check at the end looks for the freed frame where
  // message 1 was stored.
  const std::vector<StoredFrame> before = Chain(a);
  ASSERT_EQ(before.size(), 300u);

  // Message 1 is being removed: its frame is free, the index records from
  // 2 to 257 have moved down, those behind them not yet.
  std::vector<uint8_t> sqi = Sqi(a);
  // Moves the 256 records from 2 to 257 down by one place, over the record of message 1. Record
  // 257 then stands at both 256 and 257. Copying forward within one vector is fine here because
  // the target lies in front of the source.
  std::copy(sqi.begin() + 2 * 12, sqi.begin() + 258 * 12, sqi.begin() + 12);
  WriteBytes(a.path + ".sqi", sqi);
  std::vector<uint8_t> sqd = Sqd(a);
  // The frame type follows six 32-bit fields, so it starts at offset 24, and the value for a free
  // frame fits in its low byte. The links of the frame and of its neighbours stay as they were, so
  // the message chain still leads through the freed frame.
  sqd[before[1].offset + 24] = SquishFrameHeader::kTypeFree;
  WriteBytes(a.path + ".sqd", sqd);
  // The marker is an empty file: that it exists is enough to make the next opening repair the
  // base, and the repair removes it.
  WriteFile(a.path + "._qp", "");

  base->Open(SlotId::kMain, a, false);
  EXPECT_FALSE(FileExists(a.path + "._qp"));
  EXPECT_EQ(base->MessageCount(SlotId::kMain), 299u);
  base->Close(SlotId::kMain, false);
  const std::vector<StoredFrame> chain = Chain(a);
  ASSERT_EQ(chain.size(), 299u);
  const std::vector<SquishIndexRecord> index = test::DecodeIndex(Sqi(a));
  ASSERT_EQ(index.size(), 299u);
  for (size_t i = 0; i < chain.size(); ++i) {
    // Message 1 is gone, so place 0 still holds message 0, and from place 1 on each place holds
    // the message with a number one higher. Place 1 holds m2, whose unique id is still 3.
    const size_t was = i == 0 ? 0 : i + 1;
    EXPECT_EQ(chain[i].header.subject, Format("m%zu", was)) << i;
    EXPECT_EQ(index[i].frame_offset, chain[i].offset) << i;
    EXPECT_EQ(index[i].unique_id, was + 1) << i;
  }
  const SquishBaseHeader h = test::DecodeBase(Sqd(a));
  EXPECT_EQ(h.first_free_frame, before[1].offset) << "the freed frame is the free chain";
  EXPECT_EQ(h.last_free_frame, before[1].offset);
  EXPECT_NE(LogText().find("an interrupted placement is finished (299 messages)"),
            std::string::npos);
}

// Regression: with no message limit the index was cut to 0 × 12 bytes.
TEST_F(SquishIoTest, IndexIsNeverCutBelowTheStoredMessages) {
  struct Case {
    const char* name;
    // In the second case the limit gives way to the skip count. With a limit of 2 and 3 messages
    // skipped, there is no message behind the skipped ones to remove when the third and fourth
    // arrive, so all four stay. In the last case two of four are removed.
    uint16_t max, skip;
    int writes;
    uint32_t count;
  } cases[] = {
      {"no limit", 0, 0, 5, 5},
      {"skip count at the message count", 2, 3, 4, 4},
      {"limit", 2, 0, 4, 2},
  };
  for (const Case& c : cases) {
    // The limit and the skip count make the tags CUT00, CUT23 and CUT20, so each case starts with
    // an area of its own.
    AreaRecord a = Area(std::string("CUT") + std::to_string(c.max) + std::to_string(c.skip));
    a.max_msgs = c.max;
    a.skip = c.skip;
    base->Open(SlotId::kMain, a, false);
    for (int i = 0; i < c.writes; ++i) {
      ASSERT_EQ(Write(SlotId::kMain, "S" + std::to_string(i), "t\r"), WriteResult::kStored)
          << c.name;
    }
    base->Close(SlotId::kMain, false);
    std::vector<SquishIndexRecord> index = test::DecodeIndex(Sqi(a));
    EXPECT_EQ(index.size(), c.count) << c.name;
    EXPECT_EQ(test::DecodeBase(Sqd(a)).message_count, c.count) << c.name;
    std::vector<StoredFrame> chain = Chain(a);
    ASSERT_EQ(chain.size(), c.count) << c.name;
    for (uint32_t i = 0; i < c.count; ++i) {
      EXPECT_EQ(index[i].frame_offset, chain[i].offset) << c.name << " record " << i;
    }
  }
}

TEST_F(SquishIoTest, DamagedFrameStopsWritesAndIsNeverOverwritten) {
  EnableLog(3);
  run.badlog.Configure(dir / "bad.log", "@T");
  AreaRecord a = Area("BROKEN");
  base->Open(SlotId::kMain, a, false);
  ASSERT_EQ(Write(SlotId::kMain, "one", "1\r"), WriteResult::kStored);
  ASSERT_EQ(Write(SlotId::kMain, "two", "2\r"), WriteResult::kStored);
  std::vector<uint8_t> sqd = Sqd(a);
  uint32_t last = test::DecodeBase(sqd).last_frame;
  // The file is changed while the area is still open, so the write must check the last frame as it
  // is on disk before linking a new one behind it.
  sqd[last] = 0x00;  // the signature of the last frame
  WriteBytes(a.path + ".sqd", sqd);
  std::vector<uint8_t> sqi = Sqi(a);

  // Each refused message comes back as damaged, so that the toss puts it
  // into the backup packet (see the toss tests).
  EXPECT_EQ(Write(SlotId::kMain, "three", "3\r"), WriteResult::kDamaged);
  EXPECT_EQ(Write(SlotId::kMain, "four", "4\r"), WriteResult::kDamaged);
  EXPECT_TRUE(base->area_corrupted());
  EXPECT_EQ(Sqd(a), sqd) << "nothing written into the damaged base";
  EXPECT_EQ(Sqi(a), sqi);
  EXPECT_NE(LogText().find("BackUp: Area BROKEN is corrupted"), std::string::npos);
  // Two messages were refused, but the area is listed once: the list names damaged areas, not lost
  // messages.
  EXPECT_EQ(ReadFile(dir / "bad.log"), "BROKEN\r\n");
}

TEST_F(SquishIoTest, DamagedMessageIsReportedAndSkippedOnRead) {
  EnableLog(1);
  AreaRecord a = Linked("HURT");
  base->Open(SlotId::kMain, a, false);
  ASSERT_EQ(Write(SlotId::kMain, "one", "1\r"), WriteResult::kStored);
  ASSERT_EQ(Write(SlotId::kMain, "two", "2\r"), WriteResult::kStored);
  std::vector<uint8_t> sqd = Sqd(a);
  // The first frame starts at 256, right behind the base header, and this is the fourth byte of
  // its signature.
  sqd[256 + 3] = 0x00;  // signature of the first frame
  WriteBytes(a.path + ".sqd", sqd);

  EXPECT_EQ(ReadAt(SlotId::kMain, 0).status, ReadStatus::kDamaged);
  EXPECT_NE(LogText().find("??? Area HURT is damaged or index file is corrupted (# 0)"),
            std::string::npos);
  EXPECT_EQ(Sqd(a), sqd) << "a damaged message is not marked";
  // Message 1 is still found because its index record gives the offset of its frame, so the
  // damaged frame in front of it need not be passed through.
  EXPECT_EQ(ReadAt(SlotId::kMain, 1).status, ReadStatus::kNew) << "the next one reads";
}

TEST_F(SquishIoTest, BadAreaReasonKludgeAndLogLines) {
  EnableLog(6);
  struct Case {
    BadReason reason;
    const char* kludge;  // nullptr: none
    const char* line;
  } cases[] = {
      {BadReason::kCorruptedPacket, "\x01Reason: Corrupted packet",
       "** Reason: Corrupted packet from 2:5020/1.0"},
      {BadReason::kUnknownArea, "\x01Reason: Unknown area", "** Reason: Unknown area SOME.AREA"},
      {BadReason::kReadOnlyArea, "\x01Reason: Read-Only area",
       "** Reason: Read-Only area SOME.AREA"},
      {BadReason::kSecurityViolation, "\x01Reason: Security violation",
       "** Reason: Security violation (packet from 2:5020/1.0)"},
      {BadReason::kLockedArea, "\x01Reason: Locked area", "** Reason: Locked area SOME.AREA"},
      {BadReason::kNone, nullptr, nullptr},
  };
  AreaRecord bad = Area("BADMAIL", kBadArea);
  base->Open(SlotId::kBad, bad, false);
  for (const Case& c : cases) {
    // The option stays set until it is changed, so every case sets it, including the last one with
    // no reason. That one would otherwise repeat the reason before it.
    wopt.bad_reason = c.reason;
    Message& m = Fill(inbound, "Who", "Whom", "What", "text\r");
    m.area = "SOME.AREA";
    m.kludges = {{"AREA:SOME.AREA", false}, {"\x01MSGID: 1:2/3 1", false}};
    ASSERT_EQ(WriteTo(SlotId::kBad, m), WriteResult::kStored) << static_cast<int>(c.reason);
    // The literal is split after \x01 because A is a hexadecimal digit, and the escape would take
    // it in as part of the number. MSGID and Reason need no split, as M and R aren't hex digits.
    // The area line gets the \x01 in front although it was handed in without one.
    std::string want = std::string(
                           "\x01"
                           "AREA:SOME.AREA\x01MSGID: 1:2/3 1") +
                       (c.kludge ? c.kludge : "") + '\0';
    EXPECT_EQ(Chain(bad).back().control, want) << "reason " << static_cast<int>(c.reason);
    std::string log = LogText();
    // The log grows with each case and the moved line is the same every time, so the search runs
    // from the end to find the line of the current message.
    size_t moved =
        log.rfind("* Message in area SOME.AREA from Who to Whom (What) moved to BadArea");
    ASSERT_NE(moved, std::string::npos) << "reason " << static_cast<int>(c.reason);
    if (c.line) {
      // The reason has to stand on the very next line. The number 21 is the line break itself plus
      // the 20 characters that the log puts in front of each text.
      EXPECT_EQ(log.find(c.line, moved), log.find('\n', moved) + 21)
          << "reason " << static_cast<int>(c.reason);
    } else {
      // Searching from the moved line keeps the reasons logged for earlier cases out of the check.
      EXPECT_EQ(log.find("** Reason", moved), std::string::npos)
          << "reason " << static_cast<int>(c.reason);
    }
  }
}

TEST_F(SquishIoTest, AreaLineRulesOfTheControlBlock) {
  struct Case {
    const char* name;
    int16_t type;
    bool drop;
    bool carbon;
    uint16_t commands;
    std::vector<Kludge> kludges;
    // Written without the closing NUL, which the comparison adds. Even the case without kludges
    // stores that NUL, so its control length is 1, not 0.
    std::string want;
  } cases[] = {
      {"echo area drops the first AREA line",
       kEchoArea,
       true,
       false,
       0,
       {{"\x01"
         "A: 1",
         false},
        {"AREA:X", false},
        {"\x01"
         "B: 2",
         false},
        {"AREA:Y", false}},
       "\x01"
       "A: 1\x01"
       "B: 2AREA:Y"},
      {"echo area keeps it without the drop flag",
       kEchoArea,
       false,
       false,
       0,
       {{"AREA:X", false},
        {"\x01"
         "B: 2",
         false}},
       "AREA:X\x01"
       "B: 2"},
      {"DupeArea marks the area line",
       kDupeArea,
       false,
       false,
       0,
       {{"AREA:X", false},
        {"\x01"
         "B: 2",
         false}},
       "\x01"
       "AREA:X\x01"
       "B: 2"},
      {"carbon copy marks the first kept area line",
       kEchoArea,
       true,
       true,
       0,
       {{"AREA:X", false}, {"AREA:Y", false}, {"AREA:Z", false}},
       "\x01"
       "AREA:YAREA:Z"},
      {"BAD run drops a marked area line",
       kEchoArea,
       true,
       false,
       kCmdBad,
       {{"\x01"
         "AREA:X",
         false},
        {"\x01"
         "B: 2",
         false}},
       "\x01"
       "B: 2"},
      {"marked area line stays outside a BAD run",
       kEchoArea,
       true,
       false,
       0,
       {{"\x01"
         "AREA:X",
         false},
        {"\x01"
         "B: 2",
         false}},
       "\x01"
       "AREA:X\x01"
       "B: 2"},
      {"no kludges", kEchoArea, true, false, 0, {}, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    AreaRecord a = Linked("RULES" + std::to_string(n++), c.type);
    // Builds a new message base for the case's commands, which also closes the area of the case
    // before. The area must therefore be opened after this call.
    Commands(c.commands);
    base->Open(SlotId::kMain, a, false);
    // The carbon copy case uses both options: the first line, AREA:X, is dropped, and the mark
    // goes to the first one that is left, AREA:Y. AREA:Z stays plain.
    wopt.drop_area_line = c.drop;
    wopt.carbon_copy = c.carbon;
    ASSERT_EQ(Write(SlotId::kMain, "s", "t\r", c.kludges), WriteResult::kStored) << c.name;
    StoredFrame f = Chain(a).back();
    EXPECT_EQ(f.control, c.want + '\0') << c.name;
    EXPECT_EQ(f.frame.control_length, c.want.size() + 1) << c.name;
  }
}

TEST_F(SquishIoTest, SaveLeftKludgesNoDropsUnknownKludgesOfStrippedMessages) {
  cfg.save_left_kludges = 1;
  // Two links are the limit between the cases: with fewer than two the message is stripped and
  // loses the kludge flagged true, with two it is stored whole. MSGID, flagged false, stays in
  // both.
  for (int links : {0, 2}) {
    AreaRecord a = Area("LEFT" + std::to_string(links));
    for (int i = 0; i < links; ++i) Link(a, static_cast<uint16_t>(i + 1));
    base->Open(SlotId::kMain, a, false);
    ASSERT_EQ(Write(SlotId::kMain, "s", "t\r", {{"\x01MSGID: 1", false}, {"\x01XX: 2", true}}),
              WriteResult::kStored);
    std::string want = links < 2 ? "\x01MSGID: 1" : "\x01MSGID: 1\x01XX: 2";
    EXPECT_EQ(Chain(a).back().control, want + '\0') << links << " links";
  }
}

TEST_F(SquishIoTest, SaveControlInfoCutsSeenByAndPath) {
  // The word SEEN-BY behind an x isn't at the start of a line, so it belongs to the body and must
  // survive the cut. A plain search for the word would end the text too early.
  const std::string body = "Body\r\nxSEEN-BY: not a line start\r";
  // The line feeds between the two lines are part of the block: with SEEN-BY cut, nothing of them
  // may be left in front of the PATH lines.
  const std::string seenby = "SEEN-BY: 5020/1 2\r\n\nSEEN-BY: 5030/4\r";
  const std::string path = "\x01PATH: 5020/1\r\x01PATH: 5030/4\r";
  // More than twice the fixture's buffer of 2048, so the spilled cases read the text in several
  // pieces. The added CR ends the body with a full line, without which the SEEN-BY behind it would
  // not start one.
  const std::string long_body = LongText(5000) + "\r";
  struct Case {
    const char* name;
    uint16_t mode;
    bool keep_control;
    int links;
    bool spilled;
    std::string want_tail;  // after the body
  } cases[] = {
      {"No", 1, false, 0, false, ""},
      {"Path", 2, false, 0, false, path},
      {"No, spilled", 1, false, 0, true, ""},
      {"Path, spilled", 2, false, 0, true, path},
      {"absent", 0, false, 0, false, seenby + path},
      {"area keeps control lines", 1, true, 0, false, seenby + path},
      {"two links: nothing stripped", 1, false, 2, false, seenby + path},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The table uses three modes: 1 cuts SEEN-BY and PATH, 2 cuts SEEN-BY only, and 0 stores
    // everything. A cut also needs an area with fewer than two links that doesn't keep its control
    // lines.
    cfg.save_control_info = c.mode;
    AreaRecord a = Area("STRIP" + std::to_string(n++));
    a.keep_control = c.keep_control;
    for (int i = 0; i < c.links; ++i) Link(a, static_cast<uint16_t>(i + 1));
    base->Open(SlotId::kMain, a, false);
    const std::string& b = c.spilled ? long_body : body;
    Message& m = Fill(inbound, "f", "t", "s", b + seenby + path);
    // Must follow Fill, because the spill file starts with the names and the subject already in
    // the message, and the text held in memory is emptied.
    if (c.spilled) SpillInbound(m, b + seenby + path);
    ASSERT_EQ(WriteTo(SlotId::kMain, m), WriteResult::kStored) << c.name;
    StoredFrame f = Chain(a).back();
    EXPECT_EQ(f.text, b + c.want_tail + '\0') << c.name;
    EXPECT_EQ(f.frame.message_length, 238 + 1 + b.size() + c.want_tail.size() + 1) << c.name;
  }
}

// The cut comes out the same however the text is split into pieces: a
// SEEN-BY or PATH word may straddle two of them.
TEST(ControlInfoFilter, CutIsTheSameForEveryPieceSize) {
  // "SEEN-BX" shares six characters with the word looked for. A filter that holds back a possible
  // beginning has to give it out again when the seventh doesn't fit. The blank lines in front of
  // the first SEEN-BY test the same at line starts.
  const std::string text =
      "Body\r\nxSEEN-BY: not a line start\rSEEN-BX near miss\r\r\n\nSEEN-BY: 5020/1 2\r"
      "SEEN-BY: 5030/4\r\x01PATH: 5020/1\r\x01PATH: 5030/4\rafter\r";
  const std::string body = "Body\r\nxSEEN-BY: not a line start\rSEEN-BX near miss\r\r\n\n";
  // The line behind the PATH lines goes with them: the cut before SEEN-BY drops it, while keeping
  // the path keeps everything that follows.
  const std::string path = "\x01PATH: 5020/1\r\x01PATH: 5030/4\rafter\r";
  for (auto [cut, want] :
       {std::pair{TextCut::kBeforeSeenBy, body}, std::pair{TextCut::kKeepPath, body + path},
        std::pair{TextCut::kWhole, text}}) {
    // Sizes run from single characters to the whole text in one piece, so each break inside a
    // SEEN-BY or PATH word is tried. The last piece may be shorter, as substr stops at the end of
    // the text.
    for (size_t size = 1; size <= text.size(); ++size) {
      ControlInfoFilter filter(cut);
      std::string out;
      for (size_t pos = 0; pos < text.size(); pos += size)
        filter.Feed(std::string_view(text).substr(pos, size), out);
      filter.Finish(out);
      EXPECT_EQ(out, want) << "pieces of " << size;
    }
  }
}

TEST_F(SquishIoTest, LongTextsGoThroughTheWorkFileByteForByte) {
  cfg.buffers = 2048;
  struct Case {
    const char* name;
    // The limit lies between the first two cases: 2046 + 1 = 2047 bytes stay in memory, 2047 + 1 =
    // 2048, the full buffer size, already go to the work file.
    size_t text;  // with an empty control block (1 byte) the total is text + 1
    bool spilled;
  } cases[] = {
      {"buffer size - 1", 2046, false},
      {"one byte more", 2047, true},
      {"many buffers", 20000, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    AreaRecord a = Linked("LONG" + std::to_string(n));
    AreaRecord copy = Linked("COPY" + std::to_string(n++));
    base->Open(SlotId::kMain, a, false);
    std::string text = LongText(c.text);
    if (c.text > 3000) {
      // Puts the SEEN-BY line near the end, many buffers behind the start, so the length of the
      // body has to be found while later pieces are copied. The checks below use text.size()
      // rather than the table's number, because the replacement needn't be as long as what it
      // replaces.
      text.replace(text.size() - 40, 40, "\rSEEN-BY: 5020/1 2 3\r\x01PATH: 5020/1\r    ");
    }
    ASSERT_EQ(Write(SlotId::kMain, "subject", text), WriteResult::kStored) << c.name;
    ReadResult r = ReadAt(SlotId::kMain, 0);
    ASSERT_TRUE(r.loaded) << c.name;
    Message& m = exported;
    EXPECT_EQ(m.spilled, c.spilled) << c.name;
    EXPECT_EQ(m.text_length, text.size()) << c.name;
    if (c.spilled) {
      std::string spill = ReadFile(dir / "tempsqd.$$$");
      // The work file begins with receiver, sender and subject, each closed by a NUL, here 14 + 12
      // + 8 = 34 bytes. The text starts behind them, and spill_offset must point there, or a later
      // write would store the names as text.
      std::string names =
          std::string("Receiver Name") + '\0' + "Sender Name" + '\0' + "subject" + '\0';
      EXPECT_EQ(spill, names + text) << c.name;
      EXPECT_EQ(m.spill_offset, names.size()) << c.name;
    } else {
      EXPECT_EQ(m.text, text) << c.name;
    }
    size_t seenby = text.find("\rSEEN-BY: ");
    // The CR in front of SEEN-BY still belongs to the body, hence the + 1.
    EXPECT_EQ(m.body_length, seenby == std::string::npos ? text.size() : seenby + 1) << c.name;

    // Written again from the export buffer: the same text.
    base->Open(SlotId::kSecond, copy, false);
    ASSERT_EQ(WriteTo(SlotId::kSecond, m), WriteResult::kStored) << c.name;
    EXPECT_EQ(Chain(copy).back().text, text + '\0') << c.name;
  }
}

TEST_F(SquishIoTest, WhichMessagesTheReadLoads) {
  struct Case {
    const char* name;
    int links;
    bool local;
    bool scanned;
    bool rescan;
    uint16_t commands;
    bool loaded;
  } cases[] = {
      {"new, two links", 2, false, false, false, 0, true},
      {"new local, one link", 1, true, false, false, 0, true},
      {"new, one link", 1, false, false, false, 0, false},
      {"scanned, two links", 2, false, true, false, 0, false},
      {"scanned, rescan", 2, false, true, true, 0, true},
      {"scanned, one link, purge run", 1, false, true, false, kCmdPurge, true},
      {"new, no link, BAD run", 0, false, false, false, kCmdBad, true},
      {"new, no link, UNTOSS run", 0, false, false, false, kCmdUntoss, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    AreaRecord a = Area("LOAD" + std::to_string(n++));
    for (int i = 0; i < c.links; ++i) Link(a, static_cast<uint16_t>(i + 1));
    // Each message is written in a run without commands, since the case before may have left a
    // BAD, purge or UNTOSS run behind.
    Commands(0);
    base->Open(SlotId::kMain, a, false);
    wopt = WriteOptions();
    wopt.posting = c.local;  // keeps Local
    // A message written as already forwarded is stored with the scanned flag, which saves a first
    // read just to mark it.
    wopt.forwarded = c.scanned;
    Message& m = Fill(inbound, "f", "t", "s", "text\r");
    m.hdr.attribute = c.local ? kAttrLocal : 0;
    ASSERT_EQ(WriteTo(SlotId::kMain, m), WriteResult::kStored) << c.name;

    // The read in a run with the case's commands.
    if (c.commands != 0) {
      Commands(c.commands);
      base->Open(SlotId::kMain, a, false);
    }
    std::vector<uint8_t> before = Sqd(a);
    ropt = ReadOptions();
    ropt.rescan = c.rescan;
    ReadResult r = ReadAt(SlotId::kMain, 0);
    // The status tells the stored state and doesn't depend on whether the message was loaded: a
    // rescan returns kScanned and still fills the buffer.
    EXPECT_EQ(r.status, c.scanned ? ReadStatus::kScanned : ReadStatus::kNew) << c.name;
    EXPECT_EQ(r.loaded, c.loaded) << c.name;
    uint32_t attributes = Chain(a)[0].header.attributes;
    if (c.loaded) {
      // Only a Local message gets Sent along with the scanned flag. A message that isn't loaded
      // must not be marked, or a later scan would pass it over although nobody received it.
      uint32_t want = SquishMessageHeader::kScannedFlag | (c.local ? kAttrLocal | kAttrSent : 0);
      EXPECT_EQ(attributes, want) << c.name << ": marked on disk";
    } else {
      EXPECT_EQ(Sqd(a), before) << c.name << ": untouched";
      EXPECT_TRUE(exported.kludges.empty()) << c.name;
    }
  }
}

TEST_F(SquishIoTest, PurgeReadsAndRewritesKeepIdsAndMarks) {
  AreaRecord a = Linked("PURGED");
  AreaRecord b = Linked("REWRITTEN");
  base->Open(SlotId::kMain, a, false);
  wopt.forwarded = true;
  ASSERT_EQ(Write(SlotId::kMain, "one", "1\r"), WriteResult::kStored);
  wopt.forwarded = false;
  ASSERT_EQ(Write(SlotId::kMain, "two", "2\r"), WriteResult::kStored);

  Commands(kCmdPurge);
  // The purge command alone makes the read load every message but would still mark it as scanned.
  // This option is what keeps the source base unchanged.
  ropt.purging = true;
  wopt.purging = true;
  wopt.keep_addresses = true;
  wopt.origin = FtnAddress{1, 1, 1, 1};  // kept addresses win over it
  base->Open(SlotId::kMain, a, false);
  std::vector<uint8_t> before = Sqd(a);
  base->Open(SlotId::kSecond, b, false);
  for (uint32_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(ReadAt(SlotId::kMain, i).loaded) << i;
    ASSERT_EQ(WriteTo(SlotId::kSecond, exported), WriteResult::kStored) << i;
  }
  EXPECT_EQ(Sqd(a), before) << "a purge read marks nothing";
  std::vector<StoredFrame> chain = Chain(b);
  std::vector<SquishIndexRecord> index = test::DecodeIndex(Sqi(b));
  ASSERT_EQ(chain.size(), 2u);
  // The scanned state goes with the message through the export buffer: wopt.forwarded is off by
  // now, and still only the first message arrives marked.
  EXPECT_EQ(chain[0].header.attributes, SquishMessageHeader::kScannedFlag);
  EXPECT_EQ(chain[1].header.attributes, 0u);
  EXPECT_EQ(index[0].unique_id, 1u);
  EXPECT_EQ(index[1].unique_id, 2u);
  // The origin stored with the first write, not the 1:1/1.1 set in the options above.
  EXPECT_EQ(chain[0].header.origin, kPacketOrigin);
  EXPECT_EQ(chain[0].header.destination, (FtnAddress{2, 5020, 100, 0}));
}

TEST_F(SquishIoTest, ReadingHeadersOnly) {
  AreaRecord a = Area("HEADERS");
  base->Open(SlotId::kMain, a, false);
  Message& m = Fill(inbound, "f", "t", "headers", "text\r");
  // Stored as zero, so the date checked below must have been filled in while reading. The last
  // check then shows that it wasn't written back.
  m.hdr.arrived = 0;
  ASSERT_EQ(WriteTo(SlotId::kMain, m), WriteResult::kStored);
  ASSERT_EQ(Write(SlotId::kMain, "second", "2\r"), WriteResult::kStored);
  std::vector<uint8_t> sqd = Sqd(a);
  sqd[Chain(a)[1].offset] ^= 0xFF;  // damage the second frame
  WriteBytes(a.path + ".sqd", sqd);

  StoredHeader h;
  // Loaded only from a message frame (a freed frame reads as damaged).
  EXPECT_EQ(ReadMessageHeaders(*base, 0, &h), HeaderStatus::kLoaded);
  EXPECT_EQ(h.subject, "headers");
  EXPECT_NE(h.date_arrived, 0u) << "the current time, in memory";
  // The locator is the offset of the frame in the data file, and the id is the unique id from the
  // index, not the position 0 asked for.
  EXPECT_EQ(h.locator, 256u);
  EXPECT_EQ(h.id, 1u);
  EXPECT_EQ(ReadMessageHeaders(*base, 1, &h), HeaderStatus::kDamaged);
  EXPECT_EQ(ReadMessageHeaders(*base, 5, &h), HeaderStatus::kEmpty) << "past the index";
  EXPECT_EQ(Sqd(a), sqd) << "nothing written";
}

// Marking a batch sets the scanned flag (and Sent on a Local message) in
// the attribute words of its message frames and the high-water mark, and
// changes no other byte: with the base to itself it reads and writes runs
// of frames (a frame longer than a run starts a new one), and while an
// editor holds the base it marks frame by frame, without waiting. An
// offset where no frame starts, and a frame marked already, are passed
// over.
TEST_F(SquishIoTest, MarkingScannedFramesChangesOnlyTheirAttributeWords) {
  for (bool editor : {false, true}) {
    AreaRecord a = Linked(editor ? "MARKEDITOR" : "MARKRUNS");
    base->Open(SlotId::kMain, a, false);
    // Clears the forwarded option left on by the first round, which would store all of the second
    // round's messages as scanned already.
    wopt = WriteOptions();
    ASSERT_EQ(Write(SlotId::kMain, "plain", "1\r"), WriteResult::kStored);
    wopt.posting = true;
    Message& local = Fill(inbound, "f", "t", "local", "2\r");
    local.hdr.attribute = kAttrLocal;
    ASSERT_EQ(WriteTo(SlotId::kMain, local), WriteResult::kStored);
    wopt.posting = false;
    ASSERT_EQ(Write(SlotId::kMain, "long", LongText(70000)), WriteResult::kStored);
    ASSERT_EQ(Write(SlotId::kMain, "after the long one", "4\r"), WriteResult::kStored);
    wopt.forwarded = true;
    ASSERT_EQ(Write(SlotId::kMain, "sent before", "5\r"), WriteResult::kStored);
    base->Commit(SlotId::kMain);

    const std::vector<StoredFrame> chain = Chain(a);
    ASSERT_EQ(chain.size(), 5u);
    // The expected file is the real one with only the predicted words changed, so a comparison of
    // all bytes also finds writes that landed elsewhere.
    std::vector<uint8_t> want = Sqd(a);
    std::vector<uint32_t> frames;
    for (const StoredFrame& f : chain) {
      frames.push_back(f.offset);
      uint32_t attributes = f.header.attributes | SquishMessageHeader::kScannedFlag;
      if (attributes & kAttrLocal) attributes |= kAttrSent;
      EncodeU32(&want[f.offset + SquishFrameHeader::kEncodedSize +
                      SquishMessageHeader::kAttributesOffset],
                attributes);
    }
    // Byte 40 of the frame falls into the sender's name (28 + 4 up to 28 + 40), where no signature
    // stands. The expected bytes have no change for it.
    frames.push_back(chain[0].offset + 40);  // inside the first frame
    // The value is larger than any id in the base, which shows that the mark is stored as given
    // and not worked out from the frames.
    EncodeU32(&want[SquishBaseHeader::kHighWaterMarkOffset], 77);

    EditorLock lock(a.path + ".sqd");
    if (editor) {
      ASSERT_TRUE(lock.locked());
    }
    const uint32_t high_water = 77;
    MarkScanned(*base, SlotId::kMain, frames, &high_water);
    EXPECT_TRUE(Sqd(a) == want) << (editor ? "frame by frame" : "in runs");
  }
}

// What is read ahead gives the bytes a read at the offset would give, in
// any order of offsets: within the piece read last, across its end, at
// and past the end of the file, and more than a piece at once.
TEST(FrameReadAheadTest, GivesWhatAReadWouldGive) {
  test::TempDir dir;
  std::string bytes(200000, '\0');
  // The second term breaks the pattern's period: i * 7 alone repeats every 256 bytes, and data
  // read from an offset wrong by 256 would look right.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
  const std::string path = dir / "area.sqd";
  WriteFile(path, bytes);
  Files files;
  File sqd = files.TryOpenRead(path);
  ASSERT_TRUE(sqd.is_open());
  const struct {
    uint64_t offset;
    size_t n;
  } reads[] = {{256, 300},     {600, 4000},  {60000, 5536}, {65000, 4000}, {64000, 100},
               {199000, 4000}, {199500, 10}, {200000, 10},  {300000, 10},  {10, 100000},
               {100, 50},      {150000, 50}, {150100, 50},  {199999, 4000}};
  // One object serves all reads, as the point is what the earlier ones left in it. The table goes
  // forward, back and past the end on purpose, so reordering it changes what is tested.
  FrameReadAhead ahead;
  for (const auto& r : reads) {
    // At the end of the file a read gives what is there: 1000 bytes for 4000 wanted at 199000, one
    // byte at 199999, and nothing from 200000 on.
    const std::string want =
        r.offset < bytes.size() ? bytes.substr(static_cast<size_t>(r.offset), r.n) : "";
    EXPECT_EQ(std::string(ahead.Get(sqd, r.offset, r.n)), want) << r.offset << " " << r.n;
  }
  ahead.Clear();
  EXPECT_EQ(std::string(ahead.Get(sqd, 5, 3)), bytes.substr(5, 3));
}

TEST_F(SquishIoTest, AlreadyForwardedMessagesRaiseTheHighWaterMark) {
  AreaRecord a = Area("FORWARDED");
  base->Open(SlotId::kMain, a, false);
  wopt.forwarded = true;
  ASSERT_EQ(Write(SlotId::kMain, "one", "1\r"), WriteResult::kStored);
  ASSERT_EQ(Write(SlotId::kMain, "two", "2\r"), WriteResult::kStored);
  SquishBaseHeader h = test::DecodeBase(Sqd(a));
  // The mark is the id of the last message written as forwarded, so it rises with each one and
  // stays one below the next id.
  EXPECT_EQ(h.high_water_mark, 2u);
  EXPECT_EQ(h.next_unique_id, 3u);
  for (const StoredFrame& f : Chain(a)) {
    EXPECT_EQ(f.header.attributes, SquishMessageHeader::kScannedFlag);
  }
}

TEST_F(SquishIoTest, CarbonCopyHeaderTrailerAndLocal) {
  cfg.carbon_set_local = true;
  AreaRecord a = Area("PERSONAL");
  base->Open(SlotId::kSecond, a, false);
  wopt.carbon_copy = true;
  wopt.trailer = "--- tear\r";
  Message& m = Fill(inbound, "f", "t", "s", "text\r");
  // The copy takes the scanned flag from the message buffer here; wopt.forwarded stays off.
  m.saved_scanned = 1;
  m.area = "FIDO.TEST";
  m.kludges = {{"AREA:FIDO.TEST", false}, {"\x01MSGID: 1", false}};
  ASSERT_EQ(WriteTo(SlotId::kSecond, m), WriteResult::kStored);
  StoredFrame f = Chain(a).back();
  EXPECT_EQ(f.control, std::string("\x01"
                                   "AREA:FIDO.TEST\x01MSGID: 1") +
                           '\0');
  // The order is the copy notice with the name of the source area, the message text, then the
  // trailer, with one NUL closing all of it. The notice begins with a CR and ends with a blank
  // line.
  EXPECT_EQ(
      f.text,
      std::string("\r* Copied from area FIDO.TEST by Velmora Tosser *\r\rtext\r--- tear\r") + '\0');
  EXPECT_EQ(f.header.attributes, SquishMessageHeader::kScannedFlag | kAttrLocal)
      << "the buffer's scanned word and Local";
}

// A read puts the area's AREA line (and the TID line of a local message)
// in front of the stored kludges, unless the kludges are wanted as stored.
// Attached files are named where they lie, never moved by a read.
TEST_F(SquishIoTest, ReadControlLinesAndAttachments) {
  EnableLog(1);
  AreaRecord a = Linked("RAW");
  base->Open(SlotId::kMain, a, false);
  wopt.posting = true;  // keeps Local
  for (int i = 0; i < 2; ++i) {
    Message& m = Fill(inbound, "f", "t", "s", "text\r");
    m.hdr.attribute = kAttrLocal;
    // One attachment names a real file and one only "..", which could lead out of the directory.
    // On reading, the first comes back as ATTACH with its path, while the second keeps its stored
    // form and is refused in the log.
    m.kludges = {{"\x01MSGID: 2:5020/1 1", false},
                 {"\x01"
                  "ATTACN: file.zip 123",
                  false},
                 {"\x01"
                  "ATTACN: .. 4",
                  false}};
    ASSERT_EQ(WriteTo(SlotId::kMain, m), WriteResult::kStored) << i;
  }
  WriteFile(dir / "file.zip", "data");

  ASSERT_TRUE(ReadAt(SlotId::kMain, 0).loaded);
  std::vector<std::string> texts;
  for (const Kludge& k : exported.kludges) texts.push_back(k.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"AREA:RAW", TidLine(), "\x01MSGID: 2:5020/1 1",
                                             "\x01"
                                             "ATTACH: file.zip 123",
                                             "\x01"
                                             "ATTACN: .. 4"}));
  ASSERT_EQ(exported.attachments.size(), 1u);
  EXPECT_EQ(exported.attachments[0].path, dir / "file.zip") << "no file directory: the work one";
  EXPECT_EQ(ReadFile(dir / "file.zip"), "data");
  EXPECT_NE(LogText().find("??? Attached file name .. refused (area RAW)"), std::string::npos);

  // The second message has the same kludges but hasn't been read yet, so it is still loaded. With
  // this option the area line and the TID line are left out, and the three stored kludges come
  // back unchanged, ATTACN included.
  ropt.raw_control = true;
  ASSERT_TRUE(ReadAt(SlotId::kMain, 1).loaded);
  ASSERT_EQ(exported.kludges.size(), 3u);
  EXPECT_EQ(exported.kludges[0].text, "\x01MSGID: 2:5020/1 1") << "as stored";
}

// The echo list is kept by the toss (see the toss tests).
TEST_F(SquishIoTest, EchoMailSemaphoreIsTouchedByPostings) {
  cfg.echomail_semaphore = dir / "echomail.now";
  AreaRecord a = Area("POSTED");
  base->Open(SlotId::kMain, a, false);
  ASSERT_EQ(Write(SlotId::kMain, "one", "1\r"), WriteResult::kStored);
  // Checked between the two writes: afterwards the file would exist in any case, and the test
  // couldn't tell which write made it.
  EXPECT_FALSE(FileExists(dir / "echomail.now")) << "only postings touch it";
  wopt.posting = true;
  ASSERT_EQ(Write(SlotId::kMain, "two", "2\r"), WriteResult::kStored);
  EXPECT_TRUE(FileExists(dir / "echomail.now"));
}

}  // namespace
}  // namespace kv
