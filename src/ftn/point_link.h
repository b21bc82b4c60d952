#pragma once

// Messages from a point link (+L) leave the system as if they came from
// the point's boss node: the point of the MSGID address and of the origin
// line's address becomes 0 (and FMPT lines are left out by the writers).
// These helpers rewrite one line each; the packet writer and the netmail
// writer share them.
//
// Errors: nothing here fails: a line without a point address comes back
// unchanged.

#include <string>
#include <string_view>

namespace kv {

inline constexpr std::string_view kOriginMark = " * Origin: ";
inline constexpr std::string_view kMsgidPrefix = "\x01MSGID: ";
inline constexpr std::string_view kFmptPrefix =
    "\x01"
    "FMPT ";

// The MSGID kludge with the digits after the point of its address
// replaced by a single 0 ("\x01MSGID: 2:5020/1.5 1234abcd" gives
// "\x01MSGID: 2:5020/1.0 1234abcd"). A line that is no MSGID or whose
// address has no point comes back unchanged.
std::string ZeroMsgidPoint(std::string_view line);

// The origin line with the point of the address in its last parentheses
// replaced by 0 and blanks added at the end so that the line keeps its
// length (" * Origin: x (2:5020/1.15)" gives " * Origin: x (2:5020/1.0) ").
// A line without such an address comes back unchanged.
std::string ZeroOriginPoint(std::string_view line);

}  // namespace kv
