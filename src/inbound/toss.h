#pragma once

// The echomail toss: decides, for every message read from an inbound
// packet, where it goes (its area, BadArea with a reason, DupeArea, the
// backup packet, carbon-copy areas, or for netmail a *.msg file) and
// keeps the run's counters and the per-area statistics.
//
// Nothing is lost: every message of a packet ends in exactly one of its
// area, BadArea, DupeArea, the backup packet or a *.msg file, or is
// counted as a dropped dupe (Killdupes), as mail for a deleted area, as
// transit netmail that went into a packet only, or as echomail of a
// pass-through area that was only forwarded.
//
// In a run that tosses and scans at once (IN with OUT) the toss also
// forwards: before the first message that it tosses into an area, the
// mail that waits in the area is exported; every message is then sent to
// the links of its forward list and stored as already exported (a
// pass-through area keeps nothing). Forwards are journaled in batches
// (outbound/export.h): a batch is synced and recorded before any area
// commit and before its packets go, so a packet tossed again forwards
// only what no closed batch holds. Netmail in transit is routed into
// packets with PackNetmail, and the netmail areas are packed after the
// first netmail.
//
// Errors: a packet that cannot be opened is a result (kCannotOpen);
// damage, a file too short for a packet header, a wrong password or a
// packet for another system are results too. Read and write errors of
// areas, packets and netmail files are fatal (2, 7, 11); an inconsistent
// area state is fatal error 15.

#include <cstdint>
#include <string>
#include <vector>

#include "config/area_store.h"
#include "config/config.h"
#include "inbound/packet_reader.h"
#include "msgbase/autocreate.h"
#include "msgbase/dupes.h"
#include "msgbase/message_base.h"
#include "msgbase/message_io.h"
#include "msgbase/netmail_writer.h"
#include "msgbase/toss_journal.h"
#include "outbound/scan.h"
#include "run/files.h"
#include "run/msgid.h"
#include "run/run.h"

namespace kv {

enum class TossStatus {
  kProcessed,  // every message is staged: the packet may go after the commit
  kDamaged,    // what could be read is staged; the packet is kept as bad
  kWrongPassword,
  kNotForUs,
  kNoHeader,  // shorter than a packet header: nothing read, kept as bad
  kCannotOpen,
  kKept,  // an area could not take its messages: the packet waits for a later run
};

// What the toss of one packet gave. A packet whose messages were staged
// (kProcessed, kDamaged) carries its own identity in the journal: its
// commit, or the failure of it, concerns this packet and no other. The
// other results staged nothing and carry an empty identity.
struct TossResult {
  TossResult() = default;
  explicit TossResult(TossStatus s) : status(s) {}

  TossStatus status = TossStatus::kProcessed;
  PacketIdentity packet;
  uint64_t damage_offset = 0;  // where the reader met damage (kDamaged)
};

// Where an inbound file was found: selects the label printed for it.
enum class InboundKind { kInbound, kSecure, kWorkDir };

// The toss's state for the run.
struct TossState {
  PacketState packet;
  // The area named last by an AREA line, and what selecting it gave
  // (nothing yet when empty).
  std::string last_area;
  AreaSelect last_result = AreaSelect::kNotDefined;
  // What the duplicate check did for the current message (so that a
  // diversion into the backup packet can take it back).
  DupeAddition addition;
  // The packet being tossed is a backup packet (kvbackup*.pkt in the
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
  // a CarbonMove rule (stored in its target instead), echomail of a
  // pass-through area forwarded and not stored, transit netmail written
  // into a packet and not kept as *.msg.
  struct Counts {
    uint32_t stored = 0, bad = 0, dupes_stored = 0, dupes_killed = 0, backed_up = 0, netmail = 0,
             deleted_area = 0, netmail_dupes = 0, carbon_moved = 0, passed_through = 0,
             netmail_packed = 0;
    // Stored by an earlier toss of the same packet (a run that stopped).
    uint32_t stored_before = 0;
  } counts;
};

// What the toss and the inbound driver use of a run, and the run state
// they change (the totals, the echo list).
struct InboundRun {
  RunIo io;
  RunTotals& totals;
  EchoList& echo_list;         // the areas that received mail
  TempFiles temp;              // temppkt.$$$, the packet reader's spill file
  std::string work_dir;        // the journal, backup packets, attached files, echolog.$$$
  std::string program_dir;     // the work file of carbon replies
  std::string program_name;    // the program's own file name, which an attachment may not carry
  std::string echo_list_name;  // -f or -k: the named echo list, none made by the toss
  uint16_t commands = 0;       // PACK: the packing pass after every pass over the inbound
};

// The toss of one run: the run's state it works with (owned by the
// driver), its two message buffers and its own state.
class Toss {
 public:
  // `scanner` exports and packs for a run that tosses and scans at once;
  // without one the toss never writes into outbound packets. The toss keeps
  // its journal (kvtoss.jnl in the work directory) and lends it to the
  // message base and the netmail writer for its lifetime.
  Toss(const InboundRun& run, const Config& cfg, AreaStore& store, MessageBase& base,
       NetmailWriter& netmail, MsgidCounter& msgid, AreaScanner* scanner = nullptr);
  ~Toss();
  Toss(const Toss&) = delete;
  Toss& operator=(const Toss&) = delete;

  // Resolves what a run that stopped left in the journal: which of its
  // writes took effect. Called before the first packet of a run.
  void RecoverJournal();
  // What packets tossed since the last commit staged reaches the bases;
  // false when an area could not take its messages (those packets wait
  // for a later pass or run, the journal telling what they stored). The
  // forwarded copies of their messages are synced and journaled first.
  bool CommitStaged() {
    FinishForwards();
    return base_.CommitAll();
  }
  size_t staged_messages() const { return base_.staged_messages(); }
  // These packets are gone (deleted, or renamed bad): their journal
  // entries go.
  void PacketsDone(const std::vector<PacketIdentity>& packets);
  // The packet at `path` could not be committed: it is kept for a later
  // pass or run.
  void PacketKept(const std::string& path, const PacketIdentity& packet);
  // The end of the toss: the journal keeps only what belongs to packets
  // that wait for a later run.
  void EndJournal() {
    FinishForwards();
    journal_.KeepOnly(kept_);
  }
  // Closes the open batch of forwarded messages: the outbound packets
  // synced, the messages recorded as forwarded in the journal.
  void FinishForwards();

  const InboundRun& run() const { return run_; }
  const Config& cfg() const { return cfg_; }
  AreaStore& store() { return store_; }
  MessageBase& base() { return base_; }
  TossState& state() { return state_; }
  // Tossing and scanning at once: the toss-and-scan flag with a scanner.
  bool forwarding() const { return state_.toss_and_scan && scanner_ != nullptr; }
  // The inbound message buffer (the message being tossed).
  Message& inbound() { return inbound_; }

  // Tosses one packet (the file at `path`); the result names the packet
  // whose messages it staged (see TossResult).
  TossResult TossPacket(const std::string& path, InboundKind kind);

  // Appends the inbound message to the backup packet of its origin
  // (kvbackup-<zone>-<net>-<node>-<point>.tkp in the work directory); with `withdraw`, takes back
  // the duplicate key that this message added to its area's ring.
  void BackUpMessage(bool withdraw);
  // The backup packet that messages from `origin` go into: one per
  // origin, so that each message keeps its sender when it is tossed again.
  std::string BackupPacketPath(const FtnAddress& origin) const;

  // Applies the carbon rules to the inbound message as if it were in the
  // area open in the main slot; with `toss` replies are written too.
  // Returns true when a rule with the move flag matched.
  bool ApplyCarbonRules(bool toss);

 private:
  AreaIndexEntry* MainEntry();
  AreaIndexEntry* EntryOf(SlotId id);
  // Puts the area of a slot into the echo list (once a run).
  void ListArea(SlotId id);
  AreaSelect SelectForMessage(const std::string& tag);
  void PlaceAttachments(const ControlResult& control);
  bool Store(SlotId id, WriteOptions opt);
  void StoreInBad(BadReason reason);
  void WriteCarbonReply(const CarbonRule& rule);
  void TossIntoArea();
  void DebugDump();
  void TossEchomail();
  void TossNetmail();
  bool TossNetmailDupe(Message& n, const NetmailTarget& target);
  void ExportAreaOnce();
  bool PackInTransit(Message& n, const NetmailTarget& target);
  void PackNetmailAreasOnce();
  // Whether an earlier toss of this packet stored the current message
  // whole (BadArea, DupeArea, netmail, the backup packet), so that it is
  // skipped, or in some areas only, so that only those are skipped.
  bool StoredWhole() const;

  InboundRun run_;
  const Config& cfg_;
  AreaStore& store_;
  MessageBase& base_;
  NetmailWriter& netmail_;
  MsgidCounter& msgid_;
  AreaScanner* scanner_;
  Message inbound_{BufferKind::kInbound};
  Message netmail_buffer_{BufferKind::kNetmail};
  TossState state_;
  TossJournal journal_;
  // The current message: its place in the packet, and whether an earlier
  // toss stored part of it.
  uint32_t ordinal_ = kNoOrdinal;
  bool replay_ = false;
  // Packets kept for a later run (an area could not take their messages).
  std::vector<PacketIdentity> kept_;
};

// The names of the backup packets: kvbackup-<zone>-<net>-<node>-<point>.tkp
// while the toss writes them (BAD's is kvbackup.tkp), kvbackup*.pkt once
// they are made ready for the next toss.
inline constexpr std::string_view kBackupPrefix = "kvbackup";
inline constexpr std::string_view kBackupSuffix = ".pkt";
inline constexpr std::string_view kBackupWriteSuffix = ".tkp";

// True for the name of a backup packet made ready for tossing
// (kvbackup*.pkt, letter case ignored).
bool IsBackupPacketName(const std::string& name);

}  // namespace kv
