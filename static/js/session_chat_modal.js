// The owner's conversation modal (template user/session_chat_modal.html):
// loads one conversation by session id or by visitor id and shows the
// visitor's facts and the messages (visitor on the left, agent on the
// right, notices in the middle). Every text goes into the page through
// textContent; links are made only for http(s) addresses.
(function () {
  'use strict';

  var modalEl = document.getElementById('qdSessionChatModal');
  if (!modalEl) return;

  var texts = modalEl.dataset;
  var heading = document.getElementById('qdSessionChatTitle');
  var statusBadge = modalEl.querySelector('[data-qd-chat-status]');
  var loading = modalEl.querySelector('[data-qd-chat-loading]');
  var errorBox = modalEl.querySelector('[data-qd-chat-error]');
  var body = modalEl.querySelector('[data-qd-chat-body]');
  var facts = modalEl.querySelector('[data-qd-chat-facts]');
  var empty = modalEl.querySelector('[data-qd-chat-empty]');
  var list = modalEl.querySelector('[data-qd-chat-messages]');
  var current = 0;  // number of the latest request; older answers are dropped

  var SENDER_VISITOR = 1;
  var SENDER_AGENT = 2;
  var STATUS_BADGES = {0: 'text-bg-warning', 1: 'text-bg-success', 2: 'text-bg-secondary'};
  // The device classes as the console shows them everywhere.
  var DEVICE_LABELS = {mobile: '手机', tablet: '平板', desktop: '电脑'};

  // The helpers shared with the agent console (static/js/console_render.js,
  // loaded before this script).
  var shared = window.QuendalConsole;
  var el = shared.el, str = shared.str, safeURL = shared.safeURL;

  function link(href, text) {
    var a = el('a', 'text-break', text);
    a.href = href;
    a.target = '_blank';
    a.rel = 'noopener noreferrer';
    return a;
  }

  function formatTime(seconds) {
    var n = Number(seconds);
    if (!(n > 0)) return '';
    var lang = document.documentElement.lang || undefined;
    var style = {year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit'};
    try {
      return new Date(n * 1000).toLocaleString(lang, style);
    } catch (e) {
      return new Date(n * 1000).toLocaleString(undefined, style);
    }
  }

  function showState(state, message) {
    loading.hidden = state !== 'loading';
    errorBox.hidden = state !== 'error';
    body.hidden = state !== 'ready';
    if (state === 'error') errorBox.textContent = message || texts.textFailed;
  }

  function reset() {
    heading.textContent = texts.textTitle;
    statusBadge.hidden = true;
    statusBadge.textContent = '';
    facts.replaceChildren();
    list.replaceChildren();
    empty.replaceChildren();
    empty.hidden = true;
  }

  // One line of the facts list; an empty value is left out. A value that
  // is an http(s) address becomes a link when `asLink`.
  function addFact(label, value, asLink) {
    var text = str(value).trim();
    if (!text) return;
    facts.appendChild(el('dt', 'text-muted fw-normal', label));
    var dd = el('dd', 'mb-2 text-break');
    var href = asLink ? safeURL(text) : '';
    if (href) {
      dd.appendChild(link(href, text));
    } else {
      dd.textContent = text;
    }
    facts.appendChild(dd);
  }

  function deviceLine(visitor) {
    var parts = [];
    if (str(visitor.browser).trim()) parts.push(str(visitor.browser).trim());
    if (str(visitor.os).trim()) parts.push(str(visitor.os).trim());
    var device = str(visitor.device_type).trim().toLowerCase();
    if (device) parts.push(DEVICE_LABELS[device] || '未知');
    return parts.join(' · ');
  }

  function fillFacts(session, visitor) {
    addFact(texts.textName, visitor.name);
    addFact(texts.textEmail, visitor.email);
    addFact(texts.textPhone, visitor.phone);
    addFact(texts.textDevice, deviceLine(visitor));
    addFact(texts.textIp, visitor.ip_masked);
    addFact(texts.textGeo, visitor.geo_label);
    addFact(texts.textSite, session ? session.site_name : visitor.site_name);
    if (session) {
      addFact(texts.textSource, session.source_url, true);
      addFact(texts.textReferrer, session.referrer || visitor.referrer, true);
      addFact(texts.textStatus, session.status_text);
      addFact(texts.textStarted, formatTime(session.created_at));
    }
  }

  // An image as a thumbnail that opens it in full in a new tab.
  function thumbnail(href, name) {
    var a = link(href, null);
    a.className = 'd-inline-block';
    a.title = name;
    a.style.cursor = 'zoom-in';
    var img = el('img', 'd-block rounded-3 bg-body-secondary');
    img.loading = 'lazy';
    img.alt = name;
    img.src = href;
    img.style.maxWidth = '240px';
    img.style.maxHeight = '200px';
    img.style.minWidth = '48px';
    img.style.minHeight = '48px';
    img.style.objectFit = 'contain';
    a.appendChild(img);
    return a;
  }

  // A file as a download link with its name and size ("report.pdf · 1.2 MB").
  function fileLink(href, name, size) {
    var a = link(href, null);
    a.classList.add('text-decoration-none');
    a.setAttribute('download', name);
    a.title = name;
    a.appendChild(el('span', 'fw-semibold text-decoration-underline', name));
    if (size) a.appendChild(el('span', 'opacity-75 small', ' · ' + size));
    return a;
  }

  function messageBody(msg) {
    var kind = str(msg.msg_type);
    if (kind !== 'image' && kind !== 'file') return el('div', 'qd-chat-text', msg.content);
    var meta = shared.attachment(msg.content) || {name: '', url: '', size: ''};
    var label = kind === 'image' ? texts.textImage : texts.textFile;
    var name = meta.name.trim() || label;
    var size = meta.size;
    var href = meta.url;
    var wrap = el('div');
    if (href && kind === 'image') {
      wrap.appendChild(thumbnail(href, name));
    } else if (href) {
      wrap.appendChild(fileLink(href, name, size));
    } else {
      // The file is gone or its record unreadable: its name only.
      wrap.appendChild(el('span', 'me-1', '[' + label + ']'));
      wrap.appendChild(el('span', '', name));
    }
    return wrap;
  }

  function addMessage(msg) {
    var sender = Number(msg.sender_type);
    var time = formatTime(msg.created_at);
    if (sender !== SENDER_VISITOR && sender !== SENDER_AGENT) {
      var notice = el('div', 'align-self-center text-center small text-muted bg-body-tertiary rounded-pill px-3 py-1');
      notice.style.maxWidth = '90%';
      notice.appendChild(messageBody(msg));
      if (time) notice.title = time;
      list.appendChild(notice);
      return;
    }
    var mine = sender === SENDER_AGENT;
    var row = el('div', 'd-flex flex-column ' + (mine ? 'align-items-end' : 'align-items-start'));
    var meta = el('div', 'small text-muted mb-1',
                  (mine ? texts.textSenderAgent : texts.textSenderVisitor) + (time ? ' · ' + time : ''));
    var picture = str(msg.msg_type) === 'image' && (shared.attachment(msg.content) || {}).url;
    var bubble = el('div', (picture ? 'p-1' : 'px-3 py-2') + ' rounded-4 text-break ' +
                    (mine ? 'text-bg-primary' : 'bg-body-tertiary'));
    bubble.style.maxWidth = '80%';
    bubble.style.whiteSpace = 'pre-wrap';
    var content = messageBody(msg);
    if (mine) {
      var links = content.querySelectorAll('a');
      for (var i = 0; i < links.length; i++) links[i].classList.add('link-light');
    }
    bubble.appendChild(content);
    row.appendChild(meta);
    row.appendChild(bubble);
    list.appendChild(row);
  }

  function showEmpty(title, hint) {
    empty.replaceChildren();
    empty.appendChild(el('div', 'fw-semibold mb-1', title));
    if (hint) empty.appendChild(el('div', 'small', hint));
    empty.hidden = false;
  }

  function render(data) {
    var session = data.session && typeof data.session === 'object' ? data.session : null;
    var visitor = data.visitor && typeof data.visitor === 'object' ? data.visitor : {};
    var name = str(visitor.name).trim();
    heading.textContent = name ? texts.textTitle + ' · ' + name : texts.textTitle;
    if (session) {
      statusBadge.textContent = str(session.status_text);
      statusBadge.className = 'badge rounded-pill ' + (STATUS_BADGES[Number(session.status)] || 'text-bg-secondary');
      statusBadge.hidden = !statusBadge.textContent;
    }
    fillFacts(session, visitor);
    var messages = Array.isArray(data.messages) ? data.messages : [];
    if (data.no_session || !session) {
      showEmpty(texts.textNoSession, texts.textNoSessionHint);
    } else if (!messages.length) {
      showEmpty(texts.textNoMessages, '');
    }
    messages.forEach(addMessage);
    showState('ready');
  }

  function load(url) {
    var request = ++current;
    reset();
    showState('loading');
    window.bootstrap.Modal.getOrCreateInstance(modalEl).show();
    fetch(url, {
      credentials: 'same-origin',
      headers: {'X-Requested-With': 'XMLHttpRequest', 'Accept': 'application/json'}
    }).then(function (res) {
      return res.json().catch(function () {
        return null;
      });
    }).then(function (answer) {
      if (request !== current) return;
      if (answer && answer.success && answer.data) {
        render(answer.data);
        return;
      }
      showState('error', answer && answer.message);
    }).catch(function () {
      if (request === current) showState('error');
    });
  }

  function validId(id) {
    var text = str(id).trim();
    return /^[1-9][0-9]*$/.test(text) ? text : '';
  }

  var api = {
    openSession: function (id) {
      var n = validId(id);
      if (n) load('/api/user/sessions/' + n + '/chat');
    },
    openVisitor: function (id) {
      var n = validId(id);
      if (n) load('/api/user/visitors/' + n + '/chat');
    }
  };
  window.QDSessionChat = api;

  document.addEventListener('click', function (event) {
    var opener = event.target.closest('[data-qd-chat-session],[data-qd-chat-visitor]');
    if (!opener) return;
    event.preventDefault();
    if (opener.hasAttribute('data-qd-chat-session')) {
      api.openSession(opener.getAttribute('data-qd-chat-session'));
    } else {
      api.openVisitor(opener.getAttribute('data-qd-chat-visitor'));
    }
  });
})();
