#pragma once

// What the two reply linkers of a Squish area share (maint/link.h): the
// record of one message, loading every record of the area open in the
// main slot, writing back the reply fields that changed, and the keys by
// which messages are matched.
//
// Errors: read and write errors are fatal (7, 11); a damaged frame is a
// false result of LoadLinkWork after it was reported.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "maint/link.h"
#include "msgbase/message_base.h"
#include "run/run.h"

namespace kv {

// The reply fields of a stored header in their on-disk order: reply-to,
// the nine replies fields, the unique-id field (44 bytes at offset 174).
using ReplyFields = std::array<uint32_t, 11>;
inline constexpr size_t kReplyTo = 0;
inline constexpr size_t kFirstReply = 1;
inline constexpr size_t kReplySlots = 10;  // TimEd: nine replies and the unique-id field

struct LinkWork {
  uint32_t uid = 0;
  uint32_t offset = 0;  // frame offset; 0 for an empty index slot
  uint32_t msgid = 0;   // key of the MSGID kludge, 0 when none
  uint32_t reply = 0;   // key of the REPLY kludge, 0 when none
  uint32_t subject_key = 0;
  std::string subject;  // the fast linker's subject (link type 2)
  ReplyFields stored{};
  ReplyFields links{};  // as the linker leaves them
};

// How the keys are made.
enum class KeyStyle {
  kAreaByArea,  // CRC-32 of the kludge texts and of the subject
  kFast,        // the hexadecimal serials; the subject as text
};

// Reads the index record, headers and keys of every message of the area
// in the main slot into `out` (links start as stored). False when a frame
// is damaged: reported, `out` is then incomplete.
// `progress` is told the number of messages read after each (fast keys).
bool LoadLinkWork(MessageBase& base, unsigned link_type, KeyStyle style, std::vector<LinkWork>* out,
                  const std::function<void(uint32_t)>& progress = {});

// Writes the reply fields of every record whose links differ from what is
// stored; returns how many were written.
uint32_t WriteChangedLinks(MessageBase& base, const std::vector<LinkWork>& works);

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
