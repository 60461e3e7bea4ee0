// The IP-database page: shows the configured files and their recorded
// versions, asks the update hub on request, starts a download and follows its
// progress live (bytes, percent, speed) until it ends. Every text from the
// server or the hub is set as text, never as markup.
(function () {
  'use strict';

  var root = document.getElementById('qdIpgeo');
  if (!root) return;
  var POLL_RUNNING_MS = 700;
  var POLL_IDLE_MS = 5000;
  var timer = null;
  var lastState = '';

  function t(name) { return root.getAttribute('data-t-' + name) || ''; }

  var M = window.QuendalMaintenance;
  var notice = M.notice, bytes = M.bytes, date = M.date, request = M.request;

  function field(kind, name, text) {
    var card = root.querySelector('section[data-kind="' + kind + '"]');
    var cell = card && card.querySelector('[data-f="' + name + '"]');
    if (cell) cell.textContent = text;
  }

  function showFiles(data) {
    ['v4', 'v6'].forEach(function (kind) {
      var f = data[kind] || {};
      field(kind, 'path', f.abs_path || f.path || '—');
      field(kind, 'file', f.exists ? t('exists') + ' · ' + bytes(f.size_bytes) + ' · ' + date(f.modified_at) : t('missing'));
      field(kind, 'meta', f.meta_published_at ? date(f.meta_published_at) : t('not-recorded'));
    });
  }

  function showDownload(d) {
    d = d || {};
    var state = d.state || 'idle';
    var line = t('state-' + state);
    if (d.kind) line = d.kind.toUpperCase() + ' · ' + line;
    if (state === 'error' && d.error) line += ' ' + d.error;
    M.showProgress({ state: document.getElementById('qdIpgeoState'), bar: document.getElementById('qdIpgeoBar'),
                     bytes: document.getElementById('qdIpgeoBytes') }, line, d);
    root.querySelectorAll('button[data-action="download"]').forEach(function (b) { b.disabled = state === 'running'; });
    return state;
  }

  function schedule(state) {
    clearTimeout(timer);
    timer = setTimeout(poll, state === 'running' ? POLL_RUNNING_MS : POLL_IDLE_MS);
  }

  function poll() {
    request('GET', '/admin/ipgeo-status').then(function (body) {
      if (!body || !body.success) { schedule('idle'); return; }
      showFiles(body.data || {});
      var state = showDownload((body.data || {}).download);
      // A download that has just ended: the start notice goes and the hub's
      // answer is asked again, so the cards show what is installed now.
      if (lastState === 'running' && state !== 'running') {
        notice(true, '');
        check();
      }
      lastState = state;
      schedule(state);
    }).catch(function () { schedule('idle'); });
  }

  function check() {
    ['v4', 'v6'].forEach(function (kind) { field(kind, 'hub', t('checking')); });
    request('GET', '/admin/ipgeo-check').then(function (body) {
      var data = (body && body.data) || {};
      ['v4', 'v6'].forEach(function (kind) {
        var e = data[kind] || {};
        if (e.error) { field(kind, 'hub', e.error); return; }
        if (!e.available || !e.hub) { field(kind, 'hub', t('unavailable')); return; }
        var text = t('status-' + e.status) + ' · ' + (e.hub.release_date || date(e.hub.published_at));
        if (e.hub.size_bytes) text += ' · ' + bytes(e.hub.size_bytes);
        field(kind, 'hub', text);
      });
    }).catch(function () { M.failed(); });
  }

  root.addEventListener('click', function (ev) {
    var btn = ev.target.closest('button[data-action]');
    if (!btn) return;
    var action = btn.getAttribute('data-action');
    if (action === 'check') check();
    if (action === 'dismiss') {
      request('POST', '/admin/ipgeo-download-dismiss', 'x=1').then(function (body) {
        if (body && body.data) showDownload(body.data.download);
      });
    }
    if (action === 'download') {
      btn.disabled = true;
      request('POST', '/admin/ipgeo-download', 'kind=' + encodeURIComponent(btn.getAttribute('data-kind'))).then(function (body) {
        if (!body) { M.failed(); btn.disabled = false; return; }
        notice(!!body.success, body.message || '');
        if (body.success && body.data) {
          lastState = showDownload(body.data.download);
          schedule(lastState);
        }
        else btn.disabled = false;
      });
    }
  });

  poll();
}());
