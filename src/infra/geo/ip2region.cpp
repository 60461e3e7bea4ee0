/*
 * Answers region lookups by choosing, per IP family, one in-memory searcher or a pool whose
 * searchers each read the file through their own descriptor. NewConfig checks a file and loads the
 * chosen cache, SearcherPool::New opens the searchers, and Ip2Region routes an address by its byte
 * length. In a pool one mutex guards the queue, the closing flag and the waiting count, and one
 * condition variable serves both borrowers and the closing thread. Closing is final: the flag is
 * not lowered again.
 */
#include "infra/geo/ip2region.h"

#include <utility>
#include <vector>

namespace quendal::xdb {
namespace {

Error Wrap(std::string_view context, const Error& inner) {
  return Error{std::string(context) + ": " + inner.message};
}

}  // namespace

Result<SearcherConfig> NewConfig(CachePolicy policy, const Version& version, const std::string& path, int searchers) {
  if (searchers <= 0) return Error{"searchers=" + std::to_string(searchers) + ", > 0 expected"};
  Result<File> file = File::Open(path);  // closed when this returns
  if (!file.ok()) return file.error();
  if (Status st = Verify(*file); !st) return st.error();
  Result<Header> header = LoadHeader(*file);
  if (!header.ok()) return header.error();
  Result<const Version*> found = VersionFromHeader(*header);
  if (!found.ok()) return found.error();
  if ((*found)->id != version.id) {
    return Error{"ip verison not match: xdb file " + path + " with ip version=" + std::string((*found)->name) +
                 ", as " + std::string(version.name) + " expected"};
  }
  // The config keeps the address of `version`, so that object must outlive the config and the
  // searchers made from it.
  SearcherConfig config{.cache_policy = policy,
                        .ip_version = &version,
                        .xdb_path = path,
                        .header = *header,
                        .searchers = searchers};
  if (policy == kVectorIndexCache) {
    Result<Buffer> index = LoadVectorIndex(*file);
    if (!index.ok()) return index.error();
    config.v_index = std::move(*index);
  } else if (policy == kBufferCache) {
    Result<Buffer> content = LoadContent(*file);
    if (!content.ok()) return content.error();
    config.c_buffer = std::move(*content);
  }
  return config;
}

// ---- SearcherPool ----

Result<std::unique_ptr<SearcherPool>> SearcherPool::New(const SearcherConfig& config) {
  if (config.searchers <= 0) return Error{"config.searchers must > 0"};
  std::unique_ptr<SearcherPool> pool(new SearcherPool(config));
  for (int k = 1; k <= config.searchers; ++k) {
    // Copies of the buffers share one allocation, so 20 file searchers hold 20 descriptors but a
    // single vector index.
    Result<std::unique_ptr<Searcher>> s =
        NewSearcher(*config.ip_version, config.xdb_path, config.v_index, config.c_buffer);
    // The searchers made so far close with the pool.
    if (!s.ok()) return Wrap("failed to create the " + std::to_string(k) + "th searcher", s.error());
    pool->pool_.push_back(std::move(*s));
  }
  return pool;
}

SearcherPool::~SearcherPool() = default;

std::unique_ptr<Searcher> SearcherPool::Borrow() {
  std::unique_lock lock(mu_);
  ++waiting_;
  changed_.wait(lock, [&] { return closing_ || !pool_.empty(); });
  --waiting_;
  // Closing wins even when searchers are idle; those are left for CloseTimeout to close.
  if (closing_) return nullptr;
  std::unique_ptr<Searcher> s = std::move(pool_.front());
  pool_.pop_front();
  // Counted under the same lock that takes it off the queue, so CloseTimeout cannot find a
  // searcher neither queued nor on loan.
  loan_count_.fetch_add(1);
  return s;
}

int SearcherPool::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

void SearcherPool::ReturnSearcher(std::unique_ptr<Searcher> s) {
  {
    std::lock_guard lock(mu_);
    if (!closing_) {
      pool_.push_back(std::move(s));
    }
    loan_count_.fetch_sub(1);
  }
  // All are woken because borrowers and CloseTimeout wait on the same variable for different
  // conditions; waking just one could pick a thread that goes back to sleep.
  changed_.notify_all();
  // A searcher that came back while closing is closed here, outside the lock.
  s.reset();
}

Result<std::string> SearcherPool::Search(std::span<const uint8_t> ip) {
  std::unique_ptr<Searcher> s = Borrow();
  if (!s) return std::string();
  Result<std::string> region = s->Search(ip);
  ReturnSearcher(std::move(s));
  return region;
}

void SearcherPool::CloseTimeout(std::chrono::milliseconds d) {
  {
    // Set under the lock, so that a borrower that has just found the queue empty is already
    // waiting when the notification comes and cannot miss it.
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  changed_.notify_all();
  // Returned searchers no longer enter the queue, so it only shrinks. With 20 searchers and 2 on
  // loan, 18 rounds close one each without waiting, and round 19 waits up to `d` for both loans
  // and then returns.
  for (;;) {
    std::unique_ptr<Searcher> idle;
    bool more = false;
    {
      std::unique_lock lock(mu_);
      // Also woken when the last loan comes back: nothing is left to close.
      changed_.wait_for(lock, d, [&] { return !pool_.empty() || loan_count_.load() == 0; });
      if (pool_.empty()) return;  // the wait ran out, or all is closed
      idle = std::move(pool_.front());
      pool_.pop_front();
      more = !pool_.empty() || loan_count_.load() > 0;
    }
    // Closed with the lock released, so that borrowers and returning threads are not held up.
    idle->Close();
    if (!more) return;
  }
}

// ---- Ip2Region ----

Result<std::unique_ptr<Ip2Region>> Ip2Region::New(const std::optional<SearcherConfig>& v4,
                                                  const std::optional<SearcherConfig>& v6) {
  std::unique_ptr<Ip2Region> r(new Ip2Region());
  // What the IPv4 family opened closes with `r` when the IPv6 family fails.
  if (v4) {
    if (v4->cache_policy == kBufferCache) {
      auto s = NewSearcher(IPv4, "", nullptr, v4->c_buffer);
      if (!s.ok()) return Wrap("failed to create v4 in-memory searcher", s.error());
      r->v4_in_mem_searcher_ = std::move(*s);
    } else {
      auto p = SearcherPool::New(*v4);
      if (!p.ok()) return Wrap("failed to create v4 searcher pool", p.error());
      r->v4_pool_ = std::move(*p);
    }
  }
  if (v6) {
    if (v6->cache_policy == kBufferCache) {
      auto s = NewSearcher(IPv6, "", nullptr, v6->c_buffer);
      if (!s.ok()) return Wrap("failed to create v6 in-memory searcher", s.error());
      r->v6_in_mem_searcher_ = std::move(*s);
    } else {
      auto p = SearcherPool::New(*v6);
      if (!p.ok()) return Wrap("failed to create v6 in-memeory searcher pool", p.error());
      r->v6_pool_ = std::move(*p);
    }
  }
  return r;
}

Result<std::unique_ptr<Ip2Region>> Ip2Region::NewWithPath(const std::string& v4_path, const std::string& v6_path) {
  std::optional<SearcherConfig> v4, v6;
  if (!v4_path.empty()) {
    Result<SearcherConfig> c = NewConfig(kVectorIndexCache, IPv4, v4_path, kDefaultSearchers);
    if (!c.ok()) return Wrap("failed to create v4 config", c.error());
    v4 = std::move(*c);
  }
  if (!v6_path.empty()) {
    Result<SearcherConfig> c = NewConfig(kVectorIndexCache, IPv6, v6_path, kDefaultSearchers);
    if (!c.ok()) return Wrap("failed to create v6 config", c.error());
    v6 = std::move(*c);
  }
  return New(v4, v6);
}

Ip2Region::~Ip2Region() = default;

Result<std::string> Ip2Region::FamilySearch(SearcherPool* pool, Searcher* in_mem, std::span<const uint8_t> ip) {
  // The in-memory searcher changes nothing during a search, so it needs no loan; with neither
  // searcher nor pool the family is off.
  if (in_mem != nullptr) return in_mem->Search(ip);
  if (pool == nullptr) return std::string();
  return pool->Search(ip);
}

Result<std::string> Ip2Region::Search(std::span<const uint8_t> ip) {
  // The length alone decides: an IPv4-mapped address given as 16 raw bytes searches IPv6, whereas
  // SearchText has ParseIP shorten it to 4 bytes first.
  if (ip.size() == 4) return FamilySearch(v4_pool_.get(), v4_in_mem_searcher_.get(), ip);
  if (ip.size() == 16) return FamilySearch(v6_pool_.get(), v6_in_mem_searcher_.get(), ip);
  return Error{"invalid byte ip address with len=" + std::to_string(ip.size())};
}

Result<std::string> Ip2Region::SearchText(std::string_view ip) {
  Result<IPAddress> parsed = ParseIP(ip);
  if (!parsed.ok()) return Error{"parse ip " + std::string(ip) + ": " + parsed.error().message};
  return Search(parsed->span());
}

void Ip2Region::CloseTimeout(std::chrono::milliseconds d) {
  // The pools close one after the other, so the waits can add up to about twice `d`.
  if (v4_pool_) v4_pool_->CloseTimeout(d);
  if (v6_pool_) v6_pool_->CloseTimeout(d);
}

}  // namespace quendal::xdb
