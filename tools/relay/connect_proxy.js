#!/usr/bin/env node
// A small HTTP CONNECT proxy on 127.0.0.1 for tests of clients that take their proxy from the
// environment. It tunnels only to loopback targets and prints one line per tunnel:
//   CONNECT host:port [auth]
//
//   node connect_proxy.js [--port N] [--auth user:password] [--map name=127.0.0.1]...
// With --auth, a request without the matching Proxy-Authorization gets 407. --map resolves a
// test's host name inside the proxy, so a test can dial a name that is not loopback to its
// client (loopback targets never go through a proxy) and still reach a loopback server.
'use strict';

const http = require('http');
const net = require('net');

let port = 0;
let auth = '';
const names = new Map();
const argv = process.argv.slice(2);
for (let i = 0; i < argv.length; i++) {
  if (argv[i] === '--port') port = Number(argv[++i]);
  else if (argv[i] === '--auth') auth = argv[++i];
  else if (argv[i] === '--map') {
    const [n, addr] = argv[++i].split('=');
    names.set(n, addr);
  }
  else {
    console.error(`connect_proxy: unknown argument ${argv[i]}`);
    process.exit(2);
  }
}

function loopback(host) {
  return host === 'localhost' || host === '::1' || host === '[::1]' || /^127\./.test(host);
}

const server = http.createServer((req, res) => {
  res.writeHead(405);
  res.end();
});

server.on('connect', (req, client, head) => {
  const given = req.headers['proxy-authorization'] || '';
  const authOk = !auth || given === 'Basic ' + Buffer.from(auth).toString('base64');
  console.log(`CONNECT ${req.url}${given ? ' auth' : ''}`);
  if (!authOk) {
    client.end('HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n');
    return;
  }
  const colon = req.url.lastIndexOf(':');
  const asked = req.url.slice(0, colon).replace(/^\[|\]$/g, '');
  const host = names.get(asked) || asked;
  const targetPort = Number(req.url.slice(colon + 1));
  if (!loopback(host)) {
    client.end('HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n');
    return;
  }
  const upstream = net.connect(targetPort, host, () => {
    client.write('HTTP/1.1 200 Connection Established\r\n\r\n');
    if (head && head.length) upstream.write(head);
    upstream.pipe(client);
    client.pipe(upstream);
  });
  upstream.on('error', () => client.end('HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n'));
  client.on('error', () => upstream.destroy());
});

server.listen(port, '127.0.0.1', () => {
  console.log(`listening ${server.address().port}`);
});

process.on('SIGTERM', () => process.exit(0));
process.on('SIGINT', () => process.exit(0));
