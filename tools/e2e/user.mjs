// A remote user in headless Chromium (Debian's `chromium`, driven by playwright-core): serves
// index.html and user.js from 127.0.0.1 over http (WebCodecs exists only in a secure context,
// which a loopback http origin is and about:blank is not), connects the page to the relay, and
// runs scenario steps one at a time: the page's own steps (see User.step in user.js) and the
// cloud's, which go to the relay's control socket. Steps come from the scenario given as the
// first argument, then one JSON object a line on standard input until it closes; each prints
// one result line {"kind":"result","id":...,"op":...,"ok":...} on standard output.
//
//   node user.mjs '{"relay":"ws://127.0.0.1:8765/user","control":"ws://127.0.0.1:9000/control",
//                   "steps":[{"op":"command","event":"start"},{"op":"tone","samples":48000}]}'
//   node user.mjs --serve [--port N]   serves the page for a browser of one's own and prints its URL
//
// With "sound":{"PULSE_SERVER":"unix:/path/native",...} in the scenario (the PulseAudio client's
// environment) the browser, not muted, plays its sound to that server, whose default rate its
// output then runs at.
//
// Cloud steps: {"op":"cloud","event":"start_p2p"|"switch_transport"|"vesk_down","data":...},
// {"op":"control","url":...} (a restarted relay's new control socket), {"op":"relay",...} (any
// other control request as it is). The mouse: {"op":"click","selector":"#spectrum","x":0.5,
// "y":0.5} clicks there (fractions of the element's box); {"op":"screenshot","file":...} keeps
// the page as a person sees it, in a PNG file. A page step whose result carries pcm
// (record) writes those samples to the step's "file" instead of printing them.
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";
import { createRequire } from "node:module";
import { launchChromium } from "../webrtc/chromium.mjs";

const require = createRequire(import.meta.url);
const { WebSocket } = require("ws");
const here = path.dirname(fileURLToPath(import.meta.url));
const out = (obj) => process.stdout.write(JSON.stringify(obj) + "\n");

function servePage(port) {
  const files = { "/": "index.html", "/index.html": "index.html", "/user.js": "user.js", "/player.js": "player.js" };
  const types = { ".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8" };
  const server = http.createServer((req, res) => {
    const name = files[new URL(req.url, "http://127.0.0.1").pathname];
    if (!name) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "content-type": types[path.extname(name)], "cache-control": "no-store" });
    res.end(fs.readFileSync(path.join(here, name)));
  });
  return new Promise((resolve) => server.listen(port, "127.0.0.1", () => resolve(server)));
}

// The relay's control socket: one request in flight, answered in order.
class Control {
  constructor() { this.ws = null; this.pending = []; }
  async open(url) {
    if (this.ws) try { this.ws.close(); } catch {}
    this.pending = [];
    const ws = new WebSocket(url);
    ws.on("message", (data) => {
      const m = JSON.parse(data.toString());
      if (m.tap) return;
      this.pending.shift()?.(m);
    });
    ws.on("error", () => {});
    ws.on("close", () => { for (const p of this.pending.splice(0)) p({ ok: false, error: "control closed" }); });
    await new Promise((resolve, reject) => { ws.once("open", resolve); ws.once("error", reject); });
    this.ws = ws;
  }
  request(obj) {
    if (!this.ws || this.ws.readyState !== WebSocket.OPEN) return Promise.resolve({ ok: false, error: "no control socket" });
    return new Promise((resolve) => {
      this.pending.push(resolve);
      this.ws.send(JSON.stringify(obj));
    });
  }
}

if (process.argv[2] === "--serve") {
  const at = process.argv.indexOf("--port");
  const server = await servePage(at > 0 ? Number(process.argv[at + 1]) : 0);
  console.log(`page http://127.0.0.1:${server.address().port}/`);
} else {
  const scenario = JSON.parse(process.argv[2] ?? "{}");
  const server = await servePage(0);
  const pageUrl = `http://127.0.0.1:${server.address().port}/index.html`;
  const control = new Control();
  if (scenario.control) await control.open(scenario.control);
  // The sound server the browser plays to, when given one; else its own muted output.
  Object.assign(process.env, scenario.sound ?? {});
  // A page may play sound without a click first.
  const { page, close } = await launchChromium(["--autoplay-policy=no-user-gesture-required"],
                                               { audible: scenario.sound !== undefined });
  page.on("pageerror", (e) => out({ kind: "pageerror", message: String(e?.message ?? e) }));
  await page.goto(pageUrl);
  const secure = await page.evaluate(() => window.isSecureContext && typeof AudioDecoder === "function");
  out({ kind: "ready", page: pageUrl, webcodecs: secure });
  if (scenario.relay) await page.evaluate((url) => window.user.connect(url), scenario.relay);

  let id = 0;
  const run = async (step) => {
    const n = step.id ?? id++;
    let result;
    try {
      if (step.op === "cloud") {
        result = await control.request({ op: "event", event: step.event, data: step.data });
      } else if (step.op === "control") {
        await control.open(step.url);
        result = { ok: true };
      } else if (step.op === "relay") {
        result = await control.request(step.request);
      } else if (step.op === "click") {
        const box = await page.locator(step.selector).boundingBox();
        await page.mouse.click(box.x + step.x * box.width, box.y + step.y * box.height);
        result = { ok: true };
      } else if (step.op === "screenshot") {
        await page.screenshot({ path: step.file, fullPage: true });
        result = { ok: true };
      } else {
        result = await page.evaluate((s) => window.user.step(s), step);
        if (result?.pcm !== undefined) {
          if (step.file) fs.writeFileSync(step.file, Buffer.from(result.pcm, "base64"));
          delete result.pcm;
        }
      }
    } catch (e) {
      result = { ok: false, error: String(e?.message ?? e) };
    }
    out({ kind: "result", id: n, op: step.op, ...result });
  };

  let finishing = null;
  const finish = () => {
    finishing ??= (async () => {
      await close();
      server.close();
      out({ kind: "end" });
      process.exit(0);
    })();
    return finishing;
  };
  process.on("SIGTERM", finish);
  for (const step of scenario.steps ?? []) await run(step);
  // Lines are run in order, each after the one before has its result.
  let chain = Promise.resolve();
  const rl = readline.createInterface({ input: process.stdin });
  rl.on("line", (line) => {
    if (!line.trim()) return;
    const step = JSON.parse(line);
    chain = chain.then(() => run(step));
  });
  rl.on("close", () => chain.then(finish));
}
