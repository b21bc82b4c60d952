#pragma once

// UNTOSS: copies every message of an area into a plain text file of its
// own, under UnTossDir in one directory per day the message was written
// ("%04u%02u%02u/"), named after the first 8 characters of its From name
// with the extension ".000" (".001", ... when that is taken). A file holds
// "To: ", "From: " and "Subj: " lines and the message text up to its
// SEEN-BY lines. With "Kill" after UnTossDir the area is emptied
// afterwards: a valid empty base (256-byte data file, empty index).
//
// Messages are read as they are stored: reading for UNTOSS marks nothing
// as scanned, so an area that is not emptied still exports what it had not
// exported yet.
//
// With "Kill" each message is written out exactly once, however often a
// run ends early: the journal path + "._qu" beside the area names each
// file before it is made, and says when every file is written and
// flushed; only then is the area emptied, and then the journal removed. A
// later run takes up the journal: the files named before the last are
// whole, the last one is made again, messages already written out are
// not written again.
//
// Errors: a file that cannot be created is fatal error 2 (other than being
// taken already), write errors are fatal (7, 11). A message that cannot be
// read is reported and left out; the area is then not emptied, so that
// "Kill" never loses it.

#include <cstdint>

#include "msgbase/message_base.h"

namespace kv {

struct UntossResult {
  uint32_t written = 0;  // files written
  uint32_t left = 0;     // messages that could not be read or written out
  bool emptied = false;
};

// Untosses the area open in the main slot and closes it. `base` must be
// built for a run that holds UNTOSS (MessageBase::SettingsFor), so that
// every message is read whole.
UntossResult UntossArea(MessageBase& base);

}  // namespace kv
