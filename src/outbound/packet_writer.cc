#include "outbound/packet_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "build_info.h"
#include "ftn/chains.h"
#include "ftn/packet_format.h"
#include "ftn/point_link.h"
#include "msgbase/message_text.h"
#include "outbound/domain_gate.h"
#include "run/dates.h"
#include "run/fatal.h"
#include "run/msgid.h"
#include "run/text.h"

namespace kv {

namespace {

constexpr std::string_view kSeenByMark = "SEEN-BY: ";
constexpr std::string_view kAreaPrefix = "AREA:";
constexpr std::string_view kReasonPrefix = "\x01Reason:";
// The smallest piece in which a text is copied; the read buffer size when
// that is larger.
constexpr size_t kMinChunk = 2048;
// A spilled message's names are read back only from a name area of at
// most this size; a larger one keeps the names held in memory.
constexpr uint64_t kSpilledNamesLimit = 65536;

// Appends the bytes of one message to the packet's queue, which goes into
// the file in large gathered writes (WriteQueued). A long message is
// written in pieces of the queue's size, so that a spilled text is never
// held whole.
class Sink {
 public:
  explicit Sink(Packet& p) : p_(p) {}
  void Put(std::string_view s) {
    // The queue is written before it would grow past its limit, so that
    // it keeps the one allocation of that size.
    if (!p_.queued.empty() && p_.queued.size() + s.size() > kPacketQueueLimit) WriteQueued(p_);
    if (p_.queued.capacity() < kPacketQueueLimit) p_.queued.reserve(kPacketQueueLimit);
    p_.queued.append(s);
  }
  void Put(const std::vector<uint8_t>& bytes) {
    Put(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  void PutZeros(size_t n) { p_.queued.append(n, '\0'); }

 private:
  Packet& p_;
};

// Where the parts of a text lie that the writer cuts or rewrites.
struct TextPlan {
  uint64_t end = 0;  // bytes to write: up to SEEN-BY, a NUL or the end
  bool has_origin = false;
  uint64_t origin_begin = 0;  // the last origin line before `end`
  uint64_t origin_end = 0;    // at its CR (or where the text stops)
  std::string origin_line;
};

// Reads a text in pieces and finds its line starts (the text's start, and
// after a CR with any number of LF bytes following it): the first that
// begins "SEEN-BY: " (when asked to stop there) and the last that begins
// " * Origin: " before it. A NUL byte ends the text. Pieces may be cut
// anywhere.
class TextScanner {
 public:
  TextScanner(bool stop_at_seenby, size_t origin_cap)
      : stop_at_seenby_(stop_at_seenby), origin_cap_(origin_cap) {}

  void Feed(std::string_view piece) {
    for (size_t i = 0; i < piece.size();) {
      if (done_) return;
      if (after_cr_ && piece.size() - i >= kOriginMark.size()) {
        // A line whose start lies whole in the piece is judged at once.
        const std::string_view head = piece.substr(i, kOriginMark.size());
        if (head.front() != '\n' &&
            std::none_of(head.begin(), head.end(), [](char c) { return c == '\r' || c == '\0'; })) {
          after_cr_ = false;
          line_begin_ = pos_;
          head_.assign(head);
          i += head.size();
          pos_ += head.size();
          Evaluate();
          continue;
        }
      }
      if (!after_cr_ && !in_head_ && !origin_open_) {
        // Inside a line that matters no further: on to its CR (or a NUL).
        const size_t skip = PlainRun(piece.substr(i));
        i += skip;
        pos_ += skip;
        if (i == piece.size()) return;
      }
      const char c = piece[i++];
      uint64_t pos = pos_++;
      if (c == '\0') {
        plan_.end = pos;
        EndLine(pos);
        done_ = true;
        return;
      }
      if (after_cr_) {
        if (c == '\n') continue;
        after_cr_ = false;
        line_begin_ = pos;
        head_.clear();
        in_head_ = true;
      }
      if (c == '\r') {
        EndLine(pos);
        after_cr_ = true;
        continue;
      }
      if (in_head_) {
        head_.push_back(c);
        if (head_.size() == kOriginMark.size()) Evaluate();
      } else if (origin_open_) {
        if (origin_text_.size() < origin_cap_)
          origin_text_.push_back(c);
        else
          origin_too_long_ = true;
      }
    }
  }

  // The length of the start of `s` that holds neither CR nor NUL.
  static size_t PlainRun(std::string_view s) {
    const void* cr = std::memchr(s.data(), '\r', s.size());
    size_t n = cr ? static_cast<size_t>(static_cast<const char*>(cr) - s.data()) : s.size();
    if (const void* nul = std::memchr(s.data(), '\0', n))
      n = static_cast<size_t>(static_cast<const char*>(nul) - s.data());
    return n;
  }

  TextPlan Finish() {
    if (!done_) {
      plan_.end = pos_;
      EndLine(pos_);
    }
    return std::move(plan_);
  }

 private:
  void Evaluate() {
    in_head_ = false;
    if (stop_at_seenby_ && StartsWith(head_, kSeenByMark)) {
      plan_.end = line_begin_;
      done_ = true;
    } else if (head_ == kOriginMark) {
      origin_open_ = true;
      origin_begin_ = line_begin_;
      origin_text_ = head_;
      origin_too_long_ = false;
    }
  }

  void EndLine(uint64_t pos) {
    if (in_head_) Evaluate();
    if (!origin_open_) return;
    origin_open_ = false;
    // An origin line too long to hold is left as it stands; an earlier one
    // is then not the last and stays as it stands too.
    plan_.has_origin = !origin_too_long_;
    plan_.origin_begin = origin_begin_;
    plan_.origin_end = pos;
    plan_.origin_line = std::move(origin_text_);
    origin_text_.clear();
  }

  bool stop_at_seenby_;
  size_t origin_cap_;
  TextPlan plan_;
  uint64_t pos_ = 0;
  bool done_ = false;
  bool after_cr_ = true;
  bool in_head_ = false;
  std::string head_;
  uint64_t line_begin_ = 0;
  bool origin_open_ = false;
  bool origin_too_long_ = false;
  uint64_t origin_begin_ = 0;
  std::string origin_text_;
};

// The date field of a packed message: an FTS date string of 19 characters.
// Shorter texts are padded with blanks so that readers that take the names
// from right after the string's NUL and readers that take them after the
// 20-byte field find them at the same place.
std::string PaddedDate(std::string date) {
  if (date.size() < kFtsDateLength) date.append(kFtsDateLength - date.size(), ' ');
  return date;
}

// Reads back the three names at the start of a spill file. False when the
// name area is not three NUL-terminated strings within its limit.
bool ReadSpilledNames(Files& files, const Message& m, std::string* to, std::string* from,
                      std::string* subject) {
  if (m.spill_offset == 0 || m.spill_offset > kSpilledNamesLimit) return false;
  File f = files.TryOpenRead(m.spill_path);
  if (!f.is_open()) RaiseFatal(FatalCode::kReadWrite, m.spill_path, errno);
  std::string area(static_cast<size_t>(m.spill_offset), '\0');
  size_t got = f.ReadAt(0, area.data(), area.size());
  area.resize(got);
  std::string* fields[] = {to, from, subject};
  size_t pos = 0;
  std::string parsed[3];
  for (int i = 0; i < 3; ++i) {
    size_t nul = area.find('\0', pos);
    if (nul == std::string::npos) return false;
    parsed[i] = area.substr(pos, nul - pos);
    pos = nul + 1;
  }
  for (int i = 0; i < 3; ++i) *fields[i] = std::move(parsed[i]);
  return true;
}

void AddUnique(std::vector<NetNode>& list, uint16_t net, uint16_t node) {
  NetNode n{net, node, false};
  if (std::find(list.begin(), list.end(), n) == list.end()) list.push_back(n);
}

void SortNetNodes(std::vector<NetNode>& list) {
  std::sort(list.begin(), list.end(), [](const NetNode& a, const NetNode& b) {
    return a.net != b.net ? a.net < b.net : a.node < b.node;
  });
}

// One message on its way into one packet: the rules that hold for it
// (point link, DomainGate rule, the address that signs it) and the steps
// that write it.
class MessageJob {
 public:
  MessageJob(RunIo io, const Config& cfg, MsgidCounter& serials, Packet& p, const AreaRecord& area,
             Message& m, WriteKind kind, time_t now, bool sync)
      : io_(io),
        cfg_(cfg),
        serials_(serials),
        p_(p),
        area_(area),
        m_(m),
        kind_(kind),
        now_(now),
        sync_(sync),
        out_(p) {
    echomail_ = kind == WriteKind::kForward || kind == WriteKind::kExport;
    backup_ = kind == WriteKind::kBackup;
    msg_origin_ = m.hdr.orig();
    if (!backup_) {
      // A message from a point link leaves as its boss's.
      const LinkRecord* l = cfg.FindLink(msg_origin_);
      point_link_ = l && l->point_link;
      if (point_link_) msg_origin_.point = 0;
      gate_ = FindDomainGate(cfg, area, msg_origin_, p.link, GateAreaRule::kPacketWriter);
    }
    signer_ = area.address.address;
    if (Gate(kGateAddress)) signer_ = GateAddress(cfg, *gate_, msg_origin_, p.link);
  }

  void WriteAll() {
    StartOrContinuePacket();
    WritePackedHeader();
    WriteControlLines();
    WriteText();
    if (kind_ == WriteKind::kNetmail) {
      out_.Put(Format("\x01Via Kelvane %s %u:%u/%u.%u, %s\r", kVersion, p_.origin.zone,
                      p_.origin.net, p_.origin.node, p_.origin.point, FtsDateOf(now_).c_str()));
    }
    if (echomail_) WriteSeenByAndPath();
    // The message's NUL; the terminator follows the queue into the file.
    out_.PutZeros(1);
    p_.length = p_.MessagesEnd() + 2;
    if (sync_) SyncPacket(p_);
    WriteAttachmentList();
  }

 private:
  bool Gate(unsigned flag) const { return gate_ && (gate_->flags & flag); }

  void StartOrContinuePacket() {
    // Our packets end with 00 00, which the next message replaces; one
    // that ends otherwise (a packet without terminator) is appended to, so
    // that no byte of its last message is overwritten (OpenPacketFile
    // found the place).
    if (p_.header_written) return;
    // A file that holds bytes without a header of ours keeps them.
    if (p_.queued.empty()) p_.next_at = p_.length;
    std::string line =
        backup_ ? std::string("??? Create temporary packet")
                : Format("Create packet %s from %u:%u/%u.%u to %u:%u/%u.%u",
                         BaseName(p_.path).c_str(), p_.origin.zone, p_.origin.net, p_.origin.node,
                         p_.origin.point, p_.link.zone, p_.link.net, p_.link.node, p_.link.point);
    io_.LogShow(3, line);
    std::tm tm{};
    localtime_r(&now_, &tm);
    PacketHeader2Plus h;
    h.origin = p_.origin;
    h.destination = p_.link;
    h.password = p_.PasswordText();
    h.year = static_cast<uint16_t>(tm.tm_year < 1901 ? tm.tm_year + 1900 : tm.tm_year);
    h.month = static_cast<uint16_t>(tm.tm_mon);
    h.day = static_cast<uint16_t>(tm.tm_mday);
    h.hour = static_cast<uint16_t>(tm.tm_hour);
    h.minute = static_cast<uint16_t>(tm.tm_min);
    h.second = static_cast<uint16_t>(tm.tm_sec);
    out_.Put(h.Encode());
    p_.header_written = true;
  }

  void WritePackedHeader() {
    const MessageHeader& hdr = m_.hdr;
    PackedMessageHeader ph;
    ph.cost = hdr.cost;
    // A netmail copied into the backup packet must come back to the toss
    // addressed as it arrived, not to us from the packet's origin.
    if (kind_ == WriteKind::kNetmail || (backup_ && m_.netmail)) {
      ph.orig_node = hdr.orig_node;
      ph.orig_net = hdr.orig_net;
      ph.dest_node = hdr.dest_node;
      ph.dest_net = hdr.dest_net;
    } else {
      ph.orig_node = p_.origin.node;
      ph.orig_net = p_.origin.net;
      ph.dest_node = p_.link.node;
      ph.dest_net = p_.link.net;
    }
    if (backup_) {
      ph.attribute = hdr.attribute;
      // The date exactly as it arrived, so that the copy tossed again gets
      // the same duplicate key.
      if (hdr.raw_date[0] != 0)
        ph.date = hdr.raw_date;
      else
        ph.SetDateText(PaddedDate(hdr.date));
    } else {
      ph.attribute = hdr.attribute & kPacketAttributeMask;
      std::string date = hdr.date;
      if (date.empty())
        date = hdr.written != 0 ? FormatFtsDate(UnpackStamp(hdr.written)) : FtsDateOf(now_);
      ph.SetDateText(PaddedDate(date));
    }
    out_.Put(ph.Encode());

    // A spilled message has its names at the start of its work file.
    std::string to = m_.to, from = m_.from, subject = m_.subject;
    if (m_.spilled) ReadSpilledNames(io_.files, m_, &to, &from, &subject);
    out_.Put(CutTo(to, kNameLimit));
    out_.PutZeros(1);
    out_.Put(CutTo(from, kNameLimit));
    out_.PutZeros(1);
    out_.Put(CutTo(subject, kSubjectLimit));
    out_.PutZeros(1);
  }

  void WriteControlLines() {
    for (const Kludge& k : m_.kludges) {
      std::string line = k.text;
      if (StartsWith(line, kAreaPrefix)) {
        std::string_view tag = std::string_view(line).substr(kAreaPrefix.size());
        if (const AreaAlias* alias = cfg_.OutgoingAlias(tag, p_.link))
          line = std::string(kAreaPrefix) + alias->link_tag;
      } else if (StartsWith(line, kReasonPrefix)) {
        continue;  // BadArea's own note stays here
      } else if (point_link_ && StartsWith(line, kFmptPrefix)) {
        continue;
      } else if (StartsWith(line, kMsgidPrefix)) {
        if (point_link_) {
          line = ZeroMsgidPoint(line);
        } else if (Gate(kGateMsgid)) {
          FtnAddress a = GateAddress(cfg_, *gate_, msg_origin_, p_.link);
          line = Format("\x01MSGID: %u:%u/%u.%u %s\r", a.zone, a.net, a.node, a.point,
                        MsgidSerialText(NextMsgidSerial(serials_, now_)).c_str());
        }
      }
      out_.Put(line);
      if (line.empty() || line.back() != '\r') out_.Put("\r");
    }
  }

  // The origin line as it leaves, or "" when it stays as it is.
  std::string RewrittenOrigin(const TextPlan& plan) const {
    if (!plan.has_origin) return {};
    if (Gate(kGateOrigin)) {
      std::string head;
      if (!gate_->origin_text.empty()) {
        head = std::string(kOriginMark) + gate_->origin_text;
      } else {
        head = plan.origin_line.substr(0, plan.origin_line.rfind('('));
        while (!head.empty() && IsBlank(head.back())) head.pop_back();
      }
      return head +
             Format(" (%u:%u/%u.%u)", signer_.zone, signer_.net, signer_.node, signer_.point);
    }
    if (point_link_) return ZeroOriginPoint(plan.origin_line);
    return {};
  }

  // The text in pieces of the read-buffer size (so that a spilled text is
  // never held whole): one pass finds the SEEN-BY line and the origin line,
  // the second writes.
  void WriteText() {
    const size_t chunk = std::max<size_t>(cfg_.buffers, kMinChunk);
    TextScanner scanner(echomail_, chunk);
    ForEachTextChunk(io_.files, m_, chunk, [&](std::string_view piece) { scanner.Feed(piece); });
    const TextPlan plan = scanner.Finish();
    const std::string origin = RewrittenOrigin(plan);

    char last = '\0';
    auto emit = [&](std::string_view s) {
      if (s.empty()) return;
      out_.Put(s);
      last = s.back();
    };
    uint64_t pos = 0;
    ForEachTextChunk(io_.files, m_, chunk, [&](std::string_view piece) {
      const uint64_t a = pos;
      pos += piece.size();
      if (a >= plan.end) return;
      piece = piece.substr(0, static_cast<size_t>(std::min<uint64_t>(piece.size(), plan.end - a)));
      const uint64_t b = a + piece.size();
      if (origin.empty()) {
        emit(piece);
        return;
      }
      if (a < plan.origin_begin)
        emit(piece.substr(0, static_cast<size_t>(std::min(b, plan.origin_begin) - a)));
      if (a <= plan.origin_begin && plan.origin_begin < b) emit(origin);
      if (b > plan.origin_end)
        emit(piece.substr(static_cast<size_t>(std::max(a, plan.origin_end) - a)));
    });
    if (last != '\r') out_.Put("\r");
  }

  void WriteSeenByAndPath() {
    const FtnAddress& own = area_.address.address;
    std::vector<NetNode> seenby;
    std::vector<NetNode> path;
    if (Gate(kGateSeenBy)) {
      AddUnique(seenby, p_.origin.net, p_.origin.node);
      for (const AddressEntry& l : area_.links)
        if (l.address.zone == signer_.zone && !l.address.is_point())
          AddUnique(seenby, l.address.net, l.address.node);
      SortNetNodes(seenby);
      path.push_back({signer_.net, signer_.node, false});
    } else if (cfg_.tiny_seenbys.Contains(p_.link)) {
      AddUnique(seenby, own.net, own.node);
      for (const AddressEntry& l : area_.links)
        if (l.address.zone == own.zone && !l.address.is_point() && !l.passive)
          AddUnique(seenby, l.address.net, l.address.node);
      SortNetNodes(seenby);
      path.push_back({own.net, own.node, false});
    } else if (p_.link.zone == own.zone) {
      seenby = m_.seenby;
      path = m_.path;
    } else {
      for (const ZoneGate& zg : cfg_.zone_gates) {
        if (zg.gate != p_.link) continue;
        for (const auto& [net, node] : zg.seenby) seenby.push_back({net, node, false});
        break;
      }
      if (cfg_.preserve_path) path = m_.path;
    }
    out_.Put(SeenByLines(seenby));
    out_.Put(PathLines(path));
  }

  // Files travelling with the message are listed beside the first packet
  // it goes into; the list is then emptied.
  void WriteAttachmentList() {
    if (m_.attachments.empty()) return;
    std::string list_path = p_.path.substr(0, p_.path.rfind('.')) + ".ouf";
    File list = io_.files.OpenOrCreate(list_path);
    list.SeekEnd();
    std::string lines;
    for (const Attachment& a : m_.attachments) lines += a.path + "\r";
    list.Write(lines);
    list.Close();
    m_.attachments.clear();
  }

  RunIo io_;
  const Config& cfg_;
  MsgidCounter& serials_;
  Packet& p_;
  const AreaRecord& area_;
  Message& m_;
  const WriteKind kind_;
  const time_t now_;
  const bool sync_;
  Sink out_;
  bool echomail_ = false;
  bool backup_ = false;
  bool point_link_ = false;
  FtnAddress msg_origin_;  // the message's origin, point 0 from a point link
  const DomainGate* gate_ = nullptr;
  FtnAddress signer_;  // the address for origin line, SEEN-BY and PATH
};

}  // namespace

void PacketWriter::Write(Packet& p, const AreaRecord* area, Message& m, WriteKind kind, time_t now,
                         bool sync) {
  AreaRecord no_area;
  if (!area) no_area.address.address = cfg_.main_address();
  MessageJob(io_, cfg_, serials_, p, area ? *area : no_area, m, kind, now, sync).WriteAll();
}

}  // namespace kv
