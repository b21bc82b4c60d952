// Reads arbitrary bytes as a JAM message header followed by message text,
// as a reader finds them in the .jhr and .jdt files. Checks that nothing
// reads out of bounds, that a header that decodes is written again to the
// very bytes it came from, and that its control information, read back
// into a control block and SEEN-BY and PATH lines and written again, gives
// subfields that come back unchanged from a second read and write.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "msgbase/jam_format.h"
#include "msgbase/jam_kludges.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  kv::JamMessageHeader h;
  std::string error;
  if (!h.DecodeFrom(bytes, &error)) {
    Check(!error.empty());
    return 0;
  }
  const size_t used = h.EncodedSize();
  Check(used <= size);
  const std::vector<uint8_t> again = h.Encode();
  Check(std::equal(again.begin(), again.end(), data, data + used));

  // The bytes after the header stand for the message text.
  const std::string_view text(reinterpret_cast<const char*>(data) + used, size - used);
  const kv::JamControlText read = kv::ControlFromJam(h.subfields);
  const std::string full = std::string(text) + read.chain_lines;
  const kv::JamControl written = kv::ControlToJam(read.control, full);
  Check(written.text_length <= full.size());

  const kv::JamControlText reread = kv::ControlFromJam(written.subfields);
  const std::string body(full.substr(0, written.text_length));
  const kv::JamControl rewritten = kv::ControlToJam(reread.control, body + reread.chain_lines);
  Check(rewritten.text_length == written.text_length);
  Check(rewritten.subfields == written.subfields);
  return 0;
}
