/*
 * Builds a tag lookup and a walking order over the run's area index. Both hold index positions
 * rather than entries, so the index keeps its own order while the lists are sorted. Find and
 * Ordered call Refresh first, which takes in what was appended since the last call and counts it
 * in known_. This holds only while the index grows at its end and the tags already taken in stay
 * the same.
 */
#include "manager/areas.h"

#include <algorithm>
#include <array>

#include "run/text.h"

namespace kv {
namespace {

constexpr std::array<std::string_view, 5> kStateNames = {"Active", "Unlinked", "Restricted",
                                                         "Passive", "ReadOnly"};

// Tags compare without regard to letter case.
bool TagLess(const std::string& a, const std::string& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const char ca = AsciiUpper(a[i]);
    const char cb = AsciiUpper(b[i]);
    if (ca != cb) return static_cast<unsigned char>(ca) < static_cast<unsigned char>(cb);
  }
  return a.size() < b.size();
}

}  // namespace

std::string_view AreaStateName(AreaState s) { return kStateNames[static_cast<size_t>(s)]; }

bool HasGroup(const Config& cfg, std::string_view groups, char group) {
  if (!cfg.groups_ignore_case) return groups.find(group) != std::string_view::npos;
  const char g = AsciiUpper(group);
  return std::any_of(groups.begin(), groups.end(), [g](char c) { return AsciiUpper(c) == g; });
}

void AreaCatalog::Refresh() {
  const AreaIndex& index = store_.index();
  if (known_ == index.size()) return;
  by_tag_.reserve(index.size());
  order_.reserve(index.size());
  for (; known_ < index.size(); ++known_) {
    // A tag that occurs twice keeps its first position, because try_emplace leaves an existing key
    // alone.
    by_tag_.try_emplace(ToUpper(index[known_].tag), known_);
    order_.push_back(known_);
  }
}

long AreaCatalog::Find(std::string_view tag) {
  Refresh();
  auto it = by_tag_.find(ToUpper(tag));
  return it == by_tag_.end() ? -1 : static_cast<long>(it->second);
}

const std::vector<size_t>& AreaCatalog::Ordered(ListOrder order) {
  Refresh();
  const AreaIndex& index = store_.index();
  if (order == ListOrder::kByTag) {
    std::stable_sort(order_.begin(), order_.end(),
                     [&](size_t a, size_t b) { return TagLess(index[a].tag, index[b].tag); });
  } else if (order == ListOrder::kByGroup) {
    const bool fold = cfg_.groups_ignore_case;
    auto group = [&](size_t p) {
      const char g = index[p].group;
      return static_cast<unsigned char>(fold ? AsciiUpper(g) : g);
    };
    std::stable_sort(order_.begin(), order_.end(), [&](size_t a, size_t b) {
      if (group(a) != group(b)) return group(a) < group(b);
      return TagLess(index[a].tag, index[b].tag);
    });
  }
  // kIndex sorts nothing, so after an earlier sort it returns that order, with newer areas at the
  // end. The reference is to order_ itself: another call may reorder it during a walk.
  return order_;
}

}  // namespace kv
