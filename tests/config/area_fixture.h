#pragma once

// A configuration reader in a temporary program directory, fed one line at
// a time: the line is written to a file, read with the line reader, its
// keyword skipped, and the rest handed to one of the line functions.

#include <gtest/gtest.h>

#include <string>

#include "config/area_store.h"
#include "config/config.h"
#include "config/line_reader.h"
#include "config/reader_state.h"
#include "run/run.h"
#include "support/temp_dir.h"

namespace kv::test {

class ConfigLines {
 public:
  ConfigLines() {
    run.program_dir = dir.path();
    run.files.set_program_dir(dir.path());
    store.Open(run.files, run.config_files, run.cl.stop_when_busy, dir / "kelvane.cfg");
  }

  // Feeds one line; `fn(reader, line_reader)` reads what follows the
  // keyword.
  template <class Fn>
  void Feed(const std::string& line, Fn fn) {
    const std::string path = dir / "line.cfg";
    WriteFile(path, line + "\r\n");
    File f = run.files.OpenExisting(path, Files::kReadOnly);
    LineReader lr(f, kMainChunk, path);
    lr.set_warnings(false);
    ASSERT_TRUE(lr.NextLine()) << line;
    lr.NextWord();
    fn(reader, lr);
  }

  void Area(const std::string& line, int16_t type) {
    Feed(line, [type](ConfigReader& r, LineReader& lr) { ReadAreaLine(r, lr, type); });
  }
  void Link(const std::string& line, bool manager = false) {
    Feed(line, [manager](ConfigReader& r, LineReader& lr) { ReadLinkLine(r, lr, manager); });
  }
  void Address(const std::string& line) { Feed(line, ReadAddressLine); }

  // The areas stored so far, loaded the way the loader does after reading.
  std::vector<AreaRecord> StoredAreas() {
    store.LoadIndex(256);
    std::vector<AreaRecord> out;
    for (size_t i = 0; i < store.index().size(); ++i) out.push_back(store.Read(i));
    return out;
  }

  TempDir dir;
  Run run;
  Config cfg;
  AreaStore store;
  ConfigReader reader{run.io(), run.addresses, run.cl.eight_char_names, cfg, store, File(), 0};
};

inline  // "2:5020/1.0x" style summary of an area's links with their marks.
    std::string
    Links(const AreaRecord& a) {
  std::string out;
  for (const AddressEntry& e : a.links) {
    if (!out.empty()) out += ' ';
    out += ToString(e.address);
    if (e.read_only) out += 'x';
    if (e.passive) out += 'y';
    if (e.locked) out += 'z';
  }
  return out;
}

}  // namespace kv::test
