#pragma once

// Loading the configuration of a run: the main configuration file with its
// included files, compress.cfg and (with PackNetmail) route.cfg, the
// configuration work files and the area index, and the directories the
// run works in.
//
// Errors: fatal errors end the run (below); bad lines are shown and kept in cfg.load_warnings.

#include <list>
#include <string>

#include "config/area_store.h"
#include "config/config.h"
#include "config/reader_state.h"
#include "run/run.h"

namespace kv {

// The main configuration file when -c does not name one.
inline constexpr char kDefaultConfigName[] = "kelvane.cfg";

// What loading the configuration uses of a run, and what it sets in it.
struct ConfigRun {
  RunIo io;  // the files (Umask, SafeWrites and VisualSleep are set on them), the screen
  // Every address word of the files goes through it; Address lines and
  // route.cfg move its default address.
  AddressParser& addresses;
  std::list<Run::ExitFile>& config_files;  // the work files, removed at exit
  std::string& work_dir;                   // set to WorkDir
  std::string program_dir;                 // WorkDir when none is configured
  std::string config_name;                 // -c; empty: kelvane.cfg
  bool eight_char_names = false;           // -8
  bool stop_when_busy = true;              // cleared by -w
};

// Loads the whole configuration into `cfg`, which must be freshly
// constructed (its member initialisers are the defaults). Opens the
// configuration work files through `store` (fatal error 14 when another
// run holds them, unless -w), reads the main file named by -c (else
// kelvane.cfg) resolved against the program directory, loads the area
// index, finds the netmail directories, reads compress.cfg and, with
// PackNetmail, route.cfg, completes the links, creates the directories the
// run needs, and sets run.work_dir and the file-service settings (Umask,
// SafeWrites, VisualSleep). A missing main file, included file,
// compress.cfg or route.cfg is fatal error 6 naming the resolved file.
// Lines of the main file and its included files that the reader cannot
// use as they stand are shown on the screen as they are read and kept in
// cfg.load_warnings, for the log that is opened afterwards.
//
// With `check` (CHECK) nothing is written: the configuration work files go
// into check->work_dir, no directory is made and no area list written;
// an included file, compress.cfg or route.cfg that cannot be read is a
// problem in cfg.load_warnings, not an end of the run; route.cfg is read
// whenever it is there; and the places of areas and addresses are noted
// in check->places.
struct CheckLoad {
  std::string work_dir;  // a directory of CHECK's own, with a trailing "/"
  CheckPlaces places;
};
void LoadConfiguration(const ConfigRun& run, Config& cfg, AreaStore& store,
                       CheckLoad* check = nullptr);

// Reads the configuration again into a fresh `cfg` and the emptied area
// work files of `store` (loaded before by LoadConfiguration): a file of it
// was replaced after it was read, when the run finished what a stopped
// run had committed.
void ReloadConfiguration(const ConfigRun& run, Config& cfg, AreaStore& store);

}  // namespace kv
