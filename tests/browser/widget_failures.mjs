// The chat widget when it cannot reach an agent, in headless Chromium.
//
//   node tests/browser/widget_failures.mjs <fixture.json> <result.json>
//
// The fixture (written by tests/startup/widget_failures_browser_test.cpp):
//   { "base", "pageDir", "pagePort", "refusedPage", "refusedKey", "openPage" }
//
// 1. A site whose allowed domains do not take the page's origin: on the
//    server's preview page the visitor is told so in words and the reply box
//    rests; on a shop of another origin a message is marked not sent with
//    the reason the widget can know. Nothing is left pending.
// 2. A chat whose server goes away: the message typed meanwhile is marked
//    not sent within a few seconds (never left pending), and once the server
//    is back a tap on it sends it, stored once. The result file lists the
//    texts the widget showed as stored, for the caller to find in the
//    database.
import { check, openWidget, readFixture, runAndExit, saveShot, serveShopPages, until, visitorSays } from './browser.mjs';
import { writeFile } from 'node:fs/promises';

const { fx, resultPath, base } = await readFixture('widget_failures.mjs');
const WAIT = 20000;
const REFUSED = 'Chat is not available on this website';
const UNREACHABLE = "Can't reach the chat service";

const widget = (page, sel, options) => page.locator(`quendal-widget ${sel}`, options);

// The server's own preview page reads the refusal; on a shop of another
// origin the refusal carries no cross-origin grant, so the browser hides it
// and the widget can only tell that the service does not answer.
async function refusedDomain(browser) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  await openWidget(page, `${base}/static/widget/demo.html?site=${fx.refusedKey}`);
  const said = async () => (await widget(page, '.notice').allTextContents()).some((t) => t.includes(REFUSED));
  await until(said, 'the refusal is said in the conversation').catch(async (e) => {
    const shown = await page.evaluate(() => document.querySelector('quendal-widget').shadowRoot.querySelector('.qd').innerText);
    throw new Error(`${e.message}; the widget shows ${JSON.stringify(shown.slice(0, 400))}`);
  });
  const head = await widget(page, '.head').innerText();
  check(head.includes(REFUSED) && !head.includes('domain not allowed'), `the head says ${JSON.stringify(head)}`);
  check(await widget(page, 'textarea').isDisabled(), 'the reply box takes text on a refused page');
  check((await widget(page, '.row.me').count()) === 0, 'a message is shown on a refused page');
  await saveShot(page, 'widget-refused-domain', { fullPage: false });

  const shop = await context.newPage();
  await openWidget(shop, `http://127.0.0.1:${fx.pagePort}/${fx.refusedPage}.html`);
  await widget(shop, 'textarea').fill('Anyone there?');
  await widget(shop, 'textarea').press('Enter');
  await until(async () => (await widget(shop, '.row.me.failed .err').count()) === 1, 'the unsent message is marked', WAIT);
  check((await widget(shop, '.row.me.pending').count()) === 0, 'a message stays pending on a refused shop');
  await until(async () => (await widget(shop, '.notice').allTextContents()).some((t) => t.includes(UNREACHABLE)),
              'the refused shop says the service cannot be reached');
  await saveShot(shop, 'widget-refused-shop', { fullPage: false });
  await context.close();
}

async function serverGone(browser) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const net = { down: false, sockets: [] };
  await context.routeWebSocket(/\/ws\/visitor/, (ws) => {
    if (net.down) return ws.close({ code: 1006 });
    const server = ws.connectToServer();
    net.sockets.push(ws);
    ws.onMessage((m) => server.send(m));
    server.onMessage((m) => ws.send(m));
  });
  await context.route(`${base}/api/**`, (route) => (net.down ? route.abort('connectionrefused') : route.continue()));
  const page = await context.newPage();
  await openWidget(page, `http://127.0.0.1:${fx.pagePort}/${fx.openPage}.html`);
  const stored = [];
  const first = 'Is this shirt available in size L?';
  await visitorSays(page, first);
  stored.push(first);

  // The server goes away: its sockets close and its address answers nothing.
  net.down = true;
  for (const ws of net.sockets) await ws.close({ code: 1006 }).catch(() => {});
  net.sockets = [];
  const second = 'Hello? Are you still there?';
  await widget(page, 'textarea').fill(second);
  await widget(page, 'textarea').press('Enter');
  await until(async () => (await widget(page, '.row.me.failed .err').count()) === 1, 'the unsent message is marked', WAIT);
  check((await widget(page, '.row.me.pending').count()) === 0, 'a message stays pending while the server is gone');
  await until(async () => (await widget(page, '.notice').allTextContents()).some((t) => t.includes(UNREACHABLE)),
              'the widget says the service cannot be reached');
  await saveShot(page, 'widget-server-gone', { fullPage: false });

  // The server is back: a tap on the mark sends it, once.
  net.down = false;
  await widget(page, '.row.me.failed .err').click();
  await widget(page, '.row.me:not(.pending):not(.failed) .bubble', { hasText: second }).waitFor({ timeout: WAIT });
  stored.push(second);
  check((await widget(page, '.row.me .bubble', { hasText: second }).count()) === 1, 'the retried message shows twice');
  check((await widget(page, '.err').count()) === 0, 'a not-sent mark stays after the retry');
  await saveShot(page, 'widget-server-back', { fullPage: false });
  await context.close();
  return stored;
}

const shop = await serveShopPages(fx.pageDir, fx.pagePort);
await runAndExit(shop, async (browser) => {
  await refusedDomain(browser);
  const stored = await serverGone(browser);
  await writeFile(resultPath, JSON.stringify({ stored }));
});
