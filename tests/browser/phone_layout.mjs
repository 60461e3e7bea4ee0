// Every console page on the two narrowest phones people use: nothing may
// scroll sideways, and the controls a person needs on each page are inside
// the window where a tap reaches them.
//
//   node tests/browser/phone_layout.mjs <fixture.json> <result.json>
//
// The fixture (written by tests/startup/phone_layout_browser_test.cpp):
//   { "base", "pageDir", "pagePort", "page": shop page name, "login": { "token", "uid", "uname" },
//     "consolePages": [ paths of the owner's pages to look at ] }
//
// A visitor on a phone writes from the shop page; the owner, on a phone too,
// finds the chat waiting, opens it (Accept and Send must be reachable), takes
// it and answers, reads the visitor panel; the visitor ends the chat and the
// reply box rests; then the owner goes through the owner's pages and the page of
// one conversation. Screenshots go to $QUENDAL_SCREENSHOTS as phone-<width>-<page>.
import { check, namedForScreenReaders, noSideScroll, reachable, readFixture, ownerContext, serveShopPages, runAndExit, saveShot, openWidget,
         visitorSays, watchedPage } from './browser.mjs';
import { writeFile } from 'node:fs/promises';

const { fx, resultPath, base, serverHost } = await readFixture('phone_layout.mjs');
const WAIT = 15000;
const PHONES = [{ width: 360, height: 740 }, { width: 390, height: 844 }];

// Fails when a box inside the page scrolls sideways (a wide table in a
// scroller hides its last columns off-screen). Code and text areas may.
async function noInnerSideScroll(page, what) {
  const scrollers = await page.evaluate(() => {
    const out = [];
    for (const el of document.querySelectorAll('body *')) {
      if (['PRE', 'TEXTAREA', 'CODE'].includes(el.tagName) || el.closest('pre')) continue;
      const style = getComputedStyle(el);
      if (!['auto', 'scroll'].includes(style.overflowX) || el.getClientRects().length === 0) continue;
      if (el.scrollWidth > el.clientWidth + 1) out.push(`${el.tagName.toLowerCase()}.${String(el.className).trim().split(/\s+/).join('.')} (${el.scrollWidth - el.clientWidth}px)`);
    }
    return out;
  });
  check(scrollers.length === 0, `${what}: scrolls sideways inside: ${scrollers.join(', ')}`);
}

async function visitor(browser, phone, text) {
  const context = await browser.newContext({ viewport: phone, isMobile: true, hasTouch: true });
  const page = await context.newPage();
  await openWidget(page, `http://127.0.0.1:${fx.pagePort}/${fx.page}.html`);
  const panel = await page.locator('quendal-widget .panel').boundingBox();
  check(panel && panel.x >= 0 && panel.x + panel.width <= phone.width + 1,
        `widget panel ${JSON.stringify(panel)} on a ${phone.width}px phone`);
  await visitorSays(page, text);
  await saveShot(page, `phone-${phone.width}-widget`, { fullPage: false });
  return { context, page };
}

// The visitor ends the chat from the widget's head.
async function visitorEnds(page) {
  await page.locator('quendal-widget .head .hb:not([hidden])').first().click();
  await page.locator('quendal-widget .confirm .danger').click();
}

async function agentConsole(browser, phone, text) {
  const context = await ownerContext(browser, base, fx.login, { viewport: phone, isMobile: true, hasTouch: true });
  const page = await watchedPage(context, new Set([serverHost]));
  await page.goto(`${base}/agent`, { waitUntil: 'load' });
  const queued = page.locator('#qdAgentQueued .qd-ag-item').first();
  await queued.waitFor({ timeout: WAIT });
  await noSideScroll(page, `${phone.width}px agent lists`);
  await namedForScreenReaders(page, `${phone.width}px agent lists`);
  await reachable(page, queued.locator('button').first(), `${phone.width}px waiting chat`);
  await saveShot(page, `phone-${phone.width}-agent-lists`);

  await queued.locator('button').first().click();
  await page.locator('.qd-ag-msg.is-visitor .qd-ag-bubble', { hasText: text }).waitFor({ timeout: WAIT });
  await page.locator('#qdAgentAccept').waitFor({ state: 'visible', timeout: WAIT });
  await noSideScroll(page, `${phone.width}px agent chat`);
  await reachable(page, page.locator('#qdAgentAccept'), `${phone.width}px Accept`);
  await reachable(page, page.locator('#qdAgentBack'), `${phone.width}px back to the lists`);
  await saveShot(page, `phone-${phone.width}-agent-queued`, { fullPage: false });
  await page.click('#qdAgentAccept');
  await page.locator('#qdAgentChatStatus[data-status="active"]').waitFor({ timeout: WAIT });

  const answer = `Answered on a ${phone.width}px phone`;
  await page.fill('#qdAgentInput', answer);
  await reachable(page, page.locator('#qdAgentSend'), `${phone.width}px Send`);
  await reachable(page, page.locator('#qdAgentCannedBtn'), `${phone.width}px canned replies`);
  await page.click('#qdAgentSend');
  await page.locator('.qd-ag-msg.is-me .qd-ag-bubble', { hasText: answer }).waitFor({ timeout: WAIT });
  await noSideScroll(page, `${phone.width}px agent chat answered`);
  await namedForScreenReaders(page, `${phone.width}px agent chat`);
  await saveShot(page, `phone-${phone.width}-agent-chat`, { fullPage: false });

  const panel = page.locator('#qdAgentVisitorBody');
  await panel.waitFor({ state: 'attached', timeout: WAIT });
  await panel.scrollIntoViewIfNeeded();
  await noSideScroll(page, `${phone.width}px visitor panel`);
  await noInnerSideScroll(page, `${phone.width}px agent console`);
  await saveShot(page, `phone-${phone.width}-agent-visitor`);
  await page.evaluate(() => window.scrollTo(0, 0));

  page.report();
  return { context, page };
}

// Once the visitor has ended the chat, the reply box says so and sends nothing.
async function endedChat(page, phone) {
  await page.locator('#qdAgentChatStatus[data-status="closed"]').waitFor({ timeout: WAIT });
  await page.locator('#qdAgentComposer.is-ended').waitFor({ timeout: WAIT });
  check(await page.locator('#qdAgentInput').isDisabled(), 'the reply box of an ended chat takes text');
  check(await page.locator('#qdAgentSend').isDisabled(), 'Send works in an ended chat');
  const placeholder = await page.locator('#qdAgentInput').getAttribute('placeholder');
  check(placeholder && !placeholder.startsWith('agent.'), `the ended reply box says ${JSON.stringify(placeholder)}`);
  await saveShot(page, `phone-${phone.width}-agent-ended`, { fullPage: false });
}

async function ownerPages(page, phone) {
  for (const path of fx.consolePages) {
    await page.goto(`${base}${path}`, { waitUntil: 'load' });
    await page.waitForTimeout(150);
    await noSideScroll(page, `${phone.width}px ${path}`);
    await noInnerSideScroll(page, `${phone.width}px ${path}`);
    await namedForScreenReaders(page, `${phone.width}px ${path}`);
    const menu = page.locator('.qd-console-topbar button[data-bs-toggle], .qd-console-topbar .navbar-toggler').first();
    const dialogOpen = await page.locator('.modal.show').count();
    if ((await menu.count()) && !dialogOpen) await reachable(page, menu, `${phone.width}px ${path} menu button`);
    const name = path.replace(/^\/+/, '').replace(/[^a-z0-9]+/gi, '-') || 'root';
    await saveShot(page, `phone-${phone.width}-${name}`);
  }
  // The page of one conversation, opened from the session list.
  await page.goto(`${base}/user/sessions`, { waitUntil: 'load' });
  const details = page.locator('#qdSessionRows a[href^="/user/sessions/"]').first();
  check(await details.count() === 1, `${phone.width}px: a conversation listed with its page`);
  await details.scrollIntoViewIfNeeded();
  await reachable(page, details, `${phone.width}px session row Details`);
  await Promise.all([page.waitForURL(/\/user\/sessions\/[^/?]+$/), details.click()]);
  await noSideScroll(page, `${phone.width}px session page`);
  await noInnerSideScroll(page, `${phone.width}px session page`);
  await namedForScreenReaders(page, `${phone.width}px session page`);
  await saveShot(page, `phone-${phone.width}-user-session-detail`);
  // The canned replies: each row's Edit and Delete within reach.
  await page.goto(`${base}/user/canned`, { waitUntil: 'load' });
  const row = page.locator('.qd-canned-table tbody tr').first();
  if (await row.count()) {
    for (const button of await row.locator('button').all()) {
      await reachable(page, button, `${phone.width}px canned row button ${(await button.textContent()).trim()}`);
    }
  }
}

const shop = await serveShopPages(fx.pageDir, fx.pagePort);
await runAndExit(shop, async (browser) => {
  const answered = [];
  for (const phone of PHONES) {
    const text = `Hello from a ${phone.width}px phone 👋`;
    const v = await visitor(browser, phone, text);
    const { context, page } = await agentConsole(browser, phone, text);
    await visitorEnds(v.page);
    await endedChat(page, phone);
    await ownerPages(page, phone);
    page.report();
    answered.push(text);
    await context.close();
    await v.context.close();
  }
  await writeFile(resultPath, JSON.stringify({ visitor: answered }));
});
