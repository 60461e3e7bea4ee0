#include "support/fake_hub.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <zip.h>

#include <fstream>
#include <utility>

namespace quendal::testing {

FakeHub::FakeHub(uint16_t port) {
  http::ServerOptions options;
  options.host = "127.0.0.1";
  options.port = port;
  options.io_threads = 1;
  options.handler_threads = 4;
  server_ = std::make_unique<http::Server>(std::move(options),
                                           [this](http::Request& req, http::Response& res) { Serve(req, res); });
  const Status st = server_->Listen();
  EXPECT_TRUE(st.ok()) << st.error().message;
  server_->Start();
}

FakeHub::~FakeHub() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  server_->Stop();
}

std::string FakeHub::BaseURL() const { return "http://127.0.0.1:" + std::to_string(server_->Port()); }

void FakeHub::SetAnswer(const std::string& path, Answer answer) {
  std::lock_guard lock(mu_);
  answers_[path] = std::move(answer);
}

void FakeHub::SetEnvelope(const std::string& path, const std::string& data_json) {
  SetAnswer(path, {.body = R"({"success":true,"message":"","data":)" + data_json + "}"});
}

void FakeHub::SetFile(const std::string& path, const std::string& disk_path) {
  SetAnswer(path, {.file = disk_path});
}

std::vector<FakeHub::Seen> FakeHub::Requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

int FakeHub::Count(const std::string& path) const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const Seen& s : seen_) n += s.path == path;
  return n;
}

void FakeHub::Serve(http::Request& req, http::Response& res) {
  Answer answer;
  {
    std::unique_lock lock(mu_);
    seen_.push_back({req.method, req.path, req.raw_query});
    auto it = answers_.find(req.path);
    if (it == answers_.end()) {
      res.status = 404;
      res.body = "not found";
      return;
    }
    answer = it->second;
    if (answer.delay.count() > 0) cv_.wait_for(lock, answer.delay, [&] { return stopping_; });
  }
  res.status = answer.status;
  res.headers.Set("Content-Type", "application/json");
  for (const auto& [name, value] : answer.headers) res.headers.Set(name, value);
  if (!answer.file.empty()) {
    struct stat st{};
    ::stat(answer.file.c_str(), &st);
    res.headers.Set("Content-Type", "application/zip");
    res.file = http::FileBody{.path = answer.file, .offset = 0, .length = static_cast<uint64_t>(st.st_size)};
    return;
  }
  res.body = answer.body;
}

std::string FileSha256(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  char buf[65536];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) EVP_DigestUpdate(ctx, buf, static_cast<std::size_t>(in.gcount()));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, digest, &len);
  EVP_MD_CTX_free(ctx);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

void WriteZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  for (const auto& [name, content] : entries) {
    if (name.ends_with("/")) {
      ASSERT_GE(zip_dir_add(z, name.c_str(), ZIP_FL_ENC_UTF_8), 0);
      continue;
    }
    zip_source_t* src = zip_source_buffer(z, content.data(), content.size(), 0);
    ASSERT_NE(src, nullptr);
    ASSERT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE), 0);
  }
  ASSERT_EQ(zip_close(z), 0);
}

}  // namespace quendal::testing
