// The agent console and the chat widget together in a real browser: a visitor
// on a shop page of another origin and the site owner logged in at /agent, in
// two browser contexts, for each language of the run.
//
//   node tests/browser/agent_console.mjs <fixture.json> <result.json>
//
// The fixture (written by tests/startup/agent_console_browser_test.cpp):
//   { "base": server URL, "pageDir": dir of "<page>.html" shop pages, "pagePort": port for them,
//     "login": { "token", "uid", "uname" }, "runs": [ { "page", "lang", "canned": { "shortcut", "content" },
//     "via": "shortcut" | "picker", "accept": true | false } ] }
//
// Each run: the visitor writes; the chat shows up in the console's queue; the
// owner opens it, accepts (or answers straight away, which takes it too), and
// answers with a canned reply; the answer and the agent-joined notice show in
// the widget. Then the console's socket loses the frames of the visitor's next
// message and drops; it comes back, catches up from the HTTP API, joins the
// session again, and the chat goes on both ways. The texts sent are written to
// <result.json> for the caller to find in the database; how long the live
// steps took is logged. Screenshots go to $QUENDAL_SCREENSHOTS.
//
// Fails (exit 1) when a step does not happen, a page throws, or the console
// loads anything from outside the server.
import { check, saveShot, watchedPage, readFixture, ownerContext, serveShopPages, runAndExit, until, openWidget,
         visitorSays } from './browser.mjs';
import { writeFile } from 'node:fs/promises';

const { fx, resultPath, base, serverHost } = await readFixture('agent_console.mjs');
const WAIT = 15000; // the longest wait for one live step

const since = (t0) => `${Date.now() - t0} ms`;

// The console's socket passes through here: every link to the server is kept,
// frames from the page are recorded, and frames from the server can be held
// back (muted) to stand for frames lost while the network falters.
async function routeAgentSocket(context) {
  const links = [];
  await context.routeWebSocket(/\/ws\/agent$/, (ws) => {
    const server = ws.connectToServer();
    const link = { ws, server, muted: false, sent: [] };
    ws.onMessage((m) => {
      try { link.sent.push(JSON.parse(String(m))); } catch { link.sent.push(String(m)); }
      server.send(m);
    });
    server.onMessage((m) => { if (!link.muted) ws.send(m); });
    links.push(link);
  });
  return links;
}

// The visitor in a context of its own, on the run's shop page with the
// widget open.
async function openVisitor(browser, run) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(`visitor page: ${e.message}`));
  await openWidget(page, `http://127.0.0.1:${fx.pagePort}/${run.page}.html`);
  return { context, page, errors };
}

async function widgetShows(visitor, text) {
  await visitor.page.locator('quendal-widget .row:not(.me) .bubble', { hasText: text }).first().waitFor({ timeout: WAIT });
}

const connState = (page) => page.locator('#qdAgentConn').getAttribute('data-state');
async function waitConn(page, state) {
  await page.waitForFunction((s) => document.getElementById('qdAgentConn').getAttribute('data-state') === s, state,
                             { timeout: WAIT });
}

// Puts a canned reply into the reply box, by its shortcut or through the picker.
async function insertCanned(page, run) {
  const input = page.locator('#qdAgentInput');
  await input.click();
  if (run.via === 'shortcut') {
    await input.pressSequentially(`/${run.canned.shortcut}`);
    const offer = page.locator('#qdAgentCanned[data-mode="slash"] .qd-ag-canned-item.is-active');
    await offer.waitFor({ timeout: WAIT });
    await saveShot(page, `agent-console-${run.page}-shortcut`);
    check((await offer.textContent()).includes(`/${run.canned.shortcut}`), 'the offered reply is not the one of the shortcut');
    await input.press('Enter');
  } else {
    await page.click('#qdAgentCannedBtn');
    const item = page.locator('#qdAgentCanned[data-mode="picker"] .qd-ag-canned-item', { hasText: run.canned.content });
    await item.waitFor({ timeout: WAIT });
    await saveShot(page, `agent-console-${run.page}-canned`);
    await item.click();
  }
  await page.locator('#qdAgentCanned').waitFor({ state: 'hidden' });
  check((await input.inputValue()) === run.canned.content, `reply box holds ${JSON.stringify(await input.inputValue())}`);
}

async function agentSays(agent, text) {
  const input = agent.locator('#qdAgentInput');
  if ((await input.inputValue()) !== text) await input.fill(text);
  await input.press('Enter');
  await agent.locator('.qd-ag-msg.is-me .qd-ag-bubble', { hasText: text }).waitFor({ timeout: WAIT });
  check((await input.inputValue()) === '', 'the reply box is not cleared after sending');
}

async function runChat(browser, run) {
  const said = { page: run.page, visitor: [], agent: [] };

  // The owner at the console, in the run's language.
  const agentContext = await ownerContext(browser, base, fx.login);
  const links = await routeAgentSocket(agentContext);
  const agent = await watchedPage(agentContext, new Set([serverHost]));
  await agent.goto(`${base}/agent?lang=${run.lang}`, { waitUntil: 'load' });
  await waitConn(agent, 'online');
  const baseTitle = await agent.title();

  // 1. The visitor writes; the chat appears in the queue.
  const visitor = await openVisitor(browser, run);
  const first = run.lang === 'en' ? 'Hi! Does the linen shirt come in navy?' : '你好，亚麻衬衫有藏青色吗？';
  let t0 = await visitorSays(visitor.page, first);
  said.visitor.push(first);
  const queued = agent.locator('#qdAgentQueued .qd-ag-item', { hasText: 'Ada Lovelace' });
  await queued.waitFor({ timeout: WAIT });
  console.log(`${run.page}: queued in the console after ${since(t0)}`);
  await until(async () => (await agent.title()).startsWith('(1) '), 'the title counts the unread message');
  check((await queued.locator('.qd-ag-unread').textContent()).trim() === '1', 'the queued entry has no unread badge of 1');

  // 2. The owner opens it: the message, the visitor panel, the Accept button.
  await queued.locator('button').click();
  await agent.locator('.qd-ag-msg.is-visitor .qd-ag-bubble', { hasText: first }).waitFor({ timeout: WAIT });
  await agent.locator('#qdAgentVisitorBody .qd-ag-vname', { hasText: 'Ada Lovelace' }).waitFor({ timeout: WAIT });
  check(await agent.locator('#qdAgentVisitorBody .qd-ag-verified').isVisible(), 'the verified badge is missing');
  check((await agent.locator('#qdAgentChatStatus').getAttribute('data-status')) === 'queued', 'the chat is not shown as waiting');
  check(await agent.locator('#qdAgentAccept').isVisible(), 'a waiting chat shows no Accept button');
  await saveShot(agent, `agent-console-${run.page}-queued`);
  await until(() => links[0].sent.some((f) => f.type === 'session.join' && f.payload.session_id > 0), 'session.join sent');
  await until(async () => (await agent.title()) === baseTitle, 'the title drops the count of the chat being read');

  // 3. Accepting (or the first answer) takes the chat; the notice shows on both sides.
  if (run.accept) {
    await agent.click('#qdAgentAccept');
    await agent.locator('#qdAgentChatStatus[data-status="active"]').waitFor({ timeout: WAIT });
    // A refusal is shown where the reply is written, and the text stays.
    const input = agent.locator('#qdAgentInput');
    await input.fill('<b></b>');
    await input.press('Enter');
    await agent.locator('#qdAgentSendError:not([hidden])', { hasText: '不支持 HTML 标签' }).waitFor({ timeout: WAIT });
    check((await input.inputValue()) === '<b></b>', 'a refused text is not kept in the reply box');
    await input.fill('');
  }
  await insertCanned(agent, run);
  t0 = Date.now();
  await agentSays(agent, run.canned.content);
  said.agent.push(run.canned.content);
  await agent.locator('#qdAgentChatStatus[data-status="active"]').waitFor({ timeout: WAIT });
  await agent.locator('#qdAgentMine .qd-ag-item.is-active').waitFor({ timeout: WAIT });
  const notice = agent.locator('.qd-ag-msg.is-system .qd-ag-notice').first();
  await notice.waitFor({ timeout: WAIT });
  const noticeText = (await notice.textContent()).trim();
  check(noticeText !== '' && !noticeText.startsWith('handlers.'), `agent-joined notice ${JSON.stringify(noticeText)}`);
  await widgetShows(visitor, run.canned.content);
  await widgetShows(visitor, noticeText);
  console.log(`${run.page}: answer and notice in the widget after ${since(t0)}`);
  const shown = await visitor.page.locator('quendal-widget .row:not(.me) .bubble').allTextContents();
  const at = (text) => shown.findIndex((t) => t.includes(text));
  check(at(noticeText) >= 0 && at(noticeText) < at(run.canned.content),
        `the agent-joined notice comes before the answer in the widget: ${JSON.stringify(shown)}`);

  const more = run.lang === 'en' ? 'And what sizes do you have?' : '有哪些尺码？';
  t0 = await visitorSays(visitor.page, more);
  said.visitor.push(more);
  await agent.locator('.qd-ag-msg.is-visitor .qd-ag-bubble', { hasText: more }).waitFor({ timeout: WAIT });
  console.log(`${run.page}: visitor's next message in the console after ${since(t0)}`);
  const sizes = run.lang === 'en' ? 'From XS to XXL, all in navy too.' : '从 XS 到 XXL，藏青色都有。';
  await agentSays(agent, sizes);
  said.agent.push(sizes);
  await widgetShows(visitor, sizes);
  await agent.waitForTimeout(300);
  await saveShot(agent, `agent-console-${run.page}`);
  await saveShot(visitor.page, `agent-widget-${run.page}`, { fullPage: false });

  // 4. The socket falters: the frames of the visitor's next message are lost,
  // then the connection drops and comes back.
  const lost = run.lang === 'en' ? 'Hello? Are you still there?' : '请问还在吗？';
  links[0].muted = true;
  await visitorSays(visitor.page, lost);
  said.visitor.push(lost);
  check((await agent.locator('.qd-ag-msg.is-visitor .qd-ag-bubble', { hasText: lost }).count()) === 0,
        'a message whose frames were lost is shown before any reconnection');
  await links[0].ws.close({ code: 4000, reason: 'network gone' });
  await waitConn(agent, 'offline');
  await saveShot(agent, `agent-console-${run.page}-offline`);
  t0 = Date.now();
  await waitConn(agent, 'online');
  check(links.length === 2, `${links.length} socket connections instead of 2`);
  await agent.locator('.qd-ag-msg.is-visitor .qd-ag-bubble', { hasText: lost }).waitFor({ timeout: WAIT });
  console.log(`${run.page}: reconnected and caught up after ${since(t0)}`);
  await until(() => links[1].sent.some((f) => f.type === 'session.join'), 'session.join sent again after reconnecting');

  const back = run.lang === 'en' ? 'Still here, sorry for the wait!' : '在的，抱歉久等了！';
  await agentSays(agent, back);
  said.agent.push(back);
  await widgetShows(visitor, back);
  const last = run.lang === 'en' ? 'Great, I will take a navy M.' : '好的，我要一件藏青色 M 码。';
  await visitorSays(visitor.page, last);
  said.visitor.push(last);
  await agent.locator('.qd-ag-msg.is-visitor .qd-ag-bubble', { hasText: last }).waitFor({ timeout: WAIT });
  check((await connState(agent)) === 'online', 'the console is not online at the end');

  // The console on a phone: the conversation with the visitor panel below.
  if (run.phone) {
    await agent.setViewportSize({ width: 390, height: 844 });
    await agent.waitForTimeout(200);
    await saveShot(agent, `agent-console-${run.page}-phone`);
    await agent.click('#qdAgentBack');
    await agent.locator('#qdAgentMine').waitFor({ state: 'visible' });
    await saveShot(agent, `agent-console-${run.page}-phone-lists`);
    await agent.setViewportSize({ width: 1440, height: 900 });
  }

  agent.report();
  check(visitor.errors.length === 0, visitor.errors.join('; '));
  await visitor.context.close();
  await agentContext.close();
  return said;
}

const shop = await serveShopPages(fx.pageDir, fx.pagePort);
await runAndExit(shop, async (browser) => {
  const results = [];
  for (const run of fx.runs) results.push(await runChat(browser, run));
  await writeFile(resultPath, JSON.stringify({ runs: results }, null, 2));
});
