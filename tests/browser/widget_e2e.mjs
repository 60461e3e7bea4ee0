// The chat widget in a real browser, embedded in a shop page of another
// origin: the page is served here on its own port, the widget talks to the
// server across origins, and an agent answers through the agent socket
// (/ws/agent, opened here with the owner's login cookies).
//
//   node tests/browser/widget_e2e.mjs <server URL> <page dir> <page port> <agent cookie> <result dir> <page>...
//
// <page dir> holds the shop pages (each "<name>.html" carries the embed code
// of a site of the agent's owner). For every <page> named, a chat over the
// live socket ("live-<name>"); then, on the first page, a chat with the
// widget's socket refused ("fallback-<name>"). Each writes
// <result dir>/<scenario>.json: {session_id, visitor_text, replies, ended},
// for the caller to check against the database.
//
// live: the socket opens; the visitor's text goes out as a socket frame; the
// queue, offline (the agent's console closes), queued again, agent-joined
// states and the agent's answer arrive as frames; the widget asks for
// /api/widget/messages once only (the history, when the panel opens), so it
// never polls. A second tab of the visitor ends the chat: the first tab
// hears of it live, the second reopens its socket with the new token.
//
// fallback: every socket is refused; the widget sends over HTTP and gets the
// agent's answer by polling. The panel is closed, the agent answers again,
// the sockets are let through: the widget reconnects and catches up with
// one /api/widget/messages call from the newest id it holds, then no longer
// polls, and the next answer arrives live.
//
// Fails (exit 1) when a step does not happen, the page throws, or the API's
// cross-origin answers are not as the widget needs them. Screenshots go to
// $QUENDAL_SCREENSHOTS (build/screenshots).
import { check, runAndExit, saveShot, serveShopPages, until, visitorSays } from './browser.mjs';
import { request } from 'node:http';
import { randomBytes } from 'node:crypto';
import { writeFile, rename } from 'node:fs/promises';
import { join } from 'node:path';

const [base0, pageDir, pagePort, agentCookie, resultDir, ...pages] = process.argv.slice(2);
if (!base0 || !pageDir || !pagePort || !agentCookie || !resultDir || pages.length === 0) {
  console.error('usage: node widget_e2e.mjs <server URL> <page dir> <page port> <agent cookie> <result dir> <page>...');
  process.exit(2);
}
const base = base0.replace(/\/+$/, '');
const STEP_MS = 15000;      // guard for one step of the chat
const RECONNECT_MS = 45000; // the widget's reconnect backoff reaches 30 s
const QUIET_MS = 4000;      // longer than the open widget's 3 s polling period

// The widget's own texts of each page's language, and the server's notice
// of an agent taking the chat.
const TEXTS = {
  en: { queued: 'Waiting in queue…', active: 'Agent connected', offline: 'Agents are offline. Please leave a message.',
        online: 'Agents online — ask us anything', ended: 'This chat has ended.',
        joined: 'An agent has joined the conversation' },
  'zh-cn': { queued: '正在排队，请稍候…', active: '客服已接入', offline: '客服暂时离线，请留言', online: '客服在线，欢迎咨询',
             ended: '对话已结束。', joined: '客服已加入会话' },
};
const textsOf = (name) => TEXTS[name] || TEXTS.en;

// What the page saw of its frames and answers is awaited with until(): the
// browser reports them to this script a little after the page has seen them.

// ---- the agent's socket: a bare client (node 20 has none built in) ----

// Opens /ws/agent with the login cookies. Text frames only; frames from the
// server are kept in order in `frames`.
function openAgent() {
  const url = new URL('/ws/agent', base);
  return new Promise((resolve, reject) => {
    const req = request({
      host: url.hostname, port: url.port, path: url.pathname,
      headers: { Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13',
                 'Sec-WebSocket-Key': randomBytes(16).toString('base64'), Cookie: agentCookie },
    });
    req.on('response', (res) => reject(new Error(`agent socket refused: ${res.statusCode}`)));
    req.on('error', reject);
    req.on('upgrade', (res, socket, head) => resolve(new AgentSocket(socket, head)));
    req.end();
  });
}

class AgentSocket {
  constructor(socket, head) {
    this.socket = socket;
    this.frames = [];
    this.waiters = [];
    this.closed = new Promise((r) => socket.once('close', r));
    socket.on('error', () => {});
    let buf = head;
    let parts = [];
    socket.on('data', (chunk) => {
      buf = Buffer.concat([buf, chunk]);
      for (;;) {
        if (buf.length < 2) return;
        const fin = (buf[0] & 0x80) !== 0;
        const op = buf[0] & 0x0f;
        let len = buf[1] & 0x7f;
        let off = 2;
        if (len === 126) {
          if (buf.length < 4) return;
          len = buf.readUInt16BE(2);
          off = 4;
        } else if (len === 127) {
          if (buf.length < 10) return;
          len = Number(buf.readBigUInt64BE(2));
          off = 10;
        }
        if (buf.length < off + len) return;
        const data = buf.subarray(off, off + len);
        buf = buf.subarray(off + len);
        if (op === 1 || op === 0) parts.push(data);
        if ((op === 1 || op === 0) && fin) {
          this.frames.push(JSON.parse(Buffer.concat(parts).toString('utf8')));
          parts = [];
          this.waiters = this.waiters.filter((w) => !w());
        }
      }
    });
  }

  send(type, payload) {
    const data = Buffer.from(JSON.stringify({ type, payload }), 'utf8');
    const mask = randomBytes(4);
    const head = data.length < 126 ? Buffer.from([0x81, 0x80 | data.length])
                                   : Buffer.from([0x81, 0x80 | 126, data.length >> 8, data.length & 0xff]);
    const body = Buffer.from(data.map((b, i) => b ^ mask[i % 4]));
    this.socket.write(Buffer.concat([head, mask, body]));
  }

  // The number of frames so far: where a later waitFor starts looking.
  mark() { return this.frames.length; }

  // The first frame from index `from` on for which pred holds.
  waitFor(pred, from, what) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`agent: no ${what} within ${STEP_MS} ms`)), STEP_MS);
      const look = () => {
        for (let i = from; i < this.frames.length; i++) {
          if (pred(this.frames[i])) {
            clearTimeout(timer);
            resolve(this.frames[i]);
            return true;
          }
        }
        return false;
      };
      if (!look()) this.waiters.push(look);
    });
  }

  async close() {
    this.socket.write(Buffer.from([0x88, 0x80, 0, 0, 0, 0]));
    this.socket.end();
    await this.closed;
  }
}

let agent;

// The agent takes the session and answers; resolves once the stored answer
// came back on the agent's socket (it watches the session once it took it).
async function agentSays(sessionId, text) {
  const from = agent.mark();
  agent.send('message.send', { session_id: sessionId, content: text });
  await agent.waitFor((f) => f.type === 'message.new' && f.payload.content === text, from, `echo of "${text}"`);
}

// ---- the shop and the page ----

// What a cross-origin fetch of the page sees of an API answer: the status and
// message when readable, "unreadable" when the browser withholds it.
async function apiFromPage(page, path, body) {
  return page.evaluate(async ({ url, body }) => {
    try {
      const r = await fetch(url, { method: 'POST', headers: { 'Content-Type': 'application/json' },
                                   body: JSON.stringify(body), credentials: 'omit', mode: 'cors' });
      const j = await r.json();
      return { status: r.status, message: j.message || '' };
    } catch (e) {
      return { status: 'unreadable' };
    }
  }, { url: `${base}/api/widget/${path}`, body });
}

// Lets the test see the page's sockets (window.__qdSockets); they stay the
// browser's own.
function socketProbe() {
  const Native = window.WebSocket;
  const made = [];
  window.__qdSockets = made;
  window.WebSocket = new Proxy(Native, {
    construct(target, args) {
      const s = new target(...args);
      made.push(s);
      return s;
    },
  });
}

// A page of the shop with what the test watches: the widget's API calls
// (calls.messages / message / read / close: {at, body, answer}), the
// frames of its sockets (frames.sent / frames.received: parsed), the
// page's errors and the widget's warnings.
async function openShop(context, name) {
  const page = await context.newPage();
  const calls = { messages: [], message: [], read: [], close: [] };
  const frames = { sent: [], received: [] };
  const errors = [];
  page.on('pageerror', (e) => errors.push(`page error: ${e.message}`));
  page.on('console', (m) => { if (m.type() === 'warning' && /quendal/i.test(m.text())) errors.push(`widget: ${m.text()}`); });
  page.on('request', (req) => {
    const path = new URL(req.url()).pathname;
    const list = { '/api/widget/messages': calls.messages, '/api/widget/message': calls.message,
                   '/api/widget/read': calls.read, '/api/widget/session/close': calls.close }[path];
    if (!list || req.method() !== 'POST') return;
    const call = { at: Date.now(), body: JSON.parse(req.postData() || '{}'), answer: null };
    list.push(call);
    req.response().then((res) => res && res.json()).then((j) => { call.answer = j; }, () => {});
  });
  page.on('websocket', (ws) => {
    const parse = (f) => { try { return JSON.parse(f.payload); } catch { return null; } };
    ws.on('framesent', (f) => frames.sent.push(parse(f)));
    ws.on('framereceived', (f) => frames.received.push(parse(f)));
  });
  page.widget = { calls, frames, errors, texts: textsOf(name) };
  await page.goto(`http://127.0.0.1:${pagePort}/${name}.html`, { waitUntil: 'load' });
  await page.locator('quendal-widget .launcher').waitFor({ state: 'visible', timeout: 20000 });
  // The widget has met the server once it shows the agents' state.
  await page.waitForFunction(() => {
    const s = document.querySelector('quendal-widget').shadowRoot.querySelector('.status span:last-child');
    return s && s.textContent !== '' && !/Connecting|正在连接/.test(s.textContent);
  }, null, { timeout: 20000 });
  return page;
}

async function statusIs(page, text) {
  await page.waitForFunction((t) => {
    const s = document.querySelector('quendal-widget').shadowRoot.querySelector('.status span:last-child');
    return s && s.textContent === t;
  }, text, { timeout: STEP_MS }).catch(async () => {
    const now = await page.locator('quendal-widget .status').textContent();
    throw new Error(`status "${now}", not "${text}"`);
  });
}

// True once one of the page's sockets is open (optionally: to this token).
async function socketOpen(page, token, timeout = STEP_MS) {
  await page.waitForFunction((t) => (window.__qdSockets || []).some(
    (s) => s.readyState === 1 && (!t || new URL(s.url).searchParams.get('visitor_token') === t)), token, { timeout });
}

// Opens the panel; resolves when the history request has been answered.
async function openPanel(page) {
  const history = page.waitForResponse((r) => r.url().endsWith('/api/widget/messages'));
  await page.locator('quendal-widget .launcher').click();
  await page.locator('quendal-widget .panel').waitFor({ state: 'visible' });
  await history;
}

// The agent's answer in the message list (shown, or only attached while the
// panel is closed).
function answerRow(page, text) {
  return page.locator('quendal-widget .row:not(.me) .bubble', { hasText: text });
}

async function saveResult(scenario, result) {
  const file = join(resultDir, `${scenario}.json`);
  await writeFile(`${file}.tmp`, JSON.stringify(result));
  await rename(`${file}.tmp`, file);
}

// ---- the scenarios ----

async function live(browser, name) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  await context.addInitScript(socketProbe);
  const page = await openShop(context, name);
  const { calls, frames, texts } = page.widget;
  const siteKey = await page.evaluate(() => window.QuendalSettings && window.QuendalSettings.siteKey);
  check(/^sk_quendal_/.test(siteKey || ''), `${name}: loader gave no site key`);
  await socketOpen(page);
  const socketURL = new URL(await page.evaluate(() => window.__qdSockets.find((s) => s.readyState === 1).url));
  check(socketURL.pathname === '/ws/visitor' && socketURL.searchParams.get('site_key') === siteKey &&
        /^[0-9a-f]{32}$/.test(socketURL.searchParams.get('visitor_token') || ''),
        `${name}: socket address ${socketURL}`);
  await page.waitForTimeout(300);
  await saveShot(page, `widget-${name}-closed`, { fullPage: false });

  await openPanel(page);
  const text = `Hello from the ${name} shop page, 你好 ${Date.now()}`;
  const from = agent.mark();
  await visitorSays(page, text);
  await until(() => frames.sent.some((f) => f && f.type === 'message.send' && f.payload.content === text),
              `${name}: the text did not go out over the socket`);
  check(calls.message.length === 0, `${name}: the text went over HTTP while the socket was open`);
  const created = await agent.waitFor((f) => f.type === 'session.updated' && f.payload.is_new, from, 'new session');
  const sessionId = created.payload.session_id;
  await statusIs(page, texts.queued);

  // The agents' presence, live: the last console goes, then comes back.
  await agent.close();
  await statusIs(page, texts.offline);
  agent = await openAgent();
  await statusIs(page, texts.queued);
  await until(() => frames.received.some((f) => f && f.type === 'service.status' && f.payload.online === false),
              `${name}: no service.status frame with online false`);

  agent.send('session.accept', { session_id: sessionId });
  await statusIs(page, texts.active);
  // The agent's console works in English; the notice of its joining shows
  // in the widget's language all the same.
  await page.locator('quendal-widget .row.bot .bubble', { hasText: texts.joined }).waitFor({ timeout: STEP_MS });
  await until(() => frames.received.some((f) => f && f.type === 'session.assigned' &&
                                              f.payload.session_id === sessionId),
              `${name}: no session.assigned frame`);

  const reply = name === 'zh-cn' ? '您好！亚麻衬衫明天发货。' : 'Thanks for asking! The linen shirt ships tomorrow.';
  const sentAt = Date.now();
  await agentSays(sessionId, reply);
  await answerRow(page, reply).waitFor({ timeout: STEP_MS });
  const latency = Date.now() - sentAt;
  await until(() => frames.received.some((f) => f && f.type === 'message.new' && f.payload.content === reply),
              `${name}: the answer did not come over the socket`);
  await page.waitForTimeout(300);
  await saveShot(page, `widget-${name}-open`, { fullPage: false });

  // A text of markup only goes over HTTP even now, whose answer refuses it.
  const input = page.locator('quendal-widget textarea');
  await input.fill('<b></b>');
  await input.press('Enter');
  await page.locator('quendal-widget .notice', { hasText: '不支持 HTML 标签' }).waitFor({ timeout: STEP_MS });
  check(calls.message.length === 1 && !frames.sent.some((f) => f && f.payload && f.payload.content === '<b></b>'),
        `${name}: markup went out ${calls.message.length} times over HTTP, or over the socket`);
  await page.waitForTimeout(QUIET_MS);
  // Asked for twice: the history when the panel opened, and the notice
  // (from the newest id held then: the visitor's text).
  const asked = calls.messages.map((c) => c.body.since_id);
  const mine = frames.received.find((f) => f && f.type === 'message.new' && f.payload.content === text).payload.id;
  check(asked.length === 2 && asked[0] === 0 && asked[1] === mine,
        `${name}: /api/widget/messages asked from ids ${JSON.stringify(asked)}, expected [0, ${mine}]`);

  // A second tab of the same visitor ends the chat.
  const second = await openShop(context, name);
  await socketOpen(second);
  await openPanel(second);
  await answerRow(second, reply).waitFor({ timeout: STEP_MS });
  const closing = second.waitForResponse((r) => r.url().endsWith('/api/widget/session/close'));
  await second.locator('quendal-widget .head .hb:not([hidden])').first().click();
  await second.locator('quendal-widget .confirm .danger').click();
  const fresh = (await (await closing).json()).data.visitor_token;
  check(/^[0-9a-f]{32}$/.test(fresh || '') && fresh !== socketURL.searchParams.get('visitor_token'),
        `${name}: no new visitor token (${fresh})`);
  await socketOpen(second, fresh);
  await page.locator('quendal-widget .notice', { hasText: texts.ended }).waitFor({ timeout: STEP_MS });
  await statusIs(page, texts.online);
  await socketOpen(page, fresh);
  await until(() => frames.received.some((f) => f && f.type === 'session.closed' &&
                                              f.payload.session_id === sessionId),
              `${name}: the first tab got no session.closed frame`);
  // Nothing but the catching up of the socket it reopened.
  const after = calls.messages.slice(2).map((c) => c.body);
  check(after.length === 1 && after[0].visitor_token === fresh && after[0].since_id > asked[1],
        `${name}: the first tab asked ${JSON.stringify(after)} after the chat ended`);
  await saveShot(page, `widget-${name}-ended`, { fullPage: false });

  // Past the site and origin checks, refusals reach the widget (it starts
  // over on "visitor not found"); before them the browser withholds them.
  const unknownVisitor = await apiFromPage(page, 'messages', { site_key: siteKey, visitor_token: 'no-such-visitor' });
  check(unknownVisitor.status === 404 && unknownVisitor.message === 'visitor not found',
        `${name}: unknown visitor answer ${JSON.stringify(unknownVisitor)}`);
  const unknownSite = await apiFromPage(page, 'init', { site_key: 'sk_quendal_000000000000000000000000' });
  check(unknownSite.status === 'unreadable', `${name}: unknown site answer ${JSON.stringify(unknownSite)}`);

  const errors = page.widget.errors.concat(second.widget.errors);
  check(errors.length === 0, `${name}: ${errors.join('; ')}`);
  await context.close();
  await saveResult(`live-${name}`, { session_id: sessionId, visitor_text: text, replies: [reply], ended: true });
  console.log(`live ${name}: sent "${text}", got "${reply}" ${latency} ms after the agent sent it`);
}

async function fallback(browser, name) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  let refuse = true;
  let refused = 0;
  await context.routeWebSocket(/\/ws\/visitor/, (ws) => {
    if (!refuse) return ws.connectToServer();
    refused++;
    return ws.close({ code: 1011, reason: 'blocked by the test' });
  });
  const page = await openShop(context, name);
  const { calls, texts } = page.widget;
  const answers = (since) => calls.messages.filter((c) => c.at >= since);
  const heldIds = () => {
    const ids = [0];
    for (const c of calls.messages.concat(calls.message)) {
      const d = c.answer && c.answer.data;
      for (const m of (d && d.messages) || []) ids.push(m.id);
      if (d && d.message) ids.push(d.message.id);
    }
    return Math.max(...ids);
  };

  await openPanel(page);
  const text = `Is anybody there? (${name}, no socket) ${Date.now()}`;
  const from = agent.mark();
  await visitorSays(page, text);
  check(calls.message.length === 1, `${name}: the text did not go over HTTP`);
  check(refused >= 1, `${name}: the widget never tried its socket`);
  const sessionId = (await agent.waitFor((f) => f.type === 'session.updated' && f.payload.is_new, from,
                                         'new session')).payload.session_id;
  agent.send('session.accept', { session_id: sessionId });

  const first = 'We are here. Sorry for the wait!';
  let since = Date.now();
  await agentSays(sessionId, first);
  await answerRow(page, first).waitFor({ timeout: STEP_MS });
  await until(() => answers(since).some((c) => c.answer && JSON.stringify(c.answer).includes(first)),
              `${name}: the answer did not come by polling`);
  // The open panel has read it (so that the next answer is the one unread).
  await until(() => calls.read.some((c) => c.at >= since && c.answer), `${name}: the answer was not marked read`);
  await statusIs(page, texts.active);

  // Panel closed (the closed widget asks only for its state), an answer
  // while the socket is still refused, then the socket is let through.
  await page.locator('quendal-widget .launcher').click();
  await page.locator('quendal-widget .panel').waitFor({ state: 'hidden' });
  const held = heldIds();
  since = Date.now();
  const second = 'The straw hat comes in two sizes.';
  await agentSays(sessionId, second);
  refuse = false;
  await answerRow(page, second).waitFor({ state: 'attached', timeout: RECONNECT_MS });
  const caughtUp = answers(since);
  check(caughtUp.length === 1 && caughtUp[0].body.since_id === held,
        `${name}: catching up asked ${JSON.stringify(caughtUp.map((c) => c.body))}, expected once from id ${held}`);
  await page.locator('quendal-widget .badge:not([hidden])', { hasText: '1' }).waitFor({ timeout: STEP_MS });

  // Back on the socket: no more polling, and answers come live.
  await page.locator('quendal-widget .launcher').click();
  await page.locator('quendal-widget .panel').waitFor({ state: 'visible' });
  since = Date.now();
  await page.waitForTimeout(QUIET_MS);
  const third = 'Anything else I can do for you?';
  await agentSays(sessionId, third);
  await answerRow(page, third).waitFor({ timeout: STEP_MS });
  await page.waitForTimeout(QUIET_MS);
  check(answers(since).length === 0, `${name}: the widget kept polling with its socket open`);
  await saveShot(page, `widget-${name}-fallback`, { fullPage: false });

  check(page.widget.errors.length === 0, `${name}: ${page.widget.errors.join('; ')}`);
  await context.close();
  await saveResult(`fallback-${name}`, { session_id: sessionId, visitor_text: text, replies: [first, second, third],
                                         ended: false });
  console.log(`fallback ${name}: ${refused} socket attempts refused, then caught up from id ${held}`);
}

const shop = await serveShopPages(pageDir, pagePort);
await runAndExit(shop, async (browser) => {
  try {
    agent = await openAgent();
    for (const name of pages) await live(browser, name);
    await fallback(browser, pages[0]);
  } finally {
    if (agent) await agent.close().catch(() => {});
  }
});
