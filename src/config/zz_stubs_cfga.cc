// Stand-ins for the area and link code that is built on another branch,
// so that this branch links and its tests run. Removed when the branches
// are merged.

#include "config/area_store.h"
#include "config/reader_state.h"

namespace kv {

void ReadAreaLine(ConfigReader&, LineReader&, int16_t) {}
void ReadLinkLine(ConfigReader&, LineReader&, bool) {}

// Enough of an Address line for the reader's tests: the first address
// added becomes the main address and the running default.
void ReadAddressLine(ConfigReader& r, LineReader& lr) {
  FtnAddress a = r.run.addresses.Parse(lr.NextWord());
  if (a.empty()) return;
  bool first = r.cfg.addresses.empty();
  r.cfg.addresses.Add(a);
  if (first) r.run.addresses.set_default_address(a);
}

void ReadAreaAliasLine(ConfigReader&, LineReader&) {}
void ReadGroupNameLine(ConfigReader&, LineReader&) {}
void ReadMakeAreaListLine(ConfigReader&, LineReader&) {}
std::string AreaListLine(const Config&, const AreaRecord&, std::string_view) { return {}; }
std::string LinkLineNormalForm(const LinkRecord&) { return {}; }

std::string AreaStore::WorkFileName(const std::string& config_path, const char* ext) {
  size_t slash = config_path.rfind('/');
  size_t dot = config_path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
    return config_path + ext;
  return config_path.substr(0, dot) + ext;
}

void AreaStore::Open(Run& run, const std::string& config_path) {
  File** slots[] = {&cfa_, &cfi_, &cfd_, &cfp_, &cfc_};
  const char* exts[] = {".cfa", ".cfi", ".cfd", ".cfp", ".cfc"};
  for (size_t i = 0; i < 5; ++i) {
    std::string path = WorkFileName(config_path, exts[i]);
    run.config_files.push_back({run.files.OpenOrCreate(path, true), path});
    *slots[i] = &run.config_files.back().file;
  }
}

void AreaStore::LoadIndex(size_t block_size) {
  index_.clear();
  index_.set_block_size(block_size);
}

AreaRecord AreaStore::Read(size_t) { return AreaRecord(); }

}  // namespace kv
