/*
 * Runs two loopback HTTP listeners that stand in for a chat-completions service and for the host a
 * redirect leads to. A request to the first is recorded, then passes the endpoint, key and body
 * checks in that order, and only then does the current mode shape the answer. The second records
 * what reaches it and answers 200 without checking. Test threads and handler threads share the
 * settings and the records, all guarded by one mutex.
 */
#include "support/fake_openai.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <utility>

namespace quendal::testing {
namespace {

std::unique_ptr<http::Server> Listen(http::Handler handler) {
  http::ServerOptions options;
  options.host = "127.0.0.1";
  // Port 0 lets the system pick a free port, so callers must ask the server for the real one, as
  // Url does.
  options.port = 0;
  options.io_threads = 1;
  options.handler_threads = 4;
  auto server = std::make_unique<http::Server>(std::move(options), std::move(handler));
  const Status st = server->Listen();
  EXPECT_TRUE(st.ok()) << st.error().message;
  server->Start();
  return server;
}

void Json(http::Response& res, int status, const std::string& body) {
  res.status = status;
  res.headers.Set("Content-Type", "application/json");
  res.body = body;
}

// Building the reply as JSON and dumping it escapes quotes and control characters in the content.
// The content must be valid UTF-8, or dump() throws.
std::string Choice(const std::string& content) {
  return nlohmann::json{{"id", "chatcmpl-fake"},
                        {"object", "chat.completion"},
                        {"choices", nlohmann::json::array({{{"index", 0},
                                                            {"message", {{"role", "assistant"}, {"content", content}}},
                                                            {"finish_reason", "stop"}}})}}
      .dump();
}

std::string Url(const http::Server& server, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(server.Port()) + path;
}

// "" when `message` is {"content": <text>, "role": `role`} and nothing else.
std::string CheckMessage(const nlohmann::json& message, const std::string& role) {
  if (!message.is_object() || message.size() != 2) return role + " message: want exactly content and role";
  // A missing role reads as null, which equals no role name. With the size fixed at two and both
  // keys found, no third key can be present.
  if (message.value("role", nlohmann::json()) != role) return "want a " + role + " message";
  const auto content = message.find("content");
  if (content == message.end() || !content->is_string()) return role + " message: content is not a text";
  return "";
}

}  // namespace

FakeOpenAI::FakeOpenAI(std::string base_path) : base_path_(std::move(base_path)) {
  // The redirect listener comes up first because the main one needs its port to build the Location
  // header.
  redirect_target_ = Listen([this](http::Request& req, http::Response& res) { ServeRedirectTarget(req, res); });
  server_ = Listen([this](http::Request& req, http::Response& res) { Serve(req, res); });
}

FakeOpenAI::~FakeOpenAI() {
  {
    // The lock ends with this block, before the Stop calls: a delayed handler must take the mutex
    // again to see the flag and finish.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  server_->Stop();
  redirect_target_->Stop();
}

std::string FakeOpenAI::BaseURL() const { return Url(*server_, base_path_); }
std::string FakeOpenAI::RedirectTargetURL() const { return Url(*redirect_target_, base_path_ + "/chat/completions"); }

void FakeOpenAI::SetMode(Mode mode) {
  std::lock_guard lock(mu_);
  mode_ = mode;
}
void FakeOpenAI::SetAnswerText(std::string text) {
  std::lock_guard lock(mu_);
  answer_text_ = std::move(text);
}
void FakeOpenAI::SetApiKey(std::string key) {
  std::lock_guard lock(mu_);
  api_key_ = std::move(key);
}
void FakeOpenAI::SetExpectedModel(std::string model) {
  std::lock_guard lock(mu_);
  expected_model_ = std::move(model);
}
void FakeOpenAI::SetDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  delay_ = delay;
}
// Only stores the answer; it is sent once the mode is kRaw.
void FakeOpenAI::SetRaw(int status, std::string body) {
  std::lock_guard lock(mu_);
  raw_status_ = status;
  raw_body_ = std::move(body);
}

std::vector<FakeOpenAI::Seen> FakeOpenAI::Requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}
std::vector<FakeOpenAI::Seen> FakeOpenAI::RedirectTargetRequests() const {
  std::lock_guard lock(mu_);
  return redirect_seen_;
}
std::vector<std::string> FakeOpenAI::Problems() const {
  std::lock_guard lock(mu_);
  return problems_;
}

// Reads expected_model_ without locking, so the caller must hold mu_, as Serve does. Locking here
// would deadlock, since the mutex is not recursive.
std::string FakeOpenAI::CheckRequest(const http::Request& req) const {
  if (req.Header("Content-Type") != "application/json") return "Content-Type is " + req.Header("Content-Type");
  // With exceptions off, malformed input gives a discarded value, which fails the object test
  // below.
  const nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
  if (!body.is_object()) return "body is not a JSON object";
  std::set<std::string> keys;
  for (const auto& item : body.items()) keys.insert(item.key());
  // This also makes the lookups below valid, since operator[] on a const object requires the key
  // to exist.
  if (keys != std::set<std::string>{"max_tokens", "messages", "model", "temperature"}) {
    return "want exactly max_tokens, messages, model and temperature";
  }
  const nlohmann::json& max_tokens = body["max_tokens"];
  // The number must be written as an integer: 512.0 is refused.
  if (!max_tokens.is_number_integer() || max_tokens.get<int64_t>() != 512) return "max_tokens is not 512";
  const nlohmann::json& temperature = body["temperature"];
  // The comparison is exact. A float 0.3 widened to double, about 0.3000000119, is refused.
  if (!temperature.is_number() || temperature.get<double>() != 0.3) return "temperature is not 0.3";
  const nlohmann::json& model = body["model"];
  if (!model.is_string() || model.get<std::string>().empty()) return "model is not a text";
  if (!expected_model_.empty() && model.get<std::string>() != expected_model_) return "model is not " + expected_model_;
  const nlohmann::json& messages = body["messages"];
  if (!messages.is_array() || messages.size() != 2) return "want two messages";
  if (std::string p = CheckMessage(messages[0], "system"); !p.empty()) return p;
  return CheckMessage(messages[1], "user");
}

void FakeOpenAI::Serve(http::Request& req, http::Response& res) {
  std::unique_lock lock(mu_);
  // Recorded before any check, so requests answered with 404, 401 or 400 show up in Requests()
  // too.
  seen_.push_back({req.method, req.path, req.headers, req.body});
  if (req.method != "POST" || req.path != base_path_ + "/chat/completions") {
    return Json(res, 404, R"({"error":{"message":"unknown endpoint"}})");
  }
  if (mode_ == Mode::kUnauthorized || req.Header("Authorization") != "Bearer " + api_key_) {
    return Json(res, 401, R"({"error":{"message":"Incorrect API key provided","code":"invalid_api_key"}})");
  }
  if (std::string problem = CheckRequest(req); !problem.empty()) {
    problems_.push_back(problem);
    return Json(res, 400, nlohmann::json{{"error", {{"message", problem}}}}.dump());
  }
  switch (mode_) {
    case Mode::kDelay: {
      const auto deadline = std::chrono::steady_clock::now() + delay_;
      while (!stopping_ && !req.cancel.cancelled() && std::chrono::steady_clock::now() < deadline) {
        // Waiting releases mu_, so setters and other requests can proceed meanwhile. The 10 ms
        // slices let the loop notice a cancelled request, which does not signal cv_.
        cv_.wait_for(lock, std::chrono::milliseconds(10));
      }
      // The text is read after the wait, so a SetAnswerText call made during the delay takes
      // effect.
      return Json(res, 200, Choice(answer_text_));
    }
    case Mode::kOversized:
      // The content alone is 1048576 + 4096 = 1052672 bytes, past 1 MiB before the JSON around it
      // is counted.
      return Json(res, 200, Choice(std::string((1u << 20) + 4096, 'a')));
    case Mode::kEmptyChoices:
      return Json(res, 200, R"({"id":"chatcmpl-fake","choices":[]})");
    case Mode::kMarkupOnly:
      return Json(res, 200, Choice("<p><b></b></p><script>alert('x')</script>"));
    case Mode::kRedirect:
      res.status = 302;
      res.headers.Set("Location", RedirectTargetURL());
      return;
    case Mode::kRaw:
      return Json(res, raw_status_, raw_body_);
    case Mode::kSuccess:
    // Already answered with 401 above under the same lock; listed so that the switch names every
    // mode.
    case Mode::kUnauthorized:
      break;
  }
  Json(res, 200, Choice(answer_text_));
}

void FakeOpenAI::ServeRedirectTarget(http::Request& req, http::Response& res) {
  std::lock_guard lock(mu_);
  // The headers are kept so that a test can see whether the bearer key followed the redirect.
  redirect_seen_.push_back({req.method, req.path, req.headers, req.body});
  Json(res, 200, Choice("answer from the other host"));
}

}  // namespace quendal::testing
