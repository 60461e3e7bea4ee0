/*
 * Checks the multipart form parser against both places a request body can live: the string in the
 * request and a spool file named by body_file. The same bytes are offered both ways and must give
 * the same fields, file parts and offsets. Read returns a result that is checked before the form
 * is used; a file part is then looked up with File and its bytes are pulled through the reader
 * that Open returns. Spool files carry the process id in their names, so parallel runs do not
 * collide, and are removed only after the last read.
 */
#include "platform/http/multipart_form.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace quendal::http {
namespace {

// The file content holds "--XyZ-not-yet" after a bare line feed. It starts like a delimiter but
// must stay part of the content.
const char kBody[] =
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"site_key\"\r\n\r\n"
    "key-1\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"file\"; filename=\"../dir/a.png\"\r\n"
    "Content-Type: image/png\r\n\r\n"
    "\x89PNG\r\n\x1a\n--XyZ-not-yet\r\n"
    "--XyZ--\r\n";

// The boundary set here has to match the delimiters in the bodies the tests build.
Request MultipartRequest(std::string body) {
  Request req;
  req.method = "POST";
  req.headers.Set("Content-Type", "multipart/form-data; boundary=XyZ");
  req.body = std::move(body);
  return req;
}

// The part was sent as "../dir/a.png" and only the last path component may survive. A failed
// ASSERT here leaves this helper, not the test that called it.
void ExpectTheForm(const MultipartForm& form) {
  EXPECT_EQ(form.values().Get("site_key"), "key-1");
  const FormFilePart* file = form.File("file");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->file_name, "a.png");
  EXPECT_EQ(file->content_type, "image/png");
  std::string bytes;
  const std::unique_ptr<ByteReader> reader = form.Open(*file);
  char buf[4];  // several reads
  // A read of zero bytes marks the end. The 21 bytes need at least six reads through the 4-byte
  // buffer before that.
  while (true) {
    Result<std::size_t> n = reader->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok()) << n.error().message;
    if (*n == 0) break;
    bytes.append(buf, *n);
  }
  // The length is 8 signature bytes plus 13 for the decoy text. The CRLF before the next delimiter
  // belongs to the delimiter, not to the content.
  EXPECT_EQ(bytes, std::string("\x89PNG\r\n\x1a\n--XyZ-not-yet", 21));
  EXPECT_EQ(form.File("other"), nullptr);
}

TEST(MultipartFormTest, ReadsTheBodyInMemoryOrFromItsSpoolFile) {
  // The array's terminating zero is not part of the body, hence the minus one.
  const Request in_memory = MultipartRequest(std::string(kBody, sizeof kBody - 1));
  auto form = MultipartForm::Read(in_memory);
  ASSERT_TRUE(form.ok()) << form.error().message;
  ExpectTheForm(*form);

  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("quendal-mpform-" + std::to_string(::getpid()));
  {
    // Leaving the inner scope closes the stream, so the bytes are on disk before Read opens the
    // file.
    std::ofstream out(path, std::ios::binary);
    out.write(kBody, sizeof kBody - 1);
  }
  Request spooled = MultipartRequest("");
  spooled.body_file = path.string();
  auto from_file = MultipartForm::Read(spooled);
  ASSERT_TRUE(from_file.ok()) << from_file.error().message;
  MultipartForm moved = std::move(*from_file);  // the parts survive a move
  ExpectTheForm(moved);
  std::filesystem::remove(path);
}

// The spooled body is read in pieces; delimiters, and things that only look
// like them, that fall across the pieces must be read as in memory.
TEST(MultipartFormTest, AFileBodyReadInPiecesParsesLikeTheSameBodyInMemory) {
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("quendal-mpform-pieces-" + std::to_string(::getpid()));
  for (std::size_t cut : {std::size_t{262144 - 200}, std::size_t{262144 - 3}, std::size_t{262144},
                          std::size_t{2 * 262144 + 7}}) {
    SCOPED_TRACE(cut);
    // A file part whose content holds a decoy ("--XyZX") across a piece
    // border, and ends so that the real delimiter starts near `cut`.
    std::string head =
        "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.pdf\"\r\n\r\n";
    // Head and content together take exactly `cut` bytes, so the CRLF of the real delimiter starts
    // at that offset. For 262144 - 3, the CRLF and one dash come before offset 262144 and the rest
    // after it.
    std::string content(cut > head.size() + 10 ? cut - head.size() : 10, 'c');
    // The decoy is 8 bytes long, like the run it replaces, so the real delimiter does not shift.
    content.replace(content.size() / 2, 8, "\r\n--XyZX");
    const std::string body = head + content + "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\n" +
                             "after\r\n--XyZ--\r\n";
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << body;
    }
    const Request in_memory = MultipartRequest(body);
    Request spooled = MultipartRequest("");
    spooled.body_file = path.string();
    auto a = MultipartForm::Read(in_memory);
    auto b = MultipartForm::Read(spooled);
    ASSERT_TRUE(a.ok() && b.ok());
    for (const MultipartForm* form : {&*a, &*b}) {
      EXPECT_EQ(form->values().Get("note"), "after");
      const FormFilePart* file = form->File("file");
      ASSERT_NE(file, nullptr);
      // Offsets count from the start of the whole body, whichever source it came from.
      EXPECT_EQ(file->offset, head.size());
      EXPECT_EQ(file->size, content.size());
    }
  }
  std::filesystem::remove(path);
}

TEST(MultipartFormTest, RefusesWhatIsNotAWholeMultipartBody) {
  struct Case {
    const char* name;
    std::string content_type;
    std::string body;
  };
  const std::string whole(kBody, sizeof kBody - 1);
  const Case cases[] = {
      {"not multipart", "application/x-www-form-urlencoded", "a=b"},
      {"no boundary", "multipart/form-data", whole},
      {"truncated", "multipart/form-data; boundary=XyZ", whole.substr(0, whole.size() - 12)},
      {"empty", "multipart/form-data; boundary=XyZ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request req = MultipartRequest(c.body);
    req.headers.Set("Content-Type", c.content_type);
    EXPECT_FALSE(MultipartForm::Read(req).ok());
  }
  // A spool file that cannot be opened must come back as an error, not as an empty form.
  Request missing = MultipartRequest("");
  missing.body_file = "/nonexistent/quendal-body";
  EXPECT_FALSE(MultipartForm::Read(missing).ok());
}

}  // namespace
}  // namespace quendal::http
