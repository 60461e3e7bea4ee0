/*
 * Takes files sent by agents and widget visitors, stores them, posts them as chat messages and
 * serves them again. An upload passes an admit check on its head, then its handler reads the form,
 * stores the file, settles the session, inserts the message and then the attachment row, and
 * broadcasts the result. The file is stored before the message exists, so a failure in between
 * goes through RefuseStored, which removes it. Once the message is stored the file stays, because
 * the message's content describes it. Helpers that return nothing or false have already written
 * the response, so their callers just return.
 */
#include "handlers/chat/upload.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "handlers/common/agent_access.h"
#include "handlers/common/auth_session.h"
#include "handlers/common/reply.h"
#include "handlers/common/same_origin.h"
#include "handlers/common/widget_call.h"
#include "infra/db/row_reader.h"
#include "infra/i18n/translate.h"
#include "platform/http/byte_reader.h"
#include "platform/http/multipart_form.h"
#include "platform/http/static_files.h"
#include "platform/log.h"
#include "platform/text/unicode_space.h"
#include "services/chat/chat_after_message.h"
#include "services/chat/chat_attachment.h"
#include "services/chat/chat_attachment_rows.h"
#include "services/chat/chat_messages.h"
#include "services/chat/chat_service_status.h"
#include "services/chat/chat_types.h"
#include "services/chat/session_access.h"
#include "services/chat/widget_chat.h"

namespace quendal {
namespace {

constexpr std::string_view kUploadsPrefix = "/uploads/";

void Refuse(http::Response& w, int status, std::string_view message) { JSONMsg(w, status, false, message); }

// Refuses a request after its file was stored: the file goes again, since
// no message and no row will ever point at it.
void RefuseStored(http::Response& w, const AttachmentMeta& meta, int status, std::string_view message) {
  // A failed removal is only logged; the client still gets the answer for the failure that led
  // here.
  if (Status st = RemoveStoredUpload(meta); !st.ok()) log::Info("upload: " + st.error().message);
  Refuse(w, status, message);
}

// The temporary body files of the uploads live in a directory of their own
// under the attachment root, which is never served.
std::string UploadSpoolDir() { return UploadsRoot() + "/.incoming"; }

// True when an element of the key starts with "." (spool files, hidden files).
bool HasHiddenElement(std::string_view key) {
  std::size_t at = 0;
  // After a trailing slash `at` equals the size, which substr accepts and turns into an empty
  // element. For "a/.b/c" the walk sees "a", then ".b", and ends with true; the empty element in
  // "a//b" is passed over.
  while (at <= key.size()) {
    const std::size_t slash = key.find('/', at);
    const std::string_view element = key.substr(at, slash == std::string_view::npos ? slash : slash - at);
    if (!element.empty() && element.front() == '.') return true;
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return false;
}

// The attachment as clients get it: its url made absolute, storage key kept.
nlohmann::json PublicAttachment(const AttachmentMeta& meta) {
  // The url is changed on a copy, so the caller's meta keeps the one it was stored with.
  AttachmentMeta shown = meta;
  shown.url = PublicUploadURL(meta.url);
  return AttachmentMetaJSON(shown);
}

// The stored file of the form's `file` part, or the refusal written.
struct StoredUpload {
  AttachmentMeta meta;
  std::string msg_type;
  // The encoded attachment, used as the content of the chat message.
  std::string content;
};

// Once this returns a value the file is in storage, and a caller that gives up before a message or
// row points at it must use RefuseStored instead of Refuse.
std::optional<StoredUpload> StoreFilePart(http::Response& w, const http::MultipartForm& form, int64_t now) {
  const http::FormFilePart* part = form.File("file");
  if (part == nullptr) {
    Refuse(w, 400, T("handlers.upload.missing_file"));
    return std::nullopt;
  }
  const std::unique_ptr<ByteReader> reader = form.Open(*part);
  Result<AttachmentMeta> saved =
      SaveUploadedFile(*reader, static_cast<int64_t>(part->size), part->file_name, part->content_type, now);
  if (!saved.ok()) {
    WriteUploadError(w, saved.error());
    return std::nullopt;
  }
  StoredUpload out;
  out.meta = std::move(*saved);
  // Type and content are both derived from out.meta, so the move into it has to come first.
  out.msg_type = AttachmentMsgType(out.meta);
  out.content = EncodeAttachmentContent(out.meta);
  return out;
}

// A widget upload's text field: the form's value, else the query's (the
// widget names its site and visitor in both, so that they can be checked
// from the head).
std::string WidgetField(const http::MultipartForm& form, const http::Request& r, std::string_view key) {
  std::string value(text::TrimSpace(form.values().Get(key)));
  // A form value of nothing but spaces counts as missing here, and the query's value takes its
  // place.
  if (value.empty()) value = std::string(text::TrimSpace(r.QueryValue(key)));
  return value;
}

std::optional<http::MultipartForm> ReadUploadForm(http::Response& w, const http::Request& r) {
  Result<http::MultipartForm> form = http::MultipartForm::Read(r);
  if (!form.ok()) {
    Refuse(w, 400, T("handlers.upload.bad_file"));
    return std::nullopt;
  }
  return std::move(*form);
}

}  // namespace

void WriteUploadError(http::Response& w, const Error& err) {
  // Size and type errors are the sender's to correct and get their own texts. Any other error is
  // logged in detail, while the client sees a general message.
  if (IsAttachmentError(err, kErrAttachmentTooLarge)) return Refuse(w, 413, T("handlers.upload.too_large"));
  if (IsAttachmentError(err, kErrAttachmentTypeNotAllowed)) return Refuse(w, 400, T("handlers.upload.bad_type"));
  log::Info("upload: " + err.message);
  Refuse(w, 500, T("handlers.upload.fail"));
}

void HandleUploads(http::Request& r, http::Response& w) {
  if (r.method != "GET" && r.method != "HEAD") return http::PlainError(w, "method", 405);
  std::string_view key = r.path;
  // For "/uploads/a/b.png" the key is "a/b.png", relative to the attachment root.
  if (key.starts_with(kUploadsPrefix)) key.remove_prefix(kUploadsPrefix.size());
  Result<std::string> path = SafeUploadFSPath(key);
  // The spool directory lies under the same root as the stored files, so a path inside the root is
  // not enough: the hidden-element check keeps bodies still being received from being served.
  if (!path.ok() || HasHiddenElement(key)) return http::NotFound(w);
  // A missing file, a directory or anything but a regular file is answered
  // 404 by the file server, whose error answers replace these headers.
  SetUploadCacheHeaders(w, *path);
  http::ServeRegularFile(r, w, *path);
}

void HandleAPIAgentUpload(http::Request& r, http::Response& w, const RequestDeps& deps) {
  SessionUser user;
  if (!RequireLogin(deps.db, w, r, user)) return;
  std::optional<http::MultipartForm> form = ReadUploadForm(w, r);
  if (!form) return;
  const int64_t now = ChatNow();
  std::optional<StoredUpload> upload = StoreFilePart(w, *form, now);
  if (!upload) return;

  const int64_t session_id = ParseWholeInt(text::TrimSpace(form->values().Get("session_id")));
  // Site and session stay 0 for an upload without a session. With one they are filled in after the
  // message is stored.
  AttachmentRow record{.user_id = user.id,
                       .site_id = 0,
                       .session_id = 0,
                       .uploader_type = UploaderAgent,
                       .uploader_id = user.id,
                       .msg_type = upload->msg_type};
  // Any value below 1 selects storing alone, with no message and no broadcast.
  if (session_id < 1) {
    // Without a row nothing would ever find the file again.
    if (Result<int64_t> id = InsertAttachmentRow(deps.db, record, upload->meta, now); !id.ok()) {
      log::Info("upload: attachment row: " + id.error().message);
      return RefuseStored(w, upload->meta, 500, T("handlers.upload.fail"));
    }
    return JSONPayload(w, true,
                       nlohmann::json{{"attachment", PublicAttachment(upload->meta)}, {"msg_type", upload->msg_type}});
  }

  const ChatActor actor = ChatActorOf(user);
  int64_t site_id = 0;
  // Besides the verdict this hands back the session's site through site_id, which the attachment
  // row needs later. The file is already stored, so each refusal below removes it.
  switch (PrepareAgentSend(deps.db, deps.hub, actor, session_id, now, &site_id)) {
    case AgentSendAccess::kAllowed:
      break;
    case AgentSendAccess::kForbidden:
      return RefuseStored(w, upload->meta, 403, T("handlers.upload.forbidden"));
    case AgentSendAccess::kNotFound:
      return RefuseStored(w, upload->meta, 404, "not found");
    case AgentSendAccess::kNotYours:
      return RefuseStored(w, upload->meta, 403, T("handlers.upload.not_yours"));
  }
  Result<int64_t> stored =
      InsertMessageTyped(deps.db, session_id, SenderAgent, user.id, upload->msg_type, upload->content, now);
  // An id below 1 is treated like an error. This is the last point at which the file is taken
  // back, since from here on a message refers to it.
  if (!stored.ok() || *stored < 1) return RefuseStored(w, upload->meta, 500, T("handlers.upload.send_fail"));

  record.site_id = site_id;
  record.session_id = session_id;
  if (Result<int64_t> id = InsertAttachmentRow(deps.db, record, upload->meta, now); !id.ok()) {
    log::Info("upload: attachment row: " + id.error().message);  // the message is out; the answer stands
  }
  const nlohmann::json message =
      StoredMessagePayload(deps.db, *stored, session_id, SenderAgent, user.id, upload->msg_type, upload->content,
                           now);
  // The same message object goes to the room and into the answer. The flag is false because an
  // agent writes into a session that already exists.
  BroadcastNewMessage(deps.hub, session_id, message, false, AgentSessionOwner(deps.db, actor, session_id));
  JSONPayload(w, true,
              nlohmann::json{{"attachment", PublicAttachment(upload->meta)},
                             {"message", message},
                             {"msg_type", upload->msg_type}});
}

void HandleWidgetUpload(http::Request& r, http::Response& w, const RequestDeps& deps) {
  // The route wrapper answers these two methods before it asks for a database; the checks here
  // cover a direct call.
  if (r.method == "OPTIONS") return HandleWidgetCORSOptions(w, r);
  if (r.method != "POST") return Refuse(w, 405, "method");
  std::optional<http::MultipartForm> form = ReadUploadForm(w, r);
  if (!form) return;
  const std::string site_key = WidgetField(*form, r, "site_key");
  const std::string visitor_token = WidgetField(*form, r, "visitor_token");
  const std::string page_url(text::TrimSpace(form->values().Get("page_url")));

  // The site comes first because the visitor token is looked up within it. AdmitWidgetUpload may
  // have checked the query's values already, but the form's take precedence and can differ, so the
  // lookups are made again.
  const std::optional<SiteRecord> site = OpenWidgetSite(deps.db, w, r, site_key);
  if (!site) return;
  const int64_t site_id = RowInt(*site, "id");
  const int64_t visitor_id = KnownWidgetVisitor(deps.db, w, site_id, visitor_token);
  if (visitor_id < 1) return;

  const int64_t now = ChatNow();
  std::optional<StoredUpload> upload = StoreFilePart(w, *form, now);
  if (!upload) return;

  // Opened after the file is stored, so an upload refused for its size or type does not create a
  // session.
  const Result<VisitorChatSession> session =
      OpenVisitorChatSession(deps.db, deps.hub, site_id, visitor_id, page_url, r.Header("Referer"), now);
  if (!session.ok()) {
    log::Info("upload: session of visitor " + std::to_string(visitor_id) + ": " + session.error().message);
    return RefuseStored(w, upload->meta, 500, "session error");
  }
  const int64_t session_id = session->id;
  const bool is_new = session->is_new;

  Result<int64_t> stored =
      InsertMessageTyped(deps.db, session_id, SenderVisitor, visitor_id, upload->msg_type, upload->content, now);
  if (!stored.ok() || *stored < 1) return RefuseStored(w, upload->meta, 500, T("handlers.upload.send_fail"));

  // The row belongs to the site's owner, while the uploader fields name the visitor who sent the
  // file.
  const AttachmentRow record{.user_id = RowInt(*site, "user_id"),
                             .site_id = site_id,
                             .session_id = session_id,
                             .uploader_type = UploaderVisitor,
                             .uploader_id = visitor_id,
                             .msg_type = upload->msg_type};
  if (Result<int64_t> id = InsertAttachmentRow(deps.db, record, upload->meta, now); !id.ok()) {
    log::Info("upload: attachment row: " + id.error().message);  // the message is out; the answer stands
  }
  const nlohmann::json message =
      StoredMessagePayload(deps.db, *stored, session_id, SenderVisitor, visitor_id, upload->msg_type, upload->content,
                           now);
  BroadcastNewMessage(deps.hub, session_id, message, is_new, RowInt(*site, "user_id"));

  // The message content is an encoded attachment, so the follow-up gets a readable text instead.
  // An image gives a fixed phrase; another file gives the phrase followed by its name, such as
  // "report.pdf".
  const std::string preview = upload->msg_type == kMsgTypeImage
                                  ? T("handlers.upload.preview_image")
                                  : T("handlers.upload.preview_file") + upload->meta.name;
  // ChatNow is passed as a function, not as the time held in `now`, so the callee reads the clock
  // itself.
  AfterVisitorMessage(deps.db, deps.hub, session_id, preview, is_new, ChatNow);
  // Built after the follow-up, so changes that step made to the session can show in the status.
  const WidgetServicePayload status = BuildWidgetServicePayload(deps.db, deps.hub, *site, session_id);
  BroadcastWidgetServicePayload(deps.hub, status);

  nlohmann::json data = status.ToJSON();
  data["message"] = message;
  JSONPayload(w, true, data);
}

bool AdmitAgentUpload(const http::Request& r, http::Response& w, const RequestDeps& deps) {
  // The origin is checked before the login is looked up. The user found below is dropped, as the
  // handler does its own login check.
  if (ConfigPtr config = GetConfig(); !SameOriginAllowed(r, config.get())) {
    WriteCrossOriginRefusal(w, r);
    return false;
  }
  SessionUser user;
  return RequireLogin(deps.db, w, r, user);
}

bool AdmitWidgetUpload(const http::Request& r, http::Response& w, const RequestDeps& deps) {
  // The preflight is let through because the route answers it itself.
  if (r.method == "OPTIONS") return true;
  if (r.method != "POST") {
    Refuse(w, 405, "method");
    return false;
  }
  const std::string site_key(text::TrimSpace(r.QueryValue("site_key")));
  const std::string visitor_token(text::TrimSpace(r.QueryValue("visitor_token")));
  // Naming just one of the two does not skip the checks: with a site_key and no visitor_token the
  // code below still runs.
  if (site_key.empty() && visitor_token.empty()) return true;  // named in the form alone: checked once it is read
  const std::optional<SiteRecord> site = OpenWidgetSite(deps.db, w, r, site_key);
  if (!site) return false;
  return KnownWidgetVisitor(deps.db, w, RowInt(*site, "id"), visitor_token) > 0;
}

namespace {

// The preflight and a wrong method need no database; the upload itself does.
void HandleWidgetUploadRoute(http::Request& r, http::Response& w) {
  // The wrapper is built on the first call and then reused; initialisation of a local static is
  // thread-safe, so concurrent first requests share one.
  static const http::Handler upload = WithDeps(HandleWidgetUpload);
  if (r.method == "OPTIONS") return HandleWidgetCORSOptions(w, r);
  if (r.method != "POST") return Refuse(w, 405, "method");
  upload(r, w);
}

}  // namespace

Status RegisterUploadRoutes(http::Router& router) {
  // UploadSpoolDir is handed over as a function, so the attachment root is not fixed at
  // registration.
  const http::RouteOptions agent_body{
      .max_body_bytes = kUploadBodyBytes, .spool_dir = UploadSpoolDir, .admit = AdmitWithDeps(AdmitAgentUpload)};
  const http::RouteOptions widget_body{
      .max_body_bytes = kUploadBodyBytes, .spool_dir = UploadSpoolDir, .admit = AdmitWithDeps(AdmitWidgetUpload)};
  // The widget pattern names no method, so that OPTIONS and wrong methods reach the handler, which
  // answers them itself. The same holds for the 405 of /uploads/.
  return router.HandleAll({
      {"/uploads/", HandleUploads},
      {"POST /api/agent/upload", WithDeps(HandleAPIAgentUpload), agent_body},
      {"/api/widget/upload", HandleWidgetUploadRoute, widget_body},
  });
}

}  // namespace quendal
