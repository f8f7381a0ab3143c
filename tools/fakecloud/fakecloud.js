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
// next answer of the script ("101", "401", "404", "409", "426", "429", "500", ..., "refused":
// the TCP link is dropped without an answer, or "hold": the upgrade is never answered); an empty
// script answers with the default.
// While connected, the keep-alive text { "event": "ping" } is answered {"event":"pong"} unless
// the cloud was told to fall silent.
//
// HTTP routes (a path prefix, e.g. /device-share/access/) answer GET requests from their own
// script of {status, body, delayMs} or their default; unknown paths get 404.
//
// Geolocation, unless a route takes the path: the four IP-geolocation answer forms, each giving
// the caller the place "Loopback" (country code ZZ, 0, 0):
//   GET /geolocation/1/   /geolocation/2/json/   /geolocation/3/api/json
//   GET /geolocation/4/v1/ip/geo.json
//
// Software routes, served on the main listener and on a second one whose certificate nobody
// trusts (--untrusted-cert/--untrusted-key; its port is printed as "untrusted N"):
//   GET /software/kindrel/check-update?QUERY   answered from the release script; without one, as
//       a cloud whose newest release is the one asked about: 200 and a release record with
//       hasUpdate false and the query's version
//   GET /software/artifacts/ID/download        the artifact ID, streamed as its mode says:
//       exact    the file as it is           long     the file and one byte more
//       short    the file without its last byte
//       corrupt  the file with its first byte changed (same size, other digest)
//       slow     the file in 16 KiB blocks, chunkDelayMs apart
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
//   {"op":"burst","count":K,"text":T}      sends T K times at once, "{i}" in T replaced by 0..K-1
//   {"op":"close"} {"op":"terminate"}      closes the service's socket, or drops its TCP link
//   {"op":"route","prefix":P,"answers":[...],"default":{status,body,delayMs}}
//   {"op":"status"}                        {"ok":true,"connected":b,"attempts":n}
//   {"op":"release","answers":[...],"default":{status,body,delayMs}}   the check-update script
//       (no default: the answer of no newer release)
//   {"op":"artifact","id":ID,"file":PATH,"mode":M,"chunkDelayMs":N}
//       serves PATH as the artifact ID; answers {"ok":true,"size":n,"sha256":hex} of the file
//   taps: {"tap":"check","path","query":{key:value},"headers"}  {"tap":"download","id","headers"}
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
  const args = { port: 0, cert: '', key: '', apiKey: '', untrustedCert: '', untrustedKey: '' };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--port') args.port = Number(argv[++i]);
    else if (a === '--cert') args.cert = argv[++i];
    else if (a === '--key') args.key = argv[++i];
    else if (a === '--api-key') args.apiKey = argv[++i];
    else if (a === '--untrusted-cert') args.untrustedCert = argv[++i];
    else if (a === '--untrusted-key') args.untrustedKey = argv[++i];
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
let releases = { answers: [], default: null };
const artifacts = new Map(); // id -> {file, size, mode, chunkDelayMs}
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
  if (answer === 'hold') return; // the upgrade stays unanswered: a dial that hangs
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

function answer(res, a) {
  const send = () => {
    if (res.destroyed) return;
    res.writeHead(a.status || 200, { 'Content-Type': 'application/json' });
    res.end(a.body || '');
  };
  if (a.delayMs) setTimeout(send, a.delayMs);
  else send();
}

const CHECK_PATH = '/software/kindrel/check-update';
const ARTIFACT = /^\/software\/artifacts\/([^/]*)\/download$/;

function streamArtifact(req, res, art) {
  const stream = fs.createReadStream(art.file);
  let length = art.size;
  if (art.mode === 'long') length += 1;
  if (art.mode === 'short') length -= 1;
  res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': length });
  let sent = 0;
  let first = true;
  const blocks = async function* () {
    for await (const chunk of stream) {
      let block = chunk;
      if (first && art.mode === 'corrupt' && block.length > 0) {
        block = Buffer.from(block);
        block[0] ^= 0xff;
      }
      first = false;
      if (art.mode === 'short' && sent + block.length > length) block = block.subarray(0, length - sent);
      sent += block.length;
      if (art.mode !== 'slow') {
        yield block;
        continue;
      }
      for (let at = 0; at < block.length; at += 16384) {
        yield block.subarray(at, at + 16384);
        await new Promise((resolve) => setTimeout(resolve, art.chunkDelayMs || 0));
      }
    }
    if (art.mode === 'long') yield Buffer.from('x');
  };
  const { Readable } = require('stream');
  const body = Readable.from(blocks());
  body.on('error', () => res.destroy());
  res.on('close', () => body.destroy());
  body.pipe(res);
}

// What the cloud answers a release check when the version asked about is its newest release.
function noNewerRelease(version) {
  const release = {
    hasUpdate: false, isMandatory: false, version: version || '', artifactId: '', fileName: '',
    size: 0, sha256: '', notes: '',
  };
  return { status: 200, body: JSON.stringify(release) };
}

// The software service; false when path is not one of its routes.
function software(req, res) {
  const path = req.url || '/';
  const url = new URL(path, 'https://localhost');
  if (url.pathname === CHECK_PATH) {
    tap({ tap: 'check', path, query: Object.fromEntries(url.searchParams), headers: req.headers });
    const next = releases.answers.length ? releases.answers.shift() : releases.default;
    answer(res, next || noNewerRelease(url.searchParams.get('version')));
    return true;
  }
  const m = ARTIFACT.exec(url.pathname);
  if (!m) return false;
  let id = m[1];
  try {
    id = decodeURIComponent(id);
  } catch (e) {
    // kept as sent
  }
  tap({ tap: 'download', id, headers: req.headers });
  const art = artifacts.get(id);
  if (!art) res.writeHead(404).end();
  else streamArtifact(req, res, art);
  return true;
}

const GEOLOCATION = new Map([
  ['/geolocation/1/', { ip: '127.0.0.1', success: true, message: '', country: 'Unknown',
    country_code: 'ZZ', city: 'Loopback', latitude: 0, longitude: 0 }],
  ['/geolocation/2/json/', { ip: '127.0.0.1', city: 'Loopback', country_name: 'Unknown',
    country_code: 'ZZ', latitude: 0, longitude: 0, error: false, reason: '' }],
  ['/geolocation/3/api/json', { ipAddress: '127.0.0.1', countryName: 'Unknown', countryCode: 'ZZ',
    cityName: 'Loopback', latitude: 0, longitude: 0 }],
  ['/geolocation/4/v1/ip/geo.json', { ip: '127.0.0.1', country: 'Unknown', country_code: 'ZZ',
    city: 'Loopback', latitude: '0', longitude: '0' }],
]);

server.on('request', (req, res) => {
  const path = req.url || '/';
  if (software(req, res)) return;
  const found = routeFor(path);
  if (!found) {
    const place = GEOLOCATION.get(new URL(path, 'https://localhost').pathname);
    if (place && req.method === 'GET') {
      tap({ tap: 'http', method: req.method, path, rest: '', headers: req.headers });
      answer(res, { status: 200, body: JSON.stringify(place) });
      return;
    }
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
  answer(res, found.route.answers.length ? found.route.answers.shift() : found.route.default);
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
      for (let i = 0; i < req.count; i++) kindrel.send(String(req.text).replaceAll('{i}', String(i)));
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
    case 'release':
      releases = { answers: req.answers || [], default: req.default || null };
      reply({ ok: true });
      break;
    case 'artifact': {
      const file = String(req.file);
      let size;
      try {
        size = fs.statSync(file).size;
      } catch (e) {
        reply({ ok: false, error: String(e) });
        return;
      }
      const hash = crypto.createHash('sha256');
      fs.createReadStream(file)
        .on('data', (chunk) => hash.update(chunk))
        .on('error', (e) => reply({ ok: false, error: String(e) }))
        .on('end', () => {
          artifacts.set(String(req.id), {
            file, size, mode: req.mode || 'exact', chunkDelayMs: req.chunkDelayMs || 0,
          });
          reply({ ok: true, size, sha256: hash.digest('hex') });
        });
      break;
    }
    default:
      reply({ ok: false, error: `unknown op ${req.op}` });
  }
}

function listen() {
  control.listen(server, args.port, handleControl);
}

if (args.untrustedCert) {
  const untrusted = https.createServer({
    cert: fs.readFileSync(args.untrustedCert), key: fs.readFileSync(args.untrustedKey),
  });
  untrusted.on('request', (req, res) => {
    if (!software(req, res)) res.writeHead(404).end();
  });
  untrusted.listen(0, '127.0.0.1', () => {
    console.log(`untrusted ${untrusted.address().port}`);
    listen();
  });
} else {
  listen();
}
