#pragma once

// The pieces that walk and rewrite whole Squish areas share: reading the
// index and the frames of an open area through buffers (an area is read in
// a few large reads, not one per message), writing a new data or index
// file through a buffer whose bytes can still be corrected after they were
// put (a frame header whose length is known only at the end of its frame),
// and the files that stand aside while an area is rewritten ("._qd",
// "._qi") or are kept after it ("<path>.kept.sqd", ...).
//
// Memory: each reader and writer holds one buffer of a fixed size,
// whatever the size of the area.
//
// Errors: read and write errors are fatal (7, 11); a rename that fails is
// fatal error 13; a file that cannot be created is fatal error 2. A frame
// that is not where the index says is a false result, never an exception.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "msgbase/squish_format.h"
#include "run/files.h"

namespace kv {

// Reads the index records of an area in order, a block at a time.
class IndexReader {
 public:
  explicit IndexReader(File& sqi) : sqi_(sqi) {}
  // The record at `pos`; an empty record (offset 0) past the end of the
  // file.
  SquishIndexRecord At(uint32_t pos);

 private:
  static constexpr uint32_t kBlock = 4096;
  File& sqi_;
  uint32_t start_ = 0;
  uint32_t count_ = 0;  // records held
  bool loaded_ = false;
  std::vector<SquishIndexRecord> records_;
};

// Reads byte ranges of a data file through a read-ahead buffer, so that
// frames that follow each other on disk cost one read per buffer.
class FrameReader {
 public:
  static constexpr size_t kBufferSize = 256 * 1024;

  explicit FrameReader(File& sqd) : sqd_(sqd) {}
  // Up to `n` bytes (at most kBufferSize) at `offset`; fewer when the file
  // ends first. The view is valid until the next call.
  std::string_view Read(uint64_t offset, size_t n);

 private:
  File& sqd_;
  std::vector<char> buf_;
  uint64_t start_ = 0;
  size_t len_ = 0;
};

// The frame header of the message frame at `offset` and the bytes of its
// stored header (valid until the next read), through `reader`. False when
// they cannot be those of a message: a frame that starts inside the base
// header, runs past the end of the file, has a wrong signature or is a
// freed frame.
bool ReadMessageFrame(FrameReader& reader, uint32_t offset, SquishFrameHeader* frame,
                      std::string_view* header);
// The same with the stored header decoded.
bool ReadStoredHeaders(FrameReader& reader, uint32_t offset, SquishFrameHeader* frame,
                       SquishMessageHeader* header);
// The date-arrived stamp in the bytes of a stored header.
uint32_t StoredArrival(std::string_view header);

// A file written from its start through a buffer. Bytes already put can be
// written again (Patch) while they are in the buffer or, later, in the
// file.
class BufferedOut {
 public:
  static constexpr size_t kBufferSize = 256 * 1024;

  explicit BufferedOut(File& f) : f_(f) {}
  // The offset of the next byte put.
  uint64_t offset() const { return flushed_ + buf_.size(); }
  void Put(std::string_view bytes);
  void Put(const std::vector<uint8_t>& bytes) {
    Put(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  // Replaces the bytes at `at` (which were put already).
  void Patch(uint64_t at, std::string_view bytes);
  void Patch(uint64_t at, const std::vector<uint8_t>& bytes) {
    Patch(at, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  // Writes what the buffer holds.
  void Drain();

 private:
  File& f_;
  std::string buf_;
  uint64_t flushed_ = 0;
};

// The files of an area while it stands aside: path + "._qd", path + "._qi".
std::string AsideData(const std::string& path);
std::string AsideIndex(const std::string& path);

// Puts the finished new base standing aside (path + "._qd", "._qi",
// written and flushed) in the place of the area's files so that ".sqd"
// and ".sqi" make one base at every moment: the old data file is hidden
// first (its header counts no messages), then the new index and last the
// new data file take their names. A run that ends between the steps
// leaves what the next opening of the area finishes
// (CompleteAsideRewrite). A rename that fails is fatal error 13.
void InstallAside(Files& files, const std::string& path);

// Removes the aside files of `path`, the data file first (a "._qi" left
// alone is never taken for a finished squash).
void RemoveAside(Files& files, const std::string& path);

// Gives the aside files of `path` names that say they hold messages that
// were not placed: path + ".kept" (or ".kept_1", ...) with the extensions
// ".sqd" and ".sqi", the data file first. Returns that base name (without
// extension); fatal error 13 when a rename fails. Files that do not exist
// are left out.
std::string KeepAside(Files& files, const std::string& path);

// Copies the area's ".sqd" and ".sqi" to path + ".kept" (or ".kept_1",
// ...) with those extensions, each copy flushed; returns that base name.
// The copies are created exclusively (fatal error 2 when that fails).
std::string CopyAside(Files& files, const std::string& path);

// The files of a base kept under the base name `kept`: its data file
// first, then its index.
std::vector<std::string> SquishKeptFiles(const std::string& kept);

}  // namespace kv
