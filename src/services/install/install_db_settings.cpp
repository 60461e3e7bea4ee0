/*
 * Reads, changes and tests the database settings of the install wizard and shapes the JSON
 * answers. CheckInstallConfig drives the main path: load the stored configuration or start from
 * defaults, merge the posted form into it, save, then open a trial connection.
 * InstallDatabaseOptions only reports the current values. The file at kWizardConfigPath is the
 * state the calls share; empty settings are filled by NormalizeInstallDatabase both before saving
 * and before connecting.
 */
#include "services/install/install_db_settings.h"

#include <sys/stat.h>

#include <cerrno>

#include "infra/db/db_config.h"
#include "platform/json.h"
#include "platform/text/unicode_space.h"

namespace quendal {
namespace {

// The settings form is a handful of short texts.
constexpr std::size_t kMaxSettingsBody = 64 * 1024;

bool ConfigFileMissing() {
  struct stat st {};
  // Only ENOENT counts as missing. Any other failure, such as a denied permission, does not, so
  // CheckInstallConfig will not start from defaults over a file that may exist.
  return ::stat(kWizardConfigPath, &st) != 0 && errno == ENOENT;
}

void ReadJsonFields(json::ObjectReader& r, InstallDBBody& b) {
  r.Field("db_host", b.db_host);
  r.Field("host", b.host);
  r.Field("db_port", b.db_port);
  r.Field("port", b.port);
  r.Field("db_user", b.db_user);
  r.Field("user", b.user);
  r.Field("db_pass", b.db_pass);
  r.Field("password", b.password);
  r.Field("db_name", b.db_name);
  r.Field("database", b.database);
}

// Leaves the status at InstallAnswer's default; the failure is told by "success" in the body.
InstallAnswer Fail(std::string_view message, std::string_view error) {
  InstallAnswer a;
  a.body = {{"success", false}, {"message", message}, {"error", error}};
  return a;
}

}  // namespace

InstallAnswer InstalledRefusal() {
  InstallAnswer a;
  a.status = 403;
  a.body = {{"success", false}, {"error_code", 403}, {"message", kInstalledRefusal}};
  return a;
}

Config DefaultInstallConfig() {
  Config c;
  c.server.host = "0.0.0.0";
  c.server.port = 8020;
  c.database.host = kInstallDefaultDbHost;
  c.database.port = kInstallDefaultDbPort;
  c.database.user = kInstallDefaultDbUser;
  c.database.database = kInstallDefaultDatabase;
  c.database.charset = kInstallDefaultCharset;
  c.database.collation = kInstallDefaultCollation;
  (void)EnsureIPGeoDefaults(&c);
  return c;
}

// Fills gaps only and leaves set values alone, so it can be run repeatedly on the same settings.
// The password is not touched, as an empty one may be intended.
void NormalizeInstallDatabase(DatabaseConfig& db) {
  if (db.database.empty()) db.database = kInstallDefaultDatabase;
  if (db.host.empty()) db.host = kInstallDefaultDbHost;
  if (db.port.empty()) db.port = kInstallDefaultDbPort;
  if (text::IsBlank(db.user)) db.user = kInstallDefaultDbUser;
  if (db.charset.empty()) db.charset = kInstallDefaultCharset;
  if (db.collation.empty()) db.collation = kInstallDefaultCollation;
}

Result<InstallDBBody> ParseInstallDBBody(std::string_view body) {
  json::ObjectReader r;
  if (Status st = json::ParseObject(body, kMaxSettingsBody, r); !st) return st.error();
  InstallDBBody b;
  ReadJsonFields(r, b);
  // One check after the last field covers them all, because the reader holds the error.
  if (!r.ok()) return Error{r.error()};
  return b;
}

// The primary name wins unless it is blank: " " with alias " db1 " gives "db1".
std::string InstallDBField(std::string_view primary, std::string_view alias) {
  std::string_view p = text::TrimSpace(primary);
  return std::string(p.empty() ? text::TrimSpace(alias) : p);
}

// Fields left blank in the form keep the value already in `config`, so a partial form changes only
// what it names.
Status ApplyInstallDatabaseJSON(Config& config, const InstallDBBody& body) {
  DatabaseConfig& db = config.database;
  if (std::string v = InstallDBField(body.db_host, body.host); !v.empty()) db.host = v;
  if (std::string v = InstallDBField(body.db_port, body.port); !v.empty()) db.port = v;
  if (std::string v = InstallDBField(body.db_user, body.user); !v.empty()) db.user = v;
  if (std::string v = InstallDBField(body.db_name, body.database); !v.empty()) db.database = v;
  // Blankness only selects the password; the chosen one is stored untrimmed, since spaces may
  // belong to it. A form with both names blank keeps the stored password.
  const std::string& pass = text::IsBlank(body.db_pass) ? body.password : body.db_pass;
  if (!text::IsBlank(pass)) db.password = pass;
  NormalizeInstallDatabase(db);
  return SaveConfig(kWizardConfigPath, &config);
}

// Takes the configuration by value, so filling in defaults for the trial does not alter the
// caller's copy.
Result<std::string> ProbeInstallMySQL(Config config) {
  NormalizeInstallDatabase(config.database);
  const DbSettings settings = DbSettingsFromConfig(config.database);
  Result<std::shared_ptr<Database>> db = OpenMySQL(settings);
  if (!db.ok()) return db.error();
  (void)(*db)->Close();
  return config.database.database;
}

InstallAnswer InstallDatabaseOptions() {
  Config config = DefaultInstallConfig();
  bool has_password = false;
  if (Result<ConfigPtr> loaded = LoadConfig(kWizardConfigPath); loaded.ok()) {
    config = **loaded;
    NormalizeInstallDatabase(config.database);
    // Only whether a password exists goes into the answer, not the password itself.
    has_password = !text::IsBlank(config.database.password);
  }
  InstallAnswer a;
  a.body = {{"success", true},
            {"database_type", "mysql"},
            {"mysql",
             {{"host", config.database.host},
              {"port", config.database.port},
              {"user", config.database.user},
              {"database", config.database.database},
              {"has_password", has_password}}}};
  return a;
}

InstallAnswer CheckInstallConfig(bool is_post, bool store_body, std::string_view body) {
  Config config;
  // Taken before the load, so it describes the file as it was on entry.
  const bool missing = ConfigFileMissing();
  if (Result<ConfigPtr> loaded = LoadConfig(kWizardConfigPath); loaded.ok()) {
    // A readable file is the base for the form, so settings outside the database section survive
    // the save.
    config = **loaded;
  } else if (is_post && missing) {
    // Only a POST may begin without a file. A file that exists but does not load ends in the error
    // below, so it is not overwritten with defaults.
    config = DefaultInstallConfig();
  } else {
    InstallAnswer a = Fail("Failed to read config file", loaded.error().message);
    a.body["config_missing"] = !is_post && missing;
    return a;
  }
  if (is_post && store_body) {
    Result<InstallDBBody> form = ParseInstallDBBody(body);
    if (!form.ok()) return Fail("Failed to save database choice", form.error().message);
    // Saving comes before the connection test, so the settings stay stored when the connection
    // then fails.
    if (Status st = ApplyInstallDatabaseJSON(config, *form); !st) {
      return Fail("Failed to save database choice", st.error().message);
    }
  }
  Result<std::string> probed = ProbeInstallMySQL(config);
  if (!probed.ok()) {
    InstallAnswer a = Fail("Database connection failed", probed.error().message);
    a.body["config_missing"] = false;
    return a;
  }
  InstallAnswer a;
  a.body = {{"success", true},
            {"message", "MySQL configuration OK, connection successful"},
            {"database_type", "MySQL"},
            {"database_name", *probed}};
  return a;
}

}  // namespace quendal
