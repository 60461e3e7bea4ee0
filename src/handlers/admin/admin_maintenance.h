// The administrator's maintenance routes: the version check against the
// update hub with its prompt dismissal, the hub's notices, and the
// IP-database page with its JSON endpoints (status, update check, download
// start, progress, dismissal), and the update-package download (start,
// progress, cancel, dismissal) with the digest check of a package file.
//
// The page runs RequireAdmin, every JSON endpoint RequireAdminJSON first. A
// HEAD request to a GET endpoint passes the guard and is answered 405.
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

Status RegisterAdminMaintenanceRoutes(http::Router& router);

}  // namespace quendal
