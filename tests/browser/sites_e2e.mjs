// A new shop owner's first hour in a real browser: register (the captcha read
// back from its pixels), log in, add a site in the editor (its live preview
// follows the colour and the side; an over-long title is refused in the form
// and nothing is sent; the server's refusal shows at its field), land on the
// embed page, copy the embed code, rotate
// the secret, open the preview page and chat there as a visitor, then find the
// chat on the dashboard (figures, the row, its chat dialog) and in the agent
// console's waiting list. The console is photographed in English and in
// Chinese, on a wide screen and on a phone.
//
//   node tests/browser/sites_e2e.mjs <fixture.json> <result.json>
//
// The fixture: { "base": server URL, "username": a user name not taken yet }.
// <result.json> gets { username, site_ref, site_key, site_secret, visitor_text,
// refused_title } for the caller to check against the database.
//
// Fails (exit 1) when a step does not end where it should, a console page
// loads anything from outside the server, leaves an asset unloaded or throws.
// Screenshots go to $QUENDAL_SCREENSHOTS (build/screenshots).
import { check, noSideScroll, readFixture, runAndExit, saveShot, solveCaptcha, visitorSays, watchedPage } from './browser.mjs';
import { writeFile } from 'node:fs/promises';

const { fx, resultPath, base, serverHost } = await readFixture('sites_e2e.mjs');
const WAIT = 15000;
const password = 'sunny-goods-7';
const username = fx.username;

const SITE = {
  name: 'Sunny Goods',
  domains: `www.sunny-goods.example\n${serverHost}`,
  color: '#0f766e',
  colorRGB: 'rgb(15, 118, 110)',
  title: 'Sunny Goods help',
  welcome: 'Hello! Ask us about sizes and shipping.',
  send: 'Send it',
  launcher: 'Hi',
  bottom: '36',
};
// 50 characters of four bytes each pass the title's limit; 51 do not.
const FIFTY_WIDE = '\u{1F60A}'.repeat(50);
const REFUSED_TITLE = 'Sunny Goods: linen, straw hats and canvas bags, ok?';

// Text of the page's own language for the checks that read texts.
const TEXTS = {
  en: { dashboard: 'Dashboard', sites: 'Sites', embed: 'Embed code', copied: 'Copied!' },
  'zh-cn': { dashboard: '概览', sites: '站点', embed: '安装代码', copied: '已复制！' },
};

// A dialog is drawn over the window, not the whole page: a shot of what
// the window shows.
const shotWindow = (page, name) => saveShot(page, name, { fullPage: false });

async function setLang(context, lang) {
  await context.addCookies([{ name: 'ov_locale', value: lang, url: base }]);
}

async function fillCaptcha(page) {
  await page.fill('#qdCaptchaAnswer', await solveCaptcha(page));
}

async function register(page) {
  await page.goto(`${base}/register`, { waitUntil: 'networkidle' });
  await page.fill('#qdRegUser', username);
  await page.fill('#qdRegEmail', `${username}@example.com`);
  await page.fill('#qdRegPassword', password);
  await page.fill('#qdRegPassword2', password);
  await fillCaptcha(page);
  await Promise.all([page.waitForNavigation(), page.click('#qdRegisterForm button[type=submit]')]);
  check(new URL(page.url()).pathname === '/login', `after registering: ${page.url()}`);
}

async function login(page) {
  await page.fill('#qdLoginUser', username);
  await page.fill('#qdLoginPassword', password);
  await fillCaptcha(page);
  await Promise.all([page.waitForURL((u) => u.pathname === '/user/dashboard', { timeout: WAIT }),
                     page.click('#qdLoginSubmit')]);
}

// The launcher and the panel of the editor's preview as the page draws them.
async function previewState(page) {
  return page.evaluate(() => {
    const launcher = document.querySelector('#qdSitePreview [data-qd-pv="launcher"]');
    const panel = document.querySelector('#qdSitePreview [data-qd-pv="panel"]');
    // The offsets count from the inside of the preview's border.
    const frame = document.getElementById('qdSitePreview');
    const outer = frame.getBoundingClientRect();
    const box = { left: outer.left + frame.clientLeft, right: outer.left + frame.clientLeft + frame.clientWidth,
                  bottom: outer.top + frame.clientTop + frame.clientHeight };
    const l = launcher.getBoundingClientRect();
    return {
      color: getComputedStyle(launcher).backgroundColor,
      head: getComputedStyle(panel.querySelector('.qd-pv-head')).backgroundColor,
      fromLeft: Math.round(l.left - box.left),
      fromRight: Math.round(box.right - l.right),
      fromBottom: Math.round(box.bottom - l.bottom),
      panelBottom: panel.style.bottom,
      launcherText: launcher.textContent,
      title: document.querySelector('#qdSitePreview [data-qd-pv="title"]').textContent,
      welcome: document.querySelector('#qdSitePreview [data-qd-pv="welcome"]').textContent,
      send: document.querySelector('#qdSitePreview [data-qd-pv="send"]').textContent,
    };
  });
}

async function openEditorFromURL(page, query) {
  await page.goto(`${base}/user/sites?${query}`, { waitUntil: 'networkidle' });
  await page.locator('#qdSiteEditor.show').waitFor({ timeout: WAIT });
}

// The editor: the preview follows the form, the limits are checked in the
// page, a refused save creates nothing, a good one lands on the embed page.
async function addSite(page) {
  await openEditorFromURL(page, 'action=add');
  let pv = await previewState(page);
  check(pv.color === 'rgb(37, 99, 235)', `default preview colour ${pv.color}`);
  check(pv.fromRight === 20 && pv.fromBottom === 20, `default preview place ${JSON.stringify(pv)}`);

  await page.fill('#qdSiteName', SITE.name);
  await page.fill('#qdSiteDomains', SITE.domains);
  await page.selectOption('#qdSiteLocale', 'en');
  await page.click(`[data-qd-swatch="${SITE.color}"]`);
  await page.click('label[for="qdSiteSideLeft"]');
  await page.fill('#qdSiteBottom', SITE.bottom);
  pv = await previewState(page);
  check(pv.color === SITE.colorRGB && pv.head === SITE.colorRGB, `preview colour after the swatch: ${pv.color} / ${pv.head}`);
  check(pv.fromLeft === 20 && pv.fromBottom === Number(SITE.bottom), `preview place on the left: ${JSON.stringify(pv)}`);
  check(pv.panelBottom === `${Number(SITE.bottom) + 76}px`, `panel above the launcher: ${pv.panelBottom}`);
  check(await page.locator('[data-qd-side-field="right"]').isHidden(), 'the right offset is shown for a left launcher');
  check(pv.title === 'Chat with us', `default English title in the preview: ${pv.title}`);

  // The limit counts code points: 50 emoji (100 UTF-16 units) are fine.
  await page.fill('#qdSiteTitle', FIFTY_WIDE);
  check((await page.textContent('[data-qd-counter="widget_title"]')).trim() === '50 / 50', 'the counter of 50 emoji');
  check(!(await page.locator('[data-qd-counter="widget_title"]').evaluate((e) => e.classList.contains('text-danger'))),
        '50 emoji are counted over the limit');

  // 51 characters: the field shows its error and no request leaves the page.
  await page.fill('#qdSiteTitle', REFUSED_TITLE);
  check([...REFUSED_TITLE].length === 51, 'the refused title has 51 characters');
  let posted = 0;
  const countPosts = (req) => { if (req.method() === 'POST' && new URL(req.url()).pathname.startsWith('/user/sites')) posted++; };
  page.on('request', countPosts);
  await page.click('#qdSiteSave');
  await page.locator('#qdSiteTitleErr.d-block').waitFor({ timeout: WAIT });
  check(await page.locator('#qdSiteTitle.is-invalid').isVisible(), 'the title field is not marked');
  check(await page.locator('#qdSiteFormError:not([hidden])').isVisible(), 'no notice above the form');
  check((await page.textContent('#qdSiteTitleErr')).includes('50'), 'the error does not name the limit');
  check(await page.locator('#qdSiteEditor.show').isVisible(), 'the editor closed');
  await shotWindow(page, 'console-sites-editor-error-en');

  // A launcher text is held to 4 characters as the owner types.
  await page.fill('#qdSiteTitle', SITE.title);
  await page.click('label[for="qdSiteLauncherText"]');
  await page.fill('#qdSiteLauncherValue', 'Hello');
  check((await page.textContent('[data-qd-counter="launcher_button_value"]')).trim() === '5 / 4', 'launcher counter');
  await page.click('#qdSiteSave');
  await page.locator('#qdSiteLauncherValueErr.d-block').waitFor({ timeout: WAIT });
  check(posted === 0, `${posted} saves were sent with errors in the form`);
  await page.fill('#qdSiteLauncherValue', SITE.launcher);

  // What only the server can tell (a name made of markup is empty once the
  // markup is removed) comes back as its refusal, shown at the field.
  await page.fill('#qdSiteName', '<b></b>');
  await page.click('#qdSiteSave');
  await page.locator('#qdSiteNameErr.d-block', { hasText: 'Please enter a site name' }).waitFor({ timeout: WAIT });
  check(posted === 1, `${posted} saves sent for one click`);
  check(await page.locator('#qdSiteEditor.show').isVisible(), 'the editor closed after a refusal');
  await shotWindow(page, 'console-sites-editor-refused-en');
  page.off('request', countPosts);
  await page.fill('#qdSiteName', SITE.name);
  await page.fill('#qdSiteWelcome', SITE.welcome);
  await page.fill('#qdSiteSendValue', SITE.send);
  pv = await previewState(page);
  check(pv.title === SITE.title && pv.welcome === SITE.welcome && pv.send === SITE.send && pv.launcherText === SITE.launcher,
        `preview texts ${JSON.stringify(pv)}`);
  await page.selectOption('#qdSiteIdentity', 'off');
  await shotWindow(page, 'console-sites-editor-new-en');

  await Promise.all([
    page.waitForURL((u) => /^\/user\/sites\/[^/]+\/embed$/.test(u.pathname) && u.searchParams.get('ok') === '1',
                    { timeout: WAIT }),
    page.click('#qdSiteSave'),
  ]);
  return new URL(page.url()).pathname.split('/')[3];
}

// The embed page: the welcome notice, the code copied, a new secret.
async function embedPage(page, context) {
  await page.locator('#qdEmbedWelcome').waitFor({ timeout: WAIT });
  const key = (await page.textContent('#qdSiteKey')).trim();
  check(/^sk_quendal_[0-9a-f]{24}$/.test(key), `site key ${key}`);
  const code = await page.textContent('#qdEmbedCode');
  check(code.includes(`/widget/${key}.js`) && code.includes('side: "left"') && code.includes('bottom: "36px"'),
        `embed code: ${code}`);

  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: base });
  await page.click('#qdCopyEmbed');
  await page.locator('#qdCopyEmbed.is-copied').waitFor({ timeout: WAIT });
  check((await page.textContent('#qdCopyEmbed')).trim() === TEXTS.en.copied, 'the copy button does not say so');
  const copied = await page.evaluate(() => navigator.clipboard.readText());
  check(copied === code, `copied text differs from the code: ${JSON.stringify(copied.slice(0, 80))}`);
  check(!copied.includes(await page.inputValue('#qdSiteSecret')), 'the embed code carries the secret');

  const oldSecret = await page.inputValue('#qdSiteSecret');
  check(/^[0-9a-f]{32}$/.test(oldSecret), `secret ${oldSecret}`);
  await page.click('#qdRotateSecret');
  await page.waitForFunction((old) => {
    const v = document.getElementById('qdSiteSecret').value;
    return v !== old && /^[0-9a-f]{32}$/.test(v);
  }, oldSecret, { timeout: WAIT });
  const secret = await page.inputValue('#qdSiteSecret');
  const php = await page.textContent('#qdIdentityPHP');
  check(php.includes(secret) && !php.includes(oldSecret), 'the PHP example keeps the old secret');
  check(await page.locator('#qdRotateOk:not([hidden])').isVisible(), 'no notice after the rotation');
  await page.reload({ waitUntil: 'networkidle' });
  check((await page.inputValue('#qdSiteSecret')) === secret, 'the new secret is not the stored one');
  await saveShot(page, 'console-embed-en');
  return { key, secret };
}

// The preview page: the widget of the site, placed and coloured as chosen;
// the visitor writes.
async function chatOnDemo(page, context, key) {
  const href = await page.getAttribute('#qdPreviewLink', 'href');
  check(href.endsWith(`/static/widget/demo.html?site=${key}`), `preview link ${href}`);
  const [demo] = await Promise.all([context.waitForEvent('page'), page.click('#qdPreviewLink')]);
  const errors = [];
  demo.on('pageerror', (e) => errors.push(String(e)));
  await demo.waitForLoadState('load');
  const launcher = demo.locator('quendal-widget .launcher');
  await launcher.waitFor({ state: 'visible', timeout: 20000 });
  check(await demo.locator('#qdDemoNote').isVisible(), 'the preview page does not say what it is');
  check(await demo.locator('#qdDemoBad').isHidden() && await demo.locator('#qdDemoSlow').isHidden(),
        'the preview page shows a warning next to a working widget');
  const place = await launcher.evaluate((el) => {
    const r = el.getBoundingClientRect();
    return { left: Math.round(r.left), bottom: Math.round(window.innerHeight - r.bottom),
             color: getComputedStyle(el).backgroundColor, text: el.textContent };
  });
  check(place.left === 20 && place.bottom === Number(SITE.bottom) && place.color === SITE.colorRGB,
        `widget on the preview page: ${JSON.stringify(place)}`);
  check(place.text.includes(SITE.launcher), `launcher text ${place.text}`);
  await saveShot(demo, 'demo-widget-closed');

  await launcher.click();
  await demo.locator('quendal-widget .panel').waitFor({ state: 'visible' });
  check((await demo.locator('quendal-widget .panel .title').textContent()) === SITE.title, 'widget title');
  const text = `Hi! Do you ship linen shirts to Hamburg? ${Date.now()}`;
  await visitorSays(demo, text, WAIT);
  await demo.waitForTimeout(300);
  await saveShot(demo, 'demo-widget');
  check(errors.length === 0, `preview page errors: ${errors.join('; ')}`);
  await demo.close();
  return text;
}

// The preview page loads nothing for a site key of the wrong form.
async function demoRefusesBadKeys(context) {
  const page = await context.newPage();
  const loads = [];
  page.on('request', (req) => { if (new URL(req.url()).pathname.startsWith('/widget/')) loads.push(req.url()); });
  for (const key of ['', 'short', 'sk_"><img src=x>', 'a/../../x', 'k'.repeat(81)]) {
    await page.goto(`${base}/static/widget/demo.html?site=${encodeURIComponent(key)}`, { waitUntil: 'load' });
    check(await page.locator('#qdDemoBad').isVisible(), `no warning for the site key ${JSON.stringify(key)}`);
    check(await page.locator('#qdDemoNote').isHidden(), `the preview note shows for the site key ${JSON.stringify(key)}`);
  }
  check(loads.length === 0, `widget requested for bad keys: ${loads.join(', ')}`);
  await page.close();
}

async function stat(page, name) {
  return Number((await page.textContent(`[data-qd-stat="${name}"]`)).trim().split(/\s/)[0]);
}

// The dashboard: the figures of the last day, the row, its chat dialog.
async function dashboard(page, text) {
  await page.goto(`${base}/user/dashboard`, { waitUntil: 'networkidle' });
  check((await page.textContent('h1')).trim() === TEXTS.en.dashboard, 'dashboard heading');
  check((await stat(page, 'sessions')) === 1, `chats of the day: ${await stat(page, 'sessions')}`);
  check((await stat(page, 'queued')) === 1, `waiting: ${await stat(page, 'queued')}`);
  check((await stat(page, 'visitors')) === 1, `visitors of the day: ${await stat(page, 'visitors')}`);
  check((await stat(page, 'messages')) >= 1, 'no message of the day');
  check(await page.locator('.qd-alert-queue').isVisible(), 'no notice of the waiting visitor');
  const row = page.locator('#qdRecentSessions tbody tr', { hasText: SITE.name });
  check((await row.count()) === 1, `${await row.count()} rows of the site in the recent conversations`);
  check((await row.locator('.badge').textContent()).trim() === 'Waiting', 'the row is not shown as waiting');
  check((await page.locator('#qdQueuedSessions li').count()) === 1, 'the waiting list');
  await saveShot(page, 'console-dashboard-en');

  await row.click();
  const modal = page.locator('#qdSessionChatModal.show');
  await modal.waitFor({ timeout: WAIT });
  await modal.locator('[data-qd-chat-messages]', { hasText: text }).waitFor({ timeout: WAIT });
  await shotWindow(page, 'console-dashboard-chat-en');
  await page.keyboard.press('Escape');
  await page.locator('#qdSessionChatModal.show').waitFor({ state: 'detached', timeout: WAIT }).catch(() => {});
}

// The site list: the row's state and figures, the filter, the editor filled
// from the site.
async function siteList(page, lang) {
  await page.goto(`${base}/user/sites`, { waitUntil: 'networkidle' });
  check((await page.textContent('h1')).trim() === TEXTS[lang].sites, `${lang}: sites heading`);
  const row = page.locator('[data-qd-site]', { hasText: SITE.name });
  check((await row.getAttribute('data-state')) === 'active', `${lang}: the site with a waiting chat is not "active"`);
  await page.click('[data-qd-filter="not_connected"]');
  check(await row.isHidden(), `${lang}: the filter shows a connected site as not connected`);
  check(await page.locator('#qdSitesNoMatch').isVisible(), `${lang}: no "nothing matches" line`);
  check(new URL(page.url()).searchParams.get('filter') === 'not_connected', `${lang}: the filter is not in the address`);
  await page.click('[data-qd-filter="active"]');
  check(await row.isVisible(), `${lang}: the "open chats" filter hides the site`);
  await page.click('[data-qd-filter="all"]');

  await row.locator('[data-qd-site-edit]').click();
  await page.locator('#qdSiteEditor.show').waitFor({ timeout: WAIT });
  check((await page.inputValue('#qdSiteName')) === SITE.name, `${lang}: the editor's name`);
  check((await page.inputValue('#qdSiteColor')) === SITE.color, `${lang}: the editor's colour`);
  check((await page.inputValue('#qdSiteTitle')) === SITE.title, `${lang}: the editor's title`);
  check((await page.inputValue('#qdSiteDomains')) === SITE.domains, `${lang}: the editor's domains`);
  check(await page.isChecked('#qdSiteSideLeft'), `${lang}: the editor's side`);
  check((await page.inputValue('#qdSiteIdentity')) === 'off', `${lang}: the editor's identity check`);
  const pv = await previewState(page);
  check(pv.color === SITE.colorRGB && pv.fromLeft === 20, `${lang}: the preview of the stored site ${JSON.stringify(pv)}`);
  await shotWindow(page, `console-sites-editor-${lang}`);
  await page.keyboard.press('Escape');
  await page.locator('#qdSiteEditor.show').waitFor({ state: 'detached', timeout: WAIT }).catch(() => {});
  await page.waitForFunction(() => !document.querySelector('.modal-backdrop'));
  await saveShot(page, `console-sites-${lang}`);
}

async function agentQueue(page) {
  await page.goto(`${base}/agent`, { waitUntil: 'load' });
  await page.locator('#qdAgentQueued .qd-ag-item').first().waitFor({ timeout: WAIT });
  check((await page.locator('#qdAgentQueued .qd-ag-item').count()) === 1, 'the agent console lists one waiting chat');
}

// The same pages in Chinese, and on a phone.
async function chinese(page, ref) {
  await page.goto(`${base}/user/dashboard`, { waitUntil: 'networkidle' });
  check((await page.getAttribute('html', 'lang')) === 'zh-CN', 'the page language is not Chinese');
  check((await page.textContent('h1')).trim() === TEXTS['zh-cn'].dashboard, 'Chinese dashboard heading');
  await saveShot(page, 'console-dashboard-zh-cn');
  await siteList(page, 'zh-cn');
  await page.goto(`${base}/user/sites/${ref}/embed`, { waitUntil: 'networkidle' });
  check((await page.textContent('h1')).trim() === TEXTS['zh-cn'].embed, 'Chinese embed heading');
  check(!(await page.locator('#qdEmbedWelcome').count()), 'the welcome notice shows without ok=1');
  await saveShot(page, 'console-embed-zh-cn');

  await page.setViewportSize({ width: 390, height: 844 });
  for (const [path, name] of [['/user/dashboard', 'dashboard'], ['/user/sites', 'sites'], [`/user/sites/${ref}/embed`, 'embed']]) {
    await page.goto(base + path, { waitUntil: 'networkidle' });
    await noSideScroll(page, `phone ${name}`);
    check(await page.locator('.qd-console-topbar').isVisible(), `phone ${name}: no top bar`);
    check(await page.locator('#qdConsoleNav').isHidden(), `phone ${name}: the menu covers the page`);
    await saveShot(page, `console-${name}-phone-zh-cn`);
  }
  await openEditorFromURL(page, 'action=add');
  await noSideScroll(page, 'phone editor');
  check(await page.locator('#qdSitePreview').isVisible(), 'phone editor: no preview');
  await shotWindow(page, 'console-sites-editor-phone-zh-cn');
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.querySelector('.modal-backdrop'));
  check(!new URL(page.url()).searchParams.has('action'), 'closing the editor keeps ?action=add in the address');
  await page.click('.qd-console-menu-btn');
  await page.locator('#qdConsoleNav.show').waitFor({ timeout: WAIT });
  await page.waitForTimeout(100);
  await shotWindow(page, 'console-menu-phone-zh-cn');
  await page.setViewportSize({ width: 1440, height: 900 });
}

await runAndExit(null, async (browser) => {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 }, reducedMotion: 'reduce' });
  await setLang(context, 'en');
  const page = await watchedPage(context, new Set([serverHost]));
  page.on('dialog', (d) => d.accept());

  await register(page);
  await login(page);
  check(await page.locator('.qd-onboard').isVisible(), 'no first steps on the empty dashboard');
  await noSideScroll(page, 'empty dashboard');
  await saveShot(page, 'console-dashboard-empty-en');

  const ref = await addSite(page);
  const { key, secret } = await embedPage(page, context);
  const text = await chatOnDemo(page, context, key);
  await demoRefusesBadKeys(context);
  await dashboard(page, text);
  await siteList(page, 'en');
  await agentQueue(page);
  await setLang(context, 'zh-cn');
  await chinese(page, ref);
  page.report();

  await writeFile(resultPath, JSON.stringify({ username, site_ref: ref, site_key: key, site_secret: secret,
                                               visitor_text: text, refused_title: REFUSED_TITLE, site: SITE }, null, 2));
  console.log('sites end to end: all checks passed');
});
