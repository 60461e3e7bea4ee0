// The canned-reply page of the user console: the add / edit form in a
// Bootstrap modal and the delete button of each row, over the JSON API.
// The list itself is rendered by the server; after a change the page is
// loaded again. Every text goes into the page through textContent.
(function () {
  'use strict';

  var root = document.getElementById('qdCanned');
  var modalEl = document.getElementById('qdCannedModal');
  if (!root || !modalEl) return;

  var texts = root.dataset;
  var form = document.getElementById('qdCannedForm');
  var heading = document.getElementById('qdCannedModalTitle');
  var formError = document.getElementById('qdCannedFormError');
  var pageError = document.getElementById('qdCannedError');
  var saveButton = document.getElementById('qdCannedSave');
  var fields = {
    id: document.getElementById('qdCannedId'),
    title: document.getElementById('qdCannedTitle'),
    shortcut: document.getElementById('qdCannedShortcut'),
    content: document.getElementById('qdCannedContent'),
    sort: document.getElementById('qdCannedSort')
  };
  var INT32_MIN = -2147483648;
  var INT32_MAX = 2147483647;

  function modal() {
    return window.bootstrap.Modal.getOrCreateInstance(modalEl);
  }

  function showError(box, message) {
    box.textContent = message || texts.textFailed;
    box.hidden = false;
  }

  function hideError(box) {
    box.textContent = '';
    box.hidden = true;
  }

  // POSTs `body` (an object, or nothing) to `url`; resolves with the answer's
  // data, rejects with an Error whose message is the text to show.
  function post(url, body) {
    return window.QuendalConsole.post(url, body, texts.textFailed);
  }

  function openForm(row) {
    hideError(formError);
    var d = row ? row.dataset : null;
    heading.textContent = d ? texts.textEdit : texts.textNew;
    fields.id.value = d ? d.id : '0';
    fields.title.value = d ? d.title : '';
    fields.shortcut.value = d ? d.shortcut : '';
    fields.content.value = d ? d.content : '';
    fields.sort.value = d ? d.sortOrder : '0';
    modal().show();
  }

  modalEl.addEventListener('shown.bs.modal', function () {
    fields.content.focus();
  });

  function setSaving(saving) {
    saveButton.disabled = saving;
    saveButton.textContent = saving ? texts.textSaving : texts.textSave;
  }

  form.addEventListener('submit', function (event) {
    event.preventDefault();
    hideError(formError);
    if (!fields.content.value.trim()) {
      showError(formError, texts.textContentRequired);
      fields.content.focus();
      return;
    }
    var sortText = fields.sort.value.trim();
    var sort = sortText === '' ? 0 : Number(sortText);
    if (!Number.isInteger(sort) || sort < INT32_MIN || sort > INT32_MAX) {
      showError(formError, texts.textSortInvalid);
      fields.sort.focus();
      return;
    }
    setSaving(true);
    post('/api/user/canned', {
      id: Number(fields.id.value) || 0,
      title: fields.title.value,
      shortcut: fields.shortcut.value,
      content: fields.content.value,
      sort_order: sort
    }).then(function () {
      window.location.reload();
    }).catch(function (err) {
      setSaving(false);
      showError(formError, err.message);
    });
  });

  function deleteRow(row, button) {
    var title = row.dataset.title;
    var question = texts.textConfirmDelete.replace('%s', function () { return title; });
    if (!window.confirm(question)) return;
    hideError(pageError);
    button.disabled = true;
    post('/api/user/canned/' + encodeURIComponent(row.dataset.id) + '/delete').then(function () {
      window.location.reload();
    }).catch(function (err) {
      button.disabled = false;
      showError(pageError, err.message);
    });
  }

  root.addEventListener('click', function (event) {
    var target = event.target.closest('button');
    if (!target || !root.contains(target)) return;
    if (target.hasAttribute('data-qd-canned-add')) {
      openForm(null);
      return;
    }
    var row = target.closest('[data-qd-canned-row]');
    if (!row) return;
    if (target.hasAttribute('data-qd-canned-edit')) openForm(row);
    if (target.hasAttribute('data-qd-canned-delete')) deleteRow(row, target);
  });
})();
