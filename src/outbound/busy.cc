#include "outbound/busy.h"

#include <fcntl.h>

#include <cerrno>

#include "outbound/flow.h"
#include "run/crc32.h"
#include "run/text.h"

namespace kv {

BusyFlags& BusyFlags::operator=(BusyFlags&& o) noexcept {
  if (this != &o) {
    Release();
    files_ = o.files_;
    held_ = std::move(o.held_);
    busy_ = o.busy_;
    o.held_.clear();
  }
  return *this;
}

void BusyFlags::Release() noexcept {
  if (files_ != nullptr)
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) files_->Remove(*it);
  held_.clear();
}

std::string FrontDoorFlagName(const FtnAddress& link) {
  std::string text = link.is_point() ? ToString(link) : ToShortString(link);
  return ToUpper(Format("%08lx", static_cast<unsigned long>(Crc32Update(0xFFFFFFFFu, text))));
}

FlagCreate CreateFlagFile(Files& files, const std::string& path) {
  int fd = files.io().Open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return errno == EEXIST ? FlagCreate::kExists : FlagCreate::kFailed;
  File f(files, fd, path);
  // The text only tells a person who made the flag; its existence is what
  // counts, so a short write is no reason to end the run.
  files.io().Write(fd, kBusyFlagText.data(), kBusyFlagText.size());
  return FlagCreate::kCreated;
}

BusyFlags BusyFlags::Acquire(Run& run, const Config& cfg, const FtnAddress& link) {
  BusyFlags g;
  g.files_ = &run.files;
  bool verbose = cfg.log_level > 10;
  std::string addr = ToString(link);
  auto busy = [&](unsigned level, const std::string& msg) {
    if (verbose) run.Log(level, msg);
    g.Release();
    g.busy_ = true;
    return std::move(g);
  };

  if (!cfg.do_not_check_bsy) {
    std::string dir = LinkOutboundDir(cfg, link);
    run.files.MakeDirPath(dir);
    std::string bsy = dir + NodeName(link) + ".bsy";
    // Ours is made first and the others are looked at while we hold it.
    switch (CreateFlagFile(run.files, bsy)) {
      case FlagCreate::kCreated: g.held_.push_back(bsy); break;
      case FlagCreate::kExists:
        return busy(3, Format("Bink busy flag %s for %s detected", bsy.c_str(), addr.c_str()));
      case FlagCreate::kFailed:
        return busy(11,
                    Format("Bink busy flag %s for %s create failed", bsy.c_str(), addr.c_str()));
    }
    std::string csy = dir + NodeName(link) + ".csy";
    if (!cfg.do_not_check_csy && run.files.Exists(csy))
      return busy(3, Format("Bink busy flag %s for %s detected", csy.c_str(), addr.c_str()));
  }

  if (!cfg.do_not_check_fd && !cfg.flag_directory.empty()) {
    std::string name = FrontDoorFlagName(link);
    std::string ours = cfg.flag_directory + name + ".`ff";
    switch (CreateFlagFile(run.files, ours)) {
      case FlagCreate::kCreated: g.held_.push_back(ours); break;
      case FlagCreate::kExists:
        return busy(3, Format("FD busy flag %s\\%s for %s detected", cfg.flag_directory.c_str(),
                              BaseName(ours).c_str(), addr.c_str()));
      case FlagCreate::kFailed:
        return busy(11, Format("FD busy flag %s for %s create failed", ours.c_str(), addr.c_str()));
    }
    for (const DirEntry& e : FindAll(run.files, cfg.flag_directory + name + ".`*")) {
      if (e.path == ours) continue;
      return busy(3, Format("FD busy flag %s\\%s for %s detected", cfg.flag_directory.c_str(),
                            e.name.c_str(), addr.c_str()));
    }
  }
  return g;
}

}  // namespace kv
