// The database layer's connection settings from the configuration file.
#pragma once

#include "config/config_model.h"
#include "infra/db/database.h"

namespace quendal {

DbSettings DbSettingsFromConfig(const DatabaseConfig& database);

}  // namespace quendal
