#pragma once

// The areas as the Echo Manager sees them: the area index of the run, a
// lookup by tag that costs the same whatever the number of areas, the
// order in which lists walk the areas (sorting changes it for the rest of
// the run, never the index itself, whose order the scan and the
// statistics rely on), and the group tests.
//
// Errors: reading a record or a description ends the run as the area
// store does (fatal 7); an unknown tag is -1.

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/area_store.h"
#include "config/config.h"

namespace kv {

// The state of an area for one link, in the order of its names.
enum class AreaState : int { kActive = 0, kUnlinked, kRestricted, kPassive, kReadOnly };
std::string_view AreaStateName(AreaState s);

// True when the group character occurs in `groups`; letter case is
// ignored with GroupsIgnoreCase.
bool HasGroup(const Config& cfg, std::string_view groups, char group);

// The list orders: the index order, by tag, by group then tag.
enum class ListOrder { kIndex, kByTag, kByGroup };

class AreaCatalog {
 public:
  AreaCatalog(const Config& cfg, AreaStore& store) : cfg_(cfg), store_(store) {}

  size_t size() const { return store_.index().size(); }
  const AreaIndexEntry& entry(size_t pos) const { return store_.index()[pos]; }
  AreaIndexEntry& mutable_entry(size_t pos) { return store_.index()[pos]; }
  bool IsEcho(size_t pos) const { return entry(pos).type == kEchoArea; }

  // The first area of the index whose tag equals `tag` (letter case
  // ignored), or -1.
  long Find(std::string_view tag);
  AreaRecord Record(size_t pos) { return store_.Read(pos); }
  // The area's own description, empty when it has none.
  std::string Description(size_t pos) { return store_.Description(pos); }

  // The areas in list order, after sorting them when `order` asks for it
  // (a sort stays for the rest of the run; equal keys keep their order).
  const std::vector<size_t>& Ordered(ListOrder order);

 private:
  // Takes in the areas appended to the index since the last call
  // (AutoCreate adds areas during the run).
  void Refresh();

  const Config& cfg_;
  AreaStore& store_;
  std::unordered_map<std::string, size_t> by_tag_;  // upper-case tag -> first position
  std::vector<size_t> order_;
  size_t known_ = 0;
};

}  // namespace kv
