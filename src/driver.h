#pragma once

#include <string>
#include <vector>

#include "run/sysio.h"

namespace kv {

// One run of kelvane with these arguments (argv[0] is the program name);
// returns the process exit status.
//
// Errors: never throws; a fatal condition ends the run through the exit
// routine and becomes the exit status.
int RunKelvane(const std::vector<std::string>& argv, SysIo& io = RealSysIo());

}  // namespace kv
