#include "outbound/packet_writer.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "build_info.h"
#include "inbound/packet_format.h"
#include "outbound/domain_gate.h"
#include "outbound/point_link.h"
#include "run/dates.h"
#include "run/fatal.h"
#include "run/text.h"

namespace kv {

// SEEN-BY and PATH lines as the control-line module writes them
// (inbound/chains.h).
std::string SeenByLines(const std::vector<NetNode>& list);
std::string PathLines(const std::vector<NetNode>& list);

namespace {

constexpr std::string_view kSeenByMark = "SEEN-BY: ";
constexpr std::string_view kAreaPrefix = "AREA:";
constexpr std::string_view kReasonPrefix = "\x01Reason:";
// The smallest piece in which a text is copied; the read buffer size when
// that is larger.
constexpr size_t kMinChunk = 2048;
// Output is collected and written in pieces of about this size.
constexpr size_t kSinkFlushAt = 16384;
// A spilled message's names are read back only from a name area of at
// most this size; a larger one keeps the names held in memory.
constexpr uint64_t kSpilledNamesLimit = 65536;

// Collects the bytes of one message and writes them to the packet file in
// large pieces.
class Sink {
 public:
  explicit Sink(File& f) : file_(f) {}
  void Put(std::string_view s) {
    buf_.append(s);
    if (buf_.size() >= kSinkFlushAt) Drain();
  }
  void Put(const std::vector<uint8_t>& bytes) { Put(std::string(bytes.begin(), bytes.end())); }
  void PutZeros(size_t n) { Put(std::string(n, '\0')); }
  void Drain() {
    if (buf_.empty()) return;
    file_.Write(buf_);
    buf_.clear();
  }

 private:
  File& file_;
  std::string buf_;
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
    for (char c : piece) {
      if (done_) return;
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
        if (origin_text_.size() < origin_cap_) origin_text_.push_back(c);
        else origin_too_long_ = true;
      }
    }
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
  if (!f.is_open()) RaiseFatal(kFatalReadWrite, m.spill_path, errno);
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

}  // namespace

void PacketWriter::Write(Packet& p, const AreaRecord* area_in, Message& m, WriteKind kind,
                         time_t now) {
  AreaRecord no_area;
  if (!area_in) no_area.address.address = cfg_.main_address();
  const AreaRecord& area = area_in ? *area_in : no_area;
  const bool echomail = kind == WriteKind::kForward || kind == WriteKind::kExport;
  const bool backup = kind == WriteKind::kBackup;

  // 1. Names: a spilled message has them at the start of its work file.
  std::string to = m.to, from = m.from, subject = m.subject;
  if (m.spilled) ReadSpilledNames(run_.files, m, &to, &from, &subject);

  // 2. A message from a point link leaves as its boss's.
  FtnAddress msg_origin = m.hdr.orig();
  bool point_link = false;
  if (!backup) {
    const LinkRecord* l = cfg_.FindLink(msg_origin);
    point_link = l && l->point_link;
    if (point_link) msg_origin.point = 0;
  }

  // 3. DomainGate rule and the address that signs the message.
  const DomainGate* gate =
      backup ? nullptr
             : FindDomainGate(cfg_, area, msg_origin, p.link, GateAreaRule::kPacketWriter);
  FtnAddress signer = area.address.address;
  if (gate && (gate->flags & kGateAddress)) signer = GateAddress(cfg_, *gate, msg_origin, p.link);

  Sink out(p.file);

  // 4. Packet header, or position over the terminator.
  if (!p.header_written) {
    std::string line =
        backup ? std::string("??? Create temporary packet")
               : Format("Create packet %s from %u:%u/%u.%u to %u:%u/%u.%u", BaseName(p.path).c_str(),
                        p.origin.zone, p.origin.net, p.origin.node, p.origin.point, p.link.zone,
                        p.link.net, p.link.node, p.link.point);
    run_.LogShow(3, line);
    std::tm tm{};
    localtime_r(&now, &tm);
    PacketHeader2Plus h;
    h.origin = p.origin;
    h.destination = p.link;
    h.password = p.PasswordText();
    h.year = static_cast<uint16_t>(tm.tm_year < 1901 ? tm.tm_year + 1900 : tm.tm_year);
    h.month = static_cast<uint16_t>(tm.tm_mon);
    h.day = static_cast<uint16_t>(tm.tm_mday);
    h.hour = static_cast<uint16_t>(tm.tm_hour);
    h.minute = static_cast<uint16_t>(tm.tm_min);
    h.second = static_cast<uint16_t>(tm.tm_sec);
    p.file.SeekEnd();
    out.Put(h.Encode());
    p.header_written = true;
  } else {
    // Our packets end with 00 00, which the next message replaces. A file
    // whose end is anything else (a packet without terminator) is appended
    // to, so that no byte of its last message is overwritten.
    uint64_t length = p.file.Length();
    uint64_t at = length;
    if (length >= PacketHeaderLayout::kEncodedSize + 2) {
      uint8_t tail[2] = {1, 1};
      if (p.file.ReadAt(length - 2, tail, 2) == 2 && tail[0] == 0 && tail[1] == 0) at = length - 2;
    }
    p.file.Seek(static_cast<int64_t>(at));
  }

  // 5. Packed message header and names.
  PackedMessageHeader ph;
  ph.cost = m.hdr.cost;
  if (kind == WriteKind::kNetmail) {
    ph.orig_node = m.hdr.orig_node;
    ph.orig_net = m.hdr.orig_net;
    ph.dest_node = m.hdr.dest_node;
    ph.dest_net = m.hdr.dest_net;
  } else {
    ph.orig_node = p.origin.node;
    ph.orig_net = p.origin.net;
    ph.dest_node = p.link.node;
    ph.dest_net = p.link.net;
  }
  if (backup) {
    ph.attribute = m.hdr.attribute;
    // The date exactly as it arrived, so that the copy tossed again gets
    // the same duplicate key.
    if (m.hdr.raw_date[0] != 0) ph.date = m.hdr.raw_date;
    else ph.SetDateText(PaddedDate(m.hdr.date));
  } else {
    ph.attribute = m.hdr.attribute & kPacketAttributeMask;
    std::string date = m.hdr.date;
    if (date.empty())
      date = m.hdr.written != 0 ? FormatFtsDate(UnpackStamp(m.hdr.written)) : FtsDateOf(now);
    ph.SetDateText(PaddedDate(date));
  }
  out.Put(ph.Encode());
  for (const std::string* name : {&to, &from}) {
    out.Put(CutTo(*name, kNameLimit));
    out.PutZeros(1);
  }
  out.Put(CutTo(subject, kSubjectLimit));
  out.PutZeros(1);

  // 6. Control lines.
  for (const Kludge& k : m.kludges) {
    std::string line = k.text;
    if (StartsWith(line, kAreaPrefix)) {
      std::string_view tag = std::string_view(line).substr(kAreaPrefix.size());
      if (const AreaAlias* alias = cfg_.OutgoingAlias(tag, p.link))
        line = std::string(kAreaPrefix) + alias->link_tag;
    } else if (StartsWith(line, kReasonPrefix)) {
      continue;  // BadArea's own note stays here
    } else if (point_link && StartsWith(line, kFmptPrefix)) {
      continue;
    } else if (StartsWith(line, kMsgidPrefix)) {
      if (point_link) {
        line = ZeroMsgidPoint(line);
      } else if (gate && (gate->flags & kGateMsgid)) {
        FtnAddress a = GateAddress(cfg_, *gate, msg_origin, p.link);
        line = Format("\x01MSGID: %u:%u/%u.%u %s\r", a.zone, a.net, a.node, a.point,
                      serials_.Next(now).c_str());
      }
    }
    out.Put(line);
    if (line.empty() || line.back() != '\r') out.Put("\r");
  }

  // 7. Text.
  const bool origin_rule = gate && (gate->flags & kGateOrigin);
  const size_t chunk = std::max<size_t>(cfg_.buffers, kMinChunk);
  TextScanner scanner(echomail, chunk);
  ForEachTextChunk(m, chunk, [&](std::string_view piece) { scanner.Feed(piece); });
  TextPlan plan = scanner.Finish();

  std::string new_origin;
  bool rewrite_origin = false;
  if (plan.has_origin && origin_rule) {
    std::string head;
    if (!gate->origin_text.empty()) {
      head = std::string(kOriginMark) + gate->origin_text;
    } else {
      size_t open = plan.origin_line.rfind('(');
      head = plan.origin_line.substr(0, open);
      while (!head.empty() && IsBlank(head.back())) head.pop_back();
    }
    new_origin = head + Format(" (%u:%u/%u.%u)", signer.zone, signer.net, signer.node, signer.point);
    rewrite_origin = true;
  } else if (plan.has_origin && point_link) {
    new_origin = ZeroOriginPoint(plan.origin_line);
    rewrite_origin = true;
  }

  char last = '\0';
  auto emit = [&](std::string_view s) {
    if (s.empty()) return;
    out.Put(s);
    last = s.back();
  };
  uint64_t pos = 0;
  ForEachTextChunk(m, chunk, [&](std::string_view piece) {
    uint64_t a = pos;
    pos += piece.size();
    if (a >= plan.end) return;
    piece = piece.substr(0, static_cast<size_t>(std::min<uint64_t>(piece.size(), plan.end - a)));
    uint64_t b = a + piece.size();
    if (!rewrite_origin) {
      emit(piece);
      return;
    }
    if (a < plan.origin_begin)
      emit(piece.substr(0, static_cast<size_t>(std::min(b, plan.origin_begin) - a)));
    if (a <= plan.origin_begin && plan.origin_begin < b) emit(new_origin);
    if (b > plan.origin_end)
      emit(piece.substr(static_cast<size_t>(std::max(a, plan.origin_end) - a)));
  });
  if (last != '\r') out.Put("\r");

  // 8. Netmail is signed with a Via line.
  if (kind == WriteKind::kNetmail) {
    out.Put(Format("\x01Via Kelvane %s %u:%u/%u.%u, %s\r", kVersion, p.origin.zone, p.origin.net,
                   p.origin.node, p.origin.point, FtsDateOf(now).c_str()));
  }

  // 9. SEEN-BY and PATH for the link.
  if (echomail) {
    const FtnAddress& own = area.address.address;
    std::vector<NetNode> seenby;
    std::vector<NetNode> path;
    if (gate && (gate->flags & kGateSeenBy)) {
      AddUnique(seenby, p.origin.net, p.origin.node);
      for (const AddressEntry& l : area.links)
        if (l.address.zone == signer.zone && !l.address.is_point())
          AddUnique(seenby, l.address.net, l.address.node);
      SortNetNodes(seenby);
      path.push_back({signer.net, signer.node, false});
    } else if (cfg_.tiny_seenbys.Contains(p.link)) {
      AddUnique(seenby, own.net, own.node);
      for (const AddressEntry& l : area.links)
        if (l.address.zone == own.zone && !l.address.is_point() && !l.passive)
          AddUnique(seenby, l.address.net, l.address.node);
      SortNetNodes(seenby);
      path.push_back({own.net, own.node, false});
    } else if (p.link.zone == own.zone) {
      seenby = m.seenby;
      path = m.path;
    } else {
      for (const ZoneGate& zg : cfg_.zone_gates) {
        if (zg.gate != p.link) continue;
        for (const auto& [net, node] : zg.seenby) seenby.push_back({net, node, false});
        break;
      }
      if (cfg_.preserve_path) path = m.path;
    }
    out.Put(SeenByLines(seenby));
    out.Put(PathLines(path));
  }

  // 10. The message's NUL and the packet terminator.
  out.PutZeros(3);
  out.Drain();
  p.file.Flush();

  // 11. Files travelling with the message are listed beside the first
  // packet it goes into.
  if (!m.attachments.empty()) {
    size_t dot = p.path.rfind('.');
    std::string list_path = p.path.substr(0, dot) + ".ouf";
    File list = run_.files.OpenOrCreate(list_path);
    list.SeekEnd();
    std::string lines;
    for (const Attachment& a : m.attachments) lines += a.path + "\r";
    list.Write(lines);
    list.Close();
    m.attachments.clear();
  }
}

}  // namespace kv
