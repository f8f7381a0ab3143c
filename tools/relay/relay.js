#!/usr/bin/env node
// Local stand-in for the cloud relay, for tests and for running vesk by hand. Listens on
// 127.0.0.1 only.
//
//   node relay.js [--port N] [--cert server.pem --key server.key] [--no-announce]
//                 [--no-binary-taps]
//
// Paths:
//   /user...     a remote user: its messages go to vesk, vesk's messages come back to it with
//                their frame type (vesk's keep-alive pings are not passed on).
//   /control     on the separate plain control port (printed first as "control N"), a test's
//                control socket (JSON requests below).
//   /hostile/garbage  vesk's link answered with a line of garbage instead of the HTTP answer,
//                     then silence.
//   /hostile/headers  vesk's link answered with a 101 status line and then header lines
//                     without end.
//   anything else  vesk's own link (the URL of the start file).
// Unless --no-announce, a user's arrival and departure are told to vesk as the cloud tells them:
// "peer-connected" and "peer-disconnected". With --no-binary-taps, vesk's binary messages (its
// audio frames and spectrum lines) are passed on untapped: encoding each for a watcher costs the
// relay's core as much as passing it on.
//
// Control requests, each answered with {"ok":true,...} or {"ok":false,"error":...}:
//   {"op":"watch"}                      this socket then also gets every event of vesk's link:
//                                       {"tap":"connected","path":...,"headers":{...}}, {"tap":"disconnected"},
//                                       {"tap":"message","binary":b,"base64":...},
//                                       and the users on /user: {"tap":"user","users":n}
//   {"op":"event","event":E,"data":D}   sends the envelope {"event","data","message","type"}
//                                       to vesk ("peer-connected", "start_p2p", "switch_transport",
//                                       "vesk_down", ...); data is any JSON value, or absent
//   {"op":"send","text":T}              sends T to vesk as a text frame
//   {"op":"send","base64":B}            sends the bytes to vesk as a binary frame
//   {"op":"fill","bytes":N,"binary":b}  sends one message of N bytes of 'x'
//   {"op":"burst","count":K}            sends the K text messages "0", "1", ... "K-1" at once
//   {"op":"burst","count":K,"event":E}  sends the K envelopes of E with data 0, 1, ... K-1 at once
//   {"op":"flood","count":K}            sends K one-byte text messages "x" at once
//   {"op":"flood","count":K,"event":E,"data":D}  sends K copies of the envelope of E at once
//   {"op":"flood","count":K,"text":T}   sends K copies of the text T at once
//   {"op":"flood","count":K,"texts":[T0,T1,...]}  sends K texts at once, the i-th Ti mod n
//   {"op":"raw","base64":B}             writes the bytes on vesk's TCP link as they are (an
//                                       invalid frame, say) and from then on stays silent on
//                                       it: nothing vesk sends there is read or answered
//   {"op":"close","code":C}             closes vesk's socket with a close frame (code 1000)
//   {"op":"terminate"}                  drops vesk's TCP link without a close frame
//   {"op":"partial"}                    sends the first fragment of a message, then drops the link
//   {"op":"status"}                     {"ok":true,"vesk":connected?,"connections":count,"users":n}
'use strict';

const fs = require('fs');
const http = require('http');
const https = require('https');
const { WebSocketServer } = require('ws');
const { Control, connected } = require('./control');

const KEEP_ALIVE = '{ "event": "ping" }';

function parseArgs(argv) {
  const args = { port: 0, cert: '', key: '', announce: true, binaryTaps: true };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--port') args.port = Number(argv[++i]);
    else if (a === '--cert') args.cert = argv[++i];
    else if (a === '--key') args.key = argv[++i];
    else if (a === '--no-announce') args.announce = false;
    else if (a === '--no-binary-taps') args.binaryTaps = false;
    else {
      console.error(`relay: unknown argument ${a}`);
      process.exit(2);
    }
  }
  return args;
}

const args = parseArgs(process.argv.slice(2));
const server = args.cert
  ? https.createServer({ cert: fs.readFileSync(args.cert), key: fs.readFileSync(args.key) })
  : http.createServer();
// No read limit of our own beyond vesk's: tests send messages over 16 MiB.
const wss = new WebSocketServer({ noServer: true, maxPayload: 64 << 20, perMessageDeflate: false });

let vesk = null;
let connections = 0;
const users = new Set();
const control = new Control(wss);
const tap = (obj) => control.tap(obj);

function envelope(event, data) {
  // The cloud writes all four keys; data is embedded verbatim.
  const d = data === undefined ? 'null' : JSON.stringify(data);
  return `{"event":${JSON.stringify(event)},"data":${d},"message":"","type":""}`;
}

function toVesk(payload, binary) {
  if (!vesk || vesk.readyState !== vesk.OPEN) return false;
  vesk.send(payload, { binary });
  return true;
}

function onVesk(socket, req) {
  connections++;
  if (vesk) vesk.terminate();
  vesk = socket;
  tap({ tap: 'connected', path: req.url, headers: req.headers });
  socket.on('message', (data, isBinary) => {
    // The users first: the watchers' copy waits for them, not they for it.
    if (data.length !== KEEP_ALIVE.length || data.toString() !== KEEP_ALIVE) {
      for (const u of users) u.send(data, { binary: isBinary });
    }
    if (control.taps.size === 0 || (isBinary && !args.binaryTaps)) return;
    tap({ tap: 'message', binary: isBinary, base64: Buffer.from(data).toString('base64') });
  });
  socket.on('close', () => {
    if (vesk === socket) vesk = null;
    tap({ tap: 'disconnected' });
  });
  socket.on('error', () => {});
}

function onUser(socket) {
  users.add(socket);
  tap({ tap: 'user', users: users.size });
  if (args.announce) toVesk(envelope('peer-connected'), false);
  socket.on('message', (data, isBinary) => toVesk(data, isBinary));
  socket.on('close', () => {
    users.delete(socket);
    tap({ tap: 'user', users: users.size });
    if (args.announce) toVesk(envelope('peer-disconnected'), false);
  });
  socket.on('error', () => {});
}

function handleControl(req, reply) {
  const need = () => connected(vesk, 'vesk', reply);
  switch (req.op) {
    case 'watch':
      reply({ ok: true, vesk: !!vesk });
      break;
    case 'event':
      if (!need()) return;
      toVesk(envelope(req.event, req.data), false);
      reply({ ok: true });
      break;
    case 'send':
      if (!need()) return;
      if (req.base64 !== undefined) toVesk(Buffer.from(req.base64, 'base64'), true);
      else toVesk(String(req.text), false);
      reply({ ok: true });
      break;
    case 'fill':
      if (!need()) return;
      toVesk(Buffer.alloc(req.bytes, 'x'), !!req.binary);
      reply({ ok: true });
      break;
    case 'burst':
      if (!need()) return;
      for (let i = 0; i < req.count; i++) {
        toVesk(req.event === undefined ? String(i) : envelope(req.event, i), false);
      }
      reply({ ok: true });
      break;
    case 'flood':
      if (!need()) return;
      {
        let texts = [req.event === undefined ? 'x' : envelope(req.event, req.data)];
        if (req.text !== undefined) texts = [req.text];
        if (Array.isArray(req.texts) && req.texts.length > 0) texts = req.texts;
        for (let i = 0; i < req.count; i++) toVesk(texts[i % texts.length], false);
      }
      reply({ ok: true });
      break;
    case 'raw': {
      if (!need()) return;
      const s = vesk._socket;
      s.removeAllListeners('data');
      s.pause();
      s.write(Buffer.from(req.base64, 'base64'));
      reply({ ok: true });
      break;
    }
    case 'close':
      if (!need()) return;
      vesk.close(req.code || 1000);
      reply({ ok: true });
      break;
    case 'terminate':
      if (!need()) return;
      vesk.terminate();
      reply({ ok: true });
      break;
    case 'partial': {
      if (!need()) return;
      const s = vesk;
      s.send(Buffer.from('{"event":"half'), { binary: false, fin: false }, () => {
        s._socket.destroy();
      });
      reply({ ok: true });
      break;
    }
    case 'status':
      reply({ ok: true, vesk: !!vesk && vesk.readyState === vesk.OPEN, connections, users: users.size });
      break;
    default:
      reply({ ok: false, error: `unknown op ${req.op}` });
  }
}

function hostileAnswer(path, socket) {
  socket.on('error', () => {});
  if (path.startsWith('/hostile/garbage')) {
    socket.write('garbage instead of an answer\r\n\r\n');
    return true;
  }
  if (path.startsWith('/hostile/headers')) {
    socket.write('HTTP/1.1 101 Switching Protocols\r\n');
    const filler = setInterval(() => socket.write(`X-Filler: ${'y'.repeat(64)}\r\n`), 1);
    socket.on('close', () => clearInterval(filler));
    return true;
  }
  return false;
}

server.on('upgrade', (req, socket, head) => {
  if (hostileAnswer(req.url || '/', socket)) return;
  wss.handleUpgrade(req, socket, head, (ws) => {
    const path = req.url || '/';
    if (path.startsWith('/user')) onUser(ws);
    else onVesk(ws, req);
  });
});

control.listen(server, args.port, handleControl);
