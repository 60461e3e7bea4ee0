// A visitor's place in the agent console: visitors reach the server through
// a trusted proxy that names their address in X-Forwarded-For; the server
// places each address with the installed xdb files, and the console's
// visitor panel shows the place, for each language of the run.
//
//   node tests/browser/ip_geo.mjs <fixture.json> <result.json>
//
// The fixture (written by tests/startup/ip_geo_browser_test.cpp):
//   { "base", "pageDir", "pagePort", "login": { "token", "uid", "uname" },
//     "runs": [ { "page", "site", "lang", "ip", "place", "location" } ] }
// `place` is the label the panel must show and `location` the caption of
// its row in the run's language. Screenshots of the console at desktop and
// phone widths go to $QUENDAL_SCREENSHOTS.
import { check, saveShot, watchedPage, readFixture, ownerContext, serveShopPages, runAndExit, openWidget,
         visitorSays } from './browser.mjs';
import { writeFile } from 'node:fs/promises';

const { fx, resultPath, base, serverHost } = await readFixture('ip_geo.mjs');
const WAIT = 15000;

async function placeShown(browser, run) {
  // The visitor, behind the proxy.
  const visitorContext = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  // The proxy's header on every request to the server (added below the
  // page, so the widget's cross-origin calls stay as they are).
  await visitorContext.route(`${base}/**`, (route) =>
    route.continue({ headers: { ...route.request().headers(), 'x-forwarded-for': run.ip } }));
  const visitor = await visitorContext.newPage();
  const errors = [];
  visitor.on('pageerror', (e) => errors.push(`visitor page: ${e.message}`));
  await openWidget(visitor, `http://127.0.0.1:${fx.pagePort}/${run.page}.html`);
  const text = run.lang === 'en' ? 'Hello, where do you ship from?' : '你好，从哪里发货？';
  await visitorSays(visitor, text);

  // The owner opens the chat; the panel shows where the visitor is.
  const agentContext = await ownerContext(browser, base, fx.login);
  const agent = await watchedPage(agentContext, new Set([serverHost]));
  await agent.goto(`${base}/agent?lang=${run.lang}`, { waitUntil: 'load' });
  const queued = agent.locator('#qdAgentQueued .qd-ag-item', { hasText: run.site }).first();
  await queued.waitFor({ timeout: WAIT });
  await queued.locator('button').click();
  const panel = agent.locator('#qdAgentVisitorBody');
  await panel.getByText(run.place, { exact: true }).waitFor({ timeout: WAIT });
  const body = await panel.innerText();
  check(body.includes(run.location), `the panel has no "${run.location}" row: ${JSON.stringify(body)}`);
  await saveShot(agent, `ip-geo-console-${run.lang}`);
  await agent.setViewportSize({ width: 390, height: 844 });
  await agent.waitForTimeout(200);
  await saveShot(agent, `ip-geo-console-${run.lang}-phone`);

  agent.report();
  check(errors.length === 0, errors.join('; '));
  await visitorContext.close();
  await agentContext.close();
  return { page: run.page, shown: run.place };
}

const shop = await serveShopPages(fx.pageDir, fx.pagePort);
await runAndExit(shop, async (browser) => {
  const results = [];
  for (const run of fx.runs) results.push(await placeShown(browser, run));
  await writeFile(resultPath, JSON.stringify({ runs: results }, null, 2));
});
