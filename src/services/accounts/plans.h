// Hosted plans: the built-in catalogue, the qd_plans table seeded from it,
// the lookup of a plan, the defaults a new account receives and the
// effective plan of an account.
//
// No operation here reports an error: when a query fails the built-in
// catalogue stands in, since an account must keep a plan while the table
// cannot be read.
//
// Thread-safety: safe from any thread; the once-per-process seed flag is
// atomic, and concurrent seeds are harmless (see EnsureDefaultPlans).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "infra/db/database.h"
#include "infra/db/db_value.h"

namespace quendal {

using PlanFeatures = std::map<std::string, bool>;

// The plan of an account without one, and the one an expired stock plan
// falls back to.
inline constexpr std::string_view kFreePlanID = "free";
// The plan of a self-registered account, which expires kTrialPlanSeconds
// after registration.
inline constexpr std::string_view kTrialPlanID = "trial";
inline constexpr int64_t kTrialPlanSeconds = 1209600;  // 14 days

// qd_plans.status of a plan on offer; the built-in plans are seeded so.
inline constexpr int64_t kPlanStatusActive = 1;

// Members without a value of their own start empty ({}), so that a plan
// written with designated initializers names only what it sets.
struct PlanDef {
  std::string id{};  // lower case
  std::string name{};
  std::string name_en{};
  int64_t price_monthly = 0;
  int64_t price_yearly = 0;
  int64_t price_monthly_usd = 0;
  int64_t price_yearly_usd = 0;
  int64_t max_sites = 0;
  int64_t max_agents = 0;
  int64_t max_sessions_month = 0;
  int64_t history_retention_days = 0;
  PlanFeatures features{};
  bool contact_only = false;
  bool purchasable = false;
  bool show_on_pricing = false;
  bool highlight = false;
  std::string badge{};
  std::string badge_en{};
  int64_t sort_order = 0;
  int64_t status = kPlanStatusActive;
};

// The effective plan of one account.
struct UserPlan {
  std::string plan_id;  // the stored plan_id trimmed, kFreePlanID when empty
  int64_t expires_at = 0;
  int64_t max_sites = 0;
  int64_t max_sessions_month = 0;
  int64_t history_retention_days = 0;
  PlanFeatures features;
  bool expired = false;
  std::string effective_plan_id;
};

// A plan and the expiry a new account on it gets.
struct PlanDefaults {
  PlanDef plan;
  int64_t expires_at = 0;  // Unix seconds; 0 never expires
};

// The six built-in plans (free, trial, basic, pro, team, enterprise), built
// afresh on each call.
std::vector<PlanDef> DefaultPlanCatalog();

// Seeds qd_plans with every built-in plan it lacks (existing rows are never
// changed), once per process: after the first seed that succeeds and leaves
// the table non-empty. Safe when several processes or threads seed at once
// (plan_id is a unique key). New rows are stamped with `now`.
void EnsureDefaultPlans(Database& db, int64_t now);

// The plan of that id (trimmed, lower-cased; empty means kFreePlanID), after
// EnsureDefaultPlans at `now`: its qd_plans row whatever its status, else
// the built-in plan, else the free plan (its row, else the built-in one).
PlanDef FindPlan(Database& db, std::string_view id, int64_t now);

// Feature map of a JSON object of booleans; empty for empty or invalid text
// (also when any value is not a boolean).
PlanFeatures ParseFeaturesJSON(std::string_view text);

// The feature map as a JSON object with sorted keys; "{}" when empty.
std::string EncodeFeaturesJSON(const PlanFeatures& features);

// FindPlan(id), with an expiry of now + kTrialPlanSeconds when `id` is
// exactly kTrialPlanID (no trimming or lower-casing here).
PlanDefaults ApplyPlanDefaults(Database& db, std::string_view id, int64_t now);

// The effective plan of a qd_users row (plan_id, plan_expires_at,
// features_json, max_sites, max_sessions_month, history_retention_days);
// nullptr counts as an empty row. A plan is expired when its expiry is set
// and before `now`; an expired stock paid or trial plan falls back to the
// free plan; the row's own limits of 1 or more win over the plan's; its
// features_json entries are written over the plan's features.
UserPlan ResolveUserPlan(Database& db, const DbRow* row, int64_t now);

// A qd_plans row as a PlanDef.
PlanDef MapPlanRow(const DbRow& row);

}  // namespace quendal
