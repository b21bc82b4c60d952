#include "run/msgid.h"

#include "run/text.h"

namespace kv {

uint32_t NextMsgidSerial(MsgidCounter& counter, time_t now) {
  const uint32_t serial = static_cast<uint32_t>(now) + counter.next;
  ++counter.next;
  return serial;
}

uint32_t NextMsgidSerial(MsgidCounter& counter) {
  return NextMsgidSerial(counter, std::time(nullptr));
}

std::string MsgidSerialText(uint32_t serial) { return Format("%08x", serial); }

}  // namespace kv
