import assert from "node:assert/strict";
import {test} from "node:test";

import {FakeDocument} from "./fake-dom.test.mjs";
import {NAV_ROWS, navRowOf, pageKey} from "./pages.js";
import {createRouter, FADE_MS, RENDER_FAILED} from "./router.js";

test("fragments name pages; anything else opens Home; Stats lights the Home row", () => {
  const cases = [
    ["", "home"], ["#", "home"], ["#home", "home"], ["#settings", "settings"], ["#stats", "stats"], ["#nope", "home"],
    ["#Settings", "home"], [undefined, "home"], ["#constructor", "home"]
  ];
  for (const [hash, key] of cases) assert.equal(pageKey(hash), key, String(hash));
  assert.equal(navRowOf("stats"), "home");
  assert.equal(navRowOf("apps"), "apps");
  assert.deepEqual(NAV_ROWS, ["home", "dictionary", "enhance", "apps", "settings"]);
});

function setup({modules = {}, reduced = false} = {}) {
  const doc = new FakeDocument();
  const host = doc.createElement("div");
  const area = {scrollTop: 300};
  const waits = [];
  const log = {lines: [], error(...a) { this.lines.push(a); }};
  const tm = {config: {}};
  const loadPage = async (key) => {
    const m = modules[key];
    if (m instanceof Error) throw m;
    return m;
  };
  const wait = (ms) => new Promise((resolve) => {
    waits.push({ms, resolve});
  });
  const route = createRouter({host, area, tm, loadPage, reducedMotion: () => reduced, wait, log});
  return {host, area, waits, log, tm, route};
}
const flush = () => new Promise((resolve) => setImmediate(resolve));

test("a page renders into the host with tm; its cleanup runs before the next one", async () => {
  const events = [];
  const page = (name) => ({
    render(host, tm) {
      events.push(`render ${name}`);
      assert.ok(tm.config);
      const h = host.ownerDocument.createElement("h1");
      h.textContent = name;
      host.append(h);
      return () => events.push(`cleanup ${name}`);
    }
  });
  const r = setup({modules: {home: page("Home"), settings: page("Settings")}});
  const first = r.route("home");
  await flush();
  assert.ok(r.host.classList.contains("faded"));
  assert.equal(r.waits[0].ms, FADE_MS);
  r.waits[0].resolve();
  assert.equal(await first, true);
  assert.equal(r.host.textContent, "Home");
  assert.equal(r.area.scrollTop, 0);
  assert.ok(!r.host.classList.contains("faded"));
  const second = r.route("settings");
  await flush();
  r.waits[1].resolve();
  await second;
  assert.deepEqual(events, ["render Home", "cleanup Home", "render Settings"]);
  assert.equal(r.host.textContent, "Settings");
});

test("two quick routes render only the second, and the host does not stay faded", async () => {
  let renders = [];
  const page = (name) => ({
    render: () => {
      renders.push(name);
    }
  });
  const r = setup({modules: {dictionary: page("dictionary"), apps: page("apps")}});
  const a = r.route("dictionary");
  await flush();
  const b = r.route("apps");
  await flush();
  r.waits.forEach((w) => w.resolve());
  assert.deepEqual(await Promise.all([a, b]), [false, true]);
  assert.deepEqual(renders, ["apps"]);
  assert.ok(!r.host.classList.contains("faded"));
});

test("with reduced motion the page changes without the wait", async () => {
  const r = setup({modules: {home: {render: () => {}}}, reduced: true});
  assert.equal(await r.route("home"), true);
  assert.equal(r.waits.length, 0);
});

test("a page that fails to load shows its title; one that fails to render adds the hint and logs", async () => {
  const r = setup({
    reduced: true,
    modules: {
      enhance: new Error("404"),
      settings: {
        render: () => {
          throw new Error("boom");
        }
      },
      apps: {
        render: () => () => {
          throw new Error("cleanup failed");
        }
      },
    }
  });
  await r.route("enhance");
  assert.equal(r.host.textContent, "Enhance");
  await r.route("stats");
  assert.equal(r.host.textContent, "Stats", "no module: the title alone");
  await r.route("apps");
  await r.route("settings");
  assert.equal(r.host.textContent, `Settings${RENDER_FAILED}`);
  assert.equal(r.log.lines.length, 1);
  assert.equal(r.log.lines[0][0], "[quorvel]");
  await r.route("home");
  assert.equal(r.host.textContent, "Home", "the navigation keeps working");
});
