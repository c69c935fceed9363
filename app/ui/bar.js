// The bar page: paints the phase the core sends and the microphone level; it never decides whether
// the window shows.
import {resolveScheme, resolveTheme} from "./appearance.js";

export const PHASES = {
  idle: {label: "", mark: "dot"},
  recording: {label: "Listening", mark: "dot"},
  transcribing: {label: "Cleaning that up...", mark: "spinner"},
  done: {label: "Done", mark: "check"},
  error: {label: "Didn't catch that. Try again", mark: "dot"},
};
export const BAR_WEIGHTS = [0.45, 0.7, 0.92, 1.0, 0.8, 0.62, 0.88, 0.5];
const KEEP = 0.55, ADD = 0.45;
const INSETS_AND_MARK = 44;  // 14 + 16 + 14
const WAVE = 61, LABEL_MAX = 200, LABEL_GAP = 8, IDLE_PILL = 36, PILL_MIN = 88, PILL_MAX = 280;

const clamp = (value, lo, hi) => Math.min(hi, Math.max(lo, value));

// The label a phase shows: the core's text when it has one, else the phase's own.
export const labelFor = (phase, text) => (typeof text === "string" && text !== "" ? text : PHASES[phase].label);

// Widths of the pill, the wave and the label slot for a phase whose label is `labelWidth` wide.
export function geometry(phase, labelWidth) {
  if (phase === "idle") return {pill: IDLE_PILL, wave: 0, slot: 0};
  const slot = Math.min(labelWidth, LABEL_MAX) + LABEL_GAP;
  const wave = phase === "recording" ? WAVE : 0;
  return {pill: clamp(INSETS_AND_MARK + wave + slot, PILL_MIN, PILL_MAX), wave, slot};
}

// The shown levels after one "bar-level": a level that is not a number counts as 0, and any
// level is clamped to 0..1.
export function nextLevels(shown, level) {
  const value = typeof level === "number" && Number.isFinite(level) ? clamp(level, 0, 1) : 0;
  return shown.map((s, i) => s * KEEP + value * BAR_WEIGHTS[i] * ADD);
}

export const barHeight = (shown) => Math.max(3, 3 + clamp(shown, 0, 1) * 16);

// Binds the page's elements; `measure(text)` gives a label's full width in pixels.
export function createBar(doc, measure) {
  const pill = doc.getElementById("pill");
  const wave = doc.getElementById("wave");
  const label = doc.getElementById("label");
  const bars = [...wave.children];
  let shown = BAR_WEIGHTS.map(() => 0);

  function setPhase(phase, text) {
    if (!Object.hasOwn(PHASES, phase)) return;
    const shownLabel = labelFor(phase, text);
    const {pill: width, wave: waveWidth, slot} = geometry(phase, measure(shownLabel));
    pill.dataset.phase = phase;
    pill.dataset.mark = PHASES[phase].mark;
    pill.style.width = `${width}px`;
    wave.style.width = `${waveWidth}px`;
    label.style.width = `${slot}px`;
    label.textContent = shownLabel;
  }

  function applyLevel(level) {
    shown = nextLevels(shown, level);
    shown.forEach((s, i) => { bars[i].style.height = `${barHeight(s)}px`; });
  }

  function flatten() {
    shown = shown.map(() => 0);
    bars.forEach((bar) => { bar.style.height = "3px"; });
  }

  return {setPhase, applyLevel, flatten, levels: () => shown};
}

function applyAppearance(root, config, prefersLight) {
  root.dataset.theme = resolveTheme(config.theme);
  root.dataset.scheme = resolveScheme(config.scheme, prefersLight);
}

function preview(bar, root, query, win) {
  root.dataset.theme = resolveTheme(query.get("theme") ?? "tamsik");
  root.dataset.scheme = query.get("scheme") === "light" ? "light" : "dark";
  const randomLevel = () => 0.35 + Math.random() * 0.5;
  let feeding = null;
  const feed = (on) => {
    win.clearInterval(feeding);
    feeding = on ? win.setInterval(() => bar.applyLevel(randomLevel()), 90) : null;
    if (!on) bar.flatten();
  };
  const pinned = query.get("phase");
  if (pinned) {
    bar.setPhase(pinned, query.get("text"));
    feed(pinned === "recording");
    return;
  }
  const steps = [["idle", null, 1400], ["recording", "Listening", 2600], ["transcribing", "Cleaning that up...", 1400],
                 ["done", "Pasted 12 words", 2200], ["error", "Something went wrong", 1800]];
  let index = 0;
  const step = () => {
    const [phase, text, ms] = steps[index];
    bar.setPhase(phase, text);
    feed(phase === "recording");
    index = (index + 1) % steps.length;
    win.setTimeout(step, ms);
  };
  step();
}

export function start(win) {
  const doc = win.document;
  const root = doc.documentElement;
  const canvas = doc.createElement("canvas").getContext("2d");
  const font = win.getComputedStyle(doc.getElementById("label")).font;
  const measure = (text) => {
    canvas.font = font;
    return canvas.measureText(text).width;
  };
  const bar = createBar(doc, measure);
  bar.setPhase("idle", null);
  bar.flatten();

  const light = win.matchMedia("(prefers-color-scheme: light)");
  const bridge = win.quorvel;
  if (!bridge) {
    preview(bar, root, new URLSearchParams(win.location.search), win);
    return;
  }
  let config = {};
  const apply = () => applyAppearance(root, config, light.matches);
  apply();
  light.addEventListener("change", apply);
  bridge.invoke("config_get", {}).then((got) => { config = got ?? {}; apply(); }, () => {});
  bridge.listen("config-changed", (got) => { config = got ?? {}; apply(); });
  bridge.listen("bar-phase", (payload) => bar.setPhase(payload?.phase, payload?.text));
  bridge.listen("bar-level", (payload) => bar.applyLevel(payload?.level));
}

if (typeof window !== "undefined" && window.document) start(window);
