/*
 * Copies connection, charset and pool-size values one for one from the configuration; a DbSettings
 * field not assigned here keeps its own default.
 */
#include "infra/db/db_config.h"

namespace quendal {

DbSettings DbSettingsFromConfig(const DatabaseConfig& database) {
  DbSettings s;
  s.host = database.host;
  s.port = database.port;
  s.user = database.user;
  s.password = database.password;
  s.name = database.database;
  s.charset = database.charset;
  s.collation = database.collation;
  s.max_open_conns = database.max_open_conns;
  s.max_idle_conns = database.max_idle_conns;
  return s;
}

}  // namespace quendal
