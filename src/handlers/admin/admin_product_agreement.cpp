#include "handlers/admin/admin_product_agreement.h"

#include "handlers/common/auth_session.h"
#include "handlers/common/page_render.h"
#include "infra/i18n/translate.h"
#include "platform/log.h"
#include "services/install/install_lang.h"
#include "services/install/product_agreement.h"

namespace quendal {

void HandleAdminProductAgreement(http::Request& r, http::Response& w, const RequestDeps& deps) {
  SessionUser user;
  if (!RequireAdmin(deps.db, w, r, user)) return;
  const ProductAgreement agreement = LoadProductAgreementHTML(ResolveInstallLang(r));
  if (!agreement.read) log::Info("[agreement] " + agreement.read.error().message);
  TemplateData td = BaseTemplateData(
      deps.db, r, user, T("admin.agreement.title"), "admin",
      {{"ActiveNav", "product_agreement"},
       {"AgreementSourcePath", agreement.path},
       {"FlashError", agreement.read ? std::string() : T("handlers.product_agreement.read_fail")}});
  // The agreement's HTML is the page's trusted body: it comes from a file
  // shipped with the program, not from a user.
  td.body_html = agreement.html;
  RenderHTML(w, "admin/product_agreement.html", td);
}

}  // namespace quendal
