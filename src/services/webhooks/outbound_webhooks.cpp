/*
 * Posts signed JSON events to webhook endpoints of a site owner and records each outcome in
 * qd_webhooks. Dispatch queues a job; a worker thread takes it, loads the owner's enabled rows,
 * builds one body and posts it to each row whose event list matches. Every post first goes through
 * CheckOutboundWebhookURL, and the addresses that call returns are the ones the connection is
 * pinned to. The only state shared between calls outside the dispatcher is the test network, a
 * pointer guarded by a mutex.
 */
#include "services/webhooks/outbound_webhooks.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <exception>
#include <optional>
#include <utility>

#include "config/url_parts.h"
#include "infra/db/row_reader.h"
#include "platform/log.h"
#include "platform/text/ascii_text.h"
#include "platform/text/unicode_space.h"

namespace quendal {
namespace {

std::mutex g_network_mu;
std::shared_ptr<const WebhookTestNetwork> g_network;

// Hands out a shared copy of the pointer, so a network replaced in the meantime stays alive until
// its current user is done with it.
std::shared_ptr<const WebhookTestNetwork> TestNetwork() {
  std::lock_guard lock(g_network_mu);
  return g_network;
}

// The host of "name[:port]" or "[v6][:port]", without brackets.
std::string HostOf(std::string_view hostport) {
  // "[::1]:443" gives "::1". An opening bracket that is never closed gives an empty host, which
  // CheckOutboundWebhookURL refuses.
  if (hostport.starts_with("[")) {
    const std::size_t close = hostport.find(']');
    return close == std::string_view::npos ? "" : std::string(hostport.substr(1, close - 1));
  }
  return std::string(hostport.substr(0, hostport.find(':')));
}

bool InNet4(uint32_t a, uint32_t net, int bits) {
  const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return (a & mask) == (net & mask);
}

bool IsPublicV4(uint32_t a) {
  struct Net {
    uint32_t net;
    int bits;
  };
  static constexpr std::array<Net, 9> kRefused{{
      {0x00000000, 8},    // this network, the unspecified address included
      {0x0A000000, 8},    // private
      {0x64400000, 10},   // shared address space
      {0x7F000000, 8},    // loopback
      {0xA9FE0000, 16},   // link-local
      {0xAC100000, 12},   // private
      {0xC0A80000, 16},   // private
      {0xE0000000, 24},   // link-local multicast
      {0xFFFFFFFF, 32},   // broadcast
  }};
  for (const Net& n : kRefused) {
    if (InNet4(a, n.net, n.bits)) return false;
  }
  return true;
}

// Lower-case hex, two digits per byte, so 64 for SHA-256; empty when OpenSSL fails.
std::string HmacHex(std::string_view key, std::string_view body) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(body.data()),
           body.size(), digest, &len) == nullptr) {
    return "";
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

// At most `max` bytes of `text`, never ending inside a UTF-8 character.
std::string CutUtf8(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  // text[end] is the first byte left out. While it is a continuation byte (10xxxxxx) the cut would
  // split a character, so it moves back. "aé" is 61 C3 A9; with a maximum of 2, A9 moves the cut
  // to 1 and "a" remains.
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

Result<std::vector<std::string>> Resolve(std::string_view host) {
  if (auto net = TestNetwork(); net && net->resolver) return net->resolver(host);
  return http::ResolveHost(host);
}

}  // namespace

bool IsPublicWebhookAddress(std::string_view address) {
  std::string text(address);
  if (text.starts_with("[") && text.ends_with("]")) text = text.substr(1, text.size() - 2);
  in_addr v4{};
  // The ranges in IsPublicV4 are written in host byte order, while inet_pton stores network order,
  // hence ntohl.
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return IsPublicV4(ntohl(v4.s_addr));
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  const unsigned char* b = v6.s6_addr;
  bool zero_head = true;  // the first ten bytes
  for (int i = 0; i < 10; ++i) zero_head = zero_head && b[i] == 0;
  if (zero_head && b[10] == 0xFF && b[11] == 0xFF) {  // IPv4-mapped
    return IsPublicV4(uint32_t{b[12]} << 24 | uint32_t{b[13]} << 16 | uint32_t{b[14]} << 8 | b[15]);
  }
  bool all_zero = zero_head && b[10] == 0 && b[11] == 0 && b[12] == 0 && b[13] == 0 && b[14] == 0;
  if (all_zero && (b[15] == 0 || b[15] == 1)) return false;  // unspecified, loopback
  // The masks keep only the prefix bits: 0xFE covers both fc and fd, and 0xC0 on the second byte
  // covers fe80 to febf.
  if ((b[0] & 0xFE) == 0xFC) return false;                  // unique local
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;  // link-local
  if (b[0] == 0xFF && (b[1] & 0x0F) <= 0x02) return false;  // multicast of interface or link-local scope
  return true;
}

// The text checks come first, so a malformed address costs no name lookup. Every failure, a failed
// lookup included, gives the same error, so callers cannot tell the reasons apart.
Result<std::vector<std::string>> CheckOutboundWebhookURL(std::string_view raw) {
  const Error invalid{std::string(kErrInvalidWebhookURL)};
  const std::string_view url = text::TrimSpace(raw);
  if (url.empty() || url.size() > kMaxWebhookURLBytes) return invalid;
  const std::optional<UrlParts> parts = ParseUrl(url);
  if (!parts || parts->host.empty() || text::AsciiLower(parts->scheme) != "https") return invalid;
  const std::string host = HostOf(parts->host);
  if (host.empty() || text::EqualFoldAscii(host, "localhost")) return invalid;
  Result<std::vector<std::string>> addresses = Resolve(host);
  if (!addresses.ok() || addresses->empty()) return invalid;
  // One refused address rejects the whole host, because the caller may connect to whichever of
  // them it likes.
  for (const std::string& a : *addresses) {
    if (!IsPublicWebhookAddress(a)) return invalid;
  }
  return addresses;
}

// Runs the full check, name lookup included, so it can block and its answer depends on what the
// name resolves to at that moment.
Status ValidateOutboundWebhookURL(std::string_view url) {
  Result<std::vector<std::string>> checked = CheckOutboundWebhookURL(url);
  if (!checked.ok()) return checked.error();
  return Status::Ok();
}

bool WebhookSubscribes(std::string_view events, std::string_view event) {
  const std::string_view want = text::TrimSpace(event);
  // The comparison comes before the end test, so the last name, which no comma follows, is also
  // checked. Names must match exactly, case included. An empty event would match an empty list;
  // DeliverOutboundWebhooks returns before that can happen.
  for (;;) {
    const std::size_t comma = events.find(',');
    if (text::TrimSpace(events.substr(0, comma)) == want) return true;
    if (comma == std::string_view::npos) return false;
    events.remove_prefix(comma + 1);
  }
}

std::string BuildWebhookBody(std::string_view event, const nlohmann::json& data, int64_t timestamp) {
  // nlohmann::json keeps object keys sorted, nested objects included.
  nlohmann::json body = nlohmann::json::object();
  // Data that is no object, such as null or an array, is sent as {}, so receivers can rely on
  // "data" being an object.
  body["data"] = data.is_object() ? nlohmann::json(data) : nlohmann::json::object();
  body["event"] = std::string(event);
  body["timestamp"] = timestamp;
  return body.dump();
}

WebhookPostResult PostOutboundWebhook(std::string_view url, std::string_view secret, std::string_view body) {
  Result<std::vector<std::string>> checked = CheckOutboundWebhookURL(url);
  if (!checked.ok()) return {0, checked.error().message};

  http::ClientRequest req;
  req.method = "POST";
  req.url = std::string(text::TrimSpace(url));
  req.body = std::string(body);
  req.headers.Add("Content-Type", "application/json");
  req.headers.Add("User-Agent", std::string(kWebhookUserAgent));
  if (!secret.empty()) req.headers.Add(std::string(kWebhookSignatureHeader), "sha256=" + HmacHex(secret, body));
  req.timeout = kWebhookTimeout;
  req.follow_redirects = false;
  req.max_body_bytes = 0;  // the sink stops reading instead
  req.pin = http::AddressPin{.host = "", .port = 0, .addresses = *checked};
  if (auto net = TestNetwork()) {
    req.connect_to = net->connect_to;
    req.ca_file = net->ca_file;
  }

  // The status is kept outside the response because stopping the read early makes Stream return an
  // error instead of a response.
  int status = 0;
  uint64_t read = 0;
  constexpr std::string_view kEnough = "enough read";
  Result<http::ClientResponse> resp = http::Stream(
      req, {.on_head =
                [&status](const http::ClientResponse& head) {
                  status = head.status;
                  return Status::Ok();
                },
            .on_data = [&read, kEnough](std::string_view bytes) -> Status {
              read += bytes.size();
              // The error ends the transfer on purpose. After chunks of 1000 and 3096 bytes the
              // count is 4096 and reading stops.
              if (read >= kWebhookReplyBytes) return Error{std::string(kEnough)};
              return Status::Ok();
            }});
  // The deliberate stop counts as an answer once a status has arrived. Any other failure reports
  // status 0, even if the head was already received.
  if (!resp.ok() && !(status > 0 && resp.error().message == kEnough)) return {0, resp.error().message};
  if (resp.ok()) status = resp->status;
  // As redirects are not followed, a 302 ends up here and returns {302, "http 302"}.
  if (status < 300) return {status, ""};
  return {status, "http " + std::to_string(status)};
}

void DeliverOutboundWebhooks(Database& db, int64_t owner_user_id, std::string_view event,
                             const nlohmann::json& data, const std::function<int64_t()>& now) {
  if (owner_user_id <= 0 || event.empty()) return;
  // The limit counts enabled rows before their event lists are looked at, so rows that do not
  // subscribe use it up too.
  auto rows = db.GetAllPrepared(
      "SELECT id, url, secret, events FROM qd_webhooks WHERE user_id = ? AND enabled = 1 LIMIT ?",
      {owner_user_id, kWebhooksPerDispatch});
  if (!rows.ok()) return;
  const std::string body = BuildWebhookBody(event, data, now());
  for (const DbRow& row : *rows) {
    if (!WebhookSubscribes(RowText(row, "events"), event)) continue;
    const int64_t id = RowInt(row, "id");
    const WebhookPostResult r = PostOutboundWebhook(RowText(row, "url"), RowText(row, "secret"), body);
    // Read after the post, so the stored time includes however long the endpoint took.
    const int64_t at = now();
    // Success sets fail_count back to 0, so the column counts failures in a row. The results of
    // both updates are ignored, so a failed write does not keep the remaining endpoints from
    // getting the event.
    if (r.status >= 200 && r.status < 300) {
      (void)db.UpdatePrepared(
          "UPDATE qd_webhooks SET fail_count = 0, last_status = ?, last_error = '', last_sent_at = ?, updated_at = ?"
          " WHERE id = ?",
          {r.status, at, at, id});
    } else {
      (void)db.UpdatePrepared(
          "UPDATE qd_webhooks SET fail_count = fail_count + 1, last_status = ?, last_error = ?, last_sent_at = ?,"
          " updated_at = ? WHERE id = ?",
          {r.status, CutUtf8(text::TrimSpace(r.error), kWebhookErrorBytes), at, at, id});
    }
    log::Debug("[webhook] id=" + std::to_string(id) + " event=" + std::string(event) +
               " status=" + std::to_string(r.status) + " err=" + r.error);
  }
}

// A null pointer brings back the real network.
void SetWebhookNetworkForTesting(std::shared_ptr<const WebhookTestNetwork> network) {
  std::lock_guard lock(g_network_mu);
  g_network = std::move(network);
}

OutboundWebhookDispatcher::OutboundWebhookDispatcher(Deps deps)
    : deps_(std::move(deps)),
      jobs_({.threads = kWebhookWorkers, .capacity = kWebhookQueueJobs, .name = "webhook"}, [this](Job& job) {
        // The database is asked for per job and held until the job ends. A job that finds none is
        // discarded.
        if (const std::shared_ptr<Database> db = deps_.database ? deps_.database() : nullptr) {
          DeliverOutboundWebhooks(*db, job.owner, job.event, job.data, deps_.now);
        }
      }) {}

// Members are destroyed in reverse order, so jobs_ goes before the deps_ its threads use.
OutboundWebhookDispatcher::~OutboundWebhookDispatcher() = default;

void OutboundWebhookDispatcher::Dispatch(int64_t owner_user_id, std::string event, nlohmann::json data) {
  // The same test as in DeliverOutboundWebhooks, made here so that a job with nothing to do takes
  // no place in the queue.
  if (owner_user_id <= 0 || event.empty()) return;
  if (!jobs_.Push({owner_user_id, std::move(event), std::move(data)})) {
    // A count of 0 logs nothing, so one line can stand for many dropped events; it names only the
    // owner of the latest.
    if (const std::size_t dropped = jobs_.TakeDropReport()) {
      log::Info("[webhook] queue full, " + std::to_string(dropped) + " events dropped, the last of user " +
                std::to_string(owner_user_id));
    }
  }
}

void OutboundWebhookDispatcher::WaitIdleForTesting() { jobs_.WaitIdle(); }

}  // namespace quendal
