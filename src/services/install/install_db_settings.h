// The wizard's database settings: the defaults of a fresh configuration, the
// body of the settings form with its aliases, storing it in config.json, and
// the connection test. The wizard always works on config.json in the working
// directory (the project root), whatever file the command line names.
//
// The wizard's answers are built here as an InstallAnswer (status and JSON
// object); handlers/install writes them. Nothing here ever puts the stored
// password into an answer.
//
// Thread-safety: stateless; configuration writes are serialised by the
// configuration layer.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "config/config.h"
#include "infra/db/database.h"
#include "platform/result.h"

namespace quendal {

inline constexpr char kWizardConfigPath[] = "config.json";

// The database defaults of the wizard.
inline constexpr char kInstallDefaultDatabase[] = "quendal";
inline constexpr char kInstallDefaultDbHost[] = "127.0.0.1";
inline constexpr char kInstallDefaultDbPort[] = "3306";
inline constexpr char kInstallDefaultDbUser[] = "root";
inline constexpr char kInstallDefaultCharset[] = "utf8mb4";
inline constexpr char kInstallDefaultCollation[] = "utf8mb4_unicode_ci";

// The status and JSON object of one answer of the wizard's API.
struct InstallAnswer {
  int status = 200;
  nlohmann::json body = nlohmann::json::object();
};

// The refusal once the system counts as installed: 403 with success false,
// error_code 403 and kInstalledRefusal.
inline constexpr char kInstalledRefusal[] = "System is already installed. Install APIs are disabled.";
InstallAnswer InstalledRefusal();

// The configuration of a fresh installation: listen on 0.0.0.0:8020, root on
// 127.0.0.1:3306, database "quendal", utf8mb4, the IP-database defaults.
Config DefaultInstallConfig();

// Fills empty database, host, port, charset and collation, and a blank user,
// with the defaults above; never touches the password.
void NormalizeInstallDatabase(DatabaseConfig& db);

// The settings form: every value a JSON string under its key or its alias.
struct InstallDBBody {
  std::string db_host, host;
  std::string db_port, port;
  std::string db_user, user;
  std::string db_pass, password;
  std::string db_name, database;
};
// Decodes a body (keys matched as the configuration file's keys are); a
// value of another type than a string is an error.
Result<InstallDBBody> ParseInstallDBBody(std::string_view body);

// The primary value trimmed, else the alias trimmed.
std::string InstallDBField(std::string_view primary, std::string_view alias);

// Applies the form to `config` (non-empty host, port, user and name replace
// the stored ones; a non-blank password is stored exactly as sent), fills the
// defaults and saves the whole record to config.json (0600, made live).
// `config` holds what was saved.
Status ApplyInstallDatabaseJSON(Config& config, const InstallDBBody& body);

// Connects with the defaults filled in, pings and closes; the database name.
// The driver's error is returned unchanged.
Result<std::string> ProbeInstallMySQL(Config config);

// GET /api/install/database-options once the lock test passed: the stored
// settings (the defaults when config.json cannot be loaded), never the
// password, only whether one is stored.
InstallAnswer InstallDatabaseOptions();

// GET or POST /api/install/check-config once the lock test passed: stores a
// JSON body (`store_body`) and tests the connection.
InstallAnswer CheckInstallConfig(bool is_post, bool store_body, std::string_view body);

}  // namespace quendal
