// The page's sound, on the audio thread: "player" plays receiver 0's decoded audio from a ring,
// one continuous stream at the context's rate (the stream's own, so the browser alone converts
// it to the output's rate), and "recorder" hands back what reaches the output.
"use strict";

// Network frames arrive in bursts; the ring holds back a cushion before it plays, and a larger
// one after each time it ran dry, up to the largest, so a jittery link costs one gap, not many.
// An output that starts late or loses time (a loaded machine) leaves more than that waiting,
// and the delay would stay: past the cushion and a slack the ring skips its oldest audio to the
// cushion at once, again one gap in place of one at every arrival once it is full.
class Player extends AudioWorkletProcessor {
  constructor(options) {
    super();
    const o = options.processorOptions;
    this.ring = new Float32Array(o.capacityFrames);
    this.read = 0;
    this.fill = 0;
    this.cushion = o.cushionFrames;
    this.cushionStep = o.cushionFrames;
    this.maxCushion = o.maxCushionFrames;
    this.slack = o.slackFrames;
    this.playing = false;
    this.quanta = 0;     // render calls
    this.played = 0;     // frames of audio played
    this.underruns = 0;  // times the ring ran dry while playing
    this.skipped = 0;    // frames thrown away, to keep the delay or because the ring was full
    // Where the sound broke off since the last report, as spans [from, to] of the context's
    // frames: a skip is a span of no length, a time the ring ran dry lasts until it plays again.
    this.breaks = [];
    this.dryAt = null;
    this.port.onmessage = (e) => this.push(e.data);
  }

  push(x) {
    const cap = this.ring.length;
    // A source that runs ahead of the output (a burst after a stall longer than the ring) loses
    // its oldest audio, which is the latest to be played anyway.
    const over = this.fill + x.length - cap;
    if (over > 0) {
      const skip = Math.min(over, this.fill);
      this.read = (this.read + skip) % cap;
      this.fill -= skip;
      this.skipped += over;
      if (this.playing) this.breaks.push([currentFrame, currentFrame]);
      if (x.length > cap) x = x.subarray(x.length - cap);
    }
    let at = (this.read + this.fill) % cap;
    const first = Math.min(x.length, cap - at);
    this.ring.set(x.subarray(0, first), at);
    this.ring.set(x.subarray(first), 0);
    this.fill += x.length;
  }

  process(inputs, outputs) {
    const out = outputs[0][0];
    if (!this.playing && this.fill >= this.cushion) {
      this.playing = true;
      if (this.dryAt !== null) this.breaks.push([this.dryAt, currentFrame]);
      this.dryAt = null;
    }
    if (!this.playing) {
      out.fill(0);
      return true;
    }
    const cap = this.ring.length;
    if (this.fill > this.cushion + this.slack) {
      const skip = this.fill - this.cushion;
      this.read = (this.read + skip) % cap;
      this.fill -= skip;
      this.skipped += skip;
      this.breaks.push([currentFrame, currentFrame]);
    }
    const n = Math.min(out.length, this.fill);
    const first = Math.min(n, cap - this.read);
    out.set(this.ring.subarray(this.read, this.read + first), 0);
    out.set(this.ring.subarray(0, n - first), first);
    this.read = (this.read + n) % cap;
    this.fill -= n;
    this.played += n;
    if (n < out.length) {
      out.fill(0, n);
      this.playing = false;
      this.underruns++;
      this.dryAt = currentFrame + n;
      this.cushion = Math.min(this.maxCushion, this.cushion + this.cushionStep);
    }
    // About ten times a second at 48 kHz.
    if (++this.quanta % 32 === 0) this.report();
    return true;
  }

  report() {
    this.port.postMessage({ played: this.played, underruns: this.underruns, skipped: this.skipped,
                            bufferedFrames: this.fill, cushionFrames: this.cushion, breaks: this.breaks,
                            dryFrom: this.dryAt });
    this.breaks = [];
  }
}

// Passes the output's frames to the page in chunks, from the moment it is made; first the
// context's frame its recording starts at, the clock of the player's breaks.
class Recorder extends AudioWorkletProcessor {
  constructor() {
    super();
    this.chunk = new Float32Array(8192);
    this.used = 0;
    this.started = false;
  }

  process(inputs) {
    if (!this.started) {
      this.port.postMessage({ startFrame: currentFrame });
      this.started = true;
    }
    const x = inputs[0]?.[0];
    // An input with nothing connected has no channels: the output was silent.
    const n = x ? x.length : 128;
    for (let i = 0; i < n; i++) {
      this.chunk[this.used++] = x ? x[i] : 0;
      if (this.used === this.chunk.length) {
        this.port.postMessage(this.chunk, [this.chunk.buffer]);
        this.chunk = new Float32Array(8192);
        this.used = 0;
      }
    }
    return true;
  }
}

registerProcessor("player", Player);
registerProcessor("recorder", Recorder);
