#!/usr/bin/env node
// Local stand-in for the cloud of the service, for tests and for running kindrel by hand. One
// TLS listener on 127.0.0.1 serves both the service's websocket and the cloud's HTTPS routes.
//
//   node fakecloud.js --cert server.pem --key server.key --api-key KEY
//
// The websocket (any path without an HTTP route) checks each handshake's signature: HMAC-SHA256
// keyed with the API key over GET, the request URI, X-Kindrel-Id, X-Client-Type,
// X-Client-Version, X-Client-Build, X-Timestamp and X-Nonce joined by line feeds (header names
// without regard to case). A wrong or missing signature is answered 401. Each attempt takes the
// next answer of the script ("101", "401", "404", "409", "426", "429", "500", ... or "refused":
// the TCP link is dropped without an answer); an empty script answers with the default.
// While connected, the keep-alive text { "event": "ping" } is answered {"event":"pong"} unless
// the cloud was told to fall silent.
//
// HTTP routes (a path prefix, e.g. /device-share/access/) answer GET requests from their own
// script of {status, body, delayMs} or their default; unknown paths get 404.
//
// Control socket (plain ws on the port printed first as "control N", path /control); requests,
// each answered {"ok":true,...} or {"ok":false,"error":...}:
//   {"op":"watch"}                         this socket gets the taps:
//       {"tap":"attempt","path","headers","answer","signature":"ok"|"bad"|"missing"}
//       {"tap":"connected"} {"tap":"disconnected"} {"tap":"message","text","binary"}
//       {"tap":"http","method","path","rest","headers"}   (rest: the path after the prefix, decoded)
//   {"op":"script","answers":[...],"default":A}    handshake answers (default stays when absent)
//   {"op":"silent","on":b}                 no pongs (and nothing else) while on
//   {"op":"event","event":E,"data":D}      sends {"event":E,"data":D} (data absent: no key)
//   {"op":"send","text":T}                 sends T as one text frame
//   {"op":"fill","bytes":N}                sends one text frame of N bytes of 'x'
//   {"op":"burst","count":K,"text":T}      sends T K times at once
//   {"op":"close"} {"op":"terminate"}      closes the service's socket, or drops its TCP link
//   {"op":"route","prefix":P,"answers":[...],"default":{status,body,delayMs}}
//   {"op":"status"}                        {"ok":true,"connected":b,"attempts":n}
'use strict';

const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const https = require('https');
const { WebSocketServer } = require('ws');
const { Control, connected } = require('../relay/control');

const KEEP_ALIVE = '{ "event": "ping" }';
const PONG = '{"event":"pong"}';

function parseArgs(argv) {
  const args = { port: 0, cert: '', key: '', apiKey: '' };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--port') args.port = Number(argv[++i]);
    else if (a === '--cert') args.cert = argv[++i];
    else if (a === '--key') args.key = argv[++i];
    else if (a === '--api-key') args.apiKey = argv[++i];
    else {
      console.error(`fakecloud: unknown argument ${a}`);
      process.exit(2);
    }
  }
  if (!args.cert || !args.key) {
    console.error('fakecloud: --cert and --key are required');
    process.exit(2);
  }
  return args;
}

const args = parseArgs(process.argv.slice(2));
const server = https.createServer({ cert: fs.readFileSync(args.cert), key: fs.readFileSync(args.key) });
const wss = new WebSocketServer({ noServer: true, maxPayload: 64 << 20, perMessageDeflate: false });

let kindrel = null;
let attempts = 0;
let silent = false;
let script = [];
let defaultAnswer = '101';
const routes = new Map(); // prefix -> {answers, default}
const control = new Control(wss);
const tap = (obj) => control.tap(obj);

function checkSignature(req) {
  // Node gives header names in lower case, so their case never matters here.
  const h = req.headers;
  const signature = h['x-signature'];
  if (typeof signature !== 'string' || signature === '') return 'missing';
  const canonical = [
    'GET', req.url, h['x-kindrel-id'], h['x-client-type'], h['x-client-version'],
    h['x-client-build'], h['x-timestamp'], h['x-nonce'],
  ].map((v) => (v === undefined ? '' : String(v))).join('\n');
  const want = crypto.createHmac('sha256', args.apiKey).update(canonical).digest('hex');
  const got = Buffer.from(signature);
  const ok = got.length === want.length && crypto.timingSafeEqual(got, Buffer.from(want));
  return ok ? 'ok' : 'bad';
}

function refuse(socket, code) {
  const reason = http.STATUS_CODES[code] || 'Unknown';
  socket.end(`HTTP/1.1 ${code} ${reason}\r\nConnection: close\r\nContent-Length: 0\r\n\r\n`);
}

function onKindrel(socket) {
  if (kindrel) kindrel.terminate();
  kindrel = socket;
  tap({ tap: 'connected' });
  socket.on('message', (data, isBinary) => {
    const text = Buffer.from(data).toString();
    tap({ tap: 'message', text, binary: isBinary });
    if (!silent && !isBinary && text === KEEP_ALIVE) socket.send(PONG);
  });
  socket.on('close', () => {
    if (kindrel === socket) kindrel = null;
    tap({ tap: 'disconnected' });
  });
  socket.on('error', () => {});
}

function routeFor(path) {
  for (const [prefix, route] of routes) {
    if (path.startsWith(prefix)) return { prefix, route };
  }
  return null;
}

server.on('upgrade', (req, socket, head) => {
  socket.on('error', () => {});
  attempts++;
  const answer = script.length ? String(script.shift()) : defaultAnswer;
  const signature = checkSignature(req);
  tap({ tap: 'attempt', path: req.url, headers: req.headers, answer, signature });
  if (answer === 'refused') {
    socket.destroy();
    return;
  }
  if (signature !== 'ok') {
    refuse(socket, 401);
    return;
  }
  if (answer !== '101') {
    refuse(socket, Number(answer));
    return;
  }
  wss.handleUpgrade(req, socket, head, onKindrel);
});

server.on('request', (req, res) => {
  const path = req.url || '/';
  const found = routeFor(path);
  if (!found) {
    res.writeHead(404).end();
    return;
  }
  let rest = path.slice(found.prefix.length);
  try {
    rest = decodeURIComponent(rest);
  } catch (e) {
    // kept as sent
  }
  tap({ tap: 'http', method: req.method, path, rest, headers: req.headers });
  const a = found.route.answers.length ? found.route.answers.shift() : found.route.default;
  const send = () => {
    if (res.destroyed) return;
    res.writeHead(a.status || 200, { 'Content-Type': 'application/json' });
    res.end(a.body || '');
  };
  if (a.delayMs) setTimeout(send, a.delayMs);
  else send();
});

function handleControl(req, reply) {
  const need = () => connected(kindrel, 'kindrel', reply);
  switch (req.op) {
    case 'watch':
      reply({ ok: true });
      break;
    case 'script':
      script = (req.answers || []).map(String);
      if (req.default !== undefined) defaultAnswer = String(req.default);
      reply({ ok: true });
      break;
    case 'silent':
      silent = !!req.on;
      reply({ ok: true });
      break;
    case 'event': {
      if (!need()) return;
      const data = req.data === undefined ? '' : `,"data":${JSON.stringify(req.data)}`;
      kindrel.send(`{"event":${JSON.stringify(req.event)}${data}}`);
      reply({ ok: true });
      break;
    }
    case 'send':
      if (!need()) return;
      kindrel.send(String(req.text));
      reply({ ok: true });
      break;
    case 'fill':
      if (!need()) return;
      kindrel.send(Buffer.alloc(req.bytes, 'x').toString());
      reply({ ok: true });
      break;
    case 'burst':
      if (!need()) return;
      for (let i = 0; i < req.count; i++) kindrel.send(String(req.text));
      reply({ ok: true });
      break;
    case 'close':
      if (!need()) return;
      kindrel.close(1000);
      reply({ ok: true });
      break;
    case 'terminate':
      if (!need()) return;
      kindrel.terminate();
      reply({ ok: true });
      break;
    case 'route':
      routes.set(String(req.prefix), {
        answers: req.answers || [],
        default: req.default || { status: 404, body: '' },
      });
      reply({ ok: true });
      break;
    case 'status':
      reply({ ok: true, connected: !!kindrel && kindrel.readyState === kindrel.OPEN, attempts });
      break;
    default:
      reply({ ok: false, error: `unknown op ${req.op}` });
  }
}

control.listen(server, args.port, handleControl);
