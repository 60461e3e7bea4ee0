/*
 * Lets the administrator edit the public pages, their navigation and the compliance texts from one
 * address. A request is first reduced to a valid page and language. A POST then runs one action,
 * whose result says which notice to show, where to go back to and whether the translations must be
 * reloaded. Success leads to a redirect whose flag the following GET turns into the notice;
 * failure draws the editor again with the error, or answers AJAX callers in JSON.
 */
#include "handlers/admin/admin_site_pages.h"

#include <string>
#include <vector>

#include "handlers/admin/admin_page.h"
#include "handlers/common/auth_session.h"
#include "handlers/common/reply.h"
#include "infra/brand.h"
#include "infra/i18n/catalogue.h"
#include "infra/i18n/locale_code.h"
#include "infra/i18n/locales.h"
#include "infra/i18n/translate.h"
#include "platform/http/url.h"
#include "platform/text/unicode_space.h"
#include "services/pages/compliance.h"
#include "services/pages/public_pages.h"

namespace quendal {
namespace {

// Stands in for a missing or unknown page, and lends its heading to pages that have none of their
// own.
constexpr std::string_view kDefaultPage = "about";
// Where the editor goes after a deletion, since the deleted page can no longer be shown.
constexpr std::string_view kAfterDeletePage = "terms";

std::string Trimmed(std::string_view s) { return std::string(text::TrimSpace(s)); }

// What ParseQuery settled on: a page that is "about" or an accepted overlay stem, and a language
// that is normalised or the fallback.
struct PageAndLang {
  std::string page;
  std::string lang;
};

// The address wins over the form: a POST to ?page=help whose body says page=terms works on help.
// The form is asked only when the address leaves the value empty.
PageAndLang ParseQuery(const http::Request& r) {
  const bool post = r.method == "POST";
  std::string page = Trimmed(r.QueryValue("page"));
  if (page.empty() && post) page = Trimmed(r.PostFormValue("page"));
  // An unknown stem is not an error; it silently becomes "about".
  if (page.empty() || !IsPublicPageOverlayStem(page)) page = kDefaultPage;
  std::string lang = Trimmed(r.QueryValue("content_lang"));
  if (lang.empty() && post) lang = Trimmed(r.PostFormValue("content_lang"));
  if (lang.empty()) lang = FallbackLocale();
  lang = NormalizeLocale(lang);
  // The second fallback is for a value that was given but that NormalizeLocale reduced to nothing.
  if (lang.empty()) lang = FallbackLocale();
  return {page, lang};
}

// The flag is appended unescaped, because it brings its own "&" and sometimes a "#" fragment that
// escaping would destroy; it must therefore be one of the literals of RunAction. "help", "en" and
// "&saved=1" give /admin/site-pages?page=help&content_lang=en&saved=1.
std::string EditorAddress(std::string_view page, std::string_view lang, std::string_view flag) {
  return "/admin/site-pages?page=" + http::QueryEscape(page) + "&content_lang=" + http::QueryEscape(lang) +
         std::string(flag);
}

// The navigation form: one item per editable page.
std::vector<SitePageNavItem> ParseNavForm(const http::Request& r) {
  // Built from the known stems and not from the fields that arrived, so fields for other stems are
  // ignored, and a page whose nav_enabled_ field is absent is stored as disabled.
  std::vector<SitePageNavItem> items;
  const std::vector<std::string> stems = AllEditablePublicPageStems();
  for (std::size_t i = 0; i < stems.size(); ++i) {
    const std::string& s = stems[i];
    // Default positions go in steps of ten: index 0 gives 10, index 2 gives 30, which leaves room
    // to place a page between two others.
    const int64_t fallback = 10 * static_cast<int64_t>(i + 1);
    // A blank or unreadable sort reads as 0, which the save turns into the
    // page's default position.
    int64_t sort = ParseWholeInt(text::TrimSpace(r.PostFormValue("nav_sort_" + s)));
    // A typed 0 is treated like a blank, so 0 for the third page becomes 30.
    if (sort == 0) sort = fallback;
    items.push_back({.stem = s,
                     .enabled = r.PostFormValue("nav_enabled_" + s) == "1",
                     .label = Trimmed(r.PostFormValue("nav_label_" + s)),
                     .url = Trimmed(r.PostFormValue("nav_url_" + s)),
                     .sort = sort});
  }
  return items;
}

// A custom page's own label comes first; the other pages take theirs from the translation key
// built from the stem.
std::string DefaultLabel(const std::string& stem) {
  const std::string custom = CustomPublicPageLabel(stem);
  if (!custom.empty()) return custom;
  const std::string key = "footer_link_" + stem;
  return T(key);
}

// Fills the editor from what is stored, not from the posted fields, so after a refused save it
// shows the stored texts beside the error.
void RenderEditor(Database& db, const http::Request& r, http::Response& w, const SessionUser& user,
                  const PageAndLang& q, std::string notice, std::string error) {
  // Only these four have heading texts of their own; the rest, custom pages included, use those of
  // "about". For "terms" the title key is handlers.site_pages.terms_title.
  const bool builtin_heading = q.page == "help" || q.page == "terms" || q.page == "privacy" || q.page == "contact";
  const std::string heading_key = builtin_heading ? q.page : std::string(kDefaultPage);
  const ComplianceSettings compliance = LoadComplianceSettings();
  PageTexts values = EffectivePublicPageContent(q.lang, q.page);

  nlohmann::json nav = nlohmann::json::array();
  nlohmann::json nav_default = nlohmann::json::object();
  nlohmann::json stems = nlohmann::json::array();
  // Has to run before the navigation loop, which looks its default labels up in nav_default.
  for (const std::string& s : AllEditablePublicPageStems()) {
    nav_default[s] = DefaultLabel(s);
    const bool custom = IsCustomPublicPageStem(s);
    // A custom page is shown by its own label, as its stem is not known to the translations.
    stems.push_back({{"stem", s}, {"label", custom ? CustomPublicPageLabel(s) : T("admin.site_pages.stem_" + s)},
                     {"active", s == q.page}});
  }
  for (const SitePageNavItem& i : LoadSitePagesNav()) {
    // A navigation entry whose stem is not among the editable pages shows the stem itself as its
    // default label.
    nav.push_back({{"Stem", i.stem},
                   {"Enabled", i.enabled},
                   {"Label", i.label},
                   {"URL", i.url},
                   {"Sort", i.sort},
                   {"DefaultLabel", nav_default.value(i.stem, i.stem)}});
  }
  nlohmann::json langs = nlohmann::json::array();
  for (const std::string& code : SupportedLocales()) langs.push_back(code);

  // The compliance section is shown under the same condition under which RunAction accepts its
  // form; the two have to change together. "about" is never marked custom, even if the stem test
  // says so.
  nlohmann::json data = {
      {"ShowComplianceAdmin", !IsNorvix()},
      {"ComplianceEnabled", compliance.enabled},
      {"ComplianceGDPRLink", compliance.gdpr_link},
      {"ComplianceGDPRTitle", compliance.gdpr_title},
      {"ComplianceGDPRBody", compliance.gdpr_body},
      {"ComplianceCCPALink", compliance.ccpa_link},
      {"ComplianceCCPATitle", compliance.ccpa_title},
      {"ComplianceCCPABody", compliance.ccpa_body},
      {"ComplianceCookieTitle", compliance.cookie_title},
      {"ComplianceCookieBody", compliance.cookie_body},
      {"AdminSitePageStem", q.page},
      {"AdminSitePageLang", q.lang},
      {"AdminSitePageValues", values},
      {"AdminSitePageTitle", values[std::string(kPageTitleKey)]},
      {"AdminSitePageBody", values[std::string(kPageBodyKey)]},
      {"AdminSitePageHasOverlay", PublicPageOverlayConfigured(q.lang, q.page)},
      {"AdminSitePagePreviewURL", PublicPagePathForStem(q.page) + "?ov_locale=" + http::QueryEscape(q.lang)},
      {"AdminLangPackOptions", langs},
      {"AdminSitePageNav", nav},
      {"AdminSitePageNavDefault", nav_default},
      {"PageHeading", T("handlers.site_pages." + heading_key + "_title")},
      {"PageDesc", T("handlers.site_pages." + heading_key + "_desc")},
      {"FlashNotice", notice},
      {"FlashError", error},
      {"AdminSitePageIsCustom", IsCustomPublicPageStem(q.page) && q.page != "about"},
      {"OverlayStems", stems},
  };
  RenderAdminPage(db, r, w, user, T("handlers.page.admin_site_pages"), "site_pages", "admin/site_pages.html",
                  std::move(data));
}

// What an action leaves for the handler to do. The notice and flag are filled in even when the
// status is a failure, so status must be looked at first.
struct ActionResult {
  Status status = Status::Ok();
  std::string notice_key;
  // Added to the address back; its parameter must be one that the GET branch of
  // HandleAdminSitePages looks for, or no notice appears.
  std::string flag;
  // Gives an AJAX caller the address to go to; otherwise it gets an empty one.
  bool json_redirect = false;
  // Set by the actions that write page texts or custom pages; the navigation and compliance saves
  // leave it off.
  bool reload_packs = false;
  std::string page;  // the page of the address back
};

ActionResult RunAction(const http::Request& r, const PageAndLang& q) {
  const std::string action = Trimmed(r.PostFormValue("action"));
  ActionResult out;
  out.page = q.page;
  if (action == "reset") {
    out.status = DeletePublicPageOverlay(q.lang, q.page);
    out.notice_key = "handlers.site_pages.reset";
    out.flag = "&reset=1";
    out.json_redirect = out.reload_packs = true;
  } else if (action == "save_nav") {
    out.status = SaveSitePagesNav(ParseNavForm(r));
    out.notice_key = "handlers.site_pages.nav_saved";
    out.flag = "&nav_saved=1";
  } else if (action == "create_custom") {
    const std::string stem = Trimmed(r.PostFormValue("custom_stem"));
    out.status = CreateCustomPublicPage(stem, Trimmed(r.PostFormValue("custom_label")), q.lang);
    out.notice_key = "admin.site_pages.flash_custom_created";
    out.flag = "&custom_created=1#sd-sitepages-public";
    out.json_redirect = out.reload_packs = true;
    // The address back uses the stem in lower case, so "FAQ" leads to page=faq, while the create
    // call above gets it as typed. Only A to Z are changed.
    std::string lower;
    for (char c : stem) lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    out.page = lower;
  } else if (action == "delete_custom") {
    // Read from the form again, because q.page has been through the fallback, where an unknown
    // stem turns into "about". q.page serves only when the field is blank.
    std::string target = Trimmed(r.PostFormValue("page"));
    if (target.empty()) target = q.page;
    out.status = DeleteCustomPublicPage(target);
    out.notice_key = "admin.site_pages.flash_custom_deleted";
    out.flag = "&custom_deleted=1#sd-sitepages-public";
    out.json_redirect = out.reload_packs = true;
    out.page = kAfterDeletePage;
  } else if (action == "save_compliance") {
    // Refused here as well, since the form can be posted even when the editor does not show the
    // section.
    if (IsNorvix()) {
      out.status = Error{T("handlers.site_pages.compliance_unsupported")};
    } else {
      out.status = SaveComplianceSettings(ParseComplianceSettingsFromForm(
          r.PostFormValue("compliance_enabled") == "1", r.PostFormValue("compliance_gdpr_link"),
          r.PostFormValue("compliance_gdpr_title"), r.PostFormValue("compliance_gdpr_body"),
          r.PostFormValue("compliance_ccpa_link"), r.PostFormValue("compliance_ccpa_title"),
          r.PostFormValue("compliance_ccpa_body"), r.PostFormValue("compliance_cookie_title"),
          r.PostFormValue("compliance_cookie_body")));
    }
    out.notice_key = "handlers.site_pages.compliance_saved";
    out.flag = "&compliance_saved=1";
  } else {
    // The default: a missing or unknown action saves the title and body, so a new action needs its
    // own branch above this one.
    out.status = SavePublicPageOverlay(q.lang, q.page,
                                       {{std::string(kPageTitleKey), Trimmed(r.PostFormValue("field_page_title"))},
                                        {std::string(kPageBodyKey), Trimmed(r.PostFormValue("field_page_body"))}});
    out.notice_key = "handlers.site_pages.saved";
    out.flag = "&saved=1";
    out.reload_packs = true;
  }
  return out;
}

}  // namespace

void HandleAdminSitePages(http::Request& r, http::Response& w, const RequestDeps& deps) {
  SessionUser user;
  if (!RequireAdmin(deps.db, w, r, user)) return;
  const PageAndLang q = ParseQuery(r);
  if (r.method != "POST") {
    std::string notice;
    // A HEAD request gets the editor without a notice.
    if (r.method == "GET") {
      for (const auto& [flag, key] : std::initializer_list<std::pair<const char*, const char*>>{
               {"saved", "handlers.site_pages.saved"},
               {"reset", "handlers.site_pages.reset"},
               {"nav_saved", "handlers.site_pages.nav_saved"},
               {"compliance_saved", "handlers.site_pages.compliance_saved"},
               {"custom_created", "admin.site_pages.flash_custom_created"},
               {"custom_deleted", "admin.site_pages.flash_custom_deleted"}}) {
        // The first flag in list order wins, so an address with both saved=1 and reset=1 shows
        // only the saved notice.
        if (Trimmed(r.QueryValue(flag)) == "1") {
          notice = T(key);
          break;
        }
      }
    }
    return RenderEditor(deps.db, r, w, user, q, notice, "");
  }
  const bool ajax = IsAjaxRequest(r);
  if (!r.Form().error.empty()) {
    const std::string text = T("handlers.err_bad_request");
    if (ajax) return WriteLoginJSON(w, false, text, "");
    return RenderEditor(deps.db, r, w, user, q, "", text);
  }
  const ActionResult done = RunAction(r, q);
  // No redirect on failure, so the error can be drawn straight into the editor. These messages are
  // shown as they come, without a lookup through T.
  if (!done.status) {
    if (ajax) return WriteLoginJSON(w, false, done.status.error().message, "");
    return RenderEditor(deps.db, r, w, user, q, "", done.status.error().message);
  }
  // Reloaded before the answer goes out, so the request that follows already finds the new texts.
  // The outcome of the reload does not change the answer.
  if (done.reload_packs) (void)InitLocales();
  const std::string address = EditorAddress(done.page, q.lang, done.flag);
  if (ajax) return WriteLoginJSON(w, true, T(done.notice_key), done.json_redirect ? address : "");
  // 303 makes the browser fetch the address with GET, so reloading the page does not repeat the
  // action.
  http::Redirect(r, w, address, 303);
}

}  // namespace quendal
