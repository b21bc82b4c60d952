#pragma once

// The netmail packer: routes netmail by the rules of route.cfg and writes
// it into outbound packets for the route's target (with a Via line).
//
// Packing a netmail area reads its *.msg files one by one into the
// netmail buffer; each one that is to be packed, is not for a NoTouch
// address and has a route is written into a packet and only then marked
// Sent (or, with KillSent, or KillInTransit for a message that is not
// Local, deleted). A message is never marked or deleted before it is in
// its packet, and never packed unless its file can take the mark
// afterwards, so that a message is neither lost nor sent twice.
//
// Errors: a file that cannot be read, is not a regular file or is too
// short, a directory that cannot be read, a route whose target is no node,
// a file that cannot be marked: each is reported ("??? " at log level 1
// and on the screen), the file stays as it is, and the pass goes on with
// the next one. A packet that can be neither opened nor created is fatal
// error 2; write errors are fatal (File::Write).

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "ftn/message.h"
#include "outbound/packet_writer.h"
#include "outbound/packets.h"
#include "run/address.h"
#include "run/files.h"
#include "run/run.h"

namespace kv {

// Where route.cfg sends netmail for one destination.
enum class NetmailRouteKind {
  kNode,     // to `node`
  kNoTouch,  // the NoTouch list matches: left alone
  kNoRoute,  // neither Direct nor any Route entry matches: left for later
  kNowhere,  // the rule's target is no node (a "*" part, or one of ours)
};

struct NetmailRoute {
  NetmailRouteKind kind = NetmailRouteKind::kNoRoute;
  FtnAddress node;  // kNode: the packet's link; kNowhere: the bad target
};

// NoTouch first, then Direct (the destination itself), then the first
// Route entry whose patterns match. A target with a "*" part or zone 0, or
// one of our own addresses, is kNowhere: a packet to it would reach no one
// (or come back to us).
NetmailRoute RouteNetmail(const Config& cfg, const FtnAddress& dest);

// What a packing pass did in one netmail area.
struct NetmailAreaCounts {
  uint32_t files = 0;        // *.msg files looked at
  uint32_t packed = 0;       // written into packets
  uint32_t marked_sent = 0;  // of them, marked Sent
  uint32_t deleted = 0;      // of them, deleted
  uint32_t reported = 0;     // bad files, targets that are no node: left in place
};

class NetmailPacker {
 public:
  // `totals` counts the messages sent; `program_name` is the program's own
  // file name, which a packed netmail may not attach. The writer shares the
  // run's MSGID counter with the other writers; the packet list is the
  // run's open-packet list.
  NetmailPacker(RunIo io, RunTotals& totals, std::string program_name, const Config& cfg,
                PacketList& packets, PacketWriter& writer)
      : io_(io),
        totals_(totals),
        program_name_(std::move(program_name)),
        cfg_(cfg),
        packets_(packets),
        writer_(writer) {}

  // Packs the netmail area `area` (a NetArea; its path is the directory of
  // its *.msg files). Shows the area name, empties `spill` (the netmail
  // reader's work file, temppkt.$$$; the inbound buffer must not hold a
  // spilled message meanwhile), then takes the *.msg files in the order of
  // their numbers. `netmail` is the netmail buffer; it is released after
  // every message. Every packed message counts as sent in the run totals
  // and, when `stats` is given, in that area index record.
  NetmailAreaCounts PackArea(const AreaRecord& area, File& spill, Message& netmail,
                             AreaIndexEntry* stats, time_t now);

  // Routes the netmail in `m` (destination and origin completed) and, when
  // a route gives a node, writes it into a packet to that node as kind
  // netmail: into the first packet to that node that is neither full nor
  // handed over, else into a new one from our address nearest to it. The
  // packet file is closed again afterwards unless it was open before.
  // `area` is the netmail area the message belongs to (DomainGate rules;
  // may be null). Counts as PackArea does. A kNowhere route is reported.
  // The toss uses this for netmail in transit; it keeps or marks its own
  // copy by the result. `before_write`, when given, is told the packet
  // before the message goes into it (the toss puts it in its forward
  // batch there).
  NetmailRouteKind RouteAndWrite(Message& m, const AreaRecord* area, AreaIndexEntry* stats,
                                 time_t now, const std::function<void(Packet&)>& before_write = {});

 private:
  void WriteToPacket(const FtnAddress& node, Message& m, const AreaRecord* area,
                     AreaIndexEntry* stats, time_t now,
                     const std::function<void(Packet&)>& before_write = {});
  void ReportNowhere(const Message& m, const FtnAddress& target, std::string_view label);
  void PackFile(const std::string& path, const AreaRecord& area, File& spill, Message& m,
                AreaIndexEntry* stats, time_t now, NetmailAreaCounts& counts);
  void Report(const std::string& line);

  RunIo io_;
  RunTotals& totals_;
  std::string program_name_;
  const Config& cfg_;
  PacketList& packets_;
  PacketWriter& writer_;
};

}  // namespace kv
