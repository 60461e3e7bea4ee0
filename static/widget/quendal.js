/* Quendal chat widget. Loaded by the site's loader, which fills QuendalSettings. */
(function (w, d) {
  "use strict";
  if (w.Quendal && w.Quendal.__quendal) return; // loaded twice on one page

  var S = w.QuendalSettings || {};
  var cfg = S.widgetConfig || {};
  var siteKey = String(S.siteKey || "");
  var api = String(S.apiBase || "").replace(/\/+$/, "");
  var identity = null; // what Quendal.setUser gave
  var identitySent = false;

  // The embed code's stand-in keeps setUser calls made before this script
  // ran in Quendal.q; the last one is the identity to start with.
  var early = w.Quendal && Object.prototype.toString.call(w.Quendal.q) === "[object Array]" ? w.Quendal.q : [];
  for (var qi = 0; qi < early.length; qi++) {
    if (early[qi] && typeof early[qi] === "object") identity = early[qi];
  }

  var Quendal = { setUser: setUser };
  Object.defineProperty(Quendal, "__quendal", { value: true });
  w.Quendal = Quendal;
  if (!siteKey) return;

  // ---- texts ----

  var TEXTS = {
    en: {
      title: "Chat with us", welcome: "Hi there! How can we help you?", send: "Send",
      placeholder: "Type a message\u2026", open: "Open chat", close: "Minimise chat", end: "End chat",
      endAsk: "End this chat? The conversation will be cleared.", cancel: "Cancel",
      ended: "This chat has ended.", connecting: "Connecting\u2026", offline: "Reconnecting\u2026",
      failed: "Not sent \u2014 tap to retry", file: "File", unread: "unread messages",
      queued: "Waiting in queue\u2026", active: "Agent connected", online: "Agents online \u2014 ask us anything",
      offlineMsg: "Agents are offline. Please leave a message.",
      attach: "Attach a file", drop: "Drop a file here to send it",
      badType: "This type of file can't be sent. Images (JPG, PNG, GIF, WebP) and PDF, TXT, ZIP, Word, Excel, CSV or Markdown files are accepted.",
      tooLarge: "This file is too large: images up to 5 MB, other files up to 10 MB.",
      upFailed: "The file could not be sent. Please try again.",
      refusedHere: "Chat is not available on this website. Please contact the site by other means.",
      siteGone: "Chat is no longer available on this website.",
      unreachable: "Can't reach the chat service. Your message was not sent."
    },
    "zh-cn": {
      title: "\u5728\u7ebf\u5ba2\u670d", welcome: "\u60a8\u597d\uff0c\u6709\u4ec0\u4e48\u53ef\u4ee5\u5e2e\u60a8\uff1f",
      send: "\u53d1\u9001", placeholder: "\u8bf7\u8f93\u5165\u6d88\u606f\u2026", open: "\u6253\u5f00\u5728\u7ebf\u5ba2\u670d",
      close: "\u6536\u8d77", end: "\u7ed3\u675f\u5bf9\u8bdd",
      endAsk: "\u786e\u5b9a\u7ed3\u675f\u672c\u6b21\u5bf9\u8bdd\uff1f\u804a\u5929\u8bb0\u5f55\u5c06\u88ab\u6e05\u7a7a\u3002",
      cancel: "\u53d6\u6d88", ended: "\u5bf9\u8bdd\u5df2\u7ed3\u675f\u3002", connecting: "\u6b63\u5728\u8fde\u63a5\u2026",
      offline: "\u8fde\u63a5\u4e2d\u65ad\uff0c\u6b63\u5728\u91cd\u8fde\u2026",
      failed: "\u53d1\u9001\u5931\u8d25\uff0c\u70b9\u51fb\u91cd\u8bd5", file: "\u6587\u4ef6", unread: "\u6761\u672a\u8bfb\u6d88\u606f",
      queued: "\u6b63\u5728\u6392\u961f\uff0c\u8bf7\u7a0d\u5019\u2026", active: "\u5ba2\u670d\u5df2\u63a5\u5165",
      online: "\u5ba2\u670d\u5728\u7ebf\uff0c\u6b22\u8fce\u54a8\u8be2",
      offlineMsg: "\u5ba2\u670d\u6682\u65f6\u79bb\u7ebf\uff0c\u8bf7\u7559\u8a00",
      attach: "\u53d1\u9001\u6587\u4ef6", drop: "\u677e\u5f00\u5373\u53ef\u53d1\u9001\u6587\u4ef6",
      badType: "\u4e0d\u652f\u6301\u53d1\u9001\u6b64\u7c7b\u6587\u4ef6\u3002\u53ef\u53d1\u9001\u56fe\u7247\uff08JPG\u3001PNG\u3001GIF\u3001WebP\uff09\u53ca PDF\u3001TXT\u3001ZIP\u3001Word\u3001Excel\u3001CSV\u3001Markdown \u6587\u4ef6\u3002",
      tooLarge: "\u6587\u4ef6\u8fc7\u5927\uff1a\u56fe\u7247\u4e0d\u8d85\u8fc7 5 MB\uff0c\u5176\u4ed6\u6587\u4ef6\u4e0d\u8d85\u8fc7 10 MB\u3002",
      upFailed: "\u6587\u4ef6\u53d1\u9001\u5931\u8d25\uff0c\u8bf7\u91cd\u8bd5\u3002",
      refusedHere: "\u672c\u7f51\u7ad9\u6682\u672a\u5f00\u901a\u5728\u7ebf\u5ba2\u670d\uff0c\u8bf7\u901a\u8fc7\u5176\u4ed6\u65b9\u5f0f\u8054\u7cfb\u3002",
      siteGone: "\u672c\u7f51\u7ad9\u7684\u5728\u7ebf\u5ba2\u670d\u5df2\u505c\u7528\u3002",
      unreachable: "\u6682\u65f6\u65e0\u6cd5\u8fde\u63a5\u5ba2\u670d\uff0c\u6d88\u606f\u672a\u53d1\u9001\u3002"
    }
  };

  function widgetLang() {
    var v = String(cfg.widget_locale || "").trim().toLowerCase();
    if (/^(cn|zh|zh[-_]cn|zh[-_]hans)$/.test(v)) return "zh-cn";
    if (/^en([-_](us|gb))?$/.test(v)) return "en";
    var nav = String((w.navigator && (w.navigator.language || "")) || "").toLowerCase();
    return nav.indexOf("zh") === 0 ? "zh-cn" : "en";
  }
  var lang = widgetLang();
  var T = TEXTS[lang];

  // A configured text: a stored default (in either language) is shown in the
  // widget's language, anything the owner wrote as written.
  function configText(key, name) {
    var v = cfg[key] == null ? "" : String(cfg[key]).trim();
    if (!v || v === TEXTS["zh-cn"][name] || v === TEXTS.en[name]) return T[name];
    return v;
  }

  // ---- settings ----

  function cssLength(v, fallback) {
    v = v == null ? "" : String(v).trim();
    if (/^\d+(\.\d+)?$/.test(v)) v += "px";
    if (!v || v === "<nil>") return fallback;
    return w.CSS && CSS.supports && !CSS.supports("bottom", v) ? fallback : v;
  }

  var pos = S.position || {};
  var side = String(pos.side || (pos.left ? "left" : pos.right ? "right" : cfg.position) || "").toLowerCase() === "left" ? "left" : "right";
  var offset = cssLength(side === "left" ? pos.left || cfg.position_left : pos.right || cfg.position_right, "20px");
  var bottom = cssLength(pos.bottom || cfg.position_bottom, "20px");
  var panelBottom = cssLength(pos.panelBottom || cfg.position_panel_bottom, "") || "calc(" + bottom + " + 76px)";
  var color = String(cfg.primary_color || "").trim();
  if (!color || (w.CSS && CSS.supports && !CSS.supports("color", color))) color = "#2563eb";
  var brand = S.brand || {};

  // ---- storage of the visitor token (per site) ----

  var tokenKey = "qd_vt_" + siteKey;
  var memToken = "";
  function loadToken() {
    try { return w.localStorage.getItem(tokenKey) || ""; } catch (e) { return memToken; }
  }
  function saveToken(t) {
    memToken = t || "";
    try { if (t) w.localStorage.setItem(tokenKey, t); else w.localStorage.removeItem(tokenKey); } catch (e) {}
  }

  // ---- HTTP API ----

  function ApiError(status, message) { this.status = status; this.message = message; }

  function call(path, body) {
    body.site_key = siteKey;
    var ctl = typeof AbortController !== "undefined" ? new AbortController() : null;
    var timer = ctl ? setTimeout(function () { ctl.abort(); }, 15000) : 0;
    return w.fetch(api + "/api/widget/" + path, {
      method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body),
      credentials: "omit", mode: "cors", signal: ctl ? ctl.signal : undefined
    }).then(function (r) {
      return r.json().catch(function () { return {}; }).then(function (j) {
        clearTimeout(timer);
        if (r.ok && j && j.success) return j.data || {};
        throw new ApiError(r.status, (j && j.message) || "HTTP " + r.status);
      });
    }, function () {
      clearTimeout(timer);
      throw new ApiError(0, "network");
    });
  }

  // How long a message waits for the widget to reach the server before it
  // is marked not sent (tapping it tries again).
  var READY_WAIT_MS = 10000;
  // How often a refused widget asks again whether it is served here.
  var REFUSED_RETRY_MS = 60000;

  // 1 s doubling up to 30 s, each spread by a quarter either way.
  function backoff(n) { return Math.min(30000, 1000 * Math.pow(2, Math.min(n, 5)) * (0.75 + Math.random() * 0.5)); }

  // ---- DOM helpers (text always goes in as textContent) ----

  function el(tag, cls, text) {
    var e = d.createElement(tag);
    if (cls) e.className = cls;
    if (text != null) e.textContent = text;
    return e;
  }

  var ICONS = {
    chat: "M21 11.5a8.4 8.4 0 0 1-12.3 7.5L3 21l2-5.6A8.5 8.5 0 1 1 21 11.5z",
    headset: "M3 18v-6a9 9 0 0 1 18 0v6M21 19a2 2 0 0 1-2 2h-1v-6h3zM3 19a2 2 0 0 0 2 2h1v-6H3z",
    down: "M6 9l6 6 6-6",
    x: "M6 6l12 12M18 6L6 18",
    send: "M22 2L11 13M22 2l-7 20-4-9-9-4z",
    end: "M12 3v8M17.7 6.3a8 8 0 1 1-11.4 0",
    clip: "M16 6.5v9a4 4 0 0 1-8 0V5.5a2.5 2.5 0 0 1 5 0V15a1 1 0 0 1-2 0V7",
    doc: "M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8zM14 3v5h5"
  };
  function icon(name) {
    var ns = "http://www.w3.org/2000/svg";
    var svg = d.createElementNS(ns, "svg");
    svg.setAttribute("viewBox", "0 0 24 24");
    svg.setAttribute("aria-hidden", "true");
    var p = d.createElementNS(ns, "path");
    p.setAttribute("d", ICONS[name] || ICONS.chat);
    svg.appendChild(p);
    return svg;
  }
  function launcherIcon(v) {
    v = String(v || "");
    return /headset|support|service/.test(v) ? "headset" : "chat";
  }

  var CSS_TEXT =
    ":host{all:initial}" +
    "*{box-sizing:border-box;margin:0;padding:0}" +
    ".qd{font:14px/1.45 -apple-system,BlinkMacSystemFont,'Segoe UI',Roboto,'Helvetica Neue',Arial,'PingFang SC','Microsoft YaHei',sans-serif;color:#1f2937;-webkit-font-smoothing:antialiased;text-align:left}" +
    "button{font:inherit;color:inherit;background:none;border:0;cursor:pointer}" +
    "svg{width:22px;height:22px;fill:none;stroke:currentColor;stroke-width:2;stroke-linecap:round;stroke-linejoin:round}" +
    ".launcher{position:fixed;z-index:2147483000;width:60px;height:60px;border-radius:50%;background:var(--p);color:var(--pt);display:flex;align-items:center;justify-content:center;box-shadow:0 8px 24px rgba(15,23,42,.22),0 2px 6px rgba(15,23,42,.12);transition:transform .2s ease,box-shadow .2s ease}" +
    ".launcher:hover{transform:translateY(-2px);box-shadow:0 12px 28px rgba(15,23,42,.26),0 3px 8px rgba(15,23,42,.14)}" +
    ".launcher:focus-visible,.hb:focus-visible,.send:focus-visible,.clip:focus-visible{outline:3px solid rgba(59,130,246,.5);outline-offset:2px}" +
    ".launcher svg{width:28px;height:28px}" +
    ".lt{font-size:16px;font-weight:600;letter-spacing:.02em}" +
    ".badge{position:absolute;top:-3px;right:-3px;min-width:20px;height:20px;padding:0 6px;border-radius:10px;background:#ef4444;color:#fff;font-size:12px;font-weight:700;line-height:20px;text-align:center;box-shadow:0 0 0 2px #fff}" +
    ".panel{position:fixed;z-index:2147483001;width:370px;max-width:calc(100vw - 32px);height:600px;background:#fff;border-radius:16px;box-shadow:0 16px 48px rgba(15,23,42,.2),0 2px 8px rgba(15,23,42,.08);display:flex;flex-direction:column;overflow:hidden;opacity:0;visibility:hidden;transform:translateY(16px) scale(.98);transform-origin:bottom right;transition:opacity .2s ease,transform .2s ease,visibility 0s .2s}" +
    ".open .panel{opacity:1;visibility:visible;transform:none;transition:opacity .2s ease,transform .2s ease}" +
    ".head{background:var(--p);color:var(--pt);padding:14px 12px 14px 16px;display:flex;align-items:center;gap:12px;flex:none}" +
    ".av{width:40px;height:40px;border-radius:50%;background:rgba(255,255,255,.2);display:flex;align-items:center;justify-content:center;flex:none}" +
    ".ht{flex:1;min-width:0}" +
    ".title{font-size:16px;font-weight:600;white-space:nowrap;overflow:hidden;text-overflow:ellipsis}" +
    ".status{font-size:12.5px;opacity:.92;display:flex;align-items:center;gap:6px;white-space:nowrap;overflow:hidden;text-overflow:ellipsis}" +
    ".status span:last-child{min-width:0;overflow:hidden;text-overflow:ellipsis}" +
    ".dot{width:8px;height:8px;border-radius:50%;background:#cbd5e1;flex:none}" +
    ".on .dot{background:#4ade80;box-shadow:0 0 0 2px rgba(74,222,128,.3)}" +
    ".hb{width:34px;height:34px;border-radius:10px;display:flex;align-items:center;justify-content:center;opacity:.85;flex:none}" +
    ".hb:hover{background:rgba(255,255,255,.18);opacity:1}" +
    ".hb[hidden]{display:none}" +
    ".list{flex:1;overflow-y:auto;padding:16px 14px;background:#f6f7f9;display:flex;flex-direction:column;gap:6px;overscroll-behavior:contain}" +
    ".row{display:flex;flex-direction:column;align-items:flex-start;max-width:100%}" +
    ".me{align-items:flex-end}" +
    ".bubble{max-width:80%;padding:9px 13px;border-radius:18px 18px 18px 6px;background:#fff;color:#1f2937;box-shadow:0 1px 2px rgba(15,23,42,.08);white-space:pre-wrap;overflow-wrap:anywhere}" +
    ".me .bubble{background:var(--p);color:var(--pt);border-radius:18px 18px 6px 18px}" +
    ".bot .bubble{background:#eef2ff}" +
    ".bubble a{color:inherit}" +
    ".bubble.media{padding:4px;background:#fff;border:1px solid #e5e7eb;box-shadow:none}" +
    ".bubble img{display:block;max-width:100%;max-height:220px;min-width:48px;min-height:48px;border-radius:14px;cursor:zoom-in;object-fit:contain;background:#f1f3f6}" +
    ".file{display:flex;align-items:center;gap:10px;text-decoration:none;max-width:100%}" +
    ".file svg{flex:none;width:30px;height:30px;padding:6px;border-radius:8px;background:rgba(15,23,42,.07)}" +
    ".me .file svg{background:rgba(255,255,255,.22)}" +
    ".fn{font-weight:600;text-decoration:underline;text-underline-offset:2px;overflow-wrap:anywhere}" +
    ".fs{opacity:.75;white-space:nowrap}" +
    ".up .bubble{display:flex;flex-direction:column;gap:6px;min-width:170px}" +
    ".up .fn{text-decoration:none}" +
    ".bar{height:4px;border-radius:2px;background:rgba(255,255,255,.35);overflow:hidden}" +
    ".bar i{display:block;height:100%;width:0;background:currentColor;transition:width .15s}" +
    ".pct{font-size:12px;opacity:.85}" +
    ".dz{position:absolute;inset:8px;z-index:3;border:2px dashed var(--p);border-radius:12px;background:rgba(255,255,255,.93);color:#1f2937;display:flex;align-items:center;justify-content:center;text-align:center;padding:24px;font-weight:600;pointer-events:none}" +
    ".dz[hidden]{display:none}" +
    ".pending .bubble{opacity:.65}" +
    ".err{font-size:12px;color:#dc2626;margin-top:3px;cursor:pointer}" +
    ".failed .bubble{opacity:.8;outline:1px solid #fca5a5}" +
    "textarea:disabled{background:#f1f3f6;cursor:not-allowed}" +
    ".time,.notice{align-self:center;font-size:11.5px;color:#8a94a6;margin:6px 0 2px;text-align:center}" +
    ".notice{background:#e9ecf1;color:#5b6474;padding:4px 12px;border-radius:999px;max-width:90%}" +
    ".confirm{background:#fff;border-bottom:1px solid #eceef2;padding:12px 16px;display:flex;flex-wrap:wrap;align-items:center;gap:8px;font-size:13px}" +
    ".confirm span{flex:1 1 100%}" +
    ".confirm button{padding:6px 14px;border-radius:8px;background:#f1f3f6;font-weight:600}" +
    ".confirm .danger{background:#ef4444;color:#fff}" +
    ".foot{border-top:1px solid #eceef2;padding:10px 12px;display:flex;align-items:flex-end;gap:8px;background:#fff;flex:none}" +
    "textarea{flex:1;font:inherit;color:#1f2937;resize:none;border:1px solid #dfe3e8;border-radius:12px;padding:9px 12px;height:40px;max-height:120px;outline:none;background:#fff;line-height:1.4}" +
    "textarea:focus{border-color:var(--p)}" +
    ".send{height:40px;min-width:40px;padding:0 16px;border-radius:12px;background:var(--p);color:var(--pt);font-weight:600;display:flex;align-items:center;justify-content:center;flex:none;transition:opacity .15s}" +
    ".send.ic{padding:0;width:40px}" +
    ".clip{height:40px;width:34px;border-radius:10px;color:#6b7280;display:flex;align-items:center;justify-content:center;flex:none}" +
    ".clip:hover{background:#f1f3f6;color:#1f2937}" +
    ".clip svg{transform:rotate(40deg)}" +
    ".send:disabled{opacity:.45;cursor:default}" +
    ".pw{text-align:center;font-size:11px;color:#9aa3b2;padding:0 12px 8px;background:#fff;flex:none}" +
    ".pw a{color:inherit;text-decoration:none}" +
    ".pw a:hover{text-decoration:underline}" +
    "@media (max-width:480px){.panel{top:0!important;left:0!important;right:0!important;bottom:0!important;width:100%;max-width:none;height:100%!important;max-height:none!important;border-radius:0}.open .launcher{display:none}}" +
    "@media (prefers-reduced-motion:reduce){.panel,.launcher{transition:none}}";

  // ---- state ----

  var st = {
    token: loadToken(), visitorId: 0, sessionId: 0, lastId: 0, ready: false, initTries: 0,
    open: false, historyLoaded: false, unread: 0, online: false, pollTimer: 0, pollFails: 0,
    seen: {}, lastTime: 0, stick: true, sendChain: null, upChain: null, initWaiters: [], refused: "", ws: null, wsFails: 0, wsTimer: 0, wsAck: null
  };
  var ui = {};

  // ---- building the widget ----

  function build() {
    var host = d.createElement("quendal-widget");
    host.style.setProperty("all", "initial", "important");
    var root = host.attachShadow ? host.attachShadow({ mode: "open" }) : host;
    var style = el("style");
    style.textContent = CSS_TEXT;
    root.appendChild(style);

    var wrap = ui.wrap = el("div", "qd");
    wrap.style.setProperty("--p", color);
    wrap.style.setProperty("--pt", "#fff");

    var launcher = ui.launcher = el("button", "launcher");
    launcher.type = "button";
    launcher.setAttribute("aria-label", T.open);
    launcher.style[side] = offset;
    launcher.style.bottom = bottom;
    ui.launcherFace = el("span");
    launcher.appendChild(ui.launcherFace);
    ui.badge = el("span", "badge");
    ui.badge.hidden = true;
    launcher.appendChild(ui.badge);
    launcher.addEventListener("click", function () { setOpen(!st.open); });
    setLauncherFace();

    var panel = ui.panel = el("div", "panel");
    panel.setAttribute("role", "dialog");
    panel.setAttribute("aria-label", configText("widget_title", "title"));
    panel.style[side] = offset;
    panel.style.bottom = panelBottom;
    panel.style.maxHeight = "calc(100vh - " + panelBottom + " - 20px)";
    panel.style.transformOrigin = "bottom " + side;

    var head = el("div", "head");
    var av = el("div", "av");
    av.appendChild(icon(launcherIcon(cfg.launcher_button_value)));
    var ht = el("div", "ht");
    ht.appendChild(el("div", "title", configText("widget_title", "title")));
    ui.status = el("div", "status");
    ui.status.appendChild(el("span", "dot"));
    ui.statusText = el("span", null, T.connecting);
    ui.status.appendChild(ui.statusText);
    ht.appendChild(ui.status);
    ui.endBtn = headButton("end", T.end, askEnd);
    ui.endBtn.hidden = true;
    head.appendChild(av);
    head.appendChild(ht);
    head.appendChild(ui.endBtn);
    head.appendChild(headButton("down", T.close, function () { setOpen(false); }));

    ui.list = el("div", "list");
    ui.list.setAttribute("aria-live", "polite");
    // Whether the end of the list is in view, for pictures that grow it later.
    ui.list.addEventListener("scroll", function () { st.stick = nearBottom(); }, { passive: true });

    var foot = el("div", "foot");
    ui.input = el("textarea");
    ui.input.rows = 1;
    ui.input.maxLength = 4000;
    ui.input.placeholder = T.placeholder;
    ui.input.setAttribute("aria-label", T.placeholder);
    ui.input.addEventListener("input", function () { grow(); ui.send.disabled = !ui.input.value.trim(); });
    ui.input.addEventListener("keydown", function (e) {
      if (e.key === "Enter" && !e.shiftKey && !e.isComposing && e.keyCode !== 229) {
        e.preventDefault();
        submit();
      }
    });
    var iconSend = cfg.send_button_type === "icon";
    ui.send = el("button", "send" + (iconSend ? " ic" : ""), iconSend ? null : configText("send_button_value", "send"));
    ui.send.type = "button";
    ui.send.disabled = true;
    ui.send.setAttribute("aria-label", configText("send_button_value", "send"));
    if (iconSend) ui.send.appendChild(icon("send"));
    ui.send.addEventListener("click", submit);
    ui.clip = el("button", "clip");
    ui.clip.type = "button";
    ui.clip.title = T.attach;
    ui.clip.setAttribute("aria-label", T.attach);
    ui.clip.appendChild(icon("clip"));
    ui.file = el("input");
    ui.file.type = "file";
    ui.file.multiple = true;
    ui.file.hidden = true;
    ui.file.accept = ACCEPT;
    ui.clip.addEventListener("click", function () { ui.file.click(); });
    ui.file.addEventListener("change", function () {
      attachFiles(ui.file.files);
      ui.file.value = "";
    });
    foot.appendChild(ui.clip);
    foot.appendChild(ui.file);
    foot.appendChild(ui.input);
    foot.appendChild(ui.send);

    panel.appendChild(head);
    panel.appendChild(ui.list);
    panel.appendChild(foot);
    ui.drop = el("div", "dz", T.drop);
    ui.drop.hidden = true;
    panel.appendChild(ui.drop);
    dropTarget(panel);
    if (cfg.powered_by !== false && brand.copyright) {
      var pw = el("div", "pw");
      var link = /^https?:\/\//i.test(brand.brand_url || "") ? el("a", null, brand.copyright) : el("span", null, brand.copyright);
      if (link.tagName === "A") {
        link.href = brand.brand_url;
        link.target = "_blank";
        link.rel = "noopener noreferrer";
      }
      pw.appendChild(link);
      panel.appendChild(pw);
    }

    wrap.appendChild(panel);
    wrap.appendChild(launcher);
    root.appendChild(wrap);
    d.body.appendChild(host);
    textOnBrand();
    showWelcome();

    panel.addEventListener("keydown", function (e) { if (e.key === "Escape") setOpen(false); });
    // Another tab of the visitor ended the chat (or started afresh): its
    // token is the visitor's now.
    w.addEventListener("storage", function (e) {
      if (e.key !== tokenKey || !e.newValue || e.newValue === st.token || !st.ready) return;
      st.token = e.newValue;
      openSocket();
    });
    d.addEventListener("visibilitychange", function () {
      if (d.hidden) return;
      if (st.open && st.unread) { setUnread(0); markRead(); }
      schedulePoll(300);
    });
  }

  function headButton(name, label, onClick) {
    var b = el("button", "hb");
    b.type = "button";
    b.title = label;
    b.setAttribute("aria-label", label);
    b.appendChild(icon(name));
    b.addEventListener("click", onClick);
    return b;
  }

  // Dark text on a light brand colour, white on a dark one.
  function textOnBrand() {
    var m = /rgba?\((\d+),\s*(\d+),\s*(\d+)/.exec(w.getComputedStyle(ui.launcher).backgroundColor || "");
    if (!m) return;
    var lum = (0.299 * m[1] + 0.587 * m[2] + 0.114 * m[3]) / 255;
    if (lum > 0.7) ui.wrap.style.setProperty("--pt", "#111827");
  }

  function setLauncherFace() {
    var f = ui.launcherFace;
    while (f.firstChild) f.removeChild(f.firstChild);
    if (st.open) {
      f.appendChild(icon("x"));
    } else if (cfg.launcher_button_type === "text" && String(cfg.launcher_button_value || "").trim()) {
      f.className = "lt";
      f.textContent = String(cfg.launcher_button_value).trim();
    } else {
      f.appendChild(icon(launcherIcon(cfg.launcher_button_value)));
    }
    if (st.open) f.className = "";
    ui.launcher.setAttribute("aria-label", st.open ? T.close : T.open);
    ui.launcher.setAttribute("aria-expanded", String(st.open));
  }

  function grow() {
    ui.input.style.height = "40px";
    ui.input.style.height = Math.min(120, ui.input.scrollHeight + 2) + "px";
  }

  function setOpen(open) {
    if (st.open === open) return;
    st.open = open;
    ui.wrap.classList.toggle("open", open);
    setLauncherFace();
    if (open) {
      setUnread(0);
      scrollDown(true);
      if (!(w.matchMedia && w.matchMedia("(max-width:480px)").matches)) {
        setTimeout(function () { try { ui.input.focus({ preventScroll: true }); } catch (e) {} }, 50);
      }
      whenReady(function () {
        if (!st.historyLoaded) loadHistory(); else markRead();
      });
    }
    schedulePoll(open ? 0 : pollDelay());
  }

  function setUnread(n) {
    st.unread = n > 0 ? n : 0;
    ui.badge.hidden = !st.unread;
    ui.badge.textContent = st.unread > 99 ? "99+" : String(st.unread);
    ui.badge.setAttribute("aria-label", st.unread + " " + T.unread);
  }

  function setStatus(text, online) {
    ui.statusText.textContent = text;
    ui.status.classList.toggle("on", !!online);
  }

  // ---- the message list ----

  function nearBottom() {
    var l = ui.list;
    return l.scrollHeight - l.scrollTop - l.clientHeight < 80;
  }
  function scrollDown(force) {
    if (force || nearBottom()) ui.list.scrollTop = ui.list.scrollHeight;
    st.stick = nearBottom();
  }

  function clock(sec) {
    var t = new Date(sec * 1000);
    var hm = ("0" + t.getHours()).slice(-2) + ":" + ("0" + t.getMinutes()).slice(-2);
    return new Date().toDateString() === t.toDateString() ? hm : t.toLocaleDateString() + " " + hm;
  }

  function timeMark(sec) {
    if (sec > 0 && sec - st.lastTime >= 300) ui.list.appendChild(el("div", "time", clock(sec)));
    if (sec > 0) st.lastTime = sec;
  }

  function notice(text) {
    var stick = nearBottom();
    ui.list.appendChild(el("div", "notice", text));
    scrollDown(stick);
  }

  // A notice that is not repeated while it is still the last thing shown.
  function noticeOnce(text) {
    var last = ui.list.lastElementChild;
    if (last && last.className === "notice" && last.textContent === text) return;
    notice(text);
  }

  function showWelcome() {
    var row = el("div", "row");
    row.appendChild(el("div", "bubble", configText("welcome_message", "welcome")));
    ui.list.appendChild(row);
  }

  // An http(s) address (a relative one read against the server's), else "".
  function safeURL(u) {
    u = u == null ? "" : String(u).trim();
    if (!u) return "";
    try {
      var p = new URL(u, api ? api + "/" : w.location.href);
      return /^https?:$/.test(p.protocol) ? p.href : "";
    } catch (e) {
      return "";
    }
  }

  function humanSize(n) {
    n = Number(n) || 0;
    if (n <= 0) return "";
    if (n < 1024) return n + " B";
    if (n < 1048576) return (n / 1024).toFixed(n < 10240 ? 1 : 0) + " KB";
    return (n / 1048576).toFixed(1) + " MB";
  }

  function newTabLink(cls, url) {
    var a = el("a", cls);
    a.href = url;
    a.target = "_blank";
    a.rel = "noopener noreferrer";
    return a;
  }

  // The body of one message: text, or an image or file from its record.
  function messageBody(m) {
    var b = el("div", "bubble");
    if (m.msg_type === "image" || m.msg_type === "file") {
      var meta = null;
      try { meta = JSON.parse(m.content); } catch (e) {}
      if (!meta || typeof meta !== "object") meta = {};
      var name = String(meta.name || T.file);
      var url = safeURL(meta.url);
      if (!url) {
        b.textContent = name;
      } else if (m.msg_type === "image") {
        // A thumbnail that opens the picture in full in a new tab.
        b.className = "bubble media";
        var a = newTabLink("", url);
        a.title = name;
        var img = el("img");
        img.loading = "lazy";
        img.alt = name;
        img.src = url;
        img.addEventListener("load", function () { if (st.stick) scrollDown(true); });
        a.appendChild(img);
        b.appendChild(a);
      } else {
        var f = newTabLink("file", url);
        f.setAttribute("download", name);
        f.appendChild(icon("doc"));
        var label = el("span");
        label.appendChild(el("span", "fn", name));
        var size = humanSize(meta.size);
        if (size) label.appendChild(el("span", "fs", " \u00b7 " + size));
        f.appendChild(label);
        b.appendChild(f);
      }
      return b;
    }
    b.textContent = String(m.content == null ? "" : m.content);
    return b;
  }

  // Adds a message once (by id); gives true when it was new.
  function addMessage(m) {
    if (!m || !(m.id > 0) || st.seen[m.id]) return false;
    st.seen[m.id] = true;
    // An attachment of the visitor's is no answer to a text sent over the socket.
    var text = m.msg_type !== "image" && m.msg_type !== "file";
    if (m.sender_type === 1 && text && st.wsAck && m.id > st.wsAck.after) st.wsAck.done();
    if (m.id > st.lastId) st.lastId = m.id;
    if (m.session_id > 0 && m.session_id !== st.sessionId) st.sessionId = m.session_id;
    var stick = nearBottom() || m.sender_type === 1;
    timeMark(m.created_at);
    if (m.msg_type === "system") {
      ui.list.appendChild(el("div", "notice sys", String(m.content || "")));
    } else {
      var who = m.sender_type === 1 ? " me" : m.sender_type === 3 ? " bot" : "";
      var row = el("div", "row" + who);
      row.title = clock(m.created_at);
      row.appendChild(messageBody(m));
      ui.list.appendChild(row);
    }
    ui.endBtn.hidden = !(st.sessionId > 0);
    scrollDown(stick);
    return true;
  }

  // ---- events: the frames of the live socket ----

  function handleEvent(type, p) {
    if (type === "message.new") {
      // The server words its own notices in the language of whoever caused
      // them (an agent's console, say), and in the visitor's language only
      // when the widget asks for them: those are read back rather than
      // taken from the frame (from an id above 0, which would also mark
      // the chat read).
      // Frames are shown one after another in the order they came, so an
      // answer that follows a notice never overtakes its read-back.
      st.frames = (st.frames || Promise.resolve()).then(function () {
        if (p.sender_type === 3 && p.id > 1 && !st.seen[p.id]) {
          return fetchMessages(st.lastId > 0 && st.lastId < p.id ? st.lastId : p.id - 1).then(arrived, function () { liveMessage(p); });
        }
        liveMessage(p);
      }).then(null, function () {});
    } else if (type === "session.assigned") {
      if (p.session_id > 0) st.sessionId = p.session_id;
      st.online = true;
      setStatus(T.active, true);
      ui.endBtn.hidden = !(st.sessionId > 0);
    } else if (type === "service.status") {
      applyService(p);
    } else if (type === "session.closed") {
      if (st.sessionId > 0 && (!p.session_id || p.session_id === st.sessionId)) {
        st.sessionId = 0;
        ui.endBtn.hidden = true;
        setStatus(st.online ? T.online : configText("offline_message", "offlineMsg"), st.online);
        // The server's own notice of an idle close says so (it may still
        // be on its way, read back in the visitor's language).
        var last = ui.list.lastChild;
        if (p.reason !== "idle_timeout" && (!last || last.className !== "notice sys")) notice(T.ended);
      }
    }
  }

  function liveMessage(p) {
    var was = st.sessionId;
    if (addMessage(p) && p.sender_type !== 1) arrived(1);
    // A text sent over the socket may have opened a session: its state.
    if (st.sessionId !== was) refreshStatus();
  }

  // n new messages of the other side: read at once, or counted as unread.
  function arrived(n) {
    if (!n) return;
    if (st.open && !d.hidden) markRead(); else setUnread(st.unread + n);
  }

  function applyService(p) {
    if (!p) return;
    if (p.session_id > 0 && p.session_status !== 2) st.sessionId = p.session_id;
    if (p.session_id > 0 && p.session_status === 2 && p.session_id === st.sessionId) handleEvent("session.closed", p);
    st.online = !!p.online;
    // The state's text in the widget's own language (the server picks Chinese
    // for an "auto" widget); a custom offline message as the owner wrote it.
    var state = p.service_state;
    var text = state === "offline" ? configText("offline_message", "offlineMsg") : /^(queued|active|online)$/.test(state) ? T[state] : p.status_text;
    setStatus(text || "", state !== "offline");
    ui.endBtn.hidden = !(st.sessionId > 0);
    if (!st.open && typeof p.unread_visitor === "number" && p.unread_visitor > st.unread) setUnread(p.unread_visitor);
  }

  // ---- init and identity ----

  function identityBody(body) {
    if (!identity) return body;
    var u = identity;
    var uid = u.userId != null ? u.userId : u.user_id != null ? u.user_id : u.id;
    if (uid != null) body.user_id = String(uid);
    if (u.name != null || u.username != null) body.name = String(u.name != null ? u.name : u.username);
    if (u.email != null) body.email = String(u.email);
    var hash = u.userHash != null ? u.userHash : u.user_hash;
    if (hash != null) body.user_hash = String(hash);
    if (u.meta !== undefined) body.meta = u.meta;
    return body;
  }

  function init(withIdentity) {
    var body = { visitor_token: st.token, page_url: String(w.location.href), referrer: String(d.referrer || "") };
    if (withIdentity !== false) identityBody(body);
    var sent = !!identity && withIdentity !== false;
    return call("init", body).then(function (data) {
      st.token = data.visitor_token || st.token;
      saveToken(st.token);
      st.visitorId = data.visitor_id || 0;
      st.wsURL = data.ws_url || ""; // for the live socket
      if (data.brand) brand = data.brand;
      identitySent = sent || identitySent;
      st.ready = true;
      st.initTries = 0;
      st.sessionId = data.session_id > 0 ? data.session_id : 0;
      applyService(data);
      if (st.refused) {
        st.refused = "";
        ui.input.disabled = false;
        ui.send.disabled = !ui.input.value.trim();
      }
      settleWaiters(true);
      if (identity && !identitySent) pushIdentity();
      if (st.open && !st.historyLoaded) loadHistory();
      startLive();
    }, function (err) {
      // A refused identity must not keep the visitor out of the chat.
      if (err.status === 403 && /^identity_/.test(err.message) && withIdentity !== false) {
        warn("identity refused: " + err.message);
        identitySent = true;
        return init(false);
      }
      if (refusesHere(err)) return refuseHere(err);
      setStatus(st.initTries ? T.offline : T.connecting, false);
      setTimeout(init, backoff(st.initTries++));
    });
  }

  function warn(msg) { try { w.console && w.console.warn("[Quendal] " + msg); } catch (e) {} }

  // Runs `fn` once init has succeeded.
  function whenReady(fn) { if (st.ready) fn(); else st.initWaiters.push({ ok: fn, fail: function () {} }); }

  // Resolves once init has succeeded; rejects at once while the server
  // refuses the widget here, when it comes to refuse it, or when init has
  // not succeeded within `ms` (the server cannot be reached).
  function readyWithin(ms) {
    return new Promise(function (resolve, reject) {
      if (st.ready) return resolve();
      if (st.refused) return reject();
      var timer = setTimeout(reject, ms);
      st.initWaiters.push({ ok: function () { clearTimeout(timer); resolve(); },
                            fail: function () { clearTimeout(timer); reject(); } });
    });
  }

  function settleWaiters(ok) {
    var waiters = st.initWaiters;
    st.initWaiters = [];
    for (var i = 0; i < waiters.length; i++) (ok ? waiters[i].ok : waiters[i].fail)();
  }

  // The server will not serve this widget on this page: the page's domain
  // is not among the site's, or the site is gone.
  function refusesHere(err) {
    return (err.status === 403 && err.message === "domain not allowed") ||
           (err.status === 404 && err.message === "site not found");
  }

  // Says why, once, in the visitor's language; whatever waits to be sent is
  // marked not sent. Init tries again now and then, so a site whose owner
  // adds this domain starts working without a reload.
  function refuseHere(err) {
    warn(err.message);
    var text = err.status === 403 ? T.refusedHere : T.siteGone;
    setStatus(text, false);
    if (st.refused !== text) notice(text);
    st.refused = text;
    ui.input.disabled = true;
    ui.send.disabled = true;
    settleWaiters(false);
    if (!st.ready) setTimeout(init, REFUSED_RETRY_MS);
  }

  // The visitor's token is no longer known (the chat was reset elsewhere or
  // the data is gone): start again as a new visitor.
  function reinit() {
    if (!st.ready) return new Promise(function (res) { st.initWaiters.push({ ok: res, fail: res }); });
    st.ready = false;
    closeSocket();
    st.token = "";
    saveToken("");
    st.sessionId = 0;
    return new Promise(function (res) {
      st.initWaiters.push({ ok: res, fail: res });
      init();
    });
  }

  function pushIdentity() {
    whenReady(function () {
      call("set-user", identityBody({ visitor_token: st.token })).then(function (data) {
        identitySent = true;
        if (data.visitor_token && data.visitor_token !== st.token) {
          st.token = data.visitor_token;
          saveToken(st.token);
          openSocket();
        }
        st.visitorId = data.visitor_id || st.visitorId;
      }, function (err) {
        if (err.status === 404 && err.message === "visitor not found") return reinit();
        warn("setUser: " + err.message);
      });
    });
  }

  function setUser(u) {
    if (!u || typeof u !== "object") return;
    identity = u;
    identitySent = false;
    if (siteKey && st.ready) pushIdentity();
  }

  // ---- reading messages ----

  function fetchMessages(since) {
    return call("messages", { visitor_token: st.token, session_id: st.sessionId, since_id: since }).then(function (data) {
      var list = data.messages || [];
      var newest = 0;
      for (var i = 0; i < list.length; i++) {
        if (addMessage(list[i]) && list[i].sender_type !== 1) newest++;
      }
      if (data.service_state) applyService(data);
      return newest;
    }, recover);
  }

  function loadHistory() {
    st.historyLoaded = true;
    return fetchMessages(0).then(function () { scrollDown(true); }, function () { st.historyLoaded = false; });
  }

  function markRead() {
    if (st.sessionId > 0) call("read", { visitor_token: st.token, session_id: st.sessionId }).then(applyService, function () {});
  }

  // A failed call: an unknown visitor starts over, a vanished session is
  // forgotten; everything else goes back to the caller.
  function recover(err) {
    if (err.status === 404 && err.message === "visitor not found") {
      return reinit().then(function () { throw err; });
    }
    if (err.status === 404 && err.message === "session not found") st.sessionId = 0;
    throw err;
  }

  // ---- live updates ----

  // The socket to st.wsURL carries every update while it is open. Polling
  // stands in whenever it is not (still connecting, refused, blocked, or
  // waiting to reconnect), and each time it opens the widget catches up on
  // what may have come while it was down.
  function startLive() {
    if (!st.ws || st.ws.token !== st.token) openSocket();
    schedulePoll(st.open ? 0 : pollDelay());
  }

  function live() { return !!st.ws && st.ws.readyState === 1; }

  function openSocket() {
    closeSocket();
    if (!st.ready || !st.wsURL || !w.WebSocket) return;
    var ws;
    try {
      ws = new WebSocket(st.wsURL + "?site_key=" + encodeURIComponent(siteKey) + "&visitor_token=" + encodeURIComponent(st.token));
    } catch (e) {
      return; // an address the page may not open (mixed content): polling only
    }
    ws.token = st.token;
    st.ws = ws;
    ws.onopen = function () {
      ws.openedAt = Date.now();
      clearTimeout(st.pollTimer);
      resync();
    };
    ws.onmessage = function (ev) {
      var f;
      try { f = JSON.parse(ev.data); } catch (e) { return; }
      if (f && typeof f.type === "string") handleEvent(f.type, f.payload || {});
    };
    ws.onclose = function () {
      if (st.ws !== ws) return; // replaced on purpose
      st.ws = null;
      // Only a socket that stayed up a while starts the backoff afresh, so
      // one that is dropped right after opening is not retried every second.
      if (ws.openedAt && Date.now() - ws.openedAt > 10000) st.wsFails = 0;
      st.wsTimer = setTimeout(openSocket, backoff(st.wsFails++));
      schedulePoll(st.open ? 0 : pollDelay());
    };
  }

  function closeSocket() {
    clearTimeout(st.wsTimer);
    var ws = st.ws;
    st.ws = null;
    if (ws) try { ws.close(); } catch (e) {}
  }

  // After the socket opened: the messages newer than the newest one held
  // (or the history, or just the state, when none is held yet).
  function resync() {
    if (st.lastId > 0 || (st.open && st.historyLoaded)) {
      fetchMessages(st.lastId).then(function (n) { if (n && st.open && !d.hidden) markRead(); }, function () {});
    } else {
      st.historyLoaded = false;
      if (st.open) loadHistory(); else if (st.sessionId > 0) refreshStatus();
    }
  }

  // Polling: often while the panel is open, rarely while closed, slower when
  // the page is hidden and after failures; never while the socket is open.
  function pollDelay() {
    var base = st.open ? 3000 : 20000;
    if (d.hidden) base *= 4;
    return st.pollFails ? Math.max(base, backoff(st.pollFails)) : base;
  }

  function schedulePoll(delay) {
    clearTimeout(st.pollTimer);
    if (!st.ready || live()) return;
    st.pollTimer = setTimeout(poll, delay);
  }

  function poll() {
    if (!st.ready || live()) return;
    var work;
    if (st.open) {
      work = st.historyLoaded ? fetchMessages(st.lastId) : loadHistory();
      work = work.then(function (n) { if (n && !d.hidden) markRead(); });
    } else if (st.sessionId > 0) {
      work = call("status", { visitor_token: st.token, session_id: st.sessionId }).then(applyService, recover);
    } else {
      work = Promise.resolve();
    }
    work.then(function () {
      if (st.pollFails) refreshStatus();
      st.pollFails = 0;
      schedulePoll(pollDelay());
    }, function (err) {
      if (err && err.status === 0) setStatus(T.offline, false);
      st.pollFails++;
      schedulePoll(pollDelay());
    });
  }

  function refreshStatus() {
    call("status", { visitor_token: st.token, session_id: st.sessionId }).then(applyService, function () {});
  }

  // ---- sending ----

  function submit() {
    var text = ui.input.value.trim();
    if (!text) return;
    ui.input.value = "";
    grow();
    ui.send.disabled = true;
    var row = el("div", "row me pending");
    row.appendChild(el("div", "bubble", text));
    ui.list.appendChild(row);
    scrollDown(true);
    queueSend(text, row);
  }

  // Messages go out one after another, in the order they were typed.
  function queueSend(text, row) {
    var prev = st.sendChain || Promise.resolve();
    st.sendChain = prev.then(function () {
      return readyWithin(READY_WAIT_MS);
    }).then(function () {
      return sendOnce(text, row, true);
    }, function () {
      if (!st.refused) noticeOnce(T.unreachable);
      failed(text, row);
    }).catch(function () { failed(text, row); });
  }

  // Over the open socket when it is; a text with markup goes over HTTP, whose
  // answer tells when the server refuses it.
  function sendOnce(text, row, mayRetry) {
    if (live() && !/<[^]*>/.test(text)) return sendLive(text, row);
    return call("message", { visitor_token: st.token, content: text, page_url: String(w.location.href) }).then(function (data) {
      row.parentNode && row.parentNode.removeChild(row);
      applyService(data);
      addMessage(data.message);
      st.historyLoaded = true;
      if (st.open) schedulePoll(1500);
    }, function (err) {
      if (mayRetry && err.status === 404 && err.message === "visitor not found") {
        return reinit().then(function () { return sendOnce(text, row, false); });
      }
      if (err.status === 400) {
        row.parentNode && row.parentNode.removeChild(row);
        notice(err.message);
        return;
      }
      if (refusesHere(err)) refuseHere(err);
      else if (err.status === 0) {
        setStatus(T.offline, false);
        noticeOnce(T.unreachable);
      }
      failed(text, row);
    });
  }

  // The server answers a socket message only with the stored message itself:
  // the next new message of the visitor confirms it (whether it comes over
  // the socket or with the catching up after a reconnect); none within 10 s
  // marks it not sent.
  function sendLive(text, row) {
    return new Promise(function (done) {
      var timer = setTimeout(function () {
        st.wsAck = null;
        failed(text, row);
        done();
      }, 10000);
      st.wsAck = {
        after: st.lastId,
        done: function () {
          clearTimeout(timer);
          st.wsAck = null;
          row.parentNode && row.parentNode.removeChild(row);
          done();
        }
      };
      st.ws.send(JSON.stringify({ type: "message.send", payload: { content: text } }));
    });
  }

  function failed(text, row) {
    if (!row.parentNode || row.querySelector(".err")) return;
    row.className = "row me failed";
    var e = el("div", "err", T.failed);
    e.setAttribute("role", "button");
    e.tabIndex = 0;
    var again = function () {
      row.removeChild(e);
      row.className = "row me pending";
      queueSend(text, row);
    };
    e.addEventListener("click", again);
    e.addEventListener("keydown", function (ev) { if (ev.key === "Enter") again(); });
    row.appendChild(e);
  }

  // ---- attachments ----

  // The kinds the server takes (it decides by the extension alone), each
  // with its limit; the server's answer has the last word.
  var IMAGE_TYPES = ["jpg", "jpeg", "png", "gif", "webp"];
  var FILE_TYPES = ["pdf", "txt", "zip", "doc", "docx", "xls", "xlsx", "csv", "md"];
  var ACCEPT = "." + IMAGE_TYPES.concat(FILE_TYPES).join(",.");

  // Why a file cannot be sent, or "".
  function refusal(file) {
    var m = /\.([^.\/\\]+)$/.exec(String(file.name || ""));
    var ext = m ? m[1].toLowerCase() : "";
    var image = IMAGE_TYPES.indexOf(ext) >= 0;
    if (!image && FILE_TYPES.indexOf(ext) < 0) return T.badType;
    return file.size > (image ? 5 : 10) * 1048576 ? T.tooLarge : "";
  }

  function attachFiles(files) {
    for (var i = 0; files && i < files.length; i++) {
      var why = refusal(files[i]);
      if (why) notice(why); else queueUpload(files[i]);
    }
  }

  // Files go out one after another, each shown with its progress until the
  // stored message takes its place.
  function queueUpload(file) {
    var row = el("div", "row me pending up");
    var b = el("div", "bubble");
    b.appendChild(el("span", "fn", String(file.name)));
    var bar = el("div", "bar");
    var done = el("i");
    bar.appendChild(done);
    b.appendChild(bar);
    var pct = el("span", "pct", "0%");
    b.appendChild(pct);
    row.appendChild(b);
    row.progress = function (f) {
      var n = Math.max(0, Math.min(100, Math.round(f * 100)));
      done.style.width = n + "%";
      pct.textContent = n + "%";
    };
    ui.list.appendChild(row);
    scrollDown(true);
    var prev = st.upChain || Promise.resolve();
    st.upChain = prev.then(function () {
      return readyWithin(READY_WAIT_MS);
    }).then(function () {
      return uploadOnce(file, row, true);
    }, function () {
      removeRow(row);
      notice(st.refused || T.upFailed);
    }).catch(function () { removeRow(row); });
  }

  function removeRow(row) { if (row.parentNode) row.parentNode.removeChild(row); }

  function uploadOnce(file, row, mayRetry) {
    return postFile(file, row.progress).then(function (data) {
      removeRow(row);
      applyService(data);
      addMessage(data.message);
      if (st.open) schedulePoll(1500);
    }, function (err) {
      if (mayRetry && err.status === 404 && err.message === "visitor not found") {
        return reinit().then(function () {
          row.progress(0);
          return uploadOnce(file, row, false);
        });
      }
      removeRow(row);
      if (refusesHere(err)) return refuseHere(err);
      // A body over the server's cap may be refused before any JSON answer.
      notice(err.status === 0 ? T.upFailed : err.message || (err.status === 413 ? T.tooLarge : T.upFailed));
    });
  }

  // Posts one file with the visitor's keys; resolves with the answer's data,
  // rejects with an ApiError (status 0 without an answer, message "" when
  // the answer holds none). The server words its refusals in `lang`.
  function postFile(file, progress) {
    return new Promise(function (resolve, reject) {
      var x = new XMLHttpRequest();
      // The keys ride in the address too: the server checks them before it keeps any of the file.
      x.open("POST", api + "/api/widget/upload?lang=" + encodeURIComponent(lang) + "&site_key=" +
        encodeURIComponent(siteKey) + "&visitor_token=" + encodeURIComponent(st.token));
      x.timeout = 300000;
      x.upload.onprogress = function (e) { if (e.lengthComputable && e.total > 0) progress(e.loaded / e.total); };
      x.onload = function () {
        var j = null;
        try { j = JSON.parse(x.responseText); } catch (e) {}
        if (x.status >= 200 && x.status < 300 && j && j.success) return resolve(j.data || {});
        reject(new ApiError(x.status, j && typeof j.message === "string" ? j.message : ""));
      };
      x.onerror = x.ontimeout = x.onabort = function () { reject(new ApiError(0, "network")); };
      var form = new FormData();
      form.append("site_key", siteKey);
      form.append("visitor_token", st.token);
      form.append("page_url", String(w.location.href));
      form.append("file", file, file.name);
      x.send(form);
    });
  }

  // Files dragged onto the panel are sent when dropped there.
  function dropTarget(panel) {
    var depth = 0;
    function hasFiles(e) {
      var t = e.dataTransfer && e.dataTransfer.types;
      for (var i = 0; t && i < t.length; i++) if (t[i] === "Files") return true;
      return false;
    }
    panel.addEventListener("dragenter", function (e) {
      if (!hasFiles(e)) return;
      e.preventDefault();
      depth++;
      ui.drop.hidden = false;
    });
    panel.addEventListener("dragover", function (e) {
      if (!hasFiles(e)) return;
      e.preventDefault();
      e.dataTransfer.dropEffect = "copy";
    });
    panel.addEventListener("dragleave", function () {
      if (depth > 0 && --depth === 0) ui.drop.hidden = true;
    });
    panel.addEventListener("drop", function (e) {
      if (!hasFiles(e)) return;
      e.preventDefault();
      depth = 0;
      ui.drop.hidden = true;
      attachFiles(e.dataTransfer.files);
    });
  }

  // ---- ending the chat ----

  function askEnd() {
    if (ui.confirm) return;
    var bar = ui.confirm = el("div", "confirm");
    bar.appendChild(el("span", null, T.endAsk));
    var yes = el("button", "danger", T.end);
    var no = el("button", null, T.cancel);
    yes.type = no.type = "button";
    var closeBar = function () { bar.parentNode && bar.parentNode.removeChild(bar); ui.confirm = null; };
    no.addEventListener("click", closeBar);
    yes.addEventListener("click", function () { closeBar(); endChat(); });
    bar.appendChild(yes);
    bar.appendChild(no);
    ui.panel.insertBefore(bar, ui.list);
    yes.focus();
  }

  function endChat() {
    call("session/close", { visitor_token: st.token }).then(function (data) {
      st.token = data.visitor_token || "";
      saveToken(st.token);
      st.sessionId = 0;
      openSocket(); // the old token's socket follows the old chat
      while (ui.list.firstChild) ui.list.removeChild(ui.list.firstChild);
      st.lastTime = 0;
      ui.endBtn.hidden = true;
      notice(T.ended);
      showWelcome();
      refreshStatus();
    }, function (err) {
      if (err.status === 404 && err.message === "visitor not found") return reinit();
      notice(err.message === "network" ? T.offline : err.message);
    });
  }

  // ---- start ----

  function start() {
    if (!d.body) return setTimeout(start, 50);
    if (!w.fetch || !w.Promise) return warn("this browser is not supported");
    build();
    init();
  }
  if (d.readyState === "loading") d.addEventListener("DOMContentLoaded", start); else start();
})(window, document);
