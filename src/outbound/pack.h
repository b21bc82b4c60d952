#pragma once

// The packing pass: hands every finished outbound packet to its link. A
// packet is renamed from ".out" to ".pkt", compressed with the link's
// archiver into today's bundle for the link (or passed on unbundled) and
// announced the way the link's outbound style asks: a flow-file line
// (BinkMode), a file box (FileBoxes) or an attach netmail (ArcMailAttach).
// The link's busy flags are held while its packet is handed over.
//
// Errors: fatal error 2 when a flow file or a BinkMode bundle marker
// cannot be created; write errors are fatal (File::Write). A packet that
// cannot be renamed, moved or compressed stays in WorkOutbound (as ".out"
// when it is to be retried) for a later run; nothing that still holds
// mail is deleted.

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "config/config.h"
#include "msgbase/netmail_writer.h"
#include "outbound/archives.h"
#include "outbound/packets.h"
#include "run/address.h"
#include "run/run.h"

namespace kv {

enum class PackMode {
  kAll = 0,       // every packet with a written header
  kFullOnly = 1,  // only packets that reached their size limit (AutoSend)
};

// An ArcMail attach netmail, ready to be written as a *.msg into the
// netmail directory (no text, one kludge line).
struct AttachNetmail {
  FtnAddress origin;  // the packet's origin: our address for the link
  FtnAddress link;
  std::string from = "ArcMail";
  std::string to = "SysOp";
  std::string subject;     // the full path of the file to send
  uint16_t attribute = 0;  // Private, FileAttached, KillSent, Local; Hold for a hold link
  std::string kludge;      // "\x01FLAGS TFS" for a bundle, "\x01FLAGS KFS" for a packet
};

struct LinkBytes {
  FtnAddress link;
  uint64_t bytes = 0;
};

struct PackOutcome {
  bool handed_over = false;                    // at least one packet was dealt with
  std::vector<LinkBytes> sent;                 // bytes handed over per link, in first-seen order
  std::vector<AttachNetmail> attach_netmails;  // in the order of the bundles
};

// The packing pass over the open-packet list. Each packet goes into its
// bundle by way of a copy that is complete and committed before it takes
// the bundle's name; the bundle is announced before the packet is
// removed; a journal beside the packet ("<stem>.jnl") lets the next pass
// finish or undo a hand-over that a run did not finish, so that every
// packet reaches the mailer exactly once. Such hand-overs are dealt with
// first. `now` decides the day mark
// and "today" for the bundle choices. With PackMode::kAll the empty files
// of other weekdays in the outbound work directory (old bundle markers,
// bundles a mailer truncated) are removed first. When anything was handed
// over, every Semaphore file that does not exist is created. The attach
// netmails of ArcMailAttach links are returned in the outcome; the form
// with `netmail` also writes each one as a *.msg through it as soon as its
// bundle is made.
// The list of the pass (below) is kept in `work_dir`; none without one.
PackOutcome PackOutbound(RunIo io, const std::string& work_dir, const Config& cfg,
                         PacketList& packets, Archives& archives, PackMode mode, time_t now);
PackOutcome PackOutbound(RunIo io, const std::string& work_dir, const Config& cfg,
                         PacketList& packets, Archives& archives, NetmailWriter& netmail,
                         PackMode mode, time_t now);

// The form the run's packing pass uses: the hand-overs that earlier runs
// left unfinished are finished (or undone) first only when `recover` is
// set, since only they can leave any.
PackOutcome PackOutboundOnce(RunIo io, const std::string& work_dir, const Config& cfg,
                             PacketList& packets, Archives& archives, NetmailWriter& netmail,
                             PackMode mode, bool recover, time_t now);

// The packing pass first writes down the packets it is to hand over
// ("kvpack.lst" in the work directory); the first pass of a later run, of
// any command, takes up the packets such a list names that still wait.
// A step whose packets the run's own pass is to bundle (a link's rescan)
// adds them to the list once they are written, so that they are not left
// waiting when the run stops before its pass.
void ListForPacking(Files& files, const std::string& work_dir,
                    const std::vector<std::string>& paths);

// Adds the byte counts to the links' "Sent to" counters; a link without a
// Link line gets a record with the global values.
void RecordSentBytes(Config& cfg, const std::vector<LinkBytes>& sent);

}  // namespace kv
