/*
 * Validates registration fields and reads and writes the account rows of qd_users through prepared
 * statements. A registration checks the fields, asks UsernameTaken and EmailTaken, fills a record
 * with BuildTrialAccount and hands it to InsertTrialAccount. Logging in and changing a password
 * use the lookup and hash functions instead. Lookups keep a failed statement apart from a missing
 * row by returning an optional inside a Result. The functions share no mutable state; the two
 * compiled patterns are constant.
 */
#include "services/accounts/local_accounts.h"

#include <re2/re2.h>

#include "infra/db/row_reader.h"
#include "services/accounts/password.h"
#include "services/accounts/plans.h"

namespace quendal {
namespace {

constexpr std::size_t kMaxEmailBytes = 254;
constexpr int64_t kFallbackMaxSites = 5;

// Compiled on the first call and then shared; RE2 allows concurrent matching on a const object.
const RE2& UsernamePattern() {
  static const RE2 pattern(R"(^[a-zA-Z0-9_]{3,32}$)");
  return pattern;
}

const RE2& EmailPattern() {
  static const RE2 pattern(R"(^[a-zA-Z0-9._%+\-]+@[a-zA-Z0-9.\-]+\.[a-zA-Z]{2,}$)");
  return pattern;
}

// Only the presence of a row counts, not its columns. Callers must check for an error before
// reading the bool, or a failed query could pass for a free name.
Result<bool> Exists(Database& db, std::string_view sql, const DbArgs& args) {
  Result<std::optional<DbRow>> row = db.GetRowPrepared(sql, args);
  if (!row.ok()) return row.error();
  return row->has_value();
}

}  // namespace

bool ValidRegisterUsername(std::string_view username) { return RE2::FullMatch(username, UsernamePattern()); }

bool ValidRegisterEmail(std::string_view email) {
  return !email.empty() && email.size() <= kMaxEmailBytes && RE2::FullMatch(email, EmailPattern());
}

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// ValidatePassword tells its rules apart only by message text, so this compares the texts. Any
// message other than the two constants, such as that of a rule added later, comes out as kTooWeak.
PasswordRuleBreak PasswordPolicyBreak(std::string_view password) {
  Status st = ValidatePassword(password);
  if (st.ok()) return PasswordRuleBreak::kNone;
  const std::string& message = st.error().message;
  if (message == kErrPasswordTooShort) return PasswordRuleBreak::kTooShort;
  if (message == kErrPasswordTooLong) return PasswordRuleBreak::kTooLong;
  return PasswordRuleBreak::kTooWeak;
}

Result<std::optional<LoginAccount>> FindActiveLoginAccount(Database& db, std::string_view login) {
  // Without this an empty login could match an account whose e-mail column is empty.
  if (login.empty()) return std::optional<LoginAccount>();
  // A login can be one account's user name and another's e-mail address; the order by id makes the
  // choice between them definite.
  Result<std::optional<DbRow>> row = db.GetRowPrepared(
      "SELECT id, username, password, role FROM qd_users "
      "WHERE status = ? AND (username = ? OR email = ?) ORDER BY id",
      {kUserStatusActive, login, login});
  if (!row.ok()) return row.error();
  if (!row->has_value()) return std::optional<LoginAccount>();
  const DbRow& r = **row;
  LoginAccount account;
  account.id = RowInt(r, "id");
  account.username = RowText(r, "username");
  account.password_hash = RowText(r, "password");
  account.role = static_cast<int>(RowInt(r, "role"));
  if (account.id <= 0) return std::optional<LoginAccount>();
  return std::optional<LoginAccount>(std::move(account));
}

Result<bool> UsernameTaken(Database& db, std::string_view username) {
  return Exists(db, "SELECT id FROM qd_users WHERE username = ?", {username});
}

Result<bool> EmailTaken(Database& db, std::string_view lower_email) {
  // Only the column side is lower-cased in the query, so the caller has to pass the address
  // through LowerASCII or the like first.
  return Exists(db, "SELECT id FROM qd_users WHERE LOWER(email) = ?", {lower_email});
}

// Only fills the record and writes no account; `input` is taken by value so that its strings can
// be moved.
NewTrialAccount BuildTrialAccount(Database& db, TrialAccountInput input, int64_t now) {
  const PlanDefaults trial = ApplyPlanDefaults(db, kTrialPlanID, now);
  NewTrialAccount account;
  account.username = std::move(input.username);
  account.email = std::move(input.email);
  account.password_hash = std::move(input.password_hash);
  account.client_ip = std::move(input.client_ip);
  // The plan's limit wins when it is at least 1. Plan 3 gives 3; plan 0 with a default of 10 gives
  // 10; plan 0 with a default of 0 gives 5.
  const int64_t quota = input.default_max_sites < 1 ? kFallbackMaxSites : input.default_max_sites;
  account.max_sites = trial.plan.max_sites >= 1 ? trial.plan.max_sites : quota;
  account.plan_id = std::string(kTrialPlanID);
  account.plan_expires_at = trial.expires_at;
  account.max_sessions_month = trial.plan.max_sessions_month;
  account.history_retention_days = trial.plan.history_retention_days;
  account.features_json = EncodeFeaturesJSON(trial.plan.features);
  return account;
}

Result<int64_t> InsertTrialAccount(Database& db, const NewTrialAccount& a, int64_t now) {
  Result<int64_t> id = db.InsertPrepared(
      "INSERT INTO qd_users (username, email, password, role, status, max_sites, plan_id, plan_expires_at, "
      "max_sessions_month, history_retention_days, features_json, reg_ip, reg_time, last_ip, last_time, "
      "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {a.username, a.email, a.password_hash, kRoleUser, kUserStatusActive, a.max_sites, a.plan_id,
       a.plan_expires_at, a.max_sessions_month, a.history_retention_days, a.features_json, a.client_ip, now,
       a.client_ip, now, now, now});
  // Whatever made the first insert fail leads to the second, not just absent columns. A duplicate
  // that a unique key refuses is refused there again. Values are bound by position, so a new
  // column needs its value at the same place in the list.
  if (id.ok()) return id;
  // A schema without the plan columns still takes the account.
  return db.InsertPrepared(
      "INSERT INTO qd_users (username, email, password, role, status, max_sites, reg_ip, reg_time, last_ip, "
      "last_time, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {a.username, a.email, a.password_hash, kRoleUser, kUserStatusActive, a.max_sites, a.client_ip, now,
       a.client_ip, now, now, now});
}

Result<std::optional<std::string>> ReadPasswordHash(Database& db, int64_t user_id) {
  Result<std::optional<DbRow>> row = db.GetRowPrepared("SELECT password FROM qd_users WHERE id = ?", {user_id});
  if (!row.ok()) return row.error();
  if (!row->has_value()) return std::optional<std::string>();
  return std::optional<std::string>(RowText(**row, "password"));
}

Status UpdatePasswordHash(Database& db, int64_t user_id, std::string_view hash, int64_t now) {
  Result<int64_t> changed =
      db.UpdatePrepared("UPDATE qd_users SET password = ?, updated_at = ? WHERE id = ?", {hash, now, user_id});
  if (!changed.ok()) return changed.error();
  // The update itself detects an unknown id, without a lookup beforehand.
  if (*changed == 0) return Error{"no account " + std::to_string(user_id)};
  return Status::Ok();
}

}  // namespace quendal
