// Attachments in a real browser: a visitor in the widget on a shop page of
// another origin and the site owner at /agent, in two browser contexts.
//
//   node tests/browser/attachments.mjs <fixture.json> <result.json>
//
// The fixture (written by tests/startup/attachments_browser_test.cpp):
//   { "base": server URL, "pageDir": dir of "<page>.html" shop pages, "page": the page to open,
//     "pagePort": port for the pages, "filesDir": where the files sent are written,
//     "login": { "token", "uid", "uname" } }
//
// The visitor writes, the owner opens the waiting chat; the visitor attaches
// a PNG with the paperclip (held in flight so that its progress row can be
// seen), and the owner's open conversation shows its thumbnail live, loaded
// from /uploads/. The owner sends a PDF with the paperclip (its progress in
// the tray), which takes the waiting chat, and the visitor gets a download
// link with its name and size whose address serves the same bytes. Refusals:
// an .svg dropped on the widget, and in the console an .svg, an image over
// 5 MB, a name the server cuts to no extension, and a 413 without JSON; each
// shows its text and sends nothing. Last, the owner's history dialog shows
// the thumbnail and the file link. <result.json> gets what was sent, for the
// caller to find in the database and on disk. Screenshots go to
// $QUENDAL_SCREENSHOTS.
//
// Fails (exit 1) when a step does not happen, a page throws, or the console
// loads anything from outside the server.
import { check, saveShot, serveShopPages, watchedPage, readFixture, ownerContext, runAndExit, until, openWidget,
         visitorSays } from './browser.mjs';
import { readFile, writeFile } from 'node:fs/promises';
import { deflateSync } from 'node:zlib';
import { join } from 'node:path';

const { fx, resultPath, base, serverHost } = await readFixture('attachments.mjs');
const uploadsPrefix = `${base}/uploads/`;
const WAIT = 15000; // the longest wait for one live step

// The English texts of the widget and the console that the refusals show.
const TEXTS = {
  widgetBadType: "This type of file can't be sent.",
  consoleBadType: "This type of file can't be sent.",
  consoleTooLarge: 'This file is too large: images up to 5 MB, other files up to 10 MB.',
};

// ---- the files ----

function crc32(buf) {
  let crc = 0xffffffff;
  for (const b of buf) {
    crc ^= b;
    for (let k = 0; k < 8; k++) crc = (crc >>> 1) ^ (0xedb88320 & -(crc & 1));
  }
  return (crc ^ 0xffffffff) >>> 0;
}

function pngChunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}

// A small RGB picture: a teal-to-blue sky with a sun.
function makePng(width, height) {
  const raw = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y++) {
    const row = y * (width * 3 + 1);
    raw[row] = 0; // no filter
    for (let x = 0; x < width; x++) {
      const sun = (x - width * 0.7) ** 2 + (y - height * 0.35) ** 2 < (height * 0.18) ** 2;
      const at = row + 1 + x * 3;
      raw[at] = sun ? 250 : Math.round(20 + (x / width) * 40);
      raw[at + 1] = sun ? 204 : Math.round(120 + (y / height) * 60);
      raw[at + 2] = sun ? 21 : Math.round(160 + (x / width) * 80);
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8;  // bit depth
  ihdr[9] = 2;  // truecolour
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), pngChunk('IHDR', ihdr),
                        pngChunk('IDAT', deflateSync(raw)), pngChunk('IEND', Buffer.alloc(0))]);
}

const PDF = Buffer.from('%PDF-1.4\n% order terms\n1 0 obj << /Type /Catalog >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n');
const png = { name: 'stain-photo.png', bytes: makePng(320, 200) };
const pdf = { name: 'order-terms.pdf', bytes: PDF };
png.path = join(fx.filesDir, png.name);
pdf.path = join(fx.filesDir, pdf.name);
await writeFile(png.path, png.bytes);
await writeFile(pdf.path, pdf.bytes);

// ---- helpers ----

// Holds the next POST to `path` of the context until release(), so that the
// page can be seen with that upload in flight; `seen` resolves when it came.
async function holdNextUpload(context, path) {
  let release;
  const released = new Promise((r) => { release = r; });
  let arrived;
  const seen = new Promise((r) => { arrived = r; });
  let used = false;
  await context.route((url) => url.pathname === path, async (route) => {
    if (used || route.request().method() !== 'POST') return route.fallback();
    used = true;
    arrived();
    await released;
    await route.fallback();
  });
  return { seen, release: () => release() };
}

// A picture element that has loaded from under /uploads/ (naturalWidth > 0);
// gives its address.
async function loadedUpload(img, what) {
  await img.waitFor({ timeout: WAIT });
  await until(() => img.evaluate((i) => i.complete && i.naturalWidth > 0), `${what} loads`);
  const src = await img.getAttribute('src');
  check(src && src.startsWith(uploadsPrefix), `${what} comes from ${src}, not from under /uploads/`);
  return src;
}

// The link around a thumbnail opens the picture itself in a new tab.
async function opensFullSize(img, src, what) {
  const link = img.locator('xpath=..');
  check((await link.getAttribute('href')) === src && (await link.getAttribute('target')) === '_blank',
        `${what}: the thumbnail does not open the picture in a new tab`);
}

// Builds the files of a drag in the page and drops them on `target`
// (entering first, so that `shot` sees the drop zone); `files` are
// {name, size, type}, each `size` zero bytes.
async function dropFiles(page, target, files, shot) {
  const dt = await page.evaluateHandle((list) => {
    const t = new DataTransfer();
    for (const f of list) t.items.add(new File([new Uint8Array(f.size || 0)], f.name, { type: f.type || '' }));
    return t;
  }, files);
  await target.dispatchEvent('dragenter', { dataTransfer: dt });
  if (shot) await shot();
  await target.dispatchEvent('drop', { dataTransfer: dt });
  await dt.dispose();
}

// The history dialog of the owner's console, put into the console page (no
// page of this build includes it yet): its template's markup with the
// English texts, then its script.
async function historyDialogMarkup() {
  const source = await readFile('template/default/user/session_chat_modal.html', 'utf8');
  const texts = JSON.parse(await readFile('language/en/user/session_chat_modal.json', 'utf8'));
  const body = source.split('{% define "user/session_chat_modal" %}')[1].split('{% enddefine %}')[0];
  const escape = (t) => t.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
  return body.replace(/<script[^>]*><\/script>/g, '')
             .replace(/\{\{\s*Tp\("user\/session_chat_modal",\s*"([^"]+)"\)\s*\}\}/g, (m, key) => escape(texts[key] || key));
}

// ---- the run ----

async function run(browser) {
  // The owner at the console.
  const agentContext = await ownerContext(browser, base, fx.login);
  const agent = await watchedPage(agentContext, new Set([serverHost]));
  const agentUploads = [];
  agent.on('request', (r) => { if (r.method() === 'POST' && r.url().endsWith('/api/agent/upload')) agentUploads.push(r); });
  await agent.goto(`${base}/agent?lang=en`, { waitUntil: 'load' });
  await agent.waitForFunction(() => document.getElementById('qdAgentConn').getAttribute('data-state') === 'online',
                              null, { timeout: WAIT });

  // The visitor on the shop page, with the panel open.
  const visitorContext = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const visitor = await visitorContext.newPage();
  const visitorErrors = [];
  const widgetUploads = [];
  const widgetFrames = [];
  visitor.on('pageerror', (e) => visitorErrors.push(e.message));
  visitor.on('request', (r) => { if (r.method() === 'POST' && r.url().includes('/api/widget/upload')) widgetUploads.push(r); });
  visitor.on('websocket', (ws) => ws.on('framereceived', (f) => {
    try { widgetFrames.push(JSON.parse(f.payload)); } catch {}
  }));
  await openWidget(visitor, `http://127.0.0.1:${fx.pagePort}/${fx.page}.html`);
  const w = (sel) => visitor.locator(`quendal-widget ${sel}`);

  // 1. The visitor writes; the owner opens the waiting chat.
  const hello = 'Hi! My new shirt arrived with a stain, see the photo.';
  await visitorSays(visitor, hello);
  const queued = agent.locator('#qdAgentQueued .qd-ag-item', { hasText: 'Ada Lovelace' });
  await queued.waitFor({ timeout: WAIT });
  await queued.locator('button').click();
  await agent.locator('.qd-ag-msg.is-visitor .qd-ag-bubble', { hasText: hello }).waitFor({ timeout: WAIT });
  check((await agent.locator('#qdAgentChatStatus').getAttribute('data-status')) === 'queued', 'the chat is not waiting');
  const sessionId = Number(new URL(agent.url()).searchParams.get('session_id'));
  check(sessionId > 0, `no session id in the console's address ${agent.url()}`);

  // 2. The visitor attaches the PNG; its row shows the progress while the upload is held.
  const visitorHold = await holdNextUpload(visitorContext, '/api/widget/upload');
  await w('.foot .clip').waitFor({ state: 'visible' });
  await w('input[type=file]').setInputFiles(png.path);
  await visitorHold.seen;
  const pending = w('.row.me.up');
  await pending.waitFor({ timeout: WAIT });
  const pct = (await pending.locator('.pct').textContent()).trim();
  check(/^\d{1,3}%$/.test(pct), `the upload row shows "${pct}", not a percentage`);
  check((await pending.locator('.fn').textContent()) === png.name, 'the upload row does not name the file');
  await saveShot(visitor, 'attachments-widget-uploading');
  visitorHold.release();
  await pending.waitFor({ state: 'detached', timeout: WAIT });

  const widgetImg = w('.row.me .bubble.media img');
  const widgetSrc = await loadedUpload(widgetImg, "the widget's own thumbnail");
  await opensFullSize(widgetImg, widgetSrc, 'widget');
  check((await widgetImg.getAttribute('loading')) === 'lazy', 'the widget thumbnail is not lazy');
  // The console shows it live, in the conversation it holds open.
  const agentImg = agent.locator('.qd-ag-msg.is-visitor .qd-ag-image img');
  const agentSrc = await loadedUpload(agentImg, "the console's thumbnail");
  await opensFullSize(agentImg, agentSrc, 'console');
  check(agentSrc === widgetSrc, `the console shows ${agentSrc}, the widget ${widgetSrc}`);
  // Both the answer and the socket frame brought the message: it shows once.
  await until(() => widgetFrames.some((f) => f && f.type === 'message.new' && f.payload.msg_type === 'image'),
              'the image message came over the widget socket');
  check((await w('.bubble.media img').count()) === 1, 'the widget shows the picture more than once');
  check(widgetUploads.length === 1, `${widgetUploads.length} widget uploads instead of 1`);

  // 3. The owner sends the PDF; the tray shows its progress while it is held.
  const agentHold = await holdNextUpload(agentContext, '/api/agent/upload');
  await agent.setInputFiles('#qdAgentFile', pdf.path);
  await agentHold.seen;
  const tray = agent.locator('#qdAgentUploads .qd-ag-upload', { hasText: pdf.name });
  await tray.waitFor({ timeout: WAIT });
  check(/^\d{1,3}%$/.test((await tray.locator('.qd-ag-upload-pct').textContent()).trim()), 'the tray shows no percentage');
  await saveShot(agent, 'attachments-console-uploading');
  agentHold.release();
  await agent.locator('#qdAgentUploads').waitFor({ state: 'hidden', timeout: WAIT });
  const sent = agent.locator('.qd-ag-msg.is-me a.qd-ag-file', { hasText: pdf.name });
  await sent.waitFor({ timeout: WAIT });
  check((await sent.getAttribute('href')).startsWith(uploadsPrefix), 'the console links the PDF elsewhere');
  check((await sent.getAttribute('download')) === pdf.name, 'the console link does not download under the name');
  // Posting took the waiting chat, as an answer does.
  await agent.locator('#qdAgentChatStatus[data-status="active"]').waitFor({ timeout: WAIT });
  await agent.locator('#qdAgentMine .qd-ag-item.is-active').waitFor({ timeout: WAIT });
  check((await agent.locator('#qdAgentQueued .qd-ag-item').count()) === 0, 'the chat is still in the queue');

  const fileLink = w('.row:not(.me) a.file').filter({ hasText: pdf.name });
  await fileLink.waitFor({ timeout: WAIT });
  const linkText = (await fileLink.textContent()).trim();
  check(linkText === `${pdf.name} · ${pdf.bytes.length} B`, `the widget's file link reads "${linkText}"`);
  check((await fileLink.getAttribute('download')) === pdf.name, "the widget's file link does not download under the name");
  const pdfURL = await fileLink.getAttribute('href');
  check(pdfURL.startsWith(uploadsPrefix), `the widget links the PDF at ${pdfURL}`);
  const served = await fetch(pdfURL);
  const servedBytes = Buffer.from(await served.arrayBuffer());
  check(served.status === 200 && served.headers.get('content-type') === 'application/pdf' && servedBytes.equals(pdf.bytes),
        `the PDF's address answers ${served.status} ${served.headers.get('content-type')} with ${servedBytes.length} bytes`);

  // 4. A type the server does not take, dropped on the widget: refused
  // before sending, in the widget's notice line.
  const panel = w('.panel');
  await dropFiles(visitor, panel, [{ name: 'logo.svg', size: 40, type: 'image/svg+xml' }], async () => {
    await w('.dz').waitFor({ state: 'visible' });
    await saveShot(visitor, 'attachments-widget-drop');
  });
  await w('.notice').filter({ hasText: TEXTS.widgetBadType }).waitFor({ timeout: WAIT });
  check(await w('.dz').isHidden(), 'the drop zone stays after the drop');
  check(widgetUploads.length === 1, 'the widget sent the .svg');
  await visitor.waitForTimeout(300);
  await saveShot(visitor, 'attachments-widget');

  // The server's own refusal of that type, translated.
  const svgAnswer = await agent.evaluate(async (sid) => {
    const form = new FormData();
    form.append('session_id', String(sid));
    form.append('file', new File(['<svg xmlns="http://www.w3.org/2000/svg"/>'], 'logo.svg', { type: 'image/svg+xml' }));
    const r = await fetch('/api/agent/upload', { method: 'POST', body: form, headers: { 'X-Requested-With': 'XMLHttpRequest' } });
    return { status: r.status, body: await r.json().catch(() => null) };
  }, sessionId);
  const badType = svgAnswer.body && svgAnswer.body.message;
  check(svgAnswer.status === 400 && svgAnswer.body.success === false && badType && !badType.startsWith('handlers.'),
        `the server answers an .svg with ${JSON.stringify(svgAnswer)}`);

  // 5. Refusals in the console, each dropped on the conversation: the
  // console's own checks, the server's answer when only it knows better,
  // and a 413 without a JSON body.
  const convo = agent.locator('#qdAgentConvo');
  const longName = `${'a'.repeat(178)}.png`; // the server keeps 180 characters: "aa…a.p"
  await agentContext.route((url) => url.pathname === '/api/agent/upload', async (route) => {
    const name = (route.request().postDataBuffer() || Buffer.alloc(0)).toString('latin1');
    if (name.includes('filename="huge-scan.pdf"')) {
      return route.fulfill({ status: 413, contentType: 'text/plain', body: 'Request Entity Too Large' });
    }
    return route.fallback();
  });
  const refusals = [
    { file: { name: 'logo.svg', size: 40 }, text: TEXTS.consoleBadType, posted: false },
    { file: { name: 'big-photo.png', size: 5 * 1048576 + 1 }, text: TEXTS.consoleTooLarge, posted: false },
    { file: { name: longName, size: 10 }, text: badType, posted: true },
    { file: { name: 'huge-scan.pdf', size: 64 }, text: TEXTS.consoleTooLarge, posted: true },
  ];
  const messagesBefore = await agent.locator('.qd-ag-msg').count();
  for (const r of refusals) {
    const postsBefore = agentUploads.length;
    await dropFiles(agent, convo, [r.file], r === refusals[0] ? async () => {
      await agent.locator('#qdAgentDrop').waitFor({ state: 'visible' });
      await saveShot(agent, 'attachments-console-drop');
    } : null);
    const error = agent.locator('#qdAgentSendError:not([hidden])');
    await until(async () => (await error.count()) === 1 && (await error.textContent()).includes(`${r.file.name}: ${r.text}`),
                `the console refuses ${r.file.name.slice(0, 40)} with "${r.text}"`);
    if (r.posted) await agent.locator('#qdAgentUploads').waitFor({ state: 'hidden', timeout: WAIT });
    check((agentUploads.length > postsBefore) === r.posted,
          `${r.file.name.slice(0, 40)} was ${r.posted ? 'not ' : ''}sent to the server`);
    check(await agent.locator('#qdAgentDrop').isHidden(), 'the console drop zone stays after the drop');
  }
  check((await agent.locator('.qd-ag-msg').count()) === messagesBefore, 'a refused file shows in the conversation');
  await saveShot(agent, 'attachments-console-refused');
  await agent.locator('#qdAgentInput').fill('Sorry about that! Here are our return terms.');
  await agent.locator('#qdAgentSendError').waitFor({ state: 'hidden' }); // typing clears the refusal
  await agent.locator('#qdAgentInput').fill('');
  await saveShot(agent, 'attachments-console');

  // 6. The owner's history dialog: the thumbnail and the file link.
  const markup = await historyDialogMarkup();
  await agent.evaluate((html) => {
    document.body.insertAdjacentHTML('beforeend', html);
    const s = document.createElement('script');
    s.src = '/static/js/session_chat_modal.js';
    document.body.appendChild(s);
    return new Promise((resolve) => { s.onload = resolve; });
  }, markup);
  await agent.evaluate((sid) => window.QDSessionChat.openSession(sid), sessionId);
  const dialog = agent.locator('#qdSessionChatModal [data-qd-chat-messages]');
  const dialogImg = dialog.locator('img');
  const dialogSrc = await loadedUpload(dialogImg, "the history dialog's thumbnail");
  await opensFullSize(dialogImg, dialogSrc, 'history dialog');
  const dialogFile = dialog.locator(`a[download="${pdf.name}"]`);
  await dialogFile.waitFor({ timeout: WAIT });
  check((await dialogFile.textContent()) === `${pdf.name} · ${pdf.bytes.length} B`,
        `the dialog's file link reads "${await dialogFile.textContent()}"`);
  await agent.waitForTimeout(400); // the dialog's fade
  await saveShot(agent, 'attachments-history-dialog');

  // 7. The dashboard's recent conversations show the last attachment by its
  // kind and name, never as its stored record.
  await agent.goto(`${base}/user/dashboard?lang=en`, { waitUntil: 'load' });
  const preview = agent.locator('#qdRecentSessions .qd-preview-text').first();
  await preview.waitFor({ timeout: WAIT });
  const shown = (await preview.textContent()).trim();
  check([`Image: ${png.name}`, `File: ${pdf.name}`].some((t) => shown.startsWith(t.slice(0, 30))) && !shown.includes('{'),
        `the dashboard shows the last message as ${JSON.stringify(shown)}`);
  await saveShot(agent, 'attachments-dashboard');

  agent.report();
  check(visitorErrors.length === 0, `visitor page: ${visitorErrors.join('; ')}`);
  await visitorContext.close();
  await agentContext.close();
  return { session_id: sessionId, visitor_text: hello, image: png.name, file: pdf.name,
           image_path: png.path, file_path: pdf.path };
}

const shop = await serveShopPages(fx.pageDir, fx.pagePort);
await runAndExit(shop, async (browser) => {
  const result = await run(browser);
  await writeFile(resultPath, JSON.stringify(result, null, 2));
});
