// Widget visitors (qd_visitors): recognising a visitor by site and token or
// creating one, the page views reported when the widget starts, and the
// visitor rows the consoles read.
//
// Thread-safety: every function may run on any thread at once on the
// caller's database.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "infra/db/database.h"
#include "infra/db/db_value.h"
#include "platform/result.h"
#include "services/visitors/visitor_identity.h"

namespace quendal {

// True for a token of the generated form: exactly 32 characters 0-9, a-f.
bool IsGeneratedVisitorToken(std::string_view token);

// The id of the visitor of that site with exactly that token; nothing when
// there is none or the token is empty. A failed lookup is an error, so that
// callers answer it as a failure rather than as an unknown visitor.
Result<std::optional<int64_t>> FindVisitorByToken(Database& db, int64_t site_id, std::string_view token);

// Recognises the visitor of (site, token) or creates one, and gives its id.
//
// A known token refreshes the row: last address and its place, user agent
// with browser, os and device type, last_seen_at = `now`, visit_count + 1
// (a failure of that update is ignored), then the identity's fields are
// stored (ApplyVisitorIdentity; its failure is ignored too).
//
// Otherwise a visitor is created with the token when it has the generated
// form, and with a fresh GenerateVisitorToken when it is empty or has any
// other form: a token is the visitor's only credential, so a client may
// keep one it generated itself but cannot choose a guessable one. The new
// row holds the identity (identity_verified 1 only for a verified identity
// with a user id), the address as first and last address with its place,
// the user agent fields, the referrer, the page address as landing page,
// visit_count 1 and first/last seen = `now`. Two requests creating the same
// token at once both end on the one row. Errors: the lookup's (no visitor
// is created in place of one that could not be looked up) or the insert's.
Result<int64_t> GetOrCreateVisitorIdent(Database& db, int64_t site_id, std::string_view token,
                                        std::string_view client_ip, std::string_view user_agent,
                                        std::string_view page_url, std::string_view referrer,
                                        const VisitorIdentity& identity, int64_t now);

// Stores a page view of the visitor (event type "", duration 0, at `now`)
// with the visitor-event store; its failure is ignored.
void RecordPageView(int64_t visitor_id, int64_t site_id, std::string_view url, std::string_view title,
                    int64_t now);

// The fields of a visitor that the widget is told about.
struct VisitorSummary {
  std::string visitor_token;
  std::string name;
  std::string email;
  std::string external_user_id;
  bool identity_verified = false;
};

// The visitor row of that id; nothing when there is none or it cannot be
// read.
std::optional<VisitorSummary> LoadVisitorSummary(Database& db, int64_t visitor_id);

// The visitor's row for the owner's chat panel: visitor_id, visitor_name,
// email, phone, browser, os, device_type, ip_last, ip_country, ip_region,
// ip_city, ip_country_code and the site's name as site_name; nothing when
// the visitor or its site is missing.
Result<std::optional<DbRow>> LoadVisitorChatRow(Database& db, int64_t visitor_id);

// The columns of the visitor (alias v) that both chat panel rows carry,
// under the names LoadVisitorChatRow gives them.
extern const std::string_view kVisitorChatColumnsSQL;

}  // namespace quendal
