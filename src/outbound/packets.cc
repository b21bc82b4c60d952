/*
 * Outbound packets are kept here as records, and each packet's file is opened only when it is
 * needed. Creating a record fixes its addresses, password and file name; OpenPacketFile then finds
 * the point where messages are added. Messages gather in the record's queue until WriteQueued puts
 * them over the old terminator, and SyncPacket and ClosePacket both go through it so that nothing
 * queued is left behind. The same cut point lets CutBackPacket undo an unfinished batch in a file
 * that is addressed by path alone.
 */
#include "outbound/packets.h"

#include <sys/uio.h>

#include <algorithm>
#include <cerrno>

#include "ftn/packet_format.h"
#include "run/fatal.h"
#include "run/text.h"

namespace kv {

std::string Packet::PasswordText() const {
  // A password that fills the whole array has no NUL; the search then gives the end and all 8
  // characters are taken.
  auto end = std::find(password.begin(), password.end(), uint8_t{0});
  return std::string(password.begin(), end);
}

FtnAddress NetmailOrigin(const AddressList& own, const FtnAddress& link) {
  auto first = [&](auto pred) -> const FtnAddress* {
    for (const AddressEntry& e : own)
      if (pred(e.address)) return &e.address;
    return nullptr;
  };
  const FtnAddress* found = nullptr;
  if (link.is_point()) {
    // For link 2:240/5.3 this takes our 2:240/5, but not our 2:240/7 or 2:240/5.1.
    found = first([&](const FtnAddress& a) {
      return a.zone == link.zone && a.net == link.net && a.node == link.node && a.point == 0;
    });
  } else {
    found = first([&](const FtnAddress& a) {
      return a.zone == link.zone && a.net == link.net && a.point == 0;
    });
    if (!found)  // we are a point of the link
      found = first([&](const FtnAddress& a) {
        return a.zone == link.zone && a.net == link.net && a.node == link.node && a.is_point();
      });
    if (!found)
      found = first([&](const FtnAddress& a) { return a.zone == link.zone && a.point == 0; });
  }
  if (found) return *found;
  return own.empty() ? FtnAddress{} : own.front().address;
}

Packet* PacketList::Find(const FtnAddress& link, const FtnAddress& origin) {
  for (Packet& p : packets_)
    if (!p.full && !p.handed_over && !p.abandoned && p.link == link && p.origin == origin)
      return &p;
  return nullptr;
}

Packet* PacketList::FindForLink(const FtnAddress& link) {
  for (Packet& p : packets_)
    if (!p.full && !p.handed_over && !p.abandoned && p.link == link) return &p;
  return nullptr;
}

std::string PacketList::NewName(const Config& cfg, const Files& files, time_t now) {
  for (;;) {
    ++name_counter_;
    // The sum is kept to 32 bits, so it always fits 8 hex digits: time 0x65000000 with counter 1
    // gives "65000001".
    uint32_t number = static_cast<uint32_t>(now) + name_counter_;
    std::string base = cfg.work_outbound + Format("%08lx", static_cast<unsigned long>(number));
    // Comparing without the extension also catches a listed packet whose path now ends in ".pkt".
    bool taken = std::any_of(packets_.begin(), packets_.end(),
                             [&](const Packet& p) { return StartsWithNoCase(p.path, base); });
    // A packet of that name may wait on disk without being listed (one
    // from another origin, say); appending to it or renaming onto it would
    // spoil it.
    if (!taken) taken = files.Exists(base + ".out") || files.Exists(base + ".pkt");
    if (!taken) return base + ".out";
  }
}

Packet& PacketList::Create(const Config& cfg, const Files& files, const FtnAddress& link,
                           const FtnAddress& origin, time_t now) {
  Packet p;
  p.link = link;
  p.origin = origin;
  // Only the lowest bit of the level counts here. A longer password is cut to the field's width, a
  // shorter one leaves zeros behind it.
  if (const LinkRecord* l = cfg.FindLink(link); l && (l->password_level() & 1u)) {
    size_t n = std::min(l->packet_password.size(), kPacketPasswordWidth);
    std::copy_n(l->packet_password.begin(), n, p.password.begin());
  }
  p.path = NewName(cfg, files, now);
  packets_.push_back(std::move(p));
  return packets_.back();
}

Packet& PacketList::CreateNetmail(const Config& cfg, const Files& files, const FtnAddress& link,
                                  time_t now) {
  return Create(cfg, files, link, NetmailOrigin(cfg.addresses, link), now);
}

Packet& PacketList::Append(Packet p) {
  packets_.push_back(std::move(p));
  return packets_.back();
}

void PacketList::CloseAll() {
  for (Packet& p : packets_) ClosePacket(p);
  packets_.clear();
}

uint64_t CutPoint(File& f) {
  const uint64_t length = f.Length();
  // A file this short cannot hold a header and a terminator. Without the test, zero bytes that end
  // a bare header would be taken for a terminator and overwritten.
  if (length < PacketHeaderLayout::kEncodedSize + 2) return length;
  uint8_t tail[2] = {1, 1};
  if (f.PRead(length - 2, tail, 2) == 2 && tail[0] == 0 && tail[1] == 0) return length - 2;
  return length;
}

void CutBackPacket(Files& files, const std::string& path, uint64_t cut) {
  const int64_t size = files.SizeOf(path);
  // The sign is tested before the cast, which would turn a negative size into a huge one. A
  // shorter file must not reach Truncate, which could lengthen it with zeros.
  if (size < 0 || static_cast<uint64_t>(size) < cut) return;
  File f = files.TryOpenOrCreate(path);
  if (!f.is_open()) RaiseFatal(FatalCode::kOpenCreate, path, errno);
  f.Truncate(cut);
  // The batch wrote over the terminator (or a full disk stopped it
  // there): the packet ends with one again.
  if (cut >= PacketHeaderLayout::kEncodedSize) {
    // With cut 500 and a file of 900 bytes, the file ends up 502 long, and CutPoint gives 500
    // again.
    const uint8_t terminator[2] = {0, 0};
    f.PWrite(cut, terminator, sizeof terminator);
  }
  f.Flush();
}

bool OpenPacketFile(Files& files, Packet& p) {
  if (p.file.is_open()) return true;
  File f = files.TryOpenOrCreate(p.path);
  if (!f.is_open()) return false;
  p.file = std::move(f);
  p.length = p.file.SeekEnd();
  p.next_at = CutPoint(p.file);
  return true;
}

void WriteQueued(Packet& p) {
  if (p.queued.empty()) return;
  static const char kTerminator[2] = {0, 0};
  // With next_at 500 and 300 bytes queued, the write covers 500 to 801; next_at becomes 800 and
  // length 802, so the next write starts on this terminator.
  const struct iovec parts[] = {
      {p.queued.data(), p.queued.size()},
      {const_cast<char*>(kTerminator), sizeof kTerminator},
  };
  // A short write that the file layer lets through (not the run's first)
  // would leave a packet with a hole: it ends the run as the first does.
  if (p.file.PWriteV(p.next_at, parts) < p.queued.size() + sizeof kTerminator)
    RaiseFatal(FatalCode::kDiskFull, p.path, ENOSPC);
  // This must come before the queue is cleared, since it needs the queue's size.
  p.next_at += p.queued.size();
  p.length = p.next_at + sizeof kTerminator;
  p.queued.clear();
}

void SyncPacket(Packet& p) {
  if (!p.file.is_open()) return;
  WriteQueued(p);
  p.file.Flush();
}

void ClosePacket(Packet& p) {
  if (!p.file.is_open()) return;
  SyncPacket(p);
  p.file.Close();
}

Packet OpenBackupPacket(Files& files, const std::string& path, const FtnAddress& origin,
                        const FtnAddress& dest, std::string_view password) {
  Packet p;
  p.path = path;
  p.origin = origin;
  p.link = dest;
  size_t n = std::min(password.size(), kPacketPasswordWidth);
  std::copy_n(password.begin(), n, p.password.begin());
  p.file = files.OpenOrCreate(path);
  uint64_t length = p.file.Length();
  // Such a file keeps its own header; the password and addresses set above stay in the record
  // only.
  if (length >= PacketHeaderLayout::kEncodedSize) {
    p.header_written = true;
  } else if (length > 0) {
    // Too short to be a packet: a header written behind these bytes would
    // make the whole file unreadable.
    p.file.Truncate(0);
  }
  p.length = p.file.SeekEnd();
  p.next_at = CutPoint(p.file);
  return p;
}

}  // namespace kv
