/*
 * Resolves a route reference in two steps: decode it to an id, then load the row and confirm who
 * owns it. A reference that does not decode, a row that is absent and a row of another owner all
 * fall through to one shared 404 at the end. A failed read returns early with a 500. `out` is
 * written only on success, and a caller that gets false has nothing more to answer.
 */
#include "handlers/common/owned_refs.h"

#include <optional>
#include <utility>

#include "handlers/common/reply.h"
#include "infra/db/row_reader.h"
#include "infra/i18n/translate.h"
#include "platform/log.h"
#include "services/common/opaque_ref.h"
#include "services/sites/site_store.h"

namespace quendal {
namespace {

// The error's own text goes to the log only; the client gets the general message.
void AnswerReadFailure(http::Response& w, bool as_json, std::string_view what, const Error& error) {
  log::Info("[owned ref] " + std::string(what) + ": " + error.message);
  if (as_json) return JSONMsg(w, 500, false, T("handlers.err_system"));
  http::PlainError(w, T("handlers.err_system"), 500);
}

}  // namespace

bool ParseOwnedSiteRef(Database& db, http::Response& w, const http::Request& r, const SessionUser* user,
                       bool as_json, OwnedRef& out) {
  if (user == nullptr) return false;
  if (Result<int64_t> id = DecodeSiteRef(r.PathValue("ref")); id.ok()) {
    Result<std::optional<DbRow>> row = LoadOwnedActiveSite(db, user->id, *id);
    if (!row.ok()) {
      AnswerReadFailure(w, as_json, "site", row.error());
      return false;
    }
    if (row->has_value()) {
      out.id = *id;
      out.row = std::move(**row);
      return true;
    }
  }
  if (as_json) {
    JSONMsg(w, 404, false, T("handlers.sites.not_found"));
  } else {
    http::NotFound(w);
  }
  return false;
}

bool ParseOwnedSessionRef(Database& db, http::Response& w, const http::Request& r, const SessionUser* user,
                          OwnedRef& out) {
  if (user == nullptr) return false;
  if (Result<int64_t> id = DecodeSessionRef(r.PathValue("ref")); id.ok()) {
    Result<std::optional<DbRow>> row = LoadSessionWithVisitorAndSite(db, *id);
    if (!row.ok()) {
      AnswerReadFailure(w, false, "session", row.error());
      return false;
    }
    // The loader is given only the id, so ownership is checked here; the site lookup passes the
    // user's id into its query instead.
    if (row->has_value() && RowInt(**row, "user_id") == user->id) {
      out.id = *id;
      out.row = std::move(**row);
      return true;
    }
  }
  http::NotFound(w);
  return false;
}

}  // namespace quendal
