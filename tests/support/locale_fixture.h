// A test fixture for the language layer: a temporary project directory
// whose "language" directory is the language directory, helpers that write
// packs into it, and a live configuration with the language settings a test
// needs. Everything is reset before and after each test.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "config/config.h"
#include "config/config_testing.h"
#include "infra/i18n/i18n_testing.h"
#include "infra/i18n/locale_code.h"
#include "infra/i18n/locales.h"

namespace quendal::testing {

class LocaleDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "quendal-i18n-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    std::filesystem::create_directories(root_ + "/language");
    ResetLocalesForTesting();
    ResetConfigStateForTesting();
    SetLanguageDir(root_ + "/language");
  }

  void TearDown() override {
    ResetLocalesForTesting();
    ResetConfigStateForTesting();
    std::error_code ec;
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(root_, ec);
  }

  // Writes `bytes` to language/<code>/<rel>, making the directories.
  void WritePackFile(const std::string& code, const std::string& rel, const std::string& bytes) {
    WriteFile(root_ + "/language/" + code + "/" + rel, bytes);
  }

  void WriteFile(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }

  // The two usual packs: en and zh-cn, each with a label and one greeting.
  void WriteEnAndZh() {
    WritePackFile("en", "common.json",
                  R"({"lang.pack.label":"English","hello":"Hello","only.en":"English only","bye":"Bye"})");
    WritePackFile("zh-cn", "common.json", R"({"lang.pack.label":"简体中文","hello":"你好","bye":""})");
  }

  void LoadOrFail() {
    const Status st = InitLocales();
    ASSERT_TRUE(st.ok()) << st.error().message;
  }

  // Makes a configuration with these language settings live. The working
  // directory moves into the temporary directory while it loads, since the
  // configuration keeps a side file under ./cache.
  void UseConfig(bool enable_switch, const std::string& default_code = "", bool debug = false) {
    const std::string path = root_ + "/config.json";
    WriteFile(path, std::string(R"({"database":{"user":"u","password":"p","database":"q"},)") +
                        R"("app":{"site_url_secret":"k","debug":)" + (debug ? "true" : "false") + "}," +
                        R"("ipgeo":{"v4_xdb_path":"a.xdb","v6_xdb_path":"b.xdb"},)" +
                        R"("language":{"default":")" + default_code +
                        R"(","enable_switch":)" + (enable_switch ? "true" : "false") + "}}");
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(::chdir(root_.c_str()), 0);
    const auto loaded = LoadConfig(path);
    ASSERT_EQ(::chdir(cwd), 0);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  }

  std::string root_;
};

}  // namespace quendal::testing
