import assert from "node:assert/strict";
import {test} from "node:test";

import {desktopBackend} from "./backend.js";
import {createPreviewBackend} from "./preview.js";
import {createTm} from "./tm.js";

test("tm.set stores the reply; a failure rejects with a text and leaves tm.config", async () => {
  const replies = [
    {theme: "linear-precision"}, Promise.reject(new Error("could not save config.json")),
    Promise.reject("unknown setting 'x'"), Promise.reject({toString: () => "odd"})
  ];
  const sent = [];
  const tm = createTm({
    desktop: true,
    invoke: async (name, args) => {
      sent.push([name, args]);
      return replies.shift();
    }
  });
  assert.deepEqual(await tm.set({theme: "linear-precision"}), {theme: "linear-precision"});
  assert.deepEqual(sent, [["config_set", {patch: {theme: "linear-precision"}}]]);
  assert.deepEqual(tm.config, {theme: "linear-precision"});
  for (const want of ["could not save config.json", "unknown setting 'x'", "odd"]) {
    await assert.rejects(tm.set({theme: "tamsik"}), (e) => e === want);
  }
  assert.deepEqual(tm.config, {theme: "linear-precision"});
});

test("tm.captureArmed tells the core and ignores its failure; outside the program it does nothing", async () => {
  const sent = [];
  const tm = createTm({
    desktop: true,
    invoke: async (name, args) => {
      sent.push([name, args]);
      throw "no";
    }
  });
  assert.equal(await tm.captureArmed(true), undefined);
  assert.deepEqual(sent, [["hotkey_capture", {armed: true}]]);
  const preview = createTm(createPreviewBackend());
  assert.equal(await preview.captureArmed(true), undefined);
});

test("preview: configuration in memory, events to subscribers, other commands refused by name", async () => {
  const tm = createTm(createPreviewBackend({search: "?stats=empty"}));
  const state = await tm.invoke("config_get");
  assert.equal(state.path, "(preview)");
  assert.equal(state.defaults, undefined);
  assert.equal(state.config.theme, "tamsik");
  assert.equal(state.config.scheme, "system");
  const seen = [];
  const stop = tm.on("config-changed", (config) => seen.push(config.scheme));
  const saved = await tm.set({scheme: "light"});
  assert.equal(saved.scheme, "light");
  assert.equal(saved.hotkey, "f9");
  assert.equal((await tm.invoke("config_get")).config.scheme, "light");
  stop();
  await tm.set({scheme: "dark"});
  assert.deepEqual(seen, ["light"]);
  await assert.rejects(tm.invoke("update_install"), (e) => e === "update_install is not available in the preview");
  assert.equal(
      tm.explain(await tm.invoke("update_check").catch((e) => e), {error() {}}),
      "The preview can't do this. It works in the installed app.");
  assert.equal((await tm.invoke("stats_state")).words, 0);
  assert.deepEqual(await tm.invoke("engine_status"), {hasEngine: false, gpuCompiled: true});
  const found = await tm.invoke("history_set_query", {query: "TRAIN"});
  assert.equal(found.rows.length, 1);
});

test("desktop: subscriptions are made after the caller returns and can end before they start", async () => {
  const listening = [];
  const bridge = {
    invoke: async () => null,
    listen: (event) => {
      listening.push(event);
      return () => listening.push(`-${event}`);
    }
  };
  const backend = desktopBackend(bridge);
  const stopEarly = backend.listen("a", () => {});
  stopEarly();
  backend.listen("b", () => {});
  assert.deepEqual(listening, []);
  await Promise.resolve();
  assert.deepEqual(listening, ["b"]);
});
