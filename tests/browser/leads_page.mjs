// Visitor leads in a real browser, in English and Chinese, on a desktop and a
// phone width: the owner, as agent, opens a chat in the console, grades its
// visitor in the visitor panel (a level, a preset tag, a typed tag and a
// note) and sees the saved state shown back; then the leads page lists the
// visitor with its level and tags. Each view is photographed.
//
//   node tests/browser/leads_page.mjs <fixture.json> <result.json>
//
// Fixture: base, login {token, uid, uname}, chats [{session, visitor}] (one
// per view, four). Fails (exit 1) when a step does not happen, a page raises
// a script error or loads anything from outside the server, a key shows
// untranslated, or a phone-wide page spills sideways.
import { check, saveShot, watchedPage, readFixture, ownerContext, runAndExit, until } from './browser.mjs';
import { writeFile } from 'node:fs/promises';

const { fx, resultPath, base, serverHost } = await readFixture('leads_page.mjs');

const TEXTS = {
  en: { heading: 'Visitor leads', saved: 'Saved' },
  'zh-cn': { heading: '访客线索', saved: '已保存' },
};

async function noSpill(page) {
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  check(overflow <= 0, `the page is ${overflow}px wider than the window`);
}

const result = { views: [] };
await runAndExit(null, async (browser) => {
  let n = 0;
  for (const lang of ['en', 'zh-cn']) {
    const t = TEXTS[lang];
    for (const [device, viewport] of [['desktop', { width: 1366, height: 900 }], ['phone', { width: 390, height: 844 }]]) {
      const chat = fx.chats[n++];
      const context = await ownerContext(browser, base, fx.login, { viewport, reducedMotion: 'reduce' });
      await context.addCookies([{ name: 'ov_locale', value: lang, url: base }]);
      const page = await watchedPage(context, new Set([serverHost]));

      // The console: grade the chat's visitor.
      const res = await page.goto(`${base}/agent?session_id=${chat.session}`, { waitUntil: 'networkidle' });
      check(res.status() === 200, `console status ${res.status()}`);
      const form = page.locator(`.qd-ag-leadform[data-visitor="${chat.visitor}"]`);
      await form.waitFor({ state: 'attached', timeout: 15000 });
      await form.locator('.qd-ag-levelpick[data-level="2"]').click();
      await form.locator('.qd-ag-preset[data-tag="企业客户"]').click();
      await form.locator('.qd-ag-taginput').fill('vip');
      await form.locator('.qd-ag-taginput').press('Enter');
      await form.locator('.qd-ag-taginput').fill('VIP');
      await form.locator('.qd-ag-taginput').press('Enter');
      await form.locator('.qd-ag-leadnote').fill('  Wants a quote for <b>40</b> shirts ');
      await form.locator('button[type="submit"]').click();
      const saved = page.locator('.qd-ag-leadstate-ok');
      await saved.waitFor({ state: 'attached', timeout: 15000 });
      check((await saved.textContent()).trim() === t.saved, 'the saved state');
      const shown = await page.locator('.qd-ag-vsec .qd-ag-tags .qd-ag-tag').allTextContents();
      check(shown.join(',') === '企业客户,vip', `tags shown back: ${shown}`);
      check((await page.locator('.qd-ag-vsec .qd-ag-notes').textContent()).trim() === 'Wants a quote for 40 shirts',
            'the note shown back as stored');
      check(await page.locator('.qd-ag-leadform .qd-ag-levelpick[data-level="2"][aria-checked="true"]').count() === 1,
            'the saved level chosen');
      await saveShot(page, `leads-console-${device}-${lang}`);

      // The leads page.
      const leads = await page.goto(`${base}/user/leads`, { waitUntil: 'networkidle' });
      check(leads.status() === 200, `leads status ${leads.status()}`);
      await until(async () => (await page.getAttribute('#qdLeads', 'data-qd-ready')) === '0:0:7', 'leads drawn');
      check((await page.textContent('h1')).trim() === t.heading, 'heading');
      const row = page.locator(`#qdLeadsRows tr[data-visitor-id="${chat.visitor}"]`);
      check(await row.count() === 1, 'the graded visitor listed');
      const rowText = await row.textContent();
      check(rowText.includes('高意向') && rowText.includes('企业客户') && rowText.includes('vip'), `row: ${rowText}`);
      const body = await page.textContent('body');
      check(!/user_leads\.|handlers\.leads\.|user\.leads\./.test(body), `an untranslated key in ${lang}`);
      check(!body.includes('{"'), 'raw JSON on the page');
      check((await page.textContent('[data-qd-sum="total_tagged"]')).trim() === String(n), 'graded count');
      await noSpill(page);
      await saveShot(page, `leads-page-${device}-${lang}`);
      result.views.push(`${lang}-${device}`);

      // Every level narrows the list.
      await page.selectOption('#qdLeadsLevel', '5');
      await until(async () => (await page.getAttribute('#qdLeads', 'data-qd-ready')) === '0:5:7', 'level 5 drawn');
      check(await page.locator('#qdLeadsRows tr[data-visitor-id]').count() === 0, 'no converted visitors');
      await context.close();
    }
  }
});
await writeFile(resultPath, JSON.stringify(result));
