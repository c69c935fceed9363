// Settings: the configuration keys a user is offered, saved through the page contract, and the
// state around them that is not configuration (microphone, speech model, files).
import {deviceChoice, deviceSegment, keyCapture, plainDevice} from "../controls.js";
import {setSound, soundEnabled} from "../sound.js";
import {updatesCard} from "../update.js";

import {el, setLine} from "./sheet.js";

// The order hold keys are saved in. "fn" never reaches this desktop, so it has no row, but a
// settings file that names it (written elsewhere, or by hand) keeps it.
export const HOLD_KEY_ORDER = Object.freeze(["fn", "right_option", "left_option", "right_command"]);
// The rows, in display order, by the names of the keys on this desktop's keyboards.
export const HOLD_KEYS = Object.freeze([
  {name: "right_option", label: "Right Alt"},
  {name: "left_option", label: "Left Alt"},
  {name: "right_command", label: "Right Super"},
]);

export const POLL_MS = 1000;
export const MAX_WAITING_POLLS = 60;
export const MODEL_NAME = "Parakeet v3";
const MEBIBYTE = 1048576;

// The hold keys to save after one of them was switched: known names only, in saving order.
export function holdKeysAfter(current, name, on) {
  const set = new Set(Array.isArray(current) ? current : []);
  if (on)
    set.add(name);
  else
    set.delete(name);
  return HOLD_KEY_ORDER.filter((n) => set.has(n));
}

// The idle-dot seconds typed into the field: {seconds} to save, or {error} to show.
export function idleSeconds(text) {
  const match = /^[-+]?\d+/.exec(String(text ?? "").trim());
  if (!match) return {error: "Type a whole number of seconds, like 8."};
  const seconds = Number.parseInt(match[0], 10);
  if (seconds < 0) return {error: "Type 0 or more seconds."};
  return {seconds};
}

// What a Wayland session lets the hotkey, typing and the hold keys reach, from settings_state_get's
// "input" ({wayland, hotkey, typing}, each path "portal", "x11" or "x11-refused"). An X11 session
// reaches every window: nothing to say.
export function sessionLines(input) {
  if (!input?.wayland) return {hotkey: [], holdKeys: ""};
  const hotkey = {
    "portal": "Your desktop passes this key to Quorvel in every window. Its keyboard shortcut settings can change it.",
    "x11-refused": "In this Wayland session the hotkey works only while an X11 window has focus: your desktop " +
        "did not allow the shortcut.",
  }[input.hotkey] ??
      "In this Wayland session the hotkey works only while an X11 window has focus: your desktop " +
          "offers no global shortcuts.";
  const typing = {
    "portal": "Quorvel types into every window through your desktop's remote input, allowed once in its dialog.",
    "x11-refused": "Quorvel can type only into X11 windows: your desktop did not allow remote input.",
  }[input.typing] ??
      "Quorvel can type only into X11 windows: your desktop offers no remote input.";
  return {
    hotkey: [hotkey, typing],
    holdKeys: "In this Wayland session these keys work only while an X11 window has focus."
  };
}

export const downloadLine = ([received, total]) =>
    `Downloading, ${Math.round(received / MEBIBYTE)} of ${Math.round(total / MEBIBYTE)} MB. This happens once.`;

// The speech-model status line: polls engine_status until the model is ready, failed, or waiting
// ran out; a download in progress keeps it polling for as long as it lasts.
export function watchEngine(
    {invoke, onModel, onLine, schedule = (fn, ms) => setTimeout(fn, ms), cancel = (id) => clearTimeout(id)}) {
  let waiting = 0;
  let timer = null;
  let stopped = false;
  const again = () => {
    timer = schedule(poll, POLL_MS);
  };
  async function poll() {
    timer = null;
    let status;
    try {
      status = await invoke("engine_status", {});
    } catch {
      return;
    }
    if (stopped) return;
    if (status?.model) onModel(status.model);
    if (status?.error) {
      onLine("The speech model didn't start. Open Home and press Retry.");
    } else if (status?.hasEngine && status.device) {
      onLine(`Ready. ${plainDevice(status.device, status.gpuCompiled)}`);
    } else if (Array.isArray(status?.download)) {
      onLine(downloadLine(status.download));
      again();
    } else if (waiting < MAX_WAITING_POLLS) {
      waiting += 1;
      onLine("Getting ready...");
      again();
    }
  }
  poll();
  return () => {
    stopped = true;
    if (timer !== null) cancel(timer);
  };
}

// A row with its label and hint at the left and a switch at the right. A refused action flips it back.
export function switchRow(doc, {label, hint, on, action}) {
  const row = el(doc, "div", "row");
  const text = el(doc, "div");
  text.style.flex = "1";
  text.append(el(doc, "div", "", label));
  if (hint) text.append(el(doc, "p", "hint", hint));
  const toggle = el(doc, "button", "switch");
  toggle.type = "button";
  toggle.setAttribute("role", "switch");
  toggle.setAttribute("aria-label", label);
  let state = Boolean(on);
  const show = () => toggle.setAttribute("aria-checked", String(state));
  show();
  toggle.addEventListener("click", async () => {
    state = !state;
    show();
    const next = state;
    if ((await action(next)) === false && state === next) {
      state = !next;
      show();
    }
  });
  row.append(text, toggle);
  return row;
}

function cluster(doc, ...items) {
  const line = el(doc, "div", "cluster");
  line.append(...items);
  return line;
}

function card(doc, title) {
  const box = el(doc, "section", "card stack");
  if (title) box.append(el(doc, "h3", "section-title", title));
  return box;
}

export function render(host, tm, {sound = { setSound, soundEnabled}} = {}) {
  const doc = host.ownerDocument;
  const config = tm.config ?? {};
  const defaults = tm.defaults ?? {};
  let endCapture = null;
  let stopWatch = null;

  const notice = el(doc, "div", "notice error");
  notice.setAttribute("role", "alert");
  notice.hidden = true;
  const set = async (patch) => {
    try {
      await tm.set(patch);
      setLine(notice, "");
      return true;
    } catch (error) {
      setLine(notice, tm.explain(error));
      return false;
    }
  };
  const run = (command) => tm.invoke(command, {}).catch((error) => setLine(notice, tm.explain(error)));

  // Filled once settings_state_get answers; empty (and hidden) in an X11 session, so the cards hold
  // only their own texts there.
  const hotkeySession = el(doc, "div", "stack");
  const holdKeysSession = el(doc, "div", "stack");
  hotkeySession.hidden = holdKeysSession.hidden = true;

  const cards = el(doc, "div", "stack");
  host.append(el(doc, "h2", "section-title", "Settings"), notice, cards);

  // Hotkey.
  {
    const box = card(doc, "Hotkey");
    const cap = el(doc, "span", "kbd", String(config.hotkey ?? "").toUpperCase());
    const change = el(doc, "button", "btn", "Change");
    change.type = "button";
    const hint = el(doc, "p", "hint", "Press a key...");
    hint.hidden = true;
    const line = el(doc, "div", "cluster");
    line.append(cap, change);
    box.append(line, hint, hotkeySession);
    change.addEventListener("click", () => {
      if (endCapture) return;
      hint.hidden = false;
      endCapture = keyCapture(change, {
        value: tm.config?.hotkey ?? config.hotkey,
        listen: true,
        onArm: tm.captureArmed,
        onChange: (key) => {
          endCapture?.();
          endCapture = null;
          change.textContent = "Change";
          hint.hidden = true;
          return set({hotkey: key}).then((ok) => {
            if (ok) cap.textContent = key.toUpperCase();
            return ok;
          });
        },
      });
    });
    cards.append(box);
  }

  // How the hotkey works.
  {
    const box = card(doc, "How the hotkey works");
    box.append(el(doc, "p", "hint", "Hold to talk, or tap to start and tap to stop."));
    const group = el(doc, "div", "seg");
    group.setAttribute("role", "radiogroup");
    group.setAttribute("aria-label", "Hotkey mode");
    for (const [label, toggle] of [["Hold", false], ["Toggle", true]]) {
      const item = el(doc, "label");
      const radio = el(doc, "input");
      radio.type = "radio";
      radio.name = "toggle_mode";
      radio.value = label.toLowerCase();
      radio.checked = Boolean(config.toggle_mode) === toggle;
      radio.addEventListener("change", () => {
        if (radio.checked) set({toggle_mode: toggle});
      });
      item.append(radio, el(doc, "span", "", label));
      group.append(item);
    }
    box.append(group);
    cards.append(box);
  }

  // Hold keys, only where this computer has any.
  if (Array.isArray(defaults.hold_keys) && defaults.hold_keys.length > 0) {
    const box = card(doc, "Hold keys");
    box.append(
        el(doc, "p", "hint",
           "Hold one of these alone to talk, as well as your hotkey. Pressing another key while holding " +
               "cancels, so Alt shortcuts still work."),
        holdKeysSession);
    for (const {name, label} of HOLD_KEYS) {
      box.append(switchRow(doc, {
        label,
        on: (config.hold_keys ?? []).includes(name),
        action: (on) => set({hold_keys: holdKeysAfter(tm.config?.hold_keys ?? config.hold_keys, name, on)}),
      }));
    }
    cards.append(box);
  }

  // Microphone.
  const micName = el(doc, "div");
  {
    const box = card(doc, "Microphone");
    box.append(
        micName,
        el(doc, "p", "hint",
           "Quorvel listens to the microphone your desktop uses by default. To use a different one, " +
               "change it in your desktop's sound settings."));
    cards.append(box);
  }

  // Speech model.
  {
    const box = card(doc, "Speech model");
    const name = el(doc, "div", "", MODEL_NAME);
    const status = el(doc, "p", "hint");
    status.setAttribute("role", "status");
    const field = el(doc, "div", "field");
    const fieldLabel = el(doc, "span", "", "Run it on");
    const startWatch = () => {
      stopWatch?.();
      stopWatch = watchEngine({
        invoke: tm.invoke,
        onModel: (model) => (name.textContent = model),
        onLine: (text) => (status.textContent = text),
      });
    };
    const configured = () => deviceChoice(tm.config?.device ?? config.device ?? "auto");
    const segment = deviceSegment(configured(), async (value) => {
      const before = configured();
      if (await set({device: value}))
        startWatch();
      else
        segment.setValue(before);
    }, "device", doc);
    field.append(fieldLabel, segment);
    box.append(
        name,
        el(doc, "p", "hint",
           "Turns your voice into text on this computer. It understands English and 24 other European " +
               "languages, and works out which one you are speaking by itself."),
        status, field,
        el(doc, "p", "hint",
           "Auto uses your graphics card when it can, and your processor when it can't. Changing this " +
               "takes a few seconds while Quorvel restarts its listening."));
    cards.append(box);
    startWatch();
  }

  // Switches.
  {
    const box = card(doc, "");
    box.append(
        switchRow(doc, {
          label: "Sound cues",
          hint: "Beep when recording starts, stops, or cancels.",
          on: config.sound_cues,
          action: (on) => set({sound_cues: on}),
        }),
        switchRow(doc, {
          label: "Strip fillers",
          hint: "Drop um, uh, and the other filler words.",
          on: config.strip_fillers,
          action: (on) => set({strip_fillers: on}),
        }),
        switchRow(doc, {
          label: "Window sounds",
          hint: "Soft sounds in this window when a removal is confirmed or the speech model finishes loading. " +
              "Saved on this computer.",
          on: sound.soundEnabled(),
          action: (on) => {
            sound.setSound(on);
            return true;
          },
        }));
    cards.append(box);
  }

  // Startup.
  {
    const box = card(doc, "Startup");
    const open = el(doc, "button", "btn", "Open Startup folder");
    open.type = "button";
    open.addEventListener("click", () => run("startup_folder_open"));
    box.append(
        el(doc, "p", "hint",
           "To start Quorvel when you log in, put a shortcut to it in your Startup folder. Quorvel never " +
               "does this by itself."),
        cluster(doc, open));
    cards.append(box);
  }

  // Privacy.
  {
    const box = card(doc, "Privacy");
    box.append(
        el(doc, "p", "accent-line", "Everything stays on this computer."),
        el(doc, "p", "hint",
           "Your voice is turned into text right here. Nothing is uploaded, there is no account, and " +
               "Quorvel doesn't track how you use it."));
    cards.append(box);
  }

  cards.append(updatesCard(tm, card(doc, "Updates")));

  // Advanced.
  const configPath = el(doc, "p", "hint");
  {
    const box = card(doc, "");
    const head = el(doc, "button", "btn card-head");
    head.type = "button";
    const state = el(doc, "span", "count", "Show");
    head.append(el(doc, "span", "", "Advanced"), state);
    head.setAttribute("aria-expanded", "false");
    const body = el(doc, "div", "stack");
    body.hidden = true;
    head.addEventListener("click", () => {
      body.hidden = !body.hidden;
      head.setAttribute("aria-expanded", String(!body.hidden));
      state.textContent = body.hidden ? "Show" : "Hide";
    });
    const field = el(doc, "label", "field");
    const seconds = el(doc, "input", "input");
    seconds.type = "number";
    seconds.min = "0";
    seconds.value = String(config.hud_idle_hide_s ?? 8);
    field.append(el(doc, "span", "", "Hide the dot after this many seconds (0 keeps it showing)"), seconds);
    seconds.addEventListener("change", () => {
      const {seconds: n, error} = idleSeconds(seconds.value);
      if (error)
        setLine(notice, error);
      else
        set({hud_idle_hide_s: n});
    });
    const openFile = el(doc, "button", "btn", "Open the settings file");
    openFile.type = "button";
    openFile.addEventListener("click", () => run("config_file_open"));
    body.append(
        switchRow(doc, {
          label: "Show the idle dot",
          hint: "A small dot on screen that shows Quorvel is ready. It hides after the time below.",
          on: config.hud_idle_visible,
          action: (on) => set({hud_idle_visible: on}),
        }),
        field, configPath, cluster(doc, openFile));
    box.append(head, body);
    cards.append(box);
  }

  tm.invoke("settings_state_get", {}).then((state) => {
    micName.textContent = state?.micName ?? "";
    configPath.textContent = state?.configPath ?? "";
    const lines = sessionLines(state?.input);
    hotkeySession.replaceChildren(...lines.hotkey.map((text) => el(doc, "p", "hint", text)));
    hotkeySession.hidden = lines.hotkey.length === 0;
    holdKeysSession.replaceChildren(...(lines.holdKeys ? [el(doc, "p", "hint", lines.holdKeys)] : []));
    holdKeysSession.hidden = !lines.holdKeys;
  }, (error) => setLine(notice, tm.explain(error)));

  return () => {
    stopWatch?.();
    endCapture?.();
    endCapture = null;
  };
}
