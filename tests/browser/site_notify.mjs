// A site owner sets up alerts in a real browser: from the site list, the
// site's alert badge opens the settings dialog; the owner switches on and
// fills DingTalk, Feishu/Lark and Telegram, saves (the saved credentials
// come back masked only, the badges follow), then sends a test to each
// channel and sees each result beside its button. A refused plain-form save
// shows the settings page with the stored settings. Photographed in the
// owner's language on a wide screen and on a phone.
//
//   node tests/browser/site_notify.mjs <fixture.json> <result.json>
//
// The fixture: { base, owners: [{ lang, login: {token, uid, uname} }],
// creds: { ding_webhook, ding_secret, feishu_webhook, feishu_secret,
// tg_token, tg_chat } }. <result.json> gets { owners: [{ lang, site_ref,
// masks: {...}, results: {...} }] }.
import { check, readFixture, runAndExit, saveShot, until, watchedPage, ownerContext } from './browser.mjs';
import { writeFile } from 'node:fs/promises';

const { fx, resultPath, base, serverHost } = await readFixture('site_notify.mjs');
const WAIT = 20000;
const DESKTOP = { width: 1366, height: 900 };
const PHONE = { width: 390, height: 844 };
const BADGES = ['钉钉', '飞书', 'Telegram'];

// The dialog once its fade-in is over.
async function dialogShown(page) {
  await page.locator('#qdNotifyModal').waitFor({ state: 'visible', timeout: WAIT });
  await page.waitForFunction(() => {
    const m = document.getElementById('qdNotifyModal');
    return m.classList.contains('show') && getComputedStyle(m).opacity === '1' &&
      getComputedStyle(m.querySelector('.modal-dialog')).transform === 'none';
  });
}

async function fillChannels(page, creds) {
  for (const ch of ['dingtalk', 'feishu', 'telegram']) {
    await page.check(`#qdNotifyForm [name=${ch}_enabled]`);
  }
  await page.fill('#qdNotifyForm [name=dingtalk_webhook]', creds.ding_webhook);
  await page.fill('#qdNotifyForm [name=dingtalk_secret]', creds.ding_secret);
  await page.fill('#qdNotifyForm [name=feishu_webhook]', creds.feishu_webhook);
  await page.fill('#qdNotifyForm [name=feishu_secret]', creds.feishu_secret);
  await page.fill('#qdNotifyForm [name=telegram_bot_token]', creds.tg_token);
  await page.fill('#qdNotifyForm [name=telegram_chat_id]', creds.tg_chat);
  await page.fill('#qdNotifyForm [name=dingtalk_cooldown_sec]', '30');
  await page.selectOption('#qdNotifyForm [name=dingtalk_message_format]', 'actionCard');
}

async function masksShown(page) {
  const out = {};
  for (const name of ['dingtalk_webhook', 'feishu_webhook', 'telegram_bot_token', 'telegram_chat_id',
                      'dingtalk_secret', 'feishu_secret']) {
    out[name] = (await page.locator(`#qdNotifyForm [data-qd-saved="${name}"]`).innerText()).trim();
    check((await page.inputValue(`#qdNotifyForm [name=${name}]`)) === '', `${name}: the field is not emptied`);
  }
  return out;
}

async function owner(browser, o) {
  const context = await ownerContext(browser, base, o.login, { viewport: DESKTOP });
  await context.addCookies([{ name: 'ov_locale', value: o.lang, url: base }]);
  const page = await watchedPage(context, new Set([serverHost]));
  const shot = (name, opts) => saveShot(page, `site-notify-${o.lang}-${name}`, opts);
  try {
    await page.goto(`${base}/user/sites`, { waitUntil: 'networkidle' });
    const row = page.locator('[data-qd-site]').first();
    const siteRef = await row.getAttribute('data-ref');
    // The badge of a site without alerts opens its settings.
    await row.locator('[data-qd-notify-open]').first().click();
    const modal = page.locator('#qdNotifyModal');
    await dialogShown(page);
    check(new URL(page.url()).pathname === '/user/sites', `the badge left the page: ${page.url()}`);
    await shot('empty', { fullPage: false });

    await fillChannels(page, fx.creds);
    await page.click('#qdNotifySave');
    await page.locator('#qdNotifyOk').waitFor({ state: 'visible', timeout: WAIT });
    const masks = await masksShown(page);
    for (const secret of [fx.creds.ding_secret, fx.creds.feishu_secret, fx.creds.tg_token,
                          new URL(fx.creds.ding_webhook).searchParams.get('access_token')]) {
      check(!(await page.content()).includes(secret), `a saved credential is in the page: ${secret.slice(0, 6)}…`);
    }
    check(masks.dingtalk_webhook.includes('...'), `webhook mask: ${masks.dingtalk_webhook}`);
    await until(async () => (await row.locator('.qd-badges .badge').allInnerTexts()).join(',') === BADGES.join(','),
                'the badges follow the save');

    const results = {};
    for (const ch of ['dingtalk', 'feishu', 'telegram']) {
      await page.click(`[data-qd-notify-test=${ch}]`);
      const result = page.locator(`[data-qd-notify-result=${ch}]`);
      await until(async () => /text-(success|danger)/.test((await result.getAttribute('class')) || ''),
                  `${ch}: a test result`, WAIT);
      results[ch] = { text: (await result.innerText()).trim(), ok: (await result.getAttribute('class')).includes('text-success') };
      check(results[ch].ok, `${ch} test failed: ${results[ch].text}`);
    }
    await page.locator('[data-qd-channel=telegram]').scrollIntoViewIfNeeded();
    await shot('saved-tested', { fullPage: false });

    await page.setViewportSize(PHONE);
    await page.locator('[data-qd-channel=dingtalk]').scrollIntoViewIfNeeded();
    await shot('phone-dialog', { fullPage: false });
    await page.locator('[data-qd-notify-test=feishu]').scrollIntoViewIfNeeded();
    await shot('phone-dialog-test', { fullPage: false });
    await page.click('#qdNotifyModal .btn-close');
    await modal.waitFor({ state: 'hidden', timeout: WAIT });
    await page.waitForFunction(() => !document.querySelector('.modal-backdrop'));
    await shot('phone-list');
    await page.setViewportSize(DESKTOP);

    // ?notify=<ref> opens the dialog as the settings route sends it there.
    await page.goto(`${base}/user/sites/${siteRef}/notify`, { waitUntil: 'networkidle' });
    await dialogShown(page);
    check((await page.inputValue('#qdNotifyForm [name=dingtalk_cooldown_sec]')) === '30', 'cooldown not shown back');

    // A plain-form save with a bad token: the page, its error and the stored settings.
    await page.evaluate(({ ref }) => {
      const form = document.createElement('form');
      form.method = 'post';
      form.action = `/user/sites/${ref}/notify`;
      const add = (name, value) => {
        const input = document.createElement('input');
        input.name = name;
        input.value = value;
        form.appendChild(input);
      };
      add('dingtalk_enabled', '1');
      add('telegram_bot_token', '123:abcdefghijklmnopqrs');
      document.body.appendChild(form);
      form.submit();
    }, { ref: siteRef });
    await page.waitForURL((u) => u.pathname === `/user/sites/${siteRef}/notify`, { timeout: WAIT });
    await page.locator('#qdNotifyError').waitFor({ state: 'visible', timeout: WAIT });
    const pageMasks = await masksShown(page);
    check(pageMasks.telegram_bot_token === masks.telegram_bot_token, `page shows ${pageMasks.telegram_bot_token}`);
    await page.click('[data-qd-notify-test=telegram]');
    await until(async () => ((await page.locator('[data-qd-notify-result=telegram]').getAttribute('class')) || '')
      .includes('text-success'), 'a test from the page', WAIT);
    await shot('page-refused');
    await page.setViewportSize(PHONE);
    await shot('page-refused-phone');
    page.report();
    console.log(`ok ${o.lang}`);
    return { lang: o.lang, site_ref: siteRef, masks, results };
  } finally {
    await context.close();
  }
}

await runAndExit(null, async (browser) => {
  const owners = [];
  for (const o of fx.owners) owners.push(await owner(browser, o));
  await writeFile(resultPath, JSON.stringify({ owners }));
});
