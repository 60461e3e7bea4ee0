// The administrator's maintenance routes: the version check against the
// update hub with its prompt dismissal, the hub's notices, and the
// IP-database page with its JSON endpoints (status, update check, download
// start, progress, dismissal), and the update-package download (start,
// progress, cancel, dismissal) with the digest check of a package file, the
// software-upgrade page with the package list and deletion, and the database
// schema's migration status and run.
//
// The page runs RequireAdmin, every JSON endpoint RequireAdminJSON first. A
// HEAD request to a GET endpoint passes the guard and is answered 405; the
// update-package and schema endpoints are bound for both GET and POST and
// answer the one that is not theirs 405 "Method Not Allowed" after the guard.
#pragma once

#include "handlers/common/route_deps.h"
#include "platform/http/router.h"
#include "platform/result.h"

namespace quendal {

void HandleAdminVersionCheck(http::Request& r, http::Response& w, const RequestDeps& deps);
void HandleAdminVersionDismiss(http::Request& r, http::Response& w, const RequestDeps& deps);
void HandleAdminNoticesProxy(http::Request& r, http::Response& w, const RequestDeps& deps);
void HandleAdminIpgeoUpgrade(http::Request& r, http::Response& w, const RequestDeps& deps);
void HandleAdminIpgeoStatus(http::Request& r, http::Response& w, const RequestDeps& deps);
void HandleAdminIpgeoCheck(http::Request& r, http::Response& w, const RequestDeps& deps);
void HandleAdminIpgeoDownload(http::Request& r, http::Response& w, const RequestDeps& deps);
void HandleAdminIpgeoDownloadStatus(http::Request& r, http::Response& w, const RequestDeps& deps);
void HandleAdminIpgeoDownloadDismiss(http::Request& r, http::Response& w, const RequestDeps& deps);
void HandleAdminOtaDownload(http::Request& r, http::Response& w, const RequestDeps& deps);
void HandleAdminOtaDownloadCancel(http::Request& r, http::Response& w, const RequestDeps& deps);
void HandleAdminOtaDownloadDismiss(http::Request& r, http::Response& w, const RequestDeps& deps);
void HandleAdminOtaDownloadStatus(http::Request& r, http::Response& w, const RequestDeps& deps);
void HandleAdminOtaVerify(http::Request& r, http::Response& w, const RequestDeps& deps);
void HandleAdminSoftwareUpgrade(http::Request& r, http::Response& w, const RequestDeps& deps);
void HandleAdminOtaList(http::Request& r, http::Response& w, const RequestDeps& deps);
void HandleAdminOtaDelete(http::Request& r, http::Response& w, const RequestDeps& deps);
void HandleAdminSchemaStatus(http::Request& r, http::Response& w, const RequestDeps& deps);
void HandleAdminSchemaMigrate(http::Request& r, http::Response& w, const RequestDeps& deps);

Status RegisterAdminMaintenanceRoutes(http::Router& router);

}  // namespace quendal
