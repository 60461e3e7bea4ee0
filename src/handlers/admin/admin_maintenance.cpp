#include "handlers/admin/admin_maintenance.h"

#include <ctime>

#include "config/config.h"
#include "config/project_root.h"
#include "handlers/admin/admin_page.h"
#include "handlers/common/auth_session.h"
#include "handlers/common/reply.h"
#include "infra/i18n/translate.h"
#include "platform/text/unicode_space.h"
#include "services/maintenance/ipgeo_download.h"
#include "services/maintenance/version_check.h"

namespace quendal {
namespace {

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// The guard of every JSON endpoint; false when it has answered.
bool GuardJSON(const RequestDeps& deps, http::Request& r, http::Response& w, bool get_only) {
  SessionUser user;
  if (!RequireAdminJSON(deps.db, w, r, user)) return false;
  if (get_only && r.method != "GET") {
    http::PlainError(w, "Method Not Allowed", 405);
    return false;
  }
  return true;
}

void WriteRelay(http::Response& w, const HubRelayAnswer& answer) {
  w.status = answer.status;
  w.headers.Set("Content-Type", "application/json; charset=utf-8");
  w.body = answer.body;
}

nlohmann::ordered_json DownloadData() {
  nlohmann::ordered_json data;
  data["download"] = IpgeoStatusJSON(IpgeoStatusSnapshot());
  return data;
}

}  // namespace

void HandleAdminVersionCheck(http::Request& r, http::Response& w, const RequestDeps& deps) {
  if (!GuardJSON(deps, r, w, true)) return;
  WriteRelay(w, AdminVersionCheck(ProjectRoot(), r.QueryValue("fresh") == "1", Now()));
}

void HandleAdminVersionDismiss(http::Request& r, http::Response& w, const RequestDeps& deps) {
  if (!GuardJSON(deps, r, w, true)) return;
  PersistVersionDismiss(ProjectRoot(), text::TrimSpace(r.QueryValue("type")), text::TrimSpace(r.QueryValue("v")),
                        Now());
  WriteOK(w, nlohmann::json(), "ok");
}

void HandleAdminNoticesProxy(http::Request& r, http::Response& w, const RequestDeps& deps) {
  if (!GuardJSON(deps, r, w, true)) return;
  WriteRelay(w, AdminNoticesProxy());
}

void HandleAdminIpgeoUpgrade(http::Request& r, http::Response& w, const RequestDeps& deps) {
  SessionUser user;
  if (!RequireAdmin(deps.db, w, r, user)) return;
  PersistIPGeoDefaultsIfNeeded();
  RenderAdminPage(deps.db, r, w, user, Tp("admin/maintenance", "admin_ipgeo_upgrade_title"), "ipgeo_upgrade",
                  "admin/ipgeo_upgrade.html", nlohmann::json::object());
}

void HandleAdminIpgeoStatus(http::Request& r, http::Response& w, const RequestDeps& deps) {
  if (!GuardJSON(deps, r, w, true)) return;
  WriteOK(w, IpgeoStatusPayload(ProjectRoot()), "");
}

void HandleAdminIpgeoCheck(http::Request& r, http::Response& w, const RequestDeps& deps) {
  if (!GuardJSON(deps, r, w, true)) return;
  WriteOK(w, IpgeoCheckPayload(ProjectRoot()), "");
}

void HandleAdminIpgeoDownload(http::Request& r, http::Response& w, const RequestDeps& deps) {
  if (!GuardJSON(deps, r, w, false)) return;
  if (Status st = StartIpgeoDownload(ProjectRoot(), r.FormValue("kind")); !st) {
    return WriteErr(w, 400, 400, st.error().message);
  }
  WriteOK(w, DownloadData(), Tp("admin/maintenance", "admin_ipgeo_download_started"));
}

void HandleAdminIpgeoDownloadStatus(http::Request& r, http::Response& w, const RequestDeps& deps) {
  if (!GuardJSON(deps, r, w, true)) return;
  WriteOK(w, DownloadData(), "");
}

void HandleAdminIpgeoDownloadDismiss(http::Request& r, http::Response& w, const RequestDeps& deps) {
  if (!GuardJSON(deps, r, w, false)) return;
  DismissIpgeoDownloadStatus(ProjectRoot());
  WriteOK(w, DownloadData(), "");
}

Status RegisterAdminMaintenanceRoutes(http::Router& router) {
  return router.HandleAll({
      {"GET /admin/version-check", WithDeps(HandleAdminVersionCheck)},
      {"GET /admin/version-dismiss", WithDeps(HandleAdminVersionDismiss)},
      {"GET /admin/notices-proxy", WithDeps(HandleAdminNoticesProxy)},
      {"GET /admin/ipgeo-upgrade", WithDeps(HandleAdminIpgeoUpgrade)},
      {"GET /admin/ipgeo-status", WithDeps(HandleAdminIpgeoStatus)},
      {"GET /admin/ipgeo-check", WithDeps(HandleAdminIpgeoCheck)},
      {"POST /admin/ipgeo-download", WithDeps(HandleAdminIpgeoDownload)},
      {"GET /admin/ipgeo-download-status", WithDeps(HandleAdminIpgeoDownloadStatus)},
      {"POST /admin/ipgeo-download-dismiss", WithDeps(HandleAdminIpgeoDownloadDismiss)},
  });
}

}  // namespace quendal
