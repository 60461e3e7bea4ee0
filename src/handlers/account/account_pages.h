// The account forms: the login page and form, self-registration on the trial
// plan, logout, the consoles' keep-alive ping and the password change page.
//
// Both forms must carry a solved captcha (captcha_key, captcha). While single
// sign-on is ready and the local login (or registration) is switched off, the
// page starts the sign-on instead of showing its form.
//
// Every handler is handed the database by its route table (RequestDeps);
// lookups that fail are logged, and answered as a refusal (login) or with
// the code "db" (registration).
#pragma once

#include "handlers/common/route_deps.h"
#include "platform/http/http_types.h"
#include "platform/result.h"
#include "platform/http/router.h"

namespace quendal {

// GET shows the login page (query err, ok, redirect); POST logs in with the
// form username (name or e-mail), password, remember, captcha_key, captcha
// and redirect, answering JSON to AJAX requests and redirects otherwise.
// Any other method (HEAD included) gets 405 "method".
void HandleLogin(http::Request& r, http::Response& w, const RequestDeps& deps);

// GET shows the registration page (query err); POST creates an account on
// the trial plan and redirects to /login?ok=1, or back to /register?err=<code>.
// A password the policy refuses re-shows the form with the policy's message
// and the typed name and address. Other methods get 405 "method".
void HandleRegister(http::Request& r, http::Response& w, const RequestDeps& deps);

// Ends every login of the user, expires the login cookies and redirects to
// "/", or to the provider's logout address while sign-on is ready (unless the
// query from_main is "1").
void HandleLogout(http::Request& r, http::Response& w, const RequestDeps& deps);

// GET /api/auth/ping: renews the login and answers
// {"data":{"ok":true,"username":…},"success":true}; 401 JSON without a
// login; 405 {"message":"method","success":false} for other methods.
void HandleAPIAuthPing(http::Request& r, http::Response& w, const RequestDeps& deps);

// /user/password: POST changes the password (old_password, new_password,
// new_password2) under the password policy; every method shows the page.
void HandleUserPassword(http::Request& r, http::Response& w, const RequestDeps& deps);

// True when the form's captcha_key and captcha solve an open captcha (which
// is used up by the attempt).
bool VerifyAuthCaptcha(const http::Request& r);

// Binds GET and POST /login, GET and POST /register, GET /logout,
// GET /api/auth/ping and GET and POST /user/password.
Status RegisterAccountPageRoutes(http::Router& router);

}  // namespace quendal
