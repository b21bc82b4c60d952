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

std::string_view FrameReader::Read(uint64_t offset, size_t n) {
  n = std::min(n, kBufferSize);
  if (offset < start_ || offset + n > start_ + len_) {
    buf_.resize(kBufferSize);
    start_ = offset;
    len_ = sqd_.PRead(offset, buf_.data(), buf_.size());
  }
  size_t from = static_cast<size_t>(offset - start_);
  return std::string_view(buf_.data() + from, std::min(n, len_ - from));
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

void BufferedOut::Put(std::string_view bytes) {
  buf_.append(bytes);
  if (buf_.size() >= kBufferSize) Drain();
}

void BufferedOut::Patch(uint64_t at, std::string_view bytes) {
  if (at >= flushed_) {
    // Still in the buffer.
    size_t from = static_cast<size_t>(at - flushed_);
    buf_.replace(from, bytes.size(), bytes);
    return;
  }
  f_.PWrite(at, bytes.data(), bytes.size());
}

void BufferedOut::Drain() {
  if (buf_.empty()) return;
  f_.PWrite(flushed_, buf_.data(), buf_.size());
  flushed_ += buf_.size();
  buf_.clear();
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
  files.Remove(AsideData(path));
  files.Remove(AsideIndex(path));
}

namespace {

std::string FreeKeptName(Files& files, const std::string& path) {
  std::string kept = path + ".kept";
  for (unsigned n = 1; files.Exists(kept + ".sqd") || files.Exists(kept + ".sqi"); ++n)
    kept = path + ".kept_" + std::to_string(n);
  return kept;
}

}  // namespace

std::string KeepAside(Files& files, const std::string& path) {
  const std::string kept = FreeKeptName(files, path);
  const std::pair<std::string, std::string> moves[] = {{AsideData(path), kept + ".sqd"},
                                                       {AsideIndex(path), kept + ".sqi"}};
  for (const auto& [from, to] : moves) {
    if (!files.Exists(from)) continue;
    if (files.io().RenameNoReplace(from.c_str(), to.c_str()) != 0)
      RaiseFatal(FatalCode::kRenameMove, from, errno);
  }
  return kept;
}

std::string CopyAside(Files& files, const std::string& path) {
  const std::string kept = FreeKeptName(files, path);
  for (const char* ext : {".sqd", ".sqi"}) {
    File from = files.TryOpenRead(path + ext);
    if (!from.is_open()) continue;
    const std::string to_path = kept + ext;
    const int fd = files.io().Open(to_path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
    if (fd < 0) RaiseFatal(FatalCode::kOpenCreate, to_path, errno);
    File to(files, fd, to_path);
    std::vector<char> buf(256 * 1024);
    for (uint64_t at = 0;;) {
      const size_t got = from.PRead(at, buf.data(), buf.size());
      if (got == 0) break;
      to.PWrite(at, buf.data(), got);
      at += got;
    }
    to.Flush();
    to.Close();
  }
  return kept;
}

std::vector<std::string> SquishKeptFiles(const std::string& kept) {
  return {kept + ".sqd", kept + ".sqi"};
}

// ---- the same for an area, whatever its format (every area is a Squish
// base today)

bool HasAsideFiles(Files& files, const AreaRecord& area) {
  return files.Exists(AsideData(area.path)) || files.Exists(AsideIndex(area.path));
}

void RemoveAside(Files& files, const AreaRecord& area) { RemoveAside(files, area.path); }

std::string KeepAside(Files& files, const AreaRecord& area) { return KeepAside(files, area.path); }

std::string CopyAside(Files& files, const AreaRecord& area) { return CopyAside(files, area.path); }

std::vector<std::string> KeptFileNames(const AreaRecord&, const std::string& kept) {
  return SquishKeptFiles(kept);
}

}  // namespace kv
