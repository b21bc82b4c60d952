#include "outbound/pack.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <set>

#include "ftn/msg_format.h"

#include "outbound/bundle_name.h"
#include "outbound/busy.h"
#include "outbound/file_box.h"
#include "outbound/flow.h"
#include "outbound/link_settings.h"
#include "outbound/waiting.h"
#include "run/bytes.h"
#include "run/counted_text.h"
#include "run/crc32.h"
#include "run/dates.h"
#include "run/fatal.h"
#include "run/text.h"

namespace kv {
namespace {

constexpr uint16_t kAttachAttribute = 0x0191;  // Private, FileAttached, KillSent, Local
constexpr uint16_t kAttachHold = 0x0200;
constexpr uint16_t kFileAttached = 0x0010;

// The path with its extension (the part after the last "." of the name)
// replaced.
std::string WithExtension(const std::string& path, std::string_view ext) {
  size_t dot = path.rfind('.');
  size_t slash = path.rfind('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
    return path + std::string(ext);
  return path.substr(0, dot) + std::string(ext);
}

bool HasExtension(const std::string& path, std::string_view ext) {
  return path.size() >= ext.size() && EqualsNoCase(path.substr(path.size() - ext.size()), ext);
}

// ---- the hand-over journal
//
// A packet is handed over in steps that a run may not finish: the bundle
// is built aside ("<stem>.$$$" beside the bundle, from a copy of the
// bundle when it exists), committed to disk and renamed over the bundle;
// then the bundle is announced (marker, flow-file line, attach netmail)
// and only then is the packet removed. The journal "<packet stem>.jnl"
// beside the packet records each hand-over from before the aside is made
// (kPrepare) and again once the aside is complete and committed
// (kCommit). The next run (RecoverHandOvers) finishes what it finds:
//   kPrepare, or kCommit with the aside still there: the bundle was never
//     changed; the aside goes and the packet is packed again;
//   kCommit without the aside: the bundle holds the packet; it is
//     announced (each announcement is made only when missing) and the
//     packet is removed.
// The loader of waiting packets leaves every packet with a journal alone,
// so that nothing is added to a packet that a bundle already holds.

constexpr uint32_t kJournalMagic = 0x31504B4B;  // "KKP1"
constexpr size_t kMaxJournalText = 4096;

enum class HandOverState : uint8_t { kPrepare = 1, kCommit = 2 };

enum HandOverFlags : uint8_t {
  kFlagNewBundle = 1,      // an attach netmail announces the bundle
  kFlagHold = 2,           // the link is on hold
  kFlagUnbundled = 4,      // the packet itself is moved to `target`
  kFlagMarker = 8,         // a bundle marker is made
  kFlagMarkerNeeded = 16,  // ... and its failure ends the run
};

struct HandOverRecord {
  HandOverState state = HandOverState::kPrepare;
  OutboundStyle style = OutboundStyle::kBinkMode;
  uint8_t flags = 0;
  FtnAddress origin;
  FtnAddress link;
  std::string packet;  // the packet in WorkOutbound
  std::string target;  // the bundle, or where an unbundled packet goes
  std::string aside;   // the bundle being built; empty for a packet that is moved
  std::string marker;  // the bundle marker, when kFlagMarker

  std::vector<uint8_t> Encode() const;
  bool DecodeFrom(std::span<const uint8_t> bytes);
};

std::vector<uint8_t> HandOverRecord::Encode() const {
  std::vector<uint8_t> out;
  ByteWriter w(out);
  w.U32(kJournalMagic);
  w.U8(static_cast<uint8_t>(state));
  w.U8(static_cast<uint8_t>(style));
  w.U8(flags);
  w.Address(origin);
  w.Address(link);
  PutText16(w, packet, kMaxJournalText);
  PutText16(w, target, kMaxJournalText);
  PutText16(w, aside, kMaxJournalText);
  PutText16(w, marker, kMaxJournalText);
  uint32_t crc = Crc32Update(0, out);
  w.U32(crc);
  return out;
}

bool HandOverRecord::DecodeFrom(std::span<const uint8_t> bytes) {
  if (bytes.size() < 4) return false;
  ByteReader crc_reader(bytes.subspan(bytes.size() - 4));
  if (Crc32Update(0, bytes.first(bytes.size() - 4)) != crc_reader.U32()) return false;
  ByteReader r(bytes.first(bytes.size() - 4));
  if (r.U32() != kJournalMagic) return false;
  uint8_t st = r.U8();
  uint8_t sty = r.U8();
  flags = r.U8();
  origin = r.Address();
  link = r.Address();
  packet = GetText16(r, kMaxJournalText);
  target = GetText16(r, kMaxJournalText);
  aside = GetText16(r, kMaxJournalText);
  marker = GetText16(r, kMaxJournalText);
  if (!r.ok() || r.remaining() != 0) return false;
  if (st != 1 && st != 2) return false;
  if (sty != 1 && sty != 2 && sty != 4) return false;
  state = static_cast<HandOverState>(st);
  style = static_cast<OutboundStyle>(sty);
  return !packet.empty() && !target.empty();
}

std::string JournalOf(const std::string& packet) { return WithExtension(packet, ".jnl"); }

// The aside in which a bundle is built: its stem with the work-file
// extension, in its own directory (so that the rename stays within one
// file system). Archivers keep a name with one extension as it is.
std::string AsideOf(const std::string& bundle) { return WithExtension(bundle, ".$$$"); }

class Packer {
 public:
  Packer(RunIo io, const Config& cfg, Archives& archives, NetmailWriter* netmail, time_t now)
      : io_(io),
        files_(io.files),
        cfg_(cfg),
        archives_(archives),
        netmail_(netmail),
        day_(DayMark(now)),
        today_(DosDateWord(now)) {}

  void RemoveOldMarkers();
  // Finishes or undoes the hand-overs that earlier runs left unfinished;
  // the packets that are to be packed again are added to `packets`.
  void RecoverHandOvers(PacketList& packets);
  void HandOver(Packet& p);
  void CreateSemaphores();
  PackOutcome& outcome() { return outcome_; }

 private:
  void Count(const FtnAddress& link, int64_t bytes);
  // Renames without ever replacing a file that is there already (a waiting
  // packet or bundle of the same name would be lost).
  bool MoveTo(Packet& p, const std::string& target);
  // Sends the packet back to ".out": it waits for the next run.
  void BackToOut(Packet& p, int64_t size);
  void CreateMarker(const std::string& marker, bool required);
  void Attach(const FtnAddress& origin, const FtnAddress& link, bool hold, const std::string& path,
              bool bundle);
  // An attach netmail for `path` is in the netmail directory already.
  bool AttachExists(const std::string& path);

  void WriteJournal(const HandOverRecord& h);
  // Puts the packet into the bundle `h.target` by way of the aside and
  // finishes the hand-over. False when the archiver failed (the bundle is
  // as it was, the packet went back to ".out").
  bool Bundle(Packet& p, HandOverRecord h, int64_t size, const LinkSettings& link);
  // Moves an unbundled packet to `h.target` and finishes the hand-over.
  bool MoveUnbundled(Packet& p, HandOverRecord h, int64_t size);
  // The steps after the commit: the announcements the bundle (or moved
  // packet) still lacks, then the packet and the journal go.
  void Finish(const HandOverRecord& h, bool recovering);
  // Copies `from` into a new file `to`, committed to disk.
  void CopyCommitted(const std::string& from, const std::string& to);
  void Commit(const std::string& path);

  void ToFileBox(Packet& p, const LinkSettings& link, const BundleRules& rules,
                 const std::string& base, const BundleSlots& work, const WorkChoice& choice,
                 int64_t size);
  void ToLinkDirectory(Packet& p, const LinkSettings& link, const BundleRules& rules,
                       const std::string& base, const WorkChoice& choice, int64_t size);
  void ToOutboundWork(Packet& p, const LinkSettings& link, const std::string& base,
                      const WorkChoice& choice, int64_t size);

  RunIo io_;
  Files& files_;
  const Config& cfg_;
  Archives& archives_;
  NetmailWriter* netmail_;  // writes the attach netmails; none: the caller does
  Message attach_{BufferKind::kNetmail};
  std::string day_;
  uint16_t today_;
  PackOutcome outcome_;
};

void Packer::RemoveOldMarkers() {
  for (std::string_view day : kDayMarks) {
    if (day == day_) continue;
    for (const DirEntry& e : FindAll(files_, cfg_.outbound_work + "*." + std::string(day) + "?"))
      if (e.size == 0) files_.Remove(e.path);
  }
}

void Packer::Count(const FtnAddress& link, int64_t bytes) {
  for (LinkBytes& b : outcome_.sent) {
    if (b.link == link) {
      b.bytes = bytes < 0 && static_cast<uint64_t>(-bytes) > b.bytes ? 0 : b.bytes + bytes;
      return;
    }
  }
  if (bytes > 0) outcome_.sent.push_back({link, static_cast<uint64_t>(bytes)});
}

bool Packer::MoveTo(Packet& p, const std::string& target) {
  if (p.path == target) return true;
  if (files_.Move(p.path, target) != MoveResult::kMoved) {
    io_.LogShow(
        1, Format("??? Can't move %s to %s, left for a later run", p.path.c_str(), target.c_str()));
    return false;
  }
  p.path = target;
  return true;
}

void Packer::BackToOut(Packet& p, int64_t size) {
  if (!HasExtension(p.path, ".out")) MoveTo(p, WithExtension(p.path, ".out"));
  Count(p.link, -size);
}

void Packer::CreateMarker(const std::string& marker, bool required) {
  // Never truncated: under a name that another link's bundles share, a
  // bundle with mail may lie there already.
  int fd = files_.io().Open(marker.c_str(), O_WRONLY | O_CREAT, 0666);
  if (fd < 0) {
    if (required) RaiseFatal(FatalCode::kOpenCreate, marker, errno);
    return;
  }
  File(files_, fd, marker).Close();
}

void Packer::Attach(const FtnAddress& origin, const FtnAddress& link, bool hold,
                    const std::string& path, bool bundle) {
  AttachNetmail a;
  a.origin = origin;
  a.link = link;
  a.subject = files_.AbsolutePath(path);
  a.attribute = kAttachAttribute | (hold ? kAttachHold : 0);
  a.kludge = bundle ? "\x01"
                      "FLAGS TFS"
                    : "\x01"
                      "FLAGS KFS";
  // Written at once, so that a run that ends later on leaves no bundle
  // unannounced.
  if (netmail_ != nullptr)
    netmail_->Create(attach_, a.origin, a.link, a.from, a.to, a.subject, a.attribute, a.kludge, "");
  outcome_.attach_netmails.push_back(std::move(a));
}

bool Packer::AttachExists(const std::string& path) {
  if (cfg_.netmail_outbound_dir.empty()) return false;
  std::string subject = files_.AbsolutePath(path);
  for (const DirEntry& e : FindAll(files_, cfg_.netmail_outbound_dir + "*.msg")) {
    File f = files_.TryOpenRead(e.path);
    if (!f.is_open()) continue;
    uint8_t head[MsgFileHeader::kEncodedSize];
    size_t n = f.PRead(0, head, sizeof head);
    MsgFileHeader h;
    if (!h.DecodeFrom(std::span<const uint8_t>(head, n))) continue;
    if ((h.attribute & kFileAttached) && EqualsNoCase(h.subject, subject)) return true;
  }
  return false;
}

void Packer::WriteJournal(const HandOverRecord& h) {
  std::string journal = JournalOf(h.packet);
  std::vector<uint8_t> bytes = h.Encode();
  files_.ReplaceFile(journal,
                     std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                     WithExtension(h.packet, ".jn_"));
}

void Packer::Commit(const std::string& path) {
  File f = files_.TryOpenRead(path);
  if (!f.is_open()) RaiseFatal(FatalCode::kOpenCreate, path, errno);
  if (files_.io().FDataSync(f.fd()) != 0 && errno != EINVAL)
    RaiseFatal(FatalCode::kReadWrite, path, errno);
}

void Packer::CopyCommitted(const std::string& from, const std::string& to) {
  File src = files_.TryOpenRead(from);
  if (!src.is_open()) RaiseFatal(FatalCode::kOpenCreate, from, errno);
  int fd = files_.io().Open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (fd < 0) RaiseFatal(FatalCode::kOpenCreate, to, errno);
  File dst(files_, fd, to);
  std::vector<char> buf(64 * 1024);
  for (size_t n; (n = src.Read(buf.data(), buf.size())) > 0;) {
    if (dst.Write(buf.data(), n) != n) RaiseFatal(FatalCode::kDiskFull, to, ENOSPC);
  }
  if (files_.io().FDataSync(fd) != 0 && errno != EINVAL)
    RaiseFatal(FatalCode::kReadWrite, to, errno);
  dst.Close();
}

bool Packer::Bundle(Packet& p, HandOverRecord h, int64_t size, const LinkSettings& link) {
  h.aside = AsideOf(h.target);
  h.state = HandOverState::kPrepare;
  WriteJournal(h);
  // An aside left by a run that stopped is only ever a copy.
  files_.Remove(h.aside);
  // Nor is this one, until the journal says it is complete: a run that
  // ends early (a full disk) takes it away, so that a mailer that sends
  // whatever lies in a file box never sees it.
  struct AsideGuard {
    Files& files;
    const std::string& path;
    bool keep = false;
    ~AsideGuard() {
      if (!keep) files.Remove(path);
    }
  } guard{files_, h.aside};
  // The archiver adds to a copy: the bundle the mailer may see stays whole
  // until the new one is complete.
  if (files_.Exists(h.target)) CopyCommitted(h.target, h.aside);

  if (!cfg_.before_pack.empty())
    files_.RunShellCommand(cfg_.before_pack + "  " + ShellQuote(p.path));
  io_.Log(9, Format("Pack %s to %s", p.path.c_str(), h.target.c_str()));
  bool ran = false;
  int status = archives_.CompressKeeping(h.aside, p.path, static_cast<uint64_t>(size), p.link,
                                         link.packer, &ran);
  if (!cfg_.after_pack.empty())
    files_.RunShellCommand(cfg_.after_pack + "  " + std::to_string(status));
  if (status == 0 && !files_.Exists(h.aside)) {
    io_.Log(1, Format("??? Archiver made no bundle %s", h.aside.c_str()));
    status = -1;
  }
  if (status != 0) {
    guard.keep = true;
    files_.Remove(h.aside);
    files_.Remove(JournalOf(h.packet));
    Count(p.link, -size);
    // An unknown packer leaves the packet as it is; a failing archiver
    // sends it back to ".out".
    if (ran) archives_.ReturnPacket(p.path, status);
    return false;
  }
  Commit(h.aside);
  h.state = HandOverState::kCommit;
  WriteJournal(h);
  // From here on the aside's absence tells that the bundle holds the
  // packet: only the rename may take it away.
  guard.keep = true;
  files_.RenameSynced(h.aside, h.target);
  Finish(h, false);
  return true;
}

bool Packer::MoveUnbundled(Packet& p, HandOverRecord h, int64_t size) {
  h.state = HandOverState::kCommit;
  WriteJournal(h);
  if (!MoveTo(p, h.target)) {
    files_.Remove(JournalOf(h.packet));
    Count(p.link, -size);
    return false;
  }
  Finish(h, false);
  return true;
}

void Packer::Finish(const HandOverRecord& h, bool recovering) {
  // A bundle the mailer has taken meanwhile (a run that stopped after the
  // commit) needs no announcement any more.
  if (files_.Exists(h.target)) {
    if (h.flags & kFlagMarker) CreateMarker(h.marker, (h.flags & kFlagMarkerNeeded) != 0);
    if (h.style == OutboundStyle::kBinkMode)
      AddFlowLine(files_, cfg_, h.link, (h.flags & kFlagHold) != 0, h.target);
    if ((h.flags & kFlagNewBundle) && !(recovering && AttachExists(h.target)))
      Attach(h.origin, h.link, (h.flags & kFlagHold) != 0, h.target, true);
  }
  if (!(h.flags & kFlagUnbundled)) {
    files_.Remove(h.packet);
    files_.Remove(ListFileOf(h.packet));
  }
  files_.Remove(JournalOf(h.packet));
}

void Packer::RecoverHandOvers(PacketList& packets) {
  std::vector<std::string> dirs = {cfg_.work_outbound};
  if (cfg_.outbound_work != cfg_.work_outbound) dirs.push_back(cfg_.outbound_work);
  for (const std::string& dir : dirs) {
    for (const DirEntry& e : FindAll(files_, dir + "*.jnl")) {
      File f = files_.TryOpenRead(e.path);
      if (!f.is_open()) continue;
      std::vector<uint8_t> bytes(std::min<uint64_t>(e.size, 4 * kMaxJournalText + 64));
      bytes.resize(f.PRead(0, bytes.data(), bytes.size()));
      f.Close();
      HandOverRecord h;
      if (!h.DecodeFrom(bytes)) {
        // Kept for the sysop; its packet is loaded again.
        std::optional<std::string> bad = files_.FreeName(WithExtension(e.path, ".bjl"));
        bool moved = bad && files_.Move(e.path, *bad) == MoveResult::kMoved;
        io_.Log(1, Format("??? Damaged journal %s%s", e.path.c_str(),
                          moved ? (", renamed to " + *bad).c_str() : ""));
        continue;
      }
      // Another run that still packs for the link holds its busy flags.
      BusyFlags busy = BusyFlags::Acquire(io_, cfg_, h.link);
      if (busy.busy()) continue;
      if (h.flags & kFlagUnbundled) {
        // A move is finished: what the packet held was never in a bundle.
        if (files_.Exists(h.packet)) {
          files_.Remove(h.target);  // a copy cut short
          if (files_.Move(h.packet, h.target) != MoveResult::kMoved) continue;
        }
        io_.Log(2,
                Format("Finishing the hand-over of %s to %s", h.packet.c_str(), h.target.c_str()));
        Finish(h, true);
        continue;
      }
      // The rename of the aside over the bundle is the commit.
      bool done = h.state == HandOverState::kCommit && !files_.Exists(h.aside);
      if (!done) {
        files_.Remove(h.aside);
        files_.Remove(e.path);
        if (!files_.Exists(h.packet)) continue;
        io_.Log(2, Format("Packing %s again: an earlier run stopped before its bundle was made",
                          h.packet.c_str()));
        Packet p;
        p.path = h.packet;
        p.origin = h.origin;
        p.link = h.link;
        p.header_written = true;
        packets.Append(std::move(p));
        continue;
      }
      io_.Log(2, Format("Finishing the hand-over of %s to %s", h.packet.c_str(), h.target.c_str()));
      outcome_.handed_over = true;
      Finish(h, true);
    }
  }
}

void Packer::HandOver(Packet& p) {
  p.handed_over = true;
  ClosePacket(p);
  if (!p.header_written) {
    // Made but never written into: nothing in it can be lost.
    if (files_.SizeOf(p.path) <= 0) files_.Remove(p.path);
    return;
  }
  LinkSettings link = SettingsOf(cfg_, p.link);
  BusyFlags busy = BusyFlags::Acquire(io_, cfg_, p.link);
  BundleRules rules;
  rules.add_to_arc = link.add_to_arc && !busy.busy();
  rules.max_size = link.max_archive_size;
  rules.today = today_;
  rules.truncate_sent = cfg_.bink_sent_behavior == 1;
  rules.busy = busy.busy();

  std::string base;
  BundleSlots work;
  WorkChoice choice;
  if (!p.unbundled) {
    base = BundleBaseName(p.origin, p.link, link.naming);
    work = BundleSlots(files_, cfg_.outbound_work, base, day_);
    choice = ChooseInOutboundWork(work, rules);
  }

  int64_t size = files_.SizeOf(p.path);
  if (size <= 0) {
    if (size == 0) files_.Remove(p.path);
    return;
  }
  Count(p.link, size);
  outcome_.handed_over = true;
  if (!p.unbundled && !HasExtension(p.path, ".pkt") && !MoveTo(p, WithExtension(p.path, ".pkt"))) {
    Count(p.link, -size);
    return;
  }

  switch (link.style) {
    case OutboundStyle::kFileBoxes: ToFileBox(p, link, rules, base, work, choice, size); break;
    case OutboundStyle::kBinkMode:
      if (busy.busy()) {
        BackToOut(p, size);
        break;
      }
      ToLinkDirectory(p, link, rules, base, choice, size);
      break;
    case OutboundStyle::kArcMailAttach: ToOutboundWork(p, link, base, choice, size); break;
  }
}

void Packer::ToFileBox(Packet& p, const LinkSettings& link, const BundleRules& rules,
                       const std::string& base, const BundleSlots& work, const WorkChoice& choice,
                       int64_t size) {
  std::string box = FileBoxDir(cfg_, link);
  files_.MakeDirPath(box);
  HandOverRecord h;
  h.style = OutboundStyle::kFileBoxes;
  h.origin = p.origin;
  h.link = p.link;
  h.packet = p.path;
  if (p.unbundled) {
    h.flags = kFlagUnbundled;
    h.target = box + BaseName(p.path);
    MoveUnbundled(p, h, size);
    return;
  }
  std::optional<char> c =
      ChooseInFileBox(BundleSlots(files_, box, base, day_), work, choice.counter, rules);
  if (!c) {
    BackToOut(p, size);
    return;
  }
  std::string name = BundleFileName(base, day_, *c);
  h.target = box + name;
  h.flags = kFlagMarker;
  h.marker = cfg_.outbound_work + name;
  Bundle(p, h, size, link);
}

void Packer::ToLinkDirectory(Packet& p, const LinkSettings& link, const BundleRules& rules,
                             const std::string& base, const WorkChoice& choice, int64_t size) {
  std::string dir = LinkOutboundDir(cfg_, p.link);
  files_.MakeDirPath(dir);
  HandOverRecord h;
  h.style = OutboundStyle::kBinkMode;
  h.origin = p.origin;
  h.link = p.link;
  h.packet = p.path;
  if (link.hold) h.flags |= kFlagHold;
  if (p.unbundled) {
    h.flags |= kFlagUnbundled;
    h.target = dir + BaseName(p.path);
    MoveUnbundled(p, h, size);
    return;
  }
  char c = ChooseInLinkDir(BundleSlots(files_, dir, base, day_), choice, rules);
  std::string name = BundleFileName(base, day_, c);
  h.target = dir + name;
  h.flags |= kFlagMarker | kFlagMarkerNeeded;
  h.marker = cfg_.outbound_work + name;
  Bundle(p, h, size, link);
}

void Packer::ToOutboundWork(Packet& p, const LinkSettings& link, const std::string& base,
                            const WorkChoice& choice, int64_t size) {
  if (p.unbundled) {
    Attach(p.origin, p.link, link.hold, p.path, false);
    return;
  }
  HandOverRecord h;
  h.style = OutboundStyle::kArcMailAttach;
  h.origin = p.origin;
  h.link = p.link;
  h.packet = p.path;
  h.target = cfg_.outbound_work + BundleFileName(base, day_, choice.counter);
  if (link.hold) h.flags |= kFlagHold;
  if (choice.is_new) h.flags |= kFlagNewBundle;
  Bundle(p, h, size, link);
}

void Packer::CreateSemaphores() {
  for (const std::string& s : cfg_.semaphores) {
    int fd = files_.io().Open(s.c_str(), O_WRONLY | O_CREAT, 0666);
    if (fd >= 0) File(files_, fd, s).Close();
  }
}

// The packets a packing pass is to hand over, named in the work directory
// before it starts: a pass that stops leaves the rest waiting in the
// outbound, and the next pass of any command takes them up first.
constexpr char kPassList[] = "kvpack.lst";
constexpr char kPassListAside[] = "kvpack.ls_";

std::vector<std::string> ReadPassList(Files& files, const std::string& path) {
  std::vector<std::string> paths;
  const FileText list = files.ReadWhole(path);
  if (!list.ok()) return paths;
  const std::string& text = list.text;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (end > at) paths.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return paths;
}

std::string PassListText(const std::vector<std::string>& paths) {
  std::string text;
  for (const std::string& p : paths) text += p + "\n";
  return text;
}

PackOutcome Pack(RunIo io, const std::string& work_dir, const Config& cfg, PacketList& packets,
                 Archives& archives, NetmailWriter* netmail, PackMode mode, time_t now,
                 bool recover) {
  Packer packer(io, cfg, archives, netmail, now);
  const std::string pass_list = work_dir + kPassList;
  if (recover && !work_dir.empty())
    LoadListedPackets(io, cfg, packets, ReadPassList(io.files, pass_list));
  if (recover) {
    ClearDeadFlags(io, cfg, now);
    packer.RecoverHandOvers(packets);
  }
  if (!packets.empty()) packer.RemoveOldMarkers();
  auto must_send = [&](const Packet& p) {
    return !p.handed_over && p.header_written && (mode == PackMode::kAll || p.full);
  };
  if (cfg.log_level > 10) {
    for (const Packet& p : packets)
      io.Log(11, Format("Packet %s - %s", p.path.c_str(),
                        must_send(p) ? "must be sent" : "must not be sent"));
  }
  // Without a work directory (a test's run) there is no list.
  const bool listing = !work_dir.empty();
  std::vector<Packet*> chosen;
  for (Packet& p : packets)
    if (!p.handed_over && (mode == PackMode::kAll || p.full)) chosen.push_back(&p);
  std::vector<std::string> names;
  for (const Packet* p : chosen) names.push_back(p->path);
  if (listing && !names.empty())
    io.files.ReplaceFile(pass_list, PassListText(names), work_dir + kPassListAside);
  for (Packet* p : chosen) packer.HandOver(*p);
  // What went back to ".out" (an archiver that failed, a busy link) waits
  // for the next pass of any command; a list that a stopped pass left goes
  // once its packets are handed over.
  std::vector<std::string> left;
  for (const Packet* p : chosen)
    if (io.files.Exists(p->path)) left.push_back(p->path);
  if (listing && !left.empty())
    io.files.ReplaceFile(pass_list, PassListText(left), work_dir + kPassListAside);
  else if (listing && (!names.empty() || recover))
    io.files.Remove(pass_list);
  if (packer.outcome().handed_over) packer.CreateSemaphores();
  return std::move(packer.outcome());
}

}  // namespace

PackOutcome PackOutbound(RunIo io, const std::string& work_dir, const Config& cfg,
                         PacketList& packets, Archives& archives, PackMode mode, time_t now) {
  return Pack(io, work_dir, cfg, packets, archives, nullptr, mode, now, true);
}

PackOutcome PackOutbound(RunIo io, const std::string& work_dir, const Config& cfg,
                         PacketList& packets, Archives& archives, NetmailWriter& netmail,
                         PackMode mode, time_t now) {
  return Pack(io, work_dir, cfg, packets, archives, &netmail, mode, now, true);
}

PackOutcome PackOutboundOnce(RunIo io, const std::string& work_dir, const Config& cfg,
                             PacketList& packets, Archives& archives, NetmailWriter& netmail,
                             PackMode mode, bool recover, time_t now) {
  return Pack(io, work_dir, cfg, packets, archives, &netmail, mode, now, recover);
}

void ListForPacking(Files& files, const std::string& work_dir,
                    const std::vector<std::string>& paths) {
  if (work_dir.empty() || paths.empty()) return;
  const std::string path = work_dir + kPassList;
  std::vector<std::string> listed = ReadPassList(files, path);
  const size_t before = listed.size();
  for (const std::string& p : paths)
    if (std::find(listed.begin(), listed.end(), p) == listed.end()) listed.push_back(p);
  if (listed.size() == before) return;
  files.ReplaceFile(path, PassListText(listed), work_dir + kPassListAside);
}

void RecordSentBytes(Config& cfg, const std::vector<LinkBytes>& sent) {
  for (const LinkBytes& b : sent) {
    LinkRecord* l = cfg.FindLink(b.link);
    if (l == nullptr) {
      cfg.links.push_back(DefaultLinkRecord(cfg, b.link));
      l = &cfg.links.back();
    }
    uint64_t total = l->bytes_sent + b.bytes;
    l->bytes_sent = total > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(total);
  }
}

}  // namespace kv
