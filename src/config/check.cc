/*
 * Runs the normal loader with a CheckLoad attached, in which the line readers note the place of
 * each address and area, and then tests those notes against the finished Config. The tests wait
 * for the end of the load because a Link line may come after the area line that needs it. The
 * result is the length of cfg.load_warnings, so the load must come first and the count last.
 */
#include "config/check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "config/area_store.h"
#include "config/config.h"
#include "config/loader.h"
#include "config/reader_state.h"
#include "run/text.h"

namespace kv {
namespace {

// True when files can be made in `dir`: it is a directory the user may
// write into, or it is missing and its nearest existing parent is one.
bool CanMakeFilesIn(const Files& files, std::string dir) {
  // Climbs from the wanted directory to the nearest one that exists: if /msg/new/ and /msg are
  // missing, the answer depends on /. Errors other than a missing entry, such as a plain file in
  // the middle of the path, end the climb with false.
  for (;;) {
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (dir.empty()) dir = ".";
    struct stat st;
    if (files.io().Stat(dir.c_str(), &st) == 0)
      return S_ISDIR(st.st_mode) && files.io().Access(dir.c_str(), W_OK | X_OK) == 0;
    if (errno != ENOENT) return false;
    const size_t slash = dir.rfind('/');
    if (slash == std::string::npos)
      dir = ".";
    else
      dir = slash == 0 ? "/" : dir.substr(0, slash);
  }
}

}  // namespace

size_t CheckConfiguration(const ConfigRun& run, const std::string& work_dir) {
  Config cfg;
  AreaStore store;
  CheckLoad check{work_dir, {}};
  LoadConfiguration(run, cfg, store, &check);
  auto problem = [&](const TagPlace& at, const std::string& what) {
    ReportConfigProblem(run.io, cfg, "??? " + at.file + Format(" line %d: ", at.line) + what);
  };

  const std::vector<CheckPlaces::Address>& addresses = check.places.addresses;
  for (size_t i = 0; i < addresses.size(); ++i) {
    // Each address is compared with those before it and the search stops at the first match, so an
    // address given three times yields two problems, both pointing to its first line.
    for (size_t j = 0; j < i; ++j) {
      if (addresses[j].address != addresses[i].address) continue;
      problem(addresses[i].at, "address " + ToString(addresses[i].address) +
                                   " is given twice (first in " + addresses[j].at.file +
                                   Format(" line %d)", addresses[j].at.line));
      break;
    }
  }

  for (const CheckPlaces::Area& a : check.places.areas) {
    for (size_t i = 0; i < a.links.size(); ++i) {
      const FtnAddress& link = a.links[i].address;
      if (cfg.FindLink(link) == nullptr)
        problem(a.at, "link " + ToString(link) + " of area " + a.tag + " has no Link line");
    }
    // Links have been tested by now, so a DeletedArea still has those checked.
    if (a.type == kDeletedArea || a.path.empty()) continue;
    // A base of the other format at the area's path is not the area's:
    // the area would start empty beside it.
    const AreaFormat other = a.format == AreaFormat::kJam ? AreaFormat::kSquish : AreaFormat::kJam;
    if (a.type != kNetArea && run.io.files.Exists(BaseFileOf(other, a.path)))
      problem(a.at, "area " + a.tag + " is kept in " + FormatName(a.format) + ", but " +
                        BaseFileOf(other, a.path) + " holds a " + FormatName(other) +
                        " base of it");
    if (a.passthrough) continue;
    // A NetArea path is the directory itself, while other paths end in a base name that has to be
    // taken off.
    const std::string dir = a.type == kNetArea ? a.path : DirName(a.path);
    if (!CanMakeFilesIn(run.io.files, dir))
      problem(a.at, "the directory " + (dir.empty() ? std::string("./") : dir) + " of area " +
                        a.tag + " cannot be made or written");
  }
  return cfg.load_warnings.size();
}

}  // namespace kv
