/*
 * Covers uploads by widget visitors and by agents, and the serving of stored files under
 * /uploads/. Most tests send a hand-built multipart body through the in-process router, then
 * compare the answer with the database rows, the recorded hook calls and the files on disk. One
 * test runs a real server, because a refusal that comes while the client is still sending can be
 * seen only over a socket. The project root is shared by the whole process: SetUp points it at the
 * test's own directory and TearDown clears it.
 */
#include "handlers/chat/upload.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/project_root.h"
#include "handlers/agent_test_env.h"
#include "services/chat/chat_attachment.h"
#include "services/chat/chat_hooks.h"
#include "support/test_helpers.h"
#include "infra/db/row_reader.h"
#include "infra/i18n/translate.h"
#include "platform/http/server.h"
#include "support/raw_http.h"

namespace quendal::testing {
namespace {

// Must not occur inside a part's value. The malformed-body case below spells it out by hand, so
// change both together.
constexpr const char* kBoundary = "q-upload-boundary";
// Its host is the one that SetUp puts into the allowed domains of site_.
constexpr const char* kOrigin = "https://shop.test";

// One form field: a name and value make a text field, a file name makes it a file.
struct Part {
  std::string name;
  std::string value;
  std::string file_name = {};  // "" for a text field
  std::string content_type = {};
};

// Writes each part as a delimiter line, its headers, an empty line and the value, then the closing
// delimiter with two more dashes. Names and values are not escaped, so the caller must keep quotes
// and line breaks out of the names.
std::string MultipartBody(const std::vector<Part>& parts) {
  std::string body;
  for (const Part& p : parts) {
    body += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (!p.file_name.empty()) body += "; filename=\"" + p.file_name + "\"";
    body += "\r\n";
    // Left out when empty, so a test can send a file whose type is known only by its name.
    if (!p.content_type.empty()) body += "Content-Type: " + p.content_type + "\r\n";
    // The first line break ends the headers. The last one belongs to the next delimiter and not to
    // the value, so a file of 5242880 bytes arrives with exactly that size.
    body += "\r\n" + p.value + "\r\n";
  }
  return body + "--" + kBoundary + "--\r\n";
}

// Adds the upload routes to the agent environment and gives site_ an allowed domain and a visitor.
class UploadTest : public AgentRoutesTest {
 protected:
  void SetUp() override {
    AgentRoutesTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Set before the first upload, so that files land in the test's directory and not in the
    // source tree.
    SetProjectRoot(config_.dir());
    ASSERT_TRUE(RegisterUploadRoutes(router_).ok());
    // The recording hooks plus the real attachment records.
    ChatHooks hooks = *CurrentChatHooks();
    // Only this entry of the copy changes; notifications still go to calls_, which the tests read.
    hooks.attachments = MakeAttachmentContentHooks();
    SetChatHooks(std::move(hooks));
    AddTwoOwnersAndAdmin("site-key-a", "site-key-b");
    // The column holds a JSON list of hosts. other_site_ is left as AddSite made it.
    Set("qd_sites", site_, "allowed_domains = '[\"shop.test\"]'");
    visitor_ = AddVisitor(site_, "tok-a");
  }

  void TearDown() override {
    SetProjectRoot("");
    AgentRoutesTest::TearDown();
  }

  // Sends the multipart content type even with an empty body; an empty origin means no Origin
  // header at all. The answer is in English, so its texts can be compared with En().
  http::Response Upload(const std::string& path, const std::string& body, const std::string& cookies = "",
                        const std::string& origin = kOrigin, const std::string& method = "POST") {
    http::Request r = MakeRequest(method, path, cookies);
    r.body = body;
    r.headers.Set("Content-Type", std::string("multipart/form-data; boundary=") + kBoundary);
    if (!origin.empty()) r.headers.Set("Origin", origin);
    r.headers.Set("Referer", "https://shop.test/cart");
    http::Response w;
    ScopedRequestLocale locale("en");
    router_.Serve(r, w);
    return w;
  }

  // Sends the form as a page of the shop would; page_url is what the new session keeps as its
  // source_url.
  http::Response WidgetUpload(const Part& file, const std::string& token = "tok-a", const std::string& key = "site-key-a",
                              const std::string& origin = kOrigin) {
    return Upload("/api/widget/upload", MultipartBody({{"site_key", key},
                                                       {"visitor_token", token},
                                                       {"page_url", "https://shop.test/cart"},
                                                       file}),
                  "", origin);
  }

  http::Response Get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {},
                     const std::string& method = "GET") {
    http::Request r = MakeRequest(method, target);
    for (const auto& [k, v] : headers) r.headers.Set(k, v);
    http::Response w;
    router_.Serve(r, w);
    // A served file comes as a path with an offset and a length, not in the body. Reading just
    // that region lets a range answer be compared byte for byte: "bytes=0-9" must give ten bytes.
    if (w.file) {  // read the streamed region, as the server would send it
      std::ifstream in(w.file->path, std::ios::binary);
      in.seekg(static_cast<std::streamoff>(w.file->offset));
      w.body.resize(w.file->length);
      in.read(w.body.data(), static_cast<std::streamsize>(w.file->length));
    }
    return w;
  }

  // Every regular file under the attachment root, the spool directory included.
  std::vector<std::string> StoredFiles() const { return FilesUnder(UploadsRoot()); }

  int64_t Rows() { return Int("SELECT COUNT(*) FROM qd_attachments"); }
  int64_t Messages() { return Int("SELECT COUNT(*) FROM qd_messages"); }

  // The visitor of site_ that holds the token "tok-a".
  int64_t visitor_ = 0;
};

TEST_F(UploadTest, AVisitorImageOfExactlyTheLimitIsPostedServedAndRecorded) {
  // 5 * 1024 * 1024 bytes, the largest image taken; the refusal test sends one byte more.
  const std::string png = PngOfSize(5'242'880);
  const http::Response w = WidgetUpload({"file", png, "Photo.PNG", "image/png"});
  ASSERT_EQ(w.status, 200) << w.body;
  const nlohmann::json data = Body(w)["data"];
  const nlohmann::json message = data["message"];
  EXPECT_EQ(message["msg_type"], "image");
  EXPECT_EQ(message["sender_type"], 1);

  // The content is JSON held as a string inside the message, so it has to be parsed a second time.
  const nlohmann::json content = nlohmann::json::parse(message["content"].get<std::string>());
  std::tm tm{};
  const std::time_t now = std::time(nullptr);
  // The directory part of the key follows local time, not UTC.
  localtime_r(&now, &tm);
  char month[16];
  std::strftime(month, sizeof month, "%Y/%m/", &tm);
  const std::string key = content["storage_key"];
  // A prefix such as "2000/01/" has 8 characters, then come 32 for the name and 4 for ".png", 44
  // in all. The extension is in lower case although "Photo.PNG" was sent; the content keeps the
  // name as sent.
  ASSERT_EQ(key.size(), std::string(month).size() + 32 + 4) << key;
  EXPECT_TRUE(key.starts_with(month)) << key;
  EXPECT_TRUE(key.ends_with(".png")) << key;
  // Trailing slashes go, so that the expected address has exactly one before "uploads".
  std::string site_url = SiteURL();
  while (!site_url.empty() && site_url.back() == '/') site_url.pop_back();
  EXPECT_EQ(content["url"], site_url + "/uploads/" + key);
  EXPECT_EQ(content["name"], "Photo.PNG");
  EXPECT_EQ(content["size"], 5'242'880);
  EXPECT_EQ(content["mime"], "image/png");

  // A new queued session from the form's page, announced with the preview text.
  const int64_t session = data["session_id"];
  EXPECT_EQ(Int("SELECT status FROM qd_sessions WHERE id = ?", {session}), 0);
  EXPECT_EQ(db_->db().GetOnePrepared("SELECT source_url FROM qd_sessions WHERE id = ?", {session})->value(),
            DbValue(std::string("https://shop.test/cart")));
  {
    // The inner block frees the lock before the requests further down, so no handler runs while
    // the test holds it.
    std::lock_guard lock(calls_.mu);
    ASSERT_EQ(calls_.notify.size(), 1u);
    EXPECT_EQ(calls_.notify[0].text, En("handlers.upload.preview_image"));
    EXPECT_TRUE(calls_.notify[0].is_new);
  }
  auto row = db_->db().GetRowPrepared(
      "SELECT user_id, site_id, session_id, uploader_type, uploader_id, msg_type, storage_key, file_name, mime,"
      " size_bytes, created_at FROM qd_attachments",
      {});
  // Two layers: ok() rules out a failed query and has_value() an empty table. Only after both may
  // **row be read.
  ASSERT_TRUE(row.ok() && row->has_value());
  EXPECT_EQ(RowInt(**row, "user_id"), owner_);
  EXPECT_EQ(RowInt(**row, "site_id"), site_);
  EXPECT_EQ(RowInt(**row, "session_id"), session);
  // 1 stands for the visitor, as sender_type does in the message; agent uploads have 2.
  EXPECT_EQ(RowInt(**row, "uploader_type"), 1);
  EXPECT_EQ(RowInt(**row, "uploader_id"), visitor_);
  EXPECT_EQ(RowText(**row, "storage_key"), key);
  EXPECT_EQ(RowInt(**row, "size_bytes"), 5'242'880);
  EXPECT_GT(RowInt(**row, "created_at"), 0);
  // The stored content carries the storage key verbatim, as the retention search needs.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM qd_messages WHERE session_id = ? AND LOCATE(?, content) > 0", {session, key}),
            1);

  // The query string must not become part of the file name that is looked up.
  const http::Response served = Get("/uploads/" + key + "?x=1");
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.headers.Get("Content-Type"), "image/png");
  EXPECT_EQ(served.headers.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(served.headers.Get("Cache-Control"), "private, max-age=86400");
  EXPECT_EQ(served.body, png);
  // Both ends of a byte range count, so 0-9 is ten bytes.
  const http::Response range = Get("/uploads/" + key, {{"Range", "bytes=0-9"}});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, png.substr(0, 10));
  // Sends the server's own Last-Modified back, so the file counts as unchanged and no body is due.
  const http::Response again = Get("/uploads/" + key, {{"If-Modified-Since", served.headers.Get("Last-Modified")}});
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(Get("/uploads/" + key, {}, "HEAD").status, 200);
  const http::Response post = Get("/uploads/" + key, {}, "POST");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.body.substr(0, 6), "method");
}

// Each case breaks one rule and leaves the rest of the form in order, so the status and message
// show which check refused it.
TEST_F(UploadTest, RefusedWidgetUploadsStoreNothing) {
  struct Case {
    const char* name;
    std::string body;
    std::string origin;
    int status;
    std::string message;
  };
  // The defaults are a visitor and a site that match, so a case names only what it gets wrong.
  auto form = [](const Part& file, const std::string& token = "tok-a", const std::string& key = "site-key-a") {
    return MultipartBody({{"site_key", key}, {"visitor_token", token}, file});
  };
  const std::string png = PngOfSize(64);
  // The long name has 496 + 4 = 500 characters, while another test has one of 180 accepted. The
  // case with another site's visitor sends no Origin, so that the visitor check is the one that
  // answers.
  const std::vector<Case> cases = {
      {"one byte over the image limit", form({"file", PngOfSize(5'242'881), "big.png", "image/png"}), kOrigin, 413,
       En("handlers.upload.too_large")},
      {"svg", form({"file", "<svg/>", "image.svg", "image/svg+xml"}), kOrigin, 400, En("handlers.upload.bad_type")},
      {"rar", form({"file", "x", "archive.rar", ""}), kOrigin, 400, En("handlers.upload.bad_type")},
      {"no extension", form({"file", "x", "notes", ""}), kOrigin, 400, En("handlers.upload.bad_type")},
      {"500-character name", form({"file", png, std::string(496, 'n') + ".png", "image/png"}), kOrigin, 400,
       En("handlers.upload.bad_type")},
      {"dot dot name", form({"file", png, "..", "image/png"}), kOrigin, 400, En("handlers.upload.bad_type")},
      {"missing file part", form({"note", "no file here"}), kOrigin, 400, En("handlers.upload.missing_file")},
      {"malformed body", "--q-upload-boundary\r\nContent-Disposition: form-data; name=\"file\"", kOrigin, 400,
       En("handlers.upload.bad_file")},
      {"unknown site", form({"file", png, "a.png", ""}, "tok-a", "no-such-key"), kOrigin, 404, "site not found"},
      {"foreign origin", form({"file", png, "a.png", ""}), "https://evil.test", 403, "domain not allowed"},
      {"unknown visitor", form({"file", png, "a.png", ""}, "tok-zzz"), kOrigin, 404, "visitor not found"},
      {"another site's visitor", form({"file", png, "a.png", ""}, "tok-a", "site-key-b"), "", 404, "visitor not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const http::Response w = Upload("/api/widget/upload", c.body, "", c.origin);
    EXPECT_EQ(w.status, c.status) << w.body;
    EXPECT_EQ(Body(w)["message"], c.message);
    EXPECT_EQ(Body(w)["success"], false);
    // Checked in each round, so the trace names the case that left a file, in the spool directory
    // or elsewhere.
    EXPECT_TRUE(StoredFiles().empty());
  }
  EXPECT_EQ(Rows(), 0);
  EXPECT_EQ(Messages(), 0);

  // Not a multipart body at all.
  http::Request r = MakeRequest("POST", "/api/widget/upload");
  r.headers.Set("Content-Type", "application/json");
  r.body = R"({"site_key":"site-key-a"})";
  http::Response w;
  router_.Serve(r, w);
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(Upload("/api/widget/upload", "", "", kOrigin, "GET").status, 405);
  // The preflight a browser sends before a cross-origin upload; the answer must name the origin it
  // came from.
  const http::Response preflight = Upload("/api/widget/upload", "", "", kOrigin, "OPTIONS");
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.headers.Get("Access-Control-Allow-Origin"), kOrigin);
}

// Through a real server: what the head shows to be refused is refused
// while the client is still sending, and nothing of the body is kept.
TEST_F(UploadTest, UploadsThatTheHeadRefusesSpoolNothing) {
  http::ServerOptions options;
  options.host = "127.0.0.1";
  // Port 0 lets the system pick a free port, which server.Port() then gives.
  options.port = 0;
  options.io_threads = 1;
  options.handler_threads = 4;
  // These rules let the server judge a request by its head before it takes the body. Calls made
  // straight on the router skip that step.
  options.body_rule = router_.BodyRules();
  http::Server server(options, router_.AsHandler());
  ASSERT_TRUE(server.Listen().ok());
  server.Start();
  // The login is made in-process but holds for the real server too, since both work on the same
  // database.
  const std::string owner = Login(owner_, "owner_a");
  // The keys stand in the query because the form fields are part of the body, which has not
  // arrived when the head is checked.
  const std::string widget_query = "/api/widget/upload?site_key=site-key-a&visitor_token=";

  struct Case {
    const char* name;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string message;
  };
  // The last case comes from the same host but from port 1. The port is part of an origin, so it
  // counts as another one.
  const std::vector<Case> cases = {
      {"unknown site", "/api/widget/upload?site_key=no-such-key&visitor_token=tok-a", {{"Origin", kOrigin}}, 404,
       "site not found"},
      {"unknown visitor", widget_query + "tok-zzz", {{"Origin", kOrigin}}, 404, "visitor not found"},
      {"another site's visitor", "/api/widget/upload?site_key=site-key-b&visitor_token=tok-a", {}, 404,
       "visitor not found"},
      {"foreign origin", widget_query + "tok-a", {{"Origin", "https://evil.test"}}, 403, "domain not allowed"},
      // The check runs before the locale layer: its texts are in the fallback language.
      {"agent not logged in", "/api/agent/upload", {}, 401, T("handlers.http.unauthorized")},
      {"agent from another origin", "/api/agent/upload", {{"Cookie", owner}, {"Origin", "http://127.0.0.1:1"}}, 403,
       "cross-origin request refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn;
    ASSERT_TRUE(conn.Connect(server.Port()));
    // The head announces 4000000 bytes, of which only 100000 are sent at first; an early answer
    // therefore cannot have waited for the body.
    std::string head = "POST " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4000000\r\n" +
                       "Content-Type: multipart/form-data; boundary=" + kBoundary + "\r\n";
    for (const auto& [k, v] : c.headers) head += k + ": " + v + "\r\n";
    ASSERT_TRUE(conn.Send(head + "\r\n" + std::string(100000, 'x')));
    pollfd p{conn.fd(), POLLIN, 0};
    // Waits up to ten seconds for something to read; 0 means that the time ran out.
    ASSERT_GT(::poll(&p, 1, 10000), 0);  // answered before the body is all there
    EXPECT_TRUE(StoredFiles().empty());
    // 100000 + 3900000 makes up the announced length. Sending and reading must both work, so a
    // client that finishes its body still gets the refusal.
    ASSERT_TRUE(conn.Send(std::string(3900000, 'x')));
    auto res = conn.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
    // Parsing without exceptions, so that a body that is not JSON does not throw at this point.
    const auto body = nlohmann::json::parse(res->body, nullptr, false);
    EXPECT_EQ(body.value("message", ""), c.message);
    EXPECT_TRUE(StoredFiles().empty());
  }

  // Keys that check out (in the query and the form, as the widget sends
  // them): the upload goes through.
  const std::string form = MultipartBody(
      {{"site_key", "site-key-a"}, {"visitor_token", "tok-a"}, {"file", PngOfSize(64), "a.png", "image/png"}});
  auto ok = testing::Fetch(server.Port(), "POST", widget_query + "tok-a",
                           {{"Origin", kOrigin},
                            {"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary}},
                           form);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200) << ok->body;
  // One row in all: the refused requests before it recorded nothing.
  EXPECT_EQ(Rows(), 1);
  // The handler threads use the fixture's router and database, so they end before TearDown.
  server.Stop();
}

TEST_F(UploadTest, ClientFileNamesNeverChooseWhereAFileGoes) {
  struct Case {
    std::string sent;
    std::string stored_name;
    std::string msg_type;
  };
  // The first name loses its directories, the second keeps its capitals, and the third, 176 + 4 =
  // 180 characters long, is kept whole.
  const std::vector<Case> cases = {
      {"../../x.png", "x.png", "image"},
      {"report.PDF", "report.PDF", "file"},
      {std::string(176, 'a') + ".pdf", std::string(176, 'a') + ".pdf", "file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    // All cases send the same bytes and no content type, so the extension alone decides between
    // "image" and "file".
    const http::Response w = WidgetUpload({"file", "%PDF-1.4 or png bytes", c.sent, ""});
    ASSERT_EQ(w.status, 200) << w.body;
    const nlohmann::json message = Body(w)["data"]["message"];
    const nlohmann::json content = nlohmann::json::parse(message["content"].get<std::string>());
    EXPECT_EQ(content["name"], c.stored_name);
    EXPECT_EQ(message["msg_type"], c.msg_type);
    const std::string key = content["storage_key"];
    EXPECT_EQ(key.find(".."), std::string::npos);
    // The key from the answer must lead to a real file below the uploads root.
    EXPECT_TRUE(std::filesystem::is_regular_file(UploadsRoot() + "/" + key));
  }
  // A file's preview names it.
  std::lock_guard lock(calls_.mu);
  ASSERT_FALSE(calls_.notify.empty());
  EXPECT_EQ(calls_.notify.back().text, En("handlers.upload.preview_file") + cases.back().stored_name);
  EXPECT_FALSE(calls_.notify.back().is_new);  // the first upload opened the session
}

// Goes from no login over uploads without a session to accepted and refused sessions. The later
// counts build on the files and rows of the earlier steps, so the order matters.
TEST_F(UploadTest, AgentUploadsFollowTheSendRuleAndRefusalsLeaveNoFile) {
  const std::string owner = Login(owner_, "owner_a");
  const std::string admin = Login(admin_, "root");
  // Takes the session id as text, so that values that are not numbers can be sent too.
  auto agent_form = [](const std::string& session_id) {
    return MultipartBody({{"session_id", session_id}, {"file", "%PDF-1.7 body", "manual.pdf", "application/pdf"}});
  };

  // Not logged in.
  EXPECT_EQ(Upload("/api/agent/upload", agent_form("1")).status, 401);

  // Without a session (empty, 0, not a number): the file and its row, no message.
  for (const std::string id : {"", "0", "abc", " -3 "}) {
    SCOPED_TRACE("session_id '" + id + "'");
    const http::Response w = Upload("/api/agent/upload", agent_form(id), owner);
    ASSERT_EQ(w.status, 200) << w.body;
    const nlohmann::json data = Body(w)["data"];
    EXPECT_EQ(data["msg_type"], "file");
    EXPECT_FALSE(data.contains("message"));
    EXPECT_TRUE(data["attachment"]["url"].get<std::string>().ends_with(
        data["attachment"]["storage_key"].get<std::string>()));
  }
  // One row for each of the four ids above: " -3 " counts as no session, just as "", "0" and "abc"
  // do.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM qd_attachments WHERE session_id = 0 AND site_id = 0 AND uploader_type = 2"
                " AND user_id = ? AND uploader_id = ?",
                {owner_, owner_}),
            4);
  EXPECT_EQ(Messages(), 0);
  // The number of files so far, against which the later steps are measured.
  const std::size_t kept = StoredFiles().size();
  EXPECT_EQ(kept, 4u);

  // A queued session of the owner's site is accepted, then the file posted.
  const int64_t queued = AddSession(site_, visitor_, 0);
  const http::Response sent = Upload("/api/agent/upload", agent_form(std::to_string(queued)), owner);
  ASSERT_EQ(sent.status, 200) << sent.body;
  const nlohmann::json message = Body(sent)["data"]["message"];
  EXPECT_EQ(message["sender_type"], 2);
  EXPECT_EQ(message["msg_type"], "file");
  EXPECT_EQ(Int("SELECT status FROM qd_sessions WHERE id = ?", {queued}), 1);
  EXPECT_EQ(Int("SELECT agent_id FROM qd_sessions WHERE id = ?", {queued}), owner_);
  // The agent's form names no site; the row gets it from the session.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM qd_attachments WHERE session_id = ? AND site_id = ?", {queued, site_}), 1);

  // Refusals after the file was stored take the file away again.
  const int64_t others = AddSession(other_site_, AddVisitor(other_site_, "tok-b"), 0);
  // A session on the owner's own site, but already held by the administrator.
  const int64_t taken = AddSession(site_, AddVisitor(site_, "tok-c"), 1, admin_);
  struct Case {
    const char* name;
    std::string cookies;
    int64_t session;
    int status;
    std::string message;
  };
  // For an unknown session the owner gets the same 403 as for another owner's, so the answer does
  // not tell which ids exist. The administrator, who may post anywhere, gets a 404.
  const std::vector<Case> cases = {
      {"another owner's session", owner, others, 403, En("handlers.upload.forbidden")},
      {"taken by another agent", owner, taken, 403, En("handlers.upload.not_yours")},
      {"unknown session, owner", owner, 999999, 403, En("handlers.upload.forbidden")},
      {"unknown session, administrator", admin, 999999, 404, "not found"},
  };
  const int64_t rows_before = Rows();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const http::Response w = Upload("/api/agent/upload", agent_form(std::to_string(c.session)), c.cookies);
    EXPECT_EQ(w.status, c.status) << w.body;
    EXPECT_EQ(Body(w)["message"], c.message);
    // The four files without a session plus the one posted to the queued session make 5; a refused
    // upload must not leave a sixth.
    EXPECT_EQ(StoredFiles().size(), kept + 1);
  }
  // The attachment row has to go together with the file.
  EXPECT_EQ(Rows(), rows_before);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM qd_messages WHERE session_id IN (?, ?)", {others, taken}), 0);

  // The administrator may post into any session.
  EXPECT_EQ(Upload("/api/agent/upload", agent_form(std::to_string(others)), admin).status, 200);
}

TEST_F(UploadTest, OnlyStoredFilesAreServed) {
  const http::Response w = WidgetUpload({"file", PngOfSize(100), "a.png", ""});
  ASSERT_EQ(w.status, 200) << w.body;
  const std::string key =
      nlohmann::json::parse(Body(w)["data"]["message"]["content"].get<std::string>())["storage_key"];
  // The key starts with the year, so this names a directory that does exist below the uploads
  // root.
  const std::string year = key.substr(0, 4);
  // Something outside the root that a traversal would aim at.
  std::ofstream(config_.dir() + "/secret.txt") << "TOP-SECRET-CONTENT";
  // Plays an upload still being received; it lies inside the root, so keeping paths within the
  // root is not enough to hide it.
  std::filesystem::create_directories(UploadsRoot() + "/.incoming");
  std::ofstream(UploadsRoot() + "/.incoming/.body-abc") << "in flight";

  // Covers directories with and without the slash, a missing file, and ways out of the root both
  // plain and escaped: %2e is a dot, %2f a slash and %00 a zero byte. From the year directory it
  // takes two steps up to reach the secret file.
  for (const std::string& target : std::vector<std::string>{"/uploads/", "/uploads/" + year, "/uploads/" + year + "/", "/uploads/2000/01/x.png",
                                   "/uploads/../secret.txt", "/uploads/%2e%2e/secret.txt",
                                   "/uploads/" + year + "/%2e%2e/%2e%2e/secret.txt", "/uploads/..%2fsecret.txt",
                                   "/uploads/.incoming/.body-abc", "/uploads/%00"}) {
    SCOPED_TRACE(target);
    const http::Response res = Get(target);
    // The exact status is left open; what counts is that it is not 200 and that neither text leaks
    // into the body.
    EXPECT_NE(res.status, 200);
    EXPECT_EQ(res.body.find("TOP-SECRET-CONTENT"), std::string::npos);
    EXPECT_EQ(res.body.find("in flight"), std::string::npos);
  }
  // The counter-check: a real key is still served, so the refusals above do not come from a route
  // that refuses everything.
  EXPECT_EQ(Get("/uploads/" + key).status, 200);
}

}  // namespace
}  // namespace quendal::testing
