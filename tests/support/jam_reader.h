#pragma once

// Reads a JAM base the way a message reader does, through its index, for
// checks of what was stored; and makes the areas of a loaded
// configuration JAM areas (the area lines cannot say so yet).

#include <cstdint>
#include <string>
#include <vector>

#include "config/area_store.h"
#include "config/config.h"
#include "msgbase/jam_format.h"

namespace kv::test {

struct JamStored {
  uint32_t number = 0;  // BaseMsgNum + its index position
  uint32_t offset = 0;  // of its header in .jhr
  JamIndexRecord record;
  JamMessageHeader header;
  std::string text;  // as .jdt holds it

  // The data of the first subfield of that id; empty when there is none.
  std::string Field(JamSubfieldId id) const;
  bool deleted() const { return (header.attribute & kJamMsgDeleted) != 0; }
  // The control block (kludges, each starting with 01) and the text with
  // its SEEN-BY and PATH lines at the end, as a Squish frame holds them.
  std::string Control() const;
  std::string FullText() const;
};

// The messages the index of the base at `path` (without extension) names,
// in index order, deleted ones included; empty records and records whose
// header does not decode are left out. An empty list when there is no
// base.
std::vector<JamStored> ReadJam(const std::string& path);

// Every area of the store but NetAreas is kept in `format` from now on.
void KeepAreasIn(AreaStore& store, AreaFormat format);

}  // namespace kv::test
