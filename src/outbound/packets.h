#pragma once

// Outbound packets of one pass: the packet record and the open-packet list
// that the scan, the toss, the netmail packer, the Echo Manager and the
// packing pass share. A list holds at most one packet that still takes
// messages per link and origin address; records stay in creation order
// until the pass ends (CloseAll).
//
// Packets are made in WorkOutbound as "<8 hex digits>.out"; the packing
// pass renames them to ".pkt" and bundles them.
//
// Errors: a packet file that cannot be opened is a false result with errno
// (the caller decides); the backup packet that can be neither opened nor
// created is fatal error 2.

#include <array>
#include <cstdint>
#include <ctime>
#include <deque>
#include <string>
#include <string_view>

#include "config/config.h"
#include "run/address.h"
#include "run/files.h"

namespace kv {

inline constexpr size_t kPacketPasswordWidth = 8;

struct Packet {
  std::string path;             // full file name
  FtnAddress origin;            // our address for the link
  FtnAddress link;              // the link the packet is for
  File file;                    // open while file.is_open()
  bool header_written = false;  // the packet header is on disk
  bool full = false;            // the size limit was reached
  bool fixed_origin = false;    // the origin came from a DomainGate rule
  bool handed_over = false;     // the packing pass dealt with it
  bool unbundled = false;       // goes out as it is (Echo Manager lists)
  // The scan could not create the file for want of descriptors; the record
  // is not chosen again.
  bool abandoned = false;
  // The link's packet password, NUL-padded (all 8 bytes may be used).
  std::array<uint8_t, kPacketPasswordWidth> password{};

  // What is known of the file since it was opened: where the next
  // message goes (over the terminator, or at the end of a file without
  // one), and the file's length once the queued bytes are in it.
  uint64_t next_at = 0;
  uint64_t length = 0;
  // Messages written into the packet and not yet into its file. They go
  // in at next_at with a new terminator behind them, in one call, when
  // enough have gathered or the packet is synced or closed. A run that
  // ends by a fatal error leaves them unwritten: its open batch is cut
  // back by the next run.
  std::string queued;

  // The password as text (up to the first NUL).
  std::string PasswordText() const;
  // Where the next message goes, counting what is queued.
  uint64_t MessagesEnd() const { return next_at + queued.size(); }
};

// Our address for netmail packets to `link`, from the own address list in
// order: for a point link the first own address with its zone, net and
// node and point 0; for a node the first with its zone and net and point
// 0, else the first point of that very node, else the first with its zone
// and point 0; the main address when nothing fits.
FtnAddress NetmailOrigin(const AddressList& own, const FtnAddress& link);

class PacketList {
 public:
  PacketList() = default;
  PacketList(const PacketList&) = delete;
  PacketList& operator=(const PacketList&) = delete;

  // A packet to `link` from `origin` that is neither full nor handed over
  // (nor abandoned), the first in creation order; nullptr when none.
  Packet* Find(const FtnAddress& link, const FtnAddress& origin);
  // The same for any origin (the netmail packer asks this way).
  Packet* FindForLink(const FtnAddress& link);

  // Appends a new packet record for echomail to `link` from `origin` and
  // returns it. The file is not created here (see OpenPacketFile). The
  // record carries the link's packet password when the link's password
  // level asks for it, and a name no listed packet and no file in
  // WorkOutbound uses.
  Packet& Create(const Config& cfg, const Files& files, const FtnAddress& link,
                 const FtnAddress& origin, time_t now);
  // The same for netmail: the origin is NetmailOrigin of our addresses.
  Packet& CreateNetmail(const Config& cfg, const Files& files, const FtnAddress& link, time_t now);
  // Appends a record made elsewhere (packets waiting from earlier runs,
  // Echo Manager list files).
  Packet& Append(Packet p);

  // Closes every open packet file (its data synced first) and empties the
  // list. The naming counter runs on for the whole run.
  void CloseAll();

  size_t size() const { return packets_.size(); }
  bool empty() const { return packets_.empty(); }
  Packet& operator[](size_t i) { return packets_[i]; }
  std::deque<Packet>::iterator begin() { return packets_.begin(); }
  std::deque<Packet>::iterator end() { return packets_.end(); }

 private:
  // WorkOutbound + 8 lowercase hex digits of (now + counter) + ".out": the
  // counter rises for every name tried; a name is passed over when a listed
  // packet's name begins with it (letter case ignored, extension left out)
  // or when a packet of that name (".out" or ".pkt") is already on disk.
  std::string NewName(const Config& cfg, const Files& files, time_t now);

  std::deque<Packet> packets_;  // references stay valid while it grows
  uint32_t name_counter_ = 0;
};

// Opens the packet's file when it is not open (read-write, created when
// missing), positions at its end and learns where the next message goes
// (CutPoint) and the file's length. False with errno set when it cannot
// be opened (the caller decides: no free descriptors, or fatal error 2).
bool OpenPacketFile(Files& files, Packet& p);

// Queued messages are written before they pass this many bytes.
inline constexpr size_t kPacketQueueLimit = 32768;
// Writes the queued messages of `p` into its open file at next_at, with
// the terminator behind them, in one gathered write (File::PWriteV).
void WriteQueued(Packet& p);
// WriteQueued, then the file's data is synced (File::Flush). Nothing
// when the file is not open.
void SyncPacket(Packet& p);
// SyncPacket, then the file is closed. Nothing when it is not open.
void ClosePacket(Packet& p);

// Where the next message goes into the open packet `f`: over its
// terminator (00 00) when it ends with one, else at its end. A batch of
// messages records this point before it writes into the packet.
uint64_t CutPoint(File& f);
// Cuts the packet at `path` back to `cut` (a CutPoint recorded before a
// batch that was never synced) and ends it with a terminator again when
// it holds a header, so that it ends with its last whole message and
// takes further messages. A packet shorter than that, or missing, is left
// as it is.
void CutBackPacket(Files& files, const std::string& path, uint64_t cut);

// A backup packet (the toss keeps one per origin address,
// kvbackup-<zone>-<net>-<node>-<point>.tkp; BAD keeps kvbackup.tkp): opens or creates `path`
// (fatal error 2 when neither works) as a packet from `origin` to `dest`
// with `password`. A file that already holds a packet header takes further
// messages behind it; a file too short for a header is emptied first.
Packet OpenBackupPacket(Files& files, const std::string& path, const FtnAddress& origin,
                        const FtnAddress& dest, std::string_view password);

}  // namespace kv
