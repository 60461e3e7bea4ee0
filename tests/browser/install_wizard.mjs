// The setup wizard in a real browser against a server in install mode: the
// terms, the database (a wrong password first, whose driver error must show),
// the import, the administrator, the wait for the self-restart, and a login
// of that administrator on the restarted server. Every step is photographed
// in both languages at desktop and phone widths.
//
//   node tests/browser/install_wizard.mjs <fixture.json> <result.json>
//
// The fixture: base, db {host, port, user, password, name}, admin {username,
// email, password}. The result: {restarted, loggedIn}.
import { writeFile } from 'node:fs/promises';
import { check, noSideScroll, readFixture, runAndExit, saveShot, solveCaptcha, until, watchedPage } from './browser.mjs';

const { fx, resultPath, base, serverHost } = await readFixture('install_wizard.mjs');
const desktop = { width: 1366, height: 900 };
const phone = { width: 390, height: 844 };
const result = { restarted: false, loggedIn: false };

// The page in English and Chinese at both widths, then back to English on the
// desktop; the wizard keeps its state while its language changes.
async function shootStep(page, name) {
  for (const lang of ['en', 'zh-cn']) {
    await page.selectOption('#qiLang', lang);
    await until(() => page.evaluate((l) => document.documentElement.lang === (l === 'en' ? 'en' : 'zh-CN'), lang),
                `texts in ${lang}`);
    const heading = await page.textContent('#qiTitle');
    check(!heading.includes('install.'), `untranslated title: ${heading}`);
    for (const [size, viewport] of [['desktop', desktop], ['phone', phone]]) {
      await page.setViewportSize(viewport);
      await noSideScroll(page, `${name} ${lang} ${size}`);
      await saveShot(page, `install-${name}-${lang}-${size}`);
    }
  }
  await page.selectOption('#qiLang', 'en');
  await page.setViewportSize(desktop);
}

async function untranslatedKeys(page) {
  return page.evaluate(() => Array.from(document.querySelectorAll('[data-t]'))
    .filter((el) => !el.closest('[hidden]') && el.textContent.startsWith('install.'))
    .map((el) => el.textContent));
}

await runAndExit(null, async (browser) => {
  const context = await browser.newContext({ viewport: desktop });
  const page = await watchedPage(context, new Set([serverHost]));

  // The root of install mode leads to the wizard.
  await page.goto(base + '/', { waitUntil: 'networkidle' });
  check(new URL(page.url()).pathname === '/install', `root went to ${page.url()}`);

  // Terms: "Next" waits for the checkbox.
  await page.waitForFunction(() => !document.getElementById('qiTermsText').textContent.includes('…'));
  check((await page.textContent('#qiTermsText')).includes('Test agreement text.'), 'agreement text not shown');
  check((await page.textContent('#qiTermsText strong')) === 'Test agreement', 'agreement heading not shown as one');
  check(await page.isDisabled('#qiTermsNext'), 'Next enabled before accepting');
  check((await untranslatedKeys(page)).length === 0, `untranslated: ${await untranslatedKeys(page)}`);
  await shootStep(page, '1-terms');
  await page.check('#qiAccept');
  await page.click('#qiTermsNext');

  // Database: the stored defaults come in; a wrong password shows the
  // driver's own error; the right one lets the wizard go on.
  await page.waitForSelector('#qiDatabase:not([hidden])');
  await until(async () => (await page.inputValue('#qiDbHost')) !== '', 'database defaults');
  check((await page.inputValue('#qiDbUser')) === 'root', 'default user is not root');
  await page.fill('#qiDbHost', fx.db.host);
  await page.fill('#qiDbPort', String(fx.db.port));
  await page.fill('#qiDbUser', fx.db.user);
  await page.fill('#qiDbPass', 'wrong-password');
  await page.fill('#qiDbName', fx.db.name);
  await page.click('#qiDbTest');
  await page.waitForSelector('#qiDbResult .alert-danger');
  const driverError = await page.textContent('#qiDbResult');
  check(/Access denied/i.test(driverError), `no driver error shown: ${driverError}`);
  check(await page.isDisabled('#qiDbNext'), 'Next enabled after a failed test');
  await shootStep(page, '2-database-failed');
  await page.fill('#qiDbPass', fx.db.password);
  await page.click('#qiDbTest');
  await page.waitForSelector('#qiDbResult .alert-success');
  check((await page.textContent('#qiDbResult')).includes(fx.db.name), 'database name not confirmed');
  await shootStep(page, '2-database-ok');
  await page.click('#qiDbNext');

  // Import: progress, then the records.
  await page.waitForSelector('#qiImport:not([hidden])');
  check((await page.textContent('#qiImportIntro')).includes(fx.db.name), 'import intro does not name the database');
  await shootStep(page, '3-import-ready');
  await page.click('#qiImportStart');
  await page.waitForSelector('#qiImportResult .alert-success', { timeout: 60000 });
  const records = await page.locator('#qiImportRecords li').count();
  check(records > 10, `only ${records} import records`);
  await page.click('#qiImportDetails summary');
  await shootStep(page, '3-import-done');
  await page.click('#qiImportNext');

  // Administrator: the page's own checks first, then the install.
  await page.waitForSelector('#qiAdmin:not([hidden])');
  check((await page.inputValue('#qiSiteUrl')) === base + '/', 'site address not prefilled');
  await page.fill('#qiAdminUser', fx.admin.username);
  await page.fill('#qiAdminEmail', fx.admin.email);
  await page.fill('#qiAdminPass', fx.admin.password);
  await page.fill('#qiAdminPass2', fx.admin.password + 'x');
  await page.click('#qiInstall');
  await page.waitForSelector('#qiAdminResult .alert-warning');
  await shootStep(page, '4-admin-mismatch');
  await page.fill('#qiAdminPass2', fx.admin.password);
  await page.click('#qiInstall');

  // Finish: waits for the restarted server, then links to the login.
  await page.waitForSelector('#qiFinish:not([hidden])', { timeout: 30000 });
  check((await page.textContent('#qiFinishAccount')).includes(fx.admin.username), 'account not named');
  await shootStep(page, '5-finish-waiting');
  await page.waitForSelector('#qiReady:not([hidden])', { timeout: 60000 });
  result.restarted = true;
  check(!(await page.getAttribute('#qiLogin', 'class')).includes('disabled'), 'login link still disabled');
  await shootStep(page, '5-finish-ready');
  page.report();

  // The restarted server: the login page, and the administrator logs in.
  await Promise.all([page.waitForURL((u) => u.pathname === '/login'), page.click('#qiLogin')]);
  await solveCaptcha(page);
  await page.fill('#qdLoginUser', fx.admin.username);
  await page.fill('#qdLoginPassword', fx.admin.password);
  await page.fill('#qdCaptchaAnswer', await solveCaptcha(page));
  await saveShot(page, 'install-6-login-en-desktop');
  await Promise.all([page.waitForURL((u) => u.pathname !== '/login'), page.click('#qdLoginSubmit')]);
  const ping = await page.evaluate(() => fetch('/api/auth/ping').then((r) => r.json()));
  check(ping.success && ping.data.username === fx.admin.username, `ping: ${JSON.stringify(ping)}`);
  result.loggedIn = true;

  // Once installed, /install stands aside with the restart page.
  for (const [lang, viewport, size] of [['en', desktop, 'desktop'], ['zh-cn', phone, 'phone']]) {
    const ctx = await browser.newContext({ viewport });
    await ctx.addCookies([{ name: 'qd_install_lang', value: lang, url: base }]);
    const p = await ctx.newPage();
    const res = await p.goto(base + '/install');
    check(res.status() === 503, `/install after installing: ${res.status()}`);
    await saveShot(p, `install-7-restart-page-${lang}-${size}`);
    await ctx.close();
  }
  await writeFile(resultPath, JSON.stringify(result));
});
