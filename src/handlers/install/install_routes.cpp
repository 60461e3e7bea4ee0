/*
 * Serves the setup wizard through thin handlers that read the request, call an install service and
 * write what it returns. The lock state from IsInstalled steers them: the pages switch to the
 * restart notice and the database calls stop with InstalledRefusal, while the information calls
 * answer in either state. The guards RefuseMethod and RejectInstallMutationIfInstalled write the
 * refusal themselves, so a handler that gets true from one must return at once. The language comes
 * from the query when given, else from ResolveInstallLang.
 */
#include "handlers/install/install_routes.h"

#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "config/file_util.h"
#include "handlers/common/reply.h"
#include "infra/brand.h"
#include "infra/install_lock.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/text/unicode_space.h"
#include "services/install/install_db_settings.h"
#include "services/install/install_lang.h"
#include "services/install/install_page.h"
#include "services/install/install_run.h"
#include "services/install/self_restart.h"

namespace quendal {
namespace {

constexpr char kJSON[] = "application/json";
constexpr char kJSONUTF8[] = "application/json; charset=utf-8";

void WriteAnswer(http::Response& w, const InstallAnswer& a, const char* content_type = kJSON) {
  w.status = a.status;
  w.headers.Set("Content-Type", content_type);
  w.body = json::Dump(a.body) + "\n";
}

// Always answers 200, so a failure sent this way shows only in the body's `success`.
void WriteObject(http::Response& w, const nlohmann::json& body, const char* content_type = kJSON) {
  WriteAnswer(w, InstallAnswer{.status = 200, .body = body}, content_type);
}

// True (after answering 405) when the method is not one of the allowed.
bool RefuseMethod(const http::Request& r, http::Response& w, std::initializer_list<std::string_view> allowed) {
  // The first match ends the search: {"GET", "POST"} lets a POST through on the second turn, while
  // a PUT runs out of the loop into the 405.
  for (std::string_view m : allowed) {
    if (r.method == m) return false;
  }
  http::PlainError(w, "Method not allowed", 405);
  return true;
}

// True (after the refusal) once the system is installed.
bool RejectInstallMutationIfInstalled(http::Response& w) {
  if (!IsInstalled()) return false;
  WriteAnswer(w, InstalledRefusal());
  return true;
}

// A repeated key counts by its first value, so ?lang=a&lang=b gives "a". A missing key and an
// empty value both give "", which the callers treat as not given.
std::string FirstQueryValue(const http::Request& r, std::string_view key) {
  std::vector<std::string> values = r.Query().GetAll(key);
  return values.empty() ? std::string() : values.front();
}

void HandleInstallPage(http::Request& r, http::Response& w) {
  if (IsInstalled()) {
    ServeInstallRestartRequired(w, ResolveRestartPromptLang(r));
    return;
  }
  std::string lang = ResolveInstallLang(r);
  // The cookie set here comes back only with the browser's next request, so this page must take
  // its language straight from the query.
  if (const std::string q = FirstQueryValue(r, "lang"); !text::IsBlank(q)) {
    SetInstallLangCookie(w, q);
    lang = InstallLangFolder(q);
  }
  Result<std::string> page = ReadWholeFile(kInstallPagePath);
  if (!page.ok()) {
    log::Info("[install] failed to read install page: " + page.error().message);
    http::PlainError(w, "Install page not found", 404);
    return;
  }
  w.headers.Set("Content-Type", "text/html; charset=utf-8");
  w.body = FillInstallPage(std::move(*page), InstallPageTextsFor(lang));
}

// Has no lock guard, because the lock state is the answer itself and is asked for before and after
// the installation.
void HandleCheckInstall(http::Request&, http::Response& w) {
  WriteObject(w, {{"success", true}, {"installed", IsInstalled()}});
}

void HandleGetTerms(http::Request& r, http::Response& w) {
  const std::string path = InstallAgreementPath(ResolveInstallLang(r));
  Result<std::string> text = ReadWholeFile(path);
  if (!text.ok()) {
    // The path and the cause go to the log alone; the client gets a fixed text with status 200 and
    // has to look at `success`.
    log::Info("[install] failed to read product agreement (" + path + "): " + text.error().message);
    WriteObject(w, {{"success", false}, {"message", "Unable to read product agreement file"}});
    return;
  }
  WriteObject(w, {{"success", true}, {"data", {{"content", *text}}}});
}

void HandleInstallI18n(http::Request& r, http::Response& w) {
  if (RefuseMethod(r, w, {"GET"})) return;
  const std::string q = FirstQueryValue(r, "lang");
  const std::string lang = text::IsBlank(q) ? ResolveInstallLang(r) : InstallLangFolder(q);
  // Runs before the pack is loaded, so the choice is stored whatever the load gives.
  SetInstallLangCookie(w, lang);
  Result<InstallBundle> bundle = LoadInstallBundle(lang);
  if (!bundle.ok()) {
    http::PlainError(w, "install language pack not found", 404);
    return;
  }
  // Reached only with a loaded pack, so a missing one is not marked as cacheable for these 300
  // seconds (five minutes).
  w.headers.Set("Cache-Control", "public, max-age=300");
  WriteObject(w, nlohmann::json(*bundle), kJSONUTF8);
}

void HandleInstallLanguages(http::Request& r, http::Response& w) {
  if (RefuseMethod(r, w, {"GET"})) return;
  nlohmann::json list = nlohmann::json::array();
  for (const InstallLanguage& l : InstallLanguageList()) list.push_back({{"code", l.code}, {"label", l.label}});
  // `default` is the language resolved for this request, so two browsers can get different values
  // beside the same list.
  WriteObject(w, {{"success", true}, {"data", {{"languages", list}, {"default", ResolveInstallLang(r)}}}}, kJSONUTF8);
}

void HandleGetVersion(http::Request&, http::Response& w) {
  WriteObject(w, {{"success", true},
                  {"data",
                   {{"version", AppVersion()},
                    {"release_time", AppReleaseTime()},
                    {"product_code", GetProductCode()},
                    {"product_name", GetProductDisplayName()},
                    {"brand_name", GetBrandName()},
                    {"brand_team", GetBrandTeam()},
                    {"brand_url", GetOfficialLinkURL()},
                    {"brand_host", GetBrandHost()},
                    {"default_locale", GetDefaultLocale()},
                    {"generator", GetGeneratorMeta()},
                    {"copyright_meta", GetCopyrightMeta()}}}});
}

void HandleInstallDatabaseOptions(http::Request& r, http::Response& w) {
  w.headers.Set("Content-Type", kJSON);
  if (RefuseMethod(r, w, {"GET"})) return;
  // The method is checked before the lock, so a wrong method gets 405 even on an installed system.
  if (RejectInstallMutationIfInstalled(w)) return;
  WriteAnswer(w, InstallDatabaseOptions());
}

void HandleCheckConfig(http::Request& r, http::Response& w) {
  w.headers.Set("Content-Type", kJSON);
  if (RefuseMethod(r, w, {"GET", "POST"})) return;
  if (RejectInstallMutationIfInstalled(w)) return;
  const bool is_post = r.method == "POST";
  std::string content_type = r.Header("Content-Type");
  // Lower case and the search within the text let "Application/JSON; charset=utf-8" count as JSON.
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF.
  for (char& c : content_type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const bool json_body = content_type.find("application/json") != std::string::npos;
  // The JSON flag holds only for a POST: a GET with a JSON Content-Type passes false for both
  // flags.
  WriteAnswer(w, CheckInstallConfig(is_post, is_post && json_body, r.body));
}

// Needs no method check, as the route table binds it to POST alone. The lock check must stay ahead
// of the import, or the schema could be imported again into an installed system.
void HandleImportDatabase(http::Request&, http::Response& w) {
  w.headers.Set("Content-Type", kJSON);
  if (RejectInstallMutationIfInstalled(w)) return;
  WriteAnswer(w, ImportInstallDatabase());
}

}  // namespace

void HandleInstallModeRoot(http::Request& req, http::Response& res) {
  // Without this test a stray request such as /favicon.ico would be redirected to the wizard as
  // well.
  if (req.path != "/") {
    http::NotFound(res);
    return;
  }
  if (!IsInstalled()) {
    // A temporary redirect, because "/" stops leading to the wizard once the lock exists; a
    // browser that remembered a permanent one would keep going there.
    http::Redirect(req, res, "/install", 302);
    return;
  }
  ServeInstallRestartRequired(res, ResolveRestartPromptLang(req));
}

Status RegisterInstallRoutes(http::Router& router, std::function<bool()> schedule_restart) {
  // Must come before the lambda copies the function: the nullptr default makes an empty
  // std::function, and calling that throws std::bad_function_call.
  if (!schedule_restart) schedule_restart = ScheduleInstallSelfRestart;
  // Captures by value, since the handler runs long after this call has returned and a reference to
  // the parameter would dangle. The client address and the time are taken anew for each request.
  http::Handler install = [schedule_restart](http::Request& r, http::Response& w) {
    w.headers.Set("Content-Type", kJSON);
    WriteAnswer(w, RunInstall(InstallRunRequest{.req = r,
                                                .client_ip = GetClientIP(r),
                                                .now = static_cast<int64_t>(std::time(nullptr)),
                                                .schedule_restart = schedule_restart}));
  };
  // The check-config handler is bound once for each method it accepts; its own method list has to
  // agree with these entries.
  return router.HandleAll({
      {"GET /install", HandleInstallPage},
      {"GET /api/install/check", HandleCheckInstall},
      {"GET /api/install/terms", HandleGetTerms},
      {"GET /api/install/i18n", HandleInstallI18n},
      {"GET /api/install/languages", HandleInstallLanguages},
      {"GET /api/install/version", HandleGetVersion},
      {"GET /api/install/database-options", HandleInstallDatabaseOptions},
      {"GET /api/install/check-config", HandleCheckConfig},
      {"POST /api/install/check-config", HandleCheckConfig},
      {"POST /api/install/import-database", HandleImportDatabase},
      {"POST /api/install", install},
  });
}

}  // namespace quendal
