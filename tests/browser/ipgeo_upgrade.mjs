// The maintenance pages in a real browser, for each language. The dashboard's
// hub panel: the prompt of version 3.55.0 and the notices, whose markup shows
// as text (no element comes of it, no javascript: link); the version is
// skipped from the prompt. The IP-database page: the update
// check shows the hub's package, a v4 download is started from the page and
// photographed while it runs and after it has installed, at desktop and
// phone widths (no page may scroll sideways).
//
//   node tests/browser/ipgeo_upgrade.mjs <base URL> <Cookie header of the administrator>
//
// Fails (exit 1) when a step does not end where it should, a page loads
// anything from outside the server, or a script fails.
import { launch, check, saveShot, stepRunner, watchedPage, until, noSideScroll } from './browser.mjs';

const [base0, cookieHeader] = process.argv.slice(2);
const base = (base0 || '').replace(/\/+$/, '');
if (!base || !cookieHeader) {
  console.error('usage: node ipgeo_upgrade.mjs <base URL> <Cookie header>');
  process.exit(2);
}
const host = new URL(base).host;
const TEXT = {
  en: { title: 'IP databases', running: 'Downloading', done: 'Installed and in use', latest: 'up to date', outdated: 'newer version available', missing: 'available (not installed)' },
  'zh-cn': { title: 'IP 库升级', running: '正在下载', done: '已安装并生效', latest: '已是最新', outdated: '有新版本', missing: '可下载（未安装）' },
};

function cookiesOf(header, lang) {
  const cookies = header.split(';').map((part) => part.trim()).filter(Boolean).map((pair) => {
    const eq = pair.indexOf('=');
    return { name: pair.slice(0, eq), value: pair.slice(eq + 1), url: base };
  });
  return [...cookies, { name: 'ov_locale', value: lang, url: base }, { name: 'ov_admin_locale', value: lang, url: base }];
}

async function shots(page, name) {
  await saveShot(page, `${name}-desktop`);
  await page.setViewportSize({ width: 390, height: 844 });
  await page.waitForTimeout(150);
  await noSideScroll(page, name);
  await saveShot(page, `${name}-phone`);
  await page.setViewportSize({ width: 1366, height: 900 });
}

const browser = await launch();
const { step, failures } = stepRunner();
try {
  for (const lang of ['en', 'zh-cn']) {
    const t = TEXT[lang];
    const context = await browser.newContext({ viewport: { width: 1366, height: 900 }, reducedMotion: 'reduce' });
    await context.addCookies(cookiesOf(cookieHeader, lang));
    const page = await watchedPage(context, new Set([host]));
    page.setDefaultTimeout(15000);
    await step(`${lang}: the dashboard's version prompt and notices`, async () => {
      await page.goto(`${base}/admin`, { waitUntil: 'load' });
      const notices = page.locator('#qdHubNotices');
      await notices.getByText('<img src=x onerror=alert(1)>Maintenance window', { exact: true }).waitFor();
      check(await notices.locator('img, b').count() === 0, 'a notice was rendered as markup');
      check(await notices.locator('a[href^="javascript"]').count() === 0, 'a javascript: link was kept');
      const hrefs = await notices.locator('a').evaluateAll((as) => as.map((a) => a.href));
      check(hrefs.length === 1 && hrefs[0] === 'https://www.brenholt.com/notes', `notice links: ${JSON.stringify(hrefs)}`);
      if (lang === 'en') {
        await page.locator('#qdHubPrompt', { hasText: '3.55.0' }).waitFor();
        await shots(page, `admin-hub-panel-${lang}`);
        await page.locator('#qdHubPrompt button[data-dismiss-type="version"]').click();
        await page.locator('#qdHubPrompt').waitFor({ state: 'hidden' });
      } else {
        // Skipped in the first run: the day's cached answer comes back marked.
        await page.waitForTimeout(500);
        check(await page.locator('#qdHubPrompt').isHidden(), 'the skipped version is prompted again');
        await shots(page, `admin-hub-panel-${lang}`);
      }
    });
    await step(`${lang}: the page and the update check`, async () => {
      await page.goto(`${base}/admin/ipgeo-upgrade`, { waitUntil: 'load' });
      await page.getByRole('heading', { name: t.title, exact: true }).waitFor();
      await page.locator('button[data-action="check"]').click();
      const hub = page.locator('section[data-kind="v4"] [data-f="hub"]');
      await until(async () => {
        const text = await hub.innerText();
        return text.includes(t.missing) || text.includes(t.outdated) || text.includes(t.latest);
      }, 'the v4 check answer');
    });
    await step(`${lang}: a download runs and installs`, async () => {
      await page.locator('button[data-action="download"][data-kind="v4"]').click();
      await page.locator('#qdIpgeoState', { hasText: t.running }).waitFor();
      await shots(page, `ipgeo-upgrade-${lang}-running`);
      await page.locator('#qdIpgeoState', { hasText: t.done }).waitFor({ timeout: 30000 });
      const bytes = await page.locator('#qdIpgeoBytes').innerText();
      check(bytes.includes('100%'), `the finished download shows ${JSON.stringify(bytes)}`);
      await page.locator('section[data-kind="v4"] [data-f="meta"]').filter({ hasNotText: '—' }).waitFor();
      // The hub's answer is asked again once the download has ended.
      await page.locator('section[data-kind="v4"] [data-f="hub"]', { hasText: t.latest }).waitFor();
      check(await page.locator('#qdAdminNotice').isHidden(), 'the start notice stays after the download ended');
      await shots(page, `ipgeo-upgrade-${lang}-done`);
      await page.locator('button[data-action="dismiss"]').click();
    });
    await context.close();
  }
} finally {
  await browser.close();
}
process.exit(failures() ? 1 : 0);
