// Shared helpers for the browser tests: Debian's Chromium driven through
// playwright-core (which downloads no browser of its own).
import { chromium } from 'playwright-core';
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { basename, join } from 'node:path';
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';

export function chromiumPath() {
  if (process.env.QUENDAL_CHROMIUM) return process.env.QUENDAL_CHROMIUM;
  for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
    try {
      return execFileSync('which', [name], { encoding: 'utf8' }).trim();
    } catch {}
  }
  throw new Error('no chromium on PATH (set QUENDAL_CHROMIUM)');
}

export async function launch() {
  return chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
  });
}

export function screenshotDir() {
  const dir = process.env.QUENDAL_SCREENSHOTS || 'build/screenshots';
  mkdirSync(dir, { recursive: true });
  return dir;
}

export function check(condition, message) {
  if (!condition) throw new Error(message);
}

// A new page of `context` that refuses and records every request to a host
// outside `hosts` (a Set of host:port), and records stylesheets, scripts and
// images that fail to load and script errors. page.watch holds the three
// lists; page.report() throws when any of them is not empty.
export async function watchedPage(context, hosts) {
  const watch = { outside: [], broken: [], errors: [] };
  await context.route('**/*', (route) => {
    const url = new URL(route.request().url());
    if (url.protocol !== 'data:' && !hosts.has(url.host)) {
      watch.outside.push(url.href);
      return route.abort();
    }
    return route.continue();
  });
  const page = await context.newPage();
  page.on('response', (res) => {
    const type = res.request().resourceType();
    if ((type === 'stylesheet' || type === 'script' || type === 'image') && res.status() >= 400) {
      watch.broken.push(`${res.status()} ${res.url()}`);
    }
  });
  page.on('pageerror', (e) => watch.errors.push(String(e)));
  page.watch = watch;
  page.report = () => {
    if (watch.outside.length) throw new Error(`requests outside the server: ${watch.outside.join(', ')}`);
    if (watch.broken.length) throw new Error(`assets not loaded: ${watch.broken.join(', ')}`);
    if (watch.errors.length) throw new Error(`script errors: ${watch.errors.join('; ')}`);
  };
  return page;
}

// Named steps that go on after a failure: step(name, fn) logs a failing step
// and counts it; failures() gives the count.
export function stepRunner() {
  let failures = 0;
  return {
    async step(name, fn) {
      try {
        await fn();
      } catch (e) {
        failures++;
        console.error(`FAIL ${name}: ${e.message}`);
      }
    },
    failures: () => failures,
  };
}

// A screenshot saved as <screenshot dir>/<name>.png: of the whole page, or
// with fullPage false of what the window shows.
export async function saveShot(page, name, { fullPage = true } = {}) {
  const file = join(screenshotDir(), `${name}.png`);
  await page.screenshot({ path: file, fullPage });
  console.log(`ok ${name} -> ${file}`);
}

// The elements that stick out past the right edge of the window, widest
// first, as "tag#id.class to N px" (the first six).
async function stickingOut(page) {
  return page.evaluate((width) => {
    const out = [];
    for (const el of document.querySelectorAll('body *')) {
      const r = el.getBoundingClientRect();
      if (r.width > 0 && r.right > width + 1) {
        const cls = el.className && typeof el.className === 'string' ? `.${el.className.trim().split(/\s+/).join('.')}` : '';
        out.push({ right: Math.round(r.right), name: el.tagName.toLowerCase() + (el.id ? `#${el.id}` : '') + cls });
      }
    }
    out.sort((a, b) => b.right - a.right);
    return out.slice(0, 6).map((c) => `${c.name} to ${c.right}px`).join(', ');
  }, page.viewportSize().width);
}

// Fails when the page scrolls sideways in its window, naming what sticks out.
// The window is the viewport the page was given: a phone browser lays a page
// that is too wide out wider than the screen and shrinks it, so the page's
// own idea of its width does not tell.
export async function noSideScroll(page, what) {
  const overflow = await page.evaluate((width) => Math.max(document.documentElement.scrollWidth, window.innerWidth) - width,
                                       page.viewportSize().width);
  if (overflow > 1) check(false, `${what}: the page is ${overflow}px wider than the window (${await stickingOut(page)})`);
}

// Fails unless the page has one top heading and every control shown has a
// name a screen reader can say (its text, label, aria-label or title).
export async function namedForScreenReaders(page, what) {
  const { headings, unnamed } = await page.evaluate(() => {
    const shown = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden';
    const textOf = (el) => (el.innerText || el.textContent || '').trim();
    const nameOf = (el) => {
      const label = el.getAttribute('aria-label');
      if (label && label.trim()) return label;
      const by = el.getAttribute('aria-labelledby');
      if (by) return by.split(/\s+/).map((id) => textOf(document.getElementById(id) || document.createElement('i'))).join(' ').trim();
      if (el.labels && el.labels.length) return Array.from(el.labels).map(textOf).join(' ').trim();
      if (['BUTTON', 'A', 'SUMMARY'].includes(el.tagName)) {
        const t = textOf(el) || Array.from(el.querySelectorAll('img[alt]')).map((i) => i.alt).join(' ').trim();
        if (t) return t;
      }
      if (el.tagName === 'INPUT' && ['submit', 'button'].includes(el.type) && el.value) return el.value;
      return (el.getAttribute('title') || '').trim();
    };
    const unnamed = [];
    for (const el of document.querySelectorAll('a[href], button, input:not([type=hidden]), select, textarea, [role=button]')) {
      if (!shown(el) || el.closest('[aria-hidden="true"]')) continue;
      if (!nameOf(el)) unnamed.push(el.outerHTML.slice(0, 120));
    }
    const headings = Array.from(document.querySelectorAll('h1')).filter((h) => !h.closest('[hidden], template, .modal')).length;
    return { headings, unnamed };
  });
  check(headings === 1, `${what}: ${headings} top headings instead of one`);
  check(unnamed.length === 0, `${what}: controls without a name: ${unnamed.join(' | ')}`);
}

// Fails unless the element of `locator` lies inside the window and a tap on
// its middle reaches it (nothing covers it).
export async function reachable(page, locator, what) {
  const box = await locator.boundingBox();
  check(box, `${what}: not shown`);
  const size = page.viewportSize();
  if (box.x < 0 || box.x + box.width > size.width + 1) {
    check(false, `${what}: ${Math.round(box.x)}..${Math.round(box.x + box.width)}px, the window is ${size.width}px wide ` +
          `(${await stickingOut(page)})`);
  }
  const hit = await locator.evaluate((el) => {
    const r = el.getBoundingClientRect();
    const at = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return at === el || el.contains(at);
  });
  check(hit, `${what}: something covers it`);
}

// Waits until fn() holds (it may return a promise; checked every 50 ms);
// fails naming `what` after `timeout` ms.
export async function until(fn, what, timeout = 15000) {
  const end = Date.now() + timeout;
  while (!(await fn())) {
    check(Date.now() < end, `not within ${timeout} ms: ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Loads the shop page at `url` in `page` and opens the widget's panel on it.
export async function openWidget(page, url) {
  await page.goto(url, { waitUntil: 'load' });
  const launcher = page.locator('quendal-widget .launcher');
  await launcher.waitFor({ state: 'visible', timeout: 20000 });
  await launcher.click();
  await page.locator('quendal-widget .panel').waitFor({ state: 'visible' });
}

// Sends `text` from the open widget of `page` (typed, then Enter); resolves,
// once the widget shows it as stored, to the time Enter was pressed.
export async function visitorSays(page, text, timeout = 15000) {
  const input = page.locator('quendal-widget textarea');
  await input.fill(text);
  const sentAt = Date.now();
  await input.press('Enter');
  await page.locator('quendal-widget .row.me:not(.pending) .bubble', { hasText: text }).waitFor({ timeout });
  return sentAt;
}

// A shop on its own origin: serves the "<name>.html" files of `dir` on
// 127.0.0.1:`port`, nothing else. Resolves to the node server (close() it).
export async function serveShopPages(dir, port) {
  const server = createServer(async (req, res) => {
    const name = basename(new URL(req.url, 'http://shop').pathname);
    if (!name.endsWith('.html')) {
      res.writeHead(404).end();
      return;
    }
    try {
      const body = await readFile(join(dir, name));
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' }).end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(Number(port), '127.0.0.1', () => resolve(server));
  });
}

// The arguments of a script run as `node <script> <fixture.json>
// <result.json>`: the fixture (with `base`, the server's URL, and `login`,
// {token, uid, uname}), the result path, the base without a trailing "/"
// and the server's host. Exits with 2 and the usage line when one is missing.
export async function readFixture(script) {
  const [fixturePath, resultPath] = process.argv.slice(2);
  if (!fixturePath || !resultPath) {
    console.error(`usage: node ${script} <fixture.json> <result.json>`);
    process.exit(2);
  }
  const fx = JSON.parse(await readFile(fixturePath, 'utf8'));
  const base = fx.base.replace(/\/+$/, '');
  return { fx, resultPath, base, serverHost: new URL(base).host };
}

// A browser context of the site's owner, logged in with the fixture's login.
export async function ownerContext(browser, base, login, options = {}) {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 }, ...options });
  await context.addCookies([
    { name: 'qd_token', value: login.token, url: base },
    { name: 'qd_uid', value: String(login.uid), url: base },
    { name: 'qd_uname', value: login.uname, url: base },
  ]);
  return context;
}

// Runs `body(browser)` in a fresh browser, then closes it and `shop` (when
// there is one); exits the process with 0, or 1 when body threw (its stack
// printed).
export async function runAndExit(shop, body) {
  let browser;
  let failed = false;
  try {
    browser = await launch();
    await body(browser);
  } catch (e) {
    console.error(e && e.stack ? e.stack : String(e));
    failed = true;
  } finally {
    if (browser) await browser.close().catch(() => {});
    if (shop) shop.close();
  }
  process.exit(failed ? 1 : 0);
}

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

// Reads the code of the captcha shown in the page (#qdCaptchaImage, once
// #qdCaptchaKey is filled): the glyphs are a fixed 5 x 7 bitmap font drawn
// at four times its size. Glyph cells are opaque and dark; the background is
// light and the noise translucent, so a 4 x 4 block is ink when all of it is
// opaque and dark.
export async function solveCaptcha(page) {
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
