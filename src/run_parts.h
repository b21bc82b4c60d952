#pragma once

// What the driver hands each layer of a run: the files, log and screen,
// the settings a module reads and the shared run state it changes, taken
// from the one run context the driver builds. No layer below the driver
// sees the whole run. The tests build their modules from a run through
// the same functions, as the driver does.

#include <cstdint>

#include "config/loader.h"
#include "inbound/toss.h"
#include "manager/manager.h"
#include "msgbase/message_base.h"
#include "outbound/scan.h"
#include "run/run.h"

namespace kv {

// The configuration loader: the address parser, the configuration work
// files, the directories and the command-line keys it reads.
inline ConfigRun ConfigRunOf(Run& run) {
  return ConfigRun{.io = run.io(),
                   .addresses = run.addresses,
                   .config_files = run.config_files,
                   .work_dir = run.work_dir,
                   .program_dir = run.program_dir,
                   .config_name = run.cl.config_name,
                   .eight_char_names = run.cl.eight_char_names,
                   .stop_when_busy = run.cl.stop_when_busy};
}

// The message base: the settings of the run's command set and directories.
inline MessageBase::Settings BaseSettingsOf(const Run& run) {
  return MessageBase::SettingsFor(run.commands, run.work_dir, run.program_name);
}

// The scans, which walk by `commands`.
inline ScanRun ScanRunOf(Run& run, uint16_t commands) {
  return ScanRun{.io = run.io(),
                 .totals = run.totals,
                 .echo_list = run.echo_list,
                 .temp = TempFiles{run.temp_files},
                 .work_dir = run.work_dir,
                 .program_name = run.program_name,
                 .commands = commands};
}

// The toss and the inbound driver, which toss by `commands`.
inline InboundRun InboundRunOf(Run& run, uint16_t commands) {
  return InboundRun{.io = run.io(),
                    .totals = run.totals,
                    .echo_list = run.echo_list,
                    .temp = TempFiles{run.temp_files},
                    .work_dir = run.work_dir,
                    .program_dir = run.program_dir,
                    .program_name = run.program_name,
                    .echo_list_name = run.cl.echo_list_name,
                    .commands = commands};
}

// The Echo Manager.
inline ManagerRun ManagerRunOf(Run& run) {
  return ManagerRun{.io = run.io(),
                    .temp = TempFiles{run.temp_files},
                    .work_dir = run.work_dir,
                    .program_dir = run.program_dir,
                    .program_name = run.program_name};
}

}  // namespace kv
