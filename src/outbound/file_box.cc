/*
 * Builds the path of a link's file box: FileBoxDir takes the link's own directory if set,
 * otherwise it appends the name that FileBoxName forms from address, style and hold state.
 */
#include "outbound/file_box.h"

#include "run/text.h"

namespace kv {
namespace {

// `digits` base-32 digits ("0"-"9", "a"-"v"), most significant first; a
// value too large for them keeps its low digits.
std::string Base32(unsigned value, int digits) {
  static const char kDigits[] = "0123456789abcdefghijklmnopqrstuv";
  std::string s(static_cast<size_t>(digits), '0');
  // Filled from the right, so small values keep leading zeros: 240 in three digits is "07g" (7 *
  // 32 + 16).
  for (int i = digits - 1; i >= 0; --i) {
    s[static_cast<size_t>(i)] = kDigits[value & 31u];
    value >>= 5;
  }
  return s;
}

}  // namespace

std::string FileBoxName(const FtnAddress& a, uint16_t style, bool hold, std::string_view suffix) {
  switch (style) {
    case 1: return Format("%u.%u.%u.%u%s/", a.zone, a.net, a.node, a.point, hold ? ".H" : "");
    case 2:
      return Format("%s.%u.%u.%u.%u%s/", std::string(suffix).c_str(), a.zone, a.net, a.node,
                    a.point, hold ? ".Hold" : ".Normal");
    default:
      // A hold link 2:240/100.5 gives "0207G034.05H/".
      return ToUpper(Base32(a.zone, 2) + Base32(a.net, 3) + Base32(a.node, 3) + "." +
                     Base32(a.point, 2) + (hold ? "H" : "") + "/");
  }
}

std::string FileBoxDir(const Config& cfg, const LinkSettings& link) {
  if (!link.advanced_dir.empty()) return link.advanced_dir;
  std::string dir = cfg.file_boxes;
  // An empty base gets no slash, which would turn the relative name into one below the root.
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir + FileBoxName(link.address, link.box_style, link.hold, link.box_suffix);
}

}  // namespace kv
