import assert from "node:assert/strict";
import {test} from "node:test";

import {cadenceSpeed, clipperCurve, createTonvale, planCue} from "./index.js";

// An audio context that records the graph and each parameter's automation, so the envelope can
// be rendered sample by sample with the Web Audio formulas.
class FakeParam {
  constructor(value) {
    this.value = value;
    this.events = [];
  }
  setValueAtTime(v, t) { this.events.push({type: "set", v, t}); }
  linearRampToValueAtTime(v, t) { this.events.push({type: "linear", v, t}); }
  exponentialRampToValueAtTime(v, t) { this.events.push({type: "exp", v, t}); }
  setTargetAtTime(v, t, tau) { this.events.push({type: "target", v, t, tau}); }
  cancelScheduledValues(t) { this.events.push({type: "cancel", t}); }
  // Value at time t of a set / linear ramp / target sequence.
  at(t) {
    let value = this.value;
    let prev = {t: 0, v: this.value};
    for (const e of this.events) {
      if (e.type === "set") {
        if (t < e.t) return value;
        value = e.v;
        prev = {t: e.t, v: e.v};
      } else if (e.type === "linear") {
        if (t < e.t) return prev.v + ((e.v - prev.v) * (t - prev.t)) / (e.t - prev.t);
        value = e.v;
        prev = {t: e.t, v: e.v};
      } else if (e.type === "target") {
        if (t < e.t) return value;
        return e.v + (value - e.v) * Math.exp(-(t - e.t) / e.tau);
      }
    }
    return value;
  }
}
class FakeNode {
  constructor(kind) {
    this.kind = kind;
    this.outputs = [];
    this.gain = new FakeParam(1);
    this.frequency = new FakeParam(0);
    this.Q = new FakeParam(1);
  }
  connect(node) { this.outputs.push(node); }
  start(t, offset) {
    this.started = t;
    this.offset = offset;
  }
  stop(t) { this.stopped = t; }
}
class FakeContext {
  constructor({state = "running"} = {}) {
    this.state = state;
    this.currentTime = 0;
    this.sampleRate = 48000;
    this.nodes = [];
    this.destination = new FakeNode("destination");
    this.resumes = 0;
  }
  make(kind) {
    const n = new FakeNode(kind);
    this.nodes.push(n);
    return n;
  }
  createGain() { return this.make("gain"); }
  createBiquadFilter() { return this.make("biquad"); }
  createWaveShaper() { return this.make("shaper"); }
  createConvolver() { return this.make("convolver"); }
  createOscillator() { return this.make("oscillator"); }
  createBufferSource() { return this.make("buffer"); }
  createBuffer(channels, length, rate) {
    const data = Array.from({length: channels}, () => new Float32Array(length));
    return {length, sampleRate: rate, numberOfChannels: channels, getChannelData: (c) => data[c]};
  }
  resume() {
    this.resumes++;
    this.state = "running";
    return Promise.resolve();
  }
  sources() { return this.nodes.filter((n) => n.kind === "oscillator" || n.kind === "buffer"); }
}

const TABLE = {
  tap: [
    [4500, 0.00242, 0.03, "normal"], [1174.66, 0.18, 0.0135, "all"], [1180, 0.164, 0.008, "all"],
    [3242, 0.0827, 0.0055, "all"], [300, 0.0261, 0.02, "normal"], [587.33, 0.246, 0.009, "strong"],
    [150, 0.0489, 0.014, "strong"]
  ],
  ready: [
    [1500, 0.0035, 0.02, "all"], [392, 0.497, 0.026, "all"], [1081.92, 0.2321, 0.0078, "normal"],
    [2116.8, 0.1403, 0.0026, "normal"], [393.2, 0.462, 0.012, "all"], [196, 0.612, 0.016, "strong"],
    [540.96, 0.2858, 0.0048, "strong"], [1058.4, 0.1728, 0.0016, "strong"]
  ],
  error: [
    [900, 0.0035, 0.05, "all"], [293.66, 0.138, 0.04, "all"], [1171.7, 0.0489, 0.008, "normal"],
    [698.46, 0.106, 0.018, "all"], [2786.86, 0.0375, 0.0036, "normal"], [250, 0.0273, 0.2, "strong"]
  ],
  select: [[2800, 0.00749, 0.16, "normal"], [415, 0.0194, 0.03, "all"], [208, 0.0313, 0.025, "strong"]],
};
const PLAYS = {
  subtle: ["all"],
  normal: ["all", "normal"],
  strong: ["all", "normal", "strong"]
};

test("emphasis picks the layers and scales level, length, pitch and brightness", () => {
  const factors = {subtle: [1, 0.8, 0.85, 0.75], normal: [1, 1, 1, 1], strong: [0.98, 1.08, 1.2, 1.1]};
  for (const name of ["ready", "error", "select"]) {
    for (const [emphasis, [pitch, level, length, bright]] of Object.entries(factors)) {
      const plan = planCue(name, {emphasis});
      const expected = TABLE[name].filter(([, , , from]) => PLAYS[emphasis].includes(from));
      assert.equal(plan.layers.length, expected.length, `${name} ${emphasis}`);
      plan.layers.forEach((layer, i) => {
        const [freq, decay, peak] = expected[i];
        assert.ok(Math.abs(layer.freq - freq * pitch) < 1e-9, `${name} ${emphasis} freq`);
        assert.ok(Math.abs(layer.decay - decay * length) < 1e-12, `${name} ${emphasis} decay`);
        const want = peak * level * (freq >= 2500 ? bright : 1);
        assert.ok(Math.abs(layer.peak - want) < 1e-12, `${name} ${emphasis} peak ${layer.peak} ${want}`);
      });
    }
  }
});

test("quick repeats of a cadenced cue are lightened, slow ones are not", () => {
  assert.deepEqual([Infinity, 300, 220, 145, 70, 10].map(cadenceSpeed), [0, 0, 0, 0.5, 1, 1]);
  const slow = planCue("select", {sinceLastMs: 500});
  const fast = planCue("select", {sinceLastMs: 50});
  const knockIndex = 1;
  assert.ok(Math.abs(fast.layers[knockIndex].peak - slow.layers[knockIndex].peak * 0.78) < 1e-12);
  assert.ok(Math.abs(fast.layers[knockIndex].decay - slow.layers[knockIndex].decay * 0.75) < 1e-12);
  // The bright detent loses both the level and the brightness share.
  assert.ok(Math.abs(fast.layers[0].peak - slow.layers[0].peak * 0.78 * 0.8) < 1e-12);
  // Only tap and select keep a cadence.
  assert.deepEqual(planCue("ready", {sinceLastMs: 10}), planCue("ready", {sinceLastMs: 1000}));
});

test("each tap varies within its bounds", () => {
  for (const r of [0, 1 - 1e-12]) {
    const plan = planCue("tap", {emphasis: "strong", random: () => r});
    const base = planCue("tap", {emphasis: "strong", random: () => 0.5});
    plan.layers.forEach((layer, i) => {
      const ratio = layer.freq / base.layers[i].freq;
      const bound = layer.kind === "noise" ? 1.012 * 1.12 : 1.012 * 1.005;
      assert.ok(ratio <= bound + 1e-9 && ratio >= (2 - bound) - 0.01, `freq ratio ${ratio}`);
      const decayRatio = layer.decay / base.layers[i].decay;
      assert.ok(Math.abs(decayRatio - 1) <= 0.1 + 1e-9, `decay ratio ${decayRatio}`);
      assert.ok(Math.abs(layer.peak / base.layers[i].peak - 1) <= 0.12 + 1e-9);
    });
  }
});

test("rendered envelope: linear attack to the peak, 60 dB down after the decay, stop 50 ms later", () => {
  const ctx = new FakeContext();
  const synth = createTonvale({makeContext: () => ctx, activated: () => true, random: () => 0.5});
  synth.setVolume(0.5);
  synth.play("ready");
  const plan = planCue("ready");
  const oscillators = ctx.sources().filter((n) => n.kind === "oscillator");
  assert.equal(oscillators.length, plan.layers.filter((l) => l.kind !== "noise").length);
  const [master] = oscillators[0].outputs[0].outputs;
  assert.ok(Math.abs(master.gain.value - 0.467 * 0.5) < 1e-12, "master gain is the cue's gain times the volume");
  for (const [index, osc] of oscillators.entries()) {
    const layer = plan.layers.filter((l) => l.kind !== "noise")[index];
    const env = osc.outputs[0].gain;
    const rate = ctx.sampleRate;
    let peak = 0;
    let peakTime = 0;
    const samples = Math.ceil((layer.attack + layer.decay) * rate);
    for (let i = 0; i <= samples; i++) {
      const t = i / rate;
      const s = Math.abs(Math.sin(2 * Math.PI * layer.freq * t) * env.at(t));
      if (env.at(t) > peak) {
        peak = env.at(t);
        peakTime = t;
      }
      assert.ok(s <= layer.peak + 1e-12);
    }
    assert.ok(Math.abs(peak - layer.peak) < layer.peak * 1e-3, "reaches its peak");
    assert.ok(Math.abs(peakTime - layer.attack) <= 1 / rate, "at the end of the attack");
    assert.ok(Math.abs(env.at(layer.attack / 2) - layer.peak / 2) < layer.peak * 1e-3, "the rise is a straight line");
    const end = env.at(layer.attack + layer.decay);
    assert.ok(Math.abs(20 * Math.log10(end / layer.peak) + 60) < 0.01, "60 dB down when the decay has passed");
    assert.ok(Math.abs(osc.stopped - (layer.attack + layer.decay + 0.05)) < 1e-12);
  }
});

test("output bus: gain 5.8, 40 Hz flat high-pass, soft clipper; room send into an unnormalised convolver", () => {
  const ctx = new FakeContext();
  const synth = createTonvale({makeContext: () => ctx, activated: () => true});
  synth.play("ready");
  const shaper = ctx.nodes.find((n) => n.kind === "shaper");
  const highpass = ctx.nodes.find((n) => n.kind === "biquad" && n.type === "highpass");
  assert.equal(highpass.frequency.value, 40);
  assert.ok(Math.abs(highpass.Q.value - Math.SQRT1_2) < 1e-12);
  assert.deepEqual(highpass.outputs, [shaper]);
  assert.deepEqual(shaper.outputs, [ctx.destination]);
  const bus = ctx.nodes.find((n) => n.kind === "gain" && n.outputs.includes(highpass));
  assert.equal(bus.gain.value, 5.8);
  const convolver = ctx.nodes.find((n) => n.kind === "convolver");
  assert.equal(convolver.normalize, false);
  assert.deepEqual(convolver.outputs, [bus]);
  for (const c of [0, 1]) {
    const data = convolver.buffer.getChannelData(c);
    assert.equal(data.length, 0.25 * 48000);
    assert.ok(data.slice(0, 0.008 * 48000).every((x) => x === 0), "starts after 8 ms");
    const energy = data.reduce((a, x) => a + x * x, 0);
    assert.ok(Math.abs(energy - 1) < 1e-5, "unit energy");
  }
  const send = ctx.nodes.find(
      (n) => n.kind === "gain" && n.outputs.some((o) => o.type === "lowpass" && o.frequency.value === 3500));
  assert.equal(send.gain.value, 0.16, "ready sends twice the usual room");

  const curve = shaper.curve;
  assert.equal(curve.length, 1025);
  const at = (x) => curve[Math.round((x + 1) * 512)];
  for (const [x, y] of [[0, 0], [0.5, 0.5], [0.75, 0.75 - 0.05 ** 2 / 0.6], [1, 0.85], [-1, -0.85], [-0.5, -0.5]]) {
    assert.ok(Math.abs(at(x) - y) < 1e-6, `curve(${x}) = ${at(x)}`);
  }
});

test("silent when disabled or before any user activation; a suspended context resumes first", async () => {
  let active = false;
  const ctx = new FakeContext({state: "suspended"});
  const synth = createTonvale({makeContext: () => ctx, activated: () => active});
  synth.play("tap");
  assert.equal(ctx.sources().length, 0);
  active = true;
  synth.setEnabled(false);
  synth.play("tap");
  assert.equal(ctx.sources().length, 0);
  synth.setEnabled("yes");
  synth.play("tap");
  assert.equal(ctx.sources().length, 0, "a value that is not a boolean is ignored");
  synth.setEnabled(true);
  synth.play("error");
  assert.equal(ctx.sources().length, 0, "waits for the context to run");
  await Promise.resolve();
  assert.equal(ctx.resumes, 1);
  assert.equal(ctx.sources().length, 5, "the error cue's layers at normal emphasis");
});

test("turning off fades every sounding voice within 15 ms; a replay fades the previous one", () => {
  const ctx = new FakeContext();
  const synth = createTonvale({makeContext: () => ctx, activated: () => true});
  synth.play("ready");
  const masterOf = (n) => n.outputs[0].outputs[0];
  const first = masterOf(ctx.sources().find((n) => n.kind === "oscillator"));
  ctx.currentTime = 0.1;
  synth.play("ready");
  assert.deepEqual(first.gain.events.at(-1), {type: "exp", v: 0.0001, t: 0.1 + 0.08});
  const second = masterOf(ctx.sources().filter((n) => n.kind === "oscillator").at(-1));
  synth.setEnabled(false);
  assert.deepEqual(second.gain.events.at(-1), {type: "linear", v: 0, t: 0.1 + 0.015});
});

test("volume is clamped and non-numbers ignored; unlock never fails", async () => {
  const ctx = new FakeContext();
  const synth = createTonvale({makeContext: () => ctx, activated: () => true});
  const gainAfter = (volume) => {
    synth.setVolume(volume);
    ctx.currentTime += 10;
    synth.play("error");
    return ctx.sources().at(-1).outputs[0].outputs[0].gain.value;
  };
  assert.ok(Math.abs(gainAfter(2) - 0.501) < 1e-12);
  assert.ok(Math.abs(gainAfter(Number.NaN) - 0.501) < 1e-12);
  assert.ok(Math.abs(gainAfter("0.5") - 0.501) < 1e-12);
  assert.equal(gainAfter(-1), 0);
  assert.equal(await createTonvale({makeContext: () => null}).unlock(), false);
  const refusing = new FakeContext({state: "suspended"});
  refusing.resume = () => Promise.reject(new Error("not allowed"));
  assert.equal(await createTonvale({makeContext: () => refusing}).unlock(), false);
  assert.equal(await createTonvale({makeContext: () => new FakeContext({state: "suspended"})}).unlock(), true);
});
