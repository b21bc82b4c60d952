// The neutral calls of whole-area rewrites and reply links on Squish
// areas: what a rewrite reads and leaves unread, what it leaves on disk,
// the passes, the free-frame count, the files kept aside (of either
// format) and the reply fields a link write changes.

#include "msgbase/area_rewrite.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "msgbase/area_links.h"
#include "msgbase/squish_fixture.h"
#include "run/bytes.h"
#include "support/jam_reader.h"

namespace kv {
namespace {

using test::FileExists;
using test::ReadBytes;
using test::ReadFile;
using test::WriteFile;

// Tests store messages through the base, close it, and then change or decode the files on disk
// themselves, so results are checked without relying on the code under test. Logging is on because
// damaged frames are looked up in the log text.
class AreaRewriteTest : public test::SquishFixture {
 protected:
  AreaRewriteTest() { EnableLog(); }

  struct Stored {
    Stored(std::string s, uint32_t a, std::string t = "Text\r", std::vector<Kludge> k = {})
        : subject(std::move(s)), arrival(a), text(std::move(t)), kludges(std::move(k)) {}
    std::string subject;
    uint32_t arrival;
    std::string text;
    std::vector<Kludge> kludges;
  };

  // Stores the messages into `a` and closes it.
  void Store(const AreaRecord& a, const std::vector<Stored>& msgs) {
    base->Open(SlotId::kMain, a, false);
    for (const Stored& s : msgs) {
      Message& m = Fill(inbound, "Joe Doe", "All", s.subject, s.text);
      // Set after Fill, so that a rule or a pass can tell the messages apart by a known arrival
      // value.
      m.hdr.arrived = s.arrival;
      m.kludges = s.kludges;
      // A failed ASSERT leaves this helper only: the calling test goes on, with the area still
      // open.
      ASSERT_EQ(WriteTo(SlotId::kMain, m), WriteResult::kStored) << s.subject;
    }
    base->Close(SlotId::kMain, false);
  }

  // Turns the signature of the frame at index position `pos` into garbage.
  void Damage(const AreaRecord& a, uint32_t pos) {
    // Needs the area closed, since it rewrites the data file behind the base. The index stays as
    // it was, so the message keeps its position and id and the damage shows only when the frame
    // itself is read. A second call on the same position would undo the first.
    std::vector<uint8_t> sqd = Sqd(a);
    sqd[test::DecodeIndex(Sqi(a)).at(pos).frame_offset] ^= 0xFF;
    test::WriteBytes(a.path + ".sqd", sqd);
  }

  // The main slot is still open on return, and the rewriter works through it. Tests that only read
  // close the slot themselves.
  std::unique_ptr<AreaRewriter> Open(const AreaRecord& a) {
    base->Open(SlotId::kMain, a, false);
    return RewriterFor(*base, SlotId::kMain);
  }

  // Follows the frame chain in the data file rather than the index, so both can be checked
  // separately after a rewrite.
  std::vector<std::string> Subjects(const AreaRecord& a) const {
    std::vector<std::string> s;
    for (const test::StoredFrame& f : Chain(a)) s.push_back(f.header.subject);
    return s;
  }
};

// Positions the rule leaves out ahead cost no read: a damaged frame there
// goes unnoticed, while one that is copied is reported and left out.
TEST_F(AreaRewriteTest, RewriteReadsOnlyWhatTheRuleDoesNotLeaveAhead) {
  const AreaRecord a = Area("R");
  Store(a, {{"m0", 0x5A8E0001},
            {"m1", 0x5A8E0002},
            {"m2", 0x5A8E0003},
            {"m3", 0x5A8E0004},
            {"m4", 0x5A8E0005}});
  // Position 1 is left out ahead and position 3 is to be copied, so of two equal damages only the
  // second may be noticed.
  Damage(a, 1);
  Damage(a, 3);
  std::unique_ptr<AreaRewriter> r = Open(a);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->messages(), 5u);
  EXPECT_EQ(r->positions(), 5u);

  // By position: m0 is copied, m1 left out unread, m2 read and then refused by its arrival, m3
  // found damaged, and m4 read and kept by its arrival. That makes two copied and one damaged.
  const KeepMessage kAhead[] = {KeepMessage::kCopy, KeepMessage::kLeave, KeepMessage::kByArrival,
                                KeepMessage::kCopy, KeepMessage::kByArrival};
  std::vector<std::pair<uint32_t, uint32_t>> asked;  // (position, id) ahead
  std::vector<uint32_t> arrivals;                    // by arrival
  KeepRule rule;
  rule.ahead = [&](uint32_t pos, uint32_t id) {
    asked.emplace_back(pos, id);
    return kAhead[pos];
  };
  rule.by_arrival = [&](uint32_t arrival) {
    arrivals.push_back(arrival);
    return arrival == 0x5A8E0005;
  };
  const RewriteResult res = r->Rewrite(rule, 1718000000);

  EXPECT_EQ(asked,
            (std::vector<std::pair<uint32_t, uint32_t>>{{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}}));
  // Only the two kByArrival positions get here; the arrival of a message already decided ahead is
  // not asked about.
  EXPECT_EQ(arrivals, (std::vector<uint32_t>{0x5A8E0003, 0x5A8E0005}));
  EXPECT_EQ(res.copied, 2u);
  EXPECT_EQ(res.damaged, 1u);
  EXPECT_FALSE(res.removed);
  EXPECT_TRUE(LogText().find("(# 3)") != std::string::npos) << LogText();
  EXPECT_TRUE(LogText().find("(# 1)") == std::string::npos) << "left out unread";

  EXPECT_EQ(Subjects(a), (std::vector<std::string>{"m0", "m4"}));
  const std::vector<SquishIndexRecord> index = test::DecodeIndex(Sqi(a));
  ASSERT_EQ(index.size(), 2u);
  // Ids survive the rewrite although the positions close up: m4 moves from position 4 to 1 and is
  // still 5. The next id stays 6, so no id is given out twice.
  EXPECT_EQ(index[0].unique_id, 1u);
  EXPECT_EQ(index[1].unique_id, 5u);
  EXPECT_EQ(test::DecodeBase(Sqd(a)).next_unique_id, 6u);
  EXPECT_EQ(res.bytes_after, Sqd(a).size() + Sqi(a).size());
  EXPECT_FALSE(FileExists(a.path + "._qd") || FileExists(a.path + "._qi"));
}

TEST_F(AreaRewriteTest, RewriteThatKeepsNothingRemovesTheAreaFiles) {
  const AreaRecord a = Area("GONE");
  Store(a, {{"m0", 0x5A8E0001}, {"m1", 0x5A8E0002}});
  // Planted by hand, so the check below that it is gone does not pass merely because it was never
  // there.
  WriteFile(a.path + ".sql", std::string(8, '\0'));
  std::unique_ptr<AreaRewriter> r = Open(a);
  ASSERT_NE(r, nullptr);
  const RewriteResult res =
      r->Rewrite({[](uint32_t, uint32_t) { return KeepMessage::kLeave; }, {}}, 1718000000);
  // The rule's second function is empty, which is fine here: with kLeave for each position it has
  // no call to answer.
  EXPECT_EQ(res.copied, 0u);
  EXPECT_TRUE(res.removed);
  for (const char* ext : {".sqd", ".sqi", ".sql", "._qd", "._qi"})
    EXPECT_FALSE(FileExists(a.path + ext)) << ext;
}

TEST_F(AreaRewriteTest, PassesReadWhatTheyAreAskedFor) {
  const AreaRecord a = Area("P");
  Store(a, {{"m0", 0x5A8E0001}, {"m1", 0x5A8E0002}, {"m2", 0x5A8E0003}});
  Damage(a, 1);
  std::unique_ptr<AreaRewriter> r = Open(a);
  ASSERT_NE(r, nullptr);
  const struct {
    const char* name;
    PassRead what;
    size_t stop_after;                                // calls before the pass is stopped
    std::vector<std::pair<uint32_t, uint32_t>> want;  // (id, arrival)
    uint32_t damaged;                                 // after the pass
  } kCases[] = {
      {"ids", PassRead::kIds, 9, {{1, 0}, {2, 0}, {3, 0}}, 0},
      {"arrivals", PassRead::kArrivals, 9, {{1, 0x5A8E0001}, {3, 0x5A8E0003}}, 1},
      {"stopped", PassRead::kArrivals, 1, {{1, 0x5A8E0001}}, 1},
  };
  // The cases share one rewriter and their order matters. The ids pass reads no frame, so it gives
  // arrival 0 and misses the damage; the arrivals pass skips id 2 and counts it. The stopped pass
  // ends before position 1, so its count of 1 is carried over.
  for (const auto& c : kCases) {
    std::vector<std::pair<uint32_t, uint32_t>> got;
    r->Pass(c.what, [&](const StoredPosition& p) {
      EXPECT_EQ(p.id, p.pos + 1) << c.name;
      got.emplace_back(p.id, p.arrival);
      // False ends the pass: with stop_after 1 the first call already returns it, while 9 is out
      // of reach for three messages.
      return got.size() < c.stop_after;
    });
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(r->damaged(), c.damaged) << c.name;
  }
  base->Close(SlotId::kMain, false);
}

TEST_F(AreaRewriteTest, FreedRoomIsTheFreeChainCountedInMessages) {
  AreaRecord a = Area("FREE");
  a.max_msgs = 2;
  // Each message longer than the one before: no freed frame is reused.
  Store(a, {{"m0", 1, "a\r"},
            {"m1", 1, std::string(100, 'b') + "\r"},
            {"m2", 1, std::string(200, 'c') + "\r"},
            {"m3", 1, std::string(300, 'd') + "\r"}});
  std::unique_ptr<AreaRewriter> r = Open(a);
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r->HasFreedRoom());
  // Four messages under a limit of two push out m0 and m1, whose frames go to the free chain.
  EXPECT_EQ(r->CountFreedRoom(), 2u);
  EXPECT_EQ(r->limit().max, 2u);
  base->Close(SlotId::kMain, false);

  const AreaRecord fresh = Area("FRESH");
  Store(fresh, {{"m0", 1}});
  r = Open(fresh);
  ASSERT_NE(r, nullptr);
  EXPECT_FALSE(r->HasFreedRoom());
  base->Close(SlotId::kMain, false);
}

// Each format's files aside (the new files of a rewrite) and the names
// they are kept under.
TEST_F(AreaRewriteTest, FilesAsideAreKeptUnderFreeNames) {
  // The two lists run in parallel: aside[i] must end up under kept[i]. Each file has its own
  // contents, so a swapped pair would show.
  const struct {
    AreaFormat format;
    std::vector<std::pair<std::string, std::string>> aside;  // extension, contents
    std::vector<std::string> kept;                           // the base's extensions
  } kFormats[] = {
      {AreaFormat::kSquish, {{"._qd", "data aside"}, {"._qi", "index aside"}}, {".sqd", ".sqi"}},
      {AreaFormat::kJam,
       {{"._jh", "headers aside"}, {"._jt", "texts aside"}, {"._jx", "index aside"}},
       {".jhr", ".jdt", ".jdx"}},
  };
  for (const auto& f : kFormats) {
    const std::string name = FormatName(f.format);
    AreaRecord a = Area("K" + name);
    a.format = f.format;
    Store(a, {{"m0", 1}});
    EXPECT_FALSE(HasAsideFiles(run.files, a)) << name;
    for (const auto& [ext, text] : f.aside) WriteFile(a.path + ext, text);
    EXPECT_TRUE(HasAsideFiles(run.files, a)) << name;

    const std::string kept = KeepAside(run.files, a);
    EXPECT_EQ(kept, a.path + ".kept") << name;
    std::vector<std::string> names;
    for (const std::string& ext : f.kept) names.push_back(kept + ext);
    EXPECT_EQ(KeptFileNames(a, kept), names) << name;
    for (size_t i = 0; i < f.aside.size(); ++i)
      EXPECT_EQ(ReadFile(kept + f.kept[i]), f.aside[i].second) << name << " " << f.kept[i];
    // The files were moved, not copied, so none is left under the aside names.
    EXPECT_FALSE(HasAsideFiles(run.files, a)) << name;

    // The next copy takes the next free name and leaves the area as it is.
    const std::string copy = CopyAside(run.files, a);
    // The plain name is taken by the files kept above, hence the suffix.
    EXPECT_EQ(copy, a.path + ".kept_1") << name;
    for (const std::string& ext : f.kept)
      EXPECT_EQ(ReadBytes(copy + ext), ReadBytes(a.path + ext)) << name << " " << ext;

    // Only the last of the files is put back, so the removal also has to cope with an incomplete
    // set. The base itself must come through it with its message.
    WriteFile(a.path + f.aside.back().first, f.aside.back().second);
    RemoveAside(run.files, a);
    EXPECT_FALSE(HasAsideFiles(run.files, a)) << name;
    std::vector<std::string> subjects;
    if (f.format == AreaFormat::kSquish) {
      subjects = Subjects(a);
    } else {
      for (const test::JamStored& m : test::ReadJam(a.path))
        subjects.push_back(m.Field(JamSubfieldId::kSubject));
    }
    EXPECT_EQ(subjects, (std::vector<std::string>{"m0"})) << name;
  }
}

TEST_F(AreaRewriteTest, ReplyLinksAreReadWithTheirSourcesAndWrittenWhereTheyChanged) {
  const AreaRecord a = Area("L");
  std::vector<Stored> msgs;
  for (int i = 0; i < 3; ++i) {
    msgs.emplace_back(
        "s" + std::to_string(i), 1, "Body " + std::to_string(i) + "\r",
        std::vector<Kludge>{{"\x01MSGID: 2:5020/1 0000000" + std::to_string(i), false}});
  }
  Store(a, msgs);
  const std::vector<SquishIndexRecord> index = test::DecodeIndex(Sqi(a));
  base->Open(SlotId::kMain, a, false);

  const struct {
    const char* name;
    LinkReads reads;
  } kReads[] = {{"subject", {}}, {"head", {16, false}}, {"control", {0, true}}};
  std::vector<ReplyRecord> records;
  for (const auto& c : kReads) {
    std::vector<std::string> seen;
    ASSERT_TRUE(ReadReplyLinks(*base, SlotId::kMain, c.reads, &records,
                               [&](uint32_t pos, const LinkSource& s) {
                                 // All the records are filled in before the first callback, and
                                 // the vector is reused by each case, so old entries must not pile
                                 // up.
                                 EXPECT_EQ(records.size(), 3u) << c.name;
                                 seen.push_back(std::to_string(pos) + std::string(s.subject) + "|" +
                                                std::string(s.head) + "|" + std::string(s.control));
                               }));
    const std::string msgid = "\x01MSGID: 2:5020/1 0000000";
    std::vector<std::string> want;
    for (int i = 0; i < 3; ++i) {
      const std::string n = std::to_string(i);
      // Sixteen bytes end right after the address, so the head is the same for all three messages:
      // message 1 gives "1s1|", the \x01 byte, "MSGID: 2:5020/1" and a closing "|". The control
      // case has the whole line with its number.
      const std::string head = c.reads.head != 0 ? (msgid + n).substr(0, 16) : "";
      const std::string control = c.reads.control ? msgid + n : "";
      want.push_back(n + "s" + n + "|" + head + "|" + control);
    }
    EXPECT_EQ(seen, want) << c.name;
  }
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(records[i].id, index[i].unique_id) << i;
    EXPECT_EQ(records[i].locator, index[i].frame_offset) << i;
    EXPECT_EQ(records[i].stored, ReplyFields{}) << i;
    // links starts out equal to stored; a difference between the two is what marks a record for
    // writing.
    EXPECT_EQ(records[i].links, records[i].stored) << i;
  }

  const std::vector<uint8_t> before = Sqd(a);
  // Fills every field with its own value, 100 for the first and 110 for the last, so a shifted
  // write cannot pass.
  for (size_t k = 0; k < records[1].links.size(); ++k) records[1].links[k] = 100 + k;
  EXPECT_EQ(WriteReplyLinks(*base, SlotId::kMain, records), 1u);
  base->Close(SlotId::kMain, false);

  const std::vector<uint8_t> after = Sqd(a);
  ASSERT_EQ(after.size(), before.size());
  // The reply fields lie behind the frame header, at a fixed offset in the message header. The
  // write must go there in place: the file keeps its size and every byte outside that span.
  const size_t at =
      index[1].frame_offset + SquishFrameHeader::kEncodedSize + SquishMessageHeader::kReplyToOffset;
  for (size_t i = 0; i < after.size(); ++i) {
    if (i >= at && i < at + sizeof(ReplyFields)) continue;
    ASSERT_EQ(after[i], before[i]) << "byte " << i << " outside the reply fields";
  }
  const test::StoredFrame f = test::DecodeFrame(after, index[1].frame_offset);
  EXPECT_EQ(f.header.reply_to, 100u);
  for (size_t k = 0; k < SquishMessageHeader::kReplyCount; ++k)
    EXPECT_EQ(f.header.replies[k], 101u + k) << k;
  // The last link field shares its place with the header's unique_id, so a link write replaces
  // what was there; the message's own id is read from the index.
  EXPECT_EQ(f.header.unique_id, 110u) << "the tenth reply";
}

}  // namespace
}  // namespace kv
