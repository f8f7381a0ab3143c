// The remote user's application in miniature, in the page: the relay's /user websocket (opened
// again when it drops), ping answered with pong, commands as {"event","data"} envelopes, replies
// and events collected, binary frames read by their 18-byte header, audio decoded (Opus and FLAC
// through WebCodecs' AudioDecoder, PCM by hand), tones measured, the peak bins of spectrum and
// bandscope lines, the data channel (offer and candidates through the relay), and transmit
// frames of a test tone. A script (user.mjs) drives it through window.user; by hand the buttons
// on the page do the same.
"use strict";

const FRAME_HEADER = 18;
const FRAME_SPECTRUM = 0, FRAME_IQ = 1, FRAME_AUDIO = 2, FRAME_LOGS = 3, FRAME_BANDSCOPE = 4;
const CODEC_OPUS = 1, CODEC_FLAC = 2, CODEC_PCM = 3;
const KEEP_SECONDS = 4;  // decoded audio kept per stream
const MAX_ARRIVALS = 60000;  // frame counters kept per stream, some minutes of audio
const DEFAULT_FLAC_BLOCK_MS = 50;  // vesk's until the user changes it
const DEFAULT_AUDIO_RATE = 48000;  // vesk's audio until the user asks for another rate
// The playing ring: its size, the audio it holds back before it plays, how far that cushion may
// grow on a link that keeps running dry, and how much more it may hold before it skips ahead.
const PLAYER_RING_MS = 3000, PLAYER_CUSHION_MS = 200, PLAYER_MAX_CUSHION_MS = 1000, PLAYER_SLACK_MS = 300;
// vesk's gain control holds a signal's peaks at full scale, and a lossy codec's may pass it a
// little: the page plays it 6 dB down, so that no peak clips.
const PLAYER_GAIN = 0.5;
const START_HZ = 1900000;    // every receiver's tuning until the user tunes it
const TUNE_STEP_HZ = 10;     // a click on the spectrum tunes to a multiple of it
const SPECTRUM_AXIS_PX = 22;  // of the canvas's height, for the frequency scale
// Each mode the page offers with the band a user's application gives it (Hz from the tuning).
// vesk keeps a channel's band edges apart from its mode: a mode sent alone leaves a channel whose
// edges were never set with an empty band, so the band always goes with the mode.
const MODES = {
  0: { name: "AM", low: -5000, high: 5000 },
  3: { name: "LSB", low: -2900, high: -100 },
  4: { name: "USB", low: 100, high: 2900 },
  5: { name: "CW", low: -250, high: 250 },
  6: { name: "NFM", low: -5000, high: 5000 },
};

function parseHeader(buf) {
  const v = new DataView(buf);
  return {
    type: v.getUint8(0), receiver: v.getUint8(1), channel: v.getUint8(2), codec: v.getUint8(3),
    audioChannels: v.getUint8(4), bytesPerSample: v.getUint8(5), crc: v.getUint16(6, true),
    sampleRate: v.getUint32(8, true), counter: v.getUint32(12, true), length: v.getUint16(16, true),
  };
}

function frameHeader(h) {
  const buf = new ArrayBuffer(FRAME_HEADER);
  const v = new DataView(buf);
  v.setUint8(0, h.type); v.setUint8(1, h.receiver ?? 0); v.setUint8(2, h.channel ?? 0);
  v.setUint8(3, h.codec); v.setUint8(4, h.audioChannels ?? 1); v.setUint8(5, h.bytesPerSample ?? 2);
  v.setUint16(6, 0, true); v.setUint32(8, h.sampleRate, true); v.setUint32(12, h.counter, true);
  v.setUint16(16, h.length, true);
  return new Uint8Array(buf);
}

// "fLaC", then the last (and only) metadata block: STREAMINFO of 34 bytes, for 16-bit samples.
function flacDescription(sampleRate, channels, blockSize) {
  const d = new Uint8Array(4 + 4 + 34);
  d.set([0x66, 0x4c, 0x61, 0x43], 0);
  d.set([0x80, 0, 0, 34], 4);
  const s = 8;
  d[s] = blockSize >> 8; d[s + 1] = blockSize & 0xff;      // minimum block size
  d[s + 2] = blockSize >> 8; d[s + 3] = blockSize & 0xff;  // maximum block size
  // Minimum and maximum frame sizes unknown (0); then rate (20 bits), channels - 1 (3),
  // bits per sample - 1 (5), total samples (36, unknown) and the MD5 (zero).
  d[s + 10] = (sampleRate >> 12) & 0xff;
  d[s + 11] = (sampleRate >> 4) & 0xff;
  d[s + 12] = ((sampleRate & 0x0f) << 4) | (((channels - 1) & 7) << 1) | ((16 - 1) >> 4);
  d[s + 13] = ((16 - 1) & 0x0f) << 4;
  return d;
}

// Frequency from the median period between rising zero crossings (interpolated), which a few
// phase jumps of a loaded receiver do not move, and RMS level in dB of full scale; the Goertzel
// level at atHz when given.
function measureTone(x, rate, atHz) {
  let sum = 0;
  for (const v of x) sum += v * v;
  const rms = Math.sqrt(sum / Math.max(1, x.length));
  const periods = [];
  let last = -1;
  for (let i = 1; i < x.length; i++) {
    if (x[i - 1] < 0 && x[i] >= 0) {
      const t = i - 1 + x[i - 1] / (x[i - 1] - x[i]);
      if (last >= 0) periods.push(t - last);
      last = t;
    }
  }
  periods.sort((a, b) => a - b);
  const median = periods.length > 0 ? periods[Math.floor(periods.length / 2)] : 0;
  const out = {
    samples: x.length,
    levelDb: 20 * Math.log10(rms + 1e-12),
    freqHz: median > 0 ? rate / median : 0,
  };
  if (atHz) {
    const w = (2 * Math.PI * atHz) / rate;
    let re = 0, im = 0;
    for (let i = 0; i < x.length; i++) { re += x[i] * Math.cos(w * i); im -= x[i] * Math.sin(w * i); }
    out.atDb = 20 * Math.log10((2 * Math.hypot(re, im)) / Math.max(1, x.length) / Math.SQRT2 + 1e-12);
  }
  return out;
}

// The duration of an Opus packet in microseconds, from its table-of-contents byte and, for a
// packet of several frames, their count.
function opusPacketUs(data) {
  const config = data[0] >> 3;
  const frameUs = config < 12 ? [10000, 20000, 40000, 60000][config & 3]
    : config < 16 ? [10000, 20000][config & 1]
    : [2500, 5000, 10000, 20000][config & 3];
  const code = data[0] & 3;
  const frames = code === 0 ? 1 : code < 3 ? 2 : (data.length > 1 ? data[1] & 0x3f : 0);
  return frameUs * frames;
}

const OPUS_MAX_PACKET_US = 120000;

// How many of the leading single-frame packets of the list go into one packet: those of the
// first one's table of contents, up to the 120 ms a packet may hold.
function opusRun(list) {
  const toc = list[0].data[0];
  if ((toc & 3) !== 0) return 1;
  const frameUs = opusPacketUs(list[0].data);
  let n = 1;
  while (n < list.length && list[n].data[0] === toc && (n + 1) * frameUs <= OPUS_MAX_PACKET_US) n++;
  return n;
}

// Single-frame packets of one table of contents as one packet of all their frames (code 3,
// frames of their own sizes).
function opusPacketOf(packets) {
  if (packets.length === 1) return packets[0];
  const head = [(packets[0][0] & 0xfc) | 3, 0x80 | packets.length];
  for (const p of packets.slice(0, -1)) {
    const n = p.length - 1;
    if (n < 252) {
      head.push(n);
    } else {
      const first = 252 + ((n - 252) & 3);
      head.push(first, (n - first) >> 2);
    }
  }
  const out = new Uint8Array(head.length + packets.reduce((a, p) => a + p.length - 1, 0));
  out.set(head);
  let at = head.length;
  for (const p of packets) { out.set(p.subarray(1), at); at += p.length - 1; }
  return out;
}

class AudioStream {
  constructor(key) {
    this.key = key;
    // [{at, arrivedAt, codec, data: Float32Array}] of the first channel: when it was decoded,
    // when the frame that carried it arrived, and its codec.
    this.samples = [];
    this.frames = 0;
    this.gaps = 0;
    this.lastCounter = null;
    this.decoder = null;
    this.config = "";
    this.errors = [];
    this.rate = 0;
    this.codec = 0;
    this.bytes = 0;  // of all payloads
    this.arrivals = [];  // [{counter, codec, rate, via}], the latest MAX_ARRIVALS
    this.dropped = 0;    // arrivals shifted out of the list
    // [{timestamp, ats, codec}] of the chunks given to the decoder whose output has not come
    // yet: when each frame in the chunk arrived.
    this.decoding = [];
    // [{data, at}] of the Opus packets that came while the decoder was busy.
    this.waiting = [];
  }

  push(h, payload, user, via) {
    this.frames++;
    this.arrivals.push({ counter: h.counter, codec: h.codec, rate: h.sampleRate, via });
    if (this.arrivals.length > MAX_ARRIVALS) { this.arrivals.shift(); this.dropped++; }
    if (this.lastCounter !== null && h.counter !== ((this.lastCounter + 1) >>> 0)) this.gaps++;
    this.lastCounter = h.counter;
    this.rate = h.sampleRate;
    this.codec = h.codec;
    this.bytes += payload.byteLength;
    if (!user.decoding) return;
    const at = performance.now();
    if (h.codec === CODEC_PCM) {
      const n = Math.floor(payload.byteLength / 2 / Math.max(1, h.audioChannels));
      const v = new DataView(payload.buffer, payload.byteOffset, payload.byteLength);
      const out = new Float32Array(n);
      for (let i = 0; i < n; i++) out[i] = v.getInt16(2 * i * h.audioChannels, true) / 32768;
      this.keep(at, out, at, h.codec);
      return;
    }
    const config = this.decoderConfig(h, user);
    if (!config) return;
    const text = JSON.stringify({ ...config, description: config.description ? [...config.description] : null });
    if (text !== this.config) {
      if (this.decoder) try { this.decoder.close(); } catch {}
      this.config = text;
      const codec = h.codec;
      this.decoder = new AudioDecoder({
        output: (d) => {
          const out = new Float32Array(d.numberOfFrames);
          d.copyTo(out, { planeIndex: 0, format: "f32-planar" });
          const ats = this.arrivalsOf(d.timestamp);
          d.close();
          // A chunk of several frames: each frame's audio with the time it arrived.
          const now = performance.now();
          for (let i = 0; i < ats.length; i++) {
            const from = Math.round((i * out.length) / ats.length);
            const to = Math.round(((i + 1) * out.length) / ats.length);
            this.keep(now, out.slice(from, to), ats[i], codec);
          }
          this.feed();
        },
        error: (e) => this.errors.push(String(e?.message ?? e)),
      });
      this.decoder.ondequeue = () => this.feed();
      this.decoder.configure(config);
      this.timestamp = 0;
      this.decoding = [];
      this.waiting = [];
    }
    if (this.decoder.state !== "configured") return;
    if (h.codec === CODEC_OPUS) {
      this.waiting.push({ data: payload, at });
      this.feed();
      return;
    }
    this.decoding.push({ timestamp: this.timestamp, ats: [at] });
    this.decoder.decode(new EncodedAudioChunk({ type: "key", timestamp: this.timestamp, data: payload }));
    this.timestamp += 10000;
  }

  // Chromium's decoder takes one chunk at a time, a round trip through its media thread each,
  // and on a loaded core makes fewer round trips a second than frames come: a chunk a frame
  // would wait longer and longer. So the Opus frames are given to it only once it took the
  // chunk before, those that came meanwhile in one packet, and it keeps up.
  feed() {
    const d = this.decoder;
    while (this.waiting.length > 0 && d && d.state === "configured" && (d.decodeQueueSize ?? 0) === 0) {
      const run = this.waiting.splice(0, opusRun(this.waiting));
      const data = opusPacketOf(run.map((p) => p.data));
      this.decoding.push({ timestamp: this.timestamp, ats: run.map((p) => p.at) });
      d.decode(new EncodedAudioChunk({ type: "key", timestamp: this.timestamp, data }));
      this.timestamp += opusPacketUs(data);
    }
  }

  decoderConfig(h, user) {
    const base = { sampleRate: h.sampleRate, numberOfChannels: Math.max(1, h.audioChannels) };
    if (h.codec === CODEC_OPUS) return { codec: "opus", ...base };
    if (h.codec === CODEC_FLAC) {
      const f = user.formats[h.receiver] ?? {};
      const blockMs = f.flac_block_ms ?? f.flac_block ?? DEFAULT_FLAC_BLOCK_MS;
      const block = f.block_size ?? Math.round((h.sampleRate * blockMs) / 1000);
      return { codec: "flac", ...base, description: flacDescription(h.sampleRate, base.numberOfChannels, block) };
    }
    this.errors.push(`unknown codec ${h.codec}`);
    return null;
  }

  // When the frames of the chunk of an output's timestamp arrived, which the decoder's own time
  // leaves out: that is the page's delay and none of the link's. An output may carry a timestamp
  // moved by the codec's delay, hence the latest chunk at or before it.
  arrivalsOf(timestamp) {
    while (this.decoding.length > 1 && this.decoding[1].timestamp <= timestamp) this.decoding.shift();
    const chunk = this.decoding[0];
    return chunk && chunk.timestamp <= timestamp ? chunk.ats : [performance.now()];
  }

  keep(at, data, arrivedAt, codec) {
    if (this.onSamples) this.onSamples(data, this.rate);
    this.samples.push({ at, arrivedAt, codec, data });
    while (this.samples.length > 1 && at - this.samples[0].at > KEEP_SECONDS * 1000) this.samples.shift();
  }

  // The frames that arrived after the mark (a count of frames): how many, the counters they
  // span, how many of those never came (a frame that comes late is not missing), how many came
  // over the data channel, and each change of codec or rate with the counter it began at.
  continuity(mark) {
    const list = this.arrivals.slice(Math.max(0, mark - this.dropped));
    if (list.length === 0) return { frames: 0, missing: 0, viaChannel: 0, formats: [] };
    const seen = new Set(list.map((a) => a.counter));
    let first = Infinity, last = -Infinity;
    for (const c of seen) { first = Math.min(first, c); last = Math.max(last, c); }
    const formats = [];
    for (const a of list) {
      const f = formats[formats.length - 1];
      if (!f || f.codec !== a.codec || f.rate !== a.rate) formats.push({ codec: a.codec, rate: a.rate, counter: a.counter });
    }
    return { frames: list.length, first, last, missing: last - first + 1 - seen.size,
             viaChannel: list.filter((a) => a.via === "dc").length, formats };
  }

  countAfter(since) {
    let n = 0;
    for (const p of this.samples) if (p.at > since) n += p.data.length;
    return n;
  }

  // Samples that arrived after since (ms, performance.now()).
  after(since) {
    const parts = this.samples.filter((s) => s.at > since);
    const n = parts.reduce((a, p) => a + p.data.length, 0);
    const x = new Float32Array(n);
    let o = 0;
    for (const p of parts) { x.set(p.data, o); o += p.data.length; }
    return x;
  }
}

class LineStream {
  constructor() { this.lines = 0; this.gaps = 0; this.lastCounter = null; this.last = null; this.lastAt = 0; }
  push(h, payload) {
    this.lines++;
    if (this.lastCounter !== null && h.counter !== ((this.lastCounter + 1) >>> 0)) this.gaps++;
    this.lastCounter = h.counter;
    this.last = new Int8Array(payload.buffer.slice(payload.byteOffset, payload.byteOffset + payload.byteLength));
    this.lastAt = performance.now();
  }
  peak() {
    if (!this.last) return null;
    let at = 0;
    for (let i = 1; i < this.last.length; i++) if (this.last[i] > this.last[at]) at = i;
    return { bin: at, width: this.last.length, db: this.last[at], lines: this.lines, gaps: this.gaps };
  }
}

class User {
  constructor() {
    this.ws = null;
    this.dc = null;
    this.pc = null;
    this.transport = "ws";
    this.leaving = false;
    this.opens = 0;
    this.events = [];        // [{at, event, data}]
    this.waiters = [];
    this.audio = new Map();  // "receiver/channel" -> AudioStream
    this.spectrum = new Map();
    this.bandscope = new LineStream();
    this.logFrames = 0;
    this.iqFrames = 0;
    this.pings = 0;
    this.formats = {};       // receiver -> the last audio_format asked for or answered
    this.decoding = true;    // audio frames decoded, or only counted
    this.txCounter = 0;
    this.txSample = 0;       // of the transmit tone, for its phase
    this.channelMessages = 0;  // received over the data channel
    this.candidatesSent = 0;
    this.channelHeard = false;  // the latest channel brought a message
    this.channel = null;       // the data channel's opening, once offered
    this.tunedHz = START_HZ;   // receiver 0's, as the page last sent it
    this.mode = 0;             // receiver 0's mode, as the page last sent it
    // Receiver 0's rate, which its spectrum line spans: the radio's first until vesk lists them.
    this.rateHz = DEFAULT_AUDIO_RATE;
    this.started = false;      // the page's last word to the radio was start, not stop
  }

  connect(url) {
    this.url = url;
    this.leaving = false;
    const ws = new WebSocket(url);
    ws.binaryType = "arraybuffer";
    ws.onopen = () => { this.opens++; this.show("link", "relay"); };
    ws.onmessage = (e) => this.receive(e.data, "ws");
    ws.onclose = () => {
      if (this.ws !== ws) return;
      this.show("link", "closed");
      if (!this.leaving) setTimeout(() => { if (!this.leaving) this.connect(this.url); }, 200);
    };
    ws.onerror = () => {};
    this.ws = ws;
  }

  leave() {
    this.leaving = true;
    if (this.dc) try { this.dc.close(); } catch {}
    if (this.pc) try { this.pc.close(); } catch {}
    if (this.ws) this.ws.close();
  }

  opened() { return this.ws && this.ws.readyState === WebSocket.OPEN; }

  // Text goes where the cloud told the user to send: the relay, or the data channel after a switch.
  sendRaw(data) {
    if (this.transport === "p2p" && this.dc && this.dc.readyState === "open") this.dc.send(data);
    else if (this.opened()) this.ws.send(data);
    else return false;
    return true;
  }

  // The signalling always goes through the relay.
  signal(event, data) { if (this.opened()) this.ws.send(JSON.stringify({ event, data })); }

  command(event, data) {
    if (event === "audio_format" && data) {
      const r = data.receiver ?? 0;
      this.formats[r] = { ...(this.formats[r] ?? {}), ...data };
    }
    const sent = this.sendRaw(JSON.stringify(data === undefined ? { event } : { event, data }));
    // However receiver 0 was tuned, the field and the spectrum show where it listens.
    if (sent && event === "osc" && data?.receiver === 0 && Number.isFinite(data.value)) {
      this.tunedHz = data.value;
      const field = document.getElementById("freq");
      if (field) field.value = (data.value / 1000).toFixed(3);
      this.draw(this.spectrum.get(0)?.last);
    }
    return sent;
  }

  receive(data, via) {
    // vesk writes every message to the relay as a binary frame, its JSON text included; a frame
    // header starts with a frame type (0..4), JSON text with "{".
    if (typeof data !== "string") {
      if (data.byteLength === 0 || new Uint8Array(data, 0, 1)[0] !== 0x7b) return this.frame(data, via);
      data = new TextDecoder().decode(data);
    }
    let m;
    try { m = JSON.parse(data); } catch { return; }
    if (m.event === "ping") {
      this.pings++;
      this.sendRaw(JSON.stringify({ event: "pong", data: { timestamp: m.data?.timestamp ?? 0 } }));
      return;
    }
    if (m.event === "sdp" && this.pc) {
      this.pc.setRemoteDescription(m.data.sessionDescription).catch((e) => this.note(`answer: ${e}`));
      return;
    }
    if (m.event === "ice-candidate" && this.pc) {
      this.pc.addIceCandidate(m.data.iceCandidate).catch((e) => this.note(`candidate: ${e}`));
      return;
    }
    if (m.event === "audio_format" && m.data) {
      const r = m.data.receiver ?? 0;
      this.formats[r] = { ...(this.formats[r] ?? {}), ...m.data };
    }
    // vesk runs a radio at the first of its rates until the user picks another, which this page
    // never does.
    if (m.event === "available_sample_rates" && m.data?.values?.length > 0) this.rateHz = m.data.values[0];
    if (m.event === "smeter" && m.data?.receiver === 0 && m.data?.channel === 0 && this.started) {
      this.show("smeter", `${Number(m.data.value).toFixed(1)} dB`);
    }
    const ev = { at: performance.now(), event: m.event, data: m.data, via };
    this.events.push(ev);
    if (this.events.length > 2000) this.events.splice(0, 1000);
    this.waiters = this.waiters.filter((w) => !w(ev));
  }

  frame(buf, via) {
    if (buf.byteLength < FRAME_HEADER) return;
    const h = parseHeader(buf);
    const payload = new Uint8Array(buf, FRAME_HEADER, Math.min(h.length, buf.byteLength - FRAME_HEADER));
    if (h.type === FRAME_AUDIO) {
      const key = `${h.receiver}/${h.channel}`;
      if (!this.audio.has(key)) {
        const stream = new AudioStream(key);
        if (key === "0/0") stream.onSamples = (x, rate) => this.play(x, rate);
        this.audio.set(key, stream);
      }
      this.audio.get(key).push(h, payload, this, via);
    } else if (h.type === FRAME_SPECTRUM) {
      if (!this.spectrum.has(h.receiver)) this.spectrum.set(h.receiver, new LineStream());
      this.spectrum.get(h.receiver).push(h, payload);
      if (h.receiver === 0) this.draw(this.spectrum.get(0).last);
    } else if (h.type === FRAME_BANDSCOPE) {
      this.bandscope.push(h, payload);
    } else if (h.type === FRAME_LOGS) {
      this.logFrames++;
    } else if (h.type === FRAME_IQ) {
      this.iqFrames++;
    }
  }

  // The next event named name after now, or null after timeoutMs.
  nextEvent(name, timeoutMs) {
    return new Promise((resolve) => {
      const timer = setTimeout(() => { this.waiters = this.waiters.filter((w) => w !== check); resolve(null); }, timeoutMs);
      const check = (ev) => {
        if (ev.event !== name) return false;
        clearTimeout(timer);
        resolve(ev);
        return true;
      };
      this.waiters.push(check);
    });
  }

  // The next n decoded samples of receiver/channel (fewer when timeoutMs passes first); a
  // loaded machine may decode slower than real time, so the count, not the time, ends it.
  async tone(receiver, channel, n, atHz, timeoutMs) {
    const key = `${receiver}/${channel}`;
    const since = performance.now();
    await until(() => (this.audio.get(key)?.countAfter(since) ?? 0) >= n, timeoutMs);
    const s = this.audio.get(key);
    if (!s) return { frames: 0, errors: [] };
    const x = s.after(since);
    return { frames: s.frames, gaps: s.gaps, codec: s.codec, rate: s.rate, bytes: s.bytes, errors: s.errors.slice(-3),
             ...measureTone(x, s.rate || 48000, atHz) };
  }

  // The data channel, offered by the page as the user's application does once the cloud said
  // start_p2p to vesk: offer and candidates through the relay.
  async openChannel(iceServers) {
    // A new offer replaces a channel that did not come.
    if (this.dc) try { this.dc.close(); } catch {}
    if (this.pc) try { this.pc.close(); } catch {}
    this.channelHeard = false;
    const pc = new RTCPeerConnection({ iceServers: iceServers ?? [] });
    this.pc = pc;
    pc.onicecandidate = (e) => {
      if (!e.candidate || !e.candidate.candidate) return;
      const j = e.candidate.toJSON();
      this.candidatesSent++;
      this.signal("ice-candidate", { iceCandidate: {
        candidate: j.candidate, sdpMid: j.sdpMid ?? null, sdpMLineIndex: j.sdpMLineIndex ?? null,
        usernameFragment: j.usernameFragment ?? null } });
    };
    const dc = pc.createDataChannel("vesk");
    dc.binaryType = "arraybuffer";
    dc.onmessage = (e) => {
      this.channelMessages++;
      if (dc === this.dc) this.channelHeard = true;
      this.receive(e.data, "dc");
    };
    this.dc = dc;
    const opened = new Promise((resolve) => { dc.onopen = () => resolve(true); });
    const offer = await pc.createOffer();
    await pc.setLocalDescription(offer);
    this.signal("sdp", { sessionDescription: { type: "offer", sdp: pc.localDescription.sdp } });
    return opened;
  }

  // frames of a test tone as the user's transmit audio, mono at rate, frameMs each: PCM 16-bit
  // samples, or Opus packets from WebCodecs' AudioEncoder. The tone runs on across calls.
  async transmitTone(hz, level, rate, frames, frameMs, codec) {
    const n = Math.round((rate * frameMs) / 1000);
    const blocks = [];
    for (let f = 0; f < frames; f++) {
      const x = new Float32Array(n);
      for (let i = 0; i < n; i++) x[i] = level * Math.sin((2 * Math.PI * hz * (this.txSample + i)) / rate);
      this.txSample += n;
      blocks.push(x);
    }
    const payloads = codec === "opus" ? await opusPackets(blocks, rate, frameMs)
      : blocks.map((x) => {
        const pcm = new DataView(new ArrayBuffer(2 * x.length));
        x.forEach((v, i) => pcm.setInt16(2 * i, Math.round(v * 32767), true));
        return new Uint8Array(pcm.buffer);
      });
    let sent = 0;
    for (const p of payloads) {
      const head = frameHeader({ type: FRAME_AUDIO, codec: codec === "opus" ? CODEC_OPUS : CODEC_PCM, sampleRate: rate,
                                 counter: this.txCounter++, length: p.byteLength });
      const msg = new Uint8Array(FRAME_HEADER + p.byteLength);
      msg.set(head, 0);
      msg.set(p, FRAME_HEADER);
      if (this.sendRaw(msg)) sent++;
    }
    return { sent, made: payloads.length };
  }

  // Receiver 0 in a mode of the page, with that mode's band, as the mode list on the page sets it.
  setMode(mode) {
    const m = MODES[mode];
    if (!m) return false;
    // The band first: the mode change then designs the channel from edges that are already set.
    const sent = this.command("filter", { receiver: 0, channel: 0, low: m.low, high: m.high }) &&
      this.command("modulation", { receiver: 0, state: mode });
    if (sent) {
      this.mode = mode;
      this.show("receiver", describeMode(mode));
      this.draw(this.spectrum.get(0)?.last);
    }
    return sent;
  }

  // Receiver 0 tuned to hz, as the frequency field and a click on the spectrum tune it.
  tune(hz) {
    return Number.isFinite(hz) && hz > 0 && this.command("osc", { receiver: 0, value: hz });
  }

  // The radio frequency at a fraction (0 left edge, 1 right edge) of the spectrum line, whose
  // bins run from half the rate below the tuning to half the rate above it.
  spectrumHz(fraction) { return this.tunedHz + (fraction - 0.5) * this.rateHz; }

  start() {
    this.command("start");
    this.started = true;
    // The page's settings, so that what it shows is what the receiver does.
    this.tune(this.tunedHz);
    this.setMode(this.mode);
    this.command("agc_params", { receiver: 0, attack: 2, decay: 300, hang_time: 100, enabled: true });
    this.show("tone", "-");
  }

  stop() {
    this.command("stop");
    this.started = false;
    this.show("tone", "stopped");
    this.show("smeter", "-");
  }

  // By hand the page also plays receiver 0's audio, once listening was asked for (a browser
  // starts sound only after a click).
  async listen() {
    const rate = this.audio.get("0/0")?.rate || DEFAULT_AUDIO_RATE;
    if (!this.player || this.player.ctx.sampleRate !== rate) await this.makePlayer(rate);
    await this.player.ctx.resume();
  }

  // The sound path: one context at the stream's rate, so that the browser, which knows the
  // output's rate, converts it there; the player's ring in it, then the volume, then the output.
  async makePlayer(rate) {
    if (this.player) this.player.ctx.close().catch(() => {});
    const ctx = new AudioContext({ sampleRate: rate, latencyHint: "playback" });
    const p = { ctx, node: null, gain: null, stats: {}, breaks: [], making: null };
    this.player = p;
    p.making = (async () => {
      await ctx.audioWorklet.addModule("player.js");
      const frames = (ms) => Math.round((rate * ms) / 1000);
      p.node = new AudioWorkletNode(ctx, "player", {
        numberOfInputs: 0, outputChannelCount: [1],
        processorOptions: { capacityFrames: frames(PLAYER_RING_MS), cushionFrames: frames(PLAYER_CUSHION_MS),
                            maxCushionFrames: frames(PLAYER_MAX_CUSHION_MS), slackFrames: frames(PLAYER_SLACK_MS) } });
      p.node.port.onmessage = (e) => {
        p.stats = e.data;
        p.breaks.push(...e.data.breaks);
        if (p.breaks.length > 1000) p.breaks.splice(0, p.breaks.length - 1000);
      };
      p.gain = new GainNode(ctx, { gain: PLAYER_GAIN });
      p.node.connect(p.gain).connect(ctx.destination);
    })();
    await p.making;
  }

  play(x, rate) {
    const p = this.player;
    if (!p || x.length === 0) return;
    // A new stream rate needs a new context; what comes meanwhile is not played.
    if (rate && rate !== p.ctx.sampleRate) {
      if (!p.remaking) p.remaking = this.listen();
      return;
    }
    if (p.node) p.node.port.postMessage(x);
  }

  // The next seconds of what the page gives the sound output, as it reaches it: the volume's
  // output, at the context's rate. pcm: the samples as little-endian 32-bit floats in base64;
  // breaks: where in them the player's sound broke off, spans [from, to] of frames (it ran dry
  // until to, or skipped ahead at from = to); outputAtMs: when the first of them reached the
  // output.
  async record(seconds, timeoutMs) {
    const p = this.player;
    if (!p) return { ok: false, error: "not listening" };
    await p.making;
    const n = Math.round(seconds * p.ctx.sampleRate);
    const x = new Float32Array(n);
    let got = 0;
    let startFrame = null;
    const rec = new AudioWorkletNode(p.ctx, "recorder", { numberOfOutputs: 0 });
    const before = { ...p.stats };
    rec.port.onmessage = (e) => {
      if (!(e.data instanceof Float32Array)) {
        startFrame = e.data.startFrame;
        return;
      }
      const chunk = e.data.subarray(0, Math.min(e.data.length, n - got));
      x.set(chunk, got);
      got += chunk.length;
    };
    p.gain.connect(rec);
    const ok = await until(() => got >= n, timeoutMs);
    p.gain.disconnect(rec);
    rec.port.onmessage = null;
    // The player reports ten times a second: what it reports next may still hold a break.
    await until(() => p.stats.played > (before.played ?? 0) + n + 9600, 2000);
    const spans = [...p.breaks];
    if (p.stats.dryFrom !== null && p.stats.dryFrom !== undefined) spans.push([p.stats.dryFrom, startFrame + got]);
    const breaks = spans.map(([from, to]) => [from - startFrame, to - startFrame]).filter(([from, to]) => to >= 0 && from < got);
    // When the first frame reached the output (epoch ms), by the context's own clock of it.
    const stamp = p.ctx.getOutputTimestamp();
    const outputAtMs = performance.timeOrigin + stamp.performanceTime +
                       (startFrame / p.ctx.sampleRate - stamp.contextTime) * 1000;
    const bytes = new Uint8Array(x.buffer, 0, got * 4);
    let text = "";
    for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
    return { ok, rate: p.ctx.sampleRate, frames: got, breaks, outputAtMs,
             underruns: (p.stats.underruns ?? 0) - (before.underruns ?? 0),
             skipped: (p.stats.skipped ?? 0) - (before.skipped ?? 0), pcm: btoa(text) };
  }

  note(text) {
    const log = document.getElementById("log");
    if (log) log.textContent = `${text}\n${log.textContent}`.slice(0, 4000);
  }

  show(id, text) {
    const el = document.getElementById(id);
    if (el) el.textContent = text;
  }

  // The latest spectrum line over a frequency scale, with receiver 0's passband and tuning.
  draw(line) {
    const c = document.getElementById("spectrum");
    if (!c) return;
    const g = c.getContext("2d");
    const h = c.height - SPECTRUM_AXIS_PX;
    const x = (hz) => ((hz - this.spectrumHz(0)) / this.rateHz) * c.width;
    g.fillStyle = "#fff";
    g.fillRect(0, 0, c.width, c.height);
    const m = MODES[this.mode];
    if (m) {
      g.fillStyle = "#cde8cd";
      g.fillRect(x(this.tunedHz + m.low), 0, Math.max(1, x(this.tunedHz + m.high) - x(this.tunedHz + m.low)), h);
    }
    g.strokeStyle = "#c00";
    g.beginPath();
    g.moveTo(x(this.tunedHz) + 0.5, 0);
    g.lineTo(x(this.tunedHz) + 0.5, h);
    g.stroke();
    // The scale: a tick at each whole step, labelled in kHz; about ten steps to a line. The
    // unit stands at the right end, where no label of a tick may cover it.
    const step = niceStep(this.rateHz / 10);
    const unitPx = 36;
    g.strokeStyle = "#888";
    g.fillStyle = "#000";
    g.font = "11px sans-serif";
    g.textAlign = "center";
    g.beginPath();
    g.moveTo(0, h + 0.5);
    g.lineTo(c.width, h + 0.5);
    for (let f = Math.ceil(this.spectrumHz(0) / step) * step; f <= this.spectrumHz(1); f += step) {
      const at = Math.round(x(f)) + 0.5;
      g.moveTo(at, h);
      g.lineTo(at, h + 5);
      if (at < c.width - unitPx) g.fillText(formatKHz(f, step), at, h + 16);
    }
    g.stroke();
    g.textAlign = "right";
    g.fillText("kHz", c.width - 4, h + 16);
    if (!line) return;
    g.strokeStyle = "#036";
    g.beginPath();
    for (let i = 0; i < line.length; i++) {
      const px = (i * c.width) / line.length;
      const py = h * (1 - (line[i] + 128) / 256);
      if (i === 0) g.moveTo(px, py); else g.lineTo(px, py);
    }
    g.stroke();
  }

  // One step of a scenario; its result is a plain object.
  async step(s) {
    switch (s.op) {
      case "connect":
        this.connect(s.url);
        return { ok: await until(() => this.opened(), s.timeout ?? 10000) };
      case "await_open":
        return { ok: await until(() => this.opened(), s.timeout ?? 10000), opens: this.opens };
      case "leave":
        this.leave();
        return { ok: true };
      case "command": {
        const reply = s.reply ? this.nextEvent(s.reply, s.timeout ?? 5000) : null;
        const sent = this.command(s.event, s.data);
        const ev = reply ? await reply : null;
        return { ok: sent && (!s.reply || ev !== null), reply: ev ? ev.data : null, via: ev ? ev.via : null };
      }
      case "raw": {
        let data = s.text;
        if (s.bytes) data = "x".repeat(s.bytes);
        if (s.binary) data = new Uint8Array(s.binaryBytes ?? 19);
        return { ok: this.sendRaw(data) };
      }
      case "event": {
        const ev = await this.nextEvent(s.event, s.timeout ?? 5000);
        return { ok: ev !== null, data: ev ? ev.data : null, via: ev ? ev.via : null };
      }
      case "tone":
        return { ok: true, ...(await this.tone(s.receiver ?? 0, s.channel ?? 0, s.samples ?? 48000,
                                               s.atHz, s.timeout ?? 15000)) };
      // The peak of the latest line once more than s.lines lines came; not ok when they did not.
      case "spectrum": {
        const came = await until(() => this.spectrum.get(s.receiver ?? 0)?.lines > (s.lines ?? 3), s.timeout ?? 5000);
        const p = this.spectrum.get(s.receiver ?? 0)?.peak();
        return { ok: came, ...(p ?? {}) };
      }
      case "bandscope": {
        const came = await until(() => this.bandscope.lines > (s.lines ?? 3), s.timeout ?? 5000);
        const p = this.bandscope.peak();
        return { ok: came, ...(p ?? {}) };
      }
      case "p2p": {
        // wait false: the offer goes out and the step ends; await_channel waits for the channel.
        this.channel = this.openChannel(s.iceServers);
        if (s.wait === false) return { ok: true };
        return { ok: await Promise.race([this.channel, sleep(s.timeout ?? 20000).then(() => false)]) };
      }
      case "await_channel": {
        // Open, and vesk's side of it too: its first message (a ping) came over it.
        const end = performance.now() + (s.timeout ?? 20000);
        const open = this.channel && (await Promise.race([this.channel, sleep(s.timeout ?? 20000).then(() => false)]));
        const heard = open && (await until(() => this.channelHeard, Math.max(0, end - performance.now())));
        return { ok: !!heard, messages: this.channelMessages, candidatesSent: this.candidatesSent };
      }
      case "audio_mark": {
        const a = this.audio.get(`${s.receiver ?? 0}/${s.channel ?? 0}`);
        return { ok: !!a, mark: a ? a.frames : 0 };
      }
      case "continuity": {
        const a = this.audio.get(`${s.receiver ?? 0}/${s.channel ?? 0}`);
        return { ok: !!a, ...(a ? a.continuity(s.mark ?? 0) : {}) };
      }
      case "frame_rate": {
        // The audio frames of receiver/channel that arrive over the next s.ms, per second, and
        // how many of the counters they span never came; meanwhile audio is only counted, so
        // that decoding every receiver's audio does not hold up the frames of a busy core.
        const a = this.audio.get(`${s.receiver ?? 0}/${s.channel ?? 0}`);
        if (!a) return { ok: false };
        this.decoding = false;
        // The frames that waited while the page decoded are taken in first.
        await sleep(500);
        const mark = a.frames, begun = performance.now();
        await sleep(s.ms ?? 1000);
        const c = a.continuity(mark), ms = performance.now() - begun;
        this.decoding = true;
        return { ok: true, perSecond: (c.frames * 1000) / ms, missing: c.missing };
      }
      case "transport":
        this.transport = s.transport;
        return { ok: true };
      case "transmit": {
        const r = await this.transmitTone(s.hz ?? 1000, s.level ?? 0.5, s.rate ?? 48000, s.frames ?? 50,
                                          s.frameMs ?? 10, s.codec ?? "pcm");
        return { ok: r.sent > 0 && r.sent === r.made, ...r };
      }
      case "onset": {
        // The first audio of receiver/channel (of codec s.codec when given) that reaches
        // threshold (full scale 1) after a silent stretch, in frames that arrived after sinceMs
        // (wall clock, ms), and when the frame that carried it arrived, on the same clock: audio
        // still on its way from before sinceMs does not count, and the time the page's own
        // decoder kept it does not either; decodedMs is when the decoder gave it out.
        const key = `${s.receiver ?? 0}/${s.channel ?? 0}`;
        const since = s.sinceMs - performance.timeOrigin;
        const loud = (p) => p.data.some((v) => Math.abs(v) >= s.threshold);
        const find = () => {
          const parts = (this.audio.get(key)?.samples ?? [])
            .filter((p) => p.arrivedAt > since && (s.codec === undefined || p.codec === s.codec));
          const quiet = parts.findIndex((p) => !loud(p));
          return quiet < 0 ? undefined : parts.slice(quiet).find(loud);
        };
        const ok = await until(() => find() !== undefined, s.timeout ?? 5000);
        const found = ok ? find() : undefined;
        return { ok, atMs: ok ? performance.timeOrigin + found.arrivedAt : 0,
                 decodedMs: ok ? performance.timeOrigin + found.at : 0 };
      }
      case "select_mode": {
        // A mode chosen from the page's own list, as a person chooses it.
        const list = document.getElementById("mode");
        list.value = String(s.mode);
        list.dispatchEvent(new Event("change"));
        return { ok: list.value === String(s.mode), receiver: document.getElementById("receiver").textContent };
      }
      case "press": {
        // A button of the page pressed as a person presses it.
        const button = document.getElementById(s.button);
        button?.click();
        return { ok: !!button };
      }
      case "set_frequency": {
        // A frequency typed into the page's field, in kHz as the field takes it.
        const field = document.getElementById("freq");
        field.value = String(s.kHz);
        field.dispatchEvent(new Event("change"));
        return { ok: true };
      }
      case "record":
        // After the player plays (listen pressed and audio come): a waiting cushion is not
        // what a person hears of a steady stream.
        if (!(await until(() => (this.player?.stats.played ?? 0) > 0, s.timeout ?? 15000))) {
          return { ok: false, error: "the player plays nothing" };
        }
        return await this.record(s.seconds ?? 1, s.timeout ?? 15000);
      case "readouts": {
        // What the page shows, and where its sound goes: the output's own rate is that of a
        // context made without one.
        const text = (id) => document.getElementById(id)?.textContent ?? null;
        this.outputRateHz ??= (() => { const c = new AudioContext(); const r = c.sampleRate; c.close(); return r; })();
        return { ok: true, vesk: text("vesk"), tone: text("tone"), receiver: text("receiver"), smeter: text("smeter"),
                 frequencyKHz: document.getElementById("freq")?.value ?? null, tunedHz: this.tunedHz,
                 spanHz: this.rateHz, outputRateHz: this.outputRateHz,
                 playerRateHz: this.player?.ctx.sampleRate ?? 0, player: this.player?.stats ?? {} };
      }
      case "stats":
        return { ok: true, opens: this.opens, pings: this.pings, channelMessages: this.channelMessages, logFrames: this.logFrames, iqFrames: this.iqFrames,
                 events: [...new Set(this.events.map((e) => e.event))],
                 audio: [...this.audio.values()].map((a) => ({ key: a.key, frames: a.frames, gaps: a.gaps, codec: a.codec })) };
      default:
        return { ok: false, error: `unknown op ${s.op}` };
    }
  }
}

function describeMode(mode) {
  const m = MODES[mode];
  return m ? `${m.name}, ${m.low}..${m.high} Hz` : `mode ${mode}`;
}

// The smallest of 1, 2 and 5 times a power of ten that is at least hz.
function niceStep(hz) {
  const p = 10 ** Math.floor(Math.log10(hz));
  return [1, 2, 5, 10].map((k) => k * p).find((s) => s >= hz);
}

// A frequency in kHz with as many decimals as a step of the scale needs.
function formatKHz(hz, stepHz) {
  return (hz / 1000).toFixed(Math.max(0, 3 - Math.floor(Math.log10(stepHz))));
}

// One Opus packet per block (frameMs long) from WebCodecs' encoder.
async function opusPackets(blocks, rate, frameMs) {
  const packets = [];
  let failure = null;
  const enc = new AudioEncoder({
    output: (chunk) => {
      const p = new Uint8Array(chunk.byteLength);
      chunk.copyTo(p);
      packets.push(p);
    },
    error: (e) => { failure = e; },
  });
  enc.configure({ codec: "opus", sampleRate: rate, numberOfChannels: 1, bitrate: 64000,
                  opus: { frameDuration: frameMs * 1000 } });
  blocks.forEach((x, f) => enc.encode(new AudioData({
    format: "f32", sampleRate: rate, numberOfFrames: x.length, numberOfChannels: 1,
    timestamp: f * frameMs * 1000, data: x })));
  await enc.flush();
  enc.close();
  if (failure) throw failure;
  return packets;
}

function sleep(ms) { return new Promise((r) => setTimeout(r, ms)); }

async function until(cond, ms) {
  const end = performance.now() + ms;
  while (!cond()) {
    if (performance.now() > end) return false;
    await sleep(10);
  }
  return true;
}

window.user = new User();

// By hand: ?relay=ws://127.0.0.1:8765/user connects at once; the buttons send the commands.
window.addEventListener("DOMContentLoaded", () => {
  const relay = new URLSearchParams(location.search).get("relay");
  if (relay) window.user.connect(relay);
  const u = window.user;
  const on = (id, f) => document.getElementById(id)?.addEventListener("click", f);
  u.mode = Number(document.getElementById("mode")?.value ?? 0);
  u.show("receiver", describeMode(u.mode));
  const field = document.getElementById("freq");
  if (field) field.value = (u.tunedHz / 1000).toFixed(3);
  u.draw(null);
  // Over the relay vesk says nothing until asked: its version answer tells that it is there. A
  // start sent before vesk is on the relay would be lost, so the button waits for it.
  let veskSeen = -Infinity;
  let ratesAsked = false;
  const veskHere = () => performance.now() - veskSeen < 5000;
  setInterval(() => {
    u.events.filter((e) => e.event === "vesk_info").forEach((e) => { veskSeen = Math.max(veskSeen, e.at); });
    u.show("vesk", veskHere() ? "ready" : "not on the relay yet");
    if (veskHere() && !ratesAsked) ratesAsked = u.command("available_sample_rates");
    u.command("vesk_info");
  }, 2000);
  on("start", () => {
    if (!veskHere()) {
      u.show("tone", "vesk is not on the relay yet: press start once it is ready");
      return;
    }
    u.start();
  });
  on("stop", () => u.stop());
  document.getElementById("mode")?.addEventListener("change", (e) => u.setMode(Number(e.target.value)));
  field?.addEventListener("change", () => {
    if (!u.tune(Math.round(Number(field.value) * 1000))) field.value = (u.tunedHz / 1000).toFixed(3);
  });
  const canvas = document.getElementById("spectrum");
  canvas?.addEventListener("click", (e) => {
    const hz = u.spectrumHz(e.offsetX / canvas.clientWidth);
    u.tune(Math.round(hz / TUNE_STEP_HZ) * TUNE_STEP_HZ);
  });
  // Once listening, the readout follows the tone, a second of it at a time.
  let measuring = false;
  on("listen", async () => {
    await u.listen();
    if (measuring) return;
    measuring = true;
    for (;;) {
      const t = await u.tone(0, 0, 48000, undefined, 5000);
      if (!u.started) u.show("tone", "stopped");
      else if (!(t.samples > 0)) u.show("tone", "no audio yet: start the radio first");
      else u.show("tone", `${t.freqHz.toFixed(1)} Hz at ${t.levelDb.toFixed(1)} dBFS`);
    }
  });
});
