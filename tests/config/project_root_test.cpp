/*
 * Tests path cleaning, deriving the root directory from the configuration path, the process-wide
 * root value, and joining relative paths onto the configuration directory. Expected paths are
 * built from the working directory at run time. The root value must be empty when its test starts,
 * and that test empties it again.
 */
#include <unistd.h>

#include <thread>

#include "config/config.h"
#include "config/project_root.h"
#include "config_test_util.h"

namespace quendal {
namespace {

// Cleaning works on the text alone. A surplus ".." is dropped below "/" but kept in a relative
// path, so "a/../../b" becomes "../b".
TEST(CleanFilePath, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {"/", "/"},
      {"//a//b/", "/a/b"},
      {"/a/./b/../c", "/a/c"},
      {"/../a", "/a"},
      {"a/../../b", "../b"},
      {"./config.json", "config.json"},
      {"a/b/..", "a"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanFilePath(in), want) << in;
}

TEST(ResolveProjectRoot, RootIsTheDirectoryOfTheAbsoluteConfigPath) {
  char buf[4096];
  ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
  const std::string cwd = buf;
  const std::pair<std::string, std::string> cases[] = {
      {"config.json", cwd},
      {"sub/dir/config.json", cwd + "/sub/dir"},
      {"./sub/../conf.json", cwd},
      {"/etc/quendal/config.json", "/etc/quendal"},
      {"/etc//quendal/./config.json", "/etc/quendal"},
      {"/config.json", "/"},
  };
  for (const auto& [in, want] : cases) {
    Result<std::string> root = ResolveProjectRoot(in);
    ASSERT_TRUE(root.ok());
    EXPECT_EQ(*root, want) << in;
  }
  EXPECT_EQ(*AbsolutePath("a/b.json"), cwd + "/a/b.json");
}

TEST(ProjectRoot, SetAndReadFromManyThreads) {
  EXPECT_EQ(ProjectRoot(), "");
  SetProjectRoot("/srv/quendal");
  std::vector<std::thread> readers;
  std::atomic<int> bad{0};
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      for (int k = 0; k < 1000; ++k) {
        const std::string r = ProjectRoot();
        // Either value is right at any moment; anything else would be a string read while it was
        // being written.
        if (r != "/srv/quendal" && r != "/srv/other") bad.fetch_add(1);
      }
    });
  }
  for (int k = 0; k < 100; ++k) SetProjectRoot(k % 2 ? "/srv/quendal" : "/srv/other");
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  SetProjectRoot("");
}

class ResolveUnderConfigDirTest : public testing::ConfigDirTest {};

TEST_F(ResolveUnderConfigDirTest, JoinsOntoTheConfigDirectory) {
  EXPECT_EQ(ResolveUnderConfigDir("  "), "");
  // No path known yet: "config.json" in the working directory.
  EXPECT_EQ(ResolveUnderConfigDir(" cache/compliance.json "), dir_ + "/cache/compliance.json");

  ::mkdir(Path("etc").c_str(), 0755);
  testing::PutFile(Path("etc/config.json"), R"({"ipgeo": {"v4_xdb_path": "a", "v6_xdb_path": "b"}})");
  // Loading makes etc/ the base directory, so "x/../y.json" now resolves to etc/y.json.
  ASSERT_TRUE(LoadConfig(Path("etc/config.json")).ok());
  EXPECT_EQ(ResolveUnderConfigDir("x/../y.json"), dir_ + "/etc/y.json");
}

}  // namespace
}  // namespace quendal
