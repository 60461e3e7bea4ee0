// Local accounts in qd_users as the login, registration and password-change
// forms use them: the field rules of registration, the password policy's
// verdict as a value, the account lookups and the writes.
//
// A failed statement is an error, distinct from "nothing found", so that a
// form can tell a refusal from a fault. Accounts are made with role
// kRoleUser and status kUserStatusActive (services/accounts/session_user.h).
//
// Thread-safety: stateless; safe from any thread with any Database.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "infra/db/database.h"
#include "platform/result.h"
#include "services/accounts/session_user.h"

namespace quendal {

// The user name rule of registration: 3 to 32 ASCII letters, digits or "_".
bool ValidRegisterUsername(std::string_view username);

// The e-mail rule of registration: local part, "@", a domain with a dot and
// a top-level part of two letters or more, and no longer than an address
// can be (longer ones would not fit the column whole).
bool ValidRegisterEmail(std::string_view email);

// `s` with A-Z lower-cased, other bytes unchanged.
std::string LowerASCII(std::string_view s);

// Which rule of ValidatePassword a password breaks, in the policy's order.
enum class PasswordRuleBreak { kNone, kTooShort, kTooLong, kTooWeak };
PasswordRuleBreak PasswordPolicyBreak(std::string_view password);

// An active account as the login form needs it.
struct LoginAccount {
  int64_t id = 0;
  std::string username;
  std::string password_hash;
  int role = 0;
};

// The first active account (lowest id first) whose user name or e-mail
// address equals `login` by the table's collation. Nothing for an empty
// `login` or no match.
Result<std::optional<LoginAccount>> FindActiveLoginAccount(Database& db, std::string_view login);

// True when some account has this user name (compared by the table's
// collation, as its unique key compares).
Result<bool> UsernameTaken(Database& db, std::string_view username);

// True when some account's lower-cased e-mail address equals `lower_email`.
Result<bool> EmailTaken(Database& db, std::string_view lower_email);

// What the registration form gives a new account.
struct TrialAccountInput {
  std::string username{};
  std::string email{};  // lower case
  std::string password_hash{};
  std::string client_ip{};
  int64_t default_max_sites = 0;  // quota.default_max_sites of the configuration
};

// A self-registered account on the trial plan.
struct NewTrialAccount {
  std::string username;
  std::string email;  // lower case
  std::string password_hash;
  std::string client_ip;
  int64_t max_sites = 0;
  std::string plan_id;
  int64_t plan_expires_at = 0;
  int64_t max_sessions_month = 0;
  int64_t history_retention_days = 0;
  std::string features_json;
};

// The trial plan's account (ApplyPlanDefaults at `now`): its site limit
// when that is 1 or more, else `default_max_sites`, or a fallback when that
// is below 1 too; its expiry, allowances and features.
NewTrialAccount BuildTrialAccount(Database& db, TrialAccountInput input, int64_t now);

// Inserts the account (registration and last-login address and time =
// now). When that insert fails, inserts it once more without the plan
// columns; the error is that second insert's. Gives the new id.
Result<int64_t> InsertTrialAccount(Database& db, const NewTrialAccount& account, int64_t now);

// The stored password hash of the account; nothing when there is no such
// row.
Result<std::optional<std::string>> ReadPasswordHash(Database& db, int64_t user_id);

// Stores a new password hash and updated_at = now. An error when the
// statement fails or no row was changed (the account is gone).
Status UpdatePasswordHash(Database& db, int64_t user_id, std::string_view hash, int64_t now);

}  // namespace quendal
