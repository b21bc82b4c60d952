// Stand-ins for members built on other branches, so that this branch
// links on its own. Removed at merge.

#include "config/area_store.h"

namespace kv {

size_t AreaIndex::Append(const AreaIndexEntry& e) {
  if (blocks_.empty() || blocks_.back().size() == block_size_) {
    blocks_.emplace_back();
    blocks_.back().reserve(block_size_);
  }
  blocks_.back().push_back(e);
  return count_++;
}

}  // namespace kv
