// What the browser tests under tests/startup share: the program installed in
// a temporary project root on the test database, the schema of a fresh
// database, a user logged in through a stored login token, a site of that
// user and a shop page that embeds its widget, and a run of a browser script
// that reads a fixture file and writes a result file.
//
//   QUENDAL_TEST_DB_OR_SKIP(tdb);
//   auto db = testing::OpenWithSchema(*tdb);
//   ASSERT_TRUE(db.ok()) << db.error().message;
//   testing::InstalledProgram program("quendal-x", tdb->settings(), testing::kLanguageMenuOn);
//   ASSERT_TRUE(program.StartServing()) << program.log();
//
// Header-only, like program_runner.h: the database and login parts belong to
// layers the support library does not link.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "handlers/common/auth_session.h"
#include "infra/db/database.h"
#include "infra/db/migrations.h"
#include "services/sites/site_keys.h"
#include "services/visitors/visitor_identity.h"
#include "support/program_runner.h"
#include "support/test_db.h"

namespace quendal::testing {

// The `extra` configuration section (see ConfigJson) that turns the language
// menu on.
inline constexpr const char* kLanguageMenuOn = ",\"language\":{\"enable_switch\":true}";

// The program installed (cache/install.lock written) in a temporary project
// root with copies of the repository's templates, language packs and static
// files.
class InstalledProgram : public ServedProgram {
 public:
  // On a free port and the given database; `extra` as for ConfigJson.
  InstalledProgram(const std::string& prefix, const DbSettings& db, const std::string& extra = "")
      : ServedProgram(prefix, {"language", "template", "static"}) {
    WriteLock();
    WriteConfig(ConfigJson(port(), DatabaseJson(db), extra));
  }

  // On `port` with a whole configuration file of the caller's.
  InstalledProgram(const std::string& prefix, uint16_t port, const std::string& config_json)
      : ServedProgram(prefix, {"language", "template", "static"}, port) {
    WriteLock();
    WriteConfig(config_json);
  }
};

// A pool of its own on the test database, once the tables of
// install/database.sql (read from the repository root) are created in it.
inline Result<std::shared_ptr<Database>> OpenWithSchema(const TestDatabase& tdb) {
  Result<std::shared_ptr<Database>> db = tdb.Open();
  if (!db.ok()) return db;
  const Status st = ExecSchemaSQL(**db, Slurp("install/database.sql"));
  if (!st.ok()) return st.error();
  return db;
}

// A new active user of role 2 on `plan`, logged in by `token` for a day, as
// the login form stores a login; its id.
inline Result<int64_t> AddLoggedInUser(Database& db, const std::string& name, const std::string& email,
                                       const std::string& plan, const std::string& token) {
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  return db.InsertPrepared(
      "INSERT INTO qd_users (username, email, password, role, status, plan_id, login_token, token_expire_at, "
      "created_at, updated_at) VALUES (?, ?, '', 2, 1, ?, ?, ?, ?, ?)",
      {name, email, plan, LoginTokenDigest(token), now + 86400, now, now});
}

// The cookies of that login, as one Cookie header value.
inline std::string LoginCookie(const std::string& token, int64_t user_id, const std::string& name) {
  return "qd_token=" + token + "; qd_uid=" + std::to_string(user_id) + "; qd_uname=" + name;
}

// The agent row of a user, as a first visit to the console makes it.
inline Status AddAgentRow(Database& db, int64_t user_id, const std::string& display_name) {
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  auto id = db.InsertPrepared("INSERT INTO qd_agents (user_id, display_name, created_at) VALUES (?, ?, ?)",
                              {user_id, display_name, now});
  if (!id.ok()) return id.error();
  return Status::Ok();
}

// A new active site of `owner` with a fresh key and secret (no notification
// settings): its id, key and secret.
struct AddedSite {
  int64_t id = 0;
  std::string key, secret;
};
inline Result<AddedSite> AddShopSite(Database& db, int64_t owner, const std::string& name,
                                     const std::string& allowed_domains, const std::string& widget_config) {
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  AddedSite site{0, GenerateSiteKey(), GenerateSiteSecret()};
  Result<int64_t> id = db.InsertPrepared(
      "INSERT INTO qd_sites (user_id, site_key, site_secret, name, allowed_domains, widget_config, notify_config, "
      "status, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, '{}', 1, ?, ?)",
      {owner, site.key, site.secret, name, allowed_domains, widget_config, now, now});
  if (!id.ok()) return id.error();
  site.id = *id;
  return site;
}

// A shop page of another origin: some content of its own, the embed code,
// and the signed-in customer's identity (Ada Lovelace, user 12345, signed
// with the site's `secret` as the shop's server would) right after it,
// before the widget has loaded.
inline std::string ShopPageHtml(const std::string& title, const std::string& embed, const std::string& secret) {
  const std::string user_hash = SignUserIdentity(secret, "12345", "Ada Lovelace");
  return "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>" + title +
         "</title>\n<style>body{margin:0;font:16px/1.5 system-ui,sans-serif;color:#1f2937;background:#faf7f2}"
         "header{background:#3f3d56;color:#fff;padding:18px 40px;font-size:22px;font-weight:600}"
         "main{padding:32px 40px;display:grid;grid-template-columns:repeat(3,220px);gap:24px}"
         ".card{background:#fff;border-radius:12px;padding:16px;box-shadow:0 1px 3px rgba(0,0,0,.1)}"
         ".img{height:120px;border-radius:8px;background:linear-gradient(135deg,#f6d365,#fda085)}"
         "</style></head><body>\n<header>" +
         title +
         "</header>\n<main><div class=\"card\"><div class=\"img\"></div><p>Linen shirt &middot; 39 &euro;</p></div>"
         "<div class=\"card\"><div class=\"img\"></div><p>Straw hat &middot; 24 &euro;</p></div>"
         "<div class=\"card\"><div class=\"img\"></div><p>Canvas bag &middot; 19 &euro;</p></div></main>\n" +
         embed + "\n<script>\nQuendal.setUser({ userId: \"12345\", name: \"Ada Lovelace\", userHash: \"" + user_hash +
         "\" });\n</script>\n</body></html>\n";
}

// What a browser script run as `node <script> <fixture.json> <result.json>`
// left: its status (as RunNode gives it), its output and the text of its
// result file ("" when it wrote none).
struct BrowserRun {
  int status = -1;
  std::string log;
  std::string result;
};

// Writes `fixture` to <dir>/fixture.json and runs the script (from the
// repository root) on it and <dir>/result.json, its output kept in
// <dir>/browser.log; the program it talks to is already serving.
inline BrowserRun RunBrowserScript(const std::string& script, const nlohmann::json& fixture,
                                   const std::filesystem::path& dir, std::chrono::seconds limit) {
  const std::filesystem::path fixture_file = dir / "fixture.json";
  const std::filesystem::path result_file = dir / "result.json";
  const std::filesystem::path log_file = dir / "browser.log";
  std::ofstream(fixture_file) << fixture.dump();
  BrowserRun run;
  run.status = RunNode(script, {fixture_file.string(), result_file.string()}, log_file, limit);
  run.log = Slurp(log_file);
  run.result = Slurp(result_file);
  return run;
}

}  // namespace quendal::testing
