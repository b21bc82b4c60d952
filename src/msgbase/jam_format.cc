#include "msgbase/jam_format.h"

#include <algorithm>
#include <cassert>
#include <utility>

#include "ftn/message.h"
#include "run/bytes.h"
#include "run/crc32.h"
#include "run/text.h"

namespace kv {

namespace {

// Room for a fixed-size record at the end of `out`, filled in place.
uint8_t* Grow(std::vector<uint8_t>& out, size_t n) {
  const size_t start = out.size();
  out.resize(start + n);
  return out.data() + start;
}

bool SignatureOk(uint32_t signature, const char* record, std::string* error) {
  if (signature == kJamSignature) return true;
  if (error) {
    *error = Format("%s: signature 0x%08X, need 0x%08X", record, signature, kJamSignature);
  }
  return false;
}

}  // namespace

// ---- CRC

uint32_t JamCrc32(std::string_view text) {
  // Byte by byte through the shared table, so that no lower-case copy of
  // the text is made.
  const std::array<uint32_t, 256>& table = Crc32Table();
  uint32_t crc = kJamEmptyCrc;
  for (char c : text) crc = (crc >> 8) ^ table[(crc ^ static_cast<uint8_t>(AsciiLower(c))) & 0xFF];
  return crc;
}

// ---- base header

void JamBaseHeader::EncodeTo(std::vector<uint8_t>& out) const {
  [[maybe_unused]] const size_t start = out.size();
  ByteWriter w(out);
  w.U32(kJamSignature);
  w.U32(date_created);
  w.U32(mod_counter);
  w.U32(active_msgs);
  w.U32(password_crc);
  w.U32(base_msg_num);
  w.Bytes(reserved);
  assert(out.size() - start == kEncodedSize);
}

std::vector<uint8_t> JamBaseHeader::Encode() const { return EncodeRecord(*this); }

bool JamBaseHeader::DecodeFrom(std::span<const uint8_t> in, std::string* error) {
  if (!HaveBytes(in, kEncodedSize, "JAM base header", error)) return false;
  ByteReader r(in.first(kEncodedSize));
  if (!SignatureOk(r.U32(), "JAM base header", error)) return false;
  JamBaseHeader h;
  h.date_created = r.U32();
  h.mod_counter = r.U32();
  h.active_msgs = r.U32();
  h.password_crc = r.U32();
  h.base_msg_num = r.U32();
  auto rest = r.Bytes(kReservedSize);
  std::copy(rest.begin(), rest.end(), h.reserved.begin());
  assert(r.ok());
  *this = h;
  return true;
}

// ---- subfields

JamSubfieldId JamSubfield::Known() const {
  if (hi_id != 0) return JamSubfieldId::kUnknown;
  switch (id) {
    case JamSubfieldId::kOAddress:
    case JamSubfieldId::kDAddress:
    case JamSubfieldId::kSenderName:
    case JamSubfieldId::kReceiverName:
    case JamSubfieldId::kMsgid:
    case JamSubfieldId::kReplyId:
    case JamSubfieldId::kSubject:
    case JamSubfieldId::kPid:
    case JamSubfieldId::kTrace:
    case JamSubfieldId::kEnclosedFile:
    case JamSubfieldId::kEnclosedFileWAlias:
    case JamSubfieldId::kEnclosedFreq:
    case JamSubfieldId::kEnclosedFileWCard:
    case JamSubfieldId::kEnclosedIndirectFile:
    case JamSubfieldId::kEmbinDat:
    case JamSubfieldId::kFtsKludge:
    case JamSubfieldId::kSeenBy2D:
    case JamSubfieldId::kPath2D:
    case JamSubfieldId::kFlags:
    case JamSubfieldId::kTzUtcInfo: return id;
    case JamSubfieldId::kUnknown: break;
  }
  return JamSubfieldId::kUnknown;
}

// ---- attributes

namespace {

struct AttributePair {
  uint16_t fts;
  uint32_t jam;
};
constexpr AttributePair kAttributePairs[] = {
    {kAttrPrivate, kJamMsgPrivate},
    {kAttrCrash, kJamMsgCrash},
    {kAttrReceived, kJamMsgRead},
    {kAttrSent, kJamMsgSent},
    {kAttrFileAttached, kJamMsgFileAttach},
    {kAttrInTransit, kJamMsgInTransit},
    {kAttrOrphan, kJamMsgOrphan},
    {kAttrKillSent, kJamMsgKillSent},
    {kAttrLocal, kJamMsgLocal},
    {kAttrHold, kJamMsgHold},
    {kAttrDirect, kJamMsgDirect},
    {kAttrFileRequest, kJamMsgFileRequest},
    {kAttrReturnReceiptRequest, kJamMsgReceiptReq},
};

// Each FTS bit once, each JAM bit once, in the order of the FTS bits.
constexpr bool AttributePairsHold() {
  uint32_t fts_seen = 0, jam_seen = 0;
  uint16_t last = 0;
  for (const AttributePair& p : kAttributePairs) {
    if ((p.fts & (p.fts - 1)) != 0 || (p.jam & (p.jam - 1)) != 0) return false;
    if (p.fts <= last || (fts_seen & p.fts) != 0 || (jam_seen & p.jam) != 0) return false;
    fts_seen |= p.fts;
    jam_seen |= p.jam;
    last = p.fts;
  }
  return true;
}
static_assert(AttributePairsHold(), "one JAM bit for each FTS-0001 bit, in FTS order");
static_assert(std::size(kAttributePairs) == 13, "the FTS-0001 bits that JAM has");

}  // namespace

uint32_t JamAttributesOfFts(uint16_t fts) {
  uint32_t jam = 0;
  for (const AttributePair& p : kAttributePairs)
    if (fts & p.fts) jam |= p.jam;
  return jam;
}

uint16_t FtsAttributesOfJam(uint32_t jam) {
  uint16_t fts = 0;
  for (const AttributePair& p : kAttributePairs)
    if (jam & p.jam) fts = static_cast<uint16_t>(fts | p.fts);
  return fts;
}

// ---- message header

namespace {

// The fields of the fixed part by offset, for naming the one a short span
// ends in.
struct FixedField {
  size_t offset;
  const char* name;
};
constexpr FixedField kFixedFields[] = {
    {JamMessageHeader::kSignatureOffset, "Signature"},
    {JamMessageHeader::kRevisionOffset, "Revision"},
    {JamMessageHeader::kReservedWordOffset, "ReservedWord"},
    {JamMessageHeader::kSubfieldLenOffset, "SubfieldLen"},
    {JamMessageHeader::kTimesReadOffset, "TimesRead"},
    {JamMessageHeader::kMsgidCrcOffset, "MSGIDcrc"},
    {JamMessageHeader::kReplyCrcOffset, "REPLYcrc"},
    {JamMessageHeader::kReplyToOffset, "ReplyTo"},
    {JamMessageHeader::kReply1stOffset, "Reply1st"},
    {JamMessageHeader::kReplyNextOffset, "ReplyNext"},
    {JamMessageHeader::kDateWrittenOffset, "DateWritten"},
    {JamMessageHeader::kDateReceivedOffset, "DateReceived"},
    {JamMessageHeader::kDateProcessedOffset, "DateProcessed"},
    {JamMessageHeader::kMessageNumberOffset, "MessageNumber"},
    {JamMessageHeader::kAttributeOffset, "Attribute"},
    {JamMessageHeader::kAttribute2Offset, "Attribute2"},
    {JamMessageHeader::kTxtOffsetOffset, "TxtOffset"},
    {JamMessageHeader::kTxtLenOffset, "TxtLen"},
    {JamMessageHeader::kPasswordCrcOffset, "PasswordCRC"},
    {JamMessageHeader::kCostOffset, "Cost"},
};

constexpr bool FixedFieldsInOrder() {
  for (size_t i = 1; i < std::size(kFixedFields); ++i)
    if (kFixedFields[i].offset <= kFixedFields[i - 1].offset) return false;
  return kFixedFields[0].offset == 0;
}
static_assert(FixedFieldsInOrder(), "the fixed part's fields ascend from offset 0");
static_assert(std::size(kFixedFields) == 20, "signature, revision, reserved word and 17 u32");
static_assert(JamMessageHeader::kCostOffset + 4 == JamMessageHeader::kFixedSize,
              "Cost is the last field of the fixed part");

// The field that holds byte `offset` of the fixed part.
const char* FixedFieldAt(size_t offset) {
  const char* name = kFixedFields[0].name;
  for (const FixedField& f : kFixedFields)
    if (f.offset <= offset) name = f.name;
  return name;
}

// The field of a subfield head that `left` bytes cannot hold.
const char* HeadFieldAt(size_t left) {
  if (left < JamSubfield::kHiIdOffset) return "LoID";
  if (left < JamSubfield::kDatLenOffset) return "HiID";
  return "DatLen";
}

constexpr const char kMessageHeader[] = "JAM message header";

}  // namespace

size_t JamMessageHeader::SubfieldLength() const {
  size_t n = 0;
  for (const JamSubfield& s : subfields) n += s.EncodedSize();
  return n;
}

void JamMessageHeader::EncodeTo(std::vector<uint8_t>& out) const {
  const size_t subfield_len = SubfieldLength();
  assert(subfield_len <= UINT32_MAX);
  uint8_t* const start = Grow(out, kFixedSize + subfield_len);
  FieldWriter w(start);
  w.U32(kJamSignature);
  w.U16(kRevision);
  w.U16(reserved_word);
  w.U32(static_cast<uint32_t>(subfield_len));
  w.U32(times_read);
  w.U32(msgid_crc);
  w.U32(reply_crc);
  w.U32(reply_to);
  w.U32(reply_1st);
  w.U32(reply_next);
  w.U32(date_written);
  w.U32(date_received);
  w.U32(date_processed);
  w.U32(message_number);
  w.U32(attribute);
  w.U32(attribute2);
  w.U32(txt_offset);
  w.U32(txt_len);
  w.U32(password_crc);
  w.U32(cost);
  assert(w.end() == start + kFixedSize);
  uint8_t* p = start + kFixedSize;
  for (const JamSubfield& s : subfields) {
    EncodeU16(p + JamSubfield::kLoIdOffset, static_cast<uint16_t>(s.id));
    EncodeU16(p + JamSubfield::kHiIdOffset, s.hi_id);
    EncodeU32(p + JamSubfield::kDatLenOffset, static_cast<uint32_t>(s.data.size()));
    std::copy(s.data.begin(), s.data.end(), p + JamSubfield::kHeadSize);
    p += s.EncodedSize();
  }
  assert(p == start + kFixedSize + subfield_len);
}

std::vector<uint8_t> JamMessageHeader::Encode() const {
  std::vector<uint8_t> out;
  EncodeTo(out);
  return out;
}

bool JamMessageHeader::PeekSubfieldLen(std::span<const uint8_t> in, uint32_t* subfield_len,
                                       std::string* error) {
  if (in.size() < kFixedSize) {
    if (error) {
      *error = Format("%s: length %zu, need %zu: ends inside %s", kMessageHeader, in.size(),
                      kFixedSize, FixedFieldAt(in.size()));
    }
    return false;
  }
  if (!SignatureOk(DecodeU32(in.data() + kSignatureOffset), kMessageHeader, error)) return false;
  const uint16_t revision = DecodeU16(in.data() + kRevisionOffset);
  if (revision != kRevision) {
    if (error) *error = Format("%s: Revision %u, need %u", kMessageHeader, revision, kRevision);
    return false;
  }
  *subfield_len = DecodeU32(in.data() + kSubfieldLenOffset);
  return true;
}

bool JamMessageHeader::DecodeFrom(std::span<const uint8_t> in, std::string* error) {
  uint32_t subfield_len = 0;
  if (!PeekSubfieldLen(in, &subfield_len, error)) return false;
  const size_t after = in.size() - kFixedSize;
  if (subfield_len > after) {
    if (error) {
      *error = Format("%s: SubfieldLen %u past the %zu bytes after the fixed part", kMessageHeader,
                      subfield_len, after);
    }
    return false;
  }

  ByteReader r(in.first(kFixedSize));
  r.Seek(kReservedWordOffset);
  JamMessageHeader h;
  h.reserved_word = r.U16();
  r.Skip(4);  // SubfieldLen, read above
  h.times_read = r.U32();
  h.msgid_crc = r.U32();
  h.reply_crc = r.U32();
  h.reply_to = r.U32();
  h.reply_1st = r.U32();
  h.reply_next = r.U32();
  h.date_written = r.U32();
  h.date_received = r.U32();
  h.date_processed = r.U32();
  h.message_number = r.U32();
  h.attribute = r.U32();
  h.attribute2 = r.U32();
  h.txt_offset = r.U32();
  h.txt_len = r.U32();
  h.password_crc = r.U32();
  h.cost = r.U32();
  assert(r.ok() && r.remaining() == 0);

  // Every subfield lies wholly within SubfieldLen; the last one ends
  // exactly there.
  const std::span<const uint8_t> fields = in.subspan(kFixedSize, subfield_len);
  size_t pos = 0;
  for (size_t n = 1; pos < fields.size(); ++n) {
    const size_t left = fields.size() - pos;
    if (left < JamSubfield::kHeadSize) {
      if (error) {
        *error =
            Format("%s: subfield %zu at offset %zu: %s cut off by SubfieldLen (%zu bytes left)",
                   kMessageHeader, n, kFixedSize + pos, HeadFieldAt(left), left);
      }
      return false;
    }
    const uint8_t* head = fields.data() + pos;
    const uint32_t dat_len = DecodeU32(head + JamSubfield::kDatLenOffset);
    if (dat_len > left - JamSubfield::kHeadSize) {
      if (error) {
        *error =
            Format("%s: subfield %zu at offset %zu: DatLen %u past SubfieldLen (%zu bytes left)",
                   kMessageHeader, n, kFixedSize + pos, dat_len, left - JamSubfield::kHeadSize);
      }
      return false;
    }
    JamSubfield s;
    s.id = static_cast<JamSubfieldId>(DecodeU16(head + JamSubfield::kLoIdOffset));
    s.hi_id = DecodeU16(head + JamSubfield::kHiIdOffset);
    const uint8_t* data = head + JamSubfield::kHeadSize;
    s.data.assign(data, data + dat_len);
    h.subfields.push_back(std::move(s));
    pos += JamSubfield::kHeadSize + dat_len;
  }
  *this = std::move(h);
  return true;
}

// ---- index record

void JamIndexRecord::EncodeTo(std::vector<uint8_t>& out) const {
  uint8_t* p = Grow(out, kEncodedSize);
  EncodeU32(p + kToCrcOffset, to_crc);
  EncodeU32(p + kHdrOffsetOffset, hdr_offset);
}

std::vector<uint8_t> JamIndexRecord::Encode() const { return EncodeRecord(*this); }

bool JamIndexRecord::DecodeFrom(std::span<const uint8_t> in, std::string* error) {
  if (!HaveBytes(in, kEncodedSize, "JAM index record", error)) return false;
  to_crc = DecodeU32(in.data() + kToCrcOffset);
  hdr_offset = DecodeU32(in.data() + kHdrOffsetOffset);
  return true;
}

// ---- lastread record

void JamLastRead::EncodeTo(std::vector<uint8_t>& out) const {
  uint8_t* p = Grow(out, kEncodedSize);
  EncodeU32(p + kUserCrcOffset, user_crc);
  EncodeU32(p + kUserIdOffset, user_id);
  EncodeU32(p + kLastReadMsgOffset, last_read_msg);
  EncodeU32(p + kHighReadMsgOffset, high_read_msg);
}

std::vector<uint8_t> JamLastRead::Encode() const { return EncodeRecord(*this); }

bool JamLastRead::DecodeFrom(std::span<const uint8_t> in, std::string* error) {
  if (!HaveBytes(in, kEncodedSize, "JAM lastread record", error)) return false;
  user_crc = DecodeU32(in.data() + kUserCrcOffset);
  user_id = DecodeU32(in.data() + kUserIdOffset);
  last_read_msg = DecodeU32(in.data() + kLastReadMsgOffset);
  high_read_msg = DecodeU32(in.data() + kHighReadMsgOffset);
  return true;
}

// ---- dates

namespace {

constexpr uint32_t kSecondsPerDay = 86400;
constexpr uint16_t kEpochYear = 1970;
constexpr uint16_t kDosEpochYear = 1980;

// The Gregorian calendar of Unix time (2000 is a leap year, 2100 is not).
constexpr bool IsLeapYear(unsigned year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}
constexpr unsigned DaysInYear(unsigned year) { return IsLeapYear(year) ? 366 : 365; }
constexpr unsigned DaysInMonth(unsigned year, unsigned month) {
  constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

}  // namespace

uint32_t JamDateFromStamp(uint32_t stamp) {
  const ParsedDate d = UnpackStamp(stamp);
  if (!IsValidDate(d)) return 0;
  const unsigned year = kDosEpochYear + d.year;
  uint64_t days = 0;
  for (unsigned y = kEpochYear; y < year; ++y) days += DaysInYear(y);
  for (unsigned m = 1; m < d.month; ++m) days += DaysInMonth(year, m);
  // A day past the end of its month (30 February) counts on into the next
  // month, as the stamp's numbers say.
  days += d.day - 1u;
  const uint64_t seconds = days * kSecondsPerDay + d.hour * 3600u + d.minute * 60u + d.sec2 * 2u;
  return static_cast<uint32_t>(std::min<uint64_t>(seconds, UINT32_MAX));
}

ParsedDate ParsedFromJamDate(uint32_t date) {
  ParsedDate d;
  uint32_t days = date / kSecondsPerDay;
  const uint32_t rest = date % kSecondsPerDay;
  unsigned year = kEpochYear;
  while (days >= DaysInYear(year)) days -= DaysInYear(year++);
  if (year < kDosEpochYear) {
    d.day = 1;
    d.month = 1;
    return d;
  }
  unsigned month = 1;
  while (days >= DaysInMonth(year, month)) days -= DaysInMonth(year, month++);
  d.year = static_cast<uint16_t>(year - kDosEpochYear);
  d.month = static_cast<uint16_t>(month);
  d.day = static_cast<uint16_t>(days + 1);
  d.hour = static_cast<uint16_t>(rest / 3600);
  d.minute = static_cast<uint16_t>(rest / 60 % 60);
  d.sec2 = static_cast<uint16_t>(rest % 60 / 2);
  return d;
}

uint32_t StampFromJamDate(uint32_t date) {
  return date == 0 ? 0 : PackStamp(ParsedFromJamDate(date));
}

}  // namespace kv
