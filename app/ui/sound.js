// The hub's window sounds: the user's choice (kept per computer) and the etiquette that keeps
// outcome cues to one a second, a burst collapsing into its most severe cue.
import * as tonvale from "./vendor/Tonvale/index.js";

export const SOUND_KEY = "tamsik.ui-sound.v1";
export const OUTCOME_GAP_MS = 1000;
const SEVERITY = {
  ready: 1,
  success: 2,
  warning: 3,
  attention: 4,
  error: 5
};
const DEFAULTS = {
  enabled: false,
  volume: 0.6
};

function readState(storage) {
  try {
    const stored = JSON.parse(storage.getItem(SOUND_KEY));
    if (stored && typeof stored === "object" && !Array.isArray(stored)) {
      const merged = {...DEFAULTS, ...stored};
      return {enabled: merged.enabled === true, volume: merged.volume};
    }
  } catch {
    // A missing, unreadable or blocked entry leaves the defaults.
  }
  return {...DEFAULTS};
}

export function createSoundLayer({
  synth = tonvale,
  storage = globalThis.localStorage,
  now = () => performance.now(),
  setTimer = (fn, ms) => setTimeout(fn, ms),
  clearTimer = (id) => clearTimeout(id),
} = {}) {
  const state = readState(storage);
  let lastOutcome = -Infinity;
  let lastSeverity = 0;
  let queued = null;
  let timer = null;

  // The synthesiser starts on at full volume: it takes the stored choice before anything plays.
  synth.setEnabled(state.enabled);
  synth.setVolume(state.volume);

  const write = () => {
    try {
      storage.setItem(SOUND_KEY, JSON.stringify(state));
    } catch {
      // A failing storage only forgets the choice.
    }
  };

  const playOutcome = (name, options) => {
    lastOutcome = now();
    lastSeverity = SEVERITY[name];
    synth.play(name, options);
  };

  const flush = () => {
    timer = null;
    const next = queued;
    queued = null;
    if (next && state.enabled) playOutcome(next.name, next.options);
  };

  const cue = (name, options = {}) => {
    if (!state.enabled) return false;
    const severity = SEVERITY[name];
    if (severity === undefined) {
      synth.play(name, options);
      return true;
    }
    const elapsed = now() - lastOutcome;
    if (elapsed >= OUTCOME_GAP_MS && !queued) {
      playOutcome(name, options);
      return true;
    }
    // Within the gap the burst keeps its most severe cue: one no more severe than the cue that
    // opened the gap, or than the one waiting, is dropped.
    const bar = queued ? SEVERITY[queued.name] : lastSeverity;
    if (severity > bar)
      queued = {name, options};
    else if (!queued)
      return false;
    if (timer === null) timer = setTimer(flush, Math.max(0, OUTCOME_GAP_MS - elapsed));
    return false;
  };

  const setSound = (flag) => {
    state.enabled = flag === true;
    synth.setEnabled(state.enabled);
    if (!state.enabled) {
      if (timer !== null) clearTimer(timer);
      timer = null;
      queued = null;
    }
    write();
    if (state.enabled) {
      Promise.resolve(synth.unlock()).then(() => {
        if (state.enabled) synth.play("select", {emphasis: "normal"});
      });
    }
  };

  const prime = () => {
    if (state.enabled) synth.unlock();
  };

  return {cue, setSound, prime, soundEnabled: () => state.enabled};
}

let layer = null;
const hub = () => (layer ??= createSoundLayer());

export const cue = (name, options) => hub().cue(name, options);
export const setSound = (flag) => hub().setSound(flag);
export const prime = () => hub().prime();
export const soundEnabled = () => hub().soundEnabled();
