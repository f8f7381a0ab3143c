'use strict';
// The control side shared by the Node test peers (relay.js, ../fakecloud/fakecloud.js): a plain
// websocket port for a test's control socket (path /control), JSON requests answered through
// reply, and the taps: the events a peer reports to every control socket that asked to watch.

const http = require('http');

class Control {
  constructor(wss) {
    this.wss = wss;
    this.taps = new Set();
  }

  tap(obj) {
    const text = JSON.stringify(obj);
    for (const t of this.taps) t.send(text);
  }

  // handle(req, reply) runs for every request; {"op":"watch"} also adds the socket to the taps.
  // Prints "control N", then starts server on port and prints "listening N".
  listen(server, port, handle) {
    const control = http.createServer();
    control.on('upgrade', (req, socket, head) => {
      if (req.url !== '/control') {
        socket.destroy();
        return;
      }
      this.wss.handleUpgrade(req, socket, head, (ws) => {
        const reply = (obj) => ws.send(JSON.stringify(obj));
        ws.on('message', (data) => {
          let request;
          try {
            request = JSON.parse(data.toString());
          } catch (e) {
            reply({ ok: false, error: 'not JSON' });
            return;
          }
          if (request.op === 'watch') this.taps.add(ws);
          handle(request, reply);
        });
        ws.on('close', () => this.taps.delete(ws));
        ws.on('error', () => {});
      });
    });
    control.listen(0, '127.0.0.1', () => {
      console.log(`control ${control.address().port}`);
      server.listen(port, '127.0.0.1', () => {
        console.log(`listening ${server.address().port}`);
      });
    });
    process.on('SIGTERM', () => process.exit(0));
    process.on('SIGINT', () => process.exit(0));
  }
}

// False, with an error answer, while the peer's socket is not open.
function connected(socket, name, reply) {
  if (!socket || socket.readyState !== socket.OPEN) {
    reply({ ok: false, error: `${name} is not connected` });
    return false;
  }
  return true;
}

module.exports = { Control, connected };
