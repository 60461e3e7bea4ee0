/*
 * Puts a page's data into the console's common frame, and reads form integers so that a bad number
 * yields a fallback, not an error.
 */
#include "handlers/admin/admin_page.h"

#include <charconv>
#include <string>

#include "handlers/common/page_render.h"
#include "platform/text/unicode_space.h"

namespace quendal {

void RenderAdminPage(Database& db, const http::Request& r, http::Response& w, const SessionUser& user,
                     std::string_view title, std::string_view nav, std::string_view name, nlohmann::json data) {
  // Setting a key needs an object; an array, for instance, would throw.
  if (!data.is_object()) data = nlohmann::json::object();
  data["ActiveNav"] = std::string(nav);
  TemplateData td = BaseTemplateData(db, r, user, title, "admin", std::move(data));
  RenderHTML(w, name, td);
}

int64_t AdminFormInt(const http::Request& r, std::string_view key, int64_t fallback) {
  const std::string value(text::TrimSpace(r.FormValue(key)));
  if (value.empty()) return fallback;
  const char* begin = value.data();
  // from_chars takes no plus sign, so "+5" is read from the 5; "+-5" keeps its plus and falls
  // back.
  if (*begin == '+' && value.size() > 1 && value[1] != '-') ++begin;
  int64_t out = 0;
  const auto [end, ec] = std::from_chars(begin, value.data() + value.size(), out);
  // Trailing text as in "12x" and overflow also fall back.
  if (ec != std::errc() || end != value.data() + value.size()) return fallback;
  return out;
}

}  // namespace quendal
