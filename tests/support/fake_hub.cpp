/*
 * Runs two loopback servers for tests, with helpers that hash a file and build a zip. FakeHub
 * hands each request to Serve, which records it and looks its path up among the answers set so
 * far. FakePackageServer works on plain sockets: one thread accepts, and each connection gets a
 * thread that reads one request and sends JSON or the package. In both, a mutex guards the answers
 * and the record, since tests use them while requests are being served. Both destructors set a
 * stopping flag first, so that delayed or trickling answers end early.
 */
#include "support/fake_hub.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <zip.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fstream>
#include <utility>

namespace quendal::testing {

// Each attempt builds a new server and tries the port with Listen. Only a fixed port is retried,
// every 200 ms until the deadline; with port 0 the first failure is reported at once.
FakeHub::FakeHub(uint16_t port) {
  http::ServerOptions options;
  options.host = "127.0.0.1";
  options.port = port;
  options.io_threads = 1;
  options.handler_threads = 4;
  // The test build's hub port is shared by every test that plays the hub;
  // a test started while another holds it waits its turn.
  const auto deadline = std::chrono::steady_clock::now() + kFixedPortWait;
  for (;;) {
    server_ = std::make_unique<http::Server>(options,
                                             [this](http::Request& req, http::Response& res) { Serve(req, res); });
    const Status st = server_->Listen();
    if (st.ok()) break;
    if (port == 0 || std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << st.error().message;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  server_->Start();
}

// The flag is set under the mutex so that a handler about to wait cannot miss it. Delayed handlers
// are woken before Stop, so that they do not sit out their delay.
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

// The JSON goes in verbatim, so it must be one complete value: [1] gives
// {"success":true,"message":"","data":[1]}.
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

// Compares the path without its query, and counts requests answered 404 too, since Serve records
// before it looks up.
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
    // Copied, because the wait below releases the mutex and SetAnswer may replace the entry
    // meanwhile. The wait ends after the delay or as soon as stopping_ is set, and other requests
    // can be served during it.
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
  // The last read usually comes up short and fails, yet its bytes count: a 70000-byte file is
  // hashed as 65536 and then 4464 bytes, and the next read, with none, ends the loop.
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

// Returns void because the ASSERT macros leave a function with a plain return. A failed one ends
// only this function; the calling test runs on unless it checks.
void WriteZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  for (const auto& [name, content] : entries) {
    if (name.ends_with("/")) {
      ASSERT_GE(zip_dir_add(z, name.c_str(), ZIP_FL_ENC_UTF_8), 0);
      continue;
    }
    // The source points into content without copying it, and libzip reads it only in zip_close, so
    // entries must stay alive and unchanged until then. A repeated name replaces the earlier
    // entry.
    zip_source_t* src = zip_source_buffer(z, content.data(), content.size(), 0);
    ASSERT_NE(src, nullptr);
    ASSERT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE), 0);
  }
  ASSERT_EQ(zip_close(z), 0);
}

}  // namespace quendal::testing

namespace quendal::testing {

FakePackageServer::FakePackageServer(std::string file, Options options, uint16_t port)
    : file_(std::move(file)), options_(std::move(options)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const auto deadline = std::chrono::steady_clock::now() + FakeHub::kFixedPortWait;
  int bound = ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  while (bound != 0 && errno == EADDRINUSE && port != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    bound = ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  EXPECT_EQ(bound, 0) << std::strerror(errno);
  EXPECT_EQ(::listen(listen_fd_, 16), 0);
  // With port 0 the kernel picks the port, so it is read back for URL. The accepting thread starts
  // last, when the socket and port_ are ready.
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  threads_.emplace_back([this] { Accept(); });
}

// shutdown wakes the thread blocked in accept4. Joining it also waits for the connections, as
// Accept joins them before it returns.
FakePackageServer::~FakePackageServer() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  ::close(listen_fd_);
  for (std::thread& t : threads_) t.join();
}

std::string FakePackageServer::URL(const std::string& name) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + name;
}

// Applies to requests that have not yet copied the options. The request count goes on: after two
// package requests, the next one reads drop_after[2] of the new list.
void FakePackageServer::SetOptions(Options options) {
  std::lock_guard lock(mu_);
  options_ = std::move(options);
}

void FakePackageServer::SetJSON(const std::string& path, std::string body) {
  std::lock_guard lock(mu_);
  json_[path] = std::move(body);
}

// Requests answered from json_ do not appear here, as ServeOne returns before it records them.
std::vector<std::string> FakePackageServer::Ranges() const {
  std::lock_guard lock(mu_);
  return ranges_;
}

void FakePackageServer::Accept() {
  std::vector<std::thread> connections;
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0 || stopping_) {  // closed by the destructor
      if (fd >= 0) ::close(fd);
      break;
    }
    connections.emplace_back([this, fd] {
      ServeOne(fd);
      ::close(fd);
    });
  }
  for (std::thread& t : connections) t.join();
}

bool FakePackageServer::Redirect(int fd, const Options& options) {
  if (options.redirect_to.empty()) return false;
  const std::string out = "HTTP/1.1 302 Found\r\nLocation: " + options.redirect_to +
                          "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
  return true;
}

void FakePackageServer::ServeOne(int fd) {
  // Five seconds without data end the read, so a silent client cannot hold up the destructor's
  // join for good.
  timeval tv{.tv_sec = 5, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    head.append(buf, static_cast<std::size_t>(n));
  }
  // From "GET /a.zip?v=1 HTTP/1.1" this takes "/a.zip?v=1" and then "/a.zip".
  const auto sp1 = head.find(' ');
  std::string path = head.substr(sp1 + 1, head.find(' ', sp1 + 1) - sp1 - 1);
  path = path.substr(0, path.find('?'));
  {
    std::unique_lock lock(mu_);
    if (auto it = json_.find(path); it != json_.end()) {
      const std::string body = it->second;
      lock.unlock();
      const std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
      return;
    }
  }
  std::string range;
  // Lets the header name match in any case. The lowered copy has the same length, so offsets found
  // in it hold in head; 8 is the length of "\r\nrange:".
  std::string lower = head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (auto at = lower.find("\r\nrange:"); at != std::string::npos) {
    const auto from = at + 8;
    range = head.substr(from, head.find("\r\n", from) - from);
    while (!range.empty() && range.front() == ' ') range.erase(0, 1);
  }
  Options opt;
  std::size_t index = 0;
  {
    // Taking the index and recording the range under one lock gives each request its own
    // drop_after entry. Redirects and error answers use one up too.
    std::lock_guard lock(mu_);
    index = ranges_.size();
    ranges_.push_back(range);
    opt = options_;
  }
  std::ifstream in(file_, std::ios::binary);
  const std::string content(std::istreambuf_iterator<char>(in), {});
  auto send_all = [&](std::string_view bytes) {
    // send may take only part of the bytes. MSG_NOSIGNAL turns a closed peer into an error instead
    // of a SIGPIPE, which by default ends the process.
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  };
  if (Redirect(fd, opt)) return;
  if (opt.status != 200) {
    send_all("HTTP/1.1 " + std::to_string(opt.status) + " Nope\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  std::size_t first = 0;
  int status = 200;
  // Only the start is read; stoull stops at the dash. For "bytes=100-" and a 1000-byte file, first
  // is 100, the body 900 bytes and the Content-Range "bytes 100-999/1000".
  if (opt.ranges && range.starts_with("bytes=")) {
    first = std::min<std::size_t>(std::stoull(range.substr(6)), content.size());
    status = 206;
  }
  const std::string_view body = std::string_view(content).substr(first);
  std::string out = "HTTP/1.1 " + std::to_string(status) + (status == 206 ? " Partial Content" : " OK") +
                    "\r\nContent-Type: application/zip\r\nConnection: close\r\n";
  if (status == 206) {
    out += "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(content.size() - 1) + "/" +
           std::to_string(content.size()) + "\r\n";
  }
  if (!opt.no_length) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  if (!send_all(out)) return;
  // Content-Length, when sent, still names the whole body, so a smaller limit looks to the client
  // like a connection lost midway.
  std::size_t limit = body.size();
  if (index < opt.drop_after.size() && opt.drop_after[index] >= 0) {
    limit = std::min<std::size_t>(limit, static_cast<std::size_t>(opt.drop_after[index]));
  }
  // Without trickle the body goes in one piece. With blocks of 1024 and a limit of 2500 the pieces
  // are 1024, 1024 and 452 bytes, with a pause after each; stopping_ is looked at between them.
  const std::size_t step = opt.trickle.count() > 0 ? opt.trickle_block : limit;
  for (std::size_t at = 0; at < limit && !stopping_;) {
    const std::size_t n = std::min(step == 0 ? limit : step, limit - at);
    if (!send_all(body.substr(at, n))) return;
    at += n;
    if (opt.trickle.count() > 0) std::this_thread::sleep_for(opt.trickle);
  }
}

}  // namespace quendal::testing
