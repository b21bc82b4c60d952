#pragma once

// The echomail toss: decides, for every message read from an inbound
// packet, where it goes (its area, BadArea with a reason, DupeArea, the
// backup packet, carbon-copy areas, or for netmail a *.msg file) and
// keeps the run's counters and the per-area statistics.
//
// Nothing is lost: every message of a packet ends in exactly one of its
// area, BadArea, DupeArea, the backup packet or a *.msg file, or is
// counted as a dropped dupe (Killdupes) or as mail for a deleted area.

#include <cstdint>
#include <string>
#include <vector>

#include "inbound/packet_reader.h"
#include "msgbase/dupes.h"
#include "msgbase/netmail_writer.h"
#include "run/files.h"

namespace kv {

struct Context;

enum TossResult {
  kTossProcessed = 0,
  kTossDamaged = 1,
  kTossWrongPassword = 2,
  kTossNotForUs = 3,
  kTossCannotOpen = -1,
};

// Where an inbound file was found: selects the label printed for it.
enum class InboundKind { kInbound, kSecure, kWorkDir };

// The toss's state for the run.
struct TossState {
  PacketState packet;
  // The area named last by an AREA line, and what selecting it gave.
  std::string last_area;
  int last_result = -1;
  // Where the area open in the main slot stands in the area index.
  long area_pos = -1;
  std::string area_pos_tag;
  // What the duplicate check did for the current message (so that a
  // diversion into the backup packet can take it back).
  DupeAddition addition;
  // The packet being tossed is the backup packet (kvbackup.pkt in the
  // work directory).
  bool backup_packet = false;
  // IN and OUT in one run.
  bool toss_and_scan = false;
  // Netmail was written during the run (netmail packing follows).
  bool netmail_created = false;
  uint16_t packet_messages = 0;
  // Raised for every name tried when an unpacked packet needs a new name.
  uint32_t name_counter = 0;
  // Where the messages of the run went, each counted once: stored in its
  // area, stored in BadArea, echomail stored in DupeArea, dupes dropped
  // (Killdupes), appended to the backup packet, netmail written as *.msg,
  // dropped for a deleted area, netmail dupes stored in DupeArea, moved by
  // a CarbonMove rule (stored in its target instead).
  struct Counts {
    uint32_t stored = 0, bad = 0, dupes_stored = 0, dupes_killed = 0, backed_up = 0, netmail = 0,
             deleted_area = 0, netmail_dupes = 0, carbon_moved = 0;
  } counts;
};

// Tosses one packet (the file at `path`).
TossResult TossPacket(Context& ctx, const std::string& path, InboundKind kind);

// Appends the inbound message to the backup packet kvbackup.tkp in the
// work directory; with `withdraw`, takes back the duplicate key that this
// message added to its area's ring.
void BackUpMessage(Context& ctx, bool withdraw);

// Applies the carbon rules to the inbound message as if it were in the
// area open in the main slot; with `toss` replies are written too.
// Returns true when a rule with the move flag matched.
bool ApplyCarbonRules(Context& ctx, bool toss);

// The netmail duplicate check of an inbound netmail (the netmail
// writer's hook): true for a duplicate, which is then counted as a dupe
// instead of as tossed and stored in DupeArea, dropped with Killdupes, or
// backed up when DupeArea is locked; the writer writes no *.msg for it.
bool TossNetmailDupe(Context& ctx, Message& n, const NetmailTarget& target);

// True for the name of the backup packet made ready for tossing
// (kvbackup.pkt, letter case ignored).
bool IsBackupPacketName(const std::string& name);

}  // namespace kv
