#pragma once

// Writes one message into an outbound packet in the FTS-0001 type 2+
// layout, rewritten for the link the packet goes to: the packed message
// header, the control lines (AREA alias, no Reason line, DomainGate MSGID),
// the origin line, the text without the old SEEN-BY and PATH lines, new
// SEEN-BY and PATH lines (echomail) or a Via line (netmail), and the packet
// terminator. The packet header is written with the first message; later
// messages go over the terminator and end with a new one.
//
// Errors: write errors are fatal (7, 11); a spilled text that cannot be read
// is fatal error 7; an .ouf list that cannot be opened is fatal error 2.

#include <ctime>

#include "config/config.h"
#include "ftn/message.h"
#include "outbound/packets.h"
#include "run/msgid.h"
#include "run/run.h"

namespace kv {

enum class WriteKind {
  kForward = 1,  // inbound echomail forwarded during the toss
  kExport = 2,   // echomail exported by the scan
  kNetmail = 3,  // netmail packed for its route
  kBackup = 4,   // the inbound message copied unchanged into a backup packet
};

// Attribute bits a message keeps when it leaves in a packet: Private,
// Crash, FileAttached, KillSent, Direct, the return-receipt request, the
// return receipt and the audit request.
inline constexpr uint16_t kPacketAttributeMask = 0x7493;

class PacketWriter {
 public:
  PacketWriter(RunIo io, const Config& cfg, MsgidCounter& serials)
      : io_(io), cfg_(cfg), serials_(serials) {}

  // Appends `m` to the packet `p`, whose file must be open. `area` is the
  // area the message belongs to (its tag, group, address and links; may be
  // null for kBackup, and is then taken as an empty area with the main
  // address). `now` stamps the packet header, a missing message date, a
  // new MSGID serial and the Via line.
  //
  // The message is left as it was except for its attachment list, which
  // is written beside the packet into "<packet name>.ouf" and then emptied,
  // so that only the first packet the message goes into carries the files.
  // Write errors are fatal (File::Write); a spilled text that cannot be
  // read is fatal error 7; an .ouf that cannot be opened is fatal error 2.
  // The message goes into the packet's queue (Packet::queued). With
  // `sync` the queue is written and synced (SyncPacket) once the message
  // is in it; without, it is written before it would pass
  // kPacketQueueLimit bytes, and a caller that writes batches syncs each
  // batch itself.
  void Write(Packet& p, const AreaRecord* area, Message& m, WriteKind kind, time_t now,
             bool sync = true);

 private:
  RunIo io_;
  const Config& cfg_;
  MsgidCounter& serials_;
};

}  // namespace kv
