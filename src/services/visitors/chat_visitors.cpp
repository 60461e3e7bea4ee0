/*
 * Keeps the rows of widget visitors: finds or creates a row for a token, refreshes it on a return
 * visit and reads it back for the widget and the chat panel. GetOrCreateVisitorIdent gathers the
 * client's facts once, looks the token up, then either updates the found row or inserts a new one,
 * and looks again if the insert fails. Nothing is held in memory between calls.
 */
#include "services/visitors/chat_visitors.h"

#include "infra/db/database.h"
#include "services/chat/chat_hooks.h"
#include "services/visitors/useragent.h"
#include "services/sites/widget_config.h"
#include "infra/db/row_reader.h"

namespace quendal {
namespace {

// Column widths of qd_visitors that outside values must fit.
constexpr int kAddressChars = 64;
constexpr int kPlaceChars = 128;
constexpr int kCountryCodeChars = 16;

// What one request tells about the visitor's client.
struct ClientFacts {
  std::string ip;
  VisitorPlace place;
  // The user agent as it was passed in, uncut, unlike the address and place texts.
  std::string ua_raw;
  UserAgentInfo ua;
};

ClientFacts ReadClientFacts(std::string_view client_ip, std::string_view user_agent) {
  ClientFacts f;
  f.ip = TruncateRunes(client_ip, kAddressChars);
  // The lookup gets the cut address, so the place belongs to the address that is stored.
  VisitorPlace place = ChatLookupPlace(f.ip);
  f.place.country = TruncateRunes(place.country, kPlaceChars);
  f.place.region = TruncateRunes(place.region, kPlaceChars);
  f.place.city = TruncateRunes(place.city, kPlaceChars);
  f.place.country_code = TruncateRunes(place.country_code, kCountryCodeChars);
  f.ua_raw = std::string(user_agent);
  f.ua = ParseUA(user_agent);
  return f;
}

// Leaves ip_first, first_seen_at, referrer and landing_url as the first visit wrote them. The
// count is raised inside the statement, so refreshes running at once do not overwrite each other's
// visit.
void RefreshVisitor(Database& db, int64_t visitor_id, const ClientFacts& f, int64_t now) {
  (void)db.UpdatePrepared(
      "UPDATE qd_visitors SET ip_last = ?, ip_country = ?, ip_region = ?, ip_city = ?, ip_country_code = ?,"
      " ua_raw = ?, browser = ?, os = ?, device_type = ?, last_seen_at = ?, visit_count = visit_count + 1"
      " WHERE id = ?",
      {f.ip, f.place.country, f.place.region, f.place.city, f.place.country_code, f.ua_raw, f.ua.browser, f.ua.os,
       f.ua.device_type, now, visitor_id});
}

}  // namespace

bool IsGeneratedVisitorToken(std::string_view token) {
  // With the length settled first, an empty token fails here rather than passing a loop that has
  // nothing to check. Upper-case hex digits fail below.
  if (token.size() != 32) return false;
  for (char c : token) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Result<std::optional<int64_t>> FindVisitorByToken(Database& db, int64_t site_id, std::string_view token) {
  if (token.empty()) return std::optional<int64_t>();
  auto id = db.GetOnePrepared("SELECT id FROM qd_visitors WHERE site_id = ? AND visitor_token = ?", {site_id, token});
  if (!id.ok()) return id.error();
  // Row ids count from 1 here: a value of 0 or less is taken as no visitor.
  const int64_t found = ValueInt(*id);
  return found > 0 ? std::optional<int64_t>(found) : std::nullopt;
}

Result<int64_t> GetOrCreateVisitorIdent(Database& db, int64_t site_id, std::string_view token,
                                        std::string_view client_ip, std::string_view user_agent,
                                        std::string_view page_url, std::string_view referrer,
                                        const VisitorIdentity& identity, int64_t now) {
  const ClientFacts facts = ReadClientFacts(client_ip, user_agent);

  // Shared by the two ways of ending on an existing row: a token known at once, and a token
  // another request inserted first.
  auto recognise = [&](int64_t id) -> int64_t {
    RefreshVisitor(db, id, facts, now);
    (void)ApplyVisitorIdentity(db, id, identity, now);
    return id;
  };
  Result<std::optional<int64_t>> known = FindVisitorByToken(db, site_id, token);
  if (!known.ok()) return known.error();
  if (known->has_value()) return recognise(**known);

  // An unknown token of 32 lower-case hex digits is kept; "visitor1" or an empty one is replaced.
  const std::string new_token = IsGeneratedVisitorToken(token) ? std::string(token) : GenerateVisitorToken();
  const bool verified = identity.verified && !identity.user_id.empty();
  // The statement has 22 columns but 21 values, because visit_count is the literal 1. A new column
  // needs its value at the same position in the list.
  auto inserted = db.InsertPrepared(
      "INSERT INTO qd_visitors (site_id, visitor_token, external_user_id, identity_verified, name, email, meta_json,"
      " ip_first, ip_last, ip_country, ip_region, ip_city, ip_country_code, ua_raw, browser, os, device_type,"
      " referrer, landing_url, visit_count, first_seen_at, last_seen_at)"
      " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1, ?, ?)",
      {site_id,
       new_token,
       identity.user_id,
       verified ? 1 : 0,
       identity.name,
       identity.email,
       identity.has_meta ? identity.meta : std::string(),
       facts.ip,
       facts.ip,
       facts.place.country,
       facts.place.region,
       facts.place.city,
       facts.place.country_code,
       facts.ua_raw,
       facts.ua.browser,
       facts.ua.os,
       facts.ua.device_type,
       std::string(referrer),
       std::string(page_url),
       now,
       now});
  if (inserted.ok()) return *inserted;
  // Another request created the same token meanwhile: that row is this visitor.
  Result<std::optional<int64_t>> raced = FindVisitorByToken(db, site_id, new_token);
  // This relies on the table refusing a duplicate token. The losing request counts as a return
  // visit, so the shared row then stands at visit_count 2.
  if (raced.ok() && raced->has_value()) return recognise(**raced);
  // The insert's error is reported even when the second lookup failed as well.
  return inserted.error();
}

void RecordPageView(int64_t visitor_id, int64_t site_id, std::string_view url, std::string_view title,
                    int64_t now) {
  ChatPageEvent event;
  event.visitor_id = visitor_id;
  event.site_id = site_id;
  event.url = std::string(url);
  event.title = std::string(title);
  event.created_at = now;
  (void)ChatRecordPageEvent(event);
}

std::optional<VisitorSummary> LoadVisitorSummary(Database& db, int64_t visitor_id) {
  if (visitor_id < 1) return std::nullopt;
  auto row = db.GetRowPrepared(
      "SELECT visitor_token, name, email, external_user_id, identity_verified FROM qd_visitors WHERE id = ?",
      {visitor_id});
  // A failed query and a missing row look the same to the caller, unlike in LoadVisitorChatRow.
  if (!row.ok() || !row->has_value()) return std::nullopt;
  // Refers into `row`, which has to stay alive while the fields are read.
  const DbRow& r = **row;
  VisitorSummary v;
  v.visitor_token = RowText(r, "visitor_token");
  v.name = RowText(r, "name");
  v.email = RowText(r, "email");
  v.external_user_id = RowText(r, "external_user_id");
  v.identity_verified = RowInt(r, "identity_verified") != 0;
  return v;
}

const std::string_view kVisitorChatColumnsSQL =
    "v.id AS visitor_id, v.name AS visitor_name, v.email AS email, v.phone AS phone, v.browser AS browser,"
    " v.os AS os, v.device_type AS device_type, v.ip_last AS ip_last, v.ip_country AS ip_country,"
    " v.ip_region AS ip_region, v.ip_city AS ip_city, v.ip_country_code AS ip_country_code";

// The inner join is what drops a visitor whose site row is gone.
Result<std::optional<DbRow>> LoadVisitorChatRow(Database& db, int64_t visitor_id) {
  return db.GetRowPrepared("SELECT " + std::string(kVisitorChatColumnsSQL) +
                               ", st.name AS site_name FROM qd_visitors v"
                               " JOIN qd_sites st ON st.id = v.site_id"
                               " WHERE v.id = ?",
                           {visitor_id});
}

}  // namespace quendal
