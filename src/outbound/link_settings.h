#pragma once

// The settings the packing pass and KILL use for one link: each from the
// link's own definition when it gives one, else from the global keyword.
//
// Errors: none; a link without a definition gets the global values.

#include <cstdint>
#include <string>

#include "config/config.h"
#include "run/address.h"

namespace kv {

// How a link's bundles and packets are handed to the mailer.
enum class OutboundStyle : uint16_t {
  kFileBoxes = 1,      // into the link's file box
  kArcMailAttach = 2,  // bundles in the outbound work directory, announced by netmail
  kBinkMode = 4,       // BinkleyTerm outbound: link directory, flow files, busy flags
};

struct LinkSettings {
  FtnAddress address;
  bool defined = false;  // a Link line names the link
  OutboundStyle style = OutboundStyle::kFileBoxes;
  bool hold = false;
  // Bundle naming option of the link line (+S 1, -S -1, +X 2, -X -2, +Z 10);
  // 0 without a definition.
  int16_t naming = 0;
  // Packets may be added to an existing bundle (AddToArc with the link's
  // +C / -C override).
  bool add_to_arc = false;
  uint16_t box_style = 0;
  std::string box_suffix;         // box style 2
  uint32_t max_archive_size = 0;  // 0: no limit
  uint32_t max_pkt_size = 0;      // 0: no limit
  std::string packer;             // archiver name from compress.cfg
  std::string advanced_dir;       // the LinkAdvanced directory ("" when none)
  std::string name = "SysOp";     // the link's sysop
  uint16_t kill_days = 0;
  bool no_kill_report = false;
};

LinkSettings SettingsOf(const Config& cfg, const FtnAddress& link);

// A link record with the global values, for a link that has no Link line.
LinkRecord DefaultLinkRecord(const Config& cfg, const FtnAddress& link);

}  // namespace kv
