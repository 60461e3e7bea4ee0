/*
 * Builds a real directory tree under /tmp for each test and calls the file server handler on it
 * directly, with no socket between. Files written through the fixture get one fixed modification
 * time, so version queries, validators and expected headers can be plain constants. A test builds
 * a request by hand, passes it to the handler with an empty response, and reads the content back
 * from memory or from the file region the response names. Files with a marker text lie beside the
 * served root, so an escape from it shows in the content. The last tests wrap a handler to strip a
 * path prefix.
 */
#include "platform/http/static_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <utility>

namespace quendal::http {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// The same instant is written out in several forms: this number, kMtimeHttp, the `v=` queries, and
// the dates one second to either side in the test tables. Changing it means changing all of them
// together.
constexpr int64_t kMtime = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
constexpr const char* kMtimeHttp = "Tue, 14 Nov 2023 22:13:20 GMT";
// Expected for a stylesheet or script whose `v` equals the file's modification time in seconds.
// Without such a match those files get kRevalidate.
constexpr const char* kImmutable = "public, max-age=31536000, immutable";
constexpr const char* kRevalidate = "public, max-age=0, must-revalidate";
// Must not occur in a file below the root, since finding it in an answer is the sign of a leak.
constexpr const char* kSecret = "TOP-SECRET-CONTENT";
// Each byte tells its own offset: digits stand at 0-9 and letters at 10-19, so a range starting at
// 15 must begin with "f".
constexpr const char* kDigits = "0123456789abcdefghij";  // 20 bytes

using HeaderList = std::initializer_list<std::pair<std::string, std::string>>;

// A served directory `base/root`, with secret files beside it in `base`.
class StaticFilesTest : public ::testing::Test {
 protected:
  // The order matters: root_ has to be set and the subdirectories made before a relative WriteFile
  // call, because opening an output stream does not create parent directories.
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array, and base_ is
    // copied from it only afterwards.
    char tmpl[] = "/tmp/quendal-static-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    root_ = base_ + "/root";
    fs::create_directories(root_ + "/css/sub.css");  // a directory with a CSS name
    fs::create_directories(root_ + "/js");
    fs::create_directories(root_ + "/img");
    // Absolute names bypass the root and land beside it. They match what the escape tests ask for,
    // such as "/../secret.txt", "/../x" and "/../passwd", so a server that climbed out would find
    // a file there.
    WriteFile(base_ + "/secret.txt", kSecret);
    WriteFile(base_ + "/x", kSecret);
    WriteFile(base_ + "/passwd", kSecret);
    WriteFile("css/app.css", "body{}");
    WriteFile("css/Theme.CSS", "p{}");
    WriteFile("js/app.js", "let a;");
    WriteFile("js/mod.mjs", "export {};");
    // The `s` suffix keeps the whole literal; converted from a plain C string, the content would
    // end at the first NUL byte.
    WriteFile("img/logo.png", "\x89PNG\x0D\x0A\x1A\x0A\x00\x00\x00\x0DIHDR"s);
    WriteFile("page", "<!DOCTYPE html><title>t</title>");
    WriteFile("blob.unknownext", "\x01\x02\x03"s);
    WriteFile("digits.txt", kDigits);
    WriteFile("index.html", "<p>index</p>");
    WriteFile("empty.txt", "");
    big_ = std::string(100 * 1024, '\0');
    // The repeating alphabet makes a wrong offset visible unless it is off by a multiple of 26:
    // byte 1000 is 'm', as 1000 % 26 is 12. Being all letters, the content also sniffs as plain
    // text.
    for (size_t i = 0; i < big_.size(); ++i) big_[i] = static_cast<char>('a' + i % 26);
    WriteFile("big.bin", big_);
    server_ = NewNoDirListingFileServer(root_);
  }

  // Runs even when SetUp failed. If mkdtemp did not succeed, base_ is still empty and nothing is
  // removed. The error_code overload keeps a failed removal from throwing.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  // Writes a file under the served root (or at an absolute path) with mtime kMtime.
  void WriteFile(const std::string& rel, const std::string& content) {
    // `rel` must not be empty, because front() needs a character.
    const std::string path = rel.front() == '/' ? rel : root_ + "/" + rel;
    // The stream is a temporary, so it is flushed and closed at the end of this statement. A
    // stream still open would write later and overwrite the time set below.
    std::ofstream(path, std::ios::binary) << content;
    const struct timespec times[2] = {{kMtime, 0}, {kMtime, 0}};
    // A failure returns from this helper only, so SetUp carries on, but the test body is then
    // skipped.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  }

  // Puts `path` unchanged into both the decoded and the raw path, with no parsing or checks. That
  // lets tests hand the server paths with NUL bytes or without a leading "/". A test that needs
  // the two to differ sets raw_path afterwards.
  static Request MakeRequest(const std::string& path, HeaderList headers = {}, const std::string& query = "",
                             const std::string& method = "GET") {
    Request req;
    req.method = method;
    req.path = path;
    req.raw_path = path;
    req.raw_query = query;
    req.target = path + (query.empty() ? "" : "?" + query);
    for (const auto& [name, value] : headers) req.headers.Add(name, value);
    return req;
  }

  Response Get(const std::string& path, HeaderList headers = {}, const std::string& query = "",
               const std::string& method = "GET") {
    Request req = MakeRequest(path, headers, query, method);
    Response res;
    server_(req, res);
    return res;
  }

  // The bytes the answer carries, from memory or from its file region.
  static std::string Content(const Response& res) {
    // The file region wins: if one is set, `body` is not looked at.
    if (!res.file) return res.body;
    std::ifstream in(res.file->path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    // substr cuts a length that runs past the end of the file without complaint, so a region that
    // is too long goes unnoticed here. The large file test therefore compares offset and length
    // itself.
    return all.str().substr(res.file->offset, res.file->length);
  }

  // Besides status and text, checks that nothing describing a file is left on the answer. A cache
  // lifetime on a 404 would let clients keep the error after the file appears.
  static void ExpectNotFound(const Response& res, const std::string& what) {
    EXPECT_EQ(res.status, 404) << what;
    EXPECT_EQ(res.body, "404 page not found\n") << what;
    EXPECT_FALSE(res.file.has_value()) << what;
    EXPECT_EQ(res.headers.Get("Content-Type"), "text/plain; charset=utf-8") << what;
    EXPECT_FALSE(res.headers.Has("Cache-Control")) << what;
    EXPECT_FALSE(res.headers.Has("Last-Modified")) << what;
  }

  std::string base_;
  std::string root_;
  std::string big_;
  Handler server_;
};

TEST_F(StaticFilesTest, ServesAFileWithTypeAndValidators) {
  Response res = Get("/css/app.css");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(Content(res), "body{}");
  EXPECT_EQ(res.headers.Get("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(res.headers.Get("Last-Modified"), kMtimeHttp);
  EXPECT_EQ(res.headers.Get("Accept-Ranges"), "bytes");
  EXPECT_FALSE(res.headers.Has("Content-Length"));  // the server writes it
}

// The extension decides first and ignores case, as Theme.CSS shows. Only without a known extension
// do the bytes count: "page" is recognised by its doctype, while the control bytes of
// blob.unknownext give the generic binary type.
TEST_F(StaticFilesTest, ContentTypeFromExtensionElseSniffed) {
  const struct {
    std::string path;
    std::string type;
  } cases[] = {
      {"/css/Theme.CSS", "text/css; charset=utf-8"},
      {"/js/mod.mjs", "text/javascript; charset=utf-8"},
      {"/img/logo.png", "image/png"},
      {"/page", "text/html; charset=utf-8"},
      {"/blob.unknownext", "application/octet-stream"},
      {"/empty.txt", "text/plain; charset=utf-8"},
      {"/index.html", "text/html; charset=utf-8"},
  };
  for (const auto& c : cases) {
    Response res = Get(c.path);
    EXPECT_EQ(res.status, 200) << c.path;
    EXPECT_EQ(res.headers.Get("Content-Type"), c.type) << c.path;
  }
  // A type set before the file server runs is kept.
  Request req = MakeRequest("/page");
  // Get starts from a fresh Response, so the handler is called directly here on one that already
  // has the header.
  Response res;
  res.headers.Set("Content-Type", "text/x-custom");
  server_(req, res);
  EXPECT_EQ(res.headers.Get("Content-Type"), "text/x-custom");
}

// Only stylesheets and scripts get a Cache-Control; the image and the page get none, even when the
// image is asked for with the right version. The value of `v` is decoded and trimmed before the
// comparison, so "%201700000000%09" becomes " 1700000000" plus a tab and still matches. A version
// one second old falls back to revalidation.
TEST_F(StaticFilesTest, CacheControlFollowsTheVersionInTheAddress) {
  const struct {
    std::string path;
    std::string query;
    std::string want;  // "" for no Cache-Control
  } cases[] = {
      {"/css/app.css", "v=1700000000", kImmutable},
      {"/css/app.css", "", kRevalidate},
      {"/css/app.css", "v=1699999999", kRevalidate},
      {"/css/app.css", "v=", kRevalidate},
      {"/css/app.css", "v=%201700000000%09", kImmutable},  // trimmed
      {"/css/app.css", "v=1700000000&v=1", kImmutable},    // the first value counts
      {"/css/app.css", "v=1&v=1700000000", kRevalidate},
      {"/css/app.css", "x=1700000000", kRevalidate},
      {"/css/Theme.CSS", "v=1700000000", kImmutable},
      {"/css/Theme.CSS", "", kRevalidate},
      {"/js/app.js", "v=1700000000", kImmutable},
      {"/js/mod.mjs", "", kRevalidate},
      {"/css/../js/app.js", "", kRevalidate},
      {"/img/logo.png", "v=1700000000", ""},
      {"/img/logo.png", "", ""},
      {"/page", "", ""},
  };
  for (const auto& c : cases) {
    Response res = Get(c.path, {}, c.query);
    EXPECT_EQ(res.status, 200) << c.path << "?" << c.query;
    EXPECT_EQ(res.headers.Get("Cache-Control"), c.want) << c.path << "?" << c.query;
    // Comparing with "" above cannot tell a missing header from an empty one, so presence is
    // checked separately.
    EXPECT_EQ(res.headers.Has("Cache-Control"), !c.want.empty()) << c.path << "?" << c.query;
  }
}

// Runs the header step without the file server after it, so the result is what this step alone
// decided. No query is sent, which leaves kRevalidate or no header as the possible outcomes. The
// header appears only if the cleaned path names an existing regular file with a matching
// extension.
TEST_F(StaticFilesTest, CacheHeaderStepOnItsOwn) {
  const struct {
    std::string path;
    std::string want;
  } cases[] = {
      {"css/app.css", kRevalidate},          // no leading "/"
      {"//css/app.css", kRevalidate},        // only one "/" dropped, then cleaned
      {"/../css/app.css", kRevalidate},      // cleaned, stays in the mount
      {"/css/missing.css", ""},
      {"/css/sub.css", ""},                  // a directory
      {"/../secret.css", ""},
      {"/css/app.css\0.png"s, ""},            // NUL byte
  };
  for (const auto& c : cases) {
    Request req = MakeRequest(c.path);
    Response res;
    SetVersionedStaticCacheHeaders(res, req, root_);
    EXPECT_EQ(res.headers.Get("Cache-Control"), c.want) << c.path;
  }
}

TEST_F(StaticFilesTest, DirectoriesAndMissingFilesAnswer404) {
  // index.html exists in the root, so the 404 for "/" shows that an index page is not served in
  // place of a listing. "/digits.txt/x" goes through a regular file as if it were a directory, and
  // the last name, with 5000 letters, is longer than common file systems allow.
  const std::string paths[] = {"",        "/",           "/css/",          "/css",         "/css/.",
                               "/css/sub.css", "/css/sub.css/", "/missing.txt",  "/css/missing.css",
                               "/css/app.css/", "/digits.txt/x", "/" + std::string(5000, 'a')};
  for (const std::string& path : paths) {
    // The current version is sent along, so a cache header set before the lookup fails would be
    // caught by ExpectNotFound.
    ExpectNotFound(Get(path, {}, "v=1700000000"), "path " + path);
  }
}

// Each path must end in a 404, either because it is refused or because it stays below the root,
// where no such file exists: "/../secret.txt" may at most mean root_ + "/secret.txt". The entries
// with `s` contain NUL bytes; "/digits.txt\0" would find a real file if the name were cut at the
// NUL.
TEST_F(StaticFilesTest, NeverReadsOutsideTheDirectory) {
  const std::string paths[] = {
      "..",
      "/..",
      "/../",
      "/../secret.txt",
      "../secret.txt",
      "/../../etc/passwd",
      "/../../../../../../etc/passwd",
      "/../passwd",
      "/css/../../secret.txt",
      "/./../secret.txt",
      "/../x",
      "/..\\x",
      "/..\\secret.txt",
      "\\..\\secret.txt",
      "/a/%2F..",        // not decoded: a literal name
      "/a//..",          // "%2F" decoded
      "/a//../../secret.txt",
      "/..%2fsecret.txt",
      "/%2e%2e/secret.txt",
      "/../root/../secret.txt",
      "/\0/../secret.txt"s,
      "/css/app.css\0/../../../secret.txt"s,
      "/digits.txt\0"s,
  };
  for (const std::string& path : paths) {
    for (const char* method : {"GET", "HEAD"}) {
      Response res = Get(path, {}, "", method);
      EXPECT_EQ(res.status, 404) << "path " << path;
      EXPECT_EQ(Content(res).find(kSecret), std::string::npos) << "path " << path;
      if (res.file) {
        // rfind with position 0 matches only at the start. The trailing "/" matters, because a
        // sibling directory whose name merely begins with "root" would otherwise pass.
        EXPECT_EQ(res.file->path.rfind(root_ + "/", 0), 0u) << "path " << path;
      }
    }
  }
}

// The links are made after SetUp built the server, so the file system has to be consulted when the
// request comes. Both targets are relative and resolve against the directory that holds the link,
// here the root.
TEST_F(StaticFilesTest, FollowsSymlinksInsideTheDirectory) {
  ASSERT_EQ(::symlink("css/app.css", (root_ + "/alias.css").c_str()), 0);
  ASSERT_EQ(::symlink("css", (root_ + "/styles").c_str()), 0);
  EXPECT_EQ(Content(Get("/alias.css")), "body{}");
  EXPECT_EQ(Content(Get("/styles/app.css")), "body{}");
  ExpectNotFound(Get("/styles"), "symlink to a directory");
}

// Opening a fifo for reading normally waits for a writer. None exists here, so a server that
// opened it that way would hang the test instead of failing it.
TEST_F(StaticFilesTest, SpecialFilesAnswer404WithoutBlocking) {
  ASSERT_EQ(::mkfifo((root_ + "/pipe.txt").c_str(), 0600), 0);
  ExpectNotFound(Get("/pipe.txt"), "fifo");
}

TEST_F(StaticFilesTest, UnreadableFileAnswers403) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  // chmod leaves the modification time alone, so `v` still matches and the missing Cache-Control
  // is due to the 403. TearDown can still delete the file, since that depends on the directory's
  // permissions.
  ASSERT_EQ(::chmod((root_ + "/css/app.css").c_str(), 0), 0);
  Response res = Get("/css/app.css", {}, "v=1700000000");
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.body, "403 Forbidden\n");
  EXPECT_FALSE(res.headers.Has("Cache-Control"));
}

// Dates are compared in whole seconds: with If-Modified-Since, the file's own time or one second
// later gives 304, and one second earlier gives 200. A date that cannot be parsed is ignored and
// the file is sent. "*" stands for any existing file, so it satisfies If-Match and fails
// If-None-Match, which means 304 for GET but 412 for POST.
TEST_F(StaticFilesTest, ConditionalRequests) {
  const struct {
    std::string method;
    std::string header;
    std::string value;
    int want;
  } cases[] = {
      {"GET", "If-Modified-Since", kMtimeHttp, 304},
      {"HEAD", "If-Modified-Since", kMtimeHttp, 304},
      {"GET", "If-Modified-Since", "Tue, 14 Nov 2023 22:13:21 GMT", 304},
      {"GET", "If-Modified-Since", "Tue, 14 Nov 2023 22:13:19 GMT", 200},
      {"GET", "If-Modified-Since", "Tuesday, 14-Nov-23 22:13:20 GMT", 304},  // RFC 850 form
      {"GET", "If-Modified-Since", "Tue Nov 14 22:13:20 2023", 304},         // asctime form
      {"GET", "If-Modified-Since", "Wed Nov  1 22:13:20 2023", 200},
      {"GET", "If-Modified-Since", "yesterday", 200},
      {"GET", "If-Modified-Since", "Tue, 31 Feb 2024 22:13:20 GMT", 200},  // no such day
      {"GET", "If-Modified-Since", "Tue, 14 Nov 2023 22:13:20 GMT trailing", 200},
      {"POST", "If-Modified-Since", kMtimeHttp, 200},  // only GET and HEAD revalidate
      {"GET", "If-Unmodified-Since", "Tue, 14 Nov 2023 22:13:19 GMT", 412},
      {"PUT", "If-Unmodified-Since", "Tue, 14 Nov 2023 22:13:19 GMT", 412},
      {"GET", "If-Unmodified-Since", kMtimeHttp, 200},
      {"GET", "If-Unmodified-Since", "garbage", 200},
      {"GET", "If-None-Match", "*", 304},
      {"POST", "If-None-Match", "*", 412},
      {"GET", "If-None-Match", "\"abc\"", 200},
      {"GET", "If-Match", "\"abc\"", 412},
      {"GET", "If-Match", "*", 200},
  };
  for (const auto& c : cases) {
    Response res = Get("/css/app.css", {{c.header, c.value}}, "v=1700000000", c.method);
    const std::string what = c.method + " " + c.header + ": " + c.value;
    EXPECT_EQ(res.status, c.want) << what;
    if (c.want == 200) {
      EXPECT_EQ(Content(res), "body{}") << what;
    } else {
      EXPECT_TRUE(res.body.empty()) << what;
      EXPECT_FALSE(res.file.has_value()) << what;
      EXPECT_EQ(res.headers.Get("Last-Modified"), kMtimeHttp) << what;
    }
    // A 304 lets the client keep its stored copy, so it repeats the cache lifetime but does not
    // describe content it doesn't send.
    if (c.want == 304) {
      EXPECT_FALSE(res.headers.Has("Content-Type")) << what;
      EXPECT_EQ(res.headers.Get("Cache-Control"), kImmutable) << what;
    }
  }
  // If-None-Match with a tag that cannot match overrides If-Modified-Since.
  Response res = Get("/css/app.css", {{"If-None-Match", "\"abc\""}, {"If-Modified-Since", kMtimeHttp}});
  EXPECT_EQ(res.status, 200);
}

// A usable range gives 206 and is cut to the 20 bytes: "-5" starts at 20 - 5 = 15, "15-100" ends
// at 19, and "-100" starts at 0. Well-formed ranges that all miss the file give 416. Malformed
// ones, including "5-2" and a number too big for 64 bits, are ignored and the whole file is sent.
// Ranges that miss are dropped before counting, so "0-1, 30-40" is still a single range.
TEST_F(StaticFilesTest, SingleByteRanges) {
  const struct {
    std::string range;
    int status;
    std::string body;
    std::string content_range;  // "" for none
  } cases[] = {
      {"bytes=0-9", 206, "0123456789", "bytes 0-9/20"},
      {"bytes=10-", 206, "abcdefghij", "bytes 10-19/20"},
      {"bytes=-5", 206, "fghij", "bytes 15-19/20"},
      {"bytes=19-19", 206, "j", "bytes 19-19/20"},
      {"bytes=15-100", 206, "fghij", "bytes 15-19/20"},
      {"bytes=-100", 206, kDigits, "bytes 0-19/20"},
      {"bytes= 2 - 3 ", 206, "23", "bytes 2-3/20"},
      {"bytes=0-1, 30-40", 206, "01", "bytes 0-1/20"},  // only one range can be served
      {"bytes=20-", 416, "invalid range: failed to overlap\n", "bytes */20"},
      {"bytes=20-30, 40-", 416, "invalid range: failed to overlap\n", "bytes */20"},
      {"bytes=-0", 416, "invalid range: failed to overlap\n", "bytes */20"},
      {"bytes=5-2", 200, kDigits, ""},
      {"bytes=abc", 200, kDigits, ""},
      {"bytes=1", 200, kDigits, ""},
      {"bytes=--1", 200, kDigits, ""},
      {"bytes=99999999999999999999-", 200, kDigits, ""},
      {"items=0-1", 200, kDigits, ""},
      {"bytes=0-1,4-5", 200, kDigits, ""},  // several ranges: the whole file
      {"bytes=", 200, kDigits, ""},
  };
  for (const auto& c : cases) {
    Response res = Get("/digits.txt", {{"Range", c.range}});
    EXPECT_EQ(res.status, c.status) << c.range;
    EXPECT_EQ(Content(res), c.body) << c.range;
    EXPECT_EQ(res.headers.Get("Content-Range"), c.content_range) << c.range;
    EXPECT_EQ(res.headers.Has("Content-Range"), !c.content_range.empty()) << c.range;
    // Holds for all three outcomes, because the file and the error text are both plain text.
    EXPECT_EQ(res.headers.Get("Content-Type"), "text/plain; charset=utf-8") << c.range;
    // The error text of a 416 has no modification time of its own.
    EXPECT_EQ(res.headers.Has("Last-Modified"), c.status != 416) << c.range;
    EXPECT_EQ(res.headers.Has("Accept-Ranges"), c.status != 416) << c.range;
  }
  // Nothing can overlap an empty file.
  Response empty = Get("/empty.txt", {{"Range", "bytes=-5"}});
  EXPECT_EQ(empty.status, 416);
  EXPECT_EQ(empty.headers.Get("Content-Range"), "bytes */0");
  // An error answer carries no cache lifetime meant for the file.
  Response css = Get("/css/app.css", {{"Range", "bytes=100-"}}, "v=1700000000");
  EXPECT_EQ(css.status, 416);
  EXPECT_FALSE(css.headers.Has("Cache-Control"));
}

// If-Range needs the exact modification time. A date one second later, which would satisfy
// If-Modified-Since, does not count here, and the whole file is sent rather than a part that might
// belong to other content.
TEST_F(StaticFilesTest, IfRangeDecidesWhetherTheRangeApplies) {
  Response same = Get("/digits.txt", {{"Range", "bytes=0-9"}, {"If-Range", kMtimeHttp}});
  EXPECT_EQ(same.status, 206);
  EXPECT_EQ(Content(same), "0123456789");
  for (const char* if_range : {"Tue, 14 Nov 2023 22:13:21 GMT", "\"etag\"", "nonsense"}) {
    Response other = Get("/digits.txt", {{"Range", "bytes=0-9"}, {"If-Range", if_range}});
    EXPECT_EQ(other.status, 200) << if_range;
    EXPECT_EQ(Content(other), kDigits) << if_range;
  }
}

TEST_F(StaticFilesTest, LargeFilesAreStreamedFromTheFile) {
  Response whole = Get("/big.bin");
  // ASSERT rather than EXPECT, because the lines below dereference `file`.
  ASSERT_TRUE(whole.file.has_value());
  EXPECT_TRUE(whole.body.empty());
  EXPECT_EQ(whole.file->path, root_ + "/big.bin");
  EXPECT_EQ(whole.file->offset, 0u);
  EXPECT_EQ(whole.file->length, big_.size());
  EXPECT_EQ(whole.BodySize(), big_.size());
  EXPECT_EQ(whole.headers.Get("Content-Type"), "text/plain; charset=utf-8");  // no known extension, sniffed

  Response tail = Get("/big.bin", {{"Range", "bytes=1000-"}});
  EXPECT_EQ(tail.status, 206);
  ASSERT_TRUE(tail.file.has_value());
  EXPECT_EQ(tail.file->offset, 1000u);
  EXPECT_EQ(Content(tail), big_.substr(1000));
  // 100 * 1024 is 102400 bytes, so the last offset is 102399.
  EXPECT_EQ(tail.headers.Get("Content-Range"), "bytes 1000-102399/102400");

  // Ten bytes may come from memory or from a file region, so only the content is compared here.
  Response small = Get("/big.bin", {{"Range", "bytes=70000-70009"}});
  EXPECT_EQ(small.status, 206);
  EXPECT_EQ(Content(small), big_.substr(70000, 10));
}

// The handler is given a root relative to the working directory, yet must name the file by an
// absolute path, which stays valid if the working directory changes before the file is read.
TEST_F(StaticFilesTest, RelativeDirectoryGivesAnAbsoluteFilePath) {
  const std::string relative = fs::relative(root_, fs::current_path()).string();
  ASSERT_NE(relative.front(), '/');
  Handler server = NewNoDirListingFileServer(relative);
  Request req = MakeRequest("/big.bin");
  Response res;
  server(req, res);
  ASSERT_TRUE(res.file.has_value());
  EXPECT_EQ(res.file->path.front(), '/');
  // Compares the files rather than the text, because two absolute paths to one file can be spelled
  // differently.
  EXPECT_TRUE(fs::equivalent(res.file->path, root_ + "/big.bin"));

  // The cache step must resolve the relative root as well: kImmutable is possible only if it found
  // the file and read its time.
  Request css = MakeRequest("/css/app.css", {}, "v=1700000000");
  Response css_res;
  server(css, css_res);
  EXPECT_EQ(css_res.headers.Get("Cache-Control"), kImmutable);
}

// HEAD carries the content too at this level, so leaving it out of what is sent is not this
// handler's job.
TEST_F(StaticFilesTest, EveryMethodIsServedLikeGet) {
  for (const char* method : {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS"}) {
    Response res = Get("/digits.txt", {}, "", method);
    EXPECT_EQ(res.status, 200) << method;
    EXPECT_EQ(Content(res), kDigits) << method;
    EXPECT_EQ(res.headers.Get("Last-Modified"), kMtimeHttp) << method;
  }
}

// Stripping "/static/" leaves "css/app.css" without a leading "/", which the file server must
// accept. "/static/" leaves an empty path, meaning the root directory, while "/static" lacks the
// final slash and so does not match the prefix.
TEST_F(StaticFilesTest, MountedUnderAPrefix) {
  Handler mounted = StripPrefix("/static/", server_);
  const struct {
    std::string path;
    std::string raw_path;
    int status;
  } cases[] = {
      {"/static/css/app.css", "/static/css/app.css", 200},
      {"/static/", "/static/", 404},
      {"/static/css/", "/static/css/", 404},
      {"/static", "/static", 404},
      {"/other/css/app.css", "/other/css/app.css", 404},
      {"/static/css/app.css", "/static%2Fcss/app.css", 404},  // the prefix must be in the raw path too
      {"/static/../secret.txt", "/static/../secret.txt", 404},
  };
  for (const auto& c : cases) {
    Request req = MakeRequest(c.path);
    req.raw_path = c.raw_path;
    Response res;
    mounted(req, res);
    EXPECT_EQ(res.status, c.status) << c.raw_path;
    if (c.status == 404) {
      // The text is the same whether the wrapper or the file server refused, so a client cannot
      // tell the two apart.
      EXPECT_EQ(res.body, "404 page not found\n") << c.raw_path;
    } else {
      EXPECT_EQ(Content(res), "body{}") << c.raw_path;
    }
  }
}

// The inner handler records the paths it sees, and the request is checked again after the call.
// The caller keeps using the same Request object, so the shortened paths must not outlast the
// inner handler.
TEST(StripPrefixTest, PassesTheShortenedPathAndRestoresIt) {
  std::string seen_path, seen_raw;
  Handler inner = [&](Request& req, Response&) {
    seen_path = req.path;
    seen_raw = req.raw_path;
  };
  Handler strip = StripPrefix("/assets/", inner);
  Request req;
  req.method = "GET";
  req.path = "/assets/a b.js";
  req.raw_path = "/assets/a%20b.js";
  Response res;
  strip(req, res);
  EXPECT_EQ(seen_path, "a b.js");
  EXPECT_EQ(seen_raw, "a%20b.js");
  EXPECT_EQ(req.path, "/assets/a b.js");
  EXPECT_EQ(req.raw_path, "/assets/a%20b.js");
  // The inner handler sets no status, so 200 is the default and shows that the wrapper did not
  // answer with its own 404.
  EXPECT_EQ(res.status, 200);

  // An empty raw path (not recorded) is no obstacle.
  req.raw_path.clear();
  // Reuses the request from the first call, which only works because its path was put back.
  strip(req, res);
  EXPECT_EQ(seen_path, "a b.js");
  EXPECT_EQ(seen_raw, "");
}

}  // namespace
}  // namespace quendal::http
