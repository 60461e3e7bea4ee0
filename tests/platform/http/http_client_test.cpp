#include "platform/http/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/server.h"

namespace quendal::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// rfind with position 0 can match only at the very start, so the rest of the text is not searched.
// An empty prefix matches any text.
bool StartsWith(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

// ---------------------------------------------------------------------------
// The project's own server as the far end. Every request is recorded; the
// path picks the answer.

struct Recorded {
  std::string method;
  // The request target as it was received, query included. A client that talks to a proxy puts the
  // absolute URL here.
  std::string target;
  Headers headers;
  std::string body;
};

// Handler threads append to requests_ under mu_ while the test thread reads it. The accessors
// therefore return copies, which stay valid while more requests come in.
class FakeEndpoint {
 public:
  FakeEndpoint() {
    ServerOptions options;
    options.host = "127.0.0.1";
    // Port 0 lets the system pick a free port, so test processes running side by side do not
    // collide. The real number is read back through port().
    options.port = 0;
    options.io_threads = 2;
    options.handler_threads = 8;
    // The handler captures this, so the object has to stay at its address and outlive the running
    // server.
    server_ = std::make_unique<Server>(std::move(options), [this](Request& req, Response& res) { Serve(req, res); });
    Status st = server_->Listen();
    // EXPECT rather than ASSERT: the fatal form returns from the enclosing function, which does
    // not work in a constructor.
    EXPECT_TRUE(st.ok()) << st.error().message;
    server_->Start();
  }
  // Members are destroyed in reverse order, so requests_ and mu_ would go before server_. Stopping
  // here comes first, while both still exist for Serve.
  ~FakeEndpoint() { server_->Stop(); }

  uint16_t port() const { return server_->Port(); }
  std::string Url(const std::string& path_and_query) const {
    return "http://127.0.0.1:" + std::to_string(port()) + path_and_query;
  }
  std::vector<Recorded> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  Recorded last() const {
    std::lock_guard lock(mu_);
    // Before any request has arrived this gives an empty record, so a test fails on a comparison
    // instead of calling back() on an empty vector.
    return requests_.empty() ? Recorded{} : requests_.back();
  }

 private:
  void Serve(Request& req, Response& res) {
    {
      // The request is recorded before the answer is built, so a test that already holds its
      // answer finds the request in the list. The lock ends with this block and does not cover the
      // building of the answer.
      std::lock_guard lock(mu_);
      requests_.push_back({req.method, req.target, req.headers, req.body});
    }
    if (req.path == "/size") {  // /size?n=N: N bytes
      // std::stoul throws on a value that is not a number, so tests must pass n.
      res.body.assign(std::stoul(req.QueryValue("n")), 'x');
    } else if (req.path == "/redirect") {  // /redirect?status=S&to=URL
      res.status = std::stoi(req.QueryValue("status"));
      res.headers.Set("Location", req.QueryValue("to"));
      res.Write("moved");
    } else if (req.path == "/range") {  // answers "bytes=a-" or "bytes=a-b" of the digits
      const std::string digits = "0123456789";
      const std::string range = req.Header("Range");
      // For "bytes=2-5" the dash is at index 7, so the first number is the one character from
      // index 6, "2", and the last is "5". For "bytes=3-" nothing follows the dash, and last
      // becomes 9, the index of the final digit.
      const std::size_t dash = range.find('-');
      const std::size_t first = std::stoul(range.substr(6, dash - 6));
      const std::size_t last = dash + 1 < range.size() ? std::stoul(range.substr(dash + 1)) : digits.size() - 1;
      res.status = 206;
      res.headers.Set("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/10");
      // Both ends of a byte range are inclusive, hence the + 1: 2 to 5 gives 5 - 2 + 1 = 4
      // characters, "2345".
      res.Write(digits.substr(first, last - first + 1));
    } else if (req.path == "/missing") {
      res.status = 404;
      res.Write("nothing here");
    } else {
      // Add, not Set, because the same name has to go out twice. A client that folded or dropped
      // repeated headers would fail the comparison with both values.
      res.headers.Add("Set-Cookie", "a=1");
      res.headers.Add("Set-Cookie", "b=2");
      res.headers.Set("X-Mixed-Case", "yes");
      // The prefix tells an echoed empty body ("echo:") from an answer that carried no body at
      // all.
      res.Write("echo:" + req.body);
    }
  }

  std::unique_ptr<Server> server_;
  // Mutable so that the const accessors can lock it.
  mutable std::mutex mu_;
  std::vector<Recorded> requests_;
};

// ---------------------------------------------------------------------------
// A raw socket server for behaviour no real server shows: each accepted
// connection runs `behaviour` on a thread of its own until it returns or the
// server stops.

using Behaviour = std::function<void(int fd, const std::atomic<bool>& stop)>;

// One acceptor thread takes connections and gives each its own worker thread. The stop flag is
// shared by reference with the behaviours, which are expected to look at it, since the destructor
// waits for every worker.
class RawServer {
 public:
  explicit RawServer(Behaviour behaviour) : behaviour_(std::move(behaviour)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves the port at 0, so bind picks a free one and getsockname below
    // reads back which.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listen_fd_, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last: the loop uses listen_fd_, which must already be bound and listening. The other
    // members it touches were set up by their initialisers before this body began.
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  ~RawServer() {
    // The order matters. The flag ends the loops, joining the acceptor guarantees that workers_ no
    // longer grows, and only then can the list be walked and joined. The listening socket is
    // closed once no thread can use it.
    stop_ = true;
    acceptor_.join();
    for (auto& t : workers_) t.join();
    ::close(listen_fd_);
  }
  uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  void AcceptLoop() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      // The short wait lets the loop look at stop_ about every 20 ms. A blocking accept would keep
      // the destructor waiting in join until another client connected.
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Some behaviours call recv or SSL_accept without polling the stop flag. After 10 seconds
      // without data such a read fails, the behaviour returns and the destructor can join its
      // thread.
      timeval limit{10, 0};  // no behaviour may block its thread for long
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      // Counted before the worker starts, so a client that has received any answer is already
      // included.
      ++accepted_;
      // fd is captured by value, because the loop variable is gone by the time the worker runs.
      // The worker closes it after the behaviour returns, so a behaviour must not close it itself.
      workers_.emplace_back([this, fd] {
        behaviour_(fd, stop_);
        ::close(fd);
      });
    }
  }

  Behaviour behaviour_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  // Atomic because the destroying thread sets it while the acceptor and the workers read it.
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

// Reads until the end of a request head, the peer's close, or stop.
std::string ReadHead(int fd, const std::atomic<bool>& stop) {
  std::string data;
  char buf[4096];
  // Searching the whole buffer each time finds a blank line that was split across two reads. The
  // result may also hold bytes that followed the head, and it is incomplete when the loop ended
  // through a close or stop.
  while (!stop && data.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    // A timeout or a poll error goes back to the loop condition, so stop is noticed even when the
    // peer sends nothing.
    if (::poll(&p, 1, 20) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

// send may take only part of the data, so the loop drops what was taken and sends the rest. False
// means the peer can no longer be written to, which is how the endless senders below learn that
// the client has gone. Empty data succeeds without a call.
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return. Without it SIGPIPE
    // would by default end the whole test process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Waits until stop, or until the peer goes away.
void Stall(int fd, const std::atomic<bool>& stop) {
  // When the caller has already consumed the request head, this waits for a second one that does
  // not come, and so itself lasts until the peer closes or stop is set.
  ReadHead(fd, stop);
  char buf[256];
  while (!stop) {
    pollfd p{fd, POLLIN, 0};
    // Bytes that arrive are thrown away. A result of 0 or below means that the peer closed or the
    // connection failed.
    if (::poll(&p, 1, 20) > 0 && ::recv(fd, buf, sizeof buf, 0) <= 0) return;
  }
}

// ---------------------------------------------------------------------------
// A SOCKS5 proxy (no authentication, CONNECT only) that resolves every name
// to 127.0.0.1 itself and relays the bytes. It records the address form and
// the name that the client asked for.

class Socks5Proxy {
 public:
  Socks5Proxy() : server_([this](int fd, const std::atomic<bool>& stop) { Serve(fd, stop); }) {}
  uint16_t port() const { return server_.port(); }
  std::vector<std::string> asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  // Reads exactly n bytes, or reports false on a close, an error or the receive limit set by
  // RawServer. It does not poll the stop flag. A count of 0 succeeds at once, as for an empty list
  // of methods.
  static bool ReadExact(int fd, unsigned char* out, std::size_t n) {
    while (n) {
      ssize_t got = ::recv(fd, out, n, 0);
      if (got <= 0) return false;
      out += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }

  // Follows the protocol's fixed order: greeting, method choice, request, reply, then plain
  // relaying. Each early return ends the behaviour, and RawServer then closes the client's
  // connection.
  void Serve(int fd, const std::atomic<bool>& stop) {
    unsigned char hello[2];
    if (!ReadExact(fd, hello, 2) || hello[0] != 5) return;
    // The second greeting byte says how many method bytes follow. They are read though not looked
    // at, as they would otherwise be taken for the start of the request.
    std::vector<unsigned char> methods(hello[1]);
    if (!ReadExact(fd, methods.data(), methods.size())) return;
    // The length is given explicitly because the second byte is zero: built from the bare literal,
    // the string would end after one byte. The reply means version 5, no authentication.
    if (!SendAll(fd, std::string("\x05\x00", 2))) return;

    // Version, command, a reserved byte and the address type. Command 1 is CONNECT.
    unsigned char head[4];
    if (!ReadExact(fd, head, 4) || head[1] != 1) return;
    std::string asked;
    if (head[3] == 3) {  // a domain name
      // The name comes with a one-byte length and no terminator, so it has at most 255 bytes.
      unsigned char len = 0;
      if (!ReadExact(fd, &len, 1)) return;
      std::string name(len, '\0');
      if (!ReadExact(fd, reinterpret_cast<unsigned char*>(name.data()), len)) return;
      // The prefix lets a test tell a name handed over unresolved from an address that the client
      // looked up itself.
      asked = "name:" + name;
    } else if (head[3] == 1) {  // IPv4: the client resolved the name itself
      unsigned char ip[4];
      if (!ReadExact(fd, ip, 4)) return;
      asked = "ipv4";
    } else {
      return;
    }
    unsigned char port_bytes[2];
    if (!ReadExact(fd, port_bytes, 2)) return;
    {
      // Recorded before the upstream connection is tried, so the request shows up even when that
      // connection fails.
      std::lock_guard lock(mu_);
      asked_.push_back(asked);
    }
    int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The requested name or address plays no part in the connection: just the port is taken over.
    // That is how made-up names such as fake.test reach the test's own endpoint.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port arrives in network byte order, which is also what sin_port holds, so the two bytes
    // are copied without a swap.
    std::memcpy(&addr.sin_port, port_bytes, 2);
    if (::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      // The second byte is the reply code, here 5 for connection refused. The ten bytes are a head
      // of 4, an IPv4 address of 4 and a port of 2, the last two filled with zeros.
      SendAll(fd, std::string("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10));
      ::close(upstream);
      return;
    }
    // Code 0 tells the client that the tunnel is open. It has to go out before any relayed byte,
    // as the client reads it as part of the handshake.
    SendAll(fd, std::string("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10));
    Relay(fd, upstream, stop);
    ::close(upstream);
  }

  // Copies bytes both ways on one thread until either side closes, a write fails or stop is set.
  // Neither descriptor is closed here: b belongs to Serve and a to RawServer.
  static void Relay(int a, int b, const std::atomic<bool>& stop) {
    char buf[8192];
    while (!stop) {
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (::poll(p, 2, 20) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        // A hang-up or an error must lead to recv as well. It then returns 0 or less and ends the
        // relay, where skipping it would make poll report the same event again and again.
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
        // n is tested first, so a negative value is not converted to a size.
        if (n <= 0 || !SendAll(i == 0 ? b : a, std::string_view(buf, static_cast<std::size_t>(n)))) return;
      }
    }
  }

  mutable std::mutex mu_;
  std::vector<std::string> asked_;
  RawServer server_;  // last: stops before the members it uses go
};

// ---------------------------------------------------------------------------
// A TLS server with a freshly made self-signed certificate. It records
// whether any handshake completed.

class SelfSignedTlsServer {
 public:
  // Certificate, then context, then server: the listener comes last because a connection may call
  // Serve, which needs ctx_, as soon as it exists.
  SelfSignedTlsServer() {
    key_ = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    // X.509 versions are numbered from zero, so 2 means version 3.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from a minute ago until an hour from now, so the dates give a client no reason to
    // refuse. What remains is that nobody it trusts has signed the certificate.
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key_);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    // Issuer equal to subject, together with the signature by its own key below, makes the
    // certificate self-signed.
    X509_set_issuer_name(cert, name);
    // Signed after all fields are filled in, since the signature covers them and a later change
    // would break it.
    X509_sign(cert, key_, EVP_sha256());
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key_);
    // The context holds its own reference to the certificate, so this one can be dropped. The
    // reference to key_ is kept until the destructor.
    X509_free(cert);
    server_ = std::make_unique<RawServer>([this](int fd, const std::atomic<bool>&) { Serve(fd); });
  }
  ~SelfSignedTlsServer() {
    // Joins the worker threads first, because a running Serve still uses ctx_.
    server_.reset();
    SSL_CTX_free(ctx_);
    EVP_PKEY_free(key_);
  }
  uint16_t port() const { return server_->port(); }
  bool handshake_done() const { return handshake_done_; }
  int accepted() const { return server_->accepted(); }

 private:
  void Serve(int fd) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    // SSL_accept returns 1 only once the handshake is complete on this side. A client that rejects
    // the certificate breaks off before that, and the flag stays false.
    if (SSL_accept(ssl) == 1) {
      handshake_done_ = true;
      // A complete, well-formed answer, so a client that wrongly accepted the certificate would
      // get a success and the test would notice.
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
      SSL_shutdown(ssl);
    }
    // SSL_set_fd does not hand over the descriptor, so this frees the session while RawServer
    // still closes the socket.
    SSL_free(ssl);
    ERR_clear_error();
  }

  EVP_PKEY* key_ = nullptr;
  SSL_CTX* ctx_ = nullptr;
  std::atomic<bool> handshake_done_{false};
  std::unique_ptr<RawServer> server_;
};

// The common starting point for the tests, which then change single fields. The time limit keeps a
// hanging request from blocking the whole run. The method is left at its default, which the first
// test checks to be GET.
ClientRequest Get(const std::string& url) {
  ClientRequest req;
  req.url = url;
  req.timeout = 10s;
  return req;
}

// ---------------------------------------------------------------------------

TEST(HttpClientTest, GetSendsHeadersAndReadsTheWholeAnswer) {
  FakeEndpoint endpoint;
  ClientRequest req = Get(endpoint.Url("/echo?q=1"));
  req.headers.Add("X-One", "1");
  req.headers.Add("X-Multi", "a");
  req.headers.Add("X-Multi", "b");
  req.headers.Add("User-Agent", "Quendal-Test/1.0");
  auto res = Send(req);
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "echo:");
  EXPECT_EQ(res->effective_url, endpoint.Url("/echo?q=1"));
  // Both lookups spell the name in a different case than the server sent, as header names are
  // case-insensitive.
  EXPECT_EQ(res->headers.Get("x-mixed-case"), "yes");
  EXPECT_EQ(res->headers.Values("SET-COOKIE"), (std::vector<std::string>{"a=1", "b=2"}));

  const Recorded got = endpoint.last();
  EXPECT_EQ(got.method, "GET");
  EXPECT_EQ(got.target, "/echo?q=1");
  EXPECT_EQ(got.headers.Get("X-One"), "1");
  EXPECT_EQ(got.headers.Values("X-Multi"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(got.headers.Get("User-Agent"), "Quendal-Test/1.0");
}

TEST(HttpClientTest, MethodsCarryTheirBodiesAsGiven) {
  FakeEndpoint endpoint;
  struct Case {
    std::string method;
    std::string body;
    std::string content_type;  // "" sends none
  };
  // Each row is sent to the same endpoint in turn, so last() is the request of the row at hand.
  const std::vector<Case> cases = {
      {"POST", R"({"a":1})", "application/json; charset=utf-8"},
      {"POST", "no type", ""},  // no form Content-Type is made up
      {"POST", "", ""},
      {"POST", std::string(200 * 1024, 'b'), "application/octet-stream"},  // no Expect wait either
      {"PUT", "put body", "text/plain"},
      {"PATCH", "patch body", "text/plain"},
      {"DELETE", "", ""},
      {"HEAD", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " with " + std::to_string(c.body.size()) + " bytes");
    ClientRequest req = Get(endpoint.Url("/echo"));
    req.method = c.method;
    req.body = c.body;
    if (!c.content_type.empty()) req.headers.Set("Content-Type", c.content_type);
    auto res = Send(req);
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->status, 200);
    // The handler writes "echo:" for HEAD too, but an answer to HEAD carries no body, so the
    // client must report an empty one without waiting for the announced bytes.
    EXPECT_EQ(res->body, c.method == "HEAD" ? "" : "echo:" + c.body);
    const Recorded got = endpoint.last();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.body, c.body);
    EXPECT_EQ(got.headers.Get("Content-Type"), c.content_type);
    // With "Expect: 100-continue" a client holds its body back until the server agrees, which can
    // cost a delay. The 200 * 1024 = 204800 byte row is there because clients tend to do this for
    // large bodies.
    EXPECT_FALSE(got.headers.Has("Expect"));
  }
}

TEST(HttpClientTest, AnErrorStatusIsAnAnswerNotAFailure) {
  FakeEndpoint endpoint;
  // The client reports an error when it got no usable answer. A 404 is a complete answer, so it
  // arrives as a success with its status and body.
  auto res = Send(Get(endpoint.Url("/missing")));
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, "nothing here");
}

// Every row starts from a valid request to a live endpoint and spoils it through its change
// function, so the error can be put down to that one change.
TEST(HttpClientTest, RequestsThatCannotBeSentAreRefusedBeforeAnyTraffic) {
  FakeEndpoint endpoint;
  struct Case {
    std::string name;
    std::function<void(ClientRequest&)> change;
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {"ftp scheme", [](ClientRequest& r) { r.url = "ftp://127.0.0.1/x"; }, "unsupported url scheme: ftp"},
      {"file scheme", [](ClientRequest& r) { r.url = "file:///etc/passwd"; }, "unsupported url scheme: file"},
      {"no scheme", [](ClientRequest& r) { r.url = "127.0.0.1/x"; }, "invalid url"},
      {"empty", [](ClientRequest& r) { r.url = ""; }, "invalid url"},
      {"not a url", [](ClientRequest& r) { r.url = "http://exa mple.com/"; }, "invalid url"},
      {"bad method", [](ClientRequest& r) { r.method = "GE T"; }, "invalid method"},
      {"empty method", [](ClientRequest& r) { r.method = ""; }, "invalid method"},
      {"header injection",
       [](ClientRequest& r) { r.headers.Add("X-A", "1\r\nX-Injected: 2"); }, "invalid header: X-A"},
      {"bad header name", [](ClientRequest& r) { r.headers.Add("X A", "1"); }, "invalid header: X A"},
      {"proxy scheme", [](ClientRequest& r) { r.proxy = "ftp://127.0.0.1:1"; }, "unsupported proxy scheme: ftp"},
      {"socks4 proxy", [](ClientRequest& r) { r.proxy = "socks4://127.0.0.1:1"; }, "unsupported proxy scheme"},
      {"proxy without scheme", [](ClientRequest& r) { r.proxy = "127.0.0.1:3128"; }, "invalid proxy url"},
      {"proxy without host", [](ClientRequest& r) { r.proxy = "http://"; }, "invalid proxy url"},
      {"range backwards", [](ClientRequest& r) { r.range = ByteRange{5, 2}; }, "invalid byte range"},
      {"pin with proxy",
       [](ClientRequest& r) {
         // A pin fixes the address that the client connects to, while with a proxy it is the proxy
         // that connects to the target. The combination could not be honoured, so it has to be
         // refused.
         r.proxy = "socks5://127.0.0.1:1";
         r.pin = AddressPin{"", 0, {"127.0.0.1"}};
       },
       "an address pin cannot be used with a proxy"},
      {"pin to a name", [](ClientRequest& r) { r.pin = AddressPin{"", 0, {"localhost"}}; },
       "invalid address pin: not an IP address"},
      {"pin without address", [](ClientRequest& r) { r.pin = AddressPin{}; }, "invalid address pin: no address"},
      {"redirection with proxy",
       [](ClientRequest& r) {
         r.proxy = "http://127.0.0.1:1";
         r.connect_to = {{"a.example", 80, "127.0.0.1", 8080}};
       },
       "a connection redirection cannot be used with a proxy"},
      {"redirection to a name", [](ClientRequest& r) { r.connect_to = {{"a.example", 80, "localhost", 8080}}; },
       "invalid connection redirection"},
      {"redirection without port", [](ClientRequest& r) { r.connect_to = {{"a.example", 80, "127.0.0.1", 0}}; },
       "invalid connection redirection"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientRequest req = Get(endpoint.Url("/echo"));
    c.change(req);
    auto res = Send(req);
    ASSERT_FALSE(res);
    // Compared as a prefix, so a row can give just the stable start of a message that goes on with
    // details.
    EXPECT_TRUE(StartsWith(res.error().message, c.error_start)) << res.error().message;
  }
  // Checked once after all rows: any row that kept the endpoint's URL and was sent after all would
  // have left a record here.
  EXPECT_TRUE(endpoint.requests().empty());
}

// A redirected connection keeps the URL's host (and so its Host header);
// other hosts are not redirected.
TEST(HttpClientTest, ConnectionsOfARedirectedHostGoWhereTheyAreSent) {
  FakeEndpoint endpoint;
  ClientRequest req = Get("http://service.example/echo");
  // The first pair is the host and port of the URL, the second where to connect instead. The URL
  // names no port, so 80, the default for http, is what has to match.
  req.connect_to = {{"service.example", 80, "127.0.0.1", endpoint.port()}};
  auto res = Send(req);
  ASSERT_TRUE(res) << res.error().message;
  ASSERT_EQ(endpoint.requests().size(), 1u);
  // The header has no port because 80 is the default, although the connection went to the
  // endpoint's own port.
  EXPECT_EQ(endpoint.last().headers.Get("Host"), "service.example");

  // The same request still carries the redirection for service.example. Names under .invalid are
  // reserved and do not resolve, so this can succeed only if the redirection were wrongly applied
  // to it.
  req.url = "http://other.invalid/echo";
  EXPECT_FALSE(Send(req));
  EXPECT_EQ(endpoint.requests().size(), 1u);
}

TEST(HttpClientTest, ConnectionRefusedSaysSo) {
  uint16_t port = 0;
  {
    // Borrows a port that the system considered free. The server closes it at the end of the
    // block, and a connection there is then refused.
    RawServer closed([](int, const std::atomic<bool>&) {});
    port = closed.port();
  }  // nothing listens on that port any more
  auto res = Send(Get("http://127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_FALSE(res);
  EXPECT_TRUE(StartsWith(res.error().message, "connection refused: ")) << res.error().message;
}

// --- time limits and cancellation -------------------------------------------

TEST(HttpClientTest, TimeLimitEndsAServerThatNeverAnswers) {
  RawServer silent(Stall);
  ClientRequest req = Get("http://127.0.0.1:" + std::to_string(silent.port()) + "/");
  req.timeout = 1s;
  const auto start = Clock::now();
  auto res = Send(req);
  ASSERT_FALSE(res);
  EXPECT_TRUE(StartsWith(res.error().message, "timeout: ")) << res.error().message;
  // A wide margin over the 1 second limit, so a slow machine does not fail the test.
  EXPECT_LT(Clock::now() - start, 10s);
}

TEST(HttpClientTest, TimeLimitCoversASlowTrickleOfBytes) {
  // One byte every 100 ms would take about 100 seconds for 1000 bytes. A limit on idle time would
  // start anew with each byte, so only one that covers the whole request ends this after 1 second.
  RawServer trickle([](int fd, const std::atomic<bool>& stop) {
    ReadHead(fd, stop);
    if (!SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n")) return;
    for (int i = 0; i < 1000 && !stop; ++i) {
      if (!SendAll(fd, "x")) return;
      std::this_thread::sleep_for(100ms);
    }
  });
  ClientRequest req = Get("http://127.0.0.1:" + std::to_string(trickle.port()) + "/");
  req.timeout = 1s;
  const auto start = Clock::now();
  auto res = Send(req);
  ASSERT_FALSE(res);
  EXPECT_TRUE(StartsWith(res.error().message, "timeout: ")) << res.error().message;
  EXPECT_LT(Clock::now() - start, 10s);
}

TEST(HttpClientTest, CancelFromAnotherThreadEndsAStalledRequest) {
  RawServer silent(Stall);
  ClientRequest req = Get("http://127.0.0.1:" + std::to_string(silent.port()) + "/");
  req.timeout = 30s;  // far beyond the cancel: only a broken cancel lets it run out
  // The thread gets a copy of the token, and cancelling the copy must reach the request, so copies
  // have to share their state.
  std::thread canceller([token = req.cancel] {
    std::this_thread::sleep_for(300ms);
    token.Cancel();
  });
  const auto start = Clock::now();
  auto res = Send(req);
  // Joined before the first ASSERT. A failing ASSERT returns at once, and destroying a thread that
  // was not joined ends the process.
  canceller.join();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message, kErrCanceled);
  EXPECT_LT(Clock::now() - start, 10s);
  // One connection shows that the request had reached the server before it was cancelled, and that
  // it was not tried again.
  EXPECT_EQ(silent.accepted(), 1);
}

TEST(HttpClientTest, CancelMidBodyStopsAStream) {
  RawServer endless([](int fd, const std::atomic<bool>& stop) {
    ReadHead(fd, stop);
    if (!SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n")) return;
    while (!stop && SendAll(fd, std::string(1024, 'x'))) std::this_thread::sleep_for(10ms);
  });
  ClientRequest req = Get("http://127.0.0.1:" + std::to_string(endless.port()) + "/");
  req.timeout = 30s;
  req.max_body_bytes = 0;  // no cap: only the cancel can stop this body
  uint64_t seen = 0;
  BodySink sink;
  // Cancels from inside the callback and still returns Ok, so the stream must end because of the
  // token and not because of an error from the sink.
  sink.on_data = [&](std::string_view bytes) {
    seen += bytes.size();
    if (seen >= 4096) req.cancel.Cancel();
    return Status::Ok();
  };
  auto res = Stream(req, sink);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message, kErrCanceled);
  EXPECT_LT(seen, 100000000u);
}

TEST(HttpClientTest, CancelledBeforeStartSendsNothing) {
  FakeEndpoint endpoint;
  ClientRequest req = Get(endpoint.Url("/echo"));
  req.cancel.Cancel();
  auto res = Send(req);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message, kErrCanceled);
  EXPECT_TRUE(endpoint.requests().empty());
}

// --- the body cap -------------------------------------------------------------

TEST(HttpClientTest, BodyCapAcceptsExactlyTheCapAndRefusesOneByteMore) {
  FakeEndpoint endpoint;
  // The sizes lie on both sides of the cap of 1000 and on it, which catches a comparison that is
  // off by one.
  for (const auto& [size, ok] : std::vector<std::pair<int, bool>>{{999, true}, {1000, true}, {1001, false}}) {
    SCOPED_TRACE(size);
    ClientRequest req = Get(endpoint.Url("/size?n=" + std::to_string(size)));
    req.max_body_bytes = 1000;
    auto res = Send(req);
    if (ok) {
      ASSERT_TRUE(res) << res.error().message;
      EXPECT_EQ(res->body.size(), static_cast<std::size_t>(size));
    } else {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().message, kErrBodyTooLarge);
    }
  }
}

// A declared length over the cap is refused at once, before any body byte.
TEST(HttpClientTest, BodyCapRefusesADeclaredLengthWithoutWaitingForTheBody) {
  RawServer announcer([](int fd, const std::atomic<bool>& stop) {
    ReadHead(fd, stop);
    if (!SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n")) return;
    Stall(fd, stop);  // the body never comes
  });
  ClientRequest req = Get("http://127.0.0.1:" + std::to_string(announcer.port()) + "/");
  // A client that waited for the body would fail with a timeout after 30 seconds, and the message
  // check below tells that apart from a refusal.
  req.timeout = 30s;
  req.max_body_bytes = 1000;
  bool head_seen = false;
  BodySink sink;
  sink.on_head = [&](const ClientResponse&) {
    head_seen = true;
    return Status::Ok();
  };
  auto res = Stream(req, sink);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message, kErrBodyTooLarge);
  // The refusal must come even before on_head, so a sink does not start work, such as opening a
  // file, for a body that will not follow.
  EXPECT_FALSE(head_seen);
}

// A body without a length that never ends is refused once it passes the cap,
// and no more than the cap is handed on.
TEST(HttpClientTest, BodyCapStopsAnEndlessBodyWithoutLength) {
  RawServer endless([](int fd, const std::atomic<bool>& stop) {
    ReadHead(fd, stop);
    // With neither a length nor chunks, the body lasts until the connection closes. The client
    // cannot know the size beforehand and has to count as it reads.
    if (!SendAll(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")) return;
    while (!stop && SendAll(fd, std::string(4096, 'x'))) {
    }
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(endless.port()) + "/";
  {
    // First collected into the answer, then handed to a sink below: the cap has to hold on both
    // ways out.
    ClientRequest req = Get(url);
    req.max_body_bytes = 10000;
    auto res = Send(req);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message, kErrBodyTooLarge);
  }
  {
    ClientRequest req = Get(url);
    req.max_body_bytes = 10000;
    uint64_t seen = 0;
    BodySink sink;
    sink.on_data = [&](std::string_view bytes) {
      seen += bytes.size();
      return Status::Ok();
    };
    auto res = Stream(req, sink);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message, kErrBodyTooLarge);
    // The cap is no multiple of the 4096 bytes sent at a time: two pieces make 8192 and a third
    // would make 12288. The piece that crosses the cap must therefore not be handed on whole.
    EXPECT_LE(seen, 10000u);
  }
}

// --- streaming ------------------------------------------------------------------

TEST(HttpClientTest, StreamHandsTheHeadFirstThenTheBodyInOrder) {
  FakeEndpoint endpoint;
  const int size = 300 * 1024;
  ClientRequest req = Get(endpoint.Url("/size?n=" + std::to_string(size)));
  // The cap equals the size of 307200 bytes, so the stream must also accept a body that fills it
  // exactly.
  req.max_body_bytes = size;
  std::vector<std::string> events;
  std::string body;
  BodySink sink;
  sink.on_head = [&](const ClientResponse& head) {
    events.push_back("head " + std::to_string(head.status) + " " + head.headers.Get("content-length"));
    return Status::Ok();
  };
  sink.on_data = [&](std::string_view bytes) {
    // Neighbouring pieces fold into one entry, since how the body is cut up is not fixed. A head
    // that arrived between them would still show as an entry of its own. back() needs a non-empty
    // list, so this relies on on_head having run first.
    if (events.back() != "data") events.push_back("data");
    body.append(bytes);
    return Status::Ok();
  };
  auto res = Stream(req, sink);
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 200);
  // With a sink the bytes go there only, and the returned answer keeps its body empty.
  EXPECT_TRUE(res->body.empty());
  EXPECT_EQ(events, (std::vector<std::string>{"head 200 " + std::to_string(size), "data"}));
  EXPECT_EQ(body, std::string(size, 'x'));
}

TEST(HttpClientTest, ASinkErrorOrExceptionStopsTheStreamWithIt) {
  FakeEndpoint endpoint;
  ClientRequest req = Get(endpoint.Url("/size?n=100000"));
  {
    BodySink sink;
    // Sets on_head alone, so a sink must work with on_data left unset.
    sink.on_head = [](const ClientResponse& head) {
      return head.status == 200 ? Status(Error{"disk full"}) : Status::Ok();
    };
    auto res = Stream(req, sink);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message, "disk full");
  }
  {
    BodySink sink;
    // The return type is spelled out because the lambda only throws, and it would otherwise be
    // deduced as void. The exception must come back as an error with a prefix instead of leaving
    // Stream.
    sink.on_data = [](std::string_view) -> Status { throw std::runtime_error("boom"); };
    auto res = Stream(req, sink);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message, "body sink failed: boom");
  }
}

// --- redirects ------------------------------------------------------------------

TEST(HttpClientTest, RedirectIsReturnedAsItIsUnlessFollowingIsOn) {
  FakeEndpoint endpoint;
  // The target is percent-encoded so that its own ? and = are not read as part of the outer query.
  // Decoded it is "/echo?from=redirect".
  const std::string url = endpoint.Url("/redirect?status=302&to=%2Fecho%3Ffrom%3Dredirect");
  {
    auto res = Send(Get(url));
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->status, 302);
    EXPECT_EQ(res->headers.Get("Location"), "/echo?from=redirect");
    EXPECT_EQ(res->body, "moved");
    EXPECT_EQ(res->effective_url, url);
    EXPECT_EQ(endpoint.requests().size(), 1u);
  }
  {
    ClientRequest req = Get(url);
    req.follow_redirects = true;
    std::vector<std::string> guarded;
    req.redirect_guard = [&](const std::string& target) {
      guarded.push_back(target);
      return Status::Ok();
    };
    auto res = Send(req);
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "echo:");
    EXPECT_EQ(res->effective_url, endpoint.Url("/echo?from=redirect"));
    // The guard saw one target, and as an absolute URL although the Location header held just a
    // path. The client has to resolve it before asking.
    EXPECT_EQ(guarded, (std::vector<std::string>{endpoint.Url("/echo?from=redirect")}));
    EXPECT_EQ(endpoint.last().target, "/echo?from=redirect");
  }
}

TEST(HttpClientTest, FollowedRedirectsKeepOrChangeTheMethodByStatus) {
  FakeEndpoint endpoint;
  struct Case {
    int status;
    std::string method;
    std::string then_method;
    bool keeps_body;
  };
  // 301, 302 and 303 turn a POST into a GET without its body, while 307 and 308 repeat the request
  // unchanged. HEAD stays HEAD even after a 303.
  const std::vector<Case> cases = {
      {301, "POST", "GET", false}, {302, "POST", "GET", false}, {303, "POST", "GET", false},
      {303, "HEAD", "HEAD", false}, {307, "POST", "POST", true},  {308, "PUT", "PUT", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.method);
    ClientRequest req = Get(endpoint.Url("/redirect?status=" + std::to_string(c.status) + "&to=%2Fecho"));
    req.method = c.method;
    if (c.method != "HEAD") {
      req.body = "payload";
      req.headers.Set("Content-Type", "text/plain");
    }
    req.follow_redirects = true;
    auto res = Send(req);
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->status, 200);
    // The second request of the pair, the one made after the redirect.
    const Recorded got = endpoint.last();
    EXPECT_EQ(got.target, "/echo");
    EXPECT_EQ(got.method, c.then_method);
    EXPECT_EQ(got.body, c.keeps_body ? "payload" : "");
    // Content-Type describes the body and has to go when the body is dropped.
    EXPECT_EQ(got.headers.Has("Content-Type"), c.keeps_body);
  }
}

TEST(HttpClientTest, CredentialsStayWithTheFirstOrigin) {
  FakeEndpoint endpoint;
  // The same port in both rows, so the host alone makes the second target another origin.
  // localhost leads back to this endpoint, which can then show what was sent there.
  const std::string port = std::to_string(endpoint.port());
  for (const auto& [to, keeps] : std::vector<std::pair<std::string, bool>>{
           {"%2Fecho", true},                                    // same origin
           {"http%3A%2F%2Flocalhost%3A" + port + "%2Fecho", false},  // another host
       }) {
    SCOPED_TRACE(to);
    ClientRequest req = Get(endpoint.Url("/redirect?status=302&to=" + to));
    req.follow_redirects = true;
    req.headers.Set("Authorization", "Bearer secret");
    req.headers.Set("Cookie", "sid=1");
    req.headers.Set("X-Other", "kept");
    auto res = Send(req);
    ASSERT_TRUE(res) << res.error().message;
    const Recorded got = endpoint.last();
    EXPECT_EQ(got.target, "/echo");
    EXPECT_EQ(got.headers.Has("Authorization"), keeps);
    EXPECT_EQ(got.headers.Has("Cookie"), keeps);
    // An ordinary header survives in both rows, so a client that simply dropped all headers would
    // fail too.
    EXPECT_EQ(got.headers.Get("X-Other"), "kept");
  }
}

TEST(HttpClientTest, RedirectsThatMustNotBeFollowedStopTheRequest) {
  FakeEndpoint endpoint;
  struct Case {
    std::string name;
    std::string to;
    int max_redirects;
    bool guard_refuses;
    std::string error_start;
  };
  // Encoded twice, because each hop decodes one layer: %252F becomes %2F at the first hop and / at
  // the second. With a limit of 1 the first redirect is followed and the second one stops the
  // request.
  const std::string loop = "%2Fredirect%3Fstatus%3D302%26to%3D%252Fecho";  // one more hop to /echo
  const std::vector<Case> cases = {
      {"guard refuses", "%2Fecho", 10, true, "refused by guard"},
      {"too many", loop, 1, false, "stopped after 1 redirects"},
      {"none allowed", "%2Fecho", 0, false, "stopped after 0 redirects"},
      {"ftp target", "ftp%3A%2F%2F127.0.0.1%2Fx", 10, false, "bad redirect location: unsupported url scheme: ftp"},
      {"file target", "file%3A%2F%2F%2Fetc%2Fpasswd", 10, false,
       "bad redirect location: unsupported url scheme: file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The endpoint is shared by all rows, so this marks where the requests of the current one
    // begin.
    const std::size_t before = endpoint.requests().size();
    ClientRequest req = Get(endpoint.Url("/redirect?status=302&to=" + c.to));
    req.follow_redirects = true;
    req.max_redirects = c.max_redirects;
    if (c.guard_refuses) req.redirect_guard = [](const std::string&) { return Status(Error{"refused by guard"}); };
    auto res = Send(req);
    ASSERT_FALSE(res);
    EXPECT_TRUE(StartsWith(res.error().message, c.error_start)) << res.error().message;
    // The redirecting pages themselves may be fetched, twice in the row with two hops. Anything
    // else would mean that a refused target was contacted.
    for (std::size_t i = before; i < endpoint.requests().size(); ++i) {
      EXPECT_EQ(endpoint.requests()[i].target.rfind("/redirect", 0), 0u) << "a refused target was fetched";
    }
  }
}

// --- ranges -----------------------------------------------------------------------

TEST(HttpClientTest, ByteRangeAsksForPartOfTheAnswer) {
  FakeEndpoint endpoint;
  struct Case {
    ByteRange range;
    std::string header;
    std::string body;
  };
  // An end of nullopt leaves the range open, so digits 3 to 9 come back. The pair 2 and 5 includes
  // both ends and gives four digits.
  for (const Case& c : std::vector<Case>{{{3, std::nullopt}, "bytes=3-", "3456789"}, {{2, 5}, "bytes=2-5", "2345"}}) {
    SCOPED_TRACE(c.header);
    ClientRequest req = Get(endpoint.Url("/range"));
    req.range = c.range;
    auto res = Send(req);
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->status, 206);
    EXPECT_EQ(res->body, c.body);
    EXPECT_EQ(endpoint.last().headers.Get("Range"), c.header);
  }
}

// --- proxies ----------------------------------------------------------------------

TEST(HttpClientTest, SocksProxyResolvesTheNameItself) {
  FakeEndpoint endpoint;
  Socks5Proxy proxy;
  // The schemes include an upper-case spelling, as URL schemes are case-insensitive. With all
  // three the name must reach the proxy unresolved; a client that looked it up first would show as
  // "ipv4" or fail.
  for (const std::string scheme : {"socks5", "SOCKS5", "socks5h"}) {
    SCOPED_TRACE(scheme);
    ClientRequest req = Get("http://fake.test:" + std::to_string(endpoint.port()) + "/echo");
    req.proxy = scheme + "://127.0.0.1:" + std::to_string(proxy.port());
    auto res = Send(req);
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(proxy.asked().back(), "name:fake.test");
    EXPECT_EQ(endpoint.last().headers.Get("Host"), "fake.test:" + std::to_string(endpoint.port()));
  }
  // One proxy connection for each of the three requests.
  EXPECT_EQ(proxy.asked().size(), 3u);
}

TEST(HttpClientTest, HttpProxyGetsTheAbsoluteUrl) {
  FakeEndpoint proxy;  // answers itself instead of forwarding
  ClientRequest req = Get("http://fake.test:8081/path?q=1");
  req.proxy = "http://127.0.0.1:" + std::to_string(proxy.port());
  auto res = Send(req);
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 200);
  // A request through an HTTP proxy carries the full URL as its target, since the proxy needs to
  // know the host to contact. Asked directly, a server would see "/path?q=1".
  EXPECT_EQ(proxy.last().target, "http://fake.test:8081/path?q=1");
  EXPECT_EQ(proxy.last().headers.Get("Host"), "fake.test:8081");
}

TEST(HttpClientTest, UnreachableProxyIsAnError) {
  uint16_t port = 0;
  {
    RawServer closed([](int, const std::atomic<bool>&) {});
    port = closed.port();
  }
  ClientRequest req = Get("http://fake.test/");
  req.proxy = "socks5://127.0.0.1:" + std::to_string(port);
  auto res = Send(req);
  ASSERT_FALSE(res);
  // The proxy's refusal is reported in the same form as one by the target server.
  EXPECT_TRUE(StartsWith(res.error().message, "connection refused: ")) << res.error().message;
}

// --- the address pin -----------------------------------------------------------------

TEST(HttpClientTest, PinnedNameReachesOnlyThePinnedAddress) {
  FakeEndpoint endpoint;
  const std::string port = std::to_string(endpoint.port());
  const std::string url = "http://pinned.test:" + port + "/echo";
  {
    ClientRequest req = Get(url);
    // With an empty host and port 0 the pin applies to the URL's own host and port. The name
    // pinned.test is not looked up, but it still appears in the Host header.
    req.pin = AddressPin{"", 0, {"127.0.0.1"}};
    auto res = Send(req);
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(endpoint.last().headers.Get("Host"), "pinned.test:" + port);
  }
  {  // several addresses are tried in order: nothing listens on 127.0.0.2
    ClientRequest req = Get(url);
    req.pin = AddressPin{"pinned.test", endpoint.port(), {"127.0.0.2", "127.0.0.1"}};
    auto res = Send(req);
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->status, 200);
  }
  // Taken after the successful requests, so the comparison at the end shows that none of the
  // failing ones got through.
  const std::size_t reached = endpoint.requests().size();
  {  // without the pin, or with a pin for another host or port, the name goes nowhere
    std::vector<std::optional<AddressPin>> pins = {
        std::nullopt,
        AddressPin{"other.test", 0, {"127.0.0.1"}},
        AddressPin{"pinned.test", static_cast<uint16_t>(endpoint.port() + 1), {"127.0.0.1"}},
    };
    for (const auto& pin : pins) {
      ClientRequest req = Get(url);
      req.pin = pin;
      auto res = Send(req);
      EXPECT_FALSE(res);
    }
  }
  EXPECT_EQ(endpoint.requests().size(), reached);
}

// --- TLS --------------------------------------------------------------------------------

TEST(HttpClientTest, SelfSignedCertificateIsRefused) {
  SelfSignedTlsServer server;
  const std::string port = std::to_string(server.port());
  // One URL with the literal address and one with a name that the pin leads to the same server:
  // pinning the address must not loosen the certificate check.
  for (const std::string& url : {"https://127.0.0.1:" + port + "/", "https://pinned.test:" + port + "/"}) {
    SCOPED_TRACE(url);
    ClientRequest req = Get(url);
    req.pin = AddressPin{"", 0, {"127.0.0.1"}};
    auto res = Send(req);
    ASSERT_FALSE(res);
    EXPECT_TRUE(StartsWith(res.error().message, "tls failure: ")) << res.error().message;
  }
  // Both attempts got as far as a connection, so the failures come from TLS and not from an
  // unreachable server.
  EXPECT_EQ(server.accepted(), 2);
  EXPECT_FALSE(server.handshake_done());
}

// --- threads ----------------------------------------------------------------------------

TEST(HttpClientTest, ManyThreadsSendAtOnce) {
  FakeEndpoint endpoint;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // i is copied because the loop changes it while the threads run. The rest is captured by
    // reference and lives until after the joins.
    threads.emplace_back([&, i] {
      for (int j = 0; j < 5; ++j) {
        ClientRequest req = Get(endpoint.Url("/echo"));
        req.method = "POST";
        // Each body is unique, such as "3-2", so an answer delivered to the wrong thread would not
        // match and would not be counted.
        req.body = std::to_string(i) + "-" + std::to_string(j);
        auto res = Send(req);
        if (res && res->body == "echo:" + req.body) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  // 8 threads with 5 requests each, and every one has to come back with its own body.
  EXPECT_EQ(ok, 40);
}

// --- name resolution ----------------------------------------------------------------------

TEST(ResolveHostTest, LiteralsResolveToThemselvesAndNamesToAddresses) {
  auto v4 = ResolveHost("127.0.0.1");
  ASSERT_TRUE(v4) << v4.error().message;
  EXPECT_EQ(*v4, std::vector<std::string>{"127.0.0.1"});
  // The brackets belong to the URL form of an IPv6 address and must not be part of the result.
  auto v6 = ResolveHost("[::1]");
  ASSERT_TRUE(v6) << v6.error().message;
  EXPECT_EQ(*v6, std::vector<std::string>{"::1"});
  auto local = ResolveHost("localhost");
  ASSERT_TRUE(local) << local.error().message;
  EXPECT_FALSE(local->empty());
  // Whether localhost yields IPv4, IPv6 or both depends on the machine, so the test fixes neither
  // the order nor the count.
  for (const auto& address : *local) EXPECT_TRUE(address == "127.0.0.1" || address == "::1") << address;
}

TEST(ResolveHostTest, UnknownOrEmptyNamesAreErrors) {
  // The last name has a zero byte inside and is built with its length of 3. Passed on as a C
  // string it would shrink to "a" and a different host would be looked up, so it has to be
  // refused.
  for (const std::string& name : std::vector<std::string>{"", "[]", "nothing.invalid", std::string("a\0b", 3)}) {
    auto res = ResolveHost(name);
    ASSERT_FALSE(res) << name;
    EXPECT_TRUE(StartsWith(res.error().message, "no such host: ")) << res.error().message;
  }
}

}  // namespace
}  // namespace quendal::http
