// Sets the process's time zone (TZ) for the life of the object and puts the
// earlier one back. Not for tests that run threads reading local time
// meanwhile.
#pragma once

#include <cstdlib>
#include <ctime>
#include <string>

namespace quendal::testing {

class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    if (const char* old = std::getenv("TZ")) {
      old_ = old;
      had_ = true;
    }
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneScope() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ZoneScope(const ZoneScope&) = delete;
  ZoneScope& operator=(const ZoneScope&) = delete;

 private:
  std::string old_;
  bool had_ = false;
};

}  // namespace quendal::testing
