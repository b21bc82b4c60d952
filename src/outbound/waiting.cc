#include "outbound/waiting.h"

#include <algorithm>
#include <set>

#include "ftn/packet_format.h"
#include "outbound/link_settings.h"
#include "run/text.h"

namespace kv {
namespace {

constexpr uint8_t kTerminator[2] = {0, 0};

bool Listed(PacketList& packets, const std::string& path) {
  // A record's name may carry another extension than the file (".out"
  // listed, ".pkt" on disk).
  std::string stem = path.substr(0, path.size() - 4);
  return std::any_of(packets.begin(), packets.end(),
                     [&](const Packet& p) { return StartsWith(p.path, stem); });
}

// Adds the packet file at `path` (of `size` bytes) to the list unless it
// is listed already; an empty one is removed.
void LoadPacketFile(RunIo io, const Config& cfg, PacketList& packets, const std::string& path,
                    uint64_t size) {
  if (Listed(packets, path)) return;
  if (size == 0) {
    io.files.Remove(path);
    return;
  }
  File f = io.files.OpenExisting(path, Files::kReadOnly);
  if (!f.is_open()) return;  // gone since the directory was read
  io.Log(11, Format("--- Adding of %s", path.c_str()));
  uint8_t head[PacketHeader::kEncodedSize];
  size_t n = f.ReadAt(0, head, sizeof head);
  uint8_t tail[2] = {1, 1};
  uint64_t length = f.Length();
  if (length >= PacketHeader::kEncodedSize + sizeof tail) f.ReadAt(length - 2, tail, 2);
  f.Close();
  PacketHeader header;
  if (!header.DecodeFrom(std::span<const uint8_t>(head, n))) {
    io.Log(1, Format("??? Packet %s is too short, left as it is", path.c_str()));
    return;
  }
  if (!cfg.IsOwnAddress(header.origin)) return;
  Packet p;
  p.path = path;
  p.origin = header.origin;
  p.link = header.destination;
  p.header_written = true;
  uint32_t limit = SettingsOf(cfg, p.link).max_pkt_size;
  p.full = (limit != 0 && length >= limit) || !std::equal(tail, tail + 2, kTerminator);
  packets.Append(std::move(p));
}

// A packet with a hand-over journal beside it may be inside a bundle
// already: the packing pass finishes or undoes that hand-over first, and
// nothing may be added to it meanwhile.
bool HasHandOverJournal(Files& files, const std::string& path) {
  return files.Exists(path.substr(0, path.size() - 4) + ".jnl");
}

void LoadDirectory(RunIo io, const Config& cfg, PacketList& packets, const std::string& dir) {
  std::set<std::string> journaled;
  for (const DirEntry& e : FindAll(io.files, dir + "*.jnl"))
    journaled.insert(ToLower(e.path.substr(0, e.path.size() - 4)));
  for (const char* mask : {"*.out", "*.pkt"}) {
    for (const DirEntry& e : FindAll(io.files, dir + mask)) {
      if (journaled.count(ToLower(e.path.substr(0, e.path.size() - 4))) != 0) continue;
      LoadPacketFile(io, cfg, packets, e.path, e.size);
    }
  }
}

}  // namespace

void LoadWaitingPackets(RunIo io, const Config& cfg, PacketList& packets) {
  io.Log(11, Format("Processing outbound directory %s", cfg.work_outbound.c_str()));
  LoadDirectory(io, cfg, packets, cfg.work_outbound);
  io.Log(11, Format("Processing outbound directory %s", cfg.outbound.c_str()));
  LoadDirectory(io, cfg, packets, cfg.outbound_work);
}

void LoadListedPackets(RunIo io, const Config& cfg, PacketList& packets,
                       const std::vector<std::string>& paths) {
  for (const std::string& listed : paths) {
    if (listed.size() < 5) continue;
    // The packing pass renames a packet it hands over to "*.pkt".
    const std::string stem = listed.substr(0, listed.size() - 4);
    for (const std::string& path : {listed, stem + ".pkt", stem + ".out"}) {
      const int64_t size = io.files.SizeOf(path);
      if (size < 0) continue;
      if (!HasHandOverJournal(io.files, path))
        LoadPacketFile(io, cfg, packets, path, static_cast<uint64_t>(size));
      break;
    }
  }
}

void DeleteEmptyPackets(Files& files, const std::string& dir) {
  for (const DirEntry& e : FindAll(files, dir + "*.out"))
    if (e.size == 0) files.Remove(e.path);
}

}  // namespace kv
