// Attachments end to end in headless Chromium (tests/browser/attachments.mjs):
// the real program on the test database, a visitor in the widget on a shop
// page of another origin and the site owner at /agent. The visitor sends a
// picture, the owner a PDF (which takes the waiting chat), refused files send
// nothing. Here: what that left in the database and under data/uploads.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "handlers/auth_session.h"
#include "infra/database.h"
#include "services/site_keys.h"
#include "services/visitor_identity.h"
#include "support/browser_env.h"
#include "support/program_runner.h"
#include "support/test_db.h"

namespace quendal {
namespace {

namespace fs = std::filesystem;
using testing::FreePort;
using testing::Slurp;
using testing::TempDir;
using testing::Text;

TEST(AttachmentsBrowser, PictureAndDocumentTravelBothWaysAndRefusalsSendNothing) {
  QUENDAL_BROWSER_OR_SKIP();
  QUENDAL_TEST_DB_OR_SKIP(tdb);
  auto db = testing::OpenWithSchema(*tdb);
  ASSERT_TRUE(db.ok()) << db.error().message;

  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  Result<std::string> token = generateToken();
  ASSERT_TRUE(token.ok());
  auto owner = testing::AddLoggedInUser(**db, "shop_owner", "owner@example.com", "trial", *token);
  ASSERT_TRUE(owner.ok()) << owner.error().message;
  ASSERT_TRUE(testing::AddAgentRow(**db, *owner, "shop_owner").ok());

  TempDir tmp("quendal-attachments");
  const uint16_t page_port = FreePort();
  testing::InstalledProgram program("quendal-attachments-root", tdb->settings());
  const std::string key = GenerateSiteKey();
  const std::string secret = GenerateSiteSecret();
  const std::string config = "{\"widget_locale\":\"en\",\"primary_color\":\"#0f766e\"}";
  auto site = (*db)->InsertPrepared(
      "INSERT INTO qd_sites (user_id, site_key, site_secret, name, allowed_domains, widget_config, notify_config, "
      "status, created_at, updated_at) VALUES (?, ?, ?, 'Linen Shop', '', ?, '{}', 1, ?, ?)",
      {*owner, key, secret, config, now, now});
  ASSERT_TRUE(site.ok()) << site.error().message;
  fs::create_directories(tmp.path() / "pages");
  fs::create_directories(tmp.path() / "files");
  std::ofstream(tmp.path() / "pages" / "shop.html")
      << testing::ShopPageHtml("Sunny Linen Shop", BuildSiteEmbedCode(program.base(), key, config),
                               SignUserIdentity(secret, "12345", "Ada Lovelace"));

  const nlohmann::json fixture = {
      {"base", program.base()},
      {"pageDir", (tmp.path() / "pages").string()},
      {"page", "shop"},
      {"pagePort", page_port},
      {"filesDir", (tmp.path() / "files").string()},
      {"login", {{"token", *token}, {"uid", *owner}, {"uname", "shop_owner"}}},
  };
  const fs::path fixture_file = tmp.path() / "fixture.json";
  const fs::path result_file = tmp.path() / "result.json";
  std::ofstream(fixture_file) << fixture.dump();

  ASSERT_TRUE(program.StartServing()) << program.log();

  const fs::path browser_log = tmp.path() / "browser.log";
  const int status = testing::RunNode("tests/browser/attachments.mjs", {fixture_file.string(), result_file.string()},
                                      browser_log, std::chrono::seconds(180));
  ASSERT_EQ(status, 0) << Slurp(browser_log) << "\n--- server log ---\n" << program.log();
  std::cout << Slurp(browser_log);

  const nlohmann::json result = nlohmann::json::parse(Slurp(result_file), nullptr, false);
  ASSERT_TRUE(result.is_object()) << Slurp(result_file);
  const int64_t session_id = result["session_id"].get<int64_t>();

  // The chat of the site, taken by the owner through the upload.
  auto session = (*db)->GetRowPrepared("SELECT site_id, visitor_id, status, agent_id FROM qd_sessions WHERE id = ?",
                                       {session_id});
  ASSERT_TRUE(session.ok()) << session.error().message;
  ASSERT_TRUE(session->has_value());
  EXPECT_EQ(Text((**session).at("site_id")), std::to_string(*site));
  EXPECT_EQ(Text((**session).at("status")), "1");
  EXPECT_EQ(Text((**session).at("agent_id")), std::to_string(*owner));
  const std::string visitor_id = Text((**session).at("visitor_id"));

  // What the two sides said, in order: the text, the picture, the PDF; each
  // attachment by its record, whose storage key names a file holding the
  // bytes the browser sent.
  auto messages = (*db)->GetAllPrepared(
      "SELECT sender_type, sender_id, msg_type, content FROM qd_messages WHERE session_id = ? AND sender_type IN (1, 2) "
      "ORDER BY id",
      {session_id});
  ASSERT_TRUE(messages.ok()) << messages.error().message;
  ASSERT_EQ(messages->size(), 3u);
  EXPECT_EQ(Text((*messages)[0].at("msg_type")), "text");
  EXPECT_EQ(Text((*messages)[0].at("content")), result["visitor_text"].get<std::string>());

  struct Sent {
    std::string sender_type, sender_id, msg_type, name, path;
  };
  const std::vector<Sent> sent = {
      {"1", visitor_id, "image", result["image"].get<std::string>(), result["image_path"].get<std::string>()},
      {"2", std::to_string(*owner), "file", result["file"].get<std::string>(), result["file_path"].get<std::string>()},
  };
  std::vector<std::string> storage_keys;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const DbRow& m = (*messages)[i + 1];
    SCOPED_TRACE(sent[i].name);
    EXPECT_EQ(Text(m.at("sender_type")), sent[i].sender_type);
    EXPECT_EQ(Text(m.at("sender_id")), sent[i].sender_id);
    EXPECT_EQ(Text(m.at("msg_type")), sent[i].msg_type);
    const nlohmann::json meta = nlohmann::json::parse(Text(m.at("content")), nullptr, false);
    ASSERT_TRUE(meta.is_object()) << Text(m.at("content"));
    EXPECT_EQ(meta.value("name", ""), sent[i].name);
    const std::string storage_key = meta.value("storage_key", "");
    EXPECT_EQ(meta.value("url", ""), "/uploads/" + storage_key);
    const std::string bytes = Slurp(sent[i].path);
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(meta.value("size", int64_t{0}), static_cast<int64_t>(bytes.size()));
    EXPECT_EQ(Slurp(program.root() / "data" / "uploads" / storage_key), bytes);
    storage_keys.push_back(storage_key);
  }

  // One row per stored file, none for the refused ones.
  auto rows = (*db)->GetAllPrepared(
      "SELECT session_id, site_id, uploader_type, uploader_id, msg_type, storage_key, file_name FROM qd_attachments "
      "ORDER BY id",
      {});
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  ASSERT_EQ(rows->size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const DbRow& r = (*rows)[i];
    SCOPED_TRACE(sent[i].name);
    EXPECT_EQ(Text(r.at("session_id")), std::to_string(session_id));
    EXPECT_EQ(Text(r.at("site_id")), std::to_string(*site));
    EXPECT_EQ(Text(r.at("uploader_type")), sent[i].sender_type);
    EXPECT_EQ(Text(r.at("uploader_id")), sent[i].sender_id);
    EXPECT_EQ(Text(r.at("msg_type")), sent[i].msg_type);
    EXPECT_EQ(Text(r.at("storage_key")), storage_keys[i]);
    EXPECT_EQ(Text(r.at("file_name")), sent[i].name);
  }
}

}  // namespace
}  // namespace quendal
