// The canned-reply page of the user console in a real browser, once per
// language with a user of its own: the empty state, the form's own and the
// server's refusals, adding, editing and deleting replies, and a text with
// markup characters that must come back as plain text. Every state is
// photographed.
//
//   node tests/browser/canned_page.mjs <base URL> <screenshot dir> <lang>=<Cookie header>...
//
// Fails (exit 1) when a step does not end where it should, a page loads
// anything from outside the server or leaves an asset unloaded, or a script
// fails.
import { launch, check, noSideScroll, saveShot, stepRunner, watchedPage } from './browser.mjs';

const [base0, shots, ...users] = process.argv.slice(2);
const base = (base0 || '').replace(/\/+$/, '');
if (!base || !shots || users.length === 0) {
  console.error('usage: node canned_page.mjs <base URL> <screenshot dir> <lang>=<Cookie header>...');
  process.exit(2);
}
process.env.QUENDAL_SCREENSHOTS = shots;
const host = new URL(base).host;
const TRICKY = '1 < 2 & "3" <3';

const TEXTS = {
  en: { heading: 'Canned replies', empty: 'No canned replies yet', required: 'Please enter the text of the reply.',
        serverRequired: 'Please enter some text', edit: 'Edit canned reply' },
  'zh-cn': { heading: '快捷回复', empty: '还没有快捷回复', required: '请填写回复内容。',
             serverRequired: '请输入内容', edit: '编辑快捷回复' },
};

function cookiesOf(header) {
  return header.split(';').map((part) => part.trim()).filter(Boolean).map((pair) => {
    const eq = pair.indexOf('=');
    return { name: pair.slice(0, eq), value: pair.slice(eq + 1), url: base };
  });
}

async function rowTitles(page) {
  return page.locator('[data-qd-canned-row] .qd-canned-title').allTextContents();
}

// Fills the open form and saves; waits for the reload that follows a
// successful save.
async function saveForm(page, { title, shortcut, content, sort }) {
  if (title !== undefined) await page.fill('#qdCannedTitle', title);
  if (shortcut !== undefined) await page.fill('#qdCannedShortcut', shortcut);
  if (content !== undefined) await page.fill('#qdCannedContent', content);
  if (sort !== undefined) await page.fill('#qdCannedSort', String(sort));
  await Promise.all([page.waitForEvent('load'), page.click('#qdCannedSave')]);
  await page.waitForLoadState('networkidle');
}

async function openNew(page) {
  await page.locator('[data-qd-canned-add]').first().click();
  await page.locator('#qdCannedModal.show').waitFor();
}

const browser = await launch();
const { step, failures } = stepRunner();
try {
  for (const user of users) {
    const eq = user.indexOf('=');
    const lang = user.slice(0, eq);
    const t = TEXTS[lang];
    const context = await browser.newContext({ viewport: { width: 1280, height: 860 }, reducedMotion: 'reduce' });
    await context.addCookies([{ name: 'ov_locale', value: lang, url: base }, ...cookiesOf(user.slice(eq + 1))]);
    const page = await watchedPage(context, new Set([host]));
    page.on('dialog', (d) => d.accept());

    await step(`${lang}: empty page`, async () => {
      const res = await page.goto(`${base}/user/canned`, { waitUntil: 'networkidle' });
      check(res.status() === 200, `status ${res.status()}`);
      check((await page.textContent('h1')).trim() === t.heading, 'heading');
      check((await page.textContent('.qd-canned-empty h2')).trim() === t.empty, 'empty state');
      const active = await page.locator('.qd-sidebar .nav-link.active').getAttribute('href');
      check(active === '/user/canned', `active menu entry ${active}`);
      await saveShot(page, `canned-empty-${lang}`);
    });

    await step(`${lang}: refusals shown in the form`, async () => {
      await openNew(page);
      await page.click('#qdCannedSave');
      await page.locator('#qdCannedFormError:not([hidden])').waitFor();
      check((await page.textContent('#qdCannedFormError')) === t.required, 'the form refuses an empty content');
      await page.fill('#qdCannedContent', '<p><br></p>');
      await page.click('#qdCannedSave');
      await page.waitForFunction((want) => document.getElementById('qdCannedFormError').textContent === want,
                                 t.serverRequired);
      await saveShot(page, `canned-form-error-${lang}`);
      await page.click('#qdCannedModal .btn-close');
      await page.locator('#qdCannedModal').waitFor({ state: 'hidden' });
    });

    await step(`${lang}: add two replies`, async () => {
      await openNew(page);
      await saveForm(page, { title: TRICKY, shortcut: '/hi', content: 'Hello!\nHow can I help you today?', sort: 10 });
      await openNew(page);
      await saveForm(page, { title: '', shortcut: '', content: lang === 'en' ? 'Thanks for waiting, one moment please.'
        : '感谢您的耐心等待，客服马上为您处理，请稍候片刻，谢谢。', sort: -1 });
      const titles = await rowTitles(page);
      check(titles.length === 2, `rows ${titles.length}`);
      check(titles[1] === TRICKY, `the markup characters come back as text: ${titles[1]}`);
      check(titles[0].endsWith('…'), `a title made of the content's start: ${titles[0]}`);
      check(await page.locator('[data-qd-canned-row] img').count() === 0, 'no element made from the text');
      await saveShot(page, `canned-list-${lang}`);
    });

    await step(`${lang}: edit a reply`, async () => {
      const row = page.locator('[data-qd-canned-row]').nth(1);
      await row.locator('[data-qd-canned-edit]').click();
      await page.locator('#qdCannedModal.show').waitFor();
      check((await page.textContent('#qdCannedModalTitle')) === t.edit, 'edit heading');
      check(await page.inputValue('#qdCannedTitle') === TRICKY, 'title filled in');
      check(await page.inputValue('#qdCannedContent') === 'Hello!\nHow can I help you today?', 'content filled in');
      check(await page.inputValue('#qdCannedShortcut') === '/hi', 'shortcut filled in');
      check(await page.inputValue('#qdCannedSort') === '10', 'sort order filled in');
      await saveShot(page, `canned-edit-${lang}`);
      await saveForm(page, { sort: -5 });
      const titles = await rowTitles(page);
      check(titles[0] === TRICKY, `the edited reply moved first: ${titles.join(' | ')}`);
    });

    await step(`${lang}: delete a reply`, async () => {
      const row = page.locator('[data-qd-canned-row]').nth(1);
      await Promise.all([page.waitForEvent('load'), row.locator('[data-qd-canned-delete]').click()]);
      await page.waitForLoadState('networkidle');
      const titles = await rowTitles(page);
      check(titles.length === 1 && titles[0] === TRICKY, `left: ${titles.join(' | ')}`);
      await noSideScroll(page, `${lang}: the list`);
    });

    await step(`${lang}: narrow window`, async () => {
      await page.setViewportSize({ width: 390, height: 844 });
      await page.reload({ waitUntil: 'networkidle' });
      await saveShot(page, `canned-mobile-${lang}`);
    });

    await step(`${lang}: nothing broke`, async () => page.report());
    await context.close();
  }
} finally {
  await browser.close();
}
if (failures() > 0) {
  console.error(`${failures()} step(s) failed`);
  process.exit(1);
}
console.log('canned page: all steps passed');
