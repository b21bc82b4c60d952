#include "msgbase/jam_area.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "msgbase/message_io.h"
#include "msgbase/squish_fixture.h"
#include "run/bytes.h"
#include "run/dates.h"
#include "support/editor_lock.h"
#include "support/fault_io.h"
#include "support/jam_reader.h"

// JAM areas through the message base: the bytes a small base is made of,
// what opening does to damaged bases, the message limit by deletion, the
// ids, the marks and the high-water mark.

namespace kv {
namespace {

using test::Bytes;
using test::EditorLock;
using test::FileExists;
using test::JamStored;
using test::ReadBytes;
using test::ReadJam;
using test::SquishFixture;
using test::WriteBytes;

constexpr FtnAddress kPacketOrigin{2, 5020, 1, 0};

class JamAreaTest : public SquishFixture {
 protected:
  JamAreaTest() { wopt.origin = kPacketOrigin; }

  // A JAM echo area with two links, so that new messages are loaded.
  AreaRecord Jam(const std::string& tag, int16_t type = kEchoArea) const {
    AreaRecord a = Linked(tag, type);
    a.format = AreaFormat::kJam;
    return a;
  }

  std::vector<uint8_t> Contents(const AreaRecord& a, const char* ext) const {
    return ReadBytes(a.path + ext);
  }
  std::vector<std::string> Subjects(const AreaRecord& a, bool with_deleted = false) const {
    std::vector<std::string> s;
    for (const JamStored& m : ReadJam(a.path))
      if (with_deleted || !m.deleted()) s.push_back(m.Field(JamSubfieldId::kSubject));
    return s;
  }
  JamArea& Open(SlotId slot = SlotId::kMain) {
    return static_cast<JamArea&>(base->slot(slot).files());
  }
};

// Writes `value` over the 32-bit word at `at` of a file.
void PatchWord(const std::string& path, size_t at, uint32_t value) {
  std::vector<uint8_t> b = ReadBytes(path);
  EncodeU32(&b[at], value);
  WriteBytes(path, b);
}

// One subfield as the header holds it.
void Subfield(Bytes& b, uint16_t id, const std::string& data) {
  b.U16(id).U16(0).U32(static_cast<uint32_t>(data.size())).Raw(data);
}

// A base written through the message base, byte for byte: the fixed
// header, a message header with its subfields, the text without its
// SEEN-BY and PATH lines, the index record with the recipient's CRC, and
// this system's lastread record.
TEST_F(JamAreaTest, GoldenBytesOfASmallBase) {
  const AreaRecord a = Jam("GOLDEN");
  const time_t before = std::time(nullptr);
  base->Open(SlotId::kMain, a, false);
  const time_t after = std::time(nullptr);
  Message& m = Fill(inbound, "Sender Name", "Receiver Name", "Golden", "");
  m.hdr.attribute = kAttrPrivate | kAttrKillSent;  // Kill/Sent is not stored
  m.hdr.arrived = ToStamp("14 Dec 24  11:00:00");
  m.kludges = {{"\x01MSGID: 2:5020/1 1234abcd", false},
               {"\x01PID: Test 1", false},
               {"\x01"
                "CHRS: CP866 2",
                false}};
  const std::string body = "Hello,\rthis is golden.\r";
  m.text = body + "SEEN-BY: 5020/1 100\r\x01PATH: 5020/1\r";
  m.text_length = m.text.size();
  ASSERT_EQ(WriteTo(SlotId::kMain, m), WriteResult::kStored);
  const uint32_t high_water = 1;
  MarkScanned(*base, SlotId::kMain, {JamBaseHeader::kEncodedSize}, &high_water);
  base->Close(SlotId::kMain, false);

  const std::vector<uint8_t> jhr = Contents(a, ".jhr");
  ASSERT_GE(jhr.size(), 1024u);
  uint32_t created = DecodeU32(&jhr[4]);
  EXPECT_GE(created, JamDateFromStamp(StampOf(before)) - 2);
  EXPECT_LE(created, JamDateFromStamp(StampOf(after)));
  Bytes fixed;
  fixed.Raw(std::string("JAM\0", 4))
      .U32(created)
      .U32(2)           // ModCounter: the commit, then the mark
      .U32(1)           // ActiveMsgs
      .U32(0xFFFFFFFF)  // PasswordCRC: no password
      .U32(1)           // BaseMsgNum
      .Zeros(1000);
  Bytes subfields;
  Subfield(subfields, 0, "2:5020/1");    // OADDRESS: the packet's origin
  Subfield(subfields, 1, "2:5020/100");  // DADDRESS
  Subfield(subfields, 2, "Sender Name");
  Subfield(subfields, 3, "Receiver Name");
  Subfield(subfields, 6, "Golden");
  Subfield(subfields, 4, "2:5020/1 1234abcd");  // MSGID
  Subfield(subfields, 7, "Test 1");             // PID
  Subfield(subfields, 2000, "CHRS: CP866 2");   // FTSKLUDGE
  Subfield(subfields, 2001, "5020/1 100");      // SEENBY2D
  Subfield(subfields, 2002, "5020/1");          // PATH2D
  Bytes header;
  header.Raw(std::string("JAM\0", 4))
      .U16(1)  // Revision
      .U16(0)
      .U32(static_cast<uint32_t>(subfields.size()))
      .U32(0)           // TimesRead
      .U32(0x85397127)  // MSGIDcrc of "2:5020/1 1234abcd"
      .U32(0xFFFFFFFF)  // REPLYcrc: no REPLY
      .U32(0)           // ReplyTo
      .U32(0)           // Reply1st
      .U32(0)           // ReplyNext
      .U32(1734085230)  // DateWritten: 2024-12-13 10:20:30
      .U32(0)           // DateReceived
      .U32(1734174000)  // DateProcessed: 2024-12-14 11:00:00
      .U32(1)           // MessageNumber
      .U32(kJamMsgPrivate | kJamMsgTypeEcho)
      .U32(1)  // Attribute2: scanned
      .U32(0)  // TxtOffset
      .U32(static_cast<uint32_t>(body.size()))
      .U32(0xFFFFFFFF)  // PasswordCRC
      .U32(0);          // Cost
  std::vector<uint8_t> want = fixed.bytes();
  want.insert(want.end(), header.bytes().begin(), header.bytes().end());
  want.insert(want.end(), subfields.bytes().begin(), subfields.bytes().end());
  EXPECT_EQ(jhr, want);
  EXPECT_EQ(test::ReadFile(a.path + ".jdt"), body);
  EXPECT_EQ(Contents(a, ".jdx"), Bytes().U32(0xDF17BAD9).U32(1024).bytes())
      << "ToCRC of \"receiver name\", the header's offset";
  EXPECT_EQ(Contents(a, ".jlr"), Bytes().U32(0xE9A3F527).U32(0xE9A3F527).U32(1).U32(1).bytes())
      << "UserCRC = UserID = the CRC of \"kelvane high-water mark\", the mark twice";
}

// What opening does to a base that another program, or a write cut
// short, left damaged: two messages were written, then the files were
// changed.
TEST_F(JamAreaTest, DamagedBasesAtOpening) {
  EnableLog();
  // Where the second message's header and text lie.
  const uint32_t second_header = 1024 + 76 + 8 * 5 + 8 + 10 + 11 + 13 + 3;
  struct Case {
    const char* name;
    std::function<void(const AreaRecord&)> damage;
    bool damaged;                       // refused at opening
    std::vector<std::string> subjects;  // what reads give afterwards
    std::vector<ReadStatus> statuses;   // of the positions
    const char* log;                    // a line the log holds
  };
  auto cut = [](const std::string& path, size_t length) {
    std::vector<uint8_t> b = ReadBytes(path);
    b.resize(length);
    WriteBytes(path, b);
  };
  const Case cases[] = {
      {"a .jdx cut inside a record",
       [&](const AreaRecord& a) { cut(a.path + ".jdx", 13); },
       false,
       {"one"},
       {ReadStatus::kNew},
       nullptr},
      {".jdx records that point past .jhr",
       [&](const AreaRecord& a) {
         std::vector<uint8_t> b = ReadBytes(a.path + ".jdx");
         for (uint32_t at : {100000u, 200000u}) JamIndexRecord{1, at}.EncodeTo(b);
         WriteBytes(a.path + ".jdx", b);
       },
       false,
       {"one", "two"},
       {ReadStatus::kNew, ReadStatus::kNew},
       "2 index records that name no whole message are cut off"},
      // Refused for writing; what can be read is still read.
      {"a wrong signature",
       [&](const AreaRecord& a) { PatchWord(a.path + ".jhr", 0, 0x004D4149); },
       true,
       {"one", "two"},
       {ReadStatus::kNew, ReadStatus::kNew},
       "signature 0x004D4149, need 0x004D414A"},
      {"a .jhr shorter than its fixed header",
       [&](const AreaRecord& a) { cut(a.path + ".jhr", 1000); },
       true,
       {},
       {ReadStatus::kDamaged, ReadStatus::kDamaged},
       "fewer than its fixed header"},
      {"the last header's subfields run past the file",
       [&](const AreaRecord& a) { PatchWord(a.path + ".jhr", second_header + 8, 5000); },
       false,
       {"one"},
       {ReadStatus::kNew},
       "1 index records that name no whole message are cut off"},
      {"the first header's subfields run past the file",
       [&](const AreaRecord& a) { PatchWord(a.path + ".jhr", 1024 + 8, 1u << 30); },
       false,
       {"two"},
       {ReadStatus::kDamaged, ReadStatus::kNew},
       "is damaged or index file is corrupted (# 0)"},
      {"the last text past .jdt",
       [&](const AreaRecord& a) { PatchWord(a.path + ".jhr", second_header + 60, 100); },
       false,
       {"one"},
       {ReadStatus::kNew},
       "1 index records that name no whole message are cut off"},
      {"the first text past .jdt",
       [&](const AreaRecord& a) { PatchWord(a.path + ".jhr", 1024 + 60, 100); },
       false,
       {"two"},
       {ReadStatus::kDamaged, ReadStatus::kNew},
       "is damaged or index file is corrupted (# 0)"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const AreaRecord a = Jam("DAMAGED" + std::to_string(n++));
    NewBase();
    base->Open(SlotId::kMain, a, false);
    ASSERT_EQ(Write(SlotId::kMain, "one", "1\r"), WriteResult::kStored) << c.name;
    ASSERT_EQ(Write(SlotId::kMain, "two", "2\r"), WriteResult::kStored) << c.name;
    base->Close(SlotId::kMain, false);
    ASSERT_EQ(ReadJam(a.path)[1].offset, second_header) << c.name;
    c.damage(a);

    NewBase();
    base->Open(SlotId::kMain, a, false);
    EXPECT_EQ(base->Damaged(SlotId::kMain), c.damaged) << c.name;
    EXPECT_EQ(base->Positions(SlotId::kMain), c.statuses.size()) << c.name;
    std::vector<std::string> subjects;
    for (uint32_t pos = 0; pos < c.statuses.size(); ++pos) {
      const ReadResult r = ReadAt(SlotId::kMain, pos);
      EXPECT_EQ(r.status, c.statuses[pos]) << c.name << " at " << pos;
      if (r.loaded) subjects.push_back(exported.subject);
    }
    EXPECT_EQ(subjects, c.subjects) << c.name;
    if (c.log != nullptr) {
      EXPECT_NE(LogText().find(c.log), std::string::npos) << c.name;
    }
    if (c.damaged) {
      // What was read is marked scanned; nothing more goes in.
      const std::vector<uint8_t> jhr = Contents(a, ".jhr"), jdt = Contents(a, ".jdt");
      EXPECT_EQ(Write(SlotId::kMain, "three"), WriteResult::kDamaged) << c.name;
      EXPECT_NE(LogText().find("BackUp: Area " + a.tag + " is corrupted"), std::string::npos)
          << c.name;
      base->Close(SlotId::kMain, false);
      EXPECT_EQ(Contents(a, ".jhr"), jhr) << c.name << ": nothing written";
      EXPECT_EQ(Contents(a, ".jdt"), jdt) << c.name << ": nothing written";
    } else {
      // The repaired base takes the next message after what it holds.
      ASSERT_EQ(Write(SlotId::kMain, "three"), WriteResult::kStored) << c.name;
      const auto next = static_cast<uint32_t>(c.statuses.size());
      ASSERT_TRUE(ReadAt(SlotId::kMain, next).loaded) << c.name;
      EXPECT_EQ(exported.subject, "three") << c.name;
      EXPECT_EQ(exported.unique_id, next + 1) << c.name;
      base->Close(SlotId::kMain, false);
    }
  }
}

// A base found with ActiveMsgs above its index records (a program that
// counted wrongly, a commit of another program cut short) is recounted.
TEST_F(JamAreaTest, ActiveMsgsAboveTheIndexIsRecounted) {
  EnableLog(1);
  const AreaRecord a = Jam("RECOUNT");
  base->Open(SlotId::kMain, a, false);
  ASSERT_EQ(Write(SlotId::kMain, "one"), WriteResult::kStored);
  base->Close(SlotId::kMain, false);
  PatchWord(a.path + ".jhr", JamBaseHeader::kActiveMsgsOffset, 7);
  NewBase();
  base->Open(SlotId::kMain, a, false);
  EXPECT_EQ(base->MessageCount(SlotId::kMain), 1u);
  EXPECT_NE(LogText().find("ActiveMsgs 7 recounted as 1"), std::string::npos);
}

// The fault of a posting stopped by a full disk between its index write
// and its fixed header: the message was there, ActiveMsgs one low, and the
// posting's recovery found the message without a recount, so that every
// later commit added to the wrong count. A commit that no toss journal
// brackets now stands behind a marker there, and the next opening recounts.
TEST_F(JamAreaTest, ACommitStoppedBeforeItsFixedHeaderIsCountedAtTheNextOpening) {
  EnableLog(1);
  const AreaRecord a = Jam("POSTED");
  base->Open(SlotId::kMain, a, false);
  ASSERT_EQ(Write(SlotId::kMain, "one"), WriteResult::kStored);
  ASSERT_EQ(Write(SlotId::kMain, "two"), WriteResult::kStored);
  EXPECT_FALSE(FileExists(a.path + "._jc")) << "gone once the commit is whole";
  base->Close(SlotId::kMain, false);
  PatchWord(a.path + ".jhr", JamBaseHeader::kActiveMsgsOffset, 1);
  test::WriteFile(a.path + "._jc", "");
  NewBase();
  base->Open(SlotId::kMain, a, false);
  EXPECT_EQ(base->MessageCount(SlotId::kMain), 2u);
  EXPECT_FALSE(FileExists(a.path + "._jc"));
  EXPECT_NE(LogText().find("ActiveMsgs 1 recounted as 2"), std::string::npos);
}

// Ids are message numbers: BaseMsgNum plus the index position; an empty
// record has none; the base holds a message where its index record names
// its header.
TEST_F(JamAreaTest, IdsArePositionsFromBaseMsgNum) {
  const AreaRecord a = Jam("IDS");
  base->Open(SlotId::kMain, a, false);
  for (const char* s : {"one", "two"}) ASSERT_EQ(Write(SlotId::kMain, s), WriteResult::kStored);
  base->Close(SlotId::kMain, false);
  // Another program packed the base: numbers from 41, the second record
  // empty.
  PatchWord(a.path + ".jhr", JamBaseHeader::kBaseMsgNumOffset, 41);
  std::vector<uint8_t> jdx = Contents(a, ".jdx");
  const uint32_t first = DecodeU32(&jdx[4]);
  for (size_t i = 8; i < 16; ++i) jdx[i] = 0xFF;
  WriteBytes(a.path + ".jdx", jdx);

  NewBase();
  base->Open(SlotId::kMain, a, false);
  EXPECT_EQ(base->Positions(SlotId::kMain), 2u);
  EXPECT_EQ(base->NextId(SlotId::kMain), 43u);
  EXPECT_EQ(base->IdAt(SlotId::kMain, 0), 41u);
  EXPECT_EQ(base->IdAt(SlotId::kMain, 1), 0u) << "an empty record";
  EXPECT_EQ(base->IdAt(SlotId::kMain, 9), 0u) << "past the end";
  EXPECT_EQ(ReadAt(SlotId::kMain, 1).status, ReadStatus::kEmpty);
  ASSERT_TRUE(ReadAt(SlotId::kMain, 0).loaded);
  EXPECT_EQ(exported.unique_id, 41u);
  JamArea& f = Open();
  EXPECT_TRUE(f.Holds(41, first));
  EXPECT_FALSE(f.Holds(41, first + 1));
  EXPECT_FALSE(f.Holds(42, first)) << "an empty record";
  EXPECT_FALSE(f.Holds(40, first)) << "below BaseMsgNum";
  EXPECT_FALSE(f.Holds(99, first)) << "past the index";
  ASSERT_EQ(Write(SlotId::kMain, "three"), WriteResult::kStored);
  EXPECT_EQ(ReadJam(a.path).back().number, 43u);
  EXPECT_EQ(ReadJam(a.path).back().header.message_number, 43u);
}

// The message limit marks the oldest messages after the skipped ones
// deleted: their headers and index records stay until a purge, readers
// skip them, ActiveMsgs counts the others. Staged and committed at once,
// or one by one, the same messages go.
TEST_F(JamAreaTest, MessageLimitMarksTheOldestUnskippedDeleted) {
  for (bool staged : {false, true}) {
    AreaRecord a = Jam(staged ? "LIMITSTAGED" : "LIMIT");
    a.max_msgs = 3;
    a.skip = 1;
    NewBase();
    base->set_stage_writes(staged);
    base->Open(SlotId::kMain, a, false);
    for (int i = 1; i <= 5; ++i)
      ASSERT_EQ(Write(SlotId::kMain, "m" + std::to_string(i)), WriteResult::kStored) << i;
    if (staged) {
      ASSERT_TRUE(base->CommitAll());
    }
    EXPECT_EQ(base->MessageCount(SlotId::kMain), 3u) << staged;
    EXPECT_EQ(base->Positions(SlotId::kMain), 5u) << staged;
    std::vector<std::string> read;
    for (uint32_t pos = 0; pos < 5; ++pos) {
      const ReadResult r = ReadAt(SlotId::kMain, pos);
      EXPECT_EQ(r.status == ReadStatus::kEmpty, pos == 1 || pos == 2) << staged << " " << pos;
      if (r.loaded) read.push_back(exported.subject);
    }
    EXPECT_EQ(read, (std::vector<std::string>{"m1", "m4", "m5"})) << staged;
    base->Close(SlotId::kMain, false);
    EXPECT_EQ(Subjects(a, true), (std::vector<std::string>{"m1", "m2", "m3", "m4", "m5"}))
        << "deleted messages keep their headers";
    EXPECT_EQ(Subjects(a), (std::vector<std::string>{"m1", "m4", "m5"})) << staged;
    JamBaseHeader h;
    ASSERT_TRUE(h.DecodeFrom(Contents(a, ".jhr")));
    EXPECT_EQ(h.active_msgs, 3u);
  }
}

// A run that stopped after its index write and before its fixed header
// left ActiveMsgs low: the limit counts the messages itself, so no more
// go than with a count that was right.
TEST_F(JamAreaTest, MessageLimitDoesNotTrustAnActiveMsgsLeftLow) {
  AreaRecord a = Jam("LIMITLOW");
  a.max_msgs = 3;
  base->Open(SlotId::kMain, a, false);
  for (int i = 1; i <= 3; ++i)
    ASSERT_EQ(Write(SlotId::kMain, "m" + std::to_string(i)), WriteResult::kStored);
  base->Close(SlotId::kMain, false);
  PatchWord(a.path + ".jhr", JamBaseHeader::kActiveMsgsOffset, 1);
  NewBase();
  base->Open(SlotId::kMain, a, false);
  ASSERT_EQ(Write(SlotId::kMain, "m4"), WriteResult::kStored);
  base->Close(SlotId::kMain, false);
  EXPECT_EQ(Subjects(a), (std::vector<std::string>{"m2", "m3", "m4"}));
}

// Marking a batch sets the scanned flag (and Sent on a Local message) in
// the attribute words of the headers and writes the high-water mark, and
// changes no other byte of the headers: with the base to itself in runs
// (ModCounter raised once), while an editor holds the lock one by one,
// without waiting. An offset where no header starts is passed over.
TEST_F(JamAreaTest, MarkingChangesOnlyTheAttributeWords) {
  for (bool editor : {false, true}) {
    const AreaRecord a = Jam(editor ? "MARKEDITOR" : "MARKRUNS");
    base->Open(SlotId::kMain, a, false);
    wopt = WriteOptions();
    ASSERT_EQ(Write(SlotId::kMain, "plain", "1\r"), WriteResult::kStored);
    wopt.posting = true;
    Message& local = Fill(inbound, "f", "t", "local", "2\r");
    local.hdr.attribute = kAttrLocal;
    ASSERT_EQ(WriteTo(SlotId::kMain, local), WriteResult::kStored);
    wopt.posting = false;
    ASSERT_EQ(Write(SlotId::kMain, "long", std::string(70000, 'x') + "\r"), WriteResult::kStored);
    ASSERT_EQ(Write(SlotId::kMain, "after the long one", "4\r"), WriteResult::kStored);

    std::vector<uint8_t> want = Contents(a, ".jhr");
    std::vector<uint32_t> locators;
    for (const JamStored& m : ReadJam(a.path)) {
      locators.push_back(m.offset);
      uint32_t attribute = m.header.attribute;
      if (attribute & kJamMsgLocal) attribute |= kJamMsgSent;
      EncodeU32(&want[m.offset + JamMessageHeader::kAttributeOffset], attribute);
      EncodeU32(&want[m.offset + JamMessageHeader::kAttribute2Offset], 1);
    }
    ASSERT_EQ(locators.size(), 4u);
    locators.push_back(locators[0] + 40);  // inside the first header
    if (!editor) EncodeU32(&want[JamBaseHeader::kModCounterOffset], 5);

    std::optional<EditorLock> lock;
    if (editor) {
      lock.emplace(a.path + ".jhr");
      ASSERT_TRUE(lock->locked());
    }
    const uint32_t high_water = 3;
    MarkScanned(*base, SlotId::kMain, locators, &high_water);
    EXPECT_TRUE(Contents(a, ".jhr") == want) << (editor ? "one by one" : "in runs");
    if (!editor) {
      EXPECT_EQ(base->HighWaterMark(SlotId::kMain), 3u);
    }
    base->Close(SlotId::kMain, false);
  }
}

// Reading only the headers: the stored header of a message, a date of
// arrival of 0 as the current time in memory only, deleted messages and
// empty records as empty positions; nothing is written.
TEST_F(JamAreaTest, ReadingHeadersOnly) {
  AreaRecord a = Jam("HEADERS");
  a.max_msgs = 1;
  base->Open(SlotId::kMain, a, false);
  Message& m = Fill(inbound, "From", "To", "first", "1\r");
  ASSERT_EQ(WriteTo(SlotId::kMain, m), WriteResult::kStored);
  Message& n = Fill(inbound, "From", "To", "headers", "2\r");
  n.hdr.arrived = 0;
  ASSERT_EQ(WriteTo(SlotId::kMain, n), WriteResult::kStored);
  const std::vector<uint8_t> jhr = Contents(a, ".jhr");
  StoredHeader h;
  EXPECT_EQ(ReadMessageHeaders(*base, 0, &h), HeaderStatus::kEmpty) << "deleted by the limit";
  ASSERT_EQ(ReadMessageHeaders(*base, 1, &h), HeaderStatus::kLoaded);
  EXPECT_EQ(h.subject, "headers");
  EXPECT_EQ(h.from, "From");
  EXPECT_EQ(h.to, "To");
  EXPECT_EQ(h.origin, kPacketOrigin);
  EXPECT_EQ(h.destination, (FtnAddress{2, 5020, 100, 0}));
  EXPECT_EQ(h.fts_date, "13 Dec 24  10:20:30");
  EXPECT_NE(h.date_arrived, 0u) << "the current time, in memory";
  EXPECT_EQ(h.id, 2u);
  EXPECT_EQ(h.locator, ReadJam(a.path)[1].offset);
  EXPECT_EQ(h.name_hash, JamCrc32("to"));
  EXPECT_EQ(ReadMessageHeaders(*base, 5, &h), HeaderStatus::kEmpty) << "past the index";
  EXPECT_EQ(Contents(a, ".jhr"), jhr) << "nothing written";
  EXPECT_EQ(ReadJam(a.path)[1].header.date_processed, 0u);
}

// The high-water mark lives in a lastread record of this system's own,
// found among the records of readers (which stay as they are) and moved
// past by nothing; a missing record is mark 0, and a mark past the
// numbers given counts as the last one.
TEST_F(JamAreaTest, HighWaterMarkRecordAmongReadersRecords) {
  const AreaRecord a = Jam("MARK");
  base->Open(SlotId::kMain, a, false);
  for (const char* s : {"one", "two", "three"})
    ASSERT_EQ(Write(SlotId::kMain, s), WriteResult::kStored);
  EXPECT_EQ(base->HighWaterMark(SlotId::kMain), 0u) << "no record";
  base->Close(SlotId::kMain, false);
  std::vector<uint8_t> readers;
  JamLastRead{JamCrc32("sysop"), 1, 2, 3}.EncodeTo(readers);
  JamLastRead{JamLastRead::kDeleted, JamLastRead::kDeleted, 0, 0}.EncodeTo(readers);
  WriteBytes(a.path + ".jlr", readers);

  NewBase();
  base->Open(SlotId::kMain, a, false);
  EXPECT_EQ(base->HighWaterMark(SlotId::kMain), 0u);
  base->SetHighWaterMark(SlotId::kMain, 2);
  EXPECT_EQ(base->HighWaterMark(SlotId::kMain), 2u);
  base->SetHighWaterMark(SlotId::kMain, 99);
  EXPECT_EQ(base->HighWaterMark(SlotId::kMain), 3u) << "past the numbers given";
  base->Close(SlotId::kMain, false);
  std::vector<uint8_t> want = readers;
  const uint32_t ours = JamCrc32(kJamHighWaterName);
  JamLastRead{ours, ours, 99, 99}.EncodeTo(want);
  EXPECT_EQ(Contents(a, ".jlr"), want) << "one record of ours, after the readers'";
}

// Messages the toss forwarded before storing them are stored scanned, and
// the high-water mark moves past them.
TEST_F(JamAreaTest, ForwardedMessagesRaiseTheHighWaterMark) {
  const AreaRecord a = Jam("FORWARDED");
  base->Open(SlotId::kMain, a, false);
  wopt.forwarded = true;
  ASSERT_EQ(Write(SlotId::kMain, "one"), WriteResult::kStored);
  ASSERT_EQ(Write(SlotId::kMain, "two"), WriteResult::kStored);
  EXPECT_EQ(base->HighWaterMark(SlotId::kMain), 2u);
  for (const JamStored& m : ReadJam(a.path)) EXPECT_EQ(m.header.attribute2, kJamScannedBit);
}

// A base that counts no messages beside index records that name some (a
// commit that stopped before its fixed header) is no empty base: closing
// keeps it. One the scan emptied (a pass-through area) goes.
TEST_F(JamAreaTest, ClosingDeletesOnlyBasesThatHoldNothing) {
  const AreaRecord bad = Jam("BADAREA", kBadArea);
  base->Open(SlotId::kMain, bad, false);
  ASSERT_EQ(Write(SlotId::kMain, "kept"), WriteResult::kStored);
  base->Close(SlotId::kMain, false);
  PatchWord(bad.path + ".jhr", JamBaseHeader::kActiveMsgsOffset, 0);
  NewBase();
  base->Open(SlotId::kMain, bad, false);
  base->Close(SlotId::kMain, false);
  EXPECT_EQ(Subjects(bad), (std::vector<std::string>{"kept"}));

  AreaRecord pass = Jam("PASS");
  pass.passthrough = true;
  base->Open(SlotId::kMain, pass, false);
  ASSERT_EQ(Write(SlotId::kMain, "sent"), WriteResult::kStored);
  base->ForgetMessages(SlotId::kMain);
  base->Close(SlotId::kMain, false);
  for (std::string_view ext : {kJamHeaderExt, kJamTextExt, kJamIndexExt, kJamLastReadExt})
    EXPECT_FALSE(FileExists(pass.path + std::string(ext))) << ext;

  const AreaRecord empty = Jam("EMPTYLOCAL", kLocalArea);
  base->Open(SlotId::kMain, empty, false);
  base->Close(SlotId::kMain, false);
  EXPECT_FALSE(FileExists(empty.path + ".jhr"));
}

// Emptying an area gives the room back and never gives a number twice.
TEST_F(JamAreaTest, EmptyKeepsNumbersGoing) {
  const AreaRecord a = Jam("EMPTIED");
  base->Open(SlotId::kMain, a, false);
  for (const char* s : {"one", "two", "three"})
    ASSERT_EQ(Write(SlotId::kMain, s), WriteResult::kStored);
  base->EmptyArea(SlotId::kMain);
  EXPECT_EQ(base->MessageCount(SlotId::kMain), 0u);
  EXPECT_EQ(base->Positions(SlotId::kMain), 0u);
  EXPECT_EQ(base->NextId(SlotId::kMain), 4u);
  EXPECT_EQ(Contents(a, ".jhr").size(), 1024u);
  EXPECT_TRUE(Contents(a, ".jdt").empty());
  ASSERT_EQ(Write(SlotId::kMain, "four"), WriteResult::kStored);
  base->Close(SlotId::kMain, false);
  const std::vector<JamStored> m = ReadJam(a.path);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].number, 4u);
  EXPECT_EQ(m[0].header.message_number, 4u);
}

// A new base is made under a temporary name and renamed into place; an
// area whose .jhr another program made in the meantime is opened, not
// made anew. The temporary name is never left behind.
TEST_F(JamAreaTest, NewBaseIsCreatedWholeAndEmpty) {
  const AreaRecord a = Jam("NEW");
  std::filesystem::create_directories(dir / "msg");
  WriteBytes(a.path + ".jdx", {1, 2, 3, 4, 5, 6, 7, 8});  // of an earlier base
  test::WriteFile(a.path + ".jdt", "old text");
  base->Open(SlotId::kMain, a, false);
  EXPECT_FALSE(base->Damaged(SlotId::kMain));
  EXPECT_EQ(base->Positions(SlotId::kMain), 0u);
  EXPECT_FALSE(FileExists(a.path + std::string(kJamFreshHeaderExt)));
  EXPECT_TRUE(Contents(a, ".jdx").empty());
  EXPECT_TRUE(Contents(a, ".jdt").empty());
  JamBaseHeader h;
  ASSERT_TRUE(h.DecodeFrom(Contents(a, ".jhr")));
  EXPECT_EQ(h.base_msg_num, 1u);
  EXPECT_EQ(h.active_msgs, 0u);
  EXPECT_TRUE(AreaBaseExists(run.files, a));
  base->Close(SlotId::kMain, false);
  // A JAM base keeps no limits: with ExternalLimits the area has none.
  cfg.external_limits = true;
  AreaRecord limited = a;
  limited.max_msgs = 5;
  limited.skip = 1;
  base->Open(SlotId::kMain, limited, false);
  EXPECT_EQ(base->slot(SlotId::kMain).area.max_msgs, 0u);
  EXPECT_EQ(base->slot(SlotId::kMain).area.skip, 0u);
  base->Close(SlotId::kMain, false);
  RemoveAreaFiles(run.files, a.path);
  EXPECT_FALSE(AreaBaseExists(run.files, a));
}

// A JAM area takes four descriptors (its three files and its dupe ring):
// with room for four Squish areas, three JAM areas stay open.
TEST_F(JamAreaTest, AJamAreaTakesMoreOfTheRoomForOpenAreas) {
  test::FaultIo io;
  io.FailAlways(test::Op::kRaiseOpenFileLimit, EPERM);
  kv::Run r(io);
  r.cl.quiet = true;
  r.work_dir = dir.path();
  r.files.set_program_dir(dir.path());
  MessageBase b(r.io(), r.badlog, cfg, store, BaseSettingsOf(r));
  ASSERT_EQ(b.open_limit(), 4u);
  for (int i = 0; i < 6; ++i) {
    b.Open(SlotId::kMain, Jam("OPEN" + std::to_string(i)), false, true);
    b.ReleaseSlot(SlotId::kMain);
    EXPECT_LE(b.open_areas(), 3u) << i;
  }
  b.Open(SlotId::kMain, Area("SQUISH"), false, true);
  EXPECT_LE(b.open_areas(), 3u);
}

}  // namespace
}  // namespace kv
