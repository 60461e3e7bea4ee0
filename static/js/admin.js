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
      markFieldErrors(form, ok ? '' : messageOf(body));
      if (ok && form.hasAttribute('data-qd-reload')) window.setTimeout(function () { window.location.reload(); }, 600);
    }).catch(function (err) {
      notice(false, failedText());
    }).finally(function () {
      if (submitter) submitter.disabled = false;
    });
  }

  // A refusal that names a field ("meta HTML validation failed: ...") is
  // also shown beside it.
  function markFieldErrors(form, message) {
    form.querySelectorAll('[data-qd-error-for]').forEach(function (box) {
      var hit = message && message.indexOf(box.getAttribute('data-qd-error-for')) === 0;
      var field = document.querySelector('[aria-describedby~="' + box.id + '"]');
      box.textContent = hit ? message : '';
      if (field) field.classList.toggle('is-invalid', !!hit);
    });
  }

  function postFile(url, fields) {
    var data = new FormData();
    Object.keys(fields).forEach(function (k) { data.append(k, fields[k]); });
    return fetch(url, {
      method: 'POST', credentials: 'same-origin', headers: { 'X-Requested-With': 'XMLHttpRequest' }, body: data
    }).then(function (res) {
      return res.json().catch(function () { return { success: false, message: res.statusText }; });
    }).then(function (body) {
      notice(!!(body && body.success), messageOf(body) || failedText());
      return body && body.success ? body.data : null;
    }, function () { notice(false, failedText()); return null; });
  }

  // The logo fields: the kind shows its own inputs (the other kind's are
  // not posted), and the preview follows every change.
  function logoPreview(box) {
    var image = box.querySelector('[data-qd-logo-part=image]');
    var isImage = box.querySelector('input[type=radio][value=image]').checked;
    box.querySelector('[data-qd-logo-part=text]').hidden = isImage;
    image.hidden = !isImage;
    box.querySelectorAll('[data-qd-logo-part] [name$="logo"]').forEach(function (input) {
      input.disabled = input.closest('[data-qd-logo-part]').hidden;
    });
    var val = function (suffix) {
      var el = box.querySelector('[name="' + box.getAttribute('data-qd-logo') + suffix + '"]:not([type=radio])');
      return el ? el.value.trim() : '';
    };
    var img = box.querySelector('[data-qd-preview=image]');
    var mark = box.querySelector('[data-qd-preview=mark]');
    var text = box.querySelector('[data-qd-preview=text]');
    var url = image.querySelector('[data-qd-logo-image]').value;
    img.hidden = !isImage || !url;
    if (url) img.src = url;
    mark.hidden = text.hidden = isImage;
    var words = box.querySelector('[data-qd-logo-part=text] [name$="logo"]').value.trim();
    text.textContent = words;
    mark.textContent = words ? Array.from(words)[0].toUpperCase() : '';
    mark.style.background = val('logo_icon_color');
    mark.classList.toggle('is-circle', val('logo_icon_shape') === 'circle');
    text.style.fontSize = (parseInt(val('logo_font_size'), 10) || 16) + 'px';
    text.style.color = /^#?[0-9a-f]{3}([0-9a-f]{3})?$/i.test(val('logo_text_color'))
      ? '#' + val('logo_text_color').replace('#', '') : '';
  }

  document.querySelectorAll('[data-qd-logo]').forEach(function (box) {
    box.addEventListener('input', function () { logoPreview(box); });
    box.addEventListener('change', function (ev) {
      var file = ev.target.getAttribute('data-qd-logo-upload') && ev.target.files[0];
      if (!file) { logoPreview(box); return; }
      postFile('/api/admin/logo-upload', { surface: ev.target.getAttribute('data-qd-logo-upload'), logo: file })
        .then(function (data) {
          if (data) box.querySelector('[data-qd-logo-image]').value = data.url;
          ev.target.value = '';
          logoPreview(box);
        });
    });
  });

  // The favicon takes effect at once: the preview and this tab follow.
  function showFavicon(data) {
    if (!data) return;
    document.querySelectorAll('[data-qd-favicon-preview], link[rel="icon"]').forEach(function (el) {
      el.setAttribute(el.tagName === 'LINK' ? 'href' : 'src', data.href);
      if (el.tagName === 'LINK') el.setAttribute('type', data.type);
    });
    var clear = document.querySelector('[data-qd-favicon-clear]');
    if (clear) clear.hidden = !data.custom;
  }
  var faviconFile = document.getElementById('qdFaviconFile');
  if (faviconFile) {
    faviconFile.addEventListener('change', function () {
      if (!faviconFile.files[0]) return;
      postFile('/api/admin/favicon', { favicon: faviconFile.files[0] }).then(function (data) {
        faviconFile.value = '';
        showFavicon(data);
      });
    });
    document.querySelector('[data-qd-favicon-clear]').addEventListener('click', function () {
      postFile('/api/admin/favicon/clear', {}).then(showFavicon);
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
