/*
 * Pins down two ways of choosing a content type: by file extension and by the leading bytes of the
 * data. Table rows go through MimeTypeByExtension or SniffContentType and the whole returned
 * string is compared, charset suffix included, so a mere respelling of a type fails here. The two
 * lookups need not agree: ".gz" gives application/gzip, while gzip bytes sniff as
 * application/x-gzip. An unknown extension gives an empty string, whereas sniffing falls back to
 * text/plain or application/octet-stream.
 */
#include "platform/http/mime.h"

#include <gtest/gtest.h>

#include <string>

namespace quendal::http {
namespace {

using namespace std::string_literals;

// The leading dot is optional and letter case is ignored. The rest must match as a whole: ".cssx"
// and ".c" are not taken for ".css", and "..css" stays unknown because only one dot may be
// dropped.
TEST(MimeTypeByExtensionTest, KnownExtensionsInAnyCase) {
  const struct {
    std::string ext;
    std::string want;
  } cases[] = {
      {".css", "text/css; charset=utf-8"},
      {".CSS", "text/css; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".Mjs", "text/javascript; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".PNG", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".eot", "application/vnd.ms-fontobject"},
      {".wasm", "application/wasm"},
      {".gz", "application/gzip"},
      {".mp4", "video/mp4"},
      {"", ""},
      {".", ""},
      {".exe", ""},
      {".cssx", ""},
      {".c", ""},
      {"..css", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MimeTypeByExtension(c.ext), c.want) << "ext " << c.ext;
}

// Asks only that each extension has some type; the exact strings are the business of the table
// above.
TEST(MimeTypeByExtensionTest, CoversWhatAWebServerServes) {
  for (const char* ext : {"html", "htm", "css", "js", "mjs", "json", "map", "txt", "xml", "svg", "png", "jpg",
                          "jpeg", "gif", "webp", "ico", "bmp", "avif", "woff", "woff2", "ttf", "otf", "eot", "pdf",
                          "zip", "gz", "mp3", "mp4", "webm", "wav", "ogg", "wasm", "csv", "md"}) {
    // The s suffix makes the dot a std::string, since two plain char pointers cannot be added.
    const std::string type = MimeTypeByExtension("."s + ext);
    EXPECT_FALSE(type.empty()) << ext;
    // Searching backwards from position 0 can match only at position 0, so this is a prefix test.
    // Types such as application/json or image/svg+xml skip the charset check.
    if (type.rfind("text/", 0) == 0) {
      EXPECT_NE(type.find("; charset=utf-8"), std::string::npos) << ext;
    }
  }
}

TEST(SniffContentTypeTest, RecognisesSignatures) {
  const std::string html = "text/html; charset=utf-8";
  const std::string text = "text/plain; charset=utf-8";
  const std::string binary = "application/octet-stream";
  // Some literals are split because a hex escape swallows every hex digit after it: "\x40" "AVI"
  // written as one piece would read as \x40A. In the mp4 rows the first four bytes are a
  // big-endian box size. 0x18 is 24, just the length of the data; 0x40 is 64 but only 16 bytes
  // follow the rule's start, so the row is binary; 0x15 is 21, which 4 does not divide.
  const struct {
    std::string name;
    // Rows with zero bytes need the s suffix. Without it the string would end at the first zero,
    // and the ico row would turn into empty data, which sniffs as text.
    std::string data;
    std::string want;
  } cases[] = {
      {"empty", "", text},
      {"binary", "\x01\x02\x03"s, binary},
      {"html mixed case", "<HtMl><bOdY>blah</body></html>", html},
      {"doctype after whitespace", "   <!DOCTYPE HTML>...", html},
      {"leading CRLF", "\r\n<html>...", html},
      {"paragraph", "<p>hello", html},
      {"comment", "<!-- note -->", html},
      {"tag needs a terminator", "<htmlx>", text},
      {"tag cut short", "<html", text},
      {"bold vs body", "<b>x", html},
      {"xml", "\n<?xml!", "text/xml; charset=utf-8"},
      {"pdf", "%PDF-1.4\n\xE2\xE3"s, "application/pdf"},
      {"pdf only at the start", "  %PDF-1.4", text},
      {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
      {"utf-16be bom", "\xFE\xFF\x00\x3C"s, "text/plain; charset=utf-16be"},
      {"utf-16le bom", "\xFF\xFE\x3C\x00"s, "text/plain; charset=utf-16le"},
      {"utf-8 bom", "\xEF\xBB\xBFhi", text},
      {"png", "\x89PNG\x0D\x0A\x1A\x0A\x00\x00"s, "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0\x00\x10JFIF"s, "image/jpeg"},
      {"gif87", "GIF87a\x01\x00"s, "image/gif"},
      {"gif89", "GIF89a", "image/gif"},
      {"bmp", "BM\x36\x00\x00\x00"s, "image/bmp"},
      {"ico", "\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"cursor", "\x00\x00\x02\x00"s, "image/x-icon"},
      {"webp", "RIFF\x10\x20\x30\x40WEBPVP8 "s, "image/webp"},
      {"wav", "RIFF\x10\x20\x30\x40WAVEfmt "s, "audio/wave"},
      {"avi", "RIFF\x10\x20\x30\x40" "AVI LIST"s, "video/avi"},
      {"riff of another kind", "RIFF\x10\x20\x30\x40" "ABCD"s, binary},
      {"ogg", "OggS\x00\x02"s, "application/ogg"},
      {"mp3 with id3", "ID3\x03\x00"s, "audio/mpeg"},
      {"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"webm", "\x1A\x45\xDF\xA3\x9F"s, "video/webm"},
      {"mp4", "\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00mp42isom"s, "video/mp4"},
      {"mp4 brand past the version", "\x00\x00\x00\x18" "ftypisom\x00\x00\x02\x00iso2mp41"s, "video/mp4"},
      {"mp4 box larger than data", "\x00\x00\x00\x40" "ftypmp42\x00\x00\x00\x00"s, binary},
      {"mp4 box size not a multiple of 4", "\x00\x00\x00\x15" "ftypmp42\x00\x00\x00\x00mp42isom"s, binary},
      {"ttf", "\x00\x01\x00\x00\x00\x10"s, "font/ttf"},
      {"otf", "OTTO\x00\x10"s, "font/otf"},
      {"ttc", "ttcf\x00\x01"s, "font/collection"},
      {"woff", "wOFF\x00\x01"s, "font/woff"},
      {"woff2", "wOF2\x00\x01"s, "font/woff2"},
      {"eot", std::string(34, 'x') + "LP\x01"s, "application/vnd.ms-fontobject"},
      {"gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"zip", "PK\x03\x04\x14\x00"s, "application/zip"},
      {"rar", "Rar!\x1A\x07\x00"s, "application/x-rar-compressed"},
      {"wasm", "\x00" "asm\x01\x00\x00\x00"s, "application/wasm"},
      {"plain text with tab, escape and form feed", "Hello\tworld\x1B[0m\x0C\r\n", text},
      {"vertical tab is binary", "a\x0B" "b", binary},
      {"utf-8 text", "caf\xC3\xA9 \xE2\x98\x83", text},
      {"whitespace then binary", "   \x01", binary},
  };
  // The row's name is printed instead of its data, which may hold unprintable bytes.
  for (const auto& c : cases) EXPECT_EQ(SniffContentType(c.data), c.want) << c.name;
}

TEST(SniffContentTypeTest, LooksAtTheFirst512BytesOnly) {
  // The control byte has index 512 and is just outside the window, so the data still counts as
  // text.
  EXPECT_EQ(SniffContentType(std::string(512, 'a') + "\x01"), "text/plain; charset=utf-8");
  // With one letter fewer it has index 511, the last one examined, and turns the result to binary.
  EXPECT_EQ(SniffContentType(std::string(511, 'a') + "\x01"), "application/octet-stream");
  // An HTML opening after 512 bytes of blanks is not seen.
  EXPECT_EQ(SniffContentType(std::string(512, ' ') + "<html>"), "text/plain; charset=utf-8");
  // The tag fills indexes 500 to 505, closing bracket included, so it lies wholly inside the
  // window.
  EXPECT_EQ(SniffContentType(std::string(500, ' ') + "<html>"), "text/html; charset=utf-8");
}

}  // namespace
}  // namespace quendal::http
