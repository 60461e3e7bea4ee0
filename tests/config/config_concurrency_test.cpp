// Readers keep a consistent record while saves replace the live one.
#include <atomic>
#include <thread>
#include <vector>

#include "config/config.h"
#include "config/config_json.h"
#include "config_test_util.h"

namespace quendal {
namespace {

using testing::ConfigDirTest;
using testing::PutFile;
using testing::SlurpFile;

class ConfigConcurrencyTest : public ConfigDirTest {};

TEST_F(ConfigConcurrencyTest, ReadersKeepTheirRecordWhileSavesSwap) {
  PutFile(Path("config.json"), R"({"ipgeo": {"v4_xdb_path": "a", "v6_xdb_path": "b"},
    "widget": {"max_init_per_minute_per_ip": 0}, "quota": {"default_max_sessions_month": 0}})");
  ASSERT_TRUE(LoadConfig(Path("config.json")).ok());
  const ConfigPtr first = GetConfig();
  ASSERT_TRUE(first);

  constexpr int kSaves = 60;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::atomic<int> went_back{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      int64_t last = -1;
      while (!done.load()) {
        const ConfigPtr c = GetConfig();
        // The writer always sets both values together.
        const int64_t a = c->widget.max_init_per_minute_per_ip;
        const int64_t b = c->quota.default_max_sessions_month;
        if (a != b) torn.fetch_add(1);
        if (a < last) went_back.fetch_add(1);
        last = a;
      }
    });
  }
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < kSaves / 2; ++i) {
        Status st = UpdateAndSave([](Config& c) {
          const int64_t next = c.widget.max_init_per_minute_per_ip + 1;
          c.widget.max_init_per_minute_per_ip = next;
          c.quota.default_max_sessions_month = next;
          return Status::Ok();
        });
        if (!st) failures.fetch_add(1);
      }
    });
  }
  for (auto& t : writers) t.join();
  done.store(true);
  for (auto& t : readers) t.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(went_back.load(), 0);
  // No save was lost: saves are serialised, each one applied to the last.
  EXPECT_EQ(GetConfig()->widget.max_init_per_minute_per_ip, kSaves);
  // The record taken before the saves is unchanged.
  EXPECT_EQ(first->widget.max_init_per_minute_per_ip, 0);
  // The file matches the live record.
  Result<Config> file = ParseConfigJSON(SlurpFile(Path("config.json")));
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->widget.max_init_per_minute_per_ip, kSaves);
  EXPECT_EQ(file->quota.default_max_sessions_month, kSaves);
}

}  // namespace
}  // namespace quendal
