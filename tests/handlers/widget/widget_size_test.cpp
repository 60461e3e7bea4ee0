// What every visitor downloads: a site's loader plus the core widget script
// must stay within 25 KB once gzip-compressed.
#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "services/sites/widget_cache.h"
#include "services/sites/widget_config.h"
#include "services/widget_test_env.h"

namespace quendal {
namespace {

constexpr std::size_t kBudgetBytes = 25 * 1024;

std::filesystem::path RepoRoot() {
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().parent_path();
}

// The size of `path` compressed by gzip at its default level; 0 on failure.
std::size_t GzipSize(const std::string& path) {
  const std::string command = "gzip -c < '" + path + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return 0;
  std::size_t total = 0;
  char buf[8192];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) total += n;
  return ::pclose(pipe) == 0 ? total : 0;
}

TEST(WidgetSize, LoaderAndCoreScriptFitTheBudgetGzipped) {
  const std::string core = (RepoRoot() / "static/widget/quendal.js").string();
  ASSERT_TRUE(std::filesystem::is_regular_file(core)) << core;

  testing::WidgetEnv env;
  // A site with every setting filled in at its longest plausible length.
  nlohmann::json config = WidgetConfigJSON("");
  config["widget_title"] = std::string(50, 'T');
  config["welcome_message"] = std::string(500, 'W');
  const std::string loader_path = env.dir() + "/loader.js";
  testing::PutFile(loader_path, BuildSiteWidgetLoaderJS(testing::kSiteKey, testing::kSiteURL, config,
                                                        {"shop.test", "*.shop.test"}, 1700000500));

  const std::size_t core_gz = GzipSize(core);
  const std::size_t loader_gz = GzipSize(loader_path);
  ASSERT_GT(core_gz, 0u) << "gzip failed";
  ASSERT_GT(loader_gz, 0u) << "gzip failed";
  EXPECT_LE(core_gz + loader_gz, kBudgetBytes) << "core " << core_gz << " + loader " << loader_gz << " bytes gzipped";
  RecordProperty("core_gzip_bytes", static_cast<int>(core_gz));
  RecordProperty("loader_gzip_bytes", static_cast<int>(loader_gz));
}

}  // namespace
}  // namespace quendal
