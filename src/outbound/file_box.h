#pragma once

// File boxes: a directory per link from which the mailer sends everything.
// The box is the link's LinkAdvanced directory when it has one, else a
// directory below FileBoxes named by the box style:
//   0  zone (2), net (3), node (3), ".", point (2) in base-32 digits, "H"
//      for a hold link; the whole name in upper case
//   1  "zone.net.node.point", ".H" for a hold link
//   2  "suffix.zone.net.node.point" and ".Hold" or ".Normal"
//
// Errors: none.

#include <cstdint>
#include <string>
#include <string_view>

#include "config/config.h"
#include "outbound/link_settings.h"
#include "run/address.h"

namespace kv {

// The box name with its trailing "/".
std::string FileBoxName(const FtnAddress& link, uint16_t style, bool hold, std::string_view suffix);

// The link's box directory, with its trailing "/".
std::string FileBoxDir(const Config& cfg, const LinkSettings& link);

}  // namespace kv
