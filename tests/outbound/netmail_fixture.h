#pragma once

// Stored netmail messages (*.msg) for the netmail reader and packer
// tests: a header and a body as the message editors write them, and
// file services that refuse chosen opens.

#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ftn/message.h"
#include "ftn/msg_format.h"
#include "run/address.h"
#include "run/sysio.h"
#include "run/text.h"
#include "support/fault_io.h"
#include "support/temp_dir.h"

namespace kv::test {

// One netmail as a message editor stores it: the addresses in the header
// (net and node) and in INTL, FMPT and TOPT kludges.
struct NetmailFields {
  FtnAddress orig{2, 5020, 100, 0};
  FtnAddress dest{2, 5030, 7, 0};
  uint16_t attribute = kAttrPrivate | kAttrLocal;
  std::string from = "Sysop";
  std::string to = "Friend";
  std::string subject = "Hello";
  std::string date = "13 Dec 26  10:00:00";
  std::string extra_kludges;  // each line with its 01 and CR
  std::string text = "Hi there.\r";
};

inline std::string KludgesOf(const NetmailFields& s) {
  std::string k = Format("\x01INTL %u:%u/%u %u:%u/%u\r", s.dest.zone, s.dest.net, s.dest.node,
                         s.orig.zone, s.orig.net, s.orig.node);
  if (s.orig.point != 0)
    k += Format(
        "\x01"
        "FMPT %u\r",
        s.orig.point);
  if (s.dest.point != 0) k += Format("\x01TOPT %u\r", s.dest.point);
  return k + s.extra_kludges;
}

inline MsgFileHeader HeaderOf(const NetmailFields& s) {
  MsgFileHeader h;
  h.from = s.from;
  h.to = s.to;
  h.subject = s.subject;
  h.date = s.date;
  h.orig_net = s.orig.net;
  h.orig_node = s.orig.node;
  h.dest_net = s.dest.net;
  h.dest_node = s.dest.node;
  h.date_written = 0x5D8D518D;
  h.attribute = s.attribute;
  return h;
}

// Header, kludges, text and the terminating NUL.
inline std::vector<uint8_t> MsgBytes(const NetmailFields& s) {
  std::vector<uint8_t> b = HeaderOf(s).Encode();
  std::string body = KludgesOf(s) + s.text;
  b.insert(b.end(), body.begin(), body.end());
  b.push_back(0);
  return b;
}

inline void WriteMsg(const std::string& path, const NetmailFields& s) {
  WriteBytes(path, MsgBytes(s));
}

}  // namespace kv::test
