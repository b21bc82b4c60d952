/*
 * Builds base file names and answers lookups on a loaded Config by walking its lists from the
 * front, so the first match wins.
 */
#include "config/config.h"

#include "run/text.h"

namespace kv {

std::string BaseFileOf(AreaFormat format, const std::string& path) {
  return path + (format == AreaFormat::kJam ? ".jhr" : ".sqd");
}

const char* FormatName(AreaFormat format) { return format == AreaFormat::kJam ? "JAM" : "Squish"; }

const FtnAddress& Config::main_address() const {
  // The caller gets a reference, so the empty address must outlive the call.
  static const FtnAddress kNone;
  return addresses.empty() ? kNone : addresses[0].address;
}

// The pointer leads into the links vector and is invalid once that vector reallocates.
LinkRecord* Config::FindLink(const FtnAddress& a) {
  for (LinkRecord& l : links)
    if (l.address.address == a) return &l;
  return nullptr;
}

const LinkRecord* Config::FindLink(const FtnAddress& a) const {
  for (const LinkRecord& l : links)
    if (l.address.address == a) return &l;
  return nullptr;
}

std::string Config::IncomingTag(std::string_view tag, const FtnAddress& link) const {
  // Both the link and the tag must match, since each link can have its own name for an area.
  for (const AreaAlias& al : area_aliases)
    if (al.link == link && EqualsNoCase(al.link_tag, tag)) return al.local_tag;
  return std::string(tag);
}

const AreaAlias* Config::OutgoingAlias(std::string_view local_tag, const FtnAddress& link) const {
  for (const AreaAlias& al : area_aliases)
    if (al.link == link && EqualsNoCase(al.local_tag, local_tag)) return &al;
  return nullptr;
}

}  // namespace kv
