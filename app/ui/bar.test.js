import assert from "node:assert/strict";
import {test} from "node:test";

import {BAR_WEIGHTS, barHeight, createBar, geometry, labelFor, nextLevels} from "./bar.js";

const element = (children = []) => ({dataset: {}, style: {}, textContent: "", children});

function page() {
  const bars = BAR_WEIGHTS.map(() => element());
  const nodes = {pill: element(), wave: element(bars), label: element()};
  return {nodes, bars, doc: {getElementById: (id) => nodes[id]}};
}

test("the pill's width follows the phase and its label, within 88..280 and 36 when idle", () => {
  const cases = [
    // phase, label width → pill, wave, label slot
    ["idle", 500, {pill: 36, wave: 0, slot: 0}],
    ["done", 20, {pill: 88, wave: 0, slot: 28}],
    ["done", 100, {pill: 152, wave: 0, slot: 108}],
    ["done", 900, {pill: 252, wave: 0, slot: 208}],  // a wide text stops the pill at 44 + 208
    ["recording", 60, {pill: 173, wave: 61, slot: 68}],
    ["recording", 900, {pill: 280, wave: 61, slot: 208}],
    ["transcribing", 0, {pill: 88, wave: 0, slot: 8}],
  ];
  for (const [phase, width, expected] of cases) assert.deepEqual(geometry(phase, width), expected, `${phase} ${width}`);
});

test("a phase without text shows its own label", () => {
  assert.equal(labelFor("error", ""), "Didn't catch that. Try again");
  assert.equal(labelFor("error", null), "Didn't catch that. Try again");
  assert.equal(labelFor("done", "Hello world"), "Hello world");
  assert.equal(labelFor("recording", undefined), "Listening");
  assert.equal(labelFor("transcribing", null), "Cleaning that up...");
  assert.equal(labelFor("idle", null), "");
});

test("levels are clamped, smoothed by 0.55/0.45 and weighted per bar", () => {
  const zero = BAR_WEIGHTS.map(() => 0);
  assert.deepEqual(nextLevels(zero, 2), BAR_WEIGHTS.map((w) => w * 0.45));
  for (const odd of ["0.5", NaN, null, undefined, -1]) assert.deepEqual(nextLevels(zero, odd), zero, String(odd));

  let shown = zero;
  for (let i = 0; i < 60; ++i) shown = nextLevels(shown, 1);
  // A constant 1 brings bar 4 (weight 1.0) towards 19 px and bar 1 towards 3 + 0.45 × 16.
  assert.ok(Math.abs(barHeight(shown[3]) - 19) < 1e-6);
  assert.ok(Math.abs(barHeight(shown[0]) - 10.2) < 1e-6);
  assert.equal(barHeight(0), 3);
  assert.equal(barHeight(5), 19);
});

test("the page paints known phases, ignores others and keeps its levels between phases", () => {
  const {nodes, bars, doc} = page();
  const bar = createBar(doc, (text) => text.length * 7);
  bar.setPhase("recording", null);
  assert.equal(nodes.pill.dataset.phase, "recording");
  assert.equal(nodes.label.textContent, "Listening");
  assert.equal(nodes.pill.style.width, `${44 + 61 + 9 * 7 + 8}px`);
  assert.equal(nodes.wave.style.width, "61px");

  bar.applyLevel(1);
  assert.equal(bars[3].style.height, `${3 + 0.45 * 16}px`);

  bar.setPhase("celebrating", "nope");
  assert.equal(nodes.pill.dataset.phase, "recording");
  assert.equal(nodes.label.textContent, "Listening");

  bar.setPhase("done", "Hello world");
  assert.equal(nodes.pill.dataset.mark, "check");
  assert.equal(nodes.wave.style.width, "0px");
  assert.deepEqual(bar.levels(), BAR_WEIGHTS.map((w) => w * 0.45));  // not reset by the phase

  bar.setPhase("idle", "ignored text");
  assert.equal(nodes.pill.style.width, "36px");
  assert.equal(nodes.label.style.width, "0px");
});
