#include "inbound/packet_reader.h"

#include <cstring>
#include <ctime>
#include <memory>

#include "ftn/chains.h"
#include "ftn/dupe_key.h"
#include "run/dates.h"
#include "run/text.h"

namespace kv {
namespace {

constexpr size_t kDateOffset = 14;
constexpr size_t kFixedPart = PackedMessageHeader::kEncodedSize;  // 34

// The NUL-terminated string at `pos`, or false when no NUL comes before `end`.
bool CString(const std::vector<uint8_t>& b, size_t pos, size_t end, std::string* out,
             size_t* next) {
  if (pos >= end) return false;
  const auto* nul = static_cast<const uint8_t*>(std::memchr(b.data() + pos, 0, end - pos));
  if (nul == nullptr) return false;
  const size_t i = static_cast<size_t>(nul - b.data());
  out->assign(reinterpret_cast<const char*>(b.data()) + pos, i - pos);
  *next = i + 1;
  return true;
}

}  // namespace

PacketReader::PacketReader(RunIo io, const Config& cfg, File& packet, File& spill,
                           size_t buffer_size, std::string program_name)
    : io_(io),
      cfg_(cfg),
      packet_(packet),
      spill_(spill),
      buf_(buffer_size),
      program_name_(std::move(program_name)) {}

size_t PacketReader::Fill(uint64_t offset, uint8_t* out, size_t n) {
  // The packet is read in blocks of at least kBlock bytes; the parser gets
  // its buffer from the block that holds it. A block that the packet's end
  // cut short holds everything up to that end.
  constexpr size_t kBlock = 256u << 10;
  const uint64_t end = block_start_ + block_length_;
  const bool held =
      offset >= block_start_ && (offset + n <= end || (!block_full_ && offset <= end));
  if (!held) {
    const size_t want = std::max(kBlock, n);
    if (block_capacity_ < want) {
      block_ = std::make_unique_for_overwrite<uint8_t[]>(want);
      block_capacity_ = want;
    }
    block_length_ = packet_.PRead(offset, block_.get(), want);
    block_start_ = offset;
    block_full_ = block_length_ == want;
  }
  const uint64_t at = offset - block_start_;
  const size_t got = static_cast<size_t>(std::min<uint64_t>(n, block_length_ - at));
  std::copy_n(block_.get() + at, got, out);
  return got;
}

bool PacketReader::ReadHeader(PacketState& ps) {
  uint8_t raw[PacketHeader::kEncodedSize];
  if (packet_.ReadAt(0, raw, sizeof raw) < sizeof raw) return false;
  PacketHeader h;
  if (!h.DecodeFrom(raw)) return false;
  ps.variant = h.variant;
  ps.origin = h.origin;
  ps.destination = h.destination;
  ps.password = h.password;
  if (cfg_.password_ignore_case) ps.password = ToUpper(ps.password);
  offset_ = PacketHeader::kEncodedSize;
  return true;
}

PacketCheck PacketReader::Check(PacketState& ps) const {
  bool for_us = false;
  for (const AddressEntry& own : cfg_.addresses) {
    const FtnAddress& a = own.address;
    const FtnAddress& d = ps.destination;
    bool same = ps.variant == PacketVariant::kType2
                    ? a.zone == d.zone && a.net == d.net && a.node == d.node
                    : a == d;
    if (same) {
      for_us = true;
      break;
    }
  }
  if (!for_us && cfg_.secure) return PacketCheck::kNotForUs;
  const LinkRecord* link = cfg_.FindLink(ps.origin);
  if (link != nullptr && !link->packet_password.empty() && (link->password_level() & 2) &&
      link->packet_password != ps.password)
    return PacketCheck::kWrongPassword;
  ps.autocreate = cfg_.auto_create;
  if (link != nullptr) {
    if (cfg_.auto_create && link->autocreate < 0) ps.autocreate = false;
    if (!cfg_.auto_create && link->autocreate > 0) ps.autocreate = true;
  }
  return PacketCheck::kAccepted;
}

bool PacketReader::Next(Message& m, PacketState& ps) {
  for (;;) {
    size_t n = Fill(offset_, buf_.data(), buf_.size());
    if (n < kFixedPart) {
      // The end of the packet (its closing zeros, or whatever a packer
      // left behind them), or a message header cut short.
      if (n >= 2 && buf_[0] == 2 && buf_[1] == 0) {
        if (!ps.damaged) ps.damage_offset = offset_;
        ps.damaged = true;
      }
      return false;
    }
    size_t p = 0;
    while (p + 1 < n && !(buf_[p] == 2 && buf_[p + 1] == 0)) ++p;
    const bool found = p + 1 < n;
    if (p == 0) return Parse(m, ps, 0, n);
    // Bytes in front of the signature: damage, unless they are only the
    // zeros that end a packet.
    const size_t before = found ? p : n;
    bool zeros = true;
    for (size_t i = 0; i < before && zeros; ++i) zeros = buf_[i] == 0;
    if (zeros && !found) return false;
    if (!ps.damaged) ps.damage_offset = offset_;
    ps.damaged = true;
    if (cfg_.do_not_toss_if_damaged) return false;
    if (!found) {
      if (n < buf_.size()) return false;  // the packet ends inside the damage
      // A whole buffer of damage: search on; its last byte may be the
      // first of a signature.
      offset_ += n - 1;
      continue;
    }
    // Read again from the signature, so that the message behind the
    // damage starts the buffer however long the damage was.
    offset_ += p;
  }
}

bool PacketReader::Parse(Message& m, PacketState& ps, size_t p, size_t n) {
  m.Clear();
  control_ = ControlResult{};
  spilled_tail_.clear();
  ControlOptions opt{cfg_, ps.origin, {}, true, false, program_name_};
  const time_t now = io_.files.Now();
  if (now != stamped_at_) {
    stamped_at_ = now;
    now_stamp_ = StampOf(now);
  }
  const uint32_t now_stamp = now_stamp_;
  PackedMessageHeader ph;
  ph.DecodeFrom(std::span<const uint8_t>(buf_.data() + p, n - p));
  MessageHeader& h = m.hdr;
  h.type = 2;
  h.orig_node = ph.orig_node;
  h.dest_node = ph.dest_node;
  h.orig_net = ph.orig_net;
  h.dest_net = ph.dest_net;
  h.cost = ph.cost;
  std::copy(ph.date.begin(), ph.date.end(), h.raw_date.begin());

  // Inbound attribute filter.
  uint16_t attr = ph.attribute & ~kAttrLocal;
  if (cfg_.strip_to_fts) attr = ph.attribute & 0x7413;
  if (cfg_.strip_attributes) attr &= ~(kAttrCrash | kAttrHold);
  if (cfg_.strip_extended) attr &= ~(kAttrLocal | kAttrHold | kAttrDirect);
  if (cfg_.add_kill_sent) attr |= kAttrKillSent;
  h.attribute = attr;
  m.flags = attr;

  // The date string and its repair.
  std::string date;
  size_t pos;
  if (!CString(buf_, p + kDateOffset, n, &date, &pos)) {
    if (!ps.damaged) ps.damage_offset = offset_ + p;
    ps.damaged = true;
    return false;
  }
  size_t date_len = date.size();
  if (date.size() == 20) date.erase(7, 1);  // a three-digit year
  bool well_formed = date.size() >= 19 && (date.size() == 19 || !IsBlank(date[19]));
  if (well_formed) {
    h.date = date.substr(0, 19);
    h.written = ToStamp(h.date);
  } else {
    NormalisedDate nd = NormaliseDate(date);
    h.date = nd.valid ? nd.text : FtsDateOf(now);
    h.written = now_stamp;
  }
  h.arrived = now_stamp;
  if (date_len < 19)
    while (pos < n && buf_[pos] == 0) ++pos;

  std::string to, from, subject;
  if (!CString(buf_, pos, n, &to, &pos) || !CString(buf_, pos, n, &from, &pos) ||
      !CString(buf_, pos, n, &subject, &pos)) {
    // Names that do not end inside the buffer: the packet is broken here.
    if (!ps.damaged) ps.damage_offset = offset_ + p;
    ps.damaged = true;
    return false;
  }
  m.full_to = to;
  m.full_from = from;
  m.full_subject = subject;
  m.to = to.substr(0, kNameLimit);
  m.from = from.substr(0, kNameLimit);
  m.subject = subject.substr(0, kSubjectLimit);

  size_t text_start = pos;
  size_t nul = n;
  if (text_start < n) {
    const void* z = std::memchr(buf_.data() + text_start, 0, n - text_start);
    if (z != nullptr) nul = static_cast<size_t>(static_cast<const uint8_t*>(z) - buf_.data());
  }
  std::string_view text(reinterpret_cast<const char*>(buf_.data()) + text_start, nul - text_start);

  if (nul < n) {
    control_ = ParseControlLines(m, text, ControlKind::kPacket, opt);
    m.text.assign(text.substr(control_.text_start));
    m.text_length = m.text.size();
    m.body_length = m.text_length;
    if (cfg_.duplicates != 0) m.magic = ComputeMagic(m);
    if (!m.netmail) {
      size_t sb = FindSeenBy(m.text);
      if (sb != std::string::npos) m.body_length = sb;
    }
    offset_ += nul + 1;
  } else {
    // Longer than the read buffer: the names and the text go to the spill
    // file, and only its last block comes back for SEEN-BY and PATH.
    spill_.Truncate(0);
    spill_.Seek(0);
    spill_.Write(to.data(), to.size() + 0);
    spill_.Write("\0", 1);
    spill_.Write(from);
    spill_.Write("\0", 1);
    spill_.Write(subject);
    spill_.Write("\0", 1);
    uint64_t names = spill_.Tell();
    control_ = ParseControlLines(m, text, ControlKind::kPacket, opt);
    const size_t body = control_.text_start;
    if (cfg_.duplicates != 0) m.magic = ComputeMagic(m);
    spill_.Write(text.data() + body, text.size() - body);
    uint64_t next = offset_ + n;
    bool ended = false;
    for (;;) {
      size_t got = Fill(next, buf_.data(), buf_.size());
      const void* z = got == 0 ? nullptr : std::memchr(buf_.data(), 0, got);
      const size_t end =
          z == nullptr ? got : static_cast<size_t>(static_cast<const uint8_t*>(z) - buf_.data());
      spill_.Write(buf_.data(), end);
      next += end;
      if (end < got) {
        next += 1;  // the NUL that ends the text
        ended = true;
        break;
      }
      if (got < buf_.size()) break;  // the packet ended inside the text
    }
    const uint64_t start = offset_ + p;
    offset_ = next;
    if (!ended) {
      // The packet was cut inside this message: what there is of it is
      // read, and the packet counts as damaged, so that it is kept for the
      // sysop instead of being deleted as if it had been whole.
      if (!ps.damaged) ps.damage_offset = start;
      ps.damaged = true;
    }
    uint64_t total = spill_.Length();
    m.spilled = true;
    m.spill_path = spill_.path();
    m.spill_offset = names;
    m.text.clear();
    m.text_length = total - names;
    m.body_length = m.text_length;
    if (!m.netmail) {
      uint64_t tail_len = std::min<uint64_t>(m.text_length, buf_.size());
      std::string tail(tail_len, '\0');
      spill_.ReadAt(total - tail_len, tail.data(), tail_len);
      size_t sb = FindSeenBy(tail);
      if (sb != std::string::npos) {
        m.body_length = m.text_length - (tail_len - sb);
        spilled_tail_ = tail.substr(sb);
      }
    }
  }

  // The zones the message is stored with, also in the line that reports it.
  if (h.orig_zone == 0) h.orig_zone = cfg_.main_address().zone;
  if (h.dest_zone == 0) h.dest_zone = h.orig_zone;
  if (m.netmail) {
    std::string msg = Format("Netmail message from %s, %s to %s, %s about \"%s\"", m.from.c_str(),
                             ToString(h.orig()).c_str(), m.to.c_str(), ToString(h.dest()).c_str(),
                             m.subject.c_str());
    io_.Log(3, msg);
    io_.Show(msg + "\r\n");
  }
  return true;
}

std::string_view PacketReader::SeenByText(const Message& m) const {
  if (m.spilled) return spilled_tail_;
  return std::string_view(m.text).substr(std::min<uint64_t>(m.body_length, m.text.size()));
}

}  // namespace kv
