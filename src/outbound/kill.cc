#include "outbound/kill.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <optional>
#include <set>
#include <vector>

#include "ftn/charset.h"
#include "ftn/msg_format.h"
#include "msgbase/template_engine.h"
#include "outbound/bundle_name.h"
#include "outbound/busy.h"
#include "outbound/file_box.h"
#include "outbound/flow.h"
#include "outbound/link_settings.h"
#include "outbound/packets.h"
#include "run/bytes.h"
#include "run/counted_text.h"
#include "run/crc32.h"
#include "run/dates.h"
#include "run/text.h"

namespace kv {
namespace {

constexpr std::string_view kReportWorkFile = "$$temp$$.$$$";
constexpr std::string_view kTemplateWorkFile = "kelvtmpl.$$$";
// What the KILL of one link is about to do, so that a run that stops
// midway is finished by the next one: the bundles to delete (each with the
// size and time it had, so that a new bundle that has taken the name
// since is never touched) and the report that tells of them.
constexpr std::string_view kKillJournal = "kvkill.jnl";
constexpr uint32_t kKillMagic = 0x314B4B4B;  // "KKK1"
constexpr size_t kMaxText = 4096;
constexpr uint32_t kMaxReportText = 1u << 20;
constexpr uint32_t kMaxVictims = 1u << 16;
constexpr uint16_t kFileAttached = 0x0010;

enum class CleanUp : uint8_t { kNone = 0, kFlowFiles = 1, kAttachNetmails = 2 };

struct Place {
  std::string dir;
  CleanUp clean;
};

// One bundle to delete.
struct Victim {
  std::string path;
  CleanUp clean = CleanUp::kNone;
  uint64_t size = 0;
  int64_t mtime = 0;
};

// The KILL of one link, as its journal holds it.
struct KillPlan {
  FtnAddress link;
  std::vector<Victim> victims;
  bool report = false;  // a report netmail is due
  KillReport r;

  std::vector<uint8_t> Encode() const;
  bool DecodeFrom(std::span<const uint8_t> bytes);
};

std::string GetBytes(ByteReader& r, size_t n) {
  std::span<const uint8_t> b = r.Bytes(n);
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

void PutU64(ByteWriter& w, uint64_t v) {
  w.U32(static_cast<uint32_t>(v));
  w.U32(static_cast<uint32_t>(v >> 32));
}

uint64_t GetU64(ByteReader& r) {
  uint64_t lo = r.U32();
  uint64_t hi = r.U32();
  return (hi << 32) | lo;
}

std::vector<uint8_t> KillPlan::Encode() const {
  std::vector<uint8_t> out;
  ByteWriter w(out);
  w.U32(kKillMagic);
  w.Address(link);
  w.U8(report ? 1 : 0);
  w.Address(r.origin);
  PutText16(w, r.from, kMaxText);
  PutText16(w, r.to, kMaxText);
  uint32_t n = static_cast<uint32_t>(std::min<size_t>(r.text.size(), kMaxReportText));
  w.U32(n);
  w.Bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(r.text.data()), n));
  w.U32(static_cast<uint32_t>(victims.size()));
  for (const Victim& v : victims) {
    PutText16(w, v.path, kMaxText);
    w.U8(static_cast<uint8_t>(v.clean));
    PutU64(w, v.size);
    PutU64(w, static_cast<uint64_t>(v.mtime));
  }
  uint32_t crc = Crc32Update(0, out);
  w.U32(crc);
  return out;
}

bool KillPlan::DecodeFrom(std::span<const uint8_t> bytes) {
  if (bytes.size() < 4) return false;
  ByteReader tail(bytes.subspan(bytes.size() - 4));
  if (Crc32Update(0, bytes.first(bytes.size() - 4)) != tail.U32()) return false;
  ByteReader rd(bytes.first(bytes.size() - 4));
  if (rd.U32() != kKillMagic) return false;
  link = rd.Address();
  r.link = link;
  report = rd.U8() != 0;
  r.origin = rd.Address();
  r.from = GetText16(rd, kMaxText);
  r.to = GetText16(rd, kMaxText);
  uint32_t n = rd.U32();
  if (n > kMaxReportText) return false;
  r.text = GetBytes(rd, n);
  uint32_t count = rd.U32();
  if (count > kMaxVictims) return false;
  for (uint32_t i = 0; i < count && rd.ok(); ++i) {
    Victim v;
    v.path = GetText16(rd, kMaxText);
    uint8_t c = rd.U8();
    if (c > 2) return false;
    v.clean = static_cast<CleanUp>(c);
    v.size = GetU64(rd);
    v.mtime = static_cast<int64_t>(GetU64(rd));
    victims.push_back(std::move(v));
  }
  return rd.ok() && rd.remaining() == 0;
}

class Killer {
 public:
  Killer(RunIo io, std::string program_dir, const Config& cfg, NetmailWriter* netmail, time_t now,
         File& report, KillOutcome& outcome)
      : io_(io),
        program_dir_(std::move(program_dir)),
        files_(io.files),
        cfg_(cfg),
        netmail_(netmail),
        now_(now),
        report_(report),
        outcome_(outcome),
        journal_(cfg.work_dir + std::string(kKillJournal)) {}

  // Finishes the KILL that an earlier run left unfinished. The link it
  // was for, when it could not be finished now (its outbound is busy), is
  // returned: this run leaves that link alone.
  std::optional<FtnAddress> Recover();
  // Kills the old bundles of one link.
  void KillForLink(const LinkSettings& link);

 private:
  std::vector<Place> PlacesOf(const LinkSettings& link) const;
  // Carries the plan out: each bundle's references go first, then the
  // bundle, then the report is sent, then the journal goes.
  void Execute(const KillPlan& plan, bool recovering);
  void Kill(const Victim& v, const FtnAddress& link);
  void CleanFlowFiles(const std::string& bundle, const FtnAddress& link);
  void CleanAttachNetmails(const std::string& bundle);
  // A report netmail with this text to the link is in its directory.
  bool ReportExists(const KillReport& r);

  RunIo io_;
  std::string program_dir_;  // KillTemplate and its work file
  Files& files_;
  const Config& cfg_;
  NetmailWriter* netmail_;
  time_t now_;
  File& report_;
  KillOutcome& outcome_;
  std::string journal_;
};

std::vector<Place> Killer::PlacesOf(const LinkSettings& link) const {
  std::vector<Place> places;
  if (!link.advanced_dir.empty()) places.push_back({link.advanced_dir, CleanUp::kNone});
  if (!cfg_.file_boxes.empty()) {
    std::string boxes = cfg_.file_boxes;
    if (boxes.back() != '/') boxes += '/';
    for (uint16_t style : {0, 1, 2})
      for (bool hold : {false, true})
        places.push_back(
            {boxes + FileBoxName(link.address, style, hold, link.box_suffix), CleanUp::kNone});
  }
  places.push_back({LinkOutboundDir(cfg_, link.address), CleanUp::kFlowFiles});
  places.push_back({cfg_.outbound_work, CleanUp::kAttachNetmails});
  return places;
}

std::string TemplatePath(const std::string& program_dir, const std::string& name) {
  if (name.empty() || name[0] == '/' || (name.size() > 2 && name[2] == ':')) return name;
  return program_dir + name;
}

void Killer::KillForLink(const LinkSettings& link) {
  std::string addr = ToString(link.address);
  std::vector<Place> places = PlacesOf(link);
  // The mailer may be sending from the link's BinkleyTerm directory or
  // writing its flow file: that place is searched only while we hold the
  // link's busy flags.
  BusyFlags busy;
  bool bink_busy = false;
  std::string bink_dir = LinkOutboundDir(cfg_, link.address);
  if (files_.Exists(bink_dir)) {
    busy = BusyFlags::Acquire(io_, cfg_, link.address);
    bink_busy = busy.busy();
  }
  KillPlan plan;
  plan.link = link.address;
  std::set<std::string> seen;
  for (const AddressEntry& own : cfg_.addresses) {
    for (const std::string& base : KillCandidateNames(own.address, link.address)) {
      for (const Place& place : places) {
        if (place.clean == CleanUp::kFlowFiles && bink_busy) continue;
        io_.Log(12, Format("Search %s%s.??? (%s)", place.dir.c_str(), base.c_str(), addr.c_str()));
        for (std::string_view day : kDayMarks) {
          for (const DirEntry& e :
               FindAll(files_, place.dir + base + "." + std::string(day) + "?")) {
            if (e.size == 0) continue;
            if (AgeInDays(e.mtime, now_) < link.kill_days) continue;
            if (!seen.insert(e.path).second) continue;
            plan.victims.push_back({e.path, place.clean, e.size, static_cast<int64_t>(e.mtime)});
            ParsedDate d = LocalStandardDate(e.mtime);
            std::string month = FormatFtsDate(d).substr(3, 3);
            report_.Write(Format("%s (%u %s %u) - %ld bytes\r\n", e.name.c_str(), d.day,
                                 month.c_str(), 1980u + d.year, static_cast<long>(e.size)));
          }
        }
      }
    }
  }
  if (plan.victims.empty()) return;
  if (!cfg_.kill_template.empty() && !link.no_kill_report) {
    File templ = io_.files.TryOpenRead(TemplatePath(program_dir_, cfg_.kill_template));
    // No template, no report; the bundles go all the same.
    if (templ.is_open()) {
      KillReport& r = plan.r;
      r.origin = NetmailOrigin(cfg_.addresses, link.address);
      r.link = link.address;
      r.from = cfg_.manager_from_name;
      r.to = link.name;
      TemplateFields fields{r.to, r.from, r.subject, "", r.link, r.origin};
      std::string work = program_dir_ + std::string(kTemplateWorkFile);
      {
        File merged = TemplateEngine(io_.files, cfg_.translate_rus_hp, io_.files.Now())
                          .Merge(&report_, templ, fields, work);
        r.text = ReadFromStart(merged);
      }
      io_.files.Remove(work);
      plan.report = true;
    }
  }
  std::vector<uint8_t> bytes = plan.Encode();
  files_.ReplaceFile(journal_,
                     std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                     journal_ + "_");
  Execute(plan, false);
}

std::optional<FtnAddress> Killer::Recover() {
  if (!files_.Exists(journal_)) return std::nullopt;
  File f = files_.TryOpenRead(journal_);
  std::vector<uint8_t> bytes;
  if (f.is_open()) {
    bytes.resize(static_cast<size_t>(std::min<uint64_t>(f.Length(), 64u << 20)));
    bytes.resize(f.PRead(0, bytes.data(), bytes.size()));
    f.Close();
  }
  KillPlan plan;
  if (!plan.DecodeFrom(bytes)) {
    std::optional<std::string> bad = files_.FreeName(journal_ + ".bad");
    if (bad) files_.Move(journal_, *bad);
    io_.Log(1, Format("??? Damaged journal %s, renamed", journal_.c_str()));
    return std::nullopt;
  }
  BusyFlags busy;
  if (files_.Exists(LinkOutboundDir(cfg_, plan.link))) {
    busy = BusyFlags::Acquire(io_, cfg_, plan.link);
    if (busy.busy()) return plan.link;
  }
  io_.Log(2, Format("Finishing the KILL of %s", ToString(plan.link).c_str()));
  Execute(plan, true);
  return std::nullopt;
}

void Killer::Execute(const KillPlan& plan, bool recovering) {
  for (const Victim& v : plan.victims) {
    struct stat st {};
    bool present = files_.io().LStat(v.path.c_str(), &st) == 0;
    // A new bundle under the name since the plan was made is not ours to
    // touch, nor are its references.
    if (present && (static_cast<uint64_t>(st.st_size) != v.size || st.st_mtime != v.mtime))
      continue;
    std::string bundle = files_.AbsolutePath(v.path);
    // The references go before the bundle: a run that stops between the
    // two leaves an unannounced bundle, which the next run deletes, never
    // an announcement of a bundle that is gone.
    if (v.clean == CleanUp::kFlowFiles) CleanFlowFiles(bundle, plan.link);
    if (v.clean == CleanUp::kAttachNetmails) CleanAttachNetmails(bundle);
    if (present) Kill(v, plan.link);
  }
  if (plan.report) {
    if (netmail_ != nullptr && !(recovering && ReportExists(plan.r))) {
      const KillReport& r = plan.r;
      const std::string charset = CharsetKludge(cfg_.charset, {r.text, r.from, r.to, r.subject});
      Message m(BufferKind::kNetmail);
      netmail_->Create(m, r.origin, r.link, r.from, r.to, r.subject, r.attribute, charset, r.text);
    }
    outcome_.reports.push_back(plan.r);
  }
  files_.Remove(journal_);
}

void Killer::Kill(const Victim& v, const FtnAddress& link) {
  if (!files_.Remove(v.path)) return;
  ++outcome_.killed;
  std::string msg = Format("Killed %s for %s", v.path.c_str(), ToString(link).c_str());
  io_.Log(1, msg);
  io_.Show(msg + "\r\n");
}

void Killer::CleanFlowFiles(const std::string& bundle, const FtnAddress& link) {
  // Every flavour: a line naming a bundle that is gone is of no use in any.
  for (const std::string& flow : FlowFilesOf(files_, cfg_, link)) {
    io_.Log(10, Format("Try to clean %s from %s", bundle.c_str(), flow.c_str()));
    RemoveFlowLines(files_, flow, bundle);
  }
}

void Killer::CleanAttachNetmails(const std::string& bundle) {
  if (cfg_.netmail_outbound_dir.empty()) return;
  for (const DirEntry& e : FindAll(files_, cfg_.netmail_outbound_dir + "*.msg")) {
    File f = OpenWaitingBounded(files_, e.path, O_RDWR);
    if (!f.is_open()) continue;
    uint8_t head[MsgFileHeader::kEncodedSize];
    size_t n = f.ReadAt(0, head, sizeof head);
    MsgFileHeader h;
    if (!h.DecodeFrom(std::span<const uint8_t>(head, n))) continue;
    if (!(h.attribute & kFileAttached)) continue;
    std::string subject = h.subject;
    if (!BlankOutPath(subject, bundle)) continue;
    if (subject.find_first_not_of(" \t\r\n") == std::string::npos) {
      f.Close();
      files_.Remove(e.path);
      continue;
    }
    // The other files keep their names exactly: paths on this system are
    // case-sensitive. One write of the whole field: a run that stops
    // leaves the old subject or the new one.
    std::vector<uint8_t> field(MsgFileHeader::kSubjectWidth, 0);
    std::copy_n(subject.begin(), std::min(subject.size(), field.size() - 1), field.begin());
    f.WriteAt(MsgFileHeader::kSubjectOffset, field.data(), field.size());
  }
}

bool Killer::ReportExists(const KillReport& r) {
  if (cfg_.netmail_outbound_dir.empty()) return false;
  for (const DirEntry& e : FindAll(files_, cfg_.netmail_outbound_dir + "*.msg")) {
    const FileText msg = files_.ReadWhole(e.path);
    if (!msg.ok()) continue;
    const std::string& all = msg.text;
    MsgFileHeader h;
    if (all.size() < MsgFileHeader::kEncodedSize ||
        !h.DecodeFrom(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(all.data()),
                                               MsgFileHeader::kEncodedSize)))
      continue;
    if (h.subject != r.subject || h.to != CutTo(r.to, 35) || h.dest_node != r.link.node ||
        h.dest_net != r.link.net)
      continue;
    // The text follows the kludge lines (each begins with byte 01).
    size_t pos = MsgFileHeader::kEncodedSize;
    while (pos < all.size() && all[pos] == '\x01') {
      size_t eol = all.find('\r', pos);
      if (eol == std::string::npos) break;
      pos = eol + 1;
    }
    if (all.compare(pos, r.text.size(), r.text) == 0) return true;
  }
  return false;
}

}  // namespace

uint32_t AgeInDays(time_t then, time_t now) {
  ParsedDate a = LocalStandardDate(then);
  ParsedDate b = LocalStandardDate(now);
  a.hour = a.minute = a.sec2 = 0;
  b.hour = b.minute = b.sec2 = 0;
  return DaysBetween(PackStamp(a), PackStamp(b));
}

bool BlankOutPath(std::string& subject, const std::string& path) {
  size_t at = ToLower(subject).find(ToLower(path));
  if (path.empty() || at == std::string::npos) return false;
  for (size_t i = at; i < subject.size() && !IsBlank(subject[i]); ++i) subject[i] = ' ';
  return true;
}

namespace {

KillOutcome KillForAllLinks(RunIo io, const std::string& program_dir, const Config& cfg,
                            NetmailWriter* netmail, time_t now) {
  KillOutcome outcome;
  std::string report_path = cfg.work_dir + std::string(kReportWorkFile);
  File report = io.files.OpenOrCreate(report_path, true);
  Killer killer(io, program_dir, cfg, netmail, now, report, outcome);
  std::optional<FtnAddress> unfinished = killer.Recover();
  for (const LinkRecord& record : cfg.links) {
    LinkSettings link = SettingsOf(cfg, record.address.address);
    if (link.kill_days == 0) continue;
    // An earlier run's KILL of this link waits for its busy flags to go.
    if (unfinished && *unfinished == link.address) continue;
    report.Truncate(0);
    report.Seek(0);
    killer.KillForLink(link);
  }
  report.Close();
  io.files.Remove(report_path);
  return outcome;
}

}  // namespace

KillOutcome KillOldBundles(RunIo io, const std::string& program_dir, const Config& cfg,
                           time_t now) {
  return KillForAllLinks(io, program_dir, cfg, nullptr, now);
}

KillOutcome KillOldBundles(RunIo io, const std::string& program_dir, const Config& cfg,
                           NetmailWriter& netmail, time_t now) {
  return KillForAllLinks(io, program_dir, cfg, &netmail, now);
}

}  // namespace kv
