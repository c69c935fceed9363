import assert from "node:assert/strict";
import {test} from "node:test";

import {FakeDocument} from "./fake-dom.test.mjs";
import {byText, settle} from "./pages/fake-tm.test.mjs";
import {EMPTY_RESULTS, heldLine, METHODS, mountProbe, RUN_LABEL} from "./probe.js";

function probe() {
  const doc = new FakeDocument();
  const root = doc.createElement("main");
  doc.body.append(root);
  const calls = [];
  const handlers = new Map();
  const bridge = {
    invoke: (name, args) => {
      calls.push([name, args]);
      return Promise.reject("ignored");
    },
    listen: (event, fn) => {
      handlers.set(event, fn);
      return () => handlers.delete(event);
    },
  };
  let tick = null;
  const end = mountProbe(root, bridge, {schedule: (fn) => (tick = fn), stop: () => (tick = null)});
  const emit = (event, payload) => handlers.get(event)(payload);
  const find = (cls) => root.find((n) => n.classList.contains(cls));
  const rows = () => find("results").children;
  return {root, calls, handlers, end, emit, find, rows, tick: () => tick?.(), ticking: () => tick !== null};
}

test("methods: the first selected; choosing one sets it", async () => {
  const p = probe();
  const radios = [];
  p.root.find((n) => (n.tagName === "INPUT" && radios.push(n), false));
  assert.deepEqual(radios.map((r) => [r.value, r.checked]), METHODS.map((m, i) => [m.value, i === 0]));
  radios[3].checked = true;
  radios[3].dispatch({type: "change"});
  await settle();
  assert.deepEqual(p.calls, [["set_method", {method: "clipboard-only"}]], "its failure is ignored");
});

test("holds: too short adds no row; results newest first, labels as text, FAILED with its error", () => {
  const p = probe();
  assert.equal(p.find("empty").textContent, EMPTY_RESULTS);
  p.emit("hold-started", {});
  assert.equal(p.find("state").textContent, "holding…");
  assert.equal(p.find("under").textContent, "release to inject");
  p.emit("hold-ended", {held_ms: 80, too_short: true});
  assert.equal(p.find("state").dataset.state, "short");
  assert.equal(p.find("under").textContent, "held 80 ms, under the 120 ms floor. Nothing injected.");
  assert.equal(p.rows().length, 0);

  p.emit("hold-ended", {
    held_ms: 600,
    too_short: false,
    report: {label: "<b>typed</b>", ok: true, elapsed_ms: 12, chars: 30, error: null}
  });
  assert.equal(p.find("state").textContent, "injected");
  assert.equal(p.find("under").textContent, heldLine(600, 30));
  p.emit("hold-ended", {
    held_ms: 700,
    report: {label: "clipboard only", ok: false, elapsed_ms: 3, chars: 0, error: "clipboard is busy"}
  });
  assert.equal(p.find("state").textContent, "failed");
  assert.equal(p.find("empty").hidden, true);
  const texts = p.rows().map((r) => r.children.map((c) => c.textContent));
  assert.deepEqual(
      texts, [["clipboard only", "FAILED", "3 ms", "clipboard is busy"], ["<b>typed</b>", "returned ok", "12 ms", ""]]);
  p.emit("hold-ended", {held_ms: 500});
  assert.equal(p.find("under").textContent, heldLine(500, 0));
  assert.equal(p.rows().length, 2);
});

test("run all four: countdown, one run at a time, steps as rows, done re-enables", async () => {
  const p = probe();
  const run = byText(p.root, RUN_LABEL);
  run.dispatch({type: "click"});
  assert.equal(run.disabled, true);
  assert.equal(run.textContent, "focus your target now…");
  assert.equal(p.find("countdown").textContent, "5…");
  run.dispatch({type: "click"});
  assert.deepEqual(p.calls, [["probe_all", {delaySecs: 5}]], "a second press does nothing");
  const seen = [];
  for (let i = 0; i < 5; i++) {
    p.tick();
    seen.push(p.find("countdown").textContent);
  }
  assert.deepEqual(seen, ["4…", "3…", "2…", "1…", "running"]);
  assert.equal(p.ticking(), false);
  p.emit("probe-step", {index: 1, total: 4, report: {label: "typed text", ok: true, elapsed_ms: 40}});
  assert.equal(p.find("countdown").textContent, "step 1 of 4");
  assert.equal(p.rows().length, 1);
  p.emit("probe-done", {});
  assert.equal(run.disabled, false);
  assert.equal(run.textContent, RUN_LABEL);
  assert.equal(
      p.find("countdown").textContent, "done. Read the target window: four numbered lines means all four work.");
  p.end();
  assert.equal(p.handlers.size, 0);
});
