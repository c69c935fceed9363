import assert from "node:assert/strict";
import {test} from "node:test";

import {deviceChoice, deviceSegment, keyCapture, keyName, plainDevice} from "./controls.js";
import {FakeDocument, key} from "./fake-dom.test.mjs";

const settle = () => new Promise((resolve) => setImmediate(resolve));

function capture(value, onChange) {
  const doc = new FakeDocument();
  const button = doc.createElement("button");
  doc.body.append(button);
  const arms = [];
  const changes = [];
  const cleanup = keyCapture(button, {
    value,
    onArm: (armed) => arms.push(armed),
    onChange: (name) => {
      changes.push(name);
      return onChange ? onChange(name) : true;
    },
  });
  return {doc, button, arms, changes, cleanup};
}

test("key names as stored", () => {
  const cases = [
    ["F13", "f13"], [" ", "space"], ["Escape", "esc"], ["Esc", "esc"], ["Shift", "shift"], ["ArrowUp", "arrowup"],
    ["a", "a"], ["Ä", "ä"], ["/", "/"]
  ];
  for (const [reported, stored] of cases) assert.equal(keyName(reported), stored, reported);
});

test("a capture takes the next key, consumes it and keeps it once saved", async () => {
  const {doc, button, arms, changes} = capture("f9");
  assert.equal(button.textContent, "f9");
  assert.equal(button.getAttribute("aria-live"), "polite");
  button.dispatch({type: "click"});
  assert.equal(button.textContent, "Press a key");
  const pageSaw = [];
  doc.addEventListener("keydown", (e) => pageSaw.push(e.key));
  const event = doc.body.dispatch(key("F13"));
  assert.ok(event.defaultPrevented);
  assert.deepEqual(pageSaw, [], "nothing else sees the captured key");
  await settle();
  assert.deepEqual(changes, ["f13"]);
  assert.deepEqual(arms, [true, false]);
  assert.equal(button.textContent, "f13");
  doc.body.dispatch(key("F2"));
  assert.deepEqual(pageSaw, ["F2"], "disarmed: keys pass again");
});

test("a refused or failed save puts the old key back; Escape keeps it", async () => {
  for (const refuse of [() => false, () => Promise.resolve(false), () => Promise.reject(new Error("no")), () => {
         throw new Error("sync");
       }]) {
    const {doc, button, arms} = capture("f9", refuse);
    button.dispatch(key("Enter"));
    assert.equal(button.textContent, "Press a key", "Enter arms");
    doc.body.dispatch(key("Shift"));
    await settle();
    assert.equal(button.textContent, "f9");
    assert.deepEqual(arms, [true, false]);
  }
  const {doc, button, arms, changes} = capture("f9");
  button.dispatch(key(" "));
  doc.body.dispatch(key("Escape"));
  assert.deepEqual(changes, []);
  assert.deepEqual(arms, [true, false]);
  assert.equal(button.textContent, "f9");
});

test(
    "a second click disarms; cleanup disarms and stops listening; a late refusal after cleanup is left alone",
    async () => {
      const a = capture("f9");
      a.button.dispatch({type: "click"});
      a.button.dispatch({type: "click"});
      assert.deepEqual(a.arms, [true, false]);
      a.button.dispatch({type: "click"});
      a.cleanup();
      assert.deepEqual(a.arms, [true, false, true, false]);
      a.doc.body.dispatch(key("F3"));
      a.button.dispatch({type: "click"});
      assert.deepEqual(a.changes, []);
      assert.equal(a.arms.length, 4, "no listener is left after cleanup");

      let refuse;
      const b = capture("f9", () => new Promise((resolve) => {
                                refuse = resolve;
                              }));
      b.button.dispatch({type: "click"});
      b.doc.body.dispatch(key("F4"));
      b.cleanup();
      b.button.replaceChildren();
      refuse(false);
      await settle();
      assert.equal(b.button.textContent, "", "the caller owns the button after cleanup");
    });

test("processor choice: stored values, graphics back-ends in any capitals, others to Auto", () => {
  const cases = [
    ["auto", "auto"], ["gpu", "gpu"], ["cpu", "cpu"], ["Vulkan", "gpu"], ["CUDA", "gpu"], ["vulkan", "gpu"],
    ["metal", "auto"], ["", "auto"], [undefined, "auto"], ["GPU", "auto"]
  ];
  for (const [stored, shown] of cases) assert.equal(deviceChoice(stored), shown, String(stored));

  const doc = new FakeDocument();
  const picked = [];
  const group = deviceSegment("CUDA", (v) => picked.push(v), "device", doc);
  assert.equal(group.getAttribute("aria-label"), "Run speech on");
  const radios = [];
  group.find((n) => {
    if (n.tagName === "INPUT") radios.push(n);
    return false;
  });
  assert.deepEqual(
      radios.map((r) => [r.value, r.name, r.checked]),
      [["auto", "device", false], ["gpu", "device", true], ["cpu", "device", false]]);
  assert.deepEqual(radios.map((r) => r.parent.textContent), ["Auto", "Graphics card", "Processor"]);
  radios[2].checked = true;
  radios[2].dispatch({type: "change"});
  assert.deepEqual(picked, ["cpu"]);
  group.setValue("metal");
  assert.ok(radios.every((r) => !r.checked));
});

test("device sentences", () => {
  const cases = [
    ["CUDA0 (NVIDIA)", true, "Running on your graphics card."],
    ["", true, "Running on your graphics card."],
    [undefined, false, "Running on your graphics card."],
    ["cpu (gpu unavailable)", true, "Running on your processor, because your graphics card didn't start."],
    ["CPU", false, "Running on your processor. This copy of Quorvel can't use a graphics card."],
    ["cpu (no GPU)", true, "Running on your processor. This copy of Quorvel can't use a graphics card."],
    ["CPU", true, "Running on your processor."],
  ];
  for (const [device, compiled, sentence] of cases)
    assert.equal(plainDevice(device, compiled), sentence, String(device));
  assert.equal(plainDevice("cpu"), "Running on your processor.");
});
