/*
 * Tests how a website visitor's claimed identity is cleaned, checked against a signature and
 * stored. Cleaning fills a VisitorIdentity, verification then sets its verified flag from an HMAC
 * over the user id and name, and storing writes the fields that bring a value. The site's mode
 * decides whether a missing or wrong hash is an error or just leaves the identity unverified. The
 * database tests run these three steps in that order and follow the verified mark in qd_visitors,
 * above all when an unsigned request changes the name.
 */
#include "services/visitors/visitor_identity.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "services/sites/widget_config.h"
#include "support/test_db.h"
#include "support/test_helpers.h"

namespace quendal {
namespace {

using nlohmann::json;

constexpr const char* kSecret = "0123456789abcdef0123456789abcdef";
// HMAC-SHA256 with kSecret over "u1\nAnn" and over "u1\n", computed elsewhere.
constexpr const char* kHashU1Ann = "cbedde73972bca8dcb14eafb33c25db811a4c3aa654599a725877b13c95de275";
constexpr const char* kHashU1NoName = "6d042661f012e4dfbc68bbcaa8e680ea1fe3f762e3cf0ebe429ab68041cdac93";

// Changes ASCII letters only and does not depend on the locale, which is enough for hexadecimal
// digits.
std::string Upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

using testing::Repeat;

TEST(TruncateRunes, Cases) {
  // Blanks are trimmed before the cut. Cutting first would keep two blanks and one letter.
  EXPECT_EQ(TruncateRunes("  abcdef  ", 3), "abc");
  // The limit counts characters, not bytes: these take three bytes each in UTF-8, so two of them
  // are six bytes.
  EXPECT_EQ(TruncateRunes("张三丰李四", 2), "张三");
  EXPECT_EQ(TruncateRunes(" 张三 ", 5), "张三");
  // A limit of zero or less means no cut, and the text is still trimmed.
  EXPECT_EQ(TruncateRunes(" abc ", 0), "abc");
  EXPECT_EQ(TruncateRunes(" abc ", -1), "abc");
  EXPECT_EQ(TruncateRunes("", 4), "");
}

TEST(NormalizeVisitorIdentity, CleansAndCutsFields) {
  VisitorIdentity id;
  const std::string long_id = Repeat("a", 70);
  // Tags are removed from the name, and for a script element its content goes too, so that "x()"
  // does not end up in the name.
  Status st = NormalizeVisitorIdentity(long_id, " <b>Ann</b> <script>x()</script>", " Ann@Example.COM ", json(), false, id);
  ASSERT_TRUE(st.ok()) << st.error().message;
  // The cut lengths, 64 for the user id and 128 for the name, match the column widths in
  // kCreateVisitors.
  EXPECT_EQ(id.user_id, Repeat("a", 64));
  EXPECT_EQ(id.name, "Ann");
  EXPECT_EQ(id.email, "Ann@Example.COM") << "case kept";
  EXPECT_FALSE(id.has_meta);
  EXPECT_EQ(id.meta, "");
  EXPECT_FALSE(id.verified);

  // Characters, not bytes: a 130-character Chinese name keeps 128 characters.
  ASSERT_TRUE(NormalizeVisitorIdentity("", Repeat("名", 130), "", json(), false, id).ok());
  EXPECT_EQ(id.name, Repeat("名", 128));
}

TEST(NormalizeVisitorIdentity, Email) {
  struct Case {
    const char* name;
    std::string email;
    bool ok;
  };
  // "@sh.test" has 8 characters, which makes 128 in all and is accepted; "@sho.test" has 9 and
  // goes one over the limit.
  const std::string local120 = Repeat("a", 120);
  const std::vector<Case> cases = {
      {"plain", "ann@shop.test", true},
      {"plus and dots", "ann.b+tag@mail.shop.test", true},
      {"128 characters", local120 + "@sh.test", true},
      {"129 characters", local120 + "@sho.test", false},
      {"last label of one letter", "ann@shop.t", false},
      {"no at", "ann.shop.test", false},
      {"two at", "a@b@shop.test", false},
      {"blank inside", "ann @shop.test", false},
      {"digits in last label", "ann@shop.t3", false},
      {"non-ascii", "张@shop.test", false},
      {"trailing newline is trimmed", "ann@shop.test\n", true},
  };
  for (const auto& c : cases) {
    VisitorIdentity id;
    Status st = NormalizeVisitorIdentity("u1", "Ann", c.email, json(), false, id);
    EXPECT_EQ(st.ok(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(st.error().message, "invalid email") << c.name;
      // The user id is filled in before the e-mail is checked, so an identity from a failed call
      // is partly filled and the caller has to look at the status first.
      EXPECT_EQ(id.user_id, "u1") << c.name << ": filled as far as it got";
    }
  }
}

TEST(NormalizeVisitorIdentity, Meta) {
  VisitorIdentity id;
  // nlohmann reads this list of pairs as an object and keeps its keys sorted, so "a" comes out
  // before "z".
  ASSERT_TRUE(NormalizeVisitorIdentity("", "", "", json{{"z", 1}, {"a", "<b>"}}, true, id).ok());
  EXPECT_EQ(id.meta, R"({"a":"\u003cb\u003e","z":1})") << "compact, sorted keys, markup characters escaped";
  EXPECT_TRUE(id.has_meta);

  // With every other field empty, the flag alone keeps this from being reported as an empty
  // identity.
  ASSERT_TRUE(NormalizeVisitorIdentity("", "", "", json(), true, id).ok()) << "meta alone is an identity";
  EXPECT_EQ(id.meta, "{}") << "null meta";

  // {"k":"xxx..."} is 8 bytes plus the text.
  const json exact = {{"k", std::string(2048 - 8, 'x')}};
  ASSERT_TRUE(NormalizeVisitorIdentity("", "", "", exact, true, id).ok());
  EXPECT_EQ(id.meta.size(), 2048u);
  const json over = {{"k", std::string(2048 - 7, 'x')}};
  Status st = NormalizeVisitorIdentity("", "", "", over, true, id);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "meta too large");

  // JSON has no form for NaN, and nlohmann would write it as null, so it has to be refused instead
  // of stored as another value.
  st = NormalizeVisitorIdentity("", "", "", json{{"n", std::nan("")}}, true, id);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "invalid meta");
}

TEST(NormalizeVisitorIdentity, EmptyIdentity) {
  VisitorIdentity id;
  // The name is empty once its tags are gone, and the metadata does not count because the flag
  // before the last argument is false.
  Status st = NormalizeVisitorIdentity("  ", "<p></p>", "", json{{"ignored", 1}}, false, id);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "empty identity");
  EXPECT_TRUE(IsEmptyIdentity(st));
  // A bad e-mail is an error of another kind, so a caller can pass over an empty identity and
  // still report the rest.
  EXPECT_FALSE(IsEmptyIdentity(NormalizeVisitorIdentity("", "", "bad", json(), false, id)));
  EXPECT_FALSE(IsEmptyIdentity(Status::Ok()));
}

TEST(IdentityVerifyMode, Normalize) {
  // Only known words for "off" switch the check off, after trimming and without regard to letter
  // case. An empty or unknown word such as "nope" gives "required", so a typing mistake leaves the
  // check on.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Optional", "off"}, {"FALSE", "off"},      {" off ", "off"},      {"0", "off"},
      {"no", "off"},       {"disabled", "off"},   {"yes", "required"},   {"", "required"},
      {"on", "required"},  {"required", "required"}, {"nope", "required"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizeIdentityVerifyMode(in), want) << in;
}

TEST(IdentityVerifyMode, FromWidgetConfig) {
  struct Case {
    std::string config;
    std::string want;
  };
  // The setting may be a string, a boolean or a number. False and 0 mean off, while null, an
  // object or a missing key fall back to "required".
  const std::vector<Case> cases = {
      {"", "required"},
      {R"({"identity_verify":"off"})", "off"},
      {R"({"identity_verify":"Optional"})", "off"},
      {R"({"identity_verify":false})", "off"},
      {R"({"identity_verify":0})", "off"},
      {R"({"identity_verify":true})", "required"},
      {R"({"identity_verify":1})", "required"},
      {R"({"identity_verify":null})", "required"},
      {R"({"identity_verify":{"x":1}})", "required"},
  };
  for (const auto& c : cases) EXPECT_EQ(IdentityVerifyModeFromWidgetConfig(WidgetConfigJSON(c.config)), c.want) << c.config;
  EXPECT_EQ(IdentityVerifyModeFromWidgetConfig(json()), "required") << "no settings";
  EXPECT_EQ(IdentityVerifyModeFromWidgetConfig(json::object()), "required") << "missing key";
}

TEST(IdentitySignature, KnownVectors) {
  // The line feed keeps the two parts apart. Without it, user "u1" with name "Ann" and user "u1A"
  // with name "nn" would sign the same text.
  EXPECT_EQ(IdentitySignMessage(" u1 ", " Ann "), "u1\nAnn");
  EXPECT_EQ(SignUserIdentity(kSecret, "u1", "Ann"), kHashU1Ann);
  EXPECT_EQ(SignUserIdentity(std::string("  ") + kSecret + "\n", " u1", "Ann  "), kHashU1Ann) << "all trimmed";
  EXPECT_EQ(SignUserIdentity(kSecret, "u1", ""), kHashU1NoName) << "empty name: message ends with the line feed";
  // Without a secret or a user id there is nothing to sign, and the empty result marks that.
  EXPECT_EQ(SignUserIdentity("", "u1", "Ann"), "");
  EXPECT_EQ(SignUserIdentity("   ", "u1", "Ann"), "");
  EXPECT_EQ(SignUserIdentity(kSecret, "  ", "Ann"), "");
}

TEST(IdentitySignature, Verify) {
  struct Case {
    const char* name;
    std::string secret, uid, user_name, hash;
    bool want;
  };
  const std::string h = kHashU1Ann;
  // The hash is compared whole, after trimming and without regard to letter case: 32 correct
  // digits are not enough and a 65th is too many. For the changed digit, the first 63 are kept and
  // the final 5 becomes 4.
  const std::vector<Case> cases = {
      {"right hash", kSecret, "u1", "Ann", h, true},
      {"upper case padded with blanks", kSecret, "u1", "Ann", "  " + Upper(h) + " \t", true},
      {"name with blanks around", kSecret, "u1", "  Ann ", h, true},
      {"other name", kSecret, "u1", "Anne", h, false},
      {"other user", kSecret, "u2", "Ann", h, false},
      {"other secret", "ffffffffffffffffffffffffffffffff", "u1", "Ann", h, false},
      {"one digit changed", kSecret, "u1", "Ann", h.substr(0, 63) + (h.back() == '5' ? "4" : "5"), false},
      {"truncated", kSecret, "u1", "Ann", h.substr(0, 32), false},
      {"too long", kSecret, "u1", "Ann", h + "0", false},
      {"empty hash", kSecret, "u1", "Ann", "", false},
      {"no secret", "", "u1", "Ann", h, false},
      {"no user id", kSecret, "", "Ann", h, false},
  };
  // The stored hash covers the name as well as the user id, so changing either one fails the
  // check.
  for (const auto& c : cases) EXPECT_EQ(VerifyUserIdentityHash(c.secret, c.uid, c.user_name, c.hash), c.want) << c.name;
}

TEST(ApplyIdentityVerification, Modes) {
  struct Case {
    const char* name;
    std::string uid, user_name, secret, hash, mode;
    std::string error;  // "" when accepted
    bool verified;
  };
  const std::string h = kHashU1Ann;
  // In required mode a user id needs both a name and a right hash, and a missing name is refused
  // even when the hash matches. In off mode the same hash check runs, but a failure only leaves
  // the identity unverified. The mode is passed unnormalized: "" acts as required and "FALSE" as
  // off.
  const std::vector<Case> cases = {
      {"required, right hash", "u1", "Ann", kSecret, h, "required", "", true},
      {"required, upper-case padded hash", "u1", "Ann", kSecret, " " + Upper(h) + " ", "", "", true},
      {"required, right hash but no name", "u1", "", kSecret, kHashU1NoName, "required", "identity_name_required",
       false},
      {"required, wrong hash", "u1", "Ann", kSecret, "deadbeef", "required", "identity_hash_invalid", false},
      {"required, no hash", "u1", "Ann", kSecret, "", "required", "identity_hash_required", false},
      {"required, blank hash counts as none", "u1", "Ann", kSecret, "   ", "required", "identity_hash_required",
       false},
      {"required, site without secret", "u1", "Ann", "", h, "required", "identity_hash_invalid", false},
      {"required, no user id needs no hash", "", "Ann", kSecret, "", "required", "", false},
      {"off, no hash: stored unverified", "u1", "Ann", kSecret, "", "off", "", false},
      {"off, wrong hash: stored unverified", "u1", "Ann", kSecret, "bad", "FALSE", "", false},
      {"off, right hash: verified", "u1", "Ann", kSecret, h, "off", "", true},
      {"off, no name and right empty-name hash", "u1", "", kSecret, kHashU1NoName, "off", "", true},
      {"off, site without secret", "u1", "Ann", "", h, "off", "", false},
  };
  for (const auto& c : cases) {
    VisitorIdentity id;
    id.user_id = c.uid;
    id.name = c.user_name;
    id.verified = true;  // a stale flag is always recomputed
    Status st = ApplyIdentityVerification(&id, c.secret, c.hash, c.mode);
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.error().message;
    } else {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.error().message, c.error) << c.name;
    }
    // Checked after refusals too: the flag set to true above must be cleared even when the call
    // returns an error.
    EXPECT_EQ(id.verified, c.verified) << c.name;
  }
  Status st = ApplyIdentityVerification(nullptr, kSecret, "", "off");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "invalid identity");
}

TEST(ApplyIdentityVerification, AfterNormalizeTheNameIsTrimmed) {
  VisitorIdentity id;
  // Both parts are trimmed here, so the signature over "u1\nAnn" matches although the input had
  // blanks around them.
  ASSERT_TRUE(NormalizeVisitorIdentity(" u1 ", "   Ann   ", "", json(), false, id).ok());
  ASSERT_TRUE(ApplyIdentityVerification(&id, kSecret, Upper(kHashU1Ann) + "  ", "required").ok());
  EXPECT_TRUE(id.verified);
}

TEST(BuildVisitorIdentityUpdate, WritesOnlyFieldsThatBringAValue) {
  const std::time_t now = 1700000000;
  // The metadata flag comes before the verified flag, and the visitor id is the first argument
  // here but the last one of the statement.
  VisitorIdentityUpdate u = BuildVisitorIdentityUpdate(7, "u1", "Ann", "a@shop.test", "{}", true, true, now);
  EXPECT_EQ(u.sql,
            "UPDATE qd_visitors SET external_user_id = ?, identity_verified = ?, name = ?, email = ?, meta_json = ?, "
            "last_seen_at = ? WHERE id = ?");
  // One argument for each placeholder, in the order of the columns: index 1 is the verified mark,
  // 5 the time and 6 the id. A new column would shift the later ones.
  ASSERT_EQ(u.args.size(), 7u);
  EXPECT_EQ(std::get<int64_t>(u.args[1].value()), 1);
  EXPECT_EQ(std::get<int64_t>(u.args[5].value()), now);
  EXPECT_EQ(std::get<int64_t>(u.args[6].value()), 7);

  // A verified flag without a user id is not a value to write, and neither is the time alone, so
  // no statement is built.
  u = BuildVisitorIdentityUpdate(7, "", "", "  ", "", false, true, now);
  EXPECT_EQ(u.sql, "") << "nothing to write";
  EXPECT_TRUE(u.args.empty());

  // The flag decides here, not the text: the metadata column is written although the text is
  // empty.
  u = BuildVisitorIdentityUpdate(7, "", "", "", "", true, false, now);
  EXPECT_EQ(u.sql, "UPDATE qd_visitors SET meta_json = ?, last_seen_at = ? WHERE id = ?") << "empty meta text given";
}

// The visitor columns as the chat tables hold them.
constexpr const char* kCreateVisitors =
    "CREATE TABLE qd_visitors ("
    " id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY, site_id BIGINT NOT NULL DEFAULT 0,"
    " visitor_token VARCHAR(64) NOT NULL DEFAULT '', external_user_id VARCHAR(64) NOT NULL DEFAULT '',"
    " identity_verified TINYINT NOT NULL DEFAULT 0, name VARCHAR(128) NOT NULL DEFAULT '',"
    " email VARCHAR(128) NOT NULL DEFAULT '', meta_json TEXT NULL, phone VARCHAR(32) NOT NULL DEFAULT '',"
    " ip_first VARCHAR(64) NOT NULL DEFAULT '', ip_last VARCHAR(64) NOT NULL DEFAULT '',"
    " ip_country VARCHAR(64) NOT NULL DEFAULT '', ip_region VARCHAR(64) NOT NULL DEFAULT '',"
    " ip_city VARCHAR(64) NOT NULL DEFAULT '', ip_country_code VARCHAR(8) NOT NULL DEFAULT '',"
    " ua_raw VARCHAR(512) NOT NULL DEFAULT '', browser VARCHAR(32) NOT NULL DEFAULT '',"
    " os VARCHAR(32) NOT NULL DEFAULT '', device_type VARCHAR(16) NOT NULL DEFAULT '',"
    " referrer VARCHAR(1024) NOT NULL DEFAULT '', landing_url VARCHAR(1024) NOT NULL DEFAULT '',"
    " utm_source VARCHAR(128) NOT NULL DEFAULT '', utm_medium VARCHAR(128) NOT NULL DEFAULT '',"
    " utm_campaign VARCHAR(128) NOT NULL DEFAULT '', visit_count INT NOT NULL DEFAULT 0,"
    " first_seen_at BIGINT NOT NULL DEFAULT 0, last_seen_at BIGINT NOT NULL DEFAULT 0,"
    " lead_level TINYINT NOT NULL DEFAULT 0, tags_json TEXT NULL, agent_notes TEXT NULL,"
    " lead_updated_at BIGINT NOT NULL DEFAULT 0, lead_updated_by BIGINT NOT NULL DEFAULT 0"
    ") DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci";

struct VisitorRow {
  std::string external_user_id, name, email, meta_json;
  // The stored mark is 0 or 1, so -1 shows that no row was read and cannot pass for an unverified
  // visitor.
  int64_t identity_verified = -1;
  int64_t last_seen_at = -1;
};

class VisitorIdentityDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::TestDatabase::Configured()) GTEST_SKIP() << testing::kNoTestDbMessage;
    tdb_ = testing::TestDatabase::Create();
    ASSERT_NE(tdb_, nullptr);
    auto db = tdb_->Open();
    ASSERT_TRUE(db.ok()) << db.error().message;
    db_ = *db;
    auto r = db_->Pool()->Exec(kCreateVisitors);
    ASSERT_TRUE(r.ok()) << r.error().message;
    // The row starts with a name, an e-mail and metadata, so a test can tell a kept value from an
    // overwritten one.
    auto id = db_->InsertPrepared(
        "INSERT INTO qd_visitors (site_id, visitor_token, name, email, meta_json, visit_count, first_seen_at,"
        " last_seen_at) VALUES (1, 'tok', 'Old', 'old@shop.test', '{\"k\":1}', 1, 100, 100)");
    ASSERT_TRUE(id.ok()) << id.error().message;
    visitor_ = *id;
  }
  void TearDown() override {
    if (db_) (void)db_->Close();
  }

  // Reads the row afresh at each call, so a result shows the state after the latest write. If the
  // read fails, the test is marked as failed and the defaults are returned.
  VisitorRow Row() {
    VisitorRow row;
    auto r = db_->GetRowPrepared(
        "SELECT external_user_id, identity_verified, name, email, meta_json, last_seen_at FROM qd_visitors WHERE id = ?",
        {visitor_});
    EXPECT_TRUE(r.ok() && r->has_value());
    if (!r.ok() || !r->has_value()) return row;
    // The first star opens the result and the second the optional row; both were checked just
    // above.
    const DbRow& m = **r;
    row.external_user_id = std::get<std::string>(m.at("external_user_id"));
    row.identity_verified = std::get<int64_t>(m.at("identity_verified"));
    row.name = std::get<std::string>(m.at("name"));
    row.email = std::get<std::string>(m.at("email"));
    row.meta_json = std::get<std::string>(m.at("meta_json"));
    row.last_seen_at = std::get<int64_t>(m.at("last_seen_at"));
    return row;
  }

  // The time the identities below are stored at.
  static constexpr int64_t kNow = 1700000000;

  // Cleans, verifies in `mode` and stores, as a widget request does.
  void Store(const std::string& uid, const std::string& name, const std::string& hash, const std::string& mode) {
    // The order matters: the signature is checked on the cleaned name, and the verified flag it
    // sets goes into the write. The ASSERTs here end only this helper, not the calling test.
    VisitorIdentity id;
    ASSERT_TRUE(NormalizeVisitorIdentity(uid, name, "", json(), false, id).ok());
    ASSERT_TRUE(ApplyIdentityVerification(&id, kSecret, hash, mode).ok());
    Status st = ApplyVisitorIdentity(*db_, visitor_, id, kNow);
    ASSERT_TRUE(st.ok()) << st.error().message;
  }

  // Starting point for the tests on losing the mark: user u1 with the signed name Ann, confirmed
  // as verified before the test goes on.
  void MarkVerified() {
    Store("u1", "Ann", kHashU1Ann, "required");
    ASSERT_EQ(Row().identity_verified, 1);
  }

  std::unique_ptr<testing::TestDatabase> tdb_;
  std::shared_ptr<Database> db_;
  int64_t visitor_ = 0;
};

TEST_F(VisitorIdentityDbTest, VerifiedIdentityIsStored) {
  Store("u1", "Ann", Upper(kHashU1Ann), "required");
  const VisitorRow row = Row();
  EXPECT_EQ(row.external_user_id, "u1");
  EXPECT_EQ(row.identity_verified, 1);
  EXPECT_EQ(row.name, "Ann");
  EXPECT_EQ(row.email, "old@shop.test") << "no e-mail given: kept";
  EXPECT_EQ(row.meta_json, "{\"k\":1}") << "no meta given: kept";
  EXPECT_EQ(row.last_seen_at, kNow);
}

TEST_F(VisitorIdentityDbTest, OffModeWithoutHashStoresUnverifiedAndWithHashVerified) {
  Store("u1", "Ann", "", "off");
  EXPECT_EQ(Row().identity_verified, 0);
  EXPECT_EQ(Row().external_user_id, "u1");
  Store("u1", "Ann", kHashU1Ann, "off");
  EXPECT_EQ(Row().identity_verified, 1);
  // Giving a user id rewrites the mark each time, so an earlier verification does not carry over
  // to a request without a hash.
  Store("u1", "Ann", "", "off");
  EXPECT_EQ(Row().identity_verified, 0) << "a user id without a right hash drops the mark";
}

TEST_F(VisitorIdentityDbTest, UnsignedNameChangeClearsTheMark) {
  // The second round starts from a verified row again, since MarkVerified restores both the name
  // and the mark.
  for (const std::string mode : {"required", "off"}) {
    MarkVerified();
    // With no user id, required mode asks for no hash, so this request is accepted. Clearing the
    // mark is then the job of the write, which has to compare the new name with the stored one.
    Store("", "Mallory", "", mode);
    const VisitorRow row = Row();
    EXPECT_EQ(row.name, "Mallory") << mode;
    EXPECT_EQ(row.identity_verified, 0) << mode << ": unsigned name must not stand under the verified mark";
    EXPECT_EQ(row.external_user_id, "u1") << mode;
  }
  Store("u1", "Ann", kHashU1Ann, "required");
  EXPECT_EQ(Row().identity_verified, 1) << "a right hash sets it again";
  EXPECT_EQ(Row().name, "Ann");
}

TEST_F(VisitorIdentityDbTest, NameChangeOfLetterCaseOnlyAlsoClearsTheMark) {
  MarkVerified();
  // The table's collation ignores letter case, so comparing the names with a plain = in SQL would
  // find "Ann" and "ann" equal and keep the mark. The comparison has to be exact.
  Store("", "ann", "", "required");
  EXPECT_EQ(Row().name, "ann");
  EXPECT_EQ(Row().identity_verified, 0);
}

TEST_F(VisitorIdentityDbTest, UnchangedNameOrOtherFieldsKeepTheMark) {
  MarkVerified();
  Store("", "Ann", "", "required");
  EXPECT_EQ(Row().identity_verified, 1) << "the same name is still the signed one";

  // The last flag says unverified, yet the mark stays, because neither a user id nor a name is
  // given and the signed pair is unchanged.
  Status st = ApplyVisitorIdentity(*db_, visitor_, "", "", "new@shop.test", R"({"plan":"gold"})", true, false, kNow);
  ASSERT_TRUE(st.ok()) << st.error().message;
  const VisitorRow row = Row();
  EXPECT_EQ(row.identity_verified, 1);
  EXPECT_EQ(row.email, "new@shop.test");
  EXPECT_EQ(row.meta_json, R"({"plan":"gold"})");
  EXPECT_EQ(row.name, "Ann");
}

TEST_F(VisitorIdentityDbTest, NothingToWriteRunsNoStatement) {
  // Sets a time that no other step uses, so a write of kNow would show up below.
  ASSERT_TRUE(db_->UpdatePrepared("UPDATE qd_visitors SET last_seen_at = 5 WHERE id = ?", {visitor_}).ok());
  // The name is a single blank, which counts as no value.
  Status st = ApplyVisitorIdentity(*db_, visitor_, "", " ", "", "", false, false, kNow);
  ASSERT_TRUE(st.ok()) << st.error().message;
  const VisitorRow row = Row();
  EXPECT_EQ(row.last_seen_at, 5);
  EXPECT_EQ(row.name, "Old");
  EXPECT_EQ(row.email, "old@shop.test");
}

TEST_F(VisitorIdentityDbTest, InvalidVisitorAndDatabaseErrors) {
  // The table still exists at this point, so the refusal comes from the visitor id 0 and not from
  // a failed statement.
  Status st = ApplyVisitorIdentity(*db_, 0, "u1", "Ann", "", "", false, true, kNow);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "invalid visitor");

  // Removing the table makes the next write fail. SetUp creates it again for each test, so the
  // others are not affected.
  ASSERT_TRUE(db_->Pool()->Exec("DROP TABLE qd_visitors").ok());
  st = ApplyVisitorIdentity(*db_, visitor_, "u1", "Ann", "", "", false, true, kNow);
  EXPECT_FALSE(st.ok()) << "a failed statement is reported";
}

}  // namespace
}  // namespace quendal
