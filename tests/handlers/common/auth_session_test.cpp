/*
 * Checks how login sessions are created, accepted, renewed and ended, mostly against a real
 * account database. A login writes three cookies and stores a digest of the token in the user's
 * row; a later request passes when its cookies still agree with that row. The fixture's Login
 * turns the answer's Set-Cookie lines into the Cookie header of the next request, and SetExpiry
 * moves the stored expiry so that no test has to wait. SetExpiry also leaves a marker in
 * updated_at, by which later checks tell whether the code under test wrote the row. The last two
 * tests run without the fixture and its database.
 */
#include "handlers/common/auth_session.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "services/account_test_env.h"

namespace quendal {
namespace {

using testing::AccountDb;
using testing::MakeRequest;
using testing::Now;
using testing::TempConfig;

// The Set-Cookie lines of an answer by cookie name.
std::map<std::string, std::string> SetCookies(const http::Response& w) {
  std::map<std::string, std::string> out;
  // A repeated cookie name overwrites the earlier line, so the size of the map counts distinct
  // names, not lines.
  for (const std::string& line : w.headers.Values("Set-Cookie")) out[line.substr(0, line.find('='))] = line;
  return out;
}

// The value of a Set-Cookie line.
std::string CookieValueOf(const std::string& line) {
  // The first '=' ends the name, so '=' padding at the end of a token stays in the value. For
  // "qd_uid=7; Path=/" eq is 6 and the ';' is at 8, which leaves the one character "7". An empty
  // line gives an empty value.
  const std::size_t eq = line.find('=');
  return line.substr(eq + 1, line.find(';') - eq - 1);
}

// The Max-Age of a Set-Cookie line, or -1.
int64_t MaxAgeOf(const std::string& line) {
  // "Max-Age=" is 8 characters long, and stoll stops at the first character that is no digit, so
  // "Max-Age=86400; HttpOnly" gives 86400.
  const std::size_t at = line.find("Max-Age=");
  return at == std::string::npos ? -1 : std::stoll(line.substr(at + 8));
}

class AuthSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.Load("secret");
    QUENDAL_ACCOUNT_DB_OR_SKIP(db_);
  }

  // Inserts the row directly with an empty password, since these tests start sessions by id and
  // never check a password. Role 1 is an administrator and 2 an ordinary user; status 0 is a
  // disabled account. A failed insert is recorded as a test failure and gives id 0.
  int64_t CreateUser(const std::string& name, int role = 2, int status = 1) {
    auto id = db_->db().InsertPrepared(
        "INSERT INTO qd_users (username, email, password, role, status) VALUES (?, ?, '', ?, ?)",
        {name, name + "@example.com", role, status});
    EXPECT_TRUE(id.ok()) << id.error().message;
    return id.ok() ? *id : 0;
  }

  // Logs the user in and gives the cookie header a browser would then send.
  std::string Login(int64_t id, const std::string& name, bool remember = false) {
    http::Request r = MakeRequest("POST", "/login");
    http::Response w;
    PerformLoginSession(db_->db(), w, r, id, name, remember);
    auto cookies = SetCookies(w);
    // Only name and value go back, as in a browser; the attributes are dropped. The token comes
    // first because tests cut it out with substr(9, 44): "qd_token=" is 9 characters and the token
    // 44.
    return "qd_token=" + CookieValueOf(cookies["qd_token"]) + "; qd_uid=" + std::to_string(id) +
           "; qd_uname=" + CookieValueOf(cookies["qd_uname"]);
  }

  // Sets updated_at to 1, a value no real clock gives now. A later check for 1 shows that the row
  // was not renewed, and any newer time shows that it was. The ASSERT leaves only this helper, so
  // a test goes on after a failure here.
  void SetExpiry(int64_t id, int64_t expire_at) {
    ASSERT_TRUE(db_->db().UpdatePrepared("UPDATE qd_users SET token_expire_at = ?, updated_at = 1 WHERE id = ?",
                                         {expire_at, id}).ok());
  }

  // A missing user gives an empty row instead of an error, so the failure shows up where a column
  // is read.
  DbRow User(int64_t id) {
    auto row = db_->Row("SELECT * FROM qd_users WHERE id = ?", {id});
    return row.value_or(DbRow{});
  }

  TempConfig config_;
  std::unique_ptr<AccountDb> db_;
};

// There is no conversion: a column held as another type makes std::get throw, which fails the test
// instead of comparing a wrong value.
int64_t Int(const DbRow& row, const char* col) { return std::get<int64_t>(row.at(col)); }
std::string Text(const DbRow& row, const char* col) { return std::get<std::string>(row.at(col)); }

TEST_F(AuthSessionTest, LoginStoresOnlyTheDigestAndWritesThreeCookies) {
  const int64_t id = CreateUser("alice");
  http::Request r = MakeRequest("POST", "/login");
  http::Response w;
  // Times are checked as a range between a reading before the login and one after it, because the
  // clock may tick in between.
  const int64_t before = Now();
  PerformLoginSession(db_->db(), w, r, id, "alice", false);

  auto cookies = SetCookies(w);
  ASSERT_EQ(cookies.size(), 3u);
  const std::string token = CookieValueOf(cookies["qd_token"]);
  // 44 characters are what padded base64 makes of 32 bytes: eleven groups of four, the last one
  // ending in a single '='.
  EXPECT_EQ(token.size(), 44u);
  EXPECT_EQ(cookies["qd_token"], "qd_token=" + token + "; Path=/; Max-Age=86400; HttpOnly; SameSite=Lax");
  EXPECT_EQ(cookies["qd_uid"], "qd_uid=" + std::to_string(id) + "; Path=/; Max-Age=86400; HttpOnly; SameSite=Lax");
  // The name cookie alone lacks HttpOnly, so scripts in the page can read it while the token and
  // the id stay hidden from them.
  EXPECT_EQ(cookies["qd_uname"], "qd_uname=alice; Path=/; Max-Age=86400; SameSite=Lax");

  const DbRow row = User(id);
  const std::string stored = Text(row, "login_token");
  EXPECT_EQ(stored, LoginTokenDigest(token));
  EXPECT_NE(stored, token);
  // 64 lowercase hex digits are a 32-byte digest. The comparison is exact, so the length and the
  // letter case are part of the stored format.
  EXPECT_EQ(stored.size(), 64u);
  EXPECT_EQ(stored.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_GE(Int(row, "token_expire_at"), before + 86400);
  EXPECT_LE(Int(row, "token_expire_at"), Now() + 86400);
  EXPECT_EQ(Text(row, "last_ip"), "203.0.113.7");
  EXPECT_GE(Int(row, "last_time"), before);
  EXPECT_GE(Int(row, "updated_at"), before);

  // The stored digest itself is no login.
  EXPECT_FALSE(GetSessionUser(db_->db(), MakeRequest("GET", "/user", "qd_token=" + stored + "; qd_uid=" + std::to_string(id) +
                                                              "; qd_uname=alice")));
  // The cookie's token is.
  auto login = GetSessionUser(db_->db(), MakeRequest("GET", "/user", Login(id, "alice")));
  // The Login call above replaced the token of the first login, so this session rests on the newer
  // one. ASSERT is needed because login is dereferenced next.
  ASSERT_TRUE(login);
  EXPECT_EQ(login->user.id, id);
  EXPECT_EQ(login->user.username, "alice");
  EXPECT_EQ(login->user.email, "alice@example.com");
  EXPECT_EQ(login->user.role, 2);
}

TEST_F(AuthSessionTest, LifetimesAndTheAgentRow) {
  const int64_t id = CreateUser("bob");
  struct Case {
    std::function<void(http::Response&, const http::Request&)> login;
    int64_t max_age;
  };
  // The lifetimes are 30 days (30 * 86400 = 2592000), 4 hours (4 * 3600 = 14400) and one day. The
  // longest comes first on purpose of the check below: each later login must bring the stored
  // expiry down, so keeping the larger of the old and new values would fail.
  const Case cases[] = {
      {[&](http::Response& w, const http::Request& r) { PerformLoginSession(db_->db(), w, r, id, "bob", true); }, 2592000},
      {[&](http::Response& w, const http::Request& r) { PerformLinkAutoLoginSession(db_->db(), w, r, id, "bob"); }, 14400},
      {[&](http::Response& w, const http::Request& r) { PerformLoginSession(db_->db(), w, r, id, "bob", false); }, 86400},
  };
  for (const Case& c : cases) {
    http::Response w;
    const int64_t before = Now();
    c.login(w, MakeRequest("POST", "/login"));
    // All cookies of one login must share a lifetime, which must also match the expiry in the row;
    // otherwise the browser and the server would disagree about when the login ends.
    for (const auto& [name, line] : SetCookies(w)) EXPECT_EQ(MaxAgeOf(line), c.max_age) << name;
    const int64_t expire_at = Int(User(id), "token_expire_at");
    EXPECT_GE(expire_at, before + c.max_age);
    EXPECT_LE(expire_at, Now() + c.max_age);
  }
  // Three logins, one agent row, named after the user.
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM qd_agents WHERE user_id = ?", {id}), 1);
  auto agent = db_->Row("SELECT display_name, created_at FROM qd_agents WHERE user_id = ?", {id});
  ASSERT_TRUE(agent.has_value());
  EXPECT_EQ(Text(*agent, "display_name"), "bob");
  EXPECT_GT(Int(*agent, "created_at"), 0);
}

TEST_F(AuthSessionTest, CookiesThatDoNotMakeALogin) {
  const int64_t id = CreateUser("carol");
  const int64_t disabled = CreateUser("dave", 2, 0);
  const std::string good = Login(id, "carol");
  const std::string token = good.substr(9, 44);
  const std::string dave_cookie = Login(disabled, "dave");
  const std::string uid = std::to_string(id);
  // Each string departs from a working cookie header in one respect, apart from the empty one and
  // that of the disabled account, so a refusal points at the rule that caused it.
  const std::string cases[] = {
      "",
      "qd_token=" + token + "; qd_uid=" + uid,                         // no qd_uname
      "qd_token=" + token + "; qd_uid=" + uid + "; qd_uname=",         // empty qd_uname
      "qd_token=" + token + "; qd_uid=0; qd_uname=carol",
      "qd_token=" + token + "; qd_uid=abc; qd_uname=carol",
      "qd_token=" + token + "; qd_uid=" + uid + "x; qd_uname=carol",
      "qd_token=" + token + "; qd_uid=" + uid + "; qd_uname=Carol",    // the name must match exactly
      "qd_token=" + token + "; qd_uid=" + uid + "; qd_uname=dave",
      "qd_token=x" + token.substr(1) + "; qd_uid=" + uid + "; qd_uname=carol",
      dave_cookie,                                                       // disabled account
  };
  for (const std::string& cookie : cases) {
    EXPECT_FALSE(GetSessionUser(db_->db(), MakeRequest("GET", "/user", cookie))) << cookie;
  }
  // The unchanged cookie still works after all those refusals, so a bad cookie sent under carol's
  // id does not clear her stored login.
  EXPECT_TRUE(GetSessionUser(db_->db(), MakeRequest("GET", "/user", good)));

  // A renamed user is logged out at the next request.
  db_->Exec("UPDATE qd_users SET username = 'caroline' WHERE id = " + uid);
  EXPECT_FALSE(GetSessionUser(db_->db(), MakeRequest("GET", "/user", good)));
}

TEST_F(AuthSessionTest, ExpiryIsInclusiveAndAnExpiredLoginIsCleared) {
  const int64_t id = CreateUser("erin");
  std::string cookie;

  // An expiry equal to the current second is still valid. Retried when the
  // clock ticks during the check; the seconds of time() may also read one
  // ahead in one call and behind in the next (seen in virtual machines),
  // which ends that attempt's login, so each attempt logs in afresh. A check
  // that refused the equal second would fail every attempt.
  bool checked = false;
  for (int attempt = 0; attempt < 8 && !checked; ++attempt) {
    cookie = Login(id, "erin");
    const int64_t now = Now();
    SetExpiry(id, now);
    auto login = GetSessionUser(db_->db(), MakeRequest("GET", "/user", cookie));
    // The attempt counts only if the second stayed the same throughout and the login was found.
    // Any other outcome proves nothing about the equal second and leads to a new attempt.
    if (Now() != now || !login) continue;
    checked = true;
    EXPECT_EQ(login->meta.expire_at, now);
  }
  EXPECT_TRUE(checked);

  // One second in the past is enough to end the login. The check that refuses it also clears the
  // row, as the next lines show.
  SetExpiry(id, Now() - 1);
  EXPECT_FALSE(GetSessionUser(db_->db(), MakeRequest("GET", "/user", cookie)));
  const DbRow row = User(id);
  // The token must be emptied along with the expiry. An expiry of 0 means that a login never
  // expires, so a row with the old digest and 0 would turn an expired login into an endless one.
  EXPECT_EQ(Text(row, "login_token"), "");
  EXPECT_EQ(Int(row, "token_expire_at"), 0);
  EXPECT_FALSE(GetSessionUser(db_->db(), MakeRequest("GET", "/user", cookie)));
}

// Runs a hook after every GetRowPrepared of the wrapped database: a second
// request acting between the read and the write of the first.
class InterleavingDatabase : public Database {
 public:
  InterleavingDatabase(std::shared_ptr<Database> inner, std::function<void()> after_read)
      : inner_(std::move(inner)), after_read_(std::move(after_read)) {}
  // Leaves the wrapped database open, because the fixture goes on using it after the wrapper is
  // gone.
  Status Close() override { return Status::Ok(); }
  Result<int64_t> DeletePrepared(std::string_view sql, const DbArgs& args) override {
    return inner_->DeletePrepared(sql, args);
  }
  Result<std::vector<DbRow>> GetAllPrepared(std::string_view sql, const DbArgs& args) override {
    return inner_->GetAllPrepared(sql, args);
  }
  std::shared_ptr<DbPool> Pool() override { return inner_->Pool(); }
  Result<std::optional<DbValue>> GetOnePrepared(std::string_view sql, const DbArgs& args) override {
    return inner_->GetOnePrepared(sql, args);
  }
  Result<std::optional<DbRow>> GetRowPrepared(std::string_view sql, const DbArgs& args) override {
    // The row is read before the hook runs and returned afterwards, so the caller decides on data
    // that the hook has already made out of date.
    auto r = inner_->GetRowPrepared(sql, args);
    // exchange empties the member before the call, so the hook runs after the first row read only.
    // Later reads, even from within the hook, pass straight through.
    if (after_read_) std::exchange(after_read_, nullptr)();
    return r;
  }
  Result<int64_t> InsertPrepared(std::string_view sql, const DbArgs& args) override {
    return inner_->InsertPrepared(sql, args);
  }
  Result<int64_t> UpdatePrepared(std::string_view sql, const DbArgs& args) override {
    return inner_->UpdatePrepared(sql, args);
  }

 private:
  std::shared_ptr<Database> inner_;
  std::function<void()> after_read_;
};

TEST_F(AuthSessionTest, ClearingAnExpiredLoginSparesAFreshOne) {
  const int64_t id = CreateUser("frank");
  const std::string stale = Login(id, "frank");
  SetExpiry(id, Now() - 10);

  // While the stale browser's check runs, the user logs in elsewhere.
  std::string fresh;
  // The hook logs in through the fixture's database, not through this wrapper. GetSessionUser
  // reads the expired row, the hook then stores a new digest and expiry, and the clearing that
  // follows must leave them alone. Clearing by user id alone would end the new login too.
  InterleavingDatabase interleaving(db_->shared(), [&] { fresh = Login(id, "frank"); });
  EXPECT_FALSE(GetSessionUser(interleaving, MakeRequest("GET", "/user", stale)));

  // Shows that the hook ran. Without it the test could pass with no second login having happened.
  ASSERT_FALSE(fresh.empty());
  EXPECT_TRUE(GetSessionUser(db_->db(), MakeRequest("GET", "/user", fresh)));
  EXPECT_EQ(Text(User(id), "login_token"), LoginTokenDigest(fresh.substr(9, 44)));
}

TEST_F(AuthSessionTest, ASecondLoginEndsTheFirst) {
  const int64_t id = CreateUser("gina");
  const std::string first = Login(id, "gina");
  // A user's row holds one login_token, so the second login overwrites the digest that the first
  // cookie needs.
  const std::string second = Login(id, "gina");
  EXPECT_FALSE(GetSessionUser(db_->db(), MakeRequest("GET", "/user", first)));
  EXPECT_TRUE(GetSessionUser(db_->db(), MakeRequest("GET", "/user", second)));

  // The replaced token cannot extend the newer login.
  SetExpiry(id, Now() + 600);
  http::Response w;
  // With 600 seconds left a renewal would be due, so the token is the reason for leaving the row
  // alone. The marker 1 in updated_at shows that no renewal was written.
  RenewAuthSession(db_->db(), &w, MakeRequest("GET", "/user"), id, "gina", first.substr(9, 44), Now() + 600);
  EXPECT_EQ(Int(User(id), "updated_at"), 1);
  EXPECT_LE(Int(User(id), "token_expire_at"), Now() + 600);

  // Takes just the user id, no token, so it ends whichever login is current.
  ClearServerSession(db_->db(), id);
  EXPECT_FALSE(GetSessionUser(db_->db(), MakeRequest("GET", "/user", second)));
}

TEST_F(AuthSessionTest, GuardsRenewOnlyInTheLastHour) {
  const int64_t id = CreateUser("hank");
  const std::string cookie = Login(id, "hank");
  struct Case {
    const char* name;
    int64_t left;  // seconds until expiry; 0: never expires
    int64_t min_age, max_age;  // re-sent Max-Age; -1: no cookies
    bool moves_expiry;
  };
  // With more than an hour left the cookies are sent again with the remaining time, at most 30
  // days: 40 days left still gives 2592000. The row stays as it is. From exactly 3600 seconds
  // downwards the login gets a full day from now, in the cookies and in the row. The lower bound
  // 7199 allows for one tick of the clock.
  const Case cases[] = {
      {"two hours left", 7200, 7199, 7200, false},
      {"forty days left", 40 * 86400, 2592000, 2592000, false},
      {"thirty minutes left", 1800, 86400, 86400, true},
      {"exactly one hour left", 3600, 86400, 86400, true},
      {"no expiry", 0, -1, -1, false},
  };
  for (const Case& c : cases) {
    const int64_t expire_at = c.left == 0 ? 0 : Now() + c.left;
    // All cases use the one login made above; only its expiry changes. This works because a
    // renewal keeps the token.
    SetExpiry(id, expire_at);
    http::Request r = MakeRequest("GET", "/user/sites", cookie);
    http::Response w;
    SessionUser user;
    const int64_t before = Now();
    ASSERT_TRUE(RequireLogin(db_->db(), w, r, user)) << c.name;
    EXPECT_EQ(user.id, id);
    auto cookies = SetCookies(w);
    if (c.min_age < 0) {
      EXPECT_TRUE(cookies.empty()) << c.name;
    } else {
      ASSERT_EQ(cookies.size(), 3u) << c.name;
      for (const auto& [name, line] : cookies) {
        EXPECT_GE(MaxAgeOf(line), c.min_age) << c.name << " " << name;
        EXPECT_LE(MaxAgeOf(line), c.max_age) << c.name << " " << name;
      }
      // The token is sent again unchanged, also when the expiry moves. A new token here would make
      // the next case fail with the old cookie.
      EXPECT_EQ(CookieValueOf(cookies["qd_token"]), cookie.substr(9, 44)) << c.name;
    }
    const DbRow row = User(id);
    if (c.moves_expiry) {
      EXPECT_GE(Int(row, "token_expire_at"), before + 86400) << c.name;
      EXPECT_LE(Int(row, "token_expire_at"), Now() + 86400) << c.name;
      EXPECT_GE(Int(row, "updated_at"), before) << c.name;
    } else {
      EXPECT_EQ(Int(row, "token_expire_at"), expire_at) << c.name;
      EXPECT_EQ(Int(row, "updated_at"), 1) << c.name;
    }
  }
}

TEST_F(AuthSessionTest, RequireLoginAnswersAnonymousRequests) {
  const int64_t disabled = CreateUser("ivan", 2, 0);
  const std::string cookie = Login(disabled, "ivan");
  const std::string kUnauthorized = "{\"message\":\"handlers.http.unauthorized\",\"success\":false}\n";

  // Paths under /api/ get a 401 with a JSON body. The page path further down gets a redirect for
  // the same cookie, which belongs to a disabled account.
  for (const char* target : {"/api/user/sites", "/api/x?y=1"}) {
    http::Response w;
    SessionUser user;
    EXPECT_FALSE(RequireLogin(db_->db(), w, MakeRequest("GET", target, cookie), user));
    EXPECT_EQ(w.status, 401) << target;
    EXPECT_EQ(w.body, kUnauthorized) << target;
  }
  {
    http::Response w;
    SessionUser user;
    EXPECT_FALSE(RequireLogin(db_->db(), w, MakeRequest("GET", "/user/sites?a=1", cookie), user));
    EXPECT_EQ(w.status, 302);
    // The wanted target is percent-encoded as a whole, so its own '?' and '=' cannot be taken for
    // parts of the login page's query.
    EXPECT_EQ(w.headers.Get("Location"), "/login?redirect=%2Fuser%2Fsites%3Fa%3D1");
  }
  {
    http::Request r = MakeRequest("GET", "/user/sites");
    // The same kind of page path as above, but this header alone turns the redirect into the 401
    // answer.
    r.headers.Set("X-Requested-With", "XMLHttpRequest");
    http::Response w;
    SessionUser user;
    EXPECT_FALSE(RequireLogin(db_->db(), w, r, user));
    EXPECT_EQ(w.status, 401);
    EXPECT_EQ(w.body, kUnauthorized);
  }
}

TEST_F(AuthSessionTest, AdminGuards) {
  const int64_t admin = CreateUser("root_user", 1);
  const int64_t user_id = CreateUser("jane", 2);
  const std::string admin_cookie = Login(admin, "root_user");
  const std::string user_cookie = Login(user_id, "jane");

  {  // RequireAdmin: a user gets 403 plain text and no renewal
    // 600 seconds lie inside the last hour, where RequireLogin would renew. Without this the
    // missing cookies would prove nothing.
    SetExpiry(user_id, Now() + 600);
    http::Response w;
    SessionUser u;
    EXPECT_FALSE(RequireAdmin(db_->db(), w, MakeRequest("GET", "/admin", user_cookie), u));
    EXPECT_EQ(w.status, 403);
    EXPECT_EQ(w.headers.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.body, "handlers.admin.forbidden\n");
    EXPECT_TRUE(SetCookies(w).empty());
    EXPECT_EQ(Int(User(user_id), "updated_at"), 1);
  }
  {  // RequireAdmin: anonymous is redirected even when it asks for JSON
    http::Request r = MakeRequest("GET", "/admin/users?page=2");
    r.headers.Set("Accept", "application/json");
    http::Response w;
    SessionUser u;
    EXPECT_FALSE(RequireAdmin(db_->db(), w, r, u));
    EXPECT_EQ(w.status, 302);
    EXPECT_EQ(w.headers.Get("Location"), "/login?redirect=%2Fadmin%2Fusers%3Fpage%3D2");
  }
  {  // RequireAdmin: an administrator goes on, renewed
    // The 600 seconds left must grow beyond an hour, which only a renewal can do.
    SetExpiry(admin, Now() + 600);
    http::Response w;
    SessionUser u;
    EXPECT_TRUE(RequireAdmin(db_->db(), w, MakeRequest("GET", "/admin", admin_cookie), u));
    EXPECT_EQ(u.id, admin);
    EXPECT_EQ(u.role, 1);
    EXPECT_EQ(SetCookies(w).size(), 3u);
    EXPECT_GT(Int(User(admin), "token_expire_at"), Now() + 3600);
  }
  {  // RequireAdminJSON: 401, 403 JSON, and an administrator without renewal
    http::Response anon;
    SessionUser u;
    EXPECT_FALSE(RequireAdminJSON(db_->db(), anon, MakeRequest("GET", "/admin/api/x"), u));
    EXPECT_EQ(anon.status, 401);
    EXPECT_EQ(anon.body, "{\"message\":\"handlers.http.unauthorized\",\"success\":false}\n");

    http::Response forbidden;
    // Jane's login is still valid, with its expiry set to 600 seconds ahead in the first block, so
    // she is known but lacks the role: 403, where the anonymous request got 401.
    EXPECT_FALSE(RequireAdminJSON(db_->db(), forbidden, MakeRequest("GET", "/admin/api/x", user_cookie), u));
    EXPECT_EQ(forbidden.status, 403);
    EXPECT_EQ(forbidden.headers.Get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(forbidden.body, "{\"message\":\"handlers.admin.forbidden\",\"success\":false}\n");

    // The same remaining time made RequireAdmin renew above. Here neither cookies nor the row may
    // change.
    SetExpiry(admin, Now() + 600);
    http::Response ok;
    EXPECT_TRUE(RequireAdminJSON(db_->db(), ok, MakeRequest("GET", "/admin/api/x", admin_cookie), u));
    EXPECT_EQ(u.id, admin);
    EXPECT_TRUE(SetCookies(ok).empty());
    EXPECT_EQ(Int(User(admin), "updated_at"), 1);
  }
}

TEST_F(AuthSessionTest, LoadSessionUserByID) {
  const int64_t active = CreateUser("kim");
  const int64_t disabled = CreateUser("lee", 2, 0);
  // Neither user has logged in, so the lookup depends on the id and the account's status, not on a
  // session.
  auto u = LoadSessionUserByID(db_->db(), active);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->username, "kim");
  EXPECT_FALSE(LoadSessionUserByID(db_->db(), disabled));
  EXPECT_FALSE(LoadSessionUserByID(db_->db(), 0));
  EXPECT_FALSE(LoadSessionUserByID(db_->db(), active + 100));
}

// ---- Without a database ----

TEST(AuthSessionNoDb, AFailingDatabaseIsNoLogin) {
  testing::FailingDatabase db;
  // None of the three cookies is missing or empty. The /api/ path makes RequireLogin answer 401
  // instead of redirecting.
  const http::Request r = MakeRequest("GET", "/api/auth/ping", "qd_token=abc; qd_uid=1; qd_uname=x");
  EXPECT_FALSE(GetSessionUser(db, r));
  EXPECT_FALSE(LoadSessionUserByID(db, 1));
  http::Response w;
  SessionUser u;
  // A database error counts as not logged in: the guard refuses the request and does not let it
  // through.
  EXPECT_FALSE(RequireLogin(db, w, r, u));
  EXPECT_EQ(w.status, 401);
}

TEST(AuthCookies, SecureBehindATLSProxyAndTokenForm) {
  struct Case {
    bool tls;
    const char* proto;
    bool secure;
  };
  // The header value is trimmed and compared without regard to case, so "  HTTPS " counts as
  // secure. A list such as "https, http" does not match, even though its first entry is https.
  const Case cases[] = {{false, "", false}, {true, "", true}, {false, "  HTTPS ", true}, {false, "http", false},
                        {false, "https, http", false}};
  for (const Case& c : cases) {
    http::Request r = MakeRequest("GET", "/");
    r.tls = c.tls;
    // An empty string stands for no header at all, so those two cases depend on r.tls alone.
    if (*c.proto) r.headers.Set("X-Forwarded-Proto", c.proto);
    EXPECT_EQ(CookieSecure(r), c.secure) << c.proto;
    http::Response w;
    SetAuthCookies(w, r, 5, "bo b", "tok", 60);
    for (const auto& [name, line] : SetCookies(w)) {
      EXPECT_EQ(line.find("; Secure") != std::string::npos, c.secure) << name << " " << c.proto;
    }
  }

  // Several tokens are drawn because one might happen not to contain the characters in question.
  // The alphabet has '-' and '_' in place of '+' and '/', so a token needs no escaping in a
  // cookie.
  for (int i = 0; i < 20; ++i) {
    Result<std::string> t = GenerateToken();
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->size(), 44u);
    EXPECT_EQ(t->back(), '=');
    EXPECT_EQ(t->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_="),
              std::string::npos);
  }
  EXPECT_NE(*GenerateToken(), *GenerateToken());
  // This is the well-known SHA-256 result for "abc", so the digest is plain and unsalted. Another
  // digest would no longer match the values already stored, ending those logins.
  EXPECT_EQ(LoginTokenDigest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace quendal
