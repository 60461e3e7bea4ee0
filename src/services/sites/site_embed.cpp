/*
 * Turns one site row into everything the embed page shows: the snippet, the preview address and
 * sample code for signing a visitor's identity. BuildSiteEmbedData copies the row's fields first,
 * because the snippet, the preview and the signing examples are then built from the copied key and
 * secret. The sample texts are raw string literals, split where the secret is inserted.
 */
#include "services/sites/site_embed.h"

#include "config/config.h"
#include "platform/http/url.h"
#include "services/chat/chat_types.h"
#include "services/common/opaque_ref.h"
#include "services/sites/site_keys.h"
#include "services/visitors/visitor_identity.h"
#include "services/sites/widget_config.h"
#include "infra/db/row_reader.h"

namespace quendal {
namespace {

std::string SecretOrPlaceholder(std::string_view secret) {
  // An example for a site without a secret thus still shows where the key belongs.
  return secret.empty() ? std::string(kIdentitySecretPlaceholder) : std::string(secret);
}

}  // namespace

std::string IdentitySnippet() {
  return R"(Quendal.setUser({
  userId: "12345",
  name: "张三",
  userHash: "<HMAC-SHA256(site_secret, userId+\"\\n\"+name) 的 hex>"
});)";
}

std::string IdentityPHP(std::string_view secret) {
  // Escapes stay as written in a raw literal, so the "\n" reaches PHP unchanged. It must keep its
  // double quotes there, since PHP would read '\n' as two characters and the hash would differ.
  return R"(<?php
// 仅在服务端计算，勿把 site_secret 写进前端 JS
// 原文：userId + "\n" + name（改 ID 或用户名任一端则 hash 失效）
$userId = (string)$currentUser->id;
$name = (string)$currentUser->name;
$userHash = hash_hmac('sha256', $userId . "\n" . $name, ')" +
         SecretOrPlaceholder(secret) + R"(');
?>
<script>
Quendal.setUser({
  userId: <?= json_encode($userId) ?>,
  name: <?= json_encode($name) ?>,
  userHash: <?= json_encode($userHash) ?>
});
</script>)";
}

std::string IdentityNode(std::string_view secret) {
  // JavaScript reads '\n' as a line feed even in single quotes, so this signs the same text as the
  // PHP example.
  return R"(const crypto = require('crypto');
const userId = String(req.user.id);
const name = String(req.user.name || '');
const userHash = crypto.createHmac('sha256', ')" +
         SecretOrPlaceholder(secret) + R"(')
  .update(userId + '\n' + name).digest('hex');
// 渲染时输出 userId / name / userHash，不要输出 site_secret)";
}

SiteEmbedData BuildSiteEmbedData(const DbRow& row) {
  SiteEmbedData d;
  Result<std::string> ref = EncodeSiteRef(RowInt(row, "id"));
  // On failure only the reference stays empty; the remaining fields are still filled.
  if (ref.ok()) d.site_ref = *ref;
  d.site_name = RowText(row, "name");
  d.site_key = RowText(row, "site_key");
  d.site_secret = RowText(row, "site_secret");
  const std::string widget_config = RowText(row, "widget_config");
  // The mode is read from the parsed config, while the snippet builder below gets the stored text.
  d.identity_verify = IdentityVerifyModeFromWidgetConfig(WidgetConfigJSON(widget_config));
  const std::string base = SiteURL();
  d.embed_code = BuildSiteEmbedCode(base, d.site_key, widget_config);
  // As the snippet's loader address, the preview never doubles the "/"
  // after an address configured with a trailing one.
  d.preview_url = http::TrimBaseURL(base) + "/static/widget/demo.html?site=" + d.site_key;
  d.identity_php = IdentityPHP(d.site_secret);
  d.identity_node = IdentityNode(d.site_secret);
  d.identity_snippet = IdentitySnippet();
  return d;
}

}  // namespace quendal
