/*
 * Picks the address of ours that a message to a link is sent from. ChooseOrigin leads:
 * FindDomainGate walks the rules in order until one passes both the area and the address test, and
 * the choice then falls from the gate's address to FixedOutAddress to the area's own. No state is
 * kept between calls, but the rule found points into the configuration, so it must not outlive
 * that list.
 */
#include "outbound/domain_gate.h"

#include "run/text.h"

namespace kv {

namespace {

bool GroupListed(std::string_view groups, char group, bool ignore_case) {
  for (char g : groups) {
    if (ignore_case ? AsciiUpper(g) == AsciiUpper(group) : g == group) return true;
  }
  return false;
}

bool MaskMatches(std::string_view mask, std::string_view tag, GateAreaRule rule) {
  if (rule == GateAreaRule::kScan) {
    if (mask.find_first_of("*?") != std::string_view::npos) return WildcardMatch(mask, tag);
    return EqualsNoCase(mask, tag);
  }
  // Only the text before the star counts here: "NET.*.GER" accepts "net.chat", which the scan's
  // whole-pattern match refuses. A lone "*" leaves an empty prefix and accepts every tag.
  size_t star = mask.find('*');
  if (star != std::string_view::npos) return StartsWithNoCase(tag, mask.substr(0, star));
  return EqualsNoCase(mask, tag);
}

}  // namespace

bool GateMatchesArea(const DomainGate& gate, const AreaRecord& area, bool groups_ignore_case,
                     GateAreaRule rule) {
  if (gate.group_mode) return GroupListed(gate.groups, area.group, groups_ignore_case);
  return MaskMatches(gate.area_mask, area.tag, rule);
}

bool GateMatchesAddresses(const DomainGate& gate, const FtnAddress& msg_origin,
                          const FtnAddress& link) {
  bool origin_used = gate.origin_pattern.zone != 0;
  bool link_used = gate.link_pattern.zone != 0;
  if (origin_used) {
    if (!MatchesPattern(gate.origin_pattern, msg_origin)) return false;
    return !link_used || MatchesPattern(gate.link_pattern, link);
  }
  return link_used && MatchesPattern(gate.link_pattern, link);
}

const DomainGate* FindDomainGate(const Config& cfg, const AreaRecord& area,
                                 const FtnAddress& msg_origin, const FtnAddress& link,
                                 GateAreaRule rule) {
  for (const DomainGate& g : cfg.domain_gates) {
    if (GateMatchesArea(g, area, cfg.groups_ignore_case, rule) &&
        GateMatchesAddresses(g, msg_origin, link))
      return &g;
  }
  return nullptr;
}

FtnAddress OwnAddressForLink(const Config& cfg, const FtnAddress& link) {
  for (const AddressEntry& e : cfg.addresses) {
    const FtnAddress& a = e.address;
    if (a.zone != link.zone) continue;
    // A point must share its boss node's net and node: for link 2:240/100.5, own 2:240/1 is
    // skipped and 2:240/100 taken.
    if ((a.is_point() || link.is_point()) && (a.net != link.net || a.node != link.node)) continue;
    return a;
  }
  return cfg.main_address();
}

FtnAddress GateAddress(const Config& cfg, const DomainGate& gate, const FtnAddress& msg_origin,
                       const FtnAddress& link) {
  if (gate.use_address.zone == 0) return OwnAddressForLink(cfg, link);
  FtnAddress a = gate.use_address;
  // Only the copy is changed, so the configured rule keeps its wildcard for the next message.
  if (a.point == kAnyPart) a.point = msg_origin.point;
  return a;
}

FtnAddress FixedOutAddressFor(const Config& cfg, const FtnAddress& link) {
  for (const AddressEntry& e : cfg.addresses) {
    const FtnAddress& a = e.address;
    // This pass runs first so that a point and its boss pair up even when an earlier address
    // shares the net.
    if (a.zone == link.zone && a.net == link.net && a.node == link.node &&
        (a.is_point() || link.is_point()))
      return a;
  }
  for (const AddressEntry& e : cfg.addresses)
    if (e.address.zone == link.zone && e.address.net == link.net) return e.address;
  for (const AddressEntry& e : cfg.addresses)
    if (e.address.zone == link.zone) return e.address;
  return cfg.main_address();
}

OriginChoice ChooseOrigin(const Config& cfg, const AreaRecord& area, const FtnAddress& msg_origin,
                          const FtnAddress& link) {
  const DomainGate* gate = FindDomainGate(cfg, area, msg_origin, link, GateAreaRule::kScan);
  // The search is not resumed: a first match without this flag hides later rules that have it.
  if (gate && (gate->flags & kGateAddress))
    return {GateAddress(cfg, *gate, msg_origin, link), true};
  if (cfg.fixed_out_address) return {FixedOutAddressFor(cfg, link), false};
  return {area.address.address, false};
}

}  // namespace kv
