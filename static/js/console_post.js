// The user console's POST to its JSON API: same-origin credentials, marked
// as an AJAX call, a plain object sent as JSON and anything else (form
// parameters, no body) as it is. Resolves with the answer's data; rejects
// with an Error carrying the server's message, or `failedText` when there is
// none (a lost connection included), so callers show err.message as it is.
// A lost login sends the page to the login form and comes back here
// afterwards.
(function () {
  'use strict';

  function consolePost(url, body, failedText) {
    var headers = {'X-Requested-With': 'XMLHttpRequest', 'Accept': 'application/json'};
    var plainObject = body !== undefined && body !== null && Object.getPrototypeOf(body) === Object.prototype;
    if (plainObject) headers['Content-Type'] = 'application/json';
    return fetch(url, {
      method: 'POST',
      credentials: 'same-origin',
      headers: headers,
      body: plainObject ? JSON.stringify(body) : body
    }).catch(function () {
      throw new Error(failedText);
    }).then(function (res) {
      if (res.status === 401) {
        window.location.href = '/login?redirect=' + encodeURIComponent(window.location.pathname);
        throw new Error(failedText);
      }
      return res.json().catch(function () {
        throw new Error(failedText);
      });
    }).then(function (answer) {
      if (answer && answer.success) return answer.data || {};
      throw new Error((answer && answer.message) || failedText);
    });
  }

  window.QuendalConsole = window.QuendalConsole || {};
  window.QuendalConsole.post = consolePost;
})();
