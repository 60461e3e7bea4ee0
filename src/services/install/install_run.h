// The wizard's last two steps: the schema import and the installation run
// (the first administrator, the configuration's admin keys and reference
// secret, the install lock and restart marker, the migration stamps and the
// self-restart), with the site address rules they use.
//
// Both steps refuse, with InstalledRefusal, a schema whose qd_users table
// already holds rows: that database belongs to a working installation, even
// when its lock file is missing (its start-up could not reach the database
// and fell back to install mode). A fresh install never meets this refusal.
//
// Thread-safety: imports and runs are serialised by one process-wide lock
// held for the whole step, and each tests the install lock inside it, so two
// runs at once cannot both pass the first test, and an import waiting behind
// a finished run is refused. The process-wide database handle is never
// touched: each step works on a connection pool of its own, closed when the
// step ends.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/http/http_types.h"
#include "services/install/install_db_settings.h"

namespace quendal {

// Prefix and random length of a generated app.site_url_secret.
inline constexpr std::string_view kSiteSecretPrefix = "quendal_";
inline constexpr std::size_t kSiteSecretRandomChars = 48;

// The scheme, "://", host and port, the escaped path without trailing "/"s,
// and one final "/"; "" for a blank or unparsable text, a scheme other than
// http or https, or an empty host. Query, fragment and user information go.
std::string NormalizeInstallSiteURL(std::string_view text);

// The site address of an installation: the form's text, else the Origin
// header, else the Referer's scheme and host, else the scheme (https for TLS
// or X-Forwarded-Proto "https") and the first X-Forwarded-Host item or Host;
// each normalised. "" when none gives one.
std::string ResolveInstallSiteURL(const http::Request& req, std::string_view text);

// True when the stored secret, trimmed and lower-cased, is empty or holds a
// placeholder word ("changeme", "please-change", …).
bool SiteSecretNeedsGenerate(std::string_view secret);

// `n` characters of URL-safe Base64 over (3n)/4+1 random bytes. Fails only
// when the random source fails.
Result<std::string> GenerateRandomString(std::size_t n);

// Sets admin.username (trimmed; "empty admin username" when blank), a
// non-empty normalised admin.site_url, and a generated app.site_url_secret
// when the stored one needs it, in config.json; then reloads it. Errors:
// "load config: …", the save's error, "reload config: …".
Status SaveAdminConfigToFile(std::string_view name, std::string_view site_url);

// POST /api/install/import-database once the lock test passed.
InstallAnswer ImportInstallDatabase();

// What the installation run takes from its request.
struct InstallRunRequest {
  const http::Request& req;
  std::string client_ip;
  int64_t now = 0;  // Unix seconds
  // Schedules the restart into installed mode; whether one was scheduled.
  std::function<bool()> schedule_restart;
};

// POST /api/install: the whole run, every field trimmed (the password
// excepted) and checked before anything is written.
InstallAnswer RunInstall(const InstallRunRequest& in);

}  // namespace quendal
