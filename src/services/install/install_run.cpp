/*
 * Carries out the wizard's two writing steps: ImportInstallDatabase resets and fills the schema,
 * then RunInstall stores the administrator, updates config.json and creates the install lock. Both
 * hold StepMutex, ask IsInstalled, read the settings through ReadWizardDatabase, open a pool of
 * their own and stop when SchemaHasUsers reports users. The import has to come first, because
 * RunInstall writes to qd_users without creating it. The helpers between them work out the site
 * address and the random site secret that end up in config.json.
 */
#include "services/install/install_run.h"

#include <openssl/rand.h>

#include <array>
#include <mutex>

#include "config/config_json.h"
#include "config/file_util.h"
#include "config/url_parts.h"
#include "infra/db/db_config.h"
#include "infra/db/migrations.h"
#include "infra/db/row_reader.h"
#include "infra/install_lock.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/text/ascii_text.h"
#include "platform/text/unicode_space.h"
#include "services/accounts/password.h"
#include "services/accounts/session_user.h"
#include "services/install/sql_import.h"

namespace quendal {
namespace {

constexpr std::size_t kMaxInstallBody = 64 * 1024;

// Entries must be lower case: SiteSecretNeedsGenerate lower-cases the secret and then looks for
// them anywhere in it, so "My-ChangeMe-1" counts as a placeholder through "changeme".
constexpr std::array<std::string_view, 7> kSecretPlaceholders = {
    "please-change", "change-me", "change_me", "changeme", "your_token", "default_secret", "velmora_change_me"};

constexpr char kAlreadyInstalled[] = "System is already installed. To reinstall, remove ./cache/install.lock first.";
constexpr char kConfigUnreadable[] = "Failed to read config file. Please configure config.json first.";
constexpr char kConfigUnparsable[] = "Failed to parse config file";
constexpr char kDbUserMissing[] = "Database user not configured. Please configure config.json first.";
constexpr char kDbConnectFailed[] = "Database connection failed";

// One installation step at a time in the process (see the header).
std::mutex& StepMutex() {
  static std::mutex mu;
  return mu;
}

// The status stays at InstallAnswer's 200; a caller has to look at success, not at the HTTP
// status, to see this kind of failure.
InstallAnswer Message(std::string_view message) {
  InstallAnswer a;
  a.body = {{"success", false}, {"message", message}};
  return a;
}

InstallAnswer MessageWithError(std::string_view message, std::string_view error) {
  InstallAnswer a = Message(message);
  a.body["error"] = error;
  return a;
}


// config.json read plainly (no defaults, not made live), with the database
// defaults of the import and the run filled in; an answer on failure.
struct WizardDatabase {
  Config config;
  std::optional<InstallAnswer> refusal;
};
// Exactly one outcome holds: either `refusal` is set and the step must return it, or `config` is
// ready for connecting. The fields of `failure_extra` are added to each refusal made here, which
// lets the import include its empty sql_records.
WizardDatabase ReadWizardDatabase(const nlohmann::json& failure_extra) {
  WizardDatabase out;
  auto fail = [&](InstallAnswer a) {
    for (const auto& [k, v] : failure_extra.items()) a.body[k] = v;
    out.refusal = std::move(a);
    return out;
  };
  Result<std::string> raw = ReadWholeFile(kWizardConfigPath);
  if (!raw.ok()) return fail(MessageWithError(kConfigUnreadable, raw.error().message));
  Result<Config> parsed = ParseConfigJSON(*raw);
  if (!parsed.ok()) return fail(MessageWithError(kConfigUnparsable, parsed.error().message));
  out.config = std::move(*parsed);
  DatabaseConfig& db = out.config.database;
  if (db.database.empty()) db.database = kInstallDefaultDatabase;
  if (db.host.empty()) db.host = kInstallDefaultDbHost;
  if (db.port.empty()) db.port = kInstallDefaultDbPort;
  if (db.charset.empty()) db.charset = kInstallDefaultCharset;
  // Unlike NormalizeInstallDatabase, which fills in a default user, this refuses a blank one, so
  // the step does not connect under a name nobody chose.
  if (text::IsBlank(db.user)) return fail(Message(kDbUserMissing));
  return out;
}

// Closes the step's own pool on every way out.
struct PoolCloser {
  std::shared_ptr<Database> db;
  ~PoolCloser() {
    if (db) (void)db->Close();
  }
};

// Three bytes become four characters of six bits each, and a short last group is padded with "=".
// The single byte 0xFF gives v = 0xFF0000, hence the indexes 63 and 48 and the text "_w==".
std::string Base64URL(const unsigned char* data, std::size_t n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  for (std::size_t i = 0; i < n; i += 3) {
    const uint32_t b0 = data[i];
    const uint32_t b1 = i + 1 < n ? data[i + 1] : 0;
    const uint32_t b2 = i + 2 < n ? data[i + 2] : 0;
    const uint32_t v = (b0 << 16) | (b1 << 8) | b2;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < n ? kAlphabet[v & 63] : '=';
  }
  return out;
}

}  // namespace

// An empty result means the address is unusable, and callers then try another source or keep what
// is stored. A result that is not empty has the scheme http or https, a host, and exactly one "/"
// at its end.
std::string NormalizeInstallSiteURL(std::string_view address) {
  const std::string_view trimmed = text::TrimSpace(address);
  if (trimmed.empty()) return "";
  std::optional<UrlParts> url = ParseUrl(trimmed);
  if (!url) return "";
  const std::string scheme = text::AsciiLower(text::TrimSpace(url->scheme));
  if (scheme != "http" && scheme != "https") return "";
  const std::string_view host = text::TrimSpace(url->host);
  if (host.empty()) return "";
  // Trailing slashes go before one is added back: a path of "/a//" ends as "/a/", and an empty
  // path as "/".
  std::string_view path = url->raw_path;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return scheme + "://" + std::string(host) + std::string(path) + "/";
}

// Tries the sources in turn and takes the first that normalises: the form, Origin, Referer, then
// the host the request was sent to. A source that is present but unusable does not stop the
// search. The result is empty when none works.
std::string ResolveInstallSiteURL(const http::Request& req, std::string_view form_address) {
  if (std::string s = NormalizeInstallSiteURL(form_address); !s.empty()) return s;
  if (const std::string origin = req.Header("Origin"); !text::IsBlank(origin)) {
    if (std::string s = NormalizeInstallSiteURL(std::string(text::TrimSpace(origin)) + "/"); !s.empty()) return s;
  }
  if (const std::string referer = req.Header("Referer"); !text::IsBlank(referer)) {
    // Only scheme and host are used, because the Referer also carries the path of the page that
    // sent the request, which does not belong in the site address.
    if (std::optional<UrlParts> url = ParseUrl(text::TrimSpace(referer)); url && !url->scheme.empty() && !url->host.empty()) {
      if (std::string s = NormalizeInstallSiteURL(url->scheme + "://" + url->host + "/"); !s.empty()) return s;
    }
  }
  const std::string scheme =
      req.tls || http::EqualsIgnoreCase(req.Header("X-Forwarded-Proto"), "https") ? "https" : "http";
  std::string host;
  if (const std::string forwarded = req.Header("X-Forwarded-Host"); !text::IsBlank(forwarded)) {
    // Several proxies may each add a name, separated by commas; the first is taken, so "a.example,
    // b.example" gives "a.example". Without a comma, find returns npos and the whole value is
    // used.
    host = std::string(text::TrimSpace(std::string_view(forwarded).substr(0, forwarded.find(','))));
  } else {
    host = std::string(text::TrimSpace(req.Host()));
  }
  if (host.empty()) return "";
  return NormalizeInstallSiteURL(scheme + "://" + host + "/");
}

bool SiteSecretNeedsGenerate(std::string_view secret) {
  const std::string s = text::AsciiLower(text::TrimSpace(secret));
  if (s.empty()) return true;
  for (std::string_view word : kSecretPlaceholders) {
    if (s.find(word) != std::string::npos) return true;
  }
  return false;
}

Result<std::string> GenerateRandomString(std::size_t n) {
  // One byte more than three quarters of n gives at least n characters before any padding, so the
  // cut text holds no "=". For n = 5 that is 4 bytes, encoded as 6 characters and "==", of which
  // the first 5 are kept.
  std::vector<unsigned char> bytes(n * 3 / 4 + 1);
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return Error{"crypto/rand: random source failed"};
  }
  return Base64URL(bytes.data(), bytes.size()).substr(0, n);
}

// Changes only the administrator's name, the site address and, where needed, the secret; the rest
// of config.json is saved as loaded. An address that does not normalise leaves the stored one in
// place.
Status SaveAdminConfigToFile(std::string_view name, std::string_view site_url) {
  Result<ConfigPtr> loaded = LoadConfig(kWizardConfigPath);
  if (!loaded.ok()) return Error{"load config: " + loaded.error().message};
  const std::string_view trimmed = text::TrimSpace(name);
  if (trimmed.empty()) return Error{"empty admin username"};
  // The edits go to a copy, so the record behind the loaded pointer stays as it was if a later
  // step fails.
  Config config = **loaded;
  config.admin.username = std::string(trimmed);
  log::Info("[install] admin.username=" + config.admin.username);
  if (std::string site = NormalizeInstallSiteURL(site_url); !site.empty()) {
    config.admin.site_url = site;
    log::Info("[install] site_url=" + site);
  }
  // A secret that is already set and is no placeholder is kept, so a repeated installation does
  // not change it. The log line below gives the length and not the value.
  if (SiteSecretNeedsGenerate(config.app.site_url_secret)) {
    Result<std::string> random = GenerateRandomString(kSiteSecretRandomChars);
    if (!random.ok()) return random.error();
    config.app.site_url_secret = std::string(kSiteSecretPrefix) + *random;
    log::Info("[install] generated SiteURLSecret (length: " + std::to_string(config.app.site_url_secret.size()) + ")");
  }
  if (Status st = SaveConfig(kWizardConfigPath, &config); !st) return st;
  // Reads the file back at once: if it cannot be loaded, RunInstall stops before it creates the
  // install lock.
  if (Result<ConfigPtr> again = LoadConfig(kWizardConfigPath); !again.ok()) {
    return Error{"reload config: " + again.error().message};
  }
  return Status::Ok();
}

// Leaves a fresh schema without an administrator; RunInstall adds that afterwards. Failures on the
// way carry sql_records as well, but the answers from InstalledRefusal do not.
InstallAnswer ImportInstallDatabase() {
  const nlohmann::json no_records = {{"sql_records", nlohmann::json::array()}};
  // Taken before the IsInstalled test, so that a RunInstall in another thread cannot finish
  // between the test and the reset of the tables.
  std::lock_guard step(StepMutex());
  if (IsInstalled()) return InstalledRefusal();
  WizardDatabase wizard = ReadWizardDatabase(no_records);
  if (wizard.refusal) return *wizard.refusal;
  const std::string schema = wizard.config.database.database;

  const DbSettings settings = DbSettingsFromConfig(wizard.config.database);
  Result<std::shared_ptr<Database>> opened = OpenMySQL(settings);
  if (!opened.ok()) {
    InstallAnswer a = MessageWithError(kDbConnectFailed, opened.error().message);
    a.body["sql_records"] = nlohmann::json::array();
    return a;
  }
  // Declared before the connection because locals are destroyed in reverse order: the connection
  // goes first and the pool is closed after it.
  PoolCloser closer{*opened};
  Result<DbConn> conn = (*opened)->Pool()->Acquire();
  if (!conn.ok()) {
    InstallAnswer a = MessageWithError(kDbConnectFailed, conn.error().message);
    a.body["sql_records"] = nlohmann::json::array();
    return a;
  }
  Result<bool> has_users = SchemaHasUsers(*conn, schema);
  // This guards the reset below: users in the schema mean a system in use, even when the lock file
  // is gone. A failed query also stops here, since it leaves the question open.
  if (!has_users.ok() || *has_users) {
    if (has_users.ok()) return InstalledRefusal();
    InstallAnswer a = MessageWithError("Failed to reset existing database tables", has_users.error().message);
    a.body["sql_records"] = nlohmann::json::array();
    return a;
  }

  log::Info("Checking existing MySQL tables in database: " + schema);
  // From here on the old tables are being removed, so the lock test and the users test have to
  // stay ahead of this call.
  if (Status st = DropAllMySQLTables(*conn, schema, kInstallTablePrefix); !st) {
    InstallAnswer a = MessageWithError("Failed to reset existing database tables", st.error().message);
    a.body["sql_records"] = nlohmann::json::array();
    return a;
  }
  log::Info("========== Database initialization started ==========");
  log::Info("Database type: MySQL");
  SQLImportRun run = InitDatabaseWithRecords(*conn, schema);
  log::Info("Database initialization done, SQL records: " + std::to_string(run.records.size()));
  // Null tells the page that no script was found, while an empty array means that a script was
  // found but left no records.
  nlohmann::json records = run.script_found ? nlohmann::json(run.records) : nlohmann::json(nullptr);
  if (!run.status) {
    log::Info("Database initialization failed: " + run.status.error().message);
    log::Info("SQL records executed: " + std::to_string(run.records.size()));
    InstallAnswer a = MessageWithError("Database schema import failed, installation aborted", run.status.error().message);
    // The records go out with the failure too, so the page can show how far the import came before
    // it stopped.
    a.body["sql_records"] = std::move(records);
    return a;
  }
  InstallAnswer a;
  a.body = {{"success", true}, {"message", "Database schema imported successfully"}, {"sql_records", records}};
  return a;
}

namespace {

struct InstallAdminBody {
  std::string admin_username, admin_password, admin_email, site_url;
};

// Field returns nothing that is checked here; a mismatch stays in the reader, and RunInstall asks
// reader.ok() once after the last field.
void ReadJsonFields(json::ObjectReader& r, InstallAdminBody& b) {
  r.Field("admin_username", b.admin_username);
  r.Field("admin_password", b.admin_password);
  r.Field("admin_email", b.admin_email);
  r.Field("site_url", b.site_url);
}

// By the time this is shown, the account is already in the database and only config.json lacks the
// name, so the text tells the operator what to enter by hand.
std::string ConfigWriteFailedMessage(std::string_view name) {
  const std::string shown = name.empty() ? std::string("(install username)") : std::string(name);
  return "写入 config.json 的 admin.username 失败，安装未完成。请手动将 config.json 中 admin.username 改为「" + shown +
         "」后，方可登录后台。 Failed to write admin.username; install aborted. Manually set config.json "
         "admin.username to \"" +
         shown + "\" before admin login.";
}

}  // namespace

// The order matters: checks first, then the account, then config.json, and the lock only when both
// are written. A failure before the lock returns without marking the system as installed.
InstallAnswer RunInstall(const InstallRunRequest& in) {
  std::lock_guard step(StepMutex());
  // Answers with status 200 and a hint about the lock file, whereas users found in the database
  // further down give the 403 of InstalledRefusal.
  if (IsInstalled()) return Message(kAlreadyInstalled);

  json::ObjectReader reader;
  if (Status st = json::ParseObject(in.req.body, kMaxInstallBody, reader); !st) {
    return MessageWithError("Invalid request parameters", st.error().message);
  }
  InstallAdminBody body;
  ReadJsonFields(reader, body);
  if (!reader.ok()) return MessageWithError("Invalid request parameters", reader.error());
  // Every field is settled here, before anything is written: the name and
  // the address are stored as trimmed, the password exactly as typed.
  const std::string username(text::TrimSpace(body.admin_username));
  const std::string email(text::TrimSpace(body.admin_email));
  // Name and email are tested after trimming, so blanks alone are refused. The password is tested
  // untrimmed, and one made of spaces is accepted.
  if (username.empty() || body.admin_password.empty() || email.empty()) {
    return Message("Admin information is incomplete");
  }

  WizardDatabase wizard = ReadWizardDatabase(nlohmann::json::object());
  if (wizard.refusal) return *wizard.refusal;
  Result<std::shared_ptr<Database>> opened = OpenMySQL(DbSettingsFromConfig(wizard.config.database));
  if (!opened.ok()) return MessageWithError(kDbConnectFailed, opened.error().message);
  PoolCloser closer{*opened};
  Database& db = **opened;
  {
    // The block hands the connection back to the pool before the prepared statements below ask the
    // pool's database for their own.
    Result<DbConn> conn = db.Pool()->Acquire();
    if (!conn.ok()) return MessageWithError(kDbConnectFailed, conn.error().message);
    Result<bool> has_users = SchemaHasUsers(*conn, wizard.config.database.database);
    if (!has_users.ok()) return MessageWithError(kDbConnectFailed, has_users.error().message);
    if (*has_users) return InstalledRefusal();
  }

  auto found = db.GetOnePrepared("SELECT id FROM qd_users WHERE username = ?", {username});
  // Hashing and working out the address come before the first write, so a hashing failure leaves
  // the database and config.json unchanged.
  Result<std::string> hash = HashPassword(body.admin_password);
  if (!hash.ok()) return MessageWithError("加密密码失败", hash.error().message);
  const std::string site_url = ResolveInstallSiteURL(in.req, body.site_url);

  int64_t user_id = 0;
  if (!found.ok() || !found->has_value()) {
    // Values are matched to the columns by position: the client address fills reg_ip and last_ip,
    // and in.now fills reg_time, last_time, created_at and updated_at.
    Result<int64_t> id = db.InsertPrepared(
        "INSERT INTO qd_users (username, email, password, role, status, reg_ip, reg_time, last_ip, last_time, "
        "created_at, updated_at) VALUES (?,?,?,?,?,?,?,?,?,?,?)",
        {username, email, *hash, int64_t{kRoleAdministrator}, int64_t{kUserStatusActive}, in.client_ip, in.now, in.client_ip,
         in.now, in.now, in.now});
    if (!id.ok()) return MessageWithError("Failed to create admin account", id.error().message);
    user_id = *id;
  } else {
    // An account with this name keeps its id, registration data and created_at; email, password,
    // role and status are overwritten, which makes it an active administrator.
    user_id = ValueInt(*found);
    Result<int64_t> updated = db.UpdatePrepared(
        "UPDATE qd_users SET email=?, password=?, role=?, status=?, last_ip=?, last_time=?, updated_at=? WHERE id=?",
        {email, *hash, int64_t{kRoleAdministrator}, int64_t{kUserStatusActive}, in.client_ip, in.now, in.now, user_id});
    if (!updated.ok()) return MessageWithError("Failed to create admin account", updated.error().message);
  }

  if (Status st = SaveAdminConfigToFile(username, site_url); !st) {
    return MessageWithError(ConfigWriteFailedMessage(username), st.error().message);
  }
  // Created after the account and config.json are in place, because both steps refuse to run once
  // the system counts as installed.
  if (Status st = CreateInstallLock(); !st) return MessageWithError("Failed to create install lock file", st.error().message);
  // Recorded through this run's own pool: the process-wide handle (which an
  // installed process may hold) is left as it is.
  if (Status st = StampAllSchemaMigrations(db); !st) log::Info("[install] stamp schema migrations: " + st.error().message);
  // Asked for last, when everything the restarted process needs has been written. Without a
  // callback there is no automatic restart, and the answer says so in auto_restart.
  const bool auto_restart = in.schedule_restart ? in.schedule_restart() : false;

  InstallAnswer a;
  // The password is not repeated in the answer. An empty site_url means that no source gave a
  // usable address and config.json kept its own.
  a.body = {{"success", true},
            {"message", auto_restart ? "安装成功。请记下管理员帐号与密码；服务就绪后点击「进入首页」（不会自动跳转）。"
                                     : "Installation completed successfully."},
            {"data",
             {{"user_id", user_id},
              {"username", username},
              {"email", email},
              {"database_type", "MySQL"},
              {"database_name", wizard.config.database.database},
              {"site_url", site_url},
              {"auto_restart", auto_restart}}}};
  return a;
}

}  // namespace quendal
