/*
 * Runs packing passes over the shared packet list and folds each outcome into totals kept across
 * passes.
 */
#include "outbound/packing.h"

#include "outbound/waiting.h"

namespace kv {

void Packing::Pass(PackMode mode, time_t now) {
  PackOutcome outcome =
      PackOutboundOnce(io_, work_dir_, cfg_, packets_, archives_, netmail_, mode, !recovered_, now);
  recovered_ = true;
  if (!outcome.attach_netmails.empty()) netmail_written_ = true;
  for (const LinkBytes& b : outcome.sent) {
    bool known = false;
    for (LinkBytes& s : sent_) {
      if (s.link == b.link) {
        // A link with 100 bytes from one pass and 50 from the next keeps one entry of 150.
        s.bytes += b.bytes;
        known = true;
        break;
      }
    }
    if (!known) sent_.push_back(b);
  }
}

void Packing::PackWaiting(time_t now) {
  LoadWaitingPackets(io_, cfg_, packets_);
  Pass(PackMode::kAll, now);
  // Comes last because it empties the list that the pass works on.
  packets_.CloseAll();
}

}  // namespace kv
