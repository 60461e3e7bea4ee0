// The software-upgrade page in a real browser, for each language: the latest
// version from the hub, a package download followed live (bytes, percent,
// speed), cancelled to "paused" and resumed (English), the finished package in
// the folder's list, its SHA-256 check with and without an expected digest,
// a repeated start that offers to replace it, deletion, and the schema's
// pending migration applied from the page. Photographed while the download
// runs and after it, at desktop and phone widths (no page may scroll
// sideways).
//
//   node tests/browser/software_upgrade.mjs <base URL> <Cookie header of the administrator> <package SHA-256>
//
// Fails (exit 1) when a step does not end where it should, a page loads
// anything from outside the server, or a script fails.
import { launch, check, saveShot, stepRunner, watchedPage, until, noSideScroll } from './browser.mjs';

const [base0, cookieHeader, sha] = process.argv.slice(2);
const base = (base0 || '').replace(/\/+$/, '');
if (!base || !cookieHeader || !sha) {
  console.error('usage: node software_upgrade.mjs <base URL> <Cookie header> <package SHA-256>');
  process.exit(2);
}
const host = new URL(base).host;
const PACKAGE = 'quendal-3.55.0.zip';
const TEXT = {
  en: {
    title: 'Software upgrade', running: 'Downloading', paused: 'Paused:', done: 'Downloaded and checked',
    hasUpdate: 'a newer version is available', none: 'No update package is in the folder.', matches: 'SHA-256 matches',
    notCompared: 'not compared', failed: 'SHA-256 check failed', deleted: 'Deleted', exists: '版本已存在',
    migrated: 'The pending migrations were applied.', schemaNone: 'none',
  },
  'zh-cn': {
    title: '软件升级', running: '正在下载', paused: '已暂停：', done: '已下载，并已通过官方 SHA256 校验',
    hasUpdate: '有新版本可用', none: '目录中没有升级包。', matches: 'SHA256 校验通过',
    notCompared: '未比对', failed: 'SHA256 校验失败', deleted: '已删除', exists: '版本已存在',
    migrated: '待执行的迁移已全部执行。', schemaNone: '无',
  },
};

function cookiesOf(header, lang) {
  const cookies = header.split(';').map((part) => part.trim()).filter(Boolean).map((pair) => {
    const eq = pair.indexOf('=');
    return { name: pair.slice(0, eq), value: pair.slice(eq + 1), url: base };
  });
  return [...cookies, { name: 'ov_locale', value: lang, url: base }, { name: 'ov_admin_locale', value: lang, url: base }];
}

async function shots(page, name) {
  await noSideScroll(page, `${name} at 1366`);
  await saveShot(page, `${name}-desktop`);
  for (const width of [390, 360]) {
    await page.setViewportSize({ width, height: 844 });
    await page.waitForTimeout(150);
    await noSideScroll(page, `${name} at ${width}`);
  }
  await page.setViewportSize({ width: 390, height: 844 });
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
    const state = page.locator('#qdOtaState');
    const row = page.locator(`#qdOtaFiles tr[data-file="${PACKAGE}"]`);

    await step(`${lang}: the page, the versions and the schema`, async () => {
      await page.goto(`${base}/admin/software-upgrade`, { waitUntil: 'load' });
      await page.getByRole('heading', { name: t.title, exact: true }).waitFor();
      await page.locator('#qdOtaLatest', { hasText: `3.55.0 · ${t.hasUpdate}` }).waitFor();
      await page.locator('#qdOtaNone', { hasText: t.none }).waitFor();
      if (lang === 'en') {
        await page.locator('#qdOtaSchemaPending', { hasText: '0001_ota_probe.mysql.sql' }).waitFor();
        check(await page.locator('button[data-action="migrate"]').isEnabled(), 'the migrate button is off with a pending file');
      } else {
        await page.locator('#qdOtaSchemaPending', { hasText: t.schemaNone }).waitFor();
        check(await page.locator('button[data-action="migrate"]').isDisabled(), 'the migrate button is on with nothing pending');
      }
    });

    await step(`${lang}: a download runs with live progress`, async () => {
      await page.locator('button[data-action="start"]').click();
      await state.filter({ hasText: t.running }).waitFor();
      // Bytes, percent and speed move while it runs.
      // (The speed is measured over whole seconds, so it shows after the first.)
      await until(async () => / KiB \/ .* · [1-9]\d*% · [1-9][\d.]* (B|KiB|MiB)\/s$/.test(await page.locator('#qdOtaBytes').innerText()),
        'the progress line');
      check(await page.locator('button[data-action="cancel"]').isVisible(), 'no cancel button while running');
      await shots(page, `software-upgrade-${lang}-running`);
    });

    if (lang === 'en') {
      await step(`${lang}: cancel pauses, resume goes on`, async () => {
        await page.locator('button[data-action="cancel"]').click();
        await state.filter({ hasText: `${t.paused} 已取消` }).waitFor();
        // The part file is listed, as partial.
        await page.locator(`#qdOtaFiles tr[data-file="${PACKAGE}.part"]`).waitFor();
        await page.locator('button[data-action="resume"]').click();
        await state.filter({ hasText: t.running }).waitFor();
      });
    }

    await step(`${lang}: the download ends checked and listed`, async () => {
      await state.filter({ hasText: t.done }).waitFor({ timeout: 60000 });
      const bytes = await page.locator('#qdOtaBytes').innerText();
      check(bytes.includes('100%') && bytes.includes(PACKAGE), `the finished download shows ${JSON.stringify(bytes)}`);
      await row.waitFor();
      check(await page.locator(`#qdOtaFiles tr[data-file="${PACKAGE}.part"]`).count() === 0, 'the part file is still listed');
      check(await page.locator('#qdAdminNotice').isHidden(), 'the start notice stays after the download ended');
      await shots(page, `software-upgrade-${lang}-done`);
    });

    await step(`${lang}: verify with and without an expected digest`, async () => {
      const result = row.locator('[data-f="verify"]');
      await row.locator('button[data-file-action="verify"]').click();
      await result.filter({ hasText: t.notCompared }).waitFor();
      check((await result.innerText()).includes(sha), 'the digest is not shown');
      check(!(await result.innerText()).includes(t.matches), 'an uncompared digest is called a match');
      await page.locator('#qdOtaSha').fill('0'.repeat(64));
      await row.locator('button[data-file-action="verify"]').click();
      await result.filter({ hasText: t.failed }).waitFor();
      await page.locator('#qdOtaSha').fill(sha.toUpperCase());
      await row.locator('button[data-file-action="verify"]').click();
      await result.filter({ hasText: t.matches }).waitFor();
      await shots(page, `software-upgrade-${lang}-verified`);
    });

    if (lang === 'en') {
      await step(`${lang}: a second start offers to replace the package, and delete removes it`, async () => {
        await page.locator('button[data-action="dismiss"]').click();
        await state.filter({ hasText: 'No download is running.' }).waitFor();
        check(await page.locator('button[data-action="dismiss"]').isHidden(), 'an idle status offers to clear it');
        await page.locator('button[data-action="start"]').click();
        await page.locator('#qdAdminNotice', { hasText: `3.55.0 ${t.exists}` }).waitFor();
        await page.locator('button[data-action="overwrite"]').waitFor();
        page.once('dialog', (d) => d.accept());
        await row.locator('button[data-file-action="delete"]').click();
        await page.locator('#qdAdminNotice', { hasText: `${PACKAGE} · ${t.deleted}` }).waitFor();
        await page.locator('#qdOtaNone', { hasText: t.none }).waitFor();
      });
      await step(`${lang}: the pending migration is applied`, async () => {
        await page.locator('button[data-action="migrate"]').click();
        await page.locator('#qdAdminNotice', { hasText: t.migrated }).waitFor();
        await page.locator('#qdOtaSchemaPending', { hasText: t.schemaNone }).waitFor();
        check((await page.locator('#qdOtaSchemaCurrent').innerText()) === '1', 'the applied version is not shown');
      });
    }
    await step(`${lang}: nothing outside the server, no script error`, async () => page.report());
    await context.close();
  }
} finally {
  await browser.close();
}
process.exit(failures() ? 1 : 0);
