/*
 * Checks how a site or session reference in a request path becomes a database row, and how
 * references and visitor labels are put back into rows. A reference is decoded with the configured
 * secret, then the row is read together with its owner, and the caller gets the id and the row or
 * a finished refusal in the response. The secret must therefore be loaded before a reference is
 * made or read. The tests hold the refusals to one 404 answer, so that a caller cannot tell a
 * foreign object from a missing one, and keep failed reads apart as 500.
 */
#include "handlers/common/owned_refs.h"

#include <gtest/gtest.h>

#include "services/account_test_env.h"
#include "services/common/opaque_ref.h"

namespace quendal {
namespace {

using testing::AccountDb;
using testing::MakeRequest;
using testing::TempConfig;

// The body of each session refusal, and of site refusals when the caller does not ask for JSON.
constexpr const char* kPlain404 = "404 page not found\n";

// Runs the lookups against a real database with a few fixed rows. Two owners and a deleted site
// are enough to tell ownership, deletion and absence apart.
class OwnedRefsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes first because the tests encode references with this secret.
    config_.Load("ref-secret");
    QUENDAL_ACCOUNT_DB_OR_SKIP(db_, /*with_schema=*/false);
    // The columns the lookups need; the real tables hold more.
    db_->Exec(
        "CREATE TABLE qd_sites (id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY, user_id BIGINT NOT NULL,"
        " name VARCHAR(64) NOT NULL DEFAULT '', status TINYINT NOT NULL DEFAULT 1)");
    db_->Exec(
        "CREATE TABLE qd_visitors (id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY, site_id BIGINT NOT NULL,"
        " name VARCHAR(64) NOT NULL DEFAULT '', referrer VARCHAR(255) NOT NULL DEFAULT '')");
    db_->Exec(
        "CREATE TABLE qd_sessions (id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY, site_id BIGINT NOT NULL,"
        " visitor_id BIGINT NOT NULL, visitor_name VARCHAR(64) NOT NULL DEFAULT '',"
        " referrer VARCHAR(255) NOT NULL DEFAULT '', status TINYINT NOT NULL DEFAULT 1)");
    // Owner 10: site 1 (active), site 2 (deleted). Owner 20: site 3.
    db_->Exec("INSERT INTO qd_sites (id, user_id, name, status) VALUES (1, 10, 'Shop', 1), (2, 10, 'Old', 0),"
              " (3, 20, 'Other', 1)");
    db_->Exec("INSERT INTO qd_visitors (id, site_id, name, referrer) VALUES (500, 2, 'Vic', 'https://v.example/')");
    // Sessions 100 (site 2, deleted but the owner's) and 101 (site 3).
    db_->Exec("INSERT INTO qd_sessions (id, site_id, visitor_id, visitor_name, referrer) VALUES"
              " (100, 2, 500, '', 'https://s.example/'), (101, 3, 500, '', '')");
  }

  // Puts the reference straight into the path value, where the lookup finds it, since no router
  // runs here to fill it from the path.
  static http::Request WithRef(const std::string& ref) {
    http::Request r = MakeRequest("GET", "/user/sites/" + ref);
    r.SetPathValue("ref", ref);
    return r;
  }

  TempConfig config_;
  std::unique_ptr<AccountDb> db_;
  // The ids decide what each may see: 10 owns sites 1 and 2, while 30 owns nothing, so the
  // administrator has only the role to go by.
  SessionUser owner_{10, "owner", "", 2};
  SessionUser admin_{30, "admin", "", 1};
};

TEST_F(OwnedRefsTest, OwnSiteIsFound) {
  http::Response w;
  OwnedRef site;
  // A successful lookup fills site and leaves the response alone, so the caller can go on to write
  // its own answer.
  ASSERT_TRUE(ParseOwnedSiteRef(db_->db(), w, WithRef(*EncodeSiteRef(1)), &owner_, true, site));
  EXPECT_EQ(site.id, 1);
  EXPECT_EQ(std::get<std::string>(site.row.at("name")), "Shop");
  EXPECT_EQ(std::get<int64_t>(site.row.at("user_id")), 10);
  EXPECT_TRUE(w.body.empty());
}

TEST_F(OwnedRefsTest, EverySiteRefusalIsTheSame404) {
  struct Case {
    const char* name;
    std::string ref;
    const SessionUser* user;
  };
  // Each row fails for a different reason. The session reference carries the number 1, which is
  // also an active site of this owner, so only the kind of the reference can refuse it. Site 1 is
  // refused to the administrator because the role gives no access here.
  const Case cases[] = {
      {"deleted site", *EncodeSiteRef(2), &owner_},
      {"another owner's site", *EncodeSiteRef(3), &owner_},
      {"another owner's site for an administrator", *EncodeSiteRef(1), &admin_},
      {"missing site", *EncodeSiteRef(99), &owner_},
      {"a session reference", *EncodeSessionRef(1), &owner_},
      {"garbage", "not-a-reference", &owner_},
  };
  for (const Case& c : cases) {
    // The flag changes only the form of the body; the status and the meaning stay the same.
    for (bool as_json : {true, false}) {
      http::Response w;
      OwnedRef site;
      EXPECT_FALSE(ParseOwnedSiteRef(db_->db(), w, WithRef(c.ref), c.user, as_json, site)) << c.name;
      EXPECT_EQ(w.status, 404) << c.name;
      EXPECT_EQ(w.body, as_json ? "{\"message\":\"handlers.sites.not_found\",\"success\":false}\n" : kPlain404)
          << c.name;
    }
  }
}

TEST_F(OwnedRefsTest, ABlankSecretMakesEveryReferenceFail) {
  // Both references are made while the secret is still good. They name objects that the owner can
  // reach, so the failures below come from the secret alone.
  const std::string site_ref = *EncodeSiteRef(1);
  const std::string session_ref = *EncodeSessionRef(100);
  // A secret of spaces counts as none.
  config_.Load("   ");
  http::Response w;
  OwnedRef out;
  EXPECT_FALSE(ParseOwnedSiteRef(db_->db(), w, WithRef(site_ref), &owner_, true, out));
  EXPECT_EQ(w.status, 404);
  http::Response w2;
  EXPECT_FALSE(ParseOwnedSessionRef(db_->db(), w2, WithRef(session_ref), &owner_, out));
  EXPECT_EQ(w2.status, 404);

  // No reference can be made either; the label is still added.
  DbRow row = {{"id", int64_t{1}}, {"visitor_id", int64_t{0}}};
  AttachSiteRef(row);
  AttachSessionRef(row);
  EXPECT_EQ(row.count("site_ref"), 0u);
  EXPECT_EQ(row.count("session_ref"), 0u);
  // A visitor_id of 0 is no usable id, so the label falls back to the general word without a
  // number.
  EXPECT_EQ(std::get<std::string>(row.at("visitor_label")), "handlers.chat.visitor");
}

TEST_F(OwnedRefsTest, WithoutAUserNothingIsWritten) {
  http::Response w;
  OwnedRef out;
  // One response serves both calls because neither may write to it; the 200 checked below is
  // simply the status of a fresh response.
  EXPECT_FALSE(ParseOwnedSiteRef(db_->db(), w, WithRef(*EncodeSiteRef(1)), nullptr, true, out));
  EXPECT_FALSE(ParseOwnedSessionRef(db_->db(), w, WithRef(*EncodeSessionRef(100)), nullptr, out));
  EXPECT_EQ(w.status, 200);
  EXPECT_TRUE(w.body.empty());
}

TEST_F(OwnedRefsTest, SessionOfTheOwnersDeletedSiteIsFound) {
  http::Response w;
  OwnedRef session;
  // Session 100 belongs to site 2, whose status is 0. The site lookup refuses that site, but the
  // session lookup asks only who owns it.
  ASSERT_TRUE(ParseOwnedSessionRef(db_->db(), w, WithRef(*EncodeSessionRef(100)), &owner_, session));
  EXPECT_EQ(session.id, 100);
  // The visitor's columns stand in the row where names clash.
  EXPECT_EQ(std::get<int64_t>(session.row.at("id")), 500);
  EXPECT_EQ(std::get<std::string>(session.row.at("referrer")), "https://v.example/");
  EXPECT_EQ(std::get<std::string>(session.row.at("site_name")), "Old");
  EXPECT_EQ(std::get<int64_t>(session.row.at("user_id")), 10);

  // Its reference is made from the id handed back, not the row's "id".
  AttachSessionRef(session.row, session.id);
  EXPECT_EQ(*DecodeSessionRef(std::get<std::string>(session.row.at("session_ref"))), 100);
  // The session's visitor_name is empty, so the label is made from the prefix and visitor_id 500.
  EXPECT_EQ(std::get<std::string>(session.row.at("visitor_label")), "handlers.leads.visitor_prefix500");
}

TEST_F(OwnedRefsTest, AFailedReadIsAnswered500NotAsAMissingObject) {
  const std::string site_ref = *EncodeSiteRef(1);
  const std::string session_ref = *EncodeSessionRef(100);
  // Both lookups need this table, the session one to find the owner, so both queries now fail
  // although the references are valid.
  db_->Exec("DROP TABLE qd_sites");
  for (bool as_json : {true, false}) {
    http::Response w;
    OwnedRef out;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(ParseOwnedSiteRef(db_->db(), w, WithRef(site_ref), &owner_, as_json, out));
    // The cause goes to the log only; the client sees a general message.
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("[owned ref] site: "), std::string::npos);
    EXPECT_EQ(w.status, 500);
    EXPECT_EQ(w.body, as_json ? "{\"message\":\"handlers.err_system\",\"success\":false}\n" : "handlers.err_system\n");
  }
  http::Response w;
  OwnedRef out;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(ParseOwnedSessionRef(db_->db(), w, WithRef(session_ref), &owner_, out));
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(w.status, 500);
}

TEST_F(OwnedRefsTest, SessionRefusals) {
  // Session 101 exists but hangs on site 3 of owner 20, and 102 does not exist. The site reference
  // carries 100, the number of a session that the owner may see, so again only its kind is wrong.
  const std::pair<const char*, std::string> cases[] = {
      {"another owner's session", *EncodeSessionRef(101)},
      {"missing session", *EncodeSessionRef(102)},
      {"a site reference", *EncodeSiteRef(100)},
      {"empty", ""},
  };
  for (const auto& [name, ref] : cases) {
    http::Response w;
    OwnedRef out;
    EXPECT_FALSE(ParseOwnedSessionRef(db_->db(), w, WithRef(ref), &owner_, out)) << name;
    EXPECT_EQ(w.status, 404) << name;
    EXPECT_EQ(w.body, kPlain404) << name;
  }
}

TEST(OwnedRefLabels, VisitorLabels) {
  TempConfig config;
  config.Load("k");
  // The name wins once it is trimmed; a blank one gives way to the id, which may be a number or
  // text. With neither, the general word is left.
  const std::pair<DbRow, std::string> list_cases[] = {
      {{{"name", "  Ann \t"}, {"id", int64_t{7}}}, "Ann"},
      {{{"name", ""}, {"id", int64_t{42}}}, "handlers.leads.visitor_prefix42"},
      {{{"id", "42"}}, "handlers.leads.visitor_prefix42"},
      {{{"name", "   "}}, "handlers.chat.visitor"},
      {{}, "handlers.chat.visitor"},
  };
  for (const auto& [row, label] : list_cases) EXPECT_EQ(VisitorListLabel(row), label);

  // An empty value counts like a blank name, and a negative visitor_id like none.
  const std::pair<DbRow, std::string> session_cases[] = {
      {{{"visitor_name", " Bo "}, {"visitor_id", int64_t{3}}}, "Bo"},
      {{{"visitor_name", DbValue{}}, {"visitor_id", int64_t{3}}}, "handlers.leads.visitor_prefix3"},
      {{{"visitor_id", int64_t{-1}}}, "handlers.chat.visitor"},
  };
  for (const auto& [row, label] : session_cases) EXPECT_EQ(SessionVisitorLabel(row), label);

  DbRow site = {{"id", int64_t{9}}};
  AttachSiteRef(site);
  EXPECT_EQ(*DecodeSiteRef(std::get<std::string>(site.at("site_ref"))), 9);
  // The id is text here, and the reference must still decode to the number 12.
  DbRow session = {{"id", "12"}, {"visitor_name", "Cy"}};
  AttachSessionRef(session);
  EXPECT_EQ(*DecodeSessionRef(std::get<std::string>(session.at("session_ref"))), 12);
  EXPECT_EQ(std::get<std::string>(session.at("visitor_label")), "Cy");
  DbRow no_id;
  // A row without an id gets no reference, and no error is raised.
  AttachSiteRef(no_id);
  EXPECT_EQ(no_id.count("site_ref"), 0u);
}

}  // namespace
}  // namespace quendal
