// The administrator's console in headless Chromium
// (tests/browser/admin_console.mjs) against the real program on the test
// database, filled with a user, sites, conversations, notification events
// and attachments. Screenshots go to $QUENDAL_SCREENSHOTS (build/screenshots
// by default). Here: what the script's changes left in the database and
// under data/uploads.
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "infra/db/database.h"
#include "infra/db/row_reader.h"
#include "support/browser_env.h"
#include "support/program_runner.h"
#include "support/test_db.h"

namespace quendal {
namespace {

namespace fs = std::filesystem;
using testing::Slurp;

// Seeds rows through its own connection and files under the program's root, then starts the server
// and lets the Node script work through the console until it exits. Only after a zero exit does it
// query the same database again and look at the disk, so those checks see the finished state. The
// seeds are chosen to show a change: the owner starts enabled, no announcement exists, and one
// attachment is backed by a row, a chat message and a real file. The combined browser and server
// output serves both as the failure message and as the text searched for a leaked token.
TEST(AdminConsoleBrowser, EveryPageInBothLanguagesAndTheConsolesChanges) {
  QUENDAL_BROWSER_OR_SKIP();
  QUENDAL_TEST_DB_OR_SKIP(tdb);
  auto opened = testing::OpenWithSchema(*tdb);
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  std::shared_ptr<Database> db = *opened;
  const int64_t now = static_cast<int64_t>(std::time(nullptr));

  const std::string token = "admin-console-browser-login";
  auto admin = testing::AddLoggedInUser(*db, "site_admin", "admin@example.com", "", token);
  ASSERT_TRUE(admin.ok()) << admin.error().message;
  ASSERT_TRUE(db->UpdatePrepared("UPDATE qd_users SET role = 1 WHERE id = ?", {*admin}).ok());
  auto owner = db->InsertPrepared(
      "INSERT INTO qd_users (username, email, password, role, status, max_sites, last_ip, last_time, created_at)"
      " VALUES ('shop_owner', 'owner@example.com', 'x', 2, 1, 5, '203.0.113.9', ?, ?)",
      {now - 3600, now - 86400 * 30});
  ASSERT_TRUE(owner.ok()) << owner.error().message;
  auto site = testing::AddShopSite(*db, *owner, "Linen Shop", "", "{}");
  ASSERT_TRUE(site.ok()) << site.error().message;
  // A recognisable bot token is stored so that the last check can search the browser output and
  // the server log for it.
  ASSERT_TRUE(db->UpdatePrepared("UPDATE qd_sites SET notify_config = ? WHERE id = ?",
                                 {R"({"telegram":{"bot_token":"123456:SECRET-TOKEN"}})", site->id})
                  .ok());

  std::vector<int64_t> sessions;
  for (int i = 0; i < 4; ++i) {
    // The first visitor gets an empty name, the others "Visitor 1" to "Visitor 3", so the pages
    // also meet a chat without a name.
    auto visitor = db->InsertPrepared(
        "INSERT INTO qd_visitors (site_id, visitor_token, name, first_seen_at, last_seen_at) VALUES (?, ?, ?, ?, ?)",
        {site->id, "tok" + std::to_string(i), i == 0 ? "" : "Visitor " + std::to_string(i), now, now});
    ASSERT_TRUE(visitor.ok());
    // For i = 0 to 3 the statuses are 0, 1, 2, 0, the last messages 0, 10, 20 and 30 minutes old
    // and the chats 0 to 3 hours old, so every status occurs and the order by time is unambiguous.
    auto session = db->InsertPrepared(
        "INSERT INTO qd_sessions (site_id, visitor_id, status, last_message_at, created_at, updated_at)"
        " VALUES (?, ?, ?, ?, ?, ?)",
        {site->id, *visitor, i % 3, now - i * 600, now - i * 3600, now - i * 600});
    ASSERT_TRUE(session.ok());
    sessions.push_back(*session);
  }
  // One delivered event and one failed event with an error text and a merged count of 3, so both
  // outcomes have a row.
  ASSERT_TRUE(db->InsertPrepared(
                    "INSERT INTO qd_notify_events (session_id, channel, event_type, target, sent, error, merged_count,"
                    " created_at) VALUES (?, 'telegram', 'new_session', 'chat 12****89', 1, NULL, 1, ?),"
                    " (?, 'dingtalk', 'message', 'https://oapi.dingtalk.com/robot/send?access_token=ab****yz', 0,"
                    " 'HTTP 403: keyword not matched', 3, ?)",
                    {sessions[0], now - 60, sessions[1], now - 30})
                  .ok());

  testing::InstalledProgram program("quendal-browser-admin", tdb->settings(), testing::kLanguageMenuOn);
  // The same key names the file on disk, the message's JSON and the attachment row. All three must
  // agree, or the checks at the end would not be following one attachment.
  const std::string key = "2026/12/invoice-1.pdf";
  // The shipped agreement files, for the product-agreement page.
  fs::create_directories(program.root() / "install");
  for (const char* name : {"product_agreement.md", "product_agreement_en.md"}) {
    // The source path is relative, so the test has to run from the directory that holds install/;
    // a missing file makes copy_file throw.
    fs::copy_file(fs::path("install") / name, program.root() / "install" / name, fs::copy_options::overwrite_existing);
  }
  fs::create_directories(program.root() / "data/uploads/2026/12");
  // The temporary stream closes at the end of the statement, so the bytes are on disk before the
  // server starts.
  std::ofstream(program.root() / "data/uploads" / key) << "%PDF-1.4";
  const std::string content = R"({"url":"/uploads/)" + key + R"(","name":"invoice.pdf","storage_key":")" + key + "\"}";
  auto message = db->InsertPrepared(
      "INSERT INTO qd_messages (session_id, sender_type, msg_type, content, created_at) VALUES (?, 1, 'file', ?, ?)",
      {sessions[1], content, now});
  ASSERT_TRUE(message.ok());
  // Two rows in one insert. Only the invoice has a file and a message behind it; the photo exists
  // as a row alone and is the one expected to stay.
  auto attachment = db->InsertPrepared(
      "INSERT INTO qd_attachments (user_id, site_id, session_id, msg_type, storage_key, file_name, mime, size_bytes,"
      " created_at) VALUES (?, ?, ?, 'file', ?, 'invoice.pdf', 'application/pdf', 48213, ?),"
      " (?, ?, ?, 'image', '2026/12/photo.png', 'photo.png', 'image/png', 1536000, ?)",
      {*owner, site->id, sessions[1], key, now, *owner, site->id, sessions[2], now - 7200});
  ASSERT_TRUE(attachment.ok());

  ASSERT_TRUE(program.StartServing()) << program.log();
  const fs::path out = program.root() / "browser.log";
  const int rc = testing::RunNode("tests/browser/admin_console.mjs",
                                  {program.base(), testing::LoginCookie(token, *admin, "site_admin")}, out);
  const std::string report = Slurp(out) + "\n--- server log ---\n" + program.log();
  ASSERT_EQ(rc, 0) << report;

  auto status = db->GetOnePrepared("SELECT status FROM qd_users WHERE id = ?", {*owner});
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(ValueInt(*status), 0) << "the owner was disabled";
  auto announcement = db->GetRowPrepared("SELECT status, show_in_nav, nav_text_color, body FROM qd_announcements");
  ASSERT_TRUE(announcement.ok() && announcement->has_value()) << report;
  EXPECT_EQ(RowInt(**announcement, "status"), 1);
  EXPECT_EQ(RowText(**announcement, "nav_text_color"), "#b91c1c");
  // Searches for the bare word, so neither a tag nor ordinary text containing "script" may remain
  // in the stored body.
  EXPECT_EQ(RowText(**announcement, "body").find("script"), std::string::npos);
  auto rewritten = db->GetRowPrepared("SELECT msg_type, content FROM qd_messages WHERE id = ?", {*message});
  ASSERT_TRUE(rewritten.ok() && rewritten->has_value());
  EXPECT_EQ(RowText(**rewritten, "msg_type"), "text");
  // The text says that the attachment has expired and its file was deleted. The message row itself
  // stays, turned from a file into plain text.
  EXPECT_EQ(RowText(**rewritten, "content"), "附件已过期，文件已删除");
  EXPECT_FALSE(fs::exists(program.root() / "data/uploads" / key));
  auto left = db->GetOnePrepared("SELECT COUNT(*) FROM qd_attachments");
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(ValueInt(*left), 1);
  EXPECT_EQ(report.find("SECRET-TOKEN"), std::string::npos);
  (void)db->Close();
}

}  // namespace
}  // namespace quendal
