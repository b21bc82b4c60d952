#include "outbound/kill.h"

#include <fcntl.h>

#include <algorithm>
#include <vector>

#include "ftn/msg_format.h"
#include "ftn/template.h"
#include "outbound/bundle_name.h"
#include "outbound/busy.h"
#include "outbound/file_box.h"
#include "outbound/flow.h"
#include "outbound/link_settings.h"
#include "outbound/packets.h"
#include "run/dates.h"
#include "run/text.h"

namespace kv {
namespace {

constexpr std::string_view kReportWorkFile = "$$temp$$.$$$";
constexpr std::string_view kTemplateWorkFile = "kelvtmpl.$$$";
constexpr uint16_t kFileAttached = 0x0010;

enum class CleanUp { kNone, kFlowFiles, kAttachNetmails };

struct Place {
  std::string dir;
  CleanUp clean;
};

class Killer {
 public:
  Killer(Run& run, const Config& cfg, time_t now, File& report)
      : run_(run), files_(run.files), cfg_(cfg), now_(now), report_(report) {}

  // Kills the old bundles of one link; true when one was deleted.
  bool KillForLink(const LinkSettings& link);
  unsigned killed() const { return killed_; }

 private:
  std::vector<Place> PlacesOf(const LinkSettings& link) const;
  void Kill(const DirEntry& e, const Place& place, const LinkSettings& link);
  void CleanFlowFiles(const std::string& bundle, const FtnAddress& link);
  void CleanAttachNetmails(const std::string& bundle);

  Run& run_;
  Files& files_;
  const Config& cfg_;
  time_t now_;
  File& report_;
  unsigned killed_ = 0;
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

bool Killer::KillForLink(const LinkSettings& link) {
  std::string addr = ToString(link.address);
  std::vector<Place> places = PlacesOf(link);
  // The mailer may be sending from the link's BinkleyTerm directory or
  // writing its flow file: that place is searched only while we hold the
  // link's busy flags.
  BusyFlags busy;
  bool bink_busy = false;
  std::string bink_dir = LinkOutboundDir(cfg_, link.address);
  if (files_.Exists(bink_dir)) {
    busy = BusyFlags::Acquire(run_, cfg_, link.address);
    bink_busy = busy.busy();
  }
  unsigned before = killed_;
  for (const AddressEntry& own : cfg_.addresses) {
    for (const std::string& base : KillCandidateNames(own.address, link.address)) {
      for (const Place& place : places) {
        if (place.clean == CleanUp::kFlowFiles && bink_busy) continue;
        run_.Log(12, Format("Search %s%s.??? (%s)", place.dir.c_str(), base.c_str(), addr.c_str()));
        for (std::string_view day : kDayMarks) {
          for (const DirEntry& e :
               FindAll(files_, place.dir + base + "." + std::string(day) + "?")) {
            if (e.size == 0) continue;
            if (AgeInDays(e.mtime, now_) < link.kill_days) continue;
            Kill(e, place, link);
          }
        }
      }
    }
  }
  return killed_ > before;
}

void Killer::Kill(const DirEntry& e, const Place& place, const LinkSettings& link) {
  if (!files_.Remove(e.path)) return;
  ParsedDate d = LocalStandardDate(e.mtime);
  std::string month = FormatFtsDate(d).substr(3, 3);
  report_.Write(Format("%s (%u %s %u) - %ld bytes\r\n", e.name.c_str(), d.day, month.c_str(),
                       1980u + d.year, static_cast<long>(e.size)));
  ++killed_;
  std::string bundle = files_.AbsolutePath(e.path);
  if (place.clean == CleanUp::kFlowFiles) CleanFlowFiles(bundle, link.address);
  if (place.clean == CleanUp::kAttachNetmails) CleanAttachNetmails(bundle);
  std::string msg = Format("Killed %s for %s", e.path.c_str(), ToString(link.address).c_str());
  run_.Log(1, msg);
  run_.Show(msg + "\r\n");
}

void Killer::CleanFlowFiles(const std::string& bundle, const FtnAddress& link) {
  // Every flavour: a line naming a bundle that is gone is of no use in any.
  for (const std::string& flow : FlowFilesOf(files_, cfg_, link)) {
    run_.Log(10, Format("Try to clean %s from %s", bundle.c_str(), flow.c_str()));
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
    // case-sensitive.
    std::vector<uint8_t> field(MsgFileHeader::kSubjectWidth, 0);
    std::copy_n(subject.begin(), std::min(subject.size(), field.size() - 1), field.begin());
    f.WriteAt(MsgFileHeader::kSubjectOffset, field.data(), field.size());
  }
}

std::string TemplatePath(const Run& run, const std::string& name) {
  if (name.empty() || name[0] == '/' || (name.size() > 2 && name[2] == ':')) return name;
  return run.program_dir + name;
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

KillOutcome KillForAllLinks(Run& run, const Config& cfg, NetmailWriter* netmail, time_t now) {
  KillOutcome outcome;
  std::string report_path = cfg.work_dir + std::string(kReportWorkFile);
  File report = run.files.OpenOrCreate(report_path, true);
  Killer killer(run, cfg, now, report);
  for (const LinkRecord& record : cfg.links) {
    LinkSettings link = SettingsOf(cfg, record.address.address);
    if (link.kill_days == 0) continue;
    report.Truncate(0);
    report.Seek(0);
    if (!killer.KillForLink(link) || cfg.kill_template.empty() || link.no_kill_report) continue;
    File templ = run.files.TryOpenRead(TemplatePath(run, cfg.kill_template));
    if (!templ.is_open()) continue;  // no template, no report; the bundles are gone all the same
    KillReport r;
    r.origin = NetmailOrigin(cfg.addresses, link.address);
    r.link = link.address;
    r.from = cfg.manager_from_name;
    r.to = link.name;
    TemplateFields fields{r.to, r.from, r.subject, "", r.link, r.origin};
    std::string work = run.program_dir + std::string(kTemplateWorkFile);
    {
      File merged =
          TemplateEngine(run.files, cfg.translate_rus_hp).Merge(&report, templ, fields, work);
      r.text = ReadWhole(merged);
    }
    run.files.Remove(work);
    if (netmail != nullptr) {
      Message m(BufferKind::kNetmail);
      netmail->Create(m, r.origin, r.link, r.from, r.to, r.subject, r.attribute, "", r.text);
    }
    outcome.reports.push_back(std::move(r));
  }
  report.Close();
  run.files.Remove(report_path);
  outcome.killed = killer.killed();
  return outcome;
}

}  // namespace

KillOutcome KillOldBundles(Run& run, const Config& cfg, time_t now) {
  return KillForAllLinks(run, cfg, nullptr, now);
}

KillOutcome KillOldBundles(Run& run, const Config& cfg, NetmailWriter& netmail, time_t now) {
  return KillForAllLinks(run, cfg, &netmail, now);
}

}  // namespace kv
