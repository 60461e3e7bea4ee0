/*
 * Checks that MultipartForm::Read gives the same form whether the request body sits in memory or
 * in the file named by body_file. Both routes use one fixed body and one set of expectations, and
 * the file route also moves the form before looking at it. A second test lists bodies and headers
 * that must be refused.
 */
#include "platform/multipart_form.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace quendal::http {
namespace {

// The file data contains the boundary text after a bare \n. A delimiter needs \r\n before it, so
// "--XyZ-not-yet" must stay part of the data.
const char kBody[] =
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"site_key\"\r\n\r\n"
    "key-1\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"file\"; filename=\"../dir/a.png\"\r\n"
    "Content-Type: image/png\r\n\r\n"
    "\x89PNG\r\n\x1a\n--XyZ-not-yet\r\n"
    "--XyZ--\r\n";

Request MultipartRequest(std::string body) {
  Request req;
  req.method = "POST";
  req.headers.Set("Content-Type", "multipart/form-data; boundary=XyZ");
  req.body = std::move(body);
  return req;
}

void ExpectTheForm(const MultipartForm& form) {
  EXPECT_EQ(form.values().Get("site_key"), "key-1");
  const FormFileView* file = form.File("file");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->file_name, "a.png");
  EXPECT_EQ(file->content_type, "image/png");
  // The length is 8 bytes of PNG signature plus 13 of boundary-like text.
  EXPECT_EQ(file->data, std::string_view("\x89PNG\r\n\x1a\n--XyZ-not-yet", 21));
  EXPECT_EQ(form.File("other"), nullptr);
}

TEST(MultipartFormTest, ReadsTheBodyInMemoryOrFromItsSpoolFile) {
  const Request in_memory = MultipartRequest(std::string(kBody, sizeof kBody - 1));
  auto form = MultipartForm::Read(in_memory);
  ASSERT_TRUE(form.ok()) << form.error().message;
  ExpectTheForm(*form);

  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("quendal-mpform-" + std::to_string(::getpid()));
  {
    // The inner scope closes the stream, so the bytes are on disk before Read opens the file.
    std::ofstream out(path, std::ios::binary);
    out.write(kBody, sizeof kBody - 1);
  }
  Request spooled = MultipartRequest("");
  spooled.body_file = path.string();
  auto from_file = MultipartForm::Read(spooled);
  ASSERT_TRUE(from_file.ok()) << from_file.error().message;
  MultipartForm moved = std::move(*from_file);  // the views survive a move
  ExpectTheForm(moved);
  std::filesystem::remove(path);
}

TEST(MultipartFormTest, RefusesWhatIsNotAWholeMultipartBody) {
  struct Case {
    const char* name;
    std::string content_type;
    std::string body;
  };
  // Cutting 12 bytes below removes the 9-byte closing delimiter line, the \r\n before it and the
  // last data byte.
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
  Request missing = MultipartRequest("");
  missing.body_file = "/nonexistent/quendal-body";
  EXPECT_FALSE(MultipartForm::Read(missing).ok());
}

}  // namespace
}  // namespace quendal::http
