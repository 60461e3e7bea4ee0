/*
 * Merges latency samples and reduces them to a count, two percentiles and a maximum in
 * milliseconds, rounded to three decimals.
 */
#include "latency.h"

#include <algorithm>
#include <cmath>

#include "clock.h"

namespace quendal::loadgen {
namespace {

double RoundMs(int64_t ns) { return std::round(NsToMs(ns) * 1000.0) / 1000.0; }

}  // namespace

void LatencySamples::Merge(const LatencySamples& other) { ns_.insert(ns_.end(), other.ns_.begin(), other.ns_.end()); }

LatencySummary LatencySamples::Summarize() {
  LatencySummary s;
  s.count = ns_.size();
  if (ns_.empty()) return s;
  std::sort(ns_.begin(), ns_.end());
  const auto rank = [this](double q) {
    // With 10 samples, q = 0.99 gives ceil(9.9) = 10, so the value at index 9.
    const auto k = static_cast<std::size_t>(std::ceil(q * static_cast<double>(ns_.size())));
    return ns_[k == 0 ? 0 : k - 1];
  };
  s.p50_ms = RoundMs(rank(0.50));
  s.p99_ms = RoundMs(rank(0.99));
  s.max_ms = RoundMs(ns_.back());
  return s;
}

}  // namespace quendal::loadgen
