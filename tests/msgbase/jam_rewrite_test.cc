// The rewrite calls on JAM areas: what a pack reads and leaves unread, the
// numbers it keeps and the index records it leaves, its counts, the passes,
// the install that the next opening finishes from any step, and the copies
// read back as after a Squish squash of the same messages. (The files a
// pack keeps aside: area_rewrite_test.cc.)

#include "msgbase/jam_rewrite.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "msgbase/area_rewrite.h"
#include "msgbase/read_description.h"
#include "msgbase/squish_fixture.h"
#include "run/bytes.h"
#include "run/dates.h"
#include "run/text.h"
#include "support/jam_reader.h"

namespace kv {
namespace {

using test::FileExists;
using test::ReadBytes;
using test::ReadFile;
using test::WriteBytes;
using test::WriteFile;

constexpr time_t kNow = 1718000000;

class JamRewriteTest : public test::SquishFixture {
 protected:
  JamRewriteTest() { EnableLog(); }

  AreaRecord Jam(const std::string& tag, int16_t type = kEchoArea) const {
    AreaRecord a = Area(tag, type);
    a.format = AreaFormat::kJam;
    return a;
  }

  // The arrival of message s`i`: i days before kNow.
  static uint32_t Arrival(int i) { return StampOf(kNow - i * 86400); }

  // Stores messages s0, s1, ... into `a` and closes it.
  void Store(const AreaRecord& a, int n) {
    base->Open(SlotId::kMain, a, false);
    for (int i = 0; i < n; ++i) {
      Message& m = Fill(inbound, "Joe Doe", "All", "s" + std::to_string(i), "Text\r");
      m.hdr.arrived = Arrival(i);
      ASSERT_EQ(WriteTo(SlotId::kMain, m), WriteResult::kStored) << i;
    }
    base->Close(SlotId::kMain, false);
  }

  std::unique_ptr<AreaRewriter> Open(const AreaRecord& a) {
    base->Open(SlotId::kMain, a, false);
    return RewriterFor(*base, SlotId::kMain);
  }

  // Turns the signature of the header that index record `pos` names into
  // garbage.
  static void Damage(const AreaRecord& a, uint32_t pos) {
    const std::vector<uint8_t> jdx = ReadBytes(a.path + ".jdx");
    std::vector<uint8_t> jhr = ReadBytes(a.path + ".jhr");
    jhr.at(DecodeU32(&jdx.at(pos * 8 + 4))) ^= 0xFF;
    WriteBytes(a.path + ".jhr", jhr);
  }

  static JamBaseHeader Fixed(const AreaRecord& a) {
    JamBaseHeader h;
    EXPECT_TRUE(h.DecodeFrom(ReadBytes(a.path + ".jhr")));
    return h;
  }
  // Per index record: the subject of the message it names ("-" for an
  // empty record), after the number it has.
  static std::vector<std::string> Records(const AreaRecord& a) {
    const JamBaseHeader h = Fixed(a);
    const std::vector<uint8_t> jdx = ReadBytes(a.path + ".jdx");
    std::map<uint32_t, std::string> by_number;
    for (const test::JamStored& m : test::ReadJam(a.path)) {
      EXPECT_EQ(m.header.message_number, m.number);
      by_number[m.number] = (m.deleted() ? "deleted " : "") + m.Field(JamSubfieldId::kSubject);
    }
    std::vector<std::string> out;
    for (uint32_t i = 0; i * 8 < jdx.size(); ++i) {
      auto it = by_number.find(h.base_msg_num + i);
      out.push_back(std::to_string(h.base_msg_num + i) + ":" +
                    (it == by_number.end() ? "-" : it->second));
    }
    return out;
  }
  static std::vector<std::string> AsideLeft(const AreaRecord& a) {
    std::vector<std::string> out;
    for (const char* ext : {"._jh", "._jt", "._jx", "._jm"})
      if (FileExists(a.path + ext)) out.push_back(ext);
    return out;
  }
};

KeepRule KeepIds(std::vector<uint32_t> ids) {
  return {[ids](uint32_t, uint32_t id) {
            return std::find(ids.begin(), ids.end(), id) != ids.end() ? KeepMessage::kCopy
                                                                      : KeepMessage::kLeave;
          },
          {}};
}

// Positions the rule leaves out ahead cost no read: a damaged header there
// goes unnoticed, while one that is copied is reported and left out.
// Removed messages leave empty records; the numbers stay.
TEST_F(JamRewriteTest, RewriteReadsOnlyWhatTheRuleDoesNotLeaveAhead) {
  const AreaRecord a = Jam("R");
  Store(a, 5);
  Damage(a, 1);
  Damage(a, 3);
  std::unique_ptr<AreaRewriter> r = Open(a);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->messages(), 5u);
  EXPECT_EQ(r->positions(), 5u);

  const KeepMessage kAhead[] = {KeepMessage::kCopy, KeepMessage::kLeave, KeepMessage::kByArrival,
                                KeepMessage::kCopy, KeepMessage::kByArrival};
  std::vector<std::pair<uint32_t, uint32_t>> asked;
  std::vector<uint32_t> arrivals;
  KeepRule rule;
  rule.ahead = [&](uint32_t pos, uint32_t id) {
    asked.emplace_back(pos, id);
    return kAhead[pos];
  };
  rule.by_arrival = [&](uint32_t arrival) {
    arrivals.push_back(arrival);
    return arrival == Arrival(4);
  };
  const RewriteResult res = r->Rewrite(rule, kNow);

  EXPECT_EQ(asked,
            (std::vector<std::pair<uint32_t, uint32_t>>{{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}}));
  EXPECT_EQ(arrivals, (std::vector<uint32_t>{Arrival(2), Arrival(4)}));
  EXPECT_EQ(res.copied, 2u);
  EXPECT_EQ(res.damaged, 1u);
  EXPECT_FALSE(res.removed);
  EXPECT_NE(LogText().find("(# 3)"), std::string::npos) << LogText();
  EXPECT_EQ(LogText().find("(# 1)"), std::string::npos) << "left out unread";

  EXPECT_EQ(Records(a), (std::vector<std::string>{"1:s0", "2:-", "3:-", "4:-", "5:s4"}));
  EXPECT_EQ(Fixed(a).active_msgs, 2u);
  EXPECT_EQ(res.bytes_after, ReadBytes(a.path + ".jhr").size() + ReadBytes(a.path + ".jdt").size() +
                                 ReadBytes(a.path + ".jdx").size());
  EXPECT_EQ(AsideLeft(a), std::vector<std::string>{});
}

// The empty records in front of the first message kept go, BaseMsgNum
// naming it; those after the last stay, so that the next number is the
// one it was. ActiveMsgs is counted, whatever it said before.
TEST_F(JamRewriteTest, NumbersStayAndCountsAreExact) {
  const struct {
    const char* name;
    std::vector<uint32_t> keep;
    uint32_t active_before;  // written over ActiveMsgs before the pack; 0: as stored
    std::vector<std::string> records;
    uint32_t active;
  } kCases[] = {
      {"leading and trailing removed", {3, 5}, 0, {"3:s2", "4:-", "5:s4", "6:-"}, 2},
      {"the first kept", {1, 6}, 0, {"1:s0", "2:-", "3:-", "4:-", "5:-", "6:s5"}, 2},
      {"all kept, a count left low",
       {1, 2, 3, 4, 5, 6},
       4,
       {"1:s0", "2:s1", "3:s2", "4:s3", "5:s4", "6:s5"},
       6},
  };
  int n = 0;
  for (const auto& c : kCases) {
    const AreaRecord a = Jam(Format("N%d", n++));
    Store(a, 6);
    if (c.active_before != 0) {
      std::vector<uint8_t> jhr = ReadBytes(a.path + ".jhr");
      EncodeU32(&jhr[JamBaseHeader::kActiveMsgsOffset], c.active_before);
      WriteBytes(a.path + ".jhr", jhr);
    }
    const uint32_t mod_before = Fixed(a).mod_counter;
    std::unique_ptr<AreaRewriter> r = Open(a);
    ASSERT_NE(r, nullptr) << c.name;
    // A count that does not match what the index names is mended by a pack.
    EXPECT_EQ(r->HasFreedRoom(), c.active_before != 0) << c.name;
    EXPECT_EQ(r->CountFreedRoom(), 0u) << c.name << ": nothing is deleted";
    const RewriteResult res = r->Rewrite(KeepIds(c.keep), kNow);
    EXPECT_EQ(res.copied, c.keep.size()) << c.name;
    EXPECT_EQ(Records(a), c.records) << c.name;
    EXPECT_EQ(Fixed(a).active_msgs, c.active) << c.name;
    EXPECT_GT(Fixed(a).mod_counter, mod_before) << c.name;

    // The next message gets the next number.
    base->Open(SlotId::kMain, a, false);
    EXPECT_EQ(base->NextId(SlotId::kMain), 7u) << c.name;
    ASSERT_EQ(Write(SlotId::kMain, "later"), WriteResult::kStored);
    base->Close(SlotId::kMain, false);
    EXPECT_EQ(Records(a).back(), "7:later") << c.name;
  }
}

// Messages the limit marked deleted are the room a pack gives back; the
// passes go past them as past empty positions.
TEST_F(JamRewriteTest, DeletedMessagesAreFreedRoomAndNoPosition) {
  AreaRecord a = Jam("DEL");
  a.max_msgs = 2;
  Store(a, 4);
  Damage(a, 2);
  std::unique_ptr<AreaRewriter> r = Open(a);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->messages(), 2u);
  EXPECT_EQ(r->positions(), 4u);
  EXPECT_EQ(r->limit().max, 2u);
  EXPECT_TRUE(r->HasFreedRoom());
  EXPECT_EQ(r->CountFreedRoom(), 2u);
  const struct {
    const char* name;
    PassRead what;
    std::vector<std::pair<uint32_t, uint32_t>> want;  // (id, arrival)
    uint32_t damaged;
  } kPasses[] = {
      // The damaged header is passed on for the copy to report.
      {"ids", PassRead::kIds, {{3, 0}, {4, 0}}, 0},
      {"arrivals", PassRead::kArrivals, {{4, Arrival(3)}}, 1},
  };
  for (const auto& c : kPasses) {
    std::vector<std::pair<uint32_t, uint32_t>> got;
    r->Pass(c.what, [&](const StoredPosition& p) {
      EXPECT_EQ(p.id, p.pos + 1) << c.name;
      got.emplace_back(p.id, p.arrival);
      return true;
    });
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(r->damaged(), c.damaged) << c.name;
  }
  const RewriteResult res =
      r->Rewrite({[](uint32_t, uint32_t) { return KeepMessage::kCopy; }, {}}, kNow);
  EXPECT_EQ(res.copied, 1u);
  EXPECT_EQ(res.damaged, 2u) << "found by the pass and by the copy";
  EXPECT_EQ(Records(a), (std::vector<std::string>{"4:s3"}));

  // A base without deleted messages, whose count matches its index, reads
  // no header for ids.
  const AreaRecord fresh = Jam("FRESH");
  Store(fresh, 2);
  Damage(fresh, 0);
  r = Open(fresh);
  ASSERT_NE(r, nullptr);
  EXPECT_FALSE(r->HasFreedRoom());
  std::vector<uint32_t> ids;
  r->Pass(PassRead::kIds, [&](const StoredPosition& p) {
    ids.push_back(p.id);
    return true;
  });
  EXPECT_EQ(ids, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(r->damaged(), 0u);
  base->Close(SlotId::kMain, false);
}

TEST_F(JamRewriteTest, RewriteThatKeepsNothingRemovesTheAreaFiles) {
  const AreaRecord a = Jam("GONE");
  Store(a, 2);
  WriteFile(a.path + ".jlr", std::string(16, '\0'));
  std::unique_ptr<AreaRewriter> r = Open(a);
  ASSERT_NE(r, nullptr);
  const RewriteResult res =
      r->Rewrite({[](uint32_t, uint32_t) { return KeepMessage::kLeave; }, {}}, kNow);
  EXPECT_EQ(res.copied, 0u);
  EXPECT_TRUE(res.removed);
  for (const char* ext : {".jhr", ".jdt", ".jdx", ".jlr", "._jh", "._jt", "._jx", "._jm"})
    EXPECT_FALSE(FileExists(a.path + ext)) << ext;
}

// The install at every step, as a run that ends there leaves it: the next
// opening of the area gives the old base when the marker is missing (the
// new files were not complete) and the new one from the marker on.
TEST_F(JamRewriteTest, OpeningFinishesTheInstallFromAnyStep) {
  // The old base (s0..s3) and the new files of its pack (s1, s3) as they
  // stand aside, complete, before the marker.
  const AreaRecord a = Jam("I");
  Store(a, 4);
  std::map<std::string, std::vector<uint8_t>> old_files, new_files;
  for (const char* ext : {".jhr", ".jdt", ".jdx"}) old_files[ext] = ReadBytes(a.path + ext);
  {
    // A pack whose install fails at once leaves its files aside.
    std::unique_ptr<AreaRewriter> r = Open(a);
    ASSERT_NE(r, nullptr);
    const std::string marker = a.path + "._jm";
    ::mkdir(marker.c_str(), 0777);  // the marker cannot be made
    EXPECT_THROW(r->Rewrite(KeepIds({2, 4}), kNow), Fatal);
    ::rmdir(marker.c_str());
    for (const AsideFile& f : kJamAsideFiles)
      new_files[std::string(f.base)] = ReadBytes(a.path + std::string(f.aside));
  }
  EXPECT_EQ(DecodeU32(&new_files[".jhr"][JamBaseHeader::kActiveMsgsOffset]), 0u)
      << "the new base counts its messages once its index has its name";

  const std::vector<std::string> kOld = {"1:s0", "2:s1", "3:s2", "4:s3"};
  const std::vector<std::string> kNew = {"2:s1", "3:-", "4:s3"};
  // Which files stand aside and which were given their names or changed.
  enum Step { kAsideOnly, kMarker, kOldHidden, kTexts, kHeaders, kIndex, kCounted };
  const struct {
    const char* name;
    Step step;
    const std::vector<std::string>& want;
  } kCases[] = {
      {"new files aside, no marker", kAsideOnly, kOld},
      {"marker made", kMarker, kNew},
      {"old count and index cleared", kOldHidden, kNew},
      {"texts renamed", kTexts, kNew},
      {"headers renamed", kHeaders, kNew},
      {"index renamed", kIndex, kNew},
      {"count written, marker left", kCounted, kNew},
  };
  for (const auto& c : kCases) {
    for (const char* ext : {".jhr", ".jdt", ".jdx"}) WriteBytes(a.path + ext, old_files[ext]);
    for (const AsideFile& f : kJamAsideFiles)
      WriteBytes(a.path + std::string(f.aside), new_files[std::string(f.base)]);
    if (c.step >= kMarker) WriteFile(a.path + "._jm", "");
    if (c.step >= kOldHidden) {
      std::vector<uint8_t> jhr = old_files[".jhr"];
      EncodeU32(&jhr[JamBaseHeader::kActiveMsgsOffset], 0);
      WriteBytes(a.path + ".jhr", jhr);
      WriteBytes(a.path + ".jdx", {});
    }
    const std::pair<Step, const char*> kRenames[] = {
        {kTexts, ".jdt"}, {kHeaders, ".jhr"}, {kIndex, ".jdx"}};
    for (const auto& [step, ext] : kRenames) {
      if (c.step < step) continue;
      ::unlink((a.path + ext).c_str());
      std::vector<uint8_t> bytes = new_files[ext];
      if (c.step >= kCounted && std::string(ext) == ".jhr")
        EncodeU32(&bytes[JamBaseHeader::kActiveMsgsOffset], 2);
      WriteBytes(a.path + ext, bytes);
      for (const AsideFile& f : kJamAsideFiles)
        if (f.base == ext) ::unlink((a.path + std::string(f.aside)).c_str());
    }
    base->Open(SlotId::kMain, a, false);
    EXPECT_EQ(base->MessageCount(SlotId::kMain), c.want == kOld ? 4u : 2u) << c.name;
    base->Close(SlotId::kMain, false);
    EXPECT_EQ(Records(a), c.want) << c.name;
    EXPECT_EQ(Fixed(a).active_msgs, c.want == kOld ? 4u : 2u) << c.name;
    EXPECT_EQ(AsideLeft(a), std::vector<std::string>{}) << c.name;
  }
}

// The same messages, packed in a JAM area and squashed in a Squish area
// with the same rule, read back alike: the copies of both formats are
// stores of the same purge rewrite.
TEST_F(JamRewriteTest, CopiesReadBackAsAfterASquishSquash) {
  const std::string chain = "SEEN-BY: 5020/1 2 100\r\x01PATH: 5020/1\r";
  auto plain = [&](const std::string& subject, const std::string& text) -> Message& {
    Message& m = Fill(inbound, "Sender Name", "Receiver Name", subject, text);
    m.hdr.written = ToStamp(m.hdr.date);  // JAM keeps one written date
    m.hdr.arrived = ToStamp("14 Dec 24  11:00:00");
    m.kludges = {{"\x01MSGID: 2:5020/1 " + subject, false}};
    return m;
  };
  const struct {
    const char* name;
    std::function<void(Message&, WriteOptions&)> make;
  } kMessages[] = {
      {"plain", [&](Message&, WriteOptions&) {}},
      {"scanned, an unknown kludge",
       [&](Message& m, WriteOptions& w) {
         m.kludges.push_back({"\x01X-UNKNOWN: kept or not", true});
         w.forwarded = true;
       }},
      {"an AREA kludge",
       [&](Message& m, WriteOptions&) {
         m.kludges = {{"\x01"
                       "AREA:ELSEWHERE",
                       false},
                      {"\x01MSGID: 2:5020/1 00000001", false}};
       }},
      {"no arrival date", [&](Message& m, WriteOptions&) { m.hdr.arrived = 0; }},
      {"a long text",
       [&](Message& m, WriteOptions& w) {
         m.text = std::string(6000, 'x') + "\r" + chain;
         m.text_length = m.text.size();
         w.forwarded = true;
       }},
      {"a NUL in the text",
       [&](Message& m, WriteOptions&) {
         m.text = std::string("before\0after\r", 13) + chain;
         m.text_length = m.text.size();
       }},
      {"long names",
       [&](Message& m, WriteOptions&) {
         m.from = std::string(35, 'f');
         m.to = std::string(35, 't');
         m.subject = std::string(71, 's');
       }},
  };
  const char* kConfigs[] = {"", "PurgeKillTrash, SaveControlInfo No",
                            "PurgeKillTrash, SaveControlInfo Path, SaveLeftKludges No"};
  int n = 0;
  for (const char* config : kConfigs) {
    std::string got[2];
    for (int format = 0; format < 2; ++format) {
      cfg.purge_kill_trash = false;
      cfg.save_control_info = 0;
      cfg.save_left_kludges = 0;
      Commands(kCmdIn);
      AreaRecord a = Linked(Format("COPY%d", n));
      a.format = format ? AreaFormat::kJam : AreaFormat::kSquish;
      if (format) a.path += "jam";
      base->Open(SlotId::kMain, a, false);
      for (const auto& m : kMessages) {
        Message& msg = plain(std::string(m.name), "Text of it\r" + chain);
        wopt = WriteOptions();
        wopt.origin = FtnAddress{2, 5020, 1, 0};
        m.make(msg, wopt);
        ASSERT_EQ(WriteTo(SlotId::kMain, msg), WriteResult::kStored) << m.name;
      }
      base->Close(SlotId::kMain, false);

      // The keywords under test apply to the rewrite; the second message
      // goes.
      cfg.purge_kill_trash = std::string(config).find("PurgeKillTrash") != std::string::npos;
      cfg.save_control_info = std::string(config).find("No") != std::string::npos     ? 1
                              : std::string(config).find("Path") != std::string::npos ? 2
                                                                                      : 0;
      cfg.save_left_kludges =
          std::string(config).find("SaveLeftKludges No") != std::string::npos ? 1 : 0;
      Commands(kCmdPurge);
      std::unique_ptr<AreaRewriter> r = Open(a);
      ASSERT_NE(r, nullptr);
      std::vector<uint32_t> keep;
      for (uint32_t id = 1; id <= std::size(kMessages); ++id)
        if (id != 2) keep.push_back(id);
      ASSERT_EQ(r->Rewrite(KeepIds(keep), kNow).copied, keep.size()) << config;

      base->Open(SlotId::kMain, a, false);
      ropt = ReadOptions();
      ropt.purging = true;
      ropt.raw_control = true;
      for (uint32_t pos = 0; pos < base->Positions(SlotId::kMain); ++pos) {
        const ReadResult rr = ReadAt(SlotId::kMain, pos);
        if (rr.status == ReadStatus::kEmpty) continue;
        got[format] += test::Describe(exported, rr);
      }
      base->Close(SlotId::kMain, false);
    }
    ++n;
    EXPECT_FALSE(got[0].empty());
    // The first line that differs, for a reader of the failure.
    size_t at = 0;
    while (at < got[0].size() && at < got[1].size() && got[0][at] == got[1][at]) ++at;
    const size_t line = got[0].rfind('\n', at) == std::string::npos ? 0 : got[0].rfind('\n', at);
    EXPECT_EQ(got[1], got[0]) << config << ": from " << got[0].substr(line, 200) << " | "
                              << got[1].substr(line, 200);
  }
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

// What a pack does not make anew stays as another program stored it: a
// TRACE line, an enclosed file, a carbon copy's second address, a subfield
// of a later revision, Attribute2's other bits and the reader's fields.
TEST_F(JamRewriteTest, APackKeepsWhatItDoesNotMakeAnew) {
  const AreaRecord a = Jam("KEEP");
  Store(a, 1);
  // The header grows: it goes to the end of .jhr and the index names it.
  std::vector<uint8_t> jhr = ReadBytes(a.path + ".jhr");
  std::vector<uint8_t> jdx = ReadBytes(a.path + ".jdx");
  const uint32_t at = DecodeU32(&jdx[4]);
  JamMessageHeader h;
  ASSERT_TRUE(h.DecodeFrom(std::span<const uint8_t>(jhr).subspan(at)));
  const auto first_origin =
      std::find_if(h.subfields.begin(), h.subfields.end(),
                   [](const JamSubfield& f) { return f.id == JamSubfieldId::kOAddress; });
  ASSERT_NE(first_origin, h.subfields.end());
  const std::string origin = first_origin->data;
  const std::vector<JamSubfield> extra = {
      {JamSubfieldId::kTrace, 0, "20240601120000 2:5020/1"},
      {JamSubfieldId::kEnclosedFile, 0, "/files/readme.txt"},
      {JamSubfieldId::kOAddress, 0, "2:5020/99"},
      {static_cast<JamSubfieldId>(3000), 0, "later"},
      {JamSubfieldId::kSubject, 7, "a later revision's"},
  };
  h.subfields.insert(h.subfields.end(), extra.begin(), extra.end());
  h.attribute2 |= 0x4;
  h.times_read = 5;
  h.date_received = 1717000000;
  h.cost = 3;
  const std::vector<uint8_t> grown = h.Encode();
  EncodeU32(&jdx[4], static_cast<uint32_t>(jhr.size()));
  jhr.insert(jhr.end(), grown.begin(), grown.end());
  WriteBytes(a.path + ".jhr", jhr);
  WriteBytes(a.path + ".jdx", jdx);

  std::unique_ptr<AreaRewriter> r = Open(a);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->Rewrite(KeepIds({1}), kNow).copied, 1u);
  const std::vector<test::JamStored> after = test::ReadJam(a.path);
  ASSERT_EQ(after.size(), 1u);
  const JamMessageHeader& p = after[0].header;
  for (const JamSubfield& f : extra)
    EXPECT_EQ(std::count(p.subfields.begin(), p.subfields.end(), f), 1)
        << static_cast<int>(f.id) << " " << f.data;
  EXPECT_EQ(after[0].Field(JamSubfieldId::kOAddress), origin) << "the first one is the origin";
  EXPECT_EQ(p.attribute2 & 0x4, 0x4u);
  EXPECT_EQ(p.times_read, 5u);
  EXPECT_EQ(p.date_received, 1717000000u);
  EXPECT_EQ(p.cost, 3u);
}

}  // namespace
}  // namespace kv
