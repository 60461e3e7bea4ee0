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
import { check, saveShot, serveShopPages, runAndExit, openWidget, visitorSays } from './browser.mjs';

const [pageDir, pagePort, ...scenarios] = process.argv.slice(2);
if (!pageDir || !pagePort || scenarios.length === 0) {
  console.error('usage: node auto_answer.mjs <page dir> <page port> <page:question:answer[:slow]>...');
  process.exit(2);
}
const STEP_MS = 15000;
const AI_LIMIT_MS = 20000;

// The page <name>.html in `context` with the widget open; page.errors
// collects the page's errors.
async function openShop(context, name) {
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(`page error: ${e.message}`));
  page.errors = errors;
  await openWidget(page, `http://127.0.0.1:${pagePort}/${name}.html`);
  return page;
}

async function run(browser, scenario) {
  const [name, question, answer, slow] = scenario.split(':');
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  try {
    const page = await openShop(context, name);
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
await runAndExit(shop, async (browser) => {
  let failed = 0;
  await Promise.all(scenarios.map((s) => run(browser, s).catch((e) => {
    console.error(`FAIL ${s}: ${e && e.stack ? e.stack : e}`);
    failed++;
  })));
  check(failed === 0, `${failed} of ${scenarios.length} scenarios failed`);
});
