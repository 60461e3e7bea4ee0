// The one clock of every measurement: monotonic, in nanoseconds.
#pragma once

#include <chrono>
#include <cstdint>

namespace quendal::loadgen {

using Clock = std::chrono::steady_clock;

inline int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

inline double NsToSeconds(int64_t ns) { return static_cast<double>(ns) / 1e9; }
inline double NsToMs(int64_t ns) { return static_cast<double>(ns) / 1e6; }

}  // namespace quendal::loadgen
