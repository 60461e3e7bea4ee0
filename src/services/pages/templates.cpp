/*
 * Holds one parsed set of page templates for the whole process and renders pages from it. Render
 * takes a shared pointer to the current set, completes the caller's data and runs the template
 * without a lock, so a reload in between cannot pull the set away. ReloadTemplates parses the
 * listed files and swaps the pointer; the first Render does this on demand if nobody has. The set
 * and the directory have separate mutexes, and no function here holds both at once.
 */
#include "services/pages/templates.h"

#include <ctime>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "config/config.h"
#include "config/project_root.h"
#include "infra/brand.h"
#include "infra/i18n/lang_switcher.h"
#include "platform/log.h"
#include "platform/template/template_set.h"
#include "services/pages/template_functions.h"

namespace quendal {
namespace {

struct TemplateStore {
  std::shared_mutex mu;  // guards `set`; held for writing for a whole reload
  std::shared_ptr<const tmpl::Set> set;
  std::mutex dir_mu;
  std::string dir;  // "" for the default
};

TemplateStore& Store() {
  // A function-local static is created on first use, and the language makes that creation
  // thread-safe.
  static TemplateStore store;
  return store;
}

std::vector<std::string> BuildFileNames() {
  const std::vector<std::pair<std::string, std::vector<std::string>>> groups = {
      {"public",
       {"header.html", "lang_switcher.html", "footer.html", "logout_confirm_modal.html", "nav_user_dropdown.html",
        "privacy_mask.html", "home.html", "site_page.html", "login.html", "register.html", "404.html",
        "announcements_list.html", "announcement_detail.html", "help_dingtalk.html", "help_feishu.html",
        "help_telegram.html"}},
      {"user",
       {"layout.html", "pagehead.html", "dashboard.html", "sites.html", "site_form.html", "embed.html",
        "site_notify.html", "sessions.html", "session_detail.html", "session_chat_modal.html", "visitors.html",
        "stats.html", "leads.html", "password.html", "canned.html"}},
      {"admin",
       {"layout.html", "site_logo.html", "nav_user_bar.html", "dashboard.html", "users.html", "sites.html",
        "sessions.html", "settings.html", "site_pages.html", "announcements.html", "notify_events.html",
        "visitor_event_tables.html", "attachments.html", "product_agreement.html", "software_upgrade.html",
        "ipgeo_upgrade.html"}},
      {"agent", {"layout.html", "index.html"}},
  };
  std::vector<std::string> names;
  for (const auto& [dir, files] : groups) {
    // The directory prefix keeps files of the same name apart: "user/layout.html" and
    // "agent/layout.html" are separate entries.
    for (const std::string& file : files) names.push_back(dir + "/" + file);
  }
  return names;
}

std::shared_ptr<const tmpl::Set> CurrentSet() {
  TemplateStore& store = Store();
  // The shared lock covers only the pointer copy. The returned pointer then keeps its set alive,
  // even after a reload has replaced it in the store.
  std::shared_lock lock(store.mu);
  return store.set;
}

int64_t CurrentLocalYear() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (::localtime_r(&now, &local) == nullptr) return 1970;
  return local.tm_year + 1900;
}

void SetIfEmpty(std::string& field, std::string value) {
  // The default is computed by the caller before this test, so its getter runs even when the field
  // is already set.
  if (field.empty()) field = std::move(value);
}

void FillDefaults(TemplateData& data) {
  // A year of 0 means not set. Defaults are written into the caller's object, so a second render
  // with the same data keeps those of the first.
  if (data.year == 0) data.year = CurrentLocalYear();
  SetIfEmpty(data.admin_brand_title, GetProductName());
  SetIfEmpty(data.product_name, GetProductDisplayName());
  SetIfEmpty(data.product_code, GetProductCode());
  SetIfEmpty(data.brand_team, GetBrandTeam());
  SetIfEmpty(data.brand_url, GetOfficialLinkURL());
  SetIfEmpty(data.brand_host, GetBrandHost());
  SetIfEmpty(data.generator_meta, GetGeneratorMeta());
  SetIfEmpty(data.copyright_meta, GetCopyrightMeta());
  SetIfEmpty(data.favicon_href, "/favicon.ico");
  SetIfEmpty(data.favicon_type, "image/x-icon");
  data.version = AppVersion();
}

void ApplyLangSwitcher(TemplateData& data) {
  // Rebuilt on every render, overwriting whatever the caller put into the switcher fields.
  LangSwitcher s = BuildLangSwitcher(data.switcher_request, data.locale);
  data.lang_switcher_show = s.show;
  data.lang_switcher_cookie_name = std::move(s.cookie_name);
  data.lang_switcher_current = std::move(s.current);
  data.lang_switcher_current_label = std::move(s.current_label);
  data.lang_switcher_current_flag_icon_url = std::move(s.current_flag_icon_url);
  data.lang_switcher_options = std::move(s.options);
}

}  // namespace

const std::vector<std::string>& TemplateFileNames() {
  static const std::vector<std::string> names = BuildFileNames();
  return names;
}

void SetTemplateDir(std::string dir) {
  TemplateStore& store = Store();
  // Changes only the stored path; a set already published stays in use until the next reload.
  std::lock_guard lock(store.dir_mu);
  store.dir = std::move(dir);
}

std::string TemplateDir() {
  {
    TemplateStore& store = Store();
    std::lock_guard lock(store.dir_mu);
    // Returns a copy while the lock is held. The inner block releases it before the project root
    // is looked up.
    if (!store.dir.empty()) return store.dir;
  }
  const std::string root = ProjectRoot();
  if (root.empty()) return "template/default";
  // Adds a slash only where needed: "/srv/app" and "/srv/app/" both give
  // "/srv/app/template/default".
  return root + (root.back() == '/' ? "" : "/") + "template/default";
}

Status ReloadTemplates() {
  // Read before `mu` is taken, so that the two mutexes are not nested.
  const std::string dir = TemplateDir();
  TemplateStore& store = Store();
  // Taken before parsing, so concurrent reloads run one after another and renders asking for the
  // set wait until the parse ends.
  std::unique_lock lock(store.mu);
  Result<std::shared_ptr<const tmpl::Set>> parsed = tmpl::Set::Load(dir, TemplateFileNames(), TemplateFunctions());
  // Leaves before the assignment, which is what keeps the previous set in force.
  if (!parsed.ok()) return parsed.error();
  store.set = std::move(parsed).value();
  return Status::Ok();
}

Result<std::string> Render(std::string_view name, TemplateData& data) {
  if (const ConfigPtr config = GetConfig(); config && config->app.debug) {
    // A failed reload is only logged here; if no set exists at all, the block below tries again
    // and returns the error.
    if (Status st = ReloadTemplates(); !st) log::Debug("[tpl] reload kept the previous templates: " + st.error().message);
  }
  std::shared_ptr<const tmpl::Set> set = CurrentSet();
  // Several threads may get here together on first use; each then reloads in turn and picks up the
  // set in force.
  if (!set) {
    if (Status st = ReloadTemplates(); !st) return st.error();
    set = CurrentSet();
  }
  FillDefaults(data);
  ApplyLangSwitcher(data);
  return set->Render(name, ToTemplateValue(data));
}

void ResetTemplatesForTesting() {
  TemplateStore& store = Store();
  {
    // Released at the end of this block, before the directory mutex is taken.
    std::unique_lock lock(store.mu);
    store.set.reset();
  }
  std::lock_guard lock(store.dir_mu);
  store.dir.clear();
}

}  // namespace quendal
