/*
 * Resolves plan ids to plan definitions and works out what an account is entitled to. Each lookup
 * first tries to seed qd_plans from the built-in catalogue, then prefers the table's row over the
 * built-in plan, and ends at the free plan, so it yields a plan even when queries fail.
 * ResolveUserPlan builds on that: it picks the effective id from the account's expiry, looks the
 * plan up, and lays the account's own limits and features over it. The one piece of shared state
 * is the atomic seed flag, set after a seed that succeeded and could be read back.
 */
#include "services/accounts/plans.h"

#include <atomic>
#include <optional>

#include "infra/db/database.h"
#include "platform/json.h"
#include "platform/text/unicode_space.h"
#include "infra/db/row_reader.h"
#include "services/accounts/plans_testing.h"
#include "services/common/utf8_runes.h"

namespace quendal {
namespace {

// One flag for the whole process, shared by EnsureDefaultPlans and the test reset. Being static
// inside the function, it is created on first use and does not depend on initialisation order
// between translation units.
std::atomic<bool>& SeededFlag() {
  static std::atomic<bool> seeded{false};
  return seeded;
}

// The flag columns hold 1 for on; any other value is off.
bool FlagValue(const DbRow& row, const char* column) { return RowInt(row, column) == 1; }

// Applies the same trimming and lower-casing that MapPlanRow applies to a stored id, so " Pro "
// looks up "pro". Blank text becomes the free plan's id.
std::string NormalizePlanID(std::string_view id) {
  std::string out = text::AsciiLower(text::TrimSpace(id));
  return out.empty() ? std::string(kFreePlanID) : out;
}

// Matches exactly, so the id must already be normalised. The catalogue is a fresh vector on each
// call, which is why the match can be moved out of it.
std::optional<PlanDef> BuiltInPlan(std::string_view id) {
  for (PlanDef& plan : DefaultPlanCatalog()) {
    if (plan.id == id) return std::move(plan);
  }
  return std::nullopt;
}

// A failed query and a missing row both give nullopt, so FindPlan moves on to its next fallback in
// either case.
std::optional<PlanDef> StoredPlan(Database& db, std::string_view id) {
  auto row = db.GetRowPrepared("SELECT * FROM qd_plans WHERE plan_id = ?", {id});
  if (!row.ok() || !row->has_value()) return std::nullopt;
  return MapPlanRow(**row);
}

// Stops at the first error, leaving the plans inserted so far in place. A later run finds those
// rows, skips them and carries on with the rest.
Status SeedPlans(Database& db, int64_t now) {
  for (const PlanDef& p : DefaultPlanCatalog()) {
    auto existing = db.GetOnePrepared("SELECT id FROM qd_plans WHERE plan_id = ?", {p.id});
    if (!existing.ok()) return existing.error();
    // A row already present is left alone, so prices or limits changed in the table survive a
    // restart; equally, a change to the catalogue does not reach a plan that already has a row.
    if (existing->has_value()) continue;
    // A seed running at the same moment may have inserted it since: the
    // unique key on plan_id turns the second insert into a no-op.
    auto inserted = db.InsertPrepared(
        "INSERT INTO qd_plans (plan_id, name, name_en, price_monthly, price_yearly, price_monthly_usd,"
        " price_yearly_usd, max_sites, max_agents, max_sessions_month, history_retention_days, features_json,"
        " contact_only, purchasable, show_on_pricing, highlight, badge, badge_en, sort_order, status,"
        " created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"
        " ON DUPLICATE KEY UPDATE plan_id = plan_id",
        {p.id, p.name, p.name_en, p.price_monthly, p.price_yearly, p.price_monthly_usd, p.price_yearly_usd, p.max_sites,
         p.max_agents, p.max_sessions_month, p.history_retention_days, EncodeFeaturesJSON(p.features),
         p.contact_only ? 1 : 0, p.purchasable ? 1 : 0, p.show_on_pricing ? 1 : 0, p.highlight ? 1 : 0, p.badge,
         p.badge_en, p.sort_order, p.status, now, now});
    if (!inserted.ok()) return inserted.error();
  }
  return Status::Ok();
}

}  // namespace

// Members not named here keep PlanDef's defaults: prices of 0, flags off, empty badges and active
// status. A feature missing from a map is absent rather than false. The sort_order values leave
// gaps, so a plan can be put between two others without renumbering.
std::vector<PlanDef> DefaultPlanCatalog() {
  std::vector<PlanDef> plans;
  plans.reserve(6);
  plans.push_back(PlanDef{.id = std::string(kFreePlanID),
                          .name = "免费版",
                          .name_en = "Free",
                          .max_sites = 1,
                          .max_agents = 1,
                          .max_sessions_month = 500,
                          .history_retention_days = 30,
                          .features = {{"im_dingtalk", true}, {"canned", true}, {"faq", false}, {"image", true},
                                       {"api", false}, {"webhook", false}, {"ai", false}},
                          .show_on_pricing = true,
                          .sort_order = 10});
  // Not purchasable and not shown on the pricing page, as both flags stay at false. It has "api"
  // and "webhook" on, which pro has off, but keeps history for 90 days against pro's 180. Its time
  // limit is not part of the plan: ApplyPlanDefaults adds it per account.
  plans.push_back(PlanDef{.id = std::string(kTrialPlanID),
                          .name = "专业版试用",
                          .name_en = "Pro Trial",
                          .max_sites = 3,
                          .max_agents = 3,
                          .max_sessions_month = 10000,
                          .history_retention_days = 90,
                          .features = {{"im_dingtalk", true}, {"im_feishu", true}, {"canned", true}, {"faq", true},
                                       {"image", true}, {"file", true}, {"export", true}, {"api", true},
                                       {"webhook", true}, {"ai", true}},
                          .sort_order = 15});
  // Has the free plan's single site and agent, with 2000 sessions a month instead of 500 and 90
  // days of history instead of 30.
  plans.push_back(PlanDef{.id = "basic",
                          .name = "基础版",
                          .name_en = "Basic",
                          .price_monthly = 39,
                          .price_yearly = 399,
                          .price_monthly_usd = 6,
                          .price_yearly_usd = 59,
                          .max_sites = 1,
                          .max_agents = 1,
                          .max_sessions_month = 2000,
                          .history_retention_days = 90,
                          .features = {{"im_dingtalk", true}, {"canned", true}, {"faq", true}, {"image", true},
                                       {"file", true}, {"export", false}, {"api", false}, {"webhook", false},
                                       {"ai", false}},
                          .purchasable = true,
                          .show_on_pricing = true,
                          .sort_order = 20});
  // The only plan with highlight and badge texts set. A year costs 999, against 12 x 99 = 1188
  // paid by the month.
  plans.push_back(PlanDef{.id = "pro",
                          .name = "专业版",
                          .name_en = "Pro",
                          .price_monthly = 99,
                          .price_yearly = 999,
                          .price_monthly_usd = 15,
                          .price_yearly_usd = 149,
                          .max_sites = 3,
                          .max_agents = 3,
                          .max_sessions_month = 10000,
                          .history_retention_days = 180,
                          .features = {{"im_dingtalk", true}, {"im_feishu", true}, {"canned", true}, {"faq", true},
                                       {"image", true}, {"file", true}, {"export", true}, {"api", false},
                                       {"webhook", false}, {"ai", true}},
                          .purchasable = true,
                          .show_on_pricing = true,
                          .highlight = true,
                          .badge = "推荐",
                          .badge_en = "Popular",
                          .sort_order = 30});
  // Adds "csat" to the features and turns on "api" and "webhook", which pro has off.
  plans.push_back(PlanDef{.id = "team",
                          .name = "团队版",
                          .name_en = "Team",
                          .price_monthly = 199,
                          .price_yearly = 1999,
                          .price_monthly_usd = 30,
                          .price_yearly_usd = 299,
                          .max_sites = 5,
                          .max_agents = 5,
                          .max_sessions_month = 30000,
                          .history_retention_days = 365,
                          .features = {{"im_dingtalk", true}, {"im_feishu", true}, {"canned", true}, {"faq", true},
                                       {"image", true}, {"file", true}, {"export", true}, {"api", true},
                                       {"webhook", true}, {"ai", true}, {"csat", true}},
                          .purchasable = true,
                          .show_on_pricing = true,
                          .sort_order = 40});
  // Offered by contact only: it is on the pricing page with prices, but purchasable stays false.
  // It alone has "sla".
  plans.push_back(PlanDef{.id = "enterprise",
                          .name = "企业版",
                          .name_en = "Enterprise",
                          .price_monthly = 399,
                          .price_yearly = 3999,
                          .price_monthly_usd = 60,
                          .price_yearly_usd = 599,
                          .max_sites = 10,
                          .max_agents = 10,
                          .max_sessions_month = 50000,
                          .history_retention_days = 730,
                          .features = {{"im_dingtalk", true}, {"im_feishu", true}, {"canned", true}, {"faq", true},
                                       {"image", true}, {"file", true}, {"export", true}, {"api", true},
                                       {"webhook", true}, {"ai", true}, {"csat", true}, {"sla", true}},
                          .contact_only = true,
                          .show_on_pricing = true,
                          .sort_order = 50});
  return plans;
}

// When the seed fails, the flag stays unset and the next call tries again; the error is not passed
// on, because lookups can fall back to the catalogue. Threads that arrive before the flag is set
// may each run the seed, which the duplicate-key clause allows.
void EnsureDefaultPlans(Database& db, int64_t now) {
  if (SeededFlag().load(std::memory_order_acquire)) return;
  if (Status st = SeedPlans(db, now); !st) return;
  auto rows = db.GetAllPrepared("SELECT * FROM qd_plans ORDER BY sort_order, id");
  // The table is read back first, so the flag is set only once a query has returned at least one
  // row. The release store pairs with the acquire load at the top.
  if (rows.ok() && !rows->empty()) SeededFlag().store(true, std::memory_order_release);
}

void ResetPlanSeedForTesting() { SeededFlag().store(false); }

// Normalises the id as FindPlan does, so a row stored as "Pro" yields "pro". Unreadable
// features_json leaves the plan with no features but does not reject the row.
PlanDef MapPlanRow(const DbRow& row) {
  PlanDef p;
  p.id = text::AsciiLower(text::TrimSpace(RowText(row, "plan_id")));
  p.name = RowText(row, "name");
  p.name_en = RowText(row, "name_en");
  p.price_monthly = RowInt(row, "price_monthly");
  p.price_yearly = RowInt(row, "price_yearly");
  p.price_monthly_usd = RowInt(row, "price_monthly_usd");
  p.price_yearly_usd = RowInt(row, "price_yearly_usd");
  p.max_sites = RowInt(row, "max_sites");
  p.max_agents = RowInt(row, "max_agents");
  p.max_sessions_month = RowInt(row, "max_sessions_month");
  p.history_retention_days = RowInt(row, "history_retention_days");
  p.features = ParseFeaturesJSON(RowText(row, "features_json"));
  p.contact_only = FlagValue(row, "contact_only");
  p.purchasable = FlagValue(row, "purchasable");
  p.show_on_pricing = FlagValue(row, "show_on_pricing");
  p.highlight = FlagValue(row, "highlight");
  p.badge = RowText(row, "badge");
  p.badge_en = RowText(row, "badge_en");
  p.sort_order = RowInt(row, "sort_order");
  p.status = RowInt(row, "status");
  return p;
}

PlanDef FindPlan(Database& db, std::string_view id_in, int64_t now) {
  const std::string id = NormalizePlanID(id_in);
  EnsureDefaultPlans(db, now);
  // The table comes first so that edited prices and limits take effect; the catalogue covers a
  // failed query or a missing row.
  if (std::optional<PlanDef> stored = StoredPlan(db, id)) return std::move(*stored);
  if (std::optional<PlanDef> builtin = BuiltInPlan(id)) return std::move(*builtin);
  // Reached for an id that neither source knows: such an account gets the free plan instead of an
  // error.
  if (std::optional<PlanDef> stored = StoredPlan(db, kFreePlanID)) return std::move(*stored);
  // Dereferenced without a check, which holds only while the catalogue contains a plan with
  // kFreePlanID. Removing or renaming that entry would break this line.
  return *BuiltInPlan(kFreePlanID);
}

// All or nothing: {"ai": true, "faq": 1} gives an empty map, not one with just "ai".
PlanFeatures ParseFeaturesJSON(std::string_view text) {
  if (text::IsBlank(text)) return {};
  auto parsed = json::Parse(text);
  if (!parsed.ok() || !parsed->is_object()) return {};
  PlanFeatures features;
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    if (!it.value().is_boolean()) return {};
    features[it.key()] = it.value().get<bool>();
  }
  return features;
}

std::string EncodeFeaturesJSON(const PlanFeatures& features) {
  // Starts as an explicit object; a default-constructed value would be written as null when there
  // are no features.
  nlohmann::json obj = nlohmann::json::object();
  for (const auto& [name, on] : features) obj[name] = on;
  return json::Dump(obj);
}

PlanDefaults ApplyPlanDefaults(Database& db, std::string_view id, int64_t now) {
  PlanDefaults d;
  d.plan = FindPlan(db, id, now);
  // For a trial at now = 1700000000 the expiry is 1701209600, which is 14 days later.
  d.expires_at = id == kTrialPlanID ? now + kTrialPlanSeconds : 0;
  return d;
}

// Works in three steps: the stored id and expiry decide the effective plan, that plan gives the
// base values, and the account's own columns go over them. plan_id keeps the stored plan even
// after expiry, so callers can tell it from effective_plan_id.
UserPlan ResolveUserPlan(Database& db, const DbRow* row_in, int64_t now) {
  static const DbRow kEmpty;
  const DbRow& row = row_in != nullptr ? *row_in : kEmpty;
  UserPlan up;
  // Trimmed but not lower-cased, so the comparisons below are case-sensitive; FindPlan lowers the
  // case itself.
  up.plan_id = std::string(text::TrimSpace(RowText(row, "plan_id")));
  if (up.plan_id.empty()) up.plan_id = std::string(kFreePlanID);
  up.expires_at = RowInt(row, "plan_expires_at");
  // An account whose expiry equals now is still current, and an expiry of 0 or less never counts
  // as expired.
  up.expired = up.expires_at > 0 && up.expires_at < now;
  const bool stock = up.plan_id == kTrialPlanID || up.plan_id == "basic" || up.plan_id == "pro" ||
                     up.plan_id == "team" || up.plan_id == "enterprise";
  // A plan outside the stock list stays effective after its expiry, although expired is still
  // true. The free plan is not listed, since falling back to itself would change nothing.
  up.effective_plan_id = up.expired && stock ? std::string(kFreePlanID) : up.plan_id;
  const PlanDef plan = FindPlan(db, up.effective_plan_id, now);

  const auto own_or_plan = [&](const char* column, int64_t fallback) {
    // Zero or a negative number means "use the plan's". With pro's 3 sites, a stored 0 gives 3 and
    // a stored 8 gives 8. The account's own value also holds after expiry: the 8 stays although
    // the free plan allows 1.
    const int64_t v = RowInt(row, column);
    return v >= 1 ? v : fallback;
  };
  up.max_sites = own_or_plan("max_sites", plan.max_sites);
  up.max_sessions_month = own_or_plan("max_sessions_month", plan.max_sessions_month);
  up.history_retention_days = own_or_plan("history_retention_days", plan.history_retention_days);
  up.features = plan.features;
  // Entries can switch a feature off as well as on. Names the row does not mention keep the plan's
  // value, and invalid JSON changes nothing.
  for (const auto& [name, on] : ParseFeaturesJSON(RowText(row, "features_json"))) up.features[name] = on;
  return up;
}

}  // namespace quendal
