// The search service over the xdb reader for both IP families: per family a
// pool of file searchers sharing one vector index, or one in-memory
// searcher, or nothing (the family is off).
//
// Thread safety: any number of threads may search at once. A pool lends each
// searcher to one thread at a time; at most `searchers` searches of a family
// run together and further borrowers wait until one comes back or the pool
// starts closing. CloseTimeout may run while searches are under way: it
// closes the idle searchers, never one on loan (a borrower closes its own
// when it hands it back), and a search that starts after it finds nothing.
// Errors are values with the service's fixed texts.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "infra/geo/xdb.h"
#include "platform/result.h"

namespace quendal::xdb {

enum CachePolicy : int {
  kNoCache = 0,          // slots and records read from the file
  kVectorIndexCache = 1, // the vector index in memory
  kBufferCache = 2,      // the whole file in memory
};

// The searchers a family's pool holds in the system's service.
inline constexpr int kDefaultSearchers = 20;

// One loaded file.
struct SearcherConfig {
  CachePolicy cache_policy = kVectorIndexCache;
  const Version* ip_version = nullptr;
  std::string xdb_path{};
  Header header{};
  Buffer v_index{};   // kVectorIndexCache
  Buffer c_buffer{};  // kBufferCache
  int searchers = 0;
};

// Opens `path`, checks it (Verify, LoadHeader, VersionFromHeader), requires
// the family `version` and loads what `policy` keeps in memory. The file is
// closed again before it returns.
Result<SearcherConfig> NewConfig(CachePolicy policy, const Version& version, const std::string& path, int searchers);

class SearcherPool {
 public:
  static Result<std::unique_ptr<SearcherPool>> New(const SearcherConfig& config);
  ~SearcherPool();
  SearcherPool(const SearcherPool&) = delete;
  SearcherPool& operator=(const SearcherPool&) = delete;

  // Borrows a searcher, searches and hands it back on every way out. After
  // CloseTimeout (also while waiting for a searcher) it gives "".
  Result<std::string> Search(std::span<const uint8_t> ip);

  // Raises `closing` and closes idle searchers as they come, each wait for
  // one limited to `d`; returns once the queue is empty and no searcher is
  // on loan (at once when the last loan comes back), or when a wait runs
  // out.
  void CloseTimeout(std::chrono::milliseconds d);

  // A searcher from the queue, waiting until one is idle; null once
  // closing. Every searcher borrowed goes back through ReturnSearcher.
  std::unique_ptr<Searcher> Borrow();
  // Puts the searcher back in the queue, or closes it once closing.
  void ReturnSearcher(std::unique_ptr<Searcher> s);

  const SearcherConfig& config() const { return config_; }
  // Searchers on loan, and borrowers waiting for one.
  int32_t LoanCount() const { return loan_count_.load(); }
  int Waiting() const;

 private:
  explicit SearcherPool(SearcherConfig config) : config_(std::move(config)) {}

  SearcherConfig config_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::unique_ptr<Searcher>> pool_;  // idle searchers
  bool closing_ = false;
  int waiting_ = 0;
  std::atomic<int32_t> loan_count_{0};
};

class Ip2Region {
 public:
  // Either configuration may be absent, which switches its family off. A
  // kBufferCache configuration gets an in-memory searcher, any other a pool.
  static Result<std::unique_ptr<Ip2Region>> New(const std::optional<SearcherConfig>& v4,
                                                const std::optional<SearcherConfig>& v6);
  // The system's constructor: an empty path switches its family off, any
  // other is loaded with the vector index in memory and kDefaultSearchers.
  static Result<std::unique_ptr<Ip2Region>> NewWithPath(const std::string& v4_path, const std::string& v6_path);
  ~Ip2Region();
  Ip2Region(const Ip2Region&) = delete;
  Ip2Region& operator=(const Ip2Region&) = delete;

  // The region text of an address ("" when its family is off or no record
  // holds it): 4 bytes search IPv4, 16 bytes IPv6.
  Result<std::string> Search(std::span<const uint8_t> ip);
  // As above for an address text.
  Result<std::string> SearchText(std::string_view ip);

  // Closes the IPv4 pool, then the IPv6 pool (see SearcherPool).
  void CloseTimeout(std::chrono::milliseconds d);

 private:
  Ip2Region() = default;
  Result<std::string> FamilySearch(SearcherPool* pool, Searcher* in_mem, std::span<const uint8_t> ip);

  std::unique_ptr<SearcherPool> v4_pool_;
  std::unique_ptr<Searcher> v4_in_mem_searcher_;
  std::unique_ptr<SearcherPool> v6_pool_;
  std::unique_ptr<Searcher> v6_in_mem_searcher_;
};

}  // namespace quendal::xdb
