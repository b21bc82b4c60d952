// The reply links of JAM areas: the neutral form a linker leaves written
// as ReplyTo, Reply1st and ReplyNext, read back in the neutral form, for a
// table of chains and TimEd lists; what a pass gives besides the links;
// and what a write changes of the files.

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <string>
#include <vector>

#include "msgbase/area_links.h"
#include "msgbase/squish_fixture.h"
#include "run/bytes.h"
#include "run/text.h"
#include "support/jam_reader.h"

namespace kv {
namespace {

using test::ReadBytes;

constexpr uint32_t kMessages = 12;

class JamLinksTest : public test::SquishFixture {
 protected:
  // An area of messages numbered 1 to kMessages, each with a MSGID.
  AreaRecord Filled(const std::string& tag) {
    AreaRecord a = Area(tag);
    a.format = AreaFormat::kJam;
    base->Open(SlotId::kMain, a, false);
    for (uint32_t i = 1; i <= kMessages; ++i) {
      EXPECT_EQ(Write(SlotId::kMain, "m" + std::to_string(i), "Body\r",
                      {{Format("\x01MSGID: 2:5020/1 %08x", i), false}}),
                WriteResult::kStored);
    }
    base->Close(SlotId::kMain, false);
    return a;
  }

  std::vector<ReplyRecord> Read(const AreaRecord& a, const LinkReads& reads = {},
                                std::vector<std::string>* seen = nullptr) {
    std::vector<ReplyRecord> records;
    EXPECT_TRUE(ReadReplyLinks(*base, SlotId::kMain, reads, &records,
                               [&](uint32_t pos, const LinkSource& s) {
                                 if (seen == nullptr) return;
                                 seen->push_back(
                                     std::to_string(pos) + " " + std::string(s.subject) + "|" +
                                     std::string(s.head) + "|" + std::string(s.control));
                               }))
        << a.tag;
    return records;
  }

  // ReplyTo, Reply1st and ReplyNext of every message on disk, by number.
  static std::map<uint32_t, std::array<uint32_t, 3>> WordsOnDisk(const AreaRecord& a) {
    std::map<uint32_t, std::array<uint32_t, 3>> out;
    for (const test::JamStored& m : test::ReadJam(a.path))
      out[m.number] = {m.header.reply_to, m.header.reply_1st, m.header.reply_next};
    return out;
  }
};

// A message's links as a list: its reply-to, then its reply slots up to
// the last one that is set.
using Links = std::vector<uint32_t>;

ReplyFields FieldsOf(const Links& l) {
  ReplyFields f{};
  for (size_t i = 0; i < l.size(); ++i) f[i] = l[i];
  return f;
}

Links ListOf(const ReplyFields& f) {
  Links l(f.begin(), f.end());
  while (l.size() > 1 && l.back() == 0) l.pop_back();
  if (l.size() == 1 && l[0] == 0) l.clear();
  return l;
}

TEST_F(JamLinksTest, NeutralLinksMakeJamFieldsAndComeBack) {
  using LinkWords = std::array<uint32_t, 3>;
  using Words = std::map<uint32_t, LinkWords>;
  std::map<uint32_t, Links> ten = {{1, {0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}}};
  Words ten_words = {{1, {0, 2, 0}}, {11, {1, 0, 0}}};
  for (uint32_t k = 2; k <= 11; ++k) ten[k] = {1};
  for (uint32_t k = 2; k <= 10; ++k) ten_words[k] = {1, 0, k + 1};
  const struct {
    const char* name;
    std::map<uint32_t, Links> links;  // by number; the others have none
    Words words;                      // ReplyTo, Reply1st, ReplyNext; the others 0
    std::map<uint32_t, Links> back;   // read back, where it is not `links`
  } kCases[] = {
      {"a flat chain",
       {{1, {0, 2}}, {2, {1, 3}}, {3, {2}}},
       {{1, {0, 2, 0}}, {2, {1, 3, 0}}, {3, {2, 0, 0}}},
       {}},
      {"TimEd replies",
       {{1, {0, 2, 3, 4}}, {2, {1}}, {3, {1}}, {4, {1}}},
       {{1, {0, 2, 0}}, {2, {1, 0, 3}}, {3, {1, 0, 4}}, {4, {1, 0, 0}}},
       {}},
      {"replies to replies",
       {{1, {0, 2, 3}}, {2, {1, 4}}, {3, {1}}, {4, {2}}},
       {{1, {0, 2, 0}}, {2, {1, 4, 3}}, {3, {1, 0, 0}}, {4, {2, 0, 0}}},
       {}},
      {"ten replies", ten, ten_words, {}},
      {"empty slots are left out",
       {{1, {0, 0, 3, 0, 5}}, {3, {1}}, {5, {1}}},
       {{1, {0, 3, 0}}, {3, {1, 0, 5}}, {5, {1, 0, 0}}},
       {{1, {0, 3, 5}}}},
      {"a reply that names no message ends the list",
       {{1, {0, 2, 99, 3}}, {2, {1}}, {3, {1}}},
       {{1, {0, 2, 0}}, {2, {1, 0, 99}}, {3, {1, 0, 0}}},
       {{1, {0, 2, 99}}}},
      // A message keeps one ReplyNext: that of the list of the parent its
      // ReplyTo names, else that of the first parent listing it.
      {"listed under two parents, answering the second",
       {{1, {0, 3, 4}}, {2, {0, 3, 5}}, {3, {2}}, {4, {1}}, {5, {2}}},
       {{1, {0, 3, 0}}, {2, {0, 3, 0}}, {3, {2, 0, 5}}, {4, {1, 0, 0}}, {5, {2, 0, 0}}},
       {{1, {0, 3, 5}}}},
      {"listed under two parents, answering neither",
       {{1, {0, 3, 4}}, {2, {0, 3, 5}}, {4, {1}}, {5, {2}}},
       {{1, {0, 3, 0}}, {2, {0, 3, 0}}, {3, {0, 0, 4}}, {4, {1, 0, 0}}, {5, {2, 0, 0}}},
       {{2, {0, 3, 4}}}},
  };
  int n = 0;
  for (const auto& c : kCases) {
    const AreaRecord a = Filled(Format("L%d", n++));
    base->Open(SlotId::kMain, a, false);
    std::vector<ReplyRecord> records = Read(a);
    ASSERT_EQ(records.size(), kMessages) << c.name;
    for (ReplyRecord& r : records) {
      EXPECT_EQ(ListOf(r.stored), Links{}) << c.name;
      auto it = c.links.find(r.id);
      if (it != c.links.end()) r.links = FieldsOf(it->second);
    }
    const std::vector<uint8_t> before = ReadBytes(a.path + ".jhr");
    EXPECT_EQ(WriteReplyLinks(*base, SlotId::kMain, records), c.words.size()) << c.name;
    base->Close(SlotId::kMain, false);

    const Words on_disk = WordsOnDisk(a);
    for (uint32_t id = 1; id <= kMessages; ++id) {
      auto want = c.words.find(id);
      const LinkWords expected = want == c.words.end() ? LinkWords{} : want->second;
      EXPECT_EQ(on_disk.at(id), expected) << c.name << ": message " << id;
    }
    // Nothing else changed but the link fields and ModCounter.
    const std::vector<uint8_t> after = ReadBytes(a.path + ".jhr");
    ASSERT_EQ(after.size(), before.size()) << c.name;
    std::vector<bool> may_change(after.size(), false);
    for (size_t i = 0; i < 4; ++i) may_change[JamBaseHeader::kModCounterOffset + i] = true;
    for (const test::JamStored& m : test::ReadJam(a.path))
      for (size_t i = 0; i < 12; ++i)
        may_change[m.offset + JamMessageHeader::kReplyToOffset + i] = true;
    for (size_t i = 0; i < after.size(); ++i) {
      if (may_change[i]) continue;
      ASSERT_EQ(after[i], before[i]) << c.name << ": byte " << i;
    }
    EXPECT_EQ(DecodeU32(&after[JamBaseHeader::kModCounterOffset]),
              DecodeU32(&before[JamBaseHeader::kModCounterOffset]) + 1)
        << c.name;

    // Read back in the neutral form; written again unchanged, nothing.
    base->Open(SlotId::kMain, a, false);
    records = Read(a);
    for (const ReplyRecord& r : records) {
      auto back = c.back.find(r.id);
      auto set = c.links.find(r.id);
      const Links want = back != c.back.end()   ? back->second
                         : set != c.links.end() ? set->second
                                                : Links{};
      EXPECT_EQ(ListOf(r.stored), want) << c.name << ": message " << r.id;
      EXPECT_EQ(r.links, r.stored) << c.name;
    }
    EXPECT_EQ(WriteReplyLinks(*base, SlotId::kMain, records), 0u) << c.name;
    base->Close(SlotId::kMain, false);
    EXPECT_EQ(ReadBytes(a.path + ".jhr"), after) << c.name;
  }
}

// What a pass gives besides the links: the subject, the head (the control
// information as a Squish frame holds it, then the text) or the control
// block; a deleted message is an empty position.
TEST_F(JamLinksTest, PassGivesSubjectsHeadsAndControlOfTheMessages) {
  // The control block with its NUL, then the text.
  auto Head = [](int i) {
    return Format("\x01MSGID: 2:5020/1 %08x", i) + std::string(1, '\0') + "Body " +
           std::to_string(i) + "\r";
  };
  AreaRecord a = Area("SRC");
  a.format = AreaFormat::kJam;
  a.max_msgs = 2;
  base->Open(SlotId::kMain, a, false);
  for (int i = 1; i <= 3; ++i) {
    ASSERT_EQ(Write(SlotId::kMain, "s" + std::to_string(i), "Body " + std::to_string(i) + "\r",
                    {{Format("\x01MSGID: 2:5020/1 %08x", i), false}}),
              WriteResult::kStored);
  }
  base->Close(SlotId::kMain, false);
  base->Open(SlotId::kMain, a, false);
  const struct {
    const char* name;
    LinkReads reads;
    std::vector<std::string> want;
  } kReads[] = {
      {"subject", {}, {"1 s2||", "2 s3||"}},
      {"head", {40, false}, {"1 s2|" + Head(2) + "|", "2 s3|" + Head(3) + "|"}},
      {"short head", {8, false}, {"1 s2|\x01MSGID: |", "2 s3|\x01MSGID: |"}},
      {"control",
       {0, true},
       {"1 s2||\x01MSGID: 2:5020/1 00000002", "2 s3||\x01MSGID: 2:5020/1 00000003"}},
  };
  for (const auto& c : kReads) {
    std::vector<std::string> seen;
    const std::vector<ReplyRecord> records = Read(a, c.reads, &seen);
    EXPECT_EQ(seen, c.want) << c.name;
    ASSERT_EQ(records.size(), 3u) << c.name;
    EXPECT_EQ(records[0].locator, 0u) << c.name << ": the deleted message";
    EXPECT_EQ(records[1].id, 2u) << c.name;
    EXPECT_EQ(records[2].id, 3u) << c.name;
  }
  base->Close(SlotId::kMain, false);
}

}  // namespace
}  // namespace kv
