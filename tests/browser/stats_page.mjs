// The statistics page of the user console in a real browser, in English and
// Chinese: all sites and one site, 7 and 30 days, on a desktop and a phone
// width, each view photographed once its charts are drawn; a foreign site in
// the address falls back to all sites; and the daily-report schedule of a
// site set and tested from the site editor.
//
//   node tests/browser/stats_page.mjs <fixture.json> <result.json>
//
// Fixture: base, login {token, uid, uname}, shop and blog (the owner's site
// ids), foreign (another owner's site id) and newcomer (the login of an
// owner without sites). Fails (exit 1) when a view does
// not show what it should, the page loads anything from outside the server,
// leaves an asset unloaded or raises a script error, or text spills out of
// a phone-wide page.
import { check, saveShot, watchedPage, readFixture, ownerContext, runAndExit, until } from './browser.mjs';
import { writeFile } from 'node:fs/promises';

const { fx, resultPath, base, serverHost } = await readFixture('stats_page.mjs');

const TEXTS = {
  en: { heading: 'Statistics', bySite: 'By site', all: 'All sites', needIm: 'Set up an IM channel', saved: 'Saved',
        sendFailed: 'The report could not be sent: ' },
  'zh-cn': { heading: '数据统计', bySite: '按站点', all: '全部站点', needIm: '请先为该站点配置 IM 通知渠道', saved: '已保存' },
};

async function ready(page, want) {
  await until(async () => (await page.getAttribute('#qdStats', 'data-qd-ready')) === want, `view ${want} drawn`);
}

// What every drawn view must show: the charts, every key translated, no
// raw JSON, and nothing wider than the window.
async function checkView(page, lang, { allSites }) {
  const charts = await page.evaluate(() =>
    ['qdStatsTrend', 'qdStatsMessages', 'qdStatsStatus', 'qdStatsSites'].map((id) => {
      const chart = window.Chart && window.Chart.getChart(document.getElementById(id));
      return chart ? chart.data.datasets.length : 0;
    }));
  check(charts[0] === 3 && charts[1] === 3 && charts[2] === 1, `charts drawn: ${charts}`);
  const bySiteShown = await page.isVisible('#qdStatsBySite');
  check(bySiteShown === allSites, `by-site panel shown: ${bySiteShown}`);
  if (allSites) check(charts[3] === 3, 'the per-site chart');
  const body = await page.textContent('body');
  check(!/user_stats\.|handlers\.stats\./.test(body), `an untranslated key in ${lang}`);
  check(!body.includes('{"'), 'raw JSON on the page');
  check((await page.textContent('h1')).trim() === TEXTS[lang].heading, 'heading');
  const rows = await page.locator('[data-qd-rows="daily"] tr').count();
  const days = Number((await page.getAttribute('#qdStats', 'data-qd-ready')).split(':')[1]);
  check(rows === days, `daily rows ${rows} for ${days} days`);
  const total = Number((await page.textContent('[data-qd-total="sessions"]')).replace(/[^0-9]/g, ''));
  check(total > 0, 'sessions counted');
  const notes = await page.locator('[data-qd-period]').allTextContents();
  check(notes.length > 0 && notes.every((n) => n.trim() !== ''), `period notes: ${notes}`);
  const ranked = await page.locator('[data-qd-top="browsers"] li:not(.qd-rank-empty)').count();
  check(ranked > 0, 'ranked browsers');
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  check(overflow <= 0, `the page is ${overflow}px wider than the window`);
}

const result = { views: [] };
await runAndExit(null, async (browser) => {
  for (const lang of ['en', 'zh-cn']) {
    const t = TEXTS[lang];
    for (const [device, viewport] of [['desktop', { width: 1366, height: 900 }], ['phone', { width: 390, height: 844 }]]) {
      const context = await ownerContext(browser, base, fx.login, { viewport, reducedMotion: 'reduce' });
      await context.addCookies([{ name: 'ov_locale', value: lang, url: base }]);
      const page = await watchedPage(context, new Set([serverHost]));

      const res = await page.goto(`${base}/user/stats`, { waitUntil: 'networkidle' });
      check(res.status() === 200, `status ${res.status()}`);
      await ready(page, '0:7');
      await checkView(page, lang, { allSites: true });
      await saveShot(page, `stats-all-7d-${device}-${lang}`);

      await page.click('label[for="qdStatsDays30"]');
      await ready(page, '0:30');
      await checkView(page, lang, { allSites: true });
      check(page.url().endsWith('/user/stats?site_id=0&days=30'), `address ${page.url()}`);
      await saveShot(page, `stats-all-30d-${device}-${lang}`);

      await page.selectOption('#qdStatsSite', String(fx.shop));
      await ready(page, `${fx.shop}:30`);
      await checkView(page, lang, { allSites: false });
      await saveShot(page, `stats-site-30d-${device}-${lang}`);

      await page.click('label[for="qdStatsDays7"]');
      await ready(page, `${fx.shop}:7`);
      await checkView(page, lang, { allSites: false });
      await saveShot(page, `stats-site-7d-${device}-${lang}`);

      // A reload keeps the view; another owner's site falls back to all sites.
      await page.reload({ waitUntil: 'networkidle' });
      await ready(page, `${fx.shop}:7`);
      await page.goto(`${base}/user/stats?site_id=${fx.foreign}&days=30`, { waitUntil: 'networkidle' });
      await ready(page, '0:30');
      check((await page.inputValue('#qdStatsSite')) === '0', 'a foreign site falls back to all sites');
      check(await page.isHidden('#qdStatsError'), 'no error for the fallback');

      const active = await page.locator('.qd-nav-link.active').getAttribute('href');
      check(active === '/user/stats', `active menu entry ${active}`);
      page.report();
      result.views.push(`${lang}/${device}`);
      await context.close();
    }
  }

  // An owner without sites or chats: zeros, empty lists, no error.
  {
    const context = await ownerContext(browser, base, fx.newcomer, { viewport: { width: 1366, height: 900 } });
    await context.addCookies([{ name: 'ov_locale', value: 'en', url: base }]);
    const page = await watchedPage(context, new Set([serverHost]));
    await page.goto(`${base}/user/stats`, { waitUntil: 'networkidle' });
    await ready(page, '0:7');
    check((await page.textContent('[data-qd-total="sessions"]')).trim() === '0', 'no sessions');
    check((await page.textContent('[data-qd-total="avg_msgs_per_session"]')).trim() === '–', 'no average');
    check(await page.isVisible('#qdStatsBySite'), 'the per-site panel of the all-sites view');
    check((await page.textContent('[data-qd-rows="by_site"]')).includes('Nothing in this period'), 'no sites listed');
    check(await page.isHidden('#qdStatsError'), 'no error');
    await saveShot(page, 'stats-empty-desktop-en');
    page.report();
    await context.close();
  }

  // The daily report's schedule in the site editor (English, desktop).
  const context = await ownerContext(browser, base, fx.login, { viewport: { width: 1366, height: 900 } });
  await context.addCookies([{ name: 'ov_locale', value: 'en', url: base }]);
  const page = await watchedPage(context, new Set([serverHost]));
  await page.goto(`${base}/user/sites`, { waitUntil: 'networkidle' });
  await page.locator(`[data-qd-site][data-name="${'Linen & Co. shop'}"] [data-qd-site-edit]`).first().click();
  await page.locator('#qdSiteEditor.show').waitFor();
  await until(async () => ((await page.textContent('[data-qd-report="figures"]')) || '').includes('Today'),
    'the report section filled');
  await page.check('#qdSiteReportOn');
  await page.fill('#qdSiteReportTime', '08:45');
  await page.click('[data-qd-report-save]');
  await until(async () => (await page.textContent('[data-qd-report="status"]')).trim() === TEXTS.en.saved,
    'the schedule saved');
  await page.click('[data-qd-report-test]');
  // No IM service can be reached from here: the send is refused or fails, and says so.
  await until(async () => {
    const status = await page.textContent('[data-qd-report="status"]');
    return status.includes(TEXTS.en.needIm) || status.includes(TEXTS.en.sendFailed);
  }, 'the test send answers that the report did not go out', 40000);
  await page.locator('#qdSiteReport').scrollIntoViewIfNeeded();
  await saveShot(page, 'site-editor-daily-report-en', { fullPage: false });
  page.report();
  await context.close();
  await writeFile(resultPath, JSON.stringify(result));
});
