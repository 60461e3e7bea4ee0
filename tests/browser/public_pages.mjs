// Screenshots of the public home page, the branded 404 page, the site pages
// (help, privacy, terms, a custom page), the announcements and the DingTalk
// help page, in English
// and Simplified Chinese, against a running server.
//
//   node tests/browser/public_pages.mjs http://127.0.0.1:8020
//
// Fails (exit 1) when a page answers the wrong status, misses its main
// parts, loads anything from outside the server, or leaves a stylesheet or
// script unloaded. Screenshots go to $QUENDAL_SCREENSHOTS (build/screenshots).
import { launch, screenshotDir, check, noSideScroll, watchedPage } from './browser.mjs';
import { join } from 'node:path';

const base = (process.argv[2] || process.env.QUENDAL_BASE_URL || '').replace(/\/+$/, '');
if (!base) {
  console.error('usage: node public_pages.mjs <base URL>');
  process.exit(2);
}
const host = new URL(base).host;
const outDir = screenshotDir();

const pages = [
  { name: 'home', path: '/', status: 200, selectors: ['.qd-header', '.qd-hero h1', '.qd-chat-preview', '#features .qd-feature', '.qd-cta', '.qd-footer'] },
  { name: '404', path: '/no-such-page/here', status: 404, selectors: ['.qd-header', '.qd-error-code', '.qd-error-path', '.qd-footer'] },
  { name: 'help', path: '/help', status: 200, selectors: ['#qdSitePage h1', '.qd-site-page-body h2', '.qd-footer-links a'] },
  { name: 'privacy', path: '/privacy', status: 200, selectors: ['#qdSitePage h1', '.qd-site-page-body ul'] },
  { name: 'terms', path: '/terms', status: 200, selectors: ['#qdSitePage h1', '.qd-site-page-body h2'] },
  { name: 'announcements', path: '/announcements', status: 200, selectors: ['.qd-header', '.qd-footer'] },
  { name: 'custom', path: '/promo-1', status: 200, selectors: ['#qdSitePage h1', '.qd-site-page-body p'], text: { en: 'Spring offer', 'zh-cn': '春季优惠' } },
  { name: 'dingtalk', path: '/help/dingtalk', status: 200, selectors: ['#qdHelpDingTalk h1', '#qdAlertsSettings'] },
];
const languages = [
  { code: 'en', htmlLang: 'en' },
  { code: 'zh-cn', htmlLang: 'zh-CN' },
];
const viewports = [
  { name: 'desktop', width: 1280, height: 860 },
  { name: 'mobile', width: 390, height: 844 },
  { name: 'narrow', width: 360, height: 740 },
];

const browser = await launch();
let failures = 0;
try {
  for (const lang of languages) {
    for (const vp of viewports) {
      const context = await browser.newContext({ viewport: { width: vp.width, height: vp.height } });
      await context.addCookies([{ name: 'ov_locale', value: lang.code, url: base }]);
      const page = await watchedPage(context, new Set([host]));
      const { outside, broken, errors } = page.watch;

      for (const p of pages) {
        const label = `${p.name} ${lang.code} ${vp.name}`;
        try {
          const res = await page.goto(base + p.path, { waitUntil: 'networkidle' });
          check(res.status() === p.status, `${label}: status ${res.status()}, want ${p.status}`);
          for (const sel of p.selectors) {
            check(await page.locator(sel).first().isVisible(), `${label}: ${sel} is not visible`);
          }
          const htmlLang = await page.getAttribute('html', 'lang');
          // The 404 page is rendered outside the locale layer: always the fallback language.
          if (p.name !== '404') check(htmlLang === lang.htmlLang, `${label}: html lang ${htmlLang}`);
          // Bootstrap took effect: the primary button has the brand colour.
          if (await page.locator('.btn-primary').count()) {
            const bg = await page.locator('.btn-primary').first().evaluate((el) => getComputedStyle(el).backgroundColor);
            check(bg === 'rgb(0, 47, 167)', `${label}: .btn-primary background ${bg}`);
          }
          if (p.text) check((await page.textContent('main')).includes(p.text[lang.code]), `${label}: "${p.text[lang.code]}" is not shown`);
          if (p.name === 'help') {
            // The administrator's footer: a custom label and an external link.
            const links = await page.locator('.qd-footer-links a').allTextContents();
            check(links.includes('Spring offer') && links.includes('Status page'), `${label}: footer links ${links}`);
          }
          await noSideScroll(page, label);
          const file = join(outDir, `public-${p.name}-${lang.code}-${vp.name}.png`);
          await page.screenshot({ path: file, fullPage: true });
          console.log(`ok ${label} -> ${file}`);
        } catch (e) {
          failures++;
          console.error(`FAIL ${label}: ${e.message}`);
        }
      }
      if (outside.length) {
        failures++;
        console.error(`FAIL ${lang.code} ${vp.name}: requests outside the server: ${outside.join(', ')}`);
      }
      if (broken.length) {
        failures++;
        console.error(`FAIL ${lang.code} ${vp.name}: assets not loaded: ${broken.join(', ')}`);
      }
      if (errors.length) {
        failures++;
        console.error(`FAIL ${lang.code} ${vp.name}: script errors: ${errors.join('; ')}`);
      }
      await context.close();
    }
  }
} finally {
  await browser.close();
}
console.log(failures === 0 ? 'public pages: all checks passed' : `public pages: ${failures} failed`);
process.exit(failures === 0 ? 0 : 1);
