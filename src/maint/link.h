#pragma once

// LINK and LINKF: reply chains in the stored headers, so that message
// readers can follow conversations. The area walker's link mode ("Linking
// areas") calls LinkArea once for every selected area.
//
// The link type of an area is its own -$L setting, else LinkType + 1:
//   1  chains by MSGID and REPLY, replies to an absent message chained too
//   2  chains of equal subjects (LinkLength characters after "Re:")
//   3  chains by MSGID and REPLY, replies to absent messages each alone
//   4  each message lists its direct replies (TimEd): up to ten
//   5  no linking
// A chain is stored flat: the first replies field names the next message,
// the reply-to field the previous one, the other reply fields are 0.
//
// LINK (area by area) computes every message's links anew; LINKF (the fast
// linker) builds hash tables over the area, keeps what it can of the
// existing chains and reports how many messages changed. Both write only
// the reply links of the messages whose links changed (msgbase/
// area_links.h), after all of them are computed: an area in which a
// message turns out damaged is reported and left exactly as it was.
// Chains never get a loop: a REPLY cycle among messages (A answers B, B
// answers A) links them one way only.
//
// Netmail areas are linked by subject with LinkNetMail (the reply-to and
// next-reply fields of the *.msg headers), in the order of the message
// numbers. BadArea, DupeArea and pass-through areas are left out.
//
// Memory: one small record per message of the area being linked (the
// fast linker's hash tables included), freed after the area.
//
// Errors: read and write errors are fatal (7, 11). A damaged message is
// reported ("??? Area %s is damaged or index file is corrupted (# %ld)",
// BadLog) and stops the linking of that area; the run goes on.

#include <cstddef>
#include <cstdint>

#include "msgbase/message_base.h"

namespace kv {

enum class LinkOutcome {
  kLinked,   // linked (possibly with nothing to change)
  kLeftOut,  // not linked by its type or kind, or without files
  kLocked,   // its data file is in use
  kDamaged,  // a damaged message: reported, nothing written
};

struct LinkResult {
  LinkOutcome outcome = LinkOutcome::kLeftOut;
  uint32_t messages = 0;
  uint32_t changed = 0;  // messages whose reply fields were written
};

// Links the area at `pos` of the area index: with the fast linker when
// `full_relink` (LINKF), else area by area.
LinkResult LinkArea(MessageBase& base, size_t pos, bool full_relink);

// The link type (1 to 5) of an area under the configuration.
unsigned LinkTypeOf(const Config& cfg, const AreaRecord& area);

}  // namespace kv
