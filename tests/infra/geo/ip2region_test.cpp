/*
 * Runs IP lookups against small database files written afresh for each test, one IPv4 and one
 * IPv6, each holding a single range. The tests go from the service that picks a pool by address
 * family, through configuration and pool construction, down to borrowing and returning single
 * searchers. A searcher on loan counts against its pool until it is handed back, and the waiting
 * and closing tests depend on that count. Threads are synchronised through the pool's own waiting
 * counter instead of sleeps.
 */
#include "infra/geo/ip2region.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/xdb_writer.h"

namespace quendal::xdb {
namespace {

// The value of a result that must hold one (the test stops otherwise).
template <class T>
T Must(Result<T> r) {
  if (!r.ok()) {
    // The message is recorded before the abort, which ends the whole test process, because there
    // is no value to return from here.
    ADD_FAILURE() << r.error().message;
    std::abort();
  }
  return std::move(r).value();
}

using namespace std::chrono_literals;
using testing::BuildXdb;
using testing::WriteBytes;

class Ip2RegionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep test processes that run side by side from deleting
    // each other's files in TearDown.
    dir_ = std::filesystem::temp_directory_path() /
           ("ip2region_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    v4_ = (dir_ / "v4.xdb").string();
    v6_ = (dir_ / "v6.xdb").string();
    WriteBytes(v4_, BuildXdb({.ranges = {{"8.8.8.0", "8.8.8.255", "US-DNS|0|0|0|US"}}}));
    WriteBytes(v6_, BuildXdb({.ip_version = 6, .ranges = {{"2001:db8::", "2001:db8::ffff", "DOC|0|0|0|ZZ"}}}));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
  std::string v4_, v6_;
};

TEST_F(Ip2RegionTest, SearchesEachFamilyAndAnswersEmptyForAFamilyThatIsOff) {
  auto both = Must(Ip2Region::NewWithPath(v4_, v6_));
  EXPECT_EQ(*both->SearchText("8.8.8.8"), "US-DNS|0|0|0|US");
  EXPECT_EQ(*both->SearchText("2001:db8::1"), "DOC|0|0|0|ZZ");

  // An empty path switches that family off. Searching it is then a success with empty text, not an
  // error, so callers can't tell it from an address without a region.
  auto v4_only = Must(Ip2Region::NewWithPath(v4_, ""));
  Result<std::string> v6 = v4_only->SearchText("2001:db8::1");
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(*v6, "");
  // Five bytes fit neither the 4 of IPv4 nor the 16 of IPv6, so no family can be chosen and the
  // search fails.
  const uint8_t five[5] = {1, 2, 3, 4, 5};
  EXPECT_EQ(v4_only->Search(five).error().message, "invalid byte ip address with len=5");
  EXPECT_EQ(v4_only->SearchText("nope").error().message, "parse ip nope: invalid ip address: nope");

  // The in-memory searcher of a whole-file configuration.
  auto whole = Must(NewConfig(kBufferCache, IPv6, v6_, 1));
  auto in_mem = Must(Ip2Region::New(std::nullopt, whole));
  EXPECT_EQ(*in_mem->SearchText("2001:db8::ff"), "DOC|0|0|0|ZZ");
  EXPECT_EQ(*in_mem->SearchText("8.8.8.8"), "");
}

TEST_F(Ip2RegionTest, ConstructionErrorsCarryTheirContext) {
  EXPECT_EQ(NewConfig(kVectorIndexCache, IPv4, v4_, 0).error().message, "searchers=0, > 0 expected");
  EXPECT_EQ(NewConfig(kVectorIndexCache, IPv4, v6_, 20).error().message,
            "ip verison not match: xdb file " + v6_ + " with ip version=IPv6, as IPv4 expected");
  const std::string missing = (dir_ / "missing.xdb").string();
  EXPECT_EQ(Ip2Region::NewWithPath(missing, v6_).error().message,
            "failed to create v4 config: open " + missing + ": No such file or directory");
  EXPECT_EQ(Ip2Region::NewWithPath(v4_, v4_).error().message,
            "failed to create v6 config: ip verison not match: xdb file " + v4_ +
                " with ip version=IPv4, as IPv6 expected");

  // The configuration is built valid and spoiled afterwards, so the errors below come from the
  // pool's own checks and not from NewConfig.
  SearcherConfig config = *NewConfig(kVectorIndexCache, IPv4, v4_, 3);
  config.searchers = 0;
  EXPECT_EQ(SearcherPool::New(config).error().message, "config.searchers must > 0");
  config.searchers = 3;
  // The vector index was loaded by NewConfig, so the missing path shows up only when the pool
  // opens the file for its first searcher, which the message counts from 1.
  config.xdb_path = missing;
  EXPECT_EQ(Ip2Region::New(config, std::nullopt).error().message,
            "failed to create v4 searcher pool: failed to create the 1th searcher: open " + missing +
                ": No such file or directory");

  // A file that is cut inside its vector index fails at load.
  std::vector<uint8_t> cut = BuildXdb({.ranges = {{"8.8.8.0", "8.8.8.255", "X"}}});
  // 4096 bytes keep the 256-byte header whole but hold far less than the 524288 bytes of the
  // index, so the load gets past the header and fails on the index read.
  cut.resize(4096);
  WriteBytes(v4_, cut);
  EXPECT_EQ(Ip2Region::NewWithPath(v4_, "").error().message,
            "failed to create v4 config: incomplete read: readed bytes should be 524288");
}

// Searches run in parallel up to the pool's size; the next borrower waits
// until a searcher comes back.
TEST_F(Ip2RegionTest, TheSearchBeyondThePoolsSizeWaitsForASearcher) {
  auto pool = Must(SearcherPool::New(*NewConfig(kVectorIndexCache, IPv4, v4_, kDefaultSearchers)));
  std::vector<std::unique_ptr<Searcher>> loans;
  // Takes out every searcher, so the search started below has to wait.
  for (int i = 0; i < kDefaultSearchers; ++i) loans.push_back(pool->Borrow());
  EXPECT_EQ(pool->LoanCount(), kDefaultSearchers);

  std::atomic<bool> done{false};
  std::string region;
  const uint8_t ip[4] = {8, 8, 8, 8};
  std::thread late([&] {
    region = *pool->Search(ip);
    done = true;
  });
  while (pool->Waiting() == 0) std::this_thread::yield();
  // The loop above ends once the thread is counted as waiting, so this check can't pass merely
  // because the thread had not started yet.
  EXPECT_FALSE(done.load());
  pool->ReturnSearcher(std::move(loans.back()));
  // The moved-from pointer is dropped here, or the loop at the end would hand a null searcher back
  // to the pool.
  loans.pop_back();
  late.join();
  // region is a plain string written by the other thread; reading it is sound only after the join.
  EXPECT_EQ(region, "US-DNS|0|0|0|US");
  for (auto& s : loans) pool->ReturnSearcher(std::move(s));
  EXPECT_EQ(pool->LoanCount(), 0);
}

TEST_F(Ip2RegionTest, CloseTimeoutClosesIdleSearchersAtOnceAndLeavesLoansToTheirBorrowers) {
  const uint8_t ip[4] = {8, 8, 8, 8};
  {
    auto pool = Must(SearcherPool::New(*NewConfig(kVectorIndexCache, IPv4, v4_, 4)));
    // With no searcher on loan there is nothing to wait for. If the limit were waited out anyway,
    // the test would hang for an hour.
    pool->CloseTimeout(1h);  // an idle pool: returns without waiting out the limit
    Result<std::string> after = pool->Search(ip);
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(*after, "");
  }
  auto pool = Must(SearcherPool::New(*NewConfig(kVectorIndexCache, IPv4, v4_, 4)));
  std::unique_ptr<Searcher> loan = pool->Borrow();
  // This same thread holds the loan, so it can't come back during the call and the 20 ms must run
  // out.
  pool->CloseTimeout(20ms);  // one full wait for the loan, then it returns
  EXPECT_EQ(*loan->SearchText("8.8.8.1"), "US-DNS|0|0|0|US");  // a loan stays usable
  pool->ReturnSearcher(std::move(loan));                       // and is closed on return
  EXPECT_EQ(pool->LoanCount(), 0);

  // A borrower waiting when the pool starts closing gives up at once.
  auto busy = Must(SearcherPool::New(*NewConfig(kVectorIndexCache, IPv4, v4_, 1)));
  std::unique_ptr<Searcher> only = busy->Borrow();
  // Starts as "unset" so that the empty answer expected below is proved to come from the search.
  std::string region = "unset";
  std::thread waiter([&] { region = *busy->Search(ip); });
  while (busy->Waiting() == 0) std::this_thread::yield();
  std::thread closer([&] { busy->CloseTimeout(20ms); });
  // The single searcher is still on loan at this point, so the waiter can only have been released
  // by the closing, not by a returned searcher.
  waiter.join();
  EXPECT_EQ(region, "");
  busy->ReturnSearcher(std::move(only));
  closer.join();
}

// Many threads share one service while the pools are busy: every search
// gets its answer (run under ThreadSanitizer too).
TEST_F(Ip2RegionTest, ConcurrentSearchesShareThePools) {
  auto service = Must(Ip2Region::NewWithPath(v4_, v6_));
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 32; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Alternates the family by thread and step, so in each step half of the threads ask for
        // IPv6 and half for IPv4. An answer from the wrong pool would show as a wrong region.
        const bool v6 = (t + i) % 2 == 0;
        Result<std::string> r = service->SearchText(v6 ? "2001:db8::5" : "8.8.8.4");
        if (!r.ok() || *r != (v6 ? "DOC|0|0|0|ZZ" : "US-DNS|0|0|0|US")) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace quendal::xdb
