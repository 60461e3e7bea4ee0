// A fake OpenAI-compatible chat-completions endpoint on loopback, for the
// AI answer tests.
//
// It answers POST <base path>/chat/completions only. Every request is
// recorded; one that lacks the expected bearer key gets 401, and one whose
// body is not a chat-completions request as the server sends it (JSON with
// model, max_tokens 512, temperature 0.3 and the messages "system" then
// "user", Content-Type application/json) gets 400 with the problem noted in
// Problems(). Otherwise the mode decides the answer. The redirect mode
// answers 302 to a second listener on another port, which records whatever
// reaches it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http/http_types.h"
#include "platform/http/server.h"

namespace quendal::testing {

class FakeOpenAI {
 public:
  enum class Mode {
    kSuccess,       // 200 with one choice holding the answer text
    kUnauthorized,  // 401 whatever the key
    kDelay,         // waits for the delay (or until the caller hangs up or the fake stops), then as kSuccess
    kOversized,     // 200 with a body of more than 1 MiB
    kEmptyChoices,  // 200 with "choices": []
    kMarkupOnly,    // 200 with a content of nothing but markup
    kRedirect,      // 302 to the second listener
    kRaw,           // the status and body given to SetRaw
  };

  // One request as a listener saw it.
  struct Seen {
    std::string method;
    std::string path;
    http::Headers headers;
    std::string body;
  };

  explicit FakeOpenAI(std::string base_path = "/v1");
  ~FakeOpenAI();  // ends waiting handlers, then stops both listeners
  FakeOpenAI(const FakeOpenAI&) = delete;
  FakeOpenAI& operator=(const FakeOpenAI&) = delete;

  // "http://127.0.0.1:<port><base path>".
  std::string BaseURL() const;
  // The address the redirect mode sends callers to.
  std::string RedirectTargetURL() const;

  void SetMode(Mode mode);
  void SetAnswerText(std::string text);     // default "Hello from the fake AI"
  void SetApiKey(std::string key);          // default "sk-fake-key"
  void SetExpectedModel(std::string model); // "": any model that is not empty
  void SetDelay(std::chrono::milliseconds delay);
  void SetRaw(int status, std::string body);

  // Requests to the endpoint, in order of arrival.
  std::vector<Seen> Requests() const;
  // Requests that reached the second listener.
  std::vector<Seen> RedirectTargetRequests() const;
  // Why requests were refused with 400.
  std::vector<std::string> Problems() const;

 private:
  void Serve(http::Request& req, http::Response& res);
  void ServeRedirectTarget(http::Request& req, http::Response& res);
  // "" when the request is what the server sends, else the problem.
  std::string CheckRequest(const http::Request& req) const;

  std::string base_path_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  Mode mode_ = Mode::kSuccess;
  std::string answer_text_ = "Hello from the fake AI";
  std::string api_key_ = "sk-fake-key";
  std::string expected_model_;
  std::chrono::milliseconds delay_{2000};
  int raw_status_ = 200;
  std::string raw_body_;
  std::vector<Seen> seen_;
  std::vector<Seen> redirect_seen_;
  std::vector<std::string> problems_;
  std::unique_ptr<http::Server> server_;
  std::unique_ptr<http::Server> redirect_target_;
};

}  // namespace quendal::testing
