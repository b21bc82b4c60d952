#pragma once

// The packing pass as one run uses it: the run's open-packet list, its
// archivers and its netmail writer (for the attach netmails of
// ArcMailAttach links), called by the scan, the inbound driver and the PACK
// step. It adds up, per link, the bytes handed over in the run for the
// "Sent to" statistics.
//
// Errors: as PackOutbound (fatal error 2 for a flow file or bundle marker
// that cannot be created; write errors are fatal).

#include <ctime>
#include <vector>

#include "config/config.h"
#include "msgbase/netmail_writer.h"
#include "outbound/archives.h"
#include "outbound/pack.h"
#include "outbound/packets.h"
#include "run/run.h"

namespace kv {

class Packing {
 public:
  // The pass keeps its list in `work_dir` (PackOutbound).
  Packing(RunIo io, std::string work_dir, const Config& cfg, PacketList& packets,
          Archives& archives, NetmailWriter& netmail)
      : io_(io),
        work_dir_(std::move(work_dir)),
        cfg_(cfg),
        packets_(packets),
        archives_(archives),
        netmail_(netmail) {}
  Packing(const Packing&) = delete;
  Packing& operator=(const Packing&) = delete;

  // The packing pass over the open-packet list in `mode`; `now` decides
  // the day mark and "today" as PackOutbound says.
  void Pass(PackMode mode, time_t now);
  // The PACK step of a run: loads the packets waiting in the outbound,
  // hands every one over (at `now`), then closes and forgets every packet.
  void PackWaiting(time_t now);

  // Bytes handed over per link in this run, each link once.
  const std::vector<LinkBytes>& sent() const { return sent_; }
  // An attach netmail was written.
  bool netmail_written() const { return netmail_written_; }

 private:
  RunIo io_;
  std::string work_dir_;
  const Config& cfg_;
  PacketList& packets_;
  Archives& archives_;
  NetmailWriter& netmail_;
  std::vector<LinkBytes> sent_;
  bool netmail_written_ = false;
  // The hand-overs left by earlier runs were dealt with (first pass).
  bool recovered_ = false;
};

}  // namespace kv
