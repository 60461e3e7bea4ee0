/*
 * Checks webhook addresses, meters sends per service and local minute, and posts JSON messages
 * over one HTTP path. A sender takes clock, proxy and route from CurrentIMSendEnv, asks a budget
 * with Allows, posts with PostJSON and reports an accepted send with Count; keeping that order is
 * up to the caller. The budgets and the service route are process-wide state guarded by mutexes.
 * Error texts leave PostJSON as the HTTP client wrote them, so the caller runs Scrub, with the
 * pairs of ProxySecrets for a proxy, before passing them on.
 */
#include "services/alerts/im_transport.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <ctime>
#include <memory>
#include <optional>

#include "config/config.h"
#include "config/url_parts.h"
#include "platform/http/http_client.h"
#include "platform/text/ascii_text.h"
#include "platform/text/unicode_space.h"

namespace quendal {
namespace im_detail {
namespace {

constexpr uint16_t kHttpsPort = 443;
constexpr uint16_t kHttpPort = 80;
// Stops the transfer once enough of the answer is read.
constexpr std::string_view kEnoughRead = "im reply: enough read";

bool IsIPLiteral(std::string_view host) {
  // inet_pton needs a terminated string, which a string_view does not promise, hence the copy. The
  // 16 bytes of `buf` hold an IPv6 address, the larger of the two results.
  const std::string h(host);
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

// "name[:port]" or "[v6][:port]" split; the host without brackets.
std::pair<std::string, std::string> SplitHostPort(std::string_view hostport) {
  // "[::1]:8080" gives "::1" and "8080". An IPv6 address needs its brackets here, since without
  // them the last colon is taken as the start of a port.
  if (!hostport.empty() && hostport.front() == '[') {
    const std::size_t close = hostport.find(']');
    // An unclosed bracket is not repaired: the whole text comes back as the host, with no port.
    if (close == std::string_view::npos) return {std::string(hostport), ""};
    std::string_view rest = hostport.substr(close + 1);
    if (!rest.empty() && rest.front() == ':') rest.remove_prefix(1);
    return {std::string(hostport.substr(1, close - 1)), std::string(rest)};
  }
  const std::size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return {std::string(hostport), ""};
  return {std::string(hostport.substr(0, colon)), std::string(hostport.substr(colon + 1))};
}

}  // namespace

std::string MinuteKey(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[24];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

// Starts a new count whenever the minute differs from the stored one, an earlier minute included.
// Just one minute is remembered, so every public method rolls first, under the same lock as its
// read or write of the count.
void MinuteBudget::Roll(std::chrono::system_clock::time_point now) {
  std::string key = MinuteKey(now);
  if (key != minute_) {
    minute_ = std::move(key);
    count_ = 0;
  }
}

// Asks without reserving anything; the count moves in Count alone. With `limit` 0 and `fallback`
// 20 a send may go at a count of 19 and is refused at 20.
bool MinuteBudget::Allows(std::chrono::system_clock::time_point now, int64_t limit, int64_t fallback) {
  std::lock_guard lock(mu_);
  Roll(now);
  return count_ < (limit > 0 ? limit : fallback);
}

void MinuteBudget::Count(std::chrono::system_clock::time_point now) {
  std::lock_guard lock(mu_);
  Roll(now);
  ++count_;
}

// Not a pure read: asking about another minute drops the count held so far and gives 0.
int64_t MinuteBudget::CountIn(std::chrono::system_clock::time_point now) {
  std::lock_guard lock(mu_);
  Roll(now);
  return count_;
}

// One budget per service, so a busy channel does not use up another's sends. Each is built on
// first use and lives until the process ends.
MinuteBudget& DingTalkBudget() {
  static MinuteBudget budget;
  return budget;
}
MinuteBudget& FeishuBudget() {
  static MinuteBudget budget;
  return budget;
}
MinuteBudget& TelegramBudget() {
  static MinuteBudget budget;
  return budget;
}

// The address must pass every check in turn, and `raw_path` is written only on success, so the
// caller must not use it after false. Plain http needs `allow_insecure`.
bool WebhookPasses(std::string_view webhook, const std::vector<std::string>& allowed_hosts, bool allow_insecure,
                   std::string& raw_path) {
  const std::string_view address = text::TrimSpace(webhook);
  if (address.empty() || address.size() > kMaxWebhookBytes) return false;
  const std::optional<UrlParts> url = ParseUrl(address);
  if (!url) return false;
  if (url->scheme != "https" && !(allow_insecure && url->scheme == "http")) return false;
  // The port is split off before the comparison, so entries of `allowed_hosts` have to be bare
  // host names. Case and surrounding space are ignored on both sides; an empty list lets nothing
  // through.
  const std::string host = text::AsciiLower(text::TrimSpace(SplitHostPort(url->host).first));
  if (host.empty() || IsIPLiteral(host)) return false;
  bool allowed = false;
  for (const std::string& entry : allowed_hosts) {
    if (text::AsciiLower(text::TrimSpace(entry)) == host) allowed = true;
  }
  if (!allowed) return false;
  raw_path = url->raw_path;
  return true;
}

// Pairs are applied in list order, each to the result of the one before, so a longer secret must
// precede a shorter one contained in it.
std::string Scrub(std::string text, const std::vector<std::pair<std::string, std::string>>& secrets) {
  for (const auto& [secret, stand_in] : secrets) {
    // An empty string is found at every position, so without this skip the loop would never end.
    if (secret.empty()) continue;
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + stand_in.size())) {
      text.replace(at, secret.size(), stand_in);
    }
  }
  return text;
}

// Empty when the proxy is blank, does not parse or has no password. The pairs run from longest to
// shortest, as Scrub needs: for user information "bob:hunter2" first the whole address, then
// "bob:hunter2" to "bob:***", then "hunter2" to "***".
std::vector<std::pair<std::string, std::string>> ProxySecrets(std::string_view proxy) {
  std::vector<std::pair<std::string, std::string>> out;
  const std::string p(text::TrimSpace(proxy));
  if (p.empty()) return out;
  std::optional<UrlParts> url = ParseUrl(p);
  if (!url || !url->has_userinfo) return out;
  const std::size_t colon = url->userinfo.find(':');
  if (colon == std::string::npos) return out;
  const std::string password = url->userinfo.substr(colon + 1);
  UrlParts masked = *url;
  masked.userinfo = url->userinfo.substr(0, colon) + ":***";
  out.emplace_back(p, FormatUrl(masked));
  out.emplace_back(url->userinfo, masked.userinfo);
  // A password of one or two bytes gets no pair of its own, as replacing it everywhere would
  // garble unrelated words; the two pairs above still cover it in its context.
  if (password.size() >= 3) out.emplace_back(password, "***");
  return out;
}

Result<std::string> PostJSON(const IMSendEnv& env, const std::string& url, const std::string& body,
                             int64_t timeout_sec, const std::string& proxy) {
  http::ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.headers.Set("Content-Type", "application/json; charset=utf-8");
  req.body = body;
  req.timeout = std::chrono::seconds(timeout_sec);
  req.follow_redirects = false;
  req.max_body_bytes = 0;  // the sink below keeps what is read
  req.proxy = proxy;
  // Redirects of the route apply to direct connections only; with a proxy they are ignored, while
  // the CA file below is set either way. The request URL itself stays unchanged.
  if (proxy.empty()) {
    if (std::optional<UrlParts> parts = ParseUrl(url)) {
      auto [host, port_text] = SplitHostPort(parts->host);
      host = text::AsciiLower(host);
      // The port is the URL's own when it names one, otherwise 80 for http and 443 for anything
      // else.
      uint16_t port = parts->scheme == "http" ? kHttpPort : kHttpsPort;
      if (!port_text.empty()) port = static_cast<uint16_t>(std::strtoul(port_text.c_str(), nullptr, 10));
      for (const IMServiceRoute::Redirect& r : env.route.redirects) {
        if (text::AsciiLower(r.host) == host) {
          req.connect_to.push_back({.host = host, .port = port, .address = r.address, .to_port = r.port});
        }
      }
    }
  }
  req.ca_file = env.route.ca_file;

  std::string reply;
  http::BodySink sink;
  sink.on_data = [&reply](std::string_view bytes) -> Status {
    // Cannot wrap below zero: the reply is under the limit on each entry, because reaching it
    // returns an error that ends the transfer.
    const std::size_t room = kMaxIMReplyBytes - reply.size();
    reply.append(bytes.substr(0, room));
    if (reply.size() >= kMaxIMReplyBytes) return Error{std::string(kEnoughRead)};
    return Status::Ok();
  };
  Result<http::ClientResponse> res = http::Stream(req, sink);
  // The sink's own stop is told apart from a real failure by its message and counts as success. On
  // any other error the part already read is dropped.
  if (!res.ok() && res.error().message != kEnoughRead) return res.error();
  return reply;
}

// Gives "" when the HMAC computation fails, so an empty result is never a valid signature.
std::string HmacSha256Base64(std::string_view key, std::string_view message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &len) == nullptr) {
    return "";
  }
  // EVP_EncodeBlock also writes a terminating zero, hence the extra byte. A 32-byte digest needs 4
  // * ((32 + 2) / 3) + 1 = 45 bytes; the call returns 44 and the resize drops the zero.
  std::string out(4 * ((len + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, static_cast<int>(len));
  out.resize(static_cast<std::size_t>(n > 0 ? n : 0));
  return out;
}

}  // namespace im_detail

namespace {

std::mutex& RouteMutex() {
  static std::mutex mu;
  return mu;
}
// To be touched only while RouteMutex is held.
IMServiceRoute& RouteSlot() {
  static IMServiceRoute route;
  return route;
}

// Accepts 127.x.x.x and ::1. Names such as "localhost" are not resolved and give false, as does an
// IPv4 address mapped into IPv6.
bool IsLoopbackLiteral(const std::string& address) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, address.c_str(), buf) == 1) return buf[0] == 127;
  if (inet_pton(AF_INET6, address.c_str(), buf) == 1) {
    for (int i = 0; i < 15; ++i) {
      if (buf[i] != 0) return false;
    }
    return buf[15] == 1;
  }
  return false;
}

}  // namespace

Result<IMServiceRoute> ParseIMServiceRoute(std::string_view redirects, std::string_view ca_file) {
  IMServiceRoute route;
  route.ca_file = std::string(text::TrimSpace(ca_file));
  std::string_view rest = text::TrimSpace(redirects);
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string_view item = text::TrimSpace(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) return Error{"im route: want host=address:port"};
    IMServiceRoute::Redirect r;
    r.host = text::AsciiLower(text::TrimSpace(item.substr(0, eq)));
    auto [address, port] = im_detail::SplitHostPort(text::TrimSpace(item.substr(eq + 1)));
    const unsigned long p = std::strtoul(port.c_str(), nullptr, 10);
    // strtoul alone would accept "80x" or a sign, so the digits are checked as well. A missing
    // port reads as 0, and an overflowing one as a value above 65535; both are refused.
    if (r.host.empty() || p == 0 || p > 65535 || port.find_first_not_of("0123456789") != std::string::npos) {
      return Error{"im route: bad host or port"};
    }
    if (!IsLoopbackLiteral(address)) return Error{"im route: only loopback addresses"};
    r.address = address;
    r.port = static_cast<uint16_t>(p);
    route.redirects.push_back(std::move(r));
  }
  return route;
}

void SetIMServiceRoute(IMServiceRoute route) {
  std::lock_guard lock(RouteMutex());
  RouteSlot() = std::move(route);
}

// Returns a copy made under the lock, so a later SetIMServiceRoute does not disturb a send already
// under way.
IMServiceRoute CurrentIMServiceRoute() {
  std::lock_guard lock(RouteMutex());
  return RouteSlot();
}

IMSendEnv CurrentIMSendEnv() {
  IMSendEnv env;
  env.now = std::chrono::system_clock::now();
  env.telegram_proxy = EffectiveTelegram(GetConfig().get()).proxy_url;
  env.route = CurrentIMServiceRoute();
  return env;
}

// Any name other than the first two reads the Telegram count.
int64_t IMBudgetCountForTesting(std::string_view service, std::chrono::system_clock::time_point now) {
  if (service == "dingtalk") return im_detail::DingTalkBudget().CountIn(now);
  if (service == "feishu") return im_detail::FeishuBudget().CountIn(now);
  return im_detail::TelegramBudget().CountIn(now);
}

}  // namespace quendal
