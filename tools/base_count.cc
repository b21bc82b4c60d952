// Counts the messages of Squish or JAM bases for the benchmarks' checks
// (bench/toss.sh, bench/kill.sh, bench/outbound.sh). Arguments are an
// optional --jam (the bases are JAM bases; without it Squish bases), then
// pairs of an area tag and a base path without extension; for each pair
// one line is printed:
//
//   <tag> <count> <own>
//
// <count> is the number of messages a reader reaches through the base's
// index (0 when the base does not exist; deleted JAM messages are not
// counted). <own> is the number of different benchmark messages of that
// area among them: a benchmark message's text starts with
// "Message N in TAG.", and a message counts when TAG is the given tag;
// each N counts once. An area holds every message meant for it exactly
// once when count == own == the number sent to it.
//
// A base that is not sound is named on standard error and makes the exit
// status 1 (the counts are printed all the same): a base of the other
// format at the path, and for JAM an index record that names no message
// header, a header whose MessageNumber is not its index number, or an
// ActiveMsgs that is not the number of messages not deleted.
//
//   build/release/base_count --jam BENCH.AREA001 node/msgbase/area001 ...

#include <cstdio>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "msgbase/jam_format.h"
#include "support/jam_reader.h"
#include "support/squish_reader.h"
#include "support/temp_dir.h"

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

struct Counted {
  std::vector<std::string> texts;  // of the messages a reader sees
  std::vector<std::string> problems;
};

Counted CountSquish(const std::string& path) {
  Counted out;
  if (kv::test::FileExists(path + ".jhr")) out.problems.push_back("a JAM base is at this path");
  for (const kv::test::StoredMessage& m : kv::test::ReadSquish(path)) out.texts.push_back(m.text);
  return out;
}

Counted CountJam(const std::string& path) {
  Counted out;
  if (kv::test::FileExists(path + ".sqd")) out.problems.push_back("a Squish base is at this path");
  const std::vector<uint8_t> jdx = kv::test::ReadBytes(path + ".jdx");
  size_t records = 0;
  for (size_t i = 0; i + kv::JamIndexRecord::kEncodedSize <= jdx.size();
       i += kv::JamIndexRecord::kEncodedSize) {
    kv::JamIndexRecord r;
    if (r.DecodeFrom(std::span<const uint8_t>(jdx).subspan(i)) && !r.empty()) ++records;
  }
  const std::vector<kv::test::JamStored> messages = kv::test::ReadJam(path);
  if (messages.size() != records)
    out.problems.push_back(std::to_string(records - messages.size()) +
                           " index records name no message header");
  for (const kv::test::JamStored& m : messages) {
    if (m.header.message_number != m.number)
      out.problems.push_back("message " + std::to_string(m.number) + " says it is number " +
                             std::to_string(m.header.message_number));
    if (!m.deleted()) out.texts.push_back(m.text);
  }
  if (!messages.empty()) {
    const std::vector<uint8_t> jhr = kv::test::ReadBytes(path + ".jhr");
    kv::JamBaseHeader base;
    if (base.DecodeFrom(jhr) && base.active_msgs != out.texts.size())
      out.problems.push_back("ActiveMsgs is " + std::to_string(base.active_msgs) + ", " +
                             std::to_string(out.texts.size()) + " messages are not deleted");
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  const bool jam = argc > 1 && std::string_view(argv[1]) == "--jam";
  if (jam) ++first;
  if (argc - first < 2 || (argc - first) % 2 != 0) {
    std::fprintf(stderr, "usage: %s [--jam] <tag> <base path> [<tag> <base path>...]\n", argv[0]);
    return 2;
  }
  int status = 0;
  for (int i = first; i + 1 < argc; i += 2) {
    const std::string tag = argv[i];
    const std::string path = argv[i + 1];
    const Counted counted = jam ? CountJam(path) : CountSquish(path);
    std::set<long> own;
    for (const std::string& text : counted.texts) {
      long serial = OwnSerial(text, tag);
      if (serial >= 0) own.insert(serial);
    }
    std::printf("%s %zu %zu\n", tag.c_str(), counted.texts.size(), own.size());
    for (const std::string& p : counted.problems) {
      std::fprintf(stderr, "%s (%s): %s\n", tag.c_str(), path.c_str(), p.c_str());
      status = 1;
    }
  }
  return status;
}
