#include "handlers/common/owned_refs.h"

#include <optional>

#include "handlers/common/reply.h"
#include "infra/db/database.h"
#include "infra/i18n/translate.h"
#include "platform/text/unicode_space.h"
#include "services/common/opaque_ref.h"
#include "infra/db/row_reader.h"

namespace quendal {
namespace {

const DbValue& Column(const DbRow& row, const char* name) {
  static const DbValue kNull;
  auto it = row.find(name);
  return it == row.end() ? kNull : it->second;
}

std::string VisitorLabel(const DbRow& row, const char* name_column, const char* id_column) {
  const std::string name = ValueText(Column(row, name_column));
  const std::string_view trimmed = text::TrimSpace(name);
  if (!trimmed.empty()) return std::string(trimmed);
  const int64_t id = ValueInt(Column(row, id_column));
  if (id <= 0) return T("handlers.chat.visitor");
  return T("handlers.leads.visitor_prefix") + std::to_string(id);
}

std::optional<DbRow> OwnedSiteRow(int64_t site_id, int64_t user_id) {
  std::shared_ptr<Database> db = GetDB();
  if (!db) return std::nullopt;
  auto row = db->GetRowPrepared("SELECT * FROM qd_sites WHERE id = ? AND user_id = ? AND status = 1",
                                {site_id, user_id});
  if (!row.ok() || !row->has_value()) return std::nullopt;
  return std::move(**row);
}

std::optional<DbRow> SessionRow(int64_t session_id) {
  std::shared_ptr<Database> db = GetDB();
  if (!db) return std::nullopt;
  auto row = db->GetRowPrepared(
      "SELECT s.*, v.*, st.name AS site_name, st.user_id AS user_id FROM qd_sessions s"
      " LEFT JOIN qd_visitors v ON v.id = s.visitor_id"
      " JOIN qd_sites st ON st.id = s.site_id"
      " WHERE s.id = ?",
      {session_id});
  if (!row.ok() || !row->has_value()) return std::nullopt;
  return std::move(**row);
}

}  // namespace

bool ParseOwnedSiteRef(http::Response& w, const http::Request& r, const SessionUser* user, bool as_json,
                       OwnedRef& out) {
  if (user == nullptr) return false;
  if (Result<int64_t> id = DecodeSiteRef(r.PathValue("ref")); id.ok()) {
    if (std::optional<DbRow> row = OwnedSiteRow(*id, user->ID)) {
      out.id = *id;
      out.row = std::move(*row);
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

bool ParseOwnedSessionRef(http::Response& w, const http::Request& r, const SessionUser* user, OwnedRef& out) {
  if (user == nullptr) return false;
  if (Result<int64_t> id = DecodeSessionRef(r.PathValue("ref")); id.ok()) {
    if (std::optional<DbRow> row = SessionRow(*id); row && ValueInt(Column(*row, "user_id")) == user->ID) {
      out.id = *id;
      out.row = std::move(*row);
      return true;
    }
  }
  http::NotFound(w);
  return false;
}

void AttachSiteRef(DbRow& row) {
  Result<std::string> ref = EncodeSiteRef(ValueInt(Column(row, "id")));
  if (ref.ok() && !ref->empty()) row["site_ref"] = std::move(*ref);
}

void AttachSessionRef(DbRow& row) { AttachSessionRef(row, ValueInt(Column(row, "id"))); }

void AttachSessionRef(DbRow& row, int64_t session_id) {
  Result<std::string> ref = EncodeSessionRef(session_id);
  if (ref.ok() && !ref->empty()) row["session_ref"] = std::move(*ref);
  row["visitor_label"] = SessionVisitorLabel(row);
}

std::string SessionVisitorLabel(const DbRow& row) { return VisitorLabel(row, "visitor_name", "visitor_id"); }

std::string VisitorListLabel(const DbRow& row) { return VisitorLabel(row, "name", "id"); }

}  // namespace quendal
