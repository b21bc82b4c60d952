/*
 * Builds CRC-framed journal records and reads them back. Writers append to one growing byte
 * vector, where BeginFrame leaves a zero length that EndFrame fills in. ShapeOf judges how a file
 * begins; FrameReader walks the records without copying, so its payload spans last only as long as
 * the caller's bytes.
 */
#include "msgbase/journal_format.h"

#include <algorithm>

#include "run/bytes.h"
#include "run/crc32.h"

namespace kv::journal_format {

FileShape ShapeOf(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return FileShape::kEmpty;
  const std::vector<uint8_t> header = FileHeader();
  const size_t n = std::min(bytes.size(), header.size());
  // Three bytes "KVJ" give kTorn whichever magic was being written: the two differ only in the
  // fourth byte.
  if (std::equal(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n), header.begin()))
    return n == header.size() ? FileShape::kFramed : FileShape::kTorn;
  if (bytes.size() >= 4 && DecodeU32(bytes.data()) == kLegacyMagic) return FileShape::kLegacy;
  return FileShape::kForeign;
}

std::vector<uint8_t> FileHeader() {
  std::vector<uint8_t> h;
  ByteWriter w(h);
  w.U32(kFileMagic);
  w.U16(kVersion);
  w.U16(0);
  return h;
}

void AppendFrame(std::vector<uint8_t>& out, JournalKind kind, std::span<const uint8_t> payload) {
  const size_t start = BeginFrame(out, kind);
  ByteWriter(out).Bytes(payload);
  EndFrame(out, start);
}

size_t BeginFrame(std::vector<uint8_t>& out, JournalKind kind) {
  const size_t start = out.size();
  ByteWriter w(out);
  w.U8(static_cast<uint8_t>(kind));
  w.U32(0);
  return start;
}

void EndFrame(std::vector<uint8_t>& out, size_t start) {
  // With a 10-byte payload the frame is 15 bytes long here, so 10 is stored, before the CRC that
  // covers it.
  EncodeU32(out.data() + start + 1, static_cast<uint32_t>(out.size() - start - kFrameHeaderSize));
  const uint32_t crc = Crc32Update(0, std::span<const uint8_t>(out).subspan(start));
  ByteWriter(out).U32(crc);
}

bool FrameReader::Next(uint8_t* kind, std::span<const uint8_t>* payload) {
  const std::span<const uint8_t> rest = bytes_.subspan(pos_);
  if (rest.empty()) {
    end_ = FrameEnd::kClean;
    return false;
  }
  if (rest.size() < kFrameHeaderSize) {
    end_ = FrameEnd::kTorn;
    return false;
  }
  const uint32_t length = DecodeU32(rest.data() + 1);
  // Tested before the size, so an oversized length counts as damage, not as a torn tail.
  if (length > kMaxPayload) {
    end_ = FrameEnd::kDamaged;
    return false;
  }
  const size_t whole = kFrameHeaderSize + length + kFrameTrailerSize;
  if (rest.size() < whole) {
    end_ = FrameEnd::kTorn;
    return false;
  }
  const size_t body = kFrameHeaderSize + length;
  if (Crc32Update(0, rest.first(body)) != DecodeU32(rest.data() + body)) {
    end_ = FrameEnd::kDamaged;
    return false;
  }
  *kind = rest[0];
  *payload = rest.subspan(kFrameHeaderSize, length);
  // Failures return earlier, leaving pos() at the end of the last whole record.
  pos_ += whole;
  return true;
}

}  // namespace kv::journal_format
