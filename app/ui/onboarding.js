// The first-run dialog: hot key, processor and a test dictation, shown until it is finished once.
import {deviceChoice, deviceSegment, keyCapture, plainDevice} from "./controls.js";
import {focusables, openDialog} from "./dialog.js";
import {el} from "./pages/sheet.js";

export const POLL_MS = 1000;
export const MAX_POLLS = 120;

export function hotkeyHint(defaults) {
  const hint = "Click the key, then press the one you want. Esc cancels.";
  return defaults?.hotkey ? `${hint} The default is ${String(defaults.hotkey).toUpperCase()}.` : hint;
}

export function tryLine(config) {
  const key = String(config?.hotkey ?? "").toUpperCase();
  return config?.toggle_mode ? `Click the box, tap ${key}, say a sentence, tap ${key} again.` :
                               `Click the box, hold ${key}, say a sentence, then let go.`;
}

function stepHotkey(doc, tm) {
  const body = el(doc, "div", "stack");
  const button = el(doc, "button", "btn");
  button.type = "button";
  const status = el(doc, "p", "hint", hotkeyHint(tm.defaults));
  status.setAttribute("role", "status");
  body.append(
      el(doc, "p", "", "Hold this key anywhere to talk. Let go and the words appear where your cursor is."), button,
      status);
  const cleanup = keyCapture(button, {
    value: tm.config?.hotkey ?? tm.defaults?.hotkey,
    onArm: tm.captureArmed,
    onChange: async (key) => {
      try {
        await tm.set({hotkey: key});
        status.textContent = `Hotkey set to ${key.toUpperCase()}. It works right away.`;
        return true;
      } catch (error) {
        status.textContent = tm.explain(error);
        return false;
      }
    },
  });
  return {title: "Pick your hotkey", body, focus: button, cleanup};
}

function stepDevice(doc, tm) {
  const body = el(doc, "div", "stack");
  const gpu = el(doc, "p", "", "Looking for your graphics card...");
  const segment = deviceSegment(deviceChoice(tm.config?.device ?? "auto"), async (value) => {
    try {
      await tm.set({device: value});
    } catch (error) {
      gpu.textContent = tm.explain(error);
    }
  }, "onb-device", doc);
  body.append(
      el(doc, "p", "", "Quorvel can turn speech into text on your graphics card or on your processor."), segment, gpu,
      el(doc, "p", "hint",
         "The graphics card is faster. The processor works on every computer, just slower on long " +
             "dictation. Auto tries the graphics card first and switches by itself if it can't."));
  let alive = true;
  tm.invoke("gpu_name", {}).then((name) => {
    if (!alive) return;
    gpu.textContent = name ? `Found: ${name}` : "No graphics card found. Quorvel will use the processor.";
  }, () => alive && (gpu.textContent = ""));
  return {title: "Choose how Quorvel listens", body, cleanup: () => (alive = false)};
}

function stepTry(doc, tm, {schedule, cancel}) {
  const body = el(doc, "div", "stack");
  const box = el(doc, "textarea", "input");
  box.rows = 3;
  box.placeholder = "Your words show up here.";
  box.setAttribute("aria-label", "Test dictation result");
  const status = el(doc, "p", "hint", "Getting speech ready...");
  status.setAttribute("role", "status");
  body.append(el(doc, "p", "", tryLine(tm.config)), box, status);

  let polls = 0;
  let timer = null;
  let stopped = false;
  const poll = async () => {
    timer = null;
    let state;
    try {
      state = await tm.invoke("engine_status", {});
    } catch {
      return;
    }
    if (stopped) return;
    if (state?.error) {
      status.textContent = "Speech could not start. You can still finish setup and check Settings.";
    } else if (state?.hasEngine) {
      status.textContent = `Ready. ${plainDevice(state.device, state.gpuCompiled)}`;
    } else if (polls < MAX_POLLS) {
      polls += 1;
      status.textContent = "Getting speech ready...";
      timer = schedule(poll, POLL_MS);
    }
  };
  poll();
  const stopHeard = tm.on("hold-ended", (payload) => {
    if (payload?.text) {
      box.value = payload.text;
      status.textContent = `Heard: "${payload.text}"`;
    } else if (payload?.too_short) {
      status.textContent = "That was too short. Hold the key a little longer.";
    }
  });
  return {
    title: "Try it",
    body,
    focus: box,
    cleanup: () => {
      stopped = true;
      if (timer !== null) cancel(timer);
      stopHeard?.();
    },
  };
}

const STEPS = [stepHotkey, stepDevice, stepTry];

export function openOnboarding(tm, {
  doc = globalThis.document,
  schedule = (fn, ms) => setTimeout(fn, ms),
  cancel = (id) => clearTimeout(id),
} = {}) {
  let step = 0;
  let current = null;
  let finished = false;
  const frame = openDialog(doc, {onEscape: () => finish()});
  const {dialog, title} = frame;

  function finish() {
    if (finished) return;
    finished = true;
    current?.cleanup?.();
    current = null;
    Promise.resolve()
        .then(() => tm.set({onboarded: true}))
        .catch(
            () => {
                // Not saved: the dialog simply shows again at the next launch.
            });
    frame.close();
  }

  function draw() {
    current?.cleanup?.();
    current = STEPS[step](doc, tm, {schedule, cancel});
    title.textContent = current.title;
    const skip = el(doc, "button", "btn", "Skip setup");
    skip.type = "button";
    skip.addEventListener("click", finish);
    const actions = el(doc, "div", "onb-actions");
    actions.append(skip);
    if (step > 0) {
      const back = el(doc, "button", "btn", "Back");
      back.type = "button";
      back.addEventListener("click", () => {
        step -= 1;
        draw();
      });
      actions.append(back);
    }
    const primary = el(doc, "button", "btn primary", step === STEPS.length - 1 ? "Done" : "Next");
    primary.type = "button";
    primary.addEventListener("click", () => {
      if (step === STEPS.length - 1) {
        finish();
        return;
      }
      step += 1;
      draw();
    });
    actions.append(primary);
    dialog.replaceChildren(el(doc, "p", "hint", `Step ${step + 1} of ${STEPS.length}`), title, current.body, actions);
    const selected = focusables(current.body).find((n) => n.type === "radio" && n.checked);
    (selected ?? current.focus ?? primary).focus();
  }

  draw();
  return {dialog, finish, isOpen: frame.isOpen};
}

export function maybeOnboard(tm, live, options) {
  if (!live || tm.config?.onboarded === true) return null;
  return openOnboarding(tm, options);
}
