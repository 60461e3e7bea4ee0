// The JSON answers of request handlers, and the small request helpers every
// handler shares: the AJAX test, row-value converters, the client address and
// the local-redirect filter.
//
// Every writer sets Content-Type "application/json; charset=utf-8"
// (replacing an earlier value), the status and the body: one JSON value,
// object keys in sorted byte order, written as json::Dump writes it, followed
// by one "\n". Once a writer has run the handler only returns.
#pragma once

#include <concepts>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "infra/db/db_value.h"
#include "platform/http/client_ip.h"
#include "platform/http/http_types.h"
#include "platform/result.h"

namespace quendal {

namespace reply_detail {
void WritePayload(http::Response& w, bool success, const nlohmann::ordered_json& data);
void WriteOK(http::Response& w, const nlohmann::ordered_json& data, std::string_view message);
void WriteErrData(http::Response& w, int status, std::string_view message, const nlohmann::ordered_json& data);
void WriteJSON(http::Response& w, int status, const nlohmann::ordered_json& value);
}  // namespace reply_detail

// {"message":…,"success":…} with the given status.
void JSONMsg(http::Response& w, int status, bool success, std::string_view message);

// {"data":…,"success":…} with status 200; a null `data` is written as {}.
void JSONPayload(http::Response& w, bool success, const nlohmann::json& data = nlohmann::json::object());
// As above for data whose nested records keep their field order; the keys
// of `data` itself are still written sorted, as for any map.
template <class J>
  requires std::same_as<J, nlohmann::ordered_json>
void JSONPayload(http::Response& w, bool success, const J& data) {
  reply_detail::WritePayload(w, success, data);
}

// {"message":…,"success":false} with status 401. A blank message becomes the
// text of "handlers.http.unauthorized"; any other is written as given.
void JSONPayloadUnauthorized(http::Response& w, std::string_view message);

// {"data":…,"message":…,"success":true} with status 200.
void WriteOK(http::Response& w, const nlohmann::json& data, std::string_view message);
template <class J>
  requires std::same_as<J, nlohmann::ordered_json>
void WriteOK(http::Response& w, const J& data, std::string_view message) {
  reply_detail::WriteOK(w, data, message);
}

// {"error_code":error_code,"message":…,"success":false} with HTTP `status`.
void WriteErr(http::Response& w, int error_code, int status, std::string_view message);

// {"data":…,"error_code":status,"message":…,"success":false} with `status`;
// a null `data` is written as {}.
void JSONWriteErrData(http::Response& w, int status, std::string_view message, const nlohmann::json& data);
template <class J>
  requires std::same_as<J, nlohmann::ordered_json>
void JSONWriteErrData(http::Response& w, int status, std::string_view message, const J& data) {
  reply_detail::WriteErrData(w, status, message, data);
}

// A read that failed: logs "<context>: <error>" and answers 500
// {"message":<handlers.err_load_failed>,"success":false}, so that a list or a
// conversation that could not be loaded never shows as an empty one.
void WriteLoadFailed(http::Response& w, std::string_view context, const Error& error);

// {"message":…,"redirect":…,"success":…} with status 200; `redirect` is left
// out when blank, and written untrimmed otherwise.
void WriteLoginJSON(http::Response& w, bool success, std::string_view message, std::string_view redirect);

// Any value as the body, with the given status.
void WriteJSON(http::Response& w, int status, const nlohmann::json& value);
template <class J>
  requires std::same_as<J, nlohmann::ordered_json>
void WriteJSON(http::Response& w, int status, const J& value) {
  reply_detail::WriteJSON(w, status, value);
}

// True when the caller wants JSON rather than a page: X-Requested-With is
// exactly "XMLHttpRequest", or the form value _ajax is "1" (this parses the
// form), or Accept contains "application/json".
bool IsAjaxRequest(const http::Request& r);

// A request's integer (a path segment, a query or form value): a whole
// base-10 number with an optional sign, clamped to the int64 range; anything
// else, trailing text included, gives 0. Stricter on purpose than the row
// reader: an address such as /api/x/12abc names no record.
int64_t ParseWholeInt(std::string_view text);

// The client's address by http::ClientIP with the process-wide trusted
// proxies (none until SetTrustedProxies is called).
std::string GetClientIP(const http::Request& r);
// Replaces the process-wide trusted proxies; safe while requests run.
void SetTrustedProxies(http::TrustedProxies proxies);
// True when the request's connection comes from one of the process-wide
// trusted proxies, whose forwarding headers may then be believed.
bool FromTrustedProxy(const http::Request& r);

// `target` trimmed when it is a local path ("/" then anything but "/" or "\",
// and no control character), else "".
std::string SafeRedirect(std::string_view target);

}  // namespace quendal
