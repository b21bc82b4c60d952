#include "maint/link_work.h"

#include <algorithm>
#include <cctype>

#include "maint/area_files.h"
#include "msgbase/message_io.h"
#include "run/bytes.h"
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
  size_t start = end;
  while (start > at + 1 && std::isalnum(static_cast<unsigned char>(control[start - 1])) &&
         static_cast<unsigned char>(control[start - 1]) < 0x80)
    --start;
  uint32_t key = 0;
  for (size_t i = start; i < end; ++i) {
    const char c = control[i];
    const uint32_t digit = c >= '0' && c <= '9' ? static_cast<uint32_t>(c - '0')
                                                : static_cast<uint32_t>(AsciiUpper(c) - 'A') + 10;
    key = key * 16 + digit;
  }
  return key;
}

bool LoadLinkWork(MessageBase& base, unsigned link_type, KeyStyle style, std::vector<LinkWork>* out,
                  const std::function<void(uint32_t)>& progress) {
  const Config& cfg = base.cfg();
  SquishArea& f = SquishOf(base.slot(SlotId::kMain));
  const uint32_t count = f.header.message_count;
  FrameReader reader(f.sqd);
  IndexReader index(f.sqi);
  out->assign(count, LinkWork{});
  for (uint32_t pos = 0; pos < count; ++pos) {
    LinkWork& w = (*out)[pos];
    const SquishIndexRecord rec = index.At(pos);
    if (rec.frame_offset == 0) continue;
    SquishFrameHeader fh;
    SquishMessageHeader mh;
    if (!ReadStoredHeaders(reader, rec.frame_offset, &fh, &mh)) {
      base.ReportDamagedMessage(SlotId::kMain, pos);
      return false;
    }
    w.uid = rec.unique_id;
    w.offset = rec.frame_offset;
    w.stored[kReplyTo] = mh.reply_to;
    std::copy(mh.replies.begin(), mh.replies.end(), w.stored.begin() + kFirstReply);
    w.stored[kReplySlots] = mh.unique_id;
    w.links = w.stored;

    const uint32_t length = std::min(fh.message_length, fh.frame_length);
    const uint64_t data =
        length > SquishMessageHeader::kEncodedSize ? length - SquishMessageHeader::kEncodedSize : 0;
    const uint64_t from = uint64_t{rec.frame_offset} + kSquishMessageHeadersSize;
    if (link_type == 2) {
      const bool fast = style == KeyStyle::kFast;
      const std::string_view body = SubjectBody(mh.subject, fast, cfg.link_length);
      if (fast)
        w.subject = std::string(body);
      else
        w.subject_key = Crc32Update(0, body);
    } else if (style == KeyStyle::kAreaByArea) {
      std::string_view window =
          reader.Read(from, static_cast<size_t>(std::min<uint64_t>(data, kKeyWindow)));
      w.msgid = TextKey(window, "MSGID");
      w.reply = TextKey(window, "REPLY");
    } else {
      const size_t first = static_cast<size_t>(std::min<uint64_t>(data, ReadBufferSize(cfg)));
      std::string_view control;
      size_t text_start = 0;
      SplitControl(reader.Read(from, first), fh.control_length, &control, &text_start);
      w.msgid = HexKey(control, "MSGID");
      w.reply = HexKey(control, "REPLY");
      if (w.reply == w.msgid) w.reply = 0;
    }
    if (progress) progress(pos + 1);
  }
  return true;
}

uint32_t WriteChangedLinks(MessageBase& base, const std::vector<LinkWork>& works) {
  SquishArea& f = SquishOf(base.slot(SlotId::kMain));
  uint32_t changed = 0;
  for (const LinkWork& w : works) {
    if (w.offset == 0 || w.links == w.stored) continue;
    uint8_t bytes[sizeof(ReplyFields)];
    for (size_t i = 0; i < w.links.size(); ++i) EncodeU32(bytes + 4 * i, w.links[i]);
    f.sqd.PWrite(
        uint64_t{w.offset} + SquishFrameHeader::kEncodedSize + SquishMessageHeader::kReplyToOffset,
        bytes, sizeof bytes);
    ++changed;
  }
  if (changed != 0) f.sqd.Flush();
  return changed;
}

}  // namespace kv
