#pragma once

// Packets that earlier runs left in the outbound: loaded into the
// open-packet list so that new messages are appended to them, and empty
// ones removed.
//
// Errors: a packet file that cannot be opened (other than vanished or in
// use) is fatal error 2 (Files::OpenExisting). Packets too short for a
// header, and packets from other origins, are left as they are.

#include <string>
#include <vector>

#include "config/config.h"
#include "outbound/packets.h"
#include "run/files.h"
#include "run/run.h"

namespace kv {

// Loads the "*.out" and then the "*.pkt" packets of WorkOutbound and of the
// outbound work directory ("Processing outbound directory ..." at level
// 11 before each). An empty file is deleted. A packet whose header names
// one of our addresses as origin is appended to the list, header written,
// full when it has reached the link's packet size limit or does not end
// with the packet terminator (no message is then appended to a damaged
// end; the packet still goes out). A file listed already is passed over,
// and so is a packet with a hand-over journal ("<stem>.jnl") beside it,
// which the packing pass deals with.
void LoadWaitingPackets(RunIo io, const Config& cfg, PacketList& packets);

// Loads the packets named by `paths` the same way (those that are gone,
// or have a hand-over journal beside them, are passed over).
void LoadListedPackets(RunIo io, const Config& cfg, PacketList& packets,
                       const std::vector<std::string>& paths);

// Deletes every empty "*.out" file of `dir`.
void DeleteEmptyPackets(Files& files, const std::string& dir);

}  // namespace kv
