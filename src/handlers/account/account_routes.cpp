/*
 * Binds the captcha endpoint's single route and passes on the router's Status.
 */
#include "handlers/account/account_routes.h"

#include "handlers/account/captcha.h"

namespace quendal {

Status RegisterAccountAPIRoutes(http::Router& router) {
  return router.Handle("GET /api/v1/captcha/new", HandleAPICaptchaNew);
}

}  // namespace quendal
