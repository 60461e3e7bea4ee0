// quendal-widgetload: what every page view of a customer's site costs the
// server, beside a reference. Two modes, each one JSON line on stdout:
//   get   one widget script (a site's loader or the core script) over
//         keep-alive connections, against any HTTP/1.1 server: the chat
//         server, or a static server given the same bytes and headers;
//   init  the widget's init call for returning visitors: the visitors are
//         created first (one init each, without a token), then each call
//         sends the token the widget keeps, as the widget does.
// Every answer is checked (status and body size; for init, success and the
// same visitor recognised); a wrong or missing answer is lost, and any lost
// answer makes the exit status 1. Bad options exit 2.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "closed_loop.h"
#include "http_conn.h"
#include "options.h"

namespace quendal::widgetload {
namespace {

// What a desktop browser sends; the server parses it on every init.
constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
    "Safari/537.36";
// The page the widget is embedded in (the bench sites allow every origin).
constexpr std::string_view kPageOrigin = "http://shop.localhost";
constexpr std::string_view kInitPath = "/api/widget/init";

std::string JsonQuote(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

void PrintTotals(const std::string& head, const Options& o, const LoopTotals& t) {
  const double rate = t.seconds > 0 ? static_cast<double>(t.requests) / t.seconds : 0;
  std::printf(
      "{%s,\"connections\":%d,\"seconds\":%.3f,\"requests\":%lld,\"requests_per_s\":%.1f,\"p50_ms\":%.3f,"
      "\"p99_ms\":%.3f,\"max_ms\":%.3f,\"wrong\":%lld,\"reconnects\":%lld}\n",
      head.c_str(), o.connections, t.seconds, static_cast<long long>(t.requests), rate, t.p50_ms, t.p99_ms,
      t.max_ms, static_cast<long long>(t.wrong), static_cast<long long>(t.reconnects));
  std::fflush(stdout);
  if (t.wrong > 0) std::fprintf(stderr, "quendal-widgetload: %lld wrong answers; the first: %s\n",
                                static_cast<long long>(t.wrong), t.first_fault.c_str());
}

int RunGet(const Options& o) {
  std::string request = "GET " + o.path + " HTTP/1.1\r\nHost: " + o.host + ":" + std::to_string(o.port) +
                        "\r\nUser-Agent: " + std::string(kUserAgent) + "\r\nAccept: */*\r\n";
  if (!o.if_none_match.empty()) request += "If-None-Match: " + o.if_none_match + "\r\n";
  request += "\r\n";

  auto check = [&o](int, int64_t, const HttpReply& reply) -> std::string {
    if (reply.status != o.status) return "status " + std::to_string(reply.status) + ", expected " + std::to_string(o.status);
    if (static_cast<int64_t>(reply.body.size()) != o.bytes) {
      return std::to_string(reply.body.size()) + " body bytes, expected " + std::to_string(o.bytes);
    }
    return "";
  };
  const LoopTotals t = RunClosedLoop({.host = o.host,
                                      .port = o.port,
                                      .connections = o.connections,
                                      .seconds = o.duration_seconds,
                                      .request = [&request](int, int64_t) { return request; },
                                      .check = check});
  PrintTotals("\"scenario\":\"widget_script\",\"label\":\"" + o.label + "\",\"file\":\"" + o.file +
                  "\",\"answer\":" + std::to_string(o.status) + ",\"bytes\":" + std::to_string(o.bytes),
              o, t);
  return t.wrong > 0 ? 1 : 0;
}

std::string InitRequest(const Options& o, const std::string& body) {
  return "POST " + std::string(kInitPath) + " HTTP/1.1\r\nHost: " + o.host + ":" + std::to_string(o.port) +
         "\r\nUser-Agent: " + std::string(kUserAgent) + "\r\nOrigin: " + std::string(kPageOrigin) +
         "\r\nContent-Type: application/json\r\nAccept: */*\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

struct Visitor {
  std::string site_key;
  std::string token;
  std::string request;  // its returning init, ready to send
  std::string expect;   // what the answer must carry: its own token
};

// The site keys: the first column of each line of the bench's sites file.
std::vector<std::string> ReadSiteKeys(const std::string& path) {
  std::vector<std::string> keys;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const std::string key = line.substr(0, line.find('\t'));
    if (!key.empty()) keys.push_back(key);
  }
  return keys;
}

int RunInit(const Options& o) {
  const std::vector<std::string> keys = ReadSiteKeys(o.sites_file);
  if (keys.empty()) {
    std::fprintf(stderr, "quendal-widgetload: no sites in %s\n", o.sites_file.c_str());
    return 2;
  }
  std::vector<Visitor> visitors(static_cast<std::size_t>(o.visitors));
  for (std::size_t i = 0; i < visitors.size(); ++i) visitors[i].site_key = keys[i % keys.size()];

  // First visits, spread over the connections; each answer gives the token.
  std::vector<std::string> setup_faults(static_cast<std::size_t>(o.connections));
  {
    std::vector<std::jthread> threads;
    for (int c = 0; c < o.connections; ++c) {
      threads.emplace_back([&, c] {
        HttpConn conn(o.host, o.port);
        for (std::size_t i = static_cast<std::size_t>(c); i < visitors.size(); i += static_cast<std::size_t>(o.connections)) {
          Exchange ex = conn.Send(InitRequest(o, "{\"site_key\":" + JsonQuote(visitors[i].site_key) + "}"));
          if (!ex.reply || ex.reply->status != 200) {
            setup_faults[static_cast<std::size_t>(c)] = ex.reply ? "status " + std::to_string(ex.reply->status) : ex.error;
            return;
          }
          const nlohmann::json doc = nlohmann::json::parse(ex.reply->body, nullptr, false);
          const nlohmann::json* token = doc.is_object() && doc.contains("data") && doc["data"].is_object() &&
                                                doc["data"].contains("visitor_token")
                                            ? &doc["data"]["visitor_token"]
                                            : nullptr;
          if (!token || !token->is_string() || token->get_ref<const std::string&>().empty()) {
            setup_faults[static_cast<std::size_t>(c)] = "no visitor_token in " + ex.reply->body.substr(0, 200);
            return;
          }
          Visitor& v = visitors[i];
          v.token = token->get<std::string>();
          // As the widget sends it, less the page address: the page view it
          // records is written later by the batched event writer (measured by
          // the visitor-event benchmark), not by init's own statements.
          v.request = InitRequest(o, "{\"visitor_token\":" + JsonQuote(v.token) +
                                         ",\"page_url\":\"\",\"referrer\":\"\",\"site_key\":" +
                                         JsonQuote(v.site_key) + "}");
          v.expect = "\"visitor_token\":" + JsonQuote(v.token);
        }
      });
    }
  }
  for (const std::string& fault : setup_faults) {
    if (!fault.empty()) {
      std::fprintf(stderr, "quendal-widgetload: creating the visitors: %s\n", fault.c_str());
      return 1;
    }
  }

  const auto mine = [&o, &visitors](int conn, int64_t seq) -> const Visitor& {
    const std::size_t per = (visitors.size() - static_cast<std::size_t>(conn) + static_cast<std::size_t>(o.connections) - 1) /
                            static_cast<std::size_t>(o.connections);
    const std::size_t k = static_cast<std::size_t>(seq) % per;
    return visitors[static_cast<std::size_t>(conn) + k * static_cast<std::size_t>(o.connections)];
  };
  auto check = [&mine](int conn, int64_t seq, const HttpReply& reply) -> std::string {
    if (reply.status != 200) return "status " + std::to_string(reply.status) + ": " + reply.body.substr(0, 200);
    const Visitor& v = mine(conn, seq);
    if (reply.body.find("\"success\":true") == std::string::npos) return "not a success: " + reply.body.substr(0, 200);
    if (reply.body.find(v.expect) == std::string::npos) return "another visitor's token: " + reply.body.substr(0, 200);
    return "";
  };
  const LoopTotals t = RunClosedLoop({.host = o.host,
                                      .port = o.port,
                                      .connections = o.connections,
                                      .seconds = o.duration_seconds,
                                      .request = [&mine](int conn, int64_t seq) { return mine(conn, seq).request; },
                                      .check = check});
  PrintTotals("\"scenario\":\"widget_init\",\"visitors\":" + std::to_string(o.visitors) +
                  ",\"sites\":" + std::to_string(keys.size()),
              o, t);
  return t.wrong > 0 ? 1 : 0;
}

}  // namespace
}  // namespace quendal::widgetload

int main(int argc, char** argv) {
  using namespace quendal::widgetload;
  const std::vector<std::string> args(argv + 1, argv + argc);
  std::string error;
  const std::optional<Options> options = ParseOptions(args, error);
  if (!options) {
    std::fprintf(stderr, "quendal-widgetload: %s\n%s", error.c_str(), Usage().c_str());
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  return options->mode == Mode::kGet ? RunGet(*options) : RunInit(*options);
}
