#include "config/loader.h"

#include <algorithm>

#include "config/archivers.h"
#include "config/keywords.h"
#include "config/reader_state.h"
#include "config/routes.h"
#include "run/text.h"

namespace kv {
namespace {

// The lines of both keywords have reported a value outside the range
// already; an absent Buffers comes up to the least size here.
void ClampAfterReading(Config& cfg) {
  // ApplyRange gives an empty optional under kIgnore, so both ranges need another rule for these
  // dereferences to hold.
  cfg.area_buffer = static_cast<uint16_t>(*ApplyRange(cfg.area_buffer, kAreaBufferRange));
  cfg.buffers = *ApplyRange(cfg.buffers, kBuffersRange);
}

// The netmail directories come from the NetAreas: the first one serves as
// inbound and outbound unless NetMailInbound or NetMailOutbound name
// another; NetMailManager names the Echo Manager's own.
void FindNetmailDirectories(Config& cfg, AreaStore& store) {
  bool first = true;
  // An unset name counts as found: with all three unset, the walk ends at the first NetArea.
  bool inbound_found = cfg.netmail_inbound.empty();
  bool outbound_found = cfg.netmail_outbound.empty();
  bool manager_found = cfg.netmail_manager.empty();
  const AreaIndex& index = store.index();
  for (size_t pos = 0; pos < index.size(); ++pos) {
    if (index[pos].type != kNetArea) continue;
    AreaRecord area = store.Read(pos);
    if (first) {
      cfg.netmail_inbound_dir = area.path;
      cfg.netmail_outbound_dir = area.path;
      cfg.first_netarea_tag = area.tag;
      first = false;
    }
    if (!inbound_found && EqualsNoCase(area.tag, cfg.netmail_inbound)) {
      cfg.netmail_inbound_dir = area.path;
      inbound_found = true;
    }
    if (!outbound_found && EqualsNoCase(area.tag, cfg.netmail_outbound)) {
      cfg.netmail_outbound_dir = area.path;
      outbound_found = true;
    }
    if (!manager_found && EqualsNoCase(area.tag, cfg.netmail_manager)) {
      cfg.netmail_manager_dir = area.path;
      manager_found = true;
    }
    if (inbound_found && outbound_found && manager_found) break;
  }
  // Filled in after the walk, because the flags above take an empty name to mean that none was
  // configured.
  if (cfg.netmail_inbound.empty()) cfg.netmail_inbound = cfg.first_netarea_tag;
  if (cfg.netmail_outbound.empty()) cfg.netmail_outbound = cfg.first_netarea_tag;
}

// Runs once all links are read, so the default packer and the case setting reach every link
// wherever their lines stand.
void FinishLinks(Config& cfg) {
  for (LinkRecord& link : cfg.links) {
    if (link.packer.empty()) link.packer = cfg.default_packer;
    if (cfg.password_ignore_case) link.packet_password = ToUpper(link.packet_password);
  }
}

// Every directory the run writes into, in a fixed order; WorkOutbound and
// WorkDir get their defaults on the way.
void MakeDirectories(const ConfigRun& run, Config& cfg) {
  Files& files = run.io.files;
  for (const InboundDir& dir : cfg.inbounds) files.MakeDirPath(dir.path);
  cfg.outbound_work = cfg.outbound + ".sq/";
  files.MakeDirPath(cfg.outbound_work);
  if (cfg.work_outbound.empty()) cfg.work_outbound = cfg.outbound_work;
  if (cfg.work_outbound.back() != '/') cfg.work_outbound += '/';
  files.MakeDirPath(cfg.work_outbound);
  files.MakeDirPath(cfg.echo_path);
  files.MakeDirPath(cfg.netmail_inbound_dir);
  files.MakeDirPath(cfg.netmail_outbound_dir);
  if (!cfg.netmail_manager.empty()) files.MakeDirPath(cfg.netmail_manager_dir);
  files.MakeDirPath(cfg.file_boxes);
  files.MakeDirPath(cfg.flag_directory);
  files.MakeDirPath(cfg.work_outbound);
  if (cfg.work_dir.empty())
    cfg.work_dir = run.program_dir;
  else
    files.MakeDirPath(cfg.work_dir);
  files.MakeDirPath(DirName(cfg.log_file));
  for (const std::string& semaphore : cfg.semaphores) files.MakeDirPath(DirName(semaphore));
}

void ReadConfiguration(const ConfigRun& run, Config& cfg, AreaStore& store, CheckLoad* check) {
  {
    ConfigReader reader{run.io, run.addresses, run.eight_char_names, cfg, store, File(), 0};
    if (check != nullptr) reader.check = &check->places;
    ReadConfigFile(reader, cfg.config_path, 0);
    if (reader.area_list.is_open()) reader.area_list.Close();
  }
  ClampAfterReading(cfg);
  store.LoadIndex(size_t{1} << cfg.area_buffer);
  FindNetmailDirectories(cfg, store);

  ReadCompressCfg(run.io, cfg, store, check != nullptr);
  if (cfg.pack_netmail ||
      (check != nullptr && run.io.files.Exists(run.io.files.Resolve(cfg.routing))))
    ReadRouteCfg(run.io, run.addresses, cfg, check != nullptr);

  FinishLinks(cfg);
  cfg.has_node_address = std::any_of(cfg.addresses.begin(), cfg.addresses.end(),
                                     [](const AddressEntry& e) { return e.address.point == 0; });

  run.io.files.set_umask(static_cast<mode_t>(cfg.umask));
  run.io.files.set_safe_writes(cfg.safe_writes);
  run.io.files.set_visual_sleep(cfg.visual_sleep);
  if (check != nullptr) return;
  MakeDirectories(run, cfg);
  run.work_dir = cfg.work_dir;
}

}  // namespace

void LoadConfiguration(const ConfigRun& run, Config& cfg, AreaStore& store, CheckLoad* check) {
  cfg.config_path = run.io.files.Resolve(run.config_name.empty() ? std::string(kDefaultConfigName)
                                                                 : run.config_name);
  cfg.default_area.type = kDefaultAreaTemplate;
  store.Open(run.io.files, run.config_files, run.stop_when_busy,
             check != nullptr ? check->work_dir + BaseName(cfg.config_path) : cfg.config_path);
  ReadConfiguration(run, cfg, store, check);
}

void ReloadConfiguration(const ConfigRun& run, Config& cfg, AreaStore& store) {
  const std::string path = cfg.config_path;
  cfg = Config{};
  cfg.config_path = path;
  cfg.default_area.type = kDefaultAreaTemplate;
  store.Reset();
  ReadConfiguration(run, cfg, store, nullptr);
}

}  // namespace kv
