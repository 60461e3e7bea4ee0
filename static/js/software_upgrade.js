// The software-upgrade page: the installed and the latest version, the download
// of the latest update package followed live (bytes, percent, speed) with
// cancel, resume and clearing, the package files of the program folder with
// their SHA-256 check and deletion, and the database schema's migrations.
// Every text from the server or the hub is set as text, never as markup.
(function () {
  'use strict';

  var root = document.getElementById('qdOta');
  if (!root) return;
  var POLL_RUNNING_MS = 700;
  var POLL_IDLE_MS = 5000;
  var timer = null;
  var lastState = '';

  function t(name) { return root.getAttribute('data-t-' + name) || ''; }
  function $(id) { return document.getElementById(id); }
  function button(action) { return root.querySelector('button[data-action="' + action + '"]'); }

  var M = window.QuendalMaintenance;
  var notice = M.notice, failed = M.failed, bytes = M.bytes, date = M.date, request = M.request;

  function form(pairs) {
    return Object.keys(pairs).map(function (k) {
      return encodeURIComponent(k) + '=' + encodeURIComponent(pairs[k]);
    }).join('&');
  }

  // ---- versions ----

  function checkVersion(fresh) {
    $('qdOtaLatest').textContent = t('checking');
    request('GET', '/admin/version-check' + (fresh ? '?fresh=1' : '')).then(function (body) {
      var data = (body && body.data) || {};
      if (data.current) $('qdOtaCurrent').textContent = String(data.current);
      if (!data.latest) { $('qdOtaLatest').textContent = t('check-failed'); return; }
      $('qdOtaLatest').textContent = String(data.latest) + ' · ' + (data.has_update ? t('has-update') : t('up-to-date'));
    }).catch(function () { $('qdOtaLatest').textContent = t('check-failed'); });
  }

  // ---- the download ----

  function showDownload(d) {
    d = d || {};
    var state = d.state || 'idle';
    var line = t('state-' + state);
    if ((state === 'error' || state === 'paused') && d.error) line += ' ' + d.error;
    M.showProgress({ state: $('qdOtaState'), bar: $('qdOtaBar'), bytes: $('qdOtaBytes') }, line, d);
    var range = $('qdOtaRangeNotice');
    range.textContent = d.no_range_notice || '';
    range.hidden = !d.no_range_notice;
    var running = state === 'running';
    var resumable = state === 'paused' || state === 'error';
    button('start').hidden = running || resumable;
    button('resume').hidden = !resumable;
    button('cancel').hidden = !running;
    button('dismiss').hidden = running || state === 'idle';
    if (running) button('overwrite').hidden = true;
    return state;
  }

  function schedule(state) {
    clearTimeout(timer);
    timer = setTimeout(poll, state === 'running' ? POLL_RUNNING_MS : POLL_IDLE_MS);
  }

  function poll() {
    request('GET', '/admin/ota-download-status').then(function (body) {
      if (!body || !body.success) { schedule('idle'); return; }
      var state = showDownload((body.data || {}).status);
      // A download that has just ended: the start notice goes and the file
      // list shows the package (or the part kept for a resume).
      if (lastState === 'running' && state !== 'running') {
        notice(true, '');
        listFiles();
      }
      lastState = state;
      schedule(state);
    }).catch(function () { schedule('idle'); });
  }

  function start(overwrite) {
    ['start', 'resume', 'overwrite'].forEach(function (a) { button(a).disabled = true; });
    request('POST', '/admin/ota-download', overwrite ? form({ overwrite: '1' }) : '').then(function (body) {
      ['start', 'resume', 'overwrite'].forEach(function (a) { button(a).disabled = false; });
      if (!body) { failed(); return; }
      notice(!!body.success, body.message || '');
      // The package is already in the folder: offer to fetch it again.
      button('overwrite').hidden = !(body.data && body.data.need_overwrite);
      if (body.success && body.data) {
        lastState = showDownload(body.data.status);
        schedule(lastState);
      }
    }).catch(function () {
      ['start', 'resume', 'overwrite'].forEach(function (a) { button(a).disabled = false; });
      failed();
    });
  }

  function statusAction(url) {
    request('POST', url).then(function (body) {
      if (!body || !body.success) { failed(); return; }
      lastState = showDownload(body.data.status);
      schedule(lastState);
      if (lastState !== 'running') listFiles();
    }).catch(failed);
  }

  // ---- the package files ----

  function cell(row, label, cls) {
    var td = document.createElement('td');
    td.setAttribute('data-label', label);
    if (cls) td.className = cls;
    row.appendChild(td);
    return td;
  }

  function fileRow(f) {
    var tr = document.createElement('tr');
    tr.setAttribute('data-file', f.filename);
    var name = cell(tr, t('col-file'), 'qd-break');
    var strong = document.createElement('span');
    strong.className = 'font-monospace';
    strong.textContent = f.filename;
    name.appendChild(strong);
    name.appendChild(document.createTextNode(' '));
    var badge = document.createElement('span');
    badge.className = 'badge ' + (f.is_partial ? 'text-bg-warning' : 'text-bg-success');
    badge.textContent = f.is_partial ? t('partial') : t('complete');
    name.appendChild(badge);
    var result = document.createElement('div');
    result.className = 'small qd-sub text-break';
    result.setAttribute('data-f', 'verify');
    name.appendChild(result);
    cell(tr, t('col-version'), 'text-nowrap').textContent = f.version || '—';
    cell(tr, t('col-size'), 'text-nowrap').textContent = bytes(f.size_bytes);
    cell(tr, t('col-modified'), 'small text-muted text-nowrap').textContent = date(f.modified_at);
    var actions = cell(tr, t('col-actions'), 'text-nowrap');
    var verify = document.createElement('button');
    verify.type = 'button';
    verify.className = 'btn btn-outline-secondary btn-sm me-2';
    verify.setAttribute('data-file-action', 'verify');
    verify.textContent = t('verify');
    var del = document.createElement('button');
    del.type = 'button';
    del.className = 'btn btn-outline-danger btn-sm';
    del.setAttribute('data-file-action', 'delete');
    del.textContent = t('delete');
    actions.appendChild(verify);
    actions.appendChild(del);
    return tr;
  }

  function listFiles() {
    request('GET', '/admin/ota-list').then(function (body) {
      if (!body || !body.success) { failed(); return; }
      var data = body.data || {};
      $('qdOtaRoot').textContent = data.root || '—';
      var files = Array.isArray(data.files) ? data.files : [];
      var tbody = $('qdOtaFiles').querySelector('tbody');
      tbody.textContent = '';
      files.forEach(function (f) { tbody.appendChild(fileRow(f)); });
      $('qdOtaFiles').hidden = !files.length;
      $('qdOtaNone').hidden = !!files.length;
    }).catch(failed);
  }

  function verifyFile(row, btn) {
    var out = row.querySelector('[data-f="verify"]');
    btn.disabled = true;
    request('POST', '/admin/ota-verify', form({ filename: row.getAttribute('data-file'), sha256: $('qdOtaSha').value.trim() }))
      .then(function (body) {
        btn.disabled = false;
        if (!body) { failed(); return; }
        var data = body.data || {};
        var compared = data.compared !== false;
        out.className = 'small qd-sub text-break ' + (body.success && data.ok ? 'text-success' : body.success ? 'text-body-secondary' : 'text-danger');
        out.textContent = (body.message || '') + (data.sha256 ? ' · ' + t('digest') + ' ' + data.sha256 : '');
        out.setAttribute('data-compared', compared ? '1' : '0');
      }).catch(function () { btn.disabled = false; failed(); });
  }

  function deleteFile(row) {
    var name = row.getAttribute('data-file');
    if (!window.confirm(t('delete-confirm').replace('%s', name))) return;
    request('POST', '/admin/ota-delete', form({ filename: name })).then(function (body) {
      if (!body) { failed(); return; }
      notice(!!body.success, body.success ? name + ' · ' + (body.message || '') : body.message || '');
      listFiles();
    }).catch(failed);
  }

  // ---- the schema ----

  function showSchema(schema) {
    if (!schema) return;
    $('qdOtaSchemaCurrent').textContent = String(schema.schema_current);
    $('qdOtaSchemaTarget').textContent = String(schema.schema_target);
    var pending = Array.isArray(schema.pending) ? schema.pending : [];
    $('qdOtaSchemaPending').textContent = pending.length ? pending.map(function (p) { return p.filename; }).join(', ') : t('schema-none');
    button('migrate').disabled = !pending.length;
  }

  function schemaStatus() {
    request('GET', '/admin/schema-status').then(function (body) {
      if (!body || !body.success) { if (body && body.message) notice(false, body.message); return; }
      showSchema((body.data || {}).schema);
    }).catch(failed);
  }

  function migrate(btn) {
    btn.disabled = true;
    request('POST', '/admin/schema-migrate').then(function (body) {
      if (!body) { failed(); btn.disabled = false; return; }
      notice(!!body.success, body.message || '');
      if (body.success && body.data && body.data.schema) showSchema(body.data.schema);
      else schemaStatus();
    }).catch(function () { btn.disabled = false; failed(); });
  }

  root.addEventListener('click', function (ev) {
    var fileBtn = ev.target.closest('button[data-file-action]');
    if (fileBtn) {
      var row = fileBtn.closest('tr[data-file]');
      if (fileBtn.getAttribute('data-file-action') === 'verify') verifyFile(row, fileBtn);
      else deleteFile(row);
      return;
    }
    var btn = ev.target.closest('button[data-action]');
    if (!btn) return;
    var action = btn.getAttribute('data-action');
    if (action === 'check') checkVersion(true);
    if (action === 'start' || action === 'resume') start(false);
    if (action === 'overwrite') start(true);
    if (action === 'cancel') statusAction('/admin/ota-download-cancel');
    if (action === 'dismiss') statusAction('/admin/ota-download-dismiss');
    if (action === 'refresh') listFiles();
    if (action === 'migrate') migrate(btn);
  });

  checkVersion(false);
  listFiles();
  schemaStatus();
  poll();
}());
