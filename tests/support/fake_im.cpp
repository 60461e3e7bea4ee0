/*
 * Stands in for the DingTalk, Feishu and Telegram message endpoints over TLS on loopback. A
 * TestIMAuthority makes the certificate first, then each fake starts a TlsFakeServer with it. That
 * listener reads one request per connection into an IMSeen and passes it to the function set in
 * FakeIMBase::Start, which runs the fake's own Check, records the request and chooses the answer.
 * Check returns an empty text for a good message and otherwise names the first thing wrong.
 * Connections have threads of their own, so the record and the switches for failing or raw answers
 * share one mutex.
 */
#include "support/fake_im.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>

namespace quendal::testing {
namespace {

constexpr const char* kDingTalkHost = "oapi.dingtalk.com";
constexpr const char* kFeishuHost = "open.feishu.cn";
constexpr const char* kLarkHost = "open.larksuite.com";
constexpr const char* kTelegramHost = "api.telegram.org";
constexpr int64_t kSignatureWindowSeconds = 3600;
// In UTF-16 units of the text as sent, tags and entities included.
constexpr std::size_t kTelegramLimit = 4096;

// For setup steps the fakes cannot do without: prints OpenSSL's queued errors and aborts the whole
// test process rather than failing one test.
[[noreturn]] void Die(const char* what) {
  std::cerr << "test authority: " << what << "\n";
  ERR_print_errors_fp(stderr);
  std::abort();
}

// The writer must return 1, as the PEM_write_bio functions do on success. The data pointer belongs
// to the BIO, so the text is copied out before BIO_free.
std::string PemOf(const std::function<int(BIO*)>& write) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio || write(bio) != 1) Die("pem");
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

// The context names issuer and subject because some values are worked out from them: "hash" for
// the key identifier is taken from the subject's public key, which must be set by then.
// X509_add_ext stores a copy, so ext is freed here.
void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext || X509_add_ext(cert, ext, -1) != 1) Die("extension");
  X509_EXTENSION_free(ext);
}

X509* NewCert(EVP_PKEY* key, const char* cn, long serial) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  return cert;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Reads form encoding: "%2B" becomes "+", while a bare "+" becomes a space. A "%" without two
// characters after it is kept as it is.
std::string PercentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::strtol(std::string(s.substr(i + 1, 2)).c_str(), nullptr, 16));
      i += 2;
    } else if (s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// The decoded query values of a raw query, and the raw ones.
std::string QueryGet(std::string_view query, std::string_view key, bool raw = false) {
  std::size_t start = 0;
  // Walks the pairs between "&" signs; for "a=1&b=2" and key b the second round starts at 4 and
  // returns "2". The first match wins, and a missing key gives the same empty text as an empty
  // value.
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view pair = query.substr(start, end - start);
    const std::size_t eq = pair.find('=');
    if (pair.substr(0, eq) == key) {
      const std::string_view v = eq == std::string_view::npos ? "" : pair.substr(eq + 1);
      return raw ? std::string(v) : PercentDecode(v);
    }
    start = end + 1;
  }
  return "";
}

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// All three words must occur, in exactly this case. The checks pass title and text joined, so the
// words may be spread over both.
bool HasKeywords(const std::string& s) {
  return s.find("客服") != std::string::npos && s.find("Support") != std::string::npos &&
         s.find("Quendal") != std::string::npos;
}

// Telegram's reading of an HTML text: every tag closed in order, every "&"
// a known entity, no stray "<".
std::string CheckTelegramHTML(const std::string& text) {
  // The tags still open, innermost last. In "<b><i>x</b>" the end tag meets "i" on top and is
  // refused.
  std::vector<std::string> open;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '<') {
      const std::size_t close = text.find('>', i);
      if (close == std::string::npos) return "can't parse entities: unclosed start tag";
      std::string tag = text.substr(i + 1, close - i - 1);
      const bool closing = !tag.empty() && tag[0] == '/';
      if (closing) tag.erase(0, 1);
      tag = Lower(tag.substr(0, tag.find(' ')));
      if (tag != "b" && tag != "i" && tag != "a" && tag != "code" && tag != "pre" && tag != "u" && tag != "s") {
        return "can't parse entities: unsupported start tag \"" + tag + "\"";
      }
      if (closing) {
        if (open.empty() || open.back() != tag) return "can't parse entities: unexpected end tag";
        open.pop_back();
      } else {
        open.push_back(tag);
      }
      // Jumps to the ">", so an "&" inside an attribute is not checked as an entity.
      i = close;
    } else if (text[i] == '&') {
      const std::size_t semi = text.find(';', i);
      // Takes everything up to the next ";", so for "a & b;" the entity is "& b;" and is refused;
      // so is an "&" with no ";" after it.
      const std::string ent = semi == std::string::npos ? "" : text.substr(i, semi - i + 1);
      if (ent != "&amp;" && ent != "&lt;" && ent != "&gt;" && ent != "&quot;") {
        return "can't parse entities: unsupported entity";
      }
    }
  }
  if (!open.empty()) return "can't parse entities: can't find end tag corresponding to start tag \"" + open.back() + "\"";
  return "";
}

// Counts lead bytes only, skipping UTF-8 continuation bytes (10xxxxxx). A lead byte from 0xF0
// starts a four-byte character, which UTF-16 writes as two units: a Chinese character of three
// bytes counts 1, an emoji of four bytes 2.
std::size_t Utf16Units(const std::string& s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if ((c & 0xC0) == 0x80) continue;
    n += c >= 0xF0 ? 2 : 1;
  }
  return n;
}

}  // namespace

std::string HmacBase64(const std::string& key, const std::string& message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), digest, &len);
  // Base64 turns each 3 bytes, or a remainder, into 4 characters, and EVP_EncodeBlock adds a NUL.
  // For the 32-byte digest that is 4 * 11 + 1 = 45; n is 44, and the resize drops the NUL.
  std::string out(4 * ((len + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, static_cast<int>(len));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// A port of 0 leaves that service out, and both Feishu hosts share one port. Ports 5001, 0 and
// 5003 give two entries, DingTalk's and Telegram's, with one comma between them.
std::string IMRouteText(uint16_t ding, uint16_t feishu, uint16_t telegram) {
  std::string out;
  auto add = [&out](const char* host, uint16_t port) {
    if (port == 0) return;
    if (!out.empty()) out += ",";
    out += std::string(host) + "=127.0.0.1:" + std::to_string(port);
  };
  add(kDingTalkHost, ding);
  add(kFeishuHost, feishu);
  add(kLarkHost, feishu);
  add(kTelegramHost, telegram);
  return out;
}

// ---- The authority ----

TestIMAuthority::TestIMAuthority() {
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!ca_key || !key) Die("key");
  X509* ca = NewCert(ca_key, "Quendal test IM authority", 1);
  X509_set_issuer_name(ca, X509_get_subject_name(ca));
  AddExt(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  AddExt(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExt(ca, ca, NID_subject_key_identifier, "hash");
  if (X509_sign(ca, ca_key, EVP_sha256()) == 0) Die("sign ca");

  X509* leaf = NewCert(key, kDingTalkHost, 2);
  X509_set_issuer_name(leaf, X509_get_subject_name(ca));
  AddExt(leaf, ca, NID_basic_constraints, "critical,CA:FALSE");
  AddExt(leaf, ca, NID_ext_key_usage, "serverAuth");
  // One certificate serves all the fakes, since clients match the host they asked for against
  // these names; a host missing here would fail that match.
  AddExt(leaf, ca, NID_subject_alt_name,
         "DNS:oapi.dingtalk.com,DNS:open.feishu.cn,DNS:open.larksuite.com,DNS:api.telegram.org,DNS:localhost,"
         "DNS:hooks.example.com,"
         "IP:127.0.0.1");
  if (X509_sign(leaf, ca_key, EVP_sha256()) == 0) Die("sign leaf");

  // What is needed later is turned into PEM before the OpenSSL objects are freed. Only the
  // authority's certificate goes to disk; the server's certificate and key stay in memory for
  // TlsFakeServer.
  const std::string ca_pem = PemOf([ca](BIO* b) { return PEM_write_bio_X509(b, ca); });
  cert_pem_ = PemOf([leaf](BIO* b) { return PEM_write_bio_X509(b, leaf); });
  key_pem_ = PemOf([key](BIO* b) { return PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(ca);
  X509_free(leaf);
  EVP_PKEY_free(ca_key);
  EVP_PKEY_free(key);

  // The process id separates test processes running at once, the counter several authorities
  // within one process.
  static std::atomic<int> counter{0};
  dir_ = std::filesystem::temp_directory_path() /
         ("quendal-im-ca-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  std::filesystem::create_directories(dir_);
  ca_file_ = dir_ / "ca.pem";
  std::ofstream(ca_file_) << ca_pem;
}

TestIMAuthority::~TestIMAuthority() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// ---- The listener ----

TlsFakeServer::TlsFakeServer(const TestIMAuthority& ca, Serve serve) : serve_(std::move(serve)) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) Die("ssl ctx");
  BIO* cert_bio = BIO_new_mem_buf(ca.ServerCertPEM().data(), static_cast<int>(ca.ServerCertPEM().size()));
  BIO* key_bio = BIO_new_mem_buf(ca.ServerKeyPEM().data(), static_cast<int>(ca.ServerKeyPEM().size()));
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  if (!cert || !key || SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1) {
    Die("server certificate");
  }
  // The context holds its own references to certificate and key, so these can go.
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(cert_bio);
  BIO_free(key_bio);
  ctx_ = ctx;

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0) {
    Die("listen");
  }
  // sin_port was left 0, so the kernel chose a free port; it is read back here, before the thread
  // starts.
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Loop(); });
}

// The order matters: Loop and its connection threads use the socket and the TLS context, so they
// are joined before either is released. Loop sees stop_ within about 100 ms when idle, thanks to
// the poll limit, but the join also waits for connections still being served.
TlsFakeServer::~TlsFakeServer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

void TlsFakeServer::Loop() {
  std::vector<std::thread> workers;
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    workers.emplace_back([this, fd] { HandleConnection(fd); });
  }
  for (std::thread& t : workers) t.join();
}

void TlsFakeServer::HandleConnection(int fd) {
  // A peer that stalls fails the read or write after five seconds, so it cannot hold this thread,
  // and the destructor's join, for good.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  // A failed handshake, for instance by a client that does not trust the authority, leaves nothing
  // in the record: the connection is just closed.
  if (SSL_accept(ssl) == 1) {
    std::string data;
    char buf[4096];
    std::size_t head_end = std::string::npos;
    std::size_t want = 0;
    for (;;) {
      // The end of the request is known once the head is in. With head_end at 200 and a
      // Content-Length of 50, reading stops at 254 bytes; with no Content-Length want stays 0 and
      // the body is taken as empty.
      if (head_end != std::string::npos && data.size() >= head_end + 4 + want) break;
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      data.append(buf, static_cast<std::size_t>(n));
      if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
        const std::string head = Lower(data.substr(0, head_end));
        const std::size_t cl = head.find("\r\ncontent-length:");
        if (cl != std::string::npos) want = std::strtoul(head.c_str() + cl + 17, nullptr, 10);
      }
    }
    if (head_end != std::string::npos) {
      IMSeen seen;
      const std::string head = data.substr(0, head_end);
      const std::size_t line_end = head.find("\r\n");
      const std::string request_line = head.substr(0, line_end);
      const std::size_t sp1 = request_line.find(' '), sp2 = request_line.rfind(' ');
      seen.method = request_line.substr(0, sp1);
      seen.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
      const std::size_t q = seen.target.find('?');
      seen.path = seen.target.substr(0, q);
      seen.query = q == std::string::npos ? "" : seen.target.substr(q + 1);
      // at stands on the line break before a header, hence the + 2 to reach its text. After the
      // last header find gives npos, which ends the loop.
      std::size_t at = line_end;
      while (at != std::string::npos && at < head.size()) {
        const std::size_t next = head.find("\r\n", at + 2);
        const std::string line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos) {
          // Names are stored in lower case, so lookups do not depend on the client's spelling. A
          // repeated header keeps its last value.
          const std::string name = Lower(line.substr(0, colon));
          std::string value = line.substr(colon + 1);
          while (!value.empty() && value.front() == ' ') value.erase(0, 1);
          if (name == "host") seen.host = value;
          if (name == "content-type") seen.content_type = value;
          seen.headers[name] = value;
        }
        at = next;
      }
      seen.body = data.substr(head_end + 4, want);
      // Parsing without exceptions gives a discarded value for bad JSON; it is stored as null, so
      // that the body checks simply find no object.
      seen.json = nlohmann::json::parse(seen.body, nullptr, false);
      if (seen.json.is_discarded()) seen.json = nullptr;
      const Answer a = serve_(seen);
      const std::string out = "HTTP/1.1 " + std::to_string(a.status) + " X\r\nContent-Type: " + a.content_type +
                              "\r\nContent-Length: " + std::to_string(a.body.size()) +
                              "\r\nConnection: close\r\n\r\n" + a.body;
      SSL_write(ssl, out.data(), static_cast<int>(out.size()));
      SSL_shutdown(ssl);
    }
  }
  SSL_free(ssl);
  ::close(fd);
}

// ---- The common part ----

void FakeIMBase::Start(const TestIMAuthority& ca) {
  // The lambda calls the derived class's Check and answers from the listener's threads, so Start
  // must run in the derived constructor's body, once the fields those read are set.
  server_ = std::make_unique<TlsFakeServer>(ca, [this](const IMSeen& seen) {
    std::string problem = Check(seen);
    std::lock_guard lock(mu_);
    seen_.push_back(seen);
    // A raw answer goes out whatever Check found, and the problem is then not added to problems_.
    // Otherwise a refusal comes before the failing switch, so a bad message is reported even while
    // failures are played.
    if (raw_status_ != 0) return TlsFakeServer::Answer{raw_status_, raw_body_, raw_type_};
    if (!problem.empty()) {
      problems_.push_back(problem);
      return Refusal(problem);
    }
    return failing_ ? Failure() : Success();
  });
}

std::vector<IMSeen> FakeIMBase::Requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

std::vector<std::string> FakeIMBase::Problems() const {
  std::lock_guard lock(mu_);
  return problems_;
}

void FakeIMBase::SetFailing(bool failing) {
  std::lock_guard lock(mu_);
  failing_ = failing;
}

// A status of 0 switches raw answers off again.
void FakeIMBase::SetRaw(int status, std::string body, std::string content_type) {
  std::lock_guard lock(mu_);
  raw_status_ = status;
  raw_body_ = std::move(body);
  raw_type_ = std::move(content_type);
}

// ---- DingTalk ----

FakeDingTalk::FakeDingTalk(const TestIMAuthority& ca, std::string access_token, std::string secret)
    : access_token_(std::move(access_token)), secret_(std::move(secret)) {
  Start(ca);
}

// Stops the listener while this class is still whole. Left to the base class, its threads could
// call Check after the fields it reads, and the override itself, were gone. The other two fakes do
// the same.
FakeDingTalk::~FakeDingTalk() { server_.reset(); }

std::string FakeDingTalk::Check(const IMSeen& s) const {
  if (s.method != "POST") return "method " + s.method;
  if (s.host != kDingTalkHost) return "host " + s.host;
  if (s.path != "/robot/send") return "path " + s.path;
  if (QueryGet(s.query, "access_token") != access_token_) return "access_token";
  if (s.content_type != "application/json; charset=utf-8") return "content type " + s.content_type;
  if (!secret_.empty()) {
    // DingTalk's timestamp is in milliseconds, 13 digits, and is divided by 1000 before it is
    // compared with the clock. The text as received, not the number, goes into the signature.
    const std::string ts = QueryGet(s.query, "timestamp");
    const int64_t ms = std::atoll(ts.c_str());
    if (ts.size() != 13 || std::llabs(ms / 1000 - NowSeconds()) > kSignatureWindowSeconds) return "timestamp " + ts;
    // Looked at raw first: Base64 may hold "+", "/" and "=", and an unencoded "+" would decode to
    // a space. The signature is keyed with the secret and covers the timestamp, a line break and
    // the secret.
    const std::string raw_sign = QueryGet(s.query, "sign", true);
    if (raw_sign.find_first_of("+/=") != std::string::npos) return "sign not percent-encoded";
    if (PercentDecode(raw_sign) != HmacBase64(secret_, ts + "\n" + secret_)) return "sign mismatch";
  }
  const nlohmann::json& b = s.json;
  if (!b.is_object()) return "body is not JSON";
  const std::string type = b.value("msgtype", "");
  std::string title, text;
  if (type == "markdown") {
    if (!b.contains("markdown") || !b["markdown"].is_object() || !b["markdown"]["title"].is_string() ||
        !b["markdown"]["text"].is_string()) {
      return "markdown shape";
    }
    if (!b.contains("at") || b["at"] != nlohmann::json{{"isAtAll", false}}) return "at shape";
    title = b["markdown"]["title"];
    text = b["markdown"]["text"];
  } else if (type == "actionCard") {
    const nlohmann::json& c = b.value("actionCard", nlohmann::json());
    if (!c.is_object() || !c["title"].is_string() || !c["text"].is_string() || c.value("btnOrientation", "") != "0") {
      return "actionCard shape";
    }
    // The button's title and address come together or not at all.
    if (c.contains("singleTitle") != c.contains("singleURL")) return "actionCard button shape";
    title = c["title"];
    text = c["text"];
  } else {
    return "msgtype " + type;
  }
  if (!HasKeywords(title + text)) return "keywords";
  return "";
}

TlsFakeServer::Answer FakeDingTalk::Success() const { return {200, R"({"errcode":0,"errmsg":"ok"})"}; }
// The error is in the body while the HTTP status stays 200, so a sender must read errcode. Refusal
// uses another code and names the problem, which tells a bad message from a played failure.
TlsFakeServer::Answer FakeDingTalk::Failure() const {
  return {200, R"({"errcode":310000,"errmsg":"keywords not in content"})"};
}
TlsFakeServer::Answer FakeDingTalk::Refusal(const std::string& problem) const {
  return {200, nlohmann::json{{"errcode", 300001}, {"errmsg", "fake refused: " + problem}}.dump()};
}

// ---- Feishu ----

FakeFeishu::FakeFeishu(const TestIMAuthority& ca, std::string hook_id, std::string secret)
    : hook_id_(std::move(hook_id)), secret_(std::move(secret)) {
  Start(ca);
}

FakeFeishu::~FakeFeishu() { server_.reset(); }

std::string FakeFeishu::Check(const IMSeen& s) const {
  if (s.method != "POST") return "method " + s.method;
  if (s.host != kFeishuHost && s.host != kLarkHost) return "host " + s.host;
  if (s.path != "/open-apis/bot/v2/hook/" + hook_id_) return "path " + s.path;
  if (s.content_type != "application/json; charset=utf-8") return "content type " + s.content_type;
  const nlohmann::json& b = s.json;
  if (!b.is_object()) return "body is not JSON";
  if (!secret_.empty()) {
    if (!b.contains("timestamp") || !b["timestamp"].is_string() || !b.contains("sign")) return "no signature";
    // Here the timestamp is in seconds, and both it and the signature travel in the body.
    const std::string ts = b["timestamp"];
    if (std::llabs(std::atoll(ts.c_str()) - NowSeconds()) > kSignatureWindowSeconds) return "timestamp " + ts;
    // Feishu's scheme swaps the roles: the timestamp, a line break and the secret form the key,
    // and the message is empty.
    if (b["sign"] != HmacBase64(ts + "\n" + secret_, "")) return "sign mismatch";
  }
  if (b.value("msg_type", "") != "interactive") return "msg_type";
  const nlohmann::json& card = b.value("card", nlohmann::json());
  if (!card.is_object()) return "card";
  const nlohmann::json& header = card.value("header", nlohmann::json());
  if (!header.is_object() || header.value("template", "") != "blue" || !header["title"].is_object() ||
      header["title"].value("tag", "") != "plain_text" || !header["title"]["content"].is_string()) {
    return "card header";
  }
  const nlohmann::json& elements = card.value("elements", nlohmann::json());
  // The first element is the text; a second, if present, holds a single button.
  if (!elements.is_array() || elements.empty() || elements.size() > 2) return "card elements";
  const nlohmann::json& div = elements[0];
  if (div.value("tag", "") != "div" || !div["text"].is_object() || div["text"].value("tag", "") != "lark_md" ||
      !div["text"]["content"].is_string()) {
    return "card div";
  }
  if (elements.size() == 2) {
    const nlohmann::json& action = elements[1];
    if (action.value("tag", "") != "action" || !action["actions"].is_array() || action["actions"].size() != 1) {
      return "card action";
    }
    const nlohmann::json& button = action["actions"][0];
    if (button.value("tag", "") != "button" || button.value("type", "") != "primary" || !button["url"].is_string() ||
        button["text"].value("tag", "") != "plain_text") {
      return "card button";
    }
  }
  const std::string title = header["title"]["content"];
  const std::string text = div["text"]["content"];
  if (!HasKeywords(title + text)) return "keywords";
  return "";
}

TlsFakeServer::Answer FakeFeishu::Success() const { return {200, R"({"code":0,"data":{},"msg":"success"})"}; }
TlsFakeServer::Answer FakeFeishu::Failure() const {
  return {200, R"({"code":19021,"data":{},"msg":"sign match fail or timestamp is not within one hour from current time"})"};
}
TlsFakeServer::Answer FakeFeishu::Refusal(const std::string& problem) const {
  return {200, nlohmann::json{{"code", 9499}, {"msg", "fake refused: " + problem}}.dump()};
}

// ---- Telegram ----

FakeTelegram::FakeTelegram(const TestIMAuthority& ca, std::string bot_token) : bot_token_(std::move(bot_token)) {
  Start(ca);
}

FakeTelegram::~FakeTelegram() { server_.reset(); }

std::string FakeTelegram::Check(const IMSeen& s) const {
  if (s.method != "POST") return "method " + s.method;
  if (s.host != kTelegramHost) return "host " + s.host;
  if (s.path != "/bot" + bot_token_ + "/sendMessage") return "Unauthorized";
  if (s.content_type != "application/json; charset=utf-8") return "content type " + s.content_type;
  const nlohmann::json& b = s.json;
  if (!b.is_object()) return "body is not JSON";
  if (!b.contains("chat_id") || !b["chat_id"].is_string()) return "chat_id";
  // The default is true, so leaving the field out is refused as well: it must be sent as false.
  if (b.value("disable_web_page_preview", true) != false) return "disable_web_page_preview";
  const std::string mode = b.value("parse_mode", "");
  if (mode != "HTML" && mode != "Markdown") return "parse_mode " + mode;
  if (!b.contains("text") || !b["text"].is_string()) return "text";
  const std::string text = b["text"];
  if (Utf16Units(text) > kTelegramLimit) return "message is too long";
  // Only HTML is parsed; Markdown text has just its length checked.
  if (mode == "HTML") {
    if (std::string problem = CheckTelegramHTML(text); !problem.empty()) return problem;
  }
  // Optional, but when present it needs at least one row, and each row holds exactly one button
  // with text and url.
  if (b.contains("reply_markup")) {
    const nlohmann::json& kb = b["reply_markup"].value("inline_keyboard", nlohmann::json());
    if (!kb.is_array() || kb.empty()) return "inline_keyboard";
    for (const nlohmann::json& row : kb) {
      if (!row.is_array() || row.size() != 1 || !row[0]["text"].is_string() || !row[0]["url"].is_string()) {
        return "inline_keyboard row";
      }
    }
  }
  return "";
}

TlsFakeServer::Answer FakeTelegram::Success() const { return {200, R"({"ok":true,"result":{"message_id":1}})"}; }
// Unlike the other two, this fake gives its errors an HTTP error status as well, here 400.
TlsFakeServer::Answer FakeTelegram::Failure() const {
  return {400, R"({"ok":false,"error_code":400,"description":"Bad Request: chat not found"})"};
}
TlsFakeServer::Answer FakeTelegram::Refusal(const std::string& problem) const {
  return {400, nlohmann::json{{"ok", false}, {"error_code", 400}, {"description", "Bad Request: " + problem}}.dump()};
}

}  // namespace quendal::testing
