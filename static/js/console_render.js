// Small rendering helpers of the consoles' conversation views, shared by the
// agent console (static/agent/console.js) and the owner's conversation modal
// (static/js/session_chat_modal.js). Load it before either; it adds to
// window.QuendalConsole.
(function () {
  'use strict';

  // A new element with an optional class and text (set as textContent).
  function el(tag, className, text) {
    var node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined && text !== null) node.textContent = String(text);
    return node;
  }

  // The value as a string; '' for undefined and null.
  function str(v) {
    return v === undefined || v === null ? '' : String(v);
  }

  // The address when it is an http(s) URL (relative ones are read against
  // this page), else ''.
  function safeURL(value) {
    var text = str(value).trim();
    if (!text) return '';
    try {
      var url = new URL(text, window.location.href);
      if (url.protocol === 'http:' || url.protocol === 'https:') return url.href;
    } catch (e) {}
    return '';
  }

  // A byte count for people: "512 B", "1.5 KB" (one decimal below 10 KB),
  // "37 KB", "1.2 MB"; '' for nothing or no number.
  function formatSize(bytes) {
    var n = Number(bytes);
    if (!(n > 0) || !isFinite(n)) return '';
    if (n < 1024) return n + ' B';
    if (n < 1048576) return (n / 1024).toFixed(n < 10240 ? 1 : 0) + ' KB';
    return (n / 1048576).toFixed(1) + ' MB';
  }

  // The record of an image or file message (its content: the record, or its
  // JSON) read into {name, url, size}: the name as stored, the address only
  // when it is http(s), the size for people. null when it cannot be read.
  function attachment(content) {
    var meta = content;
    if (!meta || typeof meta !== 'object') {
      try {
        meta = JSON.parse(str(content));
      } catch (e) {
        return null;
      }
      if (!meta || typeof meta !== 'object') return null;
    }
    return {name: str(meta.name), url: safeURL(meta.url), size: formatSize(meta.size)};
  }

  var ns = window.QuendalConsole = window.QuendalConsole || {};
  ns.el = el;
  ns.str = str;
  ns.safeURL = safeURL;
  ns.formatSize = formatSize;
  ns.attachment = attachment;
})();
