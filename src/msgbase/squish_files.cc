#include "msgbase/squish_files.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "msgbase/area_rewrite.h"
#include "msgbase/squish_area.h"
#include "run/bytes.h"
#include "run/fatal.h"

namespace kv {

SquishIndexRecord IndexReader::At(uint32_t pos) {
  if (!loaded_ || pos < start_ || pos - start_ >= count_) {
    constexpr size_t kRec = SquishIndexRecord::kEncodedSize;
    std::vector<uint8_t> bytes(size_t{kBlock} * kRec);
    start_ = pos / kBlock * kBlock;
    size_t got = sqi_.PRead(uint64_t{start_} * kRec, bytes.data(), bytes.size());
    count_ = static_cast<uint32_t>(got / kRec);
    records_.resize(count_);
    for (uint32_t i = 0; i < count_; ++i)
      records_[i].DecodeFrom(std::span<const uint8_t>(bytes).subspan(i * kRec, kRec));
    loaded_ = true;
  }
  if (pos - start_ >= count_) return SquishIndexRecord();
  return records_[pos - start_];
}

bool ReadMessageFrame(FrameReader& reader, uint32_t offset, SquishFrameHeader* frame,
                      std::string_view* header) {
  if (offset < SquishBaseHeader::kEncodedSize) return false;
  std::string_view raw = reader.Read(offset, kSquishMessageHeadersSize);
  if (raw.size() != kSquishMessageHeadersSize) return false;
  if (!frame->DecodeFrom(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(raw.data()), raw.size())))
    return false;
  // An index record that points at a freed frame names a message that is gone.
  if (frame->frame_type != SquishFrameHeader::kTypeMessage) return false;
  *header = raw.substr(SquishFrameHeader::kEncodedSize);
  return true;
}

bool ReadStoredHeaders(FrameReader& reader, uint32_t offset, SquishFrameHeader* frame,
                       SquishMessageHeader* header) {
  std::string_view raw;
  if (!ReadMessageFrame(reader, offset, frame, &raw)) return false;
  return header->DecodeFrom(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()));
}

uint32_t StoredArrival(std::string_view header) {
  return DecodeU32(reinterpret_cast<const uint8_t*>(header.data()) +
                   SquishMessageHeader::kDateArrivedOffset);
}

std::string AsideData(const std::string& path) { return path + std::string(kAsideDataExt); }
std::string AsideIndex(const std::string& path) { return path + std::string(kAsideIndexExt); }

void InstallAside(Files& files, const std::string& path) {
  const std::string sqd_path = path + ".sqd";
  if (File sqd = files.OpenExisting(sqd_path, Files::kReadWrite); sqd.is_open()) {
    uint8_t buf[SquishBaseHeader::kEncodedSize] = {};
    SquishBaseHeader h;
    if (sqd.PRead(0, buf, sizeof buf) == sizeof buf && h.DecodeFrom(buf) &&
        BaseHeaderProblem(h, sqd.Length()).empty()) {
      const std::vector<uint8_t> hidden = HiddenHeader(h).Encode();
      sqd.PWrite(0, hidden.data(), hidden.size());
      sqd.Flush();
    }
    sqd.Close();
  }
  for (const auto& [from, to] :
       {std::pair{AsideIndex(path), path + ".sqi"}, std::pair{AsideData(path), sqd_path}}) {
    if (files.io().Rename(from.c_str(), to.c_str()) != 0)
      RaiseFatal(FatalCode::kRenameMove, from, errno);
  }
  // The new names are on disk before anything counts on them.
  files.SyncDirectoryOf(sqd_path);
}

void RemoveAside(Files& files, const std::string& path) {
  RemoveAsideFiles(files, path, kSquishAsideFiles);
}

}  // namespace kv
