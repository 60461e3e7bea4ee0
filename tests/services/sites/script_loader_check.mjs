// Runs the script loader's JavaScript against a stand-in window and document
// with hand-driven timers and fetch, and checks what each kind of load
// leaves in the page. Run as `node script_loader_check.mjs <fixture.json>`,
// the fixture holding {function, call, url, timeout_ms, marker}; prints one
// line per failed check and exits 1 when there is any.
import { readFileSync } from 'node:fs';

const fixture = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const failures = [];
const unhandled = [];
process.on('unhandledRejection', (reason) => unhandled.push(String(reason)));

function check(name, ok, detail = '') {
  if (!ok) failures.push(`${name}${detail ? ': ' + detail : ''}`);
}

// A page whose fetch, AbortController and timers the case drives.
function makePage({ withFetch, withAbort, respond }) {
  const timers = new Map();
  let nextTimer = 1;
  const head = {
    children: [],
    appendChild(el) { this.children.push(el); el.parentNode = this; return el; },
    removeChild(el) { this.children = this.children.filter((c) => c !== el); el.parentNode = null; return el; },
  };
  const d = {
    head,
    documentElement: head,
    createElement(tag) {
      return {
        tag, attributes: {}, parentNode: null, textContent: '', src: '', async: false,
        setAttribute(k, v) { this.attributes[k] = String(v); },
      };
    },
  };
  const page = { head, timers, fetchCalls: [], aborted: 0 };
  const w = {};
  if (withFetch) {
    w.fetch = (url, init) => {
      page.fetchCalls.push({ url, init });
      return new Promise((resolve, reject) => {
        init.signal?.addEventListener('abort', () => reject(new Error('AbortError')));
        respond(resolve, reject);
      });
    };
  }
  class FakeAbortController {
    constructor() {
      const listeners = [];
      this.signal = { addEventListener: (type, f) => { if (type === 'abort') listeners.push(f); } };
      this.abort = () => { page.aborted++; listeners.forEach((f) => f()); };
    }
  }
  const setTimeoutFake = (f, ms) => { const id = nextTimer++; timers.set(id, { f, ms }); return id; };
  const clearTimeoutFake = (id) => { timers.delete(id); };
  page.fireTimers = () => { for (const [id, t] of [...timers]) { timers.delete(id); t.f(); } };
  page.run = () => new Function('w', 'd', 'setTimeout', 'clearTimeout', 'AbortController',
    fixture.function + ';' + fixture.call)(w, d, setTimeoutFake, clearTimeoutFake,
    withAbort ? FakeAbortController : undefined);
  return page;
}

const settle = () => new Promise((r) => setTimeout(r, 0));
const ok = (text) => (resolve) => resolve({ ok: true, status: 200, text: () => Promise.resolve(text) });

function checkMarked(name, el) {
  if (fixture.marker) check(`${name}: marked`, el.attributes[fixture.marker] === '1', JSON.stringify(el.attributes));
  else check(`${name}: unmarked`, Object.keys(el.attributes).length === 0, JSON.stringify(el.attributes));
}

const cases = [
  {
    name: 'fetched', page: { withFetch: true, withAbort: true, respond: ok('window.ran=1') },
    async drive(p, name) {
      check(`${name}: one limited fetch`, p.fetchCalls.length === 1 && p.fetchCalls[0].url === fixture.url &&
        p.fetchCalls[0].init.credentials === 'omit' && !!p.fetchCalls[0].init.signal);
      check(`${name}: limit`, [...p.timers.values()].every((t) => t.ms === fixture.timeout_ms) && p.timers.size === 1);
      await settle();
      check(`${name}: one script with the text`, p.head.children.length === 1 &&
        p.head.children[0].tag === 'script' && p.head.children[0].textContent === 'window.ran=1');
      if (p.head.children[0]) checkMarked(name, p.head.children[0]);
      check(`${name}: timer cleared`, p.timers.size === 0);
    },
  },
  {
    name: 'fetched without AbortController', page: { withFetch: true, withAbort: false, respond: ok('x') },
    async drive(p, name) {
      check(`${name}: no signal`, p.fetchCalls.length === 1 && !('signal' in p.fetchCalls[0].init) &&
        p.fetchCalls[0].init.credentials === 'omit');
      await settle();
      check(`${name}: script`, p.head.children.length === 1 && p.head.children[0].textContent === 'x');
    },
  },
  {
    name: 'HTTP error', page: { withFetch: true, withAbort: true, respond: (res) => res({ ok: false, status: 404, text: () => Promise.resolve('nope') }) },
    async drive(p, name) {
      await settle();
      check(`${name}: nothing left`, p.head.children.length === 0 && p.timers.size === 0);
    },
  },
  {
    name: 'network failure', page: { withFetch: true, withAbort: true, respond: (res, rej) => rej(new TypeError('failed')) },
    async drive(p, name) {
      await settle();
      check(`${name}: nothing left`, p.head.children.length === 0 && p.timers.size === 0);
    },
  },
  {
    name: 'slow fetch', page: { withFetch: true, withAbort: true, respond: () => {} },
    async drive(p, name) {
      p.fireTimers();
      await settle();
      check(`${name}: aborted`, p.aborted === 1);
      check(`${name}: nothing left`, p.head.children.length === 0);
    },
  },
  {
    name: 'src loaded', page: { withFetch: false },
    async drive(p, name) {
      const el = p.head.children[0];
      check(`${name}: one async script element`, p.head.children.length === 1 && el.src === fixture.url && el.async === true);
      check(`${name}: limit`, p.timers.size === 1 && [...p.timers.values()][0].ms === fixture.timeout_ms);
      if (!el) return;
      checkMarked(name, el);
      el.onload();
      check(`${name}: stays, timer cleared`, p.head.children.length === 1 && p.timers.size === 0);
    },
  },
  {
    name: 'src failed', page: { withFetch: false },
    async drive(p, name) {
      p.head.children[0]?.onerror();
      check(`${name}: nothing left`, p.head.children.length === 0 && p.timers.size === 0);
    },
  },
  {
    name: 'src slow', page: { withFetch: false },
    async drive(p, name) {
      const el = p.head.children[0];
      p.fireTimers();
      check(`${name}: removed`, p.head.children.length === 0);
      check(`${name}: handlers dropped`, !!el && el.onload === null && el.onerror === null);
    },
  },
];

for (const c of cases) {
  const page = makePage(c.page);
  try {
    page.run();
    await c.drive(page, c.name);
  } catch (e) {
    failures.push(`${c.name}: threw ${e && e.stack ? e.stack : e}`);
  }
}
await settle();
check('nothing thrown into the page', unhandled.length === 0, unhandled.join('; '));

for (const f of failures) console.log(f);
process.exit(failures.length === 0 ? 0 : 1);
