#pragma once

// Choosing our address towards a link: DomainGate rules, FixedOutAddress
// and the area address, and the area-tag wildcard that the area walker and
// AutoCreate also use.
//
// A DomainGate rule is found in two places with one difference: the scan
// (which picks the packet a message goes into) matches an area mask as a
// wildcard pattern, the packet writer (which rewrites the message for the
// link) by the mask's text before its first "*". Both take the first rule
// in definition order that matches the area and the addresses, whatever
// its flags.
//
// Errors: nothing here fails: no matching rule gives nullptr.

#include <string_view>

#include "config/config.h"
#include "run/address.h"

#include "run/wildcard.h"

namespace kv {

// How a rule's area mask is compared with the area tag.
enum class GateAreaRule {
  // The scan: a mask with "*" or "?" is a WildcardMatch pattern, any other
  // mask must equal the tag (letter case ignored).
  kScan,
  // The packet writer: a mask with "*" matches every tag that begins with
  // the mask's text before its first "*", any other mask must equal the tag
  // (letter case ignored in both).
  kPacketWriter,
};

// True when the rule's area part matches the area: in group mode the
// area's group character is among the rule's groups (both upper-cased with
// GroupsIgnoreCase), otherwise the area mask by `rule`.
bool GateMatchesArea(const DomainGate& gate, const AreaRecord& area, bool groups_ignore_case,
                     GateAreaRule rule);

// True when the rule's address part matches: with an origin pattern (zone
// not 0) the message's origin must match it and, when a link pattern is
// given too, the link must match that; without an origin pattern the link
// must match the link pattern; a rule with neither matches nothing.
bool GateMatchesAddresses(const DomainGate& gate, const FtnAddress& msg_origin,
                          const FtnAddress& link);

// The first DomainGate rule that matches the area and both addresses, or
// nullptr.
const DomainGate* FindDomainGate(const Config& cfg, const AreaRecord& area,
                                 const FtnAddress& msg_origin, const FtnAddress& link,
                                 GateAreaRule rule);

// Our own address for a link in the link's zone: the first own address of
// that zone which, when either of the two is a point, also has the link's
// net and node; the main address when there is none.
FtnAddress OwnAddressForLink(const Config& cfg, const FtnAddress& link);

// The rule's "=" address with a point of 0xFFFF ("*") taken from the
// message's origin; our own address for the link (OwnAddressForLink) when
// the rule gives none.
FtnAddress GateAddress(const Config& cfg, const DomainGate& gate, const FtnAddress& msg_origin,
                       const FtnAddress& link);

// Our address for a link under FixedOutAddress: the own address equal to
// the link in zone, net and node when one of the two is a point; else the
// first with the link's zone and net; else the first with its zone; else
// the main address.
FtnAddress FixedOutAddressFor(const Config& cfg, const FtnAddress& link);

struct OriginChoice {
  FtnAddress address;
  bool from_gate = false;  // a DomainGate rule with H gave it (fixed origin)
};

// The origin address of the packets that carry a message of `area` from
// `msg_origin` to `link`: the address of the first matching DomainGate rule
// (scan area rule) when that rule has its H flag; else, with
// FixedOutAddress, FixedOutAddressFor; else the area's own address.
OriginChoice ChooseOrigin(const Config& cfg, const AreaRecord& area, const FtnAddress& msg_origin,
                          const FtnAddress& link);

}  // namespace kv
