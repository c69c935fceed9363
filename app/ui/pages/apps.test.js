import assert from "node:assert/strict";
import {test} from "node:test";

import {key} from "../fake-dom.test.mjs";

import {countLine, newProfile, render} from "./apps.js";
import {byClass, byText, fakeTm, host, settle} from "./fake-tm.test.mjs";

const MODES = [{modeId: "off", label: "Off"}, {modeId: "clean", label: "Clean up"}];

function apps({config = {}, replies = {}, fail = () => false} = {}) {
  const page = host();
  const fake = fakeTm({enhance_modes_list: MODES, apps_labels: {"code.exe": "VS Code"}, ...replies});
  fake.tm.config = config;
  const saves = [];
  fake.tm.set = async (patch) => {
    saves.push(patch);
    if (fail(patch)) throw "could not save config.json";
    fake.tm.config = {...fake.tm.config, ...patch};
    return fake.tm.config;
  };
  let clock = 0;
  const hold = {cues: {cue() {}, prime() {}}, nextFrame: (fn) => fn(), now: () => (clock += 1000)};
  const cleanup = render(page, fake.tm, {hold});
  const group = (name) => page.find((n) => n.getAttribute("aria-label") === name);
  const radios = (name) => group(name)?.children.map((label) => label.children[0]) ?? [];
  return {page, saves, group, radios, cleanup, ...fake};
}

const choose = (radios, value) => {
  for (const r of radios) r.checked = r.value === value;
  radios.find((r) => r.value === value).dispatch({type: "change"});
};

test("counts and the profile a new program gets", () => {
  assert.deepEqual([0, 1, 2].map(countLine), ["0 apps", "1 app", "2 apps"]);
  const cases = [
    [{}, {autotype: true, enhance_mode: "off"}],
    [{autotype: false, enhance_mode: "email"}, {autotype: false, enhance_mode: "email"}],
    [{autotype: "yes"}, {autotype: true, enhance_mode: "off"}],
  ];
  for (const [config, profile] of cases) assert.deepEqual(Object.entries(newProfile(config)), Object.entries(profile));
});

test("profiles show display names, their choices and defaults; choices save the whole object", async () => {
  const a = apps({config: {app_profiles: {"code.exe": {enhance_mode: "clean", extra: 1}, "vim": {autotype: false}}}});
  await settle();
  assert.ok(a.page.find((n) => n.classList.contains("apps-name") && n.textContent === "VS Code"));
  assert.ok(a.page.find((n) => n.getAttribute("aria-label") === "Hold to remove code.exe"));
  assert.equal(byClass(a.page, "apps-count").textContent, "2 apps");
  assert.equal(byClass(a.page, "empty").hidden, true);
  assert.deepEqual(a.radios("Paste mode for code.exe").map((r) => r.checked), [true, false], "missing autotype: auto");
  assert.deepEqual(a.radios("Paste mode for vim").map((r) => r.checked), [false, true]);
  assert.deepEqual(
      a.radios("Enhance mode for vim").map((r) => [r.value, r.checked]), [["off", true], ["clean", false]],
      "missing mode: Off");

  choose(a.radios("Paste mode for code.exe"), "clip");
  await settle();
  assert.deepEqual(
      a.saves.at(-1),
      {app_profiles: {"code.exe": {enhance_mode: "clean", extra: 1, autotype: false}, "vim": {autotype: false}}});
  choose(a.radios("Enhance mode for vim"), "clean");
  await settle();
  assert.deepEqual(a.saves.at(-1).app_profiles.vim, {autotype: false, enhance_mode: "clean"});

  a.page.find((n) => n.getAttribute("aria-label") === "Hold to remove code.exe").dispatch(key("Enter"));
  await settle();
  assert.deepEqual(a.saves.at(-1), {app_profiles: {vim: {autotype: false, enhance_mode: "clean"}}});
  assert.equal(byClass(a.page, "apps-count").textContent, "1 app");
  a.cleanup();
  assert.equal(a.page.ownerDocument.head.children.length, 0);
});

test("a failed save leaves the choice on screen and shows the notice", async () => {
  const a = apps({config: {app_profiles: {vim: {}}}, fail: () => true});
  await settle();
  choose(a.radios("Paste mode for vim"), "clip");
  await settle();
  assert.deepEqual(a.radios("Paste mode for vim").map((r) => r.checked), [false, true]);
  assert.equal(a.tm.config.app_profiles.vim.autotype, undefined);
  assert.equal(byClass(a.page, "notice").hidden, false);
});

test("a failed mode list offers only Off and says so", async () => {
  const a = apps({
    config: {app_profiles: {vim: {enhance_mode: "clean"}}},
    replies: {enhance_modes_list: () => Promise.reject("x")}
  });
  await settle();
  assert.deepEqual(a.radios("Enhance mode for vim").map((r) => r.value), ["off"]);
  assert.equal(
      byClass(a.page, "notice").textContent, "Quorvel could not list its enhance modes. Paste choices still work.");
});

test("Add current app: each outcome", async () => {
  const cases = [
    [() => Promise.reject("no"), {}, "Couldn't see which program you were using. Try again."],
    [{exe: null}, {}, "Couldn't see the foreground app."],
    [{exe: "code.exe"}, {app_profiles: {"code.exe": {}}}, "code.exe is already listed."],
  ];
  for (const [reply, config, line] of cases) {
    const a = apps({config, replies: {apps_foreground_exe: reply}});
    await settle();
    byText(a.page, "Add current app").dispatch({type: "click"});
    await settle();
    assert.equal(byClass(a.page, "notice").textContent, line);
    assert.deepEqual(a.saves, []);
  }
  const a = apps({
    config: {autotype: false, enhance_mode: "email", app_profiles: {vim: {}}},
    replies: {apps_foreground_exe: {exe: "code.exe"}}
  });
  await settle();
  assert.equal(byClass(a.page, "empty").hidden, true);
  byText(a.page, "Add current app").dispatch({type: "click"});
  await settle();
  assert.deepEqual(a.saves, [{app_profiles: {vim: {}, "code.exe": {autotype: false, enhance_mode: "email"}}}]);
  assert.equal(byClass(a.page, "notice").hidden, true);
});
