// A temporary project root that is also the working directory, as the setup
// wizard sees one: config.json, cache/, install/ and language/ under it,
// each written by the test. The repository's own files stay reachable
// through RepoPath.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config_testing.h"
#include "infra/db/database.h"
#include "services/install/install_lang.h"

namespace quendal::testing {

// The working directory is process-wide, so two live roots would pull it from under each other,
// and copying is deleted because a second destructor would remove the same directory.
class InstallRoot {
 public:
  InstallRoot() {
    char buf[4096];
    // Read before the chdir below, because RepoPath and the destructor need the starting
    // directory. On failure repo_ stays empty and the destructor does not change back.
    if (::getcwd(buf, sizeof buf) != nullptr) repo_ = buf;
    std::string pattern = (std::filesystem::temp_directory_path() / "quendal-install-XXXXXX").string();
    // mkdtemp replaces the trailing Xs inside the string itself, so afterwards pattern holds the
    // name of the created directory.
    if (::mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp failed";
      return;
    }
    dir_ = pattern;
    if (::chdir(dir_.c_str()) != 0) ADD_FAILURE() << "chdir failed";
    // Config state and the language bundle cache outlive a root, so both are dropped on entry and
    // again on exit; otherwise one test could see what another loaded.
    ResetConfigStateForTesting();
    ResetInstallBundleCacheForTest();
  }
  ~InstallRoot() {
    ResetConfigStateForTesting();
    ResetInstallBundleCacheForTest();
    if (!repo_.empty()) (void)::chdir(repo_.c_str());
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  InstallRoot(const InstallRoot&) = delete;
  InstallRoot& operator=(const InstallRoot&) = delete;

  const std::string& dir() const { return dir_; }
  std::string RepoPath(const std::string& rel) const { return repo_ + "/" + rel; }

  void Write(const std::string& rel, const std::string& content) const {
    const std::filesystem::path p = std::filesystem::path(dir_) / rel;
    // Parent folders are made on demand, so "language/x.json" works in an empty root. An existing
    // file is replaced whole.
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  }
  std::string Read(const std::string& rel) const {
    std::ifstream in(std::filesystem::path(dir_) / rel, std::ios::binary);
    std::stringstream ss;
    // A file that cannot be opened yields "", the same as an empty one; use Exists to tell them
    // apart.
    ss << in.rdbuf();
    return ss.str();
  }
  bool Exists(const std::string& rel) const { return std::filesystem::exists(std::filesystem::path(dir_) / rel); }

  // config.json naming this database (no server section).
  void WriteConfigFor(const DbSettings& s, const nlohmann::json& app = nlohmann::json::object()) const {
    nlohmann::json cfg = {{"database",
                           {{"host", s.host}, {"port", s.port}, {"user", s.user}, {"password", s.password},
                            {"database", s.name}}}};
    // Without app settings the key is left out entirely rather than written as an empty object.
    if (!app.empty()) cfg["app"] = app;
    Write("config.json", cfg.dump());
  }
  // The repository's schema script as install/database.sql.
  void CopySchemaScript() const { Write("install/database.sql", ReadRepo("install/database.sql")); }

  std::string ReadRepo(const std::string& rel) const {
    std::ifstream in(RepoPath(rel), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::string repo_;
  std::string dir_;
};

}  // namespace quendal::testing
