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
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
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

  // On a free loopback port, or on `port` (a test build's fixed hub address;
  // while another test holds it, the constructor waits for it, up to
  // kFixedPortWait).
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

  // How long a fixed port is waited for while another test holds it.
  static constexpr std::chrono::seconds kFixedPortWait{240};

 private:
  void Serve(http::Request& req, http::Response& res);

  mutable std::mutex mu_;
  std::condition_variable cv_{};
  bool stopping_ = false;
  std::map<std::string, Answer> answers_{};
  std::vector<Seen> seen_{};
  std::unique_ptr<http::Server> server_{};
};

// A package server on loopback that speaks HTTP/1.1 over a plain socket, so
// that it can misbehave as real servers do: answer a Range request with 206
// or ignore it with 200, drop the connection after some bytes, leave the
// length out, trickle the body slowly, or redirect elsewhere. Each connection
// serves one request, on a thread of its own, so a trickling download does
// not hold up the JSON answers.
class FakePackageServer {
 public:
  struct Options {
    bool ranges = true;  // false: a Range request gets the whole file with 200
    // Bytes of the body the n-th request gets before the connection drops;
    // requests past the list (or a negative entry) get the whole body.
    std::vector<int64_t> drop_after{};
    bool no_length = false;                 // no Content-Length; the close ends the body
    std::chrono::milliseconds trickle{0};   // pause after each block of trickle_block bytes
    std::size_t trickle_block = 1024;
    int status = 200;                       // another status answers with an empty body
    std::string redirect_to{};              // when set: package requests answer 302 to this address
  };
  // The package is served at every path but the JSON answers': the server
  // can stand in for the hub as well (its /api/v1/version answer), so that
  // the package address lies on the hub's own trusted port.

  // On a free loopback port, or on `port` (a test build's fixed hub address;
  // while another test holds it, the constructor waits for it, up to
  // kFixedPortWait).
  explicit FakePackageServer(std::string file, Options options, uint16_t port = 0);
  ~FakePackageServer();
  FakePackageServer(const FakePackageServer&) = delete;
  FakePackageServer& operator=(const FakePackageServer&) = delete;

  // "http://127.0.0.1:<port>/<name>", and without the name.
  std::string URL(const std::string& name) const;
  std::string BaseURL() const { return URL("").substr(0, URL("").size() - 1); }
  void SetOptions(Options options);
  // Answers GET `path` with 200 and this JSON body.
  void SetJSON(const std::string& path, std::string body);
  // The Range header of each request in order ("" when none was sent).
  std::vector<std::string> Ranges() const;

 private:
  void Accept();
  void ServeOne(int fd);
  bool Redirect(int fd, const Options& options);

  std::string file_;
  mutable std::mutex mu_;
  Options options_;
  std::vector<std::string> ranges_{};
  std::map<std::string, std::string> json_{};
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> threads_{};
};

// The SHA-256 of a file, lower-case hex.
std::string FileSha256(const std::string& path);
// Writes a zip holding the given entries (name → content; a name ending in
// "/" is a folder entry) to `path`.
void WriteZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries);

}  // namespace quendal::testing
