// The owner's conversations and visitors in a real browser, in English and
// Chinese, on a desktop and a phone width: the owner, as agent, grades a
// chat's visitor in the console; the leads page lists the visitor with its
// level and tags; the session list shows the chat and narrows by status and
// site; the visitor list shows the visitor with its level and tags; a row
// opens the chat dialog and the session's page, which names the visitor and
// shows the page trail. Each view is photographed.
//
//   node tests/browser/owner_lists.mjs <fixture.json> <result.json>
//
// Fixture: base, login {token, uid, uname}, otherSite (the id of the owner's
// second site, without chats), chats [{session, visitor, name}] (one per
// view, four). Fails (exit 1) when a step does not happen, a page raises a
// script error or loads anything from outside the server, a key shows
// untranslated, or a page spills sideways.
import { check, namedForScreenReaders, noSideScroll, saveShot, watchedPage, readFixture, ownerContext, runAndExit,
         until } from './browser.mjs';
import { writeFile } from 'node:fs/promises';

const { fx, resultPath, base, serverHost } = await readFixture('owner_lists.mjs');
const WAIT = 15000;

const TEXTS = {
  en: { sessions: 'Conversations', visitors: 'Visitors', detail: 'Conversation', saved: 'Saved', trail: 'Pages visited' },
  'zh-cn': { sessions: '会话记录', visitors: '访客列表', detail: '会话详情', saved: '已保存', trail: '浏览轨迹' },
};

async function plainPage(page, what) {
  const body = await page.textContent('body');
  check(!/user_sessions\.|user_visitors\.|session_detail\.|user_layout\.|handlers\.[a-z]/.test(body),
        `${what}: an untranslated key`);
  check(!body.includes('{"'), `${what}: raw JSON on the page`);
  await noSideScroll(page, what);
  await namedForScreenReaders(page, what);
}

async function heading(page, want, what) {
  check((await page.textContent('h1')).trim() === want, `${what}: heading "${(await page.textContent('h1')).trim()}"`);
}

async function grade(page, chat, t) {
  const res = await page.goto(`${base}/agent?session_id=${chat.session}`, { waitUntil: 'networkidle' });
  check(res.status() === 200, `console status ${res.status()}`);
  const form = page.locator(`.qd-ag-leadform[data-visitor="${chat.visitor}"]`);
  await form.waitFor({ state: 'attached', timeout: WAIT });
  await form.locator('.qd-ag-levelpick[data-level="1"]').click();
  await form.locator('.qd-ag-preset[data-tag="需回访"]').click();
  await form.locator('.qd-ag-taginput').fill('wholesale');
  await form.locator('.qd-ag-taginput').press('Enter');
  await form.locator('.qd-ag-leadnote').fill('Call back on Monday');
  await form.locator('button[type="submit"]').click();
  const saved = page.locator('.qd-ag-leadstate-ok');
  await saved.waitFor({ state: 'attached', timeout: WAIT });
  check((await saved.textContent()).trim() === t.saved, 'the saved state');
}

const result = { views: [] };
await runAndExit(null, async (browser) => {
  let n = 0;
  for (const lang of ['en', 'zh-cn']) {
    const t = TEXTS[lang];
    for (const [device, viewport] of [['desktop', { width: 1366, height: 900 }], ['phone', { width: 390, height: 844 }]]) {
      const chat = fx.chats[n++];
      const view = `${device}-${lang}`;
      const context = await ownerContext(browser, base, fx.login, { viewport, reducedMotion: 'reduce' });
      await context.addCookies([{ name: 'ov_locale', value: lang, url: base }]);
      const page = await watchedPage(context, new Set([serverHost]));

      await grade(page, chat, t);

      // The leads page lists the graded visitor.
      await page.goto(`${base}/user/leads`, { waitUntil: 'networkidle' });
      await until(async () => (await page.getAttribute('#qdLeads', 'data-qd-ready')) === '0:0:7', 'leads drawn');
      const lead = page.locator(`#qdLeadsRows tr[data-visitor-id="${chat.visitor}"]`);
      check(await lead.count() === 1, 'the graded visitor on the leads page');
      const leadText = await lead.textContent();
      check(leadText.includes('重点客户') && leadText.includes('需回访') && leadText.includes('wholesale'),
            `leads row: ${leadText}`);

      // The session list, reached from the menu.
      if (device === 'phone') {
        await page.click('.qd-console-topbar .qd-console-menu-btn');
        await page.locator('#qdConsoleNav.show').waitFor({ timeout: WAIT });
      }
      await Promise.all([page.waitForURL(`${base}/user/sessions`), page.click('#qdConsoleNav a[href="/user/sessions"]')]);
      await heading(page, t.sessions, `sessions ${view}`);
      check(await page.locator('#qdConsoleNav a[href="/user/sessions"][aria-current="page"]').count() === 1,
            'the menu marks the session list');
      const row = page.locator(`#qdSessionRows tr[data-session-id="${chat.session}"]`);
      check(await row.count() === 1, 'the chat listed');
      const rowText = await row.textContent();
      check(rowText.includes(chat.name) && rowText.includes('重点客户'), `session row: ${rowText}`);
      check((await page.textContent('[data-qd-sum="total"]')).trim() === String(fx.chats.length), 'sessions listed');
      await plainPage(page, `sessions ${view}`);
      await saveShot(page, `owner-sessions-${view}`);

      // Filters: active chats keep the row, closed ones show the empty state.
      await page.selectOption('#qdSessionsStatus', '1');
      await Promise.all([page.waitForURL(/status=1/), page.click('#qdSessionsFilter button[type="submit"]')]);
      check(await page.locator(`#qdSessionRows tr[data-session-id="${chat.session}"]`).count() === 1, 'active filter');
      check(await page.locator('#qdSessionsStatus').inputValue() === '1', 'the status filter kept');
      await page.selectOption('#qdSessionsStatus', '2');
      await Promise.all([page.waitForURL(/status=2/), page.click('#qdSessionsFilter button[type="submit"]')]);
      check(await page.locator('#qdSessionsEmpty').count() === 1, 'no closed chats: the empty state');
      check(await page.locator('#qdSessionsEmpty a[href="/user/sessions"]').count() === 1, 'the empty state offers all');
      await plainPage(page, `sessions closed ${view}`);
      await saveShot(page, `owner-sessions-empty-${view}`);
      await page.goto(`${base}/user/sessions?site_id=${fx.otherSite}`, { waitUntil: 'load' });
      check(await page.locator('#qdSessionsSite').inputValue() === String(fx.otherSite), 'the site filter kept');
      check(await page.locator('#qdSessionsEmpty').count() === 1, 'a site without chats: the empty state');
      await page.goto(`${base}/user/sessions?status=x&site_id=abc`, { waitUntil: 'load' });
      check(await page.locator('#qdSessionRows tbody tr').count() === fx.chats.length, 'bad filters are ignored');

      // A row opens the chat dialog.
      await page.locator(`#qdSessionRows tr[data-session-id="${chat.session}"] button.qd-visitor-name`).click();
      const dialog = page.locator('#qdSessionChatModal.show');
      await dialog.waitFor({ timeout: WAIT });
      await until(async () => (await dialog.textContent()).includes('Do you ship to Berlin?'), 'the chat in the dialog');
      await page.locator('#qdSessionChatModal .modal-footer button').click();
      await page.locator('#qdSessionChatModal.show').waitFor({ state: 'detached', timeout: WAIT });

      // The session's page: the visitor by name, the messages, the trail.
      await Promise.all([page.waitForURL(/\/user\/sessions\/[^/?]+$/),
                         page.locator(`#qdSessionRows tr[data-session-id="${chat.session}"] a[href^="/user/sessions/"]`).click()]);
      await heading(page, t.detail, `detail ${view}`);
      check((await page.textContent('[data-qd-fact="name"]')).trim() === chat.name, 'the visitor named on its page');
      check((await page.textContent('[data-qd-fact="referrer"]')).trim() === 'https://search.example/?q=linen',
            "the visitor's referrer");
      check((await page.textContent('#qdSessionMessages')).includes('Do you ship to Berlin?'), 'the messages');
      check((await page.locator('#qdSessionTrail li').count()) === 3, 'the page trail');
      check((await page.textContent('#qdSessionTrail li:first-child')).includes('Checkout'), 'the newest page first');
      check((await page.textContent('#qdSessionTrailTitle')).trim() === t.trail, 'the trail heading');
      check(await page.locator('#qdConsoleNav a[href="/user/sessions"][aria-current="page"]').count() === 1,
            'the session page marks the session list');
      await plainPage(page, `detail ${view}`);
      await saveShot(page, `owner-session-detail-${view}`);

      // The visitor list shows the visitor with its level and tags.
      const visitors = await page.goto(`${base}/user/visitors`, { waitUntil: 'load' });
      check(visitors.status() === 200, `visitors status ${visitors.status()}`);
      await heading(page, t.visitors, `visitors ${view}`);
      const vrow = page.locator(`#qdVisitorRows tr[data-visitor-id="${chat.visitor}"]`);
      check(await vrow.count() === 1, 'the visitor listed');
      const vtext = await vrow.textContent();
      check(vtext.includes(chat.name) && vtext.includes('重点客户') && vtext.includes('需回访') &&
            vtext.includes('wholesale') && vtext.includes('Call back on Monday'), `visitor row: ${vtext}`);
      check((await page.textContent('[data-qd-sum="tagged"]')).trim() === String(n), 'graded visitors counted');
      await plainPage(page, `visitors ${view}`);
      await saveShot(page, `owner-visitors-${view}`);
      await vrow.locator('button.qd-visitor-name').click();
      await page.locator('#qdSessionChatModal.show').waitFor({ timeout: WAIT });
      await until(async () => (await page.textContent('#qdSessionChatModal')).includes('Do you ship to Berlin?'),
                  "the visitor's chat in the dialog");
      await saveShot(page, `owner-visitors-dialog-${view}`, { fullPage: false });
      result.views.push(view);
      await context.close();
    }
  }
});
await writeFile(resultPath, JSON.stringify(result));
