#pragma once

// Inbound packets: the header, the acceptance check (destination and
// password) and the messages one by one into the inbound message buffer.
// A packet is never read whole: one read buffer is filled from the offset
// of the next message, and only a message longer than the buffer goes
// through the spill file, so memory stays bounded whatever the packet size.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "config/config.h"
#include "ftn/control.h"
#include "ftn/message.h"
#include "ftn/packet_format.h"
#include "run/files.h"
#include "run/run.h"

namespace kv {

// What the toss knows of the packet being tossed.
struct PacketState {
  std::string name;  // file name without directory
  PacketVariant variant = PacketVariant::kType2;
  FtnAddress origin;
  FtnAddress destination;
  std::string password;
  bool autocreate = false;  // areas may be created for this packet
  bool damaged = false;
  uint64_t damage_offset = 0;
};

enum PacketCheck { kPacketAccepted = 0, kPacketWrongPassword = 2, kPacketNotForUs = 3 };

class PacketReader {
 public:
  // `spill` is the inbound buffer's work file (temppkt.$$$).
  PacketReader(Run& run, const Config& cfg, File& packet, File& spill, size_t buffer_size);

  // Reads the 58-byte header; false when the packet is shorter.
  bool ReadHeader(PacketState& ps);
  // Destination and password; also fixes the AutoCreate permission.
  PacketCheck Check(PacketState& ps) const;
  // Reads the next message into `m`; false at the end of the packet (or
  // at damage with DoNotTossIfDamaged). `area` gives the area the AREA
  // line selected (for its links), or nullptr.
  bool Next(Message& m, ControlContext& cc, PacketState& ps,
            const std::function<const AreaRecord*()>& area);

 private:
  bool Parse(Message& m, ControlContext& cc, PacketState& ps,
             const std::function<const AreaRecord*()>& area, size_t p, size_t n);
  void Routing(Message& m, std::string_view tail, PacketState& ps,
               const std::function<const AreaRecord*()>& area);

  Run& run_;
  const Config& cfg_;
  File& packet_;
  File& spill_;
  std::vector<uint8_t> buf_;
  uint64_t offset_ = PacketHeader::kEncodedSize;
};

}  // namespace kv
