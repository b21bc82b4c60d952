#pragma once

// What the rewrites of whole areas share, whatever the format: reading
// byte ranges of a file in order through a read-ahead buffer (an area is
// read in a few large reads, not one per message), writing a new file from
// its start through a buffer whose bytes can still be corrected after they
// were put (a header whose lengths are known only at the end of its
// message), the control block that a purge copy of a message stores, and
// the files of a base that stand aside while it is rewritten or are kept
// after it (path + ".kept" with the base's own extensions).
//
// Memory: each reader and writer holds one buffer of a fixed size,
// whatever the size of the area.
//
// Errors: read and write errors are fatal (7, 11); a rename that fails is
// fatal error 13; a file that cannot be created is fatal error 2.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "msgbase/message_base.h"
#include "run/files.h"

namespace kv {

// Reads the fixed-size records of an index file in order, `kBlock` at a
// time. `Record` has kEncodedSize and DecodeFrom; a default-constructed
// one is an empty record, the one given past the end of the file.
template <typename Record, uint32_t kBlock>
class RecordReader {
 public:
  explicit RecordReader(File& file) : file_(file) {}
  // The record at `pos`.
  Record At(uint32_t pos) {
    if (!loaded_ || pos < start_ || pos - start_ >= count_) {
      constexpr size_t kRec = Record::kEncodedSize;
      bytes_.resize(size_t{kBlock} * kRec);
      start_ = pos / kBlock * kBlock;
      const size_t got = file_.PRead(uint64_t{start_} * kRec, bytes_.data(), bytes_.size());
      count_ = static_cast<uint32_t>(got / kRec);
      records_.resize(count_);
      for (uint32_t i = 0; i < count_; ++i)
        records_[i].DecodeFrom(std::span<const uint8_t>(bytes_).subspan(size_t{i} * kRec, kRec));
      loaded_ = true;
    }
    if (pos - start_ >= count_) return Record();
    return records_[pos - start_];
  }

 private:
  File& file_;
  uint32_t start_ = 0;
  uint32_t count_ = 0;  // records held
  bool loaded_ = false;
  std::vector<uint8_t> bytes_;
  std::vector<Record> records_;
};

// Reads byte ranges of a file through a read-ahead buffer, so that records
// that follow each other on disk cost one read per buffer.
class FrameReader {
 public:
  static constexpr size_t kBufferSize = 256 * 1024;

  explicit FrameReader(File& file) : file_(file) {}
  // Up to `n` bytes (at most kBufferSize) at `offset`; fewer when the file
  // ends first. The view is valid until the next call.
  std::string_view Read(uint64_t offset, size_t n);

 private:
  File& file_;
  std::vector<char> buf_;
  uint64_t start_ = 0;
  size_t len_ = 0;
};

// A file written from its start through a buffer. Bytes already put can be
// written again (Patch) while they are in the buffer or, later, in the
// file, and the end can be moved back over bytes put last (Rewind).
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
  // The next byte goes to `at` (at most offset()): what was put from there
  // on is dropped, or overwritten in the file by what comes next. The file
  // is cut to its end by Finish.
  void Rewind(uint64_t at);
  // Writes what the buffer holds.
  void Drain();
  // Drains and cuts the file where the bytes put end (after a Rewind over
  // bytes written already).
  void Finish();

 private:
  File& f_;
  std::string buf_;
  uint64_t flushed_ = 0;
  bool rewound_in_file_ = false;
};

// A purge copy keeps these attribute bits of a message: Private,
// Received, Sent, Local, Direct (and its scan word).
inline constexpr uint32_t kRewriteMask = 0x050D;

// The control block (with its NUL) that a purge copy of a message of
// `area` stores, made from the stored control block `control` (without
// NUL) of a message whose scan word is `saved_scanned`, under the strip
// condition `strip`. A block of plain kludge lines is kept byte for byte;
// anything else goes through the control-line parser and the write path's
// rules, as a rewrite through the write path would.
std::string RewrittenControl(const MessageBase& base, const AreaRecord& area,
                             std::string_view control, uint16_t saved_scanned, bool strip);

// One file of a base: the extension it has while it stands aside (the new
// files of a rewrite) and the one it has in the area and in kept copies.
struct AsideFile {
  std::string_view aside;
  std::string_view base;
};
using AsideFiles = std::span<const AsideFile>;

// Whether any of the files stands aside beside `path`.
bool AnyAside(Files& files, const std::string& path, AsideFiles set);
// Removes the files that stand aside, in the order of the set.
void RemoveAsideFiles(Files& files, const std::string& path, AsideFiles set);
// The first of path + ".kept", ".kept_1", ... under which no file of the
// set exists.
std::string FreeKeptName(Files& files, const std::string& path, AsideFiles set);
// Gives the files that stand aside a free kept name with their base
// extensions (never replacing a file), in the order of the set; returns
// that name.
std::string KeepAsideFiles(Files& files, const std::string& path, AsideFiles set);
// Copies the area's files (path + base extension) under a free kept name,
// each copy created exclusively and flushed; files that do not exist are
// left out. Returns that name.
std::string CopyBaseFiles(Files& files, const std::string& path, AsideFiles set);
// The files of the set kept under the name `kept`.
std::vector<std::string> KeptNames(const std::string& kept, AsideFiles set);

}  // namespace kv
