// The remote user's side of a WebRTC data channel in headless Chromium (Debian's `chromium`,
// driven by playwright-core): the same JSON-line protocol as offerer.mjs, so a test can run
// either. The page holds the RTCPeerConnection; this script relays lines between stdin/stdout
// and the page.
//
//   node chromium_offerer.mjs '{"echo":true,"quiet":false,"tamperFingerprint":false,"iceServers":[]}'
import readline from "node:readline";
import { launchChromium } from "./chromium.mjs";

const opts = JSON.parse(process.argv[2] ?? "{}");
const out = (obj) => process.stdout.write(JSON.stringify(obj) + "\n");
const { page, close } = await launchChromium();
await page.exposeFunction("emit", (obj) => out(obj));
await page.evaluate(async (opts) => {
  const b64 = (bytes) => btoa(String.fromCharCode(...new Uint8Array(bytes)));
  const unb64 = (s) => Uint8Array.from(atob(s), (c) => c.charCodeAt(0));
  const pc = new RTCPeerConnection({
    iceServers: opts.iceServers ?? [],
    iceTransportPolicy: opts.relayOnly ? "relay" : "all",
  });
  window.pc = pc;
  window.channels = [];
  pc.oniceconnectionstatechange = () => emit({ kind: "ice", state: pc.iceConnectionState });
  pc.onicecandidate = (e) => {
    if (!e.candidate || !e.candidate.candidate) return;
    const j = e.candidate.toJSON();
    emit({ kind: "candidate", candidate: {
      candidate: j.candidate, sdpMid: j.sdpMid ?? null, sdpMLineIndex: j.sdpMLineIndex ?? null,
      usernameFragment: j.usernameFragment ?? null } });
  };
  window.openChannel = (label) => {
    const dc = pc.createDataChannel(label);
    dc.binaryType = "arraybuffer";
    window.channels.push(dc);
    dc.onopen = () => emit({ kind: "open", label });
    dc.onclose = () => emit({ kind: "closed", label });
    dc.onmessage = (e) => {
      // Echoed before anything else is done with the bytes, so a round trip is the channel's;
      // quiet keeps the page from reporting each message (a bench's page does nothing else).
      if (opts.echo) dc.send(e.data);
      if (opts.quiet) return;
      const binary = typeof e.data !== "string";
      const data = binary ? b64(e.data) : b64(new TextEncoder().encode(e.data));
      emit({ kind: "message", label, binary, data });
      if (!binary && opts.pong) {
        try {
          const m = JSON.parse(e.data);
          if (m.event === "ping") dc.send(JSON.stringify({ event: "pong", data: { timestamp: m.data.timestamp } }));
        } catch {}
      }
    };
  };
  window.handle = async (m) => {
    try {
      if (m.kind === "answer") await pc.setRemoteDescription(m.sdp);
      else if (m.kind === "candidate") await pc.addIceCandidate(m.candidate);
      else if (m.kind === "send") {
        const dc = window.channels[window.channels.length - 1];
        const bytes = unb64(m.data);
        dc.send(m.binary ? bytes : new TextDecoder().decode(bytes));
      } else if (m.kind === "channel") window.openChannel(m.label ?? "vesk");
      else if (m.kind === "close") pc.close();
    } catch (e) {
      emit({ kind: "error", message: String(e?.message ?? e) });
    }
  };
  window.openChannel(opts.label ?? "vesk");
  const offer = await pc.createOffer();
  await pc.setLocalDescription(offer);
  let sdp = pc.localDescription.sdp;
  if (opts.tamperFingerprint) {
    sdp = sdp.replace(/a=fingerprint:(\S+) ([0-9A-Fa-f]{2})/, (_, alg, b) =>
      `a=fingerprint:${alg} ${(parseInt(b, 16) ^ 0xff).toString(16).padStart(2, "0").toUpperCase()}`);
  }
  emit({ kind: "offer", sdp: { type: "offer", sdp } });
}, opts);

async function finish() {
  await close();
  process.exit(0);
}
const rl = readline.createInterface({ input: process.stdin });
rl.on("line", async (line) => {
  if (!line.trim()) return;
  const m = JSON.parse(line);
  await page.evaluate((m) => window.handle(m), m);
  if (m.kind === "close") await finish();
});
rl.on("close", finish);
