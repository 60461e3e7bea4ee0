// The program: finds the project root from the configuration path, chooses
// installed mode or install mode, runs that mode's start-up sequence and
// serves plain HTTP until it is stopped.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "config/config.h"
#include "config/file_util.h"
#include "config/im_notify_cache.h"
#include "config/project_root.h"
#include "handlers/common/install_gate.h"
#include "handlers/common/locale.h"
#include "handlers/common/not_found.h"
#include "handlers/public/page_routes.h"
#include "handlers/account/account_pages.h"
#include "handlers/account/account_routes.h"
#include "handlers/agent/agent_page.h"
#include "handlers/owner/canned.h"
#include "handlers/account/captcha.h"
#include "handlers/owner/dashboard.h"
#include "handlers/public/cache_routes.h"
#include "handlers/public/favicon.h"
#include "handlers/common/reply.h"
#include "handlers/common/same_origin.h"
#include "handlers/owner/sites.h"
#include "handlers/owner/site_notify.h"
#include "handlers/owner/stats.h"
#include "handlers/owner/user_leads.h"
#include "handlers/owner/user_chat.h"
#include "handlers/owner/user_sessions.h"
#include "handlers/account/oauth.h"
#include "handlers/public/static_routes.h"
#include "handlers/install/install_routes.h"
#include "handlers/widget/widget_api.h"
#include "handlers/chat/upload.h"
#include "handlers/widget/widget_js.h"
#include "handlers/admin/admin_console.h"
#include "handlers/admin/admin_maintenance.h"
#include "handlers/public/announcements.h"
#include "platform/text/unicode_space.h"
#include "services/pages/site_embed_store.h"
#include "services/sites/site_stats_config.h"
#include "services/alerts/daily_report.h"
#include "services/admin/attachment_admin.h"
#include "handlers/chat/ws_handlers.h"
#include "workers/retention.h"
#include "workers/daily_report_worker.h"
#include "workers/session_expire.h"
#include "infra/brand.h"
#include "infra/db/database.h"
#include "infra/db/db_config.h"
#include "infra/i18n/locale_code.h"
#include "infra/i18n/locales.h"
#include "infra/install_lock.h"
#include "infra/ws/hub.h"
#include "infra/db/migrations.h"
#include "platform/fd_limit.h"
#include "platform/http/client_ip.h"
#include "platform/log.h"
#include "platform/http/router.h"
#include "platform/http/security_headers.h"
#include "platform/http/server.h"
#include "platform/text/unicode_space.h"
#include "services/chat/chat_attachment.h"
#include "services/alerts/alert_pipeline.h"
#include "services/alerts/im_senders.h"
#include "services/answers/auto_answer_hooks.h"
#include "services/chat/chat_hooks.h"
#include "services/webhooks/outbound_webhooks.h"
#include "services/chat/chat_types.h"
#include "services/pages/templates.h"
#include "services/install/self_restart.h"
#include "services/visitors/ip_geo.h"
#include "services/visitors/page_event_recorder.h"

namespace quendal {
namespace {

// Ends the process with status 1 after logging the reason. std::exit does not unwind the stack, so
// locals of the calling functions are not destroyed, while static objects are.
[[noreturn]] void Fatal(const std::string& line) {
  log::Info(line);
  std::exit(1);
}

// The initial values are what the server uses for each setting that the configuration leaves out
// or gives out of range.
struct ListenEndpoint {
  std::string host = "0.0.0.0";
  uint16_t port = 8020;
  uint64_t max_spooled_bytes = http::kDefaultMaxSpooledBytes;  // server.max_spooled_bytes when set
};

// Takes over each setting only when it is usable and otherwise keeps the default; a null config
// gives all defaults. The port is checked before it is narrowed to 16 bits: 70000 fails the check
// and leaves 8020, where the bare cast would have produced port 4464.
ListenEndpoint ResolveListenEndpoint(const Config* config) {
  ListenEndpoint ep;
  if (config == nullptr) return ep;
  if (!text::IsBlank(config->server.host)) ep.host = config->server.host;
  if (config->server.port > 0 && config->server.port <= 65535) ep.port = static_cast<uint16_t>(config->server.port);
  if (config->server.max_spooled_bytes > 0) ep.max_spooled_bytes = static_cast<uint64_t>(config->server.max_spooled_bytes);
  return ep;
}

// Resolves the endpoint by the same rules as the server's own options, so the address in the log
// matches the one that is bound, defaults included.
std::string ListenAddr(const Config* config) {
  const ListenEndpoint ep = ResolveListenEndpoint(config);
  return ep.host + ":" + std::to_string(ep.port);
}

// The settings that the platform layers read on every request.
void ApplyRuntimeSettings(const Config& config) {
  log::SetDebug(config.app.debug);
  // A list that does not parse is not fatal: the setter is skipped, the trusted proxies stay as
  // they were, and start-up goes on with a warning.
  Result<http::TrustedProxies> proxies = http::TrustedProxies::Parse(config.server.trusted_proxies);
  if (proxies.ok()) {
    SetTrustedProxies(std::move(*proxies));
  } else {
    log::Info("warn: server.trusted_proxies: " + proxies.error().message);
  }
}

// Creates cache/widget and cache under the root (the working directory when
// the root is empty); failures are ignored.
void InitRuntimeCache(const std::string& root) {
  const std::string base = root.empty() ? std::string() : root + "/";
  (void)MakeDirs(base + "cache/widget", 0755);
  (void)MakeDirs(base + "cache", 0755);
}

// The chat core's calls into the attachment records, the visitor-event store
// (page views are stored by the recorder's own thread, off the widget's
// request) and the automatic answers. Background tasks (the automatic
// answer) run on a thread of their own with the process's database handle as
// it is when they run, held for the task's life, since a request's handle
// may be gone by then.
void InstallChatHooks() {
  // The hooks are gathered in a local and handed over in one step at the end. Their lambdas
  // outlive this function, so the long-lived objects they use are static and need no capture.
  ChatHooks hooks;
  hooks.attachments = MakeAttachmentContentHooks();
  hooks.auto_answer = MakeAutoAnswerHooks();
  hooks.lookup_place = [](const std::string& ip) {
    IPGeoInfo place = LookupIPGeo(ip);
    return VisitorPlace{.country = std::move(place.country),
                        .region = std::move(place.region),
                        .city = std::move(place.city),
                        .country_code = std::move(place.country_code)};
  };
  // The recorder is given the GetDB function, not a handle, so it is not tied to the database that
  // is open at this moment.
  static PageEventRecorder page_events(GetDB);
  hooks.record_page_event = [](const ChatPageEvent& e) -> Status {
    page_events.Record({.visitor_id = e.visitor_id, .site_id = e.site_id, .event_type = e.event_type, .url = e.url,
                        .title = e.title, .duration_sec = e.duration_seconds, .created_at = e.created_at});
    // The caller gets Ok as soon as the event is handed to the recorder; a later failure to store
    // it cannot be reported through this status.
    return Status::Ok();
  };
  // Both references passed in are ignored on purpose. The new thread fetches its own handle, and
  // the shared pointer in the condition keeps the database alive until the task returns. With no
  // database open at that point, the task is skipped without a word.
  hooks.run_background = [](Database&, Hub&, std::function<void(Database&, Hub&)> task) {
    try {
      std::thread([task = std::move(task)] {
        if (const std::shared_ptr<Database> db = GetDB()) task(*db, WSHub());
      }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: the task is dropped, as any failure of it would be.
    }
  };
  // The IM alerts run on the pipeline's own threads for the life of the
  // process.
  static AlertPipeline* const alerts = new AlertPipeline({.database = [] { return GetDB(); },
                                                          .hub = WSHub(),
                                                          .now = ChatNow,
                                                          .send_env = [] { return CurrentIMSendEnv(); }});
  // The arguments pass unchanged to the pipeline, which was allocated with new and is never
  // deleted: its threads cannot meet a destroyed object while static destructors run at exit.
  hooks.notify.notify_visitor_message = [](int64_t session_id, const std::string& text, bool is_new_session,
                                           const std::string& notify_config) {
    alerts->NotifyVisitorMessage(session_id, text, is_new_session, notify_config);
  };
  // Never deleted either, for the same reason as the alert pipeline. It asks for the database
  // through a function, so each lookup sees the handle of that moment.
  static OutboundWebhookDispatcher* const webhooks =
      new OutboundWebhookDispatcher({.database = [] { return GetDB(); }, .now = ChatNow});
  hooks.notify.dispatch_webhooks = [](int64_t owner_user_id, const std::string& event, const nlohmann::json& data) {
    webhooks->Dispatch(owner_user_id, event, data);
  };
  SetChatHooks(std::move(hooks));
}

// Test runs stand local fakes in for the IM services: the variables below
// send chosen service hosts to loopback ports and trust the run's own
// certificate authority. Unset, the services' public hosts are used.
void InstallIMServiceRoute() {
  const char* redirects = std::getenv("QUENDAL_TEST_IM_ROUTE");
  // Unset and empty count the same: no route is installed, and the certificate variable is not
  // even read.
  if (redirects == nullptr || *redirects == '\0') return;
  const char* ca = std::getenv("QUENDAL_TEST_IM_CA_FILE");
  Result<IMServiceRoute> route = ParseIMServiceRoute(redirects, ca == nullptr ? "" : ca);
  // A malformed route stops the program, so a test run with a mistyped variable cannot carry on
  // and reach the public hosts.
  if (!route.ok()) Fatal(route.error().message);
  SetIMServiceRoute(std::move(*route));
  log::Info("[im_notify] test route in force: " + std::string(redirects));
}

// The site settings' test send of the daily report goes through the IM
// channels of the alerts, with the process's send settings of the moment.
void InstallDailyReportTestSender() {
  // Translates the outcome of one send into the status the settings page works with. Errors are
  // told apart by comparing the whole message with known constants, so those texts must stay
  // exactly as the sender produces them: a message with even a prefix added falls through to
  // kSendFailed, which carries the text along as the failure.
  SetDailyReportTestSender([](Database& db, const DailyReportTestInput& input) {
    const Status st = SendSiteDailyReportOnce(db, input.site_id, input.user_id, CurrentIMSendEnv(), SiteURL(), input.now);
    if (st.ok()) return DailyReportTestResult{.status = DailyReportTestStatus::kSent};
    const std::string& why = st.error().message;
    if (why == kErrIMNotifyNotConfigured) return DailyReportTestResult{.status = DailyReportTestStatus::kNoChannel};
    if (why == kErrDailyReportBuild || why == kErrDailyReportArgs) {
      return DailyReportTestResult{.status = DailyReportTestStatus::kBuildFailed};
    }
    return DailyReportTestResult{.status = DailyReportTestStatus::kSendFailed, .failure = why};
  });
}

// Requests go through `chain`; the router is passed separately only to supply the body rules,
// which the server needs in its options. Neither caller gets control back, so whatever they hold
// in locals stays alive while the server runs.
[[noreturn]] void Serve(const ListenEndpoint& ep, const http::Router& router, http::Handler chain) {
  http::ServerOptions options;
  options.host = ep.host;
  options.port = ep.port;
  options.body_rule = router.BodyRules();
  options.max_spooled_bytes = ep.max_spooled_bytes;
  options.wrap_errors = http::SecurityHeaders;
  http::Server server(options, std::move(chain));
  // Listening is a step of its own so that a port already in use ends the program with that error
  // before any request is served.
  if (Status st = server.Listen(); !st) Fatal(st.error().message);
  server.Run();
  // Run is expected not to return; if it does, the process ends with status 1 like any other fatal
  // error.
  Fatal("http: server stopped");
}

// Brings up the full application in dependency order: configuration, language packs, database,
// hooks and workers, templates, routes, server. A failure to load the configuration, language
// packs, database or templates, or to register a route, ends the process. Trouble with the caches,
// schema migrations or IP geolocation is only logged, and the application starts without that
// part.
[[noreturn]] void RunInstalledMode(const std::string& config_path, const std::string& root,
                                   const std::string& fallback_favicon) {
  Result<ConfigPtr> loaded = LoadConfig(config_path);
  if (!loaded.ok()) Fatal("加载配置失败 " + config_path + ": " + loaded.error().message);
  ApplyRuntimeSettings(**loaded);

  SetOfficialBrand(GetProductCode(), GetBrandURL());
  InitRuntimeCache(root);
  // A footer code kept in the configuration moves to the legacy file first,
  // so that the load below adopts it at this start.
  if (!text::IsBlank((*loaded)->app.footer_embed_code)) {
    // The code is handed to the legacy store before it is cleared from the configuration. If the
    // clearing cannot be saved, start-up continues, and as long as the configuration still holds
    // the code the next start comes through here again.
    MigrateFooterEmbedFromConfig((*loaded)->app.footer_embed_code);
    Status cleared = UpdateAndSave([](Config& c) {
      c.app.footer_embed_code.clear();
      return Status::Ok();
    });
    if (!cleared) log::Info("warn: clear footer_embed_code: " + cleared.error().message);
  }
  if (Status st = LoadSiteEmbedCache(); !st) log::Info("warn: load site embed cache: " + st.error().message);

  // The test looks at the raw text of the file, quotes included, so it sees whether the key is
  // still written there whatever the loader made of it. Saving without an edit rewrites the file;
  // once the key is gone, later starts skip this step.
  if (auto raw = ReadFileIfPresent(config_path); raw && raw->find("\"im_notify\"") != std::string::npos) {
    if (Status st = UpdateAndSave(); !st) log::Info("warn: migrate im_notify to cache: " + st.error().message);
  }
  if (Status st = InitLocales(); !st) Fatal("加载语言包失败: " + st.error().message);

  // Fetched anew because the saves above may have replaced the configuration that `loaded` still
  // points to. Everything below uses this newer copy.
  ConfigPtr config = GetConfig();
  Result<std::shared_ptr<Database>> db = InitDB(DbSettingsFromConfig(config->database));
  if (!db.ok()) Fatal("数据库初始化失败: " + db.error().message);

  if (Status st = EnsureSchemaMigrationsReady(**db); !st) log::Info("warn: schema migrations ready: " + st.error().message);
  // Runs even when the readiness step above only managed a warning. A failed status is logged
  // without the version list; an empty list with a good status means nothing was pending and logs
  // nothing.
  AppliedMigrations applied = ApplyPendingSchemaMigrations(**db);
  if (!applied.status) {
    log::Info("warn: schema auto-apply: " + applied.status.error().message);
  } else if (!applied.versions.empty()) {
    std::string list;
    // The separator goes in front of every version but the first: 12 and 13 are logged as [12 13].
    for (int v : applied.versions) list += (list.empty() ? "" : " ") + std::to_string(v);
    log::Info("[schema] auto-applied versions: [" + list + "]");
  }
  // The IP-geolocation databases open here, then the chat hooks and the
  // workers (retention, daily report, idle sessions) start, then the
  // templates load.
  if (Status st = InitIPGeo(root, config->ipgeo.v4_xdb_path, config->ipgeo.v6_xdb_path); !st) {
    log::Info("warn: ip2region 未加载（访客地区解析不可用）: " + st.error().message);
  }
  InstallChatHooks();
  InstallIMServiceRoute();
  InstallDailyReportTestSender();
  // The worker gets GetDB and not a handle. The attachment purge takes its own shared handle for
  // the length of one run and does nothing when no database is open.
  StartVisitorEventRetention(RetentionDeps{
      .db = GetDB, .now = ChatNow, .purge_attachments = [] {
        if (const std::shared_ptr<Database> db = GetDB()) RunAttachmentRetention(*db, ChatNow());
      }});
  StartDailyReportWorker({.database = [] { return GetDB(); },
                          .now = ChatNow,
                          .send_env = [] { return CurrentIMSendEnv(); },
                          .site_url = [] { return SiteURL(); }});
  // Unlike the other workers, this one receives a plain reference to the database. It stays valid
  // because `db` in this function holds a share of it and the function never returns.
  StartSessionExpireWorker(SessionExpireDeps{.db = **db, .hub = WSHub(), .now = ChatNow});
  SetTemplateDir(root.empty() ? std::string() : root + "/template/default");
  // Templates load before any route is served, so a broken template directory shows at start-up
  // and not on a visitor's first page.
  if (Status st = ReloadTemplates(); !st) Fatal("模板加载失败: " + st.error().message);

  (void)::unlink(kNeedRestartPath);

  static http::Router router;
  // Every registration below goes through this check, so one that is refused ends the program
  // before the port is opened.
  auto bind = [](Status st) {
    if (!st) Fatal(st.error().message);
  };
  bind(RegisterLocaleRoutes(router));
  bind(RegisterAccountAPIRoutes(router));
  bind(RegisterOAuthRoutes(router));
  bind(RegisterWidgetAPIRoutes(router));
  bind(RegisterWebSocketRoutes(router));
  bind(RegisterAgentRoutes(router));
  bind(RegisterUserChatRoutes(router));
  bind(RegisterCannedRoutes(router));
  bind(RegisterDashboardRoutes(router));
  bind(RegisterSiteRoutes(router));
  bind(RegisterSiteNotifyRoutes(router));
  bind(RegisterStatsRoutes(router));
  bind(RegisterUserLeadsRoutes(router));
  bind(RegisterUserSessionRoutes(router));
  bind(RegisterUploadRoutes(router));
  bind(RegisterWidgetScriptRoutes(router));
  bind(RegisterAccountPageRoutes(router));
  bind(RegisterAdminRoutes(router));
  bind(RegisterAdminMaintenanceRoutes(router));
  bind(RegisterPublicAnnouncementRoutes(router));
  bind(RegisterInstallRoutes(router));
  bind(RegisterStaticRoutes(router, root, fallback_favicon));
  bind(RegisterCacheRoutes(router));
  bind(RegisterPageRoutes(router));

  // Logged before the port is bound: if listening then fails, this line is followed by the fatal
  // error.
  log::Info(GetProductName() + " " + AppVersion() + " 监听 http://" + ListenAddr(config.get()));
  // A request passes the wrappers from the outside in: SecurityHeaders, the install check,
  // NotFoundMiddleware, LocaleMiddleware, SameOriginWrites and last the router; the reply travels
  // back the other way. Being outermost, SecurityHeaders also covers replies that an inner wrapper
  // gives without calling the router.
  Serve(ResolveListenEndpoint(config.get()), router,
        http::SecurityHeaders(InstallCheckMiddleware(NotFoundMiddleware(LocaleMiddleware(SameOriginWrites(router.AsHandler())), GetDB))));
}

// Serves just the installer, the root path and static files. No database is opened, and no
// workers, chat hooks or templates are started. An unreadable configuration is therefore no
// obstacle here: it costs a warning, and the fallback supplies the address.
[[noreturn]] void RunInstallMode(const std::string& config_path, const std::string& root,
                                 const std::string& fallback_favicon) {
  log::Info("[install] system not installed — starting in install mode");
  Config fallback;
  // The same host and port as the defaults in ListenEndpoint; a change to one needs the other
  // changed too, as well as the port named in the warning below.
  fallback.server.host = "0.0.0.0";
  fallback.server.port = 8020;
  ConfigPtr config;
  if (Result<ConfigPtr> loaded = LoadConfig(config_path); loaded.ok()) {
    config = *loaded;
    ApplyRuntimeSettings(*config);
  } else {
    log::Info("warn: config not ready (" + loaded.error().message +
              "); using default listen :8020 — scripts/run writes a config.json for a local database");
  }
  SetOfficialBrand(GetProductCode(), GetBrandURL());

  static http::Router router;
  auto bind = [](Status st) {
    if (!st) Fatal(st.error().message);
  };
  bind(RegisterInstallRoutes(router));
  bind(router.Handle("/", HandleInstallModeRoot));
  bind(RegisterStaticRoutes(router, root, fallback_favicon));

  // A borrowed pointer into either the loaded configuration or the local fallback. Both outlive
  // the server, since Serve does not return.
  const Config* listen_from = config ? config.get() : &fallback;
  log::Info(GetProductName() + " " + AppVersion() + " install mode → http://" + ListenAddr(listen_from) + "/install");
  // A shorter chain than in installed mode: the not-found, locale and same-origin wrappers are
  // left out, and the first of these takes the database getter, which has nothing to offer here.
  Serve(ResolveListenEndpoint(listen_from), router, http::SecurityHeaders(InstallCheckMiddleware(router.AsHandler())));
}

}  // namespace
}  // namespace quendal

// Prepares what both modes share, then enters one of them for good. The configuration path and
// project root are settled first because the install check, the language directory and relative
// paths depend on them.
int main(int argc, char** argv) {
  using namespace quendal;
  auto favicon = DecodeStdBase64(kFallbackFaviconBase64);
  if (!favicon) Fatal("favicon decode: illegal base64 data");

  // Stores the arguments without the program name. The conditional offset covers an argc of 0,
  // where starting at argv + 1 would put the start of the range past its end.
  SetProcessArguments(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));  // for the self-restart
  std::string config_path = argc > 1 ? argv[1] : "config.json";
  std::string root;
  // Made absolute before the chdir below; a relative "config.json" would afterwards be looked up
  // in the project root and not where the program was started. If this fails, the path is used as
  // given.
  if (Result<std::string> abs = AbsolutePath(config_path); abs.ok()) config_path = *abs;
  if (Result<std::string> resolved = ResolveProjectRoot(config_path); resolved.ok()) {
    root = *resolved;
    SetProjectRoot(root);
    SetLanguageDir(root + "/language");
    // From here on, relative paths such as cache/widget resolve under the project root. A failed
    // chdir is only a warning.
    if (::chdir(root.c_str()) != 0) log::Info(std::string("warn: chdir: ") + std::strerror(errno));
  } else {
    // `root` stays empty and the working directory unchanged, so the paths built from it later are
    // relative to where the program was started.
    log::Info("warn: project root: " + resolved.error().message);
  }

  // Every connection takes a descriptor: the soft limit goes up to the hard one.
  if (Result<OpenFileLimit> files = RaiseOpenFileLimit(); files.ok()) {
    log::Info("open file limit: " + std::to_string(files->soft));
  } else {
    // The process keeps the limit it was started with and goes on, with room for fewer
    // simultaneous connections.
    log::Info("warn: open file limit: " + files.error().message);
  }
  StartCaptchaPurge();  // in both run modes
  // The second check runs only when the first says no, so an existing installation without its
  // lock still starts in installed mode.
  if (IsInstalled() || EnsureInstallLockForExisting(config_path)) {
    RunInstalledMode(config_path, root, *favicon);
  }
  // Reached only when both checks said no, because RunInstalledMode never returns.
  RunInstallMode(config_path, root, *favicon);
}
