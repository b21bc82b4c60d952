/*
 * Turns the messages of the area in the main slot into keys that a linker can compare, and hands
 * the finished links back for writing. LoadLinkWork lets ReadReplyLinks fill the records while its
 * callback stores the keys at the same position, so both vectors run parallel. Subjects go through
 * SubjectBody, MSGID and REPLY through TextKey or HexKey, which both find their line with
 * FindKludge. WriteChangedLinks comes last, once the linker has set the links in the records.
 */
#include "maint/link_work.h"

#include <algorithm>
#include <cctype>

#include "run/crc32.h"
#include "run/text.h"

namespace kv {
namespace {

// The area-by-area linker looks for its kludges within this much of the
// message after the stored header.
constexpr size_t kKeyWindow = 512;
constexpr size_t kKeyTextLimit = 79;

bool IsLineEnd(char c) { return c == '\r' || c == '\n' || c == '\0' || c == '\x01'; }

// Where the kludge 01 + word + ":" starts in `data`, or npos.
size_t FindKludge(std::string_view data, std::string_view word) {
  for (size_t at = data.find('\x01'); at != std::string_view::npos;
       at = data.find('\x01', at + 1)) {
    std::string_view rest = data.substr(at + 1);
    // The colon must follow at once, so a longer kludge name that merely begins with the word is
    // passed over.
    if (StartsWith(rest, word) && rest.size() > word.size() && rest[word.size()] == ':') return at;
  }
  return std::string_view::npos;
}

}  // namespace

std::string_view SubjectBody(std::string_view s, bool any_case, size_t length) {
  auto skip_blanks = [&] {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  };
  skip_blanks();
  // With exact case, "Re: RE: x" loses only its first prefix and gives "RE: x"; with any case it
  // gives "x".
  while (any_case ? StartsWithNoCase(s, "Re:") : StartsWith(s, "Re:")) {
    s.remove_prefix(3);
    skip_blanks();
  }
  return length == 0 ? s : s.substr(0, length);
}

uint32_t TextKey(std::string_view data, std::string_view word) {
  const size_t at = FindKludge(data, word);
  if (at == std::string_view::npos) return 0;
  std::string text;
  // Starts on the colon, which is hashed for both words alike, so a REPLY gets the key of the
  // MSGID it repeats.
  for (size_t i = at + 1 + word.size(); i < data.size() && !IsLineEnd(data[i]); ++i) {
    if (text.size() == kKeyTextLimit) break;
    text.push_back(AsciiUpper(data[i]));
  }
  return Crc32Update(0, text);
}

uint32_t HexKey(std::string_view control, std::string_view word) {
  const size_t at = FindKludge(control, word);
  if (at == std::string_view::npos) return 0;
  size_t end = at + 1;
  while (end < control.size() && !IsLineEnd(control[end])) ++end;
  // Walks back from the line end: "REPLY: 2:50/1 1A2b" stops at the blank and yields 0x1A2B. A
  // line ending in a blank has an empty run and yields 0.
  size_t start = end;
  while (start > at + 1 && std::isalnum(static_cast<unsigned char>(control[start - 1])) &&
         static_cast<unsigned char>(control[start - 1]) < 0x80)
    --start;
  uint32_t key = 0;
  for (size_t i = start; i < end; ++i) {
    const char c = control[i];
    const uint32_t digit = c >= '0' && c <= '9' ? static_cast<uint32_t>(c - '0')
                                                : static_cast<uint32_t>(AsciiUpper(c) - 'A') + 10;
    // Letters past F count as 16 and up, and overflow wraps at 32 bits, so of a longer hexadecimal
    // serial only the last eight digits matter.
    key = key * 16 + digit;
  }
  return key;
}

bool LoadLinkWork(MessageBase& base, unsigned link_type, KeyStyle style, LinkWork* out,
                  const std::function<void(uint32_t done, uint32_t count)>& progress) {
  const Config& cfg = base.cfg();
  const bool fast = style == KeyStyle::kFast;
  LinkReads reads;
  if (link_type != 2) {
    if (fast)
      reads.control = true;
    else
      reads.head = kKeyWindow;
  }
  out->keys.clear();
  const bool read = ReadReplyLinks(
      base, SlotId::kMain, reads, &out->msgs, [&](uint32_t pos, const LinkSource& source) {
        out->keys.resize(out->msgs.size());
        LinkKeys& k = out->keys[pos];
        if (link_type == 2) {
          const std::string_view body = SubjectBody(source.subject, fast, cfg.link_length);
          if (fast)
            k.subject = std::string(body);
          else
            k.subject_key = Crc32Update(0, body);
        } else if (!fast) {
          k.msgid = TextKey(source.head, "MSGID");
          k.reply = TextKey(source.head, "REPLY");
        } else {
          k.msgid = HexKey(source.control, "MSGID");
          k.reply = HexKey(source.control, "REPLY");
          // A message that names itself as its parent counts as no reply.
          if (k.reply == k.msgid) k.reply = 0;
        }
        if (progress) progress(pos + 1, static_cast<uint32_t>(out->msgs.size()));
      });
  // Keeps the sizes equal even when the callback never ran.
  out->keys.resize(out->msgs.size());
  return read;
}

uint32_t WriteChangedLinks(MessageBase& base, const LinkWork& work) {
  return WriteReplyLinks(base, SlotId::kMain, work.msgs);
}

}  // namespace kv
