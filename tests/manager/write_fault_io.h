#pragma once

// A system-call layer for tests of runs that are killed or run out of
// space: it counts the calls that change files (writes, truncations,
// renames, removals) and kills the process (SIGKILL, as kill -9) before
// the nth of them, or makes every data write after the nth fail with
// ENOSPC.

#include "support/fault_io.h"

namespace kv::test {

// Kills the process before the nth call that changes a file, or makes
// every data write after the nth fail.
using WriteFaultIo = ChangePoints;

}  // namespace kv::test
