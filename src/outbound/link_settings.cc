/*
 * Settles a link's settings from one FindLink lookup, which may give null. Zero or an empty string
 * in the record means "not given" for style, size limits and packer.
 */
#include "outbound/link_settings.h"

namespace kv {

LinkSettings SettingsOf(const Config& cfg, const FtnAddress& link) {
  LinkSettings s;
  s.address = link;
  const LinkRecord* l = cfg.FindLink(link);
  s.defined = l != nullptr;
  uint16_t style = cfg.outbound_style;
  if (l && l->outbound_style != 0) style = l->outbound_style;
  switch (style) {
    case 2: s.style = OutboundStyle::kArcMailAttach; break;
    case 4: s.style = OutboundStyle::kBinkMode; break;
    default: s.style = OutboundStyle::kFileBoxes; break;
  }
  s.hold = l && l->hold > 0;
  s.naming = l ? l->bundle_naming : 0;
  int16_t override_arc = l ? l->add_to_bundle : 0;
  // The override wins either way: -1 turns a global yes off, 1 turns a global no on, 0 follows the
  // global.
  s.add_to_arc = cfg.add_to_arc ? override_arc != -1 : override_arc == 1;
  // Style and suffix come from the same source, never mixed. The option bit lets a link choose
  // style 0, which otherwise reads as not given.
  if (l && ((l->options & kLinkOptBox) || l->box_style != 0)) {
    s.box_style = l->box_style;
    s.box_suffix = l->address.box_suffix;
  } else {
    s.box_style = cfg.box_style;
    s.box_suffix = cfg.box_suffix;
  }
  s.max_archive_size = l && l->bundle_size_limit != 0 ? l->bundle_size_limit : cfg.max_archive_size;
  s.max_pkt_size = l && l->pkt_size_limit != 0 ? l->pkt_size_limit : cfg.max_pkt_size;
  s.packer = l && !l->packer.empty() ? l->packer : cfg.default_packer;
  // The first entry with a directory wins, even for a link without a definition.
  for (const LinkAdvanced& adv : cfg.link_advanced) {
    if (adv.link == link && !adv.directory.empty()) {
      s.advanced_dir = adv.directory;
      break;
    }
  }
  if (l && !l->name.empty()) s.name = l->name;
  if (l) {
    s.kill_days = l->kill_days;
    s.no_kill_report = l->no_kill_report;
  }
  return s;
}

LinkRecord DefaultLinkRecord(const Config& cfg, const FtnAddress& link) {
  LinkRecord r;
  r.address.address = link;
  // Fields not set here keep LinkRecord's initial values.
  r.box_style = cfg.box_style;
  r.address.box_suffix = cfg.box_suffix;
  r.packer = cfg.default_packer;
  return r;
}

}  // namespace kv
