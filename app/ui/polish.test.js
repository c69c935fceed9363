import assert from "node:assert/strict";
import {test} from "node:test";

import {FakeDocument, key} from "./fake-dom.test.mjs";
import {createLiveActivity, holdToConfirm, pillLine} from "./polish.js";

function recorder() {
  const cues = {played: [], primed: 0};
  cues.cue = (name, options) => cues.played.push(options ? [name, options] : [name]);
  cues.prime = () => {
    cues.primed++;
  };
  return cues;
}

function pill(t) {
  t.mock.timers.enable({apis: ["setTimeout"]});
  const doc = new FakeDocument();
  const cues = recorder();
  const frames = [];
  const live = createLiveActivity({doc, cues, nextFrame: (fn) => frames.push(fn)});
  const part = (cls) => doc.body.find((n) => n.classList.contains(cls));
  return {doc, cues, frames, live, part};
}

test("pill words: phase, then the detail", () => {
  assert.equal(pillLine("running", "warming up"), "Working, warming up");
  assert.equal(pillLine("failed", "still not ready after two minutes"), "Failed, still not ready after two minutes");
  assert.equal(pillLine("success", ""), "Done");
});

test("status pill: running with progress, success announces, cues and leaves after 2.4 s", (t) => {
  const {cues, frames, live, part} = pill(t);
  live.start("Speech model", "warming up", () => {});
  const p = part("live-pill");
  assert.equal(p.hidden, false);
  assert.equal(part("live-line").textContent, "Working, warming up");
  assert.equal(p.getAttribute("aria-busy"), "true");
  assert.equal(part("live-track").hidden, true, "no progress bar without a progress value");
  assert.equal(part("live-close").hidden, true);
  assert.equal(part("live-retry").hidden, true);
  const region = part("sr-only");
  assert.equal(region.textContent, "Speech model: Working. warming up");
  assert.equal(region.getAttribute("aria-live"), "polite");
  frames.shift()();
  assert.ok(p.classList.contains("in"), "slides in on the next frame");

  live.update({detail: "downloading, 150 of 650 MB", progress: 0.2307});
  assert.equal(part("live-track").hidden, false);
  assert.equal(part("live-track").getAttribute("aria-valuenow"), "23");
  assert.equal(part("live-fill").style.width, "23%");
  assert.equal(region.textContent, "Speech model: Working. warming up", "updates are not announced");

  live.succeed("running on your processor");
  assert.equal(part("live-line").textContent, "Done, running on your processor");
  assert.equal(part("live-track").hidden, true);
  assert.equal(part("live-close").hidden, false);
  assert.deepEqual(cues.played, [["ready"]]);
  t.mock.timers.tick(2399);
  assert.ok(live.current());
  t.mock.timers.tick(1);
  assert.equal(live.current(), null);
  t.mock.timers.tick(220);
  assert.equal(p.hidden, true);
});

test(
    "status pill: a failure stays with Retry; dismissed, it ignores late updates; a restart wins over the hide",
    (t) => {
      const {cues, live, part} = pill(t);
      let retried = 0;
      live.start("Speech model", "warming up", () => retried++);
      live.fail("the model file is damaged");
      const region = part("sr-only");
      assert.equal(region.getAttribute("aria-live"), "assertive");
      assert.equal(region.textContent, "Speech model: Failed. the model file is damaged");
      assert.equal(part("live-pill").dataset.phase, "failed");
      assert.equal(part("live-retry").hidden, false);
      assert.deepEqual(cues.played, [["error"]]);
      t.mock.timers.tick(60000);
      assert.ok(live.current(), "a failure stays until dismissed");
      part("live-retry").dispatch({type: "click"});
      assert.equal(retried, 1);

      part("live-close").dispatch({type: "click"});
      t.mock.timers.tick(220);
      assert.equal(part("live-pill").hidden, true);
      live.update({detail: "late"});
      live.succeed("late");
      live.fail("late");
      assert.equal(part("live-pill").hidden, true);
      assert.equal(cues.played.length, 1);

      live.start("Speech model", "trying again");
      live.dismiss();
      live.start("Speech model", "again");
      t.mock.timers.tick(500);
      assert.equal(part("live-pill").hidden, false, "started again before the hide");
      live.start("Other", "", null);
      live.fail("x");
      assert.equal(part("live-retry").hidden, true, "no retry action, no Retry");
    });

test("status pill: a failure's path shows whole with a Copy button; copying says how it went", async (t) => {
  const {live, part} = pill(t);
  const copied = [];
  let refuse = false;
  const copy = async (text) => {
    if (refuse) throw new Error("no clipboard");
    copied.push(text);
  };
  const folder = "/home/ada/.local/share/Quorvel/models";
  live.start("Speech model", "warming up");
  assert.equal(part("live-place").hidden, true, "no path while running");
  live.fail("The speech model is missing.", {label: "Models folder", path: folder, copy});
  assert.equal(part("live-place").hidden, false);
  assert.equal(part("live-place-label").textContent, "Models folder:");
  assert.equal(part("live-path").textContent, folder);
  const button = part("live-copy");
  assert.equal(button.getAttribute("aria-label"), "Copy the models folder");
  button.dispatch({type: "click"});
  await Promise.resolve();
  await Promise.resolve();
  assert.deepEqual(copied, [folder]);
  assert.equal(button.textContent, "Copied");
  refuse = true;
  button.dispatch({type: "click"});
  await Promise.resolve();
  await Promise.resolve();
  assert.equal(button.textContent, "Couldn't copy");

  for (const [what, next] of [
           ["a new start", () => live.start("Speech model", "trying again")],
           ["a failure without a path", () => live.fail("still not ready after two minutes")],
           ["a failure whose path is empty", () => live.fail("x", {label: "Models folder", path: "", copy})],
  ]) {
    live.start("Speech model", "warming up");
    live.fail("missing", {label: "Models folder", path: folder, copy});
    next();
    assert.equal(part("live-place").hidden, true, what);
  }
});

function holdButton() {
  const doc = new FakeDocument();
  const button = doc.createElement("button");
  button.className = "btn danger";
  doc.body.append(button);
  const cues = recorder();
  const frames = [];
  let clock = 0;
  let confirmed = 0;
  holdToConfirm(
      button,
      {label: "Remove all", onConfirm: () => confirmed++, cues, nextFrame: (fn) => frames.push(fn), now: () => clock});
  const runFrames = (until) => {
    while (frames.length && clock < until) {
      clock = Math.min(until, clock + 16);
      frames.shift()();
    }
  };
  return {
    button,
    cues,
    runFrames,
    confirmed: () => confirmed,
    setClock: (c) => {
      clock = c;
    },
    frames
  };
}

test("hold to confirm: a full hold confirms once with the strong tap; an early release drains", () => {
  const h = holdButton();
  const hint = h.button.find((n) => n.classList.contains("sr-only"));
  assert.equal(hint.textContent, "Press and hold for 1.8 seconds to confirm.");
  assert.equal(h.button.getAttribute("aria-describedby"), hint.id);
  assert.equal(h.button.title, "Press and hold");
  assert.ok(h.button.dispatch({type: "click"}).defaultPrevented, "a plain click does nothing");

  h.button.dispatch({type: "pointerdown", button: 0, isPrimary: true, pointerId: 1});
  assert.equal(h.cues.primed, 1);
  h.runFrames(1700);
  const fill = h.button.find((n) => n.classList.contains("hold-fill"));
  assert.match(fill.style.clipPath, /^inset\(0 5\.5\d*% 0 0\)$/);
  h.button.dispatch({type: "pointerup"});
  assert.equal(h.confirmed(), 0, "released at 1.7 s of 1.8 s");
  assert.ok(h.button.classList.contains("draining"));
  assert.equal(fill.style.clipPath, "inset(0 100% 0 0)");
  h.runFrames(5000);
  assert.equal(h.confirmed(), 0);

  h.button.dispatch({type: "pointerdown", button: 0, isPrimary: true, pointerId: 1});
  h.runFrames(10000);
  assert.equal(h.confirmed(), 1);
  assert.equal(h.button.find((n) => n.classList.contains("hold-label")).textContent, "Removed");
  assert.equal(hint.textContent, "Confirmed.");
  assert.deepEqual(h.cues.played, [["tap", {emphasis: "strong"}]]);
  h.button.dispatch({type: "pointerdown", button: 0, isPrimary: true, pointerId: 1});
  h.runFrames(20000);
  assert.equal(h.confirmed(), 1, "a done button takes no further holds");
});

test("hold to confirm with Space: key repeats neither restart nor end the hold", () => {
  const h = holdButton();
  h.button.dispatch(key(" "));
  for (let at = 100; at < 1800; at += 100) {
    h.runFrames(at);
    h.button.dispatch(key(" ", {repeat: true}));
  }
  h.runFrames(1800);
  assert.equal(h.confirmed(), 1);
  h.button.dispatch({type: "keyup", key: " "});
  assert.equal(h.confirmed(), 1);

  const disabled = holdButton();
  disabled.button.disabled = true;
  disabled.button.dispatch(key("Enter"));
  disabled.runFrames(3000);
  assert.equal(disabled.confirmed(), 0);
  assert.equal(disabled.cues.primed, 0);
  const other = holdButton();
  other.button.dispatch({type: "pointerdown", button: 2, isPrimary: true});
  assert.equal(other.frames.length, 0, "only the primary button holds");
});
