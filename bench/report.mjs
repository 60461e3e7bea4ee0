// Turns the JSON lines of one scripts/bench run into its Markdown table.
//   node bench/report.mjs RESULTS.jsonl "COMMAND"
import { readFileSync } from 'node:fs';
import os from 'node:os';

const [file, command = 'scripts/bench'] = process.argv.slice(2);
const rows = readFileSync(file, 'utf8')
  .split('\n')
  .filter((l) => l.trim().startsWith('{'))
  .map((l) => {
    try {
      return JSON.parse(l);
    } catch {
      return null;
    }
  })
  .filter(Boolean);

const find = (pred) => rows.find(pred);
const all = (pred) => rows.filter(pred);

const int = (n) => (n === undefined || n === null || Number.isNaN(n) ? '–' : Math.round(n).toLocaleString('en-US'));
const ms = (n) => (n === undefined || n === null ? '–' : n < 10 ? n.toFixed(2) : n < 100 ? n.toFixed(1) : Math.round(n).toString());
const pct = (a, b) => (a && b ? `${Math.round((100 * a) / b)}%` : '–');
const times = (a, b) => (a && b ? `${(a / b).toFixed(1)}×` : '–');
const frames = (n) =>
  n === undefined ? '–' : n >= 1e6 ? `${(n / 1e6).toFixed(2)} M` : n >= 1e3 ? `${(n / 1e3).toFixed(0)} k` : int(n);
const met = (ok) => (ok === undefined ? '' : ok ? 'yes' : '**no**');

const table = [];
const add = (...cells) => table.push(`| ${cells.map((c) => (c === undefined ? '' : String(c))).join(' | ')} |`);

// ---- idle capacity ----
const idleOpen = find((r) => r.scenario === 'idle' && r.phase === 'open');
const idleMem = find((r) => r.scenario === 'idle' && r.phase === 'memory');
const idleClose = find((r) => r.scenario === 'idle' && r.phase === 'close');
let lostTotal = 0;
let faults = [];
const notes = [];
const limits = find((r) => r.scenario === 'limits');
if (idleOpen && idleMem) {
  // The socket's own cost: the growth from opening the sockets once every
  // visitor's init had finished; the visitors' share comes before it.
  const kib = (bytesKib, n) => (n ? bytesKib / n : 0);
  const perSocket = kib(idleMem.rss_open_kib - idleMem.rss_init_kib, idleOpen.opened);
  const perVisitor = kib(idleMem.rss_init_kib - idleMem.rss_idle_kib, idleOpen.count);
  // `dropped` counts every socket not open at the end, the failed ones too.
  const dropped = idleClose ? idleClose.dropped || 0 : idleOpen.count;
  lostTotal += dropped;
  if (dropped) faults.push(`${dropped} idle sockets failed or dropped`);
  const capped = limits && limits.idle_requested > idleOpen.count;
  const mib = (k) => int(k / 1024);
  add(
    'Idle capacity',
    `${int(idleOpen.count)} visitor sockets` +
      (capped ? ` (${int(limits.idle_requested)} asked; this machine allows ${int(limits.open_files)} open files per process)` : ''),
    `${perSocket.toFixed(1)} KiB per socket, its own cost (RSS ${mib(idleMem.rss_init_kib)} → ${mib(
      idleMem.rss_open_kib,
    )} MiB opening them); before that ${perVisitor.toFixed(1)} KiB per visitor's init (${mib(idleMem.rss_idle_kib)} → ${mib(
      idleMem.rss_init_kib,
    )} MiB); all open in ${idleOpen.open_seconds.toFixed(1)} s after ${idleOpen.init_seconds.toFixed(1)} s of init`,
    '',
    '',
    `≤ 6 KiB per socket at the largest count allowed`,
    met(perSocket <= 6 && !dropped && idleOpen.opened === idleOpen.count),
  );
} else {
  faults.push('idle capacity gave no figures');
}

// ---- message path ----
const db = find((r) => r.scenario === 'db_limit');
for (const transport of ['ws', 'http']) {
  const label = transport === 'ws' ? 'socket' : 'HTTP `message`';
  const phases = all((r) => r.scenario === 'message' && r.transport === transport && r.phase !== 'summary');
  const summary = find((r) => r.scenario === 'message' && r.transport === transport && r.phase === 'summary');
  if (!summary) {
    faults.push(`message path over ${label} gave no summary`);
    continue;
  }
  // The saturating probe and the search's failed tries run above what the
  // server carries; their frames dropped under overload are reported, not
  // counted as losses. A message not stored exactly once counts anywhere.
  let probeLost = 0;
  for (const p of phases) {
    const probe = p.phase === 'saturate' || (p.phase === 'search' && p.ok === false);
    lostTotal += p.stored_faults || 0;
    if (p.stored_faults) faults.push(`message path over ${label}, ${p.phase}: ${p.stored_faults} not stored exactly once`);
    if (probe) {
      probeLost += p.lost || 0;
      continue;
    }
    lostTotal += (p.lost || 0) + (p.duplicates || 0);
    if (p.lost || p.duplicates) faults.push(`message path over ${label}, ${p.phase}: ${p.lost} lost, ${p.duplicates} duplicated`);
  }
  if (probeLost) notes.push(`message path over the ${label}: above the highest clean rate the agents' send queues overflowed and ${int(probeLost)} deliveries were dropped (saturating and failed search tries; every message was stored once)`);
  const first = phases[0] || summary;
  const share = transport === 'ws' ? 0.85 : 0.7;
  const bound = summary.p99_bound_ms ?? 50;
  add(
    `Message path over the ${label}: highest rate with nothing lost and p99 ≤ ${bound} ms`,
    `${int(first.visitors)} visitors, ${int(first.sites)} sites, ${first.seconds} s per step`,
    `${int(summary.highest_rate)} msg/s` + (summary.search_found ? '' : ' (**no searched rate passed**)'),
    db ? `database limit ${int(db.msgs_per_s)} msg/s (${db.connections} connections)` : '–',
    pct(summary.highest_rate, db && db.msgs_per_s),
    `≥ ${Math.round(share * 100)}% of the database limit`,
    met(Boolean(db && summary.search_found && summary.highest_rate >= share * db.msgs_per_s)),
  );
  for (const step of ['rate25', 'rate50', 'rate90']) {
    const p = phases.find((r) => r.phase === step);
    if (!p) continue;
    add(
      `… at ${step.slice(4)}% of it`,
      `${int(p.rate)} msg/s offered`,
      `stored ${int(p.stored_per_s)}/s, delivered ${int(p.delivered_per_s)}/s; latency p50 ${ms(p.p50_ms)} ms, p99 ${ms(
        p.p99_ms,
      )} ms, max ${ms(p.max_ms)} ms`,
      '',
      '',
      step === 'rate50' ? 'p99 ≤ 10 ms' : '',
      step === 'rate50' ? met(p.p99_ms <= 10) : '',
    );
  }
}
// ---- the socket message path with IM alerts against the slow stand-in ----
const fixedSetup = find((r) => r.scenario === 'message_fixed' && r.phase === 'setup');
if (fixedSetup) {
  const fixed = (label) => find((r) => r.scenario === 'message_fixed' && r.label === label && r.phase === 'fixed');
  const plain = fixed('plain');
  const alerts = fixed('alerts');
  for (const [r, label] of [
    [plain, 'without alerts'],
    [alerts, 'with IM alerts'],
  ]) {
    if (!r) {
      faults.push(`message path over the socket at a fixed rate ${label} gave no figures`);
      continue;
    }
    lostTotal += (r.lost || 0) + (r.duplicates || 0) + (r.stored_faults || 0);
    if (r.lost || r.duplicates || r.stored_faults) {
      faults.push(`message path over the socket ${label}: ${r.lost} lost, ${r.duplicates} duplicated, ${r.stored_faults} not stored exactly once`);
    }
  }
  const line = (r) =>
    `delivered ${int(r.delivered_per_s)}/s; latency p50 ${ms(r.p50_ms)} ms, p99 ${ms(r.p99_ms)} ms, max ${ms(r.max_ms)} ms`;
  if (plain && alerts) {
    const within = alerts.delivered_per_s >= 0.9 * plain.delivered_per_s && alerts.p50_ms <= 1.1 * plain.p50_ms;
    add(
      'Message path over the socket with IM alerts',
      `${int(alerts.visitors)} visitors, ${int(alerts.sites)} sites, ${int(fixedSetup.rate)} msg/s for ${fixedSetup.seconds} s; every site's three channels ready, the services answering after ${(fixedSetup.delay_ms / 1000).toFixed(0)} s (${int(fixedSetup.im_served)} sends answered)`,
      line(alerts),
      `without alerts: ${line(plain)}`,
      `rate ${pct(alerts.delivered_per_s, plain.delivered_per_s)}, p50 ${pct(alerts.p50_ms, plain.p50_ms)}, p99 ${pct(alerts.p99_ms, plain.p99_ms)}`,
      'within 10% (rate and p50)',
      met(within),
    );
  }
  // Flat: what the server holds a third into the run is what it holds at
  // the end; the run without alerts shows the same for comparison.
  const mib = (k) => (k / 1024).toFixed(1);
  const watched = (r) => r && r.rss_third_kib > 0 && r.rss_end_kib > 0;
  if (watched(alerts)) {
    const growth = alerts.rss_end_kib - alerts.rss_third_kib;
    const span = (r) => `${mib(r.rss_third_kib)} → ${mib(r.rss_end_kib)} MiB`;
    add(
      '… the server\'s memory over the run with alerts',
      'RSS a third into the run, then when its last message was offered',
      `${span(alerts)} (${growth >= 0 ? '+' : ''}${mib(growth)} MiB)`,
      watched(plain) ? `without alerts ${span(plain)}` : '–',
      pct(alerts.rss_end_kib, alerts.rss_third_kib),
      'flat: at most 10% more at the end',
      met(alerts.rss_end_kib <= 1.1 * alerts.rss_third_kib),
    );
  } else {
    faults.push('the server memory with alerts gave no figures');
  }
}
if (db) {
  add(
    'Database limit (reference)',
    `the statements of one socket message, ${db.connections} connections, ${db.seconds} s`,
    `${int(db.msgs_per_s)} msg/s`,
    '',
    '',
    '',
    '',
  );
  if (db.errors) faults.push(`the database limit had ${db.errors} failed statements`);
} else {
  faults.push('the database limit gave no figure');
}

// ---- fan-out ----
const fanServer = find((r) => r.scenario === 'fanout' && r.target === 'server');
const fanBeast = find((r) => r.scenario === 'fanout' && r.target === 'relay' && r.label === 'beast');
const fanNode = find((r) => r.scenario === 'fanout' && r.target === 'relay' && r.label === 'node');
const fanLine = (r) =>
  `${frames(r.frames_per_s)} frames/s; last agent p50 ${ms(r.last_agent_p50_ms)} ms, p99 ${ms(r.last_agent_p99_ms)} ms, max ${ms(
    r.last_agent_max_ms,
  )} ms`;
for (const r of [fanServer, fanBeast, fanNode]) {
  if (r && r.lost) {
    lostTotal += r.lost;
    faults.push(`fan-out (${r.label || r.target}): ${r.lost} frames lost`);
  }
}
if (fanServer) {
  add(
    'Fan-out of `session.updated`',
    `${int(fanServer.agents)} agent sockets, ${fanServer.openers} visitors opening sessions at once, ${int(
      fanServer.broadcasts,
    )} sessions`,
    fanLine(fanServer),
    fanBeast ? `Beast relay ${frames(fanBeast.frames_per_s)} frames/s` : '–',
    pct(fanServer.frames_per_s, fanBeast && fanBeast.frames_per_s),
    '≥ 80% of the Beast relay at the same count',
    met(fanBeast && fanBeast.agents === fanServer.agents && fanServer.frames_per_s >= 0.8 * fanBeast.frames_per_s),
  );
  add(
    '',
    '',
    '',
    fanNode ? `Node.js \`ws\` relay ${frames(fanNode.frames_per_s)} frames/s` : '–',
    times(fanServer.frames_per_s, fanNode && fanNode.frames_per_s),
    '≥ 3× the Node.js relay',
    met(fanNode && fanServer.frames_per_s >= 3 * fanNode.frames_per_s),
  );
} else {
  faults.push('the server fan-out gave no figures');
}
for (const [r, name] of [
  [fanBeast, 'Beast WebSocket relay (reference)'],
  [fanNode, 'Node.js `ws` relay (reference)'],
]) {
  if (!r) {
    faults.push(`${name} gave no figures`);
    continue;
  }
  add(name, `${int(r.agents)} subscribers, ${r.openers} publishers, ${int(r.broadcasts)} frames each`, fanLine(r), '', '', '', '');
}
// ---- geolocation lookups ----
const geo = (path) => find((r) => r.scenario === 'geo' && r.path === path);
const geoLimit = geo('memory_limit');
for (const [path, name] of [
  ['file_pool', 'Geolocation lookups through the file pool'],
  ['in_memory', 'Geolocation lookups through the in-memory searcher'],
]) {
  const r = geo(path);
  if (!r) {
    faults.push(`${name} gave no figure`);
    continue;
  }
  if (r.failures) faults.push(`${name}: ${r.failures} searches failed`);
  add(
    name,
    `${int(r.records)} IPv4 records, ${r.threads} threads, ${r.seconds} s`,
    `${int(r.lookups_per_s)} lookups/s`,
    geoLimit ? `same bytes read from memory ${int(geoLimit.lookups_per_s)} lookups/s` : '–',
    pct(r.lookups_per_s, geoLimit && geoLimit.lookups_per_s),
    '',
    '',
  );
}
if (geoLimit) {
  add('Geolocation: the same bytes read from memory (reference)', `${geoLimit.threads} threads, ${geoLimit.seconds} s`,
      `${int(geoLimit.lookups_per_s)} lookups/s`, '', '', '', '');
} else {
  faults.push('the geolocation memory limit gave no figure');
}
// ---- crash and restart (not in --quick) ----
const crash = find((r) => r.scenario === 'crash' && r.phase === 'result');
const crashOnly = rows.every((r) => r.scenario === 'crash' || r.scenario === 'limits');
let crashRow = null;
if (crash) {
  const lostHere = (crash.lost || 0) + (crash.duplicated || 0);
  if (lostHere) faults.push(`crash and restart: ${crash.lost} acknowledged messages lost, ${crash.duplicated} stored twice`);
  const secs = (n) => (n === undefined || n === null ? 'never' : `${n.toFixed(2)} s`);
  const back = crash.open_visitors === crash.visitors && crash.open_agents === crash.agents;
  crashRow = [
    'Crash and restart: database, then server, killed (SIGKILL) and started again',
    `${int(crash.visitors)} visitor sockets, ${int(crash.agents)} agent consoles, ${int(crash.rate)} msg/s for ${crash.seconds.toFixed(0)} s`,
    `${int(crash.acknowledged)} acknowledged, ${int(crash.stored)} stored once, ${int(crash.lost)} lost, ${int(
      crash.duplicated,
    )} duplicated; the database down ${secs(crash.db_down_s)}, messages acknowledged again ${secs(
      crash.db_recover_s,
    )} after it was back (the server not restarted); the server down ${secs(crash.server_down_s)}, ${secs(
      crash.server_recover_s,
    )} after it was back; ${int(crash.visitor_reconnects)} widget and ${int(
      crash.agent_reconnects,
    )} console reconnects, ${int(crash.resyncs_ok)} of ${int(crash.resyncs_ok + crash.resyncs_failed)} resyncs answered`,
    '',
    '',
    '0 lost, all reconnected',
    met(lostHere === 0 && back && crash.db_recover_s != null && crash.server_recover_s != null),
  ];
  lostTotal += lostHere;
}
if (crashOnly) {
  table.length = 0;
  faults = faults.filter((f) => f.startsWith('crash'));
  if (!crash) faults.push('crash and restart gave no figures');
}
if (crashRow) add(...crashRow);
// ---- visitor events and statistics on a large data set ----
const evSeed = find((r) => r.scenario === 'events' && r.phase === 'seed');
if (evSeed) {
  const evParams = `${int(evSeed.events)} page events in ${evSeed.tables} tables, ${evSeed.sites} sites, ${int(evSeed.sessions)} chats`;
  const evRow = (phase, label, target) => {
    const r = find((x) => x.scenario === 'events' && x.phase === phase);
    if (!r) {
      faults.push(`visitor events: ${phase} gave no figures`);
      return;
    }
    if (!r.ok) faults.push(`visitor events: ${phase} had failed calls`);
    const plan = r.explain_ok === undefined ? '' : `; EXPLAIN: ${r.explain_ok ? 'index used' : '**index not used**'} (${(r.keys || []).join(', ')})`;
    add(
      label,
      evParams,
      r.route_ms_p50 ? `route p50 ${ms(r.route_ms_p50)} ms, p95 ${ms(r.route_ms_p95)} ms` : `p50 ${ms(r.db_ms_p50)} ms, p95 ${ms(r.db_ms_p95)} ms${plan}`,
      r.route_ms_p50 ? `the same statements on the database: p50 ${ms(r.db_ms_p50)} ms, p95 ${ms(r.db_ms_p95)} ms${plan}` : '',
      r.route_ms_p50 ? times(r.route_ms_p50, r.db_ms_p50) : '',
      target,
      r.explain_ok === undefined ? '' : met(r.explain_ok),
    );
  };
  evRow('stats_site', 'Statistics data, one site, 30 days', '');
  evRow('stats_all', 'Statistics data, all sites, 30 days', '');
  evRow('trail', "A visitor's trail (agent's visitor panel)", 'idx_visitor_created');
  evRow('site_window', "A site's events of 30 days (newest 100)", 'idx_site_created');
  const init = find((r) => r.scenario === 'events' && r.phase === 'init');
  if (init) {
    if (!init.ok) faults.push('visitor events: init had failed calls');
    add(
      'Widget `init` with a page view recorded',
      'a known visitor, one call at a time',
      `p50 ${ms(init.with_events_ms_p50)} ms, p95 ${ms(init.with_events_ms_p95)} ms`,
      `without a page address: p50 ${ms(init.without_events_ms_p50)} ms, p95 ${ms(init.without_events_ms_p95)} ms`,
      times(init.with_events_ms_p50, init.without_events_ms_p50),
      'no measurable slow-down',
      '',
    );
  } else {
    faults.push('visitor events: init gave no figures');
  }
}
// ---- the widget's scripts beside nginx, init beside its database reference ----
if (!crashOnly) {
  const scriptSetup = find((r) => r.scenario === 'widget_script' && r.phase === 'setup');
  const script = (label, file, answer) =>
    find((r) => r.scenario === 'widget_script' && r.label === label && r.file === file && r.answer === answer);
  const loadLine = (r, unit) => `${int(r.requests_per_s)} ${unit}; p50 ${ms(r.p50_ms)} ms, p99 ${ms(r.p99_ms)} ms`;
  const countWrong = (r, name) => {
    if (!r || !r.wrong) return;
    lostTotal += r.wrong;
    faults.push(`${name}: ${int(r.wrong)} answers wrong or missing`);
  };
  for (const [file, title] of [
    ['loader', "The widget's site loader"],
    ['core', 'The widget script'],
  ]) {
    for (const answer of [200, 304]) {
      const ours = script('server', file, answer);
      const ref = script('nginx', file, answer);
      const name = `${title}, ${answer} answers`;
      countWrong(ours, `${name} (server)`);
      countWrong(ref, `${name} (nginx)`);
      if (!ours || !ref) {
        faults.push(`${name} gave no figures`);
        continue;
      }
      add(
        `${name}, keep-alive HTTP/1.1`,
        `${int(ours.connections)} connections, ${answer === 200 ? `${int(ours.bytes)} bytes` : 'If-None-Match of its ETag'}, ${ours.seconds.toFixed(0)} s`,
        loadLine(ours, 'req/s'),
        `nginx${scriptSetup ? ` (${scriptSetup.nginx_workers} workers; the server ${scriptSetup.server_io_threads} I/O threads)` : ''}: ${loadLine(ref, 'req/s')}`,
        pct(ours.requests_per_s, ref.requests_per_s),
        "≥ 60% of nginx's",
        met(ours.requests_per_s >= 0.6 * ref.requests_per_s),
      );
    }
  }
  const init = find((r) => r.scenario === 'widget_init');
  const initRef = find((r) => r.scenario === 'db_limit_init');
  countWrong(init, 'widget `init` of returning visitors');
  if (initRef && initRef.errors) faults.push(`the init reference had ${initRef.errors} failed statements`);
  if (init && initRef) {
    add(
      'Widget `init` of returning visitors',
      `${int(init.visitors)} visitors, ${int(init.sites)} sites, ${int(init.connections)} calls at a time, ${init.seconds.toFixed(0)} s`,
      loadLine(init, 'calls/s'),
      `its statements on the database: ${int(initRef.inits_per_s)} inits/s (${initRef.connections} connections)`,
      pct(init.requests_per_s, initRef.inits_per_s),
      '≥ 70% of the reference',
      met(init.requests_per_s >= 0.7 * initRef.inits_per_s),
    );
  } else {
    faults.push('the widget `init` or its reference gave no figures');
  }
}
add('Nothing lost', 'every run above', `${int(lostTotal)} messages or frames lost or duplicated`, '', '', '0', met(lostTotal === 0));

const cpu = os.cpus();
const model = cpu.length ? cpu[0].model.replace(/\s+/g, ' ').trim() : 'unknown CPU';
const mem = (os.totalmem() / 2 ** 30).toFixed(0);
console.log(`Machine: ${cpu.length} cores (${model}), ${mem} GiB memory, ${os.type()} ${os.release()}; ${new Date().toISOString().slice(0, 10)}`);
console.log(`Command: \`${command}\``);
console.log('');
console.log('| Scenario | Parameters | Result | Reference | Ratio | Target | Met |');
console.log('|---|---|---|---|---|---|---|');
for (const line of table) console.log(line);
if (faults.length || notes.length) {
  console.log('');
  for (const f of faults) console.log(`- lost: ${f}`);
  for (const n of notes) console.log(`- ${n}`);
}
