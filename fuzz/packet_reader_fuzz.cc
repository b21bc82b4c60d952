// Reads arbitrary bytes as an inbound packet: the header, the acceptance
// check and every message, as the toss reads them (the routing lists of an
// area with two links built from the SEEN-BY text, as the toss builds
// them), with the spill file for long texts.
// Checks that the names, tag and date keep their limits, that the text
// lengths agree with the text, that a spilled text can be read back, and
// that the reader comes to an end.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/config.h"
#include "ftn/chains.h"
#include "ftn/control.h"
#include "ftn/message.h"
#include "inbound/packet_reader.h"
#include "msgbase/message_text.h"
#include "run/files.h"
#include "run/run.h"

namespace {

const std::string& FuzzDir() {
  static const std::string dir = [] {
    char name[] = "/tmp/kelvane-pktfuzz-XXXXXX";
    if (::mkdtemp(name) == nullptr) std::abort();
    return std::string(name) + "/";
  }();
  return dir;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& dir = FuzzDir();
  const std::string path = dir + "in.pkt";
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, out) != size) std::abort();
  std::fclose(out);

  // The settings that change how messages are read, from the last byte
  // (the header and the messages are left to the rest).
  const uint8_t knobs = size > 0 ? data[size - 1] : 0;
  kv::Run run;
  run.work_dir = dir;
  run.cl.quiet = true;
  kv::Config cfg;
  cfg.addresses.Add(kv::FtnAddress{2, 5020, 100, 0});
  cfg.addresses.Add(kv::FtnAddress{2, 5020, 100, 5});
  cfg.duplicates = (knobs & 1) ? 100 : 0;
  cfg.duplicates_keyword = cfg.duplicates;
  cfg.strip_to_fts = (knobs & 2) != 0;
  cfg.strip_attributes = (knobs & 4) != 0;
  cfg.do_not_toss_if_damaged = (knobs & 8) != 0;
  cfg.password_ignore_case = (knobs & 16) != 0;
  cfg.secure = (knobs & 32) != 0;
  const size_t buffer = (knobs & 64) ? 4096 : 2048;

  kv::AreaRecord area;
  area.tag = "FUZZ.AREA";
  area.type = kv::kEchoArea;
  area.address.address = kv::FtnAddress{2, 5020, 100, 0};
  area.links.Add(kv::FtnAddress{2, 5020, 1, 0});
  area.links.Add(kv::FtnAddress{2, 5020, 2, 0});

  kv::File packet = run.files.OpenExisting(path, kv::Files::kMustExist);
  kv::File spill = run.files.OpenOrCreate(dir + "temppkt.$$$", true);
  kv::PacketReader reader(run.io(), cfg, packet, spill, buffer, "kelvane");
  kv::PacketState ps;
  ps.name = "in.pkt";
  if (!reader.ReadHeader(ps)) {
    Check(size < 58);
    return 0;
  }
  (void)reader.Check(ps);

  kv::Message m(kv::BufferKind::kInbound);
  size_t messages = 0;
  while (reader.Next(m, ps)) {
    // Every message takes at least its 34-byte fixed part.
    Check(++messages <= size / 34 + 1);
    const kv::ControlResult& control = reader.control();
    Check(control.area_line || m.netmail);
    for (const kv::Attachment& a : m.attachments)
      Check(!a.name.empty() && a.name.find('/') == std::string::npos && a.path.empty());
    const std::string_view seenby = reader.SeenByText(m);
    Check(seenby.empty() || seenby.starts_with("SEEN-BY: "));
    if ((knobs & 128) && !m.netmail) kv::BuildRoutingLists(m, seenby, area, cfg, ps.origin, true);
    Check(m.to.size() <= kv::kNameLimit && m.from.size() <= kv::kNameLimit);
    Check(m.subject.size() <= kv::kSubjectLimit);
    Check(m.area.size() <= kv::kTagLimit);
    Check(m.hdr.date.size() <= 19);
    Check(m.msgid_serial.size() <= kv::kSerialLimit && m.reply_serial.size() <= kv::kSerialLimit);
    Check(m.body_length <= m.text_length);
    Check(m.dupe_reason >= 0 && m.dupe_reason <= 2);
    if (m.spilled) {
      Check(m.text.empty());
      uint64_t read = 0;
      kv::ForEachTextChunk(run.files, m, 512,
                           [&](std::string_view piece) { read += piece.size(); });
      Check(read == m.text_length);
    } else {
      Check(m.text.size() == m.text_length);
    }
    Check(m.text_length <= size);
    m.Release();
    m.attachments.clear();
  }
  if (ps.damaged) Check(ps.damage_offset < size);
  return 0;
}
