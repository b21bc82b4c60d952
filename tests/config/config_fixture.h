#pragma once

// A node directory for configuration tests: the run's program directory is
// a temporary directory, so that names without "/" resolve into it.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "config/area_store.h"
#include "config/config.h"
#include "config/keywords.h"
#include "config/loader.h"
#include "config/reader_state.h"
#include "run/fatal.h"
#include "run/run.h"
#include "run_parts.h"
#include "support/temp_dir.h"

namespace kv::test {

class ConfigTest : public ::testing::Test {
 protected:
  ConfigTest() {
    run.program_dir = tmp.path();
    run.files.set_program_dir(tmp.path());
  }

  std::string Path(const std::string& name) const { return tmp / name; }
  void Write(const std::string& name, const std::string& text) const {
    WriteFile(tmp / name, text);
  }

  // Reads `text` as the main configuration file with the keyword reader
  // alone (no work files, no post-processing). The screen output goes to
  // *screen when given.
  Config ReadKeywords(const std::string& text, std::string* screen = nullptr) {
    Write("kelvane.cfg", text);
    Config cfg;
    ConfigReader reader{run.io(), run.addresses, run.cl.eight_char_names, cfg, store, File(), 0};
    Captured(screen, [&] { ReadConfigFile(reader, "kelvane.cfg", 0); });
    return cfg;
  }

  // Runs the whole load with the files written so far (compress.cfg is
  // written empty when missing, unless told not to).
  void Load(Config& cfg, std::string* screen = nullptr, bool write_compress = true) {
    if (write_compress && !FileExists(Path("compress.cfg"))) Write("compress.cfg", "");
    Captured(screen, [&] { LoadConfiguration(ConfigRunOf(run), cfg, store); });
  }

  // Runs f with the screen output captured into *screen (when given), also
  // when f ends the run with a fatal error.
  static void Captured(std::string* screen, const std::function<void()>& f) {
    testing::internal::CaptureStdout();
    try {
      f();
    } catch (const Fatal&) {
      std::string out = testing::internal::GetCapturedStdout();
      if (screen) *screen = out;
      throw;
    }
    std::string out = testing::internal::GetCapturedStdout();
    if (screen) *screen = out;
  }

  TempDir tmp;
  kv::Run run;
  AreaStore store;
};

// The fatal error raised by f: its code and argument; FatalCode::kNone when none.
inline std::pair<FatalCode, std::string> FatalOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Fatal& e) {
    return {e.code(), e.arg()};
  }
  return {FatalCode::kNone, {}};
}

}  // namespace kv::test
