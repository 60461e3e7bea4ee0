/*
 * Shows an owner the statistics page and its figures, and lets them read, change and test one
 * site's daily-report schedule. The page receives only the list of sites and a selected id; the
 * figures come from a separate JSON route that checks the site again. The page tolerates failed
 * reads by showing less, whereas the JSON routes report them. Saving and reading the schedule
 * share one handler, so a save answers with the payload as rebuilt afterwards.
 */
#include "handlers/owner/stats.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "config/config.h"
#include "handlers/common/auth_session.h"
#include "handlers/common/owned_refs.h"
#include "handlers/common/page_render.h"
#include "handlers/common/reply.h"
#include "infra/db/row_reader.h"
#include "infra/i18n/translate.h"
#include "platform/log.h"
#include "platform/text/ascii_text.h"
#include "services/chat/chat_sites.h"
#include "services/chat/chat_types.h"
#include "services/sites/site_stats_config.h"
#include "services/sites/stats_store.h"
#include "services/sites/user_stats.h"

namespace quendal {
namespace {

constexpr std::string_view kMethodNotAllowed = "method not allowed";
// Searched for in lower-cased error text, so it must stay in lower case itself.
constexpr std::string_view kUnknownColumn = "unknown column";

bool IsGet(const http::Request& r) { return r.method == "GET" || r.method == "HEAD"; }

// A configuration that is not loaded counts as debug off, which keeps error details out of the
// answers.
bool DebugOn() {
  const ConfigPtr config = GetConfig();
  return config && config->app.debug;
}

// The text of a failed schedule save: the plain refusal, or in debug mode
// what went wrong.
std::string SaveFailedText(const Error& error) {
  if (!DebugOn()) return T("handlers.err_save_failed");
  // An error such as "Unknown column 'x'" is lower-cased first, so the match does not depend on
  // the database's capitals. It then gives the migration hint instead of the raw message.
  if (text::AsciiLower(error.message).find(kUnknownColumn) != std::string::npos) {
    return T("handlers.stats.save_need_migration");
  }
  return Tf("handlers.stats.save_failed_detail", error.message);
}

}  // namespace

void HandleUserStats(http::Request& r, http::Response& w, const RequestDeps& deps) {
  SessionUser user;
  if (!RequireLogin(deps.db, w, r, user)) return;
  int64_t site_id = ParseWholeInt(r.QueryValue("site_id"));
  if (site_id > 0) {
    // A failed check is treated like a foreign site: the page still opens, with SiteID 0 and so no
    // site selected. HandleUserStatsData is stricter and reports the failure.
    Result<bool> owned = SiteOwnedByUser(deps.db, site_id, user.id);
    if (!owned.ok() || !*owned) site_id = 0;
  }
  // Starts as an empty array, so a failed listing is only logged and the template still gets a
  // list to loop over.
  nlohmann::json sites = nlohmann::json::array();
  if (Result<std::vector<DbRow>> rows = ListUserStatsSites(deps.db, user.id); rows.ok()) {
    for (const DbRow& row : *rows) sites.push_back({{"id", RowInt(row, "id")}, {"name", RowText(row, "name")}});
  } else {
    log::Info("[stats] sites user=" + std::to_string(user.id) + ": " + rows.error().message);
  }
  nlohmann::json data = {{"ActiveNav", "stats"}, {"SiteID", site_id}, {"Sites", std::move(sites)}};
  TemplateData td = BaseTemplateData(deps.db, r, user, T("handlers.page.user_stats"), "user", std::move(data));
  RenderHTML(w, "user/stats.html", td);
}

void HandleUserStatsData(http::Request& r, http::Response& w, const RequestDeps& deps) {
  SessionUser user;
  if (!RequireLogin(deps.db, w, r, user)) return;
  int64_t site_id = ParseWholeInt(r.QueryValue("site_id"));
  // An id below 1 names no single site, so the ownership check is skipped; the builder still
  // receives the user id. From 1 upwards, a failed check and a foreign site get different answers.
  if (site_id >= 1) {
    Result<bool> owned = SiteOwnedByUser(deps.db, site_id, user.id);
    if (!owned.ok()) return WriteLoadFailed(w, "[stats] site check", owned.error());
    if (!*owned) return JSONPayloadUnauthorized(w, T("handlers.stats.forbidden"));
  }
  const int days = ParseUserStatsDays(r.QueryValue("days"));
  Result<nlohmann::json> data = BuildUserStatsData(deps.db, user.id, site_id, days, ChatNow());
  // The builder's message is handed to the client as a short code, not translated text.
  if (!data.ok()) return JSONPayload(w, false, {{"error", data.error().message}});
  JSONPayload(w, true, *data);
}

void HandleAPISiteStatsConfig(http::Request& r, http::Response& w, const RequestDeps& deps) {
  SessionUser user;
  if (!RequireLogin(deps.db, w, r, user)) return;
  OwnedRef site;
  // The site is resolved before the method is looked at, so a PUT with an unknown reference
  // answers 404 and one with a valid reference 405.
  if (!ParseOwnedSiteRef(deps.db, w, r, &user, true, site)) return;
  const bool save = r.method == "POST";
  if (!save && !IsGet(r)) return JSONMsg(w, 405, false, kMethodNotAllowed);
  const std::string ref = r.PathValue("ref");
  if (save) {
    const http::FormData& form = r.Form();
    // A form that could not be parsed is refused before the schedule is read from it, so the
    // stored settings stay as they were.
    if (!form.error.empty()) return JSONMsg(w, 400, false, T("handlers.err_bad_request"));
    const SiteReportScheduleForm schedule = ReadSiteReportScheduleForm(
        form.values.Get("enabled"), form.values.Get("hour"), form.values.Get("minute"));
    // The log line gets the full error in every mode; SaveFailedText decides how much of it the
    // client sees.
    if (Status st = SaveSiteStatsConfig(deps.db, site.id, user.id, schedule, ChatNow()); !st) {
      log::Info("[site stats-config save] site=" + std::to_string(site.id) + " user=" + std::to_string(user.id) +
                " err=" + st.error().message);
      return JSONMsg(w, 500, false, SaveFailedText(st.error()));
    }
  }
  // Built after the save, so a POST answers with what is now stored. If this step fails, the
  // client gets a load error although the new schedule has already been saved.
  Result<nlohmann::ordered_json> payload = BuildSiteStatsConfigPayload(deps.db, site.id, ref, user.id, ChatNow());
  if (!payload.ok()) return WriteLoadFailed(w, "[stats-config] site=" + std::to_string(site.id), payload.error());
  if (save) (*payload)["message"] = T("handlers.admin.saved");
  JSONPayload(w, true, *payload);
}

void HandleAPISiteStatsConfigDailyReportTest(http::Request& r, http::Response& w, const RequestDeps& deps) {
  SessionUser user;
  if (!RequireLogin(deps.db, w, r, user)) return;
  OwnedRef site;
  if (!ParseOwnedSiteRef(deps.db, w, r, &user, true, site)) return;
  if (r.method != "POST") return JSONMsg(w, 405, false, kMethodNotAllowed);
  // There are two levels of failure. An error in the Result means the attempt broke down and is
  // answered as a load failure; a reply with a status other than 200 is a refusal, passed on with
  // its own status and message.
  Result<DailyReportTestReply> reply = SendSiteDailyReportTest(deps.db, site.id, user.id, user.username, ChatNow());
  if (!reply.ok()) return WriteLoadFailed(w, "[stats-config test] site=" + std::to_string(site.id), reply.error());
  if (reply->status != 200) return JSONMsg(w, reply->status, false, reply->message);
  JSONPayload(w, true, {{"message", reply->message}});
}

// The two site routes name no method, so their own 405 answers are reached, and the body cap
// applies to every method on them.
Status RegisterStatsRoutes(http::Router& router) {
  const http::RouteOptions form{.max_body_bytes = kStatsConfigBodyBytes};
  return router.HandleAll({
      {"GET /user/stats", WithDeps(HandleUserStats)},
      {"GET /api/user/stats/data", WithDeps(HandleUserStatsData)},
      // Every method, so that the handlers answer the ones they refuse.
      {"/api/user/sites/{ref}/stats-config", WithDeps(HandleAPISiteStatsConfig), form},
      {"/api/user/sites/{ref}/stats-config/daily-report/test", WithDeps(HandleAPISiteStatsConfigDailyReportTest),
       form},
  });
}

}  // namespace quendal
