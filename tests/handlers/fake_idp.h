// A fake OAuth2 / OpenID Connect identity provider on loopback, for the
// sign-on tests: the authorization endpoint (302 back to the client with a
// code and the state), the token endpoint (checks the form and the client
// credentials, issues one access token per code), the user-information
// endpoint (checks the bearer token and answers the configured claims as
// raw JSON text, so numbers keep the digits the test wrote), and a logout
// address. Any endpoint can be told to fail with a status and body of the
// test's choice, or to hang until its caller goes away.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http/form.h"
#include "platform/http/http_types.h"
#include "platform/http/server.h"
#include "platform/http/url.h"

namespace quendal::testing {

class FakeIdp {
 public:
  enum class Endpoint { kToken, kUserinfo };

  // One request as the provider saw it.
  struct Seen {
    std::string method;
    std::string path;
    std::string raw_query;
    http::Headers headers;
    std::string body;
  };

  // A canned answer that replaces an endpoint's normal one.
  struct Answer {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
  };

  FakeIdp() {
    http::ServerOptions options;
    options.host = "127.0.0.1";
    options.port = 0;
    options.io_threads = 2;
    options.handler_threads = 8;
    server_ = std::make_unique<http::Server>(std::move(options),
                                             [this](http::Request& req, http::Response& res) { Serve(req, res); });
    Status st = server_->Listen();
    EXPECT_TRUE(st.ok()) << st.error().message;
    server_->Start();
  }
  ~FakeIdp() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    server_->Stop();
  }
  FakeIdp(const FakeIdp&) = delete;
  FakeIdp& operator=(const FakeIdp&) = delete;

  uint16_t port() const { return server_->Port(); }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port()) + path; }

  // The client this provider knows.
  std::string client_id = "quendal-client";
  std::string client_secret = "s3cret value&more";

  // The user information answered for the next codes issued, as JSON text.
  void SetClaims(std::string json_text) {
    std::lock_guard lock(mu_);
    claims_ = std::move(json_text);
  }
  // The authorization endpoint answers ?error=<error> instead of a code.
  void SetAuthorizeError(std::string error) {
    std::lock_guard lock(mu_);
    authorize_error_ = std::move(error);
  }
  // The endpoint answers this instead of its normal answer.
  void SetAnswer(Endpoint which, Answer answer) {
    std::lock_guard lock(mu_);
    answers_[which] = std::move(answer);
  }
  // The endpoint never answers; it waits until its caller hangs up (or the
  // provider stops).
  void SetHang(Endpoint which) {
    std::lock_guard lock(mu_);
    hang_.insert(which);
  }

  // Waits (up to `limit`) until a hanging endpoint has seen its caller go
  // away; true when it has.
  bool WaitForAbandoned(std::chrono::seconds limit = std::chrono::seconds(15)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return abandoned_ > 0; });
  }
  // Waits until a request reached a hanging endpoint.
  bool WaitForHanging(std::chrono::seconds limit = std::chrono::seconds(15)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return hanging_ > 0; });
  }

  std::vector<Seen> Requests(const std::string& path) const {
    std::lock_guard lock(mu_);
    std::vector<Seen> out;
    for (const Seen& s : seen_) {
      if (s.path == path) out.push_back(s);
    }
    return out;
  }

 private:
  void Serve(http::Request& req, http::Response& res) {
    {
      std::lock_guard lock(mu_);
      seen_.push_back({req.method, req.path, req.raw_query, req.headers, req.body});
    }
    if (req.path == "/authorize") return Authorize(req, res);
    if (req.path == "/token") return Token(req, res);
    if (req.path == "/userinfo") return Userinfo(req, res);
    if (req.path == "/logout") return Json(res, 200, R"({"logged_out":true})");
    http::NotFound(res);
  }

  static void Json(http::Response& res, int status, const std::string& body,
                   const std::string& type = "application/json") {
    res.status = status;
    res.headers.Set("Content-Type", type);
    res.body = body;
  }

  // Applies a canned answer or a hang; true when the request was answered.
  bool Override(Endpoint which, http::Request& req, http::Response& res) {
    std::unique_lock lock(mu_);
    if (hang_.count(which) != 0) {
      ++hanging_;
      cv_.notify_all();
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!stopping_ && !req.cancel.cancelled() && std::chrono::steady_clock::now() < deadline) {
        cv_.wait_for(lock, std::chrono::milliseconds(10));
      }
      if (req.cancel.cancelled()) ++abandoned_;
      cv_.notify_all();
      Json(res, 504, R"({"error":"too late"})");
      return true;
    }
    auto it = answers_.find(which);
    if (it == answers_.end()) return false;
    Json(res, it->second.status, it->second.body, it->second.content_type);
    return true;
  }

  void Authorize(http::Request& req, http::Response& res) {
    const std::string redirect_uri = req.QueryValue("redirect_uri");
    if (req.QueryValue("response_type") != "code" || req.QueryValue("client_id") != client_id ||
        redirect_uri.empty()) {
      return Json(res, 400, R"({"error":"invalid_request"})");
    }
    std::string location = redirect_uri + (redirect_uri.find('?') == std::string::npos ? "?" : "&");
    std::lock_guard lock(mu_);
    if (!authorize_error_.empty()) {
      location += "error=" + http::QueryEscape(authorize_error_);
    } else {
      const std::string code = "code-" + std::to_string(++counter_);
      codes_[code] = {redirect_uri, claims_};
      location += "code=" + code;
    }
    location += "&state=" + http::QueryEscape(req.QueryValue("state"));
    res.status = 302;
    res.headers.Set("Location", location);
  }

  void Token(http::Request& req, http::Response& res) {
    if (Override(Endpoint::kToken, req, res)) return;
    if (req.method != "POST" || http::MediaType(req.Header("Content-Type")) != "application/x-www-form-urlencoded") {
      return Json(res, 400, R"({"error":"invalid_request"})");
    }
    http::Values form = http::ParseQuery(req.body);
    if (form.Get("client_id") != client_id || form.Get("client_secret") != client_secret) {
      return Json(res, 401, R"({"error":"invalid_client"})");
    }
    std::lock_guard lock(mu_);
    auto it = codes_.find(form.Get("code"));
    if (form.Get("grant_type") != "authorization_code" || it == codes_.end() ||
        it->second.redirect_uri != form.Get("redirect_uri")) {
      return Json(res, 400, R"({"error":"invalid_grant"})");
    }
    const std::string token = "at-" + std::to_string(++counter_);
    tokens_[token] = it->second.claims;
    codes_.erase(it);  // a code is good for one exchange
    Json(res, 200, R"({"access_token":")" + token + R"(","token_type":"Bearer","expires_in":3600})");
  }

  void Userinfo(http::Request& req, http::Response& res) {
    if (Override(Endpoint::kUserinfo, req, res)) return;
    const std::string auth = req.Header("Authorization");
    std::lock_guard lock(mu_);
    auto it = auth.rfind("Bearer ", 0) == 0 ? tokens_.find(auth.substr(7)) : tokens_.end();
    if (it == tokens_.end()) return Json(res, 401, R"({"error":"invalid_token"})");
    Json(res, 200, it->second);
  }

  struct IssuedCode {
    std::string redirect_uri;
    std::string claims;
  };

  std::unique_ptr<http::Server> server_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  int counter_ = 0;
  int hanging_ = 0;
  int abandoned_ = 0;
  std::string claims_ = R"({"sub":"subject-1","preferred_username":"alice","email":"alice@example.com"})";
  std::string authorize_error_;
  std::map<Endpoint, Answer> answers_;
  std::set<Endpoint> hang_;
  std::map<std::string, IssuedCode> codes_;
  std::map<std::string, std::string> tokens_;  // access token -> claims JSON
  std::vector<Seen> seen_;
};

}  // namespace quendal::testing
