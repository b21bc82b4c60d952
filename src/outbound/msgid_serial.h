#pragma once

// The serial numbers of the MSGID lines this system makes (the netmail
// writer's generated MSGID, the packet writer's DomainGate rewrite): eight
// lowercase hexadecimal digits of the current time plus a run-wide counter
// that starts at 1 and rises by one with every serial handed out, so that
// two messages made in the same second still differ.

#include <cstdint>
#include <ctime>
#include <string>

#include "run/text.h"

namespace kv {

class MsgidSerials {
 public:
  std::string Next(time_t now) {
    uint32_t value = static_cast<uint32_t>(now) + counter_++;
    return Format("%08lx", static_cast<unsigned long>(value));
  }
  uint32_t counter() const { return counter_; }

 private:
  uint32_t counter_ = 1;
};

}  // namespace kv
