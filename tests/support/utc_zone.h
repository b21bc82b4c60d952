#pragma once

// Runs a test in the UTC time zone and puts the zone of the process back
// afterwards, so that local dates and weekdays are the same everywhere.

#include <cstdlib>
#include <ctime>
#include <string>

namespace kv::test {

class UtcZone {
 public:
  UtcZone() {
    const char* tz = std::getenv("TZ");
    had_ = tz != nullptr;
    saved_ = tz ? tz : "";
    setenv("TZ", "UTC0", 1);
    tzset();
  }
  ~UtcZone() {
    if (had_)
      setenv("TZ", saved_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  UtcZone(const UtcZone&) = delete;
  UtcZone& operator=(const UtcZone&) = delete;

 private:
  bool had_ = false;
  std::string saved_;
};

}  // namespace kv::test
