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
// Exports and forwards go out in batches, recorded in the toss journal
// when one is given: before a batch first writes into a packet, the point
// where it writes (CutPoint) is on record; no message is synced on its
// own. A batch closes with its packets synced (File::Flush) and then
// recorded in the journal: a forward batch with the inbound messages it
// holds, an export batch with the marks its scan makes afterwards. A run
// that stops before a batch closes has its packets cut back to the
// recorded points by the next run (the messages go out once more, once).
// Only one batch is open at a time, and none while anything else writes
// into the packets.
//
// Errors: a packet file that cannot be opened or created for any other
// reason than a lack of descriptors, or not even once every packet file is
// closed, is fatal error 2; write errors are fatal (File::Write).

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "ftn/message.h"
#include "msgbase/message_base.h"
#include "msgbase/toss_journal.h"
#include "outbound/domain_gate.h"
#include "outbound/packet_writer.h"
#include "outbound/packets.h"
#include "run/address.h"
#include "run/msgid.h"
#include "run/run.h"

namespace kv {

class Exporter {
 public:
  // `totals` counts the messages sent; `packets` is the run's open-packet
  // list; `serials` the run's MSGID counter (shared with the other writers).
  Exporter(RunIo io, RunTotals& totals, const Config& cfg, PacketList& packets,
           MsgidCounter& serials)
      : io_(io), totals_(totals), cfg_(cfg), packets_(packets), writer_(io, cfg, serials) {}
  Exporter(const Exporter&) = delete;
  Exporter& operator=(const Exporter&) = delete;

  // Writes `m` (kind kExport from the export buffer, kForward from the
  // inbound buffer) into the packets of the links of `area` that are in
  // m.forward; with `only_to`, only to that link (a rescan). Returns the
  // number of links written to. When that is not 0 the run's sent total
  // and, when given, the area's index record count the message once.
  // A forward (kForward) joins the open forward batch, or opens one,
  // as message `ordinal` of the inbound packet numbered `packet` by the
  // journal; an export joins the export batch (StartExports).
  unsigned Export(const AreaRecord& area, Message& m, WriteKind kind, AreaIndexEntry* stats,
                  const FtnAddress* only_to = nullptr, uint32_t packet = 0,
                  uint32_t ordinal = kNoOrdinal);

  // The journal that batches are recorded in; none: they are not (the
  // packets are still synced when a batch closes).
  void set_journal(TossJournal* journal) { journal_ = journal; }
  TossJournal* journal() { return journal_; }
  // Closes the open forward batch: its packets are synced, then the
  // journal records the messages it forwarded. Nothing when none is open.
  void FinishForwards();
  // Netmail in transit that the toss packs joins the forward batch (or
  // opens one) as message `ordinal` of inbound packet `packet`, about to
  // be written into `p`.
  void JoinForward(Packet& p, uint32_t packet, uint32_t ordinal);
  // Opens an export batch (an open forward batch is closed first).
  void StartExports();
  // Syncs the packets that the export batch wrote into and ends it; the
  // caller then records the batch as synced in the journal (ExportSynced),
  // makes its marks and closes it (QueueDone). Returns the batch's number,
  // 0 when it wrote into no packet.
  uint32_t SyncExports();

  // Closes every open packet file of the list (the records stay); their
  // data is synced first.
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
  // Puts the lengths of the pending packets that the open batch has not
  // written into yet on record.
  void RecordPending();
  // Syncs the packets the open batch wrote into.
  void SyncBatch();

  enum class BatchKind { kNone, kForward, kExport };

  RunIo io_;
  RunTotals& totals_;
  const Config& cfg_;
  PacketList& packets_;
  PacketWriter writer_;
  std::vector<Packet*> pending_;  // the packets of the links gathered, in link order
  TossJournal* journal_ = nullptr;
  BatchKind batch_kind_ = BatchKind::kNone;
  uint32_t batch_ = 0;  // its number in the journal (0 without one)
  // The packets the open batch wrote into, by path.
  std::vector<std::string> batch_packets_;
  // A forward batch's messages: (inbound packet number, ordinals).
  std::vector<std::pair<uint32_t, std::vector<uint32_t>>> forwarded_;
};

}  // namespace kv
