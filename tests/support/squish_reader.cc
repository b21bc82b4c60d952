/*
 * Follows the .sqi index into the .sqd file and copies out the messages it can reach. Records
 * whose offset is zero or too large, or whose frame header doesn't decode, are skipped, so the
 * list can be shorter than message_count.
 */
#include "support/squish_reader.h"

#include "support/temp_dir.h"

namespace kv::test {

std::vector<StoredMessage> ReadSquish(const std::string& path) {
  std::vector<StoredMessage> out;
  std::vector<uint8_t> sqd = ReadBytes(path + ".sqd");
  std::vector<uint8_t> sqi = ReadBytes(path + ".sqi");
  SquishBaseHeader base;
  if (!base.DecodeFrom(sqd)) return out;
  // Index records take 12 bytes, and a partial one at the end is ignored: 30 bytes give at most
  // two.
  for (size_t i = 0; i + 12 <= sqi.size() && i / 12 < base.message_count; i += 12) {
    SquishIndexRecord rec;
    rec.DecodeFrom(std::span<const uint8_t>(sqi).subspan(i));
    if (rec.frame_offset == 0 || rec.frame_offset + 28 + 238 > sqd.size()) continue;
    std::span<const uint8_t> at = std::span<const uint8_t>(sqd).subspan(rec.frame_offset);
    SquishFrameHeader frame;
    if (!frame.DecodeFrom(at)) continue;
    StoredMessage m;
    m.unique_id = rec.unique_id;
    m.header.DecodeFrom(at.subspan(28));
    // message_length includes the 238-byte message header: a frame at 256 with length 300 has its
    // body from 522 up to 584, 62 bytes.
    size_t body = rec.frame_offset + 28 + 238;
    size_t end = rec.frame_offset + 28 + frame.message_length;
    if (end > sqd.size()) end = sqd.size();
    std::string rest(sqd.begin() + static_cast<long>(body), sqd.begin() + static_cast<long>(end));
    size_t ctl = frame.control_length < rest.size() ? frame.control_length : rest.size();
    m.control = rest.substr(0, ctl);
    while (!m.control.empty() && m.control.back() == '\0') m.control.pop_back();
    m.text = rest.substr(ctl);
    while (!m.text.empty() && m.text.back() == '\0') m.text.pop_back();
    out.push_back(m);
  }
  return out;
}

}  // namespace kv::test
