// Visitor leads: the owner's leads page with its data route, and the lead
// change of one visitor from the agent console.
//
// Every handler begins with RequireLogin. Answers: JSONPayload envelopes on
// success, JSONMsg envelopes on failure. The route table binds the handlers
// with WithDeps.
#pragma once

#include <cstddef>

#include "handlers/common/route_deps.h"
#include "platform/http/http_types.h"
#include "platform/http/router.h"
#include "platform/result.h"

namespace quendal {

// Body cap of a lead change.
inline constexpr std::size_t kVisitorLeadBodyBytes = 65536;

// GET /user/leads: user/leads.html with the title of "user.leads.title",
// the description of "user.leads.desc" and Data {ActiveNav "leads", SiteID
// (the query's site_id when it names an active site of the user, else 0),
// Sites (the user's active sites {id, name}, newest first), LeadLevels,
// PresetTags}.
void HandleUserLeads(http::Request& r, http::Response& w, const RequestDeps& deps);

// GET /api/user/leads/data?site_id=&lead_level=&days=: the figures of
// BuildUserLeadsData. A site_id of 1 or more that is not an active site of
// the user answers 401 with the text of "handlers.leads.site_forbidden"; a
// failed build answers success false with data {error}.
void HandleUserLeadsData(http::Request& r, http::Response& w, const RequestDeps& deps);

// POST /api/agent/visitors/{id}/lead with {lead_level, tags, agent_notes}:
// writes the three together (a key left out stores 0, no tags, no note) and
// answers the stored record {visitor_id, lead_level, lead_level_name,
// lead_level_color, tags, agent_notes, lead_updated_at}. Refusals, in this
// order: 405 "method"; 403 "handlers.err_forbidden" (an id below 1 or a
// visitor out of reach, CanAccessVisitor); 404 "not found" (no such visitor,
// which only the administrator reaches); 400 "invalid json" (also a
// lead_level that is no integer; the body is read up to
// kVisitorLeadBodyBytes); 400 "invalid lead level"; 500
// "handlers.err_save_failed".
void HandleAPIAgentVisitorLead(http::Request& r, http::Response& w, const RequestDeps& deps);

Status RegisterUserLeadsRoutes(http::Router& router);

}  // namespace quendal
