// The administrator's console in a real browser: every console page in both
// languages, on a desktop and on a phone (where no page may scroll
// sideways, down to 360 px), each photographed; the phone menu; a user
// disabled from the user list; a settings save refused for a script in the
// head; an announcement written in the editor that then shows on the public
// page and in its top bar; an attachment deleted from the list.
//
//   node tests/browser/admin_console.mjs <base URL> <Cookie header of the administrator>
//
// Fails (exit 1) when a step does not end where it should, a page loads
// anything from outside the server or leaves an asset unloaded, or a script
// fails.
import { launch, check, saveShot, stepRunner, watchedPage } from './browser.mjs';

const [base0, cookieHeader] = process.argv.slice(2);
const base = (base0 || '').replace(/\/+$/, '');
if (!base || !cookieHeader) {
  console.error('usage: node admin_console.mjs <base URL> <Cookie header>');
  process.exit(2);
}
const host = new URL(base).host;

const PAGES = [
  { path: '/admin', name: 'dashboard', title: { en: 'Overview', 'zh-cn': '概览' } },
  { path: '/admin/users', name: 'users', title: { en: 'Users', 'zh-cn': '用户' } },
  { path: '/admin/sites', name: 'sites', title: { en: 'Sites', 'zh-cn': '站点' } },
  { path: '/admin/sessions', name: 'sessions', title: { en: 'Conversations', 'zh-cn': '会话' } },
  { path: '/admin/notify-events', name: 'notify-events', title: { en: 'Notification log', 'zh-cn': '通知记录' } },
  { path: '/admin/visitor-event-tables', name: 'event-tables', title: { en: 'Visitor event tables', 'zh-cn': '访客事件表' } },
  { path: '/admin/settings', name: 'settings', title: { en: 'Settings', 'zh-cn': '系统设置' } },
  { path: '/admin/announcements', name: 'announcements', title: { en: 'Announcements', 'zh-cn': '公告' } },
  { path: '/admin/attachments', name: 'attachments', title: { en: 'Attachments', 'zh-cn': '附件管理' } },
  { path: '/admin/site-pages', name: 'site-pages', title: { en: 'Site pages', 'zh-cn': '站点页面' } },
  { path: '/admin/product-agreement', name: 'product-agreement', title: { en: 'Product agreement', 'zh-cn': '产品协议' } },
];
const VIEWPORTS = [
  { name: 'desktop', width: 1366, height: 900 },
  { name: 'phone', width: 390, height: 844 },
];

function cookiesOf(header, lang) {
  const cookies = header.split(';').map((part) => part.trim()).filter(Boolean).map((pair) => {
    const eq = pair.indexOf('=');
    return { name: pair.slice(0, eq), value: pair.slice(eq + 1), url: base };
  });
  return [...cookies, { name: 'ov_locale', value: lang, url: base }, { name: 'ov_admin_locale', value: lang, url: base }];
}

async function noSidewaysScroll(page, what) {
  const [scroll, client] = await page.evaluate(() => [document.documentElement.scrollWidth,
    document.documentElement.clientWidth]);
  check(scroll <= client + 1, `${what}: the page is ${scroll}px wide in a ${client}px window`);
}

const browser = await launch();
const { step, failures } = stepRunner();
try {
  for (const lang of ['en', 'zh-cn']) {
    for (const vp of VIEWPORTS) {
      const context = await browser.newContext({ viewport: { width: vp.width, height: vp.height }, reducedMotion: 'reduce' });
      await context.addCookies(cookiesOf(cookieHeader, lang));
      const page = await watchedPage(context, new Set([host]));
      page.setDefaultTimeout(10000);
      for (const p of PAGES) {
        await step(`${lang} ${vp.name}: ${p.path}`, async () => {
          const res = await page.goto(`${base}${p.path}`, { waitUntil: 'networkidle' });
          check(res.status() === 200, `status ${res.status()}`);
          const h1 = (await page.textContent('h1')).trim();
          check(h1 === p.title[lang], `heading "${h1}"`);
          const body = await page.textContent('body');
          check(!/admin_[a-z]+\.|handlers\.[a-z]/.test(body), 'an untranslated key is shown');
          const active = await page.locator('.qd-sidebar .nav-link.active').getAttribute('href');
          check(active === p.path, `active menu entry ${active}`);
          await noSidewaysScroll(page, p.path);
          if (vp.name === 'phone') {
            await page.setViewportSize({ width: 360, height: 780 });
            await noSidewaysScroll(page, `${p.path} at 360px`);
            await page.setViewportSize({ width: vp.width, height: vp.height });
          }
          await saveShot(page, `admin-${p.name}-${lang}-${vp.name}`);
          page.report();
        });
      }
      if (vp.name === 'phone') {
        await step(`${lang} phone: the menu slides in`, async () => {
          await page.goto(`${base}/admin`, { waitUntil: 'networkidle' });
          await page.click('.qd-console-menu-btn');
          await page.locator('#qdAdminNav.show').waitFor();
          await saveShot(page, `admin-menu-${lang}-phone`, { fullPage: false });
        });
      }
      await context.close();
    }
  }

  const context = await browser.newContext({ viewport: { width: 1366, height: 900 }, reducedMotion: 'reduce' });
  await context.addCookies(cookiesOf(cookieHeader, 'en'));
  const page = await watchedPage(context, new Set([host]));
  page.setDefaultTimeout(10000);
  page.on('dialog', (d) => d.accept());

  await step('a user is disabled from the list', async () => {
    await page.goto(`${base}/admin/users`, { waitUntil: 'networkidle' });
    const row = page.locator('tr[data-user-id]', { hasText: 'shop_owner' });
    await row.locator('select[name=status]').selectOption('0');
    await Promise.all([page.waitForEvent('load'), row.locator('button[type=submit]').click()]);
    await page.waitForLoadState('networkidle');
    const badge = (await page.locator('tr[data-user-id]', { hasText: 'shop_owner' }).locator('.badge').first().textContent()).trim();
    check(badge === 'Disabled', `badge "${badge}"`);
    await saveShot(page, 'admin-users-disabled-en-desktop');
  });

  await step('a script in the head is refused and nothing is saved', async () => {
    await page.goto(`${base}/admin/settings`, { waitUntil: 'networkidle' });
    await page.fill('#qdAppName', 'Should not stick');
    await page.fill('#qdMetaHTML', '<script>x</script>');
    await page.click('#qdSettingsForm button[type=submit]');
    await page.locator('#qdAdminNotice.alert-danger').waitFor();
    const text = (await page.textContent('#qdAdminNotice')).trim();
    check(text.startsWith('meta HTML validation failed'), `notice "${text}"`);
    await saveShot(page, 'admin-settings-refused-en-desktop');
    await page.reload({ waitUntil: 'networkidle' });
    check((await page.inputValue('#qdAppName')) !== 'Should not stick', 'the name was saved');
  });

  await step('an announcement written in the editor reaches the public page and its top bar', async () => {
    await page.goto(`${base}/admin/announcements`, { waitUntil: 'networkidle' });
    await page.fill('#qdAnnTitle', 'Spring opening hours');
    await page.fill('#qdAnnBody', '<p>We answer from <b>8am</b>.</p><script>alert(1)</script>');
    await page.selectOption('#qdAnnStatus', '1');
    await page.check('#qdAnnNav');
    await page.fill('#qdAnnColor', '#B91C1C');
    await Promise.all([page.waitForNavigation(), page.click('#qdAnnounceForm button[type=submit]')]);
    check(page.url().endsWith('/admin/announcements?ok=created'), `at ${page.url()}`);
    await saveShot(page, 'admin-announcements-created-en-desktop');
    await page.goto(`${base}/announcements`, { waitUntil: 'networkidle' });
    check(await page.locator('#qdAnnouncementList a', { hasText: 'Spring opening hours' }).count() === 1, 'not listed');
    check(await page.locator('.qd-nav-announcement', { hasText: 'Spring opening hours' }).count() === 1, 'not in the top bar');
    await saveShot(page, 'public-announcements-en-desktop');
    await page.locator('#qdAnnouncementList a', { hasText: 'Spring opening hours' }).click();
    await page.waitForLoadState('networkidle');
    check((await page.locator('.qd-announce-body b').textContent()) === '8am', 'body markup');
    check(await page.locator('.qd-announce-body script').count() === 0, 'a script survived');
    await saveShot(page, 'public-announcement-detail-en-desktop');
  });

  await step('a custom page made in the site-pages editor is served with its footer link', async () => {
    await page.goto(`${base}/admin/site-pages?content_lang=en`, { waitUntil: 'networkidle' });
    await page.fill('#qdCustomStem', ' Promo-1 ');
    await page.fill('#qdCustomLabel', 'Spring offer');
    await Promise.all([page.waitForNavigation(), page.click('#qdCustomCreate button[type=submit]')]);
    check(page.url().endsWith('/admin/site-pages?page=promo-1&content_lang=en&custom_created=1#sd-sitepages-public'), `at ${page.url()}`);
    await page.fill('#qdPageBody', '<p>Two months free for new sites.</p>');
    await Promise.all([page.waitForNavigation(), page.click('#qdSitePageForm button[value=save]')]);
    check(page.url().includes('saved=1'), `at ${page.url()}`);
    await saveShot(page, 'admin-site-pages-custom-en-desktop');
    await page.goto(`${base}/promo-1`, { waitUntil: 'networkidle' });
    check((await page.textContent('#qdSitePage h1')).trim() === 'Spring offer', 'custom page title');
    check(await page.locator('.qd-footer-links a[href="/promo-1"]').count() === 1, 'no footer link');
    await saveShot(page, 'public-custom-from-editor-en-desktop');
  });

  await step('an attachment is deleted from the list', async () => {
    await page.goto(`${base}/admin/attachments`, { waitUntil: 'networkidle' });
    await page.locator('tr[data-attachment-id]', { hasText: 'invoice.pdf' }).locator('input[name=ids]').check();
    await Promise.all([page.waitForNavigation(), page.click('#qdAttachDelete button[type=submit]')]);
    const notice = (await page.textContent('.alert-success')).trim();
    check(notice === '1 attachments deleted', `notice "${notice}"`);
    check(await page.locator('tr[data-attachment-id]', { hasText: 'invoice.pdf' }).count() === 0, 'still listed');
    await saveShot(page, 'admin-attachments-deleted-en-desktop');
  });
  await context.close();
} finally {
  await browser.close();
}
process.exit(failures() === 0 ? 0 : 1);
