// Fuzzes the query and request-target parsers: the input is taken as a form
// body, as a raw query string and as a request target.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/http/form.h"
#include "platform/http/url.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

bool HasControlByte(std::string_view s) {
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quendal::http;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // The body parser and the query parser agree on pairs and on failure.
  bool query_ok = false;
  const Values query = ParseQuery(input, &query_ok);
  Values body;
  const quendal::Status st = ParseUrlEncodedBody(input, body);
  Check(st.ok() == query_ok);
  Check(st.ok() || !st.error().message.empty());
  Check(body.All() == query.All());

  // Escaping round-trips any bytes.
  Check(QueryUnescape(QueryEscape(input)) == std::string(input));
  Check(PathUnescape(PathEscape(input)) == std::string(input));
  const auto path = PathUnescape(input);
  const auto component = QueryUnescape(input);
  Check(path.has_value() == component.has_value());
  if (path) Check(path->size() <= input.size());

  if (const auto target = ParseTarget(input)) {
    Check(!target->raw_path.empty() && target->raw_path.front() == '/');
    Check(target->path.find('\0') == std::string::npos);
    Check(!HasControlByte(target->raw_path) && !HasControlByte(target->raw_query));
    Check(PathUnescape(target->raw_path) == target->path);
  }
  return 0;
}
