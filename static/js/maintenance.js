// What the administrator's two download pages (IP databases, software
// upgrade) share: byte and date texts, their JSON requests, the console's
// notice, and a download's state line, progress bar and byte counts.
// Every text is set as text, never as markup.
window.QuendalMaintenance = (function () {
  'use strict';

  function bytes(n) {
    n = Number(n) || 0;
    if (n < 1024) return n + ' B';
    if (n < 1048576) return (n / 1024).toFixed(1) + ' KiB';
    return (n / 1048576).toFixed(1) + ' MiB';
  }

  function date(unix) {
    unix = Number(unix) || 0;
    return unix > 0 ? new Date(unix * 1000).toLocaleString(document.documentElement.lang || undefined) : '';
  }

  // A same-origin request; a POST sends `body` as a form. Gives the JSON
  // answer, or null when the answer is not JSON.
  function request(method, url, body) {
    var opts = { method: method, credentials: 'same-origin', headers: { 'X-Requested-With': 'XMLHttpRequest' } };
    if (method === 'POST') {
      opts.headers['Content-Type'] = 'application/x-www-form-urlencoded';
      opts.body = body || '';
    }
    return fetch(url, opts).then(function (res) {
      return res.json().catch(function () { return null; });
    });
  }

  // The console's notice; an empty text hides it.
  function notice(ok, text) {
    var box = document.getElementById('qdAdminNotice');
    if (!box) return;
    box.className = 'alert ' + (ok ? 'alert-success' : 'alert-danger');
    box.setAttribute('role', ok ? 'status' : 'alert');
    box.textContent = text || '';
    box.hidden = !text;
  }

  // The notice for a request that got no usable answer.
  function failed() {
    var box = document.getElementById('qdAdminNotice');
    notice(false, (box && box.getAttribute('data-text-failed')) || '');
  }

  // Draws download status `d` (state, percent, received, total, speed_bps,
  // filename) into els.state (with `line` as its text), els.bar and
  // els.bytes.
  function showProgress(els, line, d) {
    var state = d.state || 'idle';
    els.state.textContent = line;
    els.state.className = 'small mb-2' + (state === 'error' ? ' text-danger' : state === 'done' ? ' text-success' : '');
    var pct = Math.max(0, Math.min(100, Number(d.percent) || 0));
    els.bar.setAttribute('aria-valuenow', String(pct));
    els.bar.firstElementChild.style.width = pct + '%';
    els.bar.firstElementChild.textContent = pct ? pct + '%' : '';
    els.bar.firstElementChild.className = 'progress-bar' +
      (state === 'running' ? ' progress-bar-striped progress-bar-animated' : '') +
      (state === 'error' ? ' bg-danger' : state === 'done' ? ' bg-success' : state === 'paused' ? ' bg-warning' : '');
    var info = '';
    if (state !== 'idle') {
      info = bytes(d.received) + (d.total > 0 ? ' / ' + bytes(d.total) : '') + ' · ' + pct + '%';
      if (state === 'running') info += ' · ' + bytes(d.speed_bps) + '/s';
      if (d.filename) info = d.filename + ' · ' + info;
    }
    els.bytes.textContent = info;
  }

  return { bytes: bytes, date: date, request: request, notice: notice, failed: failed, showProgress: showProgress };
})();
