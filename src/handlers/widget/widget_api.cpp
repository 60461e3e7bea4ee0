/*
 * Answers the chat widget's JSON calls. Each handler first goes through OpenWidgetCall, which
 * checks method, body and site in that order and gives the site's row, or nothing once an answer
 * has been written. The handler then finds or creates the visitor where the call needs one,
 * settles on a session and replies, often with the service status. Helpers that can fail write the
 * failure themselves, so a caller that gets false, no site or an id below 1 must return without
 * writing again. Session id 0 means no session throughout.
 */
#include "handlers/widget/widget_api.h"

#include <optional>

#include "config/config.h"
#include "handlers/common/reply.h"
#include "handlers/common/widget_call.h"
#include "infra/db/row_reader.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/text/unicode_space.h"
#include "services/chat/chat_after_message.h"
#include "services/chat/chat_messages.h"
#include "services/chat/chat_service_status.h"
#include "services/chat/chat_sessions.h"
#include "services/chat/widget_chat.h"
#include "services/common/plaintext.h"
#include "services/sites/widget_cache.h"
#include "services/sites/widget_config.h"
#include "services/visitors/chat_visitors.h"

namespace quendal {
namespace {

// ---- request bodies ----

struct IdentityBody {
  std::string site_key, visitor_token, page_url, referrer, name, username, email;
  // Different spellings of the same two values. ReadIdentity settles which one counts: user_id
  // before userId before id, and user_hash before userHash.
  std::string user_id, user_id_camel, id, user_hash, user_hash_camel;
  nlohmann::json meta;
  // Kept apart from the value so that NormalizeVisitorIdentity is told whether the page sent meta,
  // and not just what it holds.
  bool meta_given = false;
  bool with_username = false;  // set-user also reads "username"
};

void ReadJsonFields(json::ObjectReader& r, IdentityBody& b) {
  r.Field("site_key", b.site_key);
  r.Field("visitor_token", b.visitor_token);
  r.Field("page_url", b.page_url);
  r.Field("referrer", b.referrer);
  r.Field("name", b.name);
  // The flag is consulted while the body is being read, so a handler that wants username must set
  // it before it calls OpenWidgetCall.
  if (b.with_username) r.Field("username", b.username);
  r.Field("email", b.email);
  r.Field("user_id", b.user_id);
  r.Field("userId", b.user_id_camel);
  r.Field("id", b.id);
  r.Field("user_hash", b.user_hash);
  r.Field("userHash", b.user_hash_camel);
  b.meta_given = r.Field("meta", b.meta);
}

struct MessagesBody {
  std::string site_key, visitor_token;
  // Stays 0 when the body leaves it out; zero or less makes the handler look up the visitor's open
  // session.
  int64_t session_id = 0;
  // Zero or less asks for a full load, which also marks the session read; a positive id asks for
  // what came after that message.
  int64_t since_id = 0;
};

void ReadJsonFields(json::ObjectReader& r, MessagesBody& b) {
  r.Field("site_key", b.site_key);
  r.Field("visitor_token", b.visitor_token);
  r.Field("session_id", b.session_id);
  r.Field("since_id", b.since_id);
}

struct MessageBody {
  std::string site_key, visitor_token, content, page_url;
};

void ReadJsonFields(json::ObjectReader& r, MessageBody& b) {
  r.Field("site_key", b.site_key);
  r.Field("visitor_token", b.visitor_token);
  r.Field("content", b.content);
  r.Field("page_url", b.page_url);
}

struct CloseBody {
  std::string site_key, visitor_token;
};

void ReadJsonFields(json::ObjectReader& r, CloseBody& b) {
  r.Field("site_key", b.site_key);
  r.Field("visitor_token", b.visitor_token);
}

struct PingBody {
  std::string site_key, page_url;
};

void ReadJsonFields(json::ObjectReader& r, PingBody& b) {
  r.Field("site_key", b.site_key);
  r.Field("page_url", b.page_url);
}

struct StatusBody {
  std::string site_key, visitor_token;
  // Zero or less lets ChooseSession fall back to the visitor's open session.
  int64_t session_id = 0;
};

void ReadJsonFields(json::ObjectReader& r, StatusBody& b) {
  r.Field("site_key", b.site_key);
  r.Field("visitor_token", b.visitor_token);
  r.Field("session_id", b.session_id);
}

// ---- the steps every call shares ----

struct CallRules {
  // Used twice: by the route, to refuse a large body early, and by ParseObject when the handler
  // runs.
  std::size_t body_limit;
  std::string_view invalid_message;  // "invalid json" or "invalid"
  bool blank_key_invalid;            // ping, status, read
};

// The rule sets of the calls. A handler and its row in RegisterWidgetAPIRoutes must name the same
// set, or the early refusal and the parser would differ in limit or message.
constexpr CallRules kIdentityCall{kWidgetTextBodyBytes, "invalid json", false};
constexpr CallRules kTextCall{kWidgetTextBodyBytes, "invalid", false};
constexpr CallRules kStatusCall{kWidgetStatusBodyBytes, "invalid", true};

void Fail(http::Response& w, int status, std::string_view message) { JSONMsg(w, status, false, message); }

// Preflight, method, body, site and origin. Gives the site when the call
// goes on; otherwise the answer has been written.
template <class Body>
std::optional<SiteRecord> OpenWidgetCall(Database& db, http::Request& r, http::Response& w, const CallRules& rules,
                                         Body& body) {
  // Comes before the POST check, which would otherwise answer a preflight with 405.
  if (r.method == "OPTIONS") {
    HandleWidgetCORSOptions(w, r);
    return std::nullopt;
  }
  if (r.method != "POST") {
    Fail(w, 405, "method");
    return std::nullopt;
  }
  json::ObjectReader reader;
  if (Status st = json::ParseObject(r.body, rules.body_limit, reader); !st.ok()) {
    Fail(w, 400, rules.invalid_message);
    return std::nullopt;
  }
  // The type of body picks the overload that reads it. The reader keeps any failure to itself
  // until it is asked, so ok() has to be checked after the last field and before a value is used.
  ReadJsonFields(reader, body);
  if (!reader.ok()) {
    Fail(w, 400, rules.invalid_message);
    return std::nullopt;
  }
  const std::string_view key = text::TrimSpace(body.site_key);
  // Only the status calls stop here on a blank key; for the others the empty key goes on to
  // OpenWidgetSite, which gives the answer.
  if (rules.blank_key_invalid && key.empty()) {
    Fail(w, 400, "invalid");
    return std::nullopt;
  }
  return OpenWidgetSite(db, w, r, key);
}

// The value of the first key of an alias group whose value is not blank.
const std::string& FirstNotBlank(std::initializer_list<const std::string*> values) {
  // The order of the list is the order of preference. With user_id of two spaces and userId of 42
  // the result is 42. The value comes back as it was sent, not trimmed.
  for (const std::string* v : values) {
    if (!text::IsBlank(*v)) return *v;
  }
  // Static because a reference is returned: a local string would be gone by the time the caller
  // reads it.
  static const std::string kEmpty;
  return kEmpty;
}

// ws_url: the public address with its scheme made a WebSocket scheme. A
// trailing "/" of the address is dropped, so the path stays /ws/visitor.
std::string VisitorSocketURL() {
  std::string base = SiteURL();
  // The lengths 7 and 8 cover the scheme with its slashes, so host and port stay untouched. An
  // https address does not contain the http pattern, because of its s, so this first replacement
  // cannot spoil it for the second.
  if (const auto at = base.find("http://"); at != std::string::npos) base.replace(at, 7, "ws://");
  if (const auto at = base.find("https://"); at != std::string::npos) base.replace(at, 8, "wss://");
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/ws/visitor";
}

// Shared by init and set-user, so both answers describe the visitor in the same shape.
nlohmann::json VisitorJSON(const VisitorSummary& v) {
  return nlohmann::json{{"name", v.name},
                        {"email", v.email},
                        {"external_user_id", v.external_user_id},
                        {"identity_verified", v.identity_verified}};
}

// The identity of init and set-user: cleaned and checked against the site.
// Gives false when an answer has been written; `has_identity` is false when
// the body carries none.
bool ReadIdentity(Database& db, http::Response& w, const SiteRecord& site, const IdentityBody& b, std::string_view name,
                  VisitorIdentity& identity, bool& has_identity) {
  // Both references point into the body or at the static empty string, so they stay valid for the
  // whole call.
  const std::string& user_id = FirstNotBlank({&b.user_id, &b.user_id_camel, &b.id});
  const std::string& hash = FirstNotBlank({&b.user_hash, &b.user_hash_camel});
  Status st = NormalizeVisitorIdentity(user_id, name, b.email, b.meta, b.meta_given, identity);
  // An empty identity comes back as an error status but is no failure here. It must be sorted out
  // before the general check, or anonymous visitors would get 400 from init. The identity is reset
  // so that nothing half filled is passed on.
  if (IsEmptyIdentity(st)) {
    identity = VisitorIdentity{};
    has_identity = false;
    return true;
  }
  if (!st.ok()) {
    Fail(w, 400, st.error().message);
    return false;
  }
  // Verification comes after cleaning, so it works on the normalised identity that will be stored.
  // Its refusal is 403, while a malformed identity is 400.
  if (Status verified = VerifyWidgetVisitorIdentity(db, site, &identity, hash); !verified.ok()) {
    Fail(w, 403, verified.error().message);
    return false;
  }
  has_identity = true;
  return true;
}

// The visitor's open session (0 when none). Gives false, with 500
// `message` written, when it cannot be read.
bool FindOpenSession(Database& db, http::Response& w, int64_t site_id, int64_t visitor_id, std::string_view message,
                     int64_t& session) {
  // Two layers: a failed result means the lookup broke, while a good result with an empty optional
  // means that no session is open, which becomes 0.
  Result<std::optional<int64_t>> open = GetOpenSession(db, site_id, visitor_id);
  if (!open.ok()) {
    // The cause goes to the log only; the client gets the caller's short message.
    log::Info("widget: open session of visitor " + std::to_string(visitor_id) + ": " + open.error().message);
    Fail(w, 500, message);
    return false;
  }
  session = open->value_or(0);
  return true;
}

// The session a status call is about: the one given, else the visitor's
// open one (0 when none). Gives false, with the answer written, when the
// given session is not the visitor's session of this site.
bool ChooseSession(Database& db, http::Response& w, int64_t site_id, int64_t visitor_id, int64_t given,
                   int64_t& session) {
  session = given;
  // A given id of 0 or less triggers the lookup. If that finds nothing, session is 0, the
  // ownership check below is skipped and the call succeeds without a session. A given id of 12
  // skips the lookup and has to pass the check.
  if (given <= 0 && !FindOpenSession(db, w, site_id, visitor_id, "status error", session)) return false;
  if (session > 0 && !SessionOfVisitor(db, site_id, visitor_id, session)) {
    Fail(w, 404, "session not found");
    return false;
  }
  return true;
}

}  // namespace

void HandleWidgetInit(http::Request& r, http::Response& w, const RequestDeps& deps) {
  IdentityBody body;
  const std::optional<SiteRecord> site = OpenWidgetCall(deps.db, r, w, kIdentityCall, body);
  if (!site) return;
  const int64_t site_id = RowInt(*site, "id");

  VisitorIdentity identity;
  bool has_identity = false;
  // A body without identity passes too: init then goes on with a default identity, where set-user
  // refuses.
  if (!ReadIdentity(deps.db, w, *site, body, body.name, identity, has_identity)) return;

  // One reading of the clock serves both the visitor and the page view, so their times agree.
  const int64_t now = ChatNow();
  Result<int64_t> visitor = GetOrCreateVisitorIdent(deps.db, site_id, body.visitor_token, GetClientIP(r),
                                                    r.Header("User-Agent"), body.page_url, body.referrer, identity,
                                                    now);
  // An id below 1 counts as a failure as well, since the later steps need a real visitor.
  if (!visitor.ok() || *visitor < 1) {
    Fail(w, 500, "visitor error");
    return;
  }
  const int64_t visitor_id = *visitor;
  // Needs the visitor's id, so it can only follow the step above; a call without a page address
  // records no view.
  if (!body.page_url.empty()) RecordPageView(visitor_id, site_id, body.page_url, "", now);

  const std::optional<VisitorSummary> summary = LoadVisitorSummary(deps.db, visitor_id);
  if (!summary) {
    Fail(w, 500, "visitor error");
    return;
  }
  int64_t session_id = 0;
  if (!FindOpenSession(deps.db, w, site_id, visitor_id, "visitor error", session_id)) return;
  // Init never opens a session. It only joins one that is already open, so for a visitor without
  // one there is nothing to join.
  if (session_id > 0) deps.hub.JoinVisitorSession(site_id, visitor_id, session_id);

  nlohmann::json data = BuildWidgetServicePayload(deps.db, deps.hub, *site, session_id).ToJSON();
  // Taken from the stored visitor and not from the body, because the visitor may just have been
  // created; the widget sends this token with its later calls.
  data["visitor_token"] = summary->visitor_token;
  data["visitor_id"] = visitor_id;
  data["session_id"] = session_id;
  data["ws_url"] = VisitorSocketURL();
  data["brand"] = WidgetBrandSettings();
  data["visitor"] = VisitorJSON(*summary);
  JSONPayload(w, true, data);
}

void HandleWidgetSetUser(http::Request& r, http::Response& w, const RequestDeps& deps) {
  IdentityBody body;
  // Must be set before OpenWidgetCall, which reads the body and would otherwise skip username.
  body.with_username = true;
  const std::optional<SiteRecord> site = OpenWidgetCall(deps.db, r, w, kIdentityCall, body);
  if (!site) return;
  const int64_t site_id = RowInt(*site, "id");

  VisitorIdentity identity;
  bool has_identity = false;
  // A name that is not blank wins over username: a blank name with username ann gives ann.
  if (!ReadIdentity(deps.db, w, *site, body, FirstNotBlank({&body.name, &body.username}), identity, has_identity)) {
    return;
  }
  // Checked before the visitor is looked up, so a call that names no user creates no visitor.
  if (!has_identity) {
    Fail(w, 400, kErrEmptyIdentity);
    return;
  }

  Result<int64_t> visitor =
      GetOrCreateVisitorIdent(deps.db, site_id, text::TrimSpace(body.visitor_token), GetClientIP(r),
                              r.Header("User-Agent"), body.page_url, body.referrer, identity, ChatNow());
  if (!visitor.ok() || *visitor < 1) {
    Fail(w, 500, "visitor error");
    return;
  }
  const std::optional<VisitorSummary> summary = LoadVisitorSummary(deps.db, *visitor);
  if (!summary) {
    Fail(w, 500, "visitor error");
    return;
  }
  JSONPayload(
      w, true,
      nlohmann::json{
          {"visitor_token", summary->visitor_token}, {"visitor_id", *visitor}, {"visitor", VisitorJSON(*summary)}});
}

void HandleWidgetMessages(http::Request& r, http::Response& w, const RequestDeps& deps) {
  MessagesBody body;
  const std::optional<SiteRecord> site = OpenWidgetCall(deps.db, r, w, kTextCall, body);
  if (!site) return;
  const int64_t site_id = RowInt(*site, "id");
  // An id below 1 means that the answer has already been written, hence the bare return.
  const int64_t visitor_id = KnownWidgetVisitor(deps.db, w, site_id, body.visitor_token);
  if (visitor_id < 1) return;
  int64_t session_id = body.session_id;
  if (session_id <= 0 && !FindOpenSession(deps.db, w, site_id, visitor_id, "messages error", session_id)) return;
  // Having no session is a normal state: the answer is a success with an empty list and without
  // the service status.
  if (session_id <= 0) {
    JSONPayload(w, true, nlohmann::json{{"session_id", 0}, {"messages", nlohmann::json::array()}});
    return;
  }
  // LoadMessages goes by the session id alone, so this check is what ties the session to this site
  // and visitor. It must stay ahead of the load.
  if (!SessionOfVisitor(deps.db, site_id, visitor_id, session_id)) {
    Fail(w, 404, "session not found");
    return;
  }
  Result<std::vector<DbRow>> rows = LoadMessages(deps.db, session_id, body.since_id);
  if (!rows.ok()) {
    log::Info("widget: messages of session " + std::to_string(session_id) + ": " + rows.error().message);
    Fail(w, 500, "messages error");
    return;
  }
  const std::string language = WidgetSiteMessageLocale(r, *site);
  nlohmann::json messages = nlohmann::json::array();
  for (const DbRow& row : *rows) messages.push_back(MessagePayloadLocale(row, language));
  // Only a full load marks the session read; a poll with since_id 57 leaves that state alone. The
  // mark precedes the status below, so the status is built from the state after it.
  if (body.since_id <= 0) MarkVisitorSessionRead(deps.db, session_id);
  nlohmann::json data = BuildWidgetServicePayload(deps.db, deps.hub, *site, session_id).ToJSON();
  data["messages"] = std::move(messages);
  JSONPayload(w, true, data);
}

void HandleWidgetMessage(http::Request& r, http::Response& w, const RequestDeps& deps) {
  // The message's statements follow one another on one connection.
  DbConnectionScope one_connection;
  MessageBody body;
  const std::optional<SiteRecord> site = OpenWidgetCall(deps.db, r, w, kTextCall, body);
  if (!site) return;
  const int64_t site_id = RowInt(*site, "id");
  const int64_t visitor_id = KnownWidgetVisitor(deps.db, w, site_id, body.visitor_token);
  if (visitor_id < 1) return;

  // The session, the stored message and its payload all carry this one time.
  const int64_t now = ChatNow();
  const Result<VisitorChatSession> session =
      OpenVisitorChatSession(deps.db, deps.hub, site_id, visitor_id, body.page_url, r.Header("Referer"), now);
  if (!session.ok()) {
    log::Info("widget: session of visitor " + std::to_string(visitor_id) + ": " + session.error().message);
    Fail(w, 500, "session error");
    return;
  }
  const int64_t session_id = session->id;
  const bool is_new = session->is_new;

  Result<int64_t> stored =
      InsertMessageTyped(deps.db, session_id, SenderVisitor, visitor_id, kMsgTypeText, body.content, now);
  // Has to precede the general check: text with nothing left after cleaning is the visitor's
  // mistake and gets 400, not 500.
  if (IsEmptyPlainTextErr(stored)) {
    Fail(w, 400, kWidgetPlainTextOnly);
    return;
  }
  if (!stored.ok() || *stored < 1) {
    Fail(w, 500, "message error");
    return;
  }
  // Built with the cleaned text, not with the content as it was sent. The same object goes to the
  // room and into the answer, so both show the same message.
  const nlohmann::json message = StoredMessagePayload(deps.db, *stored, session_id, SenderVisitor, visitor_id,
                                                      kMsgTypeText, ParsePlainTextInput(body.content).clean, now);
  BroadcastNewMessage(deps.hub, session_id, message, is_new, RowInt(*site, "user_id"));
  // Gets the clock function and not the time taken above, so it can make its own readings. It runs
  // before the status is built, which therefore reflects what it changed.
  AfterVisitorMessage(deps.db, deps.hub, session_id, body.content, is_new, ChatNow);
  // The room and the answer get the same status, read once.
  const WidgetServicePayload status = BuildWidgetServicePayload(deps.db, deps.hub, *site, session_id);
  BroadcastWidgetServicePayload(deps.hub, status);

  nlohmann::json data = status.ToJSON();
  data["message"] = message;
  JSONPayload(w, true, data);
}

void HandleWidgetCloseSession(http::Request& r, http::Response& w, const RequestDeps& deps) {
  CloseBody body;
  const std::optional<SiteRecord> site = OpenWidgetCall(deps.db, r, w, kTextCall, body);
  if (!site) return;
  Result<std::string> token = ResetVisitorChat(deps.db, deps.hub, RowInt(*site, "id"), body.visitor_token, ChatNow());
  // Sorted out before the general failure so that an unknown visitor gets 404 and only a real
  // breakdown is logged and answered with 500.
  if (IsVisitorNotFoundErr(token)) {
    Fail(w, 404, kErrVisitorNotFound);
    return;
  }
  if (!token.ok()) {
    log::Info("widget: close: " + token.error().message);
    Fail(w, 500, "close failed");
    return;
  }
  // The widget has to go on with this token instead of the one it sent.
  JSONPayload(w, true, nlohmann::json{{"visitor_token", *token}, {"session_id", 0}});
}

void HandleWidgetPing(http::Request& r, http::Response& w, const RequestDeps& deps) {
  PingBody body;
  const std::optional<SiteRecord> site = OpenWidgetCall(deps.db, r, w, kStatusCall, body);
  if (!site) return;
  // A ping concerns the site alone: no visitor is looked up and no token is read.
  RecordWidgetSeen(deps.db, RowInt(*site, "id"), ChatNow());
  JSONPayload(w, true, nlohmann::json{{"ok", true}});
}

namespace {

// The common road of status and read: the site, the visitor by its token and
// the session it names (0 when none). False when an answer was written.
bool OpenStatusCall(http::Request& r, http::Response& w, Database& db, std::optional<SiteRecord>& site,
                    int64_t& session_id) {
  // The body stays local; the site and the session id go out through the parameters, as the
  // handlers need both to build the status.
  StatusBody body;
  site = OpenWidgetCall(db, r, w, kStatusCall, body);
  if (!site) return false;
  const int64_t site_id = RowInt(*site, "id");
  const int64_t visitor_id = KnownWidgetVisitor(db, w, site_id, body.visitor_token);
  if (visitor_id < 1) return false;
  session_id = 0;
  return ChooseSession(db, w, site_id, visitor_id, body.session_id, session_id);
}

}  // namespace

void HandleWidgetStatus(http::Request& r, http::Response& w, const RequestDeps& deps) {
  std::optional<SiteRecord> site;
  int64_t session_id = 0;
  if (!OpenStatusCall(r, w, deps.db, site, session_id)) return;
  // Also answers when there is no session: the payload is then built for session 0.
  JSONPayload(w, true, BuildWidgetServicePayload(deps.db, deps.hub, *site, session_id).ToJSON());
}

void HandleWidgetMarkRead(http::Request& r, http::Response& w, const RequestDeps& deps) {
  std::optional<SiteRecord> site;
  int64_t session_id = 0;
  if (!OpenStatusCall(r, w, deps.db, site, session_id)) return;
  // Marking comes before the payload is built, so the answer already shows the session as read.
  // Without a session there is nothing to mark.
  if (session_id > 0) MarkVisitorSessionRead(deps.db, session_id);
  JSONPayload(w, true, BuildWidgetServicePayload(deps.db, deps.hub, *site, session_id).ToJSON());
}

namespace {

// Only swaps the arguments: the router passes the request first, HandleWidgetCORSOptions wants the
// response first.
void HandleWidgetCORSOptionsRoute(http::Request& r, http::Response& w) { HandleWidgetCORSOptions(w, r); }

}  // namespace

Status RegisterWidgetAPIRoutes(http::Router& router) {
  struct Route {
    const char* path;
    DepsHandler handler;
    // A reference is enough, as the rule sets are constants of the whole program.
    const CallRules& rules;
  };
  const Route routes[] = {
      {"/api/widget/init", HandleWidgetInit, kIdentityCall},
      {"/api/widget/set-user", HandleWidgetSetUser, kIdentityCall},
      {"/api/widget/messages", HandleWidgetMessages, kTextCall},
      {"/api/widget/message", HandleWidgetMessage, kTextCall},
      {"/api/widget/session/close", HandleWidgetCloseSession, kTextCall},
      {"/api/widget/ping", HandleWidgetPing, kStatusCall},
      {"/api/widget/status", HandleWidgetStatus, kStatusCall},
      {"/api/widget/read", HandleWidgetMarkRead, kStatusCall},
  };
  for (const Route& route : routes) {
    // A body over the limit is refused from its head, as a body cut at the
    // limit would be: it does not parse.
    const http::RouteOptions options{
        .max_body_bytes = route.rules.body_limit,
        .too_large = [message = route.rules.invalid_message](const http::Request&, http::Response& w) {
          // The message is captured by value, as a view of a string literal, so it outlives this
          // loop. A ping of 5000 bytes exceeds its 4096 and gets 400 with the same text as one
          // that does not parse.
          Fail(w, 400, message);
        },
    };
    if (Status st = router.Handle(std::string("POST ") + route.path, WithDeps(route.handler), options); !st.ok()) {
      return st;
    }
    // Bound without WithDeps, since a preflight needs neither the database nor the hub.
    if (Status st = router.Handle(std::string("OPTIONS ") + route.path, HandleWidgetCORSOptionsRoute, options);
        !st.ok()) {
      return st;
    }
  }
  return Status::Ok();
}

}  // namespace quendal
