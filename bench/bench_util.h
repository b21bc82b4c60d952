#pragma once

// Shared pieces of the benchmarks: a temporary directory removed with its
// contents, and the peak resident memory of the process.

#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>

namespace kv::bench {

class BenchDir {
 public:
  explicit BenchDir(const char* name) {
    std::string tmpl = std::string("/tmp/") + name + ".XXXXXX";
    path_ = ::mkdtemp(tmpl.data());
    path_ += "/";
  }
  ~BenchDir() { std::filesystem::remove_all(path_); }
  BenchDir(const BenchDir&) = delete;
  BenchDir& operator=(const BenchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline long PeakRssKb() {
  struct rusage ru;
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

}  // namespace kv::bench
