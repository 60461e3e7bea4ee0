/*
 * Saves a site's IM alert settings and sends test messages with them. Both handlers run login,
 * then ParseOwnedSiteRef, then their form check, and return at the first that fails. The save
 * merges the form into the stored document and writes the result back. The test takes only the
 * channel name from its form and the credentials from the stored document, so changed settings
 * must be saved before they can be tested.
 */
#include "handlers/owner/site_notify.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "config/config.h"
#include "handlers/common/auth_session.h"
#include "handlers/common/owned_refs.h"
#include "handlers/common/page_render.h"
#include "handlers/common/reply.h"
#include "infra/db/row_reader.h"
#include "infra/i18n/translate.h"
#include "platform/log.h"
#include "platform/text/ascii_text.h"
#include "platform/text/unicode_space.h"
#include "services/alerts/im_senders.h"
#include "services/alerts/site_notify_config.h"
#include "services/alerts/site_notify_settings.h"
#include "services/chat/chat_types.h"
#include "services/common/opaque_ref.h"
#include "services/sites/site_payload.h"
#include "services/sites/site_store.h"

namespace quendal {
namespace {

constexpr std::string_view kBadRequest = "bad request";

// Gives the ref used in redirects and on the page: encoded from the site's id, or the text from
// the path when encoding fails or yields nothing. The path's text can stand in because
// ParseOwnedSiteRef has accepted it by then.
std::string SiteRefOf(const OwnedRef& site, const http::Request& r) {
  Result<std::string> ref = EncodeSiteRef(site.id);
  if (ref.ok() && !ref->empty()) return *ref;
  return std::string(text::TrimSpace(r.PathValue("ref")));
}

bool DebugOn() {
  const ConfigPtr config = GetConfig();
  // Without a configuration, debug counts as off.
  return config && config->app.debug;
}

void RenderNotifyPage(Database& db, http::Request& r, http::Response& w, const SessionUser& user,
                      const OwnedRef& site, const std::string& ref, const std::string& message) {
  // The keys below join the object NotifyPageValues returns; one of the same name would be
  // overwritten.
  nlohmann::json data = NotifyPageValues(RowText(site.row, "notify_config"));
  data["ActiveNav"] = "sites";
  data["Site"] = {{"id", site.id}, {"site_ref", ref}, {"name", RowText(site.row, "name")}};
  data["Err"] = message;
  TemplateData td = BaseTemplateData(db, r, user, T("handlers.notify.page_title"), "user", std::move(data));
  RenderHTML(w, "user/site_notify.html", td);
}

}  // namespace

void HandleUserSiteNotify(http::Request& r, http::Response& w, const RequestDeps& deps) {
  SessionUser user;
  if (!RequireLogin(deps.db, w, r, user)) return;
  OwnedRef site;
  if (!ParseOwnedSiteRef(deps.db, w, r, &user, false, site)) return;
  const std::string ref = SiteRefOf(site, r);
  // GET and POST share this handler, so without this exit a plain visit would run on into the
  // merge and the save.
  if (r.method != "POST") return http::Redirect(r, w, "/user/sites?notify=" + ref, 302);
  if (!r.Form().error.empty()) return http::PlainError(w, std::string(kBadRequest), 400);

  const std::string stored = RowText(site.row, "notify_config");
  // The stored document goes into both the parsing and the merge: the page shows credentials only
  // as masks, so the form alone cannot give them back in full.
  const SiteNotifyForm form = ParseSiteNotifyForm(r.Form().values, stored);
  Result<std::string> merged = MergeSiteNotifyConfig(stored, form, DebugOn());
  const bool ajax = IsAjaxRequest(r);
  if (!merged.ok()) {
    const std::string message = T(NotifyConfigErrorKey(merged.error()));
    if (ajax) return JSONMsg(w, 400, false, message);
    return RenderNotifyPage(deps.db, r, w, user, site, ref, message);
  }
  // A write that failed is not reported as saved.
  if (Status st = UpdateSiteNotifyConfig(deps.db, site.id, *merged, ChatNow()); !st) {
    log::Info("[notify] save site=" + std::to_string(site.id) + ": " + st.error().message);
    if (ajax) return JSONMsg(w, 500, false, T("handlers.err_save_failed"));
    return RenderNotifyPage(deps.db, r, w, user, site, ref, T("handlers.err_save_failed"));
  }
  // The target is this handler's own GET route, which leads on to the sites page; reloading there
  // does not send the form again.
  if (!ajax) return http::Redirect(r, w, "/user/sites/" + ref + "/notify?ok=1", 302);
  nlohmann::ordered_json data = {{"message", T("handlers.notify.saved")}};
  // Read again because the row in `site` dates from before the write. The settings are stored by
  // now, so a failed read or an empty payload only leaves `site` out of a successful answer.
  Result<std::optional<DbRow>> row = LoadOwnedSiteWithSessionCount(deps.db, user.id, site.id);
  if (row.ok() && row->has_value()) {
    if (std::optional<nlohmann::ordered_json> payload = SiteRowToPayload(**row, RowInt(**row, "session_count"))) {
      data["site"] = std::move(*payload);
    }
  }
  JSONPayload(w, true, data);
}

void HandleAPISiteNotifyTest(http::Request& r, http::Response& w, const RequestDeps& deps) {
  SessionUser user;
  if (!RequireLogin(deps.db, w, r, user)) return;
  OwnedRef site;
  if (!ParseOwnedSiteRef(deps.db, w, r, &user, true, site)) return;
  if (!r.Form().error.empty()) return JSONMsg(w, 400, false, kBadRequest);
  // " DingTalk " becomes "dingtalk" and matches the first branch.
  const std::string channel = text::AsciiLower(text::TrimSpace(r.FormValue("channel")));

  Result<std::optional<DbRow>> row = LoadOwnedSiteWithSessionCount(deps.db, user.id, site.id);
  if (!row.ok()) return WriteLoadFailed(w, "[notify] test site=" + std::to_string(site.id), row.error());
  // The site was found a moment ago, but it can be gone by this second read.
  if (!row->has_value()) return JSONMsg(w, 404, false, "not found");
  const std::string doc = RowText(**row, "notify_config");
  const NotifyTestContext ctx{.username = user.username,
                              .site_name = RowText(**row, "name"),
                              .site_id = site.id,
                              .site_url = SiteURL()};
  const IMSendEnv env = CurrentIMSendEnv();

  // The three channel branches follow one pattern: resolve the credentials, stop when they are
  // incomplete, send, answer. A failed send is a 400 with the sender's own message, so the owner
  // sees what the channel objected to.
  if (channel == "dingtalk") {
    const DingTalkCreds c = ResolveSiteDingTalk(doc);
    if (!c.Ready()) return JSONMsg(w, 400, false, T("handlers.notify.need_ding"));
    Status st = NotifyDingTalkTest(deps.db, env, c.webhook, c.secret, ctx, c.config);
    if (!st) return JSONMsg(w, 400, false, st.error().message);
    return JSONPayload(w, true, {{"message", T("handlers.notify.ding_sent")}});
  }
  if (channel == "feishu") {
    const FeishuCreds c = ResolveSiteFeishu(doc);
    if (!c.Ready()) return JSONMsg(w, 400, false, T("handlers.notify.need_feishu"));
    Status st = NotifyFeishuTest(deps.db, env, c.webhook, c.secret, ctx, c.config);
    if (!st) return JSONMsg(w, 400, false, st.error().message);
    return JSONPayload(w, true, {{"message", T("handlers.notify.feishu_sent")}});
  }
  if (channel == "telegram") {
    const TelegramCreds c = ResolveSiteTelegram(doc);
    if (!c.Ready()) return JSONMsg(w, 400, false, T("handlers.notify.need_tg"));
    // Telegram takes a bot token and a chat id where the other two channels take a webhook and a
    // secret.
    Status st = NotifyTelegramTest(deps.db, env, c.bot_token, c.chat_id, ctx, c.config);
    if (!st) return JSONMsg(w, 400, false, st.error().message);
    return JSONPayload(w, true, {{"message", T("handlers.notify.tg_sent")}});
  }

  // An empty and an unknown name both arrive here, so a misspelt "telegrm" tests every ready
  // channel.
  const NotifyTestAllResult all = NotifySiteIMTestAll(deps.db, env, doc, ctx);
  // Success depends on `sent` alone; `error` can be filled beside it when only some channels
  // failed.
  if (all.sent.empty()) return JSONMsg(w, 400, false, all.error);
  std::string message = T("handlers.notify.sent_to_prefix");
  // With A and B sent and the error E, the text becomes the prefix followed by "A、B（E）"; without
  // an error the brackets are left out.
  for (std::size_t i = 0; i < all.sent.size(); ++i) message += (i > 0 ? "、" : "") + all.sent[i];
  if (!all.error.empty()) message += "（" + all.error + "）";
  JSONPayload(w, true, {{"channels", all.sent}, {"message", message}});
}

Status RegisterSiteNotifyRoutes(http::Router& router) {
  // Caps the two POST routes; the GET route keeps the router's defaults.
  const http::RouteOptions form{.max_body_bytes = kSiteNotifyBodyBytes};
  return router.HandleAll({
      {"GET /user/sites/{ref}/notify", WithDeps(HandleUserSiteNotify)},
      {"POST /user/sites/{ref}/notify", WithDeps(HandleUserSiteNotify), form},
      {"POST /api/user/sites/{ref}/notify/test", WithDeps(HandleAPISiteNotifyTest), form},
  });
}

}  // namespace quendal
