// The site list of the user console and its site editor (user/sites.html and
// user/site_form.html): the state filter over the rows in the page, the
// editor in a Bootstrap modal with a live picture of the widget, the checks
// of the form's limits, the save in the background and the delete button.
// The site payloads come from window.QDSitePayloads (written by the page).
// Every text goes into the page through textContent.
(function () {
  'use strict';

  var root = document.getElementById('qdSites');
  var editorEl = document.getElementById('qdSiteEditor');
  if (!root || !editorEl) return;

  var pageTexts = root.dataset;
  var texts = editorEl.dataset;
  var payloads = Array.isArray(window.QDSitePayloads) ? window.QDSitePayloads : [];
  var byRef = {};
  payloads.forEach(function (p) {
    if (p && p.site_ref) byRef[p.site_ref] = p;
  });

  // ---- small helpers ----

  function str(v) {
    return v === undefined || v === null ? '' : String(v);
  }

  // The length of a text in Unicode code points, as the server counts.
  function runeCount(s) {
    return Array.from(s).length;
  }

  function format(template, values) {
    var i = 0;
    return str(template).replace(/%[sd]/g, function () {
      var v = values[i++];
      return v === undefined ? '' : String(v);
    });
  }

  // ---- the state filter ----

  var rows = Array.prototype.slice.call(root.querySelectorAll('[data-qd-site]'));
  var filterLinks = Array.prototype.slice.call(root.querySelectorAll('[data-qd-filter]'));
  var noMatch = document.getElementById('qdSitesNoMatch');
  var pageError = document.getElementById('qdSitesError');

  function applyFilter(filter) {
    var shown = 0;
    rows.forEach(function (row) {
      var show = filter === 'all' || row.dataset.state === filter;
      row.hidden = !show;
      if (show) shown++;
    });
    filterLinks.forEach(function (link) {
      var on = link.dataset.qdFilter === filter;
      link.classList.toggle('active', on);
      if (on) link.setAttribute('aria-current', 'true');
      else link.removeAttribute('aria-current');
    });
    if (noMatch) noMatch.hidden = shown > 0 || rows.length === 0;
  }

  function countStates() {
    var counts = {all: rows.length, active: 0, connected: 0, not_connected: 0};
    rows.forEach(function (row) {
      if (counts[row.dataset.state] !== undefined) counts[row.dataset.state]++;
    });
    Object.keys(counts).forEach(function (k) {
      var badge = root.querySelector('[data-qd-count="' + k + '"]');
      if (badge) badge.textContent = String(counts[k]);
    });
  }

  filterLinks.forEach(function (link) {
    link.addEventListener('click', function (event) {
      event.preventDefault();
      var filter = link.dataset.qdFilter;
      applyFilter(filter);
      var url = new URL(window.location.href);
      if (filter === 'all') url.searchParams.delete('filter');
      else url.searchParams.set('filter', filter);
      url.searchParams.delete('ok');
      window.history.replaceState(null, '', url.pathname + url.search);
    });
  });

  countStates();
  var initialFilter = pageTexts.filter || 'all';
  if (['all', 'active', 'connected', 'not_connected'].indexOf(initialFilter) < 0) initialFilter = 'all';
  applyFilter(initialFilter);

  // ---- the editor ----

  var form = document.getElementById('qdSiteForm');
  var heading = document.getElementById('qdSiteEditorTitle');
  var formError = document.getElementById('qdSiteFormError');
  var saveButton = document.getElementById('qdSiteSave');
  var preview = document.getElementById('qdSitePreview');
  var colorPick = document.getElementById('qdSiteColorPick');
  var iconChoice = editorEl.querySelector('[data-qd-icon-choice]');
  var current = null;  // the payload being edited, null for a new site
  var saving = false;

  var f = {
    name: form.elements.name,
    domains: form.elements.allowed_domains,
    color: form.elements.primary_color,
    locale: form.elements.widget_locale,
    title: form.elements.widget_title,
    welcome: form.elements.welcome_message,
    sendValue: form.elements.send_button_value,
    launcherValue: form.elements.launcher_button_value,
    right: form.elements.position_right,
    left: form.elements.position_left,
    bottom: form.elements.position_bottom,
    panelBottom: form.elements.position_panel_bottom,
    identity: form.elements.identity_verify
  };

  // The widget's own texts in its two languages (as the widget script shows
  // them); a stored default in either language shows in the widget's language.
  var WIDGET_TEXTS = {
    en: {
      title: 'Chat with us', welcome: 'Hi there! How can we help you?', send: 'Send',
      placeholder: 'Type a message\u2026', online: 'Agents online \u2014 ask us anything', launcher: 'Chat'
    },
    'zh-cn': {
      title: '\u5728\u7ebf\u5ba2\u670d', welcome: '\u60a8\u597d\uff0c\u6709\u4ec0\u4e48\u53ef\u4ee5\u5e2e\u60a8\uff1f',
      send: '\u53d1\u9001', placeholder: '\u8bf7\u8f93\u5165\u6d88\u606f\u2026',
      online: '\u5ba2\u670d\u5728\u7ebf\uff0c\u6b22\u8fce\u54a8\u8be2', launcher: '\u5ba2\u670d'
    }
  };
  var DEFAULT_COLOR = '#2563eb';
  var ICON_PATHS = {
    chat: 'M21 11.5a8.4 8.4 0 0 1-12.3 7.5L3 21l2-5.6A8.5 8.5 0 1 1 21 11.5z',
    headset: 'M3 18v-6a9 9 0 0 1 18 0v6M21 19a2 2 0 0 1-2 2h-1v-6h3zM3 19a2 2 0 0 0 2 2h1v-6H3z',
    send: 'M22 2L11 13M22 2l-7 20-4-9-9-4z'
  };
  var KNOWN_ICONS = ['emoji-chat', 'headset'];

  function isDefaultText(value, name) {
    var v = str(value).trim();
    return v === WIDGET_TEXTS.en[name] || v === WIDGET_TEXTS['zh-cn'][name];
  }

  // The language of the widget for a widget_locale value: "zh-cn" or "en";
  // "auto" follows this browser, as the widget follows the visitor's.
  function widgetLang(locale) {
    var v = str(locale).trim().toLowerCase();
    if (v === 'zh') return 'zh-cn';
    if (v === 'en') return 'en';
    var nav = str(navigator.language).toLowerCase();
    return nav.indexOf('zh') === 0 ? 'zh-cn' : 'en';
  }

  // A stored widget_locale as the form's choice.
  function localeChoice(value) {
    var v = str(value).trim().toLowerCase();
    if (['cn', 'zh', 'zh-cn', 'zh_cn', 'zh-hans', 'zh_hans'].indexOf(v) >= 0) return 'zh';
    if (['en', 'en-us', 'en_us', 'en-gb', 'en_gb'].indexOf(v) >= 0) return 'en';
    return 'auto';
  }

  function radio(name) {
    var checked = form.querySelector('input[name="' + name + '"]:checked');
    return checked ? checked.value : '';
  }

  function setRadio(name, value) {
    Array.prototype.forEach.call(form.querySelectorAll('input[name="' + name + '"]'), function (input) {
      input.checked = input.value === value;
    });
  }

  function validColor(value) {
    var v = str(value).trim();
    if (!v) return '';
    if (window.CSS && CSS.supports) return CSS.supports('color', v) ? v : '';
    return /^#[0-9a-f]{3,8}$/i.test(v) ? v : '';
  }

  // #abc and #aabbcc as the colour picker's #aabbcc, else ''.
  function hexForPicker(value) {
    var v = str(value).trim().toLowerCase();
    if (/^#[0-9a-f]{6}$/.test(v)) return v;
    if (/^#[0-9a-f]{3}$/.test(v)) return '#' + v[1] + v[1] + v[2] + v[2] + v[3] + v[3];
    return '';
  }

  function pixels(input, fallback) {
    var v = str(input.value).trim();
    if (v === '' || !(Number(v) >= 0)) return fallback;
    return Number(v);
  }

  // ---- filling the form ----

  var lastLauncher = {icon: 'emoji-chat', text: ''};

  function fill(p) {
    var site = p || {};
    f.name.value = str(site.name);
    f.domains.value = str(site.allowed_domains);
    f.color.value = p ? str(site.primary_color) : DEFAULT_COLOR;
    f.locale.value = p ? localeChoice(site.widget_locale) : 'auto';
    f.title.value = isDefaultText(site.widget_title, 'title') ? '' : str(site.widget_title);
    f.welcome.value = isDefaultText(site.welcome_message, 'welcome') ? '' : str(site.welcome_message);
    setRadio('send_button_type', site.send_button_type === 'icon' ? 'icon' : 'text');
    f.sendValue.value = isDefaultText(site.send_button_value, 'send') ? '' : str(site.send_button_value);
    var launcherType = site.launcher_button_type === 'text' ? 'text' : 'icon';
    setRadio('launcher_button_type', launcherType);
    f.launcherValue.value = p ? str(site.launcher_button_value) : 'emoji-chat';
    lastLauncher = {icon: 'emoji-chat', text: ''};
    lastLauncher[launcherType] = f.launcherValue.value;
    setRadio('position_side', str(site.position_side).trim().toLowerCase() === 'left' ? 'left' : 'right');
    f.right.value = p ? str(site.position_right) : '20';
    f.left.value = p ? str(site.position_left) : '20';
    f.bottom.value = p ? str(site.position_bottom) : '20';
    f.panelBottom.value = p ? str(site.position_panel_bottom) : '';
    f.identity.value = site.identity_verify === 'off' ? 'off' : 'required';
    syncPicker();
  }

  function syncPicker() {
    var hex = hexForPicker(f.color.value);
    if (hex) colorPick.value = hex;
  }

  // Shows the fields that belong to the chosen types and side.
  function syncFields() {
    var side = radio('position_side') === 'left' ? 'left' : 'right';
    Array.prototype.forEach.call(editorEl.querySelectorAll('[data-qd-side-field]'), function (el) {
      el.hidden = el.dataset.qdSideField !== side;
    });
    var sendIcon = radio('send_button_type') === 'icon';
    editorEl.querySelector('[data-qd-send-help]').textContent =
      sendIcon ? texts.textSendHelpIcon : texts.textSendHelpText;
    var launcherIcon = radio('launcher_button_type') !== 'text';
    var known = KNOWN_ICONS.indexOf(f.launcherValue.value.trim()) >= 0;
    iconChoice.hidden = !launcherIcon;
    f.launcherValue.hidden = launcherIcon && known;
    editorEl.querySelector('[data-qd-launcher-label]').textContent =
      launcherIcon ? texts.textLauncherLabelIcon : texts.textLauncherLabelText;
    editorEl.querySelector('[data-qd-launcher-help]').hidden = launcherIcon && known;
    f.launcherValue.placeholder = launcherIcon ? 'emoji-chat' : WIDGET_TEXTS[widgetLang(f.locale.value)].launcher;
    Array.prototype.forEach.call(iconChoice.querySelectorAll('[data-qd-icon]'), function (b) {
      b.setAttribute('aria-pressed', String(b.dataset.qdIcon === f.launcherValue.value.trim()));
    });
    f.title.placeholder = WIDGET_TEXTS[widgetLang(f.locale.value)].title;
    f.welcome.placeholder = WIDGET_TEXTS[widgetLang(f.locale.value)].welcome;
    f.sendValue.placeholder = WIDGET_TEXTS[widgetLang(f.locale.value)].send;
    updateCounters();
  }

  // ---- the limits ----

  // The fields with a length limit. The form writes each limit on its input:
  // data-qd-max, or for the launcher data-qd-max-text / data-qd-max-icon.
  var COUNTED = ['widget_title', 'send_button_value', 'launcher_button_value'];

  function maxLength(name) {
    var limits = form.elements[name].dataset;
    if (name !== 'launcher_button_value') return Number(limits.qdMax);
    return Number(radio('launcher_button_type') === 'text' ? limits.qdMaxText : limits.qdMaxIcon);
  }

  function updateCounters() {
    COUNTED.forEach(function (name) {
      var out = editorEl.querySelector('[data-qd-counter="' + name + '"]');
      if (!out) return;
      var n = runeCount(str(form.elements[name].value).trim());
      var max = maxLength(name);
      out.textContent = format(texts.textCount, [n, max]);
      out.classList.toggle('text-danger', n > max);
    });
  }

  function fieldError(name, message) {
    var input = form.elements[name];
    var box = editorEl.querySelector('[data-qd-err="' + name + '"]');
    if (input && input.classList) input.classList.toggle('is-invalid', !!message);
    if (box) {
      box.textContent = message || '';
      box.classList.toggle('d-block', !!message);
    }
  }

  function clearErrors() {
    Array.prototype.forEach.call(editorEl.querySelectorAll('[data-qd-err]'), function (box) {
      fieldError(box.dataset.qdErr, '');
    });
    formError.hidden = true;
    formError.textContent = '';
  }

  // The notice above the form; scrolled to unless a field's own error is.
  function showFormError(message, atField) {
    formError.textContent = message || texts.textFailed;
    formError.hidden = false;
    if (!atField) formError.scrollIntoView({block: 'nearest'});
  }

  // Puts the field with an error, and its message, in the middle of the view.
  function focusField(name) {
    var input = form.elements[name];
    if (!input || !input.focus || input.hidden) return;
    input.focus({preventScroll: true});
    input.scrollIntoView({block: 'center'});
  }

  // The errors of the form as {field name: message}; none when it may be sent.
  function check() {
    var errors = {};
    if (!f.name.value.trim()) errors.name = texts.textNameRequired;
    if (f.color.value.trim() && !validColor(f.color.value)) errors.primary_color = texts.textBadColor;
    COUNTED.forEach(function (name) {
      var max = maxLength(name);
      if (runeCount(str(form.elements[name].value).trim()) > max) errors[name] = format(texts.textTooLong, [max]);
    });
    if (radio('launcher_button_type') === 'text' && !f.launcherValue.value.trim()) {
      errors.launcher_button_value = texts.textLauncherRequired;
    }
    ['position_right', 'position_left', 'position_bottom', 'position_panel_bottom'].forEach(function (name) {
      var input = form.elements[name];
      var v = input.value.trim();
      if ((input.validity && input.validity.badInput) || (v !== '' && !(Number(v) >= 0))) errors[name] = texts.textBadNumber;
    });
    return errors;
  }

  // The field a refusal of the server is about, or '' for the form as a whole.
  function fieldOfServerMessage(message) {
    var map = [
      ['serverNameRequired', 'name'], ['serverTitleTooLong', 'widget_title'],
      ['serverSendTooLong', 'send_button_value'], ['serverLauncherTooLong', 'launcher_button_value'],
      ['serverLauncherInvalid', 'launcher_button_value']
    ];
    for (var i = 0; i < map.length; i++) {
      if (texts[map[i][0]] && texts[map[i][0]] === message) return map[i][1];
    }
    return '';
  }

  // ---- the live picture of the widget ----

  function pv(name) {
    return preview.querySelector('[data-qd-pv="' + name + '"]');
  }

  function svgIcon(name) {
    var ns = 'http://www.w3.org/2000/svg';
    var svg = document.createElementNS(ns, 'svg');
    svg.setAttribute('viewBox', '0 0 24 24');
    svg.setAttribute('aria-hidden', 'true');
    var path = document.createElementNS(ns, 'path');
    path.setAttribute('d', ICON_PATHS[name] || ICON_PATHS.chat);
    svg.appendChild(path);
    return svg;
  }

  function launcherIconName(value) {
    return /headset|support|service/.test(str(value)) ? 'headset' : 'chat';
  }

  function clear(node) {
    while (node.firstChild) node.removeChild(node.firstChild);
  }

  // White text on a dark brand colour, dark text on a light one.
  function textOn(color) {
    var probe = document.createElement('span');
    probe.style.color = color;
    preview.appendChild(probe);
    var m = /rgba?\((\d+),\s*(\d+),\s*(\d+)/.exec(getComputedStyle(probe).color || '');
    preview.removeChild(probe);
    if (!m) return '#fff';
    var lum = (0.299 * m[1] + 0.587 * m[2] + 0.114 * m[3]) / 255;
    return lum > 0.7 ? '#111827' : '#fff';
  }

  function configText(value, name, t) {
    var v = str(value).trim();
    if (!v || isDefaultText(v, name)) return t[name];
    return v;
  }

  function renderPreview() {
    var t = WIDGET_TEXTS[widgetLang(f.locale.value)];
    var color = validColor(f.color.value) || DEFAULT_COLOR;
    var side = radio('position_side') === 'left' ? 'left' : 'right';
    var other = side === 'left' ? 'right' : 'left';
    var offset = pixels(side === 'left' ? f.left : f.right, 20);
    var bottom = pixels(f.bottom, 20);
    var panelBottom = pixels(f.panelBottom, bottom + 76);

    preview.dataset.side = side;
    preview.style.setProperty('--qd-pv-color', color);
    preview.style.setProperty('--qd-pv-text', textOn(color));

    var launcher = pv('launcher');
    launcher.style[side] = offset + 'px';
    launcher.style[other] = '';
    launcher.style.bottom = bottom + 'px';
    clear(launcher);
    var launcherValue = f.launcherValue.value.trim();
    if (radio('launcher_button_type') === 'text' && launcherValue) {
      var face = document.createElement('span');
      face.className = 'qd-pv-launcher-text';
      face.textContent = launcherValue;
      launcher.appendChild(face);
    } else {
      launcher.appendChild(svgIcon(launcherIconName(launcherValue)));
    }

    var panel = pv('panel');
    panel.style[side] = offset + 'px';
    panel.style[other] = '';
    panel.style.bottom = panelBottom + 'px';
    panel.style.maxHeight = 'calc(100% - ' + (panelBottom + 20) + 'px)';
    clear(pv('avatar'));
    pv('avatar').appendChild(svgIcon(launcherIconName(launcherValue)));
    pv('title').textContent = configText(f.title.value, 'title', t);
    pv('status').textContent = t.online;
    pv('welcome').textContent = configText(f.welcome.value, 'welcome', t);
    pv('placeholder').textContent = t.placeholder;
    var send = pv('send');
    clear(send);
    send.classList.toggle('is-icon', radio('send_button_type') === 'icon');
    if (radio('send_button_type') === 'icon') send.appendChild(svgIcon('send'));
    else send.textContent = configText(f.sendValue.value, 'send', t);

    var firstDomain = f.domains.value.split('\n').map(function (l) { return l.trim(); }).filter(Boolean)[0] || '';
    pv('host').textContent = firstDomain.replace(/^\*\./, '') || texts.textPreviewHost;
  }

  function refresh() {
    syncFields();
    renderPreview();
  }

  // ---- opening, saving ----

  function modal() {
    return window.bootstrap.Modal.getOrCreateInstance(editorEl);
  }

  function setSaving(on) {
    saving = on;
    saveButton.disabled = on;
    saveButton.textContent = on ? texts.textSaving : (current ? texts.textSaveEdit : texts.textSaveNew);
  }

  function openEditor(p) {
    current = p || null;
    clearErrors();
    fill(current);
    heading.textContent = current ? format(texts.textEdit, [str(current.name)]) : texts.textNew;
    form.action = current ? '/user/sites/' + encodeURIComponent(current.site_ref) + '/edit' : '/user/sites/add';
    setSaving(false);
    refresh();
    modal().show();
  }

  editorEl.addEventListener('shown.bs.modal', function () {
    f.name.focus();
  });
  editorEl.addEventListener('hidden.bs.modal', function () {
    var url = new URL(window.location.href);
    if (!url.searchParams.has('action') && !url.searchParams.has('edit')) return;
    url.searchParams.delete('action');
    url.searchParams.delete('edit');
    url.searchParams.delete('err');
    window.history.replaceState(null, '', url.pathname + url.search);
  });

  form.addEventListener('input', function (event) {
    var t = event.target;
    if (t === colorPick) {
      f.color.value = colorPick.value;
      fieldError('primary_color', '');
    } else if (t === f.color) {
      syncPicker();
    }
    if (t.name && t.classList.contains('is-invalid')) fieldError(t.name, '');
    refresh();
  });
  form.addEventListener('change', function (event) {
    var t = event.target;
    if (t.name === 'launcher_button_type') {
      // Each type keeps its own value while the owner switches between them.
      var now = t.value === 'text' ? 'text' : 'icon';
      var before = now === 'text' ? 'icon' : 'text';
      lastLauncher[before] = f.launcherValue.value;
      f.launcherValue.value = lastLauncher[now] || (now === 'icon' ? 'emoji-chat' : WIDGET_TEXTS[widgetLang(f.locale.value)].launcher);
      fieldError('launcher_button_value', '');
    }
    refresh();
  });
  editorEl.addEventListener('click', function (event) {
    var swatch = event.target.closest('[data-qd-swatch]');
    if (swatch) {
      f.color.value = swatch.dataset.qdSwatch;
      fieldError('primary_color', '');
      syncPicker();
      refresh();
      return;
    }
    var choice = event.target.closest('[data-qd-icon]');
    if (choice) {
      f.launcherValue.value = choice.dataset.qdIcon;
      fieldError('launcher_button_value', '');
      refresh();
    }
  });

  form.addEventListener('submit', function (event) {
    event.preventDefault();
    if (saving) return;
    clearErrors();
    var errors = check();
    var names = Object.keys(errors);
    if (names.length) {
      names.forEach(function (name) { fieldError(name, errors[name]); });
      showFormError(texts.textFix, true);
      focusField(names[0]);
      return;
    }
    var wasNew = !current;
    setSaving(true);
    var body = new URLSearchParams(new FormData(form));
    window.QuendalConsole.post(form.action, body, texts.textFailed).then(function (data) {
      var site = data.site || {};
      if (wasNew && site.site_ref) {
        window.location.href = '/user/sites/' + encodeURIComponent(site.site_ref) + '/embed?ok=1';
      } else {
        window.location.href = '/user/sites?ok=1';
      }
    }).catch(function (err) {
      setSaving(false);
      var message = err.message;
      var field = fieldOfServerMessage(message);
      showFormError(message, !!field);
      if (field) {
        fieldError(field, message);
        focusField(field);
      }
    });
  });

  // ---- the rows' buttons ----

  document.addEventListener('click', function (event) {
    var add = event.target.closest('[data-qd-site-add]');
    if (add) {
      event.preventDefault();
      openEditor(null);
      return;
    }
    var row = event.target.closest('[data-qd-site]');
    if (!row) return;
    if (event.target.closest('[data-qd-site-edit]')) {
      event.preventDefault();
      var p = byRef[row.dataset.ref];
      if (p) openEditor(p);
      return;
    }
    var del = event.target.closest('[data-qd-site-delete]');
    if (del) deleteSite(row, del);
  });

  function deleteSite(row, button) {
    var question = format(pageTexts.textConfirmDelete, [row.dataset.name]);
    if (!window.confirm(question)) return;
    pageError.hidden = true;
    button.disabled = true;
    var url = '/api/user/sites/' + encodeURIComponent(row.dataset.ref) + '/delete';
    window.QuendalConsole.post(url, undefined, pageTexts.textFailed).then(function () {
      window.location.href = '/user/sites?ok=deleted';
    }).catch(function (err) {
      button.disabled = false;
      pageError.textContent = err.message;
      pageError.hidden = false;
    });
  }

  // ---- the addresses that open the editor ----

  var params = new URLSearchParams(window.location.search);
  var serverError = pageError && !pageError.hidden ? pageError.textContent.trim() : '';
  if (params.get('action') === 'add') {
    openEditor(null);
    if (serverError) showFormError(serverError);
  } else if (params.has('edit')) {
    var wanted = byRef[params.get('edit')];
    if (wanted) {
      openEditor(wanted);
      if (serverError) showFormError(serverError);
    } else {
      pageError.textContent = pageTexts.textNotFound;
      pageError.hidden = false;
    }
  }
})();
