#pragma once

// Inbound packets: the header, the acceptance check (destination and
// password) and the messages one by one into the inbound message buffer.
//
// Errors: read errors of the packet or the spill file are fatal (7, 11);
// damage inside a packet is recorded in PacketState, never thrown.
// A packet is never read whole: one read buffer is filled from the offset
// of the next message, and only a message longer than the buffer goes
// through the spill file, so memory stays bounded whatever the packet size.

#include <cstdint>
#include <ctime>
#include <memory>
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

enum class PacketCheck { kAccepted, kWrongPassword, kNotForUs };

class PacketReader {
 public:
  // `spill` is the inbound buffer's work file (temppkt.$$$);
  // `program_name` is the program's own file name (an attachment may not
  // carry it).
  PacketReader(RunIo io, const Config& cfg, File& packet, File& spill, size_t buffer_size,
               std::string program_name);

  // Reads the 58-byte header; false when the packet is shorter.
  bool ReadHeader(PacketState& ps);
  // Destination and password; also fixes the AutoCreate permission.
  PacketCheck Check(PacketState& ps) const;
  // Reads the next message into `m`: header, names, control lines (see
  // control()), text, duplicate key. False at the end of the packet (or
  // at damage with DoNotTossIfDamaged).
  bool Next(Message& m, PacketState& ps);
  // What the control-line parser found in the message read last.
  const ControlResult& control() const { return control_; }
  // The text of the message read last from its first SEEN-BY line on
  // (from the last read buffer of a spilled text); empty when it has none.
  std::string_view SeenByText(const Message& m) const;

 private:
  bool Parse(Message& m, PacketState& ps, size_t p, size_t n);
  // Up to `n` bytes of the packet from `offset` (fewer at its end), served
  // from the block read last when it holds them.
  size_t Fill(uint64_t offset, uint8_t* out, size_t n);

  RunIo io_;
  const Config& cfg_;
  File& packet_;
  File& spill_;
  std::vector<uint8_t> buf_;
  uint64_t offset_ = PacketHeader::kEncodedSize;
  std::string program_name_;
  ControlResult control_;
  std::string spilled_tail_;  // SEEN-BY on of a spilled text
  // The arrival stamp of the current second, made once a second.
  time_t stamped_at_ = -1;
  uint32_t now_stamp_ = 0;
  std::unique_ptr<uint8_t[]> block_;
  size_t block_capacity_ = 0;
  size_t block_length_ = 0;  // what the last read gave
  uint64_t block_start_ = 0;
  bool block_full_ = false;  // the last read filled the block: more may follow
};

}  // namespace kv
