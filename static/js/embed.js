// The embed page of one site (user/embed.html): the copy buttons of the
// embed code, the site secret and the identity examples, and the rotation of
// the secret, after which the examples carry the new secret. Every text goes
// into the page through textContent.
(function () {
  'use strict';

  var root = document.getElementById('qdEmbed');
  if (!root) return;
  var texts = root.dataset;
  var status = document.getElementById('qdCopyStatus');

  // The text to copy from an element: an input's value, else its text.
  function textOf(el) {
    return 'value' in el && el.tagName === 'INPUT' ? el.value : el.textContent;
  }

  // Copies through the asynchronous clipboard where the page may use it,
  // else through a selected, off-screen text box.
  function copyText(text) {
    if (navigator.clipboard && window.isSecureContext) {
      return navigator.clipboard.writeText(text).catch(function () {
        return legacyCopy(text);
      });
    }
    return legacyCopy(text);
  }

  function legacyCopy(text) {
    return new Promise(function (resolve, reject) {
      var box = document.createElement('textarea');
      box.value = text;
      box.setAttribute('readonly', '');
      box.style.position = 'fixed';
      box.style.top = '-1000px';
      document.body.appendChild(box);
      box.select();
      var ok = false;
      try {
        ok = document.execCommand('copy');
      } catch (e) {}
      document.body.removeChild(box);
      if (ok) resolve();
      else reject(new Error('copy'));
    });
  }

  var timers = new WeakMap();

  function flash(button, text, className) {
    var label = button.dataset.label || button.textContent;
    button.dataset.label = label;
    button.textContent = text;
    button.classList.add(className);
    if (status) status.textContent = text;
    clearTimeout(timers.get(button));
    timers.set(button, setTimeout(function () {
      button.textContent = label;
      button.classList.remove(className);
    }, 2000));
  }

  root.addEventListener('click', function (event) {
    var button = event.target.closest('[data-qd-copy]');
    if (!button) return;
    var source = document.getElementById(button.dataset.qdCopy);
    if (!source) return;
    copyText(textOf(source)).then(function () {
      flash(button, texts.textCopied, 'is-copied');
    }, function () {
      // Leave the text selected so that it can be copied by hand.
      if (source.select) {
        source.select();
      } else {
        var range = document.createRange();
        range.selectNodeContents(source);
        var sel = window.getSelection();
        sel.removeAllRanges();
        sel.addRange(range);
      }
      flash(button, texts.textCopyFailed, 'is-failed');
    });
  });

  // ---- the secret ----

  var rotate = document.getElementById('qdRotateSecret');
  var secretBox = document.getElementById('qdSiteSecret');
  var okBox = document.getElementById('qdRotateOk');
  var errorBox = document.getElementById('qdRotateError');
  if (!rotate || !secretBox) return;

  rotate.addEventListener('click', function () {
    if (!window.confirm(texts.textConfirmRotate)) return;
    okBox.hidden = true;
    errorBox.hidden = true;
    rotate.disabled = true;
    rotate.textContent = texts.textRotating;
    window.QuendalConsole.post('/api/user/sites/' + encodeURIComponent(texts.siteRef) + '/rotate-secret', undefined,
        texts.textFailed).then(function (data) {
      if (!data.site_secret) throw new Error(texts.textFailed);
      var old = secretBox.value;
      secretBox.value = data.site_secret;
      // The server-side examples hold the secret: give them the new one.
      Array.prototype.forEach.call(root.querySelectorAll('[data-qd-secret-text]'), function (el) {
        if (old) el.textContent = el.textContent.split(old).join(data.site_secret);
      });
      okBox.textContent = data.message || '';
      okBox.hidden = !data.message;
    }).catch(function (err) {
      errorBox.textContent = err.message;
      errorBox.hidden = false;
    }).then(function () {
      rotate.disabled = false;
      rotate.textContent = texts.textRotate;
    });
  });
})();
