// The administrator's console: forms marked data-qd-ajax are sent in the
// background and their answer is shown in #qdAdminNotice (a form that also
// carries data-qd-reload reloads the page after a success, so the lists show
// what is stored); forms marked data-qd-confirm ask before they are sent.
(function () {
  'use strict';

  function notice(ok, text) {
    var box = document.getElementById('qdAdminNotice');
    if (!box) { window.alert(text); return; }
    box.className = 'alert ' + (ok ? 'alert-success' : 'alert-danger');
    box.setAttribute('role', ok ? 'status' : 'alert');
    box.textContent = text;
    box.hidden = false;
    box.scrollIntoView({ block: 'nearest' });
  }

  // The console's text for a request that got no usable answer.
  function failedText() {
    var box = document.getElementById('qdAdminNotice');
    return (box && box.getAttribute('data-text-failed')) || '';
  }

  function messageOf(body) {
    if (!body) return '';
    if (body.data && body.data.message) return body.data.message;
    return body.message || '';
  }

  function sendAjax(form, submitter) {
    var data = new URLSearchParams(new FormData(form));
    if (submitter) submitter.disabled = true;
    fetch(form.action, {
      method: 'POST',
      credentials: 'same-origin',
      headers: { 'X-Requested-With': 'XMLHttpRequest', 'Content-Type': 'application/x-www-form-urlencoded' },
      body: data.toString()
    }).then(function (res) {
      return res.json().catch(function () { return { success: false, message: res.statusText }; });
    }).then(function (body) {
      var ok = !!(body && body.success);
      notice(ok, messageOf(body) || failedText());
      if (ok && form.hasAttribute('data-qd-reload')) window.setTimeout(function () { window.location.reload(); }, 600);
    }).catch(function (err) {
      notice(false, failedText());
    }).finally(function () {
      if (submitter) submitter.disabled = false;
    });
  }

  document.addEventListener('submit', function (ev) {
    var form = ev.target;
    if (!(form instanceof HTMLFormElement)) return;
    var question = form.getAttribute('data-qd-confirm');
    if (question && !window.confirm(question)) { ev.preventDefault(); return; }
    if (form.hasAttribute('data-qd-ajax')) {
      ev.preventDefault();
      sendAjax(form, ev.submitter || form.querySelector('[type=submit]'));
    }
  });
})();
