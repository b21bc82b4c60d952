/*
 * Fetches a message's headers through a buffered reader and swaps the rewritten files of an area
 * into place. Frame header and stored header arrive in one read, and the stored part is then
 * decoded whole or only its arrival stamp is picked out. The swap hides the old data before the
 * first rename and syncs the directory after the last.
 */
#include "msgbase/squish_files.h"

#include <cerrno>
#include <vector>

#include "msgbase/squish_area.h"
#include "run/bytes.h"
#include "run/fatal.h"

namespace kv {

bool ReadMessageFrame(FrameReader& reader, uint32_t offset, SquishFrameHeader* frame,
                      std::string_view* header) {
  // An empty index slot has offset 0, so it is turned away here too.
  if (offset < SquishBaseHeader::kEncodedSize) return false;
  std::string_view raw = reader.Read(offset, kSquishMessageHeadersSize);
  if (raw.size() != kSquishMessageHeadersSize) return false;
  // A matching signature overwrites *frame, so a false result for a freed frame still leaves that
  // frame's header in it, with *header untouched.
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

// The caller supplies at least 172 bytes, since the stamp fills bytes 168 to 171.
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
    // An old data file that is short or has a header problem is left as it is, and the renames go
    // ahead all the same.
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
