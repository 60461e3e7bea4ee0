/*
 * Produces two HTML pages: the wizard page, by putting JSON texts into the markers of a page
 * handed in, and the restart notice, whose texts and style are compiled in. For the wizard,
 * InstallPageTextsFor gathers the packs and the language list, and FillInstallPage places them.
 * For the notice, ResolveRestartPromptLang picks a code and ServeInstallRestartRequired writes the
 * whole response, without needing any language pack.
 */
#include "services/install/install_page.h"

#include <nlohmann/json.hpp>

#include "infra/brand.h"
#include "infra/i18n/locale_code.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/text/ascii_text.h"
#include "services/install/install_lang.h"

namespace quendal {
namespace {

struct RestartTexts {
  std::string_view heading, paragraph, button;
};

constexpr RestartTexts kRestartEn = {
    "Restart Required",
    "Installation completed successfully, but the application must be restarted before it can work normally "
    "(language packs, database, and templates load only after restart).\n\nPlease stop the current process and start "
    "it again (for example, run start.bat again).",
    "Got it"};
constexpr RestartTexts kRestartZh = {
    "需要重启服务",
    "安装已成功，但必须重启项目服务后才能正常使用（语言包、数据库连接与模板均在重启后加载）。\n\n请停止当前进程后重新启动"
    "（例如再次运行 start.bat）。",
    "我知道了"};


// `from` must not be empty, or the loop would not end. The search goes on behind the inserted
// text, so a `to` that contains `from` is not replaced again.
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

void ReplaceFirst(std::string& s, std::string_view from, std::string_view to) {
  if (std::size_t at = s.find(from); at != std::string::npos) s.replace(at, from.size(), to);
}

std::string BundleJSON(const Result<InstallBundle>& bundle) {
  // An empty object keeps the page's script well-formed when no pack loads.
  if (!bundle.ok()) return "{}";
  return json::Dump(nlohmann::json(*bundle));
}

}  // namespace

InstallPageTexts InstallPageTextsFor(const std::string& lang) {
  InstallPageTexts texts;
  Result<InstallBundle> bundle = LoadInstallBundle(lang);
  if (!bundle.ok()) log::Info("[install] failed to preload install i18n (" + lang + "): " + bundle.error().message);
  texts.bundle_json = BundleJSON(bundle);
  // Without an English pack, LoadInstallBundle falls back here too and gives the first listed
  // language's texts.
  texts.bundle_en_json = BundleJSON(LoadInstallBundle("en"));
  nlohmann::json list = nlohmann::json::array();
  for (const InstallLanguage& l : InstallLanguageList()) list.push_back({{"code", l.code}, {"label", l.label}});
  texts.languages_json = json::Dump(list);
  texts.lang = lang;
  return texts;
}

std::string FillInstallPage(std::string page, const InstallPageTexts& texts) {
  ReplaceFirst(page, kMarkerBundle, texts.bundle_json);
  ReplaceFirst(page, kMarkerBundleEn, texts.bundle_en_json);
  // The marker stays in the page, so the search has to step past it. After a marker followed by
  // "[]" the two brackets give way to the list; a marker followed by anything else is left alone.
  for (std::size_t at = page.find(kMarkerLangs); at != std::string::npos; at = page.find(kMarkerLangs, at + 1)) {
    const std::size_t list = at + kMarkerLangs.size();
    if (list >= page.size() || page[list] != '[') continue;
    // The nearest "]" ends the old list, so that list cannot hold a nested array. When none
    // follows, no later marker can have one either, and the loop stops.
    const std::size_t close = page.find(']', list);
    if (close == std::string::npos) break;
    page.replace(list, close + 1 - list, texts.languages_json);
  }
  // json::Dump supplies the quotes, which take the place of the marker's own empty pair.
  ReplaceFirst(page, kMarkerLang, json::Dump(nlohmann::json(texts.lang)));
  return page;
}

std::string ResolveRestartPromptLang(const http::Request& req) {
  for (std::string_view name : {"qd_install_lang", "lang"}) {
    // The code is taken without testing for a pack, because the notice reads none; only a blank
    // cookie passes the choice on.
    if (std::optional<std::string> v = req.CookieValue(name)) {
      if (std::string code = InstallLangFolder(*v); !code.empty()) return code;
    }
  }
  if (std::string code = InstallLangFolder(GetDefaultLocale()); !code.empty()) return code;
  return "en";
}

void ServeInstallRestartRequired(http::Response& res, std::string_view lang) {
  const std::string code = InstallLangFolder(lang);
  const RestartTexts& t = code == "en" ? kRestartEn : kRestartZh;
  const std::string heading = text::HtmlEscape(t.heading);
  // Escaping comes first; the other way round, the inserted line breaks would be escaped too and
  // shown as text.
  const std::string paragraph = ReplaceAll(text::HtmlEscape(t.paragraph), "\n", "<br>");
  res.status = 503;
  res.headers.Set("Content-Type", "text/html; charset=utf-8");
  // The page's button reloads the same address, so a stored copy could still be shown after the
  // restart.
  res.headers.Set("Cache-Control", "no-store");
  res.body = "<!DOCTYPE html>\n<html lang=\"" + text::HtmlEscape(HTMLLangAttr(code)) +
             "\">\n<head>\n<meta charset=\"utf-8\">\n"
             "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>" +
             heading +
             "</title>\n<style>\n"
             "body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;"
             "background:#f4f6fb;color:#1c2333;font-family:system-ui,-apple-system,\"Segoe UI\",Roboto,sans-serif}\n"
             ".card{box-sizing:border-box;width:calc(100% - 2rem);max-width:32rem;background:#fff;border:1px solid "
             "#e2e8f0;border-radius:12px;box-shadow:0 10px 30px rgba(15,23,42,.08);padding:2rem;text-align:center}\n"
             "h1{font-size:1.4rem;margin:0 0 1rem}p{line-height:1.6;margin:0 0 1.5rem;color:#334155}\n"
             "button{background:#002FA7;color:#fff;border:0;border-radius:8px;padding:.6rem 1.6rem;font-size:1rem;"
             "cursor:pointer}button:hover{background:#00248a}\n"
             "</style>\n</head>\n<body>\n<div class=\"card\">\n<h1>" +
             heading + "</h1>\n<p>" + paragraph + "</p>\n<button type=\"button\" onclick=\"location.reload()\">" +
             text::HtmlEscape(t.button) + "</button>\n</div>\n</body>\n</html>\n";
}

}  // namespace quendal
