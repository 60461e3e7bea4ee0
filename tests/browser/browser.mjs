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

// A full-page screenshot saved as <screenshot dir>/<name>.png.
export async function saveShot(page, name) {
  const file = join(screenshotDir(), `${name}.png`);
  await page.screenshot({ path: file, fullPage: true });
  console.log(`ok ${name} -> ${file}`);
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

// Runs `body(browser)` in a fresh browser, then closes it and `shop`; exits
// the process with 0, or 1 when body threw (its stack printed).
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
    shop.close();
  }
  process.exit(failed ? 1 : 0);
}
