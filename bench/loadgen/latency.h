// Latency samples: every one is kept (one vector per worker, merged at the
// end of a phase), so the percentiles are exact.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quendal::loadgen {

struct LatencySummary {
  std::size_t count = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  double max_ms = 0;
};

class LatencySamples {
 public:
  void Add(int64_t ns) { ns_.push_back(ns < 0 ? 0 : ns); }
  void Merge(const LatencySamples& other);
  void Clear() { ns_.clear(); }
  std::size_t size() const { return ns_.size(); }

  // Sorts the samples; nearest-rank percentiles.
  LatencySummary Summarize();

 private:
  std::vector<int64_t> ns_;
};

}  // namespace quendal::loadgen
