#include "outbound/pack.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <optional>

#include "outbound/bundle_name.h"
#include "outbound/busy.h"
#include "outbound/file_box.h"
#include "outbound/flow.h"
#include "outbound/link_settings.h"
#include "run/dates.h"
#include "run/fatal.h"
#include "run/text.h"

namespace kv {
namespace {

constexpr uint16_t kAttachAttribute = 0x0191;  // Private, FileAttached, KillSent, Local
constexpr uint16_t kAttachHold = 0x0200;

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

class Packer {
 public:
  Packer(Run& run, const Config& cfg, Archives& archives, NetmailWriter* netmail, time_t now)
      : run_(run),
        files_(run.files),
        cfg_(cfg),
        archives_(archives),
        netmail_(netmail),
        day_(DayMark(now)),
        today_(DosDateWord(now)) {}

  void RemoveOldMarkers();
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
  int Compress(const Packet& p, const std::string& bundle, uint64_t size, const LinkSettings& link);
  void CreateMarker(const std::string& bundle_name, bool required);
  void Attach(const Packet& p, const LinkSettings& link, const std::string& path, bool bundle);

  void ToFileBox(Packet& p, const LinkSettings& link, const BundleRules& rules,
                 const std::string& base, const BundleSlots& work, const WorkChoice& choice,
                 int64_t size);
  void ToLinkDirectory(Packet& p, const LinkSettings& link, const BundleRules& rules,
                       const std::string& base, const WorkChoice& choice, int64_t size);
  void ToOutboundWork(Packet& p, const LinkSettings& link, const std::string& base,
                      const WorkChoice& choice, int64_t size);

  Run& run_;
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
    run_.LogShow(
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

int Packer::Compress(const Packet& p, const std::string& bundle, uint64_t size,
                     const LinkSettings& link) {
  if (!cfg_.before_pack.empty())
    files_.RunShellCommand(cfg_.before_pack + "  " + ShellQuote(p.path));
  run_.Log(9, Format("Pack %s to %s", p.path.c_str(), bundle.c_str()));
  int status = archives_.Compress(bundle, p.path, size, p.link, link.packer);
  if (!cfg_.after_pack.empty())
    files_.RunShellCommand(cfg_.after_pack + "  " + std::to_string(status));
  if (status != 0) Count(p.link, -static_cast<int64_t>(size));
  return status;
}

void Packer::CreateMarker(const std::string& bundle_name, bool required) {
  std::string marker = cfg_.outbound_work + bundle_name;
  // Never truncated: under a name that another link's bundles share, a
  // bundle with mail may lie there already.
  int fd = files_.io().Open(marker.c_str(), O_WRONLY | O_CREAT, 0666);
  if (fd < 0) {
    if (required) RaiseFatal(FatalCode::kOpenCreate, marker, errno);
    return;
  }
  File(files_, fd, marker).Close();
}

void Packer::Attach(const Packet& p, const LinkSettings& link, const std::string& path,
                    bool bundle) {
  AttachNetmail a;
  a.origin = p.origin;
  a.link = p.link;
  a.subject = files_.AbsolutePath(path);
  a.attribute = kAttachAttribute | (link.hold ? kAttachHold : 0);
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

void Packer::HandOver(Packet& p) {
  p.handed_over = true;
  if (p.file.is_open()) p.file.Close();
  if (!p.header_written) {
    // Made but never written into: nothing in it can be lost.
    if (files_.SizeOf(p.path) <= 0) files_.Remove(p.path);
    return;
  }
  LinkSettings link = SettingsOf(cfg_, p.link);
  BusyFlags busy = BusyFlags::Acquire(run_, cfg_, p.link);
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
  if (p.unbundled) {
    if (!MoveTo(p, box + BaseName(p.path))) Count(p.link, -size);
    return;
  }
  std::optional<char> c =
      ChooseInFileBox(BundleSlots(files_, box, base, day_), work, choice.counter, rules);
  if (!c) {
    BackToOut(p, size);
    return;
  }
  std::string name = BundleFileName(base, day_, *c);
  if (Compress(p, box + name, static_cast<uint64_t>(size), link) == 0) CreateMarker(name, false);
}

void Packer::ToLinkDirectory(Packet& p, const LinkSettings& link, const BundleRules& rules,
                             const std::string& base, const WorkChoice& choice, int64_t size) {
  std::string dir = LinkOutboundDir(cfg_, p.link);
  files_.MakeDirPath(dir);
  if (p.unbundled) {
    if (!MoveTo(p, dir + BaseName(p.path))) {
      Count(p.link, -size);
      return;
    }
    AddFlowLine(files_, cfg_, p.link, link.hold, p.path);
    return;
  }
  char c = ChooseInLinkDir(BundleSlots(files_, dir, base, day_), choice, rules);
  std::string name = BundleFileName(base, day_, c);
  if (Compress(p, dir + name, static_cast<uint64_t>(size), link) != 0) return;
  CreateMarker(name, true);
  AddFlowLine(files_, cfg_, p.link, link.hold, dir + name);
}

void Packer::ToOutboundWork(Packet& p, const LinkSettings& link, const std::string& base,
                            const WorkChoice& choice, int64_t size) {
  if (p.unbundled) {
    Attach(p, link, p.path, false);
    return;
  }
  std::string bundle = cfg_.outbound_work + BundleFileName(base, day_, choice.counter);
  if (Compress(p, bundle, static_cast<uint64_t>(size), link) == 0 && choice.is_new)
    Attach(p, link, bundle, true);
}

void Packer::CreateSemaphores() {
  for (const std::string& s : cfg_.semaphores) {
    int fd = files_.io().Open(s.c_str(), O_WRONLY | O_CREAT, 0666);
    if (fd >= 0) File(files_, fd, s).Close();
  }
}

PackOutcome Pack(Run& run, const Config& cfg, PacketList& packets, Archives& archives,
                 NetmailWriter* netmail, PackMode mode, time_t now) {
  Packer packer(run, cfg, archives, netmail, now);
  if (!packets.empty()) packer.RemoveOldMarkers();
  auto must_send = [&](const Packet& p) {
    return !p.handed_over && p.header_written && (mode == PackMode::kAll || p.full);
  };
  if (cfg.log_level > 10) {
    for (const Packet& p : packets)
      run.Log(11, Format("Packet %s - %s", p.path.c_str(),
                         must_send(p) ? "must be sent" : "must not be sent"));
  }
  for (Packet& p : packets) {
    if (p.handed_over || (mode == PackMode::kFullOnly && !p.full)) continue;
    packer.HandOver(p);
  }
  if (packer.outcome().handed_over) packer.CreateSemaphores();
  return std::move(packer.outcome());
}

}  // namespace

PackOutcome PackOutbound(Run& run, const Config& cfg, PacketList& packets, Archives& archives,
                         PackMode mode, time_t now) {
  return Pack(run, cfg, packets, archives, nullptr, mode, now);
}

PackOutcome PackOutbound(Run& run, const Config& cfg, PacketList& packets, Archives& archives,
                         NetmailWriter& netmail, PackMode mode, time_t now) {
  return Pack(run, cfg, packets, archives, &netmail, mode, now);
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
