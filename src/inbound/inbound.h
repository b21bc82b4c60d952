#pragma once

// The IN command: bundles in the inbound directories are unpacked, the
// packets found are tossed oldest first, bad packets are renamed for the
// sysop, and the pass is repeated while new packets keep turning up.

#include <cstdint>
#include <string>
#include <vector>

#include "inbound/toss.h"
#include "outbound/archives.h"
#include "outbound/packets.h"
#include "outbound/packing.h"

namespace kv {

// What the IN command hands to the outbound side; either may be absent.
struct TossOutbound {
  // The run's open-packet list: the packets waiting in the outbound are
  // loaded into it at every pass, so that forwarded mail is appended to
  // them.
  PacketList* packets = nullptr;
  // The packing pass: every packet after each pass when the run holds
  // PACK or AutoSend is set; in a run that tosses and scans, the full
  // packets during the toss too (after every packet with PackFrequency
  // Packet, else once per pass).
  Packing* packing = nullptr;
};

// Runs IN (with the toss-and-scan flag of the toss state when OUT was
// given too). `archives` unpacks the bundles.
void RunIn(Toss& toss, Archives& archives, const TossOutbound& outbound);
// The same with the archivers of the run's compress.cfg and no outbound.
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
