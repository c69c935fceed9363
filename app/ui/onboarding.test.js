import assert from "node:assert/strict";
import {test} from "node:test";

import {focusables} from "./dialog.js";
import {FakeDocument, key} from "./fake-dom.test.mjs";
import {hotkeyHint, MAX_POLLS, maybeOnboard, tryLine} from "./onboarding.js";
import {byText, fakeTm, settle} from "./pages/fake-tm.test.mjs";

function start({
  config = {
    hotkey: "f9"
  },
  defaults = {
    hotkey: "f9"
  },
  replies = {}
} = {}) {
  const doc = new FakeDocument();
  const main = doc.createElement("main");
  doc.body.append(main);
  const fake = fakeTm({gpu_name: null, engine_status: {hasEngine: false}, ...replies});
  fake.tm.config = config;
  fake.tm.defaults = defaults;
  const saves = [];
  fake.tm.set = async (patch) => {
    saves.push(patch);
    fake.tm.config = {...fake.tm.config, ...patch};
    return fake.tm.config;
  };
  const armed = [];
  fake.tm.captureArmed = async (on) => armed.push(on);
  const timers = [];
  const flow = maybeOnboard(fake.tm, true, {
    doc,
    schedule: (fn) => timers.push(fn),
    cancel: () => timers.splice(0),
  });
  const text = (t) => flow.dialog.find((n) => n.textContent === t);
  return {doc, main, flow, saves, armed, timers, text, ...fake};
}

test("the texts built from the settings", () => {
  assert.equal(hotkeyHint({}), "Click the key, then press the one you want. Esc cancels.");
  assert.equal(
      hotkeyHint({hotkey: "f13"}), "Click the key, then press the one you want. Esc cancels. The default is F13.");
  assert.equal(tryLine({hotkey: "f9"}), "Click the box, hold F9, say a sentence, then let go.");
  assert.equal(tryLine({hotkey: "f9", toggle_mode: true}), "Click the box, tap F9, say a sentence, tap F9 again.");
});

test("shown only inside the program and until onboarded", () => {
  const {tm} = fakeTm();
  tm.config = {onboarded: true};
  assert.equal(maybeOnboard(tm, true, {doc: new FakeDocument()}), null);
  tm.config = {};
  assert.equal(maybeOnboard(tm, false, {doc: new FakeDocument()}), null);
});

test("step 1: a captured key is saved; Escape while listening cancels it, a second Escape finishes", async () => {
  const s = start();
  assert.equal(s.main.inert, true);
  assert.ok(s.text("Step 1 of 3"));
  assert.ok(s.text("Pick your hotkey"));
  const capture = s.doc.activeElement;
  assert.equal(capture.textContent, "f9");
  capture.dispatch({type: "click"});
  s.doc.body.dispatch(key("F7"));
  await settle();
  assert.deepEqual(s.saves, [{hotkey: "f7"}]);
  assert.ok(s.text("Hotkey set to F7. It works right away."));

  capture.dispatch({type: "click"});
  capture.dispatch(key("Escape"));
  assert.equal(s.flow.isOpen(), true, "the capture took the Escape");
  capture.dispatch(key("Escape"));
  await settle();
  assert.equal(s.flow.isOpen(), false);
  assert.deepEqual(s.saves.at(-1), {onboarded: true});
  assert.ok(!s.main.inert);
  assert.equal(s.armed.at(-1), false, "the shortcut pause ended");
});

test("steps: Next, Back redraws step 1 with the configured key, Tab wraps, the graphics line", async () => {
  const s = start({config: {hotkey: "f13", device: "cpu"}});
  byText(s.flow.dialog, "Next").dispatch({type: "click"});
  assert.ok(s.text("Choose how Quorvel listens"));
  assert.equal(s.doc.activeElement.value, "cpu", "focus on the selected radio");
  await settle();
  assert.ok(s.text("No graphics card found. Quorvel will use the processor."));
  const items = focusables(s.flow.dialog);
  items.at(-1).focus();
  items.at(-1).dispatch(key("Tab"));
  assert.equal(s.doc.activeElement, items[0]);
  items[0].dispatch(key("Tab", {shiftKey: true}));
  assert.equal(s.doc.activeElement, items.at(-1));
  byText(s.flow.dialog, "Back").dispatch({type: "click"});
  assert.ok(s.text("Step 1 of 3"));
  assert.equal(s.doc.activeElement.textContent, "f13");
});

test("step 3: readiness polling, what was heard, too short; Done finishes and stops polling", async () => {
  const s = start({config: {hotkey: "f9", toggle_mode: true}});
  byText(s.flow.dialog, "Next").dispatch({type: "click"});
  byText(s.flow.dialog, "Next").dispatch({type: "click"});
  assert.ok(s.text("Click the box, tap F9, say a sentence, tap F9 again."));
  await settle();
  assert.ok(s.text("Getting speech ready..."));
  assert.equal(s.timers.length, 1);
  const box = s.flow.dialog.find((n) => n.tagName === "TEXTAREA");
  assert.equal(s.doc.activeElement, box);
  s.emit("hold-ended", {text: "hello there"});
  assert.equal(box.value, "hello there");
  assert.ok(s.text("Heard: \"hello there\""));
  s.emit("hold-ended", {too_short: true});
  assert.equal(box.value, "hello there");
  assert.ok(s.text("That was too short. Hold the key a little longer."));
  s.replies.engine_status = {hasEngine: true, device: "cpu"};
  s.timers.shift()();
  await settle();
  assert.ok(s.text("Ready. Running on your processor."));
  assert.equal(s.timers.length, 0);
  byText(s.flow.dialog, "Done").dispatch({type: "click"});
  await settle();
  assert.deepEqual(s.saves, [{onboarded: true}]);
  assert.equal(s.handlers.size, 0);
});

test("step 3 polling gives up after its limit and stops on an engine error", async () => {
  const s = start();
  byText(s.flow.dialog, "Next").dispatch({type: "click"});
  byText(s.flow.dialog, "Next").dispatch({type: "click"});
  await settle();
  let polls = 1;
  while (s.timers.length) {
    s.timers.shift()();
    polls += 1;
    await settle();
  }
  assert.equal(polls, MAX_POLLS + 1);
  const e = start({replies: {engine_status: {hasEngine: false, error: "bad"}}});
  byText(e.flow.dialog, "Next").dispatch({type: "click"});
  byText(e.flow.dialog, "Next").dispatch({type: "click"});
  await settle();
  assert.ok(e.text("Speech could not start. You can still finish setup and check Settings."));
  assert.equal(e.timers.length, 0);
});
