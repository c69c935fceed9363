import assert from "node:assert/strict";
import {test} from "node:test";

import {APPEARANCE_KEY, createAppearance, hexColour, navMode, PROJECTION_KEY, rememberedAppearance, resolveScheme, resolveTheme} from "./appearance.js";

test("theme and scheme resolve; system follows the system's preference", () => {
  assert.deepEqual(
      ["linear-precision", "tamsik", "Linear-Precision", undefined, null].map(resolveTheme),
      ["linear-precision", "tamsik", "tamsik", "tamsik", "tamsik"]);
  const cases = [
    ["light", false, "light"], ["dark", true, "dark"], ["system", true, "light"], ["system", false, "dark"],
    [undefined, true, "light"], [null, false, "dark"], ["Light", true, "light"]
  ];
  for (const [scheme, prefersLight, want] of cases)
    assert.equal(resolveScheme(scheme, prefersLight), want, String(scheme));
});

test("navigation width: compact below 760 CSS px, counted through the projection zoom", () => {
  const cases = [[759, false, "compact"], [760, false, "full"], [1063, true, "compact"], [1064, true, "full"]];
  for (const [width, projection, mode] of cases)
    assert.equal(navMode(width, projection), mode, `${width} ${projection}`);
});

test("the remembered pair serves the first paint; a missing or unreadable one gives tamsik and system", () => {
  const store = (value) => ({getItem: () => value});
  assert.deepEqual(rememberedAppearance(store("[\"linear-precision\",\"light\"]")), ["linear-precision", "light"]);
  assert.deepEqual(rememberedAppearance(store("[null,null]")), [null, null]);
  for (const bad of [null, "{", "\"x\"", "[1]"])
    assert.deepEqual(rememberedAppearance(store(bad)), ["tamsik", "system"]);
  assert.deepEqual(rememberedAppearance({getItem() { throw new Error("blocked"); }}), ["tamsik", "system"]);
});

test("computed colours become #RRGGBB", () => {
  assert.equal(hexColour(" #0e0f11"), "#0E0F11");
  assert.equal(hexColour("rgb(14, 15, 17)"), "#0E0F11");
  assert.equal(hexColour("rgba(255, 255, 255, 0.5)"), "#FFFFFF");
});

function fixture({desktop = true, light = false, stored = {}} = {}) {
  const map = new Map(Object.entries(stored));
  const storage = {getItem: (k) => map.get(k) ?? null, setItem: (k, v) => map.set(k, v)};
  const root = {dataset: {}};
  const calls = [];
  const listeners = {};
  const colours = {
    dark: {"--canvas": "#0E0F11", "--text": "#F4F4F5"},
    light: {"--canvas": "#F6F6F7", "--text": "#17181B"}
  };
  const win = {
    innerWidth: 900,
    matchMedia: () => ({matches: light}),
    getComputedStyle: () => ({getPropertyValue: (name) => colours[root.dataset.scheme][name]}),
    addEventListener: (type, fn) => {
      listeners[type] = fn;
    },
  };
  const backend = {
    desktop,
    invoke: async (name, args) => {
      calls.push([name, args]);
      return null;
    }
  };
  const picks = [];
  const form = {select: (n, v) => picks.push([n, v]), check: (n, on) => picks.push([n, on])};
  return {appearance: createAppearance({root, win, storage, backend, form}), root, map, calls, picks, win, listeners};
}

test("applying writes the root, the radios, the remembered pair and the window frame", () => {
  const f = fixture({light: true});
  f.appearance.apply("linear-precision", "system");
  assert.deepEqual(f.root.dataset, {theme: "linear-precision", scheme: "light"});
  assert.deepEqual(f.picks, [["theme", "linear-precision"], ["scheme", "system"]]);
  assert.equal(f.map.get(APPEARANCE_KEY), "[\"linear-precision\",\"system\"]");
  assert.deepEqual(f.calls, [["window_frame_set", {caption: "#F6F6F7", text: "#17181B", dark: false}]]);
  f.appearance.apply(undefined, undefined);
  assert.deepEqual(f.picks.slice(2), [["theme", "tamsik"], ["scheme", "system"]]);
  assert.equal(f.map.get(APPEARANCE_KEY), "[null,null]");
  const preview = fixture({desktop: false});
  preview.appearance.apply("tamsik", "dark");
  assert.deepEqual(preview.calls, [], "outside the program no window frame");
});

test("projection lives on this computer and widens the compact threshold", () => {
  const f = fixture({stored: {[PROJECTION_KEY]: "on"}});
  f.appearance.start();
  assert.equal(f.root.dataset.projection, "on");
  assert.equal(f.root.dataset.nav, "compact", "900 px at 1.4 zoom is 643 CSS px");
  f.appearance.setProjection(false);
  assert.equal(f.root.dataset.nav, "full");
  assert.equal(f.map.get(PROJECTION_KEY), "off");
  f.win.innerWidth = 700;
  f.listeners.resize();
  assert.equal(f.root.dataset.nav, "compact");
  const other = fixture({stored: {[PROJECTION_KEY]: "yes"}});
  other.appearance.start();
  assert.equal(other.root.dataset.projection, "off", "anything but on is off");
});
