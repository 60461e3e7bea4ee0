// The WebSocket relay on Node.js and the ws package: every message a
// publisher (/pub) sends goes to every subscriber (/sub).
//
//   node bench/relay_node/relay.mjs [--port P]
//
// Listens on 127.0.0.1:P (0: a free port), prints "listening PORT" once
// ready and runs until SIGINT or SIGTERM.
import { WebSocket, WebSocketServer } from 'ws';

function parsePort(argv) {
  let port = 0;
  for (let i = 0; i < argv.length; i += 2) {
    if (argv[i] !== '--port' || i + 1 >= argv.length) {
      throw new Error(`usage: node relay.mjs [--port P] (bad argument ${argv[i]})`);
    }
    const text = argv[i + 1];
    if (!/^\d+$/.test(text) || Number(text) > 65535) throw new Error(`--port: expected 0..65535, got "${text}"`);
    port = Number(text);
  }
  return port;
}

let port;
try {
  port = parsePort(process.argv.slice(2));
} catch (err) {
  console.error(err.message);
  process.exit(2);
}

const subscribers = new Set();
const wss = new WebSocketServer({ host: '127.0.0.1', port, perMessageDeflate: false });

wss.on('connection', (ws, req) => {
  // A broken socket is reported here and then closed; its close removes it.
  ws.on('error', () => {});
  const path = new URL(req.url, 'http://relay').pathname;
  if (path === '/sub') {
    subscribers.add(ws);
    ws.on('close', () => subscribers.delete(ws));
  } else if (path === '/pub') {
    ws.on('message', (data) => {
      for (const client of subscribers) {
        if (client.readyState === WebSocket.OPEN) client.send(data, { binary: false });
      }
    });
  } else {
    ws.close(1008, 'unknown path');
  }
});

wss.on('listening', () => console.log(`listening ${wss.address().port}`));
wss.on('error', (err) => {
  console.error(`relay: ${err.message}`);
  process.exit(1);
});

for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => process.exit(0));
