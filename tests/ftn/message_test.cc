#include "ftn/message.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace kv {
namespace {

// A text of CR-ended lines of varied lengths, one of them longer than any
// chunk size below, with a LF after some CRs and no line end at the end.
std::string SampleText() {
  std::string t;
  for (int i = 0; i < 60; ++i) {
    t += "Line " + std::to_string(i) + std::string(static_cast<size_t>(i % 13), 'x') + "\r";
    if (i % 7 == 0) t += "\n";
    // With its CR this line has 301 bytes. Chunk size 299 below has to split it, while 301 can
    // just hold it.
    if (i == 30) t += std::string(300, 'L') + "\r";
  }
  t += "SEEN-BY: 5020/1 2\r\x01PATH: 5020/1";
  return t;
}

struct Pieces {
  std::vector<std::string> list;
  std::vector<const char*> starts;  // where each piece lay
  std::string Joined() const {
    std::string s;
    for (const std::string& p : list) s += p;
    return s;
  }
};

// The pieces of the text of `m`; a spilled text is read from `spill_file`,
// the bytes of a spill file.
Pieces Collect(const Message& m, size_t chunk, const std::string& spill_file = {}) {
  Pieces p;
  const SpillReader read = [&](uint64_t offset, char* buf, size_t n) -> size_t {
    if (offset >= spill_file.size()) return 0;
    const size_t got = std::min<size_t>(n, spill_file.size() - static_cast<size_t>(offset));
    std::memcpy(buf, spill_file.data() + offset, got);
    return got;
  };
  ForEachTextChunk(m, chunk, read, [&](std::string_view s) {
    p.list.emplace_back(s);
    p.starts.push_back(s.data());
  });
  return p;
}

// Every piece fits the chunk; every piece but the last ends with a line
// end unless it holds none (a piece of an over-long line).
void CheckPieces(const Pieces& p, size_t chunk, const std::string& label) {
  for (size_t i = 0; i < p.list.size(); ++i) {
    const std::string& s = p.list[i];
    EXPECT_FALSE(s.empty()) << label << " piece " << i;
    EXPECT_LE(s.size(), chunk) << label << " piece " << i;
    if (i + 1 < p.list.size() && s.find_first_of("\r\n") != std::string::npos) {
      EXPECT_TRUE(s.back() == '\r' || s.back() == '\n') << label << " piece " << i;
    }
  }
}

TEST(MessageTextChunks, SpilledTextRejoinsByteForByte) {
  const std::string text = SampleText();
  const std::string names = std::string("To Name") + '\0' + "From Name" + '\0' + "Subj" + '\0';

  Message m;
  m.spilled = true;
  m.spill_path = "temppkt.$$$";
  m.spill_offset = names.size();
  m.text_length = text.size();

  for (size_t chunk : {1u, 7u, 64u, 100u, 299u, 301u, 4096u}) {
    std::string label = "chunk " + std::to_string(chunk);
    Pieces p = Collect(m, chunk, names + text);
    EXPECT_EQ(p.Joined(), text) << label;
    CheckPieces(p, chunk, label);
  }
}

TEST(MessageTextChunks, MemoryTextRejoinsAndIsCutAtLineEnds) {
  Message m;
  m.text = SampleText();
  for (size_t chunk : {5u, 64u, 100000u}) {
    std::string label = "chunk " + std::to_string(chunk);
    Pieces p = Collect(m, chunk);
    EXPECT_EQ(p.Joined(), m.text) << label;
    CheckPieces(p, chunk, label);
    // The toss and the scan pass every message through here: a text in
    // memory is handed on where it lies, not copied.
    size_t at = 0;
    for (size_t i = 0; i < p.list.size(); ++i) {
      EXPECT_EQ(p.starts[i], m.text.data() + at) << label << " piece " << i;
      at += p.list[i].size();
    }
  }
  EXPECT_EQ(Collect(m, 100000).list.size(), 1u);

  Message empty;
  EXPECT_TRUE(Collect(empty, 10).list.empty());
}

TEST(MessageTextChunks, SpillFileShorterThanRecordedLengthStopsAtItsEnd) {
  Message m(BufferKind::kExport);
  m.spilled = true;
  m.spill_path = "tempsqd.$$$";
  m.spill_offset = 6;
  m.text_length = 1000;
  EXPECT_EQ(Collect(m, 5, std::string("a\0b\0c\0", 6) + "one\rtwo\r").Joined(), "one\rtwo\r");
}

// Gives the fields values that differ from an empty message, so that the tests can tell kept,
// copied and emptied apart. The counts agree with the lists: the one unknown kludge has 5 bytes,
// and "Hello\r" has 6.
Message Filled() {
  Message m;
  m.hdr.orig_net = 5020;
  m.hdr.date = "01 Jan 03  12:00:00";
  m.flags = 0x10002;
  m.to = "To";
  m.from = "From";
  m.subject = "Subj";
  m.kludges = {{"AREA:FIDO", false}, {"\x01MSGID: 2:5020/1 12345678", false}, {"\x01X: y", true}};
  m.unknown_count = 1;
  m.unknown_size = 5;
  m.area = "FIDO";
  m.msgid_serial = "12345678";
  m.magic = 0xDEADBEEF;
  m.seenby = {{5020, 1, false}};
  m.path = {{5020, 1, false}};
  m.forward.Add(FtnAddress{2, 5020, 2, 0});
  m.attachments.push_back(Attachment{"/f/a.zip", "a.zip", "x"});
  m.text = "Hello\r";
  m.text_length = 6;
  m.body_length = 6;
  m.dropped_lf = 2;
  return m;
}

TEST(MessageBuffer, ControlSizeAndFindKludge) {
  Message m = Filled();
  EXPECT_EQ(m.ControlSize(), 42u);  // 9, 25 and 5 bytes, one separator each
  // The search goes by the start of the kludge, with \x01 and the blank after the colon as part of
  // it.
  ASSERT_NE(m.FindKludge("\x01MSGID: "), nullptr);
  EXPECT_EQ(m.FindKludge("\x01MSGID: ")->text, "\x01MSGID: 2:5020/1 12345678");
  EXPECT_EQ(m.FindKludge("\x01REPLY: "), nullptr);
}

TEST(MessageBuffer, ReleaseEmptiesListsAndTextButKeepsHeaderAndAttachments) {
  Message m = Filled();
  m.Release();
  EXPECT_TRUE(m.kludges.empty());
  EXPECT_EQ(m.unknown_count, 0u);
  EXPECT_EQ(m.unknown_size, 0u);
  EXPECT_TRUE(m.seenby.empty());
  EXPECT_TRUE(m.path.empty());
  EXPECT_TRUE(m.forward.empty());
  EXPECT_TRUE(m.text.empty());
  EXPECT_EQ(m.text_length, 0u);
  EXPECT_EQ(m.dropped_lf, 0u);
  EXPECT_FALSE(m.spilled);
  EXPECT_EQ(m.ControlSize(), 0u);
  EXPECT_EQ(m.hdr.orig_net, 5020);
  EXPECT_EQ(m.attachments.size(), 1u);

  // Clear goes further than Release: the header, the names and the attachments are emptied too.
  m.Clear();
  EXPECT_EQ(m.hdr.orig_net, 0);
  EXPECT_TRUE(m.attachments.empty());
  EXPECT_TRUE(m.to.empty());
  EXPECT_EQ(m.kind, BufferKind::kInbound);
}

TEST(MessageBuffer, CopyForNetmailTakesHeaderKludgesAndTextNotRoutingLists) {
  Message src = Filled();
  Message dst(BufferKind::kNetmail);
  CopyForNetmail(src, dst);
  // The target keeps the kind it was made with and does not take over kInbound from the source.
  EXPECT_EQ(dst.kind, BufferKind::kNetmail);
  EXPECT_EQ(dst.hdr.orig_net, 5020);
  EXPECT_EQ(dst.hdr.date, src.hdr.date);
  EXPECT_EQ(dst.flags, 0x10002u);
  EXPECT_EQ(dst.to, "To");
  EXPECT_EQ(dst.subject, "Subj");
  ASSERT_EQ(dst.kludges.size(), 3u);
  EXPECT_TRUE(dst.kludges[2].unknown);
  EXPECT_EQ(dst.unknown_count, 1u);
  EXPECT_EQ(dst.msgid_serial, "12345678");
  EXPECT_EQ(dst.text, "Hello\r");
  EXPECT_EQ(dst.text_length, 6u);
  EXPECT_EQ(dst.dropped_lf, 2u);
  EXPECT_TRUE(dst.seenby.empty());
  EXPECT_TRUE(dst.path.empty());
  EXPECT_TRUE(dst.forward.empty());
  EXPECT_TRUE(dst.attachments.empty());
  // The source keeps what it had.
  EXPECT_EQ(src.kludges.size(), 3u);
  EXPECT_EQ(src.seenby.size(), 1u);
}

}  // namespace
}  // namespace kv
