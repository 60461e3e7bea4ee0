/*
 * Checks the parsing of posted forms, both URL-encoded and multipart, including the Content-Type
 * helpers that find the media type and the boundary. Multipart parts end up as values or, when
 * they carry a non-empty file name, as files. Body assembles regular multipart text and Parse
 * gathers all results of one call, while most damaged bodies are spelled out by hand. The two
 * formats treat faults differently: a bad URL-encoded pair is skipped and reading goes on, whereas
 * a malformed multipart body ends the parse and keeps only the parts completed before the fault.
 */
#include "platform/http/form.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace quendal::http {
namespace {

using namespace std::string_literals;
using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(UrlEncodedBody, ReadsPairsInOrder) {
  Values values;
  // Splitting at "&" and "=" comes before decoding, so b%26c stays one value and becomes "b&c".
  // Repeated names are all kept, and a name without "=" gets an empty value.
  Status st = ParseUrlEncodedBody("name=Ann+Lee&tag=a&tag=b%26c&empty=&flag", values);
  ASSERT_TRUE(st.ok()) << st.error().message;
  EXPECT_EQ(values.All(),
            (Pairs{{"name", "Ann Lee"}, {"tag", "a"}, {"tag", "b&c"}, {"empty", ""}, {"flag", ""}}));
}

TEST(UrlEncodedBody, BadPairsAreSkippedAndReported) {
  struct Case {
    std::string body;
    Pairs pairs;
    std::string error;
  };
  // The message quotes at most three bytes of the bad escape, and fewer when the name or value
  // ends first: "%4=1" is split at "=", which leaves "%4". Unprintable bytes appear in the message
  // as \x text. A semicolon discards the whole piece up to the next "&", so "a=1;b=2" yields
  // neither pair.
  const std::vector<Case> cases = {
      {"a=1&b=%zz&c=3", {{"a", "1"}, {"c", "3"}}, R"(invalid URL escape "%zz")"},
      {"%4=1&c=3", {{"c", "3"}}, R"(invalid URL escape "%4")"},
      {"a=1&b=%", {{"a", "1"}}, R"(invalid URL escape "%")"},
      {"a=%\x01\xff", {}, R"(invalid URL escape "%\x01\xff")"},
      {"a=1;b=2&c=3", {{"c", "3"}}, "invalid semicolon separator in query"},
      // The first fault is the one reported.
      {"x=%zz&y;=1&z=2", {{"z", "2"}}, R"(invalid URL escape "%zz")"},
  };
  for (const auto& c : cases) {
    Values values;
    Status st = ParseUrlEncodedBody(c.body, values);
    // The status fails even though good pairs were stored, so a caller that ignores it still sees
    // a partial form.
    ASSERT_FALSE(st.ok()) << c.body;
    EXPECT_EQ(st.error().message, c.error) << c.body;
    EXPECT_EQ(values.All(), c.pairs) << c.body;
  }
}

TEST(MediaType, LowerCasedWithoutParameters) {
  // An empty result means the type is missing or malformed. With a slash, both sides must be
  // non-empty tokens and there may be no second slash; a bare "text" is still accepted.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Multipart/Form-Data; boundary=x", "multipart/form-data"},
      {"  application/x-www-form-urlencoded ; charset=UTF-8", "application/x-www-form-urlencoded"},
      {"text/plain", "text/plain"},
      {"text", "text"},
      {"", ""},
      {"; boundary=x", ""},
      {"text/", ""},
      {"/plain", ""},
      {"text/plain/x", ""},
      {"te xt/plain", ""},
      {"text/pl\"ain", ""},
  };
  for (const auto& [input, want] : cases) EXPECT_EQ(MediaType(input), want) << input;
}

TEST(MultipartBoundary, FromContentType) {
  // 70 characters is the longest boundary accepted; one more gives an empty result.
  const std::string seventy(70, 'b');
  // Type and parameter names ignore case, but the boundary keeps its own, since it is compared
  // byte for byte with the body. Spaces may stand inside it but not at its end. Repeating the
  // parameter is fine only with an equal value. A trailing semicolon is tolerated, an empty
  // parameter between two semicolons is not. All failures look alike to the caller: an empty
  // string.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"multipart/form-data; boundary=abc123", "abc123"},
      {"Multipart/Form-Data; BOUNDARY=AbC", "AbC"},
      {"multipart/form-data;boundary=\"with space'()+_,-./:=?\"", "with space'()+_,-./:=?"},
      {"multipart/form-data; charset=utf-8; boundary=x;", "x"},
      {"multipart/form-data; boundary=x; boundary=x", "x"},  // repeated with the same value
      {"multipart/form-data; boundary=" + seventy, seventy},
      {"multipart/form-data; boundary=" + seventy + "b", ""},  // 71 characters
      {"multipart/form-data; boundary=\"trailing \"", ""},
      {"multipart/form-data; boundary=\"a*b\"", ""},
      {"multipart/form-data; boundary=\"\"", ""},
      {"multipart/form-data; boundary=x; boundary=y", ""},
      {"multipart/form-data; boundary=\"open", ""},
      {"multipart/form-data; boundary", ""},
      {"multipart/form-data; ; boundary=x", ""},
      {"multipart/form-data", ""},
      {"multipart/mixed; boundary=x", ""},
      {"application/x-www-form-urlencoded; boundary=x", ""},
      {"", ""},
  };
  for (const auto& [input, want] : cases) EXPECT_EQ(MultipartBoundary(input), want) << input;
}

// Builds multipart bodies part by part, with "\r\n" or "\n" line breaks.
class Body {
 public:
  explicit Body(std::string boundary, std::string nl = "\r\n")
      : boundary_(std::move(boundary)), nl_(std::move(nl)) {}

  // Field("a", "1") ends in "1" plus a line break. That break belongs to the delimiter that
  // follows, not to the content, so the parser must hand back "1" alone.
  Body& Part(const std::vector<std::string>& headers, const std::string& content) {
    text_ += "--" + boundary_ + nl_;
    for (const auto& h : headers) text_ += h + nl_;
    text_ += nl_ + content + nl_;
    return *this;
  }
  Body& Field(const std::string& name, const std::string& value) {
    return Part({"Content-Disposition: form-data; name=\"" + name + "\""}, value);
  }
  // Adds the text as given, with no line break, for parts that Part cannot express.
  Body& Raw(const std::string& text) {
    text_ += text;
    return *this;
  }
  // Returns a copy with the final delimiter and leaves text_ alone, so more parts can be added
  // after a Close.
  std::string Close() const { return text_ + "--" + boundary_ + "--" + nl_; }
  // The text so far without the final delimiter, which leaves the last part incomplete.
  std::string Open() const { return text_; }

 private:
  std::string boundary_;
  std::string nl_;
  std::string text_;
};

// Values and files are kept beside the status because the parser may fill them before it fails.
struct Parsed {
  Status status;
  Values values;
  std::vector<FormFile> files;
};

Parsed Parse(std::string_view body, std::string_view boundary = "XyZ") {
  Parsed p;
  p.status = ParseMultipartBody(body, boundary, p.values, p.files);
  return p;
}

void ExpectFile(const FormFile& f, const std::string& field, const std::string& name, const std::string& type,
                const std::string& data) {
  EXPECT_EQ(f.field_name, field);
  EXPECT_EQ(f.file_name, name);
  EXPECT_EQ(f.content_type, type);
  EXPECT_EQ(f.data, data);
}

TEST(MultipartBody, FieldsAndFileWithEitherLineBreak) {
  // The "note" value contains the same line break as the delimiters, so a break inside content
  // must survive while the one before a delimiter is removed.
  for (const std::string nl : {"\r\n", "\n"}) {
    SCOPED_TRACE(nl == "\n" ? "LF" : "CRLF");
    const std::string body =
        Body("XyZ", nl)
            .Field("site_key", "abc")
            .Field("note", "two" + nl + "lines")
            .Part({"Content-Disposition: form-data; name=\"file\"; filename=\"pic.png\"",
                   "Content-Type: image/png"},
                  "\x89PNG")
            .Close();
    Parsed p = Parse(body);
    ASSERT_TRUE(p.status.ok()) << p.status.error().message;
    EXPECT_EQ(p.values.All(), (Pairs{{"site_key", "abc"}, {"note", "two" + nl + "lines"}}));
    ASSERT_EQ(p.files.size(), 1u);
    ExpectFile(p.files[0], "file", "pic.png", "image/png", "\x89PNG");
  }
}

TEST(MultipartBody, FileNames) {
  struct Case {
    std::string disposition;  // after "form-data; name=f; "
    std::string file_name;
  };
  // The name is cut to its last "/" component after decoding: a%2Fb%2Fc.txt becomes a/b/c.txt and
  // then c.txt. Trailing slashes are dropped first, except that "/" alone stays. In quoted text a
  // backslash escapes a quote or another backslash and otherwise stands for itself. filename* wins
  // over filename if its charset is understood.
  const std::vector<Case> cases = {
      {R"(filename="a \"quoted\" name.txt")", R"(a "quoted" name.txt)"},
      {R"(filename="/home/ann/../docs/report.pdf")", "report.pdf"},
      {R"(filename="dir/sub/")", "sub"},
      {R"(filename="/")", "/"},
      {R"(filename="C:\\Users\\ann\\x.txt")", R"(C:\Users\ann\x.txt)"},  // only "/" separates
      {R"(filename="C:\dev\x.txt")", R"(C:\dev\x.txt)"},                 // unescaped backslashes stay
      {"filename=plain.txt", "plain.txt"},
      {"FileName=upper.txt", "upper.txt"},
      {R"(filename="fallback.txt"; filename*=UTF-8''%E4%BD%A0%20a.txt)", "\xe4\xbd\xa0 a.txt"},
      {R"(filename*=utf-8'en'a%2Fb%2Fc.txt)", "c.txt"},
      {R"(filename="kept.txt"; filename*=latin-1''x.txt)", "kept.txt"},  // unknown charset ignored
  };
  for (const auto& c : cases) {
    const std::string body =
        Body("XyZ").Part({"Content-Disposition: form-data; name=f; " + c.disposition}, "data").Close();
    Parsed p = Parse(body);
    ASSERT_TRUE(p.status.ok()) << c.disposition << ": " << p.status.error().message;
    ASSERT_EQ(p.files.size(), 1u) << c.disposition;
    EXPECT_EQ(p.files[0].file_name, c.file_name) << c.disposition;
    // A part with a file name must not show up among the values as well.
    EXPECT_TRUE(p.values.empty()) << c.disposition;
  }
}

TEST(MultipartBody, PartKinds) {
  // Of these twelve parts four become values, two become files and six are dropped without failing
  // the body. Lacking a usable name is therefore not an error. An empty filename makes a part an
  // ordinary field, and a header line that begins with a space continues the one before it.
  const std::string body =
      Body("XyZ")
          .Part({"Content-Disposition: form-data; name=\"empty_name\"; filename=\"\""}, "as value")
          .Part({"Content-Disposition: form-data; name=\"f\"; filename=\"a.bin\""}, "no type")
          .Part({"content-disposition:form-data;name=lower", "CONTENT-TYPE:  text/plain; charset=utf-8  "},
                "v")
          .Part({"Content-Disposition: form-data; filename=\"noname.txt\""}, "skipped: no name")
          .Part({"Content-Disposition: form-data; name=\"\""}, "skipped: empty name")
          .Part({"Content-Disposition: attachment; name=\"att\""}, "skipped: not form-data")
          .Part({"Content-Type: text/plain"}, "skipped: no disposition")
          .Part({"Content-Disposition: form-data; name=\"a\"; name=\"b\""}, "skipped: conflicting names")
          .Part({"Content-Disposition: form-data; name=\"open"}, "skipped: open quote")
          .Part({"Content-Disposition: form-data;", " name=\"folded\""}, "folded header")
          .Part({"Content-Disposition: form-data; name=\"first\"",
                 "Content-Disposition: form-data; name=\"second\""},
                "first header counts")
          .Part({"X-Other: 1", "Content-Disposition: form-data; name=\"f2\"; filename=x",
                 "Content-Type: image/gif"},
                "")
          .Close();
  Parsed p = Parse(body);
  ASSERT_TRUE(p.status.ok()) << p.status.error().message;
  EXPECT_EQ(p.values.All(),
            (Pairs{{"empty_name", "as value"},
                   {"lower", "v"},
                   {"folded", "folded header"},
                   {"first", "first header counts"}}));
  ASSERT_EQ(p.files.size(), 2u);
  // Without a Content-Type header the type stays empty; no default is filled in.
  ExpectFile(p.files[0], "f", "a.bin", "", "no type");
  ExpectFile(p.files[1], "f2", "x", "image/gif", "");
}

TEST(MultipartBody, PreambleEpilogueAndLooseDelimiters) {
  // Only spaces or tabs may follow the boundary on a delimiter line, so the two lookalikes in the
  // preamble are plain text. Reading stops at the final delimiter, and part c after it is never
  // seen.
  const std::string body =
      "This is a preamble.\r\n--XyZ is not a delimiter\r\n--XyZ-- neither\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n"
      "--XyZ \t\r\nContent-Disposition: form-data; name=b\r\n\r\n2\r\n"
      "--XyZ--  \r\nepilogue\r\n--XyZ\r\nContent-Disposition: form-data; name=c\r\n\r\n3\r\n";
  Parsed p = Parse(body);
  ASSERT_TRUE(p.status.ok()) << p.status.error().message;
  EXPECT_EQ(p.values.All(), (Pairs{{"a", "1"}, {"b", "2"}}));
}

TEST(MultipartBody, FinalDelimiterMayEndTheBody) {
  // No line break is needed after the final delimiter when the body ends there.
  Parsed p = Parse("--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n--XyZ--");
  ASSERT_TRUE(p.status.ok()) << p.status.error().message;
  EXPECT_EQ(p.values.All(), (Pairs{{"a", "1"}}));
}

TEST(MultipartBody, DelimiterRightAfterHeadersMeansEmptyContent) {
  // In part a the blank line's own break also serves as the break before the next delimiter. Part
  // b has a separate break for that, and both come out empty.
  Parsed p = Parse(
      "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\n--XyZ\r\n"
      "Content-Disposition: form-data; name=b\r\n\r\n\r\n--XyZ--\r\n");
  ASSERT_TRUE(p.status.ok()) << p.status.error().message;
  EXPECT_EQ(p.values.All(), (Pairs{{"a", ""}, {"b", ""}}));
}

TEST(MultipartBody, BoundaryLookalikesStayInContent) {
  // Each lookalike misses one condition: a line start, a CRLF before it, or a proper ending after
  // the boundary. The content ends in a line break and "--", directly followed by the real
  // delimiter, so a match that fails there must not swallow the start of the true one.
  const std::string content =
      "mid-line --XyZ\r\n"
      "x--XyZ\r\n"
      "\n--XyZ\r\n"  // a bare LF does not end content in a CRLF body
      "\r\n--XyZx longer boundary\r\n"
      "\r\n--XyZ-x\r\n"
      "\r\n--Xy\r\n--";
  const std::string body = Body("XyZ").Field("c", content).Close();
  Parsed p = Parse(body);
  ASSERT_TRUE(p.status.ok()) << p.status.error().message;
  EXPECT_EQ(p.values.All(), (Pairs{{"c", content}}));
}

TEST(MultipartBody, BinaryContent) {
  std::string data;
  // Covers every byte value twice.
  for (int i = 0; i < 512; ++i) data.push_back(static_cast<char>(i % 256));
  // The s suffix keeps the embedded NUL bytes; as a plain C string the literal would end at its
  // first byte and add nothing.
  data += "\0\r\n\0--\r\n"s;
  const std::string body =
      Body("XyZ").Part({"Content-Disposition: form-data; name=\"bin\"; filename=\"b.dat\""}, data).Close();
  Parsed p = Parse(body);
  ASSERT_TRUE(p.status.ok()) << p.status.error().message;
  ASSERT_EQ(p.files.size(), 1u);
  EXPECT_EQ(p.files[0].data, data);
}

TEST(MultipartBody, MalformedBodiesFailAndKeepCompleteParts) {
  // Part "a" ends after "1\r\n": only a delimiter after it makes it complete.
  const std::string one = Body("XyZ").Field("a", "1").Open();
  struct Case {
    std::string name;
    std::string body;
    size_t values_kept;
  };
  const std::string b_part = "--XyZ\r\nContent-Disposition: form-data; name=b\r\n\r\n2\r\n";
  // A part counts only once a valid delimiter follows it. With a and b written but no final
  // delimiter, b's delimiter completes a while b stays open, so one value is kept. In "junk after
  // the final delimiter" the broken line is the one that should have completed a, so none is kept.
  // The last case shows that the first delimiter's line break sets the style for the whole body.
  const std::vector<Case> cases = {
      {"empty body", "", 0},
      {"no delimiter at all", "just text\r\nmore text", 0},
      {"preamble only, open line", "--XyZ", 0},
      {"missing final delimiter", Body("XyZ").Field("a", "1").Field("b", "2").Open(), 1},
      {"nothing after the first part", one, 0},
      {"content cut off", one + "--XyZ\r\nContent-Disposition: form-data; name=b\r\n\r\nhalf", 1},
      {"headers cut off", one + "--XyZ\r\nContent-Disposition: form-data; name=b\r\n", 1},
      {"header line cut off", one + "--XyZ\r\nContent-Dispo", 1},
      {"cut after the delimiter", one + b_part + "--XyZ", 1},
      {"cut after one dash", one + b_part + "--XyZ-", 1},
      {"junk after the delimiter", one + b_part + "--XyZ junk\r\n", 1},
      {"junk after the final delimiter", one + "--XyZ--junk\r\n", 0},
      {"header without colon", one + "--XyZ\r\nContent-Disposition form-data\r\n\r\nx\r\n--XyZ--\r\n", 1},
      {"space in field name", one + "--XyZ\r\nContent Type: x\r\n\r\nx\r\n--XyZ--\r\n", 1},
      {"folded first header", one + "--XyZ\r\n folded: x\r\n\r\nx\r\n--XyZ--\r\n", 1},
      {"CRLF delimiters after an LF start",
       "--XyZ\nContent-Disposition: form-data; name=a\n\n1\r\n--XyZ--\r\n", 0},
  };
  for (const auto& c : cases) {
    Parsed p = Parse(c.body);
    EXPECT_FALSE(p.status.ok()) << c.name;
    EXPECT_EQ(p.values.All().size(), c.values_kept) << c.name;
    // When one value is kept it must be a, the part before the damage.
    if (c.values_kept == 1) {
      EXPECT_EQ(p.values.Get("a"), "1") << c.name;
    }
  }
}

TEST(MultipartBody, FinalDelimiterInPreambleMeansNoParts) {
  // An empty form is valid as long as its final delimiter is present; an empty body, by contrast,
  // is an error.
  Parsed p = Parse("preamble\r\n--XyZ--\r\n");
  EXPECT_TRUE(p.status.ok());
  EXPECT_TRUE(p.values.empty());
}

TEST(MultipartBody, RefusesInvalidBoundary) {
  // This text is well formed for an empty boundary ("--" opens, "----" closes), so the refusal has
  // to come from checking the boundary itself.
  const std::string body = "--\r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n----\r\n";
  for (const std::string& boundary : std::vector<std::string>{"", "a\r\nb", "a b ", std::string(71, 'a')}) {
    EXPECT_FALSE(Parse(body, boundary).status.ok()) << boundary;
  }
  // A space inside the boundary is allowed; only one at the end is refused.
  const std::string quoted = "--a b\r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n--a b--\r\n";
  EXPECT_TRUE(Parse(quoted, "a b").status.ok());
}

TEST(MultipartBody, PartLimit) {
  Body thousand("XyZ");
  // Each part has no headers and no content: a delimiter, the blank line that ends the headers,
  // and the break before the next delimiter. The limit thus counts parts rather than results.
  for (int i = 0; i < 1000; ++i) thousand.Raw("--XyZ\r\n\r\n\r\n");  // unnamed parts count too
  Parsed ok = Parse(thousand.Close());
  EXPECT_TRUE(ok.status.ok()) << ok.status.error().message;

  // Part 1001 goes onto the same text, which the earlier Close left without a final delimiter.
  thousand.Field("last", "x");
  Parsed over = Parse(thousand.Close());
  ASSERT_FALSE(over.status.ok());
  EXPECT_EQ(over.status.error().message, "multipart: message too large");
}

TEST(MultipartBody, HeaderByteLimit) {
  const std::string disposition = "Content-Disposition: form-data; name=a\r\n";
  auto body_with_header_bytes = [&](size_t total) {
    // Header section = disposition + filler line + blank line.
    const size_t filler = total - disposition.size() - 2 - std::string("X: \r\n").size();
    return "--XyZ\r\n" + disposition + "X: " + std::string(filler, 'x') + "\r\n\r\nv\r\n--XyZ--\r\n";
  };
  Parsed at_limit = Parse(body_with_header_bytes(10000));
  EXPECT_TRUE(at_limit.status.ok()) << at_limit.status.error().message;
  EXPECT_EQ(at_limit.values.Get("a"), "v");

  // One byte over the limit fails the parse, and the part itself is not kept.
  Parsed over = Parse(body_with_header_bytes(10001));
  ASSERT_FALSE(over.status.ok());
  EXPECT_EQ(over.status.error().message, "multipart: message too large");
  EXPECT_TRUE(over.values.empty());
}

TEST(MultipartBody, ManyNearMissesInLargeContent) {
  // Many candidate delimiters that are not: each must be passed over once.
  std::string content;
  // Every repeat matches up to the boundary and fails at "!". That gives 160000 bytes with 20000
  // false starts, which would become very slow if the search began again from the start of the
  // content each time.
  for (int i = 0; i < 20000; ++i) content += "\r\n--XyZ!";
  const std::string body = Body("XyZ").Field("big", content).Close();
  Parsed p = Parse(body);
  ASSERT_TRUE(p.status.ok()) << p.status.error().message;
  EXPECT_EQ(p.values.Get("big"), content);
}

}  // namespace
}  // namespace quendal::http
