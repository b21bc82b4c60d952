#pragma once

// Exporting one echomail message to the links of its area: the scan sends
// every new message of an area this way, and the toss forwards inbound
// echomail through it at once in a run that tosses and scans together.
//
// For each link of the area, in the order of the area's link list, that
// is in the message's forward list (the links that have not seen it) the
// export chooses our address towards the link (DomainGate, FixedOutAddress
// or the area address), takes the link's open packet from that address or
// starts a new one in WorkOutbound, and writes the message into it with
// SEEN-BY and PATH rewritten for the link. A packet that reaches the
// link's packet size limit (MaxPktSize) is marked full once the message is
// in it and closed; the next message for the link starts a new packet.
// ExportStyle Safe writes link by link with one packet file open at a
// time. When the process has no free descriptors left, the links gathered
// so far are served, every packet file is closed, and the export goes on.
//
// Errors: a packet file that cannot be opened or created for any other
// reason than a lack of descriptors, or not even once every packet file is
// closed, is fatal error 2; write errors are fatal (File::Write).

#include <cstdint>
#include <vector>

#include "config/config.h"
#include "ftn/message.h"
#include "outbound/domain_gate.h"
#include "outbound/packet_writer.h"
#include "outbound/packets.h"
#include "run/address.h"
#include "run/msgid.h"
#include "run/run.h"

namespace kv {

class Exporter {
 public:
  // `packets` is the run's open-packet list; `serials` the run's MSGID
  // counter (shared with the other writers).
  Exporter(Run& run, const Config& cfg, PacketList& packets, MsgidCounter& serials)
      : run_(run), cfg_(cfg), packets_(packets), writer_(run, cfg, serials) {}
  Exporter(const Exporter&) = delete;
  Exporter& operator=(const Exporter&) = delete;

  // Writes `m` (kind kExport from the export buffer, kForward from the
  // inbound buffer) into the packets of the links of `area` that are in
  // m.forward; with `only_to`, only to that link (a rescan). Returns the
  // number of links written to. When that is not 0 the run's sent total
  // and, when given, the area's index record count the message once.
  unsigned Export(const AreaRecord& area, Message& m, WriteKind kind, AreaIndexEntry* stats,
                  const FtnAddress* only_to = nullptr);

  // Closes every open packet file of the list (the records stay).
  void ClosePacketFiles();

  PacketWriter& writer() { return writer_; }
  PacketList& packets() { return packets_; }

 private:
  // The packet to `link` from `origin` (found or started) in *out, its
  // file open at its end; false when the process has no free descriptors
  // left to open it.
  bool Prepare(const FtnAddress& link, const OriginChoice& origin, Packet** out);
  bool AnyPacketOpen();
  // Writes the message into the pending packets.
  unsigned Flush(const AreaRecord& area, Message& m, WriteKind kind);

  Run& run_;
  const Config& cfg_;
  PacketList& packets_;
  PacketWriter writer_;
  std::vector<Packet*> pending_;  // the packets of the links gathered, in link order
};

}  // namespace kv
