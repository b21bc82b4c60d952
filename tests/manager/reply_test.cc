/*
 * Splits generated texts with SplitReply and, for the numbered and forwarding styles, joins the
 * parts again, so that a lost, doubled or moved byte shows as a difference from the input. Lines
 * builds CR-ended input of an exact length, and Joined takes the heading off numbered parts. The
 * numbered style changes text and subject, the fixed title only the text, and forwarding closes
 * each part with a mark instead.
 */
#include "manager/reply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run/text.h"

namespace kv {
namespace {

constexpr char kSubj[] = "Reply from Velmora Tosser Echo Manager";

// Lines of `width` characters (CR included) up to `total` bytes.
std::string Lines(size_t total, size_t width = 40) {
  std::string out;
  while (out.size() < total) {
    // The last line is shorter when total is no multiple of width: 2049 bytes give 51 lines of 40
    // and one of 9. Width must be at least 1, since back() needs a character.
    std::string line(std::min(width, total - out.size()), 'x');
    line.back() = '\r';
    out += line;
  }
  return out;
}

std::string Joined(const std::vector<ReplyPart>& parts, size_t header_of_part) {
  std::string out;
  for (const ReplyPart& p : parts) {
    const size_t header = p.text.find("\r\r");
    out += header_of_part != 0 && header != std::string::npos ? p.text.substr(header + 2) : p.text;
  }
  return out;
}

TEST(SplitReply, PartsByManagerSize) {
  struct Case {
    const char* name;
    size_t length;
    uint32_t size;
    size_t parts;
  };
  // The text length alone decides whether to split: 2048 bytes stay one part although the
  // 38-character subject comes on top.
  const std::vector<Case> cases = {
      {"never split without ManagerSize", 100000, 0, 1},
      {"exactly ManagerSize", 2048, 2048, 1},
      {"one byte more", 2049, 2048, 2},
      {"5000 bytes at 2048", 5000, 2048, 3},
      {"small", 10, 2048, 1},
  };
  for (const Case& c : cases) {
    const std::string text = Lines(c.length);
    const std::vector<ReplyPart> parts =
        SplitReply(text, c.size, 2048, SplitStyle::kNumbered, kSubj, kSubj);
    ASSERT_EQ(parts.size(), c.parts) << c.name;
    if (c.parts == 1) {
      EXPECT_EQ(parts[0].text, text) << c.name;
      EXPECT_EQ(parts[0].subject, kSubj) << c.name;
      continue;
    }
    EXPECT_EQ(Joined(parts, 1), text) << c.name;
    for (size_t i = 0; i < parts.size(); ++i) {
      const std::string header =
          Format("Splitted by Velmora Tosser, part %zu from %zu\r\r", i + 1, parts.size());
      EXPECT_EQ(parts[i].text.substr(0, header.size()), header) << c.name << " part " << i;
      EXPECT_EQ(parts[i].subject, Format("%s, part %zu from %zu", kSubj, i + 1, parts.size()))
          << c.name;
      // A part before the last ends at a line end and stays below the size.
      if (i + 1 < parts.size()) {
        EXPECT_EQ(parts[i].text.back(), '\r') << c.name << " part " << i;
        // The numbered subject counts against the size, the heading does not. With 53 characters
        // of subject, 2048 leaves 1995 bytes, so at most 49 whole lines of 40, or 1960 bytes.
        EXPECT_LE(parts[i].text.size() - header.size() + parts[i].subject.size(), c.size) << c.name;
      }
    }
  }
}

TEST(SplitReply, ForwardingKeepsItsSubjectAndMarksTheParts) {
  const std::string text = Lines(5000, 20);
  const std::vector<ReplyPart> parts =
      SplitReply(text, 2048, 2048, SplitStyle::kForwarding, "uppass", kSubj);
  ASSERT_EQ(parts.size(), 3u);
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) {
    EXPECT_EQ(parts[i].subject, "uppass");
    const std::string mark =
        i + 1 < parts.size() ? "\rContinued in next message\r" : "\rEnd of splitted text\r";
    // Stops here on a part shorter than its mark, because the unsigned subtraction below would
    // wrap around.
    ASSERT_GE(parts[i].text.size(), mark.size());
    EXPECT_EQ(parts[i].text.substr(parts[i].text.size() - mark.size()), mark) << i;
    joined += parts[i].text.substr(0, parts[i].text.size() - mark.size());
  }
  EXPECT_EQ(joined, text);
}

TEST(SplitReply, FixedTitleNumbersTheTextButNotTheSubject) {
  const std::vector<ReplyPart> parts =
      SplitReply(Lines(3000), 2048, 2048, SplitStyle::kFixedTitle, "uppass", kSubj);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[1].subject, "uppass");
  EXPECT_EQ(parts[1].text.rfind("Splitted by Velmora Tosser, part 2 from 2\r\r", 0), 0u);
}

TEST(SplitReply, ALineLongerThanAPartIsCutInsteadOfLost) {
  const std::string text(6000, 'y');
  const std::vector<ReplyPart> parts =
      SplitReply(text, 2048, 2048, SplitStyle::kNumbered, kSubj, kSubj);
  // Without a CR there is no line end to stop at. Three parts of 1995 bytes would hold 5985, 15
  // too few, hence the fourth.
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(Joined(parts, 1), text);
}

}  // namespace
}  // namespace kv
