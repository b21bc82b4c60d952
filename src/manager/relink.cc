// RELINK: asks every uplink again for the areas it feeds the node, so that
// an uplink that lost the node's subscriptions can restore them.

#include "build_info.h"
#include "manager/session.h"
#include "run/text.h"

namespace kv {

ManagerOutcome RunRelink(RunIo io, const Config& cfg, AreaStore& store, NetmailWriter& netmail,
                         const FtnAddress& node, const std::string& program_dir) {
  ManagerOutcome outcome;
  const bool any = node.zone == 0 && node.net == 0 && node.node == 0 && node.point == 0;
  std::vector<const ManagerUplink*> chosen;
  for (size_t i = 0; i < cfg.manager_uplinks.size(); ++i) {
    const ManagerUplink& u = cfg.manager_uplinks[i];
    if (i > 0 && cfg.manager_uplinks[i - 1].addr == u.addr) continue;
    if (!any && !MatchesPattern(node, u.addr)) continue;
    chosen.push_back(&u);
  }
  if (chosen.empty()) return outcome;

  // One pass over the areas serves every uplink.
  std::vector<std::string> texts(chosen.size());
  const AreaIndex& index = store.index();
  for (size_t pos = 0; pos < index.size(); ++pos) {
    if (index[pos].type != kEchoArea) continue;
    const AreaRecord area = store.Read(pos);
    for (const AddressEntry& link : area.links)
      for (size_t j = 0; j < chosen.size(); ++j)
        if (link.address == chosen[j]->addr) texts[j] += "+" + index[pos].tag + "\r";
  }

  ReplyWriter writer(io, cfg, netmail, cfg.outbound_work, program_dir);
  writer.set_tear_line(Format("\r--- Kelvane %s\r", kVersion));
  for (size_t j = 0; j < chosen.size(); ++j) {
    if (texts[j].empty()) continue;
    writer.Request(UplinkHeader(cfg, *chosen[j]), texts[j], "relinking", SplitStyle::kFixedTitle);
  }
  outcome.netmail = writer.written();
  return outcome;
}

}  // namespace kv
