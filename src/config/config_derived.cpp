// Values derived from the live record.
#include <array>
#include <string_view>

#include "config/config.h"
#include "platform/text/ascii_text.h"
#include "platform/text/unicode_space.h"

namespace quendal {
namespace {

// The stock names of the second product, which never count as a site name.
constexpr std::array<std::string_view, 6> kNorvixStockNames = {
    "Norvix", "Ostrel客服", "Ostrel客服系统", "NorVix 在线客服", "Ostrel客服(Norvix)", "Ostrel客服系统(Norvix)",
};

// An empty name counts as stock, which sends an unset name to the same fallback as a stock one.
// The product code matters for one name only: a "norvix" build keeps "Quendal 在线客服" as a real site
// name, while plain "Quendal" is replaced in every build.
bool IsStockSiteName(std::string_view name, std::string_view product_code) {
  if (name.empty()) return true;
  for (std::string_view stock : kNorvixStockNames) {
    if (text::EqualFoldAscii(name, stock)) return true;
  }
  if (text::EqualFoldAscii(name, "Quendal")) return true;
  if (product_code != "norvix" && text::EqualFoldAscii(name, "Quendal 在线客服")) return true;
  return false;
}

}  // namespace

std::string SiteURLFor(const Config* config) {
  if (config == nullptr) return "http://127.0.0.1:8020";
  const std::string_view site_url = text::TrimSpace(config->admin.site_url);
  if (!site_url.empty()) return std::string(site_url);
  // A port of 0 or below counts as unset, so 0 gives 8020 and 9000 stays 9000.
  const int64_t port = config->server.port > 0 ? config->server.port : 8020;
  return "http://127.0.0.1:" + std::to_string(port);
}

std::string SiteURL() {
  // The local pointer keeps this record alive during the call, even if a save replaces the live
  // one meanwhile.
  const ConfigPtr config = GetConfig();
  return SiteURLFor(config.get());
}

std::string LanguageDefault() {
  const ConfigPtr config = GetConfig();
  // Copied into a string because the trimmed view points into the record, which may be freed once
  // `config` goes.
  return config ? std::string(text::TrimSpace(config->language.default_code)) : std::string();
}

std::string AppSiteNameFor(const Config* config) {
  const std::string_view name = config ? text::TrimSpace(config->app.name) : std::string_view();
  // Expects the name already trimmed, as the comparison covers the whole text.
  if (IsStockSiteName(name, OfficialProductCode())) return BrandLogoText();
  return std::string(name);
}

std::string AppSiteName() {
  const ConfigPtr config = GetConfig();
  return AppSiteNameFor(config.get());
}

std::string AppSiteKeywords() {
  const ConfigPtr config = GetConfig();
  const std::string_view v = config ? text::TrimSpace(config->app.keywords) : std::string_view();
  // Blank text falls back just as a missing record does.
  return v.empty() ? "在线客服,网站客服,实时聊天,客服系统" : std::string(v);
}

std::string AppSiteDescription() {
  const ConfigPtr config = GetConfig();
  const std::string_view v = config ? text::TrimSpace(config->app.description) : std::string_view();
  return v.empty() ? "一行 JS 嵌入，实时在线客服、访客追踪与客服工作台" : std::string(v);
}

}  // namespace quendal
