/*
 * Loads the three files of a JAM base whole and walks the index, joining each record to its header
 * and text. The accessors of JamStored then work on the decoded subfields alone, without going
 * back to the files.
 */
#include "support/jam_reader.h"

#include <span>

#include "msgbase/jam_kludges.h"
#include "support/temp_dir.h"

namespace kv::test {

std::string JamStored::Field(JamSubfieldId id) const {
  for (const JamSubfield& f : header.subfields)
    if (f.Known() == id) return f.data;
  return {};
}

std::string JamStored::Control() const { return ControlFromJam(header.subfields).control; }

std::string JamStored::FullText() const {
  return text + ControlFromJam(header.subfields).chain_lines;
}

std::vector<JamStored> ReadJam(const std::string& path) {
  std::vector<JamStored> out;
  const std::vector<uint8_t> jhr = ReadBytes(path + ".jhr");
  const std::vector<uint8_t> jdt = ReadBytes(path + ".jdt");
  const std::vector<uint8_t> jdx = ReadBytes(path + ".jdx");
  JamBaseHeader base;
  if (!base.DecodeFrom(jhr)) return out;
  // An incomplete record at the end of the index is ignored.
  for (size_t i = 0; i + JamIndexRecord::kEncodedSize <= jdx.size();
       i += JamIndexRecord::kEncodedSize) {
    JamStored m;
    m.record.DecodeFrom(std::span<const uint8_t>(jdx).subspan(i));
    // The offset check keeps the subspan below inside the header file.
    if (m.record.empty() || m.record.hdr_offset >= jhr.size()) continue;
    if (!m.header.DecodeFrom(std::span<const uint8_t>(jhr).subspan(m.record.hdr_offset))) continue;
    // Counted by index position, so left-out records keep their numbers: with base number 1, the
    // third record is 3 even if the second is empty.
    m.number = base.base_msg_num + static_cast<uint32_t>(i / JamIndexRecord::kEncodedSize);
    m.offset = m.record.hdr_offset;
    // Added in 64 bits so that the sum cannot wrap. A message whose text lies past the end of the
    // file is still listed, with empty text.
    const uint64_t end = uint64_t{m.header.txt_offset} + m.header.txt_len;
    if (m.header.txt_len != 0 && end <= jdt.size())
      m.text.assign(jdt.begin() + m.header.txt_offset, jdt.begin() + static_cast<long>(end));
    out.push_back(std::move(m));
  }
  return out;
}

void KeepAreasIn(AreaStore& store, AreaFormat format) {
  for (size_t pos = 0; pos < store.index().size(); ++pos) {
    AreaRecord a = store.Read(pos);
    if (a.type == kNetArea || a.format == format) continue;
    a.format = format;
    // The record was changed in a local copy, so the store learns of it only here.
    store.Rewrite(pos, a);
  }
}

}  // namespace kv::test
