// Committing the answer of a request: what the answer changes is prepared
// out of sight while the request is read, written down in the answer
// journal, and only then made visible together with the request's mark
// (answer_journal.h says why, and what the next run finishes).

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

#include "ftn/msg_format.h"
#include "manager/session.h"
#include "msgbase/autocreate.h"
#include "outbound/netmail_reader.h"
#include "run/text.h"

namespace kv {
namespace {

constexpr char kReportFile[] = "crtreprt.$$$";
// A journal that cannot be read is set aside under this name.
constexpr char kDamagedJournal[] = "kvserv.bad";

// Whether an ordered area exists already: in the run's index, or on a
// definition line of AreaFile (which the run may not read).
bool AreaDefined(Files& files, const Config& cfg, AreaStore& store, const std::string& tag) {
  const long pos = store.index().Find(tag);
  if (pos >= 0) {
    const int16_t type = store.index()[static_cast<size_t>(pos)].type;
    if (type != kDeletedArea && type < kDeletedTypeMark) return true;
  }
  if (cfg.area_file.empty()) return false;
  const FileText area_file = files.ReadWhole(files.Resolve(cfg.area_file));
  if (!area_file.ok()) return false;
  for (const ConfigLine& line : SplitConfigLines(area_file.text)) {
    size_t at = 0;
    if (EqualsNoCase(ScanWord(line.text, &at), "EchoArea") &&
        EqualsNoCase(ScanWord(line.text, &at), tag))
      return true;
  }
  return false;
}

}  // namespace

void EchoManager::BeginAnswer() {
  config_stage_.Clear();
  staged_ = StagedReplies{};
  answer_ = AnswerCommit{};
  deleted_tags_.clear();
  area_links_.clear();
  link_update_.reset();
  replies_.set_stage(&staged_);
}

bool EchoManager::CommitAnswer(const RequestMark& mark) {
  replies_.set_stage(nullptr);
  AnswerCommit& c = answer_;
  c.request = mark.path;
  c.request_crc = mark.header_crc;
  c.kill = mark.kill;
  std::string changed;
  if (!config_stage_.Prepare(&c.configs, &changed)) {
    DiscardAnswer();
    run_.io.Log(6, Format("Configuration file %s changed while the answer was made: made again",
                          changed.c_str()));
    return false;
  }
  c.replies = staged_.files;
  for (RescanOrder& o : c.rescans) {
    do o.serial = NextMsgidSerial(parts_.netmail.ids(), Now());
    while (o.serial == 0);
  }
  const int64_t report = run_.io.files.SizeOf(run_.io.files.Resolve(kReportFile));
  c.report_length = report > 0 ? static_cast<uint64_t>(report) : 0;
  const std::vector<uint8_t> bytes = c.Encode();
  run_.io.files.ReplaceFile(
      run_.work_dir + kAnswerJournal,
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
      run_.work_dir + kAnswerJournalAside);
  FinishAnswer(c, false);
  config_stage_.Clear();

  // The rest of the run sees the areas with their new links (later
  // requests, the scan), refuses mail for an area that is gone, and works
  // with the link's new settings.
  for (const auto& [tag, links] : area_links_) {
    const long pos = catalog_.Find(tag);
    if (pos < 0) continue;
    AreaRecord area = catalog_.Record(static_cast<size_t>(pos));
    area.links = links;
    parts_.store.Rewrite(static_cast<size_t>(pos), area);
  }
  for (const std::string& tag : deleted_tags_) {
    const long pos = catalog_.Find(tag);
    if (pos < 0) continue;
    AreaIndexEntry& e = catalog_.mutable_entry(static_cast<size_t>(pos));
    if (e.type < kDeletedTypeMark) e.type = static_cast<int16_t>(e.type + kDeletedTypeMark);
  }
  if (link_update_) {
    LinkRecord& rec = cfg_.links[link_update_->first];
    const uint32_t bytes_sent = rec.bytes_sent;
    rec = link_update_->second;
    rec.bytes_sent = bytes_sent;
  }
  FinishRescans(c);
  return true;
}

void EchoManager::DiscardAnswer() {
  for (const auto& [staged, dir] : staged_.files) run_.io.files.Remove(staged);
  for (const StagedListFile& f : answer_.list_files) run_.io.files.Remove(f.staged);
  config_stage_.Clear();
  answer_ = AnswerCommit{};
  staged_ = StagedReplies{};
  deleted_tags_.clear();
  area_links_.clear();
  link_update_.reset();
}

// Every step can be made again once it is done: a run that stops in the
// middle leaves the journal, and the next run makes them all again.
void EchoManager::FinishAnswer(const AnswerCommit& c, bool recovering) {
  Files& files = run_.io.files;
  for (const auto& [fresh, target] : c.configs)
    if (files.Exists(fresh)) files.RenameSynced(fresh, target);
  AppendReport(c);
  for (const std::string& base : c.expired_bases) RemoveAreaFiles(files, base);
  for (const OrderedArea& a : c.areas) {
    // A run that stopped after creating it (the check is made only then:
    // the area may stand in the index as deleted, to be ordered anew).
    if (!recovering || !AreaDefined(files, cfg_, parts_.store, a.tag)) {
      CreateArea(parts_.base, a.tag, CreateKind::kByManager, a.uplink, a.requester);
      continue;
    }
    // Defined by a run that stopped before it reported the creation.
    const std::string line = Format("Echo Area %s created by Echo Manager", a.tag.c_str());
    File report = files.OpenOrCreate(files.Resolve(kReportFile));
    if (ReadRest(report).find(line) != std::string::npos) continue;
    report.SeekEnd();
    if (report.Write(line + "\r\n") != line.size() + 2)
      RaiseFatal(FatalCode::kDiskFull, report.path(), errno);
  }
  std::vector<std::string> dirs;
  for (const auto& [staged, dir] : c.replies) {
    if (!files.Exists(staged)) continue;
    NumberReply(staged, dir);
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(dir);
  }
  for (const std::string& dir : dirs) files.SyncDirectoryOf(dir + ".");
  // Tell the mailer that netmail is waiting.
  if (!dirs.empty() && !cfg_.netmail_semaphore.empty())
    files.TryOpenOrCreate(files.Resolve(cfg_.netmail_semaphore));
  for (const StagedListFile& f : c.list_files)
    if (files.Exists(f.staged)) SendListFile(f);
  // Last, so that no reply takes the number of a request deleted here.
  MarkRequest(c);
  if (c.rescans.empty()) files.Remove(run_.work_dir + kAnswerJournal);
}

void EchoManager::FinishRescans(const AnswerCommit& c) {
  if (c.rescans.empty()) return;
  // Each rescan goes on behind the batches of its serial that reached
  // the packets before a run stopped.
  for (const RescanOrder& order : c.rescans) parts_.outbound.Rescan(order);
  run_.io.files.Remove(run_.work_dir + kAnswerJournal);
  parts_.outbound.RescansDone();
}

void EchoManager::MarkRequest(const AnswerCommit& c) {
  if (c.request.empty()) return;
  Files& files = run_.io.files;
  const int fd = files.io().Open(c.request.c_str(), kNetmailOpenFlags | O_RDWR, 0);
  if (fd < 0) {
    // Deleted already (ManagerKill), or by the sysop.
    if (errno == ENOENT) return;
    run_.io.LogShow(1, Format("??? Request %s can't be marked as received (OS error %d)",
                              c.request.c_str(), errno));
    return;
  }
  File f(files, fd, c.request);
  uint8_t header[MsgFileHeader::kEncodedSize];
  const size_t n = f.ReadAt(0, header, sizeof header);
  // A later file that took the number of a deleted request is not it.
  if (n != sizeof header || RequestHeaderCrc(header) != c.request_crc) return;
  if (c.kill && files.Remove(c.request)) return;
  if (c.kill)
    run_.io.LogShow(1,
                    Format("??? Can't delete request %s (OS error %d), marked as received instead",
                           c.request.c_str(), errno));
  if (!SetStoredAttribute(f, kAttrReceived))
    run_.io.LogShow(
        1, Format("??? Request %s was cut short, not marked as received", c.request.c_str()));
  f.Flush();
}

void EchoManager::AppendReport(const AnswerCommit& c) {
  if (c.report_lines.empty()) return;
  Files& files = run_.io.files;
  File report = files.OpenOrCreate(files.Resolve(kReportFile));
  const uint64_t length = report.Length();
  // Shorter than it was: posted and removed since, the lines with it.
  if (length < c.report_length) return;
  if (length >= c.report_length + c.report_lines.size()) return;  // appended already
  report.Truncate(c.report_length);
  report.Seek(static_cast<int64_t>(c.report_length));
  if (report.Write(c.report_lines) != c.report_lines.size())
    RaiseFatal(FatalCode::kDiskFull, report.path(), errno);
  report.Flush();
}

void EchoManager::NumberReply(const std::string& staged, const std::string& dir) {
  Files& files = run_.io.files;
  // A number that another program took meanwhile is passed over.
  for (uint64_t n = NextMsgNumber(files, dir);; ++n) {
    const std::string path = dir + std::to_string(n) + ".msg";
    if (files.io().RenameNoReplace(staged.c_str(), path.c_str()) == 0) return;
    if (errno != EEXIST) RaiseFatal(FatalCode::kRenameMove, staged, errno);
  }
}

namespace {

std::optional<AnswerCommit> ReadAnswerJournal(Files& files, const std::string& path) {
  const FileText journal = files.ReadWhole(path);
  if (!journal.ok()) return std::nullopt;
  const std::string& text = journal.text;
  return AnswerCommit::Decode(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace

bool FinishCommittedConfiguration(Files& files, const std::string& work_dir) {
  const std::optional<AnswerCommit> c = ReadAnswerJournal(files, work_dir + kAnswerJournal);
  if (!c) return false;
  bool renamed = false;
  for (const auto& [fresh, target] : c->configs) {
    if (!files.Exists(fresh)) continue;
    files.RenameSynced(fresh, target);
    renamed = true;
  }
  return renamed;
}

void EchoManager::Recover() {
  Files& files = run_.io.files;
  const std::string path = run_.work_dir + kAnswerJournal;
  if (const FileText journal = files.ReadWhole(path); journal.ok()) {
    const std::string& text = journal.text;
    const std::optional<AnswerCommit> c = AnswerCommit::Decode(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    if (c) {
      run_.io.Log(2, c->request.empty()
                         ? std::string("Finishing the answer to a request that a run left")
                         : Format("Finishing the answer to request %s that a run left",
                                  c->request.c_str()));
      // The rescans chose their areas by the links the configuration had
      // before the answer, as the areas this run read still have them.
      FinishAnswer(*c, true);
      FinishRescans(*c);
    } else {
      const std::optional<std::string> aside = files.FreeName(run_.work_dir + kDamagedJournal);
      run_.io.LogShow(1, Format("??? Answer journal %s is damaged, set aside as %s", path.c_str(),
                                aside ? aside->c_str() : "(nothing: no free name)"));
      if (aside) files.Move(path, *aside);
    }
  }
  // What a run that stopped before its commit had prepared goes, and the
  // text of the request it was answering.
  files.Remove(run_.work_dir + kRequestTextFile);
  std::vector<std::string> dirs = {cfg_.netmail_inbound_dir, cfg_.netmail_outbound_dir,
                                   run_.program_dir, cfg_.outbound_work};
  for (std::string& dir : dirs) {
    if (dir.empty()) continue;
    if (dir.back() != '/') dir += '/';
    for (const DirEntry& e : FindAll(files, dir + kStagedPattern)) files.Remove(e.path);
  }
}

}  // namespace kv
