#pragma once

// What the two reply linkers of an area share (maint/link.h): the keys by
// which messages are matched, loading the records and keys of every
// message of the area open in the main slot, and writing back the links
// that changed.
//
// Errors: read and write errors are fatal (7, 11); a damaged message is a
// false result of LoadLinkWork after it was reported.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "maint/link.h"
#include "msgbase/area_links.h"
#include "msgbase/message_base.h"
#include "run/run.h"

namespace kv {

// The keys of one message by which the linkers match messages.
struct LinkKeys {
  uint32_t msgid = 0;  // key of the MSGID kludge, 0 when none
  uint32_t reply = 0;  // key of the REPLY kludge, 0 when none
  uint32_t subject_key = 0;
  std::string subject;  // the fast linker's subject (link type 2)
};

// The messages of an area as the linkers work on them: per position its
// record (id, place, links as stored and as the linker leaves them) and
// its keys, in index order; the fast linker's placeholders after them.
struct LinkWork {
  std::vector<ReplyRecord> msgs;
  std::vector<LinkKeys> keys;

  size_t size() const { return msgs.size(); }
  void Add(const ReplyRecord& r, LinkKeys k) {
    msgs.push_back(r);
    keys.push_back(std::move(k));
  }
  void Resize(size_t n) {
    msgs.resize(n);
    keys.resize(n);
  }
};

// How the keys are made.
enum class KeyStyle {
  kAreaByArea,  // CRC-32 of the kludge texts and of the subject
  kFast,        // the hexadecimal serials; the subject as text
};

// Reads the record and keys of every message of the area in the main slot
// into `out` (links start as stored). False when a message is damaged:
// reported, `out` is then incomplete. `progress` is told the number of
// messages read after each, and the number of positions.
bool LoadLinkWork(MessageBase& base, unsigned link_type, KeyStyle style, LinkWork* out,
                  const std::function<void(uint32_t done, uint32_t count)>& progress = {});

// Writes the links of every record whose links differ from what is
// stored; returns how many were written.
uint32_t WriteChangedLinks(MessageBase& base, const LinkWork& work);

// The subject without leading white space and "Re:" prefixes (each with
// the white space after it), cut to `length` characters (0: all). The
// fast linker takes "Re:" in any letter case.
std::string_view SubjectBody(std::string_view subject, bool any_case, size_t length);

// The key of a kludge for the area-by-area linker: within `data`, the text
// of the first 01 + `word` + ":" kludge from its colon to its line end (CR,
// LF, NUL or 01), at most 79 characters, upper-cased, as a CRC-32 started
// at 0. 0 when there is none.
uint32_t TextKey(std::string_view data, std::string_view word);

// The key of a kludge for the fast linker: the last run of letters and
// digits of the 01 + `word` + ":" kludge line of `control`, read as a
// hexadecimal number. 0 when there is none.
uint32_t HexKey(std::string_view control, std::string_view word);

// The linkers, each on the area open in the main slot (link type 1 to 4),
// and the netmail linker on a netmail area's directory.
LinkResult LinkByArea(MessageBase& base, unsigned link_type);
LinkResult LinkFast(MessageBase& base, unsigned link_type);
LinkResult LinkNetmailArea(const RunIo& io, const Config& cfg, const AreaRecord& area);

}  // namespace kv
