#pragma once

// A message editor that appends one message to a base of another program
// the way editors do: under the write lock on byte 0 of the base's first
// file (.sqd, .jhr), taking its time. The message is Local, from "Sysop"
// to "All", with the text "Written in an editor.\r".

#include <functional>
#include <string>

#include "config/config.h"

namespace kv::test {

// Appends the message to the Squish base at `base_path` (without
// extension): reads the base header, appends a frame, links it, adds its
// index record and writes the header back. `while_locked`, when given,
// runs once the lock is held, before the update (a test starts a run of
// its own meanwhile). False when the lock cannot be taken or the base
// header does not decode.
bool EditorAppend(const std::string& base_path, const std::string& subject,
                  const std::function<void()>& while_locked = {});

// The same for a JAM base: reads the fixed header, appends the text, the
// header and the index record at the ends of the files, and writes the
// fixed header back with one more message.
bool JamEditorAppend(const std::string& base_path, const std::string& subject,
                     const std::function<void()>& while_locked = {});

// The one of the two for `format`.
bool EditorAppendIn(AreaFormat format, const std::string& base_path, const std::string& subject,
                    const std::function<void()>& while_locked = {});

}  // namespace kv::test
