#include "outbound/netmail_pack.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "ftn/msg_format.h"
#include "outbound/netmail_reader.h"
#include "run/bytes.h"
#include "run/fatal.h"
#include "run/text.h"

namespace kv {
namespace {

constexpr size_t kAreaNameColumns = 60;
// Digits of a file name that count for its number; more cannot overflow.
constexpr size_t kNumberDigits = 19;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A packet to `a` reaches a system only when every part is a number; zone
// 0 is no address at all.
bool IsNode(const FtnAddress& a) {
  return a.zone != 0 && a.zone != kAnyPart && a.net != kAnyPart && a.node != kAnyPart &&
         a.point != kAnyPart;
}

// The number a *.msg name begins with; 0 when it begins otherwise.
uint64_t LeadingNumber(std::string_view name) {
  uint64_t n = 0;
  for (size_t i = 0; i < name.size() && i < kNumberDigits && IsDigit(name[i]); ++i)
    n = n * 10 + static_cast<uint64_t>(name[i] - '0');
  return n;
}

// Sets Sent in the attribute word that the file holds now. Only that word
// is written back: a message editor may have changed other fields since
// the file was read. False when the file has become too short for it.
bool MarkSent(File& f) {
  uint8_t word[2];
  if (f.ReadAt(MsgFileHeader::kAttributeOffset, word, sizeof word) != sizeof word) return false;
  EncodeU16(word, static_cast<uint16_t>(DecodeU16(word) | kAttrSent));
  f.WriteAt(MsgFileHeader::kAttributeOffset, word, sizeof word);
  return true;
}

// Opens a netmail file for the Sent mark as the reader opens it (no
// waiting, no blocking, no symbolic link); a closed handle and errno when
// it cannot be.
File OpenForMark(Files& files, const std::string& path) {
  int fd = files.io().Open(path.c_str(), kNetmailOpenFlags | O_RDWR, 0);
  if (fd < 0) return File();
  return File(files, fd, path);
}

}  // namespace

NetmailRoute RouteNetmail(const Config& cfg, const FtnAddress& dest) {
  if (cfg.routes.NoTouch(dest)) return {NetmailRouteKind::kNoTouch, {}};
  std::optional<FtnAddress> target = cfg.routes.Lookup(dest);
  if (!target) return {NetmailRouteKind::kNoRoute, {}};
  if (!IsNode(*target) || cfg.IsOwnAddress(*target)) return {NetmailRouteKind::kNowhere, *target};
  return {NetmailRouteKind::kNode, *target};
}

void NetmailPacker::Report(const std::string& line) { io_.LogShow(1, line); }

void NetmailPacker::ReportNowhere(const Message& m, const FtnAddress& target,
                                  std::string_view label) {
  Report(Format("??? Netmail %.*s to %s: route target %s is no node to send to, not packed",
                static_cast<int>(label.size()), label.data(), ToString(m.hdr.dest()).c_str(),
                ToString(target).c_str()));
}

void NetmailPacker::WriteToPacket(const FtnAddress& node, Message& m, const AreaRecord* area,
                                  AreaIndexEntry* stats, time_t now,
                                  const std::function<void(Packet&)>& before_write) {
  Packet* p = packets_.FindForLink(node);
  if (p == nullptr) p = &packets_.CreateNetmail(cfg_, io_.files, node, now);
  const bool was_open = p->file.is_open();
  if (!OpenPacketFile(io_.files, *p)) RaiseFatal(FatalCode::kOpenCreate, p->path, errno);
  if (before_write) before_write(*p);
  writer_.Write(*p, area, m, WriteKind::kNetmail, now);
  // Another writer that holds the file open keeps it so.
  if (!was_open) ClosePacket(*p);
  ++totals_.sent;
  if (stats != nullptr) ++stats->sent;
}

NetmailRouteKind NetmailPacker::RouteAndWrite(Message& m, const AreaRecord* area,
                                              AreaIndexEntry* stats, time_t now,
                                              const std::function<void(Packet&)>& before_write) {
  NetmailRoute route = RouteNetmail(cfg_, m.hdr.dest());
  if (route.kind == NetmailRouteKind::kNowhere)
    ReportNowhere(m, route.node, "from " + ToString(m.hdr.orig()));
  if (route.kind == NetmailRouteKind::kNode)
    WriteToPacket(route.node, m, area, stats, now, before_write);
  return route.kind;
}

NetmailAreaCounts NetmailPacker::PackArea(const AreaRecord& area, File& spill, Message& netmail,
                                          AreaIndexEntry* stats, time_t now) {
  NetmailAreaCounts counts;
  std::string name = Format("%-*s", static_cast<int>(kAreaNameColumns), area.tag.c_str());
  io_.Log(5, name);
  io_.Show(name + "\r\n");
  spill.Truncate(0);

  std::string dir = area.path;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  DirSearch search(io_.files);
  FindResult found = dir.empty() ? FindResult::kNoDirectory : search.First(dir + "*.msg");
  if (found == FindResult::kBadPattern || found == FindResult::kNoDirectory) {
    Report(Format("??? Can't read netmail directory %s of area %s", dir.c_str(), area.tag.c_str()));
    ++counts.reported;
    return counts;
  }
  std::vector<DirEntry> files;
  for (; found == FindResult::kFound; found = search.Next()) files.push_back(search.entry());
  // In the order the messages were written, whatever the directory's.
  std::sort(files.begin(), files.end(), [](const DirEntry& a, const DirEntry& b) {
    uint64_t na = LeadingNumber(a.name), nb = LeadingNumber(b.name);
    return na != nb ? na < nb : a.name < b.name;
  });

  for (const DirEntry& e : files) {
    ++counts.files;
    PackFile(e.path, area, spill, netmail, stats, now, counts);
    netmail.Release();
    netmail.attachments.clear();
  }
  return counts;
}

void NetmailPacker::PackFile(const std::string& path, const AreaRecord& area, File& spill,
                             Message& m, AreaIndexEntry* stats, time_t now,
                             NetmailAreaCounts& counts) {
  NetmailFileRead read = ReadNetmailFile(io_.files, program_name_, cfg_, path, spill, m);
  switch (read.status) {
    case NetmailFileStatus::kLoaded: break;
    case NetmailFileStatus::kMissing:
      // Removed by a mailer or an editor since the directory was read.
      Report(Format("??? Netmail %s vanished before it was read", path.c_str()));
      ++counts.reported;
      return;
    case NetmailFileStatus::kUnreadable:
      Report(Format("??? Can't read netmail %s, OS error %d", path.c_str(), read.os_error));
      ++counts.reported;
      return;
    case NetmailFileStatus::kNotRegular:
      Report(Format("??? Netmail %s is not a regular file, left alone", path.c_str()));
      ++counts.reported;
      return;
    case NetmailFileStatus::kTruncated:
      Report(Format("??? Netmail %s is damaged: %llu bytes, shorter than a message header",
                    path.c_str(), static_cast<unsigned long long>(read.size)));
      ++counts.reported;
      return;
  }
  if (read.verdict == NetmailVerdict::kLeave) return;

  NetmailRoute route = RouteNetmail(cfg_, m.hdr.dest());
  if (route.kind == NetmailRouteKind::kNowhere) {
    ReportNowhere(m, route.node, path);
    ++counts.reported;
    return;
  }
  if (route.kind != NetmailRouteKind::kNode) return;  // NoTouch, or no route yet

  // The file must take the Sent mark once the message is in its packet
  // (deleting falls back to it too); a message packed but left unmarked
  // would go out again with the next run.
  File file = OpenForMark(io_.files, path);
  if (!file.is_open()) {
    const int err = errno;
    Report(Format("??? Netmail %s can't be marked as sent (OS error %d), not packed", path.c_str(),
                  err));
    ++counts.reported;
    return;
  }

  NetmailVerdict verdict = read.verdict;
  if (cfg_.kill_in_transit && (m.hdr.attribute & kAttrLocal) == 0)
    verdict = NetmailVerdict::kPackAndDelete;

  WriteToPacket(route.node, m, &area, stats, now);
  ++counts.packed;

  if (verdict == NetmailVerdict::kPackAndDelete) {
    if (io_.files.Remove(path)) {
      ++counts.deleted;
      return;
    }
    const int err = errno;
    Report(Format("??? Can't delete netmail %s (OS error %d), marked as sent instead", path.c_str(),
                  err));
  }
  if (MarkSent(file)) {
    ++counts.marked_sent;
  } else {
    Report(Format("??? Netmail %s was cut short while it was packed, not marked as sent",
                  path.c_str()));
    ++counts.reported;
  }
}

}  // namespace kv
