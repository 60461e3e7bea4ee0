// Outbound webhooks: site owners' HTTPS endpoints (rows of qd_webhooks)
// that receive chat events as signed JSON posts.
//
//   body:    {"data":{...},"event":"message.new","timestamp":<unix s>}, keys
//            sorted, one body per dispatch for every matching endpoint
//   headers: Content-Type application/json, User-Agent kWebhookUserAgent,
//            X-Quendal-Signature "sha256=" + hex HMAC-SHA256 of the exact
//            body keyed by the row's secret (only with a secret)
//
// Endpoints must be public. An address is resolved once; it is refused
// unless every address it gives is public, and the post connects only to
// the addresses that were checked (pinned in the outbound client), so a
// second lookup cannot point it elsewhere. Redirects are never followed;
// the whole exchange has kWebhookTimeout; at most kWebhookReplyBytes of the
// answer are read and discarded.
//
// Nothing is retried; each post's outcome is stored on its row.
// Thread-safety: every function may run on any thread at once.
#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/db/database.h"
#include "platform/work_queue.h"
#include "platform/http/http_client.h"
#include "platform/result.h"

namespace quendal {

inline constexpr std::string_view kErrInvalidWebhookURL = "invalid webhook url";
inline constexpr std::string_view kWebhookUserAgent = "Quendal-Webhook/1.0";
inline constexpr std::string_view kWebhookSignatureHeader = "X-Quendal-Signature";
inline constexpr std::size_t kMaxWebhookURLBytes = 512;
inline constexpr std::chrono::seconds kWebhookTimeout{10};
inline constexpr uint64_t kWebhookReplyBytes = 4096;
inline constexpr std::size_t kWebhookErrorBytes = 240;
// Enabled webhooks of one owner considered per dispatch.
inline constexpr int64_t kWebhooksPerDispatch = 20;

// True for an address a webhook may reach: not loopback, private, shared
// (100.64.0.0/10), "this network" (0.0.0.0/8), link-local, link-local
// multicast or unspecified; an IPv4-mapped IPv6 address is judged as its
// IPv4 address. False for a text that is no IP literal.
bool IsPublicWebhookAddress(std::string_view address);

// The checked addresses of a webhook address, or kErrInvalidWebhookURL.
Result<std::vector<std::string>> CheckOutboundWebhookURL(std::string_view url);
Status ValidateOutboundWebhookURL(std::string_view url);

// One of the comma-separated, trimmed names equals the trimmed event.
bool WebhookSubscribes(std::string_view events, std::string_view event);

// The body of one dispatch at `timestamp`.
std::string BuildWebhookBody(std::string_view event, const nlohmann::json& data, int64_t timestamp);

struct WebhookPostResult {
  int status = 0;     // 0: no answer, or the address was refused
  std::string error;  // "" on success (a status below 300)
};

WebhookPostResult PostOutboundWebhook(std::string_view url, std::string_view secret, std::string_view body);

// Posts the event to every enabled webhook of the owner that subscribes to
// it, one after another, and stores each outcome on its row at `now()`
// (read per post; the body's timestamp is read once).
void DeliverOutboundWebhooks(Database& db, int64_t owner_user_id, std::string_view event,
                             const nlohmann::json& data, const std::function<int64_t()>& now);

// The network as the tests see it: names resolve through `resolver`, and
// connections for chosen hosts go to local receivers trusting `ca_file`.
// The address check is the same. Tests only.
struct WebhookTestNetwork {
  std::function<Result<std::vector<std::string>>(std::string_view host)> resolver;
  std::vector<http::ConnectTo> connect_to;
  std::string ca_file;
};
void SetWebhookNetworkForTesting(std::shared_ptr<const WebhookTestNetwork> network);

}  // namespace quendal

namespace quendal {

// Threads that post webhooks, and dispatches waiting for one.
inline constexpr std::size_t kWebhookWorkers = 2;
inline constexpr std::size_t kWebhookQueueJobs = 1024;

// Runs dispatches on its own bounded threads: Dispatch returns at once, and
// a full queue drops the dispatch (logged), so slow endpoints cannot hold
// the message path or grow memory without bound.
class OutboundWebhookDispatcher {
 public:
  struct Deps {
    std::function<std::shared_ptr<Database>()> database;  // null while there is none
    std::function<int64_t()> now;
  };
  explicit OutboundWebhookDispatcher(Deps deps);
  ~OutboundWebhookDispatcher();  // drops queued dispatches, waits for running ones
  OutboundWebhookDispatcher(const OutboundWebhookDispatcher&) = delete;
  OutboundWebhookDispatcher& operator=(const OutboundWebhookDispatcher&) = delete;

  // Nothing for user ids below 1 or an empty event.
  void Dispatch(int64_t owner_user_id, std::string event, nlohmann::json data);
  void WaitIdleForTesting();

 private:
  struct Job {
    int64_t owner = 0;
    std::string event{};
    nlohmann::json data{};
  };

  Deps deps_;
  WorkQueue<Job> jobs_;  // last: its threads read deps_
};

}  // namespace quendal
