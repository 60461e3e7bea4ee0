// The installation's branding in a real browser: the administrator uploads a
// tab icon and a public logo image, gives the consoles a text logo with an
// icon and the public pages a footer, and saves; then the public home, the
// administrator's console and the user console are opened in both
// languages on a desktop and a phone, each photographed (with the agent
// console and the settings page). A logo uploaded
// and never saved changes nothing; a script in the head HTML is refused
// beside its field.
//
//   node tests/browser/branding.mjs <base URL> <Cookie header of the administrator> <favicon.png> <logo.png> <logo2.png>
//
// Fails (exit 1) when a step does not end where it should, a page loads
// anything from outside the server or leaves an image unloaded, or a script
// fails.
import { launch, check, saveShot, stepRunner, watchedPage } from './browser.mjs';

const [base0, cookieHeader, faviconFile, logoFile, logo2File] = process.argv.slice(2);
const base = (base0 || '').replace(/\/+$/, '');
if (!base || !cookieHeader || !logo2File) {
  console.error('usage: node branding.mjs <base URL> <Cookie header> <favicon.png> <logo.png> <logo2.png>');
  process.exit(2);
}
const host = new URL(base).host;
const FOOTER = '<div id="qdFooterProbe" class="container small text-muted py-2">Custom footer code</div>';

function cookiesOf(header, lang) {
  const cookies = header.split(';').map((part) => part.trim()).filter(Boolean).map((pair) => {
    const eq = pair.indexOf('=');
    return { name: pair.slice(0, eq), value: pair.slice(eq + 1), url: base };
  });
  return [...cookies, { name: 'ov_locale', value: lang, url: base }, { name: 'ov_admin_locale', value: lang, url: base }];
}

async function imageLoaded(page, selector) {
  return page.locator(selector).first().evaluate((img) => img.complete && img.naturalWidth > 0);
}

const browser = await launch();
const { step, failures } = stepRunner();
let liveLogo = '';
try {
  const context = await browser.newContext({ viewport: { width: 1366, height: 900 }, reducedMotion: 'reduce' });
  await context.addCookies(cookiesOf(cookieHeader, 'en'));
  const page = await watchedPage(context, new Set([host]));
  page.setDefaultTimeout(10000);

  await step('the settings page uploads the icon and the logo and saves the branding', async () => {
    await page.goto(`${base}/admin/settings`, { waitUntil: 'networkidle' });
    await page.setInputFiles('#qdFaviconFile', faviconFile);
    await page.locator('#qdAdminNotice.alert-success').waitFor();
    const href = await page.getAttribute('link[rel=icon]', 'href');
    check(/^\/favicon\.ico\?v=\d+$/.test(href), `tab icon link ${href}`);
    check(await page.getAttribute('[data-qd-favicon-preview]', 'src') === href, 'the tab preview did not follow');

    await page.check('#qdLogoImage');
    await page.setInputFiles('#qdLogoFile', logoFile);
    await page.waitForFunction(() => document.querySelector('[data-qd-logo=""] [data-qd-logo-image]').value !== '');
    liveLogo = await page.inputValue('[data-qd-logo=""] [data-qd-logo-image]');
    check(liveLogo.startsWith('/cache/logo/site_logo.'), `logo address ${liveLogo}`);
    check(await imageLoaded(page, '[data-qd-logo=""] [data-qd-preview=image]'), 'the logo preview is not shown');

    await page.check('#qdUserLogoText');
    await page.fill('#qdUserLogoTextValue', 'Harbour Desk');
    await page.fill('#qdUserLogoIcon', 'bx bx-support');
    await page.fill('#qdUserLogoIconColor', '#0f766e');
    await page.selectOption('#qdUserLogoIconShape', 'circle');
    const mark = page.locator('[data-qd-logo="user_"] [data-qd-preview=mark]');
    check((await mark.textContent()).trim() === 'H', 'the console preview mark');
    check(await mark.evaluate((el) => el.classList.contains('is-circle')), 'the console preview shape');
    await page.fill('#qdFooterHTML', FOOTER);
    await page.fill('#qdMetaHTML', '<meta name="qd-brand-probe" content="1">');
    await saveShot(page, 'brand-settings-en-desktop');
    await page.click('#qdSettingsForm button[type=submit]');
    await page.locator('#qdAdminNotice.alert-success').waitFor();
    page.report();
  });

  await step('a logo uploaded and never saved leaves the live one', async () => {
    await page.goto(`${base}/admin/settings`, { waitUntil: 'networkidle' });
    await page.setInputFiles('#qdLogoFile', logo2File);
    await page.waitForFunction((live) =>
      document.querySelector('[data-qd-logo=""] [data-qd-logo-image]').value !== live, liveLogo);
    await page.goto(`${base}/`, { waitUntil: 'networkidle' });
    check(await page.getAttribute('.qd-header .qd-logo-img', 'src') === liveLogo, 'the home changed its logo');
    check(await imageLoaded(page, '.qd-header .qd-logo-img'), 'the live logo is gone');
    page.report();
  });

  await step('a script in the head HTML is refused beside its field', async () => {
    await page.goto(`${base}/admin/settings`, { waitUntil: 'networkidle' });
    await page.fill('#qdMetaHTML', '<script>x</script>');
    await page.click('#qdSettingsForm button[type=submit]');
    await page.locator('#qdMetaHTML.is-invalid').waitFor();
    const text = (await page.textContent('#qdMetaError')).trim();
    check(text.startsWith('meta HTML validation failed'), `beside the field: "${text}"`);
    await saveShot(page, 'brand-settings-refused-en-desktop', { fullPage: false });
  });
  await context.close();

  const PAGES = [
    { path: '/', name: 'home', footer: true, logo: '.qd-header .qd-logo-img' },
    { path: '/admin', name: 'admin', footer: false, logo: null },
    { path: '/user/dashboard', name: 'user', footer: false, logo: null },
    { path: '/admin/settings', name: 'settings', footer: false, logo: null },
    { path: '/agent', name: 'agent', footer: false, logo: null },
  ];
  for (const lang of ['en', 'zh-cn']) {
    for (const vp of [{ name: 'desktop', width: 1366, height: 900 }, { name: 'phone', width: 390, height: 844 }]) {
      const ctx = await browser.newContext({ viewport: { width: vp.width, height: vp.height }, reducedMotion: 'reduce' });
      await ctx.addCookies(cookiesOf(cookieHeader, lang));
      const p = await watchedPage(ctx, new Set([host]));
      p.setDefaultTimeout(10000);
      for (const pg of PAGES) {
        await step(`${lang} ${vp.name}: ${pg.path}`, async () => {
          const res = await p.goto(`${base}${pg.path}`, { waitUntil: 'networkidle' });
          check(res.status() === 200, `status ${res.status()}`);
          check(/^\/favicon\.ico\?v=\d+$/.test(await p.getAttribute('link[rel=icon]', 'href')), 'tab icon link');
          check(await p.locator('meta[name="qd-brand-probe"]').count() === 1, 'the custom head HTML is missing');
          const footers = await p.locator('#qdFooterProbe').count();
          check(footers === (pg.footer ? 1 : 0), `custom footer shown ${footers} times`);
          if (pg.logo) check(await imageLoaded(p, pg.logo), 'the logo image');
          if (pg.name === 'user' || pg.name === 'agent') {
            const text = await p.locator('.qd-brand').first().textContent();
            check(pg.name === 'agent' || text.includes('Harbour Desk'), `console brand "${text.trim()}"`);
            check(await p.locator('.qd-brand .qd-logo-mark.is-circle').count() >= 1, 'the console mark');
          }
          if (pg.name === 'settings') {
            const body = await p.textContent('body');
            check(!/admin_settings\.|admin\.(logo|favicon)\./.test(body), 'an untranslated key is shown');
            const [scroll, client] = await p.evaluate(() => [document.documentElement.scrollWidth,
              document.documentElement.clientWidth]);
            check(scroll <= client + 1, `the page is ${scroll}px wide in a ${client}px window`);
          }
          await saveShot(p, `brand-${pg.name}-${lang}-${vp.name}`, { fullPage: pg.name === 'home' || pg.name === 'settings' });
          p.report();
        });
      }
      await ctx.close();
    }
  }
} finally {
  await browser.close();
}
process.exit(failures() === 0 ? 0 : 1);
