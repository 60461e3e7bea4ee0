/* Quendal agent console: the session lists, the open conversation with its reply box,
 * canned replies and attachments, the visitor panel, alerts, and the live socket /ws/agent.
 * The page (template agent/index.html) paints the lists first and hands over their
 * rows, its texts and the session to open in window.QuendalAgentBoot. Every text that comes
 * from data goes into the page as textContent. */
(function (w, d) {
  "use strict";

  var root = d.getElementById("qdAgent");
  if (!root) return;
  var boot = w.QuendalAgentBoot || {};
  var T = boot.texts || {};
  var me = Number(boot.userId) || 0;

  var LIST_DEBOUNCE_MS = 120;
  var HEARTBEAT_MS = 25000;
  var RECONNECT_MIN_MS = 1000;
  var RECONNECT_MAX_MS = 30000;
  var PAGE_SIZE = 200; // the server's page of messages
  var FILE_ICON = "M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8zM14 3v5h5";

  function $(id) { return d.getElementById(id); }

  var ui = {
    conn: $("qdAgentConn"),
    queued: $("qdAgentQueued"), mine: $("qdAgentMine"),
    queuedCount: $("qdAgentQueuedCount"), mineCount: $("qdAgentMineCount"),
    pick: $("qdAgentPick"), convo: $("qdAgentConvo"), back: $("qdAgentBack"),
    avatar: $("qdAgentChatAvatar"), title: $("qdAgentChatTitle"), site: $("qdAgentChatSite"),
    status: $("qdAgentChatStatus"), accept: $("qdAgentAccept"),
    messages: $("qdAgentMessages"), banner: $("qdAgentBanner"),
    form: $("qdAgentComposer"), input: $("qdAgentInput"), send: $("qdAgentSend"), error: $("qdAgentSendError"),
    cannedBtn: $("qdAgentCannedBtn"), canned: $("qdAgentCanned"), cannedFilter: $("qdAgentCannedFilter"),
    cannedList: $("qdAgentCannedList"),
    attach: $("qdAgentAttach"), file: $("qdAgentFile"), uploads: $("qdAgentUploads"), drop: $("qdAgentDrop"),
    visitorEmpty: $("qdAgentVisitorEmpty"), visitorBody: $("qdAgentVisitorBody")
  };

  // ---- helpers ----

  // The helpers shared with the owner's conversation modal
  // (static/js/console_render.js, loaded before this script).
  var shared = w.QuendalConsole;
  var el = shared.el, str = shared.str, safeURL = shared.safeURL;
  function num(v) {
    var n = Number(v);
    return isFinite(n) ? n : 0;
  }
  function fill(tpl, values) {
    return str(tpl).replace(/\{(\w+)\}/g, function (m, k) { return k in values ? String(values[k]) : m; });
  }
  function letter(name) {
    var chars = Array.from(str(name).trim());
    return chars.length ? chars[0].toUpperCase() : "?";
  }
  function safeColor(c) {
    c = str(c).trim();
    return /^#[0-9a-fA-F]{3,8}$/.test(c) ? c : "#94a3b8";
  }
  function pad(n) { return n < 10 ? "0" + n : String(n); }
  function dateOf(sec) { return new Date(num(sec) * 1000); }
  function fmtDateTime(sec) {
    if (num(sec) <= 0) return "";
    var t = dateOf(sec);
    return t.getFullYear() + "-" + pad(t.getMonth() + 1) + "-" + pad(t.getDate()) + " " + pad(t.getHours()) + ":" + pad(t.getMinutes());
  }
  function fmtClock(sec) {
    if (num(sec) <= 0) return "";
    var t = dateOf(sec);
    var now = new Date();
    var hm = pad(t.getHours()) + ":" + pad(t.getMinutes());
    if (t.toDateString() === now.toDateString()) return hm;
    if (t.getFullYear() === now.getFullYear()) return pad(t.getMonth() + 1) + "-" + pad(t.getDate()) + " " + hm;
    return fmtDateTime(sec);
  }
  function ago(sec) {
    var diff = Math.max(0, Math.floor(Date.now() / 1000) - num(sec));
    if (diff < 60) return T.waitNow;
    if (diff < 3600) return fill(T.waitMinutes, { n: Math.floor(diff / 60) });
    if (diff < 86400) return fill(T.waitHours, { n: Math.floor(diff / 3600) });
    return fill(T.waitDays, { n: Math.floor(diff / 86400) });
  }
  function svgIcon(path) {
    var ns = "http://www.w3.org/2000/svg";
    var s = d.createElementNS(ns, "svg");
    s.setAttribute("viewBox", "0 0 24 24");
    s.setAttribute("width", "16");
    s.setAttribute("height", "16");
    s.setAttribute("aria-hidden", "true");
    var p = d.createElementNS(ns, "path");
    p.setAttribute("d", path);
    s.appendChild(p);
    return s;
  }

  // ---- HTTP API ----

  function goLogin() {
    w.location.href = "/login?redirect=" + encodeURIComponent(w.location.pathname + w.location.search);
  }

  // Resolves with the envelope's data; rejects with an Error carrying the
  // server's message and the status (0 for a network failure).
  function api(method, path, body) {
    var opts = {
      method: method,
      credentials: "same-origin",
      cache: "no-store",
      headers: { "Accept": "application/json", "X-Requested-With": "XMLHttpRequest" }
    };
    if (body !== undefined) {
      opts.headers["Content-Type"] = "application/json";
      opts.body = JSON.stringify(body);
    }
    return w.fetch(path, opts).then(function (r) {
      return r.json().catch(function () { return null; }).then(function (j) {
        if (r.ok && j && j.success) return j.data || {};
        if (r.status === 401) goLogin();
        var e = new Error((j && j.message) || "HTTP " + r.status);
        e.status = r.status;
        throw e;
      });
    }, function () {
      var e = new Error(T.networkError);
      e.status = 0;
      throw e;
    });
  }

  // ---- state ----

  var st = {
    lists: { queued: [], mine: [] },
    unreadSeen: {},     // session id -> unread count last seen, for alerts
    listTimer: 0,
    visitorTimer: 0,
    stick: true,        // the conversation is scrolled to its end
    listLoading: false,
    listAgain: false,
    ws: null,
    attempt: 0,
    reconnectTimer: 0,
    heartbeatTimer: 0,
    canned: null,
    cannedMode: "",     // "", "picker" or "slash"
    cannedItems: [],
    cannedActive: 0,
    slashStart: -1,
    pickerRange: null,
    sending: false,
    upChain: null,      // uploads go out one after another
    drafts: {},
    baseTitle: d.title,
    flashTimer: 0,
    flashOn: false,
    audio: null,
    lastBeep: 0
  };
  // The open conversation, or null.
  var conv = null;

  // ---- connection indicator ----

  function setConn(state) {
    if (!ui.conn) return;
    ui.conn.setAttribute("data-state", state);
    var text = ui.conn.querySelector(".qd-agent-conn-text");
    if (text) text.textContent = state === "online" ? T.connOnline : state === "offline" ? T.connOffline : T.connConnecting;
  }

  // ---- session lists ----

  function findItem(id) {
    var all = st.lists.queued.concat(st.lists.mine);
    for (var i = 0; i < all.length; i++) if (num(all[i].id) === id) return all[i];
    return null;
  }
  function listOf(id) {
    for (var i = 0; i < st.lists.queued.length; i++) if (num(st.lists.queued[i].id) === id) return "queued";
    for (var j = 0; j < st.lists.mine.length; j++) if (num(st.lists.mine[j].id) === id) return "mine";
    return "";
  }
  function itemMeta(it) {
    var site = str(it.site_name);
    var browser = str(it.browser);
    return browser ? site + " · " + browser : site;
  }
  // The open conversation is in front of the agent (on a phone the lists may
  // be shown instead).
  function isWatching(id) { return !!conv && conv.id === id && !d.hidden && root.classList.contains("is-open"); }
  function shownUnread(it) { return isWatching(num(it.id)) ? 0 : num(it.unread_agent); }

  function itemNode(it, kind) {
    var id = num(it.id);
    var unread = shownUnread(it);
    var li = el("li", "qd-ag-item" + (unread > 0 ? " has-unread" : "") + (conv && conv.id === id ? " is-active" : ""));
    li.setAttribute("data-id", String(id));
    li.setAttribute("data-created", String(num(it.created_at)));
    li.setAttribute("data-kind", kind);
    var btn = el("button", "qd-ag-item-btn");
    btn.type = "button";
    if (conv && conv.id === id) btn.setAttribute("aria-current", "true");
    var label = str(it.visitor_name || it.visitor_label);
    var av = el("span", "qd-ag-avatar", letter(label));
    av.setAttribute("aria-hidden", "true");
    btn.appendChild(av);
    var main = el("span", "qd-ag-item-main");
    var top = el("span", "qd-ag-item-top");
    var lead = el("span", "qd-ag-lead");
    if (it.lead_level_color != null) {
      lead.style.background = safeColor(it.lead_level_color);
      lead.title = str(it.lead_level_name);
    }
    top.appendChild(lead);
    top.appendChild(el("span", "qd-ag-item-name", label));
    top.appendChild(el("span", "qd-ag-item-time"));
    var bottom = el("span", "qd-ag-item-bottom");
    bottom.appendChild(el("span", "qd-ag-item-meta", itemMeta(it)));
    var badge = el("span", "qd-ag-unread", unread > 0 ? String(unread) : "");
    badge.hidden = !(unread > 0);
    if (unread > 0) badge.setAttribute("aria-label", fill(T.unread, { n: unread }));
    bottom.appendChild(badge);
    main.appendChild(top);
    main.appendChild(bottom);
    btn.appendChild(main);
    li.appendChild(btn);
    return li;
  }

  function renderList(ul, items, kind, emptyText, counter) {
    if (!ul) return;
    ul.textContent = "";
    if (!items.length) {
      ul.appendChild(el("li", "qd-ag-empty", emptyText));
    } else {
      for (var i = 0; i < items.length; i++) ul.appendChild(itemNode(items[i], kind));
    }
    if (counter) {
      counter.textContent = String(items.length);
      counter.classList.toggle("has-items", items.length > 0);
    }
    refreshTimes();
  }

  function renderLists() {
    renderList(ui.queued, st.lists.queued, "queued", T.queuedEmpty, ui.queuedCount);
    renderList(ui.mine, st.lists.mine, "mine", T.mineEmpty, ui.mineCount);
  }

  // Waiting time on queued entries, start time on mine; kept fresh.
  function refreshTimes() {
    var cells = root.querySelectorAll(".qd-ag-item");
    for (var i = 0; i < cells.length; i++) {
      var li = cells[i];
      var created = num(li.getAttribute("data-created"));
      var cell = li.querySelector(".qd-ag-item-time");
      if (!cell) continue;
      if (created <= 0) {
        cell.textContent = "";
        continue;
      }
      if (li.getAttribute("data-kind") === "queued") {
        cell.textContent = ago(created);
        cell.title = fill(T.waitingFor, { t: ago(created) }) + " · " + fmtDateTime(created);
      } else {
        cell.textContent = fmtClock(created);
        cell.title = fmtDateTime(created);
      }
    }
  }

  function markActive() {
    var lis = root.querySelectorAll(".qd-ag-item");
    for (var i = 0; i < lis.length; i++) {
      var on = conv && num(lis[i].getAttribute("data-id")) === conv.id;
      lis[i].classList.toggle("is-active", !!on);
      var b = lis[i].querySelector(".qd-ag-item-btn");
      if (b) { if (on) b.setAttribute("aria-current", "true"); else b.removeAttribute("aria-current"); }
      if (on && isWatching(conv.id)) {
        lis[i].classList.remove("has-unread");
        var badge = lis[i].querySelector(".qd-ag-unread");
        if (badge) badge.hidden = true;
      }
    }
  }

  function scheduleLists() {
    clearTimeout(st.listTimer);
    st.listTimer = setTimeout(loadLists, LIST_DEBOUNCE_MS);
  }

  function loadLists() {
    if (st.listLoading) {
      st.listAgain = true;
      return;
    }
    st.listLoading = true;
    api("GET", "/api/agent/session-lists").then(function (data) {
      st.lists.queued = Array.isArray(data.queued) ? data.queued : [];
      st.lists.mine = Array.isArray(data.mine) ? data.mine : [];
      renderLists();
      checkAlerts();
      if (conv) {
        var where = listOf(conv.id);
        if (where === "queued" && conv.status !== 2) conv.status = 0;
        if (where === "mine") { conv.status = 1; conv.agentId = me; }
        renderHead();
      }
    }, function () { /* the next frame or the resync tries again */ }).then(function () {
      st.listLoading = false;
      if (st.listAgain) {
        st.listAgain = false;
        scheduleLists();
      }
    });
  }

  // ---- alerts: sound and the title count ----

  function unlockAudio() {
    var AC = w.AudioContext || w.webkitAudioContext;
    if (!st.audio && AC) {
      try { st.audio = new AC(); } catch (e) { st.audio = null; }
    }
    if (st.audio && st.audio.state === "suspended" && st.audio.resume) st.audio.resume().catch(function () {});
  }

  // A short two-note chime; browsers only play it after the first click or key.
  function beep() {
    var a = st.audio;
    if (!a || a.state !== "running") return;
    var now = Date.now();
    if (now - st.lastBeep < 1500) return;
    st.lastBeep = now;
    try {
      [[880, 0], [1318.5, 0.12]].forEach(function (note) {
        var t = a.currentTime + note[1];
        var o = a.createOscillator();
        var g = a.createGain();
        o.type = "sine";
        o.frequency.setValueAtTime(note[0], t);
        g.gain.setValueAtTime(0.0001, t);
        g.gain.exponentialRampToValueAtTime(0.16, t + 0.015);
        g.gain.exponentialRampToValueAtTime(0.0001, t + 0.28);
        o.connect(g);
        g.connect(a.destination);
        o.start(t);
        o.stop(t + 0.3);
      });
    } catch (e) { /* no sound then */ }
  }

  // Rings when a session other than the one being watched got new visitor
  // messages (or is new in the queue), then updates the title count.
  function checkAlerts() {
    var all = st.lists.queued.concat(st.lists.mine);
    var fresh = false;
    for (var i = 0; i < all.length; i++) {
      var id = num(all[i].id);
      var unread = num(all[i].unread_agent);
      var before = st.unreadSeen[id] || 0;
      if (unread > before && !isWatching(id)) fresh = true;
      st.unreadSeen[id] = unread;
    }
    if (fresh) beep();
    updateTitle();
  }

  function unreadTotal() {
    var all = st.lists.queued.concat(st.lists.mine);
    var n = 0;
    for (var i = 0; i < all.length; i++) n += shownUnread(all[i]);
    return n;
  }

  function updateTitle() {
    var n = unreadTotal();
    clearInterval(st.flashTimer);
    st.flashTimer = 0;
    if (n <= 0) {
      d.title = st.baseTitle;
      return;
    }
    var marked = "(" + n + ") " + st.baseTitle;
    d.title = marked;
    st.flashOn = true;
    if (d.hidden) {
      st.flashTimer = setInterval(function () {
        st.flashOn = !st.flashOn;
        d.title = st.flashOn ? marked : st.baseTitle;
      }, 1000);
    }
  }

  // ---- the conversation ----

  function showPane(open) {
    ui.pick.hidden = open;
    ui.convo.hidden = !open;
    root.classList.toggle("is-open", open);
  }

  function openSession(id) {
    id = num(id);
    if (id <= 0) return;
    if (conv && conv.id === id) {
      showPane(true);
      if (conv.needsRead) loadNewer();
      markActive();
      updateTitle();
      return;
    }
    if (conv) st.drafts[conv.id] = ui.input.value;
    closeCanned();
    conv = { id: id, status: -1, agentId: 0, reason: "", msgs: {}, maxId: 0, count: 0, loading: null, again: false,
             needsRead: false, visitor: null, loaded: false };
    var known = listOf(id);
    if (known === "queued") conv.status = 0;
    if (known === "mine") { conv.status = 1; conv.agentId = me; }
    ui.messages.textContent = "";
    ui.messages.appendChild(el("div", "qd-ag-messages-note", T.loading));
    ui.input.value = st.drafts[id] || "";
    autoSize();
    showError("");
    showUploads();
    showPane(true);
    renderHead();
    markActive();
    updateTitle();
    try {
      var q = new URLSearchParams(w.location.search);
      if (q.get("session_id") !== String(id)) w.history.replaceState(null, "", w.location.pathname + "?session_id=" + id);
    } catch (e) { /* the address stays */ }
    joinRoom();
    loadNewer();
    loadVisitor();
    if (w.matchMedia && w.matchMedia("(min-width: 768px)").matches) ui.input.focus();
  }

  function closeSessionView() {
    showPane(false);
    markActive();
    updateTitle();
  }

  function statusInfo() {
    if (!conv) return { key: "", text: "" };
    if (conv.status === 0) return { key: "queued", text: T.statusQueued };
    if (conv.status === 1) {
      var mine = conv.agentId ? conv.agentId === me : listOf(conv.id) === "mine";
      return mine ? { key: "active", text: T.statusActive } : { key: "other", text: T.statusOther };
    }
    if (conv.status === 2) return { key: "closed", text: T.statusClosed };
    return { key: "", text: "" };
  }

  function renderHead() {
    if (!conv) return;
    var it = findItem(conv.id);
    var v = conv.visitor;
    var name = (v && str(v.name)) || (it && str(it.visitor_name || it.visitor_label)) || "#" + conv.id;
    ui.title.textContent = name;
    ui.avatar.textContent = letter(name);
    ui.site.textContent = (v && str(v.site_name)) || (it && str(it.site_name)) || "";
    var s = statusInfo();
    ui.status.textContent = s.text;
    ui.status.setAttribute("data-status", s.key);
    ui.status.hidden = !s.key;
    ui.accept.hidden = s.key !== "queued";
    var banner = "";
    var tone = "";
    if (s.key === "queued") { banner = T.queuedHint; tone = "info"; }
    if (s.key === "other") { banner = T.otherHint; tone = "warn"; }
    if (s.key === "closed") { banner = conv.reason === "idle_timeout" ? T.idleHint : T.closedHint; tone = "muted"; }
    ui.banner.textContent = banner;
    ui.banner.setAttribute("data-tone", tone);
    ui.banner.hidden = !banner;
    setComposerOpen(s.key !== "closed");
  }

  // An ended chat takes no more answers: the reply box says so and its
  // buttons rest; whatever was typed stays in the draft.
  function setComposerOpen(open) {
    ui.form.classList.toggle("is-ended", !open);
    ui.input.disabled = !open;
    ui.input.placeholder = open ? T.placeholder : T.endedPlaceholder;
    ui.send.disabled = !open || st.sending;
    ui.cannedBtn.disabled = !open;
    ui.attach.disabled = !open;
    if (!open) closeCanned();
  }

  function chatEnded() {
    return !!conv && conv.status === 2;
  }

  function nearBottom() {
    var m = ui.messages;
    return m.scrollHeight - m.scrollTop - m.clientHeight < 80;
  }
  function scrollDown() {
    ui.messages.scrollTop = ui.messages.scrollHeight;
    st.stick = true;
  }

  function attachmentBody(m) {
    var meta = shared.attachment(m.content) || { name: "", url: "", size: "" };
    var url = meta.url;
    var name = meta.name || (m.msg_type === "image" ? T.image : T.file);
    if (!url) return el("div", "qd-ag-bubble", name);
    if (m.msg_type === "image") {
      var box = el("div", "qd-ag-bubble is-media");
      var a = el("a", "qd-ag-image");
      a.href = url;
      a.target = "_blank";
      a.rel = "noopener noreferrer";
      var img = el("img");
      img.src = url;
      img.alt = name;
      img.loading = "lazy";
      img.addEventListener("load", function () { if (st.stick) scrollDown(); });
      a.appendChild(img);
      box.appendChild(a);
      return box;
    }
    var bubble = el("div", "qd-ag-bubble");
    var f = el("a", "qd-ag-file");
    f.href = url;
    f.target = "_blank";
    f.rel = "noopener noreferrer";
    f.setAttribute("download", name);
    f.title = name;
    var ic = el("span", "qd-ag-file-icon");
    ic.appendChild(svgIcon(FILE_ICON));
    f.appendChild(ic);
    var txt = el("span", "qd-ag-file-text");
    txt.appendChild(el("span", "qd-ag-file-name", name));
    var size = meta.size;
    txt.appendChild(el("span", "qd-ag-file-size", size ? T.file + " · " + size : T.file));
    f.appendChild(txt);
    bubble.appendChild(f);
    return bubble;
  }

  function messageRow(m) {
    var type = num(m.sender_type);
    var row;
    if (type === 3 || m.msg_type === "system") {
      row = el("div", "qd-ag-msg is-system");
      var note = el("div", "qd-ag-notice", str(m.content));
      note.title = fmtDateTime(m.created_at);
      row.appendChild(note);
    } else {
      var own = type === 2 && num(m.sender_id) === me;
      row = el("div", "qd-ag-msg " + (type === 1 ? "is-visitor" : own ? "is-me" : "is-agent"));
      var body = m.msg_type === "image" || m.msg_type === "file" ? attachmentBody(m) : el("div", "qd-ag-bubble", str(m.content));
      row.appendChild(body);
      var metaText = fmtClock(m.created_at);
      if (type === 2 && !own) metaText = T.otherAgent + (metaText ? " · " + metaText : "");
      var meta = el("div", "qd-ag-msg-meta", metaText);
      meta.title = fmtDateTime(m.created_at);
      row.appendChild(meta);
    }
    row.setAttribute("data-id", String(num(m.id)));
    return row;
  }

  // Adds a message of the open session once (by id), in id order.
  function addMessage(m) {
    if (!conv || !m) return false;
    var id = num(m.id);
    if (id <= 0 || num(m.session_id) !== conv.id || conv.msgs[id]) return false;
    var stick = !conv.loaded || nearBottom() || (num(m.sender_type) === 2 && num(m.sender_id) === me);
    if (conv.count === 0) ui.messages.textContent = "";
    var row = messageRow(m);
    var next = null;
    for (var c = ui.messages.lastElementChild; c; c = c.previousElementSibling) {
      if (num(c.getAttribute("data-id")) > id) next = c; else break;
    }
    ui.messages.insertBefore(row, next);
    conv.msgs[id] = row;
    conv.count++;
    if (id > conv.maxId) conv.maxId = id;
    if (stick) scrollDown();
    return true;
  }

  function showMessagesNote(text, retry) {
    if (!conv || conv.count > 0) return;
    ui.messages.textContent = "";
    var note = el("div", "qd-ag-messages-note", text);
    if (retry) {
      var b = el("button", "btn btn-sm btn-outline-primary ms-2", T.retry);
      b.type = "button";
      b.addEventListener("click", function () {
        showMessagesNote(T.loading);
        loadNewer();
        loadVisitor();
      });
      note.appendChild(b);
    }
    ui.messages.appendChild(note);
  }

  // Pages forward from the highest id held (or from `after` when given) until
  // a short page; reading marks the session read on the server.
  function loadNewer(after) {
    var c = conv;
    if (!c) return Promise.resolve();
    if (after == null && c.loading) {
      c.again = true;
      return c.loading;
    }
    function page(since) {
      return api("GET", "/api/agent/sessions/" + c.id + "/messages?since_id=" + since).then(function (data) {
        if (c !== conv) return;
        var list = Array.isArray(data.messages) ? data.messages : [];
        var top = since;
        for (var i = 0; i < list.length; i++) {
          addMessage(list[i]);
          if (num(list[i].id) > top) top = num(list[i].id);
        }
        if (list.length >= PAGE_SIZE && top > since) return page(top);
      });
    }
    c.needsRead = false;
    var work = page(after == null ? c.maxId : after).then(function () {
      if (c !== conv) return;
      if (!c.loaded) {
        c.loaded = true;
        scrollDown();
      }
      if (c.count === 0) showMessagesNote(T.noMessages);
    }, function (err) {
      if (c === conv && c.count === 0) showMessagesNote(err.status === 0 ? T.networkError : err.message || T.loadFailed, true);
    });
    if (after == null) {
      c.loading = work.then(function () {
        c.loading = null;
        if (c.again) {
          c.again = false;
          return loadNewer();
        }
      });
      return c.loading;
    }
    return work;
  }

  // ---- accepting and sending ----

  function showError(text) {
    ui.error.textContent = text || "";
    ui.error.hidden = !text;
  }

  function accept() {
    var c = conv;
    if (!c) return;
    var label = ui.accept.querySelector("span");
    ui.accept.disabled = true;
    if (label) label.textContent = T.accepting;
    showError("");
    api("POST", "/api/agent/sessions/" + c.id + "/accept", {}).then(function () {
      if (c !== conv) return;
      if (c.status !== 2) {
        c.status = 1;
        c.agentId = me;
      }
      renderHead();
      loadNewer();
      scheduleLists();
      ui.input.focus();
    }, function (err) {
      if (c === conv) showError(err.status === 0 ? T.networkError : err.message);
    }).then(function () {
      ui.accept.disabled = false;
      if (label) label.textContent = T.accept;
    });
  }

  function setSending(on) {
    st.sending = on;
    ui.send.disabled = on || chatEnded();
    var label = ui.send.querySelector("span");
    if (label) label.textContent = on ? T.sending : T.send;
  }

  // Sends over HTTP, which stores the message, takes a queued session and
  // answers with the stored message or the reason for refusing it.
  // An answer of the agent's, stored by the server: shown, and the open chat
  // taken. Whatever was stored meanwhile (the agent-joined notice of a first
  // answer) comes along in one read from the id held before it.
  function showOwnMessage(c, message, before) {
    if (message) addMessage(message);
    if (c.status === 0 || c.status === -1) {
      c.status = 1;
      c.agentId = me;
    }
    renderHead();
    scrollDown();
    loadNewer(before);
  }

  function send() {
    var c = conv;
    var text = ui.input.value;
    if (!c || st.sending || chatEnded() || !text.trim()) return;
    setSending(true);
    showError("");
    var before = c.maxId;
    api("POST", "/api/agent/sessions/" + c.id + "/messages", { content: text }).then(function (data) {
      if (c !== conv) return;
      if (ui.input.value === text) {
        ui.input.value = "";
        autoSize();
      }
      delete st.drafts[c.id];
      showOwnMessage(c, data.message, before);
    }, function (err) {
      if (c === conv) showError(err.status === 0 ? T.networkError : err.message);
    }).then(function () {
      setSending(false);
      if (c === conv) ui.input.focus();
    });
  }

  // ---- attachments ----

  // The kinds the server takes (it decides by the extension alone), each
  // with its limit; the server's answer has the last word. The file picker
  // offers these.
  var IMAGE_TYPES = ["jpg", "jpeg", "png", "gif", "webp"];
  var FILE_TYPES = ["pdf", "txt", "zip", "doc", "docx", "xls", "xlsx", "csv", "md"];
  ui.file.accept = "." + IMAGE_TYPES.concat(FILE_TYPES).join(",.");

  // Why a file cannot be sent, or "".
  function uploadRefusal(file) {
    var m = /\.([^.\/\\]+)$/.exec(str(file.name));
    var ext = m ? m[1].toLowerCase() : "";
    var image = IMAGE_TYPES.indexOf(ext) >= 0;
    if (!image && FILE_TYPES.indexOf(ext) < 0) return T.uploadBadType;
    return file.size > (image ? 5 : 10) * 1048576 ? T.uploadTooLarge : "";
  }

  function uploadErrorText(err) {
    if (err.status === 0) return T.networkError;
    if (err.message) return err.message;
    // A body over the server's cap may be refused before any JSON answer.
    return err.status === 413 ? T.uploadTooLarge : T.uploadFailed;
  }

  // Sends the files into the open conversation; refused ones are named in
  // the reply box's error line.
  function attachFiles(files) {
    var c = conv;
    if (!c || chatEnded() || !files || !files.length) return;
    var refused = [];
    for (var i = 0; i < files.length; i++) {
      var why = uploadRefusal(files[i]);
      if (why) refused.push(str(files[i].name) + ": " + why);
      else queueUpload(c, files[i]);
    }
    showError(refused.join("\n"));
  }

  // One file on its way, with its progress, in the tray above the reply box.
  function uploadItem(c, file) {
    var li = el("li", "qd-ag-upload");
    li.setAttribute("data-session", String(c.id));
    var ic = el("span", "qd-ag-file-icon");
    ic.appendChild(svgIcon(FILE_ICON));
    li.appendChild(ic);
    var main = el("span", "qd-ag-upload-main");
    var head = el("span", "qd-ag-upload-head");
    head.appendChild(el("span", "qd-ag-upload-name", str(file.name)));
    var pct = el("span", "qd-ag-upload-pct", "0%");
    head.appendChild(pct);
    main.appendChild(head);
    var bar = el("span", "qd-ag-upload-bar");
    var done = el("span");
    bar.appendChild(done);
    main.appendChild(bar);
    li.appendChild(main);
    li.progress = function (f) {
      var n = Math.max(0, Math.min(100, Math.round(f * 100)));
      done.style.width = n + "%";
      pct.textContent = n + "%";
    };
    ui.uploads.appendChild(li);
    showUploads();
    return li;
  }

  // The tray shows the uploads of the open conversation only.
  function showUploads() {
    var any = false;
    var items = ui.uploads.children;
    for (var i = 0; i < items.length; i++) {
      var here = !!conv && num(items[i].getAttribute("data-session")) === conv.id;
      items[i].hidden = !here;
      any = any || here;
    }
    ui.uploads.hidden = !any;
  }

  // Like a sent reply, a posted file takes a waiting chat: the conversation
  // reads what was stored with it and the lists follow.
  function queueUpload(c, file) {
    var item = uploadItem(c, file);
    st.upChain = (st.upChain || Promise.resolve()).then(function () {
      var before = c.maxId;
      return postFile(c.id, file, item.progress).then(function (data) {
        if (c === conv) showOwnMessage(c, data.message, before);
        scheduleLists();
      }, function (err) {
        if (c === conv) showError(str(file.name) + ": " + uploadErrorText(err));
      }).then(function () {
        if (item.parentNode) item.parentNode.removeChild(item);
        showUploads();
      });
    });
  }

  // Posts one file into a session; resolves with the answer's data, rejects
  // with an Error carrying the server's message ("" when there is none) and
  // the status (0 without an answer).
  function postFile(sessionId, file, progress) {
    return new Promise(function (resolve, reject) {
      var x = new XMLHttpRequest();
      x.open("POST", "/api/agent/upload");
      x.setRequestHeader("Accept", "application/json");
      x.setRequestHeader("X-Requested-With", "XMLHttpRequest");
      x.upload.onprogress = function (e) { if (e.lengthComputable && e.total > 0) progress(e.loaded / e.total); };
      x.onload = function () {
        var j = null;
        try { j = JSON.parse(x.responseText); } catch (e) { j = null; }
        if (x.status >= 200 && x.status < 300 && j && j.success) return resolve(j.data || {});
        if (x.status === 401) goLogin();
        var err = new Error(j && typeof j.message === "string" ? j.message : "");
        err.status = x.status;
        reject(err);
      };
      x.onerror = x.ontimeout = x.onabort = function () {
        var err = new Error("");
        err.status = 0;
        reject(err);
      };
      var form = new FormData();
      form.append("session_id", String(sessionId));
      form.append("file", file, file.name);
      x.send(form);
    });
  }

  function hasFiles(ev) {
    var t = ev.dataTransfer && ev.dataTransfer.types;
    for (var i = 0; t && i < t.length; i++) if (t[i] === "Files") return true;
    return false;
  }

  // Files dropped onto the open conversation are sent into it.
  function dropTarget(zone) {
    var depth = 0;
    zone.addEventListener("dragenter", function (ev) {
      if (!hasFiles(ev) || !conv) return;
      ev.preventDefault();
      depth++;
      ui.drop.hidden = false;
    });
    zone.addEventListener("dragover", function (ev) {
      if (!hasFiles(ev) || !conv) return;
      ev.preventDefault();
      ev.dataTransfer.dropEffect = "copy";
    });
    zone.addEventListener("dragleave", function () {
      if (depth > 0 && --depth === 0) ui.drop.hidden = true;
    });
    zone.addEventListener("drop", function (ev) {
      if (!hasFiles(ev)) return;
      ev.preventDefault();
      depth = 0;
      ui.drop.hidden = true;
      attachFiles(ev.dataTransfer.files);
    });
  }

  function autoSize() {
    var t = ui.input;
    t.style.height = "auto";
    t.style.height = Math.min(t.scrollHeight + 2, 180) + "px";
  }

  // ---- canned replies ----

  function loadCanned(force) {
    if (st.canned && !force) return Promise.resolve(st.canned);
    return api("GET", "/api/agent/canned").then(function (data) {
      st.canned = Array.isArray(data.items) ? data.items : [];
      return st.canned;
    }, function () {
      return st.canned || [];
    });
  }

  function shortcutOf(it) { return str(it.shortcut).trim().replace(/^\/+/, "").toLowerCase(); }

  function matchCanned(items, query, wide) {
    var q = str(query).trim().toLowerCase();
    if (!q) return items.slice();
    var first = [];
    var rest = [];
    for (var i = 0; i < items.length; i++) {
      var it = items[i];
      var sc = shortcutOf(it);
      if (sc && sc.indexOf(q) === 0) first.push(it);
      else if (str(it.title).toLowerCase().indexOf(q) !== -1 || (wide && str(it.content).toLowerCase().indexOf(q) !== -1)) rest.push(it);
    }
    return first.concat(rest);
  }

  function renderCanned() {
    var list = ui.cannedList;
    list.textContent = "";
    var items = st.cannedItems;
    if (!items.length) {
      list.appendChild(el("li", "qd-ag-canned-empty", st.canned && st.canned.length ? T.cannedNone : T.cannedEmpty));
      return;
    }
    for (var i = 0; i < items.length; i++) {
      var it = items[i];
      var li = el("li", "qd-ag-canned-item" + (i === st.cannedActive ? " is-active" : ""));
      li.setAttribute("role", "option");
      li.setAttribute("aria-selected", i === st.cannedActive ? "true" : "false");
      li.setAttribute("data-index", String(i));
      var head = el("span", "qd-ag-canned-head");
      head.appendChild(el("span", "qd-ag-canned-title", str(it.title)));
      if (shortcutOf(it)) head.appendChild(el("span", "qd-ag-canned-key", "/" + shortcutOf(it)));
      li.appendChild(head);
      li.appendChild(el("span", "qd-ag-canned-text", str(it.content)));
      list.appendChild(li);
    }
    var active = list.children[st.cannedActive];
    if (active && active.scrollIntoView) active.scrollIntoView({ block: "nearest" });
  }

  function openCanned(mode, query) {
    st.cannedMode = mode;
    ui.canned.hidden = false;
    ui.canned.setAttribute("data-mode", mode);
    ui.cannedBtn.setAttribute("aria-expanded", mode === "picker" ? "true" : "false");
    loadCanned(mode === "picker").then(function (items) {
      if (st.cannedMode !== mode) return;
      st.cannedItems = matchCanned(items, mode === "picker" ? ui.cannedFilter.value : query, mode === "picker");
      st.cannedActive = 0;
      if (mode === "slash" && !st.cannedItems.length) {
        closeCanned();
        return;
      }
      renderCanned();
    });
  }

  function closeCanned() {
    st.cannedMode = "";
    st.slashStart = -1;
    ui.canned.hidden = true;
    ui.cannedBtn.setAttribute("aria-expanded", "false");
  }

  function chooseCanned(index) {
    var it = st.cannedItems[index];
    if (!it) return;
    var t = ui.input;
    var text = str(it.content);
    var start;
    var end;
    if (st.cannedMode === "slash" && st.slashStart >= 0) {
      start = st.slashStart;
      end = t.selectionStart;
    } else if (st.pickerRange) {
      start = st.pickerRange[0];
      end = st.pickerRange[1];
    } else {
      start = end = t.value.length;
    }
    t.value = t.value.slice(0, start) + text + t.value.slice(end);
    closeCanned();
    t.focus();
    var caret = start + text.length;
    t.setSelectionRange(caret, caret);
    autoSize();
  }

  // "/" at the start of the text or after a blank opens the matching
  // replies; the text typed after it filters them.
  function checkSlash() {
    var t = ui.input;
    var caret = t.selectionStart;
    if (caret !== t.selectionEnd) return closeSlash();
    var m = /(^|\s)\/([^\s\/]*)$/.exec(t.value.slice(0, caret));
    if (!m) return closeSlash();
    st.slashStart = caret - m[2].length - 1;
    openCanned("slash", m[2]);
  }
  function closeSlash() { if (st.cannedMode === "slash") closeCanned(); }

  function moveCanned(delta) {
    var n = st.cannedItems.length;
    if (!n) return;
    st.cannedActive = (st.cannedActive + delta + n) % n;
    renderCanned();
  }

  // ---- the visitor panel ----

  function dash() { return el("span", "qd-ag-none", "—"); }

  function valueNode(v) {
    v = str(v).trim();
    return v ? el("span", null, v) : dash();
  }

  function linkNode(u) {
    var raw = str(u).trim();
    if (!raw) return dash();
    var href = safeURL(raw);
    if (!href) return el("span", "qd-ag-url", raw);
    var a = el("a", "qd-ag-url", raw.replace(/^https?:\/\//i, ""));
    a.href = href;
    a.title = raw;
    a.target = "_blank";
    a.rel = "noopener noreferrer";
    return a;
  }

  function section(title) {
    var s = el("section", "qd-ag-vsec");
    s.appendChild(el("h3", "qd-ag-vsec-title", title));
    return s;
  }

  function rows(parent, pairs) {
    var dl = el("dl", "qd-ag-rows");
    for (var i = 0; i < pairs.length; i++) {
      dl.appendChild(el("dt", null, pairs[i][0]));
      var dd = el("dd");
      dd.appendChild(pairs[i][1]);
      dl.appendChild(dd);
    }
    parent.appendChild(dl);
  }

  function stat(grid, label, value) {
    var box = el("div", "qd-ag-stat");
    box.appendChild(el("span", "qd-ag-stat-num", String(num(value))));
    box.appendChild(el("span", "qd-ag-stat-label", label));
    grid.appendChild(box);
  }

  function renderVisitor(v) {
    var body = ui.visitorBody;
    // An edit in progress outlives the panel's refresh.
    var editing = body.querySelector(".qd-ag-leadform[data-dirty]");
    if (editing && editing.dataset.visitor !== String(v.visitor_id)) editing = null;
    body.textContent = "";
    ui.visitorEmpty.hidden = true;
    body.hidden = false;

    var card = el("div", "qd-ag-vcard");
    var av = el("span", "qd-ag-avatar qd-ag-avatar-xl", letter(v.name));
    av.setAttribute("aria-hidden", "true");
    card.appendChild(av);
    var who = el("div", "qd-ag-vwho");
    var nameLine = el("div", "qd-ag-vname");
    nameLine.appendChild(el("span", null, str(v.name)));
    if (v.identity_verified) {
      var badge = el("span", "qd-ag-verified");
      badge.appendChild(svgIcon("M20 6L9 17l-5-5"));
      badge.appendChild(d.createTextNode(T.verified));
      nameLine.appendChild(badge);
    }
    who.appendChild(nameLine);
    var sub = [];
    if (str(v.external_user_id)) sub.push(T.userId + " " + str(v.external_user_id));
    if (str(v.site_name)) sub.push(str(v.site_name));
    if (sub.length) who.appendChild(el("div", "qd-ag-vsub", sub.join(" · ")));
    card.appendChild(who);
    body.appendChild(card);

    var contact = [];
    if (str(v.email).trim()) {
      var mail = el("a", null, str(v.email).trim());
      if (/^[^\s@<>]+@[^\s@<>]+$/.test(str(v.email).trim())) mail.href = "mailto:" + str(v.email).trim();
      contact.push([T.email, mail]);
    }
    if (str(v.phone).trim()) contact.push([T.phone, valueNode(v.phone)]);
    if (contact.length) {
      var cs = el("section", "qd-ag-vsec qd-ag-vcontact");
      rows(cs, contact);
      body.appendChild(cs);
    }

    var stats = section(T.sectionActivity);
    var grid = el("div", "qd-ag-stats");
    stat(grid, T.visits, v.visit_count);
    stat(grid, T.sessions, v.total_sessions);
    stat(grid, T.sessionsToday, v.sessions_today);
    stat(grid, T.messagesHere, v.visitor_msg_count);
    stats.appendChild(grid);
    rows(stats, [[T.firstConsult, valueNode(fmtDateTime(v.first_consult_at))], [T.lastSeen, valueNode(fmtDateTime(v.last_seen_at))]]);
    body.appendChild(stats);

    var lead = section(T.sectionLead);
    var level = el("span", "qd-ag-level");
    var dot = el("span", "qd-ag-lead");
    dot.style.background = safeColor(v.lead_level_color);
    level.appendChild(dot);
    level.appendChild(el("span", null, str(v.lead_level_name)));
    var tags = el("span", "qd-ag-tags");
    var list = Array.isArray(v.tags) ? v.tags : [];
    for (var i = 0; i < list.length; i++) tags.appendChild(el("span", "qd-ag-tag", str(list[i])));
    if (!list.length) tags.appendChild(el("span", "qd-ag-none", T.noTags));
    var notes = str(v.agent_notes).trim() ? el("span", "qd-ag-notes", str(v.agent_notes).trim()) : el("span", "qd-ag-none", T.noNotes);
    rows(lead, [[T.leadLevel, level], [T.tags, tags], [T.notes, notes]]);
    body.appendChild(lead);
    lead.appendChild(editing || leadEditor(v, lead));

    var dev = section(T.sectionDevice);
    var os = str(v.os).trim();
    rows(dev, [
      [T.location, str(v.geo_label).trim() ? valueNode(v.geo_label) : el("span", "qd-ag-none", T.unknown)],
      [T.ip, valueNode(v.ip)],
      [T.browser, valueNode(v.browser)],
      [T.os, valueNode(os)],
      [T.device, valueNode(v.device_label)]
    ]);
    body.appendChild(dev);

    var src = section(T.sectionSource);
    var utm = [v.utm_source, v.utm_medium, v.utm_campaign].map(function (x) { return str(x).trim(); }).filter(Boolean);
    rows(src, [
      [T.sourceUrl, linkNode(v.source_url)],
      [T.landing, linkNode(v.landing_url)],
      [T.referrer, linkNode(v.referrer)],
      [T.utm, utm.length ? el("span", null, utm.join(" / ")) : dash()]
    ]);
    body.appendChild(src);

    var trail = section(T.sectionTrail);
    var events = Array.isArray(v.trail) ? v.trail : [];
    if (!events.length) {
      trail.appendChild(el("p", "qd-ag-quiet", T.trailEmpty));
    } else {
      var ol = el("ol", "qd-ag-trail");
      for (var j = 0; j < events.length; j++) {
        var ev = events[j] || {};
        var li = el("li");
        var title = str(ev.title).trim() || str(ev.url).trim();
        var href = safeURL(ev.url);
        var head = href ? el("a", "qd-ag-trail-title", title) : el("span", "qd-ag-trail-title", title);
        if (href) {
          head.href = href;
          head.target = "_blank";
          head.rel = "noopener noreferrer";
          head.title = str(ev.url);
        }
        li.appendChild(head);
        li.appendChild(el("span", "qd-ag-trail-time", fmtClock(ev.created_at)));
        ol.appendChild(li);
      }
      trail.appendChild(ol);
    }
    body.appendChild(trail);
  }

  // The lead editor under the lead's read-out: the level as coloured
  // choices, the tags with the preset ones a click away, the private note.
  // A save writes all three and redraws the read-out from what was stored.
  function leadEditor(v, section) {
    var form = el("form", "qd-ag-leadform");
    form.noValidate = true;
    form.dataset.visitor = String(v.visitor_id);
    function touched() { form.dataset.dirty = "1"; }
    form.addEventListener("input", touched);
    form.addEventListener("click", function (e) { if (e.target && e.target.type === "button") touched(); });
    var chosen = Number(v.lead_level) || 0;
    var tags = (Array.isArray(v.tags) ? v.tags : []).map(str);

    var levels = el("div", "qd-ag-levels");
    levels.setAttribute("role", "radiogroup");
    levels.setAttribute("aria-label", T.leadLevel);
    var scale = [{ level: 0, name: T.leadNone, color: "#94a3b8" }].concat(Array.isArray(v.lead_levels) ? v.lead_levels : []);
    function drawLevels() {
      levels.textContent = "";
      scale.forEach(function (m) {
        var b = el("button", "qd-ag-levelpick", str(m.name));
        b.type = "button";
        b.setAttribute("role", "radio");
        b.setAttribute("aria-checked", Number(m.level) === chosen ? "true" : "false");
        b.dataset.level = String(m.level);
        b.style.setProperty("--qd-level", safeColor(m.color));
        b.addEventListener("click", function () { chosen = Number(m.level); drawLevels(); });
        levels.appendChild(b);
      });
    }
    drawLevels();
    form.appendChild(levels);

    var tagBox = el("div", "qd-ag-tagedit");
    var input = el("input", "form-control form-control-sm qd-ag-taginput");
    input.type = "text";
    input.maxLength = 32;
    input.placeholder = T.tagAdd;
    input.setAttribute("aria-label", T.tagAdd);
    function hasTag(t) {
      var low = t.toLowerCase();
      return tags.some(function (x) { return x.toLowerCase() === low; });
    }
    function addTag(t) {
      t = str(t).trim();
      if (!t || hasTag(t) || tags.length >= 8) return;
      tags.push(t);
      drawTags();
    }
    var chips = el("div", "qd-ag-tagchips");
    var presets = el("div", "qd-ag-presets");
    function drawTags() {
      chips.textContent = "";
      tags.forEach(function (t, i) {
        var c = el("button", "qd-ag-tag qd-ag-tagx", t + " ×");
        c.type = "button";
        c.title = T.tagRemove;
        c.addEventListener("click", function () { tags.splice(i, 1); drawTags(); });
        chips.appendChild(c);
      });
      presets.textContent = "";
      (Array.isArray(v.preset_tags) ? v.preset_tags : []).forEach(function (t) {
        if (hasTag(str(t))) return;
        var p = el("button", "qd-ag-preset", "+ " + str(t));
        p.type = "button";
        p.dataset.tag = str(t);
        p.addEventListener("click", function () { addTag(t); });
        presets.appendChild(p);
      });
    }
    input.addEventListener("keydown", function (e) {
      if (e.key === "Enter" || e.key === ",") {
        e.preventDefault();
        addTag(input.value);
        input.value = "";
      }
    });
    tagBox.appendChild(chips);
    tagBox.appendChild(input);
    tagBox.appendChild(presets);
    drawTags();
    form.appendChild(tagBox);

    var note = el("textarea", "form-control form-control-sm qd-ag-leadnote");
    note.rows = 3;
    note.maxLength = 2000;
    note.placeholder = T.notes;
    note.setAttribute("aria-label", T.notes);
    note.value = str(v.agent_notes);
    form.appendChild(note);

    var foot = el("div", "qd-ag-leadfoot");
    var save = el("button", "btn btn-primary btn-sm", T.leadSave);
    save.type = "submit";
    var state = el("span", "qd-ag-leadstate");
    state.setAttribute("role", "status");
    foot.appendChild(save);
    foot.appendChild(state);
    form.appendChild(foot);

    form.addEventListener("submit", function (e) {
      e.preventDefault();
      if (input.value.trim()) { addTag(input.value); input.value = ""; }
      save.disabled = true;
      state.className = "qd-ag-leadstate";
      state.textContent = T.leadSaving;
      api("POST", "/api/agent/visitors/" + encodeURIComponent(v.visitor_id) + "/lead",
        { lead_level: chosen, tags: tags, agent_notes: note.value })
        .then(function (data) {
          var next = {};
          for (var k in v) if (Object.prototype.hasOwnProperty.call(v, k)) next[k] = v[k];
          ["lead_level", "lead_level_name", "lead_level_color", "tags", "agent_notes", "lead_updated_at"].forEach(function (k) { next[k] = data[k]; });
          var sec = form.parentNode || section;
          var fresh = d.createElement("div");
          fresh.appendChild(el("h3", "qd-ag-vsec-title", T.sectionLead));
          var level = el("span", "qd-ag-level");
          var dot = el("span", "qd-ag-lead");
          dot.style.background = safeColor(data.lead_level_color);
          level.appendChild(dot);
          level.appendChild(el("span", null, str(data.lead_level_name)));
          var tagsOut = el("span", "qd-ag-tags");
          (data.tags || []).forEach(function (t) { tagsOut.appendChild(el("span", "qd-ag-tag", str(t))); });
          if (!(data.tags || []).length) tagsOut.appendChild(el("span", "qd-ag-none", T.noTags));
          var notesOut = str(data.agent_notes) ? el("span", "qd-ag-notes", str(data.agent_notes)) : el("span", "qd-ag-none", T.noNotes);
          sec.textContent = "";
          sec.appendChild(fresh.firstChild);
          rows(sec, [[T.leadLevel, level], [T.tags, tagsOut], [T.notes, notesOut]]);
          var again = leadEditor(next, sec);
          sec.appendChild(again);
          var done = again.querySelector(".qd-ag-leadstate");
          done.className = "qd-ag-leadstate qd-ag-leadstate-ok";
          done.textContent = T.leadSaved;
        }, function (err) {
          save.disabled = false;
          state.className = "qd-ag-leadstate qd-ag-leadstate-err";
          state.textContent = (err && err.message) || T.leadSaveFailed;
        });
    });
    return form;
  }

  // The panel's counts follow the chat, a little behind it.
  function scheduleVisitor() {
    clearTimeout(st.visitorTimer);
    st.visitorTimer = setTimeout(loadVisitor, 1500);
  }

  function loadVisitor() {
    var c = conv;
    clearTimeout(st.visitorTimer);
    if (!c) return;
    api("GET", "/api/agent/sessions/" + c.id + "/visitor").then(function (v) {
      if (c !== conv) return;
      c.visitor = v;
      var s = num(v.session_status);
      // A frame or list may already know better than this read.
      if (c.status === -1 || s === 2 || (s === 1 && c.status === 0)) c.status = s;
      renderHead();
      renderVisitor(v);
    }, function (err) {
      if (c !== conv) return;
      ui.visitorBody.hidden = true;
      ui.visitorEmpty.hidden = false;
      if (err.status === 403 || err.status === 404) showMessagesNote(err.message);
    });
  }

  // ---- the socket ----

  function sendFrame(type, payload) {
    var ws = st.ws;
    if (!ws || ws.readyState !== 1) return false;
    try {
      ws.send(JSON.stringify({ type: type, payload: payload || {} }));
      return true;
    } catch (e) {
      return false;
    }
  }

  function joinRoom() { if (conv) sendFrame("session.join", { session_id: conv.id }); }

  // After every (re)connection: what may have been missed while the socket
  // was down comes from the HTTP API.
  function resync() {
    loadLists();
    if (conv) {
      loadNewer();
      loadVisitor();
    }
  }

  function handleFrame(f) {
    if (!f || typeof f !== "object" || typeof f.type !== "string") return;
    var p = f.payload && typeof f.payload === "object" ? f.payload : {};
    var sid = num(p.session_id);
    var here = conv && sid === conv.id;
    switch (f.type) {
      case "message.new":
        if (here && addMessage(p) && num(p.sender_type) === 1) {
          if (isWatching(conv.id)) loadNewer(); // marks it read
          else conv.needsRead = true;
          scheduleVisitor();
        }
        break;
      case "session.updated":
        scheduleLists();
        if (here && p.closed) {
          conv.status = 2;
          conv.reason = str(p.reason);
          renderHead();
        }
        break;
      case "session.assigned":
        if (here) {
          conv.status = 1;
          conv.agentId = num(p.agent_id);
          renderHead();
        }
        scheduleLists();
        break;
      case "session.closed":
        if (here) {
          conv.status = 2;
          conv.reason = str(p.reason);
          renderHead();
        }
        break;
    }
  }

  function connect() {
    clearTimeout(st.reconnectTimer);
    st.reconnectTimer = 0;
    if (st.ws) return;
    var url = (w.location.protocol === "https:" ? "wss:" : "ws:") + "//" + w.location.host + "/ws/agent";
    var ws;
    try {
      ws = new WebSocket(url);
    } catch (e) {
      scheduleReconnect();
      return;
    }
    st.ws = ws;
    var opened = false;
    ws.onopen = function () {
      if (st.ws !== ws) return;
      opened = true;
      st.attempt = 0;
      setConn("online");
      clearInterval(st.heartbeatTimer);
      st.heartbeatTimer = setInterval(function () { sendFrame("heartbeat", {}); }, HEARTBEAT_MS);
      joinRoom();
      resync();
    };
    ws.onmessage = function (ev) {
      if (st.ws !== ws) return;
      var f = null;
      try { f = JSON.parse(ev.data); } catch (e) { return; }
      handleFrame(f);
    };
    ws.onclose = function () {
      if (st.ws !== ws) return;
      st.ws = null;
      clearInterval(st.heartbeatTimer);
      setConn("offline");
      // A refused handshake may be an ended login: the lists answer 401
      // and lead to the login page (and are fresh meanwhile otherwise).
      if (!opened) loadLists();
      scheduleReconnect();
    };
    ws.onerror = function () { /* onclose follows */ };
  }

  // 1 s, doubling up to 30 s, each wait drawn within ±20 % so that many
  // consoles do not come back at the same instant.
  function scheduleReconnect() {
    if (st.reconnectTimer) return;
    var base = Math.min(RECONNECT_MAX_MS, RECONNECT_MIN_MS * Math.pow(2, st.attempt));
    st.attempt = Math.min(st.attempt + 1, 16);
    var delay = Math.min(RECONNECT_MAX_MS, base * (0.8 + Math.random() * 0.4));
    st.reconnectTimer = setTimeout(connect, delay);
  }

  function reconnectSoon() {
    if (st.ws || !st.reconnectTimer) return;
    clearTimeout(st.reconnectTimer);
    st.reconnectTimer = 0;
    connect();
  }

  // ---- events ----

  function onListClick(ev) {
    var btn = ev.target.closest ? ev.target.closest(".qd-ag-item-btn") : null;
    if (!btn) return;
    var li = btn.closest(".qd-ag-item");
    if (li) openSession(li.getAttribute("data-id"));
  }
  if (ui.queued) ui.queued.addEventListener("click", onListClick);
  if (ui.mine) ui.mine.addEventListener("click", onListClick);
  ui.back.addEventListener("click", closeSessionView);
  ui.messages.addEventListener("scroll", function () { st.stick = nearBottom(); }, { passive: true });
  // A resized window (or reply box) keeps the end of the conversation in view.
  if (w.ResizeObserver) new ResizeObserver(function () { if (st.stick) scrollDown(); }).observe(ui.messages);
  ui.accept.addEventListener("click", accept);
  ui.attach.addEventListener("click", function () { ui.file.click(); });
  ui.file.addEventListener("change", function () {
    attachFiles(ui.file.files);
    ui.file.value = "";
    ui.input.focus();
  });
  dropTarget(ui.convo);
  // A file that misses the conversation does not replace the console.
  d.addEventListener("dragover", function (ev) {
    if (!hasFiles(ev) || (conv && ui.convo.contains(ev.target))) return;
    ev.preventDefault();
    ev.dataTransfer.dropEffect = "none";
  });
  d.addEventListener("drop", function (ev) { if (hasFiles(ev)) ev.preventDefault(); });

  ui.form.addEventListener("submit", function (ev) {
    ev.preventDefault();
    send();
  });
  ui.input.addEventListener("keydown", function (ev) {
    if (ev.isComposing || ev.keyCode === 229) return; // an input method is composing
    var open = st.cannedMode === "slash" && st.cannedItems.length > 0;
    if (open && (ev.key === "ArrowDown" || ev.key === "ArrowUp")) {
      ev.preventDefault();
      moveCanned(ev.key === "ArrowDown" ? 1 : -1);
    } else if (open && (ev.key === "Enter" || ev.key === "Tab") && !ev.shiftKey) {
      ev.preventDefault();
      chooseCanned(st.cannedActive);
    } else if (ev.key === "Escape" && st.cannedMode) {
      ev.preventDefault();
      closeCanned();
    } else if (ev.key === "Enter" && !ev.shiftKey && !ev.altKey && !ev.ctrlKey && !ev.metaKey) {
      ev.preventDefault();
      send();
    }
  });
  ui.input.addEventListener("input", function () {
    autoSize();
    if (ui.error && !ui.error.hidden) showError("");
    if (st.cannedMode !== "picker") checkSlash();
  });
  ui.input.addEventListener("click", function () { if (st.cannedMode === "slash") checkSlash(); });

  ui.cannedBtn.addEventListener("click", function () {
    if (st.cannedMode === "picker") {
      closeCanned();
      ui.input.focus();
      return;
    }
    st.pickerRange = [ui.input.selectionStart, ui.input.selectionEnd];
    ui.cannedFilter.value = "";
    openCanned("picker", "");
    ui.cannedFilter.focus();
  });
  ui.cannedFilter.addEventListener("input", function () {
    st.cannedItems = matchCanned(st.canned || [], ui.cannedFilter.value, true);
    st.cannedActive = 0;
    renderCanned();
  });
  ui.cannedFilter.addEventListener("keydown", function (ev) {
    if (ev.key === "ArrowDown" || ev.key === "ArrowUp") {
      ev.preventDefault();
      moveCanned(ev.key === "ArrowDown" ? 1 : -1);
    } else if (ev.key === "Enter") {
      ev.preventDefault();
      chooseCanned(st.cannedActive);
    } else if (ev.key === "Escape") {
      ev.preventDefault();
      closeCanned();
      ui.input.focus();
    }
  });
  // mousedown keeps the caret in the reply box for the slash mode.
  ui.cannedList.addEventListener("mousedown", function (ev) {
    var li = ev.target.closest ? ev.target.closest(".qd-ag-canned-item") : null;
    if (!li) return;
    ev.preventDefault();
    chooseCanned(num(li.getAttribute("data-index")));
  });
  d.addEventListener("mousedown", function (ev) {
    if (!st.cannedMode) return;
    if (ui.canned.contains(ev.target) || ui.cannedBtn.contains(ev.target) || ui.input.contains(ev.target)) return;
    closeCanned();
  });

  d.addEventListener("pointerdown", unlockAudio, { passive: true });
  d.addEventListener("keydown", unlockAudio);
  d.addEventListener("visibilitychange", function () {
    if (!d.hidden) {
      if (conv && conv.needsRead && isWatching(conv.id)) loadNewer();
      markActive();
      scheduleLists();
      reconnectSoon();
    }
    updateTitle();
  });
  w.addEventListener("online", reconnectSoon);
  w.addEventListener("pageshow", function (ev) { if (ev.persisted) connect(); });
  w.addEventListener("pagehide", function () {
    var ws = st.ws;
    st.ws = null;
    if (ws) try { ws.close(1000); } catch (e) { /* closing anyway */ }
  });

  // ---- start ----

  // The lists as the page painted them, so that the first reload only alerts
  // about what is new since.
  st.lists.queued = Array.isArray(boot.queued) ? boot.queued : [];
  st.lists.mine = Array.isArray(boot.mine) ? boot.mine : [];
  var painted = st.lists.queued.concat(st.lists.mine);
  for (var pi = 0; pi < painted.length; pi++) st.unreadSeen[painted[pi].id] = painted[pi].unread_agent;
  refreshTimes();
  setInterval(refreshTimes, 30000);
  if (num(boot.sessionId) > 0) openSession(boot.sessionId);
  updateTitle();
  setConn("connecting");
  connect();
})(window, document);
