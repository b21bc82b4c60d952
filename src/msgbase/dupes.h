#pragma once

// The duplicate base: rings of the magic numbers (duplicate keys) of the
// messages most recently tossed into or exported from an area. The ring
// of an area is loaded from its .sqp file when the area is opened with its
// ring and saved on close (msgbase/squish_area.h); all checks between work
// on the ring in memory. Netmail has a ring of its own, the file
// "dupcheck" in the netmail directory, opened, used and closed for each
// netmail; it never touches the ring of any area.
//
// Errors: a netmail ring file that can be neither opened nor created is
// fatal error 2; read and write errors are fatal (7, 11).

#include <cstdint>
#include <string>

#include "ftn/message.h"
#include "msgbase/message_base.h"
#include "msgbase/squish_format.h"
#include "run/run.h"

namespace kv {

// What one check did to a ring, so that the caller can take the addition
// back while it still handles that message (Withdraw). A check that found
// the key, or added nothing, gives `added` false.
struct DupeAddition {
  bool added = false;
  uint32_t ring_generation = 0;  // which loaded ring (see AreaFiles)
  uint32_t key = 0;
  uint16_t position = 0;  // where the key went (1 to N)
  // The ring as it was before.
  uint16_t previous_position = 0;
  uint16_t previous_in_use = 0;
  uint32_t previous_record = 0;
};

// Check and add on one ring: a key found among the records in use sets
// *reason to 1 ("CRC32 match"); a new key is stored at the position after
// the one written last (wrapping from N to 1), so the ring keeps the N
// latest keys. A key of 0 is logged ("Empty magic number!", level 10) and
// ignored; so is a ring whose records in use exceed `limit`. *reason is
// cleared first.
DupeAddition CheckAndAddKey(DupeRing& ring, uint32_t key, uint32_t limit, const RunIo& run,
                            int* reason);

// Check and add for m.magic on the ring of the area open in the main slot
// (none loaded: nothing happens); sets m.dupe_reason and, when the key was
// added, the area's ring-changed flag.
DupeAddition CheckAndAdd(MessageBase& base, Message& m);

// Takes back the addition that CheckAndAdd made for the message being
// diverted (to the backup packet): the ring returns to its state before
// that check, the key overwritten then included. Does nothing when that
// check added nothing, when the area has been closed since, or when the
// ring has changed since; so no other message's key is ever removed.
// True when something was taken back.
bool Withdraw(MessageBase& base, const DupeAddition& addition);

// Netmail duplicates (NetMailDupes): checks m.magic against the ring in
// `netmail_dir` + "dupcheck" (created with an empty ring when missing;
// fatal error 2 when it cannot be) and stores the key when it is new.
// The ring size is the Duplicates keyword's value; 0, or NetMailDupes
// off, switches the check off. True for a duplicate (m.dupe_reason 1).
bool CheckNetmailDupe(const RunIo& run, const Config& cfg, Message& m,
                      const std::string& netmail_dir);
// The two halves of that, for the toss: the test alone (m.dupe_reason set,
// the ring unchanged), and storing the key of a message once it is
// written.
bool IsNetmailDupe(const RunIo& run, const Config& cfg, Message& m, const std::string& netmail_dir);
void RecordNetmailKey(const RunIo& run, const Config& cfg, const Message& m,
                      const std::string& netmail_dir);

}  // namespace kv
