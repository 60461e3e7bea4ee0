/*
 * Answers the administrator's maintenance requests. A handler first passes a guard, then hands the
 * work to a maintenance or migration service and wraps the outcome as JSON or as a page. The
 * handlers keep no state of their own: a download's progress lives in the services and is read
 * back as a snapshot, so start, dismiss and status requests answer with the same shape. Where a
 * handler changes something and then reports it, the change has to come before the snapshot. The
 * route table at the end decides which method checks the guards still have to make.
 */
#include "handlers/admin/admin_maintenance.h"

#include <ctime>

#include "config/config.h"
#include "config/product_code.h"
#include "config/project_root.h"
#include "handlers/admin/admin_page.h"
#include "handlers/common/auth_session.h"
#include "handlers/common/reply.h"
#include "infra/brand.h"
#include "infra/db/migrations.h"
#include "infra/db/migrations_json.h"
#include "infra/i18n/translate.h"
#include "platform/text/ascii_text.h"
#include "platform/text/unicode_space.h"
#include "services/maintenance/ipgeo_download.h"
#include "services/maintenance/ota_download.h"
#include "services/maintenance/ota_files.h"
#include "services/maintenance/version_check.h"

namespace quendal {
namespace {

// The one clock handed to both the version check and its dismissal, so that the two work with
// comparable times.
int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// The guard of every JSON endpoint; false when it has answered.
bool GuardJSON(const RequestDeps& deps, http::Request& r, http::Response& w, bool get_only) {
  // Filled by the role check because it must be; the JSON endpoints do not use it afterwards.
  SessionUser user;
  if (!RequireAdminJSON(deps.db, w, r, user)) return false;
  // Comes after the role check, so a caller who is not an administrator gets that refusal and not
  // a 405. get_only is false only for the two IP-database endpoints bound to POST alone, where the
  // route has already settled the method.
  if (get_only && r.method != "GET") {
    http::PlainError(w, "Method Not Allowed", 405);
    return false;
  }
  return true;
}

// The guard of an endpoint bound for both GET and POST: the administrator first,
// then the one method it takes (HEAD is not GET here).
bool GuardMethodJSON(const RequestDeps& deps, http::Request& r, http::Response& w, std::string_view method) {
  SessionUser user;
  if (!RequireAdminJSON(deps.db, w, r, user)) return false;
  // The update-package endpoints that start, cancel, dismiss, verify or delete, and the migration
  // run, pass "POST", so opening their address with GET ends here before a service is called.
  if (r.method != method) {
    http::PlainError(w, "Method Not Allowed", 405);
    return false;
  }
  return true;
}

// Passes the relay's status and body on unchanged, without the envelope WriteOK adds, so an error
// status reaches the browser as it is. The body must already be JSON text, because the content
// type is set whatever it holds.
void WriteRelay(http::Response& w, const HubRelayAnswer& answer) {
  w.status = answer.status;
  w.headers.Set("Content-Type", "application/json; charset=utf-8");
  w.body = answer.body;
}

// The state at the moment of the call, under "download". Callers that start or dismiss a download
// must do so first, or they would report the state before their own change.
nlohmann::ordered_json DownloadData() {
  nlohmann::ordered_json data;
  data["download"] = IpgeoStatusJSON(IpgeoStatusSnapshot());
  return data;
}

// The update-package counterpart of DownloadData, under "status"; the same order of calls applies.
nlohmann::ordered_json OTAStatusData() {
  nlohmann::ordered_json data;
  data["status"] = OTAStatusJSON(OTAStatusSnapshot(ProjectRoot()));
  return data;
}

// The migration files and the install lock of the project root.
MigrationPaths RootMigrationPaths() {
  // Read once, so that the migration directory and the lock file belong to the same root.
  const std::string root = ProjectRoot();
  return {.dir = root + "/migrations", .lock_file = root + "/cache/install.lock"};
}

// The search resumes behind the inserted text, so a replacement that itself contains `from` is not
// replaced again. With "run {bin}" and "app" the match is at 4, the text becomes "run app" and the
// search goes on from 7, its end. `from` must not be empty, since an empty string is found at
// every position and the loop would not end.
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

void HandleAdminVersionCheck(http::Request& r, http::Response& w, const RequestDeps& deps) {
  if (!GuardJSON(deps, r, w, true)) return;
  // Only the exact value "1" asks for a fresh check; a missing or different value passes false.
  WriteRelay(w, AdminVersionCheck(ProjectRoot(), r.QueryValue("fresh") == "1", Now()));
}

void HandleAdminVersionDismiss(http::Request& r, http::Response& w, const RequestDeps& deps) {
  if (!GuardJSON(deps, r, w, true)) return;
  // The route is a GET, so type and version come from the query string and not from a form. Both
  // are trimmed before they are handed on with the current time.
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
  // Runs behind the guard and before the page is rendered, so only an administrator's visit can
  // trigger it.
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
  // A refusal to start carries the service's own message as a 400. On success the answer already
  // holds the download's state, in the shape ipgeo-download-status returns for following it.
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
  // Dismissed before DownloadData takes its snapshot, so the answer shows the state that is left.
  DismissIpgeoDownloadStatus(ProjectRoot());
  WriteOK(w, DownloadData(), "");
}

void HandleAdminOtaDownload(http::Request& r, http::Response& w, const RequestDeps& deps) {
  if (!GuardMethodJSON(deps, r, w, "POST")) return;
  // "1" and "true" in any ASCII case mean yes, so " TRUE " overwrites, while "yes" or a missing
  // value does not.
  const std::string overwrite(text::TrimSpace(r.FormValue("overwrite")));
  // May be null; debug then counts as off.
  const ConfigPtr config = GetConfig();
  // Returns a refusal, and nothing when the download has started: the reverse of the Status that
  // StartIpgeoDownload gives, so a filled result is the failure here.
  auto refused = StartOTADownload(
      ProjectRoot(),
      {.debug = config && config->app.debug, .overwrite = overwrite == "1" || text::EqualFoldAscii(overwrite, "true")});
  // Tested before the general refusal, because this one can be resolved by the caller: the 409
  // names the file and version in the way, and the same request with overwrite=1 expresses
  // consent. Other refusals are a plain 400.
  if (refused && refused->need_overwrite) {
    nlohmann::ordered_json data;
    data["need_overwrite"] = true;
    data["filename"] = refused->filename;
    data["version"] = refused->version;
    return JSONWriteErrData(w, 409, refused->message, data);
  }
  if (refused) return WriteErr(w, 400, 400, refused->message);
  // The message key is the one the IP-database download uses; both starts share its text.
  WriteOK(w, OTAStatusData(), Tp("admin/maintenance", "admin_ipgeo_download_started"));
}

void HandleAdminOtaDownloadCancel(http::Request& r, http::Response& w, const RequestDeps& deps) {
  if (!GuardMethodJSON(deps, r, w, "POST")) return;
  // The snapshot follows the cancel call, so it shows whatever state the download has reached by
  // then.
  CancelOTADownload();
  WriteOK(w, OTAStatusData(), "");
}

void HandleAdminOtaDownloadDismiss(http::Request& r, http::Response& w, const RequestDeps& deps) {
  if (!GuardMethodJSON(deps, r, w, "POST")) return;
  DismissOTADownloadStatus();
  WriteOK(w, OTAStatusData(), "");
}

void HandleAdminOtaDownloadStatus(http::Request& r, http::Response& w, const RequestDeps& deps) {
  if (!GuardMethodJSON(deps, r, w, "GET")) return;
  WriteOK(w, OTAStatusData(), "");
}

void HandleAdminOtaVerify(http::Request& r, http::Response& w, const RequestDeps& deps) {
  if (!GuardMethodJSON(deps, r, w, "POST")) return;
  // Checked before the fields are read, so a form that could not be parsed is answered as such and
  // not as a bad file name.
  if (!r.Form().error.empty()) return WriteErr(w, 400, 400, Tp("admin/maintenance", "admin_ota_request_fail"));
  const std::string filename(text::TrimSpace(r.PostFormValue("filename")));
  const std::string expected(text::TrimSpace(r.PostFormValue("sha256")));
  // The name comes from the form, so it must pass OTASafeJoin before a file is opened. A refused
  // name gets the same text as a failed check.
  auto path = OTASafeJoin(ProjectRoot(), filename);
  if (!path) return WriteErr(w, 400, 400, Tp("admin/maintenance", "admin_ota_verify_fail"));
  const OTAShaCheck check = VerifyOTAFileSHA256(*path, expected);
  nlohmann::ordered_json data;
  data["sha256"] = check.digest;
  // An empty digest means there is nothing to compare or report, so it fails even without an
  // expected value. A mismatch counts only when a value was sent: expected "ab12" with ok false is
  // a 400 that still carries the computed digest, while an empty expected value goes on to the
  // next case.
  if (check.digest.empty() || (!expected.empty() && !check.ok)) {
    data["ok"] = false;
    return JSONWriteErrData(w, 400, Tp("admin/maintenance", "admin_ota_verify_fail"), data);
  }
  if (expected.empty()) {
    // Only the digest is known: nothing was compared, so nothing is vouched for.
    data["ok"] = false;
    // Tells this answer from a failed check, which also has "ok" false but no "compared".
    data["compared"] = false;
    return WriteOK(w, data, Tp("admin/maintenance", "admin_ota_verify_not_compared"));
  }
  data["ok"] = true;
  data["compared"] = true;
  WriteOK(w, data, Tp("admin/maintenance", "admin_ota_verify_ok"));
}

void HandleAdminSoftwareUpgrade(http::Request& r, http::Response& w, const RequestDeps& deps) {
  SessionUser user;
  if (!RequireAdmin(deps.db, w, r, user)) return;
  const std::string binary = GetProductCode();
  // Step 4 of the guide holds the placeholder "{bin}" in its translated text; it is filled in
  // here, so translations must keep that spelling.
  nlohmann::json data = {
      {"ProductCode", OfficialProductCode()},
      {"BinaryName", binary},
      {"AppVersion", AppVersion()},
      {"GuideStep4", ReplaceAll(Tp("admin/maintenance", "admin_ota_guide_step4"), "{bin}", binary)},
  };
  RenderAdminPage(deps.db, r, w, user, Tp("admin/maintenance", "admin_ota_title"), "software_upgrade",
                  "admin/software_upgrade.html", std::move(data));
}

void HandleAdminOtaList(http::Request& r, http::Response& w, const RequestDeps& deps) {
  if (!GuardMethodJSON(deps, r, w, "GET")) return;
  const std::string root = ProjectRoot();
  // Stops before the scan, which would otherwise be given an empty root.
  if (root.empty()) return WriteErr(w, 500, 500, Tp("admin/maintenance", "admin_ota_request_fail"));
  auto files = ScanOTAFiles(root);
  if (!files) return WriteErr(w, 500, 500, files.error().message);
  // Created as an array, so that no packages are sent as [] and not as null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const OTAFileEntry& entry : *files) list.push_back(OTAFileEntryJSON(entry));
  nlohmann::ordered_json data;
  data["files"] = std::move(list);
  data["root"] = root;
  WriteOK(w, data, "");
}

void HandleAdminOtaDelete(http::Request& r, http::Response& w, const RequestDeps& deps) {
  if (!GuardMethodJSON(deps, r, w, "POST")) return;
  if (!r.Form().error.empty()) return WriteErr(w, 400, 400, Tp("admin/maintenance", "admin_ota_request_fail"));
  const OTADeletion deletion = DeleteOTAFile(ProjectRoot(), text::TrimSpace(r.PostFormValue("filename")));
  // Asked first, because a refused name is the caller's mistake and a 400, whereas another failed
  // deletion is a 500 with its cause appended.
  if (deletion.name_refused) return WriteErr(w, 400, 400, Tp("admin/maintenance", "admin_ota_verify_fail"));
  if (!deletion.ok()) {
    return WriteErr(w, 500, 500, Tp("admin/maintenance", "admin_ota_request_fail") + ": " + deletion.error);
  }
  WriteOK(w, nlohmann::json::object(), Tp("admin/maintenance", "admin_ota_btn_delete"));
}

void HandleAdminSchemaStatus(http::Request& r, http::Response& w, const RequestDeps& deps) {
  if (!GuardMethodJSON(deps, r, w, "GET")) return;
  auto status = GetSchemaMigrateStatus(deps.db, RootMigrationPaths());
  if (!status) return WriteErr(w, 500, 500, status.error().message);
  WriteOK(w, nlohmann::json{{"schema", SchemaMigrateStatusJson(*status)}}, "");
}

void HandleAdminSchemaMigrate(http::Request& r, http::Response& w, const RequestDeps& deps) {
  if (!GuardMethodJSON(deps, r, w, "POST")) return;
  // Kept for both calls below, so the status reported after the run describes the directory that
  // was just applied.
  const MigrationPaths paths = RootMigrationPaths();
  const AppliedMigrations run = ApplyPendingSchemaMigrations(deps.db, paths);
  // Starts as null and becomes an array with the first push_back: no versions give null, versions
  // 7 and 8 give [7,8]. Clients have to accept both.
  nlohmann::json applied = nullptr;
  for (int version : run.versions) applied.push_back(version);
  // A run can fail after some versions went through, so the error still lists the versions it
  // recorded.
  if (!run.status) return JSONWriteErrData(w, 500, run.status.error().message, nlohmann::json{{"applied", applied}});
  auto status = GetSchemaMigrateStatus(deps.db, paths);
  // The migrations have succeeded by now, so a status that cannot be read does not turn the answer
  // into an error; "schema" is null instead.
  nlohmann::json schema = status ? SchemaMigrateStatusJson(*status) : nlohmann::json(nullptr);
  WriteOK(w, nlohmann::json{{"applied", applied}, {"schema", schema}},
          Tp("admin/maintenance", run.versions.empty() ? "admin_schema_latest_msg" : "admin_schema_done"));
}

// Paths listed for GET and POST go to one handler, whose GuardMethodJSON answers the wrong method
// with 405. Without the GET line of ota-download, say, such a GET would fall to the dashboard,
// which takes every GET under /admin/ that no other route claims. Paths with a single line rely on
// the router for the method, so their handlers must not be bound to a second one without a check.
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
      {"GET /admin/ota-download", WithDeps(HandleAdminOtaDownload)},
      {"POST /admin/ota-download", WithDeps(HandleAdminOtaDownload)},
      {"GET /admin/ota-download-cancel", WithDeps(HandleAdminOtaDownloadCancel)},
      {"POST /admin/ota-download-cancel", WithDeps(HandleAdminOtaDownloadCancel)},
      {"GET /admin/ota-download-dismiss", WithDeps(HandleAdminOtaDownloadDismiss)},
      {"POST /admin/ota-download-dismiss", WithDeps(HandleAdminOtaDownloadDismiss)},
      {"GET /admin/ota-download-status", WithDeps(HandleAdminOtaDownloadStatus)},
      {"POST /admin/ota-download-status", WithDeps(HandleAdminOtaDownloadStatus)},
      {"GET /admin/ota-verify", WithDeps(HandleAdminOtaVerify)},
      {"POST /admin/ota-verify", WithDeps(HandleAdminOtaVerify)},
      {"GET /admin/software-upgrade", WithDeps(HandleAdminSoftwareUpgrade)},
      {"GET /admin/ota-list", WithDeps(HandleAdminOtaList)},
      {"POST /admin/ota-list", WithDeps(HandleAdminOtaList)},
      {"GET /admin/ota-delete", WithDeps(HandleAdminOtaDelete)},
      {"POST /admin/ota-delete", WithDeps(HandleAdminOtaDelete)},
      {"GET /admin/schema-status", WithDeps(HandleAdminSchemaStatus)},
      {"POST /admin/schema-status", WithDeps(HandleAdminSchemaStatus)},
      {"GET /admin/schema-migrate", WithDeps(HandleAdminSchemaMigrate)},
      {"POST /admin/schema-migrate", WithDeps(HandleAdminSchemaMigrate)},
  });
}

}  // namespace quendal
