// Counts the messages of Squish bases for the toss benchmark's check
// (bench/toss.sh). Arguments are pairs of an area tag and a base path
// without extension; for each pair one line is printed:
//
//   <tag> <count> <own>
//
// <count> is the number of messages reached through the base's index (0
// when the base does not exist). <own> is the number of different
// benchmark messages of that area among them: a benchmark message's text
// starts with "Message N in TAG.", and a message counts when TAG is the
// given tag; each N counts once. An area holds every message meant for it
// exactly once when count == own == the number sent to it.
//
//   build/release/squish_count BENCH.AREA001 node/msgbase/area001 ...

#include <cstdio>
#include <set>
#include <string>
#include <string_view>

#include "support/squish_reader.h"

namespace {

// The N of the first line "Message N in TAG." when TAG is `tag`; -1 when
// the text does not start with such a line.
long OwnSerial(std::string_view text, std::string_view tag) {
  constexpr std::string_view kPrefix = "Message ";
  if (text.substr(0, kPrefix.size()) != kPrefix) return -1;
  size_t pos = kPrefix.size();
  long serial = 0;
  size_t digits = 0;
  for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos, ++digits) {
    if (serial > 100000000) return -1;
    serial = serial * 10 + (text[pos] - '0');
  }
  if (digits == 0) return -1;
  const std::string expected = " in " + std::string(tag) + ".\r";
  if (text.substr(pos, expected.size()) != expected) return -1;
  return serial;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc % 2 != 1) {
    std::fprintf(stderr, "usage: %s <tag> <base path> [<tag> <base path>...]\n", argv[0]);
    return 2;
  }
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string tag = argv[i];
    const std::vector<kv::test::StoredMessage> messages = kv::test::ReadSquish(argv[i + 1]);
    std::set<long> own;
    for (const kv::test::StoredMessage& m : messages) {
      long serial = OwnSerial(m.text, tag);
      if (serial >= 0) own.insert(serial);
    }
    std::printf("%s %zu %zu\n", tag.c_str(), messages.size(), own.size());
  }
  return 0;
}
