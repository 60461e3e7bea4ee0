/*
 * Runs HTTP and HTTPS requests through libcurl and follows redirects hop by hop in its own loop.
 * Run checks the request, then gives each hop a fresh Transfer, while RunHop drives one easy
 * handle on a multi handle that the hops share. During that drive libcurl calls OnHeader to gather
 * the head, OnBody to count and store or forward bytes, and OnProgress to watch the cancel token.
 * A callback stops the transfer by recording the cause in Transfer and returning a failure value,
 * and RunHop reads those fields afterwards to tell a redirect to follow from a real failure.
 * ResolveHost stands apart and asks the system resolver.
 */
#include "platform/http/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

namespace quendal::http {
namespace {

using Clock = std::chrono::steady_clock;

// Run calls this before it makes any libcurl handle. The once_flag lets threads that send their
// first requests at the same time share a single initialisation.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
// A multi handle must outlive the easy handles attached to it, so RunHop detaches its own before
// returning and Run holds the multi handle across the whole redirect loop.
struct MultiDeleter {
  void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
struct UrlDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;

// A curl_slist that frees itself.
class StringList {
 public:
  StringList() = default;
  ~StringList() { curl_slist_free_all(list_); }
  StringList(const StringList&) = delete;
  StringList& operator=(const StringList&) = delete;

  // curl_slist_append returns null on failure and leaves the old list intact, so list_ is replaced
  // only on success. Overwriting it at once would lose the earlier entries and leak them.
  bool Append(const std::string& line) {
    curl_slist* grown = curl_slist_append(list_, line.c_str());
    if (!grown) return false;
    list_ = grown;
    return true;
  }
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

// Folds ASCII letters only, independent of the locale; other bytes pass through unchanged.
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

std::string_view TrimSpaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool IsTokenChar(unsigned char ch) {
  if (ch >= '0' && ch <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower case: 'A' (0x41) becomes 0x61. Neighbours stay
  // out: '@' (0x40) becomes 0x60, just below 'a', and '[' (0x5b) becomes 0x7b, just above 'z'. The
  // unsigned type keeps bytes from 0x80 up above the range too.
  if ((ch | 0x20) >= 'a' && (ch | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(ch)) != std::string_view::npos;
}

// The rule for both methods and header names. Empty text is refused, since all_of alone would
// accept it.
bool IsToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char ch) {
    return IsTokenChar(static_cast<unsigned char>(ch));
  });
}

// A line break would end the header line early and let the rest pass as another header, and a zero
// byte would cut the text when it is handed to libcurl as a C string. Empty text passes.
bool IsFieldValue(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char ch) { return ch == '\r' || ch == '\n' || ch == '\0'; });
}

// The parts of an absolute URL that the client needs.
struct UrlParts {
  std::string url;     // as libcurl normalises it
  std::string scheme;  // lower case
  std::string host;    // IPv6 literals in brackets
  std::string port;    // explicit or the scheme's default
};

// Copies the part out and releases libcurl's own string with curl_free. A part that is absent and
// a part that cannot be read both come back as "", so callers test for empty.
std::string GetPart(CURLU* handle, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(handle, part, &text, flags) != CURLUE_OK || !text) return "";
  std::string out(text);
  curl_free(text);
  return out;
}

// Parses `url`, taken relative to `base` when one is given.
Result<UrlParts> ParseUrl(const std::string& url, const std::string& base = "") {
  UrlPtr handle(curl_url());
  if (!handle) return Error{"http client: out of memory"};
  // The calls below take C strings, so a zero byte would make libcurl parse a shorter URL than the
  // one the caller gave.
  if (url.find('\0') != std::string::npos) return Error{"invalid url"};
  // Setting the base first makes the second set resolve against it: with a base path of /a/b, the
  // reference "c" gives /a/c. CURLU_NON_SUPPORT_SCHEME lets an unknown scheme parse, so that the
  // check further down can refuse it by name.
  if (!base.empty() && curl_url_set(handle.get(), CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return Error{"invalid url"};
  }
  if (curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return Error{"invalid url"};
  }
  UrlParts parts;
  parts.url = GetPart(handle.get(), CURLUPART_URL);
  parts.scheme = Lower(GetPart(handle.get(), CURLUPART_SCHEME));
  parts.host = GetPart(handle.get(), CURLUPART_HOST);
  parts.port = GetPart(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (parts.url.empty()) return Error{"invalid url"};
  if (parts.scheme != "http" && parts.scheme != "https") {
    return Error{"unsupported url scheme: " + parts.scheme};
  }
  if (parts.host.empty()) return Error{"invalid url: no host"};
  return parts;
}

// A comparison key for deciding whether credentials may travel on. The port is filled in even when
// the URL leaves it out, so an https URL with no port and one with :443 give the same origin, and
// host case does not matter.
std::string Origin(const UrlParts& url) { return url.scheme + "://" + Lower(url.host) + ":" + url.port; }

// The proxy address as libcurl takes it: socks5 becomes socks5h.
Result<std::string> NormalizeProxy(const std::string& proxy) {
  if (proxy.empty()) return std::string();
  const std::size_t sep = proxy.find("://");
  if (sep == std::string::npos) return Error{"invalid proxy url"};
  std::string scheme = Lower(proxy.substr(0, sep));
  // With socks5h the proxy resolves the target's host name; with plain socks5 libcurl would look
  // it up locally. The rest of the address is kept as given from "://" on.
  if (scheme == "socks5") scheme = "socks5h";
  if (scheme != "http" && scheme != "https" && scheme != "socks5h") {
    return Error{"unsupported proxy scheme: " + scheme};
  }
  std::string normalized = scheme + proxy.substr(sep);
  UrlPtr handle(curl_url());
  if (!handle || proxy.find('\0') != std::string::npos ||
      curl_url_set(handle.get(), CURLUPART_URL, normalized.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
      GetPart(handle.get(), CURLUPART_HOST).empty()) {
    return Error{"invalid proxy url"};
  }
  return normalized;
}

// An IP literal as CURLOPT_RESOLVE takes it (IPv6 in brackets), or "".
std::string ResolveAddress(std::string address) {
  // Brackets are stripped first because inet_pton takes bare addresses. They are put back for
  // IPv6, so "::1" and "[::1]" both give "[::1]", while a host name gives "".
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
    address = address.substr(1, address.size() - 2);
  }
  unsigned char buf[sizeof(in6_addr)];
  if (inet_pton(AF_INET, address.c_str(), buf) == 1) return address;
  if (inet_pton(AF_INET6, address.c_str(), buf) == 1) return "[" + address + "]";
  return "";
}

// The CURLOPT_RESOLVE entry "host:port:addr,addr" of a pin.
Result<std::string> PinEntry(const AddressPin& pin, const UrlParts& url) {
  // An empty pin host or a zero pin port falls back to that of the URL being fetched, so a bare
  // list of addresses pins the current target.
  std::string host = pin.host.empty() ? url.host : pin.host;
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  // The entry is one string split at colons and commas, so a comma inside the host would shift its
  // fields.
  if (host.empty() || !IsFieldValue(host) || host.find(',') != std::string::npos) {
    return Error{"invalid address pin: bad host"};
  }
  const std::string port = pin.port ? std::to_string(pin.port) : url.port;
  if (pin.addresses.empty()) return Error{"invalid address pin: no address"};
  std::string entry = host + ":" + port + ":";
  for (std::size_t i = 0; i < pin.addresses.size(); ++i) {
    const std::string address = ResolveAddress(pin.addresses[i]);
    if (address.empty()) return Error{"invalid address pin: not an IP address: " + pin.addresses[i]};
    if (i) entry += ",";
    entry += address;
  }
  return entry;
}

bool IsRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// "HTTP/1.1 302 Found" → 302; 0 when malformed.
int ParseStatusLine(std::string_view line) {
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return 0;
  // Only the three digits after the first space are read, so a line without a reason phrase, such
  // as "HTTP/2 200", works as well.
  std::string_view rest = TrimSpaces(line.substr(space + 1));
  if (rest.size() < 3) return 0;
  int status = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    if (rest[i] < '0' || rest[i] > '9') return 0;
    status = status * 10 + (rest[i] - '0');
  }
  return status;
}

// A Content-Length value; nullopt when absent or not a plain number.
std::optional<uint64_t> ParseLength(std::string_view text) {
  text = TrimSpaces(text);
  // Nineteen digits at most: the largest such number, just under 10^19, still fits in 64 bits
  // (about 1.8 * 10^19), so the loop needs no overflow check. A longer value counts as unknown,
  // and BodyBytes still enforces the cap.
  if (text.empty() || text.size() > 19) return std::nullopt;
  uint64_t value = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(ch - '0');
  }
  return value;
}

// The state of one transfer (one hop of a request), shared with libcurl's
// callbacks.
struct Transfer {
  const ClientRequest* request = nullptr;
  const BodySink* sink = nullptr;  // null: keep the body in `body`
  bool follow = false;
  bool head_request = false;
  std::string url;

  int status = 0;
  // Fields collect here as raw pairs until the blank line, so that a folded line can still extend
  // the last one; EndOfHead then moves them into `headers`.
  std::vector<Headers::Field> fields;
  Headers headers;
  bool head_done = false;
  bool hop = false;  // a redirect that will be followed; its body is not read
  std::string body;
  // Bytes accepted so far; a piece that would break the cap is not added.
  uint64_t received = 0;

  bool canceled = false;
  bool too_large = false;
  std::optional<Error> stop_error;  // a sink's error, or a failure inside a callback

  // The header block of an answer is complete. False stops the transfer.
  bool EndOfHead() {
    head_done = true;
    for (auto& [name, value] : fields) headers.Add(name, value);
    fields.clear();
    // This comes before the cap check and on_head, so a redirect that is followed neither fails
    // for its body's length nor reaches the sink. A redirect status without a Location is treated
    // as an ordinary answer.
    if (follow && IsRedirectStatus(status) && !headers.Get("Location").empty()) {
      hop = true;
      return false;
    }
    const uint64_t cap = request->max_body_bytes;
    // Refuses a body whose declared length is already over the cap before any of it is read. A
    // HEAD answer is exempt because its Content-Length describes a body that is not sent. A cap of
    // 0 means no limit.
    if (cap && !head_request) {
      if (auto length = ParseLength(headers.Get("Content-Length")); length && *length > cap) {
        too_large = true;
        return false;
      }
    }
    if (sink && sink->on_head) {
      ClientResponse head;
      head.status = status;
      head.headers = headers;
      head.effective_url = url;
      return Hand([&] { return sink->on_head(head); });
    }
    return true;
  }

  // Runs a sink callback; an error or exception stops the transfer.
  template <class F>
  bool Hand(F&& call) {
    // Exceptions are turned into stop_error here because the call comes from inside a libcurl
    // callback. TransferError later returns that error in place of libcurl's generic write
    // failure.
    try {
      Status st = call();
      if (st.ok()) return true;
      stop_error = st.error();
    } catch (const std::exception& e) {
      stop_error = Error{std::string("body sink failed: ") + e.what()};
    } catch (...) {
      stop_error = Error{"body sink failed"};
    }
    return false;
  }
};

// One line of an answer's head (status line, field or the blank end).
std::size_t HeaderLine(Transfer* t, char* data, std::size_t size, std::size_t count) {
  const std::size_t length = size * count;
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  // A status line drops what an earlier answer left behind, so the fields of a 1xx answer do not
  // mix with those of the final one.
  if (line.substr(0, 5) == "HTTP/") {  // a new answer (after 1xx, say)
    t->status = ParseStatusLine(line);
    t->fields.clear();
    t->headers = Headers();
    t->head_done = false;
    return length;
  }
  if (t->head_done) return length;  // trailers
  if (line.empty()) {
    // An interim 1xx head ends without calling EndOfHead, so the sink is not shown it. Returning 0
    // for a line that is not empty makes libcurl abort, which is how a redirect, an oversized body
    // or a sink error stops the transfer.
    if (t->status >= 200 && !t->EndOfHead()) return 0;
    return length;
  }
  if (line.front() == ' ' || line.front() == '\t') {  // an obsolete folded line
    if (!t->fields.empty()) {
      std::string_view more = TrimSpaces(line);
      if (!more.empty()) t->fields.back().second.append(" ").append(more);
    }
    return length;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  t->fields.emplace_back(std::string(TrimSpaces(line.substr(0, colon))),
                         std::string(TrimSpaces(line.substr(colon + 1))));
  return length;
}

// A piece of the body: counted against the cap, then kept or handed on.
std::size_t BodyBytes(Transfer* t, char* data, std::size_t size, std::size_t count) {
  const std::size_t length = size * count;
  const uint64_t cap = t->request->max_body_bytes;
  // Compares with the room left rather than adding, so the sum cannot overflow; the first test
  // keeps the subtraction from wrapping. With a cap of 10 and 8 bytes received, a piece of 3
  // exceeds the 2 left and is refused whole.
  if (cap && (t->received > cap || length > cap - t->received)) {
    t->too_large = true;
    return 0;
  }
  t->received += length;
  if (t->sink) {
    // A sink without on_data still has its bytes counted against the cap, then dropped. Returning
    // the full length tells libcurl that they were consumed.
    if (!t->sink->on_data) return length;
    return t->Hand([&] { return t->sink->on_data(std::string_view(data, length)); }) ? length : 0;
  }
  t->body.append(data, length);
  return length;
}

// libcurl's callbacks: C frames, so nothing may be thrown through them.
std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  try {
    return HeaderLine(t, data, size, count);
  } catch (...) {
    t->stop_error = Error{"http client: out of memory"};
    return 0;
  }
}

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  try {
    return BodyBytes(t, data, size, count);
  } catch (...) {
    t->stop_error = Error{"http client: out of memory"};
    return 0;
  }
}

// libcurl calls this regularly during a transfer, and a nonzero result aborts it. The flag lets
// TransferError report a cancellation instead of a callback abort.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->request->cancel.cancelled()) {
    t->canceled = true;
    return 1;
  }
  return 0;
}

bool IsTlsError(CURLcode code) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return true;
    default:
      return false;
  }
}

Error TransferError(CURLcode code, const Transfer& t, const char* errbuf, CURL* easy) {
  // Causes recorded by the callbacks come first: libcurl reports those stops as generic write or
  // abort errors, which would hide the real reason. Its own code and text are used when none was
  // recorded.
  if (t.canceled) return Error{std::string(kErrCanceled)};
  if (t.too_large) return Error{std::string(kErrBodyTooLarge)};
  if (t.stop_error) return *t.stop_error;
  const std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return Error{"timeout: " + detail};
    case CURLE_COULDNT_RESOLVE_HOST:
      return Error{"no such host: " + detail};
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Error{"no such proxy host: " + detail};
    // libcurl has a single code for every failed connect, so the system's errno is needed to tell
    // a refusal from, say, an unreachable network.
    case CURLE_COULDNT_CONNECT: {
      long os_errno = 0;
      curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
      return Error{(os_errno == ECONNREFUSED ? "connection refused: " : "connect failed: ") + detail};
    }
    case CURLE_PROXY:
      return Error{"proxy failure: " + detail};
    default:
      if (IsTlsError(code)) return Error{"tls failure: " + detail};
      return Error{"http request failed: " + detail};
  }
}

// What one hop sends.
struct Hop {
  std::string url;
  std::string method;
  const std::string* body = nullptr;
  const Headers* headers = nullptr;
  const std::string* proxy = nullptr;
  const std::string* pin = nullptr;  // CURLOPT_RESOLVE entry, or ""
  const std::vector<std::string>* connect_to = nullptr;  // CURLOPT_CONNECT_TO entries
  long timeout_ms = 0;
};

// The request's header lines. Keeps libcurl from adding Expect and, for a
// body, a form Content-Type the caller did not ask for.
Status BuildHeaderList(const Headers& headers, bool has_body, StringList& list) {
  for (const auto& [name, value] : headers.All()) {
    if (!IsToken(name) || !IsFieldValue(value)) return Error{"invalid header: " + name};
    // In libcurl's list syntax "Name;" sends a header with an empty value, whereas "Name:" with
    // nothing after it removes the header. The two appends below rely on that second form.
    if (!list.Append(value.empty() ? name + ";" : name + ": " + value)) return Error{"http client: out of memory"};
  }
  if (!headers.Has("Expect") && !list.Append("Expect:")) return Error{"http client: out of memory"};
  if (has_body && !headers.Has("Content-Type") && !list.Append("Content-Type:")) {
    return Error{"http client: out of memory"};
  }
  return Status::Ok();
}

// Runs one hop to its end on `multi` (whose connection cache the next hop
// reuses). The transfer's state ends up in `t`.
Status RunHop(CURLM* multi, const ClientRequest& request, const Hop& hop, Transfer& t) {
  EasyPtr owner(curl_easy_init());
  if (!owner) return Error{"http client: cannot create a transfer"};
  CURL* easy = owner.get();
  char errbuf[CURL_ERROR_SIZE] = {0};

  const bool head = hop.method == "HEAD";
  const bool plain_get = hop.method == "GET" && hop.body->empty();
  // A POST counts as sending a body even when it is empty, so it goes out with length 0. Other
  // methods need a non-empty body, GET included, and HEAD does not send one.
  const bool sends_body = !head && !plain_get && (hop.method == "POST" || !hop.body->empty());
  StringList header_list;
  if (Status st = BuildHeaderList(*hop.headers, sends_body, header_list); !st) return st;
  StringList resolve_list;
  if (!hop.pin->empty() && !resolve_list.Append(*hop.pin)) return Error{"http client: out of memory"};
  StringList connect_list;
  for (const std::string& entry : *hop.connect_to) {
    if (!connect_list.Append(entry)) return Error{"http client: out of memory"};
  }
  std::string range;
  // An open end asks for everything from `first` on: first 100 alone gives "100-", and with last
  // 199 it gives "100-199". Both ends are inclusive.
  if (request.range) {
    range = std::to_string(request.range->first) + "-";
    if (request.range->last) range += std::to_string(*request.range->last);
  }

  t.head_request = head;
  t.url = hop.url;

  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps libcurl from using signals for timeouts, which would be unsafe in a program with several
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are followed here, hop by hop
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROXY, hop.proxy->c_str());  // "" also ignores the environment's
  // Without this, a proxy's reply to CONNECT would pass through OnHeader and be taken for the
  // server's answer.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list.get());
  if (resolve_list.get()) curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve_list.get());
  if (connect_list.get()) curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connect_list.get());
  if (!request.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, request.ca_file.c_str());
  if (!range.empty()) curl_easy_setopt(easy, CURLOPT_RANGE, range.c_str());
  if (hop.timeout_ms > 0) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, hop.timeout_ms);
  if (request.connect_timeout.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  }
  if (head) {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (plain_get) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    // CURLOPT_POSTFIELDS switches the handle to POST, and the custom request replaces just the
    // method name, so a PUT keeps the same body handling. A DELETE with no body gets the name
    // alone.
    if (hop.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    if (sends_body) {
      // The explicit size lets the body contain zero bytes; libcurl would otherwise measure it as
      // a C string. It does not copy the data.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body->size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, hop.body->data());
    }
  }
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  // Progress reporting is off by default, and OnProgress would not be called without this line.
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);

  if (curl_multi_add_handle(multi, easy) != CURLM_OK) return Error{"http client: cannot start a transfer"};
  // Detaches the handle on every way out, including a cancellation in mid-transfer. Being declared
  // last, it is destroyed first, before the header lists are freed and the easy handle is cleaned
  // up.
  struct Attached {
    CURLM* multi;
    CURL* easy;
    ~Attached() { curl_multi_remove_handle(multi, easy); }
  } attached{multi, easy};

  // Drive the transfer, waking at least every 100 ms to look at the token.
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) return Error{std::string("http request failed: ") + curl_multi_strerror(mc)};
    if (!running) break;
    if (request.cancel.cancelled()) return Error{std::string(kErrCanceled)};
    // Returns sooner when there is network activity, so the 100 ms only bounds how long an idle
    // transfer takes to notice a cancellation.
    mc = curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    if (mc != CURLM_OK) return Error{std::string("http request failed: ") + curl_multi_strerror(mc)};
  }

  CURLcode code = CURLE_OK;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) code = msg->data.result;
  }
  // Must precede the code check: stopping at a redirect's head leaves libcurl with a write error,
  // although the hop went as intended.
  if (t.hop) return Status::Ok();  // stopped on purpose after the redirect's head
  if (code != CURLE_OK) return TransferError(code, t, errbuf, easy);
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  if (status > 0) t.status = static_cast<int>(status);
  return Status::Ok();
}

Result<ClientResponse> Run(const ClientRequest& request, const BodySink* sink) {
  GlobalInit();
  if (request.cancel.cancelled()) return Error{std::string(kErrCanceled)};
  if (!IsToken(request.method)) return Error{"invalid method: " + request.method};
  auto first = ParseUrl(request.url);
  if (!first) return first.error();
  auto proxy = NormalizeProxy(request.proxy);
  if (!proxy) return proxy.error();
  std::string pin;
  if (request.pin) {
    // With a proxy it is the proxy that connects to the target, so an address fixed on this side
    // would have no effect; the combination is refused rather than ignored.
    if (!proxy->empty()) return Error{"an address pin cannot be used with a proxy"};
    auto entry = PinEntry(*request.pin, *first);
    if (!entry) return entry.error();
    pin = std::move(*entry);
  }
  std::vector<std::string> connect_to;
  for (const ConnectTo& c : request.connect_to) {
    if (!proxy->empty()) return Error{"a connection redirection cannot be used with a proxy"};
    const std::string address = ResolveAddress(c.address);
    // The CONNECT_TO entry is split at colons, so the host may not contain any, nor brackets. The
    // explicit count of 4 makes the search include the zero byte, at which a plain C string would
    // end.
    if (c.host.empty() || c.port == 0 || c.to_port == 0 || address.empty() ||
        c.host.find_first_of(":[]\0", 0, 4) != std::string::npos) {
      return Error{"invalid connection redirection"};
    }
    connect_to.push_back(c.host + ":" + std::to_string(c.port) + ":" + address + ":" + std::to_string(c.to_port));
  }
  if (request.ca_file.find('\0') != std::string::npos) return Error{"invalid ca file"};
  if (request.range && request.range->last && *request.range->last < request.range->first) {
    return Error{"invalid byte range"};
  }

  MultiPtr multi(curl_multi_init());
  if (!multi) return Error{"http client: cannot create a transfer"};
  const bool limited = request.timeout.count() > 0;
  // One deadline covers all hops: with a 5000 ms limit and a first hop that takes 3200 ms, the
  // second gets 1800 ms.
  const Clock::time_point deadline = Clock::now() + request.timeout;
  const std::string first_origin = Origin(*first);

  std::string method = request.method;
  std::string body = request.body;
  Headers headers = request.headers;
  std::string url = first->url;
  for (int redirects = 0;; ++redirects) {
    Hop hop;
    hop.url = url;
    hop.method = method;
    hop.body = &body;
    hop.headers = &headers;
    hop.proxy = &*proxy;
    hop.pin = &pin;
    hop.connect_to = &connect_to;
    if (limited) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // Zero must not reach RunHop, which sets no time limit for it.
      if (left <= 0) return Error{"timeout: the request's time limit ran out"};
      hop.timeout_ms = static_cast<long>(left);
    }
    Transfer t;
    t.request = &request;
    t.sink = sink;
    t.follow = request.follow_redirects;
    if (Status st = RunHop(multi.get(), request, hop, t); !st) return st.error();

    if (!t.hop) {
      ClientResponse response;
      response.status = t.status;
      response.headers = std::move(t.headers);
      response.body = std::move(t.body);
      response.effective_url = url;
      return response;
    }

    // Counts redirects already followed, so a maximum of 0 fails on the first one and a maximum of
    // 3 allows four requests in all.
    if (redirects >= request.max_redirects) {
      return Error{"stopped after " + std::to_string(redirects) + " redirects"};
    }
    auto next = ParseUrl(t.headers.Get("Location"), url);
    if (!next) return Error{"bad redirect location: " + next.error().message};
    // The guard sees the absolute URL after relative resolution, and its refusal ends the request
    // before anything is sent there.
    if (request.redirect_guard) {
      if (Status st = request.redirect_guard(next->url); !st) return st.error();
    }
    if (request.redirect_pin) {
      auto next_pin = request.redirect_pin(next->url);
      if (!next_pin) return next_pin.error();
      // The callback decides afresh for each target; when it gives no pin, the previous hop's
      // entry is not carried over. Without a callback the first pin stays in place.
      pin.clear();
      if (*next_pin) {
        if (!proxy->empty()) return Error{"an address pin cannot be used with a proxy"};
        auto entry = PinEntry(**next_pin, *next);
        if (!entry) return entry.error();
        pin = std::move(*entry);
      }
    }
    // 307 and 308 repeat the same method and body. The other redirect statuses turn any method but
    // HEAD into GET and drop the body, along with the headers that described it: a POST answered
    // with 302 continues as a plain GET.
    if (t.status != 307 && t.status != 308) {
      if (method != "GET" && method != "HEAD") method = "GET";
      body.clear();
      headers.Del("Content-Type");
      headers.Del("Content-Length");
    }
    // Compared with the first URL's origin, not the previous hop's. The headers are removed from
    // the working copy, so a later redirect back to the first origin does not bring them back.
    if (Origin(*next) != first_origin) {
      headers.Del("Authorization");
      headers.Del("Cookie");
    }
    url = next->url;
  }
}

}  // namespace

Result<ClientResponse> Send(const ClientRequest& request) { return Run(request, nullptr); }

// Pieces may already have reached the sink when this returns an error, and on success the
// response's own body is empty.
Result<ClientResponse> Stream(const ClientRequest& request, const BodySink& sink) { return Run(request, &sink); }

Result<std::vector<std::string>> ResolveHost(std::string_view host) {
  std::string name(host);
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  if (name.empty() || name.find('\0') != std::string::npos) return Error{"no such host: bad host name"};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Fixing the socket type keeps getaddrinfo from listing each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (int rc = getaddrinfo(name.c_str(), nullptr, &hints, &list); rc != 0) {
    return Error{"no such host: " + name + " (" + gai_strerror(rc) + ")"};
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(list, &freeaddrinfo);
  std::vector<std::string> out;
  for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
    char text[INET6_ADDRSTRLEN] = {0};
    const void* addr = nullptr;
    if (ai->ai_family == AF_INET) addr = &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
    if (ai->ai_family == AF_INET6) addr = &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr;
    if (!addr || !inet_ntop(ai->ai_family, addr, text, sizeof text)) continue;
    // Drops repeated addresses while keeping the resolver's order, in which the preferred ones
    // come first.
    if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
  }
  if (out.empty()) return Error{"no such host: " + name};
  return out;
}

}  // namespace quendal::http
