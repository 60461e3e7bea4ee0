/*
 * Serves the account forms by method: a GET builds a JSON object and hands it to a template, a
 * POST runs its checks in a fixed order and stops at the first that fails. Login and registration
 * refusals mostly travel as a short code in the query, which the matching GET turns into text,
 * while the password page shows its result in the same response. The live config decides on each
 * request whether the local forms or the sign-on flow answer. Failed logins are counted in a
 * process-wide throttle.
 */
#include "handlers/account/account_pages.h"

#include <algorithm>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "config/config.h"
#include "handlers/common/auth_session.h"
#include "handlers/account/oauth.h"
#include "handlers/account/oauth_page_data.h"
#include "handlers/common/page_render.h"
#include "handlers/common/reply.h"
#include "handlers/common/route_deps.h"
#include "infra/db/database.h"
#include "infra/i18n/translate.h"
#include "platform/log.h"
#include "platform/text/unicode_space.h"
#include "platform/http/url.h"
#include "services/accounts/captcha.h"
#include "services/accounts/local_accounts.h"
#include "services/accounts/login_throttle.h"
#include "services/accounts/password.h"

namespace quendal {
namespace {

int64_t NowUnix() { return static_cast<int64_t>(std::time(nullptr)); }

std::string Trimmed(std::string_view s) { return std::string(text::TrimSpace(s)); }

// The switch counts only while sign-on is ready; otherwise the local form stays open, so a
// half-configured provider cannot leave users without a way in. The null test must come first, as
// the later terms dereference config.
bool LocalLoginOff(const Config* config) {
  return config != nullptr && config->OAuth2Ready() != nullptr && DisableLocalLoginEffective(config->oauth2);
}

// Same rule as LocalLoginOff with a switch of its own, so login and registration can be closed
// independently.
bool LocalRegisterOff(const Config* config) {
  return config != nullptr && config->OAuth2Ready() != nullptr && DisableLocalRegisterEffective(config->oauth2);
}

// Form parsing keeps its error in the form itself, so the POST paths ask here before they rely on
// any field.
bool FormBroken(const http::Request& r) { return !r.Form().error.empty(); }

void Render(Database& db, const http::Request& r, http::Response& w, std::string_view name, std::string_view title,
            std::string_view page, nlohmann::json data) {
  TemplateData td = BaseTemplateData(db, r, title, page, std::move(data));
  RenderHTML(w, name, td);
}

// ---- Login ----

void ShowLogin(http::Request& r, http::Response& w, Database& db) {
  ConfigPtr config = GetConfig();
  const OAuthLoginErr oauth_err = OAuthLoginErrKey(r);
  nlohmann::json data = nlohmann::json::object();
  if (LocalLoginOff(config.get())) {
    // Sign-on starts only when the query carries no sign-on error. A failed callback returns to
    // this page with one, and starting again at once would send the browser round in a loop
    // without showing the message.
    if (!oauth_err.found) {
      StartOAuthAuthorization(w, r, "login");
      return;
    }
    data["Err"] = oauth_err.text;
    data["SSOLoginOnly"] = true;
    Render(db, r, w, "public/login.html", T("login_title"), "login", std::move(data));
    return;
  }

  const std::string err = r.QueryValue("err");
  if (err == "1") {
    data["Err"] = T("error_login_failed");
  } else if (err == "captcha") {
    data["Err"] = T("error_captcha_invalid");
  } else if (err == "throttled") {
    // The wait is in minutes and comes from the query, so anyone can edit it; values below 1 are
    // shown as 1.
    data["Err"] = Tf("error_login_throttled", std::max<int64_t>(1, ParseWholeInt(r.QueryValue("wait"))));
  }
  // Written after the form's own codes, so a sign-on error replaces their text when both apply.
  if (oauth_err.found) data["Err"] = oauth_err.text;
  if (r.QueryValue("ok") == "1") data["Ok"] = T("register_ok");
  if (std::string target = SafeRedirect(r.QueryValue("redirect")); !target.empty()) {
    data["LoginRedirect"] = target;
  }
  AppendOAuthHybridLoginData(data, config.get());
  AppendOAuthSessionProbe(db, data, config.get(), r);
  Render(db, r, w, "public/login.html", T("login_title"), "login", std::move(data));
}

// Checks run in this order: local login allowed, form readable, captcha, throttle, password. Only
// a failed password check is recorded in the throttle; the refusals before it leave the counters
// alone.
void PostLogin(http::Request& r, http::Response& w, Database& db) {
  const bool ajax = IsAjaxRequest(r);
  // One refusal in two shapes: AJAX callers get the translated text as JSON, a plain form post is
  // redirected to an address whose err code ShowLogin translates.
  auto refuse = [&](std::string_view key, const std::string& location) {
    if (ajax) {
      WriteLoginJSON(w, false, T(key), "");
    } else {
      http::Redirect(r, w, location, 302);
    }
  };

  if (LocalLoginOff(GetConfig().get())) {
    refuse("error_login_failed", "/login?err=oauth_failed");
    return;
  }
  if (FormBroken(r)) {
    if (ajax) {
      WriteLoginJSON(w, false, T("error_invalid_request"), "");
    } else {
      http::PlainError(w, "bad request", 400);
    }
    return;
  }
  // Worked out before the captcha check so that a captcha refusal can carry the target back to the
  // login page. It is escaped there, so an "&" inside the target cannot start a new parameter.
  const std::string target = SafeRedirect(r.FormValue("redirect"));
  if (!VerifyAuthCaptcha(r)) {
    std::string location = "/login?err=captcha";
    if (!target.empty()) location += "&redirect=" + http::QueryEscape(target);
    refuse("error_captcha_invalid", location);
    return;
  }

  const std::string login_name = Trimmed(r.FormValue("username"));
  Result<std::optional<LoginAccount>> found = FindActiveLoginAccount(db, login_name);
  if (!found.ok()) log::Info("[login] account lookup: " + found.error().message);
  // A failed lookup and an unknown name both end as an empty account and get the same answer as a
  // wrong password; only the log tells them apart. The value is moved out of found, so found must
  // not be read after this.
  const std::optional<LoginAccount> account = found.ok() ? std::move(*found) : std::nullopt;
  // Failures count against the account whichever of its names was typed;
  // an unknown name counts as an account of its own.
  const std::string throttle_key =
      account ? "id:" + std::to_string(account->id) : "name:" + LowerASCII(login_name);
  const std::string client_ip = GetClientIP(r);
  LoginThrottle& throttle = ProcessLoginThrottle();
  // Asked before the password is checked, so a caller who still has to wait is refused even with
  // the right password.
  if (const int64_t wait = throttle.WaitSeconds(throttle_key, client_ip, NowUnix()); wait > 0) {
    // Rounds up to whole minutes: 60 seconds give (60 + 59) / 60 = 1, 61 seconds give 2, and a
    // wait of 1 second still shows as 1 rather than 0.
    const int64_t minutes = (wait + 59) / 60;
    if (ajax) {
      WriteLoginJSON(w, false, Tf("error_login_throttled", minutes), "");
    } else {
      http::Redirect(r, w, "/login?err=throttled&wait=" + std::to_string(minutes), 302);
    }
    return;
  }
  const std::string password = r.FormValue("password");
  bool accepted = false;
  if (account) {
    accepted = VerifyPassword(password, account->password_hash);
  } else {
    // With no account there is no stored hash to compare, so accepted stays false and the attempt
    // is recorded under the typed name like any other failure.
    SpendPasswordCheck(password);
  }
  if (!accepted) {
    throttle.RecordFailure(throttle_key, client_ip, NowUnix());
    refuse("error_login_failed", "/login?err=1");
    return;
  }
  // Success is recorded by key alone, without the client address that RecordFailure also takes.
  throttle.RecordSuccess(throttle_key);

  const std::string remember = r.FormValue("remember");
  // Dereferencing account is sound here because accepted can only become true in the branch where
  // account is set. The remember box counts as ticked for "on" or "1".
  PerformLoginSession(db, w, r, account->id, account->username, remember == "on" || remember == "1");
  const std::string destination =
      !target.empty() ? target : (account->role == kRoleAdministrator ? "/admin" : "/user");
  if (ajax) {
    WriteLoginJSON(w, true, "", destination);
  } else {
    http::Redirect(r, w, destination, 302);
  }
}

// ---- Registration ----

// The text shown for a refusal code of the registration form; "" for codes
// that show nothing ("invalid", "db" and unknown ones).
std::string RegisterErrText(std::string_view code) {
  if (code == "user") return T("error_username_rule");
  if (code == "email") return T("error_email_invalid");
  if (code == "taken") return T("error_username_taken");
  if (code == "emailtaken") return T("error_email_taken");
  if (code == "pwdlen") return T("error_password_short");
  if (code == "pwdlong") return T("error_password_long");
  if (code == "pwdweak") return T("error_password_weak");
  if (code == "captcha") return T("error_captcha_invalid");
  if (code == "disabled") return T("error_register_disabled");
  return {};
}

// Shared by the GET page and by the POST that re-shows the form, so both get the same sign-on data
// next to whatever the caller already put into data.
void RenderRegister(http::Request& r, http::Response& w, Database& db, const Config* config, nlohmann::json data) {
  AppendOAuthHybridRegisterData(data, config);
  AppendOAuthSessionProbe(db, data, config, r);
  Render(db, r, w, "public/register.html", T("register_title"), "register", std::move(data));
}

void ShowRegister(http::Request& r, http::Response& w, Database& db) {
  ConfigPtr config = GetConfig();
  const OAuthLoginErr oauth_err = OAuthLoginErrKey(r);
  nlohmann::json data = nlohmann::json::object();
  if (LocalRegisterOff(config.get())) {
    if (!oauth_err.found) {
      // Registration uses the "login" intent too: the callback finds or creates the account, so it
      // needs no separate one.
      StartOAuthAuthorization(w, r, "login");
      return;
    }
    data["Err"] = oauth_err.text;
    data["SSORegisterOnly"] = true;
    Render(db, r, w, "public/register.html", T("register_title"), "register", std::move(data));
    return;
  }
  if (std::string text = RegisterErrText(r.QueryValue("err")); !text.empty()) data["Err"] = text;
  if (oauth_err.found) data["Err"] = oauth_err.text;
  RenderRegister(r, w, db, config.get(), std::move(data));
}

// The checks that need no database come first, then the two lookups, then hashing and the insert.
// Nearly every refusal is a redirect with a code for RegisterErrText; too long or too weak
// passwords instead render the form directly.
void PostRegister(http::Request& r, http::Response& w, Database& db) {
  auto refuse = [&](std::string_view code) { http::Redirect(r, w, "/register?err=" + std::string(code), 302); };
  ConfigPtr config = GetConfig();
  // RegisterErrText has no text for this code; ShowRegister can get one only through
  // OAuthLoginErrKey.
  if (LocalRegisterOff(config.get())) return refuse("oauth_failed");
  if (config && !config->app.IsRegisterEnabled()) return refuse("disabled");
  if (FormBroken(r)) return refuse("invalid");
  if (!VerifyAuthCaptcha(r)) return refuse("captcha");

  const std::string username = Trimmed(r.FormValue("username"));
  const std::string email = LowerASCII(Trimmed(r.FormValue("email")));
  const std::string password = r.FormValue("password");
  if (!ValidRegisterUsername(username)) return refuse("user");
  if (!ValidRegisterEmail(email)) return refuse("email");
  // Too short and not repeated correctly share one code. Too long and too weak are left for later,
  // because they re-show the form instead of redirecting.
  if (PasswordPolicyBreak(password) == PasswordRuleBreak::kTooShort || password != r.FormValue("password2")) {
    return refuse("pwdlen");
  }
  // A lookup that fails is a fault, not a free name: the form says so.
  Result<bool> name_taken = UsernameTaken(db, username);
  if (!name_taken.ok()) {
    log::Info("[register] " + name_taken.error().message);
    return refuse("db");
  }
  if (*name_taken) return refuse("taken");
  Result<bool> email_taken = EmailTaken(db, email);
  if (!email_taken.ok()) {
    log::Info("[register] " + email_taken.error().message);
    return refuse("db");
  }
  if (*email_taken) return refuse("emailtaken");

  // A password the policy refuses goes back to the form with its message;
  // the name and address stay filled in.
  const PasswordRuleBreak rule = PasswordPolicyBreak(password);
  if (rule == PasswordRuleBreak::kTooLong || rule == PasswordRuleBreak::kTooWeak) {
    const std::string_view code = rule == PasswordRuleBreak::kTooLong ? "pwdlong" : "pwdweak";
    // Rendering in place keeps the typed name and address, which a redirect would lose. The
    // password is not put into data, so it has to be typed again.
    nlohmann::json data = {{"Err", RegisterErrText(code)}, {"FormUsername", username}, {"FormEmail", email}};
    RenderRegister(r, w, db, config.get(), std::move(data));
    return;
  }
  Result<std::string> hash = HashPassword(password);
  if (!hash.ok()) {
    log::Info("[register] " + hash.error().message);
    return refuse("db");
  }

  // One reading of the clock serves both building and inserting the account, so the two steps
  // cannot disagree about the time.
  const int64_t now = NowUnix();
  // The hash is moved in rather than copied, so hash holds no usable value afterwards. Without a
  // config the site limit falls back to 0.
  TrialAccountInput input{.username = username,
                          .email = email,
                          .password_hash = std::move(hash).value(),
                          .client_ip = GetClientIP(r),
                          .default_max_sites = config ? config->quota.default_max_sites : 0};
  const NewTrialAccount account = BuildTrialAccount(db, std::move(input), now);
  if (Result<int64_t> id = InsertTrialAccount(db, account, now); !id.ok()) {
    log::Info("[register] " + id.error().message);
    return refuse("db");
  }
  http::Redirect(r, w, "/login?ok=1", 302);
}

// ---- Password change ----

// The message of the policy rule a new password breaks.
std::string PasswordRuleText(PasswordRuleBreak rule) {
  // kNone gives an empty text; ChangePassword calls this only for a broken rule. The too-short
  // message has a key of its own, since registration's "pwdlen" text also has to cover a wrong
  // repeat.
  switch (rule) {
    case PasswordRuleBreak::kTooShort:
      return T("error_password_too_short");
    case PasswordRuleBreak::kTooLong:
      return T("error_password_long");
    case PasswordRuleBreak::kTooWeak:
      return T("error_password_weak");
    case PasswordRuleBreak::kNone:
      break;
  }
  return {};
}

// Changes the password from the form; gives the page's Err or Ok text.
void ChangePassword(Database& db, http::Response& w, const http::Request& r, const SessionUser& user,
                    nlohmann::json& data) {
  // Nothing is written until the old password, the repeat and the policy have all passed. Each
  // early return leaves one Err text in data and the stored hash untouched.
  if (FormBroken(r)) {
    data["Err"] = T("handlers.err_bad_request");
    return;
  }
  const std::string old_password = r.FormValue("old_password");
  const std::string new_password = r.FormValue("new_password");
  Result<std::optional<std::string>> stored = ReadPasswordHash(db, user.id);
  // The order matters: the first * opens the Result and the second the optional, so both must be
  // tested before VerifyPassword. A failed read or a missing hash is answered like a wrong old
  // password.
  if (!stored.ok() || !stored->has_value() || !VerifyPassword(old_password, **stored)) {
    data["Err"] = T("handlers.password.old_wrong");
    return;
  }
  if (new_password != r.FormValue("new_password2")) {
    data["Err"] = T("handlers.password.rule");
    return;
  }
  if (PasswordRuleBreak rule = PasswordPolicyBreak(new_password); rule != PasswordRuleBreak::kNone) {
    data["Err"] = PasswordRuleText(rule);
    return;
  }
  Result<std::string> hash = HashPassword(new_password);
  if (!hash.ok()) {
    data["Err"] = T("handlers.err_system");
    return;
  }
  if (Status st = UpdatePasswordHash(db, user.id, *hash, NowUnix()); !st) {
    log::Info("[password] user=" + std::to_string(user.id) + ": " + st.error().message);
    data["Err"] = T("handlers.err_system");
    return;
  }
  // A cookie copied before the change stops working; this browser goes on
  // under the new token, or, when that cannot be made, logs in again.
  if (!RotateLoginToken(db, w, r)) {
    log::Info("[password] user=" + std::to_string(user.id) + ": no new login token; login ended");
    ClearServerSession(db, user.id);
  }
  // Reported even when the token could not be renewed, because the new hash is already stored by
  // then.
  data["Ok"] = T("handlers.password.ok");
}

}  // namespace

// Each call uses up the captcha, so a request must ask once and keep the answer; both POST
// handlers call it after checking that the form parsed.
bool VerifyAuthCaptcha(const http::Request& r) {
  return VerifyCaptcha(r.FormValue("captcha_key"), r.FormValue("captcha"));
}

void HandleLogin(http::Request& r, http::Response& w, const RequestDeps& deps) {
  if (r.method == "GET") return ShowLogin(r, w, deps.db);
  if (r.method == "POST") return PostLogin(r, w, deps.db);
  http::PlainError(w, "method", 405);
}

void HandleRegister(http::Request& r, http::Response& w, const RequestDeps& deps) {
  if (r.method == "GET") return ShowRegister(r, w, deps.db);
  if (r.method == "POST") return PostRegister(r, w, deps.db);
  http::PlainError(w, "method", 405);
}

void HandleLogout(http::Request& r, http::Response& w, const RequestDeps& deps) {
  const bool from_main = text::TrimSpace(r.QueryValue("from_main")) == "1";
  // Ends the logins on the server first, found through the request's own cookies. Without a valid
  // login this is skipped, but the cookies below are still expired.
  if (std::optional<SessionLogin> login = GetSessionUser(deps.db, r)) ClearServerSession(deps.db, login->user.id);
  for (std::string_view name : {kTokenCookie, kUserIDCookie, kUserNameCookie}) {
    http::Cookie expired;
    expired.name = std::string(name);
    // Browsers match a cookie by name, domain and path, so this expires only cookies that were set
    // for "/".
    expired.path = "/";
    expired.max_age = 0;
    w.SetCookie(expired);
  }
  if (!from_main) {
    ConfigPtr config = GetConfig();
    // An empty address means sign-on is not ready or has no logout address; the redirect to "/"
    // below then applies.
    if (std::string provider = OAuthProviderLogoutURL(config.get()); !provider.empty()) {
      http::Redirect(r, w, provider, 302);
      return;
    }
  }
  http::Redirect(r, w, "/", 302);
}

void HandleAPIAuthPing(http::Request& r, http::Response& w, const RequestDeps& deps) {
  if (r.method != "GET") {
    JSONMsg(w, 405, false, "method");
    return;
  }
  SessionUser user;
  // On success user is filled in; on false the handler leaves without writing anything of its own.
  if (!RequireLogin(deps.db, w, r, user)) return;
  JSONPayload(w, true, nlohmann::json{{"ok", true}, {"username", user.username}});
}

void HandleUserPassword(http::Request& r, http::Response& w, const RequestDeps& deps) {
  SessionUser user;
  if (!RequireLogin(deps.db, w, r, user)) return;
  nlohmann::json data = {{"ActiveNav", "password"}, {"SSOReturn", "/user/password"}};
  // Runs before the page is built, so its Err or Ok text and any renewed login cookie go out with
  // this same response. There is no redirect after the POST.
  if (r.method == "POST") ChangePassword(deps.db, w, r, user, data);
  AttachOAuthBindPageData(deps.db, &data, user.id, &r);
  TemplateData td = BaseTemplateData(deps.db, r, user, T("handlers.page.user_password"), "user", std::move(data));
  RenderHTML(w, "user/password.html", td);
}

// GET and POST of a form are bound to the same handler, which chooses by r.method, so a new method
// needs both a route here and a branch there.
Status RegisterAccountPageRoutes(http::Router& router) {
  return router.HandleAll({
      {"GET /login", WithDeps(HandleLogin)},
      {"POST /login", WithDeps(HandleLogin)},
      {"GET /register", WithDeps(HandleRegister)},
      {"POST /register", WithDeps(HandleRegister)},
      {"GET /logout", WithDeps(HandleLogout)},
      {"GET /api/auth/ping", WithDeps(HandleAPIAuthPing)},
      {"GET /user/password", WithDeps(HandleUserPassword)},
      {"POST /user/password", WithDeps(HandleUserPassword)},
  });
}

}  // namespace quendal
