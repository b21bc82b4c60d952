#pragma once

// One run of an in-process test node, set up as the driver sets up a run:
// quiet, the node directory as program directory, the command set given;
// after its configuration is loaded, the log opened and temppkt.$$$ made.
// The parts built from the configuration (`Parts`, constructed from the
// run) end before the run does.

#include <cstdint>
#include <memory>
#include <string>

#include "config/config.h"
#include "run/run.h"
#include "run/sysio.h"
#include "support/temp_dir.h"

namespace kv::test {

template <typename Parts>
struct NodeRun {
  // Ends the run that is going on, then starts a new one.
  void Start(SysIo& io, const TempDir& dir, uint16_t commands) {
    End();
    run = std::make_unique<kv::Run>(io);
    run->program_dir = dir.path();
    run->program_name = dir / "kelvane";
    run->files.set_program_dir(dir.path());
    run->cl.quiet = true;
    run->commands = commands;
    parts = std::make_unique<Parts>(*run);
    const Config& cfg = parts->cfg;
    run->log.Configure(run->files.Resolve(cfg.log_file), cfg.log_level, false, false);
    run->log.Open();
    const std::string temp = run->work_dir + "temppkt.$$$";
    run->temp_files.push_back({run->files.OpenOrCreate(temp, true), temp});
  }

  void End() {
    if (!parts) return;
    parts.reset();
    run->echo_list.Close();
    run->temp_files.clear();
    run.reset();
  }

  std::unique_ptr<kv::Run> run;
  std::unique_ptr<Parts> parts;
};

}  // namespace kv::test
