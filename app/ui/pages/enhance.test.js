import assert from "node:assert/strict";
import {test} from "node:test";

import {render} from "./enhance.js";
import {byClass, fakeTm, host, settle} from "./fake-tm.test.mjs";

const MODES = [
  {modeId: "off", label: "Off", blurb: "Leave the words as dictated."},
  {modeId: "clean", label: "Clean up", blurb: "Light cleanup."},
  {modeId: "email", label: "Email", blurb: "An email body."},
];

function enhance({
  modes = MODES,
  config = {
    enhance_mode: "clean"
  },
  fail = () => false
} = {}) {
  const page = host();
  const fake = fakeTm({enhance_modes_list: modes});
  fake.tm.config = config;
  const saves = [];
  fake.tm.set = async (patch) => {
    saves.push(patch);
    if (fail(patch)) throw "could not save config.json";
    fake.tm.config = {...fake.tm.config, ...patch};
    return fake.tm.config;
  };
  const cleanup = render(page, fake.tm);
  const radios = () => {
    const out = [];
    page.find((n) => {
      if (n.tagName === "INPUT" && n.type === "radio") out.push(n);
      return false;
    });
    return out;
  };
  const field = (placeholder) => page.find((n) => n.tagName === "INPUT" && n.placeholder === placeholder);
  return {page, saves, radios, field, cleanup, ...fake};
}

test("one card per mode with the configured one selected; a failed choice goes back", async () => {
  const e = enhance({fail: (p) => p.enhance_mode === "email"});
  await settle();
  const radios = e.radios();
  assert.deepEqual(radios.map((r) => [r.value, r.checked]), [["off", false], ["clean", true], ["email", false]]);
  assert.equal(byClass(e.page, "empty").hidden, true);
  assert.ok(e.page.find((n) => n.textContent === "Light cleanup."));

  radios[0].checked = true;
  radios[1].checked = false;
  radios[0].dispatch({type: "change"});
  await settle();
  assert.deepEqual(e.saves, [{enhance_mode: "off"}]);

  radios[2].checked = true;
  radios[0].checked = false;
  radios[2].dispatch({type: "change"});
  await settle();
  assert.deepEqual(radios.map((r) => r.checked), [true, false, false], "back to the configured mode");
  assert.equal(byClass(e.page, "notice").hidden, false);
  e.cleanup();
  assert.equal(e.page.ownerDocument.head.children.length, 0);
});

test("no modes, or a failed list, shows the empty block", async () => {
  for (const modes of [[], {not: "a list"}, () => Promise.reject("boom")]) {
    const e = enhance({modes});
    await settle();
    assert.equal(e.radios().length, 0);
    assert.equal(byClass(e.page, "empty").hidden, false);
  }
});

test("advanced fields save on blur as typed, only when changed, and go back on failure", async () => {
  const e = enhance({config: {enhance_mode: "off", enhance_model: "m1"}, fail: (p) => p.enhance_model === "bad"});
  const toggle = e.page.find((n) => n.getAttribute("aria-expanded") !== null);
  assert.equal(toggle.textContent, "AdvancedShow");
  toggle.dispatch({type: "click"});
  assert.equal(toggle.getAttribute("aria-expanded"), "true");
  assert.equal(toggle.textContent, "AdvancedHide");

  const endpoint = e.field("http://127.0.0.1:11434/v1");
  const model = e.field("qwen2.5:7b");
  assert.deepEqual([endpoint.value, model.value], ["", "m1"]);
  endpoint.dispatch({type: "blur"});
  model.dispatch({type: "blur"});
  await settle();
  assert.deepEqual(e.saves, [], "no change, no save");

  endpoint.value = " http://localhost:8080/v1 ";
  endpoint.dispatch({type: "blur"});
  await settle();
  assert.deepEqual(e.saves, [{enhance_endpoint: " http://localhost:8080/v1 "}]);

  model.value = "bad";
  model.dispatch({type: "blur"});
  await settle();
  assert.equal(model.value, "m1");
  assert.equal(byClass(e.page, "notice").hidden, false);
});
