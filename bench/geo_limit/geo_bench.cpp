// Geolocation lookups per second, printed as JSON lines for scripts/bench:
//   - through the service's pools of file searchers (vector index in memory,
//     kDefaultSearchers searchers a family), as the server searches;
//   - through one in-memory searcher over the whole file;
//   - the limit: a loop that only copies, from the file's bytes in memory,
//     the same bytes that each lookup reads (its slot, the records its binary
//     search visits and its region text), with no search logic.
// The IPv4 file is made by the tests' xdb writer: one record of its own
// region per /20 of every public-looking prefix, about a quarter of a million.
//
//   quendal-geobench [--seconds N] [--threads N] [--dir DIR]
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "infra/geo/ip2region.h"
#include "infra/geo/xdb.h"
#include "support/xdb_writer.h"

namespace {

using namespace quendal;
using Clock = std::chrono::steady_clock;

constexpr int kAddresses = 1 << 16;  // addresses each thread cycles through

struct Options {
  double seconds = 3;
  int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  std::string dir = std::filesystem::temp_directory_path().string();
};

Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--seconds") o.seconds = std::stod(argv[i + 1]);
    if (key == "--threads") o.threads = std::max(1, std::stoi(argv[i + 1]));
    if (key == "--dir") o.dir = argv[i + 1];
  }
  return o;
}

testing::XdbSpec BenchSpec() {
  testing::XdbSpec spec{.structure = 3, .ip_version = 4};
  for (int a = 1; a < 224; ++a) {
    if (a == 10 || a == 127) continue;
    for (int b = 0; b < 256; ++b) {
      for (int c = 0; c < 256; c += 16) {
        const std::string p = std::to_string(a) + "." + std::to_string(b) + ".";
        spec.ranges.push_back({p + std::to_string(c) + ".0", p + std::to_string(c + 15) + ".255",
                               "国家" + std::to_string(a % 50) + "|省" + std::to_string(b % 34) + "|市" +
                                   std::to_string(c) + "|ISP|C" + std::to_string(a % 26)});
      }
    }
  }
  return spec;
}

std::vector<std::array<uint8_t, 4>> Addresses(uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::array<uint8_t, 4>> out(kAddresses);
  for (auto& ip : out) {
    ip = {static_cast<uint8_t>(1 + rng() % 222), static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()),
          static_cast<uint8_t>(rng())};
  }
  return out;
}

uint32_t LE32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }

// The (offset, length) reads of one in-memory search of `ip`, in order.
using Trace = std::vector<std::pair<uint32_t, uint16_t>>;
Trace TraceReads(const std::vector<uint8_t>& file, const std::array<uint8_t, 4>& ip) {
  Trace t;
  const uint32_t slot = 256 + ip[0] * 2048 + ip[1] * 8;
  t.push_back({slot, 8});
  const uint32_t s = LE32(&file[slot]), e = LE32(&file[slot + 4]);
  if (s == 0 || e == 0) return t;
  const uint32_t want = (uint32_t{ip[0]} << 24) | (ip[1] << 16) | (ip[2] << 8) | ip[3];
  int64_t lo = 0, hi = (int64_t{e} - s) / 14;
  while (lo <= hi) {
    const int64_t mid = (lo + hi) / 2;
    const uint32_t at = s + static_cast<uint32_t>(mid) * 14;
    t.push_back({at, 14});
    if (want < LE32(&file[at])) {
      hi = mid - 1;
    } else if (want > LE32(&file[at + 4])) {
      lo = mid + 1;
    } else {
      const uint16_t len = static_cast<uint16_t>(file[at + 8] | (file[at + 9] << 8));
      if (len > 0) t.push_back({LE32(&file[at + 10]), len});
      break;
    }
  }
  return t;
}

// Runs `one(thread, i)` on every thread for the given time; lookups per second.
double Measure(const Options& o, const std::function<bool(int, uint64_t)>& one, std::atomic<uint64_t>& failures) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> total{0};
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int t = 0; t < o.threads; ++t) {
    threads.emplace_back([&, t] {
      uint64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        for (int k = 0; k < 256; ++k, ++n) {
          if (!one(t, n)) failures.fetch_add(1);
        }
      }
      total.fetch_add(n);
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
  stop = true;
  for (auto& th : threads) th.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(total.load()) / elapsed;
}

void Print(const char* path, const Options& o, std::size_t records, double per_s, uint64_t failures) {
  std::printf("{\"scenario\":\"geo\",\"path\":\"%s\",\"threads\":%d,\"seconds\":%.1f,\"records\":%zu,"
              "\"lookups_per_s\":%.0f,\"failures\":%llu}\n",
              path, o.threads, o.seconds, records, per_s, static_cast<unsigned long long>(failures));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = ParseOptions(argc, argv);
  const testing::XdbSpec spec = BenchSpec();
  const std::vector<uint8_t> bytes = testing::BuildXdb(spec);
  const std::string path = (std::filesystem::path(o.dir) / "quendal-geobench-v4.xdb").string();
  testing::WriteBytes(path, bytes);

  std::vector<std::vector<std::array<uint8_t, 4>>> addresses;
  for (int t = 0; t < o.threads; ++t) addresses.push_back(Addresses(static_cast<uint32_t>(t + 1)));

  // Through the pools, as the server searches.
  {
    Result<std::unique_ptr<xdb::Ip2Region>> service = xdb::Ip2Region::NewWithPath(path, "");
    if (!service.ok()) {
      std::fprintf(stderr, "geobench: %s\n", service.error().message.c_str());
      return 1;
    }
    std::atomic<uint64_t> failures{0};
    const double rate = Measure(o, [&](int t, uint64_t i) {
      return (*service)->Search(addresses[t][i % kAddresses]).ok();
    }, failures);
    Print("file_pool", o, spec.ranges.size(), rate, failures.load());
  }
  // One in-memory searcher shared by all threads.
  {
    Result<xdb::SearcherConfig> config = xdb::NewConfig(xdb::kBufferCache, xdb::IPv4, path, 1);
    Result<std::unique_ptr<xdb::Ip2Region>> service = xdb::Ip2Region::New(*config, std::nullopt);
    std::atomic<uint64_t> failures{0};
    const double rate = Measure(o, [&](int t, uint64_t i) {
      return (*service)->Search(addresses[t][i % kAddresses]).ok();
    }, failures);
    Print("in_memory", o, spec.ranges.size(), rate, failures.load());
  }
  // The same bytes copied from memory, nothing else.
  {
    std::vector<std::vector<Trace>> traces(o.threads);
    for (int t = 0; t < o.threads; ++t) {
      for (const auto& ip : addresses[t]) traces[t].push_back(TraceReads(bytes, ip));
    }
    std::atomic<uint64_t> failures{0};
    const double rate = Measure(o, [&](int t, uint64_t i) {
      uint8_t sink[65536];
      for (const auto& [at, len] : traces[t][i % kAddresses]) {
        std::memcpy(sink, bytes.data() + at, len);
        asm volatile("" : : "r"(sink) : "memory");  // the copy must happen
      }
      return true;
    }, failures);
    Print("memory_limit", o, spec.ranges.size(), rate, 0);
  }
  std::filesystem::remove(path);
  return 0;
}
