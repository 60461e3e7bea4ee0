// Local stand-ins for the three IM services, for the sender, handler and
// browser tests: a DingTalk group robot, a Feishu/Lark custom bot and the
// Telegram Bot API, each on its own loopback port over TLS.
//
// The run makes its own certificate authority (TestIMAuthority): a key and a
// self-signed CA certificate made in memory, and one server certificate for
// the services' public host names (and localhost, and hooks.example.com
// for webhook receivers), signed by it. The CA
// file is written to a temporary directory and removed with the object;
// nothing of it outlives the run. The senders reach a fake when their route
// (IMServiceRoute, or QUENDAL_TEST_IM_ROUTE for the program) sends the
// service's host to the fake's port and trusts CAFile().
//
// Each fake records every request, checks it as the real service would
// (signature, body shape, keywords, entities) and refuses a bad one with
// the service's own kind of error, noting the problem in Problems(). On
// demand it answers a failure instead.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace quendal::testing {

class TestIMAuthority {
 public:
  TestIMAuthority();  // aborts the test program when OpenSSL cannot make one
  ~TestIMAuthority();
  TestIMAuthority(const TestIMAuthority&) = delete;
  TestIMAuthority& operator=(const TestIMAuthority&) = delete;

  // The PEM file of the authority's certificate.
  std::string CAFile() const { return ca_file_.string(); }
  const std::string& ServerCertPEM() const { return cert_pem_; }
  const std::string& ServerKeyPEM() const { return key_pem_; }

 private:
  std::filesystem::path dir_;
  std::filesystem::path ca_file_;
  std::string cert_pem_;
  std::string key_pem_;
};

// One request as a fake saw it.
struct IMSeen {
  std::string method;
  std::string target;  // path and query, as sent
  std::string path;
  std::string query;   // raw
  std::string host;    // the Host header
  std::string content_type;
  std::map<std::string, std::string> headers;  // names lower-cased; the last of a repeated name
  std::string body;
  nlohmann::json json;  // the body parsed (null when it is not JSON)
};

// A TLS listener on 127.0.0.1 that hands each request to `serve`.
class TlsFakeServer {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
  };
  using Serve = std::function<Answer(const IMSeen&)>;

  TlsFakeServer(const TestIMAuthority& ca, Serve serve);
  ~TlsFakeServer();
  TlsFakeServer(const TlsFakeServer&) = delete;
  TlsFakeServer& operator=(const TlsFakeServer&) = delete;

  uint16_t Port() const { return port_; }

 private:
  void Loop();
  void HandleConnection(int fd);

  Serve serve_;
  void* ctx_ = nullptr;  // SSL_CTX
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The common part of the three fakes: the recorded requests, the problems
// found and the failure switch.
class FakeIMBase {
 public:
  std::vector<IMSeen> Requests() const;
  std::vector<std::string> Problems() const;
  uint16_t Port() const { return server_->Port(); }
  // Answer every request with the service's failure from now on.
  void SetFailing(bool failing);
  // Answer with this status and body instead (0 turns it off).
  void SetRaw(int status, std::string body, std::string content_type = "application/json");

 protected:
  FakeIMBase() = default;
  void Start(const TestIMAuthority& ca);
  // "" when the request is what the service takes, else the problem.
  virtual std::string Check(const IMSeen& seen) const = 0;
  virtual TlsFakeServer::Answer Success() const = 0;
  virtual TlsFakeServer::Answer Failure() const = 0;
  virtual TlsFakeServer::Answer Refusal(const std::string& problem) const = 0;

  mutable std::mutex mu_;
  std::vector<IMSeen> seen_;
  std::vector<std::string> problems_;
  bool failing_ = false;
  int raw_status_ = 0;
  std::string raw_body_;
  std::string raw_type_;
  std::unique_ptr<TlsFakeServer> server_;
};

// The DingTalk robot: POST /robot/send?access_token=...; with a secret,
// timestamp (ms, within an hour) and a matching, percent-encoded sign; the
// three keywords in title or text; a markdown or actionCard body. Answers
// {"errcode":0,"errmsg":"ok"}; failing: errcode 310000.
class FakeDingTalk : public FakeIMBase {
 public:
  FakeDingTalk(const TestIMAuthority& ca, std::string access_token, std::string secret);
  ~FakeDingTalk();

 private:
  std::string Check(const IMSeen& seen) const override;
  TlsFakeServer::Answer Success() const override;
  TlsFakeServer::Answer Failure() const override;
  TlsFakeServer::Answer Refusal(const std::string& problem) const override;

  std::string access_token_;
  std::string secret_;
};

// The Feishu/Lark bot: POST /open-apis/bot/v2/hook/<hook id>; with a
// secret, timestamp (s, within an hour) and sign in the body; an
// interactive card with a blue plain_text header, a lark_md div and at most
// one action with one button. Answers {"code":0,...}; failing: code 19021.
class FakeFeishu : public FakeIMBase {
 public:
  FakeFeishu(const TestIMAuthority& ca, std::string hook_id, std::string secret);
  ~FakeFeishu();

 private:
  std::string Check(const IMSeen& seen) const override;
  TlsFakeServer::Answer Success() const override;
  TlsFakeServer::Answer Failure() const override;
  TlsFakeServer::Answer Refusal(const std::string& problem) const override;

  std::string hook_id_;
  std::string secret_;
};

// The Bot API: POST /bot<token>/sendMessage with chat_id (a string),
// parse_mode HTML or Markdown, a text within 4096 characters whose HTML tags
// and entities are whole and balanced, and an optional inline keyboard of
// one-button rows. Answers {"ok":true}; failing: ok false with "Bad
// Request: chat not found".
class FakeTelegram : public FakeIMBase {
 public:
  FakeTelegram(const TestIMAuthority& ca, std::string bot_token);
  ~FakeTelegram();

 private:
  std::string Check(const IMSeen& seen) const override;
  TlsFakeServer::Answer Success() const override;
  TlsFakeServer::Answer Failure() const override;
  TlsFakeServer::Answer Refusal(const std::string& problem) const override;

  std::string bot_token_;
};

// The route text "host=127.0.0.1:port,..." that sends the DingTalk host to
// `ding`, the Feishu and Lark hosts to `feishu` and the Telegram host to
// `telegram` (0 leaves a host out).
std::string IMRouteText(uint16_t ding, uint16_t feishu, uint16_t telegram);

// HMAC-SHA256 in standard Base64, as the services compute their signatures.
std::string HmacBase64(const std::string& key, const std::string& message);

}  // namespace quendal::testing
