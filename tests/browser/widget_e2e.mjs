// The chat widget in a real browser, embedded in a shop page of another
// origin: the page is served here on its own port, the widget talks to the
// server across origins.
//
//   node tests/browser/widget_e2e.mjs <server URL> <page dir> <page port> <handshake dir> <page>...
//
// <page dir> holds the shop pages (each "<name>.html" carries the embed code);
// for every <page> named the script opens the page, photographs the closed
// widget, opens it, sends a message, writes "<name>.sent" (the message text)
// into the handshake dir and waits for "<name>.reply" there (the text of an
// agent's answer that the caller has put into the chat), then waits for that
// answer to show in the widget and photographs the open widget.
//
// Fails (exit 1) when a step does not happen, the page throws, or the API's
// cross-origin answers are not as the widget needs them. Screenshots go to
// $QUENDAL_SCREENSHOTS (build/screenshots).
import { launch, screenshotDir, check } from './browser.mjs';
import { createServer } from 'node:http';
import { readFile, writeFile, rename, access } from 'node:fs/promises';
import { join, basename } from 'node:path';

const [base0, pageDir, pagePort, handshakeDir, ...pages] = process.argv.slice(2);
if (!base0 || !pageDir || !pagePort || !handshakeDir || pages.length === 0) {
  console.error('usage: node widget_e2e.mjs <server URL> <page dir> <page port> <handshake dir> <page>...');
  process.exit(2);
}
const base = base0.replace(/\/+$/, '');
const outDir = screenshotDir();
const POLL_WAIT_MS = 10000; // the open widget polls every 3 s
const REPLY_WAIT_MS = 60000;

// The shop: static pages from pageDir, nothing else.
function serveShop() {
  const server = createServer(async (req, res) => {
    const name = basename(new URL(req.url, 'http://shop').pathname);
    if (!name.endsWith('.html')) {
      res.writeHead(404).end();
      return;
    }
    try {
      const body = await readFile(join(pageDir, name));
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' }).end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(Number(pagePort), '127.0.0.1', () => resolve(server));
  });
}

async function waitForFile(path, timeoutMs) {
  const until = Date.now() + timeoutMs;
  for (;;) {
    try {
      await access(path);
      return (await readFile(path, 'utf8')).trim();
    } catch {}
    check(Date.now() < until, `no ${path} within ${timeoutMs} ms`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// What a cross-origin fetch of the page sees of an API answer: the status and
// message when readable, "unreadable" when the browser withholds it.
async function apiFromPage(page, path, body) {
  return page.evaluate(async ({ url, body }) => {
    try {
      const r = await fetch(url, { method: 'POST', headers: { 'Content-Type': 'application/json' },
                                   body: JSON.stringify(body), credentials: 'omit', mode: 'cors' });
      const j = await r.json();
      return { status: r.status, message: j.message || '' };
    } catch (e) {
      return { status: 'unreadable' };
    }
  }, { url: `${base}/api/widget/${path}`, body });
}

async function runPage(browser, name) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(`page error: ${e.message}`));
  page.on('console', (m) => { if (m.type() === 'warning' && /quendal/i.test(m.text())) errors.push(`widget: ${m.text()}`); });

  const url = `http://127.0.0.1:${pagePort}/${name}.html`;
  await page.goto(url, { waitUntil: 'load' });
  const launcher = page.locator('quendal-widget .launcher');
  await launcher.waitFor({ state: 'visible', timeout: 20000 });
  const siteKey = await page.evaluate(() => window.QuendalSettings && window.QuendalSettings.siteKey);
  check(/^sk_quendal_/.test(siteKey || ''), `${name}: loader gave no site key`);
  // The widget has met the server once it shows the agents' state.
  await page.waitForFunction(() => {
    const s = document.querySelector('quendal-widget').shadowRoot.querySelector('.status span:last-child');
    return s && s.textContent !== '' && !/Connecting|正在连接/.test(s.textContent);
  }, null, { timeout: 20000 });
  await page.waitForTimeout(400);
  await page.screenshot({ path: join(outDir, `widget-${name}-closed.png`) });

  await launcher.click();
  const panel = page.locator('quendal-widget .panel');
  await panel.waitFor({ state: 'visible' });
  const input = page.locator('quendal-widget textarea');
  const text = `Hello from the ${name} shop page, 你好 ${Date.now()}`;
  await input.fill(text);
  await input.press('Enter');
  const mine = page.locator('quendal-widget .row.me:not(.pending) .bubble', { hasText: text });
  await mine.waitFor({ timeout: 15000 });
  const sent = join(handshakeDir, `${name}.sent`);
  await writeFile(`${sent}.tmp`, text);
  await rename(`${sent}.tmp`, sent);

  const reply = await waitForFile(join(handshakeDir, `${name}.reply`), REPLY_WAIT_MS);
  const theirs = page.locator('quendal-widget .row:not(.me) .bubble', { hasText: reply });
  await theirs.waitFor({ timeout: POLL_WAIT_MS });
  await page.waitForTimeout(400);
  await page.screenshot({ path: join(outDir, `widget-${name}-open.png`) });

  // Past the site and origin checks, refusals reach the widget (it starts
  // over on "visitor not found"); before them the browser withholds them.
  const unknownVisitor = await apiFromPage(page, 'messages', { site_key: siteKey, visitor_token: 'no-such-visitor' });
  check(unknownVisitor.status === 404 && unknownVisitor.message === 'visitor not found',
        `${name}: unknown visitor answer ${JSON.stringify(unknownVisitor)}`);
  const unknownSite = await apiFromPage(page, 'init', { site_key: 'sk_quendal_000000000000000000000000' });
  check(unknownSite.status === 'unreadable', `${name}: unknown site answer ${JSON.stringify(unknownSite)}`);

  check(errors.length === 0, `${name}: ${errors.join('; ')}`);
  await context.close();
  console.log(`${name}: sent "${text}", got "${reply}"`);
}

const shop = await serveShop();
let browser;
let failed = false;
try {
  browser = await launch();
  for (const name of pages) await runPage(browser, name);
} catch (e) {
  console.error(e && e.stack ? e.stack : String(e));
  failed = true;
} finally {
  if (browser) await browser.close().catch(() => {});
  shop.close();
}
process.exit(failed ? 1 : 0);
