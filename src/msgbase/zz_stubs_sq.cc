// Stand-ins for functions that are being written on other branches, so
// that the message base builds and its tests run until those land. This
// file goes when they are merged.

#include "config/area_store.h"
#include "inbound/chains.h"
#include "inbound/control.h"
#include "inbound/dupe_key.h"
#include "msgbase/message.h"
#include "run/fatal.h"

namespace kv {

void Message::Release() {
  kludges.clear();
  unknown_count = 0;
  unknown_size = 0;
  seenby.clear();
  path.clear();
  forward.Clear();
  text.clear();
  spilled = false;
  spill_path.clear();
  spill_offset = 0;
  text_length = 0;
  body_length = 0;
  dropped_lf = 0;
}

size_t ParseControlLines(Message&, std::string_view text, ControlKind, ControlContext&) {
  return text.size();
}

void BuildRoutingLists(Message&, std::string_view, const AreaRecord&, const Config&,
                       const FtnAddress&, bool, Run&) {}

uint32_t ComputeMagic(const Message&) { return 0; }

AreaRecord AreaStore::Read(size_t) { RaiseFatal(kFatalInternal, "AreaStore::Read"); }

std::string AreaStore::FileDir(const AreaRecord&) { return {}; }

}  // namespace kv
