/*
 * Checks plan lookup, the seeding of qd_plans and the working out of an account's effective plan,
 * first with a database that fails and then with a real table. A lookup seeds the table if this
 * process hasn't done so, then prefers the stored row, then the built-in plan of that id, and last
 * "free". Because the seeding is remembered for the whole process, the fixtures reset that memory
 * around their tests. Account resolution builds on the lookup and lays the account's own limits,
 * features and expiry over the plan.
 */
#include "services/accounts/plans.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "infra/db/database.h"
#include "services/account_test_env.h"
#include "services/accounts/plans_testing.h"

namespace quendal {
namespace {

using testing::AccountDb;
using testing::FailingDatabase;
using testing::Now;

// The time the lookups below seed qd_plans at.
constexpr int64_t kSeedNow = 1700000000;

// ---- A database that does not answer: the built-in catalogue ----

class PlansNoDbTest : public ::testing::Test {
 protected:
  // Clears what an earlier test left in the process-wide seeding state, so each test starts like a
  // new process.
  void SetUp() override { ResetPlanSeedForTesting(); }
  FailingDatabase db_;
};

TEST_F(PlansNoDbTest, CatalogueHoldsTheSixPlansInOrder) {
  const std::vector<PlanDef> plans = DefaultPlanCatalog();
  ASSERT_EQ(plans.size(), 6u);
  const char* ids[] = {"free", "trial", "basic", "pro", "team", "enterprise"};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(plans[i].id, ids[i]);
  const PlanDef& pro = plans[3];
  EXPECT_EQ(pro.name, "专业版");
  EXPECT_EQ(pro.price_monthly, 99);
  EXPECT_EQ(pro.price_yearly_usd, 149);
  EXPECT_EQ(pro.max_sessions_month, 10000);
  EXPECT_EQ(pro.history_retention_days, 180);
  EXPECT_TRUE(pro.highlight);
  EXPECT_EQ(pro.badge, "推荐");
  EXPECT_EQ(pro.badge_en, "Popular");
  EXPECT_TRUE(plans[5].contact_only);
  EXPECT_FALSE(plans[5].purchasable);
  EXPECT_FALSE(plans[1].show_on_pricing);
  // A feature can be missing from the map or present as false, and the catalogue uses both. Code
  // that reads it with at() would throw on a missing one, so the difference has to be kept.
  EXPECT_EQ(plans[0].features.count("im_feishu"), 0u);  // no entry, not off
  EXPECT_FALSE(plans[0].features.at("faq"));
  EXPECT_EQ(plans[4].features.count("sla"), 0u);
  EXPECT_TRUE(plans[5].features.at("sla"));
  // Each call builds fresh maps.
  std::vector<PlanDef> mine = DefaultPlanCatalog();
  // If the catalogue handed out shared maps, this change would show up in the next call's plans.
  mine[3].features["ai"] = false;
  EXPECT_TRUE(DefaultPlanCatalog()[3].features.at("ai"));
}

TEST_F(PlansNoDbTest, FindPlanNormalisesAndFallsBackToFree) {
  // The id is trimmed and lower-cased before it is looked up, so "  PRO " finds "pro". As the
  // database fails each time, the answers come from the built-in catalogue.
  EXPECT_EQ(FindPlan(db_, "  PRO ", kSeedNow).id, "pro");
  EXPECT_EQ(FindPlan(db_, "", kSeedNow).id, "free");
  EXPECT_EQ(FindPlan(db_, "platinum", kSeedNow).id, "free");
  EXPECT_EQ(FindPlan(db_, "Enterprise", kSeedNow).max_sites, 10);
}

TEST_F(PlansNoDbTest, DefaultsAndFeatureJSON) {
  const int64_t now = 1700000000;
  PlanDefaults trial = ApplyPlanDefaults(db_, "trial", now);
  EXPECT_EQ(trial.plan.id, "trial");
  // 1209600 seconds are 14 days of 86400.
  EXPECT_EQ(trial.expires_at, now + 1209600);
  PlanDefaults upper = ApplyPlanDefaults(db_, "Trial", now);
  EXPECT_EQ(upper.plan.id, "trial");
  // The plan lookup ignores letter case but the trial period doesn't: "Trial" finds the plan yet
  // gets 0, which means no expiry.
  EXPECT_EQ(upper.expires_at, 0);
  EXPECT_EQ(ApplyPlanDefaults(db_, "pro", now).expires_at, 0);

  // Keys are written in byte order, so the text is the same each time. "im_feishu" comes before
  // "image" because "_" sorts before "a".
  EXPECT_EQ(EncodeFeaturesJSON(trial.plan.features),
            "{\"ai\":true,\"api\":true,\"canned\":true,\"export\":true,\"faq\":true,\"file\":true,"
            "\"im_dingtalk\":true,\"im_feishu\":true,\"image\":true,\"webhook\":true}");
  EXPECT_EQ(EncodeFeaturesJSON({}), "{}");

  EXPECT_EQ(ParseFeaturesJSON("{\"ai\":false,\"x\":true}"), (PlanFeatures{{"ai", false}, {"x", true}}));
  // Parsing is all or nothing: a value that isn't a boolean, a cut-off object or a non-object
  // gives an empty map, not the part that could be read.
  for (const char* bad : {"", "  ", "[1]", "{\"ai\":1}", "{\"ai\":true", "null"}) {
    EXPECT_TRUE(ParseFeaturesJSON(bad).empty()) << bad;
  }
}

TEST_F(PlansNoDbTest, ResolveUserPlanTable) {
  const int64_t now = Now();
  struct Case {
    const char* name;
    DbRow row;
    const char* effective;
    bool expired;
    int64_t max_sites;
    std::optional<bool> ai;  // nullopt: no entry
  };
  // A plan has expired when its end is set and lies before now: now - 1 is over, now itself still
  // runs, and 0 never ends. An expired "trial" drops to "free", while "vip" and "PRO" keep their
  // ids. "vip" isn't in the catalogue, so its limits are those of "free": 1 site and no AI. "PRO"
  // still finds the limits of "pro", because the lookup ignores letter case.
  const Case cases[] = {
      {"empty row is free", {}, "free", false, 1, false},
      {"trial one second past", {{"plan_id", "trial"}, {"plan_expires_at", now - 1}}, "free", true, 1, false},
      {"trial ending this second", {{"plan_id", "trial"}, {"plan_expires_at", now}}, "trial", false, 3, true},
      {"trial never expiring", {{"plan_id", " trial "}, {"plan_expires_at", int64_t{0}}}, "trial", false, 3, true},
      {"trial still running", {{"plan_id", "trial"}, {"plan_expires_at", now + 3600}}, "trial", false, 3, true},
      {"own site limit wins", {{"plan_id", "pro"}, {"max_sites", int64_t{7}}}, "pro", false, 7, true},
      {"zero site limit takes the plan's", {{"plan_id", "team"}, {"max_sites", int64_t{0}}}, "team", false, 5, true},
      {"ai switched off on pro", {{"plan_id", "pro"}, {"features_json", "{\"ai\":false}"}}, "pro", false, 3, false},
      {"ai switched on on free", {{"features_json", DbBytes{"{\"ai\":true}"}}}, "free", false, 1, true},
      {"invalid features keep the plan's", {{"plan_id", "pro"}, {"features_json", "{ai:false"}}, "pro", false, 3,
       true},
      {"expired custom keeps its id", {{"plan_id", "vip"}, {"plan_expires_at", now - 10}}, "vip", true, 1, false},
      {"ids are not lower-cased here", {{"plan_id", "PRO"}, {"plan_expires_at", now - 10}}, "PRO", true, 3, true},
  };
  for (const Case& c : cases) {
    // Uses the same now that the rows were built from, so the cases one second apart can't shift
    // while the test runs.
    UserPlan up = ResolveUserPlan(db_, &c.row, now);
    EXPECT_EQ(up.effective_plan_id, c.effective) << c.name;
    EXPECT_EQ(up.expired, c.expired) << c.name;
    EXPECT_EQ(up.max_sites, c.max_sites) << c.name;
    if (c.ai.has_value()) {
      // Stops before at(), which would throw if the entry were missing.
      ASSERT_EQ(up.features.count("ai"), 1u) << c.name;
      EXPECT_EQ(up.features.at("ai"), *c.ai) << c.name;
    }
  }
  // A null row is allowed and gives the "free" plan with its limits.
  UserPlan none = ResolveUserPlan(db_, nullptr, now);
  EXPECT_EQ(none.plan_id, "free");
  EXPECT_EQ(none.max_sessions_month, 500);
  EXPECT_EQ(none.history_retention_days, 30);
}

// ---- With qd_plans ----

class PlansDbTest : public ::testing::Test {
 protected:
  // The reset comes first because each test gets its own database: if the process still counted as
  // seeded, the new table would stay empty.
  void SetUp() override {
    ResetPlanSeedForTesting();
    QUENDAL_ACCOUNT_DB_OR_SKIP(db_);
  }
  void TearDown() override { ResetPlanSeedForTesting(); }
  std::unique_ptr<AccountDb> db_;
};

TEST_F(PlansDbTest, SeedsTheEmptyTableOnceAndKeepsEdits) {
  // Nothing has seeded the table yet; this lookup does it on the way, as the count of 6 shows.
  EXPECT_EQ(FindPlan(db_->db(), "pro", kSeedNow).id, "pro");
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM qd_plans"), 6);
  auto pro = db_->Row("SELECT * FROM qd_plans WHERE plan_id = 'pro'");
  ASSERT_TRUE(pro.has_value());
  // Reads the row back through the mapper and compares it with the built-in plan, so a column lost
  // or mixed up while writing or reading would show.
  const PlanDef stored = MapPlanRow(*pro);
  const PlanDef builtin = DefaultPlanCatalog()[3];
  EXPECT_EQ(stored.name, builtin.name);
  EXPECT_EQ(stored.badge, "推荐");
  EXPECT_EQ(stored.price_yearly, 999);
  EXPECT_EQ(stored.features, builtin.features);
  EXPECT_TRUE(stored.highlight);
  EXPECT_TRUE(stored.purchasable);
  EXPECT_FALSE(stored.contact_only);
  EXPECT_EQ(stored.status, 1);
  EXPECT_EQ(stored.sort_order, 30);
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM qd_plans WHERE created_at = ? AND updated_at = ?", {kSeedNow, kSeedNow}),
            6)
      << "seeded rows carry the time of the lookup that seeded them";

  // Edits made in the database survive, and a deleted built-in row does not
  // come back while the process runs.
  db_->Exec("UPDATE qd_plans SET name = 'Pro (edited)', max_sites = 4 WHERE plan_id = 'pro'");
  db_->Exec("DELETE FROM qd_plans WHERE plan_id = 'basic'");
  EXPECT_EQ(FindPlan(db_->db(), "pro", kSeedNow).name, "Pro (edited)");
  // The missing row is replaced by the built-in plan of the same id, not by "free", which is only
  // for ids known to neither.
  EXPECT_EQ(FindPlan(db_->db(), "basic", kSeedNow).name, "基础版");  // the built-in one stands in
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM qd_plans"), 5);

  // A new process seeds again: the missing row returns, the edit stays.
  ResetPlanSeedForTesting();
  EXPECT_EQ(FindPlan(db_->db(), "pro", kSeedNow).max_sites, 4);
  // Five rows were left, and seeding added only the missing "basic". The edited "pro" kept its 4
  // sites because existing rows aren't overwritten.
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM qd_plans"), 6);
}

TEST_F(PlansDbTest, RowsAreFoundWhateverTheirStatus) {
  // Seeds explicitly so that the UPDATE below has a "pro" row to change.
  EnsureDefaultPlans(db_->db(), kSeedNow);
  db_->Exec("UPDATE qd_plans SET status = 0, max_sites = 9 WHERE plan_id = 'pro'");
  db_->Exec(
      "INSERT INTO qd_plans (plan_id, name, max_sites, max_sessions_month, features_json, status)"
      " VALUES ('vip', 'VIP', 8, 123, '{\"ai\":true,\"sla\":true}', 1)");
  const PlanDef pro = FindPlan(db_->db(), "PRO", kSeedNow);
  EXPECT_EQ(pro.status, 0);
  EXPECT_EQ(pro.max_sites, 9);
  EXPECT_EQ(FindPlan(db_->db(), "vip", kSeedNow).name, "VIP");

  // An account on the expired custom plan keeps it, with its limits.
  DbRow user = {{"plan_id", "vip"}, {"plan_expires_at", Now() - 5}, {"max_sites", int64_t{0}}};
  UserPlan up = ResolveUserPlan(db_->db(), &user, Now());
  EXPECT_TRUE(up.expired);
  EXPECT_EQ(up.effective_plan_id, "vip");
  EXPECT_EQ(up.max_sites, 8);
  EXPECT_EQ(up.max_sessions_month, 123);
  EXPECT_TRUE(up.features.at("sla"));

  // An unknown id falls back to the stored "free" row.
  db_->Exec("UPDATE qd_plans SET name = 'Gratis' WHERE plan_id = 'free'");
  // The edited name shows that the fallback reads the table first; the built-in "free" would have
  // a different name.
  EXPECT_EQ(FindPlan(db_->db(), "nope", kSeedNow).name, "Gratis");
}

TEST_F(PlansDbTest, ConcurrentFirstSeedsInsertEachPlanOnce) {
  std::vector<std::thread> threads;
  // All eight threads may find the table empty at once. If each inserted its six plans there would
  // be 48 rows, so a total of 6 shows that the seeding was done once.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { EnsureDefaultPlans(db_->db(), kSeedNow); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM qd_plans"), 6);
  EXPECT_EQ(db_->Count("SELECT COUNT(DISTINCT plan_id) FROM qd_plans"), 6);
}

TEST_F(PlansDbTest, WithoutTheTableTheCatalogueStandsIn) {
  // Both seeding and reading now fail. FindPlan returns a plan and no error, so it has to answer
  // from the catalogue.
  db_->Exec("DROP TABLE qd_plans");
  EXPECT_EQ(FindPlan(db_->db(), "team", kSeedNow).max_sites, 5);
  EXPECT_EQ(FindPlan(db_->db(), "zzz", kSeedNow).id, "free");
}

}  // namespace
}  // namespace quendal
