#!/usr/bin/env node
// The cloud's part in starting sessions when the whole system runs on one machine
// (scripts/run-demo): while a user is on the relay and no vesk serves it, the fake cloud sends
// the service "start-connection" for the first device that the service's last device list shows
// free, with the relay's URL for vesk; a start that brings no vesk within 10 s is sent again.
// Once that vesk is on the relay it is told that its user is there, since the relay itself
// announces only the users who come after vesk. One line per step on standard output.
//
//   node starts.js --cloud ws://127.0.0.1:C/control --relay ws://127.0.0.1:R/control \
//                  --vesk-url ws://127.0.0.1:P/vesk
'use strict';

const { WebSocket } = require('ws');

const RETRY_MS = 10000;
const TICK_MS = 500;

function parseArgs(argv) {
  const args = { cloud: '', relay: '', veskUrl: '' };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--cloud') args.cloud = argv[++i];
    else if (a === '--relay') args.relay = argv[++i];
    else if (a === '--vesk-url') args.veskUrl = argv[++i];
    else {
      console.error(`starts: unknown argument ${a}`);
      process.exit(2);
    }
  }
  if (!args.cloud || !args.relay || !args.veskUrl) {
    console.error('starts: --cloud, --relay and --vesk-url are required');
    process.exit(2);
  }
  return args;
}

// A peer's control socket that watches: requests answered in order, taps to onTap.
function watch(url, onTap) {
  const ws = new WebSocket(url);
  const pending = [];
  ws.on('message', (data) => {
    const m = JSON.parse(data.toString());
    if (m.tap) onTap(m);
    else pending.shift()?.(m);
  });
  ws.on('error', (e) => {
    console.error(`starts: ${url}: ${e.message}`);
    process.exit(1);
  });
  // The peer ended: so does the run.
  ws.on('close', () => process.exit(0));
  const request = (obj) =>
    new Promise((resolve) => {
      pending.push(resolve);
      ws.send(JSON.stringify(obj));
    });
  const opened = new Promise((resolve) => ws.once('open', resolve)).then(() =>
    request({ op: 'watch' }),
  );
  return { request, opened };
}

const args = parseArgs(process.argv.slice(2));
let users = 0;
let vesk = false;
let devices = [];
let lastStart = -RETRY_MS;

// The person at the user page waits for this line: a start pressed before it is lost.
const ready = () => console.log('vesk is ready: press start');

const relay = watch(args.relay, (tap) => {
  if (tap.tap === 'user') {
    const came = tap.users > users;
    users = tap.users;
    // The relay announces a user who comes after vesk by itself.
    if (came && vesk) ready();
  }
  if (tap.tap === 'disconnected') vesk = false;
  if (tap.tap !== 'connected') return;
  vesk = true;
  if (users === 0) return;
  relay.request({ op: 'event', event: 'peer-connected' }).then((r) => {
    if (!r.ok) return;
    console.log('cloud: vesk is on the relay; told it that its user is there');
    ready();
  });
});

const cloud = watch(args.cloud, (tap) => {
  if (tap.tap !== 'message' || tap.binary) return;
  let m;
  try {
    m = JSON.parse(tap.text);
  } catch (e) {
    return;
  }
  if (m.event === 'device-list' && Array.isArray(m.data?.devices)) devices = m.data.devices;
});

function tick() {
  if (users === 0 || vesk || Date.now() - lastStart < RETRY_MS) return;
  const device = devices.find((d) => !d.isBusy);
  if (!device) return;
  lastStart = Date.now();
  const data = {
    deviceId: device.serial, url: args.veskUrl, iceServers: [], mode: null, token: null, options: null,
  };
  cloud.request({ op: 'event', event: 'start-connection', data }).then((r) => {
    if (r.ok) console.log(`cloud: start-connection for ${device.serial}, a user is on the relay`);
    else lastStart = -RETRY_MS;
  });
}

Promise.all([relay.opened, cloud.opened])
  .then(() => relay.request({ op: 'status' }))
  .then((status) => {
    users = status.users || 0;
    vesk = !!status.vesk;
    setInterval(tick, TICK_MS);
    console.log('cloud: starts vesk for the users who come to the relay');
  });
process.on('SIGTERM', () => process.exit(0));
process.on('SIGINT', () => process.exit(0));
