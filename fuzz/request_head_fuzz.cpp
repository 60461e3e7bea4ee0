// Feeds arbitrary bytes to the request parser the server uses, then turns a
// parsed head into a Request as the server does and reads every derived view
// of it (target, query, cookies, form).
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "platform/http/http_types.h"
#include "platform/http/url.h"

namespace bhttp = boost::beast::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // As the server does: the head first, then a declared length over the
  // route's cap is refused before any body is read (or room made for it).
  constexpr std::uint64_t kBodyCap = 1 << 20;
  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(8192);
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  boost::beast::error_code ec;
  size_t used = parser.put(boost::asio::buffer(data, size), ec);
  if (ec == bhttp::error::need_more) ec = {};
  if (ec || !parser.is_header_done()) return 0;
  if (auto length = parser.content_length(); length && *length > kBodyCap) return 0;
  parser.body_limit(kBodyCap);
  parser.eager(true);
  if (!parser.is_done() && used < size) {
    parser.put(boost::asio::buffer(data + used, size - used), ec);
  }

  const auto& msg = parser.get();
  quendal::http::Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  for (const auto& field : msg) req.headers.Add(std::string(field.name_string()), std::string(field.value()));
  auto target = quendal::http::ParseTarget(req.target);
  if (!target) return 0;
  req.raw_path = target->raw_path;
  req.path = target->path;
  req.raw_query = target->raw_query;
  if (parser.is_done()) req.body = msg.body();

  (void)req.Query().All().size();
  (void)req.CookieValue("qd_token");
  (void)req.Form().values.All().size();
  (void)quendal::http::IsWebSocketUpgrade(req);
  return 0;
}
