#pragma once

// CHECK: the whole configuration read as a run reads it, without writing
// anything, and every problem found reported with its file and line.
//
// Errors: the reader's fatal errors end the run as in any run (a missing
// main configuration file is fatal error 6); everything else is a problem,
// shown on the screen and counted.

#include <cstddef>
#include <string>

#include "config/loader.h"

namespace kv {

// Reads the configuration of `run` (the -c name, else kelvane.cfg), its
// included files, compress.cfg and route.cfg, with the configuration work
// files in `work_dir` (a directory of CHECK's own), and tests what the
// reader cannot test line by line: links of area lines that have no Link
// line, area directories that cannot be made or written, addresses given
// twice. Returns the number of problems (each shown as it was found).
size_t CheckConfiguration(const ConfigRun& run, const std::string& work_dir);

}  // namespace kv
