import assert from "node:assert/strict";
import {test} from "node:test";

import {key} from "../fake-dom.test.mjs";

import {allByClass, byClass, byText, fakeTm, host, settle} from "./fake-tm.test.mjs";
import {downloadLine, holdKeysAfter, idleSeconds, MAX_WAITING_POLLS, render, sessionLines, switchRow, watchEngine,} from "./settings.js";

test("hold keys saved in their fixed order, unknown names dropped", () => {
  const cases = [
    [["fn"], "right_option", true, ["fn", "right_option"]],
    [["fn", "right_option"], "fn", false, ["right_option"]],
    [["right_command", "fn"], "left_option", true, ["fn", "left_option", "right_command"]],
    [["ctrl", "fn"], "fn", true, ["fn"]],
    [undefined, "right_command", true, ["right_command"]],
  ];
  for (const [current, name, on, saved] of cases) assert.deepEqual(holdKeysAfter(current, name, on), saved);
});

test("idle-dot seconds as typed", () => {
  const whole = "Type a whole number of seconds, like 8.";
  const cases = [
    ["8", {seconds: 8}], [" 0 ", {seconds: 0}], ["2.5", {seconds: 2}], ["12s", {seconds: 12}],
    ["-1", {error: "Type 0 or more seconds."}], ["", {error: whole}], ["abc", {error: whole}], ["  ", {error: whole}]
  ];
  for (const [text, result] of cases) assert.deepEqual(idleSeconds(text), result, text);
});

function fakeClock() {
  const timers = [];
  return {
    timers,
    schedule: (fn, ms) => timers.push({fn, ms}) - 1,
    cancel: (id) => (timers[id] = null),
    tick: async () => {
      const next = timers.findLast((t) => t);
      timers.length = 0;
      next?.fn();
      await settle();
    },
  };
}

test("the model status line: ready, failed, downloading for as long as it lasts, waiting gives up", async () => {
  const run = async (replies, ticks) => {
    const clock = fakeClock();
    const lines = [];
    const models = [];
    let n = 0;
    watchEngine({
      invoke: async () => {
        const reply = replies[Math.min(n++, replies.length - 1)];
        if (reply instanceof Error) throw reply;
        return reply;
      },
      onLine: (t) => lines.push(t),
      onModel: (m) => models.push(m),
      schedule: clock.schedule,
      cancel: clock.cancel,
    });
    await settle();
    for (let i = 0; i < ticks; i++) await clock.tick();
    return {lines, models, polls: n, pending: clock.timers.filter(Boolean).length};
  };
  let r = await run([{hasEngine: true, device: "cpu", model: "Parakeet TDT"}], 0);
  assert.deepEqual(r.lines, ["Ready. Running on your processor."]);
  assert.deepEqual(r.models, ["Parakeet TDT"]);
  assert.equal(r.pending, 0);

  r = await run([{hasEngine: false, error: "bad file"}], 0);
  assert.deepEqual(r.lines, ["The speech model didn't start. Open Home and press Retry."]);
  assert.equal(r.pending, 0);

  const downloading = {hasEngine: false, download: [3 * 1048576 + 600000, 640 * 1048576]};
  assert.equal(downloadLine(downloading.download), "Downloading, 4 of 640 MB. This happens once.");
  r = await run(Array(100).fill(downloading).concat([{hasEngine: true, device: "vulkan0"}]), 100);
  assert.equal(r.lines.length, 101);
  assert.equal(r.lines[99], "Downloading, 4 of 640 MB. This happens once.");
  assert.equal(r.lines[100], "Ready. Running on your graphics card.");

  r = await run([{hasEngine: false}], MAX_WAITING_POLLS + 5);
  assert.equal(r.polls, MAX_WAITING_POLLS + 1, "sixty waiting polls, then one more that gives up");
  assert.equal(r.lines.length, MAX_WAITING_POLLS);
  assert.equal(r.pending, 0);

  r = await run([new Error("gone")], 3);
  assert.deepEqual(r.lines, []);
  assert.equal(r.polls, 1);
});

test("a switch flips back when its action refuses", async () => {
  const page = host();
  const answers = [true, false];
  const seen = [];
  const row = switchRow(page.ownerDocument, {
    label: "Sound cues",
    on: false,
    action: async (on) => {
      seen.push(on);
      return answers.shift();
    }
  });
  const toggle = row.find((n) => n.getAttribute("role") === "switch");
  assert.equal(toggle.getAttribute("aria-label"), "Sound cues");
  assert.equal(toggle.getAttribute("aria-checked"), "false");
  toggle.dispatch({type: "click"});
  await settle();
  assert.equal(toggle.getAttribute("aria-checked"), "true");
  toggle.dispatch({type: "click"});
  await settle();
  assert.deepEqual(seen, [true, false]);
  assert.equal(toggle.getAttribute("aria-checked"), "true", "the refused change is undone");
});

function settingsPage({config = {}, defaults = {}, set, input} = {}) {
  const page = host();
  const fake = fakeTm({
    settings_state_get:
        {micName: "Built-in Audio", configPath: "~/.config/quorvel/config.json", hasEngine: false, input},
    engine_status: {hasEngine: true, device: "cpu"},
    startup_folder_open: () => {
      throw "could not open startup folder: no handler";
    },
  });
  fake.tm.config = {hotkey: "f9", toggle_mode: false, device: "auto", hud_idle_hide_s: 8, ...config};
  fake.tm.defaults = defaults;
  const saves = [];
  fake.tm.set = async (patch) => {
    saves.push(patch);
    await set?.(patch);
    fake.tm.config = {...fake.tm.config, ...patch};
    return fake.tm.config;
  };
  const armed = [];
  fake.tm.captureArmed = async (on) => armed.push(on);
  const sounds = [];
  const sound = {soundEnabled: () => false, setSound: (on) => sounds.push(on)};
  const cleanup = render(page, fake.tm, {sound});
  return {page, saves, armed, sounds, cleanup, ...fake};
}

const switchNamed = (page, label) =>
    page.find((n) => n.getAttribute("role") === "switch" && n.getAttribute("aria-label") === label);

test("hotkey: f13 shows F13; a key in use keeps the old one and says why; Escape saves nothing", async () => {
  let refuse = false;
  const s = settingsPage({
    config: {hotkey: "f13"},
    set: () => {
      if (refuse) throw "hotkey f2 is in use by another app";
    }
  });
  await settle();
  const cap = s.page.find((n) => n.classList.contains("kbd"));
  assert.equal(cap.textContent, "F13");
  const change = byText(s.page, "Change");
  const doc = s.page.ownerDocument;

  change.dispatch({type: "click"});
  assert.equal(change.textContent, "Press a key", "listens at once");
  const hint = s.page.find((n) => n.textContent === "Press a key...");
  assert.equal(hint.hidden, false);
  doc.body.dispatch(key("F7"));
  await settle();
  assert.deepEqual(s.saves, [{hotkey: "f7"}]);
  assert.equal(cap.textContent, "F7");
  assert.equal(change.textContent, "Change");
  assert.equal(hint.hidden, true);
  assert.deepEqual(s.armed, [true, false]);

  refuse = true;
  change.dispatch({type: "click"});
  doc.body.dispatch(key("F2"));
  await settle();
  assert.equal(cap.textContent, "F7", "the old key stays");
  assert.equal(s.explained.at(-1), "hotkey f2 is in use by another app");
  assert.equal(byClass(s.page, "notice").hidden, false);

  change.dispatch({type: "click"});
  doc.body.dispatch(key("Escape"));
  await settle();
  assert.equal(s.saves.length, 2);
  assert.equal(change.textContent, "f7", "after Escape the button shows the key as stored");
  assert.equal(hint.hidden, false, "the hint stays until a key is saved");
  change.dispatch({type: "click"});
  assert.equal(change.textContent, "Press a key", "and listens again");
  s.cleanup();
  assert.equal(s.armed.at(-1), false, "cleanup ends the shortcut pause");
});

test("hold keys card: the keys by their names here, no Fn row, a stored fn kept by every save", async () => {
  assert.equal(switchNamed(settingsPage().page, "Right Alt"), null, "no card without default hold keys");
  const s = settingsPage({config: {hold_keys: ["fn", "left_option"]}, defaults: {hold_keys: ["fn", "right_option"]}});
  const rows = allByClass(s.page, "switch").map((n) => [n.getAttribute("aria-label"), n.getAttribute("aria-checked")]);
  assert.deepEqual(rows.slice(0, 3), [["Right Alt", "false"], ["Left Alt", "true"], ["Right Super", "false"]]);
  const words = s.page.textContent;
  for (const foreign of ["Fn", "globe", "Option", "Command", "System Settings"])
    assert.ok(!words.includes(foreign), `no "${foreign}" on the page`);
  assert.ok(words.includes("Pressing another key while holding cancels, so Alt shortcuts still work."));
  switchNamed(s.page, "Right Super").dispatch({type: "click"});
  await settle();
  switchNamed(s.page, "Left Alt").dispatch({type: "click"});
  await settle();
  assert.deepEqual(
      s.saves, [{hold_keys: ["fn", "left_option", "right_command"]}, {hold_keys: ["fn", "right_command"]}]);
});

test("the microphone card names the desktop's sound settings", async () => {
  const s = settingsPage();
  await settle();
  assert.ok(s.page.find(
      (n) => n.textContent ===
          "Quorvel listens to the microphone your desktop uses by default. To use a different one, " +
              "change it in your desktop's sound settings."));
});

test("window sounds stay out of the settings; idle seconds; a failed device save goes back", async () => {
  let failDevice = true;
  const s = settingsPage({
    set: (patch) => {
      if ("device" in patch && failDevice) throw "could not save config.json";
    }
  });
  await settle();
  assert.ok(s.page.find((n) => n.textContent === "Built-in Audio"));
  assert.ok(s.page.find((n) => n.textContent === "~/.config/quorvel/config.json"));
  assert.ok(s.page.find((n) => n.textContent === "Ready. Running on your processor."));

  switchNamed(s.page, "Window sounds").dispatch({type: "click"});
  await settle();
  assert.deepEqual(s.sounds, [true]);
  assert.deepEqual(s.saves, []);

  const seconds = s.page.find((n) => n.tagName === "INPUT" && n.type === "number");
  assert.equal(seconds.value, "8");
  const notice = byClass(s.page, "notice");
  for (const [text, shown] of [["-1", "Type 0 or more seconds."], ["", "Type a whole number of seconds, like 8."]]) {
    seconds.value = text;
    seconds.dispatch({type: "change"});
    await settle();
    assert.equal(notice.textContent, shown);
  }
  seconds.value = "0";
  seconds.dispatch({type: "change"});
  await settle();
  assert.deepEqual(s.saves, [{hud_idle_hide_s: 0}]);
  assert.equal(notice.hidden, true);

  const gpu = s.page.find((n) => n.tagName === "INPUT" && n.name === "device" && n.value === "gpu");
  const auto = s.page.find((n) => n.tagName === "INPUT" && n.name === "device" && n.value === "auto");
  gpu.checked = true;
  auto.checked = false;
  gpu.dispatch({type: "change"});
  await settle();
  assert.equal(auto.checked, true, "the choice returns to the configured device");
  assert.equal(notice.hidden, false);
  failDevice = false;
  const polls = s.calls.filter(([n]) => n === "engine_status").length;
  gpu.checked = true;
  gpu.dispatch({type: "change"});
  await settle();
  assert.equal(s.calls.filter(([n]) => n === "engine_status").length, polls + 1, "polling starts again");

  byText(s.page, "Open Startup folder").dispatch({type: "click"});
  await settle();
  assert.equal(s.explained.at(-1), "could not open startup folder: no handler");
  assert.equal(allByClass(s.page, "notice").length, 1);
  assert.ok(byText(s.page, "Check for updates"), "the Updates card is there");
  s.cleanup();
});

test("what a Wayland session reaches, by the path each facility took; nothing in an X11 session", () => {
  const desktopKey =
      "Your desktop passes this key to Quorvel in every window. Its keyboard shortcut settings can change it.";
  const x11Key = "In this Wayland session the hotkey works only while an X11 window has focus: your desktop offers " +
      "no global shortcuts.";
  const refusedKey = "In this Wayland session the hotkey works only while an X11 window has focus: your desktop " +
      "did not allow the shortcut.";
  const desktopTyping =
      "Quorvel types into every window through your desktop's remote input, allowed once in its dialog.";
  const x11Typing = "Quorvel can type only into X11 windows: your desktop offers no remote input.";
  const refusedTyping = "Quorvel can type only into X11 windows: your desktop did not allow remote input.";
  const holdKeys = "In this Wayland session these keys work only while an X11 window has focus.";
  const cases = [
    [undefined, [], ""],
    [{wayland: false, hotkey: "x11", typing: "x11"}, [], ""],
    [{wayland: true, hotkey: "portal", typing: "portal"}, [desktopKey, desktopTyping], holdKeys],
    [{wayland: true, hotkey: "x11", typing: "portal"}, [x11Key, desktopTyping], holdKeys],
    [{wayland: true, hotkey: "x11-refused", typing: "x11-refused"}, [refusedKey, refusedTyping], holdKeys],
    [{wayland: true, hotkey: "portal", typing: "x11"}, [desktopKey, x11Typing], holdKeys],
  ];
  for (const [input, hotkey, hold] of cases)
    assert.deepEqual(sessionLines(input), {hotkey, holdKeys: hold}, JSON.stringify(input));
});

test("the session's lines sit in the hotkey and hold keys cards, beside their own texts", async () => {
  const input = {wayland: true, hotkey: "portal", typing: "x11-refused"};
  const s = settingsPage({input, defaults: {hold_keys: ["right_option"]}});
  await settle();
  const cardOf = (text) => s.page.find((n) => n.classList.contains("card") && n.textContent.includes(text));
  const hotkeyCard = cardOf("Change");
  for (const line of sessionLines(input).hotkey) assert.ok(hotkeyCard.textContent.includes(line), line);
  assert.ok(hotkeyCard.textContent.includes("Press a key..."), "the card's own hint is kept");
  const holdCard = cardOf("Right Alt");
  assert.ok(holdCard.textContent.includes(sessionLines(input).holdKeys));
  assert.ok(holdCard.textContent.includes("Pressing another key while holding cancels, so Alt shortcuts still work."));

  const x11 =
      settingsPage({input: {wayland: false, hotkey: "x11", typing: "x11"}, defaults: {hold_keys: ["right_option"]}});
  await settle();
  assert.ok(!x11.page.textContent.includes("Wayland"), "an X11 session shows no session line");
  assert.ok(!x11.page.textContent.includes("X11 window"));
  const x11Hold = x11.page.find((n) => n.classList.contains("card") && n.textContent.includes("Right Alt"));
  assert.deepEqual(allByClass(x11Hold, "hint").map((n) => n.textContent),
                   ["Hold one of these alone to talk, as well as your hotkey. Pressing another key while holding " +
                    "cancels, so Alt shortcuts still work."],
                   "an X11 session adds no empty hint to the card");
});
