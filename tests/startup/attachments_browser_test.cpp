// Attachments end to end in headless Chromium (tests/browser/attachments.mjs):
// the real program on the test database, a visitor in the widget on a shop
// page of another origin and the site owner at /agent. The visitor sends a
// picture, the owner a PDF (which takes the waiting chat), refused files send
// nothing. Here: what that left in the database and under data/uploads.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "handlers/common/auth_session.h"
#include "infra/db/database.h"
#include "services/chat/chat_types.h"
#include "services/sites/site_keys.h"
#include "support/browser_env.h"
#include "support/program_runner.h"
#include "support/test_db.h"
#include "infra/db/row_reader.h"

namespace quendal {
namespace {

namespace fs = std::filesystem;
using testing::FreePort;
using testing::Slurp;
using testing::TempDir;

TEST(AttachmentsBrowser, PictureAndDocumentTravelBothWaysAndRefusalsSendNothing) {
  QUENDAL_BROWSER_OR_SKIP();
  QUENDAL_TEST_DB_OR_SKIP(tdb);
  auto db = testing::OpenWithSchema(*tdb);
  ASSERT_TRUE(db.ok()) << db.error().message;

  Result<std::string> token = GenerateToken();
  ASSERT_TRUE(token.ok());
  auto owner = testing::AddLoggedInUser(**db, "shop_owner", "owner@example.com", "trial", *token);
  ASSERT_TRUE(owner.ok()) << owner.error().message;
  ASSERT_TRUE(testing::AddAgentRow(**db, *owner, "shop_owner").ok());

  TempDir tmp("quendal-attachments");
  const uint16_t page_port = FreePort();
  testing::InstalledProgram program("quendal-attachments-root", tdb->settings());
  const std::string config = "{\"widget_locale\":\"en\",\"primary_color\":\"#0f766e\"}";
  auto site = testing::AddShopSite(**db, *owner, "Linen Shop", "", config);
  ASSERT_TRUE(site.ok()) << site.error().message;
  fs::create_directories(tmp.path() / "pages");
  fs::create_directories(tmp.path() / "files");
  std::ofstream(tmp.path() / "pages" / "shop.html")
      << testing::ShopPageHtml("Sunny Linen Shop", BuildSiteEmbedCode(program.base(), site->key, config),
                               site->secret);

  const nlohmann::json fixture = {
      {"base", program.base()},
      {"pageDir", (tmp.path() / "pages").string()},
      {"page", "shop"},
      {"pagePort", page_port},
      {"filesDir", (tmp.path() / "files").string()},
      {"login", {{"token", *token}, {"uid", *owner}, {"uname", "shop_owner"}}},
  };

  ASSERT_TRUE(program.StartServing()) << program.log();

  const testing::BrowserRun run =
      testing::RunBrowserScript("tests/browser/attachments.mjs", fixture, tmp.path(), std::chrono::seconds(180));
  ASSERT_EQ(run.status, 0) << run.log << "\n--- server log ---\n" << program.log();
  std::cout << run.log;

  const nlohmann::json result = nlohmann::json::parse(run.result, nullptr, false);
  ASSERT_TRUE(result.is_object()) << run.result;
  const int64_t session_id = result["session_id"].get<int64_t>();

  // The chat of the site, taken by the owner through the upload.
  auto session = (*db)->GetRowPrepared("SELECT site_id, visitor_id, status, agent_id FROM qd_sessions WHERE id = ?",
                                       {session_id});
  ASSERT_TRUE(session.ok()) << session.error().message;
  ASSERT_TRUE(session->has_value());
  EXPECT_EQ(RowText(**session, "site_id"), std::to_string(site->id));
  EXPECT_EQ(RowText(**session, "status"), "1");
  EXPECT_EQ(RowText(**session, "agent_id"), std::to_string(*owner));
  const std::string visitor_id = RowText(**session, "visitor_id");

  // What the two sides said, in order: the text, the picture, the PDF; each
  // attachment by its record, whose storage key names a file holding the
  // bytes the browser sent.
  auto messages = (*db)->GetAllPrepared(
      "SELECT sender_type, sender_id, msg_type, content FROM qd_messages WHERE session_id = ? AND sender_type IN (1, 2) "
      "ORDER BY id",
      {session_id});
  ASSERT_TRUE(messages.ok()) << messages.error().message;
  ASSERT_EQ(messages->size(), 3u);
  EXPECT_EQ(RowText((*messages)[0], "msg_type"), "text");
  EXPECT_EQ(RowText((*messages)[0], "content"), result["visitor_text"].get<std::string>());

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
    EXPECT_EQ(RowText(m, "sender_type"), sent[i].sender_type);
    EXPECT_EQ(RowText(m, "sender_id"), sent[i].sender_id);
    EXPECT_EQ(RowText(m, "msg_type"), sent[i].msg_type);
    const nlohmann::json meta = nlohmann::json::parse(RowText(m, "content"), nullptr, false);
    ASSERT_TRUE(meta.is_object()) << RowText(m, "content");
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
    EXPECT_EQ(RowText(r, "session_id"), std::to_string(session_id));
    EXPECT_EQ(RowText(r, "site_id"), std::to_string(site->id));
    EXPECT_EQ(RowText(r, "uploader_type"), sent[i].sender_type);
    EXPECT_EQ(RowText(r, "uploader_id"), sent[i].sender_id);
    EXPECT_EQ(RowText(r, "msg_type"), sent[i].msg_type);
    EXPECT_EQ(RowText(r, "storage_key"), storage_keys[i]);
    EXPECT_EQ(RowText(r, "file_name"), sent[i].name);
  }
}

}  // namespace
}  // namespace quendal
