// Registration and login in a real browser against a running server: the
// captcha image is read back from its pixels (the glyphs are a fixed 5 x 7
// bitmap font drawn at four times its size), the forms are filled and sent,
// and every page is photographed.
//
//   node tests/browser/register_login.mjs http://127.0.0.1:8020 <user name>
//
// Fails (exit 1) when a step does not end where it should, a page loads
// anything from outside the server or leaves an asset unloaded, or a script
// fails. Screenshots go to $QUENDAL_SCREENSHOTS (build/screenshots).
import { launch, check, saveShot, stepRunner, watchedPage } from './browser.mjs';

const base = (process.argv[2] || process.env.QUENDAL_BASE_URL || '').replace(/\/+$/, '');
const username = process.argv[3] || 'browser_owner';
if (!base) {
  console.error('usage: node register_login.mjs <base URL> [user name]');
  process.exit(2);
}
const host = new URL(base).host;
const email = `${username}@Example.com`;
const password = 'browser-pass-7';

// The captcha font: 7 rows of 5 cells per character, top row first.
const FONT = {
  '2': '11111 00001 00001 11111 10000 10000 11111', '3': '11111 00001 00001 01111 00001 00001 11111',
  '4': '10001 10001 10001 11111 00001 00001 00001', '5': '11111 10000 10000 11111 00001 00001 11111',
  '6': '11111 10000 10000 11111 10001 10001 11111', '7': '11111 00001 00001 00010 00100 00100 00100',
  '8': '11111 10001 10001 11111 10001 10001 11111', '9': '11111 10001 10001 11111 00001 00001 11111',
  A: '01110 10001 10001 11111 10001 10001 10001', B: '11110 10001 10001 11110 10001 10001 11110',
  C: '01111 10000 10000 10000 10000 10000 01111', D: '11110 10001 10001 10001 10001 10001 11110',
  E: '11111 10000 10000 11110 10000 10000 11111', F: '11111 10000 10000 11110 10000 10000 10000',
  G: '01111 10000 10000 10111 10001 10001 01111', H: '10001 10001 10001 11111 10001 10001 10001',
  J: '00111 00001 00001 00001 00001 10001 01110', K: '10001 10010 10100 11000 10100 10010 10001',
  M: '10001 11011 10101 10001 10001 10001 10001', N: '10001 11001 10101 10011 10001 10001 10001',
  P: '11110 10001 10001 11110 10000 10000 10000', Q: '01110 10001 10001 10001 10101 10010 01101',
  R: '11110 10001 10001 11110 10100 10010 10001', S: '01111 10000 10000 01110 00001 00001 11110',
  T: '11111 00100 00100 00100 00100 00100 00100', U: '10001 10001 10001 10001 10001 10001 01110',
  V: '10001 10001 10001 10001 10001 01010 00100', W: '10001 10001 10001 10001 10101 11011 10001',
  X: '10001 10001 01010 00100 01010 10001 10001', Y: '10001 10001 01010 00100 00100 00100 00100',
  Z: '11111 00001 00010 00100 01000 10000 11111',
};

// Reads the code of the captcha shown in the page. Glyph cells are opaque and
// dark; the background is light and the noise translucent, so a 4 x 4 block
// is ink when all of it is opaque and dark.
async function solveCaptcha(page) {
  await page.waitForFunction(() => {
    const img = document.getElementById('qdCaptchaImage');
    return document.getElementById('qdCaptchaKey').value !== '' && img.complete && img.naturalHeight === 48;
  });
  const pixels = await page.evaluate(() => {
    const img = document.getElementById('qdCaptchaImage');
    const canvas = document.createElement('canvas');
    canvas.width = img.naturalWidth;
    canvas.height = img.naturalHeight;
    const ctx = canvas.getContext('2d');
    ctx.drawImage(img, 0, 0);
    return { width: canvas.width, data: Array.from(ctx.getImageData(0, 0, canvas.width, canvas.height).data) };
  });
  const { width, data } = pixels;
  const ink = (x, y) => {
    const i = (y * width + x) * 4;
    const [r, g, b, a] = [data[i], data[i + 1], data[i + 2], data[i + 3]];
    return a === 255 && Math.floor((3 * r + 6 * g + b) / 10) <= 180;
  };
  const block = (x, y) => {
    for (let dy = 0; dy < 4; dy++) for (let dx = 0; dx < 4; dx++) if (!ink(x + dx, y + dy)) return false;
    return true;
  };
  const length = { 120: 4, 144: 5, 170: 6 }[width];
  check(length, `captcha width ${width}`);
  const x0 = Math.trunc((width + 6 - 26 * length) / 2);
  let code = '';
  for (let i = 0; i < length; i++) {
    const found = [];
    for (let jitter = -2; jitter <= 2; jitter++) {
      const rows = [];
      for (let r = 0; r < 7; r++) {
        let row = '';
        for (let c = 0; c < 5; c++) row += block(x0 + 26 * i + 4 * c, 10 + jitter + 4 * r) ? '1' : '0';
        rows.push(row);
      }
      const glyph = rows.join(' ');
      for (const [ch, rowsOf] of Object.entries(FONT)) if (rowsOf === glyph) found.push(ch);
    }
    check(found.length > 0, `captcha character ${i} not recognised`);
    code += found[0];
  }
  return code;
}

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
    await Promise.all([page.waitForURL((u) => u.pathname === '/user'), page.click('#qdLoginSubmit')]);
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
          const overflow = await p.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
          check(overflow <= 1, `${path}: the page is ${overflow}px wider than the window`);
          if (lang !== 'en' || vp.name !== 'desktop') await shot(p, `${path.slice(1)}-${lang}-${vp.name}`);
        }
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
