#pragma once

// What a read puts into the export buffer and its result, as one text, for
// tests that compare reads of the same messages from areas of different
// formats.

#include <string>

#include "ftn/message.h"
#include "msgbase/message_io.h"
#include "run/address.h"
#include "run/text.h"
#include "support/temp_dir.h"

namespace kv::test {

// Everything a read puts into the export buffer and its result, as one
// text; a spilled text with the spill file's bytes of it.
inline std::string Describe(const Message& m, const ReadResult& r) {
  std::string s = Format("status %d loaded %d local %d\ncontrol [%s]\n", static_cast<int>(r.status),
                         r.loaded, r.local, r.control.c_str());
  const MessageHeader& h = m.hdr;
  s += Format("attribute %04x flags %x date [%s] written %08x arrived %08x\n", h.attribute, m.flags,
              h.date.c_str(), h.written, h.arrived);
  s += "raw date";
  for (uint8_t b : h.raw_date) s += Format(" %02x", b);
  s += Format("\norig %s dest %s stored %s -> %s\n", ToString(h.orig()).c_str(),
              ToString(h.dest()).c_str(), ToString(m.stored_orig).c_str(),
              ToString(m.stored_dest).c_str());
  s += Format("from [%s] to [%s] subject [%s] area [%s] netmail %d\n", m.from.c_str(), m.to.c_str(),
              m.subject.c_str(), m.area.c_str(), m.netmail);
  s += Format("msgid [%s] reply [%s] magic %08x scanned %04x id %u\n", m.msgid_serial.c_str(),
              m.reply_serial.c_str(), m.magic, m.saved_scanned, m.unique_id);
  for (const Kludge& k : m.kludges)
    s += Format("kludge [%s]%s\n", k.text.c_str(), k.unknown ? " ?" : "");
  s += "seen-by";
  for (const NetNode& n : m.seenby) s += Format(" %u/%u", n.net, n.node);
  s += "\npath";
  for (const NetNode& n : m.path) s += Format(" %u/%u", n.net, n.node);
  s += Format("\nspilled %d length %llu body %llu\n", m.spilled,
              static_cast<unsigned long long>(m.text_length),
              static_cast<unsigned long long>(m.body_length));
  s += "text [" +
       (m.spilled
            ? ReadFile(m.spill_path)
                  .substr(static_cast<size_t>(m.spill_offset), static_cast<size_t>(m.text_length))
            : m.text) +
       "]\n";
  return s;
}

}  // namespace kv::test
