// The daily-report section of the site editor (#qdSiteReport in
// user/site_form.html): when the editor opens on an existing site it reads
// /api/user/sites/<ref>/stats-config for the site's figures, schedule and
// channels; "save" posts the schedule there and "test" asks for a test
// report. The section stays hidden for a new site.
(function () {
  'use strict';

  var section = document.getElementById('qdSiteReport');
  var editor = document.getElementById('qdSiteEditor');
  var form = document.getElementById('qdSiteForm');
  if (!section || !editor || !form) return;
  var texts = section.dataset;
  var toggle = document.getElementById('qdSiteReportOn');
  var time = document.getElementById('qdSiteReportTime');
  var saveButton = section.querySelector('[data-qd-report-save]');
  var testButton = section.querySelector('[data-qd-report-test]');
  var ref = '';

  function part(name) {
    return section.querySelector('[data-qd-report="' + name + '"]');
  }

  function format(template, values) {
    var i = 0;
    return String(template || '').replace(/%s/g, function () { return String(values[i++]); });
  }

  function pad(n) {
    return (n < 10 ? '0' : '') + n;
  }

  function status(message, failed) {
    var box = part('status');
    box.textContent = message || '';
    box.className = 'small mt-2 ' + (failed ? 'text-danger' : 'text-success');
  }

  function show(p) {
    var today = p.stats_today || {};
    var week = p.stats_7d || {};
    part('figures').textContent = format(texts.textFigures, [today.sessions || 0, today.visitors || 0,
      today.messages || 0, week.sessions || 0]);
    toggle.checked = !!p.report_daily_enabled;
    time.value = pad(p.report_daily_hour || 0) + ':' + pad(p.report_daily_minute || 0);
    part('channels').textContent = p.report_im_ready
      ? format(texts.textChannels, [(p.report_im_channels || []).join(' · ')])
      : texts.textNoChannel;
    testButton.disabled = !p.report_im_ready;
  }

  function url(suffix) {
    return '/api/user/sites/' + encodeURIComponent(ref) + '/stats-config' + (suffix || '');
  }

  editor.addEventListener('show.bs.modal', function () {
    var match = /^\/user\/sites\/([^/]+)\/edit$/.exec(new URL(form.action, window.location.href).pathname);
    ref = match ? decodeURIComponent(match[1]) : '';
    section.hidden = !ref;
    status('');
    if (!ref) return;
    fetch(url(), {credentials: 'same-origin', headers: {'Accept': 'application/json'}})
      .then(function (res) { return res.json(); })
      .then(function (answer) {
        if (answer && answer.success) show(answer.data || {});
        else status((answer && answer.message) || texts.textFailed, true);
      })
      .catch(function () { status(texts.textFailed, true); });
  });

  saveButton.addEventListener('click', function () {
    var hm = (time.value || '').split(':');
    var body = new URLSearchParams({enabled: toggle.checked ? '1' : '0', hour: hm[0] || '', minute: hm[1] || ''});
    saveButton.disabled = true;
    window.QuendalConsole.post(url(), body, texts.textFailed).then(function (p) {
      show(p);
      status(p.message);
    }).catch(function (err) {
      status(err.message, true);
    }).then(function () {
      saveButton.disabled = false;
    });
  });

  testButton.addEventListener('click', function () {
    testButton.disabled = true;
    status(texts.textSending);
    window.QuendalConsole.post(url('/daily-report/test'), undefined, texts.textFailed).then(function (data) {
      status(data.message);
    }).catch(function (err) {
      status(err.message, true);
    }).then(function () {
      testButton.disabled = false;
    });
  });
})();
