// Automatic answers seen in the embedded widget: while nobody has taken the
// chat, the site's FAQ or its AI endpoint answers the visitor.
//
//   node tests/browser/auto_answer.mjs <page dir> <page port> <scenario>...
//
// Each scenario is "<page>:<question>:<answer or -><:slow>": the widget of
// <page>.html (served here on its own origin) opens, the visitor asks the
// question, and the answer must appear as the widget's bot message; "-" means
// no answer must appear, and the visitor's next message must still go
// through. ":slow" waits out the server's 20-second limit on the AI call
// before deciding that nothing came. Screenshots go to $QUENDAL_SCREENSHOTS.
import { launch, check, saveShot, serveShopPages } from './browser.mjs';

const [pageDir, pagePort, ...scenarios] = process.argv.slice(2);
if (!pageDir || !pagePort || scenarios.length === 0) {
  console.error('usage: node auto_answer.mjs <page dir> <page port> <page:question:answer[:slow]>...');
  process.exit(2);
}
const STEP_MS = 15000;
const AI_LIMIT_MS = 20000;

async function openWidget(context, name) {
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(`page error: ${e.message}`));
  page.errors = errors;
  await page.goto(`http://127.0.0.1:${pagePort}/${name}.html`, { waitUntil: 'load' });
  await page.locator('quendal-widget .launcher').waitFor({ state: 'visible', timeout: 20000 });
  await page.locator('quendal-widget .launcher').click();
  await page.locator('quendal-widget .panel').waitFor({ state: 'visible' });
  return page;
}

async function visitorSays(page, text) {
  const input = page.locator('quendal-widget textarea');
  await input.fill(text);
  await input.press('Enter');
  await page.locator('quendal-widget .row.me:not(.pending) .bubble', { hasText: text }).waitFor({ timeout: STEP_MS });
}

async function run(browser, scenario) {
  const [name, question, answer, slow] = scenario.split(':');
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  try {
    const page = await openWidget(context, name);
    await visitorSays(page, question);
    const bots = page.locator('quendal-widget .row.bot .bubble');
    if (answer !== '-') {
      await bots.filter({ hasText: answer }).waitFor({ timeout: STEP_MS });
      await saveShot(page, `auto-answer-${name}`);
    } else {
      // Whatever the endpoint did, the chat goes on while it is out.
      await visitorSays(page, `${question} (again)`);
      await page.waitForTimeout(slow === 'slow' ? AI_LIMIT_MS + 3000 : 3000);
      check(await bots.count() === 0, `${name}: an answer appeared: ${await bots.allTextContents()}`);
      await visitorSays(page, 'still there?');
    }
    check(page.errors.length === 0, `${name}: ${page.errors.join('; ')}`);
    console.log(`ok ${scenario}`);
  } finally {
    await context.close();
  }
}

const shop = await serveShopPages(pageDir, pagePort);
let browser;
let failed = false;
try {
  browser = await launch();
  await Promise.all(scenarios.map((s) => run(browser, s).catch((e) => {
    console.error(`FAIL ${s}: ${e && e.stack ? e.stack : e}`);
    failed = true;
  })));
} finally {
  if (browser) await browser.close().catch(() => {});
  shop.close();
}
process.exit(failed ? 1 : 0);
