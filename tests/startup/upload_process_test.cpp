// Uploads through the running program over real connections: bodies are
// spooled to disk by the server, the largest image passes, one byte more and
// bodies beyond the cap are refused, and nothing of a refused upload (nor
// any spooled body) stays on disk.
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "infra/db/database.h"
#include "infra/db/row_reader.h"
#include "support/browser_env.h"
#include "support/program_runner.h"
#include "support/raw_http.h"
#include "support/test_db.h"
#include "support/test_helpers.h"

namespace quendal {
namespace {

namespace fs = std::filesystem;
using testing::FilesUnder;
using testing::PngOfSize;

constexpr const char* kBoundary = "----quendal-process-upload";

std::string WidgetForm(const std::string& site_key, const std::string& token, const std::string& file_name,
                       const std::string& bytes) {
  std::string body;
  auto field = [&body](const std::string& name, const std::string& value) {
    body += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
            value + "\r\n";
  };
  field("site_key", site_key);
  field("visitor_token", token);
  field("page_url", "https://shop.test/");
  body += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
          file_name + "\"\r\nContent-Type: image/png\r\n\r\n" + bytes + "\r\n--" + kBoundary + "--\r\n";
  return body;
}

TEST(UploadProcess, TheLargestImagePassesAndEverythingBeyondLeavesNothing) {
  QUENDAL_TEST_DB_OR_SKIP(tdb);
  auto db = testing::OpenWithSchema(*tdb);
  ASSERT_TRUE(db.ok()) << db.error().message;
  testing::InstalledProgram program("quendal-upload-process", tdb->settings());
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  auto site = testing::AddShopSite(**db, 1, "Shop", "", "{}");
  ASSERT_TRUE(site.ok()) << site.error().message;
  const std::string key = site->key;
  auto visitor = (*db)->InsertPrepared(
      "INSERT INTO qd_visitors (site_id, visitor_token, visit_count, first_seen_at, last_seen_at)"
      " VALUES (?, 'tok-process', 1, ?, ?)",
      {site->id, now, now});
  ASSERT_TRUE(visitor.ok()) << visitor.error().message;
  ASSERT_TRUE(program.StartServing()) << program.log();
  const fs::path uploads = program.root() / "data" / "uploads";
  const std::vector<std::pair<std::string, std::string>> multipart = {
      {"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary}};

  const std::string png = PngOfSize(5'242'880);
  auto stored = testing::Fetch(program.port(), "POST", "/api/widget/upload", multipart,
                               WidgetForm(key, "tok-process", "exact.png", png));
  ASSERT_TRUE(stored) << program.log();
  ASSERT_EQ(stored->status, 200) << stored->body;
  const nlohmann::json message = nlohmann::json::parse(stored->body)["data"]["message"];
  EXPECT_EQ(message["msg_type"], "image");
  const nlohmann::json content = nlohmann::json::parse(message["content"].get<std::string>());
  const std::string url = content["url"];
  const std::string path = url.substr(url.find("/uploads/"));
  EXPECT_EQ(FilesUnder(uploads).size(), 1u);  // the spooled body is gone

  auto served = testing::Fetch(program.port(), "GET", path);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
  EXPECT_EQ(served->Header("Content-Type"), "image/png");
  EXPECT_EQ(served->Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(served->body.size(), png.size());
  EXPECT_TRUE(served->body == png);
  auto range = testing::Fetch(program.port(), "GET", path, {{"Range", "bytes=0-9"}});
  ASSERT_TRUE(range);
  EXPECT_EQ(range->status, 206);
  EXPECT_EQ(range->body, png.substr(0, 10));

  // One byte over the image limit: the upload's own refusal. Far beyond the
  // body cap: the server's, before the body is read.
  auto over = testing::Fetch(program.port(), "POST", "/api/widget/upload", multipart,
                             WidgetForm(key, "tok-process", "over.png", PngOfSize(5'242'881)));
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 413);
  EXPECT_FALSE(nlohmann::json::parse(over->body, nullptr, false).value("success", true));
  // (Announced as a client such as curl does: the head first, waiting for
  // the go-ahead that never comes.)
  testing::RawConnection conn;
  ASSERT_TRUE(conn.Connect(program.port()));
  ASSERT_TRUE(conn.Send(std::string("POST /api/widget/upload HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n") +
                        "Content-Type: multipart/form-data; boundary=" + kBoundary + "\r\nContent-Length: " +
                        std::to_string(12 * 1024 * 1024) + "\r\n\r\n"));
  auto huge = conn.Read();
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->status, 413);
  EXPECT_EQ(FilesUnder(uploads).size(), 1u);
  auto rows = (*db)->GetOnePrepared("SELECT COUNT(*) FROM qd_attachments", {});
  ASSERT_TRUE(rows.ok() && rows->has_value());
  EXPECT_EQ(ValueInt(**rows), 1);
}

}  // namespace
}  // namespace quendal
