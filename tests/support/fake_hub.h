// A fake update hub on loopback: answers /api/v1/version, /api/v1/notices and
// /api/v1/ipgeo as the server asks them, and serves package files.
//
// Every path's answer is set with SetAnswer (status, body, extra headers and
// a delay before answering); a path without one answers 404. Files are
// served from disk (SetFile) so a large package is not held twice in memory.
// Every request is recorded in order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http/http_types.h"
#include "platform/http/server.h"

namespace quendal::testing {

class FakeHub {
 public:
  struct Answer {
    int status = 200;
    std::string body{};
    std::vector<std::pair<std::string, std::string>> headers{};
    std::chrono::milliseconds delay{0};
    std::string file{};  // when set, the body is this file
  };
  struct Seen {
    std::string method{};
    std::string path{};
    std::string query{};
  };

  // On a free loopback port, or on `port` (a test build's fixed hub address).
  explicit FakeHub(uint16_t port = 0);
  ~FakeHub();  // ends delayed answers, then stops the listener
  FakeHub(const FakeHub&) = delete;
  FakeHub& operator=(const FakeHub&) = delete;

  // "http://127.0.0.1:<port>".
  std::string BaseURL() const;

  void SetAnswer(const std::string& path, Answer answer);
  // The envelope {"success":true,"message":"","data":data} at `path`.
  void SetEnvelope(const std::string& path, const std::string& data_json);
  // Serves the file at `disk_path` under `path`.
  void SetFile(const std::string& path, const std::string& disk_path);

  std::vector<Seen> Requests() const;
  // Requests whose path is `path`.
  int Count(const std::string& path) const;

 private:
  void Serve(http::Request& req, http::Response& res);

  mutable std::mutex mu_;
  std::condition_variable cv_{};
  bool stopping_ = false;
  std::map<std::string, Answer> answers_{};
  std::vector<Seen> seen_{};
  std::unique_ptr<http::Server> server_{};
};

// The SHA-256 of a file, lower-case hex.
std::string FileSha256(const std::string& path);
// Writes a zip holding the given entries (name → content; a name ending in
// "/" is a folder entry) to `path`.
void WriteZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries);

}  // namespace quendal::testing
