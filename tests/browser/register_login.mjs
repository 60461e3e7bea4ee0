// Registration and login in a real browser against a running server: the
// captcha image is read back from its pixels (solveCaptcha of browser.mjs),
// the forms are filled and sent, and every page is photographed.
//
//   node tests/browser/register_login.mjs http://127.0.0.1:8020 <user name>
//
// Fails (exit 1) when a step does not end where it should, a page loads
// anything from outside the server or leaves an asset unloaded, or a script
// fails. Screenshots go to $QUENDAL_SCREENSHOTS (build/screenshots).
import { launch, check, noSideScroll, saveShot, solveCaptcha, stepRunner, watchedPage } from './browser.mjs';

const base = (process.argv[2] || process.env.QUENDAL_BASE_URL || '').replace(/\/+$/, '');
const username = process.argv[3] || 'browser_owner';
if (!base) {
  console.error('usage: node register_login.mjs <base URL> [user name]');
  process.exit(2);
}
const host = new URL(base).host;
const email = `${username}@Example.com`;
const password = 'browser-pass-7';

const shot = (page, name) => saveShot(page, `auth-${name}`);

const browser = await launch();
const { step, failures } = stepRunner();
const newPage = (context) => watchedPage(context, new Set([host]));

try {
  const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
  await context.addCookies([{ name: 'ov_locale', value: 'en', url: base }]);
  const page = await newPage(context);

  await step('register', async () => {
    await page.goto(base + '/register', { waitUntil: 'networkidle' });
    await solveCaptcha(page);
    await shot(page, 'register-en-desktop');

    // A password the policy refuses brings the form back with the name and address kept.
    await page.fill('#qdRegUser', username);
    await page.fill('#qdRegEmail', email);
    await page.fill('#qdRegPassword', 'Password1');
    await page.fill('#qdRegPassword2', 'Password1');
    await page.fill('#qdCaptchaAnswer', await solveCaptcha(page));
    await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
    check((await page.textContent('.alert-danger')).includes('too easy to guess'), 'weak password not refused');
    check((await page.inputValue('#qdRegUser')) === username, 'user name not kept');
    check((await page.inputValue('#qdRegEmail')) === email.toLowerCase(), 'e-mail not kept');
    check((await page.inputValue('#qdRegPassword')) === '', 'password kept');
    await shot(page, 'register-refused-en-desktop');

    // Passwords that differ are stopped in the browser.
    await page.fill('#qdRegPassword', password);
    await page.fill('#qdRegPassword2', password + 'x');
    check(!(await page.evaluate(() => document.getElementById('qdRegisterForm').checkValidity())),
          'differing passwords pass the form check');
    await page.fill('#qdRegPassword2', password);
    await page.fill('#qdCaptchaAnswer', await solveCaptcha(page));
    await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
    check(new URL(page.url()).pathname === '/login' && page.url().endsWith('?ok=1'), `after registering: ${page.url()}`);
    check(await page.locator('.alert-success').isVisible(), 'no success notice on the login page');
    page.report();
  });

  await step('login refused', async () => {
    const firstKey = await page.inputValue('#qdCaptchaKey');
    await page.fill('#qdLoginUser', username);
    await page.fill('#qdLoginPassword', 'wrong-pass-1');
    await page.fill('#qdCaptchaAnswer', await solveCaptcha(page));
    await page.click('#qdLoginSubmit');
    await page.waitForSelector('#qdLoginError:not([hidden])');
    check((await page.textContent('#qdLoginError')).includes('Wrong user name or password'), 'no refusal text');
    // The used captcha was replaced, and the typed name stays.
    await page.waitForFunction((k) => {
      const v = document.getElementById('qdCaptchaKey').value;
      return v !== '' && v !== k;
    }, firstKey);
    check((await page.inputValue('#qdLoginUser')) === username, 'user name lost');
    await solveCaptcha(page);
    await shot(page, 'login-refused-en-desktop');
  });

  await step('captcha refresh on click', async () => {
    const before = await page.inputValue('#qdCaptchaKey');
    await page.click('#qdCaptchaImage');
    await page.waitForFunction((k) => {
      const v = document.getElementById('qdCaptchaKey').value;
      return v !== '' && v !== k;
    }, before);
  });

  await step('login', async () => {
    await page.fill('#qdLoginPassword', password);
    await page.check('#qdLoginRemember');
    await page.fill('#qdCaptchaAnswer', await solveCaptcha(page));
    await Promise.all([page.waitForURL((u) => u.pathname === '/user/dashboard'), page.click('#qdLoginSubmit')]);
    const cookies = await context.cookies(base);
    const token = cookies.find((c) => c.name === 'qd_token');
    check(token && token.httpOnly, 'no HttpOnly login cookie');
    const days = (token.expires - Date.now() / 1000) / 86400;
    check(days > 29 && days <= 30, `remembered login lasts ${days.toFixed(2)} days`);
    const ping = await page.evaluate(() => fetch('/api/auth/ping').then((r) => r.json()));
    check(ping.success && ping.data.username === username, `ping: ${JSON.stringify(ping)}`);
  });

  await step('password page', async () => {
    const res = await page.goto(base + '/user/password', { waitUntil: 'networkidle' });
    check(res.status() === 200, `status ${res.status()}`);
    await page.fill('#qdOldPassword', password);
    await page.fill('#qdNewPassword', '密码');
    await page.fill('#qdNewPassword2', '密码');
    await Promise.all([page.waitForNavigation(), page.click('#qdPasswordForm button[type=submit]')]);
    check((await page.textContent('.alert-danger')).includes('at least 6 characters'), 'short password not refused');
    await shot(page, 'password-en-desktop');
    page.report();
  });

  await step('logout', async () => {
    await page.goto(base + '/logout', { waitUntil: 'networkidle' });
    check(new URL(page.url()).pathname === '/', `after logout: ${page.url()}`);
    const cookies = await context.cookies(base);
    check(!cookies.some((c) => c.name === 'qd_token'), 'login cookie left');
  });
  // Repeated failures for one name: the form then says when to try again,
  // without checking the password.
  await step('login throttled', async () => {
    await page.goto(base + '/login', { waitUntil: 'networkidle' });
    let text = '';
    for (let i = 0; i < 6 && !text.includes('Too many failed logins'); i++) {
      const before = await page.inputValue('#qdCaptchaKey');
      await page.fill('#qdLoginUser', 'throttle_probe');
      await page.fill('#qdLoginPassword', `wrong-pass-${i}`);
      await page.fill('#qdCaptchaAnswer', await solveCaptcha(page));
      await page.click('#qdLoginSubmit');
      await page.waitForFunction((k) => {
        const v = document.getElementById('qdCaptchaKey').value;
        return v !== '' && v !== k;
      }, before);
      text = await page.textContent('#qdLoginError');
    }
    check(text.includes('Too many failed logins. Please try again in 1 min'), `after six failures: ${text}`);
    await solveCaptcha(page);
    await shot(page, 'login-throttled-en-desktop');
  });
  await context.close();

  // The look of both forms in Chinese and on a phone.
  for (const vp of [{ name: 'desktop', width: 1280, height: 860 }, { name: 'mobile', width: 390, height: 844 }]) {
    for (const lang of ['en', 'zh-cn']) {
      await step(`look ${lang} ${vp.name}`, async () => {
        const ctx = await browser.newContext({ viewport: { width: vp.width, height: vp.height } });
        await ctx.addCookies([{ name: 'ov_locale', value: lang, url: base }]);
        const p = await newPage(ctx);
        for (const path of ['/login', '/register']) {
          await p.goto(base + path, { waitUntil: 'networkidle' });
          await solveCaptcha(p);
          for (const sel of ['.qd-header', '.qd-auth .qd-card', '.qd-captcha-img', '.qd-footer']) {
            check(await p.locator(sel).first().isVisible(), `${path}: ${sel} is not visible`);
          }
          await noSideScroll(p, path);
          if (lang !== 'en' || vp.name !== 'desktop') await shot(p, `${path.slice(1)}-${lang}-${vp.name}`);
        }
        // The throttled login's message, as the form without script shows it.
        await p.goto(base + '/login?err=throttled&wait=15', { waitUntil: 'networkidle' });
        await solveCaptcha(p);
        const notice = await p.textContent('.alert-danger');
        check(notice.includes(lang === 'en' ? 'try again in 15 min' : '15 分钟后再试'), `throttled notice: ${notice}`);
        await shot(p, `login-throttled-${lang}-${vp.name}`);
        p.report();
        await ctx.close();
      });
    }
  }
} finally {
  await browser.close();
}
console.log(failures() === 0 ? 'register and login: all checks passed' : `register and login: ${failures()} failed`);
process.exit(failures() === 0 ? 0 : 1);
