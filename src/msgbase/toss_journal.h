#pragma once

// The toss journal: which messages of which packet have reached which
// place. A packet is deleted only once everything it held is stored; a
// run that stops before that (killed, disk full) leaves the packet, and
// the next run tosses it again. The journal lets that run skip what the
// stopped run had stored already, so that every message is stored exactly
// once: in its area, BadArea, DupeArea, a *.msg file or the backup packet.
//
// Every write that makes messages visible is bracketed: a "begin" record
// says what is about to be written (the packet, the messages by their
// place in it, the target and how to tell afterwards whether the write
// took effect), a "done" record follows it. A begin without its done is
// resolved by the next run: a Squish commit took effect when the base's
// index holds the last message's unique id at its frame offset; a *.msg
// file when its work copy has its second name; an append to the backup
// packet never counts (the packet is cut back to where it stood).
//
// The file is "kvtoss.jnl" in the work directory: a header, then framed
// records (kind, length, payload, CRC-32) as msgbase/journal_format.h
// lays them out; a record cut short or damaged ends the journal there. A
// journal of the previous version's format (unframed) is still read, and
// written anew framed before anything is appended to it.
//
// Errors: a journal that cannot be created is fatal error 2; write errors
// are fatal (7, 11). A damaged journal is read up to its damage.

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "msgbase/journal_format.h"
#include "run/files.h"

namespace kv {

// A packet, as the journal tells it from others: its file name, its size
// and the CRC-32 of its header.
struct PacketIdentity {
  std::string name;
  uint64_t size = 0;
  uint32_t header_crc = 0;
  friend bool operator==(const PacketIdentity&, const PacketIdentity&) = default;
  friend auto operator<=>(const PacketIdentity&, const PacketIdentity&) = default;
};

// Where a write puts messages. The last three are the outbound batches
// (below): kForward, messages of a packet forwarded into outbound packets
// that are synced; kOutbound, where a batch began to write into an
// outbound packet; kExport, the marks an export batch makes in its area once
// its packets are synced.
enum class JournalTarget : uint8_t {
  kArea = 1,
  kNetmail = 2,
  kBackup = 3,
  kForward = 4,
  kOutbound = 5,
  kExport = 6,
};

// One begin record and whether its done record follows.
struct JournalEntry {
  uint32_t id = 0;
  PacketIdentity packet;
  JournalTarget target = JournalTarget::kArea;
  // The area tag (upper case), the *.msg work copy or the backup packet;
  // kOutbound: the outbound packet; kExport: the area tag.
  std::string name;
  uint32_t last_unique_id = 0;  // kArea: the last message's unique id; kExport: the high-water mark
  uint32_t last_frame = 0;      // kArea: and its frame offset
  // kBackup: the packet's length before the append; kOutbound: where the
  // batch began to write into the packet (over its terminator); kExport:
  // the serial of the rescan whose batch it is (0: a scan's batch).
  uint64_t offset = 0;
  // The messages by their places in the packet; kExport: the frames to mark.
  std::vector<uint32_t> ordinals;
  bool done = false;

  // The payload of its begin record (the id first).
  std::vector<uint8_t> Encode() const;
};

// How the records of a journal file ended.
struct JournalLoadEnd {
  journal_format::FrameEnd end = journal_format::FrameEnd::kClean;
  bool legacy = false;     // the file is of the previous version's format
  size_t whole_bytes = 0;  // where its whole records end
};

// The entries of a journal file's bytes, as TossJournal::Load gives them;
// `next_id`, when given, is raised past every id read. Pure: no I/O.
std::vector<JournalEntry> DecodeJournal(std::span<const uint8_t> bytes,
                                        JournalLoadEnd* end = nullptr, uint32_t* next_id = nullptr);
// A framed journal that holds every whole record of `bytes`, in order: a
// file of the previous version's format converted, a torn or damaged
// tail left out. It decodes to the same entries as `bytes`.
std::vector<uint8_t> RepairedJournal(std::span<const uint8_t> bytes);

class TossJournal {
 public:
  TossJournal(Files& files, std::string path) : files_(files), path_(std::move(path)) {}
  TossJournal(const TossJournal&) = delete;
  TossJournal& operator=(const TossJournal&) = delete;

  const std::string& path() const { return path_; }

  // Every entry the file holds (a begin with its done marked), in order;
  // `end`, when given, tells how its records ended (a torn tail, damage).
  std::vector<JournalEntry> Load(JournalLoadEnd* end = nullptr);
  // Starts the journal of this run with what an earlier run left: the
  // entries that took effect (done, or resolved as done by the caller)
  // become the record of stored messages; the file is written anew with
  // only them.
  void Restart(const std::vector<JournalEntry>& effective);

  // The packet being tossed; its stored messages, as far as the journal
  // knows them, are what Stored() and StoredAnywhere() tell. Returns the
  // number the run gives it (current_packet()): messages staged for a
  // later commit carry it, since that commit may come while a later
  // packet is tossed.
  uint32_t StartPacket(const PacketIdentity& packet);
  uint32_t current_packet() const { return current_; }
  // The packets are gone: their entries leave the journal.
  void FinishPackets(const std::vector<PacketIdentity>& packets);
  // At the end of a toss: only the entries of these packets (kept for a
  // later run) stay; with none the journal file goes.
  void KeepOnly(const std::vector<PacketIdentity>& packets);
  const PacketIdentity& packet() const { return packet_; }

  // Whether message `ordinal` of the current packet is stored at this
  // target (an area by its tag, letter case ignored), or anywhere.
  bool Stored(uint32_t ordinal, JournalTarget target, std::string_view name) const;
  bool StoredAnywhere(uint32_t ordinal) const;
  // Stored at a target of this kind, whatever its name.
  bool StoredAt(uint32_t ordinal, JournalTarget target) const;

  // Begin records; they return the id that Done takes. An area commit
  // names the packets (by their numbers from StartPacket) whose messages
  // it holds; the others are for the current packet. Load gives an area
  // commit as one entry per packet, all with the commit's id.
  struct AreaCommit {
    std::string tag;
    // The messages by packet number: (packet, ordinals in it).
    std::vector<std::pair<uint32_t, std::vector<uint32_t>>> messages;
    uint32_t last_unique_id = 0;
    uint32_t last_frame = 0;
  };
  uint32_t BeginArea(const AreaCommit& commit);
  // The begin records of many commits go out together: queued, then
  // written (in as few writes as their size allows) before the commits.
  uint32_t QueueArea(const AreaCommit& commit);
  void WriteQueued();
  uint32_t BeginNetmail(uint32_t ordinal, const std::string& work_copy);
  uint32_t BeginBackup(uint32_t ordinal, const std::string& backup_path, uint64_t offset);
  void Done(uint32_t id);
  void Done(const std::vector<uint32_t>& ids);

  // Outbound batches. The scan's exports and the toss's forwards write
  // into outbound packets in batches: before a batch first writes into a
  // packet, the point where it writes is on record (its length, less the
  // terminator it writes over: RecordPacketLengths); the
  // batch's packets are then synced and the batch closed by ForwardDone
  // (the inbound messages it forwarded) or ExportSynced (the marks its
  // area is to get, then Done once they are made). A run that stops
  // before a batch is closed leaves its points open: the next run cuts
  // the packets back to them (outbound/packets.h, CutBackPacket), and the messages go out once
  // more, once. An ExportSynced without its Done: the next run makes the marks.
  uint32_t NewBatch() { return next_id_++; }
  void RecordPacketLengths(uint32_t batch,
                           const std::vector<std::pair<std::string, uint64_t>>& packets);
  // The forwarded messages: (packet number from StartPacket, ordinals).
  void ForwardDone(uint32_t batch,
                   const std::vector<std::pair<uint32_t, std::vector<uint32_t>>>& messages);
  // A rescan's batch carries the rescan's serial: its high-water mark
  // tells a later run where that rescan goes on.
  void ExportSynced(uint32_t batch, const std::string& tag, uint32_t high_water,
                    const std::vector<uint32_t>& frames, uint32_t rescan = 0);
  // The done record goes out with the next record written.
  void QueueDone(uint32_t id);
  // Called before the begin records of an area commit are made and before
  // an area's dupe ring is saved (BeforeAreaWrite): the toss closes its
  // forward batch there, so that no area holds a message stored as
  // exported, or the key of a message, whose forwarded copies could still
  // be cut back (the message would be taken for a dupe of itself).
  void set_before_area_commit(std::function<void()> hook) { before_area_commit_ = std::move(hook); }
  void BeforeAreaWrite();
  // For a run without toss: once the journal holds only closed batches,
  // it goes. True when the file is gone.
  bool RemoveIfSettled();

 private:
  // Writes the record at once.
  uint32_t Begin(JournalEntry e, const PacketIdentity& packet);
  // Frames a record and queues it for the next write.
  void Queue(journal_format::JournalKind kind, const std::vector<uint8_t>& payload);
  // Only the entries of packets `keep` takes stay, in memory and in the
  // file.
  void Filter(const std::function<bool(const PacketIdentity&)>& keep);
  // Writes framed records at the end (a new file gets its header first).
  void Append(const std::vector<uint8_t>& records);
  // Before the first append of the run to a file it did not write whole:
  // a file of the previous version's format, or one with a torn or
  // damaged tail, is written anew with its whole records, framed.
  void RepairOnOpen();
  // Writes the journal anew with entries_: aside first, then renamed over
  // the old one, so that a run stopped meanwhile finds one or the other.
  void Rewrite();
  void Remember(const JournalEntry& e);
  File& Journal();

  Files& files_;
  std::string path_;
  File file_;
  uint64_t end_ = 0;
  bool checked_ = false;  // the file was repaired or written whole by this run
  uint32_t next_id_ = 1;
  PacketIdentity packet_;
  // The packets of this run by their numbers (index + 1; 0 is none), and
  // whether the file holds the record that gives each its number.
  std::vector<PacketIdentity> numbered_;
  std::vector<bool> numbered_in_file_;
  uint32_t current_ = 0;
  // The effective entries of earlier runs. The records of this run are
  // in the file only (a toss writes thousands of them between two
  // commits of its packets): written_ names their packets.
  std::vector<JournalEntry> entries_;
  std::set<PacketIdentity> written_;
  std::vector<uint8_t> queued_;
  std::function<void()> before_area_commit_;
  bool in_hook_ = false;
  // The current packet's stored messages: ordinal -> targets.
  std::map<uint32_t, std::set<std::pair<JournalTarget, std::string>>> stored_;
};

}  // namespace kv
