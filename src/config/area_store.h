#pragma once

// Where the areas of a run live: the full area records in the area work
// file (.cfa), one 85-byte index record per area in the area index file
// (.cfi), descriptions (.cfd) and file directories (.cfp) as NUL-terminated
// texts, and archiver records (.cfc). All five sit beside the configuration
// file, are emptied at load and deleted by the exit routine. The area work
// file is held with an exclusive lock for the whole run: it is the token
// that keeps a second run from working on the same configuration.
//
// The index is also held in memory, in blocks of 2^AreaBuffer records; an
// area is addressed by its position in the index.
//
// Errors: a work file that can be neither opened nor created is fatal error
// 2; another run holding the area work file is fatal error 14 (or a wait
// with -w); read and write errors are fatal (7, 11); an unknown tag is -1.

#include <cstdint>
#include <list>
#include <span>
#include <string>
#include <vector>

#include "config/config.h"
#include "run/files.h"
#include "run/run.h"
#include "run/text.h"

namespace kv {

inline constexpr size_t kAreaIndexRecordSize = 85;

std::vector<uint8_t> EncodeAreaIndexEntry(const AreaIndexEntry& e);
bool DecodeAreaIndexEntry(std::span<const uint8_t> bytes, AreaIndexEntry* e);
// The area record followed by its link entries.
std::vector<uint8_t> EncodeAreaRecord(const AreaRecord& a);
// Decodes a record from the front of `bytes`; *consumed tells its length.
bool DecodeAreaRecord(std::span<const uint8_t> bytes, AreaRecord* a, size_t* consumed);

class AreaIndex {
 public:
  void set_block_size(size_t n) { block_size_ = n; }
  size_t block_size() const { return block_size_; }
  size_t size() const { return count_; }
  AreaIndexEntry& operator[](size_t pos) { return blocks_[pos / block_size_][pos % block_size_]; }
  const AreaIndexEntry& operator[](size_t pos) const {
    return blocks_[pos / block_size_][pos % block_size_];
  }
  // Appends to the last block, starting a new one when it is full.
  size_t Append(const AreaIndexEntry& e);
  // The first area whose tag equals `tag` (letter case ignored), or -1.
  // Tags are looked up by hash: a toss asks for every message.
  long Find(std::string_view tag) const;
  size_t blocks() const { return blocks_.size(); }
  void clear() {
    blocks_.clear();
    table_.clear();
    count_ = 0;
  }

 private:
  // A place of the tag table: part of the tag's hash, to pass over most
  // other tags without reading their entries, and the position plus one
  // (0: free).
  struct TagSlot {
    uint32_t check = 0;
    uint32_t pos_plus_one = 0;
  };
  // Where `tag` is in the table, or the free place where it would go.
  size_t Probe(std::string_view tag, size_t hash) const;
  void AddTag(size_t pos);

  size_t block_size_ = 256;
  size_t count_ = 0;
  std::vector<std::vector<AreaIndexEntry>> blocks_;
  // The first position of each tag, by its case-blind hash, in one flat
  // table at most half full. The tags themselves stay in the entries: a
  // toss asks for a tag for every message, and with a thousand areas a
  // table of a node per tag does not stay in the processor's caches.
  std::vector<TagSlot> table_;
};

class AreaStore {
 public:
  // Creates (or empties) the five work files beside `config_path` and
  // registers them in `exit_files` (the run's configuration work files)
  // for deletion at exit. A second run that finds the area work file held
  // stops with fatal error 14 when `stop_when_busy`, else (-w) waits.
  void Open(Files& files, std::list<Run::ExitFile>& exit_files, bool stop_when_busy,
            const std::string& config_path);
  // Empties the work files and the index, which the run keeps holding, for
  // a configuration read again.
  void Reset();
  // The work file names: the configuration file's name with its extension
  // (from the last ".") replaced.
  static std::string WorkFileName(const std::string& config_path, const char* ext);

  // Stores a new area: its record and links in the area work file, the
  // description and file directory texts, the index record; returns the
  // new index entry (not yet in the in-memory index during reading).
  AreaIndexEntry Store(AreaRecord& area, std::string_view description, std::string_view file_dir);
  // Loads the area index file into memory (after the configuration has
  // been read).
  void LoadIndex(size_t block_size);
  // Gives the area at `pos` a new record (its links changed during the
  // run): written at the end of the area work file, the index pointed at
  // it.
  void Rewrite(size_t pos, const AreaRecord& area);
  // Stores a new area and appends it to the in-memory index (AutoCreate);
  // returns its position.
  size_t Add(AreaRecord& area, std::string_view description, std::string_view file_dir);

  AreaIndex& index() { return index_; }
  const AreaIndex& index() const { return index_; }
  // The full record of the area at `pos`.
  AreaRecord Read(size_t pos);
  AreaRecord ReadAt(uint32_t record_pos);
  std::string Description(size_t pos);
  std::string FileDir(const AreaRecord& a);

  // The archiver work file (compress.cfg records).
  File& archivers() { return *cfc_; }

 private:
  std::string ReadText(File& f, uint32_t pos, uint32_t len);

  File* cfa_ = nullptr;
  File* cfi_ = nullptr;
  File* cfd_ = nullptr;
  File* cfp_ = nullptr;
  File* cfc_ = nullptr;
  AreaIndex index_;
};

}  // namespace kv
