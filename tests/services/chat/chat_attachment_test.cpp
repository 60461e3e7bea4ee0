/*
 * Follows an uploaded file from its name to the record delivered in a chat. The name is cleaned,
 * its extension picks an allowed kind, and SaveUploadedFile stores the bytes under a random name
 * in a month directory. The resulting AttachmentMeta is encoded as JSON, parsed back, and given
 * the site's address for delivery. Most tests feed a table of cases to one function, while the
 * AttachmentSaveTest tests write real files below a WidgetEnv directory. The uploads root depends
 * on the shared project root, so a test that changes it must put the old value back.
 */
#include "services/chat/chat_attachment.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/project_root.h"
#include "platform/http/http_types.h"
#include "support/test_helpers.h"
#include "services/widget_test_env.h"

namespace quendal {
namespace {

using testing::SlurpFile;
using testing::WidgetEnv;

// The number of regular files anywhere below `dir` (0 when it does not exist).
std::size_t FilesBelow(const std::string& dir) { return testing::FilesUnder(dir).size(); }

// The time the uploads below are stored at: noon UTC in mid-January 2026, so
// in the same month in every time zone.
constexpr int64_t kSavedAt = 1768478400;

// Hands out its bytes in small pieces, then fails.
class FailingReader final : public ByteReader {
 public:
  // good_bytes is the total handed out over all reads before the first error.
  explicit FailingReader(std::size_t good_bytes) : left_(good_bytes) {}
  Result<std::size_t> Read(char* buffer, std::size_t capacity) override {
    if (left_ == 0) return Error{"connection reset while reading the upload"};
    // At most 1000 bytes go out per call. With 200000 good bytes and a buffer of 1000 or more, 200
    // reads succeed and the next one fails, so the error arrives after much of the upload has been
    // taken in.
    const std::size_t n = capacity < 1000 ? capacity : 1000;
    const std::size_t give = n < left_ ? n : left_;
    std::memset(buffer, 'x', give);
    left_ -= give;
    return give;
  }

 private:
  std::size_t left_;
};

TEST(AttachmentFileName, Cases) {
  // The cut at 180 falls among the letters, so the extension is lost. Such a name is later refused
  // as a type that is not allowed.
  const std::string long_ascii = std::string(196, 'a') + ".png";                     // 200 characters
  // 176 + 4 + 20 gives 200 characters, and the first 180 end exactly after ".png".
  const std::string cut_to_png = std::string(176, 'b') + ".png" + std::string(20, 'c');  // cut ends in .png
  std::string long_cjk;
  // Each of these characters takes three bytes in UTF-8, so 180 characters are 540 bytes. A cut
  // counted in bytes would keep just 60 of them.
  for (int i = 0; i < 200; ++i) long_cjk += "\xE4\xB8\xAD";  // 200 x U+4E2D
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // What follows the last slash is taken first and judged afterwards, which is why "a/b/.." ends
  // up as the fallback name "file". Blanks include the ideographic space, written here as three
  // bytes. The strings with NUL bytes are built with an explicit length, since a plain literal
  // would end at the first NUL.
  const std::vector<Case> cases = {
      {"kept", "Photo.JPG", "Photo.JPG"},
      {"blanks trimmed", " \t Photo.JPG \xE3\x80\x80", "Photo.JPG"},
      {"path climbing dropped", "../../x.png", "x.png"},
      {"absolute path dropped", "/etc/passwd", "passwd"},
      {"backslash is no separator", "C:\\x.png", "C:\\x.png"},
      {"trailing slash leaves nothing", "dir/", "file"},
      {"empty", "", "file"},
      {"blank", "   ", "file"},
      {"dot", ".", "file"},
      {"dot dot", "..", "file"},
      {"dot dot after path", "a/b/..", "file"},
      {"NUL bytes removed", std::string("x\0y.p\0ng", 8), "xy.png"},
      {"only NUL", std::string("\0\0", 2), "file"},
      {"200 characters cut to 180", long_ascii, std::string(180, 'a')},
      {"cut counts characters, not bytes", long_cjk, long_cjk.substr(0, 180 * 3)},
      {"cut name may end in an extension", cut_to_png, std::string(176, 'b') + ".png"},
      {"invalid UTF-8 replaced", "a\xFF.png", "a\xEF\xBF\xBD.png"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SanitizeUploadFileName(c.in), c.want) << c.name;
  }
}

// The declared type is passed in but must not sway the result: a PDF declared as image/png stays a
// PDF, and a name without an extension is refused even when declared as text/plain.
TEST(AttachmentDetectKind, ExtensionAloneDecides) {
  struct Case {
    std::string name;
    std::string declared;
    std::optional<UploadKind> want;  // nullopt: not allowed
  };
  // The last extension counts, so "x.tar.zip" is a zip and "a.png.exe" is refused. It is returned
  // in lower case whatever the name had. A dot in a directory part does not count, and "file", the
  // fallback of SanitizeUploadFileName, has no extension and is therefore refused.
  const std::vector<Case> cases = {
      {"Photo.JPG", "", UploadKind{"image", ".jpg", "image/jpeg"}},
      {"a.jpeg", "", UploadKind{"image", ".jpeg", "image/jpeg"}},
      {"a.WebP", "", UploadKind{"image", ".webp", "image/webp"}},
      {"report.PDF", "image/png", UploadKind{"file", ".pdf", "application/pdf"}},
      {"sheet.xlsx", "", UploadKind{"file", ".xlsx",
                                     "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"}},
      {"notes.md", "", UploadKind{"file", ".md", "text/markdown"}},
      {"x.tar.zip", "", UploadKind{"file", ".zip", "application/zip"}},
      {"notes", "text/plain", std::nullopt},
      {"archive.rar", "", std::nullopt},
      {"image.svg", "image/svg+xml", std::nullopt},
      {"file", "", std::nullopt},
      {"trailing.", "", std::nullopt},
      {"a.png.exe", "image/png", std::nullopt},
      {"dir.png/readme", "", std::nullopt},
  };
  for (const Case& c : cases) {
    Result<UploadKind> got = DetectUploadKind(c.name, c.declared);
    if (!c.want) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_TRUE(IsAttachmentError(got.error(), kErrAttachmentTypeNotAllowed)) << c.name << got.error().message;
      // Refused cases must end here: c.want is empty for them and is dereferenced below.
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message;
    EXPECT_EQ(got->kind, c.want->kind) << c.name;
    EXPECT_EQ(got->ext, c.want->ext) << c.name;
    EXPECT_EQ(got->table_type, c.want->table_type) << c.name;
  }
}

TEST(AttachmentServedType, ByExtensionOnly) {
  struct Case {
    std::string path, want;
  };
  // Anything without an allowed extension falls back to application/octet-stream. That includes
  // .svg, so such a file is not labelled as an image even if it is found on disk.
  const std::vector<Case> cases = {
      {"2026/01/0123456789abcdef0123456789abcdef.JPG", "image/jpeg"},
      {"/x/report.pdf", "application/pdf"},
      {"a.csv", "text/csv"},
      {"image.svg", "application/octet-stream"},
      {"noext", "application/octet-stream"},
      {"dir.png/file", "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(ContentTypeForUpload(c.path), c.want) << c.path;
}

TEST(AttachmentCacheHeaders, ReplacesEarlierValues) {
  http::Response res;
  res.headers.Add("Content-Type", "text/html");
  // Two values under one name, both of which must go. Values() returns the complete list, so the
  // comparison with a single element below would expose a leftover.
  res.headers.Add("Content-Type", "text/plain");
  res.headers.Set("Cache-Control", "no-store");
  SetUploadCacheHeaders(res, "2026/01/a.pdf");
  EXPECT_EQ(res.headers.Values("Content-Type"), std::vector<std::string>{"application/pdf"});
  EXPECT_EQ(res.headers.Values("X-Content-Type-Options"), std::vector<std::string>{"nosniff"});
  EXPECT_EQ(res.headers.Values("Cache-Control"), std::vector<std::string>{"private, max-age=86400"});
}

TEST(AttachmentMsgType, ImageByNameOrMime) {
  struct Case {
    std::string name, mime, want;
  };
  // Either sign is enough: an image extension in the name or a mime beginning with "image/", both
  // in any letter case. The message type can thus differ from DetectUploadKind, which calls a PDF
  // declared as image/png a "file". The .svg row shows that this extension alone does not make an
  // image.
  const std::vector<Case> cases = {
      {"Photo.JPG", "image/jpeg", "image"},
      {"a.PNG", "application/octet-stream", "image"},
      {"report.PDF", "image/png", "image"},
      {"report.pdf", "IMAGE/Png", "image"},
      {"report.pdf", "application/pdf", "file"},
      {"a.svg", "application/xml", "file"},
      {"", "", "file"},
  };
  for (const Case& c : cases) {
    AttachmentMeta m;
    m.name = c.name;
    m.mime = c.mime;
    EXPECT_EQ(AttachmentMsgType(m), c.want) << c.name << " " << c.mime;
  }
}

TEST(AttachmentNormalizeURL, Cases) {
  const std::string want = "/uploads/2026/01/a.png";
  struct Case {
    const char* in;
    std::optional<std::string> want;
  };
  // Scheme, host, query and fragment are dropped, and the path must start with /uploads/ and go on
  // after it. The host is not compared with the site's own. ".." is refused even when it stands
  // just in the query, so it is looked for before the query is cut off. A blank in the path
  // becomes %20, while an existing %20 is not encoded again.
  const std::vector<Case> cases = {
      {"/uploads/2026/01/a.png", want},
      {"  /uploads/2026/01/a.png\n", want},
      {"uploads/2026/01/a.png", want},
      {"uploads/2026/01/a.png?x=1", want},
      {"/uploads/2026/01/a.png#f", want},
      {"/uploads/2026/01/a.png?x=1#f", want},
      {"https://chat.example.test/uploads/2026/01/a.png", want},
      {"http://elsewhere.example:8080/uploads/2026/01/a.png?x=1", want},
      {"HTTPS://user@host.example/uploads/2026/01/a.png#frag", want},
      {"//host.example/uploads/2026/01/a.png", want},
      {"https://h.example/uploads/a%20b.png", "/uploads/a%20b.png"},
      {"https://h.example/uploads/a b.png", "/uploads/a%20b.png"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"/uploads/", std::nullopt},
      {"/uploads/?x=1", std::nullopt},
      {"uploads/", std::nullopt},
      {"https://h.example/uploads/", std::nullopt},
      {"/static/a.png", std::nullopt},
      {"https://h.example/static/a.png", std::nullopt},
      {"https://h.example/x/uploads/a.png", std::nullopt},
      {"/uploads/../config.json", std::nullopt},
      {"uploads/2026/..", std::nullopt},
      {"https://h.example/uploads/../../etc/passwd", std::nullopt},
      {"/uploads/a.png?back=..", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"a picture", std::nullopt},
      {"https://bad host/uploads/a.png", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NormalizeUploadURL(c.in), c.want) << "[" << c.in << "]";
  }
}

TEST(AttachmentUploadsRoot, UnderTheProjectRootOrRelative) {
  // The project root is shared by the tests of the process. The checks below use EXPECT, which
  // goes on after a failure, so the last line is reached and restores the root; a failing ASSERT
  // would return before it.
  const std::string old_root = ProjectRoot();
  SetProjectRoot("");
  EXPECT_EQ(UploadsRoot(), "data/uploads");
  // The trailing slash must not lead to a double slash in the joined path.
  SetProjectRoot("/srv/quendal/");
  EXPECT_EQ(UploadsRoot(), "/srv/quendal/data/uploads");
  SetProjectRoot(old_root);
}

TEST(AttachmentFSPath, StaysInsideTheRoot) {
  WidgetEnv env;
  const std::string root = env.dir() + "/data/uploads";
  struct Case {
    const char* name;
    std::string in;
    std::optional<std::string> want;  // nullopt: invalid attachment
  };
  // The prefixes "/uploads/" and "uploads/" are taken off in that order, once each, and the rest
  // is joined below the root, even when it begins with a slash. Percent escapes are not decoded,
  // so "%2e%2e" is an ordinary directory name. ".." is refused anywhere in the text, even inside a
  // name such as "a..png". The NUL case is given its length, 13 + 1 + 4 = 18, so that the bytes
  // after the NUL are part of the input.
  const std::vector<Case> cases = {
      {"public path", "/uploads/2026/01/a.png", root + "/2026/01/a.png"},
      {"without the slash", "uploads/2026/01/a.png", root + "/2026/01/a.png"},
      {"storage key", "2026/01/a.png", root + "/2026/01/a.png"},
      {"blanks trimmed", " 2026/01/a.png\t", root + "/2026/01/a.png"},
      {"slashes and dots folded", "2026//01/./a.png", root + "/2026/01/a.png"},
      {"both prefixes removed once each", "/uploads/uploads/a.png", root + "/a.png"},
      {"rooted rest stays below the root", "/uploads//etc/passwd", root + "/etc/passwd"},
      {"an escape is only a name", "%2e%2e/x", root + "/%2e%2e/x"},
      {"the root itself", "/uploads/.", root},
      {"empty", "", std::nullopt},
      {"bare prefix", "/uploads/", std::nullopt},
      {"bare prefix without slash", "uploads/", std::nullopt},
      {"climbing out", "2026/../../x", std::nullopt},
      {"decoded escapes climbing out", "/uploads/../../config.json", std::nullopt},
      {"dot dot alone", "..", std::nullopt},
      {"dot dot inside a name", "2026/01/a..png", std::nullopt},
      {"NUL byte", std::string("2026/01/a.png\0.txt", 18), std::nullopt},
  };
  for (const Case& c : cases) {
    Result<std::string> got = SafeUploadFSPath(c.in);
    if (!c.want) {
      // The streamed got.value() is evaluated just when the assertion fails, which is when a value
      // is there.
      ASSERT_FALSE(got.ok()) << c.name << ": " << got.value();
      EXPECT_TRUE(IsAttachmentError(got.error(), kErrInvalidAttachment)) << c.name << got.error().message;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message;
    EXPECT_EQ(*got, *c.want) << c.name;
  }
}

TEST(AttachmentFSPath, RelativeRootIsMadeAbsolute) {
  WidgetEnv env;  // the working directory is env.dir()
  const std::string old_root = ProjectRoot();
  SetProjectRoot("");
  Result<std::string> got = SafeUploadFSPath("/uploads/2026/01/a.png");
  // The root is restored before the first ASSERT, which would leave the function on failure and
  // pass the empty root on to later tests.
  SetProjectRoot(old_root);
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(*got, CleanFilePath(std::filesystem::current_path().string() + "/data/uploads/2026/01/a.png"));
}

TEST(EncodeAttachmentContent, ExactCompactJson) {
  AttachmentMeta m;
  // Given with host and query on purpose: the encoder stores the short /uploads/ form, so a stored
  // record does not depend on the site's address.
  m.url = "https://chat.example.test/uploads/2026/01/0123456789abcdef0123456789abcdef.png?v=2";
  m.name = "a<b>&\"c\".png";
  m.size = 5242880;
  m.mime = "image/png";
  m.storage_key = "2026/01/0123456789abcdef0123456789abcdef.png";
  EXPECT_EQ(EncodeAttachmentContent(m),
            R"({"url":"/uploads/2026/01/0123456789abcdef0123456789abcdef.png",)"
            R"("name":"a\u003cb\u003e\u0026\"c\".png","size":5242880,"mime":"image/png",)"
            R"("storage_key":"2026/01/0123456789abcdef0123456789abcdef.png"})");

  // No storage key: the key is left out; a URL that is no upload stays as given.
  AttachmentMeta bare{"/static/x.pdf", "x.pdf", 3, "application/pdf", ""};
  EXPECT_EQ(EncodeAttachmentContent(bare),
            R"({"url":"/static/x.pdf","name":"x.pdf","size":3,"mime":"application/pdf"})");
}

TEST(ParseAttachmentContent, AcceptsUploadRecords) {
  struct Case {
    const char* name;
    std::string in;
    AttachmentMeta want;
  };
  // Keys match in any letter case, and blanks around the object are allowed. A field that is
  // missing or null keeps its default: size 0, empty mime and storage key, and "file" as the name.
  // The expected records spell out all five fields because the whole struct is compared.
  const std::vector<Case> cases = {
      {"as written",
       R"({"url":"/uploads/2026/01/a.png","name":"a.png","size":7,"mime":"image/png",)"
       R"("storage_key":"2026/01/a.png"})",
       {"/uploads/2026/01/a.png", "a.png", 7, "image/png", "2026/01/a.png"}},
      {"absolute url normalised, blanks and other keys ignored",
       " \n{\"URL\":\"https://other.example/uploads/2026/01/a.pdf?x=1\",\"extra\":[1],\"Size\":2} ",
       {"/uploads/2026/01/a.pdf", "file", 2, "", ""}},
      {"null leaves the field", R"({"url":"uploads/2026/01/a.png","name":null,"size":null})",
       {"/uploads/2026/01/a.png", "file", 0, "", ""}},
  };
  for (const Case& c : cases) {
    Result<AttachmentMeta> got = ParseAttachmentContent(c.in);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(ParseAttachmentContent, RefusesEverythingElse) {
  // The refused inputs are text that is no JSON, JSON that is no object, fields of the wrong type,
  // and URLs that NormalizeUploadURL would turn down. A size must be a whole number: neither "12"
  // in quotes nor 1.5 is converted. Text after the object is refused, although blanks there are
  // accepted.
  const std::vector<std::string> cases = {
      "hello there",
      "",
      "null",
      R"("/uploads/2026/01/a.png")",
      R"([{"url":"/uploads/2026/01/a.png"}])",
      R"({"url":"/uploads/2026/01/a.png","size":"12"})",
      R"({"url":"/uploads/2026/01/a.png","size":1.5})",
      R"({"url":"/uploads/2026/01/a.png","name":5})",
      R"({"url":"/static/a.png"})",
      R"({"url":"/uploads/"})",
      R"({"url":"/uploads/../config.json"})",
      R"({"name":"a.png"})",
      R"({"url":"/uploads/2026/01/a.png"} trailing)",
  };
  for (const std::string& c : cases) {
    Result<AttachmentMeta> got = ParseAttachmentContent(c);
    ASSERT_FALSE(got.ok()) << c;
    EXPECT_TRUE(IsAttachmentError(got.error(), kErrInvalidAttachment)) << c << ": " << got.error().message;
  }
}

TEST(AbsolutizeAttachmentContent, PrefixesTheSiteAddress) {
  WidgetEnv env;  // SiteURL ends in "/"
  // The record is parsed and encoded again rather than patched, so the result gains the defaults
  // for name and mime that the input lacked.
  EXPECT_EQ(AbsolutizeAttachmentContent(R"({"url":"/uploads/2026/01/a.png","size":1})"),
            R"({"url":"https://chat.example.test/uploads/2026/01/a.png","name":"file","size":1,"mime":""})");
  // Content that does not parse as an upload record comes back unchanged, so a caller can pass in
  // any message text.
  EXPECT_EQ(AbsolutizeAttachmentContent("plain text"), "plain text");
  EXPECT_EQ(AbsolutizeAttachmentContent(R"({"url":"/static/a.png"})"), R"({"url":"/static/a.png"})");

  // The blanks and the three trailing slashes must be removed before joining, while the path /base
  // must stay.
  ASSERT_TRUE(UpdateAndSave([](Config& c) {
                c.admin.site_url = "  https://chat.example.test/base///  ";
                return Status::Ok();
              }).ok());
  // The foreign host and the query are dropped: the upload's path is put behind the configured
  // address, whatever host it came with.
  EXPECT_EQ(PublicUploadURL("https://cdn.example/uploads/2026/01/a.png?x=1"),
            "https://chat.example.test/base/uploads/2026/01/a.png");
  // An address that is no upload keeps its host and loses just the blanks around it.
  EXPECT_EQ(PublicUploadURL("  https://x.example/y  "), "https://x.example/y");
  // An absolute record read back keeps its address as the site's.
  const std::string once = AbsolutizeAttachmentContent(R"({"url":"uploads/2026/01/a.png","name":"a.png"})");
  // Applying the function twice must not put the site's address or /base in front a second time.
  EXPECT_EQ(AbsolutizeAttachmentContent(once), once);
}

TEST(AttachmentContentHooks, StoreReencodesAndDecidesTheKind) {
  WidgetEnv env;
  const AttachmentContentHooks hooks = MakeAttachmentContentHooks();
  ASSERT_TRUE(hooks.parse_for_store && hooks.absolutize);

  // The input has its keys in another order, an unknown key and an absolute URL. The stored text
  // below has the fixed order, no "x" and a short URL, so it is written anew from the parsed
  // record and not copied from the input.
  Result<StoredAttachment> pdf = hooks.parse_for_store(
      R"({"size":9,"mime":"application/pdf",)"
      R"("url":"https://chat.example.test/uploads/2026/01/b.pdf","name":"b.pdf","x":1})");
  ASSERT_TRUE(pdf.ok()) << pdf.error().message;
  EXPECT_EQ(pdf->msg_type, "file");
  EXPECT_EQ(pdf->content, R"({"url":"/uploads/2026/01/b.pdf","name":"b.pdf","size":9,"mime":"application/pdf"})");

  Result<StoredAttachment> refused = hooks.parse_for_store("just words");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, kErrInvalidAttachment);

  // The stored form stays short, and the host is added on delivery, so the two hooks belong
  // together.
  EXPECT_EQ(hooks.absolutize(pdf->content),
            R"({"url":"https://chat.example.test/uploads/2026/01/b.pdf","name":"b.pdf","size":9,)"
            R"("mime":"application/pdf"})");
}

// GoogleTest builds a new fixture for each test, so env_ is set up anew and the file counts in
// these tests start from zero.
class AttachmentSaveTest : public ::testing::Test {
 protected:
  std::string Root() const { return env_.dir() + "/data/uploads"; }
  WidgetEnv env_;
};

TEST_F(AttachmentSaveTest, StoresUnderARandomNameInTheMonthDirectory) {
  const std::string bytes = "\xFF\xD8\xFF\xE0 fake jpeg";
  StringViewReader reader(bytes);
  Result<AttachmentMeta> got =
      SaveUploadedFile(reader, static_cast<int64_t>(bytes.size()), "../../Photo.JPG", "", kSavedAt);
  ASSERT_TRUE(got.ok()) << got.error().message;

  // The directory comes from kSavedAt. The visitor's name contributes just its extension, in lower
  // case, so two uploads with equal names do not meet on disk.
  EXPECT_TRUE(RE2::FullMatch(got->storage_key, R"(2026/01/[0-9a-f]{32}\.jpg)")) << got->storage_key;
  EXPECT_EQ(got->url, "/uploads/" + got->storage_key);
  // The cleaned original name lives on in the record alone, for display; the path on disk does not
  // contain it.
  EXPECT_EQ(got->name, "Photo.JPG");
  EXPECT_EQ(got->size, static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(got->mime, "image/jpeg");
  EXPECT_EQ(AttachmentMsgType(*got), "image");
  EXPECT_EQ(ContentTypeForUpload(got->storage_key), "image/jpeg");

  // The public URL must lead back to the very file that was written, since SafeUploadFSPath is the
  // way from a record to the disk.
  Result<std::string> path = SafeUploadFSPath(got->url);
  ASSERT_TRUE(path.ok()) << path.error().message;
  EXPECT_EQ(*path, Root() + "/" + got->storage_key);
  EXPECT_EQ(SlurpFile(*path), bytes);
  // Exactly one file also means that no temporary file was left beside it.
  EXPECT_EQ(FilesBelow(Root()), 1u);

  // A second upload of the same name gets a name of its own.
  StringViewReader again(bytes);
  Result<AttachmentMeta> second =
      SaveUploadedFile(again, static_cast<int64_t>(bytes.size()), "Photo.JPG", "", kSavedAt);
  ASSERT_TRUE(second.ok()) << second.error().message;
  EXPECT_NE(second->storage_key, got->storage_key);
  EXPECT_EQ(FilesBelow(Root()), 2u);
}

TEST_F(AttachmentSaveTest, RecordsTheDeclaredTypeWhenItParses) {
  struct Case {
    std::string name, declared, want_mime, want_msg_type, want_served;
  };
  // A declared type that parses is recorded in lower case without its parameters; one that is
  // blank or malformed gives way to the type from the extension table. Recording and serving are
  // separate: the PDF declared as image/png is shown as an image message but is still served as
  // application/pdf, because serving looks at the stored extension.
  const std::vector<Case> cases = {
      {"report.PDF", "image/png", "image/png", "image", "application/pdf"},
      {"a.png", "Application/Octet-Stream; q=1", "application/octet-stream", "image", "image/png"},
      {"a.txt", "", "text/plain", "file", "text/plain"},
      {"a.txt", "not a type/", "text/plain", "file", "text/plain"},
      {"a.csv", "   ", "text/csv", "file", "text/csv"},
  };
  for (const Case& c : cases) {
    StringViewReader reader("abc");
    Result<AttachmentMeta> got = SaveUploadedFile(reader, 3, c.name, c.declared, kSavedAt);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message;
    EXPECT_EQ(got->mime, c.want_mime) << c.name << " " << c.declared;
    EXPECT_EQ(AttachmentMsgType(*got), c.want_msg_type) << c.name << " " << c.declared;
    EXPECT_EQ(ContentTypeForUpload(got->storage_key), c.want_served) << c.name;
  }
}

TEST_F(AttachmentSaveTest, LimitHoldsByReportedSizeAndByBytesRead) {
  struct Case {
    const char* what;
    const char* name;
    int64_t limit;
    int64_t reported_extra;  // reported size = limit + this
    int64_t actual_extra;    // bytes the reader holds = limit + this
    bool stored;
  };
  // A reported size over the limit is refused, but a small one is not believed. In the third row
  // the report is limit - limit + 10 = 10 bytes while the reader holds limit + 1, so the excess
  // can be noticed just by counting what is read. The last row reports 0 bytes and holds 4096 too
  // many. The limit itself is still allowed.
  const std::vector<Case> cases = {
      {"image of exactly the limit", "a.png", kMaxUploadImageBytes, 0, 0, true},
      {"image reported one byte over", "a.png", kMaxUploadImageBytes, 1, 1, false},
      {"image under-reported, one byte over", "a.png", kMaxUploadImageBytes, -kMaxUploadImageBytes + 10, 1, false},
      {"file of exactly the limit", "a.zip", kMaxUploadFileBytes, 0, 0, true},
      {"file under-reported, far over", "a.zip", kMaxUploadFileBytes, -kMaxUploadFileBytes, 4096, false},
  };
  for (const Case& c : cases) {
    // The cases share one directory and the stored ones stay there, so each case compares with the
    // count before it and not with a fixed number.
    const std::size_t before = FilesBelow(Root());
    const std::string bytes(static_cast<std::size_t>(c.limit + c.actual_extra), 'z');
    StringViewReader reader(bytes);
    Result<AttachmentMeta> got = SaveUploadedFile(reader, c.limit + c.reported_extra, c.name, "", kSavedAt);
    if (c.stored) {
      ASSERT_TRUE(got.ok()) << c.what << ": " << got.error().message;
      EXPECT_EQ(got->size, c.limit) << c.what;
      EXPECT_EQ(FilesBelow(Root()), before + 1) << c.what;
      // The size on disk is checked as well as the recorded one, so a file cut short would be
      // found.
      EXPECT_EQ(std::filesystem::file_size(Root() + "/" + got->storage_key), static_cast<std::uintmax_t>(c.limit));
    } else {
      ASSERT_FALSE(got.ok()) << c.what;
      EXPECT_TRUE(IsAttachmentError(got.error(), kErrAttachmentTooLarge)) << c.what << ": " << got.error().message;
      EXPECT_EQ(FilesBelow(Root()), before) << c.what << ": a refused upload left a file";
    }
  }
}

TEST_F(AttachmentSaveTest, ReaderFailureRemovesThePartialFile) {
  // 200000 bytes arrive before the failure, far below the 1048576 reported, so the size check
  // passes and writing is under way when the reader gives up.
  FailingReader reader(200 * 1000);
  Result<AttachmentMeta> got = SaveUploadedFile(reader, 1 << 20, "big.pdf", "application/pdf", kSavedAt);
  ASSERT_FALSE(got.ok());
  // The reader's own message is passed on as it is, not replaced by one of the attachment errors.
  EXPECT_EQ(got.error().message, "connection reset while reading the upload");
  EXPECT_EQ(FilesBelow(Root()), 0u);
}

TEST_F(AttachmentSaveTest, RefusedNamesWriteNothing) {
  // The names "", "." and ".." become "file", which has no extension. The long name loses its
  // ".png" when cut to 180 characters. The declared image/png below rescues none of them.
  const std::vector<std::string> names = {"notes", "archive.rar", "image.svg", "", ".", "..",
                                          std::string(196, 'a') + ".png"};
  for (const std::string& name : names) {
    StringViewReader reader("abc");
    Result<AttachmentMeta> got = SaveUploadedFile(reader, 3, name, "image/png", kSavedAt);
    ASSERT_FALSE(got.ok()) << name;
    EXPECT_TRUE(IsAttachmentError(got.error(), kErrAttachmentTypeNotAllowed)) << name << ": " << got.error().message;
  }
  // Not even the uploads directory is there, so the name is checked before anything is created.
  EXPECT_FALSE(std::filesystem::exists(Root()));
}

TEST_F(AttachmentSaveTest, UnwritableRootIsAnError) {
  // A plain file where the uploads root should be: no directory can be made.
  testing::PutFile(env_.dir() + "/data/uploads", "not a directory");
  StringViewReader reader("abc");
  Result<AttachmentMeta> got = SaveUploadedFile(reader, 3, "a.png", "", kSavedAt);
  ASSERT_FALSE(got.ok());
  // A failure of the disk must stay apart from the errors that blame the upload, or the visitor
  // would be told that the file is too large or of a wrong type.
  EXPECT_FALSE(IsAttachmentError(got.error(), kErrAttachmentTooLarge));
  EXPECT_FALSE(IsAttachmentError(got.error(), kErrAttachmentTypeNotAllowed));
  // The message must name the path, so that whoever reads it can tell which directory could not be
  // made.
  EXPECT_NE(got.error().message.find("data/uploads"), std::string::npos) << got.error().message;
}

}  // namespace
}  // namespace quendal
