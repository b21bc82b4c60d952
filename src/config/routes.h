#pragma once

// Routing rules for netmail packed by this node (route.cfg): route
// entries (a target node and the destination patterns routed through it),
// the Direct list and the NoTouch list. Patterns may hold "*" parts.
//
// Errors: a missing route.cfg is fatal error 6; lines it cannot use are
// skipped with a warning.

#include <optional>
#include <vector>

#include "run/address.h"

namespace kv {

struct Config;
struct RunIo;

struct RouteRules {
  // In file order; the first address of each entry is the node the mail
  // goes to, the others are the destination patterns (the target itself
  // matches its entry too).
  std::vector<AddressList> routes;
  AddressList direct;
  AddressList notouch;

  // The node to send netmail for `dest` to: `dest` itself when the Direct
  // list matches it, else the target of the first matching route entry,
  // else nothing.
  std::optional<FtnAddress> Lookup(const FtnAddress& dest) const;
  // True when the NoTouch list matches `dest`.
  bool NoTouch(const FtnAddress& dest) const { return notouch.MatchesAny(dest); }
};

// Reads the file named by Routing (resolved against the program directory;
// missing: fatal error 6) into cfg.routes. Short addresses on each line
// are relative to the main address and then to each other (the running
// default of `addresses`, which starts from the main address). Unknown keywords are reported on the
// screen. With `check` (CHECK) a file that cannot be read and an unknown keyword are problems
// reported into cfg.load_warnings, and nothing is fatal.
void ReadRouteCfg(RunIo io, AddressParser& addresses, Config& cfg, bool check = false);

}  // namespace kv
