// The request and response records that handlers see, and the handler types.
// Nothing here depends on the network library: the server turns wire messages
// into these records and back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/cancel.h"

namespace quendal::http {

// An ordered list of header fields; names compare without regard to case.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // First value of the field, or "" when absent.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of the field with one value.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<Field>& All() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// Ordered name/value pairs, as a query string or a form body carries them.
class Values {
 public:
  using Pair = std::pair<std::string, std::string>;

  std::string Get(std::string_view key) const;  // first value or ""
  std::vector<std::string> GetAll(std::string_view key) const;
  bool Has(std::string_view key) const;
  void Add(std::string key, std::string value);
  const std::vector<Pair>& All() const { return pairs_; }
  bool empty() const { return pairs_.empty(); }

 private:
  std::vector<Pair> pairs_;
};

// One file part of a multipart/form-data body.
struct FormFile {
  std::string field_name;
  std::string file_name;
  std::string content_type;  // as declared by the part; "" when it declares none
  std::string data;          // the part's bytes
};

// The parsed form of a request: body values first, then query values
// (so Get() prefers a body value), plus the files of a multipart body.
struct FormData {
  Values values;       // body values followed by query values
  Values body_values;  // body values only
  std::vector<FormFile> files;
  std::string error;   // set when the body could not be parsed

  const FormFile* File(std::string_view field_name) const;
};

enum class SameSite { kUnset, kLax, kStrict, kNone };

// A Set-Cookie value. No Domain or Expires unless asked for.
struct Cookie {
  std::string name;
  std::string value;
  std::string path;
  std::string domain;
  std::optional<int64_t> max_age;  // seconds; <= 0 writes "Max-Age=0"
  std::optional<int64_t> expires;  // Unix seconds
  bool http_only = false;
  bool secure = false;
  SameSite same_site = SameSite::kUnset;

  // The header value, or "" when the name is not a valid cookie name.
  std::string ToHeader() const;
};

// A cookie for the whole site ("/") with SameSite=Lax, as every cookie of
// the program is.
Cookie LaxCookie(std::string_view name, std::string_view value, int64_t max_age, bool http_only, bool secure);

class Request {
 public:
  std::string method;      // as sent, e.g. "GET"
  std::string target;      // the raw request target
  std::string raw_path;    // the path as sent (still percent-encoded)
  std::string path;        // the decoded path
  std::string raw_query;   // the text after "?", without it
  Headers headers;
  std::string body;
  // For routes that spool their bodies: the temporary file holding the body
  // (`body` stays empty then). The server removes it once the handler returns.
  std::string body_file;
  std::string remote_addr;  // "ip:port", "[ip6]:port"
  bool tls = false;         // the connection itself is TLS (never, behind a proxy)
  // Cancelled by the server when the client goes away while the handler
  // runs; outbound calls made for this request stop with it.
  CancelToken cancel;

  std::string Header(std::string_view name) const { return headers.Get(name); }
  std::string Host() const { return headers.Get("Host"); }

  // Query values, parsed on first use. Malformed pairs are skipped.
  const Values& Query() const;
  std::string QueryValue(std::string_view key) const { return Query().Get(key); }

  // The first cookie of that name in the Cookie headers.
  std::optional<std::string> CookieValue(std::string_view name) const;

  // The form (urlencoded or multipart body, then the query), parsed on
  // first use. A parse failure leaves what was read and sets form.error.
  const FormData& Form() const;
  std::string FormValue(std::string_view key) const { return Form().values.Get(key); }
  std::string PostFormValue(std::string_view key) const { return Form().body_values.Get(key); }

  // Wildcard values that the router matched, by name.
  std::string PathValue(std::string_view name) const;
  void SetPathValue(std::string name, std::string value);
  const std::string& Pattern() const { return pattern_; }
  void SetPattern(std::string pattern) { pattern_ = std::move(pattern); }

 private:
  mutable std::optional<Values> query_;
  mutable std::optional<FormData> form_;
  std::vector<std::pair<std::string, std::string>> path_values_;
  std::string pattern_;
};

class WebSocketConnection;

// What a handler hands the server to take a request over as a WebSocket.
struct WebSocketHandler {
  // Runs once on the handler pool after the handshake, before the first read.
  std::function<void(const std::shared_ptr<WebSocketConnection>&)> on_open;
  // Runs on the handler pool for each text or binary message, one at a time
  // per connection: the next message is read only after it returns.
  std::function<void(const std::shared_ptr<WebSocketConnection>&, std::string message)> on_message;
  // Runs once on the handler pool when the connection has ended either way.
  std::function<void()> on_close;
  std::size_t max_message_bytes = 64 * 1024;
};

// A live WebSocket. Every method may be called from any thread and never blocks.
class WebSocketConnection {
 public:
  virtual ~WebSocketConnection() = default;
  // Queues one text frame; done(true) runs once it is written, on the
  // connection's I/O thread, so it must not block (a frame it sends is
  // written next without a hop through the scheduler); done(false) runs on
  // the handler pool when the connection ended first.
  virtual void SendText(std::string text, std::function<void(bool)> done = {}) = 0;
  // Starts the close handshake; on_close follows.
  virtual void Close() = 0;
  virtual bool IsOpen() const = 0;
  virtual const std::string& RemoteAddr() const = 0;
};

// A file region the server streams after the headers.
struct FileBody {
  std::string path;
  uint64_t offset = 0;
  uint64_t length = 0;
};

class Response {
 public:
  int status = 200;
  Headers headers;
  std::string body;
  // When set, the body is this file region instead of `body`.
  std::optional<FileBody> file;

  void Write(std::string_view bytes) { body.append(bytes); }
  void SetCookie(const Cookie& cookie);

  // Takes the connection over as a WebSocket once the handler returns.
  // Headers set on this response (cookies, say) ride on the 101 answer.
  void AcceptWebSocket(WebSocketHandler handler);
  const std::shared_ptr<WebSocketHandler>& websocket() const { return websocket_; }

  uint64_t BodySize() const { return file ? file->length : body.size(); }

 private:
  std::shared_ptr<WebSocketHandler> websocket_;
};

// How the server reads the body of a request, decided once its head is read.
struct BodyRule {
  std::size_t max_bytes = std::size_t{1} << 20;  // beyond it: 413, not read further
  // When not empty: the directory in which the body is written to a
  // temporary file (Request::body_file) instead of memory.
  std::string spool_dir;
  // When set: asked on the handler pool once the head is read, before any
  // byte of the body is kept. False refuses the request with the answer it
  // wrote; the server then reads and drops the body (no more than
  // max_bytes) so that the client sees that answer, and closes.
  std::function<bool(const Request&, Response&)> admit;
  // When set: writes the answer to a body longer than max_bytes in place of
  // the server's own 413 (on the connection's thread, so it must be quick);
  // the body is still never read beyond the cap.
  std::function<void(const Request&, Response&)> too_large;
  // When set: the handler runs on the connection's own I/O thread, not on
  // the handler pool, which saves two hand-offs between threads per
  // request. Only for answers made from memory or local files that never
  // wait on the network or the database: while such a handler runs, every
  // other connection of that thread waits. A spooled body always goes to
  // the pool.
  bool on_io_thread = false;
};

using Handler = std::function<void(Request&, Response&)>;
using Middleware = std::function<Handler(Handler)>;

// Plain-text error answer: "text/plain; charset=utf-8", nosniff, text and "\n".
void PlainError(Response& res, std::string_view text, int status);
void NotFound(Response& res);  // 404 "404 page not found"
// Redirect as the standard library's HTTP server writes it: a Location
// header, and for GET and HEAD a short HTML body.
void Redirect(const Request& req, Response& res, std::string_view url, int status);
std::string StatusText(int status);

// True when the request asks for a WebSocket upgrade.
bool IsWebSocketUpgrade(const Request& req);

}  // namespace quendal::http
