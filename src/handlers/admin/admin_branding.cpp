/*
 * Receives logo and favicon uploads and resets the favicon, answering in JSON. Each handler checks
 * for an administrator first; the uploads then check the parsed form and the file part before
 * handing the bytes to the branding services. Errors from those services become either a 400 or a
 * 500. The two services report errors differently: logo errors are translation keys, favicon
 * errors are finished texts.
 */
#include "handlers/admin/admin_branding.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "handlers/common/auth_session.h"
#include "handlers/common/reply.h"
#include "infra/i18n/translate.h"
#include "services/branding/favicon_files.h"
#include "services/branding/logo_files.h"

namespace quendal {
namespace {

// Wall-clock time since the epoch, so values stay comparable across restarts, which a steady clock
// would not offer.
int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
// Integer division drops the fraction: 1,999,999,999 ns gives 1.
int64_t NowSeconds() { return NowNanos() / 1'000'000'000; }

// 500 for what went wrong on the server's side, 400 for the upload itself.
int LogoErrorStatus(const std::string& key) {
  // Compares keys, so it must be given the error before translation; a new server-side key not
  // added here would answer 400.
  return key == "admin.logo.err_mkdir" || key == "admin.logo.err_save" || key == "admin.logo.err_read" ? 500 : 400;
}

// Shared by upload and reset so both answer the same fields; the ordered JSON keeps them in the
// order written.
void WriteFaviconState(http::Response& w, const FaviconState& s, std::string_view message) {
  WriteOK(w,
          nlohmann::ordered_json{{"href", s.href},
                                 {"type", s.type},
                                 {"url", s.url},
                                 {"custom", s.custom},
                                 {"revision", s.revision}},
          message);
}

}  // namespace

void HandleAdminLogoUpload(http::Request& r, http::Response& w, const RequestDeps& deps) {
  SessionUser user;
  if (!RequireAdminJSON(deps.db, w, r, user)) return;
  // Any form error is reported as a file that is too large, and is checked before the missing-part
  // test so that it gets this message.
  if (!r.Form().error.empty()) return WriteErr(w, 400, 400, T("admin.logo.err_too_large"));
  const http::FormFile* file = r.Form().File("logo");
  if (file == nullptr) return WriteErr(w, 400, 400, T("admin.logo.err_select"));
  Result<LogoUpload> stored = StoreLogoUpload(r.FormValue("surface"), file->file_name, file->data, NowNanos());
  if (!stored.ok()) {
    const int status = LogoErrorStatus(stored.error().message);
    return WriteErr(w, status, status, T(stored.error().message));
  }
  // The same address is sent under two keys, logo and url.
  WriteOK(w, nlohmann::ordered_json{{"logo", stored->url}, {"url", stored->url}, {"surface", stored->surface}},
          T("admin.logo.uploaded"));
}

void HandleAdminFaviconUpload(http::Request& r, http::Response& w, const RequestDeps& deps) {
  SessionUser user;
  if (!RequireAdminJSON(deps.db, w, r, user)) return;
  if (!r.Form().error.empty()) return WriteErr(w, 400, 400, Tf("admin.favicon.err_too_large", kFaviconMaxKiB));
  const http::FormFile* file = r.Form().File("favicon");
  if (file == nullptr) return WriteErr(w, 400, 400, T("admin.favicon.err_select"));
  Result<FaviconState> saved = UploadFavicon(file->data, NowSeconds(), NowNanos());
  if (!saved.ok()) {
    const std::string& message = saved.error().message;
    // The message is already translated, so it is compared with translated texts and sent without
    // another call to T.
    const int status = message == T("admin.favicon.err_save") || message == T("admin.favicon.err_config") ? 500 : 400;
    return WriteErr(w, status, status, message);
  }
  WriteFaviconState(w, *saved, T("admin.favicon.updated"));
}

void HandleAdminFaviconClear(http::Request& r, http::Response& w, const RequestDeps& deps) {
  SessionUser user;
  if (!RequireAdminJSON(deps.db, w, r, user)) return;
  Result<FaviconState> cleared = ClearFavicon(NowSeconds());
  // A reset takes no input from the request, so a failure counts as the server's.
  if (!cleared.ok()) return WriteErr(w, 500, 500, cleared.error().message);
  WriteFaviconState(w, *cleared, T("admin.favicon.reset_done"));
}

}  // namespace quendal
