// The remote user's side of a WebRTC data channel, for tests: an independent implementation
// (werift, pure TypeScript) that makes the offer and the data channel, exactly as the user's
// application does. It speaks JSON lines: signalling and events on stdout, orders on stdin.
//
//   node offerer.mjs '{"echo":true,"tamperFingerprint":false,"iceServers":[],"relayOnly":false}'
//
// stdout: {"kind":"offer","sdp":{type,sdp}} {"kind":"candidate","candidate":{...}}
//         {"kind":"ice","state":s} {"kind":"open","label":l} {"kind":"message","label":l,"binary":b,"data":base64}
//         {"kind":"closed"} {"kind":"error","message":m}
// stdin:  {"kind":"answer","sdp":{type,sdp}} {"kind":"candidate","candidate":{...}}
//         {"kind":"send","binary":b,"data":base64} {"kind":"channel","label":l} {"kind":"close"}
import { RTCPeerConnection } from "werift";
import readline from "node:readline";

const opts = JSON.parse(process.argv[2] ?? "{}");
const out = (obj) => process.stdout.write(JSON.stringify(obj) + "\n");

const pc = new RTCPeerConnection({
  iceServers: opts.iceServers ?? [],
  iceTransportPolicy: opts.relayOnly ? "relay" : "all",
  // werift leaves out loopback interfaces; the tests run where loopback is all there is.
  iceAdditionalHostAddresses: opts.relayOnly ? [] : ["127.0.0.1"],
  iceUseIpv6: false,
});

pc.iceConnectionStateChange.subscribe((state) => out({ kind: "ice", state }));
pc.onIceCandidate.subscribe((c) => {
  if (!c) return;
  const j = c.toJSON();
  out({
    kind: "candidate",
    candidate: {
      candidate: j.candidate,
      sdpMid: j.sdpMid ?? null,
      sdpMLineIndex: j.sdpMLineIndex ?? null,
      usernameFragment: j.usernameFragment ?? null,
    },
  });
});

let channels = [];
function openChannel(label) {
  const dc = pc.createDataChannel(label);
  channels.push(dc);
  dc.stateChanged.subscribe((state) => {
    if (state === "open") out({ kind: "open", label });
    if (state === "closed") out({ kind: "closed", label });
  });
  dc.onMessage.subscribe((data) => {
    const binary = typeof data !== "string";
    const buf = binary ? Buffer.from(data) : Buffer.from(data, "utf8");
    out({ kind: "message", label, binary, data: buf.toString("base64") });
    if (!binary && opts.pong) {
      try {
        const m = JSON.parse(data);
        if (m.event === "ping") {
          dc.send(JSON.stringify({ event: "pong", data: { timestamp: m.data.timestamp } }));
        }
      } catch {}
    }
    if (opts.echo) dc.send(binary ? buf : data);
  });
  return dc;
}

function tamper(sdp) {
  // A certificate the answerer must refuse: the first byte of the fingerprint changed.
  return sdp.replace(/a=fingerprint:(\S+) ([0-9A-Fa-f]{2})/, (_, alg, b) =>
    `a=fingerprint:${alg} ${(parseInt(b, 16) ^ 0xff).toString(16).padStart(2, "0").toUpperCase()}`);
}

openChannel(opts.label ?? "vesk");
const offer = await pc.createOffer();
await pc.setLocalDescription(offer);
const sdp = opts.tamperFingerprint ? tamper(pc.localDescription.sdp) : pc.localDescription.sdp;
out({ kind: "offer", sdp: { type: "offer", sdp } });

const rl = readline.createInterface({ input: process.stdin });
rl.on("line", async (line) => {
  if (!line.trim()) return;
  try {
    const m = JSON.parse(line);
    if (m.kind === "answer") await pc.setRemoteDescription(m.sdp);
    else if (m.kind === "candidate") await pc.addIceCandidate(m.candidate);
    else if (m.kind === "send") {
      const dc = channels[channels.length - 1];
      const buf = Buffer.from(m.data, "base64");
      dc.send(m.binary ? buf : buf.toString("utf8"));
    } else if (m.kind === "channel") openChannel(m.label ?? "vesk");
    else if (m.kind === "close") {
      await pc.close();
      process.exit(0);
    }
  } catch (e) {
    out({ kind: "error", message: String(e?.message ?? e) });
  }
});
rl.on("close", async () => {
  await pc.close();
  process.exit(0);
});
