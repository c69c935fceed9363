import assert from "node:assert/strict";
import {test} from "node:test";

import {createSoundLayer, SOUND_KEY} from "./sound.js";

function memoryStorage(entries = {}) {
  const map = new Map(Object.entries(entries));
  return {getItem: (k) => (map.has(k) ? map.get(k) : null), setItem: (k, v) => map.set(k, String(v)), map};
}

function fakeSynth() {
  const synth = {played: [], enabled: true, volume: 1, unlocks: 0};
  synth.play = (name, options) => synth.played.push([name, options]);
  synth.setEnabled = (flag) => {
    synth.enabled = flag;
  };
  synth.setVolume = (v) => {
    synth.volume = v;
  };
  synth.unlock = async () => {
    synth.unlocks++;
    return true;
  };
  return synth;
}

function setup(t, stored) {
  t.mock.timers.enable({apis: ["setTimeout", "Date"]});
  const synth = fakeSynth();
  const storage = memoryStorage(stored === undefined ? {} : {[SOUND_KEY]: stored});
  const layer = createSoundLayer({synth, storage, now: () => Date.now()});
  return {synth, storage, layer};
}
const names = (synth) => synth.played.map(([name]) => name);

test("stored choice: off by default, on only for exactly true, unreadable entries ignored", (t) => {
  for (const [stored, enabled, volume] of [
           [undefined, false, 0.6],
           ["{\"enabled\": \"yes\"}", false, 0.6],
           ["{\"enabled\": true}", true, 0.6],
           ["{\"enabled\": true, \"volume\": 0.3}", true, 0.3],
           ["not json", false, 0.6],
           ["[true]", false, 0.6],
  ]) {
    const {synth, layer} = setup(t, stored);
    assert.equal(layer.soundEnabled(), enabled, String(stored));
    assert.equal(synth.enabled, enabled, "the synthesiser takes the choice before anything plays");
    assert.equal(synth.volume, volume);
    assert.equal(layer.cue("tap"), enabled);
    t.mock.timers.reset();
  }
  const blocked = {getItem() { throw new Error("denied"); }, setItem() { throw new Error("denied"); }};
  const layer = createSoundLayer({synth: fakeSynth(), storage: blocked});
  assert.equal(layer.soundEnabled(), false);
  layer.setSound(true);
  assert.equal(layer.soundEnabled(), true, "a failing storage only forgets the choice");
});

test("outcome cues: one a second, a burst collapses into its most severe cue", (t) => {
  const {synth, layer} = setup(t, "{\"enabled\": true}");
  assert.equal(layer.cue("ready"), true);
  t.mock.timers.tick(300);
  assert.equal(layer.cue("error"), false);
  t.mock.timers.tick(699);
  assert.deepEqual(names(synth), ["ready"]);
  t.mock.timers.tick(1);
  assert.deepEqual(names(synth), ["ready", "error"], "error plays 700 ms after the ready");

  t.mock.timers.tick(5000);
  synth.played.length = 0;
  assert.equal(layer.cue("error"), true);
  assert.equal(layer.cue("ready"), false);
  t.mock.timers.tick(2000);
  assert.deepEqual(names(synth), ["error"], "a less severe cue in the gap is dropped");

  synth.played.length = 0;
  layer.cue("success");
  layer.cue("warning");
  layer.cue("attention");
  layer.cue("ready");
  assert.equal(layer.cue("tap", {emphasis: "strong"}), true, "plain cues are never held back");
  t.mock.timers.tick(2000);
  assert.deepEqual(synth.played, [["success", {}], ["tap", {emphasis: "strong"}], ["attention", {}]]);
});

test("turning sounds off drops a waiting cue; turning on confirms once and is stored", async (t) => {
  const {synth, storage, layer} = setup(t, "{\"enabled\": true}");
  layer.cue("ready");
  layer.cue("error");
  layer.setSound(false);
  t.mock.timers.tick(2000);
  assert.deepEqual(names(synth), ["ready"]);
  assert.deepEqual(JSON.parse(storage.map.get(SOUND_KEY)), {enabled: false, volume: 0.6});
  assert.equal(layer.cue("error"), false);
  layer.prime();
  assert.equal(synth.unlocks, 0, "priming does nothing while off");

  layer.setSound(true);
  await new Promise((resolve) => setImmediate(resolve));
  assert.deepEqual(synth.played.slice(1), [["select", {emphasis: "normal"}]]);
  assert.equal(synth.enabled, true);
  assert.deepEqual(JSON.parse(storage.map.get(SOUND_KEY)), {enabled: true, volume: 0.6});
  layer.prime();
  assert.equal(synth.unlocks, 2);
});
