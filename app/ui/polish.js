// The hub's two finishing elements: the floating status pill for background work and the
// press-and-hold confirmation for destructive buttons.
import * as sound from "./sound.js";

const WORDS = {
  running: "Working",
  success: "Done",
  failed: "Failed"
};
const SUCCESS_DISMISS_MS = 2400;
const SLIDE_OUT_MS = 220;

function el(doc, tag, className, text) {
  const node = doc.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

// The pill's words under its label: the phase, then the detail when there is one.
export const pillLine = (phase, detail) => (detail ? `${WORDS[phase]}, ${detail}` : WORDS[phase]);

export function createLiveActivity({
  doc = globalThis.document,
  cues = sound,
  nextFrame = (fn) => globalThis.requestAnimationFrame(fn),
  setTimer = (fn, ms) => setTimeout(fn, ms),
  clearTimer = (id) => clearTimeout(id),
} = {}) {
  let parts = null;
  let activity = null;
  let retry = null;
  let timer = null;
  let generation = 0;

  const build = () => {
    const layer = el(doc, "div", "live-layer");
    const pill = el(doc, "div", "live-pill");
    pill.hidden = true;
    const dot = el(doc, "span", "live-dot");
    const text = el(doc, "div", "live-text");
    const label = el(doc, "strong", "live-label");
    const line = el(doc, "span", "live-line");
    // A failure may come with a path the user needs (where a file goes): shown whole and
    // selectable, with a button that copies it.
    const place = el(doc, "div", "live-place");
    place.hidden = true;
    const placeLabel = el(doc, "span", "live-place-label");
    const path = el(doc, "code", "live-path");
    const copy = el(doc, "button", "btn live-copy", "Copy");
    copy.type = "button";
    copy.addEventListener("click", () => copyPath());
    place.append(placeLabel, path, copy);
    text.append(label, line, place);
    const track = el(doc, "div", "live-track");
    track.setAttribute("role", "progressbar");
    track.setAttribute("aria-valuemin", "0");
    track.setAttribute("aria-valuemax", "100");
    const fill = el(doc, "div", "live-fill");
    track.append(fill);
    const retryButton = el(doc, "button", "btn live-retry", "Retry");
    retryButton.type = "button";
    retryButton.addEventListener("click", () => retry?.());
    const close = el(doc, "button", "live-close", "×");
    close.type = "button";
    close.setAttribute("aria-label", "Dismiss status");
    close.addEventListener("click", () => dismiss());
    pill.append(dot, text, track, retryButton, close);
    const live = el(doc, "div", "sr-only");
    layer.append(pill, live);
    doc.body.append(layer);
    parts = {pill, dot, label, line, place, placeLabel, path, copy, track, fill, retryButton, close, live};
    return parts;
  };

  const copyPath = async () => {
    const shown = activity?.place;
    if (!shown?.copy) return;
    let copied = false;
    try {
      copied = (await shown.copy(shown.path)) !== false;
    } catch {
      copied = false;
    }
    if (activity?.place === shown) parts.copy.textContent = copied ? "Copied" : "Couldn't copy";
  };

  const paint = () => {
    const p = parts;
    const {label, detail, phase, progress} = activity;
    p.pill.dataset.phase = phase;
    p.label.textContent = label;
    p.line.textContent = pillLine(phase, detail);
    const place = phase === "failed" ? activity.place : null;
    p.place.hidden = !place;
    if (place) {
      p.placeLabel.textContent = place.label ? `${place.label}:` : "";
      p.path.textContent = place.path;
      p.copy.textContent = "Copy";
      p.copy.hidden = !place.copy;
      p.copy.setAttribute("aria-label", place.label ? `Copy the ${place.label.toLowerCase()}` : "Copy");
    }
    p.pill.setAttribute("aria-busy", String(phase === "running"));
    const showProgress = phase === "running" && typeof progress === "number" && Number.isFinite(progress);
    p.track.hidden = !showProgress;
    if (showProgress) {
      const percent = Math.round(Math.min(1, Math.max(0, progress)) * 100);
      p.track.setAttribute("aria-valuenow", String(percent));
      p.fill.style.width = `${percent}%`;
    }
    p.retryButton.hidden = !(phase === "failed" && retry);
    p.close.hidden = phase === "running";
  };

  const announce = () => {
    const {label, phase, detail} = activity;
    parts.live.setAttribute("aria-live", phase === "failed" ? "assertive" : "polite");
    parts.live.textContent = `${label}: ${WORDS[phase]}. ${detail ?? ""}`.trim();
  };

  const cancelTimer = () => {
    if (timer !== null) clearTimer(timer);
    timer = null;
  };

  const start = (label, detail = "", retryAction = null) => {
    const p = parts ?? build();
    cancelTimer();
    generation++;
    retry = retryAction;
    activity = {label, detail, phase: "running", progress: null, place: null};
    p.pill.hidden = false;
    p.pill.classList.remove("in");
    paint();
    announce();
    nextFrame(() => p.pill.classList.add("in"));
  };

  const update = (patch) => {
    if (!activity) return;
    activity = {...activity, ...patch};
    paint();
  };

  const finish = (phase, detail, place = null) => {
    if (!activity) return false;
    activity = {...activity, phase, detail: detail ?? activity.detail, place};
    paint();
    announce();
    return true;
  };

  const succeed = (detail) => {
    if (!finish("success", detail)) return;
    cues.cue("ready");
    cancelTimer();
    timer = setTimer(dismiss, SUCCESS_DISMISS_MS);
  };

  // `place`, when given: {label, path, copy} for a path the failure is about; copy(path) puts it
  // on the clipboard (false or a rejection: it could not).
  const fail = (detail, place = null) => {
    if (!finish("failed", detail, place?.path ? place : null)) return;
    cancelTimer();
    cues.cue("error");
  };

  const dismiss = () => {
    cancelTimer();
    activity = null;
    if (!parts) return;
    const mine = generation;
    parts.pill.classList.remove("in");
    setTimer(() => {
      if (mine === generation && !activity) parts.pill.hidden = true;
    }, SLIDE_OUT_MS);
  };

  return {start, update, succeed, fail, dismiss, current: () => activity};
}

let shared = null;
const pill = () => (shared ??= createLiveActivity());
export const liveActivity = {
  start: (...args) => pill().start(...args),
  update: (patch) => pill().update(patch),
  succeed: (detail) => pill().succeed(detail),
  fail: (detail, place) => pill().fail(detail, place),
  dismiss: () => pill().dismiss(),
};

// Turns a danger button into a press-and-hold: the fill sweeps in from the left while held, and
// onConfirm runs once the hold lasts the full duration.
export function holdToConfirm(button, {
  label,
  doneLabel = "Removed",
  duration = 1800,
  onConfirm,
  cues = sound,
  nextFrame = (fn) => globalThis.requestAnimationFrame(fn),
  now = () => performance.now(),
} = {}) {
  const doc = button.ownerDocument;
  const text = el(doc, "span", "hold-label", label);
  const fill = el(doc, "span", "hold-fill", label);
  fill.setAttribute("aria-hidden", "true");
  const hint = el(doc, "span", "sr-only", `Press and hold for ${(duration / 1000).toFixed(1)} seconds to confirm.`);
  hint.id = `hold-hint-${Math.random().toString(36).slice(2)}`;
  button.replaceChildren(text, fill, hint);
  button.classList.add("hold");
  button.setAttribute("aria-describedby", hint.id);
  button.title = "Press and hold";

  let holding = false;
  let done = false;
  let began = 0;

  const setProgress = (share) => {
    fill.style.clipPath = `inset(0 ${100 - share * 100}% 0 0)`;
    button.style.setProperty?.("--hold", String(share));
  };
  setProgress(0);

  const frame = () => {
    if (!holding) return;
    const share = Math.min(1, (now() - began) / duration);
    setProgress(share);
    if (share < 1) {
      nextFrame(frame);
      return;
    }
    holding = false;
    done = true;
    text.textContent = doneLabel;
    fill.textContent = doneLabel;
    hint.textContent = "Confirmed.";
    button.classList.add("done");
    cues.cue("tap", {emphasis: "strong"});
    onConfirm?.();
  };

  const begin = () => {
    if (button.disabled || done || holding) return false;
    holding = true;
    began = now();
    cues.prime();
    button.classList.add("holding");
    button.classList.remove("draining");
    nextFrame(frame);
    return true;
  };

  const release = () => {
    if (!holding) return;
    holding = false;
    button.classList.remove("holding");
    button.classList.add("draining");
    setProgress(0);
  };

  button.addEventListener("pointerdown", (event) => {
    if (event.button !== 0 || !event.isPrimary) return;
    if (begin()) button.setPointerCapture?.(event.pointerId);
  });
  for (const type of ["pointerup", "pointercancel", "pointerleave", "blur"]) button.addEventListener(type, release);
  button.addEventListener("keydown", (event) => {
    if (event.key !== " " && event.key !== "Enter") return;
    event.preventDefault();
    if (!event.repeat) begin();
  });
  button.addEventListener("keyup", (event) => {
    if (event.key === " " || event.key === "Enter") release();
  });
  button.addEventListener("click", (event) => event.preventDefault());
  button.addEventListener("contextmenu", (event) => event.preventDefault());
  return button;
}
