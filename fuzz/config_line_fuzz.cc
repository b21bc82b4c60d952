// Runs the line reader over arbitrary file contents, word by word, and the
// address parser over every word. Checks that line numbers only grow, that
// every word lies within its line, and that nothing reads out of bounds.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/line_reader.h"
#include "run/address.h"
#include "run/files.h"

namespace {

const std::string& FuzzFile() {
  static const std::string path = [] {
    char name[] = "/tmp/kelvane-linefuzz-XXXXXX";
    int fd = ::mkstemp(name);
    if (fd < 0) std::abort();
    ::close(fd);
    return std::string(name);
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = FuzzFile();
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, out) != size) std::abort();
  std::fclose(out);

  // Small chunks as well as the real ones, so that chunk boundaries fall
  // everywhere: inside CR LF pairs, quotes and overlong lines.
  static const size_t kChunks[] = {kv::kMainChunk, kv::kOtherChunk, 16, 7};
  size_t chunk = kChunks[size > 0 ? data[0] % 4 : 0];

  kv::Files files;
  kv::File file = files.OpenExisting(path, kv::Files::kReadOnly);
  kv::LineReader lr(file, chunk, path);
  lr.set_warnings(false);
  kv::AddressParser parser;
  int last_line = 0;
  while (lr.NextLine()) {
    if (lr.line_number() <= last_line) std::abort();
    last_line = lr.line_number();
    std::string_view line = lr.line();
    if (line.size() > chunk) std::abort();
    for (;;) {
      std::string_view word = lr.NextWord();
      if (word.empty() && lr.at_eol()) break;
      if (word.data() < line.data() || word.data() + word.size() > line.data() + line.size())
        std::abort();
      kv::FtnAddress a = parser.Parse(word);
      (void)kv::ToString(a);
    }
    (void)lr.Rest();
  }
  return 0;
}
