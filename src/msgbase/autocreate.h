#pragma once

// Areas defined by the system itself: when mail arrives for an echo area
// that is not defined, when the personal area of the carbon rules does not
// exist, or when the Echo Manager orders an area from an uplink. Creation
// builds the area record from a template, chooses the path of its base
// files (a name that files of either format take is taken), attaches its
// links, adds it to the area index and the configuration work files for
// the rest of the run, appends its definition line to AreaFile for the
// next run, and reports it. The area is then selected like any other.
//
// Errors: AreaFile or the report file that can be neither opened nor
// created is fatal error 2; no free "auto" file name is fatal error 15.

#include <cstddef>
#include <string>
#include <string_view>

#include "config/config.h"
#include "msgbase/message_base.h"
#include "run/address.h"
#include "run/files.h"
#include "run/wildcard.h"

namespace kv {

// Who asks for the area; decides the slot, the links and the report line.
enum class CreateKind : int {
  kByNode = 0,     // toss or posting into an undefined area: main slot
  kPersonal = 1,   // the carbon-copy (personal) area: second slot
  kByManager = 3,  // an area the Echo Manager orders from an uplink: main slot
};

// What selecting an area by its name gave.
enum class AreaSelect {
  kOpen,        // the area is open in its slot
  kLocked,      // its data file is in use: nothing is open
  kNotDefined,  // no area has that name and none was created
  kRefused,     // deleted in the configuration or by the Echo Manager during the run
};

// The slot an area of this kind is selected into.
SlotId SlotOfKind(CreateKind kind);

// Selects the area named `tag` (letter case ignored) into the slot of
// `kind` and opens it with its dupe ring (`quiet`: without progress line).
//
// When `tag` is the current area name (the area selected last into the
// main slot) nothing is opened again: kind kByNode gets the state of the
// main slot (open or locked), the other kinds get kNotDefined, so that a
// carbon copy never goes into the area the message is tossed into.
// An undefined area is created (CreateArea) when `autocreate_allowed` is
// set or the kind is not kByNode; `node` is the creating node (the packet
// origin; for kByManager the uplink) and `requester` the link that asked
// the Echo Manager for the area (kByManager only).
AreaSelect SelectAreaByName(MessageBase& base, std::string_view tag, CreateKind kind,
                            const FtnAddress& node, bool autocreate_allowed,
                            const FtnAddress& requester = {}, bool quiet = false);

// Creates the area `tag`: closes the area of the slot of `kind` (saving
// its dupe ring), builds the record, stores it with its links in the
// configuration work files and the in-memory index, appends the
// definition line to AreaFile, the line to the area list, and logs and
// reports the creation. Returns the new area's position in the area
// index; the caller selects it. Fatal error 2 when AreaFile or the report
// file cannot be opened or created, 15 when no "auto" file name is free.
size_t CreateArea(MessageBase& base, std::string_view tag, CreateKind kind, const FtnAddress& node,
                  const FtnAddress& requester = {});

// The definition line of an area as AreaFile holds it, CR LF included:
// "EchoArea", three blanks, the tag in upper case, the path, the "-$"
// marker and the settings (DefinitionSettings).
std::string DefinitionLine(const Config& cfg, const AreaRecord& area,
                           const std::string* description);

// What follows the "-$" marker of a definition line: each option with a
// leading blank (days, maximum messages, skip, dupe ring, pass-through,
// reply linking, control lines, group, description when given, area
// address), then the links nearest first, each in its shortest form
// relative to the address written before it, with its x and y marks (the
// locked mark is never written), and CR LF. The Echo Manager writes an
// area line up to its "-$" and then this.
std::string DefinitionSettings(const Config& cfg, const AreaRecord& area,
                               const std::string* description);

// The links part of a definition line: each link with a leading blank,
// nearest to `home` (the area address) first, then by address, each in its
// shortest form relative to the address written before it, with its x and
// y marks. The locked mark is written ("-z", which stands for all three
// marks) only with `keep_locked`: the Echo Manager keeps it when it edits
// an existing line, new areas never carry it.
std::string DefinitionLinks(const FtnAddress& home, const AddressList& links, bool keep_locked);

// Appends `line` to the file at `path` (created when missing; fatal
// error 2 when that fails). Ctrl-Z characters at its end are overwritten,
// and a CR LF goes first when the file does not end with a line break.
void AppendDefinitionLine(Files& files, const std::string& path, std::string_view line);

}  // namespace kv
