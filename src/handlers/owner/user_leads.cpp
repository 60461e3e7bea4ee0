/*
 * Serves the owner's leads page, the figures behind it, and the saving of one visitor's lead from
 * the agent console. Each handler resolves the login first and goes on with that user's id or
 * access rights. The page and its data route take the same site_id but treat a bad one
 * differently: the page falls back to 0, the data route refuses. A lead change passes its checks
 * in a fixed order, writes, then reads the row back, so the answer shows what was stored. The
 * handlers keep no state of their own between requests.
 */
#include "handlers/owner/user_leads.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "handlers/common/agent_access.h"
#include "handlers/common/auth_session.h"
#include "handlers/common/page_render.h"
#include "handlers/common/reply.h"
#include "infra/db/row_reader.h"
#include "infra/i18n/translate.h"
#include "platform/json.h"
#include "platform/log.h"
#include "services/chat/chat_sites.h"
#include "services/chat/chat_types.h"
#include "services/chat/session_access.h"
#include "services/common/plaintext.h"
#include "services/sites/stats_store.h"
#include "services/sites/user_stats.h"
#include "services/visitors/visitor_lead.h"
#include "services/visitors/visitor_lead_store.h"

namespace quendal {
namespace {

// The defaults matter: a key left out of the request keeps its initial value, so a body of {}
// passes on level 0, no tags and an empty note, and overwrites what was there.
struct LeadBody {
  int64_t lead_level = 0;
  std::vector<std::string> tags;
  std::string agent_notes;
};

// Returns nothing, because a field of the wrong type is recorded in the reader. The caller must
// test reader.ok() afterwards and before using the values.
void ReadJsonFields(json::ObjectReader& r, LeadBody& b) {
  r.Field("lead_level", b.lead_level);
  r.Field("tags", b.tags);
  r.Field("agent_notes", b.agent_notes);
}

// Fixes the envelope's success flag to false, so that a refusal cannot be sent as a success by
// mistake.
void Refuse(http::Response& w, int status, std::string_view message) { JSONMsg(w, status, false, message); }

}  // namespace

void HandleUserLeads(http::Request& r, http::Response& w, const RequestDeps& deps) {
  SessionUser user;
  if (!RequireLogin(deps.db, w, r, user)) return;
  int64_t site_id = ParseWholeInt(r.QueryValue("site_id"));
  // A page is still useful without its preselected site, so a foreign site and a failed ownership
  // check both fall back to 0 instead of an error. With site_id=7 owned by someone else the page
  // opens with SiteID 0.
  if (site_id > 0) {
    Result<bool> owned = SiteOwnedByUser(deps.db, site_id, user.id);
    if (!owned.ok() || !*owned) site_id = 0;
  }
  nlohmann::json sites = nlohmann::json::array();
  // A failed read costs only the site selector: the cause is logged and the page renders with an
  // empty list. `rows` is declared in the condition, so the else branch can still read its error.
  if (Result<std::vector<DbRow>> rows = ListUserStatsSites(deps.db, user.id); rows.ok()) {
    for (const DbRow& row : *rows) sites.push_back({{"id", RowInt(row, "id")}, {"name", RowText(row, "name")}});
  } else {
    log::Info("[leads] sites user=" + std::to_string(user.id) + ": " + rows.error().message);
  }
  nlohmann::json data = {{"ActiveNav", "leads"},
                         {"SiteID", site_id},
                         {"Sites", std::move(sites)},
                         {"LeadLevels", nlohmann::json(VisitorLeadLevelsJSON())},
                         {"PresetTags", VisitorLeadPresetTags()}};
  // `data` is moved from here and must not be used afterwards; description is set apart because
  // BaseTemplateData takes only the title.
  TemplateData td = BaseTemplateData(deps.db, r, user, T("user.leads.title"), "user", std::move(data));
  td.description = T("user.leads.desc");
  RenderHTML(w, "user/leads.html", td);
}

void HandleUserLeadsData(http::Request& r, http::Response& w, const RequestDeps& deps) {
  SessionUser user;
  if (!RequireLogin(deps.db, w, r, user)) return;
  const int64_t site_id = ParseWholeInt(r.QueryValue("site_id"));
  // Unlike on the page, a bad site is refused here, so that figures for another selection are not
  // mistaken for the requested site's. A failed check and a foreign site get different answers.
  // Values below 1 skip the check, as they name no site.
  if (site_id >= 1) {
    Result<bool> owned = SiteOwnedByUser(deps.db, site_id, user.id);
    if (!owned.ok()) return WriteLoadFailed(w, "[leads] site check", owned.error());
    if (!*owned) return JSONPayloadUnauthorized(w, T("handlers.leads.site_forbidden"));
  }
  // Negative site ids become 0 before the query, so site_id=-5 is handled like 0. The user's id
  // goes along in each case, and lead_level is passed on as parsed, without a check here.
  Result<nlohmann::json> data =
      BuildUserLeadsData(deps.db, {.user_id = user.id,
                                   .site_id = site_id < 0 ? 0 : site_id,
                                   .lead_level = ParseWholeInt(r.QueryValue("lead_level")),
                                   .days = ParseUserStatsDays(r.QueryValue("days")),
                                   .now = ChatNow()});
  if (!data.ok()) return JSONPayload(w, false, {{"error", data.error().message}});
  JSONPayload(w, true, *data);
}

// Nothing is written until the method, the access, the visitor's existence, the JSON and the level
// have passed, in that order. A caller without access therefore gets 403 whatever the body holds.
void HandleAPIAgentVisitorLead(http::Request& r, http::Response& w, const RequestDeps& deps) {
  SessionUser user;
  if (!RequireLogin(deps.db, w, r, user)) return;
  // Needed because the route is bound without a method; other methods arrive here and get this
  // JSON answer.
  if (r.method != "POST") return Refuse(w, 405, "method");
  const int64_t visitor_id = ParseWholeInt(r.PathValue("id"));
  // The id is tested first, so the access lookup is not run for an id below 1. Both cases give the
  // same 403.
  if (visitor_id < 1 || !CanAccessVisitor(deps.db, ChatActorOf(user), visitor_id)) {
    return Refuse(w, 403, T("handlers.err_forbidden"));
  }
  // The administrator reaches every id, so the row's existence is its own
  // check: a change of no visitor must not answer success.
  Result<std::optional<VisitorLead>> before = LoadVisitorLeadFields(deps.db, visitor_id);
  // Two layers to check: the outer Result tells whether the read worked, the inner optional
  // whether the visitor exists. The values in `before` are not used further.
  if (!before.ok()) return WriteLoadFailed(w, "[leads] visitor", before.error());
  if (!before->has_value()) return Refuse(w, 404, "not found");

  // The body is read up to the cap; a longer one is cut there and then
  // fails to parse.
  const std::string_view body = std::string_view(r.body).substr(0, kVisitorLeadBodyBytes);
  json::ObjectReader reader;
  LeadBody lead;
  // Catches text that does not parse as an object; wrong field types only show up after
  // ReadJsonFields, hence the second check with the same message.
  if (Status st = json::ParseObject(body, kVisitorLeadBodyBytes, reader); !st.ok()) {
    return Refuse(w, 400, "invalid json");
  }
  ReadJsonFields(reader, lead);
  if (!reader.ok()) return Refuse(w, 400, "invalid json");
  // An integer outside the known levels is valid JSON, so it needs its own check before the write.
  if (!ValidVisitorLeadLevel(lead.lead_level)) return Refuse(w, 400, "invalid lead level");

  // Level, tags and notes go into one update call, so a caller that wants to change one of them
  // must send the other two as well. The notes are reduced to plain text first; the tags are moved
  // out, so `lead.tags` must not be read after this.
  if (Status st = UpdateVisitorLead(deps.db, {.visitor_id = visitor_id,
                                              .user_id = user.id,
                                              .level = lead.lead_level,
                                              .tags = std::move(lead.tags),
                                              .notes = SanitizePlainText(lead.agent_notes),
                                              .now = ChatNow()});
      !st.ok()) {
    log::Info("[leads] update visitor=" + std::to_string(visitor_id) + ": " + st.error().message);
    return Refuse(w, 500, T("handlers.err_save_failed"));
  }
  // The answer is built from this read, not from the request, because the notes were sanitized on
  // the way in and the update time is not known from the body.
  Result<std::optional<VisitorLead>> stored = LoadVisitorLeadFields(deps.db, visitor_id);
  if (!stored.ok()) return WriteLoadFailed(w, "[leads] read back", stored.error());
  // Should the visitor have vanished since the write, the optional is empty and a default record
  // takes its place.
  const VisitorLead saved = stored->value_or(VisitorLead{});
  JSONPayload(w, true,
              {{"visitor_id", visitor_id},
               {"lead_level", saved.level},
               {"lead_level_name", VisitorLeadLevelName(saved.level)},
               {"lead_level_color", VisitorLeadLevelColor(saved.level)},
               {"tags", saved.tags},
               {"agent_notes", saved.notes},
               {"lead_updated_at", saved.updated_at}});
}

Status RegisterUserLeadsRoutes(http::Router& router) {
  // HandleAll takes the three routes as one list and its Status goes back to the caller. The lead
  // route carries the same byte cap that the handler uses for cutting and parsing.
  return router.HandleAll({
      {"GET /user/leads", WithDeps(HandleUserLeads)},
      {"GET /api/user/leads/data", WithDeps(HandleUserLeadsData)},
      // Every method, so that the handler answers the ones it refuses.
      {"/api/agent/visitors/{id}/lead", WithDeps(HandleAPIAgentVisitorLead),
       {.max_body_bytes = kVisitorLeadBodyBytes}},
  });
}

}  // namespace quendal
