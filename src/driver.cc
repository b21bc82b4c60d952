#include "driver.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>

#include "build_info.h"
#include "build_time.h"
#include "config/archivers.h"
#include "config/check.h"
#include "config/loader.h"
#include "inbound/inbound.h"
#include "inbound/toss.h"
#include "maint/bad.h"
#include "maint/link.h"
#include "maint/maintain.h"
#include "maint/purge.h"
#include "manager/commands.h"
#include "manager/manager.h"
#include "msgbase/autocreate.h"
#include "msgbase/message_base.h"
#include "msgbase/netmail_writer.h"
#include "outbound/archives.h"
#include "outbound/kill.h"
#include "outbound/pack.h"
#include "outbound/packets.h"
#include "outbound/packing.h"
#include "outbound/scan.h"
#include "outbound/waiting.h"
#include "post/post.h"
#include "run/fatal.h"
#include "run/msgid.h"
#include "run/run.h"
#include "run/text.h"
#include "run_parts.h"

namespace kv {
namespace {

// The configuration of an installed program when neither -c nor
// $KELVANE_CONFIG names one.
constexpr char kSystemConfig[] = "/etc/kelvane/kelvane.cfg";

// The directory of the running executable, with a trailing "/".
std::string ProgramDirectory(const Files& files, const std::string& argv0) {
  std::string path = files.LinkTarget("/proc/self/exe");
  if (path.empty()) path = files.CanonicalPath(argv0);
  std::string dir = DirName(path);
  return dir.empty() ? "./" : dir;
}

// Where the configuration is, and the home directory that relative names
// of the configuration and the work files go by. A program whose own
// directory holds kelvane.cfg works there, as it always has (-c names
// without "/" are taken relative to it). An installed program has none
// beside it: its configuration is the -c file (a name without "/" found
// in the current directory when the program directory lacks it), else
// $KELVANE_CONFIG, else /etc/kelvane/kelvane.cfg when it is there; the
// directory of that file becomes the home directory and the current
// directory, so that no relative name lands beside the program. When none
// of them applies, the program directory stays the home directory, and a
// missing configuration is reported there as it always was.
void LocateConfiguration(Run& run) {
  Files& files = run.files;
  const std::string& program_dir = run.program_dir;
  if (files.Exists(program_dir + kDefaultConfigName)) return;
  std::string& name = run.cl.config_name;
  std::string path;
  if (!name.empty()) {
    if (name.find('/') != std::string::npos ||
        (!files.Exists(program_dir + name) && files.Exists(name)))
      path = name;
  } else if (const char* env = std::getenv("KELVANE_CONFIG"); env != nullptr && *env != '\0') {
    path = env;
  } else if (files.Exists(kSystemConfig)) {
    path = kSystemConfig;
  }
  if (path.empty()) return;
  std::string cwd;
  if (path.front() != '/' && files.io().CurrentDir(&cwd) == 0) path = cwd + "/" + path;
  if (!files.Exists(path)) RaiseFatal(FatalCode::kMissingFile, path, ENOENT);
  name = path;
  const std::string home = DirName(path);
  if (home == program_dir) return;
  // A home that cannot be entered shows when the configuration in it is
  // read, which names the file.
  files.io().ChDir(home.c_str());
  run.program_dir = home;
  files.set_program_dir(home);
  run.work_dir = home;
}

// Start-up up to the command-line examination: banner, /dev/null, usage.
void Begin(Run& run, const std::vector<std::string>& argv) {
  run.program_name = argv.empty() ? "kelvane" : argv[0];
  run.args = argv;
  run.program_dir = ProgramDirectory(run.files, run.program_name);
  run.files.set_program_dir(run.program_dir);
  run.work_dir = run.program_dir;
  run.Print(Format("The Velmora Tosser version %s\r\n", kVersion));
  run.Print(Format("Compiled on %s %s with %s\r\n", kBuildDate, kBuildTime, kBuildDescription));
  run.dev_null = run.files.TryOpenOrCreate("/dev/null");
  if (!run.dev_null.is_open()) {
    int err = errno;
    std::perror("open/create error");
    RaiseFatal(FatalCode::kOpenCreate, "/dev/null", err);
  }
  if (argv.size() < 2) RaiseFatal(FatalCode::kUsage);
  run.cl = ExamineCommandLine(argv, run.addresses);
  for (const std::string& n : run.cl.notices) run.Print(n);
  run.commands = run.cl.commands;
  if (run.commands == 0) RaiseFatal(FatalCode::kUsage);
  LocateConfiguration(run);
}

// Creates a work file that the exit routine closes and deletes.
void CreateTempFile(Run& run, const std::string& name) {
  std::string path = run.work_dir + name;
  File f = run.files.OpenOrCreate(path, true);
  run.temp_files.push_back({std::move(f), path});
}

void OpenEchoList(Run& run) {
  const CommandLine& cl = run.cl;
  if (cl.echo_list_name.empty()) return;
  std::string path = run.files.Resolve(cl.echo_list_name);
  File f = run.files.OpenExisting(path, Files::kReadWrite);
  if (!f.is_open()) {
    // The toss, the posting and BAD collect their areas in it: create it.
    if (!run.Has(kCmdIn | kCmdPost | kCmdBad)) return;
    f = run.files.OpenOrCreate(path);
  }
  run.echo_list.Attach(std::move(f), EchoList::State::kNamed);
}

// Files that later steps read: a missing one is reported, a found one is
// used by its resolved name.
void CheckNamedFiles(Run& run, Config& cfg) {
  bool missing = false;
  for (std::string* name :
       {&cfg.posting_file, &cfg.manager_help, &cfg.manager_template, &cfg.create_list}) {
    if (name->empty()) continue;
    std::string path = run.files.Resolve(*name);
    if (run.files.Exists(path)) {
      *name = path;
      continue;
    }
    missing = true;
    std::string msg = Format("??? WARNING!!! File %s not found!", path.c_str());
    run.Log(1, msg);
    run.Print("\r\n" + msg + "\r\n");
  }
  if (missing) {
    run.Log(1, "Velmora Tosser may not work correctly!");
    run.Print("\r\nVelmora Tosser may not work correctly!\r\n\r\n");
  }
}

// What the command line and the commands change in the configuration
// just read.
void AdjustConfiguration(Run& run, Config& cfg) {
  run.files.set_umask(cfg.umask);
  run.files.set_safe_writes(!cfg.kamikadze);
  run.files.set_visual_sleep(cfg.visual_sleep);
  if (run.Has(kCmdBad)) cfg.scan_passthrough = true;
  const FtnAddress& n = run.cl.node;
  if (n.zone != 0 || n.net != 0 || n.node != 0 || n.point != 0)
    run.cl.node = CompleteFrom(n, cfg.main_address());
  if (run.cl.invert_secure) cfg.secure = !cfg.secure;
}

void StartUp(Run& run, Config& cfg, AreaStore& store) {
  LoadConfiguration(ConfigRunOf(run), cfg, store);
  AdjustConfiguration(run, cfg);
  // A stopped run committed an Echo Manager answer whose configuration
  // files had not taken their new names: they take them now, and the run
  // works with the configuration as that answer left it.
  const bool reload = FinishCommittedConfiguration(run.files, run.work_dir);
  if (reload) {
    ReloadConfiguration(ConfigRunOf(run), cfg, store);
    AdjustConfiguration(run, cfg);
  }

  if (cfg.log_level > 0) {
    run.log.Configure(run.files.Resolve(cfg.log_file), cfg.log_level, cfg.log_level_show,
                      cfg.keep_log_open);
    run.log.Open();
    run.log.Log(1, Format("Begin, Kelvane %s", kVersion));
    // A password given to HAND (%Password, %PKTPass) never reaches the log.
    std::string executed = "Executed: ";
    for (const std::string& a : MaskedArguments(run.args, cfg.manager_guard_char))
      executed += a + " ";
    run.log.Log(9, executed);
    for (const std::string& warning : cfg.load_warnings) run.Log(1, warning);
    if (reload)
      run.log.Log(2, "Configuration read again: a stopped run's Echo Manager answer changed it");
  }
  if (!cfg.badlog_file.empty()) run.badlog.Configure(cfg.badlog_file, cfg.badlog_template);
  CreateTempFile(run, "keytempl.$$$");
  CreateTempFile(run, "temppkt.$$$");
  OpenEchoList(run);
  CheckNamedFiles(run, cfg);
  DeleteEmptyPackets(run.files, cfg.outbound_work);
}

// Per-area and per-link statistics at the end of a run.
void Statistics(Run& run, const Config& cfg, AreaStore& store) {
  if (cfg.log_level > 3) {
    const AreaIndex& index = store.index();
    for (size_t i = 0; i < index.size(); ++i) {
      const AreaIndexEntry& e = index[i];
      if (e.type != kNetArea && e.type != kEchoArea) continue;
      if (e.tossed == 0 && e.sent == 0 && e.dupes == 0) continue;
      std::string line = e.tag + ":";
      bool any = false;
      if (e.tossed != 0) {
        line += Format(" toss - %u", e.tossed);
        if (cfg.toss_statistic && e.type == kEchoArea)
          line += Format(" (%ld bytes)", static_cast<long>(e.bytes_tossed));
        any = true;
      }
      if (e.sent != 0) {
        line += Format("%s sent - %u", any ? "," : "", e.sent);
        any = true;
      }
      if (e.dupes != 0) line += Format("%s dupes - %u", any ? "," : "", e.dupes);
      run.Log(4, line);
    }
  }
  if (cfg.send_statistic) {
    for (const LinkRecord& l : cfg.links)
      if (l.bytes_sent != 0)
        run.Log(4, Format("Sent to %s - %ld bytes", ToString(l.address.address).c_str(),
                          static_cast<long>(l.bytes_sent)));
  }
}

// Closes the echo list file and removes it when it is temporary or spent.
void CleanEchoList(Run& run, const Config& cfg) {
  EchoList& el = run.echo_list;
  uint64_t length = el.is_open() ? el.file().Length() : 0;
  std::string path = el.path();
  el.Close();
  if (el.state() == EchoList::State::kTemporary && !cfg.save_temp_echolog) {
    run.files.Remove(path);
  } else if (!run.cl.echo_list_name.empty() && (length == 0 || run.cl.echo_list_delete)) {
    run.files.Remove(run.files.Resolve(run.cl.echo_list_name));
  }
}

// BadArea and DupeArea stay open for the whole run; the personal area of
// the first carbon rule is made ready too, unless `commands` holds BAD.
void OpenAreasForRun(uint16_t commands, const Config& cfg, MessageBase& base) {
  base.OpenBadAndDupeAreas();
  if (!cfg.carbon_rules.empty() && (commands & kCmdBad) == 0) {
    SelectAreaByName(base, cfg.carbon_rules.front().area, CreateKind::kPersonal, cfg.main_address(),
                     true, {}, /*quiet=*/true);
  }
}

// The four low command bits: IN, OUT, RESCAN and the PACK group, which
// tell the scans and the toss what kind of run this is. The scanner and
// the toss are given the run command set reduced to them; every other
// step sees the whole set.
constexpr uint16_t kScanCommands = kCmdIn | kCmdOut | kCmdRescan | kCmdPack;

// The selector of a scan over the echo list: the temporary echolog.$$$
// when the run made one, else the -f or -k name.
std::string EchoListSelector(const Run& run) {
  if (run.echo_list.state() == EchoList::State::kTemporary) return run.echo_list.path();
  return run.cl.echo_list_name;
}

// A scan after SERV, POST, KILL or HAND waits until they are done.
bool ScanDeferred(const Run& run) { return run.Has(kCmdServ | kCmdPost | kCmdKill | kCmdHand); }

// What the steps of a run share: the message base and its netmail
// writer, the archivers, the packing pass and the scan over the run's
// open-packet list. It ends before the configuration, the area store and
// the packet list it is built on, also when the run ends early: the
// message base closes the areas while they still stand.
struct RunParts {
  RunParts(Run& run, Config& cfg, AreaStore& store, PacketList& packets, MsgidCounter& msgid)
      : base(run.io(), run.badlog, cfg, store, BaseSettingsOf(run)),
        netmail(run.io(), cfg, store, msgid, run.program_dir),
        archives(run.io(), cfg, LoadArchivers(store)),
        packing(run.io(), run.work_dir, cfg, packets, archives, netmail),
        scanner(ScanRunOf(run, run.commands & kScanCommands), cfg, store, base, packets, msgid) {}

  MessageBase base;
  NetmailWriter netmail;
  Archives archives;
  Packing packing;
  AreaScanner scanner;
};

// What the Echo Manager asks of the outbound: rescans of the areas a link
// subscribed to, and the packing pass.
class RunManagerOutbound : public ManagerOutbound {
 public:
  explicit RunManagerOutbound(RunParts& parts) : parts_(parts) {}
  void Rescan(const RescanOrder& order) override {
    parts_.scanner.Rescan(RescanJob{
        order.link, order.tags,
        static_cast<uint16_t>(std::min<uint32_t>(order.max_age_days, 0xFFFF)), order.serial});
  }
  void RescansDone() override { parts_.scanner.EndRescans(); }
  void Pack() override { parts_.packing.Pass(PackMode::kAll, parts_.base.io().files.Now()); }

 private:
  RunParts& parts_;
};

// The area walker's maintenance passes.
enum class MaintenanceWalk { kLink, kPurge, kUntoss };

// One maintenance pass of the area walker over the areas `selector`
// chooses: the reply linking, the purge or the untoss of each. A purge
// over every area collects the areas it rewrites in echolog.$$$ (unless an
// echo list file is open) and ends with the total compression line.
void WalkForMaintenance(Run& run, const Config& cfg, AreaStore& store, RunParts& parts,
                        PacketList& packets, MaintenanceWalk walk, const std::string& selector) {
  static constexpr const char* kTitles[] = {"Linking areas", "Purging areas", "UnToss areas"};
  MessageBase& base = parts.base;
  run.LogShow(4, kTitles[static_cast<int>(walk)]);
  MaintainPass pass;
  if (walk == MaintenanceWalk::kPurge) {
    if (WalksEveryArea(run.commands, selector) && !run.echo_list.is_open())
      run.echo_list.OpenTemporary(run.files, run.work_dir, false);
    if (run.echo_list.is_open()) pass.echo_list = &run.echo_list;
  }
  for (size_t pos : WalkerAreas(run.commands, run.echo_list, store.index(), selector, true)) {
    switch (walk) {
      case MaintenanceWalk::kLink: LinkArea(base, pos, run.cl.full_relink); break;
      case MaintenanceWalk::kPurge: MaintainArea(base, pos, MaintainMode::kPurge, pass); break;
      case MaintenanceWalk::kUntoss: MaintainArea(base, pos, MaintainMode::kUntoss, pass); break;
    }
  }
  if (run.Has(kCmdPack) || cfg.auto_send) {
    packets.CloseAll();
    LoadWaitingPackets(run.io(), cfg, packets);
    parts.packing.Pass(PackMode::kAll, run.files.Now());
  }
  base.CloseSpill();
  if (walk == MaintenanceWalk::kPurge) {
    const std::string total = TotalCompressingLine(pass.totals);
    if (!total.empty()) {
      run.Log(1, total);
      run.Show(total + "\r\n");
    }
  }
  packets.CloseAll();
}

// One of the rescan, the OUT scan and the toss, which go by the four low
// bits of the command set. Returns whether netmail was written.
bool ScanOrToss(Run& run, Config& cfg, AreaStore& store, RunParts& parts, PacketList& packets,
                MsgidCounter& msgid) {
  const bool deferred = ScanDeferred(run);
  AreaScanner& scanner = parts.scanner;
  if (run.Has(kCmdRescan)) {
    // The rescan goes to the node named on the command line; IN is not
    // tossed in such a run.
    scanner.settings().rescan = RescanState{true, run.cl.node, 0};
    scanner.Walk(run.cl.echo_list_name, true, &parts.packing);
    return false;
  }
  if (run.Has(kCmdOut) && !run.Has(kCmdIn)) {
    if (deferred) return false;
    parts.base.CloseAll();
    scanner.Walk(EchoListSelector(run), true, &parts.packing);
    return false;
  }
  if (!run.Has(kCmdIn)) return false;
  Toss toss(InboundRunOf(run, run.commands & kScanCommands), cfg, store, parts.base, parts.netmail,
            msgid, &scanner);
  toss.state().toss_and_scan = run.Has(kCmdOut);
  RunIn(toss, parts.archives, TossOutbound{&packets, &parts.packing});
  return toss.state().netmail_created;
}

// The posting result of the run: 1 when something was posted, 0 when
// nothing was, -1 when no posting file is configured.
int PostingResult(PostResult r) {
  switch (r) {
    case PostResult::kPosted: return 1;
    case PostResult::kNothingPosted: return 0;
    case PostResult::kNotConfigured: return -1;
  }
  return 0;
}

void CommandSequence(Run& run, Config& cfg, AreaStore& store) {
  MsgidCounter msgid(run.files, run.work_dir + kMsgidSerialFile);
  PacketList packets;
  {
    RunParts parts(run, cfg, store, packets, msgid);
    AreaScanner& scanner = parts.scanner;
    scanner.settings().from_start = run.cl.scan_from_start;
    scanner.settings().rescan_in_run = run.Has(kCmdRescan);
    bool netmail_created = false;
    int posting_result = 0;
    RunManagerOutbound manager_outbound(parts);
    ManagerParts manager{ManagerRunOf(run), cfg,     store,           parts.base,
                         parts.netmail,     packets, manager_outbound};
    auto serv = [&] {
      if (RunServ(manager).netmail > 0) netmail_created = true;
      parts.base.CloseAll();
    };
    auto post_inputs = [&](PostMode mode, uint16_t commands) {
      return PostInputs{run.io(), cfg,           parts.base,      parts.netmail,
                        msgid,    run.echo_list, run.program_dir, run.work_dir,
                        commands, mode};
    };
    auto walk = [&](MaintenanceWalk w, const std::string& selector) {
      WalkForMaintenance(run, cfg, store, parts, packets, w, selector);
    };

    if (run.Has(kCmdRelink) &&
        RunRelink(run.io(), cfg, store, parts.netmail, run.cl.node, run.program_dir).netmail > 0)
      netmail_created = true;
    if (run.Has(kCmdUntoss)) walk(MaintenanceWalk::kUntoss, run.cl.echo_list_name);
    if (run.Has(kCmdBad)) RunBad(InboundRunOf(run, run.commands), cfg, parts.base, msgid);
    if (run.Has(kCmdHand)) {
      if (RunHand(manager, run.cl.hand_args).netmail > 0) netmail_created = true;
      parts.base.CloseAll();
      parts.packing.Pass(PackMode::kAll, run.files.Now());
    }
    if (run.Has(kCmdKill))
      netmail_created =
          !KillOldBundles(run.io(), run.program_dir, cfg, parts.netmail, run.files.Now())
               .reports.empty() ||
          netmail_created;
    // PURGE and SERV before the toss when IN is the later word of the pair.
    const bool purge_early = run.Has(kCmdPurge) && run.cl.purge_before_in;
    if (purge_early) {
      // The second slot's area is rewritten by the purge like any other:
      // it is closed meanwhile.
      std::optional<AreaRecord> second;
      if (parts.base.slot(SlotId::kSecond).open) {
        second = parts.base.slot(SlotId::kSecond).area;
        parts.base.Close(SlotId::kSecond, true);
      }
      walk(MaintenanceWalk::kPurge, run.cl.echo_list_name);
      if (second) parts.base.Open(SlotId::kSecond, std::move(*second), true);
    }
    const bool serv_early = run.Has(kCmdServ) && run.cl.serv_before_in;
    if (serv_early) serv();
    if (run.Has(kCmdPost)) {
      const uint32_t before = parts.netmail.written();
      PostInputs in = post_inputs(static_cast<PostMode>(run.cl.post_mode), run.commands);
      posting_result = PostingResult(RunPost(in));
      if (parts.netmail.written() > before) netmail_created = true;
      parts.base.CloseAll();
    }
    OpenAreasForRun(run.commands, cfg, parts.base);
    if (ScanOrToss(run, cfg, store, parts, packets, msgid)) netmail_created = true;
    parts.base.CloseAll();
    if (run.Has(kCmdPack)) parts.packing.PackWaiting(run.files.Now());
    if (run.Has(kCmdPurge) && !purge_early) walk(MaintenanceWalk::kPurge, EchoListSelector(run));
    if (run.Has(kCmdServ) && !serv_early) serv();
    if (run.Has(kCmdLink)) walk(MaintenanceWalk::kLink, EchoListSelector(run));
    DeleteEmptyPackets(run.files, cfg.work_outbound);
    // The report file of this run (or of an earlier one whose post could
    // not be made), posted with the run's commands reduced to LINK. Only
    // the posting sees the reduced set: the deferred scan and the netmail
    // packing below still see OUT.
    {
      const uint32_t before = parts.netmail.written();
      PostInputs in = post_inputs(PostMode::kNormal, run.commands & kCmdLink);
      if (std::optional<PostResult> r = PostReport(in)) posting_result = PostingResult(*r);
      if (parts.netmail.written() > before) netmail_created = true;
      parts.base.CloseAll();
    }
    if (ScanDeferred(run) && run.Has(kCmdOut) && (!run.Has(kCmdPost) || posting_result > 0)) {
      parts.base.Close(SlotId::kMain, true);
      if (!parts.base.slot(SlotId::kBad).open)
        OpenAreasForRun(run.commands & kScanCommands, cfg, parts.base);
      scanner.Walk(EchoListSelector(run), true, &parts.packing);
      parts.base.CloseAll();
    }
    // Netmail made during the run is packed by route.cfg: the walker
    // selects the NetMailOutbound area by its tag, the echo list aside.
    if (cfg.pack_netmail && !cfg.netmail_outbound.empty() &&
        (netmail_created || parts.packing.netmail_written())) {
      scanner.Walk(cfg.netmail_outbound, false, &parts.packing);
    }
    parts.base.CloseAll();
    RecordSentBytes(cfg, parts.packing.sent());
  }
  CleanEchoList(run, cfg);
  Statistics(run, cfg, store);
}

// CHECK: the configuration read without writing anything, its problems
// reported; the number of problems.
size_t Check(Run& run, std::optional<PrivateDir>& work_dir) {
  work_dir.emplace(run.files, "kelvane-check");
  const size_t problems = CheckConfiguration(ConfigRunOf(run), work_dir->path());
  run.Print(problems == 0 ? std::string("Configuration: no problems\r\n")
                          : Format("Configuration: %zu problem(s)\r\n", problems));
  return problems;
}

}  // namespace

int RunKelvane(const std::vector<std::string>& argv, SysIo& io) {
  Run run(io);
  int status = 0;
  size_t problems = 0;
  // CHECK's work files live here; the exit routine removes them first.
  std::optional<PrivateDir> check_dir;
  // The usual conventions of Linux programs, before anything else is done.
  if (argv.size() == 2 && (argv[1] == "--help" || argv[1] == "--version")) {
    run.Print(argv[1] == "--help" ? std::string(kUsageText)
                                  : Format("The Velmora Tosser version %s\r\n", kVersion));
    return 0;
  }
  try {
    try {
      Begin(run, argv);
      if (run.Has(kCmdCheck)) {
        problems = Check(run, check_dir);
      } else {
        Config cfg;
        AreaStore store;
        StartUp(run, cfg, store);
        CommandSequence(run, cfg, store);
      }
    } catch (const std::bad_alloc&) {
      RaiseFatal(FatalCode::kMemory);
    }
    status = ExitRoutine(run, nullptr);
  } catch (const Fatal& f) {
    status = ExitRoutine(run, &f);
  }
  // CHECK ends with status 1 when it found problems.
  return status == 0 && problems != 0 ? 1 : status;
}

}  // namespace kv
