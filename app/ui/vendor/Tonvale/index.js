// Tonvale: short interface cues synthesised live with Web Audio from sine tones and filtered
// noise. No audio files; one shared audio context, built on first use.

const LN10 = Math.log(10);
const NOISE_SECONDS = 2;
const ROOM_SECONDS = 0.25;
const ROOM_DELAY = 0.008;
const FLAT_Q = Math.SQRT1_2;
const KNOCK_RISE = 1.6;
const KNOCK_GLIDE = 0.018;
const TAIL = 0.05;
const RETRIGGER_FADE = 0.08;
const SILENCE_FADE = 0.015;
const BRIGHT_HZ = 2500;

// Layers: kind "sine", "knock" or "noise" (with filter and q); from is the lowest emphasis that
// plays the layer.
const sine = (freq, attack, decay, peak, from = "all") => ({kind: "sine", freq, attack, decay, peak, from});
const knock = (freq, attack, decay, peak, from = "all") => ({kind: "knock", freq, attack, decay, peak, from});
const bandNoise = (freq, q, attack, decay, peak, from = "all") =>
    ({kind: "noise", filter: "bandpass", q, freq, attack, decay, peak, from});
const lowNoise = (freq, attack, decay, peak, from = "all") =>
    ({kind: "noise", filter: "lowpass", q: FLAT_Q, freq, attack, decay, peak, from});

export const CUES = Object.freeze({
  tap: {
    gain: 0.39,
    send: 0.08,
    cadence: true,
    varies: true,
    layers: [
      bandNoise(4500, 1.2, 0.001, 0.00242, 0.03, "normal"),
      sine(1174.66, 0.001, 0.18, 0.0135),
      sine(1180, 0.001, 0.164, 0.008),
      sine(3242, 0.001, 0.0827, 0.0055),
      knock(300, 0.001, 0.0261, 0.02, "normal"),
      sine(587.33, 0.002, 0.246, 0.009, "strong"),
      knock(150, 0.001, 0.0489, 0.014, "strong"),
    ],
  },
  select: {
    gain: 0.306,
    send: 0.08,
    cadence: true,
    layers: [
      bandNoise(2800, 2.2, 0.001, 0.00749, 0.16, "normal"),
      knock(415, 0.001, 0.0194, 0.03),
      knock(208, 0.001, 0.0313, 0.025, "strong"),
    ],
  },
  ready: {
    gain: 0.467,
    send: 0.16,
    layers: [
      lowNoise(1500, 0.001, 0.0035, 0.02),
      sine(392, 0.003, 0.497, 0.026),
      sine(1081.92, 0.003, 0.2321, 0.0078, "normal"),
      sine(2116.8, 0.003, 0.1403, 0.0026, "normal"),
      sine(393.2, 0.003, 0.462, 0.012),
      sine(196, 0.003, 0.612, 0.016, "strong"),
      sine(540.96, 0.003, 0.2858, 0.0048, "strong"),
      sine(1058.4, 0.003, 0.1728, 0.0016, "strong"),
    ],
  },
  error: {
    gain: 0.501,
    send: 0.08,
    layers: [
      lowNoise(900, 0.001, 0.0035, 0.05),
      sine(293.66, 0.003, 0.138, 0.04),
      sine(1171.7, 0.003, 0.0489, 0.008, "normal"),
      sine(698.46, 0.003, 0.106, 0.018),
      sine(2786.86, 0.003, 0.0375, 0.0036, "normal"),
      bandNoise(250, 1.5, 0.001, 0.0273, 0.2, "strong"),
    ],
  },
});

const RANK = {
  subtle: 0,
  normal: 1,
  strong: 2
};
const FROM = {
  all: 0,
  normal: 1,
  strong: 2
};
const EMPHASIS = {
  subtle: {pitch: 1, level: 0.8, length: 0.85, bright: 0.75},
  normal: {pitch: 1, level: 1, length: 1, bright: 1},
  strong: {pitch: 0.98, level: 1.08, length: 1.2, bright: 1.1},
};

const clamp = (x, lo, hi) => Math.min(hi, Math.max(lo, x));
const spread = (random, width) => 1 + (random() * 2 - 1) * width;

// The exponential fall's time constant: the gain is 60 dB down when the decay has passed.
export const decayConstant = (decay) => decay / (3 * LN10);

// How much a quick repeat of a cadenced cue is lightened: 0 at 220 ms or slower, 1 at 70 ms or faster.
export function cadenceSpeed(sinceLastMs) {
  if (!Number.isFinite(sinceLastMs)) return 0;
  return clamp((220 - sinceLastMs) / 150, 0, 1);
}

// The layers one play sounds, with every factor applied: frequencies in Hz, times in seconds.
export function planCue(name, {emphasis = "normal", sinceLastMs = Infinity, random = Math.random} = {}) {
  const cue = CUES[name];
  if (!cue) return null;
  const level = RANK[emphasis] === undefined ? "normal" : emphasis;
  const e = EMPHASIS[level];
  const speed = cue.cadence ? cadenceSpeed(sinceLastMs) : 0;
  const pitch = clamp(e.pitch, 0.75, 1.25);
  const gain = e.level * (1 - 0.22 * speed);
  const length = clamp(e.length * (1 - 0.25 * speed), 0.6, 1.6);
  const bright = e.bright * (1 - 0.2 * speed);
  const strikePitch = cue.varies ? spread(random, 0.012) : 1;
  const force = cue.varies ? spread(random, 0.12) : 1;
  const layers = [];
  for (const layer of cue.layers) {
    if (FROM[layer.from] > RANK[level]) continue;
    let freq = layer.freq * pitch;
    if (cue.varies) freq *= layer.kind === "noise" ? strikePitch * force : strikePitch * spread(random, 0.005);
    const peakFactor = clamp(gain * (layer.freq >= BRIGHT_HZ ? bright : 1) * force, 0, 1.5);
    const decay = layer.decay * length * (cue.varies ? spread(random, 0.1) : 1);
    layers.push({...layer, freq, decay, peak: layer.peak * peakFactor});
  }
  return {name, gain: cue.gain, send: cue.send, layers};
}

// Samples of the output bus's soft clipper over -1..1: unchanged up to 0.7 in size, then bent.
export function clipperCurve(points = 1025) {
  const curve = new Float32Array(points);
  for (let i = 0; i < points; i++) {
    const x = (i / (points - 1)) * 2 - 1;
    const size = Math.abs(x);
    const over = size - 0.7;
    const y = size <= 0.7 ? size : 0.7 + over - (over * over) / 0.6;
    curve[i] = Math.sign(x) * y;
  }
  return curve;
}

function whiteNoise(ctx, random) {
  const buffer = ctx.createBuffer(1, Math.round(NOISE_SECONDS * ctx.sampleRate), ctx.sampleRate);
  const data = buffer.getChannelData(0);
  for (let i = 0; i < data.length; i++) data[i] = random() * 2 - 1;
  return buffer;
}

function roomImpulse(ctx, random) {
  const rate = ctx.sampleRate;
  const length = Math.round(ROOM_SECONDS * rate);
  const buffer = ctx.createBuffer(2, length, rate);
  for (let channel = 0; channel < 2; channel++) {
    const data = buffer.getChannelData(channel);
    let energy = 0;
    for (let i = Math.round(ROOM_DELAY * rate); i < length; i++) {
      data[i] = (random() * 2 - 1) * Math.pow(10, (-3 * i) / length);
      energy += data[i] * data[i];
    }
    const scale = energy > 0 ? 1 / Math.sqrt(energy) : 0;
    for (let i = 0; i < length; i++) data[i] *= scale;
  }
  return buffer;
}

function hasActivation() {
  const activation = globalThis.navigator?.userActivation;
  return activation ? activation.hasBeenActive : true;
}

// One synthesiser over an audio context made on demand. The hooks exist for tests and offline use.
export function createTonvale({
  makeContext = () => (globalThis.AudioContext ? new globalThis.AudioContext() : null),
  activated = hasActivation,
  random = Math.random,
} = {}) {
  let enabled = true;
  let volume = 1;
  let ctx;
  let graph = null;
  const voices = new Map();
  const lastPlayed = new Map();

  const context = () => {
    if (ctx === undefined) {
      try {
        ctx = makeContext();
      } catch {
        ctx = null;
      }
    }
    return ctx;
  };

  // The output bus and the room, built once per context on the first layer that sounds.
  const buildGraph = () => {
    if (graph) return graph;
    const bus = ctx.createGain();
    bus.gain.value = 5.8;
    const highpass = ctx.createBiquadFilter();
    highpass.type = "highpass";
    highpass.frequency.value = 40;
    highpass.Q.value = FLAT_Q;
    const clipper = ctx.createWaveShaper();
    clipper.curve = clipperCurve();
    bus.connect(highpass);
    highpass.connect(clipper);
    clipper.connect(ctx.destination);
    const roomIn = ctx.createBiquadFilter();
    roomIn.type = "lowpass";
    roomIn.frequency.value = 3500;
    roomIn.Q.value = FLAT_Q;
    const convolver = ctx.createConvolver();
    convolver.normalize = false;
    convolver.buffer = roomImpulse(ctx, random);
    roomIn.connect(convolver);
    convolver.connect(bus);
    graph = {bus, roomIn, noise: whiteNoise(ctx, random)};
    return graph;
  };

  const sound = (plan) => {
    const {bus, roomIn, noise} = buildGraph();
    const t0 = ctx.currentTime;
    const previous = voices.get(plan.name);
    if (previous && previous.end > t0) {
      previous.master.gain.cancelScheduledValues(t0);
      previous.master.gain.setValueAtTime(previous.master.gain.value, t0);
      previous.master.gain.exponentialRampToValueAtTime(0.0001, t0 + RETRIGGER_FADE);
    }
    const master = ctx.createGain();
    master.gain.value = plan.gain * volume;
    master.connect(bus);
    const send = ctx.createGain();
    send.gain.value = plan.send;
    master.connect(send);
    send.connect(roomIn);
    let end = t0;
    for (const layer of plan.layers) {
      const envelope = ctx.createGain();
      envelope.gain.setValueAtTime(0, t0);
      envelope.gain.linearRampToValueAtTime(layer.peak, t0 + layer.attack);
      envelope.gain.setTargetAtTime(0, t0 + layer.attack, decayConstant(layer.decay));
      envelope.connect(master);
      let source;
      if (layer.kind === "noise") {
        source = ctx.createBufferSource();
        source.buffer = noise;
        source.loop = true;
        const filter = ctx.createBiquadFilter();
        filter.type = layer.filter;
        filter.frequency.value = layer.freq;
        filter.Q.value = layer.q;
        source.connect(filter);
        filter.connect(envelope);
      } else {
        source = ctx.createOscillator();
        source.type = "sine";
        if (layer.kind === "knock") {
          source.frequency.setValueAtTime(layer.freq * KNOCK_RISE, t0);
          source.frequency.exponentialRampToValueAtTime(layer.freq, t0 + KNOCK_GLIDE);
        } else {
          source.frequency.value = layer.freq;
        }
        source.connect(envelope);
      }
      const stop = t0 + layer.attack + layer.decay + TAIL;
      if (layer.kind === "noise")
        source.start(t0, random() * NOISE_SECONDS);
      else
        source.start(t0);
      source.stop(stop);
      end = Math.max(end, stop);
    }
    voices.set(plan.name, {master, end});
  };

  const play = (name, options = {}) => {
    if (!enabled || !CUES[name] || !activated()) return;
    const audio = context();
    if (!audio) return;
    const nowMs = audio.currentTime * 1000;
    const since = lastPlayed.has(name) ? nowMs - lastPlayed.get(name) : Infinity;
    lastPlayed.set(name, nowMs);
    const plan = planCue(name, {emphasis: options.emphasis, sinceLastMs: since, random});
    if (audio.state === "suspended") {
      audio.resume().then(() => {
        if (enabled) sound(plan);
      }, () => {});
      return;
    }
    sound(plan);
  };

  const setEnabled = (flag) => {
    if (typeof flag !== "boolean") return;
    enabled = flag;
    if (flag || !ctx) return;
    const t = ctx.currentTime;
    for (const {master, end} of voices.values()) {
      if (end <= t) continue;
      master.gain.cancelScheduledValues(t);
      master.gain.setValueAtTime(master.gain.value, t);
      master.gain.linearRampToValueAtTime(0, t + SILENCE_FADE);
    }
    voices.clear();
  };

  const setVolume = (value) => {
    if (typeof value !== "number" || !Number.isFinite(value)) return;
    volume = clamp(value, 0, 1);
  };

  const unlock = async () => {
    const audio = context();
    if (!audio) return false;
    try {
      if (audio.state !== "running") await audio.resume();
    } catch {
      return false;
    }
    return audio.state === "running";
  };

  return {play, setEnabled, setVolume, unlock};
}

const shared = createTonvale();
export const play = shared.play;
export const setEnabled = shared.setEnabled;
export const setVolume = shared.setVolume;
export const unlock = shared.unlock;
