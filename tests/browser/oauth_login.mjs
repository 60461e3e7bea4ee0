// Single sign-on in a real browser: the login page shows the sign-on button,
// a click on it goes through the identity provider's authorization address,
// which sends the browser straight back with a code, and the browser ends on
// the user's pages, logged in as the account the provider's claims name.
//
//   node tests/browser/oauth_login.mjs <server base URL> <provider base URL> <expected user name>
//
// Fails (exit 1) when a step does not end where it should, a page loads
// anything from a host other than the server and the provider, or a script
// fails. Screenshots go to $QUENDAL_SCREENSHOTS (build/screenshots).
import { launch, check, saveShot, stepRunner, watchedPage } from './browser.mjs';

const base = (process.argv[2] || '').replace(/\/+$/, '');
const idp = (process.argv[3] || '').replace(/\/+$/, '');
const username = process.argv[4] || '';
if (!base || !idp || !username) {
  console.error('usage: node oauth_login.mjs <server base URL> <provider base URL> <user name>');
  process.exit(2);
}
const allowedHosts = new Set([new URL(base).host, new URL(idp).host]);

const shot = (page, name) => saveShot(page, `auth-${name}`);

const browser = await launch();
const { step, failures } = stepRunner();

try {
  const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
  await context.addCookies([{ name: 'ov_locale', value: 'en', url: base }]);
  const visited = [];
  const page = await watchedPage(context, allowedHosts);
  const { outside, errors } = page.watch;
  page.on('request', (req) => {
    if (req.isNavigationRequest() && req.frame() === page.mainFrame()) visited.push(req.url());
  });

  await step('login page shows the sign-on button', async () => {
    await page.goto(base + '/login', { waitUntil: 'networkidle' });
    const button = page.locator('a[href^="/oauth/start"]');
    check((await button.count()) === 1, `sign-on buttons on the login page: ${await button.count()}`);
    check(await button.isVisible(), 'the sign-on button is not visible');
    check((await button.textContent()).includes('single sign-on'), `button text: ${await button.textContent()}`);
    // The local form stays next to it (hybrid login).
    check(await page.locator('#qdLoginForm').isVisible(), 'the password form is gone');
    await shot(page, 'sso-login');
  });

  await step('sign-on through the provider', async () => {
    await Promise.all([
      page.waitForURL((u) => u.origin === base && u.pathname.startsWith('/user'), { timeout: 20000 }),
      page.click('a[href^="/oauth/start"]'),
    ]);
    await page.waitForLoadState('networkidle');
    // The way there: /oauth/start, the provider's /authorize, /oauth/callback with code and state.
    const start = visited.findIndex((u) => u.startsWith(base + '/oauth/start'));
    const authorize = visited.findIndex((u) => u.startsWith(idp + '/authorize?'));
    const callback = visited.findIndex((u) => u.startsWith(base + '/oauth/callback?'));
    check(start >= 0 && authorize > start && callback > authorize, `navigations: ${visited.join(' -> ')}`);
    const back = new URL(visited[callback]);
    check(back.searchParams.get('code') && back.searchParams.get('state'), `callback without code/state: ${back}`);
    const sent = new URL(visited[authorize]);
    check(sent.searchParams.get('state') === back.searchParams.get('state'), 'state changed on the way back');
    check(sent.searchParams.get('redirect_uri') === base + '/oauth/callback', `redirect_uri ${sent.searchParams.get('redirect_uri')}`);

    const cookies = await context.cookies(base);
    const token = cookies.find((c) => c.name === 'qd_token');
    check(token && token.httpOnly, 'no HttpOnly login cookie');
    for (const flow of ['oauth_csrf', 'oauth_intent', 'oauth_next']) {
      check(!cookies.some((c) => c.name === flow), `flow cookie ${flow} left after the callback`);
    }
    const ping = await page.evaluate(() => fetch('/api/auth/ping').then((r) => r.json()));
    check(ping.success && ping.data.username === username, `ping: ${JSON.stringify(ping)}`);
    const shown = await page.evaluate(() => document.body.innerText);
    check(shown.includes(username), `the page does not show ${username}`);
    await shot(page, 'sso-landed');
  });

  await step('no stray requests or script errors', async () => {
    check(outside.length === 0, `requests outside the server and provider: ${outside.join(', ')}`);
    check(errors.length === 0, `script errors: ${errors.join('; ')}`);
  });
  await context.close();
} finally {
  await browser.close();
}
console.log(failures() === 0 ? 'single sign-on: all checks passed' : `single sign-on: ${failures()} failed`);
process.exit(failures() === 0 ? 0 : 1);
