#pragma once

// The IN command: bundles in the inbound directories are unpacked, the
// packets found are tossed oldest first, bad packets are renamed for the
// sysop, and the pass is repeated while new packets keep turning up.

#include <cstdint>
#include <string>
#include <vector>

#include "inbound/toss.h"

namespace kv {

// Runs IN (with the toss-and-scan flag of the toss state when OUT was
// given too).
void RunIn(Toss& toss);

// One inbound file found by a directory search.
struct InboundFile {
  std::string path;
  uint32_t stamp = 0;  // DOS date in the high 16 bits, time in the low 16
  InboundKind kind = InboundKind::kInbound;
};

// Sorts oldest first; entries with equal stamps keep their order.
void SortOldestFirst(std::vector<InboundFile>& files);

// The day masks of ArcMail bundles ("*.mo?" ... "*.su?") with the
// ExtensionShift variants, in the order they are tried.
std::vector<std::string> BundleMasks(unsigned extension_shift);

}  // namespace kv
