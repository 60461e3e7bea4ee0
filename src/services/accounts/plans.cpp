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

// Text or byte values as text; anything else gives "".
std::string TextValue(const DbRow& row, const char* column) {
  auto it = row.find(column);
  if (it == row.end()) return {};
  if (const auto* s = std::get_if<std::string>(&it->second)) return *s;
  if (const auto* b = std::get_if<DbBytes>(&it->second)) return b->data;
  return {};
}

int64_t IntValue(const DbRow& row, const char* column) {
  auto it = row.find(column);
  return it == row.end() ? 0 : ValueInt(it->second);
}

bool FlagValue(const DbRow& row, const char* column) { return IntValue(row, column) == 1; }

std::string NormalizePlanID(std::string_view id) {
  std::string out = text::AsciiLower(text::TrimSpace(id));
  return out.empty() ? "free" : out;
}

std::optional<PlanDef> BuiltInPlan(std::string_view id) {
  for (PlanDef& plan : DefaultPlanCatalog()) {
    if (plan.ID == id) return std::move(plan);
  }
  return std::nullopt;
}

std::optional<PlanDef> StoredPlan(Database& db, const std::string& id) {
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
         p.BadgeEN, p.SortOrder, 1, now, now});
    if (!inserted.ok()) return inserted.error();
  }
  return Status::Ok();
}

PlanDef MakePlan(const char* id, const char* name, const char* name_en, int64_t month, int64_t year,
                 int64_t month_usd, int64_t year_usd, int64_t sites, int64_t agents, int64_t sessions,
                 int64_t retention, PlanFeatures features, bool contact_only, bool purchasable, bool on_pricing,
                 bool highlight, const char* badge, const char* badge_en, int64_t sort) {
  PlanDef p;
  p.ID = id;
  p.Name = name;
  p.NameEN = name_en;
  p.PriceMonthly = month;
  p.PriceYearly = year;
  p.PriceMonthlyUSD = month_usd;
  p.PriceYearlyUSD = year_usd;
  p.MaxSites = sites;
  p.MaxAgents = agents;
  p.MaxSessionsMonth = sessions;
  p.HistoryRetentionDays = retention;
  p.Features = std::move(features);
  p.ContactOnly = contact_only;
  p.Purchasable = purchasable;
  p.ShowOnPricing = on_pricing;
  p.Highlight = highlight;
  p.Badge = badge;
  p.BadgeEN = badge_en;
  p.SortOrder = sort;
  p.Status = 1;
  return p;
}

}  // namespace

std::vector<PlanDef> DefaultPlanCatalog() {
  std::vector<PlanDef> plans;
  plans.reserve(6);
  plans.push_back(MakePlan("free", "免费版", "Free", 0, 0, 0, 0, 1, 1, 500, 30,
                           {{"im_dingtalk", true}, {"canned", true}, {"faq", false}, {"image", true},
                            {"api", false}, {"webhook", false}, {"ai", false}},
                           false, false, true, false, "", "", 10));
  plans.push_back(MakePlan("trial", "专业版试用", "Pro Trial", 0, 0, 0, 0, 3, 3, 10000, 90,
                           {{"im_dingtalk", true}, {"im_feishu", true}, {"canned", true}, {"faq", true},
                            {"image", true}, {"file", true}, {"export", true}, {"api", true},
                            {"webhook", true}, {"ai", true}},
                           false, false, false, false, "", "", 15));
  plans.push_back(MakePlan("basic", "基础版", "Basic", 39, 399, 6, 59, 1, 1, 2000, 90,
                           {{"im_dingtalk", true}, {"canned", true}, {"faq", true}, {"image", true},
                            {"file", true}, {"export", false}, {"api", false}, {"webhook", false},
                            {"ai", false}},
                           false, true, true, false, "", "", 20));
  plans.push_back(MakePlan("pro", "专业版", "Pro", 99, 999, 15, 149, 3, 3, 10000, 180,
                           {{"im_dingtalk", true}, {"im_feishu", true}, {"canned", true}, {"faq", true},
                            {"image", true}, {"file", true}, {"export", true}, {"api", false},
                            {"webhook", false}, {"ai", true}},
                           false, true, true, true, "推荐", "Popular", 30));
  plans.push_back(MakePlan("team", "团队版", "Team", 199, 1999, 30, 299, 5, 5, 30000, 365,
                           {{"im_dingtalk", true}, {"im_feishu", true}, {"canned", true}, {"faq", true},
                            {"image", true}, {"file", true}, {"export", true}, {"api", true},
                            {"webhook", true}, {"ai", true}, {"csat", true}},
                           false, true, true, false, "", "", 40));
  plans.push_back(MakePlan("enterprise", "企业版", "Enterprise", 399, 3999, 60, 599, 10, 10, 50000, 730,
                           {{"im_dingtalk", true}, {"im_feishu", true}, {"canned", true}, {"faq", true},
                            {"image", true}, {"file", true}, {"export", true}, {"api", true},
                            {"webhook", true}, {"ai", true}, {"csat", true}, {"sla", true}},
                           true, false, true, false, "", "", 50));
  return plans;
}

void EnsureDefaultPlans() {
  if (SeededFlag().load(std::memory_order_acquire)) return;
  std::shared_ptr<Database> db = GetDB();
  if (!db) return;
  if (Status st = SeedPlans(*db); !st) return;
  auto rows = db->GetAllPrepared("SELECT * FROM qd_plans ORDER BY sort_order, id");
  if (rows.ok() && !rows->empty()) SeededFlag().store(true, std::memory_order_release);
}

void ResetPlanSeedForTesting() { SeededFlag().store(false); }

PlanDef MapPlanRow(const DbRow& row) {
  PlanDef p;
  p.ID = text::AsciiLower(text::TrimSpace(TextValue(row, "plan_id")));
  p.Name = TextValue(row, "name");
  p.NameEN = TextValue(row, "name_en");
  p.PriceMonthly = IntValue(row, "price_monthly");
  p.PriceYearly = IntValue(row, "price_yearly");
  p.PriceMonthlyUSD = IntValue(row, "price_monthly_usd");
  p.PriceYearlyUSD = IntValue(row, "price_yearly_usd");
  p.MaxSites = IntValue(row, "max_sites");
  p.MaxAgents = IntValue(row, "max_agents");
  p.MaxSessionsMonth = IntValue(row, "max_sessions_month");
  p.HistoryRetentionDays = IntValue(row, "history_retention_days");
  p.Features = ParseFeaturesJSON(TextValue(row, "features_json"));
  p.ContactOnly = FlagValue(row, "contact_only");
  p.Purchasable = FlagValue(row, "purchasable");
  p.ShowOnPricing = FlagValue(row, "show_on_pricing");
  p.Highlight = FlagValue(row, "highlight");
  p.Badge = TextValue(row, "badge");
  p.BadgeEN = TextValue(row, "badge_en");
  p.SortOrder = IntValue(row, "sort_order");
  p.Status = IntValue(row, "status");
  return p;
}

PlanDef FindPlan(std::string_view id_in) {
  const std::string id = NormalizePlanID(id_in);
  EnsureDefaultPlans();
  std::shared_ptr<Database> db = GetDB();
  if (db) {
    if (std::optional<PlanDef> stored = StoredPlan(*db, id)) return std::move(*stored);
  }
  if (std::optional<PlanDef> builtin = BuiltInPlan(id)) return std::move(*builtin);
  if (db) {
    if (std::optional<PlanDef> stored = StoredPlan(*db, "free")) return std::move(*stored);
  }
  return *BuiltInPlan("free");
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

PlanDefaults ApplyPlanDefaults(std::string_view id) {
  PlanDefaults d;
  d.plan = FindPlan(id);
  d.expires_at = id == "trial" ? NowUnix() + kTrialPlanSeconds : 0;
  return d;
}

UserPlan ResolveUserPlan(const DbRow* row_in) {
  static const DbRow kEmpty;
  const DbRow& row = row_in != nullptr ? *row_in : kEmpty;
  UserPlan up;
  up.PlanID = std::string(text::TrimSpace(TextValue(row, "plan_id")));
  if (up.PlanID.empty()) up.PlanID = "free";
  up.ExpiresAt = IntValue(row, "plan_expires_at");
  up.Expired = up.ExpiresAt > 0 && up.ExpiresAt < NowUnix();
  const bool stock = up.PlanID == "trial" || up.PlanID == "basic" || up.PlanID == "pro" || up.PlanID == "team" ||
                     up.PlanID == "enterprise";
  up.EffectivePlanID = up.Expired && stock ? "free" : up.PlanID;
  const PlanDef plan = FindPlan(up.EffectivePlanID);

  const auto own_or_plan = [&](const char* column, int64_t fallback) {
    const int64_t v = IntValue(row, column);
    return v >= 1 ? v : fallback;
  };
  up.MaxSites = own_or_plan("max_sites", plan.MaxSites);
  up.MaxSessionsMonth = own_or_plan("max_sessions_month", plan.MaxSessionsMonth);
  up.HistoryRetentionDays = own_or_plan("history_retention_days", plan.HistoryRetentionDays);
  up.Features = plan.Features;
  for (const auto& [name, on] : ParseFeaturesJSON(TextValue(row, "features_json"))) up.Features[name] = on;
  return up;
}

}  // namespace quendal
