// A site's alert settings (template/default/user/site_notify.html): on the
// sites page the settings dialog, opened from a site's alert badges or by
// ?notify=<site_ref>, filled from window.QDSitePayloads and saved in the
// background, after which the saved (masked) values and the site's badges
// are shown again; on the settings page the same form, posted as a plain
// form. On both, each channel's test button sends a test message with the
// saved settings and shows the answer beside it. Stored credentials never
// reach the page: only their masks and presence flags.
(function () {
  'use strict';

  var form = document.getElementById('qdNotifyForm');
  var textsEl = document.getElementById('qdNotifyTexts');
  if (!form || !textsEl) return;
  var texts = textsEl.dataset;
  var modalEl = document.getElementById('qdNotifyModal');
  var errorEl = document.getElementById('qdNotifyError');
  var okEl = document.getElementById('qdNotifyOk');
  var saveButton = document.getElementById('qdNotifySave');
  var payloads = Array.isArray(window.QDSitePayloads) ? window.QDSitePayloads : [];
  var currentRef = form.dataset.ref || '';

  var CHANNELS = {
    dingtalk: {creds: [['webhook', 'dingtalk_has_webhook', 'dingtalk_webhook_mask'], ['secret', 'dingtalk_has_secret', '']]},
    feishu: {creds: [['webhook', 'feishu_has_webhook', 'feishu_webhook_mask'], ['secret', 'feishu_has_secret', '']]},
    telegram: {creds: [['bot_token', 'telegram_has_bot_token', 'telegram_bot_token_mask'],
                       ['chat_id', 'telegram_has_chat_id', 'telegram_chat_id_mask']]}
  };
  var POLICY = ['timeout_sec', 'rate_limit', 'cooldown_sec', 'merge_window_sec', 'takeover_snooze_minutes'];

  function format(text, values) {
    var i = 0;
    return String(text).replace(/%[sd]/g, function () { return values[i++]; });
  }

  function field(name) {
    return form.elements.namedItem(name);
  }

  function payloadOf(ref) {
    for (var i = 0; i < payloads.length; i++) {
      if (payloads[i] && payloads[i].site_ref === ref) return payloads[i];
    }
    return null;
  }

  function showMessage(el, text) {
    if (!el) return;
    el.textContent = text || '';
    el.hidden = !text;
  }

  // The line under a credential: its mask and the keep hint, or that nothing is saved.
  function savedLine(el, has, mask, secret) {
    el.textContent = '';
    if (!has) {
      el.textContent = secret ? texts.textSecretOptional : texts.textNothing;
      return;
    }
    if (secret) {
      el.textContent = texts.textSecretSaved + ' · ' + texts.textKeep;
      return;
    }
    el.appendChild(document.createTextNode(texts.textSavedAs + ' '));
    var code = document.createElement('code');
    code.className = 'qd-notify-mask';
    code.textContent = mask;
    el.appendChild(code);
    el.appendChild(document.createTextNode(' · ' + texts.textKeep));
  }

  function fill(p) {
    Object.keys(CHANNELS).forEach(function (ch) {
      field(ch + '_enabled').checked = !!p[ch + '_enabled'];
      CHANNELS[ch].creds.forEach(function (c) {
        var name = ch + '_' + c[0];
        field(name).value = '';
        var line = form.querySelector('[data-qd-saved="' + name + '"]');
        if (line) savedLine(line, !!p[c[1]], c[2] ? String(p[c[2]] || '') : '', !c[2]);
      });
      POLICY.forEach(function (k) {
        var input = field(ch + '_' + k);
        if (input && p[ch + '_' + k] !== undefined) input.value = p[ch + '_' + k];
      });
      var fmt = field(ch + '_message_format');
      if (fmt && p[ch + '_message_format']) fmt.value = p[ch + '_message_format'];
      var result = form.querySelector('[data-qd-notify-result="' + ch + '"]');
      if (result) {
        result.textContent = '';
        result.className = 'qd-notify-result small';
      }
    });
  }

  // The badges of the site's row in the list, as the new payload has them.
  function refreshBadges(p) {
    var row = document.querySelector('[data-qd-site][data-ref="' + p.site_ref + '"] .qd-badges');
    if (!row || !Array.isArray(p.notify_channels)) return;
    row.textContent = '';
    p.notify_channels.forEach(function (b) {
      var a = document.createElement('a');
      a.className = 'badge ' + (b.badge_class || '');
      a.href = '/user/sites/' + encodeURIComponent(p.site_ref) + '/notify';
      a.setAttribute('data-qd-notify-open', '');
      a.textContent = b.label || '';
      row.appendChild(a);
    });
  }

  function open(ref) {
    var p = payloadOf(ref);
    if (!p || !modalEl) return false;
    currentRef = ref;
    form.action = '/user/sites/' + encodeURIComponent(ref) + '/notify';
    document.getElementById('qdNotifyModalTitle').textContent = format(texts.textTitle, [String(p.name || '')]);
    showMessage(errorEl, '');
    showMessage(okEl, '');
    fill(p);
    window.bootstrap.Modal.getOrCreateInstance(modalEl).show();
    return true;
  }

  if (modalEl) {
    document.addEventListener('click', function (event) {
      var link = event.target.closest('[data-qd-notify-open]');
      if (!link) return;
      var row = link.closest('[data-qd-site]');
      if (row && open(row.dataset.ref)) event.preventDefault();
    });
    modalEl.addEventListener('hidden.bs.modal', function () {
      var url = new URL(window.location.href);
      if (!url.searchParams.has('notify')) return;
      url.searchParams.delete('notify');
      window.history.replaceState(null, '', url.pathname + url.search);
    });

    form.addEventListener('submit', function (event) {
      event.preventDefault();
      showMessage(errorEl, '');
      showMessage(okEl, '');
      saveButton.disabled = true;
      saveButton.textContent = texts.textSaving;
      var body = new URLSearchParams(new FormData(form));
      window.QuendalConsole.post(form.action, body, texts.textFailed).then(function (data) {
        if (data.site) {
          for (var i = 0; i < payloads.length; i++) {
            if (payloads[i] && payloads[i].site_ref === data.site.site_ref) payloads[i] = data.site;
          }
          fill(data.site);
          refreshBadges(data.site);
        }
        showMessage(okEl, data.message);
      }).catch(function (err) {
        showMessage(errorEl, err.message);
      }).then(function () {
        saveButton.disabled = false;
        saveButton.textContent = texts.textSave;
        form.closest('.modal-body, .modal-content').querySelector('.modal-body').scrollTop = 0;
      });
    });

    var wanted = new URLSearchParams(window.location.search).get('notify');
    if (wanted) open(wanted);
  }

  form.addEventListener('click', function (event) {
    var button = event.target.closest('[data-qd-notify-test]');
    if (!button || !currentRef) return;
    var channel = button.getAttribute('data-qd-notify-test');
    var result = form.querySelector('[data-qd-notify-result="' + channel + '"]');
    button.disabled = true;
    result.className = 'qd-notify-result small text-muted';
    result.textContent = texts.textTesting;
    var url = '/api/user/sites/' + encodeURIComponent(currentRef) + '/notify/test';
    window.QuendalConsole.post(url, new URLSearchParams({channel: channel}), texts.textFailed).then(function (data) {
      result.className = 'qd-notify-result small text-success';
      result.textContent = data.message || '';
    }).catch(function (err) {
      result.className = 'qd-notify-result small text-danger';
      result.textContent = err.message;
    }).then(function () {
      button.disabled = false;
    });
  });
})();
