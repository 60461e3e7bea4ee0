#include "services/accounts/plans.h"

#include <atomic>
#include <ctime>
#include <optional>

#include "infra/db/database.h"
#include "platform/json.h"
#include "platform/text/unicode_space.h"
#include "infra/db/row_reader.h"
#include "services/accounts/plans_testing.h"
#include "services/common/utf8_runes.h"

namespace quendal {
namespace {

std::atomic<bool>& SeededFlag() {
  static std::atomic<bool> seeded{false};
  return seeded;
}

int64_t NowUnix() { return static_cast<int64_t>(std::time(nullptr)); }

// The flag columns hold 1 for on; any other value is off.
bool FlagValue(const DbRow& row, const char* column) { return RowInt(row, column) == 1; }

std::string NormalizePlanID(std::string_view id) {
  std::string out = text::AsciiLower(text::TrimSpace(id));
  return out.empty() ? std::string(kFreePlanID) : out;
}

std::optional<PlanDef> BuiltInPlan(std::string_view id) {
  for (PlanDef& plan : DefaultPlanCatalog()) {
    if (plan.ID == id) return std::move(plan);
  }
  return std::nullopt;
}

std::optional<PlanDef> StoredPlan(Database& db, std::string_view id) {
  auto row = db.GetRowPrepared("SELECT * FROM qd_plans WHERE plan_id = ?", {id});
  if (!row.ok() || !row->has_value()) return std::nullopt;
  return MapPlanRow(**row);
}

Status SeedPlans(Database& db) {
  const int64_t now = NowUnix();
  for (const PlanDef& p : DefaultPlanCatalog()) {
    auto existing = db.GetOnePrepared("SELECT id FROM qd_plans WHERE plan_id = ?", {p.ID});
    if (!existing.ok()) return existing.error();
    if (existing->has_value()) continue;
    // A seed running at the same moment may have inserted it since: the
    // unique key on plan_id turns the second insert into a no-op.
    auto inserted = db.InsertPrepared(
        "INSERT INTO qd_plans (plan_id, name, name_en, price_monthly, price_yearly, price_monthly_usd,"
        " price_yearly_usd, max_sites, max_agents, max_sessions_month, history_retention_days, features_json,"
        " contact_only, purchasable, show_on_pricing, highlight, badge, badge_en, sort_order, status,"
        " created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"
        " ON DUPLICATE KEY UPDATE plan_id = plan_id",
        {p.ID, p.Name, p.NameEN, p.PriceMonthly, p.PriceYearly, p.PriceMonthlyUSD, p.PriceYearlyUSD, p.MaxSites,
         p.MaxAgents, p.MaxSessionsMonth, p.HistoryRetentionDays, EncodeFeaturesJSON(p.Features),
         p.ContactOnly ? 1 : 0, p.Purchasable ? 1 : 0, p.ShowOnPricing ? 1 : 0, p.Highlight ? 1 : 0, p.Badge,
         p.BadgeEN, p.SortOrder, p.Status, now, now});
    if (!inserted.ok()) return inserted.error();
  }
  return Status::Ok();
}

}  // namespace

std::vector<PlanDef> DefaultPlanCatalog() {
  std::vector<PlanDef> plans;
  plans.reserve(6);
  plans.push_back(PlanDef{.ID = std::string(kFreePlanID),
                          .Name = "免费版",
                          .NameEN = "Free",
                          .MaxSites = 1,
                          .MaxAgents = 1,
                          .MaxSessionsMonth = 500,
                          .HistoryRetentionDays = 30,
                          .Features = {{"im_dingtalk", true}, {"canned", true}, {"faq", false}, {"image", true},
                                       {"api", false}, {"webhook", false}, {"ai", false}},
                          .ShowOnPricing = true,
                          .SortOrder = 10});
  plans.push_back(PlanDef{.ID = std::string(kTrialPlanID),
                          .Name = "专业版试用",
                          .NameEN = "Pro Trial",
                          .MaxSites = 3,
                          .MaxAgents = 3,
                          .MaxSessionsMonth = 10000,
                          .HistoryRetentionDays = 90,
                          .Features = {{"im_dingtalk", true}, {"im_feishu", true}, {"canned", true}, {"faq", true},
                                       {"image", true}, {"file", true}, {"export", true}, {"api", true},
                                       {"webhook", true}, {"ai", true}},
                          .SortOrder = 15});
  plans.push_back(PlanDef{.ID = "basic",
                          .Name = "基础版",
                          .NameEN = "Basic",
                          .PriceMonthly = 39,
                          .PriceYearly = 399,
                          .PriceMonthlyUSD = 6,
                          .PriceYearlyUSD = 59,
                          .MaxSites = 1,
                          .MaxAgents = 1,
                          .MaxSessionsMonth = 2000,
                          .HistoryRetentionDays = 90,
                          .Features = {{"im_dingtalk", true}, {"canned", true}, {"faq", true}, {"image", true},
                                       {"file", true}, {"export", false}, {"api", false}, {"webhook", false},
                                       {"ai", false}},
                          .Purchasable = true,
                          .ShowOnPricing = true,
                          .SortOrder = 20});
  plans.push_back(PlanDef{.ID = "pro",
                          .Name = "专业版",
                          .NameEN = "Pro",
                          .PriceMonthly = 99,
                          .PriceYearly = 999,
                          .PriceMonthlyUSD = 15,
                          .PriceYearlyUSD = 149,
                          .MaxSites = 3,
                          .MaxAgents = 3,
                          .MaxSessionsMonth = 10000,
                          .HistoryRetentionDays = 180,
                          .Features = {{"im_dingtalk", true}, {"im_feishu", true}, {"canned", true}, {"faq", true},
                                       {"image", true}, {"file", true}, {"export", true}, {"api", false},
                                       {"webhook", false}, {"ai", true}},
                          .Purchasable = true,
                          .ShowOnPricing = true,
                          .Highlight = true,
                          .Badge = "推荐",
                          .BadgeEN = "Popular",
                          .SortOrder = 30});
  plans.push_back(PlanDef{.ID = "team",
                          .Name = "团队版",
                          .NameEN = "Team",
                          .PriceMonthly = 199,
                          .PriceYearly = 1999,
                          .PriceMonthlyUSD = 30,
                          .PriceYearlyUSD = 299,
                          .MaxSites = 5,
                          .MaxAgents = 5,
                          .MaxSessionsMonth = 30000,
                          .HistoryRetentionDays = 365,
                          .Features = {{"im_dingtalk", true}, {"im_feishu", true}, {"canned", true}, {"faq", true},
                                       {"image", true}, {"file", true}, {"export", true}, {"api", true},
                                       {"webhook", true}, {"ai", true}, {"csat", true}},
                          .Purchasable = true,
                          .ShowOnPricing = true,
                          .SortOrder = 40});
  plans.push_back(PlanDef{.ID = "enterprise",
                          .Name = "企业版",
                          .NameEN = "Enterprise",
                          .PriceMonthly = 399,
                          .PriceYearly = 3999,
                          .PriceMonthlyUSD = 60,
                          .PriceYearlyUSD = 599,
                          .MaxSites = 10,
                          .MaxAgents = 10,
                          .MaxSessionsMonth = 50000,
                          .HistoryRetentionDays = 730,
                          .Features = {{"im_dingtalk", true}, {"im_feishu", true}, {"canned", true}, {"faq", true},
                                       {"image", true}, {"file", true}, {"export", true}, {"api", true},
                                       {"webhook", true}, {"ai", true}, {"csat", true}, {"sla", true}},
                          .ContactOnly = true,
                          .ShowOnPricing = true,
                          .SortOrder = 50});
  return plans;
}

void EnsureDefaultPlans(Database& db) {
  if (SeededFlag().load(std::memory_order_acquire)) return;
  if (Status st = SeedPlans(db); !st) return;
  auto rows = db.GetAllPrepared("SELECT * FROM qd_plans ORDER BY sort_order, id");
  if (rows.ok() && !rows->empty()) SeededFlag().store(true, std::memory_order_release);
}

void ResetPlanSeedForTesting() { SeededFlag().store(false); }

PlanDef MapPlanRow(const DbRow& row) {
  PlanDef p;
  p.ID = text::AsciiLower(text::TrimSpace(RowText(row, "plan_id")));
  p.Name = RowText(row, "name");
  p.NameEN = RowText(row, "name_en");
  p.PriceMonthly = RowInt(row, "price_monthly");
  p.PriceYearly = RowInt(row, "price_yearly");
  p.PriceMonthlyUSD = RowInt(row, "price_monthly_usd");
  p.PriceYearlyUSD = RowInt(row, "price_yearly_usd");
  p.MaxSites = RowInt(row, "max_sites");
  p.MaxAgents = RowInt(row, "max_agents");
  p.MaxSessionsMonth = RowInt(row, "max_sessions_month");
  p.HistoryRetentionDays = RowInt(row, "history_retention_days");
  p.Features = ParseFeaturesJSON(RowText(row, "features_json"));
  p.ContactOnly = FlagValue(row, "contact_only");
  p.Purchasable = FlagValue(row, "purchasable");
  p.ShowOnPricing = FlagValue(row, "show_on_pricing");
  p.Highlight = FlagValue(row, "highlight");
  p.Badge = RowText(row, "badge");
  p.BadgeEN = RowText(row, "badge_en");
  p.SortOrder = RowInt(row, "sort_order");
  p.Status = RowInt(row, "status");
  return p;
}

PlanDef FindPlan(Database& db, std::string_view id_in) {
  const std::string id = NormalizePlanID(id_in);
  EnsureDefaultPlans(db);
  if (std::optional<PlanDef> stored = StoredPlan(db, id)) return std::move(*stored);
  if (std::optional<PlanDef> builtin = BuiltInPlan(id)) return std::move(*builtin);
  if (std::optional<PlanDef> stored = StoredPlan(db, kFreePlanID)) return std::move(*stored);
  return *BuiltInPlan(kFreePlanID);
}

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
  nlohmann::json obj = nlohmann::json::object();
  for (const auto& [name, on] : features) obj[name] = on;
  return json::Dump(obj);
}

PlanDefaults ApplyPlanDefaults(Database& db, std::string_view id, int64_t now) {
  PlanDefaults d;
  d.plan = FindPlan(db, id);
  d.expires_at = id == kTrialPlanID ? now + kTrialPlanSeconds : 0;
  return d;
}

UserPlan ResolveUserPlan(Database& db, const DbRow* row_in, int64_t now) {
  static const DbRow kEmpty;
  const DbRow& row = row_in != nullptr ? *row_in : kEmpty;
  UserPlan up;
  up.PlanID = std::string(text::TrimSpace(RowText(row, "plan_id")));
  if (up.PlanID.empty()) up.PlanID = std::string(kFreePlanID);
  up.ExpiresAt = RowInt(row, "plan_expires_at");
  up.Expired = up.ExpiresAt > 0 && up.ExpiresAt < now;
  const bool stock = up.PlanID == kTrialPlanID || up.PlanID == "basic" || up.PlanID == "pro" ||
                     up.PlanID == "team" || up.PlanID == "enterprise";
  up.EffectivePlanID = up.Expired && stock ? std::string(kFreePlanID) : up.PlanID;
  const PlanDef plan = FindPlan(db, up.EffectivePlanID);

  const auto own_or_plan = [&](const char* column, int64_t fallback) {
    const int64_t v = RowInt(row, column);
    return v >= 1 ? v : fallback;
  };
  up.MaxSites = own_or_plan("max_sites", plan.MaxSites);
  up.MaxSessionsMonth = own_or_plan("max_sessions_month", plan.MaxSessionsMonth);
  up.HistoryRetentionDays = own_or_plan("history_retention_days", plan.HistoryRetentionDays);
  up.Features = plan.Features;
  for (const auto& [name, on] : ParseFeaturesJSON(RowText(row, "features_json"))) up.Features[name] = on;
  return up;
}

}  // namespace quendal
