#pragma once

// What the maintenance commands say about the files an area leaves aside:
// files that a rewrite of BadArea left behind are kept and reported, and
// the names of kept files are put into the words of a log line.
//
// Errors: a rename that fails is fatal error 13.

#include <string>
#include <vector>

#include "config/config.h"
#include "run/run.h"

namespace kv {

// Keeps files of BadArea `area` that an earlier run left aside (KeepAside)
// and says so on the screen and in the log. Nothing when there are none.
void KeepLeftovers(const RunIo& io, const AreaRecord& area);

// The names of kept files in one phrase: "a", "a and b", "a, b and c".
std::string NamesInWords(const std::vector<std::string>& names);

}  // namespace kv
