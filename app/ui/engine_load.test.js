import assert from "node:assert/strict";
import {test} from "node:test";

import {deviceDetail, MAX_POLLS, watchEngineLoad} from "./engine_load.js";

// A pill that records what it was told, and a status source answering from a script.
function rig(answers) {
  const calls = [];
  const pill = {
    start: (label, detail, retry) => {
      calls.push(["start", label, detail]);
      pill.retry = retry;
    },
    update: (patch) => calls.push(["update", patch]),
    succeed: (detail) => calls.push(["succeed", detail]),
    fail: (detail, place) => calls.push(place ? ["fail", detail, place] : ["fail", detail]),
  };
  const invoked = [];
  const waits = [];
  const invoke = async (name, args) => {
    invoked.push([name, args]);
    if (name === "engine_retry") return null;
    const next = answers.length > 1 ? answers.shift() : answers[0];
    if (next instanceof Error) throw next;
    return typeof next === "function" ? next() : next;
  };
  const wait = async (ms) => {
    waits.push(ms);
  };
  return {calls, pill, invoke, invoked, waits, wait};
}

const copy = async () => true;
const run = (r) => watchEngineLoad({invoke: r.invoke, pill: r.pill, copy, wait: r.wait});

test("ready at the first look shows nothing; ready after three looks says where it runs", async () => {
  const first = rig([{hasEngine: true, device: "CUDA0"}]);
  await run(first);
  assert.deepEqual(first.calls, []);

  const third = rig([{hasEngine: false}, {hasEngine: false}, {hasEngine: true, device: "cpu", gpuCompiled: false}]);
  await run(third);
  assert.deepEqual(third.calls, [
    ["start", "Speech model", "warming up"],
    ["update", {detail: "warming up", progress: null}],
    ["update", {detail: "warming up", progress: null}],
    ["succeed", "running on your processor. This copy of Quorvel can't use a graphics card"],
  ]);
  assert.deepEqual(third.waits, [1000, 1000]);
  const bare = rig([{hasEngine: false}, {hasEngine: true}]);
  await run(bare);
  assert.deepEqual(bare.calls.at(-1), ["succeed", "ready"]);
});

test("device details", () => {
  assert.equal(deviceDetail({device: "Vulkan0"}), "running on your graphics card");
  assert.equal(
      deviceDetail({device: "cpu (gpu unavailable)", gpuCompiled: true}),
      "running on your processor, because your graphics card didn't start");
});

test("an error fails the pill in the core's words, with the folder it names; a failed call ends quietly", async () => {
  const failing = rig([{hasEngine: false, error: "the model file is damaged"}]);
  await run(failing);
  assert.deepEqual(failing.calls, [["start", "Speech model", "warming up"], ["fail", "the model file is damaged"]]);
  const missing = "The speech model is missing. Put parakeet-tdt-0.6b-v3-Q4_K_M.gguf into " +
      "/home/ada/.local/share/Quorvel/models, then press Retry in the Quorvel window.";
  const cases = [
    [
      "/home/ada/.local/share/Quorvel/models",
      {label: "Models folder", path: "/home/ada/.local/share/Quorvel/models", copy}
    ],
    ["", undefined],
    [42, undefined],
    [undefined, undefined],
  ];
  for (const [folder, place] of cases) {
    const r = rig([{hasEngine: false, error: missing, modelsFolder: folder}]);
    await run(r);
    assert.deepEqual(r.calls.at(-1), place ? ["fail", missing, place] : ["fail", missing], String(folder));
  }
  const broken = rig([{hasEngine: false}, new Error("bridge gone")]);
  await run(broken);
  assert.deepEqual(broken.calls.map(([what]) => what), ["start", "update"]);
});

test("two minutes without progress fail; a long download never times out", async () => {
  const stuck = rig([{hasEngine: false}]);
  await run(stuck);
  assert.equal(stuck.waits.length, MAX_POLLS - 1);
  assert.deepEqual(stuck.calls.at(-1), ["fail", "still not ready after two minutes"]);

  let polls = 0;
  const downloading = rig([
    () =>
        (++polls < 400 ? {hasEngine: false, download: [polls * 1048576, 681574400]} : {hasEngine: true, device: "cpu"})
  ]);
  await run(downloading);
  assert.deepEqual(downloading.calls.at(-1), ["succeed", "running on your processor"]);
  assert.deepEqual(
      downloading.calls[1], ["update", {detail: "downloading, 1 of 650 MB", progress: 1048576 / 681574400}]);
  assert.ok(!downloading.calls.some(([what]) => what === "fail"));
  const zero = rig([{hasEngine: false, download: [0, 0]}, {hasEngine: true}]);
  await run(zero);
  assert.deepEqual(zero.calls[1], ["update", {detail: "downloading, 0 of 0 MB", progress: 0}]);
});

test("Retry restarts the pill, asks the core to load again and polls after 500 ms", async () => {
  let ready = false;
  const r = rig([() => (ready ? {hasEngine: true, device: "cpu"} : {hasEngine: false, error: "no model file"})]);
  await run(r);
  ready = true;
  await r.pill.retry();
  assert.deepEqual(
      r.calls.slice(2), [["start", "Speech model", "trying again"], ["succeed", "running on your processor"]]);
  assert.deepEqual(r.invoked.map(([name]) => name), ["engine_status", "engine_retry", "engine_status"]);
  assert.deepEqual(r.invoked[1][1], {});
  assert.deepEqual(r.waits, [500]);
});
