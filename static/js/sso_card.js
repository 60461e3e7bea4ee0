// The unlink button of the single sign-on card ("user/sso_card" in template/default/user/password.html):
// asks, posts to the API, and comes back to the card's page, or shows why not.
(function () {
  'use strict';
  var card = document.getElementById('qdSSOCard');
  var unlink = document.getElementById('qdSSOUnlink');
  if (!card || !unlink) return;
  var box = document.getElementById('qdSSOError');
  var failed = card.getAttribute('data-text-failed');
  unlink.addEventListener('click', function () {
    if (!window.confirm(card.getAttribute('data-text-confirm'))) return;
    unlink.disabled = true;
    fetch('/api/user/oauth/unlink', {
      method: 'POST',
      credentials: 'same-origin',
      headers: { 'X-Requested-With': 'XMLHttpRequest', 'Accept': 'application/json' }
    }).then(function (res) {
      return res.json();
    }).then(function (answer) {
      if (answer && answer.success) {
        window.location.href = card.getAttribute('data-return') || '/user/password';
        return;
      }
      throw new Error((answer && answer.message) || failed);
    }).catch(function (err) {
      box.textContent = (err && err.message) || failed;
      box.hidden = false;
      unlink.disabled = false;
    });
  });
})();
