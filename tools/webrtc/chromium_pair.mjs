// Two headless Chromium browsers joined by a data channel, the yardstick of the peer-connection
// bench: the same offer-to-open time and 1 KB round trip, measured between two browsers' own
// WebRTC stacks. Page "a" offers and sends, page "b" answers and echoes the bytes as they came;
// the signalling passes through this script as it passes through a test's pipes.
// Chromium never gathers a candidate on a loopback address, so the script runs itself in a
// network namespace of its own holding one private address on a veth pair with no way out: the
// browsers reach each other at that local address over the kernel's loopback path, and nothing
// leaves the namespace.
// Prints one line: {"kind":"result","offerToOpenMs":x,"rttMs":[...]}.
//
//   node chromium_pair.mjs '{"iterations":2000,"size":1024}'
import { spawnSync } from "node:child_process";
import { fileURLToPath } from "node:url";
import { launchChromium } from "./chromium.mjs";

if (!process.env.CHROMIUM_PAIR_NAMESPACE) {
  const setUpNetwork = [
    "ip link set lo up", "ip link add pair0 type veth peer name pair1",
    "ip addr add 10.254.0.1/24 dev pair0", "ip link set pair0 up", "ip link set pair1 up",
    "ip route add default via 10.254.0.2 dev pair0",
  ].join(" && ");
  const self = fileURLToPath(import.meta.url);
  const run = spawnSync("unshare", ["-rn", "sh", "-c", `${setUpNetwork} && exec node "$0" "$1"`,
    self, process.argv[2] ?? "{}"], {
    stdio: "inherit", env: { ...process.env, CHROMIUM_PAIR_NAMESPACE: "1" },
  });
  process.exit(run.status ?? 1);
}
const opts = JSON.parse(process.argv[2] ?? "{}");
const iterations = opts.iterations ?? 2000;
const size = opts.size ?? 1024;
const first = await launchChromium();
const second = await launchChromium();
const a = first.page;
const b = second.page;
await a.exposeFunction("toPeer", (m) => b.evaluate((m) => window.handle(m), m));
await b.exposeFunction("toPeer", (m) => a.evaluate((m) => window.handle(m), m));

const setUp = (offerer) => {
  const pc = new RTCPeerConnection({ iceServers: [] });
  pc.onicecandidate = (e) => {
    if (e.candidate && e.candidate.candidate) toPeer({ kind: "candidate", candidate: e.candidate.toJSON() });
  };
  let start = 0;
  window.opened = new Promise((resolve) => {
    const ready = (dc) => {
      dc.binaryType = "arraybuffer";
      window.dc = dc;
      if (dc.readyState === "open") resolve(performance.now() - start);
      else dc.onopen = () => resolve(performance.now() - start);
    };
    if (offerer) ready(pc.createDataChannel("vesk"));
    else pc.ondatachannel = (e) => {
      e.channel.onmessage = (m) => e.channel.send(m.data);
      ready(e.channel);
    };
  });
  window.handle = async (m) => {
    if (m.kind === "offer") {
      start = performance.now();
      await pc.setRemoteDescription(m.sdp);
      await pc.setLocalDescription(await pc.createAnswer());
      toPeer({ kind: "answer", sdp: pc.localDescription.toJSON() });
    } else if (m.kind === "answer") await pc.setRemoteDescription(m.sdp);
    else if (m.kind === "candidate") await pc.addIceCandidate(m.candidate);
  };
  window.offer = async () => {
    await pc.setLocalDescription(await pc.createOffer());
    toPeer({ kind: "offer", sdp: pc.localDescription.toJSON() });
  };
  window.roundTrips = (n, bytes) => new Promise((resolve) => {
    const msg = new Uint8Array(bytes).fill(0x5a);
    const rtts = [];
    let sent = 0;
    window.dc.onmessage = () => {
      rtts.push(performance.now() - sent);
      if (rtts.length === n) return resolve(rtts);
      sent = performance.now();
      window.dc.send(msg);
    };
    sent = performance.now();
    window.dc.send(msg);
  });
};
await a.evaluate(setUp, true);
await b.evaluate(setUp, false);
await a.evaluate(() => window.offer());
const offerToOpenMs = await b.evaluate(() => window.opened);
await a.evaluate(() => window.opened);
const rttMs = await a.evaluate(([n, bytes]) => window.roundTrips(n, bytes), [iterations, size]);
process.stdout.write(JSON.stringify({ kind: "result", offerToOpenMs, rttMs }) + "\n");
await Promise.all([first.close(), second.close()]);
process.exit(0);
