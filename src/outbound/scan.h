#pragma once

// The area scan ("Scanning areas"): the area walker visits the areas named
// by the echo list file, or matching a wildcard, or every area, and sends
// each message that has not been exported yet to the links of its area
// (export.h). Netmail areas are packed by route.cfg on the way when
// PackNetmail is set.
//
// Every area is read through the message base (msgbase/message_base.h and
// message_io.h) in its main slot. The scan of an area starts behind its
// high-water mark (the id of the last message examined, kept by the
// area's base). Messages go out in batches (export.h): only once the
// packets of a batch are synced and the batch is in the toss journal are
// its messages marked scanned and the high-water mark moved past them, so
// a scan cut short resumes behind the last batch that reached the
// packets, and the next run cuts back what a batch left unfinished. A new local message
// is registered in the area's dupe ring before it goes out, so that it is
// recognised when it comes back. A pass-through area is emptied after its
// scan (unless PurgePassThrough), so that its files go when it is closed.
//
// A rescan (RESCAN, or a link's rescan request) reads each area from its
// first message and sends the messages exported before once more, only to
// the link that asked, within an optional age limit. A message that had
// not been exported yet goes to all the links of its area as in any scan:
// marked as scanned on reading, it would otherwise never reach them.
//
// Errors: damaged messages are reported by the message base and skipped
// (the high-water mark moves past them); locked areas are skipped. A
// packet that cannot be opened or created is fatal error 2 (export.h);
// read and write errors are fatal (7, 11).

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/area_store.h"
#include "config/config.h"
#include "ftn/message.h"
#include "msgbase/message_base.h"
#include "msgbase/toss_journal.h"
#include "outbound/export.h"
#include "outbound/netmail_pack.h"
#include "outbound/packets.h"
#include "outbound/packing.h"
#include "run/address.h"
#include "run/msgid.h"
#include "run/run.h"

namespace kv {

// Who a rescan is for.
struct RescanState {
  bool active = false;        // the rescan flag
  FtnAddress link;            // the link that asked for it
  uint16_t max_age_days = 0;  // 0: no age limit
};

// What the scans of a run do; set by the driver (and the Echo Manager).
struct ScanSettings {
  // -s: the high-water mark is ignored and every message examined again
  // (only new ones go out unless the run rescans).
  bool from_start = false;
  // RESCAN is among the run's commands: messages exported before are
  // exported again.
  bool rescan_in_run = false;
  RescanState rescan;
};

// A link's rescan request as the scan runs it: the areas by tag, in the
// order asked. Its batches go into the journal under `serial` (never 0,
// never the serial of another rescan), and a rescan run again under the
// same serial (the run before it stopped) goes on behind the last batch
// of each area that reached the packets.
struct RescanJob {
  FtnAddress link;
  std::vector<std::string> tags;
  uint16_t max_age_days = 0;
  uint32_t serial = 0;
};

// Whether a walk with `selector` visits every area of the area index
// (no selector, and the command set holds none of RESCAN, SERV and HAND).
bool WalksEveryArea(uint16_t commands, const std::string& selector);

// The areas a walk visits, by their positions in the area index: every
// area (WalksEveryArea); else those the echo list file names, in its
// order, when `use_echo_list` and it is open; else those whose tags match
// `selector` as a wildcard, in index order.
std::vector<size_t> WalkerAreas(uint16_t commands, EchoList& echo_list, const AreaIndex& index,
                                const std::string& selector, bool use_echo_list);

// What one walk did.
struct ScanCounts {
  uint32_t areas = 0;     // echo areas scanned
  uint32_t exported = 0;  // messages written to at least one link
};

// What the scans use of a run, fixed for the scanner's lifetime.
struct ScanRun {
  RunIo io;
  RunTotals& totals;         // messages sent
  EchoList& echo_list;       // the areas of a walk that a selector asks for
  TempFiles temp;            // temppkt.$$$, the netmail reader's spill file
  std::string work_dir;      // the scan's own journal, the packing pass's list
  std::string program_name;  // the program's own file name, which netmail may not attach
  // The command set the walks go by: RESCAN, SERV and HAND choose the
  // areas (WalksEveryArea), PACK packs after a walk.
  uint16_t commands = 0;
};

class AreaScanner {
 public:
  // `packets` is the run's open-packet list; `serials` the run's MSGID
  // counter.
  AreaScanner(const ScanRun& run, const Config& cfg, AreaStore& store, MessageBase& base,
              PacketList& packets, MsgidCounter& serials)
      : run_(run),
        cfg_(cfg),
        store_(store),
        base_(base),
        exporter_(run.io, run.totals, cfg, packets, serials),
        netmail_packer_(run.io, run.totals, run.program_name, cfg, packets, exporter_.writer()) {}
  AreaScanner(const AreaScanner&) = delete;
  AreaScanner& operator=(const AreaScanner&) = delete;

  ScanSettings& settings() { return settings_; }

  // The area walker's scan. The open-packet list is emptied and the
  // packets waiting in the outbound are loaded; "Scanning areas" is logged
  // (level 4) and shown. The areas: when `selector` is not empty, or the
  // run holds RESCAN, SERV or HAND, those the echo list file names (when
  // `use_echo_list` and it is open) or, otherwise, those whose tags match
  // `selector` as a wildcard; else every area of the area index. Then,
  // when the run holds PACK or AutoSend is set, `packing` runs over every
  // packet (when given). At the end the export buffer's work file is
  // removed and every packet is closed and forgotten.
  ScanCounts Walk(const std::string& selector, bool use_echo_list, Packing* packing);

  // Runs a link's rescan request over its areas with one journal from its
  // first batch on (RescanJob says how it goes on after a stop). The
  // journal stays until EndRescans: the caller first removes what names
  // the rescan (its answer journal), so that a stop in between never
  // leaves a rescan to be run again without the record of what it sent.
  void Rescan(const RescanJob& job);
  void EndRescans();

  // Scans the area at `pos` of the area index: an echo area with links
  // (a pass-through area only with ScanPassThrough) is opened in the main
  // slot and scanned; a netmail area is packed when PackNetmail is set;
  // other areas are passed over.
  void ScanArea(size_t pos);

  // Scans the messages of the area open in the main slot (the toss
  // exports an area's waiting mail this way before its first message is
  // tossed into it); `stats` counts what is sent.
  void ScanOpenArea(AreaIndexEntry* stats);

  // Packs the *.msg files of the netmail area at `pos` (NetmailPacker).
  void PackNetArea(size_t pos);

  Exporter& exporter() { return exporter_; }
  NetmailPacker& netmail_packer() { return netmail_packer_; }

  // The journal the batches go into: the toss's while it forwards (it
  // settles what a stopped run left, SettleBatches); none: the scan keeps
  // kvtoss.jnl in the work directory itself, from the first batch of a
  // walk (or of a rescan outside one) to the end of the walk.
  void set_journal(TossJournal* journal);
  // Finishes the outbound batches that a run that stopped left open in
  // `entries` (from TossJournal::Load): a batch whose packets were not
  // synced has them cut back to their recorded lengths, one whose marks
  // were not made gets them. Returns the numbers of the batches settled.
  std::vector<uint32_t> SettleBatches(const std::vector<JournalEntry>& entries);

  // Messages of an area exported in one batch at most.
  static constexpr size_t kBatchMessages = 256;

 private:
  void ExportLoaded(const AreaRecord& area, bool was_new, bool local, AreaIndexEntry* stats);
  uint32_t StartPosition(uint32_t highest);
  // Gives the exporter a journal, the scan's own one (settled on first
  // use) when the toss lends none.
  void UseJournal();
  // The scan's own journal goes once every batch is closed (RemoveIfSettled).
  void EndOwnJournal();
  // The export batch is over: its packets synced, the journal told, then
  // the marks made and the high-water mark moved.
  void CloseBatch(const std::string& tag, const std::vector<uint32_t>& frames, uint32_t high_water);

  ScanRun run_;
  const Config& cfg_;
  AreaStore& store_;
  MessageBase& base_;
  Exporter exporter_;
  NetmailPacker netmail_packer_;
  ScanSettings settings_;
  ScanCounts counts_;
  TossJournal* lent_journal_ = nullptr;
  std::optional<TossJournal> own_journal_;
  bool walking_ = false;  // inside Walk or Rescan
  // Inside Rescan: its serial, and the high-water marks its batches had
  // reached in each area (by tag, upper case) when a run stopped.
  uint32_t rescan_serial_ = 0;
  std::map<std::string, uint32_t> rescan_resume_;
  Message export_{BufferKind::kExport};
  Message netmail_{BufferKind::kNetmail};
};

}  // namespace kv
