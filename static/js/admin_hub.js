// The dashboard's update-hub panel: the prompt of a newer version, with its
// two dismissals, and the vendor's notices. The hub's texts are set as text
// (textContent), never as markup; a notice's link is kept only when it is an
// http or https address.
(function () {
  'use strict';

  var panel = document.getElementById('qdHubPanel');
  if (!panel) return;

  function t(name) { return panel.getAttribute('data-t-' + name) || ''; }
  function fill(format, value) { return format.replace('%s', value); }
  // The prompt is a flex row, whose display class would win over `hidden`.
  function showPrompt(prompt, on) { prompt.classList.toggle('d-none', !on); }

  function getJSON(url) {
    return fetch(url, { credentials: 'same-origin', headers: { 'X-Requested-With': 'XMLHttpRequest' } })
      .then(function (res) { return res.json(); });
  }

  function showVersion(body) {
    var data = (body && body.data) || {};
    if (data.current) document.getElementById('qdHubVersion').textContent = fill(t('current'), String(data.current));
    var prompt = document.getElementById('qdHubPrompt');
    if (!data.has_update || !data.latest || data.suppress_prompt) { showPrompt(prompt, false); return; }
    document.getElementById('qdHubPromptText').textContent = fill(t('update'), String(data.latest));
    prompt.setAttribute('data-version', String(data.latest));
    showPrompt(prompt, true);
  }

  // The notices list of the hub's answer, whichever of the usual shapes it has.
  function noticesOf(body) {
    var data = body && body.data;
    if (Array.isArray(data)) return data;
    if (data && typeof data === 'object') {
      var keys = ['items', 'list', 'notices'];
      for (var i = 0; i < keys.length; i++) if (Array.isArray(data[keys[i]])) return data[keys[i]];
    }
    return [];
  }

  function safeLink(url) {
    try {
      var u = new URL(String(url), window.location.href);
      return u.protocol === 'http:' || u.protocol === 'https:' ? u.href : '';
    } catch (e) { return ''; }
  }

  function showNotices(body) {
    var list = document.getElementById('qdHubNotices');
    list.textContent = '';
    var items = noticesOf(body);
    if (!items.length) {
      var none = document.createElement('li');
      none.className = 'small text-muted';
      none.textContent = t('none');
      list.appendChild(none);
      return;
    }
    items.slice(0, 20).forEach(function (n) {
      var li = document.createElement('li');
      li.className = 'qd-hub-notice';
      var title = String((n && (n.title || n.name)) || '');
      var href = n && n.url ? safeLink(n.url) : '';
      var head = document.createElement(href ? 'a' : 'strong');
      if (href) { head.href = href; head.target = '_blank'; head.rel = 'noopener noreferrer'; }
      head.textContent = title;
      li.appendChild(head);
      var text = String((n && (n.content || n.body || n.summary)) || '');
      if (text) {
        var p = document.createElement('p');
        p.className = 'small text-muted mb-0';
        p.textContent = text;
        li.appendChild(p);
      }
      list.appendChild(li);
    });
  }

  panel.addEventListener('click', function (ev) {
    var btn = ev.target.closest('button[data-dismiss-type]');
    if (!btn) return;
    var prompt = document.getElementById('qdHubPrompt');
    var type = btn.getAttribute('data-dismiss-type');
    var url = '/admin/version-dismiss?type=' + encodeURIComponent(type);
    if (type === 'version') url += '&v=' + encodeURIComponent(prompt.getAttribute('data-version') || '');
    getJSON(url).then(function () { showPrompt(prompt, false); }).catch(function () { showPrompt(prompt, false); });
  });

  getJSON('/admin/version-check').then(showVersion).catch(function () {});
  getJSON('/admin/notices-proxy').then(showNotices).catch(function () { showNotices(null); });
}());
