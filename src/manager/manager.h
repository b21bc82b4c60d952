#pragma once

// The Echo Manager: the node's area-management robot. Links send it
// netmail whose lines are commands (%List, %Rescan, +TAG, -TAG, %Password
// ...); it answers every request with netmail replies, changes the
// subscriptions and link settings in the configuration files, asks the
// node's uplinks for areas it does not carry, and turns pass-through areas
// that nobody reads any more into DeletedArea lines.
//
// Entry points for the run driver:
//   SERV:   RunServ(parts)                      (steps 7 and 14 of a run)
//   HAND:   RunHand(parts, hand_args)           (step 4; the driver packs afterwards)
//   RELINK: RunRelink(...)                      (step 1)
// Each takes only the parts it uses. The scan and the packing pass belong
// to the outbound side of the run, which the Echo Manager reaches through
// ManagerOutbound.
//
// Errors: the fatal conditions of the run's services end the run (a work
// file that cannot be created is fatal 2, a failed write fatal 7 or 11, a
// failed configuration rename fatal 13). Bad requests, bad request files
// and configuration files that change while they are rewritten are
// reported and passed over: one bad request never stops the others.

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "config/area_store.h"
#include "config/config.h"
#include "manager/answer_journal.h"
#include "msgbase/message_base.h"
#include "msgbase/netmail_writer.h"
#include "outbound/packets.h"
#include "run/address.h"
#include "run/run.h"

namespace kv {

// The outbound side of the run as the Echo Manager uses it.
class ManagerOutbound {
 public:
  virtual ~ManagerOutbound() = default;
  // Runs the area scan in rescan mode over the order's areas (called once
  // a request's lines are read and its changes are applied, so that the
  // request text is no longer in use).
  virtual void Rescan(const RescanOrder& order) = 0;
  // The rescans of an answer are done and the answer is no longer
  // journaled: what the scan kept to resume them goes.
  virtual void RescansDone() = 0;
  // Runs the packing pass over the run's open-packet list in its mode 0
  // (every finished packet, the unbundled list files among them).
  virtual void Pack() = 0;
};

// What the Echo Manager uses of a run.
struct ManagerRun {
  RunIo io;
  TempFiles temp;            // temppkt.$$$, the netmail spill file
  std::string work_dir;      // the answer journal, the request text
  std::string program_dir;   // the work file of the reply templates
  std::string program_name;  // the program's own file name, which a request may not attach
};

// The parts of a run the Echo Manager works with.
struct ManagerParts {
  ManagerRun run;
  Config& cfg;  // link settings changed by requests hold for the rest of the run
  AreaStore& store;
  MessageBase& base;  // areas ordered from uplinks are created through it
  NetmailWriter& netmail;
  PacketList& packets;  // list files sent as files go out through it
  ManagerOutbound& outbound;
};

struct ManagerOutcome {
  unsigned requests = 0;  // requests processed
  unsigned netmail = 0;   // netmail messages written (replies and requests to uplinks)
  bool config_changed = false;
};

// SERV: finds the requests in the netmail areas (only the NetMailManager
// area when it is set), authenticates and processes each, marks it
// Received (or deletes it with ManagerKill), then runs the packing pass.
// A request file that cannot take the Received mark is reported and left
// unprocessed, so that it is never answered twice. Each answer (replies,
// configuration changes, report lines, areas ordered) becomes visible
// together with the request's mark through the answer journal
// (answer_journal.h): a run killed or stopped by a full disk at any
// moment leaves each request answered once or not at all, and the next
// SERV (or HAND) first finishes what the journal lists.
ManagerOutcome RunServ(ManagerParts& parts);

// The configuration files of an Echo Manager answer that a stopped run
// committed (answer_journal.h) take their new names; true when one did.
// The run then reads its configuration again, so that the requests it
// answers next see the links and areas as that answer left them.
bool FinishCommittedConfiguration(Files& files, const std::string& work_dir);

// HAND <address> <words...>: processes the words as a request of that link
// (HANDN: without replies). `hand_args` is the program name, the HAND word
// and every argument after it. The driver runs the packing pass after it.
ManagerOutcome RunHand(ManagerParts& parts, const std::vector<std::string>& hand_args);

// RELINK [node]: sends every uplink of ManagerUpLink (those matching
// `node` when it is not 0:0/0.0; "*" parts match anything) one request
// that subscribes again to every echo area the uplink is a link of.
ManagerOutcome RunRelink(RunIo io, const Config& cfg, AreaStore& store, NetmailWriter& netmail,
                         const FtnAddress& node, const std::string& program_dir);

}  // namespace kv
